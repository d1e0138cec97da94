#!/usr/bin/env bash
# Builds everything, then runs KV360 on the simulated card with the example
# command file (answer the file prompt with demo.dat). Card options may be
# passed on, e.g. --speed 2000 or --bang-first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
exec bash tools/demo.sh "$@"
