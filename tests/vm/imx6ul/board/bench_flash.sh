# What an upgrade costs the flash, and the armhf validator's speed and memory
# against busybox in the same guest (bench/board.py reads the records).
# The device root is a UBIFS volume on the simulated NAND (ubi0:rootfs on mtd2,
# a 256 MiB chip) mounted at /r; the validator runs chrooted there, so that
# the guest's own "/" (a RAM file system) adds no flash writes. Three runs on
# one device: the fresh install (the system alone on the root), the no-op run,
# and, after the older release's versions of a tenth of the files are laid
# over the tree, the 10 %-changed upgrade. Around each run the flash's own
# counters are read:
#   erased PEBs   UBI's erase counters of ubi0 (debugfs
#                 detailed_erase_block_info, one counter a PEB, summed), and
#                 MTD's erase calls on mtd2's range (a kprobe on nand_erase)
#   bytes written MTD's writes on mtd2's range (a kprobe on nand_write_oob: the
#                 6.1 kernel counts no written bytes itself; MTD's sysfs has
#                 only ECC and bad-block counts, and nandsim's wear report
#                 needs CONFIG_MTD_PARTITIONED_MASTER, which Debian leaves off)
#   stored bytes  UBIFS's own live-node total (debugfs dump_lstats: total_used)
# The size of the change as UBIFS stores it is the growth of total_used when a
# plain copy of the changed files (their new content, compressed as the
# validator's copies are) goes onto the same UBIFS; that copy's writes are
# recorded too. Baselines in the same guest: busybox sha1sum -c over the
# installed tree, busybox xz -dc of every blob of the manifest, and busybox
# tar -x of the whole tree onto the same UBIFS with sync (what writing costs).
#   $1: the host's clock   /in: release.py --bench's output, prog/ the programs
#   $2: "stacks": also the kernel stacks of the writes and erases of each run,
#       one histogram a run in /out/stacks-NAME (which writes a figure holds)
. /etc/mtdbench.sh
. /etc/device.sh
[ -n "${1:-}" ] && date -s "@$1" >/dev/null
STACKS=${2:-}
I=/in P=/in/prog O=/out R=/r D=/sys/kernel/debug T=/sys/kernel/tracing
fail() { echo "FAIL: $*"; echo "failed $*" >> $O/records; exit 1; }
BENCH_NAND_ID=0x20,0xaa,0x00,0x15 bench_flash >/dev/null || fail "bench_flash"
mount -t debugfs debugfs $D 2>/dev/null
mount -t tracefs tracefs $T 2>/dev/null
[ -e $T/kprobe_events ] || fail "no kprobe events"
: > $O/records
rec() { echo "$*" >> $O/records; }

# mtd2's place on the chip: MTD's writes and erases are counted there only
lo=$(cat /sys/class/mtd/mtd2/offset) size=$(cat /sys/class/mtd/mtd2/size)
hi=$((lo + size))
rec "mtd2 offset $lo size $size"
# nand_write_oob(mtd, loff_t to, ops): to in r2 (low word), ops on the stack,
# ops->len at +4; nand_erase(mtd, instr): instr->addr at +0, ->len at +8.
echo "p:vorn/write nand_write_oob to=%r2:u32 tohi=%r3:u32 len=+4(\$stack0):u32" > $T/kprobe_events ||
  fail "kprobe nand_write_oob"
echo "p:vorn/erase nand_erase addr=+0(%r1):u32 len=+8(%r1):u32 addrhi=+4(%r1):u32" >> $T/kprobe_events ||
  fail "kprobe nand_erase"
echo "hist:keys=tohi:vals=hitcount,len if to >= $lo && to < $hi" > $T/events/vorn/write/trigger || fail "hist write"
echo "hist:keys=addrhi:vals=hitcount,len if addr >= $lo && addr < $hi" > $T/events/vorn/erase/trigger || fail "hist erase"
WSTACK="hist:keys=stacktrace:vals=hitcount,len:sort=len.descending if to >= $lo && to < $hi"
ESTACK="hist:keys=stacktrace:vals=hitcount:sort=hitcount.descending if addr >= $lo && addr < $hi"
if [ "$STACKS" = stacks ]; then
  # an optimized probe's trampoline ends the unwinder's walk: breakpoints instead
  echo 0 > /proc/sys/debug/kprobes-optimization
  echo "$WSTACK" >> $T/events/vorn/write/trigger || fail "stack histogram"
  echo "$ESTACK" >> $T/events/vorn/erase/trigger || fail "stack histogram"
