# rootcheck's flash phases on the real kernel: a device of origin 1.9 with old
# boot images in its UBI boot volume and NOR partitions is upgraded by the
# static rootcheck of the build ($1) with the real mtd-utils; the new kernel,
# device tree, bootloader and environment must then be in flash, and a second
# run must change nothing. The manifest and images come from
# rootcheck_upgrade.prepare (the system tests' own builder), at /in.
. /etc/mtdbench.sh
bench_start
B=/host$1
[ -f /in/filesystem.db ] || fail "no inputs at /in (rootcheck_upgrade.prepare)"
cd /tmp
cp /in/filesystem.db /tmp/filesystem.db && cp -r /in/old /in/new /in/config.bin /tmp/ || fail "inputs"

# The board identity the manifest's rows are mapped to (the sandbox default).
bench_identity || fail "tmpfs over /sys/kernel"
bad=

# The installed system: boot volume with the old kernel and device tree,
# old bootloader at 0x400 of u-boot, old environment, a configuration sector.
bench_boot_volume
cp /tmp/old/kernel /boot/kernel && cp /tmp/old/fdt /boot/dtb && sync
q umount /boot
q ubidetach -m 0
bench_nor /tmp/old/bootloader /tmp/old/bootloader_env /tmp/config.bin

cp "$B/rootcheck/rootcheck" /tmp/rootcheck || fail "no static rootcheck in $1"
logged() { grep -c -F -- "- $1" /tmp/upgrade_log; }
upgrade() {
  rm -f /tmp/upgrade_log
  /tmp/rootcheck /tmp/filesystem.db; status=$?; rec "$1 run: status $status"
  [ "$status" = 0 ] || bad=1
  sed 's/^/    /' /tmp/upgrade_log | grep -v -e ' SELECT ' | tail -80
  for m in "Update required for kernel" "Updated kernel" "Update required for DTB/FDT" \
           "Updated DTB/FDT" "Update required for bootloader" "Successfully wrote new bootloader" \
           "Failed multiple times to write bootloader" "Unable to validate" "CreateUBIFS:"; do
    rec "$1 run: $(logged "$m") x $m"
  done
}
check_flash() {
  # what the flash holds after a fresh attach, not what a mount still caches
  umount /boot 2>/dev/null; q ubidetach -m 0
  q ubiattach -m 0
  q mount -t ubifs /dev/ubi1_0 /boot
  same /boot/kernel /tmp/new/kernel "$1: kernel in the boot volume"
  same /boot/dtb /tmp/new/fdt "$1: device tree in the boot volume"
  rec "$1: boot volume holds $(ls /boot | tr '\n' ' ')"
  q umount /boot
  q ubidetach -m 0
  q mtd_debug read /dev/mtd3 0 0xFE000 /tmp/mtd3
  head -c 1024 /tmp/mtd3 | tr -d '\377' | wc -c | sed "s/^/= $1: non-erased bytes before the bootloader: /"
  tail -c +1025 /tmp/mtd3 | head -c "$(size /tmp/new/bootloader)" > /tmp/bl
  same /tmp/bl /tmp/new/bootloader "$1: bootloader at 0x400"
  q mtd_debug read /dev/mtd4 0 0x2000 /tmp/mtd4
  head -c "$(size /tmp/new/bootloader_env)" /tmp/mtd4 > /tmp/env
  same /tmp/env /tmp/new/bootloader_env "$1: environment at 0"
  q mtd_debug read /dev/mtd5 0 "$(size /tmp/config.bin)" /tmp/cfg
  same /tmp/cfg /tmp/config.bin "$1: configuration sector"
  md5sum /tmp/mtd3 /tmp/mtd4 | cut -d' ' -f1 > "/tmp/sums.$1"
}

upgrade first
check_flash "after the first run"
upgrade second
check_flash "after the second run"
if cmp -s "/tmp/sums.after the first run" "/tmp/sums.after the second run"; then
  rec "second run left the NOR partitions as they were"
else
  rec "second run CHANGED the NOR partitions"; bad=1
fi
[ -z "$bad" ]
