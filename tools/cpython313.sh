#!/usr/bin/env bash
# CPython 3.13 interpreters of the project's own, built from the upstream
# tarball in Debian's python3.13 source package (the .orig.tar.xz, without
# Debian's patches), one per variant:
#
#   gil        the default build, with the GIL (release)
#   ft         free-threaded (--disable-gil), release
#   ft-tsan    free-threaded with ThreadSanitizer
#              (--disable-gil --with-thread-sanitizer)
#   ft-debug   free-threaded with --with-pydebug (made only when asked for)
#
#   bash tools/cpython313.sh path VARIANT   makes VARIANT if it is missing or
#                                           broken, then prints the path of
#                                           its interpreter (bin/python3.13,
#                                           python3.13t or python3.13td)
#   bash tools/cpython313.sh check VARIANT  exit 0 if VARIANT is whole
#   bash tools/cpython313.sh version        prints the Debian and upstream
#                                           versions used ("3.13.15-1 3.13.15")
#   bash tools/cpython313.sh tsan-options   prints the TSAN_OPTIONS that the
#                                           ft-tsan interpreter runs with
#
# Each variant is kept outside the clone, as zig keeps its cache:
#
#   ${VANTRO_CPYTHON_CACHE:-${XDG_CACHE_HOME:-~/.cache}/corvanecore-vantro}/cpython-<version>-<variant>
#
# beside the downloaded source (debian-python3.13_<Debian version>/, one
# download for all variants).  The source comes from Debian's archive (the
# mirror this machine's apt sources name; VANTRO_DEVROOT_MIRROR overrides)
# through a private apt configuration of the tool's own (APT_CONFIG: its own
# sources list with deb-src lines for sid and trixie, its own state and
# cache): the host's apt sources and state stay untouched.  `apt-get source
# --download-only` fetches sid's 3.13.15-1, or Debian 13's 3.13.5-2+deb13u5
# when that fails, and checks the files against the signed Sources index.
# The source is kept once downloaded (remove its folder to fetch anew), and
# each variant's build log beside it (cpython-<version>-<variant>.log).
# The build dependencies (libssl-dev zlib1g-dev libffi-dev libbz2-dev
# liblzma-dev libsqlite3-dev libreadline-dev uuid-dev, build-essential and
# pkg-config) are installed with the host's apt when missing (no dbm.gnu and
# no tkinter: libgdbm-dev and tk-dev are not asked for).
#
# A variant is `./configure --prefix=<its place>`, `make -j$(nproc)` and
# `make install` into a temporary directory beside its place (DESTDIR),
# renamed into place only once it is whole and checked: the interpreter runs,
# imports ssl, sqlite3, zlib, bz2, lzma, ctypes and venv, makes a virtual
# environment whose pip runs, and for ft* has no GIL (sys._is_gil_enabled()
# is False).  An interrupted build is never taken for one, and one that fails
# the check is made anew.  No --enable-optimizations and no LTO: a build
# takes minutes, not tens of them.  Concurrent invocations for the same
# variant wait for each other (flock on <place>.lock); the source has a lock
# of its own.  Each failure names its step and cause; with CI=true it also
# prints the end of the failing step's log.  The exit status is non-zero
# whenever the variant could not be made.
#
# ThreadSanitizer: CPython's own suppressions (Tools/tsan/ of the source
# tree) are installed beside the ft-tsan interpreter, in
# <place>/share/tsan/.  Without them even pip on that interpreter fails:
# `pip install` of a package built from source installs its build
# dependencies in a pip subprocess, whose finalization reports a race of the
# interpreter's own (set_allocator_unlocked against a thread's
# PyMem_RawFree), so that subprocess exits with TSan's status 66 and pip
# stops.  Naming the free-threading suppressions is what makes it work;
# halt_on_error=0 is TSan's default and is kept so, and exitcode=0 keeps a
# process's own status when a report the suppressions miss comes anyway
# (the report is still printed, or written to log_path=... when that is
# added).  `tsan-options` prints the whole setting, which the build, the
# installation and the check run with too:
#
#   TSAN_OPTIONS="suppressions=<place>/share/tsan/suppressions_free_threading.txt
#                 handle_segv=0 halt_on_error=0 exitcode=0"
#
# (handle_segv=0 as in CPython's own CI, so that faulthandler sees a crash.)
# A caller who wants a report to fail a run leaves exitcode=0 out.
set -euo pipefail

