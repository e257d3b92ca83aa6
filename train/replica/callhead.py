"""The call head: three logistic regressions over the call feature vector,
fitted on the calls the trained network finds, with its kiwi cut and duet
level chosen on other recordings."""
import numpy as np
from scipy.optimize import minimize

from train.replica import chain

# The detection and clustering rules of the exported model.
RULES = {"detector_threshold": 0.5, "gap_multiplier": 3, "min_detections": 1,
         "top_k": 2, "not_kiwi_below": 0.66, "duet_at_least": 0.9}


def _overlaps(a0, a1, b0, b1):
    return a0 < b1 and b0 < a1


def found_calls(net, items, rules=RULES):
    """Every call the network finds in items, as dicts with the call's
    vector x, its label targets and where it came from."""
    out = []
    for n_item, it in enumerate(items):
        probs, feats = net.file_windows(it.matrix, len(it.starts))
        for start, end, count, first, last in chain.calls_of(probs, it.starts, rules):
            hit = [e for e in it.truth.events if _overlaps(start, end, e[0], e[1])]
            kinds = {e[2] for e in hit}
            out.append({
                "item": n_item, "start": start, "end": end, "first": first, "last": last,
                "x": chain.call_x(feats, first, last),
                "kiwi": bool(hit),
                # Sex targets only where the truth names the sexes.
                "female": ("Female" in kinds or "Duet" in kinds) if hit and "Kiwi" not in kinds else None,
                "male": ("Male" in kinds or "Duet" in kinds) if hit and "Kiwi" not in kinds else None,
            })
    return out


def fit_logistic(x, y, l2=1.0):
    """(weights, bias) of an L2-regularised logistic regression, fitted on
    standardised inputs and mapped back to the raw call vector."""
    x = np.asarray(x, np.float64)
    y = np.asarray(y, np.float64)
    mean, scale = x.mean(0), x.std(0)
    scale[scale < 1e-6] = 1.0
    z = (x - mean) / scale
    if y.min() == y.max():
        # One class only: a constant answer.
        return np.zeros(x.shape[1]), (8.0 if y[0] > 0.5 else -8.0)
    pos = y.mean()
    weight = np.where(y > 0.5, 0.5 / pos, 0.5 / (1 - pos))  # balance the classes

    def cost(theta):
        w, b = theta[:-1], theta[-1]
        t = z @ w + b
        p = 1 / (1 + np.exp(-t))
        loss = np.sum(weight * (np.logaddexp(0, t) - y * t)) / len(y) + 0.5 * l2 * np.dot(w, w) / len(y)
        grad_t = weight * (p - y) / len(y)
        return loss, np.concatenate([z.T @ grad_t + l2 * w / len(y), [grad_t.sum()]])

    res = minimize(cost, np.zeros(x.shape[1] + 1), jac=True, method="L-BFGS-B", options={"maxiter": 2000})
    w_std, b_std = res.x[:-1], res.x[-1]
    w = w_std / scale
    return w, float(b_std - np.dot(w_std, mean / scale))


def fit(calls, l2=1.0, length_cue=True):
    """The head's weights and biases (cut and duet level still unset).
    Without length_cue the kiwi output is fitted with the call's length
    (the last element of the call vector) held out, its weight 0: the
    scenes the head is fitted on hold few short kiwi calls and many short
    false ones, so a head that may use the length learns to turn down a
    short call however kiwi-like its windows are."""
    x = np.stack([c["x"] for c in calls])
    head = {}
    xk = x
    if not length_cue:
        xk = x.copy()
        xk[:, -1] = 0.0
    wk, bk = fit_logistic(xk, [c["kiwi"] for c in calls], l2)
    head["kiwi"], head["kiwi_b"] = wk, bk
    sexed = [c for c in calls if c["kiwi"] and c["female"] is not None]
    if sexed:
        xs = np.stack([c["x"] for c in sexed])
        for sex in ("female", "male"):
            w, b = fit_logistic(xs, [c[sex] for c in sexed], l2)
            head[sex], head[f"{sex}_b"] = w, b
    else:
        for sex in ("female", "male"):
            head[sex], head[f"{sex}_b"] = np.zeros(x.shape[1]), 0.0
    # The model file holds 32-bit weights: round now so that every later
    # choice sees what vorn will compute.
    for k in ("kiwi", "female", "male"):
        head[k] = [float(v) for v in np.asarray(head[k], np.float32)]
        head[k + "_b"] = float(np.float32(head[k + "_b"]))
    return head


def fit_and_choose(fit_calls, val_calls, strengths=(0.3, 3.0, 30.0), length_cue=True):
    """The head fitted with each L2 strength, levels chosen on val_calls;
    the one that scores best there (kiwi balanced accuracy plus the share
    of kiwi calls labelled right) wins. Returns (head, strength, score)."""
    best = None
    for l2 in strengths:
        head = choose_levels(fit(fit_calls, l2, length_cue), val_calls)
        s = score(head, val_calls)
        if best is None or s > best[2] + 1e-9:
            best = (head, l2, s)
    return best


