# The manual pages: mandoc's lint, warnings and errors counted as failures
# (its style notes are not, among them the pages of other sections it cannot
# find on this machine). A run that checked no page fails.
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
cd "$VORN_ROOT"
shopt -s nullglob
pages=(man/*.[1-8])
failed=0
for page in "${pages[@]}"; do
  if ! mandoc -T lint -W warning "$page"; then
    failed=$((failed + 1))
  fi
done
echo "man pages: ${#pages[@]} checked, $failed with warnings or errors"
[ "${#pages[@]}" -gt 0 ] && [ "$failed" -eq 0 ]
