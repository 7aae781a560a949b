"""What the measurements work on: the generated tree, its manifest and
packages made with fwpack (or the plain Python writers of fallback.py
without it), validators, fillers and the files a changed run damages.

Mixed into run.Bench beside the sandbox (sandbox.py).
"""
import hashlib
import json
import os
import pathlib
import random
import shutil

import fallback
import generate
from commands import BENCH, MIB, FileList, host, log, timed
from sandbox import VALIDATOR_STARTED

CHANGED_SHARE = 0.10
# fwinstall takes only packages larger than this (bytes).
MIN_PACKAGE_BYTES = 26214400


class Tree:
    """The generated tree as the manifest describes it."""

    def __init__(self, root, mount_points=()):
        self.root = pathlib.Path(root)
        self.mount_points = set(mount_points)
        self.dirs, self.files, self.links = fallback.walk(root)
        if mount_points:
            def kept(entry):
                return not any(entry[0].startswith(m + "/") for m in mount_points)
            self.dirs = list(filter(kept, self.dirs))
            self.files = list(filter(kept, self.files))
            self.links = list(filter(kept, self.links))
        self.bytes = sum(size for _, _, size in self.files)


class Inputs:
    """The inputs of one benchmark run, kept in its work folder."""

    # -- the tree --------------------------------------------------------------

    def generated(self, name, make):
        """A generated input kept across runs of the benchmark (same seed, same bytes)."""
        name = "%s-%g" % (name, self.scale)
        folder = self.work / name
        stamp = self.work / (name + ".json")
        key = {"scale": self.scale, "seed": self.args.seed,
               "generator": hashlib.sha1((BENCH / "generate.py").read_bytes()).hexdigest()}
        if folder.exists() and stamp.exists() and json.loads(stamp.read_text()) == key:
            return folder
        if folder.exists():
            shutil.rmtree(folder)
        if stamp.exists():
            stamp.unlink()
        make(folder)
        stamp.write_text(json.dumps(key))
        return folder

    def make_tree(self):
        log("generating the tree (scale %s)" % self.scale)

        def make(folder):
            os.makedirs(folder)
            generate.generate(str(folder), self.scale, self.args.seed)
        root = self.generated("tree", make)
        self.tree = Tree(root)
        self.results["tree"] = {"files": len(self.tree.files), "dirs": len(self.tree.dirs),
                                "links": len(self.tree.links), "bytes": self.tree.bytes}
        log("tree: %d files, %d dirs, %d links, %.1f MiB" % (
            len(self.tree.files), len(self.tree.dirs), len(self.tree.links),
            self.tree.bytes / MIB))

    def host_list(self, name, root, paths):
        return FileList(self.work / "lists" / name,
                        [os.path.join(str(root), p.lstrip("/")) for p in paths])

    # -- manifests and packages ------------------------------------------------

    def fwpack_manifest(self, fwpack, root, out):
        if out.exists():
            out.unlink()
        cmd = [str(fwpack), "manifest", str(root), "-o", str(out)]
        boards = self.boards_file()
        if boards:
            cmd += ["--boot", str(boards)]
        return timed(cmd)

    def boards_file(self):
        """A board description that keeps the installed boot images (DoNotChange):
        the root filesystem is what is measured."""
        board = self.vornsim.DEFAULT_BOARD
        path = self.work / "boards.txt"
        lines = ["board %d sub=%d" % (board["board"], board["sub_board"])]
        lines += ["%s DoNotChange" % t for t in fallback.BOOT_TYPES]
        path.write_text("\n".join(lines) + "\n")
        return path

    def manifest_for(self, root, out):
        """The manifest of a tree: fwpack's, or the plain Python writer's without it."""
        fwpack = self.program("fwpack")
        if fwpack is not None:
            self.fwpack_manifest(fwpack, root, out)
        else:
            fallback.write_manifest(str(root), str(out), self.vornsim.DEFAULT_BOARD)
        if fallback.ensure_board(str(out), self.vornsim.DEFAULT_BOARD):
            self.results.setdefault("notes", []).append(
                "DoNotChange boot image rows added to %s for the sandbox board" % out.name)
        return out

    def package(self, out, validator, manifest, filler=None, sign=None):
        """A package with the given validator and manifest (inner files 2 and 3);
        with sign (a private key file, needs fwpack), signed."""
        fwpack = self.program("fwpack")
        if out.exists():
            out.unlink()
        if fwpack is not None:
            cmd = [str(fwpack), "package", "--validator", str(validator),
                   "--manifest", str(manifest), "-o", str(out)]
            if filler:
                cmd += ["--inner0", str(filler)]
            if sign:
                cmd += ["--sign", str(sign)]
            host(cmd)
        else:
            empty = self.work / "empty"
            empty.write_bytes(b"")
            fallback.write_package(str(out), [str(filler or empty), str(empty),
                                              str(validator), str(manifest)])
        return out

    def validator_script(self):
        """A validator that marks the moment it starts, padded to rootcheck's size so
        that the package is as large as the real one (the shell never reads the
        padding: it exits first)."""
        path = self.work / "validator-marker"
        script = b"#!/bin/sh\n: > %s\nexit 0\n" % VALIDATOR_STARTED.encode()
        size = os.path.getsize(self.require("rootcheck"))
        path.write_bytes(script + b"#" * max(0, size - len(script) - 1) + b"\n")
        os.chmod(path, 0o755)
        return path

    def filler(self, name, size):
        path = self.work / name
        if path.exists() and path.stat().st_size == size:
            return path
        rng = random.Random(self.args.seed)
        block = rng.randbytes(MIB)
        with open(path, "wb") as f:
            left = size
            while left > 0:
                f.write(block[:min(left, MIB)])
                left -= MIB
        return path

    # -- for the measurements ------------------------------------------------------

    def ensure_manifest(self):
        if self.manifest is None:
            out = self.work / "filesystem.db"
            self.manifest = self.manifest_for(self.tree.root, out)

    def changed_files(self):
        rng = random.Random(self.args.seed + 1)
        candidates = [(p, size) for p, _, size in self.tree.files if size > 0]
        return sorted(rng.sample(candidates, max(1, round(len(candidates) * CHANGED_SHARE))))

    @staticmethod
    def damage(dev, changed):
        for path, size in changed:
            with open(dev.path(path), "r+b") as f:
                f.seek(size // 2)
                byte = f.read(1)
                f.seek(size // 2)
                f.write(bytes([byte[0] ^ 0xFF]))

    def check_package(self, name, key=None):
        validator = self.validator_script()
        package = self.work / name
        self.package(package, validator, self.manifest, sign=key)
        if package.stat().st_size <= MIN_PACKAGE_BYTES:
            # A small tree makes a package below fwinstall's minimum: pad inner file 0.
            filler = self.filler("check-filler", MIN_PACKAGE_BYTES + MIB)
            self.package(package, validator, self.manifest, filler, sign=key)
        return package
