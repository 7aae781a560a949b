# rootcheck's flash phases on the real kernel: a device of origin 1.9 with old
# boot images in its UBI boot volume and NOR partitions is upgraded by the
# static rootcheck of the build ($1) with the real mtd-utils; the new kernel,
# device tree, bootloader and environment must then be in flash, and a second
# run must change nothing. The manifest and images come from
# rootcheck_upgrade.prepare (the system tests' own builder), at /in.
. /etc/mtdbench.sh
bench_flash >/dev/null || { echo "bench_flash failed"; exit 1; }
bench_ubi0 || { echo "bench_ubi0 failed"; exit 1; }
rec() { echo "= $*"; }
fail() { echo "FAIL: $*"; exit 1; }
B=/host$1
[ -f /in/filesystem.db ] || fail "no inputs at /in (rootcheck_upgrade.prepare)"
cd /tmp
cp /in/filesystem.db /tmp/filesystem.db && cp -r /in/old /in/new /in/config.bin /tmp/ || fail "inputs"

# The board identity the manifest's rows are mapped to (the sandbox default).
mount -t tmpfs vornfc /sys/kernel || fail "tmpfs over /sys/kernel"
mkdir -p /sys/kernel/vornfc
for kv in board=3 board_rev=2 board_mod=0 sub_board=7 sub_board_rev=1 sub_board_mod=0; do
  echo "${kv#*=}" > "/sys/kernel/vornfc/${kv%%=*}"
done

bad=
size() { wc -c < "$1" | tr -d ' '; }
q() { "$@" > /tmp/q.log 2>&1 || { cat /tmp/q.log; fail "$*"; }; }

# The installed system: boot volume with the old kernel and device tree,
# old bootloader at 0x400 of u-boot, old environment, a configuration sector.
q ubiformat /dev/mtd0 -y
q ubiattach -m 0
q ubimkvol -s 12MiB -N kernel /dev/ubi1
q mount -t ubifs /dev/ubi1_0 /boot
cp /tmp/old/kernel /boot/kernel && cp /tmp/old/fdt /boot/dtb && sync
q umount /boot
q ubidetach -m 0
q mtd_debug erase /dev/mtd3 0 0xFE000
q mtd_debug write /dev/mtd3 0x400 "$(size /tmp/old/bootloader)" /tmp/old/bootloader
q mtd_debug erase /dev/mtd4 0 0x2000
q mtd_debug write /dev/mtd4 0 "$(size /tmp/old/bootloader_env)" /tmp/old/bootloader_env
q mtd_debug erase /dev/mtd5 0 0x1000
q mtd_debug write /dev/mtd5 0 "$(size /tmp/config.bin)" /tmp/config.bin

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
same() { if cmp -s "$1" "$2"; then rec "same $3"; else rec "DIFFERENT $3"; bad=1; fi; }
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
