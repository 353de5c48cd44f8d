"""How the main job's processes share what they find, at a cost that does not
grow with the run.

Each job fuzzes over a folder of its own (jobs/J/), which libFuzzer lists
and stats again every second (-reload=1) and where it writes every unit it
adds. Every step, the exchange takes everything in the jobs' folders and
makes the run's corpus folder (corpus/) afresh: libFuzzer's -merge=1 of
corpus/ and those inputs into an empty folder, which takes the smallest
inputs first, so that a job's reduction of an input takes its place. What
was merged is removed from the jobs' folders (each job keeps its inputs in
memory, and libFuzzer only ever reads a folder again for what is new in it).

An input is given to the other jobs (copied into their folders) once it has
stayed in corpus/ for a whole step: by then its finder has had a step to
reduce it, and a job never swaps an input it holds for a smaller one it is
given later (libFuzzer reduces only the input it mutates), so an input given
at once would stay in every other job as it was first written, longer and
slower to run. The copies are removed a step later, once each job has read
them. So a job runs only the others' finds that add to the run's coverage,
never their later reductions; a job's folder holds only what it wrote since
the last step and the last step's copies; and no listing grows with the
run. At the end of the run, which is one more step, corpus/ is the merged
set of the seeds and everything the jobs wrote.

A merge runs the target confined, always over hard links of the inputs (a
job may remove one while the merge runs, which would make libFuzzer's merge
start over), and changes nothing when it fails: its inputs wait for the next
step.
"""

import dataclasses
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import time

from .trials import confined, scratch_parent

MERGE_LINE = re.compile(r"MERGE-OUTER: (\d+) new files with (\d+) new features added; "
                        r"(\d+) new coverage edges")


def inputs_in(folder):
    """The inputs in FOLDER by name (libFuzzer names each by its SHA-1);
    none for a missing folder."""
    try:
        with os.scandir(folder) as entries:
            return {e.name for e in entries if e.is_file() and not e.name.startswith(".")}
    except FileNotFoundError:
        return set()


@dataclasses.dataclass
class Merged:
    """What a merge said: whether it ended well, the inputs its output
    gained, and its own count of new files, features and edges."""
    ok: bool
    kept: set
    files: int = None
    features: int = None
    edges: int = None
    seconds: float = 0.0


class Merger:
    """libFuzzer's merge of some folders into one, the target confined. SEEN
    maps a path of this machine to the path the fuzzer is given (the same,
    or through links where the checkout's path is not plain)."""

    def __init__(self, binary, flags, control, log, seen=lambda path: path, confine=()):
        self.binary, self.flags, self.confine = binary, list(flags), list(confine)
        self.control, self.log, self.seen = pathlib.Path(control), pathlib.Path(log), seen
        self.unfinished = None  # the merge whose control file is left, to resume it

    def merge(self, output, inputs, writable=()):
        """Merges INPUTS into OUTPUT; OUTPUT gains the inputs that add a
        feature to what it held. A merge cut short resumes from its control
        file when run again over the same inputs."""
        output = pathlib.Path(output)
        before = inputs_in(output)
        # libFuzzer resumes from any control file that reads well, whatever
        # inputs it is given now: only the same merge may take it up.
        names = set().union(*map(inputs_in, inputs))
        this = (output, tuple(map(str, inputs)), tuple(sorted(names)))
        if this != self.unfinished:
            self.control.unlink(missing_ok=True)
        self.unfinished = this
        command = [str(self.binary), "-merge=1", f"-merge_control_file={self.seen(self.control)}",
                   *self.flags, str(self.seen(output)), *(str(self.seen(i)) for i in inputs)]
        work = pathlib.Path(tempfile.mkdtemp(prefix="zev-merge-", dir=scratch_parent()))
        started = time.monotonic()
        try:
            with open(self.log, "ab") as log:
                offset = log.tell()
                writable = [output, self.control.parent, *writable]
                status = subprocess.run(
                    confined(work, writable, command,
                             self.confine + _readable(inputs, writable)),
                    stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                    env=_without_counters()).returncode
        finally:
            shutil.rmtree(work, ignore_errors=True)
        seconds = time.monotonic() - started
        with open(self.log, "rb") as log:
            log.seek(offset)
            said = MERGE_LINE.findall(log.read().decode(errors="replace")) if status == 0 else []
        if status != 0 or not said:
            return Merged(False, set(), seconds=seconds)
        self.control.unlink(missing_ok=True)
        self.unfinished = None
        files, features, edges = map(int, said[-1])
        return Merged(True, inputs_in(output) - before, files, features, edges, seconds)


def _readable(inputs, writable):
    """fuzz/confine.sh's options that show the merge the INPUTS outside
    WRITABLE: a folder under /tmp is hidden by the private /tmp otherwise."""
    inside = [pathlib.Path(w).resolve() for w in writable]
    return [option for folder in map(pathlib.Path, inputs)
            if not any(folder.resolve().is_relative_to(w) for w in inside)
            for option in ("--ro", str(folder))]


def _without_counters():
    """The environment of a merge: its executions are no job's."""
    env = dict(os.environ)
    for name in ("ZEV_EXECUTION_COUNT", "ZEV_CANARY_TABLE", "ZEV_CANARY_INPUTS"):
        env.pop(name, None)
    return env


