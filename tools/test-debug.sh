#!/usr/bin/env bash
# The whole test suite on CPython's debug build (python3.15d, Py_DEBUG: the
# interpreter counts every reference and checks for counts gone negative),
# with the reference-leak hunt (pytest --hunt-leaks,
# tests/support/leak_hunt.py).
#
# In the Debian development-suite root of tools/devroot.sh (made on first
# use), on a copy of the sources there: a fresh virtual environment of
# python3.15d, `pip install .[test]` (the build backend's own path for the
# interpreter), then a check that the module was built with Py_DEBUG in
# effect: a module built without it for a debug interpreter imports and
# passes, but keeps no reference totals, so its leaks go unseen and the
# hunt reports false ones.  With Py_DEBUG the module calls the
# interpreter's _Py_NegativeRefcount from its own reference-count code; the
# check fails the run if the built module does not refer to it.  Last the
# suite, with the leak hunt.  Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

PY=/usr/bin/python3.15d
NAME=debug
TIMEOUT=${VANTRO_SUITE_TIMEOUT:-1200}
start=$SECONDS

DEVROOT=$(bash tools/devroot.sh path)
stage=$(bash tools/devroot.sh stage "$NAME")
trap 'bash tools/devroot.sh unstage "$NAME"' EXIT
in_root=(bash tools/devroot.sh run -C "$stage" --)
venv=$stage/.venv-debug

echo "== CPython's debug build: $DEVROOT:$PY ($("${in_root[@]}" "$PY" -c 'import sys; print(sys.version.split()[0], "abiflags=" + sys.abiflags)'))"
"${in_root[@]}" env CMAKE_BUILD_PARALLEL_LEVEL=2 PYTHON="$PY" \
    bash -c '. tools/venv.sh && new_venv "$1" ".[test]"' new_venv "$venv"
echo "== venv and pip install took $((SECONDS - start))s"

# The module as installed, and the interpreter's functions it refers to.
so=$("${in_root[@]}" "$venv/bin/python" -c \
    'import glob, os, sysconfig; print(glob.glob(os.path.join(sysconfig.get_paths()["platlib"], "corvanecore", "vantro*.so"))[0])')
if ! "${in_root[@]}" nm -D --undefined-only "$so" | grep -qw _Py_NegativeRefcount; then
    echo "== $so was not built with Py_DEBUG: it does not refer to _Py_NegativeRefcount" >&2
    exit 1
fi
echo "== $(basename "$so") is a Py_DEBUG build (it refers to _Py_NegativeRefcount)"

suite_start=$SECONDS
status=0
timeout -k 10 "$TIMEOUT" "${in_root[@]}" "$venv/bin/python" -m pytest -q -p no:cacheprovider \
    --hunt-leaks "$@" || status=$?
echo "== the suite with the leak hunt took $((SECONDS - suite_start))s; all told $((SECONDS - start))s"
case $status in
    124 | 137) echo "== the suite ran over ${TIMEOUT}s" >&2 ;;
esac
exit $status
