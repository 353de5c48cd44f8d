#!/usr/bin/env bash
# The main job's exchange loses nothing and keeps its corpus folder near the
# merged set: a short run of zevfuzz_grammar with three jobs (scripts/lab.py
# fuzz, in a copy of the tree's scripts and fuzzing material, on the fuzz
# preset's target, which it builds as scripts/fuzz.sh does), with a shim
# preloaded that archives every input a job's folder loses (archive_shim.cpp),
# and its jobs' folders kept. Then:
#   - merging that archive (every input any job wrote) into the run's final
#     corpus adds nothing: libFuzzer says "0 new files with 0 new features
#     added", or, where it counts a feature for an input run after the
#     corpus, a merge of the two together into an empty folder finds no
#     feature and no edge that a merge of the corpus alone does not (this
#     target counts some edges a different number of times after some other
#     inputs ran in the same process, so that an input's features depend on
#     the order a merge runs it in: the union then has no feature more);
#   - the corpus folder, sampled about every second through the run, never
#     holds more than twice as many inputs as a merge of it keeps, plus those
#     that came in since the sample before;
#   - the summary says how many inputs the corpus kept of how many.
# The fuzz preset it is, not the test build, whose unoptimised targets
# depend on what ran before far more: there a merge of the archive and the
# corpus together finds features that the corpus's own merge does not.
# Usage: tests/lab/exchange_test.sh SHIM
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
need_confinement "and the main job runs every job confined"
python=/usr/bin/python3
[ -x "$python" ] || skip "no Debian python3"
shim="$1"
# In the directory it starts in (the build tree's, under ctest), not /tmp, where
# another test looks for what its own daemons left.
tmp="$(mktemp -d "$PWD/zev-exchange-XXXXXX")"
trap '[ -n "${ZEV_KEEP:-}" ] || rm -rf "$tmp"' EXIT
(cd "$zev_root" && cmake --preset fuzz >/dev/null &&
  cmake --build --preset fuzz --target zevfuzz_grammar -j"$(($(nproc) < 8 ? $(nproc) : 8))" >/dev/null)
targets="$zev_root/build/fuzz"

tree="$tmp/tree"
mkdir -p "$tree/scripts" "$tree/fuzz"
cp -r "$zev_root/scripts/lab.py" "$zev_root/scripts/lib.sh" "$zev_root/scripts/zevlab" "$tree/scripts/"
cp -r "$zev_root/fuzz/confine.sh" "$zev_root/fuzz/corpus" "$zev_root"/fuzz/*.options \
  "$zev_root"/fuzz/*.dict "$tree/fuzz/"
printf '{"libfuzzer": "%s"}\n' "$targets" >"$tmp/builds.json"

"$python" - "$tree" "$tmp" "$targets/zevfuzz_grammar" "$shim" <<'PYTHON' || fail "the exchange"
import os, pathlib, re, subprocess, sys, time
tree, tmp, binary, shim = map(pathlib.Path, sys.argv[1:])
flags = ["-max_len=4096", "-close_fd_mask=3"]


def merge(output, inputs, name):
    """libFuzzer's merge of INPUTS into OUTPUT, confined: its outer line."""
    work = tmp / f"work-{name}"
    work.mkdir()
    run = subprocess.run([str(tree / "fuzz" / "confine.sh"), str(work), "--rw", str(output),
                          "--rw", str(tmp), "--", str(binary), "-merge=1",
                          f"-merge_control_file={tmp}/{name}.control", *flags, str(output),
                          *map(str, inputs)], capture_output=True, text=True)
    said = re.findall(r"MERGE-OUTER: \d+ new files with \d+ new features added; "
                      r"\d+ new coverage edges", run.stderr)
    assert run.returncode == 0 and said, (name, run.returncode, run.stderr[-2000:])
    return said[-1]


def counts(line):
    """(files, features, edges) of a merge's outer line."""
    return tuple(map(int, re.findall(r"\d+", line)))


def inputs(folder):
    return {p.name for p in folder.iterdir() if p.is_file()} if folder.is_dir() else set()


env = dict(os.environ, LD_PRELOAD=str(shim), ZEV_ARCHIVE_UNDER=f"{tree}/scratch/")
job = subprocess.Popen(["/usr/bin/python3", str(tree / "scripts" / "lab.py"), "fuzz",
                        "--builds", str(tmp / "builds.json"), "--keep-jobs",
                        "--exchange-every", "2", "--interval", "2",
                        "zevfuzz_grammar", "20", "3"],
                       stdout=open(tmp / "run.log", "w"), stderr=subprocess.STDOUT, env=env)
samples, seen, taken = [], set(), 0
while job.poll() is None:
    time.sleep(1)
    for corpus in (tree / "scratch").glob("fuzz-*/corpus"):
        taken += 1
        sample = tmp / "samples" / str(taken)
        sample.mkdir(parents=True)
        for name in inputs(corpus):
            try:
                os.link(corpus / name, sample / name)
            except FileNotFoundError:
                pass  # corpus/ replaced by the next step's merge meanwhile
        if inputs(sample) and inputs(sample) != seen:
            samples.append(sample)
            seen = inputs(sample)
