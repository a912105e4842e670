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
# the test dependencies and pytest-run-parallel.  Or VENV names a virtual
# environment that already holds the module and its test extra
# (tools/test-free-threaded.sh passes its own): pytest-run-parallel is added
# there and the tests run in it.  Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/venv.sh

THREADS=8
RUN_PARALLEL="pytest-run-parallel>=0.10,<1"
venv=${VENV:-.venv-threads}
python=${VENV:+$VENV/bin/python}
if ! "${python:-${PYTHON:-python3}}" -c 'import sys; sys.exit(sys.version_info < (3, 10))'; then
    echo "== the tests in $THREADS threads skipped: pytest-run-parallel needs Python 3.10 or later"
    exit 0
fi
if [ -n "${VENV:-}" ]; then
    "$venv/bin/pip" install -q --only-binary=:all: "$RUN_PARALLEL"
elif [ -n "${VANTRO_WHEEL:-}" ]; then
    new_venv "$venv" --force-reinstall "$VANTRO_WHEEL[test]" "$RUN_PARALLEL"
else
    new_venv "$venv" ".[test]" "$RUN_PARALLEL"
fi

echo "== the tests that call the module, each in $THREADS threads at once"
start=$SECONDS
status=0
"$venv/bin/pytest" -q -p no:cacheprovider --parallel-threads="$THREADS" \
    --ignore=tests/test_backend.py --ignore=tests/test_stubs.py "$@" || status=$?
echo "== $THREADS threads: took $((SECONDS - start))s"
exit $status
