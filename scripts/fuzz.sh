#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a fixed time
# (seconds, default 20) from the seed corpus in fuzz/corpus/<target>.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
bash scripts/install-deps.sh
CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_FUZZ=ON \
  -DBUILD_TESTING=OFF -DKV_BENCH=OFF >/dev/null
ninja -C build-fuzz $(cd fuzz && ls *_fuzz.cpp | sed 's/\.cpp$//')
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  seeds="fuzz/corpus/${name%_fuzz}"
  work="build-fuzz/corpus-$name"
  mkdir -p "$work"
  echo "== $name ($seconds s)"
  rc=0
  ./build-fuzz/"$name" -max_total_time="$seconds" -print_final_stats=1 "$work" "$seeds" \
    >"$work.log" 2>&1 || rc=$?
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)|DONE|ERROR|SUMMARY' "$work.log" || true
  if [ "$rc" -ne 0 ]; then tail -n 60 "$work.log"; exit "$rc"; fi
done
