# The whole signed upgrade cut short on the board, "/" on UBIFS, then run
# again: the next run must converge (judge.py judges the records). The
# device root is a UBIFS volume on the simulated NAND (ubi0:rootfs, a
# 256 MiB chip), mounted at /r; the product runs chrooted there, so that its
# "/" is that UBIFS. A point is the number of upgrade log lines written
# before the cut. Two kinds of cut:
#   ubi    the device's processes are stopped at the point, UBI's power-cut
#          emulation is armed on the root's and the boot volume's UBI devices
#          (tst_emulate_power_cut: the second header write fails and the
#          device turns read-only for good) and the kernel flushes what it
#          holds; what reached the NAND before the cut is all there is. When
#          the flush needs no new eraseblock the cut does not happen: the
#          point counts as a kill.
#   ubifs  UBIFS's own power-cut emulation (debugfs tst_recovery) is switched
#          on at the point: it cuts at a random later write (within a minute
#          or 10000 writes, corrupting the write it cuts); a run that ends
#          first was not cut.
# After the cut: every process of the device is killed, its mounts go, both
# UBI devices are detached (a reboot: /tmp, a RAM disk, starts empty), the
# root is attached and mounted again (UBIFS recovery), and fwinstall runs
# again with the package put back into /tmp/ramdisk.
#   $1: the host's clock   $2: kind (ubi|ubifs)   $3...: points
#   (kind "reference": one whole run, its number of log lines into /out/pc-total;
#    kind "enospc": the points are margins in KiB, see below)
. /etc/mtdbench.sh
. /etc/device.sh
[ -n "${1:-}" ] && date -s "@$1" >/dev/null
KIND=$2; shift 2
I=/in P=/in/prog O=/out R=/r
bench_flash >/dev/null || fail "bench_flash"
mkdir -p /dbg && mount -t debugfs debugfs /dbg || fail "debugfs"
mkdir -p $R

