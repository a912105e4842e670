#!/usr/bin/env bash
# Builds the module once and runs the whole test suite against both
# generations of the HTTP stack that hosts pin: the newest requests with
# urllib3 2.x, and requests 2.2x with urllib3 1.26.  Each gets its own
# virtual environment under .venv-test-*.  Then runs the suite once more
# against a build with AddressSanitizer and UBSan.  Extra arguments go to
# pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/venv.sh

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
run_suite current "requests>=2.32,<3" "urllib3>=2,<3"
run_suite legacy "requests>=2.20,<2.30" "urllib3>=1.26,<2"

echo "== test suite against an AddressSanitizer + UBSan build"
.venv-test-current/bin/pip install -q "cmake>=3.18" "ninja>=1.10"
VENV=.venv-test-current bash tools/sanitize.sh -q "${PYTEST_ARGS[@]}" || status=1
exit $status
