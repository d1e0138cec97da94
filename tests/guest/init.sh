#!/bin/busybox sh
# The test guest's first process: the file systems, the USB modules, then an
# interactive shell on the serial console ttyS0 as its controlling terminal,
# 80x25, started again whenever it ends. The host types into that shell.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/pts && mount -t devpts devpts /dev/pts
mount -t tmpfs tmp /tmp
# Kernel messages would land on the programs' screen.
dmesg -n 1
for m in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do
  insmod /lib/modules/$m.ko
done
export PATH=/bin HOME=/root TERM=xterm LANG=C.UTF-8 TERMINFO=/usr/share/terminfo
export PS1='guest# ' ENV=/etc/profile.sh
cd /root
while :; do
  # The child of this shell is no group leader, so setsid makes it a new
  # session without forking; opening ttyS0 then makes it the controlling tty.
  sh -c 'exec setsid sh -c "exec </dev/ttyS0 >/dev/ttyS0 2>&1; stty rows 25 cols 80; echo guest-ready; exec sh -i"'
done
