#!/usr/bin/env bash
# Builds the module with gcov's counters into build/coverage, runs the whole
# test suite against that build and prints line and branch coverage for each
# of the module's C++ files, with the totals (gcovr).  Fails below the
# floors: 97% of lines and 90% of branches in all, and 95% of the branches of
# model_client/file_system.cpp, and of the download's files
# (model_client/download*.cpp) together.  Needs a venv (VENV=.venv-coverage
# by default, made if missing) into which it puts the test dependencies,
# cmake, ninja and gcovr.  Extra arguments go to pytest (a subset measures
# that subset; the floors then fail it).
#
# The build: -O0, so that each line and branch is the source's and none is
# folded away, and NDEBUG as in a release build, so that the assertions'
# failure branches, which no test may take, are not counted.
# -fprofile-update=atomic keeps the counters whole when the tests call the
# module from several threads at once.
#
# What counts (gcovr's options):
# - --filter corvanecore/vantro/: the module's own sources, its headers
#   included (Ref, the version shims, the text builder are its code, inlined
#   or not).  The interpreter's and the C++ library's headers are not
#   counted: their inline functions' branches (a vector growing, Py_DECREF
#   reaching zero) are theirs to test.
# - --exclude-throw-branches: the edges to exception landing pads.  The
#   module throws nothing of its own; those edges are the C++ library's
#   std::bad_alloc, caught at the boundary, and each call that may throw
#   has one.
# - --exclude-unreachable-branches: branches on lines with no code of their
#   own (a closing brace, the destructors the compiler places there).
# A branch that no input can take in the source itself carries
# GCOVR_EXCL_BR_LINE (or GCOVR_EXCL_LINE, START/STOP) with the reason beside
# it; keep those rare.
#
# Child processes count: the tests' interpreters load the same library from
# PYTHONPATH, and gcov merges each one's counters into the .gcda files when
# it exits (under a lock, so concurrent children are safe).  A child that
# ends through os._exit or a signal writes nothing: its run is not counted.
#
# The counters do not go into the build directory: the children that drop
# their rights to nobody could not reach it when the clone sits in a
# directory that other users may not enter (a home or mktemp -d folder,
# mode 0700), and gcov's runtime would print "profiling: ...: Skip" on the
# stderr they compare.  Every process of the run writes them under a fresh
# directory of TMPDIR instead (GCOV_PREFIX, which mirrors each .gcda file's
# absolute path there); the script makes them once before the suite and
# opens them to every user, checks as nobody that it can write them (when
# the run is root's: only then do tests drop their rights), and moves them
# back beside their .gcno files for gcovr.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/venv.sh
VENV=${VENV:-.venv-coverage}
PY=$VENV/bin/python
BUILD=build/coverage
start=$SECONDS

if [ ! -x "$PY" ]; then
    new_venv "$VENV"
fi
"$VENV/bin/pip" install -q "cmake>=3.18" "ninja>=1.10" "gcovr>=8,<9" \
    "requests>=2.20,<3" "urllib3>=1.26,<3" "pytest>=7,<10" "hypothesis>=6,<7" \
    "mypy>=1,<2; python_version >= '3.8'"
export PATH=$PWD/$VENV/bin:$PATH

# Configured at each run (a second or two): the venv may be another one.
cmake -S . -B "$BUILD" -G Ninja -DPython_EXECUTABLE="$PWD/$PY" -DCMAKE_BUILD_TYPE=Coverage \
    -DCMAKE_CXX_FLAGS_COVERAGE="-O0 -g -DNDEBUG --coverage -fprofile-update=atomic" \
    -DCMAKE_MODULE_LINKER_FLAGS_COVERAGE="--coverage" -DVANTRO_WERROR=ON > /dev/null
out=$(ninja -C "$BUILD" 2>&1) || { echo "$out" >&2; exit 1; }

find "$BUILD" -name '*.gcda' -delete
counters=$(mktemp -d "${TMPDIR:-/tmp}/vantro-coverage.XXXXXX")
trap 'rm -rf "$counters"' EXIT
export GCOV_PREFIX=$counters GCOV_PREFIX_STRIP=0
PYTHONPATH=standins:$BUILD/pkg "$PY" -c 'import corvanecore.vantro'
chmod -R go+rX "$counters"
find "$counters" -name '*.gcda' -exec chmod a+rw {} +
"$PY" - "$counters" <<'PY'
import os, sys

counters = sys.argv[1]
paths = [os.path.join(d, n) for d, _, names in os.walk(counters) for n in names
         if n.endswith(".gcda")]
