#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test.
# Extra arguments go to cmake's configure step (e.g. -DSANITIZE=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest -j"$(nproc)" --output-on-failure --timeout 600
