#!/usr/bin/env bash
# Every C++ source and header of the tree is as .clang-format lays it out,
# by the clang-format of clang's own release (another release lays some
# lines out otherwise). Prints the files that are not.
# Usage: tests/tools/format_test.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
format="clang-format-$(zev_llvm_version)"
need "$format"
cd "$zev_root"

files=()
while IFS= read -r -d '' file; do files+=("$file"); done < <(
  find src tests bench fuzz \( -name '*.cpp' -o -name '*.h' \) -type f -print0 | sort -z
)
[ ${#files[@]} -ge 40 ] || fail_now "only ${#files[@]} sources found"
for file in "${files[@]}"; do
  "$format" --dry-run -Werror "$file" >/dev/null 2>&1 || fail "$file is not formatted ($format -i $file)"
done
finish "${#files[@]} sources formatted"
