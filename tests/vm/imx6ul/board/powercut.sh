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
[ -n "${1:-}" ] && date -s "@$1" >/dev/null
KIND=$2; shift 2
I=/in P=/in/prog O=/out R=/r
fail() { echo "FAIL: $*"; exit 1; }
q() { "$@" > /tmp/q.log 2>&1 || { cat /tmp/q.log; fail "$*"; }; }
stamp() { echo "[$(cut -d' ' -f1 /proc/uptime)s] $*"; }
size() { wc -c < "$1" | tr -d ' '; }
bench_flash >/dev/null || fail "bench_flash"
mkdir -p /dbg && mount -t debugfs debugfs /dbg || fail "debugfs"
mkdir -p $R

members() { for p in /proc/[0-9]*; do [ "$(readlink $p/root 2>/dev/null)" = $R ] && echo ${p#/proc/}; done; }

boot() {   # the device's mounts and board identity, as at every boot
  q ubiattach -m 2 -d 0
  q mount -t ubifs ubi0:rootfs $R
  mkdir -p $R/proc $R/sys $R/dev $R/tmp $R/boot
  mount -t proc proc $R/proc && mount -t sysfs sysfs $R/sys && mount -o bind /dev $R/dev &&
    mount -t tmpfs tmpfs $R/tmp && mount -t tmpfs vornfc $R/sys/kernel || fail "device mounts"
  mkdir -p $R/sys/kernel/vornfc $R/tmp/ramdisk
  for kv in board=3 board_rev=2 board_mod=0 sub_board=7 sub_board_rev=1 sub_board_mod=0; do
    echo "${kv#*=}" > "$R/sys/kernel/vornfc/${kv%%=*}"
  done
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
  q ubiformat -y -q /dev/mtd2
  q ubiattach -m 2 -d 0
  q ubimkvol -m -N rootfs /dev/ubi0
  q mount -t ubifs ubi0:rootfs $R
  for d in bin sbin usr lib etc root var; do cp -a /$d $R/; done
  rm -rf $R/lib/modules
  q tar -xpf $I/old.tar -C $R
  echo 1.9.6.0 > $R/etc/vorn_version
  mkdir -p $R/var/log $R/etc/vorn/package-keys $R/usr/lib/standins $R/var/lib/standins
  cp $I/release.pem $R/etc/vorn/package-keys/release.pem
  for p in service-manager:/usr/sbin/service-manager systemctl:/usr/bin/systemctl; do
    rm -f "$R${p#*:}"; cp "$P/standin-${p%%:*}" "$R${p#*:}" && chmod 755 "$R${p#*:}"
  done
  cp $P/session.sh $R/usr/lib/standins/session && chmod 755 $R/usr/lib/standins/session
  cp $P/fwinstall $R/usr/bin/fwinstall && cp $P/rootcheck $R/usr/bin/rootcheck-verify
  printf '#!/bin/sh\nwhile :; do sleep 1; done\n' > $R/usr/lib/standins/wdprog && chmod 755 $R/usr/lib/standins/wdprog
  sync; umount $R; q ubidetach -m 2
  q ubiformat /dev/mtd0 -y -q
  q ubiattach -m 0 -d 1
  q ubimkvol -s 12MiB -N kernel /dev/ubi1
  mkdir -p /bv; q mount -t ubifs /dev/ubi1_0 /bv
  cp $I/images/old/kernel /bv/kernel && cp $I/images/old/fdt /bv/dtb && sync
  q umount /bv; q ubidetach -m 0
  q mtd_debug erase /dev/mtd3 0 0xFE000
  q mtd_debug write /dev/mtd3 0x400 "$(size $I/images/old/bootloader)" $I/images/old/bootloader
  q mtd_debug erase /dev/mtd4 0 0x2000
  q mtd_debug write /dev/mtd4 0 "$(size $I/images/old/bootloader_env)" $I/images/old/bootloader_env
  q mtd_debug erase /dev/mtd5 0 0x1000
  q mtd_debug write /dev/mtd5 0 "$(size $I/config.bin)" $I/config.bin
  boot
}

plant() {   # the device's watchdog program here only runs; the SoC's watchdog stays out of these runs
  cp $I/ud-vorn-2.0.0.0 $R/tmp/ramdisk/ud-vorn-2.0.0.0
  cp $R/usr/lib/standins/wdprog $R/tmp/wdprog
}

run_in_device() { chroot $R /usr/lib/standins/session /usr/bin/fwinstall /tmp/wdprog; }

record_state() {
  while read -r p; do
    f=$R$p
    if [ ! -e "$f" ] && [ ! -L "$f" ]; then echo "$p absent"; continue; fi
    set -- $(stat -c '%a %u %g %i %F' "$f"); rest="$1 $2 $3 $4"
    case $5 in
    symbolic) echo "$p link $rest $(readlink "$f")" ;;
    directory) echo "$p dir $rest - $(lsattr -d "$f" | cut -d' ' -f1)" ;;
    regular*) echo "$p file $rest $(sha1sum < "$f" | cut -d' ' -f1) $(lsattr "$f" | cut -d' ' -f1)" ;;
    *) echo "$p $5 $rest" ;;
    esac
  done < ${PATHS:-$I/paths}
  umount $R/boot 2>/dev/null; ubidetach -m 0 >/dev/null 2>&1
  q ubiattach -m 0 -d 1
  q mount -t ubifs -o ro /dev/ubi1_0 $R/boot
  echo "boot-volume $(cat /sys/class/ubi/ubi1_0/name) $(ls $R/boot | tr '\n' ' ')"
  for f in kernel dtb; do echo "boot-volume/$f $(sha1sum < $R/boot/$f | cut -d' ' -f1)"; done
  cp ${DB:-$I/filesystem.db} $R/tmp/verify.db
  chroot $R /usr/bin/rootcheck-verify --verify /tmp/verify.db > /tmp/verify.out 2>&1
  echo "verify-status $?"
  rm -f $R/tmp/verify.db
  q umount $R/boot
  q ubidetach -m 0
  q mtd_debug read /dev/mtd3 0 0xFE000 /tmp/mtd3
  q mtd_debug read /dev/mtd4 0 0x2000 /tmp/mtd4
  q mtd_debug read /dev/mtd5 0 0x1000 /tmp/mtd5
  echo "u-boot-head-non-erased $(head -c 1024 /tmp/mtd3 | tr -d '\377' | wc -c)"
  echo "u-boot $(tail -c +1025 /tmp/mtd3 | head -c "$(size $I/images/new/bootloader)" | sha1sum | cut -d' ' -f1)"
  echo "u-boot-env $(head -c "$(size $I/images/new/bootloader_env)" /tmp/mtd4 | sha1sum | cut -d' ' -f1)"
  echo "config $(head -c "$(size $I/config.bin)" /tmp/mtd5 | sha1sum | cut -d' ' -f1)"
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
  # UBIFS's free space is an estimate, and each file costs it more than its
  # bytes: fill the root until statfs shows the room the validator asks for
  # (1.2 times the new files' bytes) and MARGIN KiB more, run the validator
  # on the release of many small files as fwinstall runs it (fwinstall itself
  # wants 50 MiB free first), and record what it claimed; then free the room
  # and run it again.
  PATHS=$I/small/paths DB=$I/small/filesystem.db
  for margin in "$@"; do
    name=enospc-$margin
    fresh_device
    need=$(( $(cat $I/small/need) * 12 / 10 / 1024 ))
    avail() { df -k $R | awk 'NR == 2 { print $4 }'; }
    i=0
    while [ $(( $(avail) - need - margin )) -gt 16 ] && [ $i -lt 40 ]; do
      dd if=/dev/urandom of=$R/var/filler.$i bs=1024 count=$(( $(avail) - need - margin )) 2>/dev/null
      sync; i=$((i + 1))
    done
    echo "enospc $margin statfs-before $(avail)KiB need ${need}KiB" >> $O/pc-records
    validator() {
      cp $P/rootcheck $R/tmp/rootcheck && cp $DB $R/tmp/filesystem.db
      chroot $R /tmp/rootcheck /tmp/filesystem.db > /tmp/run.out 2>&1
    }
    validator; status=$?
    echo "enospc $margin validator-status $status statfs-after $(avail)KiB" >> $O/pc-records
    cp $R/tmp/upgrade_log $O/pc-$name.first.log
    echo "validator status $status" >> $O/pc-$name.first.log
    rm -f $R/tmp/rootcheck $R/tmp/filesystem.db $R/tmp/upgrade_log
    record_state > $O/pc-$name.first.state
    rm -f $R/var/filler.*; sync
    validator; status2=$?
    cp $R/tmp/upgrade_log $O/pc-$name.log
    echo "validator status $status2" >> $O/pc-$name.log
    [ $status2 = 0 ] && echo "Successful firmware upgrade (the validator alone)" >> $O/pc-$name.log
    rm -f $R/tmp/rootcheck $R/tmp/filesystem.db $R/tmp/upgrade_log
    record_state > $O/pc-$name.state
    echo "point enospc $margin cut=$(grep -q 'No space left' $O/pc-$name.first.log && echo yes || echo no) at=end" >> $O/pc-records
    stamp "$name: validator status $status, $(grep -c 'No space left' $O/pc-$name.first.log) lines naming ENOSPC"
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
  stamp "$name: cut=$cut after line $at ($last); running again"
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
