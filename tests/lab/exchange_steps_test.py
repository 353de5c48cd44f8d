#!/usr/bin/python3
"""The exchange's steps (scripts/zevlab/exchange.py) over a stand-in merge,
whose inputs are lists of feature words: what corpus/ gains, what is copied
to which job, what is removed from the jobs' folders and when, and that a
failed merge changes nothing.

Usage: tests/lab/exchange_steps_test.py
"""

import os
import pathlib
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "scripts"))
from zevlab import exchange  # noqa: E402


class StandIn:
    """libFuzzer's merge as the exchange uses it: OUTPUT gains, smallest
    first, each input with a feature that nothing before it had. FAIL makes
    the next merge fail; DURING runs while it merges."""

    def __init__(self):
        self.fail, self.during, self.merges = False, None, 0

    def merge(self, output, inputs, writable=()):
        self.merges += 1
        if self.during:
            self.during()
        if self.fail:
            self.fail = False
            return exchange.Merged(False, set())
        output = pathlib.Path(output)
        before = exchange.inputs_in(output)
        features = set()
        for name in before:
            features |= set((output / name).read_text().split())
        candidates = sorted(((pathlib.Path(i) / n).read_text(), n, pathlib.Path(i))
                            for i in inputs for n in exchange.inputs_in(i))
        for text, name, folder in sorted(candidates, key=lambda c: (len(c[0]), c[1])):
            if set(text.split()) - features and not (output / name).exists():
                (output / name).write_text(text)
                features |= set(text.split())
        gained = exchange.inputs_in(output) - before
        return exchange.Merged(True, gained, len(gained), len(features), 0)


def write(folder, name, text):
    (folder / name).write_text(text)


def check(condition, what):
    if not condition:
        print(f"FAIL: {what}")
        check.failures += 1


check.failures = 0


def setting(root):
    seeds, corpus, scratch = root / "seeds", root / "corpus", root / "exchange"
    jobs = [root / "jobs" / str(n) for n in (1, 2, 3)]
    for folder in (seeds, corpus, scratch, *jobs):
        folder.mkdir(parents=True)
    write(seeds, "s1", "a")
    merger = StandIn()
    x = exchange.Exchange(merger, corpus, jobs, scratch)
    x.start(seeds)
    return x, merger, jobs


def main():
    with tempfile.TemporaryDirectory() as directory:
        root = pathlib.Path(directory)
        x, merger, jobs = setting(root / "steps")
        check(exchange.inputs_in(x.corpus) == {"s1"}, "the seeds merged into corpus/")

        # Job 1 finds b, job 2 finds c and an input with only what the seeds have.
        write(jobs[0], "b1", "a b")
        write(jobs[1], "c2", "c")
        write(jobs[1], "a2", "a a")
        merger.fail = True
        x.step()
        check(exchange.inputs_in(jobs[0]) == {"b1"} and
              exchange.inputs_in(jobs[1]) == {"c2", "a2"},
              "a failed merge removed an input from a job's folder")
        check(exchange.inputs_in(x.corpus) == {"s1"} and x.failed == 1,
              "a failed merge changed corpus/ or went uncounted")

        arrived = []
        merger.during = lambda: arrived.append(write(jobs[2], "d3", "d"))
        x.step()
        merger.during = None
        check(exchange.inputs_in(x.corpus) == {"s1", "b1", "c2"},
              f"corpus/ gained {exchange.inputs_in(x.corpus)}, not b1 and c2")
        check(exchange.inputs_in(jobs[0]) == set() and exchange.inputs_in(jobs[1]) == set(),
              "what was merged left in the jobs' folders, or a find given before it settled")
        check(exchange.inputs_in(jobs[2]) == {"d3"}, "what came in during the merge not kept")
        check(x.exchanged == 0, f"{x.exchanged} copies of finds that have not settled")

        # Job 1 reduces b1 to b (its features, smaller): b takes b1's place
        # in corpus/ and waits a step; c2 has settled and goes to jobs 1
        # and 3, d3 waits a step.
        write(jobs[0], "b", "b")
        x.step()
        check(exchange.inputs_in(x.corpus) == {"s1", "b", "c2", "d3"},
              f"corpus/ is {exchange.inputs_in(x.corpus)}, not the reduction b in b1's place")
        check(exchange.inputs_in(jobs[0]) == {"c2"} and exchange.inputs_in(jobs[2]) == {"c2"},
              "c2 not given to jobs 1 and 3 once settled")
        check(exchange.inputs_in(jobs[1]) == set(), "c2 given back to its finder, job 2")
        ahead = (jobs[2] / "c2").stat().st_mtime
        check(ahead > time.time(), "a copy is not dated ahead of its listing")
        check(x.exchanged == 2, f"{x.exchanged} copies, not 2")

        # A step on: b and d3 have settled; last step's copies are gone.
        x.step()
        check(exchange.inputs_in(jobs[0]) == {"d3"} and exchange.inputs_in(jobs[2]) == {"b"},
              f"jobs 1 and 3 hold {exchange.inputs_in(jobs[0])} and "
              f"{exchange.inputs_in(jobs[2])}, not d3 and b")
        check(exchange.inputs_in(jobs[1]) == {"b", "d3"}, "job 2 does not hold b and d3")
        check(x.exchanged == 6, f"{x.exchanged} copies, not 6")
        x.step()
        check(x.exchanged == 6 and not any(exchange.inputs_in(f) for f in jobs),
              "an input given twice, or last step's copies left")
        check(x.seen >= {"s1", "b1", "c2", "a2", "d3", "b"}, f"seen {x.seen}")

        # The end: the jobs' folders merged and removed, or kept.
        write(jobs[1], "e2", "e")
        check(x.finish(remove=False), "the last merge did not end well")
        check(all(folder.is_dir() and not exchange.inputs_in(folder) for folder in jobs),
              "the jobs' folders not kept empty")
        check(exchange.inputs_in(x.corpus) == {"s1", "b", "c2", "d3", "e2"},
              f"the final corpus {exchange.inputs_in(x.corpus)}")
        check(x.exchanged == 6, "the last step, with the jobs ended, copied inputs to them")

        x, merger, jobs = setting(root / "end")
        write(jobs[0], "e1", "e")
        check(x.finish(), "the last merge did not end well")
        check(not any(folder.exists() for folder in jobs), "the jobs' folders left")
        check(exchange.inputs_in(x.corpus) == {"s1", "e1"}, "the last find not merged")
        check(x.exchanged == 0, "the last step, with the jobs ended, copied inputs to them")

        # A failed last merge keeps every job's folder as it is.
        x, merger, jobs = setting(root / "failed")
        write(jobs[1], "f2", "f")
        merger.fail = True
        check(not x.finish(), "a failed last merge said it ended well")
        check(exchange.inputs_in(jobs[1]) == {"f2"}, "a failed last merge lost a job's input")
        os.sync()
    if check.failures:
        print(f"{check.failures} check(s) failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
