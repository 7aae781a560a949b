"""What the demos under sim/demos/ share: their progress lines and how a
sandbox failure ends them."""
import sys

from .device import SandboxError, build_dir


def say(text):
    print("==> " + text, flush=True)


def run(main):
    """Runs main() and exits with its status; a sandbox that cannot be built
    ends the demo with one line naming the build it used."""
    try:
        sys.exit(main())
    except SandboxError as e:
        print("demo: %s (static build in %s)" % (e, build_dir()), file=sys.stderr)
        sys.exit(1)
