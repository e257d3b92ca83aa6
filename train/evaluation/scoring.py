"""Scoring a model on recordings with known content, through the Python
replica of vorn's chain (network, detection, clustering, call head), or
from the calls vorn wrote.

A true call (an event of the ground truth) is found when a predicted call
overlaps it; a predicted call is right when it overlaps a true one. False
calls per hour are counted on kiwi-free recordings that hold confusers.
"""
from train.generators import groundtruth
from train.replica import chain

LABELS = ["Male", "Female", "Duet", "Don't Know"]
# The mix of scene kinds in the held-out test sets.
TEST_KINDS = (("kiwi", 0.5), ("confusers", 0.4), ("quiet", 0.1))


def overlap(a0, a1, b0, b1):
    """Seconds that [a0, a1) and [b0, b1) share (0 when apart)."""
    return max(0.0, min(a1, b1) - max(a0, b0))


def best_match(start, end, segments):
    """Index of the segment ((start, end, ...) each) that overlaps the span
    most, the first of equals; None when none overlaps it. A true call is
    scored against this segment's label."""
    best = None
    for i, seg in enumerate(segments):
        o = overlap(start, end, seg[0], seg[1])
        if o > 0 and (best is None or o > best[1]):
            best = (i, o)
    return None if best is None else best[0]


def predict(net, head, rules, item):
    probs, feats = net.file_windows(item.matrix, len(item.starts))
    out = []
    for start, end, _, first, last in chain.calls_of(probs, item.starts, rules):
        species, ctype = chain.label_head(head, feats, first, last) if head else chain.label_rules(rules, probs, first, last)
        out.append((start, end, ctype if species == "Kiwi" else "Don't Know"))
    return out


def _kind(item):
    if getattr(item, "kind", None):
        return item.kind
    if groundtruth.truth_path(item.path).exists():
        return groundtruth.read_truth(item.path)["kind"]
    return "kiwi" if item.truth.events else "unknown"


def score(predictions, items):
    """Figures over a set: predictions[i] are the calls predicted for items[i]."""
    n_true = n_found = n_pred = n_pred_right = 0
    confusion = {t: {p: 0 for p in LABELS} for t in ("Male", "Female", "Duet", "Kiwi")}
    free_hours = free_false = free_false_kiwi = 0.0
    quiet_hours = quiet_false = 0.0
    # Single-bird calls whose segment holds no other true call: vorn joins
    # calls less than a gap apart into one segment, and such a segment, with
    # a male and a female call in it, is rightly called a duet.
    alone_found = alone_right = 0
    for pred, it in zip(predictions, items):
        events = it.truth.events
        for s, e, t in events:
            i = best_match(s, e, pred)
            n_true += 1
            if i is not None:
                n_found += 1
                best = pred[i]
                confusion[t][best[2]] += 1
                if t in ("Male", "Female") and not any(overlap(s2, e2, best[0], best[1]) > 0
                                                       for s2, e2, _ in events if (s2, e2) != (s, e)):
                    alone_found += 1
                    alone_right += best[2] == t
        n_pred += len(pred)
        n_pred_right += sum(any(overlap(s, e, p[0], p[1]) > 0 for s, e, _ in events) for p in pred)
        kind = _kind(it)
        hours = it.truth.duration / 3600
        if kind == "confusers":
            free_hours += hours
            free_false += len(pred)
            free_false_kiwi += sum(p[2] != "Don't Know" for p in pred)
        elif kind == "quiet":
            quiet_hours += hours
            quiet_false += len(pred)
    single = sum(confusion[t][t] for t in ("Male", "Female"))
    single_found = sum(sum(confusion[t].values()) for t in ("Male", "Female"))
    duets_found = sum(confusion["Duet"].values())
    return {
        "recordings": len(items),
        "hours": sum(it.truth.duration for it in items) / 3600,
        "true_calls": n_true, "found": n_found,
        "recall": n_found / n_true if n_true else float("nan"),
        "predicted_calls": n_pred,
        "precision": n_pred_right / n_pred if n_pred else float("nan"),
        "kiwi_free_confuser_hours": free_hours,
        "false_calls_per_hour": free_false / free_hours if free_hours else float("nan"),
        "false_kiwi_labelled_per_hour": free_false_kiwi / free_hours if free_hours else float("nan"),
        "quiet_hours": quiet_hours,
        "false_calls_per_hour_quiet": quiet_false / quiet_hours if quiet_hours else float("nan"),
        "sex_correct_single": single / single_found if single_found else float("nan"),
        "sex_correct_single_alone": alone_right / alone_found if alone_found else float("nan"),
        "single_found_alone": alone_found,
        "single_found": single_found,
        "duet_as_duet": confusion["Duet"]["Duet"] / duets_found if duets_found else float("nan"),
        "confusion": {t: row for t, row in confusion.items() if sum(row.values())},
    }


def evaluate(net, head, rules, items):
    return score([predict(net, head, rules, it) for it in items], items)


def report(figures):
    f = figures
    lines = [
        f"{f['recordings']} recordings, {f['hours']:.2f} h",
        f"call recall    {f['recall']:.3f} ({f['found']}/{f['true_calls']} true calls found)",
        f"call precision {f['precision']:.3f} ({f['predicted_calls']} predicted calls)",
        f"false calls per hour, kiwi-free with confusers ({f['kiwi_free_confuser_hours']:.2f} h): "
        f"{f['false_calls_per_hour']:.2f} (labelled kiwi: {f['false_kiwi_labelled_per_hour']:.2f})",
        f"false calls per hour, background only ({f['quiet_hours']:.2f} h): {f['false_calls_per_hour_quiet']:.2f}",
        f"sex correct, found single-bird calls: {f['sex_correct_single']:.3f}",
        f"sex correct, found single-bird calls with a segment of their own: {f['sex_correct_single_alone']:.3f} "
        f"({f['single_found_alone']} of {f['single_found']} found)",
        f"duets labelled Duet: {f['duet_as_duet']:.3f}",
        "confusion (rows: truth; columns: label written)",
        "          " + "".join(f"{c:>12}" for c in LABELS),
    ]
    for t, row in f["confusion"].items():
        lines.append(f"{t:<10}" + "".join(f"{row[c]:>12}" for c in LABELS))
    return "\n".join(lines)
