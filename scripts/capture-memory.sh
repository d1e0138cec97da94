#!/usr/bin/env bash
# Peak memory of KV360 running a command file of a million comments (48 MB)
# against the simulated card, without a capture and with one (KV360_LOG):
# the capture is written as it goes, so the two figures stay within 1 MB.
# Needs /usr/bin/time (Debian package time) and a build in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$PWD/build
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
python3 -c "
import sys
sys.stdout.buffer.write((b\"'\" + b'c' * 45 + b'\r\n') * 1000000)" > "$work/big.dat"

run() {  # $1: the capture file, or "" for none
  mkfifo "$work/keys"
  "$build/kv360-card" --link "$work/com2" --instant --log /dev/null >/dev/null 2>&1 &
  local card=$!
  for _ in $(seq 50); do [ -e "$work/com2" ] && break; sleep 0.1; done
  # The help page's key, the file's name, then (the run takes a few
  # seconds) the end's keys.
  (printf ' '; sleep 1; printf 'big.dat\r'; sleep 15; printf 'kk'; sleep 1) > "$work/keys" &
  (cd "$work" && COM1=$work/none COM2=$work/com2 KV360_LOG=$1 \
    /usr/bin/time -f '%M' -o "$work/rss" "$build/kv360" < "$work/keys" > /dev/null)
  kill "$card" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -f "$work/keys"
  cat "$work/rss"
}

without=$(run "")
with=$(run "$work/capture.log")
entries=$(grep -c ' EV entry ' "$work/capture.log")
echo "peak RSS of a million comments: ${without} KB without a capture, ${with} KB with one" \
  "(capture $(stat -c %s "$work/capture.log") bytes, ${entries} entries)"