members() { for p in /proc/[0-9]*; do [ "$(readlink $p/root 2>/dev/null)" = $R ] && echo ${p#/proc/}; done; }

boot() {   # the device's mounts and board identity, as at every boot
  q ubiattach -m 2 -d 0
  q mount -t ubifs ubi0:rootfs $R
  mkdir -p $R/proc $R/sys $R/dev $R/tmp $R/boot
  mount -t proc proc $R/proc && mount -t sysfs sysfs $R/sys && mount -o bind /dev $R/dev &&
    mount -t tmpfs tmpfs $R/tmp && bench_identity $R || fail "device mounts"
  mkdir -p $R/tmp/ramdisk
}

down() {   # power off: every process of the device, its mounts, both UBI devices
  for p in $(members); do kill -9 $p 2>/dev/null; done
  i=0; while [ -n "$(members)" ] && [ $i -lt 100 ]; do usleep 100000; i=$((i+1)); done
  for m in $(awk -v r=$R '$2 == r || index($2, r "/") == 1 { print $2 }' /proc/mounts | sort -r); do
    umount $m 2>/dev/null || umount -l $m
  done
  ubidetach -m 0 >/dev/null 2>&1; ubidetach -m 2 >/dev/null 2>&1
  if [ -e /dev/ubi0 ]; then fail "ubi0 still attached"; fi
}

fresh_device() {   # the older release's device: system, older tree, flash
  device_root $R
  q tar -xpf $I/old.tar -C $R
  echo 1.9.6.0 > $R/etc/vorn_version
  mkdir -p $R/var/log $R/etc/vorn/package-keys
  cp $I/release.pem $R/etc/vorn/package-keys/release.pem
  device_standins $R $P
  cp $P/fwinstall $R/usr/bin/fwinstall && cp $P/rootcheck $R/usr/bin/rootcheck-verify
  printf '#!/bin/sh\nwhile :; do sleep 1; done\n' > $R/usr/lib/standins/wdprog && chmod 755 $R/usr/lib/standins/wdprog
  sync; umount $R; q ubidetach -m 2
  bench_boot_volume
  cp $I/images/old/kernel /boot/kernel && cp $I/images/old/fdt /boot/dtb && sync
  q umount /boot; q ubidetach -m 0
  bench_nor $I/images/old/bootloader $I/images/old/bootloader_env $I/config.bin
  boot
}

plant() {   # the device's watchdog program here only runs; the SoC's watchdog stays out of these runs
  cp $I/ud-vorn-2.0.0.0 $R/tmp/ramdisk/ud-vorn-2.0.0.0
  cp $R/usr/lib/standins/wdprog $R/tmp/wdprog
}

run_in_device() { chroot $R /usr/lib/standins/session /usr/bin/fwinstall /tmp/wdprog; }

record_state() {
  device_tree $R < ${PATHS:-$I/paths}
  device_boot_state $R
  cp ${DB:-$I/filesystem.db} $R/tmp/verify.db
  chroot $R /usr/bin/rootcheck-verify --verify /tmp/verify.db > /tmp/verify.out 2>&1
  echo "verify-status $?"
  rm -f $R/tmp/verify.db
  q umount $R/boot
  q ubidetach -m 0
  device_nor_state $I
  rm -f /tmp/mtd3 /tmp/mtd4 /tmp/mtd5
}

# The line count in the shell itself: a child process per poll would let the
# run get far past the point on the board's one core.
count_lines() {
  N=0
  [ -f $R/tmp/upgrade_log ] || return 0
  while IFS= read -r l; do N=$((N + 1)); done < $R/tmp/upgrade_log
}
cuts() { dmesg | grep -c -e 'emulating a power cut' -e 'Power cut emulated'; }

if [ "$KIND" = reference ]; then   # the number of log lines of a whole run without a cut
  fresh_device; plant; run_in_device > /tmp/run.out 2>&1
  echo "total $(grep -c '' $R/var/log/upgrade_log)" > $O/pc-total
  down; exit 0
fi
if [ "$KIND" = enospc ]; then
  # A root that fills up behind the validator's back: statfs, which the
  # validator's space checks read, promised room, yet the extraction meets
  # ENOSPC. The release is many small files (release.py's small/), the last
  # of them, and larger files after them, replacing older versions. The run
  # must fail and say so, and leave every entry with its old or its new
  # content; after a reboot with room again, the next run must converge.
  # fwinstall itself wants 50 MiB free, so the root can only fill once the
  # validator runs, in two steps:
  #   1. A stand-in for mtd_debug holds the validator at its first read of
  #      the configuration sector, just before it measures the free space;
  #      the root is filled until statfs shows what its space check asks for
  #      (1.2 times the bytes of the missing and growing files) and MARGIN KiB
  #      more, and the stand-in lets it go on. (On UBIFS statfs is an
  #      estimate, and here a cautious one: the whole release still fits.)
  #   2. When the first copy of the extraction appears, after the pass has
  #      measured the free space once more, the validator is stopped, the
  #      root is filled until UBIFS refuses to take more, SPARE KiB are given
  #      back, and the validator goes on.
  PATHS=$I/small/paths DB=$I/small/filesystem.db SPARE=192
  avail() { df -k $R | awk 'NR == 2 { print $4 }'; }
  # The filler is stored uncompressed (no compression flag), as random data
  # would be, without the cost of making random data on the board.
  # (touch, not a redirection: the shell would end on a redirection that fails)
  filler() { touch $1 && chattr -c $1 || fail "filler $1"; }
  # Each step writes at most 90 % of what is left above the target, so the
  # estimate never falls below it: a few steps from 190 MiB down to 32 KiB.
  fill_to() {
    mkdir -p $R/var/filler && chattr -c $R/var/filler || fail "filler folder"
    n=0
    while gap=$(( $(avail) - $1 )); [ $gap -gt 32 ] && [ $n -lt 60 ]; do
      filler $R/var/filler/$n
      dd if=/dev/zero of=$R/var/filler/$n bs=1024 count=$(( gap * 9 / 10 )) 2>/dev/null; sync
      n=$((n + 1))
    done
  }
  # statfs's blocks free (f_bfree) in KiB: what root may still use, the
  # reserve for root included (the validator's check reads only the blocks
  # available to everyone, f_bavail)
  free_k() { stat -f -c '%f %S' $R | awk '{ print int($1 * $2 / 1024) }'; }
  # Root's reserve too, in steps as above, then whatever UBIFS still takes
  # (it slows down near full, committing at every refusal: bounded in time);
  # then SPARE KiB are given back, so that some of the release fits before
  # the extraction meets ENOSPC.
  fill_up() {
    filler $R/var/filler/spare
    dd if=/dev/zero of=$R/var/filler/spare bs=1024 count=$1 2>/dev/null
    n=0
    while gap=$(free_k); [ $gap -gt 64 ] && [ $n -lt 60 ]; do
      filler $R/var/filler/r$n
      dd if=/dev/zero of=$R/var/filler/r$n bs=1024 count=$(( gap * 9 / 10 )) 2>/dev/null; sync
      n=$((n + 1))
    done
    # (even the new file may not fit any more)
    touch $R/var/filler/full 2>/dev/null && chattr -c $R/var/filler/full &&
      timeout 20 dd if=/dev/zero of=$R/var/filler/full bs=65536 2>/dev/null
    rm $R/var/filler/spare
    sync
  }
  result() { grep -o 'Unsuccessful firmware upgrade\|Successful firmware upgrade' "$1" | tail -1; }
  for margin in "$@"; do
    name=enospc-$margin
    fresh_device
    q tar -xpf $I/small/old.tar -C $R
    mv $R/usr/sbin/mtd_debug $R/usr/sbin/mtd_debug.real
    printf '%s\n' '#!/bin/sh' \
      'case "$1 $2" in "read /dev/mtd5") [ -e /tmp/filled ] || : > /tmp/hold ;; esac' \
      'while [ -e /tmp/hold ]; do usleep 20000; done' \
      'exec /usr/sbin/mtd_debug.real "$@"' > $R/usr/sbin/mtd_debug
    chmod 755 $R/usr/sbin/mtd_debug
    sync
    cp $I/small/ud-vorn-2.0.0.0 $R/tmp/ramdisk/ud-vorn-2.0.0.0
    cp $R/usr/lib/standins/wdprog $R/tmp/wdprog
    asked=$(( ($(cat $I/small/required) * 12 / 10 + 1023) / 1024 ))
    bench_stamp "$name: fwinstall starts with $(avail) KiB free"
    run_in_device > /tmp/run.out 2>&1 & runner=$!
    while kill -0 $runner 2>/dev/null && [ ! -e $R/tmp/hold ]; do usleep 20000; done
    [ -e $R/tmp/hold ] || fail "$name: the validator never read the configuration sector"
    validator=$(pidof rootcheck) || fail "$name: no validator running"
    fill_to $(( asked + margin ))
    check=$(avail)
    bench_stamp "$name: root filled to $check KiB free (the space check asks for $asked KiB)"
    : > $R/tmp/filled; rm -f $R/tmp/hold
    first=$R/opt/small/d00/f0000
    while kill -0 $validator 2>/dev/null && [ ! -e $first.tmp ] && [ ! -e $first ]; do usleep 5000; done
    kill -STOP $validator 2>/dev/null || fail "$name: the validator ended before its extraction was seen"
    reserve=$(( $(free_k) - $(avail) ))
    fill_up $SPARE
    bench_stamp "$name: the extraction stopped at its first copy; root filled up, its reserve of $reserve KiB for root too, then $SPARE KiB given back ($(free_k) KiB free)"
    kill -CONT $validator
    wait $runner
    # The log goes back to /var/log at the end of the run, unless the root is
    # still too full for it: then it stays in /tmp.
    if [ -f $R/tmp/upgrade_log ]; then
      cp $R/tmp/upgrade_log $O/pc-$name.first.log
      echo "upgrade log left in /tmp" >> $O/pc-$name.first.log
    else
      cp $R/var/log/upgrade_log $O/pc-$name.first.log
    fi
    echo "enospc $margin statfs-at-check ${check}KiB asked ${asked}KiB root-reserve ${reserve}KiB spare ${SPARE}KiB after $(avail)KiB" >> $O/pc-records
    record_state > $O/pc-$name.first.state
    # copies beside the files, left behind
    find $R/opt/small -name '*.tmp' | sed "s|^$R|leftover |" >> $O/pc-$name.first.state
    rm -rf $R/var/filler
    mv $R/usr/sbin/mtd_debug.real $R/usr/sbin/mtd_debug
    sync
    down; boot
    bench_stamp "$name: first run: $(result $O/pc-$name.first.log), $(grep -c 'Error 28$' $O/pc-$name.first.log) lines name ENOSPC; after a reboot with $(avail) KiB free, running again"
    before_lines=$(grep -c '' $R/var/log/upgrade_log 2>/dev/null) || before_lines=0
    cp $I/small/ud-vorn-2.0.0.0 $R/tmp/ramdisk/ud-vorn-2.0.0.0
    cp $R/usr/lib/standins/wdprog $R/tmp/wdprog
    run_in_device > /tmp/run2.out 2>&1
    tail -n +$((before_lines + 1)) $R/var/log/upgrade_log > $O/pc-$name.log 2>/dev/null
    record_state > $O/pc-$name.state
    find $R/opt/small -name '*.tmp' | sed "s|^$R|leftover |" >> $O/pc-$name.state
    cp /tmp/verify.out $O/pc-$name.verify
    echo "point enospc $margin cut=$(grep -q 'Error 28$' $O/pc-$name.first.log && echo yes || echo no) at=end" >> $O/pc-records
    bench_stamp "$name: second run: $(result $O/pc-$name.log)"
    sync
    down
  done
  exit 0
fi
for point in "$@"; do
  name=$KIND-$point
  fresh_device
  plant
  before=$(cuts)
  run_in_device > /tmp/run.out 2>&1 & runner=$!
  count_lines
  while kill -0 $runner 2>/dev/null && [ $N -lt "$point" ]; do usleep 10000; count_lines; done
  at=$N
  kill -0 $runner 2>/dev/null || at=end
  case $KIND in
  ubi)
    for p in $(members); do kill -STOP $p 2>/dev/null; done
    for u in /dbg/ubi/ubi0 /dbg/ubi/ubi1; do
      [ -d $u ] || continue
      echo 1 > $u/tst_emulate_power_cut_min; echo 1 > $u/tst_emulate_power_cut_max
      echo 3 > $u/tst_emulate_power_cut
    done
    timeout 60 sync ;;
  ubifs)
    echo 1 > /dbg/ubifs/ubi0_0/tst_recovery
    while kill -0 $runner 2>/dev/null && [ "$(cuts)" = "$before" ]; do usleep 20000; done
    for p in $(members); do kill -STOP $p 2>/dev/null; done
    count_lines; at=$N
    [ "$(cuts)" = "$before" ] && at=end ;;
  esac
  if [ "$(cuts)" != "$before" ]; then cut=yes; else cut=no; fi
  last=$(tail -n 1 $R/tmp/upgrade_log 2>/dev/null | cut -c 20-90)
  down
  wait $runner 2>/dev/null
  boot
  bench_stamp "$name: cut=$cut after line $at ($last); running again"
  [ -e $R/var/log/upgrade_log ] && before_lines=$(grep -c '' $R/var/log/upgrade_log) || before_lines=0
  plant
  run_in_device > /tmp/run2.out 2>&1
  tail -n +$((before_lines + 1)) $R/var/log/upgrade_log > $O/pc-$name.log 2>/dev/null
  grep -q 'Successful firmware upgrade' $O/pc-$name.log || { echo "    run after the cut:"; tail -n 15 $O/pc-$name.log | sed 's/^/      /'; }
  record_state > $O/pc-$name.state
  cp /tmp/verify.out $O/pc-$name.verify
  echo "point $KIND $point cut=$cut at=$at" >> $O/pc-records
  sync
  down
done
