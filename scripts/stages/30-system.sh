# System tests: the static programs driven inside simulated devices.
# pytest exits 5 when it collected no test; that is a failure here. Afterwards
# nothing of the run may be left mounted or attached.
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
cd "$VORN_ROOT"
base=$(mktemp -d /tmp/vorn-system.XXXXXX)
status=0
/usr/bin/python3 -m pytest tests/system -q -p no:cacheprovider --basetemp "$base/t" || status=$?
if [ "$status" -eq 5 ]; then
  echo "system tests: no test was collected" >&2
  status=1
fi
leftovers=$( { findmnt -rn -o TARGET; losetup -a; } | grep -F "$base" || true)
if [ -n "$leftovers" ]; then
  printf 'system tests left behind:\n%s\n' "$leftovers" >&2
  exit 1
fi
rm -rf "$base"
exit "$status"
