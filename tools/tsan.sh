#!/usr/bin/env bash
# Runs the module under ThreadSanitizer on CPython 3.13.15's free-threaded
# build with ThreadSanitizer (tools/cpython313.sh ft-tsan, made if missing;
# under CI=true one that cannot be made fails the run, elsewhere the run is
# skipped): builds the module with -DVANTRO_TSAN=ON into build/tsan, then
# runs (a) the free-threading stress tests, tests/test_free_threading.py,
# and (b) the tests that
# call the module with every test in 8 threads at once, as
# tools/test-threads.sh runs them, less what tools/tsan/vantro_tsan.py leaves out
# (VANTRO_TSAN_SUITE=whole runs them all), in three pytest processes (the
# encoders' files, the downloads', the rest), side by side where there are
# cores for them (VANTRO_TSAN_JOBS, by default one per 4 cores).  As in
# every free-threaded run, the suite's conftest.py fails a run in which the
# GIL was turned on.  Extra arguments
# go to each pytest of (b).
#
# TSAN_OPTIONS are those of `tools/cpython313.sh tsan-options` with the
# project's suppressions (tools/tsan/suppressions.txt) added to CPython's,
# a longer access history (history_size=7, so that fewer reports lose the
# stack of their earlier access) and log_path= into a fresh directory: the
# children that the tests start run on the same interpreter with the same
# environment, so every process that reports writes its own file there.
# tools/tsan/reports.py reads them all at the end and prints the reports by
# kind, those with a frame of the module (in full), those entirely inside
# the interpreter (by TSan's summary line) and the suppressions that
# matched.  The run fails on a report with a frame of the module, on
# trouble of TSan's own, or when a test fails; exitcode=0 keeps each
# process's own status, so a report never fails a test by itself.
#
# The virtual environment .venv-tsan (test dependencies from wheels only:
# hypothesis has no cp313t wheel that builds here) is made by the
# interpreter's own pip, already byte-compiled, through `pip --python`: a
# venv's own pip would be installed and byte-compiled under ThreadSanitizer
# first, a minute of the run.  It is kept while the interpreter and the
# requirements stay the same.
set -euo pipefail
cd "$(dirname "$0")/.."

THREADS=8
venv=.venv-tsan
REQUIREMENTS=("pytest>=7,<10" "hypothesis>=6,<7" "greenlet>=2" "requests>=2.32,<3" "urllib3>=2,<3"
    "pytest-run-parallel>=0.10,<1" "cmake>=3.18" "ninja>=1.10")
start=$SECONDS
took() { echo "$(($1 / 60))m$(($1 % 60))s"; }

if ! py=$(bash tools/cpython313.sh path ft-tsan); then
    if [ "${CI:-}" = true ]; then
        echo "tsan.sh: CI needs CPython 3.13.15 with ThreadSanitizer (tools/cpython313.sh ft-tsan), which could not be made" >&2
        exit 1
    fi
    echo "== ThreadSanitizer skipped: tools/cpython313.sh could not make its ft-tsan interpreter"
    exit 0
fi
echo "== ThreadSanitizer: $py"

run=$(mktemp -d "${TMPDIR:-/tmp}/vantro-tsan.XXXXXX")
logs=$run/logs
mkdir "$logs"
# Children that drop their rights (to nobody) write their reports here too.
chmod 0755 "$run" && chmod 1777 "$logs"
cpython_suppressions="" options=""
for word in $(bash tools/cpython313.sh tsan-options); do
    case $word in
        suppressions=*) cpython_suppressions=${word#suppressions=} ;;
        *) options="$options $word" ;;
    esac
done
cat "$cpython_suppressions" tools/tsan/suppressions.txt > "$run/suppressions.txt"
options="suppressions=$run/suppressions.txt$options history_size=7 print_suppressions=1"
# pip and the build write their own (the interpreter's) reports aside.
mkdir "$run/setup"
export TSAN_OPTIONS="$options log_path=$run/setup/tsan"

