#!/usr/bin/env bash
# Installs what the build, the tests, the lint (clang-tidy, clang-format) and
# the Debian package (dpkg-shlibdeps from dpkg-dev, file) need on a Debian
# machine (as root), only when something is missing; /usr/bin/time (time)
# for scripts/capture-memory.sh; minicom for the end-to-end tests of the
# ports' lock files, which run it beside the programs.
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config libncurses-dev libvterm-dev
      libgtest-dev libgmock-dev libbenchmark-dev clang-14 libfuzzer-14-dev tmux
      clang-tidy-14 clang-format-14 dpkg-dev file mandoc locales time minicom)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
