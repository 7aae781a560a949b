#!/usr/bin/env python3
"""Synthetic root filesystem for the benchmarks.

The same seed and scale always give the same tree, byte for byte (names,
contents, permission bits, link targets, modification times), so figures of
different runs and machines compare. Scale 1 gives about 10,000 regular
files and 300 MiB: many small text and configuration files, kernel modules,
shared libraries and programs of 100 KiB to 8 MiB whose content compresses
like real code and data, already-compressed data, symbolic links (library
version chains, multi-call program links, links to directories, a few
dangling ones) and a few hundred directories.

Usage: generate.py OUT_DIR [--scale full|small|FACTOR] [--seed N] [--force]
"""

import argparse
import array
import json
import math
import os
import random
import shutil
import sys
import zlib

KIB = 1024
MIB = 1024 * KIB

# Scale 1: the figures the benchmark is specified for.
TOTAL_BYTES = 300 * MIB
TOTAL_FILES = 10_000
SCALES = {"full": 1.0, "small": 0.03}

# Fixed modification time so that the tree (and tar of it) is reproducible.
MTIME = 1_700_000_000

KERNEL = "4.14.98-vorn"

SYLLABLES = ("ka ro ven til mar sun dex lo pra zen vor qua bel fin gor hu "
             "jan kel mop nix ort pel rin sak tum ul vex wod yar zel bri "
             "cor dun esk fla gri hol ist jor kra lun mel nor").split()

WORDS = ("the of and to in is for on with as by at from this that be are "
         "or an it not which all can if will has have but one may set when "
         "use value default enable disable file path name port host user "
         "group level timeout interval retry buffer size max min mode log "
         "debug info warn error device network interface address mask route "
         "service daemon start stop restart config option section key type "
         "list string number true false none auto manual static dynamic "
         "server client protocol version release build target source input "
         "output stream channel queue worker thread process memory cache "
         "limit rate count total local remote system kernel module driver "
         "firmware board serial console display sensor power battery clock "
         "time date zone locale language encoding format record entry table "
         "index field column row value ID checksum digest signature key "
         "certificate authority trust policy rule filter match action accept "
         "drop reject forward input chain priority weight quota share").split()


def build_parser():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("out", help="folder to create (must not exist unless --force)")
    p.add_argument("--scale", default="full",
                   help="full (about 10,000 files, 300 MiB), small (a few hundred files) "
                        "or a factor")
    p.add_argument("--seed", type=int, default=20261220)
    p.add_argument("--force", action="store_true", help="replace OUT if it exists")
    return p


def parse_scale(text):
    if text in SCALES:
        return SCALES[text]
    value = float(text)
    if not 0.001 <= value <= 4:
        raise ValueError("scale out of range: %s" % text)
    return value


