#!/bin/bash
# Boot the MTD bench VM, run a shell script inside it as a child of PID 1,
# print its output, power off.  Exit code = the script's exit code
# (124 = timeout, 125 = VM/init failure).
#
#   run.sh [-t SECS] [-i INDIR] [-o OUTDIR] [-N NORIMG] [-H] [-m MiB] [-v] SCRIPT [ARGS...]
#
#   -t SECS   hard limit for the whole VM (default 180); never hangs longer
#   -i INDIR  shared read-only at /in inside the guest (test inputs)
#   -o OUTDIR the guest's /out (results); default: a temp dir, removed after
#   -N NORIMG initial contents of the 2 MiB CFI NOR chip (copied; default all 0xFF);
#             the chip after the run is left in OUTDIR/nor.img
#   -H        share this machine's / read-only at /host (run host-built programs
#             in the guest: `. /etc/mtdbench.sh; bench_host_libs; /host/path/prog`)
#   -v        show the full serial console (kernel messages) live
#   Inside the guest: `. /etc/mtdbench.sh` gives helper functions.
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
W=${MTDVM_WORK:-${VORN_VM_WORK:-/var/tmp/vorn-vm}/mtdvm}
T=180 IN= OUTD= MEM=1024 VERBOSE=0 NORIMG= HOSTROOT=0 ARCH=x86_64
while getopts t:i:o:m:N:Ha:v o; do
  case $o in a) ARCH=$OPTARG;; H) HOSTROOT=1;; N) NORIMG=$OPTARG;; t) T=$OPTARG;; i) IN=$(cd "$OPTARG" && pwd);; o) OUTD=$OPTARG;; m) MEM=$OPTARG;; v) VERBOSE=1;;
             *) sed -n '2,18p' "$0"; exit 2;; esac
done
shift $((OPTIND-1))
[ $# -ge 1 ] || { sed -n '2,18p' "$0"; exit 2; }
SCRIPT=$1; shift
[ -r "$SCRIPT" ] || { echo "run.sh: no script $SCRIPT" >&2; exit 2; }
if [ "$ARCH" = arm ]; then
  echo "run.sh: this bench has no ARM guest" >&2; exit 2
else
  [ -e "$W/build/initramfs.cpio.gz" ] || "$HERE/build.sh" >&2 || exit 125
fi

CTL=$(mktemp -d /tmp/mtdvm.XXXXXX)
cleanup() { rm -rf "$CTL"; }
trap cleanup EXIT
{ printf 'set -- '; for a in "$@"; do printf "'%s' " "${a//\'/\'\\\'\'}"; done; echo; cat "$SCRIPT"; } > "$CTL/test.sh"
if [ -n "$OUTD" ]; then mkdir -p "$OUTD"; OUTD=$(cd "$OUTD" && pwd); fi
mkdir -p "$CTL/out"
# CFI NOR: QEMU pflash unit 1 (unit 0 must be the firmware) -> 0xFFDC0000, 2 MiB
NORSIZE=$((2*1024*1024))
head -c $NORSIZE /dev/zero | tr '\0' '\377' > "$CTL/nor.img"     # erased chip
[ -n "$NORIMG" ] && dd if="$NORIMG" of="$CTL/nor.img" bs=64k count=$NORSIZE iflag=count_bytes conv=notrunc status=none

GT=$(( T > 40 ? T-15 : T*2/3 ))   # guest-side watchdog, before the host's
if [ "$ARCH" = arm ]; then
  Q=qemu-system-arm V9P=virtio-9p-device
  args=(-M virt -cpu cortex-a15 -smp 2 -m "$MEM" -nographic -no-reboot -nodefaults
        -kernel "$HERE/arm/build/zImage" -initrd "$HERE/arm/build/initramfs.cpio.gz"
        -append "console=ttyAMA0 quiet loglevel=3 panic=-1 mtdbench.timeout=$GT"
        -serial "file:$CTL/console.log")
else
  Q=qemu-system-x86_64 V9P=virtio-9p-pci
  # KVM here is kvm_pvm, which does not run a stock kernel: TCG by default
  if [ "${MTDVM_ACCEL:-tcg}" = kvm ]; then acc=(-machine q35,accel=kvm -cpu host); else acc=(-machine q35 -accel tcg,thread=multi -cpu max); fi
  args=("${acc[@]}" -smp 2 -m "$MEM" -nographic -no-reboot -nodefaults
        -kernel "$W/build/vmlinuz" -initrd "$W/build/initramfs.cpio.gz"
        -append "console=ttyS0 quiet loglevel=3 panic=-1 mtdbench.timeout=$GT"
        -serial "file:$CTL/console.log"
        -drive if=pflash,format=raw,unit=0,readonly=on,file=/usr/share/seabios/bios-256k.bin
        -drive if=pflash,format=raw,unit=1,file="$CTL/nor.img")
fi
args+=(-fsdev local,id=ctl,path="$CTL",security_model=none -device $V9P,fsdev=ctl,mount_tag=ctl)
[ -n "$IN" ] && args+=(-fsdev local,id=in,path="$IN",security_model=none,readonly=on -device $V9P,fsdev=in,mount_tag=in)
[ "$HOSTROOT" = 1 ] && args+=(-fsdev local,id=host,path=/,security_model=none,readonly=on -device $V9P,fsdev=host,mount_tag=host)
[ -n "${MTDVM_QEMU_EXTRA:-}" ] && read -ra extra <<<"$MTDVM_QEMU_EXTRA" && args+=("${extra[@]}")

start=$(date +%s.%N)
if [ "$VERBOSE" = 1 ]; then
  touch "$CTL/console.log"; tail -f "$CTL/console.log" & TP=$!
fi
timeout -k 5 "$T" $Q "${args[@]}" </dev/null >"$CTL/qemu.log" 2>&1
qrc=$?
[ "$VERBOSE" = 1 ] && { sleep 0.2; kill "$TP" 2>/dev/null; }
end=$(date +%s.%N)

[ -s "$CTL/output.log" ] && { cat "$CTL/output.log"; [ -z "$(tail -c1 "$CTL/output.log")" ] || echo; }
if [ -n "$OUTD" ]; then cp -a "$CTL/out/." "$OUTD/"; cp "$CTL/console.log" "$CTL/nor.img" "$OUTD/" 2>/dev/null; fi
if [ -s "$CTL/rc" ]; then rc=$(cat "$CTL/rc"); else rc=125; [ $qrc = 124 ] && rc=124; fi
if [ "$rc" = 124 ] || [ "$rc" = 125 ]; then
  echo "run.sh: VM failed (rc=$rc, qemu rc=$qrc); console tail:" >&2; tail -n 30 "$CTL/console.log" >&2; cat "$CTL/qemu.log" >&2
fi
printf 'run.sh: exit %s, wall %.1fs\n' "$rc" "$(echo "$end - $start" | bc -l 2>/dev/null || python3 -c "print($end-$start)")" >&2
exit "$rc"
