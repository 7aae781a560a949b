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
[ -n "${1:-}" ] && date -s "@$1" >/dev/null
I=/in P=/in/prog O=/out
fail() { echo "FAIL: $*"; echo "= failed: $*" >> $O/records; sync; exit 1; }
q() { "$@" > /tmp/q.log 2>&1 || { cat /tmp/q.log; fail "$*"; }; }
stamp() { echo "[$(cut -d' ' -f1 /proc/uptime)s] $*"; }
[ "$(sed -n 's/^ubi0:rootfs \/ ubifs .*/yes/p' /proc/mounts)" = yes ] || fail "/ is not UBIFS"
modprobe imx2_wdt timeout=5 || fail "no SoC watchdog"
cd /tmp

# -- the device as the older release left it ----------------------------------
mount -t tmpfs vornfc /sys/kernel || fail "tmpfs over /sys/kernel"
mkdir -p /sys/kernel/vornfc
for kv in board=3 board_rev=2 board_mod=0 sub_board=7 sub_board_rev=1 sub_board_mod=0; do
  echo "${kv#*=}" > "/sys/kernel/vornfc/${kv%%=*}"
done
q tar -xpf $I/old.tar -C /
echo 1.9.6.0 > /etc/vorn_version
mkdir -p /var/log /etc/vorn/package-keys /usr/lib/standins /var/lib/standins /tmp/ramdisk
cp $I/release.pem /etc/vorn/package-keys/release.pem
size() { wc -c < "$1" | tr -d ' '; }
q ubiformat /dev/mtd0 -y
q ubiattach -m 0
q ubimkvol -s 12MiB -N kernel /dev/ubi1
q mount -t ubifs /dev/ubi1_0 /boot
cp $I/images/old/kernel /boot/kernel && cp $I/images/old/fdt /boot/dtb && sync
q umount /boot
q ubidetach -m 0
q mtd_debug erase /dev/mtd3 0 0xFE000
q mtd_debug write /dev/mtd3 0x400 "$(size $I/images/old/bootloader)" $I/images/old/bootloader
q mtd_debug erase /dev/mtd4 0 0x2000
q mtd_debug write /dev/mtd4 0 "$(size $I/images/old/bootloader_env)" $I/images/old/bootloader_env
q mtd_debug erase /dev/mtd5 0 0x1000
q mtd_debug write /dev/mtd5 0 "$(size $I/config.bin)" $I/config.bin
for p in service-manager:/usr/sbin/service-manager systemctl:/usr/bin/systemctl; do
  rm -f "${p#*:}"; cp "$P/standin-${p%%:*}" "${p#*:}" && chmod 755 "${p#*:}" || fail "stand-in ${p%%:*}"
done
cp $P/session.sh /usr/lib/standins/session && chmod 755 /usr/lib/standins/session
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
  while read -r p; do
    if [ ! -e "$p" ] && [ ! -L "$p" ]; then echo "$p absent"; continue; fi
    set -- $(stat -c '%a %u %g %i %F' "$p"); rest="$1 $2 $3 $4"
    case $5 in
    symbolic) echo "$p link $rest $(readlink "$p")" ;;
    directory) echo "$p dir $rest - $(lsattr -d "$p" | cut -d' ' -f1)" ;;
    regular*) echo "$p file $rest $(sha1sum < "$p" | cut -d' ' -f1) $(lsattr "$p" | cut -d' ' -f1)" ;;
    *) echo "$p $5 $rest" ;;
    esac
  done < $I/paths
  # what the flash holds after a fresh attach, not what a mount still caches
  umount /boot 2>/dev/null; ubidetach -m 0 >/dev/null 2>&1
  q ubiattach -m 0
  q mount -t ubifs -o ro /dev/ubi1_0 /boot
  echo "boot-volume $(cat /sys/class/ubi/ubi1_0/name) $(ls /boot | tr '\n' ' ')"
  for f in kernel dtb; do echo "boot-volume/$f $(sha1sum < /boot/$f | cut -d' ' -f1)"; done
  # verify compares the boot images in the mounted boot volume, as the device has it
  /usr/bin/rootcheck-verify --verify /tmp/verify/filesystem.db > /tmp/verify.out 2>&1
  echo "verify-status $?"
  q umount /boot
  q ubidetach -m 0
  q mtd_debug read /dev/mtd3 0 0xFE000 /tmp/mtd3
  q mtd_debug read /dev/mtd4 0 0x2000 /tmp/mtd4
  q mtd_debug read /dev/mtd5 0 0x100000 /tmp/mtd5
  echo "u-boot-head-non-erased $(head -c 1024 /tmp/mtd3 | tr -d '\377' | wc -c)"
  echo "u-boot $(tail -c +1025 /tmp/mtd3 | head -c "$(size $I/images/new/bootloader)" | sha1sum | cut -d' ' -f1)"
  echo "u-boot-env $(head -c "$(size $I/images/new/bootloader_env)" /tmp/mtd4 | sha1sum | cut -d' ' -f1)"
  echo "config $(head -c "$(size $I/config.bin)" /tmp/mtd5 | sha1sum | cut -d' ' -f1)"
  echo "nor-md5 $(cat /tmp/mtd3 /tmp/mtd4 /tmp/mtd5 | md5sum | cut -d' ' -f1)"
  rm -f /tmp/mtd3 /tmp/mtd4 /tmp/mtd5
}

run_upgrade() {   # $1: run number
  plant
  before=$(grep -c '' /var/log/upgrade_log 2>/dev/null) || before=0
  stamp "fwinstall run $1"
  /usr/lib/standins/session /usr/bin/fwinstall /tmp/wdprog > $O/fwinstall$1.out 2>&1
  echo "run$1-status $?" >> $O/records
  tail -n +$((before + 1)) /var/log/upgrade_log > $O/log$1   # this run's lines
  stamp "fwinstall run $1 done: $(grep -c . /var/log/upgrade_log) log lines, $(grep -o 'Successful firmware upgrade\|Unsuccessful firmware upgrade' /var/log/upgrade_log | tail -1)"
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
