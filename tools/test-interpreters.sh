#!/usr/bin/env bash
# For each CPython from 3.6 to 3.15 on this machine: a fresh virtual
# environment .venv-py3.X, `pip install .[test]` there (the package built
# for that interpreter by its own build backend, with the newest HTTP stack
# that resolves there), then the whole test suite.  Two interpreters at a
# time, or one per four cores where there are more (VANTRO_JOBS); each
# writes build/interpreters/py3.X.log, and a table of the results closes
# the run.  Extra arguments go to pytest.
#
# The interpreters are the ones in VANTRO_PYTHONS (paths, separated by
# spaces), or else the newest of each line under pyenv's versions
# ($PYENV_ROOT/versions), or else python3.X on PATH.  3.14 and 3.15, when
# this machine has neither, come from the Debian development-suite root of
# tools/devroot.sh (made on first use, outside the clone; "devroot:3.X" in
# VANTRO_PYTHONS names them there): the suite runs in that root, on a copy of
# the sources, in a fresh virtual environment there.  Beside pyenv's 3.13
# runs the project's own build of the newest 3.13 release that Debian's
# source package holds (tools/cpython313.sh, made on first use outside the
# clone; "cpython313" in VANTRO_PYTHONS names it), keyed by its full version
# (3.13.15) in the logs and the table.  With CI=true a missing 3.6, 3.13,
# 3.14 or 3.15, or a 3.13 build that cannot be made, fails the run.
set -uo pipefail
cd "$(dirname "$0")/.."
. tools/venv.sh

OUT=build/interpreters
status=0
# Two at a time, or one per four cores where there are more: each suite
# keeps about one core busy, and the free-threaded runs of tools/test.sh go
# on beside them.
cores=$(nproc)
JOBS=${VANTRO_JOBS:-$((cores / 4 > 2 ? cores / 4 : 2))}
SUITE_TIMEOUT=${VANTRO_SUITE_TIMEOUT:-900}
PYTEST_ARGS=("$@")
rm -rf "$OUT"
mkdir -p "$OUT"

version_of() {
    if [[ $1 == devroot:* ]]; then
        [ -n "$DEVROOT" ] && bash tools/devroot.sh run -- "python${1#devroot:}" \
            -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null
        return
    fi
    "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null
}