DEBIAN_VERSIONS=(3.13.15-1 3.13.5-2+deb13u5) # tried in this order
SUITES=(sid trixie)
VARIANTS=(gil ft ft-tsan ft-debug)
CACHE=${VANTRO_CPYTHON_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corvanecore-vantro}
KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
BUILD_DEPS=(build-essential pkg-config libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev
    libsqlite3-dev libreadline-dev uuid-dev)

LOG=""
fail() {
    echo "cpython313: $1 failed: $2" >&2
    if [ -n "$LOG" ] && [ -f "$LOG" ]; then
        if [ "${CI:-}" = true ]; then
            echo "cpython313: the end of $LOG:" >&2
            tail -n 40 "$LOG" | sed 's/^/    /' >&2
        else
            echo "cpython313: the log is $LOG" >&2
        fi
    fi
    exit 1
}

configure_flags() {
    case $1 in
        gil) echo "" ;;
        ft) echo "--disable-gil" ;;
        ft-tsan) echo "--disable-gil --with-thread-sanitizer" ;;
        ft-debug) echo "--disable-gil --with-pydebug" ;;
        *) return 1 ;;
    esac
}

# The interpreter's name under bin/: python$(LDVERSION).
interpreter_name() {
    case $1 in
        gil) echo python3.13 ;;
        ft | ft-tsan) echo python3.13t ;;
        ft-debug) echo python3.13td ;;
    esac
}

valid_variant() {
    configure_flags "${1:-}" > /dev/null 2>&1 ||
        fail "choosing the variant" "'${1:-}' is none of ${VARIANTS[*]}"
}

. "$(dirname "${BASH_SOURCE[0]}")/debian-mirror.sh"

# Holds an exclusive lock on FILE on a new descriptor until the script ends.
lock() {
    local file=$1 fd
    exec {fd}> "$file" || fail "locking $file" "cannot open it"
    if ! flock -n "$fd"; then
        echo "cpython313: waiting for the other invocation that holds $file" >&2
        flock "$fd" || fail "locking $file" "flock failed"
    fi
}

# --- The source ---------------------------------------------------------------

# Prints "DEBIAN-VERSION DIRECTORY" of a downloaded source whose tarball is
# there whole (the stamp is written after apt checked it).
cached_source() {
    local deb dir
    for deb in "${DEBIAN_VERSIONS[@]}"; do
        dir=$CACHE/debian-python3.13_$deb
        if [ -f "$dir/.vantro-source" ] && [ -f "$dir/python3.13_${deb%-*}.orig.tar.xz" ]; then
            echo "$deb $dir"
            return
        fi
    done
    return 1
}

# A private apt: its own configuration, sources list, state and cache under
# DIR; nothing of the host's apt configuration, sources or state is read
# or written.
private_apt() {
    local dir=$1 url=$2 suite
    mkdir -p "$dir/etc/apt.conf.d" "$dir/etc/sources.list.d" "$dir/etc/preferences.d" \
        "$dir/state/lists/partial" "$dir/cache/archives/partial" ||
        fail "making the private apt configuration in $dir" "cannot create it"
    : > "$dir/state/status"
    : > "$dir/etc/sources.list"
    for suite in "${SUITES[@]}"; do
        echo "deb-src [signed-by=$KEYRING] $url $suite main" >> "$dir/etc/sources.list"
    done
    cat > "$dir/etc/apt.conf" << EOF
Dir::Etc::main "/dev/null";
Dir::Etc::parts "$dir/etc/apt.conf.d";
Dir::Etc::sourcelist "$dir/etc/sources.list";
Dir::Etc::sourceparts "$dir/etc/sources.list.d";
Dir::Etc::preferences "/dev/null";
Dir::Etc::preferencesparts "$dir/etc/preferences.d";
Dir::State "$dir/state";
Dir::State::status "$dir/state/status";
Dir::Cache "$dir/cache";
Acquire::Check-Valid-Until "false";
APT::Sandbox::User "root";
EOF
}

