#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
#   scripts/deps.sh build   what the build of the programs (without tests and benchmarks) and their run need
#   scripts/deps.sh test    that and what the tests, the benchmarks, the fuzzing and the package check need
set -euo pipefail
what=${1:-}
# The build: the compiler, CMake and the libraries that its find_package calls ask for (Qt with Charts, whose
# CMake package needs that of Qt OpenGL, which Debian ships in libqt6opengl6-dev without a dependency on it;
# Qt SerialBus; CLI11). The run: Qt SQL's SQLite and PostgreSQL drivers, which Qt loads as plugins when the
# production records are opened (the platform and CAN plugins come with Qt's libraries).
build=(cmake g++ make qt6-base-dev qt6-serialbus-dev qt6-charts-dev libqt6opengl6-dev libcli11-dev
       libqt6sql6-sqlite libqt6sql6-psql)
# The tests and benchmarks: GoogleTest and Google Benchmark; clang-format for the code's format; xvfb and
# xauth run the window from its desktop entry; dpkg-dev and file let CPack build the Debian package
# (dpkg-shlibdeps), and dpkg-buildflags gives Debian's hardening flags; lintian checks the package; man-db
# (with groff) checks the man pages; desktop-file-utils and appstream check the installed desktop entry and
# metainfo; clang with its runtime (libFuzzer) builds the clang build and the fuzz harnesses;
# bash-completion gives the helpers that the completion and its test build on; postgresql is the throwaway
# server that the test command starts for the tests of the production records (scripts/with-postgres.sh).
tests=(libgtest-dev libgmock-dev googletest libbenchmark-dev clang-format xvfb xauth dpkg-dev file lintian
       man-db desktop-file-utils appstream clang libclang-rt-14-dev bash-completion postgresql)
case $what in
build) pkgs=("${build[@]}") ;;
test) pkgs=("${build[@]}" "${tests[@]}") ;;
*)
    echo "Usage: scripts/deps.sh build|test" >&2
    exit 2
    ;;
esac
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
