"""Every engine configuration, written once: the builds it needs, the command
line of a run, and how its output is read.

A run is given its builds as a mapping of roles to paths (Builds): the
directory of the libFuzzer targets, of AFL++'s, of AFL++'s CmpLog build, the
AFL++ grammar mutator module, the coverage build, the afl-fuzz program. The
lab makes them (lab.py's builds step) or takes them from a file (--builds), as
a cluster whose nodes share one set of builds does.
"""

import dataclasses
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
FUZZ = ROOT / "fuzz"
MAX_LEN = 4096
TARGETS = ("zevfuzz", "zevfuzz_grammar", "zevfuzz_store")
SEEDS = {"zevfuzz": FUZZ / "corpus", "zevfuzz_grammar": FUZZ / "corpus",
         "zevfuzz_store": FUZZ / "corpus_store"}
DICTIONARY = FUZZ / "zevfuzz.dict"


# The role of the libFuzzer build made in the tree before (--before TREE).
BEFORE_BUILD = "libfuzzer-before"


@dataclasses.dataclass(frozen=True)
class Config:
    name: str
    label: str
    engine: str  # "libfuzzer" or "aflpp"
    target: str
    dictionary: bool
    cmplog: bool = False
    grammar_mutator: bool = False
    # The role of the libFuzzer build it runs: BEFORE_BUILD is the same build
    # made in another tree (the lab's --before TREE), to compare a change of
    # the targets with the tree before it in one run.
    libfuzzer_build: str = "libfuzzer"
    # The configuration of this tree that it is the tree before of.
    before_of: str = None
    # Whether a bench runs it when no --configs names the configurations.
    by_default: bool = True

    def roles(self):
        """The builds this configuration runs."""
        if self.engine == "libfuzzer":
            return [self.libfuzzer_build]
        return ["afl"] + ["afl-cmplog"] * self.cmplog + ["mutator"] * self.grammar_mutator


CONFIGS = {config.name: config for config in (
    Config("libfuzzer", "libFuzzer", "libfuzzer", "zevfuzz", dictionary=False),
    Config("libfuzzer_dict", "libFuzzer + dictionary", "libfuzzer", "zevfuzz", dictionary=True),
    Config("grammar", "zevfuzz_grammar", "libfuzzer", "zevfuzz_grammar", dictionary=True),
    Config("grammar_before", "zevfuzz_grammar, tree before", "libfuzzer", "zevfuzz_grammar",
           dictionary=True, libfuzzer_build=BEFORE_BUILD, before_of="grammar",
           by_default=False),
    Config("aflpp_dict", "AFL++ + dictionary", "aflpp", "zevfuzz", dictionary=True),
    Config("aflpp_cmplog", "AFL++ + CmpLog", "aflpp", "zevfuzz", dictionary=False, cmplog=True),
    Config("aflpp_grammar", "AFL++ + grammar mutator", "aflpp", "zevfuzz", dictionary=True,
           grammar_mutator=True),
)}
# What every other configuration is compared with.
BASELINE = "libfuzzer"
STARTS = {"seeds": "from the seed corpus", "empty": "from an empty corpus"}




def defaults(excluded=()):
    """The configurations a bench runs when no --configs names them."""
    return [n for n, c in CONFIGS.items() if c.by_default and n not in excluded]


def label(name):
    return CONFIGS[name].label if name in CONFIGS else name


def target_options(target):
    """The [libfuzzer] section of fuzz/TARGET.options as flags, the dictionary
    by its path in the tree (as OSS-Fuzz's runner passes them)."""
    flags, section = [], ""
    for line in (FUZZ / f"{target}.options").read_text().split("\n"):
        line = line.split("#", 1)[0].strip()
        header = re.match(r"^\[([^]]*)\]", line)
        if header:
            section = header[1]
            continue
        pair = re.match(r"^([A-Za-z_]+)\s*=\s*(\S*)", line)
        if section == "libfuzzer" and pair:
            value = str(FUZZ / pair[2]) if pair[1] == "dict" else pair[2]
            flags.append(f"-{pair[1]}={value}")
    return flags


def libfuzzer_command(binary, *, seconds=None, runs=None, seed=None, flags=(), artifacts=None,
                      corpora=(), extra=()):
    """libFuzzer's command line: one process for the whole run."""
    command = [str(binary)]
    command += [f"-max_total_time={seconds}"] * (seconds is not None)
    command += [f"-runs={runs}"] * (runs is not None)
    command += [f"-seed={seed}"] * (seed is not None)
    command += list(flags)
    command += [f"-artifact_prefix={artifacts}/"] * (artifacts is not None)
    return command + list(extra) + [str(c) for c in corpora]


