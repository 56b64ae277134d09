#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test
# through CTest, then does the same in an optimised build (RelWithDebInfo), builds once more with GCC's full
# optimisation (Release, built only: some of GCC's warnings come only from -O3) and tests a clang build, runs
# the fuzz harnesses for a bounded time (PELMORA_FUZZ_SECONDS each, default 60), and last builds the Debian
# package from the optimised build (with Debian's hardening build flags), checks it with lintian, installs it
# and checks what it installed. Warnings are errors in every build and from lintian. Exits non-zero on any
# failure. Every ctest run has a throwaway PostgreSQL server for the tests of the production records
# (scripts/with-postgres.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
jobs=$(nproc)
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export QT_QPA_PLATFORM=offscreen

echo "== Sanitizer build (Debug, AddressSanitizer, UndefinedBehaviorSanitizer)"
(
    # The sanitizers' own exit code (86; no program of the tool uses it) makes a report in a child of a test
    # fail that test. tests/CMakeLists.txt gives every test the same settings, so a plain ctest run has them.
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:exitcode=86"
    export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0:exitcode=86"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=86"
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DPELMORA_SANITIZE=ON -DPELMORA_WERROR=ON >/dev/null
    cmake --build build-asan -j"$jobs"
    cd build-asan
    ../scripts/with-postgres.sh ctest --output-on-failure -j"$jobs" --timeout 300
)

echo "== Optimised build (RelWithDebInfo, Debian's build flags: the package is made from it)"
cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_WERROR=ON \
    -DPELMORA_DEBIAN_BUILD_FLAGS=ON >/dev/null
cmake --build build-rel -j"$jobs"
(cd build-rel && ../scripts/with-postgres.sh ctest --output-on-failure -j"$jobs" --timeout 300)

echo "== GCC Release build (-O3, built only): warnings that only full optimisation gives are errors too"
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DPELMORA_WERROR=ON >/dev/null
cmake --build build-release -j"$jobs"

echo "== Clang build (Debug): the code builds without warnings with both of Debian's compilers"
cmake -S . -B build-clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DPELMORA_WERROR=ON >/dev/null
cmake --build build-clang -j"$jobs"
(cd build-clang && ../scripts/with-postgres.sh ctest --output-on-failure -j"$jobs" --timeout 300)

echo "== Fuzzing"
scripts/fuzz.sh "${PELMORA_FUZZ_SECONDS:-60}"

echo "== Debian package: build, lintian, install, check"
rm -f build-rel/pelmora-j1939_*.deb
(cd build-rel && cpack -G DEB >/dev/null)
deb=$(ls build-rel/pelmora-j1939_*.deb)
dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Depends\|Recommends\):/  \1:/p'
# No error and no warning; pedantic and informational tags are shown. Tags that are wrong for this package
# are overridden in packaging/lintian-overrides, each with its reason.
lintian --pedantic --display-info --fail-on error,warning "$deb"
# The check leaves the machine as it found it: a package that was not installed before is purged again.
installed_before=$(dpkg-query -W -f='${Status}' pelmora-j1939 2>/dev/null || true)
cleanup() {
    if [ "$installed_before" != "install ok installed" ]; then $SUDO dpkg --purge pelmora-j1939 >/dev/null || true; fi
}
trap cleanup EXIT
if ! $SUDO dpkg -i "$deb" >/dev/null; then
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -f -y -qq >/dev/null
fi
pelmora-j1939-cli --version
pelmora-j1939-sim --version
if ldd /usr/bin/pelmora-j1939 /usr/bin/pelmora-j1939-cli /usr/bin/pelmora-j1939-sim | grep "not found"; then
    echo "The installed programs miss libraries" >&2
    exit 1
fi
desktop=/usr/share/applications/de.vexlor.PelmoraJ1939.desktop
desktop-file-validate "$desktop"
appstreamcli validate --no-net --explain /usr/share/metainfo/de.vexlor.PelmoraJ1939.metainfo.xml >/dev/null
for page in pelmora-j1939 pelmora-j1939-cli pelmora-j1939-sim; do
    gzip -t "/usr/share/man/man1/$page.1.gz"
done
# bash-completion loads each program's completion by the program's name.
for program in pelmora-j1939 pelmora-j1939-cli pelmora-j1939-sim; do
    # shellcheck disable=SC2016
    if ! bash -c 'source /usr/share/bash-completion/bash_completion; _completion_loader "$1"; complete -p "$1"' \
        _ "$program" 2>/dev/null | grep -q -- "-F _pelmora_j1939 "; then
        echo "bash-completion does not load the completion of $program" >&2
        exit 1
    fi
done
modes=$(stat -c '%a' /etc/xdg/Vexlor /etc/xdg/Vexlor/pelmora-j1939 /etc/xdg/Vexlor/pelmora-j1939/pelmora-j1939.ini | tr '\n' ' ')
if [ "$modes" != "755 755 644 " ]; then
    echo "Settings folder and template have the modes $modes instead of 755 755 644" >&2
    exit 1
fi
# The window as its desktop entry starts it, on an X server of its own: it is up once it listens for a
# second start (the generous bound only ends a hang).
exec_line=$(sed -n 's/^Exec=//p' "$desktop" | sed 's/ %[fFuUdDnNickvm]//g')
runtime=$(mktemp -d)
chmod 700 "$runtime"
XDG_RUNTIME_DIR=$runtime QT_QPA_PLATFORM=xcb setsid xvfb-run -a sh -c "$exec_line" >/dev/null 2>&1 &
window=$!
for _ in $(seq 1 600); do
    [ -S "$runtime/PelmoraJ1939" ] && break
    kill -0 "$window" 2>/dev/null || break
    sleep 0.1
done
up=no
[ -S "$runtime/PelmoraJ1939" ] && up=yes
kill -TERM -- "-$window" 2>/dev/null || true
wait "$window" 2>/dev/null || true
rm -rf "$runtime"
if [ "$up" != yes ]; then
    echo "The window did not start from its desktop entry ($exec_line)" >&2
    exit 1
fi
echo "Package $(basename "$deb"): installed, the programs answer, the window starts from its desktop entry"
