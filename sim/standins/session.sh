#!/bin/sh
# Runs one command inside the device the way the device's own software has
# it: with the system log daemon and the service manager running, and a
# plain file standing in for the watchdog device (a daemon that opens it
# leaves its keep-alive bytes there). Afterwards it records the command's
# exit status and the processes still present, with their arguments.
#   session CMD ARGS...
R=/var/lib/standins
mkdir -p "$R"
rm -f /dev/log "$R/exit-status" "$R/processes"
[ -e /dev/watchdog ] || : > /dev/watchdog
syslogd -n -O "$R/syslog" &
logd=$!
service-manager &
i=0
while { [ ! -S /dev/log ] || ! grep -q '^ready' "$R/service-manager.log" 2>/dev/null; } \
    && [ $i -lt 500 ]; do
  usleep 10000
  i=$((i + 1))
done
"$@"
status=$?
echo "$status" > "$R/exit-status"
# A watchdog daemon detaches before it opens the device: let it get there.
i=0
while pidof watchdog > /dev/null && [ ! -s /dev/watchdog ] && [ $i -lt 300 ]; do
  usleep 10000
  i=$((i + 1))
done
# One line a process: /proc/PID/stat, a tab, the arguments separated by 0x1f.
for p in /proc/[0-9]*; do
  if [ -r "$p/stat" ] && read -r line < "$p/stat"; then
    printf '%s\t%s\n' "$line" "$(tr '\000' '\037' < "$p/cmdline")"
  fi
done > "$R/processes" 2>/dev/null
# Every message sent before the marker is in the file once the marker is.
logger -t standins session-end
i=0
while ! grep -q 'standins: session-end' "$R/syslog" 2>/dev/null && [ $i -lt 500 ]; do
  usleep 10000
  i=$((i + 1))
done
kill "$logd" 2>/dev/null
exit "$status"
