#!/bin/bash
# Boot the ARM bench guest (Debian armmp kernel, 32-bit), run a shell script in
# it as a child of PID 1, print its output, power off.  Exit code = the
# script's (124 = timeout, 125 = the VM or its init failed).
#
#   run.sh [-M imx6ul|imx6ull|virt] [-t SECS] [-i INDIR] [-o OUTDIR] [-f FILE]... [-m MiB] [-v] SCRIPT [ARGS...]
#
#   -M imx6ul   qemu-system-arm -M mcimx6ul-evk (Cortex-A7, the SoC's own
#               peripherals) with the kernel's imx6ul-14x14-evk.dtb (default)
#      imx6ull  same board, the kernel's imx6ull-14x14-evk.dtb
#      virt     -M virt -cpu cortex-a7 (virtio, 9p)
#   -t SECS     hard limit for the whole VM (default 180)
#   -i INDIR    copied (imx6ul: into the SD card image) and seen at /in
#   -o OUTDIR   the guest's /out lands here, with console.log
#   -f FILE     host file copied into the guest at /host/FILE (repeatable; a
#               directory is copied whole); on virt /host is this machine's /
#   -R ubifs    make "/" a UBIFS on the simulated NAND (mtd2 -> ubi0:rootfs), as
#               on the device, before the script runs (then mtd2/ubi0 are taken)
#   -v          show the serial console live
#   On imx6ul there is no virtio: /ctl is an ext4 file system (label benchctl)
#   on an SD card in usdhc2 (-drive if=sd,index=1), made on the host with
#   mke2fs -d and read back with e2fsck + debugfs after power-off.
#   Environment: ARMBENCH_MEM (MiB, default 512), ARMBENCH_APPEND (kernel
#   arguments, e.g. loglevel=7; bench.nand=0x20,0xaa,0x00,0x15 for a 256 MiB
#   NAND; bench.nandopts=... more nandsim options, for -R ubifs, where the
#   flash is loaded before the script), ARMBENCH_QEMU_EXTRA (more QEMU options).
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
W=${IMX_WORK:-${VORN_VM_WORK:-/var/tmp/vorn-vm}/imx6ul}
B=$W/build
MACH=imx6ul T=180 IN= OUTD= MEM=${ARMBENCH_MEM:-512} VERBOSE=0 FILES=() ROOTFS=ram
while getopts M:t:i:o:f:m:R:v o; do
  case $o in M) MACH=$OPTARG;; t) T=$OPTARG;; i) IN=$(cd "$OPTARG" && pwd);; o) OUTD=$OPTARG;;
             f) FILES+=("$(realpath "$OPTARG")");; m) MEM=$OPTARG;; R) ROOTFS=$OPTARG;; v) VERBOSE=1;;
             *) sed -n '2,26p' "$0"; exit 2;; esac
