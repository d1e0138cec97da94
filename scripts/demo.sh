#!/usr/bin/env bash
# Builds what the demo needs (kv360 and kv360-card, nothing of the tests or
# benchmarks), showing the build as it goes, then runs KV360 on the simulated
# card with the example command file (answer the file prompt with demo.dat).
# Card options may be passed on, e.g. --speed 2000 or --bang-first.
#
# A first run configures build/ without the tests and benchmarks (and installs
# only what the programs need); scripts/build.sh turns them on in the same
# tree later. A tree that is already there is built as it is configured.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh demo
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DKV_BENCH=OFF
fi
cmake --build build --target kv360 kv360-card
exec bash tools/demo.sh "$@"
