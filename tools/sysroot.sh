#!/usr/bin/env bash
# A Debian root with CPython for a foreign architecture, run under qemu-user,
# so that a release wheel for that architecture can be installed and tested
# on this machine.
#
#   bash tools/sysroot.sh ARCH VERSION     (ARCH: aarch64 or ppc64le;
#                                           VERSION: 3.11, 3.13, 3.14, 3.15)
#
# Prints the sysroot's directory on its last line.  The root is made from
# Debian's own packages (3.11 from Debian 12, 3.13 from Debian 13, 3.14 and
# 3.15 from the development suite, sid): apt,
# with a private configuration that leaves this machine's own apt state
# alone, resolves and downloads the interpreter, its venv module and the
# pip wheel Debian ships, and dpkg-deb unpacks them.  The root is cached
# under ${VANTRO_SYSROOT_CACHE:-~/.cache/vantro/sysroots}, outside the clone,
# and reused: it is made in a temporary directory beside its place and
# renamed into place only when complete and working, and it is made anew
# when it no longer passes its check (a file missing, the interpreter not
# starting).  The packages come from the Debian mirror this machine's apt
# sources name (or VANTRO_DEBIAN_MIRROR).
#
# A mirror may list a package of a stable release whose file it does not
# serve (a point release's libc6, OpenSSL or zlib for one architecture, say).
# Then, and only then, the packages it could not fetch are taken from the
# development suite instead, with what their newer versions depend on: a
# newer glibc and newer libraries of the same soname run the release's
# interpreter unchanged.  The interpreter's own packages are never
# replaced; the root's .vantro-sysroot file and the script's output name
# every package so taken.
#
# Running it also makes the kernel start foreign executables through
# qemu-user (binfmt_misc, from qemu-user-static's own entries), which the
# venv's interpreter and every child started through sys.executable need;
# QEMU_LD_PREFIX must then name the sysroot, and QEMU_CPU should name the
# architecture's baseline processor, as here (tools/wheels.sh sets both).
# qemu-aarch64's default is its "max" processor, with every optional
# feature, pointer authentication among them, whose emulation makes each
# call of code built with branch protection (Debian's since Debian 13) so
# slow that the interpreter runs tens of times slower than on a
# cortex-a72.  The baseline (ARMv8.0's cortex-a72, POWER8) is also the
# oldest processor a manylinux2014 wheel may meet.
#
# Needs root (for binfmt_misc), qemu-user-static, apt and dpkg.  Any failure
# stops the script with a message naming the step and the cause.
set -euo pipefail
cd "$(dirname "$0")/.."

STEP="start"
fail() {
    echo "sysroot.sh: FAILED at step '$STEP': $*" >&2
    exit 1
}
[ $# -eq 2 ] || { sed -n '2,44p' "$0" >&2; exit 2; }
ARCH=$1
VERSION=$2

# --- What to make --------------------------------------------------------------

STEP="arguments"
case $ARCH in
    aarch64) DEB_ARCH=arm64 QEMU_ARCH=aarch64 TRIPLET=aarch64-linux-gnu ;;
    ppc64le) DEB_ARCH=ppc64el QEMU_ARCH=ppc64le TRIPLET=powerpc64le-linux-gnu ;;
    *) fail "no Debian interpreter is set up for architecture '$ARCH' (aarch64 or ppc64le)" ;;
esac
case $VERSION in
    3.11) SUITE=bookworm ;;
    3.13) SUITE=trixie ;;
    3.14 | 3.15) SUITE=sid ;;
    *) fail "Debian ships no CPython $VERSION (3.11 in Debian 12, 3.13 in Debian 13, 3.14 and 3.15 in sid)" ;;
esac
# Where the packages that the suite's mirror does not serve are taken from.
FALLBACK_SUITE=sid
# libstdc++6: the wheels of test dependencies with C++ parts (greenlet) link
# the system's C++ runtime, which every Debian host that runs a C++ program
# has.  The module's own library does not (tools/check_wheel.py holds each
# wheel to that), so the root proves nothing about it either way.
PACKAGES="python$VERSION python$VERSION-venv python3-pip-whl libstdc++6"
CACHE=${VANTRO_SYSROOT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vantro/sysroots}
NAME=debian-$SUITE-$DEB_ARCH-python$VERSION
ROOT=$CACHE/$NAME
PYTHON_IN_ROOT=usr/bin/python$VERSION
# The first line of the file written last into a finished root; a change
# here makes every root anew.  A second line names the packages taken from
# the development suite, if any.
STAMP="$SUITE $DEB_ARCH $PACKAGES (layout 1)"

