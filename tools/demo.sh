#!/bin/sh
# Runs KV360 on examples/demo.dat against the simulated card.
#
#   tools/demo.sh [card options]      e.g. tools/demo.sh --speed 2000
#
# Builds build/kv360 and build/kv360-card (those of $KV_BUILD_DIR if set)
# first when either is missing, starts the card on a new pty with a symlink
# and a log in a temporary directory, points COM2 at the symlink and runs
# KV360 from examples/, so the start-up listing shows demo.dat: type demo.dat
# at the file prompt. When KV360 ends, the card is stopped and the path of its
# log is printed.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${KV_BUILD_DIR:-$root/build}  # KV_BUILD_DIR: another build tree

if [ ! -x "$build/kv360" ] || [ ! -x "$build/kv360-card" ]; then
  if [ ! -f "$build/CMakeCache.txt" ]; then
    if command -v ninja >/dev/null 2>&1; then
      cmake -S "$root" -B "$build" -G Ninja -DBUILD_TESTING=OFF -DKV_BENCH=OFF
    else
      cmake -S "$root" -B "$build" -DBUILD_TESTING=OFF -DKV_BENCH=OFF
    fi
  fi
  cmake --build "$build" --target kv360 kv360-card
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kv360-demo.XXXXXX")
link=$work/COM2
log=$work/card.log
mkfifo "$work/ready"

"$build/kv360-card" --link "$link" --log "$log" "$@" >"$work/ready" &
card=$!
stop_card() {
  kill "$card" 2>/dev/null || true
  wait "$card" 2>/dev/null || true
}
trap stop_card EXIT
trap 'exit 130' INT TERM HUP

# The card prints its pty's path once the pty and the symlink exist.
if ! read -r pty <"$work/ready"; then
  echo "demo: the simulated card did not start" >&2
  exit 1
fi
rm -f "$work/ready"

cd "$root/examples"
COM2=$link "$build/kv360" || true

stop_card
trap - EXIT
echo "Simulated card ($pty) log: $log"
