# Shared by the benches' build.sh (mtdvm/, imx6ul/); source it, don't run it.
# Debian's packages are downloaded and unpacked here, never installed.

# vm_download DEBS ARCH PACKAGE...: each package's .deb into DEBS unless one
# is there already; ARCH "" for this machine's own architecture
vm_download() {
  local debs=$1 arch=$2 p; shift 2
  for p in "$@"; do
    ls "$debs/${p}"_*${arch:+_$arch}.deb >/dev/null 2>&1 || (cd "$debs" && apt-get download "$p${arch:+:$arch}")
  done
}

# vm_unpack_kbuild DEBS X: the kernel headers and kbuild (for the bench
# modules) into X/hdr, and nandsim.c, which the bench's NAND module is made
# from, out of the kernel's source into X/src
vm_unpack_kbuild() {
  local d
  mkdir -p "$2/hdr" "$2/src"
  for d in "$1"/linux-headers-*.deb "$1"/linux-kbuild-*.deb; do dpkg-deb -x "$d" "$2/hdr"; done
  dpkg-deb --fsys-tarfile "$1"/linux-source-*.deb | tar -xO --wildcards './usr/src/linux-source-*.tar.xz' |
    tar -xJ -C "$2/src" --wildcards '*/drivers/mtd/nand/raw/nandsim.c'
}

# vm_modules MODSRC KMOD R KV MODULE...: the named modules of the unpacked
# kernel (MODSRC: its lib/modules/KV) with all they depend on, and the bench
# modules built in KMOD, into the guest root R; their list in $OUT/modlist
vm_modules() {
  local modsrc=$1 kmod=$2 r=$3 kv=$4 m; shift 4
  python3 - "$modsrc" "$@" > "$OUT/modlist" <<'PY'
import os
import sys
base = sys.argv[1]
dep = {}
for line in open(os.path.join(base, "modules.dep")):
    k, _, v = line.partition(":")
    dep[k] = v.split()
byname = {os.path.basename(k).split(".ko")[0].replace("-", "_"): k for k in dep}
seen = set()
def add(p):
    if p not in seen:
        seen.add(p)
        for d in dep.get(p, []):
            add(d)
for w in sys.argv[2:]:
    k = byname.get(w.replace("-", "_"))
    if not k:
        sys.exit("no module " + w)
    add(k)
print("\n".join(sorted(seen)))
PY
  while read -r m; do mkdir -p "$r/lib/modules/$kv/$(dirname "$m")"; cp "$modsrc/$m" "$r/lib/modules/$kv/$m"; done < "$OUT/modlist"
  cp "$modsrc"/modules.builtin "$modsrc"/modules.builtin.modinfo "$modsrc"/modules.order "$r/lib/modules/$kv/"
  mkdir -p "$r/lib/modules/$kv/extra"; cp "$kmod"/*.ko "$r/lib/modules/$kv/extra/"
  depmod -b "$r" "$kv"
}

# vm_initramfs R: the guest root R, with root as its one user, as
# $OUT/initramfs.cpio.gz
vm_initramfs() {
  echo "root:x:0:0:root:/root:/bin/sh" > "$1/etc/passwd"
  echo "root:x:0:" > "$1/etc/group"
  (cd "$1" && find . | cpio -o -H newc --quiet | gzip -1) > "$OUT/initramfs.cpio.gz"
}
