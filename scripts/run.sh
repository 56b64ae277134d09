#!/usr/bin/env bash
# Installs what is missing, builds, and runs the tool on the built-in simulated transmitter: the window
# when a display is present, otherwise the command-line find and read. Only the installation needs root:
# started through sudo by the user who owns the checkout, the script builds and runs as that user, so that
# the build folder stays theirs (one that an earlier run as root left is given back to them).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "${SUDO_UID:-0}" != 0 ] && [ "$(stat -c %u .)" = "$SUDO_UID" ]; then
    if [ -d build ] && [ "$(stat -c %u build)" = 0 ]; then
        chown -R "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" build
    fi
    # runuser sets HOME, USER and LOGNAME of that user and keeps the rest (the display).
    exec runuser -u "$SUDO_USER" -- "$PWD/scripts/run.sh" "$@"
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_BUILD_TESTS=OFF -DPELMORA_BUILD_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)"
# Without an installed settings folder and without the right to create one, use a folder in the build tree.
# The programs' settings root: the first absolute entry of XDG_CONFIG_DIRS, else /etc/xdg.
settings_root=/etc/xdg
IFS=: read -r -a config_dirs <<<"${XDG_CONFIG_DIRS:-}"
for dir in "${config_dirs[@]}"; do
    if [[ $dir == /* ]]; then
        settings_root=$dir
        break
    fi
done
if [ ! -d "$settings_root/Vexlor/pelmora-j1939" ] && [ ! -w "$settings_root" ]; then
    export XDG_CONFIG_DIRS="$PWD/build/xdg"
fi
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    # The simulated transmitter claims its address every 2 s, so "Find Device" finds it.
    exec build/ui/pelmora-j1939 --bus sim:claim=2000
fi
build/cli/pelmora-j1939-cli --bus sim find
exec build/cli/pelmora-j1939-cli --bus sim read
