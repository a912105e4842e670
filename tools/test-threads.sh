#!/usr/bin/env bash
# Runs the tests that call the module in-process with every test in 8
# threads at once (pytest-run-parallel, --parallel-threads=8): the threads
# start each test together behind a barrier and share its fixtures.  Tests
# marked thread_unsafe (and those the plugin itself finds unsafe: the
# monkeypatch and capture fixtures) run in one thread only.  The build
# backend's and the stubs' tests call no module code and are left out.
#
# The module comes from the wheel in VANTRO_WHEEL (tools/test.sh passes the
# one it built), or else `pip install .` builds it; it goes into
# .venv-threads, a virtual environment of the default python3 ($PYTHON), with
# the test dependencies and pytest-run-parallel.  Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/venv.sh

THREADS=8
venv=.venv-threads
if ! "${PYTHON:-python3}" -c 'import sys; sys.exit(sys.version_info < (3, 10))'; then
    echo "== the tests in $THREADS threads skipped: pytest-run-parallel needs Python 3.10 or later"
    exit 0
fi
if [ -n "${VANTRO_WHEEL:-}" ]; then
    new_venv "$venv" --force-reinstall "$VANTRO_WHEEL[test]" "pytest-run-parallel>=0.10,<1"
else
    new_venv "$venv" ".[test]" "pytest-run-parallel>=0.10,<1"
fi

echo "== the tests that call the module, each in $THREADS threads at once"
start=$SECONDS
status=0
"$venv/bin/pytest" -q -p no:cacheprovider --parallel-threads="$THREADS" \
    --ignore=tests/test_backend.py --ignore=tests/test_stubs.py "$@" || status=$?
echo "== $THREADS threads: took $((SECONDS - start))s"
exit $status
