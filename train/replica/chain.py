"""Python replica of what vorn does after the network: detection at the
threshold, clustering of detection times into calls, each call's window
range, and its label by the call head (or by the rules when a model has no
call head)."""
import math

import numpy as np

STEP_S = 2.5
WINDOW_S = 5.0

DONT_KNOW = ("Don't Know", "")


def detect(kiwi_probs, starts, threshold, rate=8000):
    """Start times (s) of the windows whose kiwi probability reaches the
    threshold; NaN never detects."""
    p = np.asarray(kiwi_probs, np.float32).astype(np.float64)
    keep = p >= threshold
    return [float(s) / rate for s in np.asarray(starts)[keep]]


def cluster(times, gap_multiplier, min_detections, window_s=WINDOW_S):
    """Calls as (start, end, count): runs of sorted detection times no more
    than gap_multiplier window lengths apart, with more than min_detections
    detections."""
    times = sorted(times)
    gap = float(gap_multiplier) * window_s
    calls, group = [], []
    for t in times:
        if group and t - group[-1] > gap:
            calls.append(group)
            group = []
        group.append(t)
    if group:
        calls.append(group)
    return [(g[0], g[-1] + window_s, len(g)) for g in calls if len(g) > min_detections]


def _round_half_away(x):
    return int(math.floor(abs(x) + 0.5)) * (1 if x >= 0 else -1)


def call_range(call, step_s=STEP_S, window_s=WINDOW_S):
    """First and last window index (inclusive) of a call."""
    start, end, _ = call
    return _round_half_away(start / step_s), _round_half_away((end - window_s) / step_s)


def call_x(feats, first, last):
    """Call feature vector: per-unit maximum over the call's windows, the
    per-unit mean as a running sum of v / r in window order, then ln r."""
    feats = np.asarray(feats, np.float32)
    first, last = max(first, 0), min(last, len(feats) - 1)
    block = feats[first:last + 1].astype(np.float64)
    r = float(last - first + 1)
    n = feats.shape[1]
    x = np.zeros(2 * n + 1)
    x[:n] = block.max(axis=0)
    acc = np.zeros(n)
    for row in block:
        acc = acc + row / r
    x[n:2 * n] = acc
    x[2 * n] = math.log(r)
    return x


def logistic(weights, x, bias):
    z = float(np.float32(bias))
    w = np.asarray(weights, np.float32).astype(np.float64)
    for wi, xi in zip(w, x):
        z = z + wi * xi
    return 1.0 / (1.0 + math.exp(-z)) if z > -700 else 0.0


def head_probs(head, x):
    """(P kiwi, P female, P male) of the call head for call vector x."""
    return (logistic(head["kiwi"], x, head["kiwi_b"]),
            logistic(head["female"], x, head["female_b"]),
            logistic(head["male"], x, head["male_b"]))


def decide(p_kiwi, p_female, p_male, cut, duet_at_least):
    if p_kiwi < cut:
        return DONT_KNOW
    if min(p_female, p_male) >= duet_at_least:
        return ("Kiwi", "Duet")
    return ("Kiwi", "Male") if p_male >= p_female else ("Kiwi", "Female")


def label_head(head, feats, first, last):
    if len(feats) == 0 or min(last, len(feats) - 1) < max(first, 0):
        return DONT_KNOW
    return decide(*head_probs(head, call_x(feats, first, last)), head["cut"], head["duet_at_least"])


def _pooled_top(values, k):
    return float(np.mean(sorted(values, reverse=True)[:k]))


def label_rules(rules, probs, first, last):
    first, last = max(first, 0), min(last, len(probs) - 1)
    if last < first:
        return DONT_KNOW
    p = np.asarray(probs[first:last + 1], np.float32).astype(np.float64)
    k = max(1, min(int(rules["top_k"]), len(p)))
    kiwi = 1 - (1 - p[:, 1]) * (1 - p[:, 2])
    if _pooled_top(kiwi, k) < rules["not_kiwi_below"]:
        return DONT_KNOW
    f, m = _pooled_top(p[:, 1], k), _pooled_top(p[:, 2], k)
    if min(f, m) >= rules["duet_at_least"]:
        return ("Kiwi", "Duet")
    return ("Kiwi", "Male") if m >= f else ("Kiwi", "Female")


def calls_of(probs, starts, rules, rate=8000):
    """The calls vorn would find from one file's window probabilities, each
    with its window range: list of (start, end, count, first, last)."""
    times = detect(np.asarray(probs)[:, 0] if len(probs) else [], starts, rules["detector_threshold"], rate)
    out = []
    for c in cluster(times, rules["gap_multiplier"], rules["min_detections"]):
        first, last = call_range(c, 20000 / rate)
        out.append((*c, first, last))
    return out
