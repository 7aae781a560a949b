# The benchmark at its small size (a few hundred files, one run each), so that
# it keeps working. Its figures are no verdict: only a benchmark that breaks,
# or leaves a measurement out, fails this stage.
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
cd "$VORN_ROOT"
work=$(mktemp -d /tmp/vorn-bench.XXXXXX)
status=0
/usr/bin/python3 bench/run.py --scale small --runs 1 --build "$VORN_BUILD" --work "$work" \
  --out "$work/results-small.json" || status=$?
if [ "$status" -eq 0 ]; then
  /usr/bin/python3 - "$work/results-small.json" <<'PY' || status=1
import json, sys
measured = json.load(open(sys.argv[1]))["measurements"]
wanted = ["fwpack", "fresh", "fresh_limit", "noop", "noop_mtree", "noop_limit", "changed",
          "check", "check_signed",
          "memory_rootcheck", "memory_fwinstall", "memory_inner_files"]
missing = [m for m in wanted if measured.get(m, {}).get("ours") is None]
if missing:
    sys.exit("benchmark figures missing: " + ", ".join(missing))
PY
fi
rm -rf "$work"
exit "$status"
