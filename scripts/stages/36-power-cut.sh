# Whole upgrades cut by kills and power failures at a sample of points
# (scripts/power-cut-sweep runs every point).
VORN_SYSTEM_TESTS=tests/system/test_power_cut.py \
  exec bash "$(dirname "${BASH_SOURCE[0]}")/30-system.sh"
