"""The report of a run: one self-contained HTML page beside its data, made
from the results folder alone. Figures are drawn by matplotlib as SVG and put
inline; each figure's data goes beside the page as figures/NAME.csv. The page
makes no request: no script, no font, no image from anywhere."""

import html
import io
import itertools
import json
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
        for key in ("seed", "executions", "exec_per_second", "edges", "corpus", "status"):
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
    rates(page, trials, names)
    failed_trials(page, trials, folder)


# -- the main job --------------------------------------------------------------

TEXT_COLUMNS = ("executions_from", "coverage_event", "job_executions")


def read_samples(path):
    """samples.csv of a main job's run, its numbers as numbers."""
    return [{k: v if k in TEXT_COLUMNS else results.number(v) for k, v in s.items()}
            for s in results.read_csv(path)]


def main_report(page, run, folder):
    samples = read_samples(folder / "samples.csv")
    findings = results.read_csv(folder / "findings.csv")
    last = samples[-1] if samples else {}
    corpus = run.get("corpus") or {}
    kept = (f"{corpus['kept']:,} kept of {corpus['of']:,}" if corpus.get("merged")
            else last.get("corpus"))
    page.p(f"{run.get('target')} for {run.get('seconds')} s with {run.get('jobs')} jobs: "
           f"{run.get('executions', 0):,} executions, {len(findings)} findings. Executions are "
           "the inputs each job's workspace put back, counted in a shared page; coverage and "
           "features are those of libFuzzer's last status line of the widest job; the corpus is "
           "the run's corpus folder, the merged set of the seeds and every input the jobs "
           "wrote (of how many), the jobs' folders each job's own.")
    page.table(["elapsed", "executions", "edges", "features", "corpus", "findings",
                "outcome"],
               [[f"{run.get('elapsed', '?')} s of {run.get('seconds')} s", run.get("executions"),
                 last.get("edges"), last.get("features"), kept, len(findings),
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
    axis.plot(xs, [s["corpus"] for s in samples], label="corpus folder (merged)", linewidth=2)
    if any(s.get("job_inputs") is not None for s in samples):
        axis.plot(xs, [s.get("job_inputs") for s in samples], label="the jobs' folders",
                  linewidth=2)
    axis.set_xlabel("seconds")
    axis.grid(True, alpha=0.3)
    axis.legend(fontsize=8)
    page.figure("coverage", fig, "Coverage, features, the corpus folder and the jobs' folders "
                "over time", ["seconds", "edges", "features", "corpus", "job_inputs",
                              "coverage_age_s"],
                [[s["seconds"], s["edges"], s["features"], s["corpus"], s.get("job_inputs"),
                  s["coverage_age_s"]] for s in samples])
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
    # Each arm's ratio is to the arm named for it (the campaign's processes of
    # the same target), else to the first.
    against = run.get("against") or {}
    campaign = run.get("mode") == "campaign"
    per = run.get("jobs") if campaign else 1
    if campaign:
        page.p(f"Per target, three arms at once for {run['seconds']} s with {run['jobs']} jobs "
               f"each, {run['rounds']} round(s): " +
               "; ".join(f"<b>{esc(a)}</b> {esc(d.replace('JOBS', str(per)))}"
                         for a, d in run.get("arms", {}).items()) +
               ". Each figure is the inputs its workspaces put back (the replays of the corpus "
               "at start included), counted in a shared page, per core-second of the arm's own "
               "wall time; a ratio is formed within a round, against the independent processes "
               "of the same target.")
    else:
        page.p(f"{len(names)} arms, {run['rounds']} rounds of -runs={run['runs']} each, taking "
               "turns; the runs over each process's whole wall time. A ratio is formed within a "
               f"round, against {first}, and its median over the rounds given.")
    rounds = {}
    for t in trials:
        value = t["exec_per_second"] / per if t["exec_per_second"] else None
        rounds.setdefault(t["config"], {})[t["trial"].rsplit("-", 1)[1]] = value
    table = []
    for name in names:
        base = against.get(name, first)
        values = [v for v in rounds.get(name, {}).values() if v]
        ratios = [v / rounds[base][r] for r, v in rounds.get(name, {}).items()
                  if v and rounds.get(base, {}).get(r)]
        table.append([name, spread(values, digits=0),
                      f"{statistics.median(ratios):.2f}" if ratios else "", base, len(values)])
    unit = "exec per core-second" if campaign else "exec/s"
    page.h2("Executions per core-second" if campaign else "Executions per second")
    page.table(["arm", f"{unit}, median [min, max]", "ratio, median", "against", "rounds"],
               table)
    if campaign:
        campaign_figure(page, names, rounds, unit)
        failed_trials(page, trials, folder)
        return
    pyplot = plt()
    fig, axis = pyplot.subplots(figsize=(8, 3.8))
    data = []
    for name in names:
        points = sorted((int(r), v) for r, v in rounds.get(name, {}).items() if v)
        axis.plot([r for r, _ in points], [v for _, v in points], marker="o", label=name)
        data += [[name, r, v] for r, v in points]
    axis.set_xlabel("round")
    axis.set_ylabel(unit)
    axis.grid(True, alpha=0.3)
    axis.legend(fontsize=8)
    page.figure("rates", fig, f"{unit.capitalize()} of each arm, round by round",
                ["arm", "round", "exec_per_core_second" if campaign else "exec_per_second"],
                data)
    failed_trials(page, trials, folder)


def campaign_figure(page, names, rounds, unit):
    """Per target, a bar per arm: the median over the rounds, the range as
    its whisker."""
    targets = list(dict.fromkeys(n.rsplit("-", 1)[0] for n in names))
    arms = list(dict.fromkeys(n.rsplit("-", 1)[1] for n in names))
    pyplot = plt()
    fig, axis = pyplot.subplots(figsize=(8, 1.2 + 1.1 * len(targets)))
    height = 0.8 / len(arms)
    data = []
    for i, (arm, colour) in enumerate(colours(arms).items()):
        for j, target in enumerate(targets):
            values = [v for v in rounds.get(f"{target}-{arm}", {}).values() if v]
            median, low, high = stats.summary(values)
            if median is None:
                continue
            y = j + (i - (len(arms) - 1) / 2) * height
            axis.barh(y, median, height * 0.9, color=colour, label=arm if j == 0 else None,
                      xerr=[[median - low], [high - median]], capsize=3)
            data.append([target, arm, median, low, high, len(values)])
    axis.set_yticks(range(len(targets)), targets)
    axis.invert_yaxis()
    axis.set_xlabel(unit)
    axis.grid(True, axis="x", alpha=0.3)
    axis.legend(fontsize=8, loc="upper right")
    page.figure("rates", fig, f"{unit.capitalize()} of each arm per target: the median over "
                "the rounds, the range as its whisker",
                ["target", "arm", "median", "min", "max", "rounds"], data)

# -- the bench of scale ----------------------------------------------------------

def stamped_rates(status, width):
    """Executions per second per job, over buckets of WIDTH seconds, from the
    stamped `#N` lines of status.csv: each job's count taken as linear between
    its lines; the mean over the jobs of each bucket."""
    lines = {}
    for row in status:
        lines.setdefault(row["job"], []).append((float(row["seconds"]), int(row["executions"])))
    if not lines:
        return []
    end = max(points[-1][0] for points in lines.values())

    def count(points, t):
        before = [p for p in points if p[0] <= t]
        after = [p for p in points if p[0] > t]
        if not before:
            return 0
        if not after:
            return before[-1][1]
        (t0, n0), (t1, n1) = before[-1], after[0]
        return n0 + (n1 - n0) * (t - t0) / (t1 - t0)
    buckets = []
    t = 0.0
    while t + width <= end + 1e-9:
        rates = [(count(p, t + width) - count(p, t)) / width for p in lines.values()]
        buckets.append((t + width / 2, sum(rates) / len(rates)))
        t += width
    return buckets


def scale_cost(folder, rows):
    """Core-hours of the trials' jobs and of their merges."""
    jobs = merges = 0.0
    for row in rows:
        trial = pathlib.Path(folder) / "trials" / row["trial"]
        outcome = json.loads((trial / "outcome.json").read_text())
        jobs += row["jobs"] * (outcome["ended_ns"] - outcome["started_ns"]) / 1e9
        if "merge_seconds" in outcome:
            merges += outcome["merge_seconds"]
        elif (trial / "exchange.csv").exists():  # recorded before the total was kept
            merges += sum(float(r["merge_seconds"] or 0)
                          for r in results.read_csv(trial / "exchange.csv"))
    return jobs / 3600, merges / 3600


def scale_report(page, run, folder):
    rows = results.read_csv(folder / "scale.csv")
    for row in rows:
        for key in ("jobs", "round", "per_job_per_second", "late_per_job_per_second",
                    "late_window_s", "edges", "features", "corpus", "inputs_written",
                    "exchanged"):
            row[key] = results.number(row.get(key))
    trials = trials_of(folder)
    arms = run.get("configs", ["main", "independent"])
    layout = {"side_by_side": "the arms of each number of jobs at once",
              "packed": "the arms of the smaller numbers of jobs at once, no slot running more "
                        "processes than the largest pair",
              "apart": "every arm alone"}[run.get("schedule", "side_by_side")]
    rounds = f"{run['rounds']} round" + "s" * (run["rounds"] != 1)
    page.p(f"{run['target']}, {run['seconds']} s per arm, {rounds}, at "
           f"{', '.join(map(str, run['jobs']))} jobs per arm: "
           f"{', '.join(run['labels'][a] for a in arms)}, {layout}. The main job's jobs share "
           "what they find through the exchange; independent processes share nothing; one "
           "shared folder is every job reading and writing one folder. Executions per job "
           "per second are the workspaces' counts over the whole run and over its last "
           "window; each ratio to the independent processes is formed within a round and "
           "its median given. Edges and features are those of the merge that made each "
           "arm's corpus, of everything its jobs wrote and the seeds.")
    table = []
    for jobs in run["jobs"]:
        for arm in arms:
            mine = [r for r in rows if r["config"] == arm and r["jobs"] == jobs and
                    r["outcome"] == "ok"]
            ratio = late_ratio = ""
            if arm != "independent":
                pairs = {r["round"]: r for r in rows if r["config"] == "independent" and
                         r["jobs"] == jobs and r["outcome"] == "ok"}
                whole = [r["per_job_per_second"] / pairs[r["round"]]["per_job_per_second"]
                         for r in mine if r["round"] in pairs]
                late = [r["late_per_job_per_second"] / pairs[r["round"]]["late_per_job_per_second"]
                        for r in mine if r["round"] in pairs]
                ratio = f"{statistics.median(whole):.2f}" if whole else ""
                late_ratio = f"{statistics.median(late):.2f}" if late else ""
            window = mine[0]["late_window_s"] if mine else None
            table.append([jobs, run["labels"][arm],
                          spread([r["per_job_per_second"] for r in mine], digits=0), ratio,
                          spread([r["late_per_job_per_second"] for r in mine], digits=0),
                          late_ratio, f"{window:g} s" if window else "",
                          spread([r["edges"] for r in mine], digits=0),
                          spread([r["features"] for r in mine], digits=0),
                          spread([r["corpus"] for r in mine], digits=0), len(mine)])
    page.h2("Executions per job, coverage and corpus at the end")
    page.table(["jobs", "arm", "exec/s per job, median [min, max]", "to independent",
                "over the last window", "to independent, late", "window", "edges",
                "features", "corpus (merged)", "rounds"], table)
    jobs_hours, merge_hours = scale_cost(folder, rows)
    page.p(f"What the bench cost: {jobs_hours + merge_hours:.2f} core-hours, "
           f"{jobs_hours:.2f} of them the arms' jobs (each trial's jobs times its time from "
           f"start to end) and {merge_hours:.2f} the merges (the exchange's steps, each arm's "
           "corpus made at the start and at the end), each merge on one core.")
    pyplot = plt()
    width = max(5, run["seconds"] / 40)
    colour = dict(zip(("main", "independent", "one_folder", "listing", "inflow"),
                      ("#1f77b4", "#ff7f0e", "#2ca02c", "#9467bd", "#8c564b")))
    figures = (
        ("rate_per_job", "executions per second per job",
         "Executions per second per job over time, from each job's `#N` lines as the driver "
         "read them (the count taken as linear between lines), the mean over the jobs"),
        ("corpus_size", "inputs on disk",
         "The corpus folder's size over time: the main job's corpus folder (merged) and its "
         "jobs' folders, the other arms' folders"),
        ("coverage_over_time", "edges",
         "Coverage over time: the widest job's edges, from the stamped status lines"),
    )
    for name, ylabel, caption in figures:
        fig, axis = pyplot.subplots(figsize=(8, 3.8))
        data = []
        for t in sorted(rows, key=lambda r: (r["jobs"], r["config"], r["round"])):
            trial = folder / "trials" / t["trial"]
            label = f"{t['config']}, {t['jobs']} jobs, round {t['round']}"
            style = dict(color=colour[t["config"]], alpha=0.4 + 0.6 * (t["jobs"] ==
                                                                     max(run["jobs"])),
                         linewidth=1.5)
            if name == "rate_per_job":
                points = stamped_rates(results.read_csv(trial / "status.csv"), width)
                series = {"": points}
            elif name == "corpus_size":
                samples = read_samples(trial / "samples.csv")
                series = {" jobs' folders": [(s["seconds"], s["job_inputs"]) for s in samples]}
                if t["config"] == "main":
                    series[" corpus folder"] = [(s["seconds"], s["corpus"]) for s in samples]
            else:
                # The widest job's edges as steps: a point where they grow,
                # and the last line's time.
                best, points, last = 0, [], 0.0
                for row in sorted(results.read_csv(trial / "status.csv"),
                                  key=lambda r: float(r["seconds"])):
                    last = float(row["seconds"])
                    if int(row["edges"]) > best:
                        best = int(row["edges"])
                        points.append((last, best))
                if points and points[-1][0] < last:
                    points.append((last, best))
                series = {"": points}
            for suffix, points in series.items():
                dashed = {"linestyle": "--"} if suffix == " corpus folder" else {}
                if name == "coverage_over_time":
                    dashed = {"drawstyle": "steps-post"}
                axis.plot([p[0] for p in points], [p[1] for p in points],
                          label=label + suffix, **style, **dashed)
                data += [[t["trial"], suffix.strip() or name, round(p[0], 1),
                          round(p[1], 1)] for p in points]
        axis.set_xlabel("seconds")
        axis.set_ylabel(ylabel)
        axis.grid(True, alpha=0.3)
        axis.legend(fontsize=6, ncol=2)
        page.figure(name, fig, caption, ["trial", "series", "seconds", "value"], data)
    failed_trials(page, trials, folder)


TITLES = {"main": "The main job", "engines": "Engine comparison", "bugs": "Time to bug",
          "rate": "Executions per second", "scale": "The bench of scale"}
MAKERS = {"main": main_report, "engines": engines_report, "bugs": bugs_report,
          "rate": rate_report, "scale": scale_report}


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

