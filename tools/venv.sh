# Sourced by the tools: new_venv DIR [PACKAGES...] makes (or refreshes) the
# virtual environment DIR with the interpreter $PYTHON (default python3),
# a current pip, and PACKAGES installed.
new_venv() {
    local dir=$1
    shift
    "${PYTHON:-python3}" -m venv "$dir"
    "$dir/bin/pip" install -q --upgrade "pip>=23"
    if [ $# -gt 0 ]; then
        "$dir/bin/pip" install -q "$@"
    fi
}
