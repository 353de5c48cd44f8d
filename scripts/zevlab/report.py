"""The report of a run: one self-contained HTML page beside its data, made
from the results folder alone. Figures are drawn by matplotlib as SVG and put
inline; each figure's data goes beside the page as figures/NAME.csv. The page
makes no request: no script, no font, no image from anywhere."""

import html
import io
import itertools
import pathlib
import re
import statistics

from . import configs, results, stats

CSS = """
:root { color-scheme: light; }
body { font: 16px/1.45 system-ui, sans-serif; margin: 0 auto; padding: 0 12px 40px;
       max-width: 980px; color: #1d1d1f; background: #fff; }
h1 { font-size: 1.5em; margin: 0.8em 0 0.3em; }
h2 { font-size: 1.2em; margin: 1.6em 0 0.4em; border-bottom: 1px solid #ccc; }
h3 { font-size: 1.05em; margin: 1.2em 0 0.3em; }
p, li { max-width: 70ch; }
figure { margin: 1em 0; break-inside: avoid; }
figure svg { width: 100%; height: auto; display: block; }
figcaption { font-size: 0.9em; color: #444; }
table { border-collapse: collapse; margin: 0.6em 0; font-size: 0.92em; }
th, td { border: 1px solid #bbb; padding: 3px 7px; text-align: left; vertical-align: top; }
th { background: #f0f0f0; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
code { font-size: 0.9em; overflow-wrap: anywhere; }
dl.what { display: grid; grid-template-columns: max-content 1fr; gap: 2px 12px; }
dl.what dt { font-weight: 600; } dl.what dd { margin: 0; overflow-wrap: anywhere; }
.bad { color: #a00000; font-weight: 600; }
@media (max-width: 640px) {
  table, thead, tbody, tr, th, td { display: block; }
  thead { display: none; }
  tr { border: 1px solid #bbb; margin: 0 0 8px; }
  td { border: none; border-bottom: 1px solid #eee; }
  td::before { content: attr(data-label); display: block; font-size: 0.8em; color: #555; }
  td.n { text-align: left; }
  dl.what { grid-template-columns: 1fr; }
}
@media print { body { max-width: none; } h2 { break-after: avoid; } tr { break-inside: avoid; } }
"""


class Page:
    def __init__(self, folder, run):
        self.folder, self.run = pathlib.Path(folder), run
        self.parts, self.figures = [], 0
        (self.folder / "figures").mkdir(exist_ok=True)

    def add(self, text):
        self.parts.append(text)

    def h2(self, title):
        self.add(f"<h2>{esc(title)}</h2>")

    def p(self, text):
        self.add(f"<p>{text}</p>")

    def table(self, header, rows, caption=None):
        cells = "".join(f"<th>{esc(h)}</th>" for h in header)
        body = []
        for row in rows:
            tds = []
            for h, value in zip(header, row):
                klass = ' class="n"' if isinstance(value, (int, float)) else ""
                text = fmt(value) if not isinstance(value, Raw) else value.text
                tds.append(f'<td data-label="{esc(h)}"{klass}>{text}</td>')
            body.append("<tr>" + "".join(tds) + "</tr>")
        cap = f"<caption>{esc(caption)}</caption>" if caption else ""
        self.add(f"<table>{cap}<thead><tr>{cells}</tr></thead><tbody>{''.join(body)}"
                 "</tbody></table>")

    def figure(self, name, fig, caption, header, rows):
        """The figure inline as SVG, its data as figures/NAME.csv."""
        import matplotlib.pyplot as plt
        buffer = io.StringIO()
        fig.savefig(buffer, format="svg", bbox_inches="tight")
        plt.close(fig)
        svg = buffer.getvalue()
        svg = svg[svg.index("<svg"):]
        svg = re.sub(r"<metadata>.*?</metadata>", "", svg, flags=re.S)
        # The page sizes it: the view box keeps its shape.
        svg = re.sub(r'<svg([^>]*?) width="[^"]*" height="[^"]*"', r'<svg\1', svg, count=1)
        svg = svg.replace("<svg", f'<svg role="img" aria-label="{esc(caption)}"', 1)
        results.write_csv(self.folder / "figures" / f"{name}.csv", header, rows)
        self.figures += 1
        self.add(f'<figure id="{name}">{svg}<figcaption>{esc(caption)} '
                 f'(<a href="figures/{name}.csv">data</a>)</figcaption></figure>')

    def html(self, title):
        return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                f"<title>{esc(title)}</title><style>{CSS}</style></head><body>"
                f"<h1>{esc(title)}</h1>" + "\n".join(self.parts) + "</body></html>\n")


