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
# The package's checks: readelf for its hardening, lintian.
pkgs+=(binutils lintian)
# The test guest of tests/guest (scripts/guest-image.sh): QEMU, busybox and
# cpio for its initramfs. Its kernel comes from linux-image-amd64 by
# apt-get download into a cache, never installed here.
pkgs+=(qemu-system-x86 busybox-static cpio)
# tio and picocom, copied into the guest, for the CPU figure set beside PORTVUE.
pkgs+=(tio picocom)
# Ports on a port server: libgensio for the build; ser2net, which the
# end-to-end tests start on loopback to serve a pty as COM1 or COM2, and in the test guest on its UART; socat
# and gensiot (gensio-bin) for the bridge the remote benchmark sets beside it.
pkgs+=(libgensio-dev ser2net socat gensio-bin)
# A part of the work alone: `install-deps.sh demo` for the programs only
# (scripts/demo.sh), `install-deps.sh package` for the programs and the
# Debian package (scripts/package.sh); no argument, everything above.
demo=(build-essential cmake ninja-build pkg-config libncurses-dev libgensio-dev)
case "${1:-all}" in
  all) ;;
  demo) pkgs=("${demo[@]}") ;;
  package) pkgs=("${demo[@]}" dpkg-dev file binutils lintian) ;;
  *)
    echo "usage: install-deps.sh [all|demo|package]" >&2
    exit 2 ;;
esac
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