class Content:
    """Byte generators with the compressibility of the kinds of file they stand for."""

    def __init__(self, rng):
        self.rng = rng
        # Zipf-like word frequencies as a table of 65536 slots, so that a
        # random 16-bit number picks a word (fast for megabytes of text).
        weights = [1.0 / (rank + 1) ** 1.1 for rank in range(len(WORDS))]
        total = sum(weights)
        table = []
        for word, w in zip(WORDS, weights):
            table.extend([word] * max(1, round(65536 * w / total)))
        self.word_table = (table * 2)[:65536]
        self.symbol_table = [w.encode() + (b"_" if i % 3 == 0 else b"\0")
                             for i, w in enumerate(self.word_table)]
        # Machine code: a skewed byte distribution (a few opcodes and
        # registers dominate) and blocks that recur within a program.
        hot = rng.sample(range(256), 24)
        table = bytearray(256)
        for i in range(256):
            table[i] = hot[i % 24] if i < 176 else rng.randrange(256)
        self.code_table = bytes(table)

    def picks(self, table, n):
        return [table[i] for i in array.array("H", self.rng.randbytes(2 * n))]

    def words(self, n):
        return self.picks(self.word_table, n)

    def text(self, size, style):
        """Text of exactly size bytes in one of a few layouts."""
        rng = self.rng
        words = iter(self.words(size // 4 + 64))
        numbers = iter(array.array("H", rng.randbytes(2 * (size // 16 + 8))))
        out = []
        length = 0
        try:
            while length < size:
                n = next(numbers)
                w = [next(words) for _ in range(n % 5 + 2)]
                if style == "conf":
                    if n % 5 == 0:
                        line = "# " + " ".join(w + [next(words), next(words)])
                    else:
                        line = "%s_%d = %s" % (w[0], n % 64, " ".join(w[1:]))
                elif style == "xml":
                    line = '  <%s name="%s" value="%d">%s</%s>' % (
                        w[0], w[1], n, " ".join(w[2:]), w[0])
                elif style == "code":
                    line = "    " * (n % 4) + "%s_%s = %s(%s)" % (
                        w[0], w[1], w[-1], ", ".join(w[2:-1]))
                else:
                    line = " ".join(w + [next(words), next(words)]).capitalize() + "."
                out.append(line)
                length += len(line) + 1
        except StopIteration:
            pass
        data = ("\n".join(out) + "\n").encode()
        while len(data) < size:
            data += data[:size - len(data)]
        return data[:size]

    def random(self, size):
        return self.rng.randbytes(size)

    def code(self, size):
        rng = self.rng
        pool = [rng.randbytes(rng.randrange(8, 48)).translate(self.code_table)
                for _ in range(max(16, min(4096, size // 512)))]
        parts = []
        length = 0
        while length < size:
            if rng.random() < 0.35:
                part = rng.randbytes(rng.randrange(64, 1024)).translate(self.code_table)
            else:
                part = b"".join(rng.choices(pool, k=rng.randrange(8, 64)))
            parts.append(part)
            length += len(part)
        return b"".join(parts)[:size]

    def strings(self, size):
        """Symbol and message tables: identifiers separated by NUL bytes."""
        return b"".join(self.picks(self.symbol_table, size // 5 + 2))[:size]

    def binary(self, size):
        """A program or library: header, code, read-only strings, tables, padding."""
        rng = self.rng
        parts = [b"\x7fELF\x01\x01\x01\0" + bytes(44)]
        length = len(parts[0])
        while length < size:
            kind = rng.random()
            n = rng.randrange(4 * KIB, 256 * KIB)
            if kind < 0.62:
                part = self.code(n)
            elif kind < 0.80:
                part = self.strings(n)
            elif kind < 0.90:
                part = self.random(n // 2)        # hash tables, constants
            else:
                part = bytes(n // 4)              # alignment padding, .bss images
            parts.append(part)
            length += len(part)
        return b"".join(parts)[:size]

    def compressed(self, size, kind):
        if kind == "gz":
            raw = self.text(size * 3, "prose")
            data = zlib.compress(raw, 9)
            if len(data) < size:
                data += self.random(size - len(data))
            return data[:size]
        magic = {"png": b"\x89PNG\r\n\x1a\n", "jpg": b"\xff\xd8\xff\xe0",
                 "xz": b"\xfd7zXZ\0", "zip": b"PK\x03\x04"}[kind]
        return (magic + self.random(size))[:size]


class Tree:
    def __init__(self, root, rng):
        self.root = root
        self.rng = rng
        self.dirs = {}      # path -> perm
        self.files = {}     # path -> (size, perm) written
        self.links = {}     # path -> target
        self.bytes = 0

    def name(self, parts=2):
        return "".join(self.rng.choice(SYLLABLES) for _ in range(parts))

    def mkdir(self, path, perm=0o755):
        parent = os.path.dirname(path)
        if parent != "/" and parent not in self.dirs:
            self.mkdir(parent)
        if path not in self.dirs:
            self.dirs[path] = perm
            os.makedirs(self.root + path, exist_ok=True)
        return path

    def taken(self, path):
        return path in self.files or path in self.links or path in self.dirs

    def write(self, path, data, perm=0o644):
        if self.taken(path):
            return False
        self.mkdir(os.path.dirname(path))
        with open(self.root + path, "wb") as f:
            f.write(data)
        self.files[path] = (len(data), perm)
        self.bytes += len(data)
        return True

    def link(self, path, target):
        if self.taken(path):
            return False
        self.mkdir(os.path.dirname(path))
        os.symlink(target, self.root + path)
        self.links[path] = target
        return True

    def finish(self):
        """Permission bits and times last, deepest first, so that nothing blocks the writes."""
        for path, (_, perm) in self.files.items():
            os.chmod(self.root + path, perm)
            os.utime(self.root + path, (MTIME, MTIME))
        for path in self.links:
            os.utime(self.root + path, (MTIME, MTIME), follow_symlinks=False)
        for path in sorted(self.dirs, key=len, reverse=True):
            os.chmod(self.root + path, self.dirs[path])
            os.utime(self.root + path, (MTIME, MTIME))


def lognormal_size(rng, median, sigma, low, high):
    return int(min(high, max(low, rng.lognormvariate(math.log(median), sigma))))


def generate(root, scale, seed):
    rng = random.Random(seed)
    content = Content(rng)
    tree = Tree(root, rng)

    def count(n):
        return max(1, round(n * scale))

    # Directory skeleton: the places a device root keeps each kind of file.
    etc_apps = [tree.mkdir("/etc/" + tree.name()) for _ in range(count(45))]
    doc_dirs = [tree.mkdir("/usr/share/doc/" + tree.name()) for _ in range(count(70))]
    share_dirs = [tree.mkdir("/usr/share/%s/%s" % (tree.name(), tree.name(1)))
                  for _ in range(count(40))]
    py_dirs = [tree.mkdir("/usr/lib/python3.11/%s/%s" % (tree.name(), tree.name(1)))
               for _ in range(count(45))]
    mod_dirs = [tree.mkdir("/lib/modules/%s/kernel/%s/%s" % (KERNEL, sub, tree.name()))
                for sub in ("drivers", "net", "fs", "sound", "crypto")
                for _ in range(count(9))]
    web_dirs = [tree.mkdir("/opt/vyn/www/%s" % tree.name()) for _ in range(count(20))]
    var_dirs = [tree.mkdir("/var/lib/%s" % tree.name()) for _ in range(count(15))]
    lib_dir = tree.mkdir("/usr/lib/arm-linux-gnueabihf")
    bin_dirs = [tree.mkdir(p) for p in ("/usr/bin", "/usr/sbin", "/usr/libexec/vyn",
                                        "/opt/vyn/bin")]
    tree.mkdir("/opt/vyn/lib")
    tree.mkdir("/opt/vyn/data")
    tree.mkdir("/etc/vyn/private", 0o700)
    tree.mkdir("/var/lib/vyn/spool", 0o750)

    def unique(folder, suffix):
        while True:
            path = "%s/%s%s" % (folder, tree.name(), suffix)
            if not tree.taken(path):
                return path

    # Small text and configuration files.
    text_styles = [("conf", ".conf", etc_apps), ("xml", ".xml", etc_apps),
                   ("prose", "", doc_dirs), ("code", ".py", py_dirs),
                   ("code", ".js", web_dirs), ("xml", ".html", web_dirs),
                   ("conf", ".rules", share_dirs), ("prose", ".txt", share_dirs),
                   ("conf", ".state", var_dirs)]
    n_text = count(6900)
    for i in range(n_text):
        style, suffix, folders = text_styles[i % len(text_styles)]
        size = lognormal_size(rng, 1600, 1.1, 0, 200 * KIB)
        if i % 97 == 0:
            size = 0                      # empty marker and package files exist too
        perm = 0o600 if i % 53 == 0 else (0o755 if i % 31 == 0 else 0o644)
        tree.write(unique(rng.choice(folders), suffix), content.text(size, style), perm)
    tree.write("/etc/vyn/private/device.key", content.text(900, "conf"), 0o600)

    # Small binaries: compiled Python, message catalogues, zone data, helpers.
    for i in range(count(1400)):
        size = lognormal_size(rng, 6 * KIB, 1.0, 200, 96 * KIB)
        if i % 4 == 0:
            path, perm = unique(rng.choice(bin_dirs), ""), 0o755
        elif i % 4 == 1:
            path, perm = unique(rng.choice(py_dirs), ".pyc"), 0o644
        else:
            path, perm = unique(rng.choice(share_dirs), ".bin"), 0o644
        tree.write(path, content.binary(size), perm)

    # Kernel modules and their index files.
    modules = []
    for _ in range(count(700)):
        path = unique(rng.choice(mod_dirs), ".ko")
        tree.write(path, content.binary(lognormal_size(rng, 22 * KIB, 1.0, 2 * KIB, 700 * KIB)))
        modules.append(path)
    moddir = "/lib/modules/" + KERNEL
    tree.write(moddir + "/modules.dep",
               "".join("%s:\n" % m[len(moddir) + 1:] for m in modules).encode())
    tree.write(moddir + "/modules.alias", content.text(count(60) * KIB, "conf"))

    # Already-compressed data: images, archives, compressed manuals.
    kinds = ["png", "jpg", "gz", "xz", "zip"]
    for i in range(count(260)):
        kind = kinds[i % len(kinds)]
        folder = rng.choice(web_dirs if kind in ("png", "jpg") else share_dirs + ["/opt/vyn/data"])
        size = lognormal_size(rng, 28 * KIB, 1.3, 512, 3 * MIB)
        tree.write(unique(folder, "." + kind), content.compressed(size, kind))

    # Shared libraries and programs, 100 KiB to 8 MiB, filling the rest of the budget.
    budget = TOTAL_BYTES * scale - tree.bytes
    big = [8 * MIB - 4 * KIB, 5 * MIB + 300 * KIB, 3 * MIB + 17 * KIB]
    libs = []
    first = True
    while budget > 100 * KIB:
        size = big.pop(0) if (big and scale >= 0.5) else \
            lognormal_size(rng, 300 * KIB, 0.9, 100 * KIB, 8 * MIB)
        size = int(min(size, max(100 * KIB, budget)))
        if first or rng.random() < 0.55:
            soname = "lib%s.so" % tree.name()
            major = rng.randrange(0, 4)
            real = "%s/%s.%d.%d.%d" % (lib_dir if rng.random() < 0.8 else "/opt/vyn/lib",
                                       soname, major, rng.randrange(0, 30), rng.randrange(0, 10))
            if tree.write(real, content.binary(size), 0o755 if first else 0o644):
                base = os.path.basename(real)
                folder = os.path.dirname(real)
                tree.link("%s/%s.%d" % (folder, soname, major), base)
                if rng.random() < 0.4:
                    tree.link("%s/%s" % (folder, soname), "%s.%d" % (soname, major))
                libs.append(real)
            first = False
        else:
            tree.write(unique(rng.choice(bin_dirs), ""), content.binary(size), 0o755)
        budget = TOTAL_BYTES * scale - tree.bytes

    # A multi-call program and the links that name its commands.
    multicall = "/opt/vyn/bin/vyntool"
    tree.write(multicall, content.binary(int(max(100 * KIB, 600 * KIB * min(1, scale * 4)))),
               0o755)
    for _ in range(count(220)):
        cmd = unique(rng.choice(["/usr/bin", "/usr/sbin"]), "")
        tree.link(cmd, "../../opt/vyn/bin/vyntool" if rng.random() < 0.5 else multicall)
    # Absolute links into /etc, links to directories, and a few dangling ones.
    for _ in range(count(60)):
        conf = rng.choice([p for p in tree.files if p.startswith("/etc/")])
        tree.link(unique("/etc/vyn", ".conf"), conf)
    tree.link("/usr/lib/vyn", "/opt/vyn/lib")
    tree.link("/opt/vyn/current", "bin")
    tree.link("/var/lib/vyn/spool/last", "/var/lib/vyn/spool/run.0")   # target made at run time
    for _ in range(count(10)):
        tree.link(unique(rng.choice(share_dirs), ".lnk"), "/nonexistent/" + tree.name())

    tree.finish()
    return tree


def summary(tree, scale, seed):
    sizes = [s for s, _ in tree.files.values()]
    return {
        "seed": seed, "scale": scale,
        "files": len(tree.files), "dirs": len(tree.dirs), "links": len(tree.links),
        "bytes": sum(sizes),
        "files_100k_to_8m": sum(1 for s in sizes if 100 * KIB <= s <= 8 * MIB),
        "largest": max(sizes) if sizes else 0,
    }


def main(argv=None):
    args = build_parser().parse_args(argv)
    try:
        scale = parse_scale(args.scale)
    except ValueError as e:
        print("generate.py: %s" % e, file=sys.stderr)
        return 2
    out = os.path.abspath(args.out)
    if os.path.lexists(out):
        if not args.force:
            print("generate.py: %s exists (use --force to replace it)" % out, file=sys.stderr)
            return 2
        shutil.rmtree(out)
    os.makedirs(out)
    tree = generate(out, scale, args.seed)
    info = summary(tree, scale, args.seed)
    print(json.dumps(info))
    return 0


if __name__ == "__main__":
    sys.exit(main())