class Raw:
    def __init__(self, text):
        self.text = text


def esc(value):
    return html.escape(str(value))


def fmt(value):
    if value is None or value == "":
        return ""
    if isinstance(value, float):
        return f"{value:,.3g}" if abs(value) < 100 else f"{value:,.0f}"
    if isinstance(value, int):
        return f"{value:,}"
    return esc(value)


def spread(values, unit="", digits=None):
    median, low, high = stats.summary(values)
    if median is None:
        return "none"
    show = (lambda v: f"{v:.{digits}f}") if digits is not None else (lambda v: f"{v:g}")
    return f"{show(median)}{unit} [{show(low)}, {show(high)}]"


def plt():
    import matplotlib
    matplotlib.use("Agg")
    matplotlib.rcParams["svg.fonttype"] = "path"
    import matplotlib.pyplot as pyplot
    return pyplot


def what_ran(page, run):
    machine = run.get("machine") or {}
    engines = run.get("engines") or {}
    items = [
        ("kind", run["kind"]), ("schema", run["schema"]),
        ("commit", f"{run.get('commit') or '?'}{' (modified)' if run.get('modified') else ''}"),
        ("started", run.get("started")), ("ended", run.get("ended") or "not recorded"),
        ("machine", f"{machine.get('host')}: {machine.get('cores')} cores, {machine.get('cpu')}, "
                    f"{machine.get('os')}, load {machine.get('load')} at the start"
         if machine else "not recorded"),
        ("engines", ", ".join(f"{k} {v}" for k, v in engines.items() if v) or "not recorded"),
    ]
    for key in ("target", "seconds", "jobs", "trials", "starts", "rounds", "runs"):
        if run.get(key) not in (None, ""):
            items.append((key, run[key] if not isinstance(run[key], list)
                          else ", ".join(map(str, run[key]))))
    if run.get("command"):
        items.append(("command", " ".join(run["command"])))
    runner = run.get("runner") or {}
    if runner.get("slurm") or runner.get("refused"):
        items.append(("trials ran as", f"Slurm job array {runner.get('slurm') or '(refused)'} of "
                      f"{runner.get('tasks')} tasks, partition {runner.get('partition') or 'default'}, "
                      f"a time limit of {runner.get('time_limit_minutes')} min each"
                      + (f": {runner['refused']}" if runner.get("refused") else "")))
    page.add('<dl class="what">' + "".join(f"<dt>{esc(k)}</dt><dd>{esc(v)}</dd>"
                                         for k, v in items) + "</dl>")


def trials_of(folder):
    rows = results.read_csv(pathlib.Path(folder) / "trials.csv")
    for row in rows:
        for key in ("seed", "executions", "exec_per_second", "edges", "corpus", "status",
                    "exec_per_cpu_second"):
            row[key] = results.number(row.get(key))
    return rows


def failed_trials(page, trials, folder):
    page.h2("Trials that did not end well")
    unwell = [t for t in trials if t["outcome"] != "ok"]
    if not unwell:
        page.p(f"None: every one of the {len(trials)} trials ended by itself at its time.")
        return
    page.p(f"{len(unwell)} of {len(trials)} trials; each is counted as it is, up to its end, "
           "and its whole log is kept in its folder.")
    page.table(["trial", "outcome", "executions", "log"],
               [[t["trial"], Raw(f'<span class="bad">{esc(t["outcome"])}</span>'),
                 t["executions"], f"trials/{t['trial']}/log.txt"] for t in unwell])