if not paths:
    sys.exit("coverage.sh: the module wrote no counters under %s (GCOV_PREFIX)" % counters)
if os.geteuid() == 0:
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
            for path in paths:
                open(path, "r+b").close()
        except OSError as e:
            sys.stderr.write(
                "coverage.sh: the tests that drop their rights to nobody (uid 65534) could not "
                "write their counters under %s: %s\nSet TMPDIR to a directory that every user "
                "may enter, such as /tmp.\n" % (os.path.dirname(counters), e))
            os._exit(1)
        os._exit(0)
    _, code = os.waitpid(pid, 0)
    sys.exit(1 if code else 0)
PY
build_time=$((SECONDS - start))

status=0
PYTHONPATH=$BUILD/pkg "$PY" -m pytest -p no:cacheprovider "$@" || status=1
test_time=$((SECONDS - start - build_time))
unset GCOV_PREFIX GCOV_PREFIX_STRIP

# Each .gcda file back at the path it was compiled for, beside its .gcno.
while IFS= read -r -d '' counts; do
    compiled_for=${counts#"$counters"}
    if [ ! -e "${compiled_for%.gcda}.gcno" ]; then
        echo "coverage.sh: $counts counts $compiled_for, which has no .gcno beside it" >&2
        exit 1
    fi
    mv "$counts" "$compiled_for"
done < <(find "$counters" -name '*.gcda' -print0)

mkdir -p "$BUILD/html"
"$VENV/bin/gcovr" --root . --filter 'corvanecore/vantro/' \
    --exclude-throw-branches --exclude-unreachable-branches \
    --json-summary "$BUILD/summary.json" --json-summary-pretty \
    --txt "$BUILD/coverage.txt" --txt-metric branch \
    --html-details "$BUILD/html/index.html" "$BUILD"

"$PY" - "$BUILD/summary.json" <<'PY' || status=1
import json, sys

FLOORS = {"lines": 97.0, "branches": 90.0}
# Each floor holds for the branches of its files together.
FILE_BRANCH_FLOORS = {
    "model_client/file_system.cpp": (95.0, ["model_client/file_system.cpp"]),
    "model_client/download*.cpp": (95.0, ["model_client/download.cpp",
                                          "model_client/download_body.cpp",
                                          "model_client/download_os.cpp",
                                          "model_client/download_target.cpp",
                                          "model_client/download_temporary.cpp"]),
}


def percent(covered, total):
    return 100.0 * covered / total if total else 100.0


summary = json.load(open(sys.argv[1]))
prefix = "corvanecore/vantro/"
print("%-36s %16s %16s" % ("C++ coverage", "lines", "branches"))
for f in sorted(summary["files"], key=lambda f: f["filename"]):
    print("%-36s %6.1f%% %4d/%-4d %6.1f%% %4d/%-4d" % (
        f["filename"][len(prefix):] if f["filename"].startswith(prefix) else f["filename"],
        percent(f["line_covered"], f["line_total"]), f["line_covered"], f["line_total"],
        percent(f["branch_covered"], f["branch_total"]), f["branch_covered"], f["branch_total"]))
totals = {"lines": percent(summary["line_covered"], summary["line_total"]),
          "branches": percent(summary["branch_covered"], summary["branch_total"])}
print("%-36s %6.1f%% %4d/%-4d %6.1f%% %4d/%-4d" % (
    "total", totals["lines"], summary["line_covered"], summary["line_total"],
    totals["branches"], summary["branch_covered"], summary["branch_total"]))

failures = ["%s %.1f%% < %.0f%%" % (k, totals[k], FLOORS[k]) for k in FLOORS if totals[k] < FLOORS[k]]
by_name = {f["filename"]: f for f in summary["files"]}
for name, (floor, files) in sorted(FILE_BRANCH_FLOORS.items()):
    found = [by_name[prefix + f] for f in files if prefix + f in by_name]
    covered = sum(f["branch_covered"] for f in found)
    total = sum(f["branch_total"] for f in found)
    got = percent(covered, total) if len(found) == len(files) else 0.0
    if got < floor:
        failures.append("%s branches %.1f%% < %.0f%%" % (name, got, floor))
for failure in failures:
    print("coverage below its floor:", failure)
sys.exit(1 if failures else 0)
PY
echo "== coverage: $((SECONDS - start))s in all (build ${build_time}s, suite ${test_time}s);" \
    "uncovered lines and branches: $BUILD/coverage.txt, $BUILD/html/index.html"
exit $status
