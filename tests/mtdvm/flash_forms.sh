# The MTD and UBI command forms the upgrader runs, with the corner cases it
# can meet, printed as records ("= ...") that must read the same on the real
# kernel (mtdvm) and in the sandbox's flash simulator. Other lines are
# diagnostics only.
#   mtdvm:   run.sh tests/mtdvm/flash_forms.sh
#   sandbox: tests/system/test_flash_sim.py runs it inside a flash device
if [ -f /etc/mtdbench.sh ]; then
  . /etc/mtdbench.sh
  bench_start
fi
# Its own helpers, not mtdbench.sh's: the sandbox runs this script too.
rec() { echo "= $*"; }
# run CMD...: the command's exit status as a record, its output as diagnostics
run() { "$@" >/tmp/forms.out 2>&1; r=$?; tr '\r' '\n' </tmp/forms.out | grep -v -e '% complete' -e '^ *$' | sed 's/^/    /'; rec "rc $r: $*"; }
size() { wc -c <"$1" | tr -d ' '; }
hexat() { od -An -tx1 -j "$2" -N "${3:-4}" "$1" | tr -s ' ' | sed 's/^ //;s/ $//'; }
same() { if cmp -s "$1" "$2"; then rec "same $3"; else rec "DIFFERENT $3"; fi; }
# read_back LENGTH OFFSET WHAT: nanddump of mtd1 without OOB, the length it gave
read_back() { run nanddump -f dump --omitoob -l "$1" -s "$2" /dev/mtd1; rec "$3: length $(size dump 2>/dev/null)"; }
cd /tmp

echo "## sysfs"
for n in 0 1 3 4 5; do
  d=/sys/class/mtd/mtd$n
  rec "mtd$n name=$(cat $d/name) type=$(cat $d/type) size=$(cat $d/size) erasesize=$(cat $d/erasesize) writesize=$(cat $d/writesize) oobsize=$(cat $d/oobsize) subpagesize=$(cat $d/subpagesize)"
done
rec "ubi version $(cat /sys/class/ubi/version)"

echo "## NAND: flash_erase, nandwrite -p -m -s, nanddump --omitoob (mtd1)"
dd if=/dev/urandom of=img70001 bs=70001 count=1 2>/dev/null
run flash_erase /dev/mtd1 0 8
run nandwrite -p -m -s 0 /dev/mtd1 img70001
run nanddump -f dump --omitoob -l 70001 -s 0 /dev/mtd1
rec "dump length $(size dump)"
head -c 70001 dump > dump.cut; same img70001 dump.cut "70001-byte image read back"
rec "dump padding $(hexat dump 70001 4)"
read_back 2048 2048 "one page from 2048"
read_back 1 0 "one byte"
read_back 4096 1044480 "past the end"
read_back 4096 1046528 "2048 bytes past the end"
read_back 2048 1179648 "start past the end"
run nanddump -f dump --omitoob -l 2048 -s 1000 /dev/mtd1
run nanddump -f dump --omitoob -l 2048 -s 1048576 /dev/mtd1
# a second image at a block boundary, then re-programming written pages
run flash_erase /dev/mtd1 262144 2
run nandwrite -p -m -s 262144 /dev/mtd1 img70001
run nanddump -f dump --omitoob -l 70001 -s 262144 /dev/mtd1
head -c 70001 dump > dump.cut; same img70001 dump.cut "image at 262144 read back"
printf '\017\017\017\017' > p0f; printf '\074\074\074\074' > p3c
run flash_erase /dev/mtd1 524288 1
run nandwrite -p -m -s 524288 /dev/mtd1 p0f
run nandwrite -p -m -s 524288 /dev/mtd1 p3c
nanddump -f dump --omitoob -l 4 -s 524288 /dev/mtd1 >/dev/null 2>&1
rec "NAND page programmed 0f then 3c: $(hexat dump 0 4)"
run flash_erase /dev/mtd1 524288 1
nanddump -f dump --omitoob -l 4 -s 524288 /dev/mtd1 >/dev/null 2>&1
rec "after erase: $(hexat dump 0 4)"
# errors
run flash_erase /dev/mtd1 1000 1
run nandwrite -p -m -s 0 /dev/mtd1 p0f
run flash_erase /dev/mtd1 0 9
nanddump -f dump --omitoob -l 4 -s 0 /dev/mtd1 >/dev/null 2>&1
rec "block 0 after flash_erase of 9 blocks of 8: $(hexat dump 0 4)"
run flash_erase /dev/mtd1 1048576 1
run flash_erase /dev/mtd1 917504 0
run nandwrite -p -m -s 1000 /dev/mtd1 p0f
dd if=/dev/urandom of=img2m bs=1024 count=1100 2>/dev/null
run nandwrite -p -m -s 0 /dev/mtd1 img2m
: > empty
run nandwrite -p -m -s 0 /dev/mtd1 empty
run nandwrite -p -m -s 0 /dev/mtd1 /tmp/no-such-file
run nanddump -f dump --omitoob -l 10 -s 0 /dev/mtd9

