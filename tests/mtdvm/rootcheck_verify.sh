# rootcheck --verify on the real kernel and the real mtd-utils: the NOR
# images are read with mtd_debug into memory (/proc/self/fd), the kernel
# and device tree compared in the mounted boot volume. Against the installed
# images the device matches (status 0); against new ones all four differ
# (status 1); either way no flash byte, no attachment, no mount and no file
# in /tmp changes. Inputs from rootcheck_verify.prepare, at /in.
. /etc/mtdbench.sh
bench_flash >/dev/null || { echo "bench_flash failed"; exit 1; }
bench_ubi0 || { echo "bench_ubi0 failed"; exit 1; }
rec() { echo "= $*"; }
fail() { echo "FAIL: $*"; exit 1; }
B=/host$1
[ -f /in/old.db ] || fail "no inputs at /in (rootcheck_verify.prepare)"
mkdir -p /work && cd /work || fail "work folder"
cp /in/old.db /in/new.db . && cp -r /in/old /in/config.bin . || fail "inputs"
cp "$B/rootcheck/rootcheck" /work/rootcheck || fail "no static rootcheck in $1"

mount -t tmpfs vornfc /sys/kernel || fail "tmpfs over /sys/kernel"
mkdir -p /sys/kernel/vornfc
for kv in board=3 board_rev=2 board_mod=0 sub_board=7 sub_board_rev=1 sub_board_mod=0; do
  echo "${kv#*=}" > "/sys/kernel/vornfc/${kv%%=*}"
done
bad=
size() { wc -c < "$1" | tr -d ' '; }
q() { "$@" > /work/q.log 2>&1 || { cat /work/q.log; fail "$*"; }; }

q ubiformat /dev/mtd0 -y
q ubiattach -m 0
q ubimkvol -s 12MiB -N kernel /dev/ubi1
q mount -t ubifs /dev/ubi1_0 /boot
cp old/kernel /boot/kernel && cp old/fdt /boot/dtb && sync
q mtd_debug erase /dev/mtd3 0 0xFE000
q mtd_debug write /dev/mtd3 0x400 "$(size old/bootloader)" old/bootloader
q mtd_debug erase /dev/mtd4 0 0x2000
q mtd_debug write /dev/mtd4 0 "$(size old/bootloader_env)" old/bootloader_env
q mtd_debug erase /dev/mtd5 0 0x1000
q mtd_debug write /dev/mtd5 0 "$(size config.bin)" config.bin

state() {
  for n in 0 1 3 4 5; do
    mtd_debug read /dev/mtd$n 0 "$(cat /sys/class/mtd/mtd$n/size)" /work/dump >/dev/null 2>&1
    md5sum < /work/dump
  done
  rm -f /work/dump
  ls -la --full-time /tmp /boot
  md5sum /boot/*
  grep -e ubi /proc/mounts
  ls /sys/class/ubi
}
verify() {
  state > /work/before
  /work/rootcheck --verify "$1" > /work/out 2> /work/err; status=$?
  state > /work/after
  sed 's/^/    /' /work/out /work/err
  rec "$1: status $status"
  rec "$1: $(grep -c ': content differs' /work/out) content differences, $(grep -c ": not checked" /work/out) not checked"
  if cmp -s /work/before /work/after; then rec "$1: flash, mounts and files unchanged"; else
    rec "$1: CHANGED"; diff /work/before /work/after; bad=1; fi
  [ -e /tmp/upgrade_log ] && { rec "$1: wrote /tmp/upgrade_log"; bad=1; }
  [ "$status" = "$2" ] || bad=1
}
verify /work/old.db 0
verify /work/new.db 1
grep -q '^boot-image /dev/mtd3 (bootloader): content differs' /work/out || bad=1
q umount /boot
q ubidetach -m 0
[ -z "$bad" ]
