#!/usr/bin/python3
"""The exchange's merge (scripts/zevlab/exchange.py's Merger) sees its input
folders wherever they are: a run whose folder is under /tmp, which the
confinement hides behind a private /tmp, makes its corpus afresh from that
folder, and a merge into a folder of its own gains what the inputs hold.
The fuzzer is a stand-in that merges as libFuzzer does for the exchange
(it copies every input and says so on libFuzzer's outer line), run
confined as the real one is.

Usage: tests/lab/exchange_merge_test.py
"""

import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
from zevlab import exchange  # noqa: E402

STAND_IN = r"""#!/bin/bash
# libFuzzer's merge as the exchange reads it: OUTPUT gains every input of
# the other folders, and the outer line counts them.
output="" inputs=()
for argument; do
  case "$argument" in
    -*) ;;
    *) if [ -z "$output" ]; then output="$argument"; else inputs+=("$argument"); fi ;;
  esac
done
added=0
for folder in "${inputs[@]}"; do
  [ -d "$folder" ] || { echo "No such file or directory: $folder; exiting" >&2; exit 1; }
  for input in "$folder"/*; do
    [ -f "$input" ] || continue
    cp "$input" "$output/" && added=$((added + 1))
  done
done
echo "MERGE-OUTER: $added new files with $added new features added; 0 new coverage edges" >&2
"""


def confines():
    probe = tempfile.mkdtemp()
    try:
        run = subprocess.run([str(ROOT / "fuzz" / "confine.sh"), probe, "--", "/bin/true"],
                             capture_output=True, text=True)
        return run.returncode == 0 and "bubblewrap cannot run" not in run.stderr
    finally:
        os.rmdir(probe)


def main():
    if not confines():
        print("SKIP: fuzz/confine.sh cannot confine here")
        return 77
    failures = []
    # The stand-in apart from the run: the confinement shows its directory.
    with tempfile.TemporaryDirectory(dir="/tmp") as scratch, \
            tempfile.TemporaryDirectory(dir="/tmp") as programs:
        scratch = pathlib.Path(scratch)
        fuzzer = pathlib.Path(programs) / "stand-in"
        fuzzer.write_text(STAND_IN)
        fuzzer.chmod(0o755)
        run = scratch / "run"
        corpus, jobs, work = run / "corpus", run / "jobs" / "1", run / "exchange"
        for folder in (corpus, jobs, work):
            folder.mkdir(parents=True)
        for name in ("a1", "b2"):
            (corpus / name).write_text(name)
        merger = exchange.Merger(fuzzer, [], work / "merge.control", work / "merges.log")
        every = exchange.Exchange(merger, corpus, [jobs], work)
        if not every._merge([corpus]):
            failures.append("the corpus under /tmp was not made afresh: "
                            + (work / "merges.log").read_text()[-300:])
        elif exchange.inputs_in(corpus) != {"a1", "b2"}:
            failures.append(f"the fresh corpus holds {sorted(exchange.inputs_in(corpus))}")
        own = scratch / "output"
        own.mkdir()
        merged = merger.merge(own, [corpus])
        if not merged.ok or merged.kept != {"a1", "b2"}:
            failures.append(f"a merge from a folder under /tmp gained {sorted(merged.kept)}")
    for failure in failures:
        print(f"FAIL: {failure}")
    if not failures:
        print("ok: merges see their inputs under /tmp")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