echo "## NOR: mtd_debug erase / write / read (mtd3, mtd4, mtd5)"
dd if=/dev/urandom of=env bs=8192 count=1 2>/dev/null
run mtd_debug erase /dev/mtd4 0 8192
run mtd_debug write /dev/mtd4 0 8192 env
run mtd_debug read /dev/mtd4 0 8192 env.out
same env env.out "environment read back"
dd if=/dev/urandom of=uboot bs=1024 count=600 2>/dev/null
run mtd_debug erase /dev/mtd3 0 1040384
run mtd_debug write /dev/mtd3 1024 614400 uboot
run mtd_debug read /dev/mtd3 1024 614400 uboot.out
same uboot uboot.out "bootloader at 1024 read back"
run mtd_debug read /dev/mtd3 0 1024 head.out
rec "first 1024 bytes left erased: $(od -An -tx1 head.out | tr -s ' \n' '  ' | tr ' ' '\n' | sort -u | tr '\n' ' ')"
run mtd_debug read /dev/mtd3 0 1040384 whole.out
rec "whole partition read: length $(size whole.out)"
printf '\017\017\017\017' > a; printf '\074\074\074\074' > b
run mtd_debug erase /dev/mtd5 0 4096
run mtd_debug write /dev/mtd5 0 4 a
run mtd_debug write /dev/mtd5 0 4 b
mtd_debug read /dev/mtd5 0 4 r >/dev/null 2>&1
rec "NOR programmed 0f then 3c: $(hexat r 0 4)"
run mtd_debug erase /dev/mtd5 0 4096
mtd_debug read /dev/mtd5 0 8 r >/dev/null 2>&1
rec "after erase: $(hexat r 0 8)"
run mtd_debug read /dev/mtd5 0 1024 cfg.out
rec "1024-byte read: length $(size cfg.out)"
# errors and edges
run mtd_debug erase /dev/mtd5 0 2048
run mtd_debug erase /dev/mtd5 100 4096
run mtd_debug erase /dev/mtd4 0 16384
run mtd_debug erase /dev/mtd4 0 0
run mtd_debug write /dev/mtd4 0 8192 a
run mtd_debug write /dev/mtd4 4096 8192 env
run mtd_debug write /dev/mtd4 0 4 /tmp/no-such-file
run mtd_debug read /dev/mtd4 4096 8192 r
rec "read past the end: length $(size r)"
run mtd_debug read /dev/mtd4 8192 16 r
run mtd_debug read /dev/mtd9 0 16 r
run mtd_debug write /dev/mtd4 0 0 a
run flash_erase /dev/mtd4 0 2
run mtd_debug read /dev/mtd4 0 8 r
rec "NOR after flash_erase: $(hexat r 0 8)"

echo "## UBI: boot volume on mtd0"
run ubimkvol -s 12MiB -N kernel /dev/ubi1
run ubiattach -m 7
run ubiformat /dev/mtd9 -y
run ubiattach -m 0
rec "volumes_count $(cat /sys/class/ubi/ubi1/volumes_count 2>&1)"
rec "ubi1 eraseblock_size=$(cat /sys/class/ubi/ubi1/eraseblock_size) min_io_size=$(cat /sys/class/ubi/ubi1/min_io_size) total=$(cat /sys/class/ubi/ubi1/total_eraseblocks) avail=$(cat /sys/class/ubi/ubi1/avail_eraseblocks) mtd_num=$(cat /sys/class/ubi/ubi1/mtd_num)"
run ubiattach -m 0
run ubiformat /dev/mtd0 -y
run mount -t ubifs /dev/ubi1_0 /boot
run ubimkvol -s 12MiB -N kernel /dev/ubi1
rec "volumes_count $(cat /sys/class/ubi/ubi1/volumes_count)"
rec "ubi1_0 name=$(cat /sys/class/ubi/ubi1_0/name) type=$(cat /sys/class/ubi/ubi1_0/type) reserved_ebs=$(cat /sys/class/ubi/ubi1_0/reserved_ebs) data_bytes=$(cat /sys/class/ubi/ubi1_0/data_bytes) avail=$(cat /sys/class/ubi/ubi1/avail_eraseblocks)"
rec "/dev/ubi1_0 is a character device: $([ -c /dev/ubi1_0 ] && echo yes || echo no)"
run ubimkvol -s 12MiB -N kernel /dev/ubi1
run ubimkvol -s 64MiB -N big /dev/ubi1
run mount -t ubifs /dev/ubi1_0 /boot/
rec "empty volume mounted: $(ls -A /boot | wc -l) entries"
run mount -t ubifs /dev/ubi1_0 /boot
df /boot | sed 's/^/    /'
for kib in 9216 10240; do
  if dd if=/dev/urandom of=/boot/fill bs=1024 count=$kib 2>/dev/null && sync; then rec "$kib KiB file fits"; else rec "$kib KiB file: no room"; fi
  rm -f /boot/fill; sync
