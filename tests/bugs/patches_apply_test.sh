#!/usr/bin/env bash
# The planted bugs of fuzz/bugs/ against the tree as it is: the catalogue and
# the folders name the same bugs, each folder holds its patch and its proof
# of concept, each patch touches only src/ or fuzz/targets/ and calls its own
# canary, applies to the tree (git apply --check), and those of every bug in
# play (not retired) apply together, in either order, to one copy of it. The
# catalogue gives every bug its depth (the commands and the relations its
# proof of concept needs) and says whether the seeds reach it; a retired bug
# says why.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
root="$zev_root"
cd "$root"
bugs=fuzz/bugs

lab() { /usr/bin/python3 scripts/lab.py "$@"; }
mapfile -t listed < <({
  lab catalogue "$bugs/catalogue.tsv" ids
  lab catalogue "$bugs/catalogue.tsv" retired-ids
} | sort)
mapfile -t folders < <(find "$bugs" -mindepth 1 -maxdepth 1 -type d -name 'ZB*' -printf '%f\n' | sort)
[ ${#listed[@]} -ge 10 ] || fail "the catalogue lists ${#listed[@]} bugs, fewer than ten"
[ "${listed[*]}" = "${folders[*]}" ] ||
  fail "the catalogue lists '${listed[*]}', the folders are '${folders[*]}'"
# Columns may be added, at the end, for the scripts that read the catalogue by
# column name; those here stay, in this order.
columns='id\tdepth\ttarget\tpoc\tclass\twhere\treach\ttrigger\tdetects\tretired\tseeds\tcommands\trelations\trelation_list\tdeep'
case "$(head -n 1 "$bugs/catalogue.tsv")" in
"$(printf "$columns")" | "$(printf "$columns")"$'\t'*) ;;
*) fail "the catalogue's columns changed" ;;
esac
mapfile -t active < <(lab catalogue "$bugs/catalogue.tsv" ids)
[ ${#active[@]} -ge 10 ] || fail "the catalogue has ${#active[@]} bugs in play, fewer than ten"

for id in "${listed[@]}"; do
  patch="$bugs/$id/$id.patch"
  poc="$bugs/$id/$(lab catalogue "$bugs/catalogue.tsv" field "$id" poc)"
  [ -f "$patch" ] || {
    fail "$id has no $patch"
    continue
  }
  [ -s "$poc" ] || fail "$id has no proof of concept $poc"
  # The files a patch changes, from its +++ lines.
  while IFS= read -r path; do
    case "$path" in
    src/* | fuzz/targets/*) ;;
    *) fail "$id changes $path, outside src/ and fuzz/targets/" ;;
    esac
  done < <(sed -n 's|^+++ b/\([^[:space:]]*\).*|\1|p' "$patch")
  grep -q "^+.*ZEV_CANARY(\"$id\"," "$patch" || fail "$id's patch calls no ZEV_CANARY(\"$id\", ...)"
  if grep '^+.*ZEV_CANARY("' "$patch" | grep -v "ZEV_CANARY(\"$id\"," | grep -q .; then
    fail "$id's patch calls another bug's canary"
  fi
  error="$(mktemp)"
  git apply --check "$patch" 2>"$error" ||
    fail "$id's patch does not apply to the tree: $(cat "$error")"
  rm -f "$error"
done

# The catalogue's table in fuzz/bugs/README.md says what catalogue.tsv says.
if ! python3 - "$bugs/catalogue.tsv" "$bugs/README.md" <<'PYTHON'; then
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
readme = open(sys.argv[2]).read().split("\n")
missing = []
for r in rows:
    line = (f"| {r['id']} | {r['depth']} | `{r['target']}` | {r['class']} | `{r['where']}` "
            f"| {r['reach']} | {r['trigger']} | {r['detects']} |")
    depth = (f"| {r['id']} | {r['commands']} | {r['relations']} | {r['relation_list']} "
             f"| {r['deep']} | {r['seeds']} | {r['retired'] or '-'} |")
    if line not in readme or depth not in readme:
        missing.append(r["id"])
    if not (r["commands"].isdigit() and r["relations"].isdigit()):
        missing.append(r["id"] + " (commands and relations are counts)")
if missing:
    print("the README's catalogue differs from catalogue.tsv for " + " ".join(missing))
    sys.exit(1)
PYTHON
  fail "fuzz/bugs/README.md's catalogue is not catalogue.tsv's"
fi

# Every bug in play at once, forwards and backwards, on copies of what the
# patches touch (a retired bug and the one planted again in its place may
# change the same lines).
for order in forwards backwards; do
  copy="$(mktemp -d "${TMPDIR:-/tmp}/zev-patches-XXXXXX")"
  cp -r src fuzz "$copy/"
  mapfile -t patches < <(for id in "${active[@]}"; do echo "$root/$bugs/$id/$id.patch"; done)
  [ "$order" = forwards ] || mapfile -t patches < <(printf '%s\n' "${patches[@]}" | tac)
  for patch in "${patches[@]}"; do
    (cd "$copy" && GIT_CEILING_DIRECTORIES="$(dirname "$copy")" git apply "$patch") ||
      fail "$(basename "$patch") does not apply $order after the others"
  done
  for id in "${active[@]}"; do
    grep -rq "ZEV_CANARY(\"$id\"," "$copy/src" "$copy/fuzz/targets" ||
      fail "$id's canary is missing once every patch is applied $order"
  done
  rm -rf -- "$copy"
done

# The tree itself holds no planted bug.
if grep -rn 'ZEV_CANARY\|zev_canary' src fuzz/targets; then
  fail "the tree's sources call the canary"
fi

finish "${#listed[@]} patches apply to the tree, and the ${#active[@]} in play all together"
