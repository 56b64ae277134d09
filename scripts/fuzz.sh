#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (AddressSanitizer, UndefinedBehaviorSanitizer, leak checks) and
# runs each for a bounded time on a copy of its seed corpus. Fails on a crash, a leak or a sanitizer report.
# Usage: scripts/fuzz.sh [SECONDS per harness, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
scripts/deps.sh test
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_FUZZ=ON \
    -DPELMORA_BUILD_TESTS=OFF -DPELMORA_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz --target fuzzers -j"$(nproc)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:exitcode=86"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=86"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0:exitcode=86"
export QT_QPA_PLATFORM=offscreen
for name in image settings sdo_reply numbers; do
    work=$(mktemp -d)
    cp fuzz/corpus/$name/* "$work"/
    echo "== fuzz_$name for $seconds s"
    # The harness's status is taken within the command: with errexit and pipefail a failed pipeline would
    # end the script before the line that says what was found.
    status=0
    build-fuzz/fuzz/fuzz_$name -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="build-fuzz/fuzz_$name-" "$work" 2>&1 | tail -n 12 || status=${PIPESTATUS[0]}
    rm -rf "$work"
    if [ "$status" -ne 0 ]; then
        echo "fuzz_$name found a problem; the input is in build-fuzz/fuzz_$name-*" >&2
        exit 1
    fi
done
