# What the erase tools report when the flash refuses an erase (a worn-out
# NAND block); the simulator's "erase-fail" fault mimics it.
. /etc/mtdbench.sh
BENCH_NAND_OPTS="weakblocks=257:1" bench_flash >/dev/null || exit 1   # mtd1 block 1: one erase, then it fails
# flash_erase exits with 0 even when a block fails: the record also tells
# whether the tool reported a failed erase, so that a run with the fault and
# one without it give different records.
run() {
  "$@" >/tmp/x.out 2>&1; r=$?
  tr '\r' '\n' </tmp/x.out | grep -v -e '% complete' -e '^ *$' | sed 's/^/    /'
  if grep -q 'MTD Erase failure' /tmp/x.out; then said="erase failure reported"; else said="no erase failure"; fi
  rec "rc $r, $said: $*"
}
cd /tmp
run flash_erase /dev/mtd1 131072 1
run flash_erase /dev/mtd1 131072 1
run flash_erase /dev/mtd1 0 3
run flash_erase /dev/mtd1 131072 1
rec "bad blocks: $(cat /sys/class/mtd/mtd1/bad_blocks)"
