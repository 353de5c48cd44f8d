#!/usr/bin/env bash
# Every relative link of the tree's Markdown pages names a file that exists,
# and, where it names a heading (page.md#heading), a heading of that page, as
# GitHub makes their anchors.
# Usage: tests/tools/doc_links_test.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
cd "$zev_root"

mapfile -d '' pages < <(find . \( -path ./build -o -path ./scratch -o -path ./.git \) -prune -o \
  -name '*.md' -type f -print0 | sort -z)
[ ${#pages[@]} -ge 4 ] || fail_now "only ${#pages[@]} Markdown pages found"

python3 - "${pages[@]}" <<'PYTHON' || failures=$((failures + 1))
import os, re, sys

def anchors(path):
    """The anchors GitHub gives a page's headings: lower case, punctuation
    dropped, blanks as hyphens, a repeat numbered."""
    seen, found = {}, set()
    in_code = False
    for line in open(path, encoding="utf-8"):
        if line.startswith("```"):
            in_code = not in_code
        if in_code or not re.match(r"#{1,6} ", line):
            continue
        text = re.sub(r"[^\w\- ]", "", line.lstrip("#").strip().lower()).replace(" ", "-")
        n = seen.get(text, 0)
        seen[text] = n + 1
        found.add(text if n == 0 else f"{text}-{n}")
    return found

bad = 0
links = 0
for page in sys.argv[1:]:
    text = re.sub(r"```.*?```", "", open(page, encoding="utf-8").read(), flags=re.S)
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"[a-z]+:", target):
            continue
        links += 1
        path, _, anchor = target.partition("#")
        path = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
        if not os.path.exists(path):
            print(f"FAIL: {page}: link to {target}: no {path}")
            bad += 1
        elif anchor and path.endswith(".md") and anchor not in anchors(path):
            print(f"FAIL: {page}: link to {target}: no heading #{anchor} in {path}")
            bad += 1
if links < 10:
    print(f"FAIL: only {links} relative links found")
    bad += 1
sys.exit(1 if bad else 0)
PYTHON
finish "${#pages[@]} pages: every relative link leads to its file and heading"
