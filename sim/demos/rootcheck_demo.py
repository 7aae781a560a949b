"""rootcheck repairs a damaged simulated device.

Builds a device, installs a small product tree on it, damages the tree (a
changed configuration, a truncated library, a lost execute bit, a link that
points elsewhere, a missing directory with its file), then runs the static
rootcheck against a manifest of the intact tree. Prints the state of every
manifest entry before and after, and the upgrade log of the run.

    sudo /usr/bin/python3 sim/demos/rootcheck_demo.py [--keep DIR]

Exit status: rootcheck's, or 1 when the device is not fully repaired.
"""
import argparse
import hashlib
import os
import stat
import sys
import tempfile

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "system"))
from vornsim import Device  # noqa: E402
from vornsim.demo import run, say  # noqa: E402
import manifest  # noqa: E402

PRODUCT = {
    "dirs": [("/opt", 0o755), ("/opt/vyn", 0o755), ("/opt/vyn/bin", 0o755),
             ("/opt/vyn/etc", 0o750), ("/opt/vyn/lib", 0o755), ("/opt/vyn/share", 0o755),
             ("/opt/vyn/share/doc", 0o755)],
    "files": [
        ("/opt/vyn/bin/vynd", b"#!/bin/sh\necho vynd running\n", 0o755),
        ("/opt/vyn/etc/vyn.conf", b"mode=production\nlevel=3\n", 0o640),
        ("/opt/vyn/lib/libvyn.so.1", bytes(range(256)) * 64, 0o644),
        ("/opt/vyn/share/doc/README", b"vyn: the product on this device\n", 0o644),
    ],
    "links": [("/opt/vyn/lib/libvyn.so", "libvyn.so.1"), ("/opt/vyn/bin/sh", "/bin/busybox")],
}


def product_manifest():
    m = manifest.Manifest()
    for path, perm in PRODUCT["dirs"]:
        m.dir(path, perm)
    for path, content, perm in PRODUCT["files"]:
        m.file(path, content, perm)
    for path, target in PRODUCT["links"]:
        m.link(path, target)
    return m


def install_intact(dev):
    for path, perm in PRODUCT["dirs"]:
        os.makedirs(dev.path(path), exist_ok=True)
        os.chmod(dev.path(path), perm)
    for path, content, perm in PRODUCT["files"]:
        dev.write(path, content, mode=perm)
    for path, target in PRODUCT["links"]:
        os.symlink(target, dev.path(path))
    # As a previous run of rootcheck left them: with the compression flag.
    for path, _ in PRODUCT["dirs"]:
        manifest.set_compressed(dev.path(path))
    for path, _, _ in PRODUCT["files"]:
        manifest.set_compressed(dev.path(path))
    dev.write("/opt/vyn/etc/local.state", b"kept: not in the manifest\n", mode=0o600)


def damage(dev):
    dev.write("/opt/vyn/etc/vyn.conf", b"mode=debug\nlevel=9\n", mode=0o640)
    with open(dev.path("/opt/vyn/lib/libvyn.so.1"), "r+b") as f:
        f.truncate(1000)
    os.chmod(dev.path("/opt/vyn/bin/vynd"), 0o644)
    os.unlink(dev.path("/opt/vyn/lib/libvyn.so"))
    os.symlink("libvyn.so.0", dev.path("/opt/vyn/lib/libvyn.so"))
    os.unlink(dev.path("/opt/vyn/share/doc/README"))
    os.rmdir(dev.path("/opt/vyn/share/doc"))


def state(dev):
    """One line per manifest entry: what is wrong with it, or "ok"."""
    lines = {}
    for path, perm in PRODUCT["dirs"]:
        host = dev.path(path)
        if not os.path.isdir(host):
            lines[path] = "directory missing"
        elif stat.S_IMODE(os.stat(host).st_mode) != perm:
            lines[path] = "mode %o, not %o" % (stat.S_IMODE(os.stat(host).st_mode), perm)
        else:
            lines[path] = "ok"
    for path, content, perm in PRODUCT["files"]:
        host = dev.path(path)
        if not os.path.isfile(host):
            lines[path] = "file missing"
            continue
        with open(host, "rb") as f:
            data = f.read()
        actual = stat.S_IMODE(os.stat(host).st_mode)
        if len(data) != len(content):
            lines[path] = "size %d, not %d" % (len(data), len(content))
        elif hashlib.sha1(data).digest() != hashlib.sha1(content).digest():
            lines[path] = "content differs"
        elif actual != perm:
            lines[path] = "mode %o, not %o" % (actual, perm)
        else:
            lines[path] = "ok"
    for path, target in PRODUCT["links"]:
        host = dev.path(path)
        if not os.path.islink(host):
            lines[path] = "link missing"
        elif os.readlink(host) != target:
            lines[path] = "link to %s, not %s" % (os.readlink(host), target)
        else:
            lines[path] = "ok"
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--keep", help="build the device in DIR and keep its image there")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="vorn-rootcheck-demo-") as tmp:
        workdir = args.keep or tmp
        say("building a simulated device (origin 1.9) in " + workdir)
        dev = manifest.new_device(lambda **kw: Device(workdir, size_mib=64, **kw))
        with dev:
            install_intact(dev)
            damage(dev)
            before = state(dev)
            say("the device before the run (manifest entries that differ):")
            for path, line in before.items():
                if line != "ok":
                    print("    %-32s %s" % (path, line))

            say("running inside the device: %s %s" % (manifest.ROOTCHECK, manifest.DATABASE))
            r = manifest.run(dev, product_manifest())
            say("the device's /tmp/upgrade_log:")
            sys.stdout.write(r.log)
            say("rootcheck exited with %s" % r.status)

            after = state(dev)
            say("what was repaired:")
            for path, line in before.items():
                if line != "ok":
                    print("    %-32s %s -> %s" % (path, line, after[path]))
            kept = dev.read("/opt/vyn/etc/local.state")
            say("a file outside the manifest was left alone: /opt/vyn/etc/local.state = %r"
                % kept.decode().strip())
            still = [p for p, line in after.items() if line != "ok"]
        say("device torn down")
        if r.status != 0:
            return r.status
        if still:
            say("NOT REPAIRED: " + ", ".join(still))
            return 1
        say("every manifest entry holds")
        return 0


if __name__ == "__main__":
    run(main)