fetch_source() {
    mkdir -p "$CACHE" || fail "making $CACHE" "cannot create it"
    lock "$CACHE/debian-python3.13.lock"
    cached_source && return
    command -v apt-get > /dev/null || fail "downloading the source" "there is no apt-get"
    [ -f "$KEYRING" ] || fail "downloading the source" "$KEYRING is missing (apt-get install debian-archive-keyring)"
    local url
    url=$(debian_mirror) || fail "finding the Debian archive" \
        "no entry of /etc/apt/sources* ends in /debian (set VANTRO_DEVROOT_MIRROR)"
    local apt=$CACHE/debian-python3.13.apt
    rm -rf "$apt"
    private_apt "$apt" "$url"
    LOG=$CACHE/debian-python3.13.log
    echo "cpython313: the python3.13 source package from $url (${SUITES[*]})" >&2
    # apt-get update reports a source it cannot reach as a warning only: no
    # Sources index afterwards is the failure.
    if ! APT_CONFIG=$apt/etc/apt.conf apt-get update > "$LOG" 2>&1 ||
        ! compgen -G "$apt/state/lists/*_Sources" > /dev/null; then
        fail "apt-get update of ${SUITES[*]} from $url" \
            "no Sources index was fetched: $(grep -E '^(E|W):' "$LOG" | tail -2 | tr '\n' ' ')"
    fi
    local deb dir tried=()
    for deb in "${DEBIAN_VERSIONS[@]}"; do
        dir=$CACHE/debian-python3.13_$deb
        rm -rf "$dir" "$dir.partial"
        mkdir -p "$dir.partial"
        if (cd "$dir.partial" && APT_CONFIG=$apt/etc/apt.conf apt-get source --download-only \
            "python3.13=$deb") > "$LOG.try" 2>&1 && [ -f "$dir.partial/python3.13_${deb%-*}.orig.tar.xz" ]; then
            cat "$LOG.try" >> "$LOG" && rm -f "$LOG.try"
            echo "debian=$deb upstream=${deb%-*} mirror=$url fetched=$(date -u +%Y-%m-%dT%H:%M:%SZ)" \
                > "$dir.partial/.vantro-source"
            mv "$dir.partial" "$dir" || fail "moving the source into $dir" "rename failed"
            rm -rf "$apt"
            echo "cpython313: downloaded python3.13 $deb into $dir" >&2
            LOG=""
            return
        fi
        tried+=("$deb: $(grep -E '^E:' "$LOG.try" | head -1);")
        cat "$LOG.try" >> "$LOG" && rm -f "$LOG.try"
        rm -rf "$dir.partial"
    done
    fail "apt-get source python3.13" "none of the versions could be fetched (${tried[*]})"
}

# Prints "DEBIAN-VERSION DIRECTORY" of the source, downloading it first if
# needed.
source_dir() {
    cached_source || { fetch_source > /dev/null && cached_source; }
}

# --- The build ----------------------------------------------------------------

install_build_deps() {
    local missing=() p
    for p in "${BUILD_DEPS[@]}"; do
        dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return
    [ "$(id -u)" = 0 ] || fail "installing the build dependencies" \
        "${missing[*]} are missing and this is not root (uid $(id -u))"
    echo "cpython313: installing ${missing[*]} with apt-get" >&2
    {
        apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
    } > "$CACHE/build-deps.log" 2>&1 ||
        { LOG=$CACHE/build-deps.log; fail "installing the build dependencies" "apt-get could not install ${missing[*]}"; }
}

tsan_options() {
    echo "suppressions=$1/share/tsan/suppressions_free_threading.txt handle_segv=0 halt_on_error=0 exitcode=0"
}

