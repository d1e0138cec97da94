#!/usr/bin/env bash
# Configures and builds into build/ (programs at build/kv360, build/portvue,
# build/kv360-card).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Tests and benchmarks on, also in a tree that scripts/demo.sh configured
# without them.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DKV_BENCH=ON >/dev/null
ninja -C build
