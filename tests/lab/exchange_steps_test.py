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

        # Job 1 finds b, job 2 finds c and a reduction of what the seeds have.
        write(jobs[0], "b1", "a b")
        write(jobs[1], "c2", "c")
        write(jobs[1], "a2", "a")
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
        check(exchange.inputs_in(jobs[0]) == {"c2"}, "job 1 holds what it did not find, c2 only")
        check(exchange.inputs_in(jobs[1]) == {"b1"}, "job 2 holds b1 only")
        check(exchange.inputs_in(jobs[2]) == {"b1", "c2", "d3"},
              "job 3 holds both finds and what came in during the merge")
        ahead = (jobs[2] / "b1").stat().st_mtime
        check(ahead > time.time(), "a copy is not dated ahead of its listing")
        check(x.exchanged == 4, f"{x.exchanged} copies, not 4")

        x.step()
        check(exchange.inputs_in(jobs[0]) == {"d3"} and exchange.inputs_in(jobs[1]) == {"d3"},
              "last step's copies not removed, or d3 not given")
        check(exchange.inputs_in(jobs[2]) == set(), "job 3's d3 not taken, or its copies left")
        check(x.seen >= {"s1", "b1", "c2", "a2", "d3"}, f"seen {x.seen}")

        # The end: corpus/ made afresh, the jobs' folders removed, or kept.
        check(x.finish(remove=False), "the last merge did not end well")
        check(all(folder.is_dir() and not exchange.inputs_in(folder) for folder in jobs),
              "the jobs' folders not kept empty")
        check(exchange.inputs_in(x.corpus) == {"s1", "b1", "c2", "d3"},
              f"the final corpus {exchange.inputs_in(x.corpus)}")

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