def score(head, calls):
    if not calls:
        return 0.0
    truth = np.array([c["kiwi"] for c in calls])
    said = []
    for c in calls:
        said.append(chain.decide(*chain.head_probs(head, c["x"]), head["cut"], head["duet_at_least"]))
    yes = np.array([s[0] == "Kiwi" for s in said])
    tpr = np.mean(yes[truth]) if truth.any() else 1.0
    tnr = np.mean(~yes[~truth]) if (~truth).any() else 1.0
    typed = [(s[1], call_type(c)) for s, c in zip(said, calls) if call_type(c)]
    right = np.mean([a == b for a, b in typed]) if typed else 1.0
    return 0.5 * (tpr + tnr) + right


def _middle_of_best(grid, scores):
    """The middle, in log-odds, of the grid levels that score best: a
    probability level between classes that sit near 0 and near 1 is best
    placed where both sides are equally far in the logistic's own scale."""
    best = np.max(scores)
    idx = np.flatnonzero(np.asarray(scores) >= best - 1e-12)
    runs = np.split(idx, np.flatnonzero(np.diff(idx) > 1) + 1)
    run = max(runs, key=len)  # the widest stretch of best levels
    lo, hi = grid[run[0]], grid[run[-1]]
    mid = 0.5 * (np.log(lo / (1 - lo)) + np.log(hi / (1 - hi)))
    return float(np.round(1 / (1 + np.exp(-mid)), 2))


def call_type(c):
    if not c["kiwi"] or c["female"] is None:
        return None
    return "Duet" if c["female"] and c["male"] else ("Female" if c["female"] else "Male")


def choose_levels(head, calls):
    """cut: the kiwi probability level that best separates true from false
    calls (balanced accuracy); duet_at_least: the level that labels the most
    true kiwi calls right as Male, Female or Duet. Each the middle of its
    best range on a grid of 0.02 to 0.98."""
    grid = np.round(np.arange(0.02, 0.981, 0.01), 2)
    if not calls:
        head["cut"], head["duet_at_least"] = 0.5, 0.5
        return head
    probs = [chain.head_probs(head, c["x"]) for c in calls]
    truth = np.array([c["kiwi"] for c in calls])
    pk = np.array([p[0] for p in probs])
    scores = []
    for cut in grid:
        yes = pk >= cut
        tpr = np.mean(yes[truth]) if truth.any() else 1.0
        tnr = np.mean(~yes[~truth]) if (~truth).any() else 1.0
        scores.append(tpr + tnr)
    head["cut"] = _middle_of_best(grid, scores)
    typed = [(p, call_type(c)) for p, c in zip(probs, calls) if call_type(c)]
    scores = []
    for level in grid:
        scores.append(sum(chain.decide(1, p[1], p[2], 0.5, level)[1] == t for p, t in typed))
    head["duet_at_least"] = _middle_of_best(grid, scores) if typed else 0.5
    return head


def empty_head(net):
    """A call head whose logistic layers are all zero, for a network that
    found no calls to fit one on."""
    n = 2 * net.arch["hidden"] + 1
    return {"kiwi": [0.0] * n, "kiwi_b": 0.0, "female": [0.0] * n, "female_b": 0.0,
            "male": [0.0] * n, "male_b": 0.0}


def fit_for(net, fit_items, level_items, log, rules=RULES, length_cue=True):
    """The call head fitted on the calls the network finds in fit_items
    under the detection rules, its levels chosen on those it finds in
    level_items (its kiwi output blind to the call's length without
    length_cue); says what it chose."""
    fit_calls = found_calls(net, fit_items, rules)
    level_calls = found_calls(net, level_items, rules)
    if fit_calls:
        head, l2, _ = fit_and_choose(fit_calls, level_calls, length_cue=length_cue)
    else:
        head, l2 = choose_levels(empty_head(net), level_calls), None
    log(f"call head: {len(fit_calls)} calls to fit ({sum(c['kiwi'] for c in fit_calls)} kiwi), "
        f"{len(level_calls)} ({sum(c['kiwi'] for c in level_calls)} kiwi) to choose levels; chose L2 {l2}, "
        f"cut {head['cut']}, duet_at_least {head['duet_at_least']}"
        + ("" if length_cue else "; its kiwi output without the call's length"))
    return head


# The detection rules a build may set (--rules): what makes a window a
# detection and which detections form one call. The head is fitted, and its
# levels chosen, on the calls these rules give. Each key: its type, what a
# value must be, and the test of that.
RULE_KINDS = {
    "detector_threshold": (float, "a number", "between 0 and 1", lambda v: 0 < v < 1),
    "gap_multiplier": (int, "an integer", "0 or more", lambda v: v >= 0),
    "min_detections": (int, "an integer", "0 or more", lambda v: v >= 0),
}


def parse_rules(text):
    """RULES with the KEY=VALUE,... of --rules in place, or a
    ValueError saying what is wrong."""
    rules = dict(RULES)
    for part in filter(None, (text or "").split(",")):
        key, eq, value = part.partition("=")
        if key not in RULE_KINDS or not eq:
            raise ValueError(f"--rules {part!r}: use KEY=VALUE with KEY one of {', '.join(RULE_KINDS)}")
        kind, what, bounds, ok = RULE_KINDS[key]
        try:
            v = kind(value)
        except ValueError:
            raise ValueError(f"--rules {part!r}: {key} takes {what}") from None
        if not ok(v):
            raise ValueError(f"--rules {part!r}: {key} must be {bounds}")
        rules[key] = v
    return rules
