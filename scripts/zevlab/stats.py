"""The statistics of the reports: Kaplan-Meier estimates of time to an event
with trials censored at their end, the Vargha-Delaney A12 effect size and the
two-sided Mann-Whitney U test (SciPy's)."""

import statistics


def kaplan_meier(observations):
    """observations: [(time, event happened)], censored where not. The
    survival curve as [(time, fraction without the event)], from (0, 1)."""
    at_risk = len(observations)
    survival, curve = 1.0, [(0.0, 1.0)]
    for moment in sorted({t for t, _ in observations}):
        events = sum(1 for t, e in observations if t == moment and e)
        if events and at_risk:
            survival *= 1 - events / at_risk
            curve.append((moment, survival))
        at_risk -= sum(1 for t, _ in observations if t == moment)
    return curve


def km_median(observations):
    """The Kaplan-Meier median time to the event, or None when the curve
    stays above one half."""
    for moment, survival in kaplan_meier(observations):
        if survival <= 0.5 + 1e-12:
            return moment
    return None


def a12(xs, ys):
    """Vargha-Delaney A12: the chance that a draw from xs beats one from ys,
    ties counted half."""
    if not xs or not ys:
        return None
    wins = sum((x > y) + 0.5 * (x == y) for x in xs for y in ys)
    return wins / (len(xs) * len(ys))


def mann_whitney(xs, ys):
    """(U of xs, two-sided p), or (None, None) for too few values."""
    if not xs or not ys:
        return None, None
    if len(set(xs) | set(ys)) == 1:
        return len(xs) * len(ys) / 2, 1.0
    from scipy.stats import mannwhitneyu
    test = mannwhitneyu(xs, ys, alternative="two-sided")
    return float(test.statistic), float(test.pvalue)


def summary(values):
    """(median, min, max) or Nones."""
    values = [v for v in values if v is not None]
    if not values:
        return None, None, None
    return statistics.median(values), min(values), max(values)
