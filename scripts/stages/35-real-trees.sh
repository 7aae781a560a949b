# Real Debian trees (scripts/debian-trees, built once per machine) upgraded
# through fwinstall in the sandbox and judged by rsync.
VORN_SYSTEM_TESTS=tests/system/test_real_trees.py \
  exec bash "$(dirname "${BASH_SOURCE[0]}")/30-system.sh"