done
shift $((OPTIND-1))
[ $# -ge 1 ] || { sed -n '2,26p' "$0"; exit 2; }
SCRIPT=$1; shift
[ -r "$SCRIPT" ] || { echo "run.sh: no script $SCRIPT" >&2; exit 2; }
[ -e "$B/initramfs.cpio.gz" ] || "$HERE/build.sh" >&2 || exit 125

CTL=$(mktemp -d /tmp/armbench.XXXXXX)
trap 'rm -rf "$CTL"' EXIT
S=$CTL/share; mkdir -p "$S/out"
{ printf 'set -- '; for a in "$@"; do printf "'%s' " "${a//\'/\'\\\'\'}"; done; echo; cat "$SCRIPT"; } > "$S/test.sh"
[ -n "$IN" ] && [ "$MACH" != virt ] && cp -a "$IN" "$S/in"
for f in "${FILES[@]}"; do mkdir -p "$S/host$(dirname "$f")"; cp -a "$f" "$S/host$f"; done
[ -n "$OUTD" ] && { mkdir -p "$OUTD"; OUTD=$(cd "$OUTD" && pwd); }

GT=$(( T > 40 ? T-15 : T*2/3 ))   # the guest's own timeout, before the host's
APPEND="quiet loglevel=3 panic=-1 bench.timeout=$GT bench.root=$ROOTFS ${ARMBENCH_APPEND:-}"
case $MACH in
imx6ul|imx6ull)
  # SD card image: ext4 (with journal) made from the share; QEMU wants a power-of-2 size
  need=$(( $(du -sm "$S" | cut -f1) * 2 + 32 )); sz=64; while [ $sz -lt $need ]; do sz=$((sz*2)); done
  truncate -s "${sz}M" "$CTL/sd.img"
  mke2fs -q -F -t ext4 -b 4096 -d "$S" -E root_owner=0:0 -L benchctl "$CTL/sd.img" "${sz}M" || exit 125
  args=(-M mcimx6ul-evk -m "$MEM" -nographic -no-reboot
        -kernel "$B/zImage" -dtb "$B/$MACH.dtb" -initrd "$B/initramfs.cpio.gz"
        -append "console=ttymxc0,115200 $APPEND bench.ctl=sd"
        -drive if=sd,index=1,format=raw,file="$CTL/sd.img"
        -serial "file:$CTL/console.log" -monitor none) ;;
virt)
  args=(-M virt -cpu cortex-a7 -smp 2 -m "$MEM" -nographic -no-reboot -nodefaults
        -kernel "$B/zImage" -initrd "$B/initramfs.cpio.gz"
        -append "console=ttyAMA0 $APPEND bench.ctl=9p"
        -serial "file:$CTL/console.log"
        -fsdev local,id=ctl,path="$S",security_model=none -device virtio-9p-device,fsdev=ctl,mount_tag=ctl
        -fsdev local,id=host,path=/,security_model=none,readonly=on -device virtio-9p-device,fsdev=host,mount_tag=host)
  [ -n "$IN" ] && args+=(-fsdev local,id=in,path="$IN",security_model=none,readonly=on -device virtio-9p-device,fsdev=in,mount_tag=in) ;;
*) echo "run.sh: -M $MACH?" >&2; exit 2;;
esac
[ -n "${ARMBENCH_QEMU_EXTRA:-}" ] && read -ra extra <<<"$ARMBENCH_QEMU_EXTRA" && args+=("${extra[@]}")

start=$(date +%s.%N)
touch "$CTL/console.log"
[ "$VERBOSE" = 1 ] && { tail -f "$CTL/console.log" & TP=$!; }
timeout -k 5 "$T" qemu-system-arm "${args[@]}" </dev/null >"$CTL/qemu.log" 2>&1
qrc=$?
[ "$VERBOSE" = 1 ] && { sleep 0.2; kill "$TP" 2>/dev/null; }
end=$(date +%s.%N)

if [ "$MACH" != virt ]; then   # read the share back out of the SD card image
  e2fsck -fy "$CTL/sd.img" >/dev/null 2>&1
  rm -rf "$S"; mkdir -p "$S"
  debugfs -R "rdump / $S" "$CTL/sd.img" >/dev/null 2>&1
  [ -d "$S/out" ] || mkdir -p "$S/out"
fi
[ -s "$S/output.log" ] && { cat "$S/output.log"; [ -z "$(tail -c1 "$S/output.log")" ] || echo; }
[ -n "$OUTD" ] && { cp -a "$S/out/." "$OUTD/"; cp "$CTL/console.log" "$OUTD/"; }
if [ -s "$S/rc" ]; then rc=$(cat "$S/rc"); else rc=125; [ $qrc = 124 ] && rc=124; fi
if [ "$rc" = 124 ] || [ "$rc" = 125 ]; then
  echo "run.sh: VM failed (rc=$rc, qemu rc=$qrc); console tail:" >&2; tail -n 30 "$CTL/console.log" >&2; cat "$CTL/qemu.log" >&2
fi
printf 'run.sh: %s exit %s, wall %.1fs\n' "$MACH" "$rc" "$(python3 -c "print($end-$start)")" >&2
exit "$rc"
