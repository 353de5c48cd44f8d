"""Line coverage of src/ by a trial's inputs, through the coverage build
(preset coverage), measured cumulatively as a benchmark counts every input a
fuzzer ever kept."""

import os
import pathlib
import shutil
import subprocess
import sys

from .configs import ROOT
from .trials import confined

sys.path.insert(0, str(ROOT / "scripts"))
import coverage_lines  # noqa: E402

BATCH = 256


def llvm_version():
    try:
        out = subprocess.run(["clang++", "-dumpversion"], capture_output=True, text=True).stdout
        return out.split(".")[0] or "14"
    except OSError:
        return "14"


def read_lines(path):
    """lines.txt: every counted line as "file:line RAN" (RAN 1 where the
    seeds reach it); (every line, the seeds' lines)."""
    every, reachable = set(), set()
    for row in pathlib.Path(path).read_text().split("\n"):
        if row:
            line, covered = row.rsplit(" ", 1)
            every.add(line)
            if covered == "1":
                reachable.add(line)
    return every, reachable


class Measurer:
    """The covered lines of everything added so far."""

    def __init__(self, binary, directory):
        self.binary, self.directory = pathlib.Path(binary), pathlib.Path(directory)
        for name in ("work", "profiles", "inputs"):
            (self.directory / name).mkdir(parents=True, exist_ok=True)
        self.total = self.directory / "total.profdata"
        self.covered = set()
        self.llvm = llvm_version()

    def add(self, inputs, first=False):
        inputs = list(inputs)
        if not inputs and first:
            empty = self.directory / "inputs" / "empty"  # libFuzzer's first input
            empty.write_bytes(b"")
            inputs = [empty]
        if not inputs:
            return self.covered
        profiles = self.directory / "profiles"
        for old in profiles.iterdir():
            old.unlink()
        staged = self.directory / "inputs"
        names = []
        for n, path in enumerate(inputs):
            name = staged / f"{n:06d}"
            if path != name:
                shutil.copy(path, name)
            names.append(str(name))
        env = dict(os.environ, LLVM_PROFILE_FILE=str(profiles / "zevfuzz-%p.profraw"))
        for at in range(0, len(names), BATCH):
            subprocess.run(confined(self.directory / "work", [self.directory],
                                    [str(self.binary)] + names[at:at + BATCH]),
                           env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for path in staged.iterdir():
            path.unlink()
        merged = [str(p) for p in profiles.glob("*.profraw")]
        if not merged:
            return self.covered
        if self.total.exists():
            merged.append(str(self.total))
        subprocess.run([f"llvm-profdata-{self.llvm}", "merge", "-sparse", *merged, "-o",
                        str(self.total) + ".next"], check=True)
        os.replace(str(self.total) + ".next", self.total)
        lcov = self.directory / "lcov"
        with open(lcov, "w") as out:
            subprocess.run([f"llvm-cov-{self.llvm}", "export", str(self.binary),
                            f"-instr-profile={self.total}", "-format=lcov", str(ROOT / "src")],
                           check=True, stdout=out)
        self.covered = {f"{name}:{number}" for name, number, ran in
                        coverage_lines.read_lcov(lcov, ROOT / "src") if ran}
        return self.covered