fi
echo 1 > $T/events/vorn/enable
hist_sum() {   # hist_sum EVENT FIELD: the sum over the histogram's buckets
  awk -v f="$2:" '{ for (i = 1; i < NF; i++) if ($i == f) s += $(i + 1) } END { print s + 0 }' $T/events/vorn/$1/hist
}
ec_sum() { awk 'NR > 1 { s += $2 } END { print s + 0 }' $D/ubi/ubi0/detailed_erase_block_info; }
# (dump_lprops prints a line a LEB after the totals: bench/board.py boots
# with log_buf_len=4M so that the totals stay in the kernel's log)
total_used() {
  dmesg -c > /dev/null
  echo 1 > $D/ubifs/ubi0_0/dump_lprops
  dmesg | sed -n 's/.*total_used \([0-9]*\),.*/\1/p' | head -n 1
}
# Everything the kernel still holds reaches the flash, and UBI's background
# erasures are done (its erase counters stand still).
settle() {
  sync
  a=$(ec_sum) n=0
  while [ $n -lt 30 ]; do usleep 500000; sync; b=$(ec_sum); [ "$b" = "$a" ] && break; a=$b n=$((n + 1)); done
}
snapshot() {   # snapshot NAME: the counters now
  settle
  if [ "$STACKS" = stacks ]; then   # the stacks since the last snapshot
    { echo "== writes"; cat $T/events/vorn/write/hist; echo "== erases"; cat $T/events/vorn/erase/hist; } \
      > $O/stacks-$1
    echo "${WSTACK%% if *}:clear if ${WSTACK#* if }" >> $T/events/vorn/write/trigger
    echo "${ESTACK%% if *}:clear if ${ESTACK#* if }" >> $T/events/vorn/erase/trigger
  fi
  rec "counters $1 write_bytes $(hist_sum write len) write_calls $(hist_sum write hitcount)" \
    "erase_calls $(hist_sum erase hitcount) erase_bytes $(hist_sum erase len) ubi_ec $(ec_sum)" \
    "total_used $(total_used)"
}

# -- the device as the older release left it, without the tree -----------------
device_root $R
echo 1.9.6.0 > $R/etc/vorn_version
mkdir -p $R/var/log $R/proc $R/sys $R/dev $R/tmp $R/boot
cp $P/rootcheck $R/usr/bin/rootcheck-bench
device_standins $R $P
cp $P/fwinstall $R/usr/bin/fwinstall || fail "fwinstall"
printf '#!/bin/sh\nwhile :; do sleep 1; done\n' > $R/usr/lib/standins/wdprog && chmod 755 $R/usr/lib/standins/wdprog
q mtd_debug erase /dev/mtd5 0 0x1000
q mtd_debug write /dev/mtd5 0 "$(wc -c < $I/config.bin)" $I/config.bin
bench_boot_volume
echo kernel > /boot/kernel && echo dtb > /boot/dtb && sync
q umount /boot; q ubidetach -m 0
mount -t proc proc $R/proc && mount -t sysfs sysfs $R/sys && mount -o bind /dev $R/dev &&
  mount -t tmpfs tmpfs $R/tmp && bench_identity $R || fail "device mounts"
cp $I/filesystem.db $R/tmp/bench.db
rec "device-df $(df -k $R | tail -n 1)"

# The validator as fwinstall starts it: /tmp/rootcheck /tmp/filesystem.db.
# Its copies live in /tmp (a RAM disk on the device), so they cost no flash.
# (memory runs, stacks mode) the validator's resident set, its anonymous and file-backed
# parts, at each new peak: shell built-ins only, so that the one core
# polling costs little
memory_watch() {
  peak=0
  while :; do
    for p in /proc/[0-9]*; do
      [ "$(readlink $p/exe 2>/dev/null)" = $R/tmp/rootcheck ] || continue
      hwm=0 line=
      while read -r k v unit; do
        case $k in VmHWM:) hwm=$v ;; VmRSS:|RssAnon:|RssFile:|VmData:) line="$line $k $v" ;; esac
      done < $p/status 2>/dev/null
      [ "$hwm" -gt "$peak" ] && { peak=$hwm; echo "VmHWM: $hwm$line"; }
    done
    usleep 20000
  done
}
validator() {   # validator NAME
  cp $R/usr/bin/rootcheck-bench $R/tmp/rootcheck && cp $R/tmp/bench.db $R/tmp/filesystem.db
  rm -f $R/tmp/upgrade_log
  snapshot "$1-before"
  t0=$(cut -d' ' -f1 /proc/uptime)
  watch=${WATCH:-$STACKS}
  [ -n "$watch" ] && { memory_watch > $O/$1.memory & watcher=$!; }
  chroot $R /bin/busybox time -v /tmp/rootcheck /tmp/filesystem.db > $O/$1.out 2> $O/$1.time
  status=$?
  [ -n "$watch" ] && { kill $watcher; wait $watcher 2>/dev/null; }
  t1=$(cut -d' ' -f1 /proc/uptime)
  snapshot "$1-after"
  rec "run $1 status $status seconds $(awk "BEGIN { print $t1 - $t0 }")" \
    "max_rss_kib $(sed -n 's/.*Maximum resident set size (kbytes): //p' $O/$1.time)" \
    "log_lines $(grep -c '' $R/tmp/upgrade_log) own_peak_kib $(tail -n 1 $O/$1.memory 2>/dev/null | cut -d' ' -f2)"
  cp $R/tmp/upgrade_log $O/$1.log
  rm -f $R/tmp/rootcheck $R/tmp/filesystem.db $R/tmp/upgrade_log
  bench_stamp "$1: status $status"
}
timed() {   # timed NAME COMMAND...: seconds of a baseline, run in the device's root
  name=$1; shift
  t0=$(cut -d' ' -f1 /proc/uptime)
  chroot $R "$@" > /tmp/baseline.out 2>&1
  status=$?
  t1=$(cut -d' ' -f1 /proc/uptime)
  rec "baseline $name status $status seconds $(awk "BEGIN { print $t1 - $t0 }")"
}


