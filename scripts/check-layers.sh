#!/usr/bin/env bash
# The layer's boundary, checked on the sources:
# - console/ (rules and facades) makes no system call of its own: it includes
#   no POSIX or Linux header; the host is reached through console/host/.
# - console/host/ keeps only what makes system calls (the renderer, the
#   cursor shape and the DOS names are rules of console/) and includes
#   nothing above it: of console/ only the pure rules and types it hands
#   over or reports with (the escape table it fills from terminfo, the
#   RunError type, the device interface, the rules of a port's lock file and
#   the remote port names). The keyboard's bytes go up raw: what they mean
#   is decoded above.
# - runner/ and monitor/ stand on the facades, not on the host backends.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
fail() {
  echo "layers: $1" >&2
  status=1
}

system_headers='^#include <(unistd|fcntl|poll|termios|dirent|signal|pthread|time|pty|utmp|errno)\.h>|^#include <(sys|linux|asm)/|^#include <(csignal|ctime)>'
while IFS= read -r hit; do fail "system header in the layer above the host: $hit"; done < <(
  grep -nE "$system_headers" console/*.cpp console/*.h || true)

# A call that came in through another header counts as well.
system_calls='(^|[^._>a-zA-Z0-9])(::)?(isatty|ioctl|ppoll|poll|_exit|clock_gettime|clock_getres|nanosleep|usleep|tcgetattr|tcsetattr|tcdrain|tcflush|opendir|readdir|statvfs|chdir|getcwd|fstat|flock|eventfd|prctl|pthread_sigmask|sigaction|sigprocmask|kill|raise|fork|execvp?|waitpid|pipe2?|dup2?|localtime_r|gettimeofday)[[:space:]]*\('
while IFS= read -r hit; do fail "system call in the layer above the host: $hit"; done < <(
  grep -nE "$system_calls" console/*.cpp | grep -vE '^[^:]+:[0-9]+:[[:space:]]*//' || true)

allowed='^(host/.*|escape_table|run_error|port_device|port_lock|remote_name)\.h$'
while IFS=: read -r file line text; do
  header=$(sed -E 's/.*"console\/(.*)".*/\1/' <<<"$text")
  [[ "$header" =~ $allowed ]] || fail "$file:$line includes console/$header from the host layer"
done < <(grep -nE '^#include "console/' console/host/* || true)

while IFS= read -r hit; do fail "a program reaches into the host layer: $hit"; done < <(
  grep -nE '^#include "console/host/' runner/* monitor/* || true)

[ "$status" -eq 0 ] && echo "layers: console/ makes no system call, host/ includes nothing above it"
exit "$status"
