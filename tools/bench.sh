#!/usr/bin/env bash
# Installs the module into .venv-bench (a release build) and runs both
# benchmarks: the payload encoders and verb overhead, then the streamed
# download.  VANTRO_BENCH_SIZE sets the download's size (default 1G).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/venv.sh
new_venv .venv-bench .
status=0
.venv-bench/bin/python bench/bench_payload.py "$@" || status=1
.venv-bench/bin/python bench/bench_download.py || status=1
exit $status
