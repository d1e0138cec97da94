#!/usr/bin/env bash
# The whole test suite under AddressSanitizer + UndefinedBehaviorSanitizer,
# and the threaded parts (serial channel, shell bridge) under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=address -DKV_BENCH=OFF >/dev/null
ninja -C build-asan
# The guest suite (label guest) runs in scripts/check.sh: its programs run in
# a guest whose shell passes no sanitizer options, and under TCG twice slower.
(cd build-asan && ctest --output-on-failure -j2 --timeout 300 -LE guest)

# The threaded parts: the serial channel with its reception thread, the event
# wait it wakes, the capture's writer, the shell bridge and the tone queue.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=thread -DKV_BENCH=OFF >/dev/null
ninja -C build-tsan unit_tests
(cd build-tsan && ctest --output-on-failure -j2 --timeout 300 -R 'Serial|Channel|Capture|DeviceString|Shell|Speaker|FramesOnPty')
