#!/usr/bin/env bash
# Builds the module once with the default python3 and runs the whole test
# suite against both generations of the HTTP stack that hosts pin: the
# newest requests with urllib3 2.x, and requests 2.2x with urllib3 1.26.
# Each gets its own virtual environment under .venv-test-*.  Then runs the
# tests that call the module with each test in 8 threads at once
# (tools/test-threads.sh, on the same wheel), the suite once more against a
# build with AddressSanitizer and UBSan, and once against a build with
# gcov's counters, printing the C++ line and branch coverage and failing
# below its floors (tools/coverage.sh; always the whole suite, whatever the
# arguments); then, for every CPython from 3.6
# to 3.15 found (3.14 and 3.15 in the Debian development-suite root of
# tools/devroot.sh), installs the package with pip into a fresh virtual
# environment and runs the suite there (tools/test-interpreters.sh), and
# last runs the suite on CPython's debug build with the reference-leak hunt
# (tools/test-debug.sh).  Beside all of these, from the start, it runs the
# suite on the free-threaded 3.13.15 of tools/cpython313.sh, whole and in 8
# threads (tools/test-free-threaded.sh), then under ThreadSanitizer
# (tools/tsan.sh), their output in build/free-threaded.log, printed at the
# end.  Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/venv.sh

# The download tests (the power-cut check, the system-call fault sweep)
# trace a child's file-system calls with Debian's strace
# (a fresh machine has none); in CI a missing strace fails the run rather
# than skip those tests.
if ! [ -x /usr/bin/strace ] && ! command -v strace > /dev/null; then
    apt-get update -q || true
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q strace ||
        echo "test.sh: strace could not be installed; the power-cut tests and the system-call sweep will skip" >&2
    if [ "${CI:-}" = true ] && ! command -v strace > /dev/null; then
        echo "test.sh: CI needs strace for the power-cut tests" >&2
        exit 1
    fi
fi

new_venv .venv-build
rm -rf build/wheelhouse
.venv-build/bin/pip wheel -q --no-deps -w build/wheelhouse .
wheel=$(ls build/wheelhouse/corvanecore_vantro-*.whl)

# The wheel carries the extension and its stubs, never the host stand-ins.
.venv-build/bin/python - "$wheel" <<'PY'
import re, sys, zipfile
names = [n for n in zipfile.ZipFile(sys.argv[1]).namelist() if ".dist-info/" not in n]
allowed = r"corvanecore/vantro(\.[\w-]+)?\.(so|pyi)|corvanecore-stubs/(vantro\.pyi|py\.typed)"
unexpected = [n for n in names if not re.fullmatch(allowed, n)]
print("wheel contents:", ", ".join(names))
sys.exit("unexpected files in the wheel: %s" % unexpected if unexpected else 0)
PY

# The build backend's CMake-driving path (what 3.6 uses) makes the same wheel
# as scikit-build-core from the same CMakeLists.txt.
echo "== the same wheel through the backend's CMake path"
rm -rf build/wheelhouse-cmake
VANTRO_BUILD_WITH_CMAKE=1 .venv-build/bin/pip wheel -q --no-deps -w build/wheelhouse-cmake .
.venv-build/bin/python tools/compare_wheels.py "$wheel" build/wheelhouse-cmake/corvanecore_vantro-*.whl

status=0
run_suite() {
    local name=$1
    shift
    local venv=.venv-test-$name
    new_venv "$venv" --force-reinstall "$wheel[test]" "$@"
    echo "== test suite with $("$venv/bin/python" -c 'import requests, urllib3; print("requests", requests.__version__, "urllib3", urllib3.__version__)')"
    "$venv/bin/pytest" -q "${PYTEST_ARGS[@]}" || status=1
}

PYTEST_ARGS=("$@")
# The free-threaded runs, one after the other, go on beside everything else
# from here: the suites of the default interpreter, the interpreters and the
# debug build each keep a core or two busy, and the free-threaded build and
# ThreadSanitizer take the others.  Their output is printed at the end.
echo "== CPython's free-threaded build, beside the rest: log in build/free-threaded.log"
mkdir -p build
free_threaded_start=$SECONDS
(
    rc=0
    bash tools/test-free-threaded.sh "${PYTEST_ARGS[@]}" || rc=1
    echo "== ThreadSanitizer on the free-threaded build"
    bash tools/tsan.sh "${PYTEST_ARGS[@]}" || rc=1
    echo "== the free-threaded build and ThreadSanitizer: took $((SECONDS - free_threaded_start))s"
    exit $rc
) > build/free-threaded.log 2>&1 &
free_threaded_pid=$!

run_suite current "requests>=2.32,<3" "urllib3>=2,<3"
run_suite legacy "requests>=2.20,<2.30" "urllib3>=1.26,<2"

VANTRO_WHEEL=$wheel bash tools/test-threads.sh "${PYTEST_ARGS[@]}" || status=1

echo "== test suite against an AddressSanitizer + UBSan build"
.venv-test-current/bin/pip install -q "cmake>=3.18" "ninja>=1.10"
VENV=.venv-test-current bash tools/sanitize.sh -q "${PYTEST_ARGS[@]}" || status=1

echo "== C++ line and branch coverage of the whole suite"
VENV=.venv-test-current bash tools/coverage.sh -q || status=1

default_time=$SECONDS
echo "== every CPython from 3.6 to 3.15: pip install and the whole suite"
bash tools/test-interpreters.sh "${PYTEST_ARGS[@]}" || status=1
interpreters_time=$SECONDS
echo "== CPython's debug build: the suite with the reference-leak hunt"
bash tools/test-debug.sh "${PYTEST_ARGS[@]}" || status=1
debug_time=$SECONDS
wait "$free_threaded_pid" || status=1
echo "== CPython's free-threaded build: the whole suite, the tests in 8 threads, ThreadSanitizer"
cat build/free-threaded.log
minutes() { echo "$(($1 / 60))m$(($1 % 60))s"; }
echo "== took $(minutes $SECONDS): $(minutes $default_time) on the default interpreter," \
    "$(minutes $((interpreters_time - default_time))) for the interpreters," \
    "$(minutes $((debug_time - interpreters_time))) on the debug build," \
    "$(minutes $((SECONDS - debug_time))) more for the free-threaded build, which ran beside them"
exit $status
