#!/usr/bin/env bash
# Checks the manual pages: mandoc's lint at warning level on man/*.1; any
# warning or error fails.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v mandoc >/dev/null; then
  echo "lint-man: mandoc is missing (bash scripts/install-deps.sh)" >&2
  exit 1
fi
shopt -s nullglob
pages=(man/*.1)
if ((${#pages[@]} == 0)); then
  echo "lint-man: no page in man/" >&2
  exit 1
fi
status=0
for page in "${pages[@]}"; do
  if ! out=$(mandoc -T lint -W warning "$page" 2>&1) || [ -n "$out" ]; then
    printf '%s\n' "$out" >&2
    status=1
  fi
done
if ((status == 0)); then echo "lint-man: ${#pages[@]} pages clean"; fi
exit "$status"