stamp=$(printf '%s\n' "$py" "${REQUIREMENTS[@]}")
if [ "$(cat "$venv/.vantro-tsan" 2> /dev/null)" != "$stamp" ]; then
    rm -rf "$venv"
    "$py" -m venv --without-pip "$venv"
    "$py" -m pip --python "$venv/bin/python" install -q --no-compile --only-binary=:all: "${REQUIREMENTS[@]}"
    "$venv/bin/python" -m compileall -q -j0 "$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')" > /dev/null
    echo "$stamp" > "$venv/.vantro-tsan"
fi
PATH=$PWD/$venv/bin:$PATH BUILD=build/tsan CMAKE_ARGS="-DVANTRO_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo" \
    PYTHON=$PWD/$venv/bin/python bash tools/dev-build.sh
# A module without ThreadSanitizer's instrumentation would pass with no
# report at all.
module=$(ls build/tsan/pkg/corvanecore/vantro.*.so)
if ! nm -D "$module" | grep -q ' U __tsan_func_entry$'; then
    echo "tsan.sh: $module is not instrumented by ThreadSanitizer (no __tsan_func_entry)" >&2
    exit 1
fi
echo "== venv and build: took $(took $((SECONDS - start)))"

export TSAN_OPTIONS="$options log_path=$logs/tsan"
export PYTHONPATH=$PWD/build/tsan/pkg
status=0
phase=$SECONDS
leave=(tests/test_backend.py tests/test_stubs.py tests/test_free_threading.py)
echo "== (a) the free-threading stress tests"
PYTHONPATH=$PYTHONPATH:$PWD/tools/tsan "$venv/bin/python" -m pytest -q -p no:cacheprovider -p vantro_tsan \
    tests/test_free_threading.py || status=1
echo "== (a): took $(took $((SECONDS - phase)))"

# (b) in three pytest processes, by file: the encoders, the downloads, the
# rest.  One process for the whole suite grew to 6 GB (10 GB with
# history_size=7): TSan keeps the history of every thread it has seen, and
# each test starts 8 new ones.  Side by side where there are cores for it
# (VANTRO_TSAN_JOBS, default one per 4 cores), one after another on 2 cores.
phase=$SECONDS
jobs=${VANTRO_TSAN_JOBS:-$(($(nproc) / 4))}
[ "$jobs" -ge 1 ] || jobs=1
group_payload=() group_download=() group_rest=()
for file in tests/test_*.py; do
    case " ${leave[*]} " in *" $file "*) continue ;; esac
    case $file in
        tests/test_payload_*) group_payload+=("$file") ;;
        tests/test_download_*) group_download+=("$file") ;;
        *) group_rest+=("$file") ;;
    esac
done
run_group() {
    local name=$1
    shift
    local begin=$SECONDS rc=0
    PYTHONPATH=$PYTHONPATH:$PWD/tools/tsan "$venv/bin/python" -m pytest -q -p no:cacheprovider -p vantro_tsan \
        --parallel-threads="$THREADS" "$@" || rc=$?
    echo "== (b) $name: exit $rc, took $(took $((SECONDS - begin)))"
    return $rc
}
echo "== (b) the tests that call the module, each in $THREADS threads at once, $jobs group(s) at a time"
names=(encoders downloads rest)
for name in "${names[@]}"; do
    case $name in
        encoders) files=("${group_payload[@]}") ;;
        downloads) files=("${group_download[@]}") ;;
        rest) files=("${group_rest[@]}") ;;
    esac
    if [ "$jobs" -eq 1 ]; then
        run_group "$name" "${files[@]}" "$@" || status=1
    else
        while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
        (rc=0; run_group "$name" "${files[@]}" "$@" > "$run/$name.out" 2>&1 || rc=$?; echo $rc > "$run/$name.rc") &
    fi
done
if [ "$jobs" -gt 1 ]; then
    wait
    for name in "${names[@]}"; do
        echo "== (b) $name:"
        cat "$run/$name.out"
        [ "$(cat "$run/$name.rc")" = 0 ] || status=1
    done
fi
echo "== (b): took $(took $((SECONDS - phase)))"

echo "== ThreadSanitizer's reports (logs in $logs)"
"${PYTHON:-python3}" tools/tsan/reports.py "$logs" || status=1
echo "== ThreadSanitizer: took $(took $((SECONDS - start)))"
exit $status