# --- Emulation ---------------------------------------------------------------

# The processor qemu emulates: the architecture's baseline (above).
case $ARCH in
    aarch64) export QEMU_CPU=cortex-a72 ;;
    ppc64le) export QEMU_CPU=power8 ;;
esac

STEP="emulator for $ARCH"
QEMU=/usr/bin/qemu-$QEMU_ARCH-static
BINFMT_CONF=/usr/lib/binfmt.d/qemu-$QEMU_ARCH.conf
[ -x "$QEMU" ] && [ -f "$BINFMT_CONF" ] ||
    fail "$QEMU or $BINFMT_CONF is missing: install Debian's qemu-user-static (apt-get install qemu-user-static)"

STEP="binfmt_misc registration of qemu-$QEMU_ARCH"
BINFMT=/proc/sys/fs/binfmt_misc
if [ ! -e "$BINFMT/register" ]; then
    # Left mounted: the registration below lives as long as the mount.
    mount -t binfmt_misc binfmt_misc "$BINFMT" 2>/dev/null ||
        fail "cannot mount binfmt_misc on $BINFMT (needs root and a kernel with binfmt_misc)"
fi
if [ ! -e "$BINFMT/qemu-$QEMU_ARCH" ]; then
    # The F flag opens the emulator now, so that it serves from any root.
    grep -v '^#' "$BINFMT_CONF" | head -n 1 > "$BINFMT/register" 2>/dev/null ||
        fail "the kernel refuses the entry of $BINFMT_CONF"
fi
grep -qx enabled "$BINFMT/qemu-$QEMU_ARCH" || fail "$BINFMT/qemu-$QEMU_ARCH is not enabled"

# --- Check ---------------------------------------------------------------------

# True when the root at $1 is whole and its interpreter runs there.
root_works() {
    local root=$1
    [ "$(head -n 1 "$root/.vantro-sysroot" 2>/dev/null)" = "$STAMP" ] || return 1
    QEMU_LD_PREFIX=$root "$root/$PYTHON_IN_ROOT" -c '
import ensurepip, glob, os, platform, ssl, sys, sysconfig, venv
assert platform.machine() == sys.argv[1], platform.machine()
assert sysconfig.get_config_var("MULTIARCH") == sys.argv[2]
assert glob.glob(os.path.join(sys.argv[3], "usr/share/python-wheels/pip-*.whl"))
' "$ARCH" "$TRIPLET" "$root" > /dev/null 2>&1
}

STEP="check of $ROOT"
if root_works "$ROOT"; then
    echo "sysroot.sh: reusing $ROOT" >&2
    sed -n '2s/^/sysroot.sh: /p' "$ROOT/.vantro-sysroot" >&2
    echo "$ROOT"
    exit 0
fi
if [ -e "$ROOT" ]; then
    echo "sysroot.sh: $ROOT is incomplete or broken; making it anew" >&2
fi

# --- Make ----------------------------------------------------------------------