def trial_command(config, builds, *, seconds, seed, start, directory):
    """A bench trial's command and the environment it adds, in DIRECTORY
    (which holds corpus/, artifacts/ and in/). Every configuration runs with
    ASan and UBSan, -max_len of 4096, seed SEED, for SECONDS."""
    config = CONFIGS[config] if isinstance(config, str) else config
    directory = pathlib.Path(directory)
    if config.engine == "libfuzzer":
        flags = [f"-max_len={MAX_LEN}", "-timeout=10", "-close_fd_mask=3",
                 "-print_final_stats=1"]
        flags += [f"-dict={DICTIONARY}"] * config.dictionary
        corpora = [directory / "corpus"] + [SEEDS[config.target]] * (start == "seeds")
        return libfuzzer_command(pathlib.Path(builds[config.libfuzzer_build]) / config.target,
                                 seconds=seconds, seed=seed, flags=flags,
                                 artifacts=directory / "artifacts", corpora=corpora), {}
    # afl-fuzz needs one input: a line feed stands for the empty corpus.
    inputs = SEEDS[config.target]
    if start != "seeds":
        inputs = directory / "in"
        inputs.mkdir(parents=True, exist_ok=True)
        (inputs / "line_feed").write_text("\n")
    env = {"AFL_NO_UI": "1", "AFL_SKIP_CPUFREQ": "1", "AFL_NO_AFFINITY": "1",
           "AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES": "1", "AFL_SKIP_CRASHES": "1"}
    if config.grammar_mutator:
        env |= {"AFL_CUSTOM_MUTATOR_LIBRARY": str(builds["mutator"]),
                "AFL_CUSTOM_MUTATOR_ONLY": "1"}
    command = [str(builds.get("afl-fuzz", "afl-fuzz")), "-i", str(inputs),
               "-o", str(directory / "corpus"), "-V", str(seconds), "-s", str(seed),
               "-G", str(MAX_LEN)]
    command += ["-x", str(DICTIONARY)] * config.dictionary
    # The CmpLog build is looked up only where it is run: a run of the other
    # configurations has none.
    if config.cmplog:
        command += ["-c", str(pathlib.Path(builds["afl-cmplog"]) / config.target)]
    return command + ["--", str(pathlib.Path(builds["afl"]) / config.target)], env


def queue_of(config, directory):
    """Where a trial's engine keeps the inputs it found."""
    corpus = pathlib.Path(directory) / "corpus"
    return corpus / "default" / "queue" if CONFIGS[config].engine == "aflpp" else corpus


LIBFUZZER_STATUS = re.compile(r"^#(\d+)\s+(\w+)\s+cov: (\d+) ft: (\d+) corp: (\d+)")


@dataclasses.dataclass
class Progress:
    """What an engine's output says of a run: executions, coverage (edges),
    features and corpus, each None where it says nothing."""
    executions: int = None
    coverage: int = None
    features: int = None
    corpus: int = None
    event: str = None  # the last status line's kind: NEW, pulse, REDUCE, ...


def read_libfuzzer(text):
    """libFuzzer's output: executions from its final statistics, else its
    "Done N runs", else its last status line, whose coverage, features and
    corpus these are."""
    progress = Progress()
    for line in text.split("\n"):
        status = LIBFUZZER_STATUS.match(line)
        if status:
            progress.executions = int(status[1])
            progress.event = status[2]
            progress.coverage, progress.features, progress.corpus = map(int, status.group(3, 4, 5))
    done = re.findall(r"^Done (\d+) runs in ", text, re.M)
    final = re.findall(r"^stat::number_of_executed_units: *(\d+)", text, re.M)
    if final or done:
        progress.executions = int((final or done)[-1])
    return progress


def read_afl(directory):
    """AFL++'s fuzzer_stats of a trial's output directory."""
    stats = pathlib.Path(directory) / "corpus" / "default" / "fuzzer_stats"
    fields = {}
    if stats.exists():
        for line in stats.read_text(errors="replace").split("\n"):
            key, _, value = line.partition(":")
            fields[key.strip()] = value.strip()

    def number(key):
        value = fields.get(key, "").rstrip("%")
        return int(float(value)) if re.fullmatch(r"[0-9.]+", value or "x") else None
    return Progress(number("execs_done"), number("edges_found"), None, number("corpus_count"))


def read_output(config, directory, log_text):
    """A trial's progress as its engine reports it."""
    if CONFIGS[config].engine == "aflpp":
        return read_afl(directory)
    return read_libfuzzer(log_text)
