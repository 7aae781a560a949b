#!/bin/bash
# ARM bench: Debian 12's armmp kernel (32-bit ARMv7) + armhf busybox-static and
# mtd-utils, for qemu-system-arm -M mcimx6ul-evk (the i.MX6UL EVK, Cortex-A7)
# or -M virt -cpu cortex-a7.  Nothing is installed into this machine's /boot or
# /lib/modules: packages are downloaded and unpacked under $W.
# Output: $W/build/{zImage,imx6ul.dtb,imx6ull.dtb,initramfs.cpio.gz}
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/../lib.sh"
MTDVM=$HERE/../mtdvm                                  # nandsim patcher, norsim source, guest helpers
W=${IMX_WORK:-${VORN_VM_WORK:-/var/tmp/vorn-vm}/imx6ul}
grep -qx armhf <(dpkg --print-foreign-architectures) ||
  { echo "build.sh: no armhf architecture (scripts/build-armhf adds it)" >&2; exit 1; }
for t in depmod:kmod qemu-system-arm:qemu-system-arm arm-linux-gnueabihf-gcc:gcc-arm-linux-gnueabihf cpio:cpio \
         mke2fs:e2fsprogs debugfs:e2fsprogs python3:python3 make:make; do
  command -v "${t%%:*}" >/dev/null ||
    { echo "build.sh: no ${t%%:*} (package ${t#*:}: scripts/setup and scripts/build-armhf install it)" >&2; exit 1; }
done
# The kernel is the one Debian's linux-image-armmp depends on today (KV=... to choose one)
KV=${KV:-$(apt-cache depends linux-image-armmp:armhf 2>/dev/null | sed -n "s/.*Depends: linux-image-\(.*-armmp\).*/\1/p" | head -1)}
[ -n "$KV" ] || { echo "build.sh: no linux-image-armmp:armhf in the package lists (apt-get update?)" >&2; exit 1; }
KVER=${KV%-armmp}; KBV=${KV%%.0-*}                    # 6.1.0-61, 6.1
DEBS=$W/debs/$KV X=$W/x OUT=$W/build K=$W/kmod
mkdir -p "$DEBS" "$X" "$OUT" "$K"
ARMPK="linux-image-$KV linux-headers-$KV mtd-utils busybox-static openssl libc6 libselinux1 libpcre2-8-0 libiniparser1 liblzo2-2 libzstd1 zlib1g libuuid1 libgcc-s1 libssl3
  e2fsprogs libext2fs2 libcom-err2 libblkid1"   # e2fsprogs: lsattr, to read the compression flag from outside
vm_download "$DEBS" armhf $ARMPK
vm_download "$DEBS" "" "linux-headers-$KVER-common" "linux-kbuild-$KBV" "linux-source-$KBV"

# The unpacked packages and the bench modules belong to one kernel version.
if [ "$(cat "$X/.done" 2>/dev/null)" != "$KV $ARMPK" ]; then
  rm -f "$K"/*.ko
  rm -rf "$X"; mkdir -p "$X"/{kernel,root,hdr,src}
  dpkg-deb -x "$DEBS"/linux-image-"$KV"_*.deb "$X/kernel"
  for d in "$DEBS"/*_armhf.deb; do case $d in *linux-image*|*linux-headers*) ;; *) dpkg-deb -x "$d" "$X/root";; esac; done
  vm_unpack_kbuild "$DEBS" "$X"
  echo "$KV $ARMPK" > "$X/.done"
fi
BB=$X/root/bin/busybox        # armhf, for the guest
HD=$X/hdr/usr/src/linux-headers-$KV
MODSRC=$X/kernel/lib/modules/$KV
[ -e "$MODSRC/modules.dep" ] || depmod -b "$X/kernel" "$KV"

# Bench modules cross-built against the armmp headers with the amd64 kbuild
# host tools: nandsim_bench (nandsim + part_names= + no_subpage=) and norsim.
if [ ! -e "$K/norsim.ko" ] || [ ! -e "$K/nandsim_bench.ko" ]; then
  sed -i "s|include /usr/src/|include $X/hdr/usr/src/|" "$HD/Makefile"
  for l in scripts tools; do
    t=$(readlink "$HD/$l" || true)
    case $t in /*) ln -sfn "$X/hdr$t" "$HD/$l";; esac
  done
  cp "$MTDVM"/kmod/norsim.c "$K/"
  python3 "$MTDVM/kmod/patch_nandsim.py" "$X"/src/*/drivers/mtd/nand/raw/nandsim.c "$K/nandsim_bench.c"
  echo 'obj-m := nandsim_bench.o norsim.o' > "$K/Makefile"
  make -C "$HD" M="$K" ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf- modules >"$K/build.log" 2>&1 ||
    { tail -30 "$K/build.log"; exit 1; }
fi

R=$OUT/root
rm -rf "$R"; mkdir -p "$R"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,tmp,run,mnt,boot,ctl,etc,root,lib,usr/lib,var/log}
cp "$BB" "$R/bin/busybox"
cp -a "$X"/root/usr/sbin/* "$R/usr/sbin/"
cp -a "$X"/root/usr/bin/openssl "$R/usr/bin/"   # the unit tests make their keys with it
cp -a "$X"/root/usr/bin/lsattr "$X"/root/usr/bin/chattr "$R/usr/bin/"   # chattr: a filler stored uncompressed
cp -a "$X/root/lib/." "$R/lib/"; cp -a "$X/root/usr/lib/arm-linux-gnueabihf" "$R/usr/lib/"
rm -rf "$R"/usr/lib/arm-linux-gnueabihf/{gconv,audit,engines-3,ossl-modules} "$R"/lib/arm-linux-gnueabihf/*.a
# i.MX6UL board drivers (watchdog, SD, ethernet, ext4), flash stack, and the
# virtio/9p set for -M virt.  ubifs asks for crypto zstd+deflate at init.
WANT="gpio_mxc imx2_wdt sdhci_esdhc_imx fec micrel ext4 crc32c_generic loop nandsim ubi ubifs mtdblock zstd deflate sha1_arm_neon
      9p 9pnet_virtio virtio_mmio virtio_blk virtio_net"
vm_modules "$MODSRC" "$K" "$R" "$KV" $WANT
cp "$HERE/guest/init" "$R/init"; chmod 755 "$R/init"
cp "$MTDVM/guest/mtdbench.sh" "$R/etc/mtdbench.sh"
cat >> "$R/etc/mtdbench.sh" <<'SH'
# ARM bench, run.sh -R ubifs: the flash is loaded and mtd2 is ubi0, the root,
# already (nandsim options such as BENCH_NAND_OPTS cannot apply then).
if [ -e /.stage2 ]; then
	bench_flash() { [ -e /dev/mtd5 ]; }
	bench_ubi0() { [ -e /dev/ubi0 ]; }
fi
SH
cp "$HERE/guest/device.sh" "$R/etc/device.sh"
vm_initramfs "$R"
cp "$X/kernel/boot/vmlinuz-$KV" "$OUT/zImage"
cp "$X/kernel/usr/lib/linux-image-$KV/imx6ul-14x14-evk.dtb" "$OUT/imx6ul.dtb"
cp "$X/kernel/usr/lib/linux-image-$KV/imx6ull-14x14-evk.dtb" "$OUT/imx6ull.dtb"
echo "built: $(du -h "$OUT/initramfs.cpio.gz" | cut -f1) initramfs, $(wc -l < "$OUT/modlist") modules + 2 bench modules"