def rates(page, trials, names, group="start"):
    page.h2("Executions per second")
    page.p("Each trial's executions, as its engine counts them, over its own wall time.")
    rows = []
    for name in names:
        for start in sorted({t[group] for t in trials}):
            values = [t["exec_per_second"] for t in trials
                      if t["config"] == name and t[group] == start and t["exec_per_second"]]
            rows.append([configs.label(name), start, spread(values, digits=0), len(values)])
    page.table(["configuration", group, "exec/s, median [min, max]", "trials"], rows)


def colours(names):
    palette = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b", "#e377c2",
               "#17becf"]
    return dict(zip(names, itertools.cycle(palette)))


# -- the engine comparison ---------------------------------------------------

def engines_report(page, run, folder):
    trials = trials_of(folder)
    samples = results.read_csv(folder / "samples.csv")
    names = run["configs"]
    measured = any(s.get("lines") for s in samples)
    metric = "reachable_lines" if measured else "edges"
    unit = "reachable lines of src/" if measured else "edges, as each engine counts them"
    page.p(f"{len(names)} configurations, {run['trials']} trials each of {run['seconds']} s "
           f"from an empty corpus; coverage is the {unit}"
           + (" (every input a trial kept, measured through one coverage build)" if measured
              else " (no coverage build was given: the engines' own counts, not comparable "
                   "across engines)") + ".")
    series = {}
    for s in samples:
        value = results.number(s.get(metric))
        if value is not None:
            series.setdefault(s["config"], {}).setdefault(s["trial"], []).append(
                (results.number(s["seconds"]), value))
    pyplot = plt()
    page.h2("Coverage over time")
    fig, axis = pyplot.subplots(figsize=(8, 4.6))
    rows, colour = [], colours(names)
    for name in names:
        per_trial = series.get(name, {})
        moments = sorted({t for values in per_trial.values() for t, _ in values})
        med, low, high = [], [], []
        for moment in moments:
            at = [v for values in per_trial.values() for t, v in values if t == moment]
            med.append(statistics.median(at))
            low.append(min(at))
            high.append(max(at))
            rows.append([name, moment, med[-1], low[-1], high[-1], len(at)])
        if moments:
            axis.plot(moments, med, label=configs.label(name), color=colour[name], linewidth=2)
            axis.fill_between(moments, low, high, color=colour[name], alpha=0.18)
    axis.set_xlabel("seconds of fuzzing")
    axis.set_ylabel(unit)
    axis.grid(True, alpha=0.3)
    axis.legend(loc="lower right", fontsize=8)
    page.figure("coverage", fig, "Coverage over time: the median of the trials, and their range",
                ["config", "seconds", "median", "min", "max", "trials"], rows)
    finals = {name: [values[-1][1] for values in series.get(name, {}).values()] for name in names}
    page.h2("Final coverage and ranking")
    ranked = sorted(names, key=lambda n: (-(stats.summary(finals[n])[0] or -1),
                                          -(statistics.mean(finals[n]) if finals[n] else -1)))
    page.table(["rank", "configuration", f"final {metric.replace('_', ' ')}, median [min, max]",
                "trials"],
               [[i + 1, configs.label(n), spread(finals[n]), len(finals[n])]
                for i, n in enumerate(ranked)])
    page.p("Ranked by the median of the trials' final coverage (ties by the mean), as "
           "FuzzBench ranks a benchmark.")
    page.h2("Pairwise tests")
    page.p("Two-sided Mann-Whitney U of the final coverage of the trials of A against B, and "
           "Vargha-Delaney A12: the chance that a trial of A ends above one of B (0.5: "
           "no difference; 0.71 and more is called large).")
    pairs = []
    for a, b in itertools.combinations(ranked, 2):
        u, p = stats.mann_whitney(finals[a], finals[b])
        pairs.append([configs.label(a), configs.label(b), u, p, stats.a12(finals[a], finals[b])])
    page.table(["A", "B", "U", "p", "A12"], pairs)
    rates(page, trials, names)
    failed_trials(page, trials, folder)