def link_all(sources, folder, names=None):
    """Hard links in FOLDER of the inputs named NAMES (every input when None)
    found in SOURCES, the first source's copy of each name; returns the
    names linked and the source each came from."""
    folder.mkdir(parents=True, exist_ok=True)
    origin = {}
    for number, source in enumerate(sources):
        for name in (inputs_in(source) if names is None else names) - set(origin):
            try:
                os.link(pathlib.Path(source) / name, folder / name)
                origin[name] = number
            except FileNotFoundError:
                pass  # replaced by its job since the listing
            except FileExistsError:
                origin[name] = number
    return origin


class Exchange:
    """The jobs' folders, the run's corpus folder and the exchange's own
    scratch folder (for the merges' links, output and control file); see
    the module's comment."""

    def __init__(self, merger, corpus, job_folders, scratch):
        self.merger, self.corpus = merger, pathlib.Path(corpus)
        self.jobs = [pathlib.Path(f) for f in job_folders]
        self.scratch = pathlib.Path(scratch)
        self.seen = set()     # every input taken from the jobs, and the seeds, by name
        self.origin = {}      # the job each input in corpus/ came from, by name
        self.given = set()    # the inputs of corpus/ every job has: given, or seeds
        self.placed = [set() for _ in self.jobs]  # copied into each job's folder last step
        self.exchanged = 0    # inputs copied to the other jobs, over the run
        self.failed = 0       # merges that ended badly
        self.last = None      # the last merge's outcome
        self.corpus_size = 0  # the inputs in corpus/ after the last merge
        self.merge_seconds = 0.0  # the time of every merge, over the run

    def start(self, seeds):
        """corpus/ made the merged set of the seeds, which every job reads."""
        self.seen |= inputs_in(seeds)
        if self._merge([seeds]):
            self.given |= inputs_in(self.corpus)

    def step(self, give=True):
        """corpus/ made afresh from itself and everything in the jobs'
        folders, and what was merged removed from the jobs' folders (each
        job holds it in memory, and corpus/ every feature of it); then, unless
        GIVE is false (the jobs have ended), each input that was in corpus/
        before this step and still is copied into every job's folder but its
        finder's, once."""
        for number, names in enumerate(self.placed):
            for name in names:
                (self.jobs[number] / name).unlink(missing_ok=True)
            names.clear()
        inbox = self.scratch / "new"
        shutil.rmtree(inbox, ignore_errors=True)
        listed = [link_all([folder], inbox) for folder in self.jobs]
        before = inputs_in(self.corpus)
        origin = dict(self.origin)
        for number, names in enumerate(listed):
            for name in names:
                origin.setdefault(name, number)
        if any(listed) and self._merge([self.corpus, inbox]):
            self.seen.update(*listed)
            for number, names in enumerate(listed):
                for name in names:
                    (self.jobs[number] / name).unlink(missing_ok=True)
        shutil.rmtree(inbox, ignore_errors=True)
        now = inputs_in(self.corpus)
        self.origin = {name: origin[name] for name in now if name in origin}
        self.given &= now
        for name in sorted((now & before) - self.given) if give else ():
            self._give(name, self.origin.get(name))
            self.given.add(name)

    def _merge(self, inputs):
        """corpus/ replaced by a merge of INPUTS into an empty folder, when
        that merge ends well."""
        fresh, old = self.scratch / "fresh", self.scratch / "old"
        for path in (fresh, old):
            shutil.rmtree(path, ignore_errors=True)
        fresh.mkdir(parents=True)
        self.last = self.merger.merge(fresh, inputs, writable=[self.scratch])
        self.merge_seconds += self.last.seconds
        if not self.last.ok:
            self.failed += 1
            shutil.rmtree(fresh, ignore_errors=True)
            return False
        os.replace(self.corpus, old)
        os.replace(fresh, self.corpus)
        shutil.rmtree(old, ignore_errors=True)
        self.corpus_size = len(inputs_in(self.corpus))
        return True

    def _give(self, name, origin):
        """A kept input copied into every job's folder but its finder's, each
        a new file (libFuzzer reads again only files newer than its last
        listing) put in whole by a rename, dated a second ahead so that a
        listing in the same second as the rename still takes it next time."""
        ahead = time.time() + 1
        for number, folder in enumerate(self.jobs):
            if number == origin or (folder / name).exists():
                continue
            staged = self.scratch / f"give-{number}-{name}"
            try:
                shutil.copyfile(self.corpus / name, staged)
            except FileNotFoundError:
                return
            os.utime(staged, (ahead, ahead))
            os.replace(staged, folder / name)
            os.utime(folder, (ahead, ahead))
            self.placed[number].add(name)
            self.exchanged += 1

    def finish(self, remove=True):
        """The last step, with the jobs ended: corpus/ the merged set of
        everything; returns whether it is, and then (when REMOVE) removes
        the jobs' folders, every feature of which corpus/ now holds."""
        self.step(give=False)  # which also removes the last step's copies
        done = self.last is not None and self.last.ok and \
            not any(inputs_in(folder) for folder in self.jobs)
        if done and remove:
            for folder in self.jobs:
                shutil.rmtree(folder, ignore_errors=True)
        return done
