# What the erase tools report when the flash refuses an erase (a worn-out
# NAND block); the simulator's "erase-fail" fault mimics it.
. /etc/mtdbench.sh
BENCH_NAND_OPTS="weakblocks=257:1" bench_flash >/dev/null || exit 1   # mtd1 block 1: one erase, then it fails
rec() { echo "= $*"; }
run() { "$@" >/tmp/x.out 2>&1; r=$?; tr '\r' '\n' </tmp/x.out | grep -v -e '% complete' -e '^ *$' | sed 's/^/    /'; rec "rc $r: $*"; }
cd /tmp
run flash_erase /dev/mtd1 131072 1
run flash_erase /dev/mtd1 131072 1
run flash_erase /dev/mtd1 0 3
run flash_erase /dev/mtd1 131072 1
rec "bad blocks: $(cat /sys/class/mtd/mtd1/bad_blocks)"
