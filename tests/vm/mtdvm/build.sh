#!/bin/bash
# Build the MTD test-bench VM: a Debian kernel (extracted, never installed on
# this machine) plus an initramfs with busybox-static, mtd-utils and the MTD /
# UBI / UBIFS / 9p modules.  Output: build/vmlinuz, build/initramfs.cpio.gz
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/../lib.sh"
# The kernel is the one Debian's linux-image-amd64 depends on today (KV=... to choose one)
KV=${KV:-$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n "s/.*Depends: linux-image-\(.*-amd64\).*/\1/p" | head -1)}
[ -n "$KV" ] || { echo "build.sh: no linux-image-amd64 in the package lists (apt-get update?)" >&2; exit 1; }
W=${MTDVM_WORK:-${VORN_VM_WORK:-/var/tmp/vorn-vm}/mtdvm}   # downloads and build products
DEBS=$W/debs/$KV X=$W/x OUT=$W/build K=$W/kmod
mkdir -p "$DEBS" "$X" "$OUT" "$K"
for t in qemu-system-x86_64:qemu-system-x86 cpio:cpio depmod:kmod make:make python3:python3 gcc:gcc; do
  command -v "${t%%:*}" >/dev/null || { echo "build.sh: no ${t%%:*} (package ${t#*:}: scripts/setup installs it)" >&2; exit 1; }
done
[ -e /usr/share/seabios/bios-256k.bin ] || { echo "build.sh: no seabios (scripts/setup installs it)" >&2; exit 1; }

need_pkgs="linux-image-$KV mtd-utils busybox-static libiniparser1 liblzo2-2
  linux-headers-$KV linux-headers-${KV%-amd64}-common linux-kbuild-${KV%%.0-*} linux-source-${KV%%.0-*}"
vm_download "$DEBS" "" $need_pkgs

# The unpacked packages and the bench modules belong to one kernel version.
if [ "$(cat "$X/.done" 2>/dev/null)" != "$KV" ]; then
  rm -f "$K"/*.ko
  rm -rf "$X"; mkdir -p "$X"/{kernel,mtd,bb,libs}
  dpkg-deb -x "$DEBS"/linux-image-"$KV"_*.deb "$X/kernel"
  dpkg-deb -x "$DEBS"/mtd-utils_*.deb "$X/mtd"
  dpkg-deb -x "$DEBS"/busybox-static_*.deb "$X/bb"
  for d in "$DEBS"/libiniparser1_*.deb "$DEBS"/liblzo2-2_*.deb; do dpkg-deb -x "$d" "$X/libs"; done
  vm_unpack_kbuild "$DEBS" "$X"
  sed -i "s|include /usr/src/|include $X/hdr/usr/src/|" "$X/hdr/usr/src/linux-headers-$KV/Makefile"
  echo "$KV" > "$X/.done"
fi
# bench modules: nandsim_bench (nandsim + part_names= + no_subpage=), norbench
# (physmap device for the QEMU CFI pflash) and norsim (RAM NOR, AND-on-write)
if [ ! -e "$K/norbench.ko" ] || [ ! -e "$K/norsim.ko" ] || [ ! -e "$K/nandsim_bench.ko" ]; then
  cp "$HERE"/kmod/Makefile "$HERE"/kmod/norsim.c "$HERE"/kmod/norbench.c "$K/"
  python3 "$HERE/kmod/patch_nandsim.py" "$X"/src/*/drivers/mtd/nand/raw/nandsim.c "$K/nandsim_bench.c"
  make -C "$X/hdr/usr/src/linux-headers-$KV" M="$K" modules >/dev/null
fi
BB=$X/bb/bin/busybox
MODSRC=$X/kernel/lib/modules/$KV
[ -e "$MODSRC/modules.dep" ] || depmod -b "$X/kernel" "$KV"

R=$OUT/root
rm -rf "$R"; mkdir -p "$R"/{bin,sbin,usr/bin,usr/sbin,lib64,lib/x86_64-linux-gnu,proc,sys,dev,tmp,run,mnt,boot,in,out,etc,root}
cp "$BB" "$R/bin/busybox"
# mtd-utils binaries and the shared libraries they need (host libc etc. are
# the same Debian release; two libs come from extracted packages)
cp -a "$X"/mtd/usr/sbin/* "$R/usr/sbin/"
export LD_LIBRARY_PATH=$X/libs/usr/lib/x86_64-linux-gnu:$X/libs/lib/x86_64-linux-gnu
for b in "$R"/usr/sbin/*; do { ldd "$b" 2>/dev/null || true; } | awk '/=> \//{print $3}'; done | sort -u |
while read -r lib; do cp -L "$lib" "$R/lib/x86_64-linux-gnu/"; done
cp -L /lib64/ld-linux-x86-64.so.2 "$R/lib64/"

# kernel modules: the wanted ones plus their dependency closure
WANT="nandsim mtdram phram block2mtd slram ubi ubifs mtdblock 9p 9pnet_virtio virtio_pci virtio_blk
      physmap cfi_probe cfi_cmdset_0001 cfi_cmdset_0002 map_ram map_rom zstd"
vm_modules "$MODSRC" "$K" "$R" "$KV" $WANT

cp "$HERE/guest/init" "$R/init"; chmod 755 "$R/init"
cp "$HERE/guest/mtdbench.sh" "$R/etc/mtdbench.sh"
vm_initramfs "$R"
cp "$X/kernel/boot/vmlinuz-$KV" "$OUT/vmlinuz"
echo "built: $(du -h "$OUT/initramfs.cpio.gz" | cut -f1) initramfs, $(wc -l < "$OUT/modlist") modules"
