#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
set -euo pipefail
# dpkg-dev and file let CPack build the Debian package (dpkg-shlibdeps), and dpkg-buildflags gives Debian's
# hardening flags; lintian checks the package; man-db (with groff) checks the man pages; desktop-file-utils
# and appstream check the installed desktop entry and metainfo; clang with its runtime (libFuzzer) builds
# the fuzz harnesses; qt6-charts-dev draws the window's live plot (its CMake package needs that of Qt
# OpenGL, which Debian ships in libqt6opengl6-dev without a dependency on it); bash-completion gives the
# helpers that the command line's completion and its test build on; Qt SQL's SQLite and PostgreSQL drivers
# keep the production records, and postgresql is the throwaway server that the test command starts for their
# tests (scripts/with-postgres.sh).
pkgs=(cmake g++ make pkg-config qt6-base-dev qt6-serialbus-dev qt6-charts-dev libqt6opengl6-dev libgtest-dev
      libgmock-dev googletest libbenchmark-dev libcli11-dev clang-format xvfb xauth dpkg-dev file lintian
      man-db desktop-file-utils appstream clang libclang-rt-14-dev bash-completion libqt6sql6-sqlite
      libqt6sql6-psql postgresql)
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO=sudo
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