# Prints "3.X PATH" for each interpreter to test.
find_pythons() {
    if [ -n "${VANTRO_PYTHONS:-}" ]; then
        for py in $VANTRO_PYTHONS; do
            local v
            if [ "$py" = cpython313 ]; then
                [ -n "$CPYTHON313" ] && echo "$CPYTHON313_VERSION $CPYTHON313"
                continue
            fi
            v=$(version_of "$py") || { echo "?.? $py"; continue; }
            echo "$v $py"
        done
        return
    fi
    local root=${PYENV_ROOT:-$HOME/.pyenv}/versions minor
    for minor in 6 7 8 9 10 11 12 13 14 15; do
        local found="" dir
        for dir in $(ls -d "$root"/3."$minor".* 2>/dev/null | sort -V -r); do
            if [ -x "$dir/bin/python3.$minor" ]; then
                found=$dir/bin/python3.$minor
                break
            fi
        done
        if [ -z "$found" ]; then
            local p
            p=$(command -v "python3.$minor" 2>/dev/null || true)
            # pyenv's shims answer for versions that are not selected; skip them.
            if [ -n "$p" ] && [[ $p != */shims/* ]] && [ "$(version_of "$p")" = "3.$minor" ]; then
                found=$p
            fi
        fi
        if [ -z "$found" ] && [ "$minor" -ge 14 ] && [ -n "$DEVROOT" ]; then
            found=devroot:3.$minor
        fi
        [ -n "$found" ] && echo "3.$minor $found"
        if [ "$minor" = 13 ] && [ -n "$CPYTHON313" ]; then
            echo "$CPYTHON313_VERSION $CPYTHON313"
        fi
    done
}

# The root that holds 3.14 and 3.15, made now if it is needed and missing;
# empty when it cannot be made (tools/devroot.sh says why).
DEVROOT=""
devroot_needed() {
    if [ -n "${VANTRO_PYTHONS:-}" ]; then
        [[ " $VANTRO_PYTHONS" == *" devroot:"* ]]
        return
    fi
    local minor
    for minor in 14 15; do
        ls -d "${PYENV_ROOT:-$HOME/.pyenv}/versions/3.$minor".*/bin/python3."$minor" > /dev/null 2>&1 ||
            return 0
    done
    return 1
}
if devroot_needed; then
    root_start=$SECONDS
    if DEVROOT=$(bash tools/devroot.sh path); then
        echo "== CPython 3.14 and 3.15 from $DEVROOT ($((SECONDS - root_start))s to make or check)"
    else
        echo "== no root for CPython 3.14 and 3.15 (above)" >&2
        DEVROOT=""
    fi
fi

# The 3.13 of tools/cpython313.sh (its GIL build), made now if it is
# missing; empty when it cannot be made (the tool says why).
CPYTHON313="" CPYTHON313_VERSION=""
if [ -z "${VANTRO_PYTHONS:-}" ] || [[ " $VANTRO_PYTHONS " == *" cpython313 "* ]]; then
    build_start=$SECONDS
    if CPYTHON313=$(bash tools/cpython313.sh path gil) &&
        CPYTHON313_VERSION=$("$CPYTHON313" -c 'import sys; print(sys.version.split()[0])'); then
        echo "== CPython $CPYTHON313_VERSION of tools/cpython313.sh: $CPYTHON313" \
            "($((SECONDS - build_start))s to make or check)"
    else
        CPYTHON313="" CPYTHON313_VERSION=""
        if [ "${CI:-}" = true ]; then
            echo "== no CPython 3.13 of tools/cpython313.sh (above): CI tests it" >&2
            status=1
        else
            echo "== no CPython 3.13 of tools/cpython313.sh (above): skipped (a failure under CI=true)" >&2
        fi
    fi
fi

# Builds, installs and tests on one interpreter; never fails itself, but
# leaves a one-line result in $OUT/py$ver.result.
run_one() {
    local ver=$1 py=$2
    local venv=.venv-py$ver log=$OUT/py$ver.log result=$OUT/py$ver.result
    local start=$SECONDS outcome=passed
    # in_root runs a command in the development-suite root, in the copy of
    # the sources there; on this machine it is empty.
    local in_root=() host_venv=$venv
    {
        if [[ $py == devroot:* ]]; then
            local stage
            stage=$(bash tools/devroot.sh stage "py$ver") || outcome="install failed"
            in_root=(bash tools/devroot.sh run -C "$stage" --)
            venv=$stage/.venv-py$ver
            host_venv=$DEVROOT$venv
            py=/usr/bin/python$ver
        fi
        echo "== CPython $ver: ${in_root:+$DEVROOT:}$py ($("${in_root[@]}" "$py" -c 'import sys; print(sys.version.split()[0])'))"
        rm -rf "$host_venv"
        # One build job each: two interpreters build side by side on two cores.
        # A build directory of each interpreter's own: two of them can share a
        # wheel tag (pyenv's 3.13 and the 3.13.15 build, cp313), and would
        # otherwise configure one directory at once.
        if [ "$outcome" != passed ] || ! "${in_root[@]}" env CMAKE_BUILD_PARALLEL_LEVEL=1 PYTHON="$py" \
            SKBUILD_BUILD_DIR="$OUT/build-py$ver" \
            bash -c '. tools/venv.sh && new_venv "$1" ".[test]"' new_venv "$venv"; then
            outcome="install failed"
        fi
    } > "$log" 2>&1
    local backend="-" stack="- -"
    if [ "$outcome" = passed ]; then
        local wheel_file
        wheel_file=$(ls "$host_venv"/lib/python*/site-packages/corvanecore_vantro-*.dist-info/WHEEL 2>/dev/null | head -1)
        backend=$(sed -n 's/^Generator: //p' "$wheel_file")
        stack=$("${in_root[@]}" "$venv/bin/python" -c 'import requests, urllib3; print(requests.__version__, urllib3.__version__)')
        echo "== venv and pip install took $((SECONDS - start))s; built by $backend;" \
            "requests and urllib3: $stack" >> "$log"
        # A suite that hangs fails this interpreter instead of stalling the run.
        timeout -k 10 "$SUITE_TIMEOUT" "${in_root[@]}" "$venv/bin/pytest" -q -p no:cacheprovider "${PYTEST_ARGS[@]}" \
            >> "$log" 2>&1
        case $? in
            0) ;;
            124 | 137) outcome="timed out"; echo "== the suite ran over ${SUITE_TIMEOUT}s" >> "$log" ;;
            *) outcome=failed ;;
        esac
    fi
    local counts
    counts=$(grep -E '^=* ?[0-9]+ (passed|failed|error)' "$log" | tail -1 | sed -E 's/=+//g; s/ in [0-9.]+s.*//; s/^ *//; s/ *$//')
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%ss\n' "$ver" "$backend" ${stack} "$outcome" "${counts:--}" \
        "$((SECONDS - start))" > "$result"
}

