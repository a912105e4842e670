#!/usr/bin/env bash
# Builds the release wheels and the sdist into dist/.
#
#   bash tools/wheels.sh [--arch ARCH[,ARCH...]] [--untested] [VERSION|INTERPRETER ...]
#
# One wheel for each CPython named (3.6 ... 3.15, looked for under pyenv's
# versions and then as pythonX.Y on PATH; 3.13t, the free-threaded 3.13.15
# of tools/cpython313.sh, made on first use; or a command or path such as
# python3), or, with none named, one for each CPython from 3.6 to 3.15 found
# and for 3.13t;
# and that for each architecture named by --arch (x86_64, aarch64, ppc64le;
# default: this machine's).  Each wheel is built from the sdist with zig's
# clang and libc++ aimed at the architecture's manylinux2014 floor, glibc
# 2.17 (tools/zig/), retagged manylinux2014 by auditwheel, checked
# (tools/check_wheel.py: the architecture of the module, needing only the
# C library, asking for nothing newer than glibc 2.17 and for no
# unversioned symbol but the interpreter's, exporting its entry point alone,
# stripped), installed into a fresh virtual environment of its own
# interpreter and put through the whole test suite.  A wheel for another
# architecture is built by this machine's interpreter of the same version
# and tested on Debian's interpreter for that architecture under qemu-user
# (tools/sysroot.sh), where Debian has one (3.11, 3.13, and 3.14 and 3.15
# in its development suite).  3.14 and 3.15, when this machine has neither,
# are those of the Debian development-suite root (tools/devroot.sh, made on
# first use): their wheels are built, and for this machine's architecture
# tested, in that root, on a copy of the sources and the sdist, with zig
# and zig's cache bound in.  Only a wheel that passes the suite reaches
# dist/; the first failure stops the script, naming the step and the cause.
#
# A wheel with no interpreter to test it on (another architecture, where
# Debian has no such CPython: 3.6-3.10, 3.12) is not made at all by
# default: with no interpreter named the script leaves it out and lists it,
# and naming one that would need it stops the script before any build.
# --untested builds and checks those too, into dist/untested/, and lists
# them at the end.
#
# A free-threaded interpreter (3.13t: sysconfig's Py_GIL_DISABLED, the
# abiflags' t) makes a cp313-cp313t wheel, built against its own headers
# (their pyconfig.h defines Py_GIL_DISABLED, which tools/check_wheel.py
# finds in the module's reference counting) and tested natively like the
# others: its test extra installed from wheels alone (hypothesis's newer
# releases have no cp313t wheel and build a native part whose crates this
# machine cannot fetch), the module imported without PYTHON_GIL and found
# to leave the GIL off, and the suite run without PYTHON_GIL, ending with
# the GIL still off (the suite's conftest.py fails a run that started
# without the GIL and finds it on).  Debian ships no
# free-threaded CPython, so nothing can run such a wheel under emulation:
# for another architecture it is never made, --untested or not; naming one
# stops the script before any build.
#
# The tools (zig from PyPI's ziglang, auditwheel, build, twine) go into
# .venv-wheels on the default python3, which must be 3.8 or later.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
. tools/venv.sh

ZIGLANG=${VANTRO_ZIGLANG:-"ziglang==0.17.1"}
STAGE=build/release
NATIVE_ARCH=$(uname -m)
STEP="start"
fail() {
    echo "wheels.sh: FAILED at step '$STEP': $*" >&2
    exit 1
}
trap 'status=$?; [ $status -eq 0 ] || echo "wheels.sh: stopped at step '"'"'$STEP'"'"' (exit $status); nothing of it was put in dist/" >&2' EXIT
step() {
    STEP=$1
    echo "== $STEP"
}

# --- Architectures -----------------------------------------------------------

