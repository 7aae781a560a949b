# A whole signed upgrade on the board, "/" on UBIFS (run.sh -R ubifs, a
# 256 MiB NAND): the older tree, the board identity, the configuration
# sector, the old boot images and the trusted key are put in place, the
# package goes into /tmp/ramdisk and the armhf fwinstall runs among the
# stand-ins for the device's own software, twice. What the board holds after
# each run is written to /out as records of busybox, lsattr and mtd-utils for
# the host to judge (judge.py). Then the hand-over to the system watchdog
# daemon on the SoC's own watchdog: the board must stay up for three of its
# timeouts while the daemon runs, and reset once it is killed.
#   $1: the host's clock (seconds since 1970: the board has no RTC)
# /in holds release.py's output and the programs (prog/).
. /etc/mtdbench.sh
. /etc/device.sh
[ -n "${1:-}" ] && date -s "@$1" >/dev/null
I=/in P=/in/prog O=/out
fail() { echo "FAIL: $*"; echo "= failed: $*" >> $O/records; sync; exit 1; }
[ "$(sed -n 's/^ubi0:rootfs \/ ubifs .*/yes/p' /proc/mounts)" = yes ] || fail "/ is not UBIFS"
modprobe imx2_wdt timeout=5 || fail "no SoC watchdog"
cd /tmp

# -- the device as the older release left it ----------------------------------
bench_identity || fail "tmpfs over /sys/kernel"
q tar -xpf $I/old.tar -C /
echo 1.9.6.0 > /etc/vorn_version
mkdir -p /var/log /etc/vorn/package-keys /tmp/ramdisk
cp $I/release.pem /etc/vorn/package-keys/release.pem
bench_boot_volume
cp $I/images/old/kernel /boot/kernel && cp $I/images/old/fdt /boot/dtb && sync
q umount /boot
q ubidetach -m 0
bench_nor $I/images/old/bootloader $I/images/old/bootloader_env $I/config.bin
device_standins "" $P
cp $P/fwinstall /usr/bin/fwinstall && cp $P/rootcheck /usr/bin/rootcheck-verify || fail "programs"
mkdir -p /tmp/verify && cp $I/filesystem.db /tmp/verify/filesystem.db
sync

# The device's watchdog program: it arms the SoC's watchdog and keeps it fed
# until fwinstall kills it (by its name, wdprog), without a magic close, so
# that the watchdog stays armed: only the system watchdog daemon that
# fwinstall starts keeps the board alive afterwards.
plant() {
  cp $I/ud-vorn-2.0.0.0 /tmp/ramdisk/ud-vorn-2.0.0.0
  printf '#!/bin/sh\nexec 3>/dev/watchdog || exit 1\nwhile :; do printf k >&3; sleep 1; done\n' > /tmp/wdprog
  chmod 755 /tmp/wdprog
}

record_state() {   # $1: file
  device_tree "" < $I/paths
  device_boot_state ""
  # verify compares the boot images in the mounted boot volume, as the device has it
  /usr/bin/rootcheck-verify --verify /tmp/verify/filesystem.db > /tmp/verify.out 2>&1
  echo "verify-status $?"
  q umount /boot
  q ubidetach -m 0
  device_nor_state $I
  echo "nor-md5 $(cat /tmp/mtd3 /tmp/mtd4 /tmp/mtd5 | md5sum | cut -d' ' -f1)"
  rm -f /tmp/mtd3 /tmp/mtd4 /tmp/mtd5
}

run_upgrade() {   # $1: run number
  plant
  before=$(grep -c '' /var/log/upgrade_log 2>/dev/null) || before=0
  bench_stamp "fwinstall run $1"
  /usr/lib/standins/session /usr/bin/fwinstall /tmp/wdprog > $O/fwinstall$1.out 2>&1
  echo "run$1-status $?" >> $O/records
  tail -n +$((before + 1)) /var/log/upgrade_log > $O/log$1   # this run's lines
  bench_stamp "fwinstall run $1 done: $(grep -c . /var/log/upgrade_log) log lines, $(grep -o 'Successful firmware upgrade\|Unsuccessful firmware upgrade' /var/log/upgrade_log | tail -1)"
  record_state $O/state$1 > $O/state$1
  cp /tmp/verify.out $O/verify$1.out
  df -k / | tail -1 | sed "s/^/run$1-df /" >> $O/records
  sync
}

: > $O/records
run_upgrade 1

# -- the hand-over: the daemon holds the SoC's watchdog --------------------------
pid=$(pidof watchdog) || fail "no system watchdog daemon after fwinstall"
echo "daemon $(tr '\0' ' ' < /proc/$pid/cmdline)" >> $O/records
held=no; for fd in /proc/$pid/fd/*; do [ "$(readlink $fd)" = /dev/watchdog ] && held=yes; done
echo "daemon-holds-dev-watchdog $held" >> $O/records
timeout=$(cat /sys/class/watchdog/watchdog0/timeout)
echo "watchdog $(cat /sys/class/watchdog/watchdog0/identity) timeout ${timeout}s state $(cat /sys/class/watchdog/watchdog0/state 2>/dev/null)" >> $O/records
t0=$(cut -d' ' -f1 /proc/uptime)
sleep $((3 * timeout + 2))
t1=$(cut -d' ' -f1 /proc/uptime)
echo "alive-with-daemon $(awk "BEGIN{print $t1-$t0}") $(pidof watchdog >/dev/null && echo daemon-running)" >> $O/records

run_upgrade 2

# -- the daemon dies: the board must reset --------------------------------------
pids=$(pidof watchdog) || fail "no system watchdog daemon after the second run"
echo "killed-at $(cut -d' ' -f1 /proc/uptime)" >> $O/records
echo 0 > /ctl/rc; sync
kill -9 $pids
i=0; while [ $i -lt 20 ]; do sleep 1; i=$((i+1)); echo "alive $(cut -d' ' -f1 /proc/uptime)s" > /dev/console; done
echo "no-reset-after 20" >> $O/records
fail "no reset 20 s after the daemon died"
