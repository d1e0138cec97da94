#!/usr/bin/env bash
# Static checks of the project's own sources; any finding fails.
#   - clang-tidy with the checks of .clang-tidy (tests/.clang-tidy drops one)
#     on every .cpp under the folders below, from the build's compile
#     database. A source the database lacks (the fuzzers without KV_FUZZ, a
#     file added since the last configure) gets the command clang-tidy
#     infers from its neighbours.
#   - clang-format's check of every .cpp and .h there against .clang-format.
# Usage: scripts/lint.sh [build-dir]   (default build/; configured when it
# has no compile database yet)
set -euo pipefail
build=$(realpath -m -- "${1:-$(dirname "$0")/../build}")
cd "$(dirname "$0")/.."
root=$PWD
dirs=(console runner monitor tools tests bench fuzz)

for tool in clang-tidy-14 run-clang-tidy-14 clang-format-14 python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "lint: $tool is missing (bash scripts/install-deps.sh)" >&2
    exit 1
  fi
done
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
fi

mapfile -t sources < <(find "${dirs[@]}" -name '*.cpp' -printf "$root/%p\n" | sort)
mapfile -t headers < <(find "${dirs[@]}" -name '*.h' | sort)
mapfile -t unlisted < <(python3 - "$build/compile_commands.json" "${sources[@]}" <<'EOF'
import json, os, sys
listed = {os.path.realpath(os.path.join(e["directory"], e["file"]))
          for e in json.load(open(sys.argv[1]))}
for s in sys.argv[2:]:
    if os.path.realpath(s) not in listed:
        print(s)
EOF
)

jobs=$(nproc)
# The database may come from GCC, whose warning options clang does not all know.
extra=-extra-arg=-Wno-unknown-warning-option
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
# Only the project's folders of this tree: not the build tree, not other code
# the database may name.
root_re=$(printf '%s' "$root" | sed 's/[][\.*^$+?(){}|]/\\&/g')
dirs_re=$(IFS='|'; echo "${dirs[*]}")
run-clang-tidy-14 -p "$build" -quiet -j "$jobs" "$extra" "^$root_re/($dirs_re)/.*\.cpp$" \
  >"$log" 2>&1 || status=1
if ((${#unlisted[@]} > 0)); then
  printf '%s\n' "${unlisted[@]}" |
    xargs -P "$jobs" -n 1 clang-tidy-14 -p "$build" --quiet "$extra" >>"$log" 2>&1 || status=1
fi
# Findings only: no commands, counts of suppressed warnings or colours.
sed -E 's/\x1b\[[0-9;]*m//g' "$log" |
  grep -vE '^(clang-tidy-14 |[0-9]+ warnings? (and [0-9]+ errors? )?generated|Suppressed [0-9]+ warnings|Use -header-filter)' ||
  true
if ((status != 0)); then
  # A header's finding comes once per source that includes it: each once here.
  echo "lint: clang-tidy found faults:" >&2
  sed -E 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^[^ ]+:[0-9]+:[0-9]+: (error|warning):' |
    sort -u >&2 || true
else
  echo "lint: clang-tidy clean (${#sources[@]} sources)"
fi

if ! clang-format-14 --dry-run --Werror "${sources[@]}" "${headers[@]}"; then
  echo "lint: clang-format: the files above differ from .clang-format" >&2
  status=1
else
  echo "lint: clang-format clean ($((${#sources[@]} + ${#headers[@]})) files)"
fi
exit "$status"