def depth_of(row):
    """A bug's depth as the catalogue gives it: its kind, the commands and
    relations of its shortest proof of concept, and whether the seeds reach
    it, where the catalogue has those columns."""
    parts = [row.get("depth", "")]
    if row.get("commands") and row.get("relations"):
        parts.append(f"{row['commands']} commands, {row['relations']} relations")
    if row.get("seeds"):
        parts.append(f"seeds reach it: {'no' if row['seeds'] == 'none' else row['seeds']}")
    return "; ".join(part for part in parts if part)


def catalogue_of(folder):
    from . import catalogue
    return catalogue.in_play(pathlib.Path(folder) / "catalogue.tsv")


# -- time to bug -------------------------------------------------------------

def bugs_report(page, run, folder):
    trials = trials_of(folder)
    rows = results.read_csv(folder / "bugs.csv")
    catalogue = catalogue_of(folder)
    bugs = [row["id"] for row in catalogue]
    depth = {row["id"]: depth_of(row) for row in catalogue}
    names, starts = run["configs"], run["starts"]
    by = {}
    for row in rows:
        by[(row["trial"], row["bug"])] = row
    ended = {t["trial"]: t for t in trials}
    limit = run["seconds"]
    page.p(f"{len(bugs)} planted bugs in one trigger build; {run['trials']} trials of {limit} s "
           "per configuration and start. A bug is reached or triggered when its canary counted "
           "it so; detected when the input that triggered it first, replayed through the crash "
           "build of that bug alone, got a report naming it. Times to an event are "
           "Kaplan-Meier estimates, each trial without the event censored at its end.")

    def keys(config, start):
        return sorted((t["trial"] for t in trials if t["config"] == config and t["start"] == start),
                      key=lambda k: ended[k]["seed"] or 0)

    def censor(trial, bug):
        row = by.get((trial, bug))
        return results.number(row["censored_at_s"]) if row else 0

    def event(trial, bug, name):
        """The time of an event, None where it came after the trial's end."""
        row = by.get((trial, bug))
        moment = results.number(row[name]) if row and row[name] != "" else None
        return moment if moment is not None and moment <= censor(trial, bug) else None

    def count(trial, name="triggered_s", moment=None):
        return sum(1 for bug in bugs if event(trial, bug, name) is not None and
                   (moment is None or event(trial, bug, name) <= moment))

    def detected(trial):
        return sum(1 for bug in bugs if (by.get((trial, bug)) or {}).get("detected") == "True")

    pyplot = plt()
    colour = colours(names)
    for start in starts:
        page.h2(f"Bugs {configs.STARTS.get(start, start)}")
        header = ["bug"] + [configs.label(n) for n in names]
        table = []
        for bug in bugs:
            cells = [f"{bug} ({depth[bug]})"]
            for name in names:
                ks = keys(name, start)
                n = len(ks)
                observed = [(event(k, bug, "triggered_s"), censor(k, bug)) for k in ks]
                k_trig = sum(1 for t, _ in observed if t is not None)
                median = stats.km_median([(t if t is not None else c, t is not None)
                                          for t, c in observed])
                when = f"{median:.1f} s" if median is not None else f"> {limit} s"
                k_reach = sum(1 for k in ks if event(k, bug, "reached_s") is not None)
                k_det = sum(1 for k in ks if (by.get((k, bug)) or {}).get("detected") == "True")
                cells.append(Raw(f"<b>triggered {k_trig}/{n}</b>"
                                 + (f", {esc(when)}" if k_trig else "")
                                 + f"<br>reached {k_reach}/{n}, detected {k_det}/{n}"))
            table.append(cells)
        page.table(header, table)
        for name_event, title in (("triggered_s", "trigger"), ("reached_s", "reach")):
            columns = min(5, len(bugs))
            lines = -(-len(bugs) // columns)
            fig, axes = pyplot.subplots(lines, columns, figsize=(2.2 * columns, 2.0 * lines + 0.6),
                                        sharex=True, sharey=True, squeeze=False)
            data = []
            for i, bug in enumerate(bugs):
                axis = axes[i // columns][i % columns]
                for name in names:
                    observed = [(event(k, bug, name_event) if event(k, bug, name_event) is not None
                                 else censor(k, bug), event(k, bug, name_event) is not None)
                                for k in keys(name, start)]
                    curve = stats.kaplan_meier(observed) + [(limit, None)]
                    xs = [t for t, _ in curve]
                    ys = [1 - s if s is not None else 1 - curve[-2][1] for _, s in curve]
                    axis.step(xs, ys, where="post", color=colour[name], linewidth=1.5,
                              label=configs.label(name))
                    data += [[bug, name, t, round(y, 4)] for t, y in zip(xs, ys)]
                axis.set_title(bug, fontsize=9)
                axis.set_ylim(-0.03, 1.03)
                axis.set_xlim(0, limit)
                axis.tick_params(labelsize=7)
                axis.grid(True, alpha=0.3)
            for j in range(len(bugs), lines * columns):
                axes[j // columns][j % columns].axis("off")
            handles, labels = axes[0][0].get_legend_handles_labels()
            fig.legend(handles, labels, loc="lower center", ncol=min(3, len(names)), fontsize=8,
                       bbox_to_anchor=(0.5, -0.02 - 0.04 * ((len(names) - 1) // 3)))
            fig.supxlabel("seconds", fontsize=8, y=0.06)
            fig.supylabel(f"share of trials that {title}ed it", fontsize=8)
            fig.tight_layout(rect=(0, 0.08 + 0.04 * ((len(names) - 1) // 3), 1, 1))
            page.figure(f"km-{title}-{start}", fig,
                        f"Time to {title} each bug {configs.STARTS.get(start, start)}: "
                        "Kaplan-Meier, 1 - survival, censored at each trial's end",
                        ["bug", "config", "seconds", "share"], data)
        fig, axis = pyplot.subplots(figsize=(8, 4.2))
        grid = [i * limit / 200 for i in range(201)]
        data = []
        for name in names:
            ks = keys(name, start)
            if not ks:
                continue
            curves = [[count(k, moment=t) for t in grid] for k in ks]
            med = [statistics.median(c[i] for c in curves) for i in range(len(grid))]
            low = [min(c[i] for c in curves) for i in range(len(grid))]
            high = [max(c[i] for c in curves) for i in range(len(grid))]
            axis.step(grid, med, where="post", color=colour[name], linewidth=2,
                      label=configs.label(name))
            axis.fill_between(grid, low, high, step="post", color=colour[name], alpha=0.15)
            data += [[name, round(t, 2), m, lo, hi] for t, m, lo, hi in zip(grid, med, low, high)]
        axis.set_ylim(0, len(bugs) + 0.3)
        axis.set_xlabel("seconds")
        axis.set_ylabel(f"bugs triggered (of {len(bugs)})")
        axis.grid(True, alpha=0.3)
        axis.legend(loc="lower right", fontsize=8)
        page.figure(f"bugs-over-time-{start}", fig,
                    f"Bugs triggered over time {configs.STARTS.get(start, start)}: median and "
                    "range of the trials", ["config", "seconds", "median", "min", "max"], data)
        page.add(f"<h3>Bugs per trial {esc(configs.STARTS.get(start, start))}</h3>")
        baseline = [count(k) for k in keys(configs.BASELINE, start)]
        table = []
        for name in names:
            ks = keys(name, start)
            counted = [count(k) for k in ks]
            u = p = a = None
            if name != configs.BASELINE and baseline:
                u, p = stats.mann_whitney(counted, baseline)
                a = stats.a12(counted, baseline)
            table.append([configs.label(name), spread(counted), spread([detected(k) for k in ks]),
                          " ".join(map(str, counted)), u, p, a])
        page.table(["configuration", "triggered per trial, median [min, max]",
                    "detected, median [min, max]", "each trial", "U against libFuzzer",
                    "p (two-sided)", "A12"], table)
        pairs = []
        for name in names:
            after = configs.CONFIGS[name].before_of if name in configs.CONFIGS else None
            if after in names:
                now = [count(k) for k in keys(after, start)]
                then = [count(k) for k in keys(name, start)]
                u, p = stats.mann_whitney(now, then)
                pairs.append([configs.label(after), configs.label(name), " ".join(map(str, now)),
                              " ".join(map(str, then)), u, p, stats.a12(now, then)])
        if pairs:
            page.p("This tree against the tree before it: two-sided Mann-Whitney U of the bugs "
                   "triggered per trial, and A12, the chance that a trial of this tree triggers "
                   "more than one of the tree before.")
            page.table(["this tree", "the tree before", "each trial", "each trial, before", "U",
                        "p (two-sided)", "A12"], pairs)
    rates(page, trials, names)
    failed_trials(page, trials, folder)


# -- the main job --------------------------------------------------------------

def main_report(page, run, folder):
    samples = [{k: results.number(v) if k != "executions_from" and k != "coverage_event" else v
                for k, v in s.items()} for s in results.read_csv(folder / "samples.csv")]
    findings = results.read_csv(folder / "findings.csv")
    last = samples[-1] if samples else {}
    page.p(f"{run.get('target')} for {run.get('seconds')} s with {run.get('jobs')} jobs: "
           f"{run.get('executions', 0):,} executions, {len(findings)} findings. Executions are "
           "the inputs each job's workspace put back, counted in a shared page; coverage and "
           "features are those of libFuzzer's last status line of the widest job; the corpus is "
           "the inputs the run added to its corpus folder.")
    page.table(["elapsed", "executions", "edges", "features", "corpus (new)", "findings",
                "outcome"],
               [[f"{run.get('elapsed', '?')} s of {run.get('seconds')} s", run.get("executions"),
                 last.get("edges"), last.get("features"), last.get("corpus"), len(findings),
                 run.get("outcome", "?")]])
    pyplot = plt()
    page.h2("Executions and coverage over time")
    xs = [s["seconds"] for s in samples]
    fig, (top, bottom) = pyplot.subplots(2, 1, figsize=(8, 5.6), sharex=True)
    top.plot(xs, [s["exec_per_second"] for s in samples], color="#1f77b4", linewidth=2)
    top.set_ylabel("exec/s, all jobs")
    top.grid(True, alpha=0.3)
    bottom.plot(xs, [s["executions"] for s in samples], color="#2ca02c", linewidth=2)
    bottom.set_ylabel("executions")
    bottom.set_xlabel("seconds")
    bottom.grid(True, alpha=0.3)
    page.figure("executions", fig, "Executions per second over all jobs, each interval, and "
                "executions so far", ["seconds", "exec_per_second", "executions", "from"],
                [[s["seconds"], s["exec_per_second"], s["executions"], s["executions_from"]]
                 for s in samples])
    fig, axis = pyplot.subplots(figsize=(8, 3.8))
    axis.plot(xs, [s["edges"] for s in samples], label="edges (widest job)", linewidth=2)
    axis.plot(xs, [s["features"] for s in samples], label="features (widest job)", linewidth=2)
    axis.plot(xs, [s["corpus"] for s in samples], label="corpus folder (new inputs)", linewidth=2)
    axis.set_xlabel("seconds")
    axis.grid(True, alpha=0.3)
    axis.legend(fontsize=8)
    page.figure("coverage", fig, "Coverage, features and corpus over time",
                ["seconds", "edges", "features", "corpus", "coverage_age_s"],
                [[s["seconds"], s["edges"], s["features"], s["corpus"], s["coverage_age_s"]]
                 for s in samples])
    page.h2("Findings")
    if not findings:
        page.p("None: no crash, leak, timeout or out-of-memory input.")
    else:
        page.table(["kind", "input", "found at", "reproduce"],
                   [[f["kind"], f"artifacts/{f['file']}", f"{f['seconds']} s",
                     Raw(f"<code>{esc(f['reproduce'])}</code>")] for f in findings])


# -- the rate bench --------------------------------------------------------------

def rate_report(page, run, folder):
    trials = trials_of(folder)
    names = run["configs"]
    first = names[0]
    seeds = "round R with -seed=R" if run.get("seed_per_round") else "-seed=1"
    page.p(f"{len(names)} arms, {run['rounds']} rounds of -runs={run['runs']} each ({seeds}), "
           "taking turns; the runs over each process's whole wall time, and over the CPU time of its "
           "processes (which other work on the machine disturbs less). A ratio is formed within "
           f"a round, against {first}, and its median over the rounds given.")
    rounds, cpu_rounds = {}, {}
    for t in trials:
        number = t["trial"].rsplit("-", 1)[1]
        rounds.setdefault(t["config"], {})[number] = t["exec_per_second"]
        cpu_rounds.setdefault(t["config"], {})[number] = t.get("exec_per_cpu_second")

    def measured(by_round, name):
        values = [v for v in by_round.get(name, {}).values() if v]
        ratios = [v / by_round[first][r] for r, v in by_round.get(name, {}).items()
                  if v and by_round.get(first, {}).get(r)]
        return [spread(values, digits=0), f"{statistics.median(ratios):.2f}" if ratios else ""]
    table = [[name] + measured(rounds, name) + measured(cpu_rounds, name) +
             [len([v for v in rounds.get(name, {}).values() if v])] for name in names]
    page.h2("Executions per second")
    page.table(["arm", "exec/s, median [min, max]", f"/ {first}",
                "exec per CPU s, median [min, max]", f"/ {first}", "rounds"], table)
    pyplot = plt()
    fig, axis = pyplot.subplots(figsize=(8, 3.8))
    data = []
    for name in names:
        points = sorted((int(r), v) for r, v in rounds.get(name, {}).items() if v)
        axis.plot([r for r, _ in points], [v for _, v in points], marker="o", label=name)
        data += [[name, r, v] for r, v in points]
    axis.set_xlabel("round")
    axis.set_ylabel("executions per second")
    axis.grid(True, alpha=0.3)
    axis.legend(fontsize=8)
    page.figure("rates", fig, "Executions per second of each arm, round by round",
                ["arm", "round", "exec_per_second"], data)
    failed_trials(page, trials, folder)


TITLES = {"main": "The main job", "engines": "Engine comparison", "bugs": "Time to bug",
          "rate": "Executions per second"}
MAKERS = {"main": main_report, "engines": engines_report, "bugs": bugs_report,
          "rate": rate_report}


def write(folder):
    """report.html in FOLDER, from FOLDER alone; returns its path."""
    folder = pathlib.Path(folder)
    run = results.read_run(folder)
    page = Page(folder, run)
    page.h2("What ran")
    what_ran(page, run)
    MAKERS[run["kind"]](page, run, folder)
    page.add(f"<p><small>Made from {esc(folder.name)}/run.json (schema {run['schema']}) and the "
             "tables beside it; every figure's data is in figures/.</small></p>")
    path = folder / "report.html"
    title = f"{TITLES[run['kind']]}: {run.get('started', '')[:16].replace('T', ' ')}"
    path.write_text(page.html(title))
    return path

