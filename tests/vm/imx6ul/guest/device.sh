# The device as the board's scripts (tests/vm/imx6ul/board/) lay it out and
# read it back:  . /etc/mtdbench.sh; . /etc/device.sh
# Each uses q and fail (mtdbench.sh's, or the script's own). ROOT is the
# device's "/" as the guest sees it ("" when the guest's own root is the
# device's); PROG the folder of the programs (release.py's prog/), RELEASE
# that of release.py's output.
#
# device_root ROOT           a new root file system: mtd2 formatted, attached
#                            as ubi0 with one volume "rootfs" filling it,
#                            mounted at ROOT and given the guest's own system
#                            (busybox, mtd-utils, libraries; no modules)
# device_standins ROOT PROG  the stand-ins for the device's service manager
#                            and systemctl, and the session the upgrade
#                            runs in (ROOT/usr/lib/standins/session)
# device_tree ROOT < PATHS   a line a path (as on the device) of PATHS: its
#                            kind, mode, owner, group, inode, and the SHA-1
#                            and lsattr flags of a file, the target of a
#                            link, the flags of a folder
# device_boot_state ROOT     the boot volume as the flash holds it after a
#                            fresh attach (not what a mount still caches):
#                            attached as ubi1, mounted read-only at ROOT/boot
#                            (and left so), its volume's name and files, the
#                            SHA-1 of kernel and dtb
# device_nor_state RELEASE   the NOR partitions read into /tmp/mtd3, /tmp/mtd4
#                            and /tmp/mtd5 (the caller removes them): whether
#                            the bytes before the bootloader are erased, the
#                            SHA-1 of the bootloader, environment and
#                            configuration sector as long as RELEASE's new ones

device_root() {
	q ubiformat -y -q /dev/mtd2
	q ubiattach -m 2 -d 0
	q ubimkvol -m -N rootfs /dev/ubi0
	mkdir -p "$1"
	q mount -t ubifs ubi0:rootfs "$1"
	for d in bin sbin usr lib etc root var; do cp -a /$d "$1"/; done
	rm -rf "$1"/lib/modules
}

device_standins() {
	mkdir -p "$1"/usr/lib/standins "$1"/var/lib/standins
	for p in service-manager:/usr/sbin/service-manager systemctl:/usr/bin/systemctl; do
		rm -f "$1${p#*:}"; cp "$2/standin-${p%%:*}" "$1${p#*:}" && chmod 755 "$1${p#*:}" || fail "stand-in ${p%%:*}"
	done
	cp "$2"/session.sh "$1"/usr/lib/standins/session && chmod 755 "$1"/usr/lib/standins/session
}

device_tree() {
	local root=$1 p f rest
	while read -r p; do
		f=$root$p
		if [ ! -e "$f" ] && [ ! -L "$f" ]; then echo "$p absent"; continue; fi
		set -- $(stat -c '%a %u %g %i %F' "$f"); rest="$1 $2 $3 $4"
		case $5 in
		symbolic) echo "$p link $rest $(readlink "$f")" ;;
		directory) echo "$p dir $rest - $(lsattr -d "$f" | cut -d' ' -f1)" ;;
		regular*) echo "$p file $rest $(sha1sum < "$f" | cut -d' ' -f1) $(lsattr "$f" | cut -d' ' -f1)" ;;
		*) echo "$p $5 $rest" ;;
		esac
	done
}

device_boot_state() {
	umount "$1"/boot 2>/dev/null; ubidetach -m 0 >/dev/null 2>&1
	q ubiattach -m 0 -d 1
	q mount -t ubifs -o ro /dev/ubi1_0 "$1"/boot
	echo "boot-volume $(cat /sys/class/ubi/ubi1_0/name) $(ls "$1"/boot | tr '\n' ' ')"
	for f in kernel dtb; do echo "boot-volume/$f $(sha1sum < "$1"/boot/$f | cut -d' ' -f1)"; done
}

device_nor_state() {
	q mtd_debug read /dev/mtd3 0 0xFE000 /tmp/mtd3
	q mtd_debug read /dev/mtd4 0 0x2000 /tmp/mtd4
	q mtd_debug read /dev/mtd5 0 0x100000 /tmp/mtd5
	echo "u-boot-head-non-erased $(head -c 1024 /tmp/mtd3 | tr -d '\377' | wc -c)"
	echo "u-boot $(tail -c +1025 /tmp/mtd3 | head -c "$(size "$1"/images/new/bootloader)" | sha1sum | cut -d' ' -f1)"
	echo "u-boot-env $(head -c "$(size "$1"/images/new/bootloader_env)" /tmp/mtd4 | sha1sum | cut -d' ' -f1)"
	echo "config $(head -c "$(size "$1"/config.bin)" /tmp/mtd5 | sha1sum | cut -d' ' -f1)"
}