mapfile -t PYTHONS < <(find_pythons)
declare -A SEEN=()
for entry in "${PYTHONS[@]}"; do
    SEEN[${entry%% *}]=1
done
for required in 3.6 3.13 3.14 3.15; do
    if [ -z "${SEEN[$required]:-}" ]; then
        if [ "${CI:-}" = true ]; then
            echo "== CPython $required not found: CI tests the whole range, 3.6 to 3.15" >&2
            status=1
        else
            echo "== CPython $required not found: skipped (a failure under CI=true)" >&2
        fi
    fi
done

echo "== building and testing on ${#PYTHONS[@]} interpreters, $JOBS at a time; logs in $OUT/"
running=0
for entry in "${PYTHONS[@]}"; do
    if [ "${entry%% *}" = "?.?" ]; then
        echo "== not a Python interpreter: ${entry#* }" >&2
        status=1
        continue
    fi
    if [ "$running" -ge "$JOBS" ]; then
        wait -n
        running=$((running - 1))
    fi
    run_one ${entry} &
    running=$((running + 1))
done
wait

echo
printf '%-8s %-28s %-10s %-10s %-12s %-30s %s\n' interp "build backend" requests urllib3 result tests time
for entry in "${PYTHONS[@]}"; do
    ver=${entry%% *}
    [ "$ver" = "?.?" ] && continue
    result=$OUT/py$ver.result
    if [ ! -f "$result" ]; then
        printf '%-8s %s\n' "$ver" "no result (see $OUT/py$ver.log)"
        status=1
        continue
    fi
    IFS=$'\t' read -r v backend requests urllib3 outcome counts secs < "$result"
    printf '%-8s %-28s %-10s %-10s %-12s %-30s %s\n' "$v" "$backend" "$requests" "$urllib3" "$outcome" "$counts" "$secs"
    [ "$outcome" = passed ] || status=1
done
for entry in "${PYTHONS[@]}"; do
    ver=${entry%% *}
    [ "$ver" = "?.?" ] && continue
    log=$OUT/py$ver.log
    skips=$(grep -E '^SKIPPED ' "$log" 2>/dev/null || true)
    if [ -n "$skips" ]; then
        echo "-- skipped on $ver:"
        echo "$skips" | sed 's/^/   /'
    fi
    outcome=$(cut -f5 "$OUT/py$ver.result" 2>/dev/null || echo "no result")
    if [ "$outcome" != passed ]; then
        echo "-- $ver $outcome; the end of $log:"
        tail -n 40 "$log" | sed 's/^/   /'
    fi
done
exit $status
