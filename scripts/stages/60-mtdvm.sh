# The flash tests on the real kernel: every tests/mtdvm/*.sh runs in the MTD
# bench VM (tests/vm/mtdvm: Debian's kernel under QEMU with its own MTD,
# NAND, UBI and UBIFS code and the real mtd-utils). A script passes when it
# exits with 0 and, if tests/mtdvm/expected/<name>.out exists, its records
# (lines starting with "= ") equal those of that file; the sandbox's flash
# simulator is held to the same files by tests/system/test_flash_sim.py.
# Each script gets the build folder as $1; the host's / is at /host in the VM.
# A script that needs inputs made on the host (a manifest database, images)
# has an executable <name>.prepare beside it: run first as
# "<name>.prepare DIR BUILD", what it leaves in DIR is at /in in the VM.
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
MTDVM=$VORN_ROOT/tests/vm/mtdvm
export MTDVM_WORK=${MTDVM_WORK:-$VORN_VM_WORK/mtdvm}
# Incremental: downloads and unpacks only for a kernel version it has not seen.
vorn_log "MTD bench VM in $MTDVM_WORK"
"$MTDVM/build.sh"
OUT=$(mktemp -d /tmp/vorn-mtdvm.XXXXXX)
trap 'rm -rf "$OUT"' EXIT
BUILD=$(cd "$VORN_BUILD" && pwd)
# The VMs run side by side, two CPUs each.
max=$(( $(nproc) / 2 )); [ "$max" -ge 1 ] || max=1
scripts=("$VORN_ROOT"/tests/mtdvm/*.sh)
for s in "${scripts[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$max" ]; do sleep 1; done
  name=$(basename "$s" .sh)
  (
    inputs=()
    prepare=${s%.sh}.prepare
    if [ -e "$prepare" ]; then
      mkdir -p "$OUT/$name.in"
      if ! "$prepare" "$OUT/$name.in" "$BUILD" > "$OUT/$name.log" 2>&1; then
        echo "prepare failed" >> "$OUT/$name.log"; echo 126 > "$OUT/$name.rc"; exit
      fi
      inputs=(-i "$OUT/$name.in")
    fi
    "$MTDVM/run.sh" -t 300 -H "${inputs[@]}" "$s" "$BUILD" >> "$OUT/$name.log" 2>&1
    echo $? > "$OUT/$name.rc"
  ) &
done
wait
failed=()
for s in "${scripts[@]}"; do
  name=$(basename "$s" .sh)
  rc=$(cat "$OUT/$name.rc")
  expected=$VORN_ROOT/tests/mtdvm/expected/$name.out
  verdict=ok
  if [ "$rc" != 0 ]; then
    verdict="exit $rc"
  elif [ -f "$expected" ] && ! diff <(grep '^= ' "$expected") <(grep '^= ' "$OUT/$name.log") > "$OUT/$name.diff"; then
    verdict="records differ from tests/mtdvm/expected/$name.out"
  fi
  if [ "$verdict" = ok ]; then
    vorn_log "mtdvm $name: ok ($(grep -o 'wall [0-9.]*s' "$OUT/$name.log" | tail -1))"
  else
    vorn_log "mtdvm $name: FAILED, $verdict"
    sed 's/^/    /' "$OUT/$name.log" | tail -60
    [ -s "$OUT/$name.diff" ] && sed 's/^/    diff: /' "$OUT/$name.diff"
    failed+=("$name")
  fi
done
vorn_log "mtdvm: ${#scripts[@]} scripts, $(( ${#scripts[@]} - ${#failed[@]} )) passed, ${#failed[@]} failed"
[ ${#scripts[@]} -gt 0 ] || { vorn_log "mtdvm: no script ran"; exit 1; }
[ ${#failed[@]} -eq 0 ] || { vorn_log "mtdvm failures: ${failed[*]}"; exit 1; }