done
dd if=/dev/urandom of=/boot/kernel bs=1024 count=3000 2>/dev/null
cp img70001 /boot/dtb
cp /boot/kernel kernel.copy
sync
run ubidetach -m 0
run umount /boot
rec "after umount: $(ls -A /boot | wc -l) entries"
run umount /boot
run ubidetach -m 0
run ubidetach -m 0
rec "ubi1 after detach: $([ -d /sys/class/ubi/ubi1 ] && echo present || echo absent)"
run mount -t ubifs /dev/ubi1_0 /boot
run ubiattach -m 0
rec "volumes_count $(cat /sys/class/ubi/ubi1/volumes_count)"
run mount -t ubifs /dev/ubi1_0 /boot/
same kernel.copy /boot/kernel "kernel survives detach and attach"
same img70001 /boot/dtb "dtb survives detach and attach"
run umount /boot
run ubidetach -m 0

echo "## UBI: rebuilt boot volume (mkfs.ubifs, ubinize, ubiformat -f)"
rm -rf /tmp/boot; mkdir /tmp/boot
dd if=/dev/urandom of=/tmp/boot/kernel bs=1024 count=4000 2>/dev/null
cp img70001 /tmp/boot/dtb
run mkfs.ubifs -r /tmp/boot/ -m 2048 -e 126976 -c 100 -o /tmp/boot.ubifs
printf '[boot-volume]\nmode=ubi\nimage=/tmp/boot.ubifs\nvol_id=0\nvol_size=12MiB\nvol_type=dynamic\nvol_name=kernel\n' > /tmp/boot.cfg
run ubinize -p 128KiB -m 2048 -s 2048 -o /tmp/boot.ubi /tmp/boot.cfg
rec "ubinize output is whole eraseblocks: $(( $(size /tmp/boot.ubi) % 131072 == 0 ))"
run ubiformat /dev/mtd0 -y -f /tmp/boot.ubi
run ubiattach -m 0
rec "volumes_count $(cat /sys/class/ubi/ubi1/volumes_count)"
rec "ubi1_0 name=$(cat /sys/class/ubi/ubi1_0/name) type=$(cat /sys/class/ubi/ubi1_0/type) reserved_ebs=$(cat /sys/class/ubi/ubi1_0/reserved_ebs)"
run mount -t ubifs /dev/ubi1_0 /boot
same /tmp/boot/kernel /boot/kernel "kernel from the image"
same /tmp/boot/dtb /boot/dtb "dtb from the image"
rec "files in the volume: $(ls /boot | tr '\n' ' ')"
run ubiformat /dev/mtd0 -y -f /tmp/boot.ubi
run umount /boot
run ubidetach -m 0
# errors of the image tools
head -c 100000 /tmp/boot.ubi > /tmp/short.ubi
run ubiformat /dev/mtd0 -y -f /tmp/short.ubi
run ubiformat /dev/mtd0 -y -f /tmp/no-such-file
dd if=/dev/urandom of=/tmp/boot/big bs=1024 count=13000 2>/dev/null
run mkfs.ubifs -r /tmp/boot/ -m 2048 -e 126976 -c 100 -o /tmp/big.ubifs
run mkfs.ubifs -r /tmp/no-such-dir/ -m 2048 -e 126976 -c 100 -o /tmp/big.ubifs
rm /tmp/boot/big
printf '[boot-volume]\nmode=ubi\nimage=/tmp/boot.ubifs\nvol_id=0\nvol_size=1MiB\nvol_type=dynamic\nvol_name=kernel\n' > /tmp/small.cfg
run ubinize -p 128KiB -m 2048 -s 2048 -o /tmp/small.ubi /tmp/small.cfg
printf '[boot-volume]\nmode=ubi\nimage=/tmp/missing.ubifs\nvol_id=0\nvol_size=12MiB\nvol_type=dynamic\nvol_name=kernel\n' > /tmp/missing.cfg
run ubinize -p 128KiB -m 2048 -s 2048 -o /tmp/missing.ubi /tmp/missing.cfg
# a volume that holds no UBIFS
printf '[boot-volume]\nmode=ubi\nimage=/tmp/img70001\nvol_id=0\nvol_size=12MiB\nvol_type=dynamic\nvol_name=kernel\n' > /tmp/raw.cfg
run ubinize -p 128KiB -m 2048 -s 2048 -o /tmp/raw.ubi /tmp/raw.cfg
run ubiformat /dev/mtd0 -y -f /tmp/raw.ubi
run ubiattach -m 0
run mount -t ubifs /dev/ubi1_0 /boot
run ubidetach -m 0
# a kernel partition that holds no UBI
run flash_erase /dev/mtd0 0 0
run nandwrite -p -m -s 0 /dev/mtd0 img70001
run ubiattach -m 0
rec "ubi1 after a failed attach: $([ -d /sys/class/ubi/ubi1 ] && echo present || echo absent)"
run ubiformat /dev/mtd0 -y
run ubiattach -m 0
rec "volumes_count $(cat /sys/class/ubi/ubi1/volumes_count)"
run ubidetach -m 0
echo "## done"