mkdir -p "$CACHE"
WORK=$(mktemp -d "$CACHE/.$NAME.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
NEW=$WORK/root
APT=$WORK/apt
mkdir -p "$NEW" "$APT"/{lists/partial,archives/partial,sources.list.d,preferences.d}
: > "$APT/status"

STEP="Debian mirror"
MIRROR=${VANTRO_DEBIAN_MIRROR:-}
if [ -z "$MIRROR" ]; then
    # The first Debian archive this machine's apt names (deb822 or one-line).
    MIRROR=$(cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null |
        sed -n -e 's/^URIs:[[:space:]]*\([^[:space:]]*\/debian\)\/\{0,1\}[[:space:]]*$/\1/p' \
            -e 's/^deb[[:space:]]\{1,\}\(\[[^]]*\][[:space:]]*\)\{0,1\}\([^[:space:]]*\/debian\)\/\{0,1\}[[:space:]].*/\2/p' |
        head -n 1) || true
fi
[ -n "$MIRROR" ] || fail "no Debian archive in this machine's apt sources; set VANTRO_DEBIAN_MIRROR"
KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
[ -f "$KEYRING" ] || fail "$KEYRING is missing (apt-get install debian-archive-keyring)"
cat > "$APT/sources.list" <<EOF
deb [arch=$DEB_ARCH signed-by=$KEYRING] $MIRROR $SUITE main
EOF
apt_private() {
    # The private directories belong to root: apt downloads as root too.
    # Its messages in English: the fallback below reads them.
    LC_ALL=C apt-get -q -o Debug::NoLocking=1 -o APT::Sandbox::User=root \
        -o APT::Architecture="$DEB_ARCH" -o APT::Architectures::="$DEB_ARCH" \
        -o Dir::State="$APT" -o Dir::State::Lists="$APT/lists" -o Dir::State::status="$APT/status" \
        -o Dir::Cache="$APT" -o Dir::Cache::Archives="$APT/archives" \
        -o Dir::Etc::SourceList="$APT/sources.list" -o Dir::Etc::SourceParts="$APT/sources.list.d" \
        -o Dir::Etc::Preferences="$APT/preferences" -o Dir::Etc::PreferencesParts="$APT/preferences.d" \
        -o APT::Install-Recommends=false -o APT::Get::List-Cleanup=false "$@"
}

STEP="package lists of Debian $SUITE for $DEB_ARCH"
apt_private update > "$WORK/update.log" 2>&1 ||
    { tail -n 20 "$WORK/update.log" >&2; fail "apt could not read $MIRROR $SUITE for $DEB_ARCH"; }
# apt-get update reports a source it cannot reach as a warning only.
ls "$APT"/lists/*_Packages* > /dev/null 2>&1 ||
    { tail -n 20 "$WORK/update.log" >&2; fail "apt found no package list at $MIRROR $SUITE for $DEB_ARCH"; }

STEP="download of $PACKAGES ($DEB_ARCH)"
FROM_FALLBACK=()
if ! apt_private -y --download-only install $PACKAGES > "$WORK/download.log" 2>&1; then
    # The packages whose file the mirror did not serve, by the names of the
    # files apt asked for (NAME_VERSION_ARCH.deb).
    FROM_FALLBACK=($(sed -n 's|^E: Failed to fetch .*/\([^/_]*\)_[^/]*\.deb .*|\1|p' "$WORK/download.log" | sort -u))
    [ ${#FROM_FALLBACK[@]} -gt 0 ] && [ "$SUITE" != "$FALLBACK_SUITE" ] ||
        { tail -n 20 "$WORK/download.log" >&2; fail "apt could not resolve or download $PACKAGES"; }
    for pkg in "${FROM_FALLBACK[@]}"; do
        case $pkg in
            python$VERSION* | libpython$VERSION* | python3-pip-whl)
                tail -n 20 "$WORK/download.log" >&2
                fail "$MIRROR does not serve $pkg of $SUITE for $DEB_ARCH, a part of the interpreter itself" ;;
        esac
    done
    echo "sysroot.sh: $MIRROR does not serve ${FROM_FALLBACK[*]} of $SUITE for $DEB_ARCH; taking them from $FALLBACK_SUITE" >&2

    STEP="package lists of Debian $FALLBACK_SUITE for $DEB_ARCH"
    # The release stays the default; the development suite serves only the
    # packages named below and what their versions there depend on.
    echo "deb [arch=$DEB_ARCH signed-by=$KEYRING] $MIRROR $FALLBACK_SUITE main" >> "$APT/sources.list"
    apt_private update > "$WORK/update.log" 2>&1 ||
        { tail -n 20 "$WORK/update.log" >&2; fail "apt could not read $MIRROR $FALLBACK_SUITE for $DEB_ARCH"; }

    STEP="download of $PACKAGES ($DEB_ARCH) with ${FROM_FALLBACK[*]} from $FALLBACK_SUITE"
    # Afresh, so that no package is unpacked in two versions.
    rm -f "$APT"/archives/*.deb
    apt_private -y --download-only -o APT::Default-Release="$SUITE" install $PACKAGES \
        $(printf "%s/$FALLBACK_SUITE " "${FROM_FALLBACK[@]}") > "$WORK/download.log" 2>&1 ||
        { tail -n 20 "$WORK/download.log" >&2
          fail "apt could not resolve or download $PACKAGES with ${FROM_FALLBACK[*]} from $FALLBACK_SUITE"; }
fi
debs=("$APT"/archives/*.deb)
[ -e "${debs[0]}" ] || fail "apt downloaded nothing"

STEP="unpacking ${#debs[@]} packages"
for deb in "${debs[@]}"; do
    dpkg-deb -x "$deb" "$NEW" || fail "dpkg-deb cannot unpack $(basename "$deb")"
done

STEP="layout of the root"
# Debian 12's packages keep /lib and /bin, Debian 13's only /usr: merge them
# as the usrmerge package does, so the loader's path (/lib/ld-...) resolves
# in either.  Then make every absolute symbolic link relative: the emulator
# looks each path up in the root first, but the host's kernel resolves a
# link's target, so an absolute target would lead out of the root
# (ppc64el's /lib64/ld64.so.2 is one).
for dir in bin sbin lib lib64; do
    if [ -d "$NEW/$dir" ] && [ ! -L "$NEW/$dir" ]; then
        mkdir -p "$NEW/usr/$dir"
        cp -a "$NEW/$dir/." "$NEW/usr/$dir/"
        rm -rf "${NEW:?}/$dir"
    fi
    if [ -d "$NEW/usr/$dir" ] && [ ! -e "$NEW/$dir" ]; then
        ln -s "usr/$dir" "$NEW/$dir"
    fi
done
python3 - "$NEW" <<'EOF' || fail "cannot rewrite the root's absolute links"
import os, sys
root = sys.argv[1]
for top, dirs, files in os.walk(root):
    for name in dirs + files:
        link = os.path.join(top, name)
        if os.path.islink(link):
            target = os.readlink(link)
            if target.startswith("/"):
                os.unlink(link)
                os.symlink(os.path.relpath(os.path.join(root, target.lstrip("/")), top), link)
EOF

STEP="first start of Python $VERSION ($ARCH) under emulation"
QEMU_LD_PREFIX=$NEW "$NEW/$PYTHON_IN_ROOT" -c 'import sys; print(sys.version)' ||
    fail "the interpreter of the new root does not start under $QEMU"

STEP="byte-compiling the standard library"
# Once here, rather than at every start of every interpreter under test
# (tests run with PYTHONDONTWRITEBYTECODE set, and each start under
# emulation would otherwise compile again whatever it imports).  The paths
# recorded are those of the root's final place.
QEMU_LD_PREFIX=$NEW PYTHONDONTWRITEBYTECODE= "$NEW/$PYTHON_IN_ROOT" -m compileall -q -j 2 \
    -s "$NEW" -p "$ROOT" -x 'lib2to3/tests|test/|idlelib|tkinter|turtledemo' \
    "$NEW/usr/lib/python$VERSION" > "$WORK/compile.log" 2>&1 ||
    { tail -n 20 "$WORK/compile.log" >&2; fail "compileall failed in the new root"; }

STEP="check of the new root"
{
    echo "$STAMP"
    if [ ${#FROM_FALLBACK[@]} -gt 0 ]; then
        # Every package apt took from the development suite, with its version.
        # ("Get:N URI SUITE/main ARCH NAME ARCH VERSION [SIZE]")
        echo "from $FALLBACK_SUITE:$(sed -n "s|^Get:[0-9]* [^ ]* $FALLBACK_SUITE/main [^ ]* \([^ ]*\) [^ ]* \([^ ]*\) .*| \1=\2|p" \
            "$WORK/download.log" | tr -d '\n')"
    fi
} > "$NEW/.vantro-sysroot"
root_works "$NEW" || fail "the new root does not pass its check (see root_works in $0)"

STEP="putting $ROOT in place"
rm -rf "$ROOT"
mv "$NEW" "$ROOT" || fail "cannot rename the new root to $ROOT"
echo "sysroot.sh: made $ROOT ($(du -sh "$ROOT" | cut -f1))" >&2
sed -n '2s/^/sysroot.sh: /p' "$ROOT/.vantro-sysroot" >&2
echo "$ROOT"
