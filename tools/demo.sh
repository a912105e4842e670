#!/usr/bin/env bash
# Installs the module into .venv-demo and runs the demo against the
# stand-in servers on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
"$PYTHON" -m venv .venv-demo
.venv-demo/bin/pip install -q --upgrade "pip>=23"
.venv-demo/bin/pip install -q .
exec .venv-demo/bin/python demo/demo.py
