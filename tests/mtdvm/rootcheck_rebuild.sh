# The boot volume rebuild of a device coming from 1.8.8.9 on the real kernel:
# the step (through the build's static rootcheck-flash-probe, $1) builds a
# UBIFS image of the kernel and device tree, wraps it with ubinize and
# formats mtd0 with it; attached again, the volume must hold both files.
# Once with the old volume attached and mounted, once with nothing attached.
. /etc/mtdbench.sh
bench_start
bad=
[ -f /in/kernel ] || fail "no inputs at /in (rootcheck_rebuild.prepare)"
cp "/host$1/rootcheck/rootcheck-flash-probe" /tmp/probe || fail "no static probe in $1"
cd /tmp

# an old boot volume, attached and mounted as on a running device
bench_boot_volume
echo old > /boot/kernel && sync

rebuild() {
  cp /in/kernel /tmp/zImage && cp /in/fdt /tmp/board.dtb
  rm -f /tmp/upgrade_log
  rec "$1: $(/tmp/probe rebuild-boot-volume /tmp/zImage /tmp/board.dtb | grep '^result=')"
  grep -o 'CreateUBIFS: .*' /tmp/upgrade_log | sed "s/^/= $1: /"
  rec "$1: left in /tmp: $(ls -d /tmp/boot /tmp/boot.ubifs /tmp/boot.ubi /tmp/zImage /tmp/board.dtb 2>/dev/null | tr '\n' ' ')"
  rec "$1: /tmp/boot.cfg $(md5sum < /tmp/boot.cfg | cut -d' ' -f1) mode $(stat -c %a /tmp/boot.cfg)"
  rec "$1: attached after the step: $([ -d /sys/class/ubi/ubi1 ] && echo yes || echo no)"
  q ubiattach -m 0
  rec "$1: volumes $(cat /sys/class/ubi/ubi1/volumes_count), volume 0 named $(cat /sys/class/ubi/ubi1_0/name)"
  q mount -t ubifs /dev/ubi1_0 /boot
  same /boot/kernel /in/kernel "$1: kernel"
  same /boot/dtb /in/fdt "$1: device tree"
  rec "$1: volume holds $(ls /boot | tr '\n' ' ')"
}
rebuild "attached and mounted"
q umount /boot
q ubidetach -m 0
rebuild "nothing attached"
[ -z "$bad" ]