# Whole: the interpreter runs, imports what the suite and pip need, and
# for ft* has no GIL; the stamp (written last) is there.  With a third
# argument, a virtual environment is made and its pip run too.
check() {
    local variant=$1 root=${2:-} deep=${3:-} py
    [ -n "$root" ] || root=$CACHE/cpython-$(upstream_version)-$variant
    [ -n "$deep" ] || [ -f "$root/.vantro-cpython" ] || return 1
    py=$root/bin/$(interpreter_name "$variant")
    [ -x "$py" ] || return 1
    local env=()
    [ "$variant" = ft-tsan ] && env=(TSAN_OPTIONS="$(tsan_options "$root")")
    env "${env[@]}" "$py" -c '
import sys, ssl, sqlite3, zlib, bz2, lzma, ctypes, venv
free = sys.argv[1] != "gil"
if free != (not sys._is_gil_enabled()):
    sys.exit("the GIL is %s" % ("on" if sys._is_gil_enabled() else "off"))
' "$variant" > /dev/null 2>&1 || return 1
    if [ -n "$deep" ]; then
        local venv
        venv=$(mktemp -d "$root/.check-venv.XXXXXX") || return 1
        env "${env[@]}" "$py" -m venv "$venv/v" > /dev/null 2>&1 &&
            env "${env[@]}" "$venv/v/bin/python" -m pip --version > /dev/null 2>&1 ||
            { rm -rf "$venv"; return 1; }
        rm -rf "$venv"
    fi
}

upstream_version() {
    local found
    found=$(source_dir) || exit 1
    found=${found%% *}
    echo "${found%-*}"
}

remove_partials() {
    local old
    for old in "$1".partial.*; do
        [ -e "$old" ] && rm -rf "$old"
    done
    return 0
}

# Runs CMD in DIR, in a process group of its own, its output added to the
# log; the wait, unlike a command in the foreground, lets a signal's trap
# run at once.
STEP_PID=""
in_build() {
    local dir=$1 status=0
    shift
    (cd "$dir" && exec setsid "$@") >> "$LOG" 2>&1 < /dev/null &
    STEP_PID=$!
    wait "$STEP_PID" || status=$?
    STEP_PID=""
    return $status
}

