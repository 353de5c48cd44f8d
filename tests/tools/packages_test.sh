#!/usr/bin/env bash
# The Debian packages of the tree are those of scripts/packages.txt: apt-get
# runs only in scripts/deps.sh (apt installs nothing else but zev's own
# package, built in build/), every call of it (in the scripts, the
# benchmarks, the image's Dockerfile and the READMEs) names uses that the
# file knows, every use is asked for somewhere, no package is listed twice,
# and deps.sh refuses what is not a use. The image's first layer, which holds
# only the files its COPY names, can list its packages.
# Usage: tests/tools/packages_test.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
cd "$zev_root"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/zev-packages-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT

files=()
while IFS= read -r -d '' file; do files+=("$file"); done < <(
  find scripts bench fuzz docs .clusterfuzzlite .ci .github README.md -type f \
    \( -name '*.sh' -o -name '*.md' -o -name '*.yml' -o -name '*.py' -o -name Dockerfile -o -name run \) \
    -print0 | sort -z
)
[ ${#files[@]} -ge 20 ] || fail_now "only ${#files[@]} files found"

for file in "${files[@]}"; do
  [ "$file" = scripts/deps.sh ] && continue
  grep -nE '\b(apt-get|apt|aptitude) +(-[a-zA-Z-]+ +)*install\b|\bdpkg +-i\b' "$file" |
    grep -v 'apt-get install`' | grep -vE 'apt install \./build/\S*/zev_\S*\.deb' | while IFS= read -r line; do
    echo "FAIL: $file:$line installs packages past scripts/deps.sh"
  done | grep . && failures=$((failures + 1))
done

# Uses are named as words, never through a variable or quotes, so that this
# reading of the calls sees them all.
grep -nP 'deps\.sh +[$"\x27]' "${files[@]}" | while IFS= read -r line; do
  echo "FAIL: $line: deps.sh's uses are not literal words"
done | grep . && failures=$((failures + 1))

# Every call's words up to the first that is not a use's name (a redirection,
# an operator, a closing quote); a bare mention names none.
calls="$tmp/calls"
grep -ohP 'deps\.sh((?: +[a-z][a-z0-9+.-]*(?=[\s`)]|$))*)' "${files[@]}" |
  sed 's/^deps\.sh *//; s/^--list *//' | grep . | sort -u >"$calls"
[ "$(wc -l <"$calls")" -ge 8 ] || fail_now "only $(wc -l <"$calls") distinct calls of deps.sh found"
while IFS= read -r uses; do
  # shellcheck disable=SC2086 # the call's words, as the caller splits them
  bash scripts/deps.sh --list $uses >/dev/null 2>"$tmp/err" ||
    fail "deps.sh $uses: $(cat "$tmp/err")"
done <"$calls"

mapfile -t known < <(sed -n 's/^\[\(.*\)\]$/\1/p' scripts/packages.txt | tr ' ' '\n' | sort -u)
[ ${#known[@]} -ge 5 ] || fail_now "only ${#known[@]} uses in scripts/packages.txt"
for use in "${known[@]}"; do
  tr ' ' '\n' <"$calls" | grep -qxF "$use" || fail "no script asks for the use $use"
done

listed="$(bash scripts/deps.sh --list "${known[@]}")"
twice="$(sort <<<"$listed" | uniq -d | tr '\n' ' ')"
[ -z "$twice" ] || fail "listed more than once in scripts/packages.txt: $twice"

# What deps.sh must refuse, as arguments: a use no header names, a package
# (not a use), a header's brackets, no use at all.
refused=("no-such-use" "bubblewrap" "[tests]" "")
for argument in "${refused[@]}"; do
  status=0
  if [ -n "$argument" ]; then
    bash scripts/deps.sh --list build "$argument" >"$tmp/out" 2>&1 || status=$?
  else
    bash scripts/deps.sh --list >"$tmp/out" 2>&1 || status=$?
  fi
  [ "$status" -eq 2 ] || fail "deps.sh '$argument': status $status, not 2: $(head -n 2 "$tmp/out")"
  grep -q '^zev: no use\|^usage:' "$tmp/out" || fail "deps.sh '$argument' says no why: $(head -n 2 "$tmp/out")"
done

# The Dockerfile's first COPY, laid out alone, as the image's RUN sees it.
mapfile -t copied < <(sed -n 's|^COPY \(scripts/.*\) \$SRC/zev/scripts/$|\1|p' .clusterfuzzlite/Dockerfile | tr ' ' '\n')
[ ${#copied[@]} -ge 1 ] || fail_now "the Dockerfile copies no scripts before its packages"
mkdir "$tmp/image"
cp "${copied[@]}" "$tmp/image/"
image="$(bash "$tmp/image/deps.sh" --list image 2>&1)" || fail "the image's deps.sh fails: $image"
[ "$image" = "$(bash scripts/deps.sh --list image)" ] || fail "the image lists other packages: $image"

finish "the calls of deps.sh name $(wc -l <"$calls") sets of uses, all known; ${#known[@]} uses, $(wc -l <<<"$listed") packages, each once"
