# The guest shell's helpers, short words for the lines the host types.
# watch DEV: the driver's settings and modem lines of /dev/DEV, each change a
# line of /tmp/DEV.lines, until unwatch (whose wait keeps the shell's note of
# the killed job, "Terminated", out of what the host reads).
watch() { kv360-guest-probe lines /dev/$1 300 >/tmp/$1.lines & W=$!; }
unwatch() { kill $W; wait $W 2>/dev/null; }
# waitfor PATH SECONDS: until PATH exists (a device the kernel is still
# enumerating), looked at every 50 ms; fails after SECONDS.
waitfor() {
  n=$(($2 * 20))
  while [ ! -e "$1" ]; do
    n=$((n - 1)); [ $n -gt 0 ] || return 1
    usleep 50000
  done
}
# cpuwatch NAME: NAME's CPU share in each half second it runs, in /tmp/NAME.cpu.
cpuwatch() { kv360-guest-probe cpu $1 300 >/tmp/$1.cpu & }
# rxdigest LOG N: the count of the bytes received in capture LOG (its RX
# lines), then the MD5 of the last N of them, each byte's hex on a line.
rxdigest() {
  awk '$2=="RX"{for(i=3;i<=NF&&$i~/^[0-9A-F][0-9A-F]$/;i++)print $i}' $1 >/tmp/rx
  wc -l </tmp/rx; tail -n $2 /tmp/rx | md5sum; rm /tmp/rx
}
# replugs: for the replug test, beside a running portvue (in /tmp/fl, COM2
# the adapter, COM1 ttyS2), talking to the host on ttyS1 (raw meanwhile).
# Each time the monitor holds ttyUSB0: an "r" for the host, which answers
# once the monitor shows what it sent on the adapter (its opening done);
# then its counts of descriptors and threads to /tmp/replug.counts,
# SECOURS1.CFG pointed at ttyS2, an "a". Each time it holds ttyS2 with the
# adapter back: SECOURS1.CFG pointed at the adapter, a "b".
replugs() { replug_loop & }
replug_loop() {
  exec 3<>/dev/ttyS1; S=$(stty -g <&3); stty raw -echo <&3
  replug_counts; stty $S <&3; exec 3<&-
}
replug_counts() {
  while [ -z "$(pidof portvue)" ]; do usleep 20000; done
  P=$(pidof portvue); : >/tmp/replug.counts
  while [ -d /proc/$P ]; do
    until ls -l /proc/$P/fd 2>/dev/null | grep -q 'ttyUSB0$'; do
      [ -d /proc/$P ] || return; usleep 20000
    done
    printf r >&3; dd bs=1 count=1 <&3 >/dev/null 2>&1
    echo "fd=$(ls /proc/$P/fd | wc -l) task=$(ls /proc/$P/task | wc -l)" >>/tmp/replug.counts
    echo COM1:9600,N,8,1,CS0,DS0,CD0,OP0 >/tmp/fl/SECOURS1.CFG; printf a >&3
    until ls -l /proc/$P/fd 2>/dev/null | grep -q 'ttyS2$' && [ -e /dev/ttyUSB0 ]; do
      [ -d /proc/$P ] || return; usleep 20000
    done
    echo COM2:9600,N,8,1,CS0,DS0,CD0,OP0 >/tmp/fl/SECOURS1.CFG; printf b >&3
  done
}
# serve: ttyS1 on TCP port 2217 as a port server has it (ser2net with
# /etc/ser2net.yaml, its pid in S, its messages in /tmp/ser2net.log), the
# network card brought up first; returns once ser2net listens.
serve() {
  [ -e /sys/class/net/eth0 ] || insmod /lib/modules/e1000.ko
  waitfor /sys/class/net/eth0 5 || return 1
  ip link set lo up && ip addr add 10.0.2.15/24 dev eth0 2>/dev/null; ip link set eth0 up || return 1
  # QEMU's network learns the guest's hardware address from this exchange;
  # without it, the first connection forwarded to the guest waits for its
  # SYN to be sent again, seconds later.
  ping -c 1 -W 5 10.0.2.2 >/dev/null || return 1
  ser2net -n -c /etc/ser2net.yaml >/tmp/ser2net.log 2>&1 & S=$!
  # 2217 is 08A9 in /proc/net/tcp's hex, state 0A a listening socket.
  n=100
  until cat /proc/net/tcp /proc/net/tcp6 | grep -q ':08A9 [0:]*:0000 0A'; do
    n=$((n - 1)); [ $n -gt 0 ] && [ -d /proc/$S ] || return 1
    usleep 50000
  done
}
# unserve: ser2net ended (its status is that of a terminated process).
unserve() { kill $S && wait $S 2>/dev/null; [ ! -d /proc/$S ]; }