build() {
    local variant=$1 deb src upstream
    read -r deb src < <(source_dir) || fail "finding the source" "no source (above)"
    upstream=${deb%-*}
    local place=$CACHE/cpython-$upstream-$variant
    local flags
    flags=$(configure_flags "$variant")
    install_build_deps
    # Leftovers of builds that were cut short are never reused (the lock
    # says that no other build of this variant runs).
    remove_partials "$place"
    local tmp=$place.partial.$$ start=$SECONDS
    # Cut short, the build stops the running step (its own process group,
    # make's jobs included) before its tree goes.
    STEP_PID=""
    trap 'if [ -n "$STEP_PID" ]; then kill -TERM -- "-$STEP_PID" 2>/dev/null || true; wait "$STEP_PID" 2>/dev/null || true; fi
          rm -rf "'"$tmp"'"' EXIT
    trap 'echo "cpython313: the build of '"$variant"' was interrupted; its partial tree is removed" >&2; exit 143' TERM
    trap 'echo "cpython313: the build of '"$variant"' was interrupted; its partial tree is removed" >&2; exit 130' INT
    mkdir -p "$tmp/build" || fail "making $tmp" "cannot create it"
    LOG=$CACHE/cpython-$upstream-$variant.log
    : > "$LOG"
    local jobs
    jobs=$(nproc)
    echo "cpython313: building CPython $upstream ($variant: ${flags:-default}) with $jobs jobs (log: $LOG)" >&2
    tar -C "$tmp/build" --strip-components=1 -xJf "$src/python3.13_$upstream.orig.tar.xz" >> "$LOG" 2>&1 ||
        fail "unpacking $src/python3.13_$upstream.orig.tar.xz" "tar failed"
    # The new interpreter runs during the build and its installation (pip's
    # installation among them): under TSan with the suppressions named.
    local env=()
    if [ "$variant" = ft-tsan ]; then
        mkdir -p "$tmp/build/share" && ln -s ../Tools/tsan "$tmp/build/share/tsan"
        env=(TSAN_OPTIONS="$(tsan_options "$tmp/build")")
    fi
    local t0=$SECONDS
    # shellcheck disable=SC2086
    in_build "$tmp/build" env "${env[@]}" ./configure --prefix="$place" $flags ||
        fail "configure of $variant" "$(grep -E '^configure: error' "$LOG" | tail -1)"
    local t1=$SECONDS
    in_build "$tmp/build" env "${env[@]}" make -j"$jobs" ||
        fail "make of $variant" "$(grep -E 'Error [0-9]|error:' "$LOG" | tail -1)"
    local t2=$SECONDS
    in_build "$tmp/build" env "${env[@]}" make install DESTDIR="$tmp/root" ||
        fail "make install of $variant" "$(grep -E 'Error [0-9]|error:' "$LOG" | tail -1)"
    local t3=$SECONDS
    local root=$tmp/root$place
    if [ "$variant" = ft-tsan ]; then
        mkdir -p "$root/share/tsan" && cp "$tmp/build/Tools/tsan/"*.txt "$root/share/tsan/" ||
            fail "installing the TSan suppressions" "cannot copy Tools/tsan/*.txt into $root/share/tsan"
    fi
    grep -m1 -E "^The necessary bits to build these optional modules were not found|^Following modules built successfully but were removed|^Failed to build these modules" \
        -A 3 "$LOG" > "$tmp/missing.txt" || true
    check "$variant" "$root" deep ||
        fail "checking the new $variant interpreter" \
            "it does not run, lacks ssl, sqlite3, zlib, bz2, lzma, ctypes or venv, cannot make a venv with pip, or has the wrong GIL"
    {
        echo "debian=$deb upstream=$upstream variant=$variant configure=\"${flags}\" jobs=$jobs" \
            "built=$(date -u +%Y-%m-%dT%H:%M:%SZ)"
        echo "seconds: configure=$((t1 - t0)) make=$((t2 - t1)) install=$((t3 - t2)) all=$((SECONDS - start))"
        "$root/bin/$(interpreter_name "$variant")" -VV 2>/dev/null
        cat "$tmp/missing.txt"
    } > "$root/.vantro-cpython.new" && mv "$root/.vantro-cpython.new" "$root/.vantro-cpython" ||
        fail "writing the stamp of $variant" "cannot write $root/.vantro-cpython"
    [ -e "$place" ] && rm -rf "$place"
    mv "$root" "$place" || fail "moving the $variant interpreter into $place" "rename failed"
    rm -rf "$tmp"
    trap - EXIT TERM INT
    LOG=""
    echo "cpython313: made $variant in $((SECONDS - start))s (configure $((t1 - t0))s, make $((t2 - t1))s," \
        "install $((t3 - t2))s, $jobs jobs), $(du -sh "$place" | cut -f1): $place" >&2
}

ensure() {
    local variant=$1 upstream place
    upstream=$(upstream_version)
    place=$CACHE/cpython-$upstream-$variant
    check "$variant" "$place" && return
    lock "$place.lock"
    # Another invocation may have made it while this one waited.
    check "$variant" "$place" && return
    [ -e "$place" ] && echo "cpython313: $place is not whole; making it anew" >&2
    build "$variant"
}

case ${1:-} in
    path)
        valid_variant "${2:-}"
        ensure "$2"
        echo "$CACHE/cpython-$(upstream_version)-$2/bin/$(interpreter_name "$2")"
        ;;
    check)
        valid_variant "${2:-}"
        cached_source > /dev/null || exit 1
        check "$2"
        ;;
    version)
        read -r deb _ < <(source_dir) || exit 1
        echo "$deb ${deb%-*}"
        ;;
    tsan-options)
        tsan_options "$CACHE/cpython-$(upstream_version)-ft-tsan"
        ;;
    *)
        echo "usage: $0 path VARIANT | check VARIANT | version | tsan-options   (VARIANT: ${VARIANTS[*]})" >&2
        exit 2
        ;;
esac