# Per architecture: zig's target (glibc 2.17 is manylinux2014's floor on all
# three; zig's own floor on POWER is 2.19, whose stubs still carry the
# symbol versions of 2.17, and the check holds the wheel to those), the
# multiarch triplet in the extension suffix, and the manylinux tag.
arch_facts() {
    case $1 in
        x86_64) ZIG_TARGET=x86_64-linux-gnu.2.17 TRIPLET=x86_64-linux-gnu ;;
        aarch64) ZIG_TARGET=aarch64-linux-gnu.2.17 TRIPLET=aarch64-linux-gnu ;;
        ppc64le) ZIG_TARGET=powerpc64le-linux-gnu.2.19 TRIPLET=powerpc64le-linux-gnu ;;
        *) return 1 ;;
    esac
    PLAT=manylinux_2_17_$1
    WHEEL_PLAT=manylinux_2_17_$1.manylinux2014_$1
}

step "arguments"
ARCHS=("$NATIVE_ARCH")
WITH_UNTESTED=""
while [ $# -gt 0 ]; do
    case $1 in
        --arch | --arch=*)
            if [ "$1" = "--arch" ]; then
                [ $# -ge 2 ] || fail "--arch needs a list of architectures (x86_64,aarch64,ppc64le)"
                list=$2
                shift 2
            else
                list=${1#--arch=}
                shift
            fi
            IFS=, read -r -a ARCHS <<< "$list"
            [ ${#ARCHS[@]} -gt 0 ] || fail "--arch names no architecture"
            ;;
        --untested) WITH_UNTESTED=1; shift ;;
        --) shift; break ;;
        -*) fail "unknown option '$1' (--arch ARCH[,ARCH...], --untested)" ;;
        *) break ;;
    esac
done
for arch in "${ARCHS[@]}"; do
    arch_facts "$arch" || fail "no release build is set up for architecture '$arch' (x86_64, aarch64, ppc64le)"
done
arch_facts "$NATIVE_ARCH" || fail "this machine is $NATIVE_ARCH; the release builds run on x86_64, aarch64 or ppc64le"

# --- Interpreters ------------------------------------------------------------

PYENV_VERSIONS=${PYENV_ROOT:-$HOME/.pyenv}/versions

# The interpreter for VERSION (X.Y, or 3.13t), or for a command or path;
# empty if none.  3.13t is made by tools/cpython313.sh if it is missing (its
# messages, and the cause when it cannot be made, go to stderr).
find_python() {
    local want=$1 candidate
    if [ "$want" = 3.13t ]; then
        bash tools/cpython313.sh path ft || true
    elif [[ $want =~ ^3\.[0-9]+$ ]]; then
        for candidate in $(ls -d "$PYENV_VERSIONS/$want".* 2>/dev/null | sort -V -r) ; do
            if [ -x "$candidate/bin/python3" ] && [[ $(basename "$candidate") =~ ^3\.[0-9]+\.[0-9]+$ ]]; then
                echo "$candidate/bin/python3"
                return
            fi
        done
        command -v "python$want" && return
        if [[ $want =~ ^3\.1[45]$ ]] && bash tools/devroot.sh path > /dev/null; then
            echo "devroot:$want"
        fi
    else
        command -v "$want" || true
    fi
}

# X.Y of an interpreter, X.Yt when it is free-threaded, or empty when it
# does not run.
VERSION_CODE='import sys, sysconfig
print("%d.%d%s" % (sys.version_info[:2] + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else "",)))'
python_version() {
    if [[ $1 == devroot:* ]]; then
        bash tools/devroot.sh run -- "python${1#devroot:}" -c "$VERSION_CODE" 2>/dev/null || true
        return
    fi
    "$1" -c "$VERSION_CODE" 2>/dev/null || true
}
free_threaded() { [[ $1 == *t ]]; }

