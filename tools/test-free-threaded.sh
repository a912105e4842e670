#!/usr/bin/env bash
# The whole test suite on CPython's free-threaded build: the `ft` variant of
# tools/cpython313.sh (3.13.15 built with --disable-gil, made on first use
# outside the clone), its version named in the output.  A fresh virtual
# environment .venv-ft of it, then `pip install ".[test]"` there (the
# package built for that interpreter by the project's build backend), with
# the test extra's packages that have no cp313t wheel in their newest
# releases installed first from wheels alone: hypothesis (whose newest
# releases build a Rust part from source), greenlet and mypy.  PYTHON_GIL is
# taken out of the environment, so the interpreter runs as it chooses.
#
# Then: importing corvanecore.vantro must leave the GIL disabled
# (sys._is_gil_enabled() False) and warn nothing, or the run fails; the
# whole suite runs; and the tests that call the module run with each test in
# 8 threads at once (tools/test-threads.sh in the same environment).
#
# With VANTRO_FT_DEBUG=1 the suite runs a second time on the ft-debug variant
# (python3.13td, --with-pydebug), in .venv-ft-debug, beside the first.
#
# A suite that runs over VANTRO_SUITE_TIMEOUT seconds (900) fails.  With
# CI=true an interpreter that cannot be made fails the run; elsewhere the
# script says so and stops.  Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/venv.sh
unset PYTHON_GIL

# What the test extra needs that no source build may provide on cp313t.
WHEELS_ONLY=("hypothesis>=6,<7" "greenlet>=2" "mypy>=1,<2")
# A suite that hangs fails the run instead of stalling it.
SUITE_TIMEOUT=${VANTRO_SUITE_TIMEOUT:-900}

interpreter() {
    local variant=$1 py
    if py=$(bash tools/cpython313.sh path "$variant"); then
        echo "$py"
        return
    fi
    if [ "${CI:-}" = true ]; then
        echo "== no free-threaded CPython ($variant) of tools/cpython313.sh (above): CI tests it" >&2
        return 1
    fi
    echo "== no free-threaded CPython ($variant) of tools/cpython313.sh (above): skipped" \
        "(a failure under CI=true)" >&2
    return 2
}

# A fresh virtual environment $2 of interpreter $1 with the package and its
# test extra, checked to run the module without the GIL and without a
# warning.
install() {
    local py=$1 venv=$2
    rm -rf "$venv"
    PYTHON=$py new_venv "$venv" --only-binary=:all: "${WHEELS_ONLY[@]}" || return
    "$venv/bin/pip" install -q ".[test]" || return
    # -P: the source tree's corvanecore/ must not shadow the installed one.
    PYTHONPATH=standins "$venv/bin/python" -P - <<'PY'
import sys
import sysconfig
import warnings

if not sysconfig.get_config_var("Py_GIL_DISABLED"):
    sys.exit("not a free-threaded build: %s" % sys.executable)
if sys._is_gil_enabled():
    sys.exit("the GIL is enabled before the import (PYTHON_GIL or -X gil?)")
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import corvanecore.vantro
problems = ["warned: %s: %s" % (w.category.__name__, w.message) for w in caught]
if sys._is_gil_enabled():
    problems.append("importing the module enabled the GIL")
if not corvanecore.vantro.__file__.startswith(sys.prefix):
    problems.append("imported %s, not the installed module" % corvanecore.vantro.__file__)
print("== %s: %s, the GIL %s after the import, %d warnings"
      % (sys.version.split()[0], corvanecore.vantro.__file__,
         "enabled" if sys._is_gil_enabled() else "disabled", len(caught)))
sys.exit("\n".join(problems) or None)
PY
}

status=0
start=$SECONDS
rc=0
FT=$(interpreter ft) || rc=$?
[ "$rc" = 0 ] || exit $((rc == 2 ? 0 : 1))
echo "== the free-threaded CPython $("$FT" -c 'import sys; print(sys.version.split()[0])')" \
    "of tools/cpython313.sh: $FT"

DEBUG_PID=""
if [ "${VANTRO_FT_DEBUG:-}" = 1 ]; then
    rc=0
    FT_DEBUG=$(interpreter ft-debug) || rc=$?
    if [ "$rc" = 0 ]; then
        mkdir -p build
        echo "== and its debug build beside it: $FT_DEBUG (log in build/ft-debug.log)"
        (
            debug_start=$SECONDS
            install "$FT_DEBUG" .venv-ft-debug &&
                timeout -k 10 "$SUITE_TIMEOUT" .venv-ft-debug/bin/pytest -q -p no:cacheprovider "$@"
            debug_status=$?
            echo "== ft-debug: took $((SECONDS - debug_start))s"
            exit $debug_status
        ) > build/ft-debug.log 2>&1 &
        DEBUG_PID=$!
    elif [ "$rc" = 1 ]; then
        status=1
    fi
fi

installed_ok=true
install "$FT" .venv-ft || installed_ok=false
installed=$SECONDS
if $installed_ok; then
    echo "== the whole suite, free-threaded"
    timeout -k 10 "$SUITE_TIMEOUT" .venv-ft/bin/pytest -q -p no:cacheprovider "$@" || status=1
fi
suite=$SECONDS
if $installed_ok; then
    VENV=.venv-ft bash tools/test-threads.sh "$@" || status=1
else
    status=1
fi
if [ -n "$DEBUG_PID" ]; then
    wait "$DEBUG_PID" || status=1
    echo "== the suite on the free-threaded debug build:"
    grep -E '^SKIPPED|^FAILED|^ERROR|passed|failed|^== ' build/ft-debug.log | sed 's/^/   /'
fi
echo "== free-threaded: took $((SECONDS - start))s: venv and install $((installed - start))s," \
    "suite $((suite - installed))s, 8 threads $((SECONDS - suite))s"
exit $status
