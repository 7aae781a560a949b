# The device build: static armhf binaries sized for the device, stripped into
# dist/armhf/ with their debug files (build-armhf checks each pair), and the
# unit tests, built with the same flags, run under qemu-arm user-mode
# emulation; then its device component installed, as into a root file system
# staging folder.
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
"$VORN_ROOT"/scripts/build-armhf
cd "$VORN_ARMHF_BUILD"
status=0
ctest --output-on-failure --no-tests=error -j "$VORN_JOBS" || status=1

staging=$(mktemp -d /tmp/vorn-armhf-install.XXXXXX)
DESTDIR="$staging" cmake --install "$VORN_ARMHF_BUILD" --component device --prefix /usr --strip >/dev/null
want=$'644 usr/share/man/man8/fwinstall.8\n644 usr/share/man/man8/rootcheck.8\n755 usr/sbin/fwinstall\n755 usr/sbin/rootcheck'
got=$(cd "$staging" && find . -printf '%y %m %P\n' | grep -v '^d ' | cut -d' ' -f2- | sort)
checked=0
installed=ok
if [ "$got" != "$want" ]; then
  printf 'device install: expected\n%s\ngot\n%s\n' "$want" "$got" >&2
  installed=FAILED
fi
for prog in usr/sbin/rootcheck usr/sbin/fwinstall; do
  # e_machine 0x28: 32-bit ARM
  if [ "$(od -An -tx1 -j18 -N2 "$staging/$prog" 2>/dev/null | tr -d ' ')" = 2800 ]; then
    checked=$((checked + 1))
  else
    echo "device install: $prog is not a 32-bit ARM program" >&2
    installed=FAILED
  fi
done
rm -rf "$staging"
echo "device install: $checked armhf programs and their pages under usr/, $installed"
[ "$installed" = ok ] || status=1
exit "$status"
