#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UBSan into build/asan and runs
# the test suite against that build (the compiler's libasan preloaded into
# the interpreter).  Needs a venv with the test dependencies: VENV=.venv by
# default.  Extra arguments go to pytest.
#
# tests/test_greenlets.py is left out: greenlet switches by copying the
# stack of the greenlet it leaves with memcpy, the redzones that ASan puts
# around the module's stack variables included, and ASan reports that copy
# as a stack-buffer-underflow (by its own hint, a stack switch it cannot
# see).  The greenlet cases run in every other run of the suite.
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${VENV:-.venv}
PY=$VENV/bin/python
PATH=$PWD/$VENV/bin:$PATH BUILD=build/asan CMAKE_ARGS="-DVANTRO_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo" \
    PYTHON=$PWD/$PY bash tools/dev-build.sh
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
export ASAN_OPTIONS=detect_leaks=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export PYTHONMALLOC=malloc
export PYTHONPATH=build/asan/pkg
exec "$PY" -m pytest -p no:cacheprovider --ignore=tests/test_greenlets.py "$@"
