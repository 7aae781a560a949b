"""The main job that scripts/demo runs on a simulated device.

For now the sandbox's smoke run: a device is built, a program of ours writes
one line to the device's /tmp/upgrade_log from inside it, and the log is
printed.
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), ".."))
from vornsim import Device, SandboxError, build_dir  # noqa: E402

MESSAGE = "Upgrade log written inside the simulated device"


def say(text):
    print("==> " + text, flush=True)


def main():
    with tempfile.TemporaryDirectory(prefix="vorn-demo-") as workdir:
        say("building a simulated device (origin 1.9, 64 MiB ext4 root) in " + workdir)
        with Device(workdir, size_mib=64, origin="1.9") as dev:
            dev.install_program("vornprobe", "/usr/bin/vornprobe")
            say("running inside the device: vornprobe log '%s'" % MESSAGE)
            r = dev.run(["/usr/bin/vornprobe", "log", MESSAGE], timeout=60)
            sys.stdout.buffer.write(r.stdout)
            sys.stderr.buffer.write(r.stderr)
            if r.returncode != 0 or not dev.exists("/tmp/upgrade_log"):
                say("FAILED: the probe exited with %s" % r.returncode)
                return 1
            say("the device's /tmp/upgrade_log:")
            sys.stdout.buffer.write(dev.read("/tmp/upgrade_log"))
        left = dev.leftovers()
        if left:
            say("FAILED: teardown left " + "; ".join(left))
            return 1
        say("device torn down: nothing of it is left mounted or attached")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except SandboxError as e:
        print("demo: %s (static build in %s)" % (e, build_dir()), file=sys.stderr)
        sys.exit(1)
