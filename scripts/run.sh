#!/usr/bin/env bash
# Installs what is missing, builds, and runs the tool on the built-in simulated transmitter: the window
# when a display is present, otherwise the command-line find and read.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_BUILD_TESTS=OFF -DPELMORA_BUILD_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    exec build/ui/pelmora-j1939 --bus sim
fi
build/cli/pelmora-j1939-cli --bus sim find
exec build/cli/pelmora-j1939-cli --bus sim read
