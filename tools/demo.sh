#!/usr/bin/env bash
# Installs the module into .venv-demo and runs the demo against the
# stand-in servers on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/venv.sh
new_venv .venv-demo .
exec .venv-demo/bin/python demo/demo.py
