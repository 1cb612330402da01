#!/usr/bin/env bash
# Installs the dependencies, builds what the stage runs (the engine, the watch daemon and the gateway
# library; no tests, no benchmarks), and starts the watch daemon, which starts the engine on the example
# bundle. Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target velnor-dpi-inner ostreld selvix_so
cp examples/init.lua build/stage/init.lua
ln -sf velnor-dpi-inner build/stage/CLI_client
cd build/stage
echo "Starting ostreld in $(pwd); in another shell: cd $(pwd) && ./CLI_client sys collect_memory"
exec ./ostreld