validator fresh
cp $I/sums $R/tmp/sums
# the baselines read the same page cache the validator's runs read
for i in 1 2 3; do
  timed sha1sum-$i /bin/busybox sha1sum -c -s /tmp/sums
done
tail -n 3 /tmp/baseline.out
mkdir -p $R/tmp/blobs && cp $I/blobs/* $R/tmp/blobs/
for i in 1 2 3; do
  timed xz-$i /bin/busybox sh -c 'for f in /tmp/blobs/*.xz; do /bin/busybox xz -dc "$f"; done > /dev/null'
done
rm -rf $R/tmp/blobs
# what writing the tree costs this UBIFS (compression in the kernel, UBI, the
# simulated NAND): tar -x of the whole tree and sync, into a folder of its own
cp $I/tree.tar $R/tmp/tree.tar
for i in 1 2 3; do
  mkdir -p $R/var/bench-write
  timed write-$i /bin/busybox sh -c '/bin/busybox tar -xf /tmp/tree.tar -C /var/bench-write && /bin/busybox sync'
  rm -rf $R/var/bench-write; sync
done
rm -f $R/tmp/tree.tar
validator noop
validator noop2
validator noop3

# -- the 10 %-changed upgrade -----------------------------------------------------
q tar -xpf $I/older.tar -C $R
validator changed
# the same change written as a plain copy: its stored size and its writes
mkdir -p $R/var/bench-copy
snapshot copy-before
q tar -xpf $I/changed.tar -C $R/var/bench-copy
snapshot copy-after
rm -rf $R/var/bench-copy
chroot $R /bin/busybox sha1sum -c -s /tmp/sums; rec "sums-after status $?"

# -- a whole upgrade that changes nothing: fwinstall with the package --------------
# Its peak resident set is polled from /proc (VmHWM, the rootcheck it starts not
# included); fwinstall's upgrade log, moved to /var/log at its end, is part of
# what it writes.
mkdir -p $R/tmp/ramdisk
cp $I/ud-vorn-bench $R/tmp/ramdisk/ud-vorn-bench && cp $R/usr/lib/standins/wdprog $R/tmp/wdprog
snapshot upgrade-before
t0=$(cut -d' ' -f1 /proc/uptime)
chroot $R /usr/lib/standins/session /usr/bin/fwinstall /tmp/wdprog > $O/upgrade.out 2>&1 & runner=$!
hwm=0
while kill -0 $runner 2>/dev/null; do
  for pid in $(pidof fwinstall); do
    v=$(awk '/^VmHWM:/ { print $2 }' /proc/$pid/status 2>/dev/null)
    [ -n "$v" ] && [ "$v" -gt $hwm ] && hwm=$v
  done
  usleep 50000
done
wait $runner
status=$(cat $R/var/lib/standins/exit-status 2>/dev/null || echo none)
t1=$(cut -d' ' -f1 /proc/uptime)
snapshot upgrade-after
rec "run upgrade status $status seconds $(awk "BEGIN { print $t1 - $t0 }") max_rss_kib $hwm" \
  "outcome $(grep -o 'Successful firmware upgrade\|Unsuccessful firmware upgrade' $R/var/log/upgrade_log | tail -n 1 | tr ' ' _)"
cp $R/var/log/upgrade_log $O/upgrade.log

# -- the validator's own peak memory ------------------------------------------------
# busybox time -v gives the largest process of the run's whole tree (the shell
# commands it starts included); the validator's own peak comes from polling,
# which takes the one core from the timed runs above: these runs repeat the
# three kinds with the poller on (the fresh one after the tree's files are
# removed again).
sed 's/^[0-9a-f]*  //' $I/sums | sed "s|^|$R|" | xargs rm -f
WATCH=1 validator fresh-memory
WATCH=1 validator noop-memory
q tar -xpf $I/older.tar -C $R
WATCH=1 validator changed-memory
rec "done"
