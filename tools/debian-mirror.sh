# Sourced by the tools that fetch from Debian's archive (devroot.sh,
# cpython313.sh): debian_mirror prints the archive that apt already uses
# here, without a trailing slash: VANTRO_DEVROOT_MIRROR when set, else the
# first URI of a deb822 .sources entry or of a one-line `deb` entry that
# ends in /debian.  Fails when there is none.
debian_mirror() {
    if [ -n "${VANTRO_DEVROOT_MIRROR:-}" ]; then
        echo "${VANTRO_DEVROOT_MIRROR%/}"
        return
    fi
    local found
    found=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
        sed -n 's/^URIs:[[:space:]]*//p' | tr ' ' '\n' | grep -E '/debian/?$' | head -1 || true)
    if [ -z "$found" ]; then
        found=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
            sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]*\).*/\2/p' |
            grep -E '/debian/?$' | head -1 || true)
    fi
    [ -n "$found" ] || return 1
    echo "${found%/}"
}
