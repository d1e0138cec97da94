# The guest shell's helpers, short words for the lines the host types.
# watch DEV: the driver's settings and modem lines of /dev/DEV, each change a
# line of /tmp/DEV.lines, until unwatch.
watch() { kv360-guest-probe lines /dev/$1 300 >/tmp/$1.lines & W=$!; }
unwatch() { kill $W; wait $W; }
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