log = (tmp / "run.log").read_text()
assert job.returncode == 0, log[-3000:]
run_dir = next((tree / "scratch").glob("fuzz-*"))
kept = re.search(r"corpus +kept (\d+) of (\d+) inputs", log)
corpus = inputs(run_dir / "corpus")
assert kept and int(kept[1]) == len(corpus) and int(kept[2]) > len(corpus), log[-3000:]
exchanged = re.search(r"exchanged +(\d+) inputs copied", log)
assert exchanged and int(exchanged[1]) > 0, log[-3000:]

archive = tmp / "archive"
archive.mkdir()
removed = {"fuzzer": set(), "exchange": set()}
for folder in (run_dir / "jobs").iterdir():
    for source in (folder, folder / ".archive-fuzzer", folder / ".archive-exchange"):
        for name in inputs(source):
            removed.get(source.name[len(".archive-"):], set()).add(name)
            if not (archive / name).exists():
                os.link(source / name, archive / name)
written = inputs(archive)
assert removed["exchange"], "the shim archived nothing the exchange removed"
assert len(written) > 2 * len(corpus), (len(written), len(corpus))
final = tmp / "final"
final.mkdir()
for name in corpus:
    os.link(run_dir / "corpus" / name, final / name)
said = merge(final, [archive], "archive")
added = inputs(final) - corpus
who = {name: [w for w, names in removed.items() if name in names] for name in added}
print(f"{len(written)} inputs written, {len(corpus)} kept; the archive merged into the corpus: "
      f"{said} ({who or 'none'})")
assert counts(said)[2] == 0, said
if counts(said) != (0, 0, 0):
    (tmp / "alone").mkdir()
    (tmp / "together").mkdir()
    alone = merge(tmp / "alone", [run_dir / "corpus"], "alone")
    together = merge(tmp / "together", [run_dir / "corpus", archive], "together")
    print(f"the corpus alone: {alone}; with the archive: {together}")
    assert counts(together)[1:] == counts(alone)[1:], (alone, together)

assert len(samples) >= 2, f"the corpus folder sampled in only {len(samples)} states"
before = set()
for n, sample in enumerate(samples):
    merged = tmp / f"merged-{n}"
    merged.mkdir()
    merge(merged, [sample], f"sample-{n}")
    held, keeps, new = len(inputs(sample)), len(inputs(merged)), len(inputs(sample) - before)
    assert held <= 2 * keeps + new, (sample, held, keeps, new)
    before = inputs(sample)
print(f"{len(samples)} states of the corpus folder sampled, each within twice its merge")
PYTHON
finish
