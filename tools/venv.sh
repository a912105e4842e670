# Sourced by the tools: new_venv DIR [PACKAGES...] makes (or refreshes) the
# virtual environment DIR with the interpreter $PYTHON (default python3),
# a current pip, and PACKAGES installed.  On 3.6 a current pip is the last
# one that runs there (21.3.1): the first with PEP 517 and in-tree backends.
# Every build the tools make is one of the project's own: warnings fail it.
export VANTRO_WERROR=1
new_venv() {
    local dir=$1
    shift
    "${PYTHON:-python3}" -m venv "$dir" || return
    local pip_spec="pip>=23"
    if "$dir/bin/python" -c 'import sys; sys.exit(sys.version_info >= (3, 7))'; then
        pip_spec="pip>=21.3,<22"
    fi
    "$dir/bin/python" -m pip install -q --upgrade "$pip_spec" || return
    if [ $# -gt 0 ]; then
        "$dir/bin/pip" install -q "$@"
    fi
}
