#!/usr/bin/env bash
# The Debian development-suite root that holds the newest CPython lines
# (3.14 and 3.15, with their headers and venv, 3.15's debug build, a
# compiler, and strace for the power-cut tests), for the test command and
# the release wheels.  Made once with debootstrap and kept outside the
# clone, as zig keeps its cache:
#
#   ${VANTRO_DEVROOT:-${XDG_CACHE_HOME:-~/.cache}/corvanecore-vantro/devroot-sid}
#
#   bash tools/devroot.sh path           makes the root if it is missing or
#                                        broken, then prints its path
#   bash tools/devroot.sh check          exit 0 if the root is whole
#   bash tools/devroot.sh stage NAME     copies the clone's sources (no .git,
#                                        virtual environments or builds) to
#                                        /tmp/vantro-NAME in the root, afresh,
#                                        and prints that path
#   bash tools/devroot.sh unstage NAME   removes that copy
#   bash tools/devroot.sh run [-b DIR]... [-C DIR] -- CMD [ARGS...]
#                                        runs CMD in the root, with /proc and
#                                        /dev, each DIR of the host bound at
#                                        the same path, and -C DIR as the
#                                        working directory there
#
# The root is built into a temporary directory beside its final place and
# renamed there only once it is whole, so an interrupted build is never
# taken for a root; a root that fails the check (an interpreter that does
# not run, missing headers, no compiler) is made anew.  Making it needs root
# rights and the Debian archive that this machine's apt sources name
# (VANTRO_DEVROOT_MIRROR overrides); debootstrap is installed with apt-get
# if missing.  Each failure names its step and cause.
#
# `run` enters the root in a private mount namespace of its own: the mounts
# it makes (the root bound onto itself, so that "/" is a mount point there
# and the tests may make private mounts of their own; /proc; /dev; the bound
# directories) vanish with it, whatever way it ends.
set -euo pipefail

SUITE=${VANTRO_DEVROOT_SUITE:-sid}
PYTHONS=(3.14 3.15)
PACKAGES=python3.14,python3.14-venv,python3.14-dev,python3.15,python3.15-venv,python3.15-dev,python3.15-dbg,g++,strace,ca-certificates
DEVROOT=${VANTRO_DEVROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/corvanecore-vantro/devroot-$SUITE}

fail() {
    echo "devroot: $1 failed: $2" >&2
    exit 1
}

. "$(dirname "${BASH_SOURCE[0]}")/debian-mirror.sh"

# Whole: both interpreters run in the root and import venv, their headers,
# the debug interpreter, g++ and strace are there, and the build finished (the stamp is written last).
check() {
    local root=${1:-$DEVROOT} v
    [ -f "$root/.vantro-devroot" ] || return 1
    for v in "${PYTHONS[@]}"; do
        [ -f "$root/usr/include/python$v/Python.h" ] || return 1
    done
    [ -x "$root/usr/bin/g++" ] || return 1
    [ -x "$root/usr/bin/strace" ] || return 1
    [ -x "$root/usr/bin/python3.15d" ] || return 1
    for v in "${PYTHONS[@]}"; do
        chroot "$root" "/usr/bin/python$v" -c 'import venv, ensurepip, sysconfig' > /dev/null 2>&1 || return 1
    done
}

# Unmounts whatever is still mounted under DIR (debootstrap mounts /proc and
# /sys in the root while it works, and leaves them when it is killed), then
# removes DIR without leaving its file system.
remove_tree() {
    local dir=$1 m
    for m in $(awk -v d="$dir/" 'index($2, d) == 1 { print $2 }' /proc/mounts | sort -r); do
        umount -l "$m" 2>/dev/null || true
    done
    rm -rf --one-file-system "$dir"
}

