#!/usr/bin/env bash
# Builds the test guest of tests/guest: Debian's kernel (taken from the
# linux-image-amd64 package with apt-get download and dpkg-deb -x into a cache,
# never installed on this machine) and an initramfs holding busybox-static, the
# programs with the shared libraries they load, the guest helper, the terminfo
# entries and the C.UTF-8 locale, and the USB modules the adapter needs.
#
#   guest-image.sh BUILD_DIR OUT_DIR
# writes OUT_DIR/vmlinuz and OUT_DIR/initramfs.cpio.gz. The kernel package
# stays in $KV360_GUEST_CACHE (default ~/.cache/kv360-guest), so only the first run
# downloads it. $KV360_GUEST_PROGRAMS, when set, is a build directory whose
# kv360 and portvue go in instead of BUILD_DIR's (an older build tried with
# today's tests and helper).
set -euo pipefail
build=$(realpath "$1")
out=$2
src=$(cd "$(dirname "$0")/.." && pwd)
cache=${KV360_GUEST_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/kv360-guest}
mkdir -p "$cache" "$out"
out=$(realpath "$out")

# The kernel: the version the metapackage points at, unpacked once.
kpkg=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
[ -n "$kpkg" ] || { echo "guest-image: no linux-image-amd64 in the package lists (apt-get update?)" >&2; exit 1; }
kroot=$cache/$kpkg
if [ ! -f "$kroot/done" ]; then
  (cd "$cache" && rm -f "${kpkg}"_*.deb && apt-get download -q "$kpkg" 2>&1 | grep -v '^W: Download is performed unsandboxed' >&2 || true)
  deb=$(ls "$cache/${kpkg}"_*.deb 2>/dev/null | head -1)
  [ -n "$deb" ] || { echo "guest-image: apt-get download $kpkg failed" >&2; exit 1; }
  rm -rf "$kroot" && mkdir -p "$kroot"
  dpkg-deb -x "$deb" "$kroot"
  rm -f "$deb"
  # The kernel and the USB modules are all the guest takes (20 MB of 400).
  find "$kroot/lib/modules" -name '*.ko' ! -path '*/drivers/usb/*' -delete
  touch "$kroot/done"
fi
kver=${kpkg#linux-image-}
cp "$kroot/boot/vmlinuz-$kver" "$out/vmlinuz"

# 8250 is built into Debian's kernel; USB, xHCI, usbserial and ftdi_sio are
# modules (CONFIG_USB=m, CONFIG_USB_XHCI_HCD=m, CONFIG_USB_SERIAL=m), loaded by
# /init in this order.
# usbmon is copied but not loaded: a test that counts the adapter's USB
# transfers loads it.
modules=(common/usb-common core/usbcore host/xhci-hcd host/xhci-pci serial/usbserial serial/ftdi_sio mon/usbmon)

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,dev,proc,sys,tmp,root,etc,lib/modules,var/lock,run/lock,usr/share/terminfo,usr/lib/locale}
cp /bin/busybox "$root/bin/busybox"
for m in "${modules[@]}"; do
  cp "$kroot/lib/modules/$kver/kernel/drivers/usb/$m.ko" "$root/lib/modules/"
done
programs=${KV360_GUEST_PROGRAMS:-$build}
# The programs, and tio and picocom (Debian's packages) to set PORTVUE's CPU
# beside on the same line.
for p in "$programs/kv360" "$programs/portvue" "$build/kv360-guest-probe" /usr/bin/tio /usr/bin/picocom; do
  [ -x "$p" ] || { echo "guest-image: $p missing (scripts/install-deps.sh)" >&2; exit 1; }
  cp "$p" "$root/bin/"
  # Each shared library at the path the loader looks for it, the loader too.
  for lib in $(ldd "$p" | grep -o '/[^ ]*'); do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
done
for t in l/linux x/xterm v/vt100; do
  mkdir -p "$root/usr/share/terminfo/${t%/*}"
  cp -L "/lib/terminfo/$t" "$root/usr/share/terminfo/$t"
done
cp -r /usr/lib/locale/C.utf8 "$root/usr/lib/locale/"
cp "$src/tests/guest/init.sh" "$root/init"
cp "$src/tests/guest/profile.sh" "$root/etc/profile.sh"
cp "$src/examples/demo.dat" "$src/examples/PORTVUE.CFG" "$src/examples/SECOURS1.CFG" "$root/root/"
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1 >"$out/initramfs.cpio.gz")
