#!/usr/bin/env bash
# Incremental development build into build/dev; afterwards run the tests
# with PYTHONPATH=build/dev/pkg (see docs/development.md).
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-$(command -v python3)}
BUILD=${BUILD:-build/dev}
if [ ! -f "$BUILD/build.ninja" ]; then
    cmake -S . -B "$BUILD" -G Ninja -DPython_EXECUTABLE="$PYTHON" -DCMAKE_BUILD_TYPE=Release -DVANTRO_WERROR=ON \
        ${CMAKE_ARGS:-} > /dev/null
fi
out=$(ninja -C "$BUILD" 2>&1) || { echo "$out" >&2; exit 1; }