build() {
    [ "$(id -u)" = 0 ] ||
        fail "making the root in $DEVROOT" "debootstrap and chroot need root rights (this is uid $(id -u))"
    if ! command -v debootstrap > /dev/null; then
        command -v apt-get > /dev/null ||
            fail "installing debootstrap" "it is missing and there is no apt-get to install it"
        echo "devroot: installing debootstrap with apt-get" >&2
        { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap; } > /dev/null ||
            fail "installing debootstrap" "apt-get could not install it (above)"
    fi
    local url
    url=$(debian_mirror) || fail "finding the Debian archive" "no entry of /etc/apt/sources* ends in /debian (set VANTRO_DEVROOT_MIRROR)"
    local parent
    parent=$(dirname "$DEVROOT")
    mkdir -p "$parent" || fail "making $parent" "cannot create it"
    # Leftovers of builds that were cut short are never reused.
    local old
    for old in "$DEVROOT".partial.*; do
        [ -e "$old" ] && remove_tree "$old"
    done
    local tmp=$DEVROOT.partial.$$ start=$SECONDS log
    # Cut short, the build stops debootstrap (its own process group, dpkg
    # included) before its tree goes.
    BUILD_PID=""
    trap 'if [ -n "$BUILD_PID" ]; then kill -TERM -- "-$BUILD_PID" 2>/dev/null || true; wait "$BUILD_PID" 2>/dev/null || true; fi
          remove_tree "'"$tmp"'"' EXIT
    trap 'echo "devroot: making the root was interrupted; its partial tree is removed" >&2; exit 143' TERM
    trap 'echo "devroot: making the root was interrupted; its partial tree is removed" >&2; exit 130' INT
    log=$parent/debootstrap-$SUITE.log
    echo "devroot: making the $SUITE root with $PACKAGES from $url (a few minutes; log: $log)" >&2
    setsid debootstrap --variant=minbase --include="$PACKAGES" "$SUITE" "$tmp" "$url" > "$log" 2>&1 &
    BUILD_PID=$!
    if ! wait "$BUILD_PID"; then
        BUILD_PID=""
        local cause
        cause=$(grep -E '^[EW]: ' "$log" | tail -3 | tr '\n' ' ')
        fail "debootstrap of $SUITE from $url" "${cause:-see $log}"
    fi
    BUILD_PID=""
    # pip in the root checks certificates against the host's bundle and
    # resolves names as the host does.
    cp /etc/ssl/certs/ca-certificates.crt "$tmp/etc/ssl/certs/ca-certificates.crt" ||
        fail "copying the CA bundle into the root" "no /etc/ssl/certs/ca-certificates.crt here"
    cp -L /etc/resolv.conf "$tmp/etc/resolv.conf" 2>/dev/null || true
    rm -rf "$tmp"/var/cache/apt/archives/*.deb
    {
        echo "suite=$SUITE mirror=$url built=$(date -u +%Y-%m-%dT%H:%M:%SZ) seconds=$((SECONDS - start))"
        for v in "${PYTHONS[@]}"; do chroot "$tmp" "/usr/bin/python$v" -VV; done
        chroot "$tmp" g++ --version | head -1
    } > "$tmp/.vantro-devroot" ||
        fail "checking the new root" "an interpreter or g++ does not run in it"
    check "$tmp" || fail "checking the new root" "it lacks an interpreter, its headers or venv"
    [ -e "$DEVROOT" ] && remove_tree "$DEVROOT"
    mv "$tmp" "$DEVROOT" || fail "moving the root into $DEVROOT" "rename failed"
    trap - EXIT TERM INT
    echo "devroot: made in $((SECONDS - start))s, $(du -sh "$DEVROOT" | cut -f1): $DEVROOT" >&2
}

ensure() {
    check && return
    if [ -e "$DEVROOT" ]; then
        echo "devroot: $DEVROOT is not whole; making it anew" >&2
    fi
    build
}

run() {
    local binds=() workdir=/
    while [ $# -gt 0 ]; do
        case $1 in
            -b) binds+=("$2"); shift 2 ;;
            -C) workdir=$2; shift 2 ;;
            --) shift; break ;;
            *) break ;;
        esac
    done
    [ $# -gt 0 ] || fail "running in the root" "no command given"
    check || fail "running in the root" "$DEVROOT is missing or not whole (bash tools/devroot.sh path makes it)"
    # resolv.conf may have changed since the root was made.
    cp -L /etc/resolv.conf "$DEVROOT/etc/resolv.conf" 2>/dev/null || true
    local b d resolved=()
    for b in "${binds[@]}"; do
        d=$(cd "$b" 2>/dev/null && pwd) || fail "running in the root" "no directory $b to bind"
        resolved+=("$d")
    done
    # The mounts live in the new namespace only and go when its last process
    # ends; --fork makes the shell that mounts the namespace's first process.
    R=$DEVROOT WORKDIR=$workdir unshare --mount --propagation private --fork -- bash -c '
        set -e
        mount --bind "$R" "$R"
        mount --bind /proc "$R/proc"
        mount --rbind /dev "$R/dev"
        n=$1
        shift
        for ((i = 0; i < n; i++)); do
            mkdir -p "$R$1"
            mount --bind "$1" "$R$1"
            shift
        done
        exec chroot "$R" /usr/bin/env -C "$WORKDIR" "$@"' devroot "${#resolved[@]}" "${resolved[@]}" "$@"
}

# The clone is never bound into the root: what runs there works on a copy,
# so that nothing of the root (virtual environments, builds for its
# interpreters, caches) lands in the clone.
stage() {
    local name=${1:?stage needs a name} clone
    clone=$(cd "$(dirname "$0")/.." && pwd)
    check || fail "copying the sources into the root" "$DEVROOT is missing or not whole"
    local dir=$DEVROOT/tmp/vantro-$name
    rm -rf "$dir" && mkdir -p "$dir" || fail "copying the sources into the root" "cannot make $dir"
    tar -C "$clone" --exclude=./.git --exclude='./.venv*' --exclude=./build --exclude=./dist \
        --exclude='__pycache__' --exclude=./.hypothesis --exclude=./.pytest_cache -cf - . |
        tar -C "$dir" -xf - || fail "copying the sources into the root" "tar failed"
    echo "/tmp/vantro-$name"
}

case ${1:-} in
    stage) shift; stage "$@" ;;
    unstage) rm -rf "$DEVROOT/tmp/vantro-${2:?unstage needs a name}" ;;
    path) ensure; echo "$DEVROOT" ;;
    check) check ;;
    run) shift; run "$@" ;;
    *) echo "usage: $0 path | check | stage NAME | unstage NAME | run [-b DIR]... [-C DIR] -- CMD [ARGS...]" >&2; exit 2 ;;
esac
