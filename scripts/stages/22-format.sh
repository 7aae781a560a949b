# Formatting: fails when clang-format with the project's .clang-format would
# change any C++ file (scripts/format --check; scripts/format fixes them).
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
"$VORN_ROOT"/scripts/format --check