step "interpreters"
PYTHONS=()
if [ $# -eq 0 ]; then
    for minor in 6 7 8 9 10 11 12 13 14 15; do
        py=$(find_python "3.$minor")
        if [ -n "$py" ] && [ "$(python_version "$py")" = "3.$minor" ]; then
            PYTHONS+=("$py")
        fi
    done
    [ ${#PYTHONS[@]} -gt 0 ] || fail "no CPython 3.6 to 3.15 found (looked in $PYENV_VERSIONS and for python3.X on PATH)"
    py=$(find_python 3.13t)
    if [ -n "$py" ] && [ "$(python_version "$py")" = 3.13t ]; then
        PYTHONS+=("$py")
    else
        echo "  no free-threaded 3.13: tools/cpython313.sh could not make it (above); its wheel is left out"
    fi
else
    for want in "$@"; do
        py=$(find_python "$want")
        root_note=""
        [[ $want =~ ^3\.1[45]$ ]] && root_note=", and in the development-suite root (above)"
        [ -n "$py" ] || [ "$want" != 3.13t ] || fail "no free-threaded 3.13: tools/cpython313.sh could not make it (above)"
        [ -n "$py" ] || fail "no interpreter for '$want' (looked in $PYENV_VERSIONS/$want.* and for python$want or $want on PATH$root_note)"
        version=$(python_version "$py")
        [ -n "$version" ] || fail "$py does not run"
        if [[ $want =~ ^3\.[0-9]+t?$ ]] && [ "$version" != "$want" ]; then
            fail "$py is Python $version, not $want"
        fi
        [[ $version =~ ^3\.([6-9]|1[0-5])$|^3\.1[3-5]t$ ]] ||
            fail "$py is Python $version; wheels are made for CPython 3.6 to 3.15 and free-threaded 3.13 to 3.15"
        PYTHONS+=("$py")
    done
fi
for py in "${PYTHONS[@]}"; do
    echo "  Python $(python_version "$py"): $py"
done

# --- What is built, and where it is tested ------------------------------------

# Debian's CPython lines for other architectures (tools/sysroot.sh): 3.11
# in Debian 12, 3.13 in Debian 13, 3.14 and 3.15 in the development suite;
# none of them free-threaded.
debian_has() { [[ $1 =~ ^3\.(11|13|14|15)$ ]]; }
# True when the wheel of VERSION for ARCH can be put through the suite:
# natively, or on Debian's interpreter under emulation.
testable() { [ "$2" = "$NATIVE_ARCH" ] || debian_has "$1"; }

step "wheels to build"
# BUILD[py] is the architectures to build for with interpreter py.
declare -A BUILD
LEFT_OUT=() FREE_THREADED_LEFT_OUT=()
for py in "${PYTHONS[@]}"; do
    version=$(python_version "$py")
    BUILD[$py]=""
    for arch in "${ARCHS[@]}"; do
        if free_threaded "$version" && [ "$arch" != "$NATIVE_ARCH" ]; then
            FREE_THREADED_LEFT_OUT+=("cp${version/./} $arch")
        elif testable "$version" "$arch" || [ -n "$WITH_UNTESTED" ]; then
            BUILD[$py]+=" $arch"
        else
            LEFT_OUT+=("cp${version/./} $arch")
        fi
    done
done
if [ ${#FREE_THREADED_LEFT_OUT[@]} -gt 0 ] && [ $# -gt 0 ]; then
    fail "free-threaded wheels are made for this machine's architecture ($NATIVE_ARCH) alone: Debian ships no free-threaded CPython, so $(printf '%s, ' "${FREE_THREADED_LEFT_OUT[@]}" | sed 's/, $//') would have no interpreter to test them on under emulation (--untested does not make them either); build the free-threaded wheel without --arch, or with --arch $NATIVE_ARCH"
fi
if [ ${#LEFT_OUT[@]} -gt 0 ] && [ $# -gt 0 ]; then
    fail "no interpreter to test these wheels on (Debian has no such CPython for the architecture): $(printf '%s, ' "${LEFT_OUT[@]}" | sed 's/, $//'); leave them out, or build them untested into dist/untested/ with --untested"
fi
for py in "${PYTHONS[@]}"; do
    version=$(python_version "$py")
    for arch in ${BUILD[$py]}; do
        if [ "$arch" = "$NATIVE_ARCH" ]; then
            echo "  cp${version/./} $arch: tested natively"
        elif testable "$version" "$arch"; then
            echo "  cp${version/./} $arch: tested under emulation"
        else
            echo "  cp${version/./} $arch: untested, into dist/untested/"
        fi
    done
done
if [ ${#LEFT_OUT[@]} -gt 0 ]; then
    echo "  left out, with no interpreter to test them on (--untested builds them): $(printf '%s, ' "${LEFT_OUT[@]}" | sed 's/, $//')"
fi
if [ ${#FREE_THREADED_LEFT_OUT[@]} -gt 0 ]; then
    echo "  left out, with no free-threaded interpreter to test them on (Debian ships none): $(printf '%s, ' "${FREE_THREADED_LEFT_OUT[@]}" | sed 's/, $//')"
fi

# --- Tools -------------------------------------------------------------------

step "tools: auditwheel, build, twine and zig ($ZIGLANG) into .venv-wheels"
[[ $(python_version "${PYTHON:-python3}") =~ ^3\.([89]|1[0-9])$ ]] ||
    fail "the tools need Python 3.8 or later as ${PYTHON:-python3}"
new_venv .venv-wheels "auditwheel>=6" "pyelftools>=0.29" "patchelf>=0.17" "build>=1" "twine>=5" "$ZIGLANG" ||
    fail "could not install the tools into .venv-wheels"
export VANTRO_ZIG
VANTRO_ZIG=$(.venv-wheels/bin/python -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))') ||
    fail "the ziglang package gives no zig executable"
ZIG_VERSION=$("$VANTRO_ZIG" version) || fail "$VANTRO_ZIG does not run"
echo "  zig $ZIG_VERSION: $VANTRO_ZIG"
export PATH=$ROOT/.venv-wheels/bin:$PATH  # auditwheel runs patchelf
export CMAKE_ARGS="-DCMAKE_TOOLCHAIN_FILE=$ROOT/tools/zig/toolchain.cmake -DVANTRO_RELEASE=ON ${CMAKE_ARGS:-}"
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}

rm -rf "$STAGE"
mkdir -p "$STAGE" dist

# zig names the targets it can build for, with a C library, only when asked
# to link against one: a shared object of one line, per architecture.
for arch in "${ARCHS[@]}"; do
    arch_facts "$arch"
    step "zig target $ZIG_TARGET ($arch)"
    probe=$STAGE/probe-$arch
    mkdir -p "$probe"
    printf '#include <stdio.h>\nint probe(void) { return puts(""); }\n' > "$probe/probe.c"
    "$VANTRO_ZIG" cc -target "$ZIG_TARGET" -shared -o "$probe/probe.so" "$probe/probe.c" > "$probe/log" 2>&1 ||
        fail "zig $ZIG_VERSION cannot build for $ZIG_TARGET: $(head -n 3 "$probe/log" | tr '\n' ' ')"
done

# --- Emulation ---------------------------------------------------------------

# A sysroot with Debian's interpreter for each foreign architecture and
# interpreter version that Debian has (tools/sysroot.sh), made or checked
# before any build so that a missing emulator stops the script early.
declare -A SYSROOTS
for arch in "${ARCHS[@]}"; do
    [ "$arch" != "$NATIVE_ARCH" ] || continue
    for py in "${PYTHONS[@]}"; do
        version=$(python_version "$py")
        debian_has "$version" && [ -z "${SYSROOTS[$arch-$version]:-}" ] || continue
        [[ " ${BUILD[$py]} " == *" $arch "* ]] || continue
        step "sysroot for Python $version on $arch (tools/sysroot.sh)"
        root=$(bash tools/sysroot.sh "$arch" "$version" | tail -n 1) && [ -d "$root" ] ||
            fail "no sysroot with Debian's Python $version for $arch (tools/sysroot.sh says why, above)"
        SYSROOTS[$arch-$version]=$root
        echo "  $root"
    done
done

# --- sdist -------------------------------------------------------------------

step "sdist"
.venv-wheels/bin/python -m build --sdist --outdir "$STAGE/sdist" . > "$STAGE/sdist.log" 2>&1 ||
    { tail -n 30 "$STAGE/sdist.log" >&2; fail "the sdist did not build (log: $STAGE/sdist.log)"; }
sdist=$(ls "$STAGE"/sdist/corvanecore_vantro-*.tar.gz)
.venv-wheels/bin/twine check --strict "$sdist" || fail "twine check refuses $sdist"

# --- Wheels ------------------------------------------------------------------

# The suite runs with the wheel alone: nothing from a development build or a
# stub directory on the path.
unset PYTHONPATH MYPYPATH

arch_facts "$NATIVE_ARCH"
NATIVE_TRIPLET=$TRIPLET
# What build_wheel needs, besides pip, to build without isolation: the
# build-system requirements of pyproject.toml, and the cmake and ninja
# that scikit-build-core asks for.
BUILD_REQUIREMENTS=("scikit-build-core>=0.10,<2; python_version >= '3.7'" "cmake>=3.18" "ninja>=1.10"
                    "tomli>=1.2,<2; python_version < '3.7'")

# build_wheel VENV ARCH DIR LOG: the wheel for ARCH from the sdist, by the
# interpreter of VENV, into DIR; in the development-suite root when the
# interpreter is that root's (in_root, build_sdist, cmake_args and cxxflags
# are set per interpreter below).  For another architecture the build takes
# that architecture's extension suffix and platform tag, and so runs without
# build isolation: pip would otherwise fetch the build tools for that
# architecture too, which cannot run here.
build_wheel() {
    local venv=$1 arch=$2 dir=$3 log=$4 suffix
    arch_facts "$arch"
    if [ "$arch" = "$NATIVE_ARCH" ]; then
        "${in_root[@]}" env VANTRO_ZIG_TARGET=$ZIG_TARGET CMAKE_ARGS="$cmake_args" CXXFLAGS="$cxxflags" \
            "$venv/bin/python" -m pip wheel --no-deps -w "$dir" "$build_sdist" > "$log" 2>&1
        return
    fi
    suffix=$("${in_root[@]}" "$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))') || return
    [[ $suffix == *"-$NATIVE_TRIPLET."* ]] || { echo "extension suffix $suffix names no $NATIVE_TRIPLET" > "$log"; return 1; }
    suffix=${suffix/-$NATIVE_TRIPLET./-$TRIPLET.}
    local soabi=${suffix#.}
    soabi=${soabi%.so}
    "${in_root[@]}" env VANTRO_ZIG_TARGET=$ZIG_TARGET _PYTHON_HOST_PLATFORM=linux-$arch SETUPTOOLS_EXT_SUFFIX=$suffix \
        CMAKE_ARGS="$cmake_args -DSKBUILD_SOABI=$soabi" CXXFLAGS="$cxxflags" \
        "$venv/bin/python" -m pip wheel --no-build-isolation --no-deps -w "$dir" "$build_sdist" > "$log" 2>&1
}

# emulated_suite ARCH ROOT VERSION WHEEL VENV: installs WHEEL with its test
# extra into a fresh virtual environment VENV of Debian's interpreter in
# ROOT, under qemu-user, and runs the suite there, on the architecture's
# baseline processor (see tools/sysroot.sh: qemu's default is far slower).
emulated_suite() {
    local arch=$1 root=$2 version=$3 wheel=$4 venv=$5 pip_wheel
    case $arch in
        aarch64) export QEMU_CPU=cortex-a72 ;;
        ppc64le) export QEMU_CPU=power8 ;;
        *) fail "no processor for qemu-user is set up for $arch" ;;
    esac
    export QEMU_LD_PREFIX=$root
    echo "  qemu-user, processor $QEMU_CPU, root $root"
    rm -rf "$venv"
    # Debian's venv has no ensurepip; pip runs from the wheel Debian ships.
    "$root/usr/bin/python$version" -m venv --without-pip "$venv" ||
        fail "Debian's Python $version in $root makes no virtual environment"
    pip_wheel=$(ls "$root"/usr/share/python-wheels/pip-*.whl | head -n 1)
    "$venv/bin/python" "$pip_wheel/pip" install -q "$wheel[test]" ||
        fail "could not install $wheel with its test dependencies under emulation"
    PYTHONPATH=$ROOT/standins "$venv/bin/python" -c 'import platform; import corvanecore.vantro as m; m.list_to_str([])
print("  %s, Python %s, %s" % (platform.machine(), platform.python_version(), m.__file__))' ||
        fail "the installed $wheel does not import under emulation"
    "$venv/bin/python" -m pytest -q -p no:cacheprovider ||
        fail "the test suite fails on $wheel under emulation"
    unset QEMU_LD_PREFIX QEMU_CPU
}

# free_threaded_suite PYTHON VENV WHEEL: installs WHEEL with its test extra
# into a fresh virtual environment VENV of the free-threaded PYTHON, every
# package from a wheel (hypothesis's newer releases have no cp313t wheel,
# and their source build fetches crates from the network; greenlet's newer
# ones have none either), checks that importing the module leaves the GIL
# off, and runs the suite, which must find the GIL still off once the tests
# are collected and at its end (tests/conftest.py): an extension that
# does not declare that it runs without the GIL turns it on when imported.
# PYTHON_GIL, which would force the GIL either way, is not passed on.
free_threaded_suite() {
    local py=$1 venv=$2 wheel=$3
    env -u PYTHON_GIL PYTHON="$py" bash -c '. tools/venv.sh && new_venv "$1" --only-binary=:all: "$2[test]"' \
        new_venv "$venv" "$wheel" ||
        fail "could not install $wheel with its test dependencies, from wheels alone"
    PYTHONPATH=$ROOT/standins env -u PYTHON_GIL "$venv/bin/python" -c 'import sys; import corvanecore.vantro as m
print("  Python %s, GIL %s after importing %s" % (sys.version.split()[0], "on" if sys._is_gil_enabled() else "off", m.__file__))
sys.exit(sys._is_gil_enabled())' ||
        fail "importing the module from $wheel turns the GIL on"
    env -u PYTHON_GIL "$venv/bin/python" -m pytest -q -p no:cacheprovider ||
        fail "the test suite fails on $wheel, or the GIL was on (above)"
}

UNTESTED=() TIMES=() EMULATED=()
for py in "${PYTHONS[@]}"; do
    version=$(python_version "$py")
    tag=cp${version/./}
    # The wheel's interpreter and ABI tags, as in its name: cp36-cp36m,
    # cp313-cp313, cp313-cp313t.  A pattern of both keeps cp313's wheels
    # apart from cp313t's.
    tags=cp${version%t}
    tags=${tags/./}-$tag
    [[ ! $version =~ ^3\.[67]$ ]] || tags+=m
    read -r -a build_archs <<< "${BUILD[$py]}"
    [ ${#build_archs[@]} -gt 0 ] || continue

    # in_root runs a command in the development-suite root, in the copy of
    # the sources there; for an interpreter of this machine it is empty.
    in_root=() venv=.venv-wheels-$version test_venv=.venv-wheels-test-$version
    build_sdist=$sdist cmake_args=$CMAKE_ARGS cxxflags=${CXXFLAGS:-} devroot="" stage=""
    if [[ $py == devroot:* ]]; then
        step "copy of the sources in the development-suite root (Python $version)"
        devroot=$(bash tools/devroot.sh path) || fail "no development-suite root (above)"
        stage=$(bash tools/devroot.sh stage "wheels-$tag") || fail "cannot copy the sources into $devroot"
        cp "$sdist" "$devroot$stage/" || fail "cannot copy $sdist into $devroot$stage"
        zig_cache=${ZIG_GLOBAL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zig}
        mkdir -p "$zig_cache"
        in_root=(bash tools/devroot.sh run -b "$(dirname "$VANTRO_ZIG")" -b "$zig_cache" -C "$stage" --)
        venv=$stage/.venv-wheels-$version test_venv=$stage/.venv-wheels-test-$version
        build_sdist=$stage/$(basename "$sdist")
        cmake_args=${CMAKE_ARGS//$ROOT\/tools\/zig\//$stage/tools/zig/}
        # Debian's pyconfig.h includes <TRIPLET/python3.X/pyconfig.h> for the
        # target's triplet, from a directory that zig does not search: that
        # one directory alone, the root's own for every target (the sizes
        # and alignments an extension's headers read are the same on the
        # three 64-bit little-endian targets).
        for triplet in x86_64-linux-gnu aarch64-linux-gnu powerpc64le-linux-gnu; do
            mkdir -p "$devroot$stage/multiarch/$triplet" &&
                ln -s "/usr/include/x86_64-linux-gnu/python$version" "$devroot$stage/multiarch/$triplet/python$version" ||
                fail "cannot lay out the root's pyconfig.h for zig"
        done
        cxxflags="-idirafter $stage/multiarch ${CXXFLAGS:-}"
        py=/usr/bin/python$version
    fi

    step "build venv (Python $version)"
    rm -rf "$devroot$venv"
    "${in_root[@]}" env PYTHON="$py" bash -c '. tools/venv.sh && new_venv "$1"' new_venv "$venv" ||
        fail "$py could not make a virtual environment with a current pip"
    if [ "${build_archs[*]}" != "$NATIVE_ARCH" ]; then
        "${in_root[@]}" "$venv/bin/pip" install -q "${BUILD_REQUIREMENTS[@]}" ||
            fail "could not install the build requirements into $venv"
    fi

    for arch in "${build_archs[@]}"; do
        arch_facts "$arch"
        work=$STAGE/$tag-$arch
        mkdir -p "$work/raw" "$work/repaired"
        started=$SECONDS

        step "wheel (Python $version, $arch)"
        raw_dir=$work/raw
        [ -z "$stage" ] || raw_dir=$stage/raw-$arch
        build_wheel "$venv" "$arch" "$raw_dir" "$work/build.log" ||
            { tail -n 40 "$work/build.log" >&2; fail "the wheel did not build (log: $work/build.log)"; }
        if [ -n "$stage" ]; then
            cp "$devroot$raw_dir"/corvanecore_vantro-*.whl "$work/raw/" || fail "no wheel in $devroot$raw_dir"
        fi
        raw=$(ls "$work"/raw/corvanecore_vantro-*-"$tags"-*_"$arch".whl 2>/dev/null) ||
            fail "pip made no $tags wheel for $arch"

        step "manylinux2014 tag and check (Python $version, $arch)"
        # auditwheel takes an explicit tag for this machine's architecture
        # alone; for another it finds the tag itself, and the checks below
        # hold it to manylinux2014.
        plat=$PLAT
        [ "$arch" = "$NATIVE_ARCH" ] || plat=auto
        .venv-wheels/bin/auditwheel repair --plat "$plat" -w "$work/repaired" "$raw" ||
            fail "auditwheel cannot make $raw a manylinux2014 wheel"
        wheel=$(ls "$work"/repaired/*.whl)
        # auditwheel orders the two platform tags alphabetically; the file name
        # leads with the PEP 600 tag.
        named=$work/repaired/$(basename "$wheel" | sed "s/manylinux2014_$arch\.manylinux_2_17_$arch/$WHEEL_PLAT/")
        [ "$wheel" = "$named" ] || mv "$wheel" "$named"
        wheel=$named
        shown=$(.venv-wheels/bin/auditwheel show "$wheel") || fail "auditwheel show fails on $wheel"
        echo "$shown" | tr '\n' ' ' | grep -q "\"$PLAT\"" ||
            fail "auditwheel does not find $wheel consistent with $PLAT: $shown"
        .venv-wheels/bin/python tools/check_wheel.py "$wheel" || fail "$wheel fails its check (above)"
        .venv-wheels/bin/twine check --strict "$wheel" || fail "twine check refuses $wheel"

        place=dist
        suite_started=$SECONDS
        if [ "$arch" = "$NATIVE_ARCH" ]; then
            step "test suite on the installed wheel (Python $version)"
            rm -rf "$devroot$test_venv"
            wheel_here=$wheel
            if [ -n "$stage" ]; then
                cp "$wheel" "$devroot$stage/" || fail "cannot copy $wheel into $devroot$stage"
                wheel_here=$stage/$(basename "$wheel")
            fi
            if free_threaded "$version"; then
                free_threaded_suite "$py" "$test_venv" "$wheel"
            else
                "${in_root[@]}" env PYTHON="$py" bash -c '. tools/venv.sh && new_venv "$1" "$2[test]"' new_venv "$test_venv" "$wheel_here" ||
                    fail "could not install $wheel with its test dependencies"
                "${in_root[@]}" "$test_venv/bin/python" -m pytest -q -p no:cacheprovider ||
                    fail "the test suite fails on $wheel"
            fi
        elif [ -n "${SYSROOTS[$arch-$version]:-}" ]; then
            # Each emulated suite runs on one processor: the architectures'
            # suites run side by side, and each wheel is placed once its
            # suite has passed (below).
            step "test suite on the installed wheel under emulation (Debian's Python $version, $arch), started"
            ( emulated_suite "$arch" "${SYSROOTS[$arch-$version]}" "$version" "$ROOT/$wheel" \
                ".venv-wheels-test-$version-$arch" ) > "$work/suite.log" 2>&1 &
            EMULATED+=("$! $arch $wheel $started $suite_started $work/suite.log")
            continue
        else
            [ -n "$WITH_UNTESTED" ] || fail "no interpreter to test $wheel on"
            echo "  not tested: Debian has no Python $version for $arch to run it under emulation"
            UNTESTED+=("$(basename "$wheel")")
            place=dist/untested
        fi

        # One wheel per interpreter and architecture, tested or not.
        rm -f dist/corvanecore_vantro-*-"$tags"-*_"$arch".whl dist/untested/corvanecore_vantro-*-"$tags"-*_"$arch".whl
        mkdir -p "$place"
        mv "$wheel" "$place/"
        if [ "$place" = dist ]; then
            TIMES+=("$(basename "$wheel"): $((SECONDS - started)) s, of which the suite (with its install) $((SECONDS - suite_started)) s")
        fi
        echo "  $place/$(basename "$wheel") ($((SECONDS - started)) s)"
    done
    for entry in "${EMULATED[@]}"; do
        read -r pid arch wheel started suite_started log <<< "$entry"
        step "test suite on the installed wheel under emulation (Debian's Python $version, $arch)"
        if ! wait "$pid"; then
            cat "$log"
            kill $(jobs -p) 2> /dev/null || true
            fail "the test suite fails on $wheel under emulation (log: $log)"
        fi
        cat "$log"
        rm -f dist/corvanecore_vantro-*-"$tags"-*_"$arch".whl dist/untested/corvanecore_vantro-*-"$tags"-*_"$arch".whl
        mkdir -p dist
        mv "$wheel" dist/
        TIMES+=("$(basename "$wheel"): $((SECONDS - started)) s, of which the suite (with its install, beside the other architectures') $((SECONDS - suite_started)) s")
        echo "  dist/$(basename "$wheel") ($((SECONDS - started)) s)"
    done
    EMULATED=()
    [ -z "$stage" ] || bash tools/devroot.sh unstage "wheels-$tag"
done

rm -f dist/corvanecore_vantro-*.tar.gz
mv "$sdist" dist/
STEP="done"
echo "== dist/"
ls -l dist/
if [ ${#TIMES[@]} -gt 0 ]; then
    printf '  tested: %s\n' "${TIMES[@]}"
fi
if [ ${#UNTESTED[@]} -gt 0 ]; then
    echo "== dist/untested/: built and checked, but never run (no interpreter for them to run on):"
    printf '  %s\n' "${UNTESTED[@]}"
fi
if [ ${#LEFT_OUT[@]} -gt 0 ]; then
    echo "Left out, with no interpreter to test them on (--untested builds them into dist/untested/): $(printf '%s, ' "${LEFT_OUT[@]}" | sed 's/, $//')"
fi
