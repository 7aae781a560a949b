# rootcheck --verify on the real kernel and the real mtd-utils: the NOR
# images are read with mtd_debug into memory (/proc/self/fd), the kernel
# and device tree compared in the mounted boot volume. Against the installed
# images the device matches (status 0); against new ones all four differ
# (status 1); either way no flash byte, no attachment, no mount and no file
# in /tmp changes. Inputs from rootcheck_verify.prepare, at /in.
. /etc/mtdbench.sh
bench_start
# the commands' output goes to /work: no file in /tmp may change
QLOG=/work/q.log
B=/host$1
[ -f /in/old.db ] || fail "no inputs at /in (rootcheck_verify.prepare)"
mkdir -p /work && cd /work || fail "work folder"
cp /in/old.db /in/new.db . && cp -r /in/old /in/config.bin . || fail "inputs"
cp "$B/rootcheck/rootcheck" /work/rootcheck || fail "no static rootcheck in $1"

bench_identity || fail "tmpfs over /sys/kernel"
bad=

bench_boot_volume
cp old/kernel /boot/kernel && cp old/fdt /boot/dtb && sync
bench_nor old/bootloader old/bootloader_env config.bin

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
