"""vornsim-run: builds a simulated device, runs one command in it, tears down."""
import argparse
import os
import sys
import tempfile

from .device import Device, SandboxError
from .profiles import BOARD_KEYS, PROFILES


def _board_arg(text):
    key, sep, value = text.partition("=")
    if not sep or key not in BOARD_KEYS:
        raise argparse.ArgumentTypeError("expected KEY=VALUE with KEY one of " + ", ".join(BOARD_KEYS))
    return key, (None if value == "" else value)


def _program_arg(text):
    name, _, dest = text.partition(":")
    return name, dest or "/usr/bin/" + name


def parse(argv):
    p = argparse.ArgumentParser(prog="vornsim-run", description=__doc__)
    p.add_argument("--size", type=int, default=None, metavar="MIB",
                   help="size of the device root image (default 64; with --tree fitted to the tree)")
    p.add_argument("--tree", metavar="DIR|TARBALL",
                   help="load this root filesystem tree (a directory or a tar archive) onto the device")
    p.add_argument("--spare", type=int, default=64, metavar="MIB",
                   help="with --tree and no --size: free room left beside the tree")
    p.add_argument("--no-compression-flag", dest="compression_flag", action="store_false",
                   help="with --tree: leave the tree's entries without the inode compression flag "
                        "that a factory-made image carries")
    p.add_argument("--origin", choices=sorted(PROFILES), default="1.9")
    p.add_argument("--board", type=_board_arg, action="append", default=[], metavar="KEY=VALUE",
                   help="board identity value (empty VALUE: no such attribute file)")
    p.add_argument("--program", type=_program_arg, action="append", default=[], metavar="NAME[:DEST]",
                   help="copy a static binary from the build folder in (default DEST /usr/bin/NAME)")
    p.add_argument("--timeout", type=float, default=60)
    p.add_argument("--keep", metavar="DIR", help="build the device in DIR and keep its image there")
    p.add_argument("command", nargs=argparse.REMAINDER, help="-- CMD ARGS...")
    args = p.parse_args(argv)
    if args.command[:1] == ["--"]:
        args.command = args.command[1:]
    if not args.command:
        p.error("no command given (vornsim-run [options] -- CMD ARGS...)")
    return args


def main(argv=None):
    args = parse(sys.argv[1:] if argv is None else argv)
    with tempfile.TemporaryDirectory(prefix="vornsim-") as scratch:
        workdir = args.keep or scratch
        try:
            with Device(workdir, size_mib=args.size, origin=args.origin, board=dict(args.board),
                        keep_image=bool(args.keep), tree=args.tree, spare_mib=args.spare,
                        compression_flag=args.compression_flag) as dev:
                for name, dest in args.program:
                    dev.install_program(name, dest)
                r = dev.run(args.command, timeout=args.timeout)
        except SandboxError as e:
            print("vornsim-run: %s" % e, file=sys.stderr)
            return 125
    sys.stdout.buffer.write(r.stdout)
    sys.stdout.flush()
    sys.stderr.buffer.write(r.stderr)
    if r.timed_out:
        print("vornsim-run: timed out after %g s; the device's processes were killed" % args.timeout,
              file=sys.stderr)
        return 124
    return r.returncode if r.returncode >= 0 else 128 - r.returncode


if __name__ == "__main__":
    sys.exit(main())
