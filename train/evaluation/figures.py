"""Figures of one scored set beyond recall and precision: what each true
event became, recall as a function of the call's pitch, SNR and duet
offset, false calls by confuser kind, and the single-call sweeps.

The matching is that of scoring.score: a true event is found when a
written segment overlaps it, and the label it got is that of the written
segment overlapping it most. Written calls are (start, end, label) with
label "Male", "Female", "Duet" or "Don't Know".
"""
import math

from train.evaluation import scoring

MALE_PEAK_BINS = [(1000, 1500), (1500, 2000), (2000, 2500), (2500, 3000), (3000, 3500), (3500, 4000)]
FEMALE_F0_BINS = [(80, 150), (150, 250), (250, 350), (350, 450), (450, 600)]
SNR_BINS = [(-10, -5), (-5, 0), (0, 5), (5, 10), (10, 15), (15, 20), (20, 25)]
OFFSET_BINS = [(0, 2), (2, 5), (5, 10), (10, 20), (20, math.inf)]


def outcomes(written, truth):
    """One record per true event of a scene: type, start, end, found, the
    label written ("" when not found), the event's calls."""
    out = []
    for e in truth["events"]:
        hits = [w for w in written if scoring.overlap(e["start"], e["end"], w[0], w[1]) > 0]
        best = max(hits, key=lambda w: scoring.overlap(e["start"], e["end"], w[0], w[1])) if hits else None
        out.append({"type": e["type"], "start": e["start"], "end": e["end"], "found": best is not None,
                    "label": best[2] if best else "", "calls": [truth["calls"][i] for i in e["calls"]]})
    return out


def duet_offset(event):
    """Start of the later call of a duet minus the start of the earlier one."""
    starts = sorted(c["start"] for c in event["calls"])
    return starts[-1] - starts[0]


def event_snr(event):
    return max(c["snr_db"] for c in event["calls"])


def _in_bin(value, lo, hi, last):
    return lo <= value < hi or (last and value == hi)


def binned(events, value_of, bins, right_label):
    """Rows (lo, hi, n, found, labelled right) of the events whose value
    (value_of(event), None to leave an event out) falls in each bin; the
    last bin is closed on the right."""
    rows = []
    for i, (lo, hi) in enumerate(bins):
        sel = [e for e in events if (v := value_of(e)) is not None and _in_bin(v, lo, hi, i == len(bins) - 1)]
        found = [e for e in sel if e["found"]]
        right = sum(e["label"] == right_label(e) for e in found)
        rows.append({"lo": lo, "hi": hi, "n": len(sel), "found": len(found), "right": right,
                     "recall": len(found) / len(sel) if sel else None,
                     "right_of_found": right / len(found) if found else None})
    return rows


def _value(field, sex, etype):
    def get(e):
        if e["type"] != etype:
            return None
        vals = [c.get(field) for c in e["calls"] if c["sex"] == sex]
        return vals[0] if vals and vals[0] is not None else None
    return get


def tables(all_events):
    """The binned tables of a set's events."""
    duets = [e for e in all_events if e["type"] == "Duet"]
    order = []
    for first in ("female", "male"):
        sel = [e for e in duets if min(e["calls"], key=lambda c: c["start"])["sex"] == first]
        found = [e for e in sel if e["found"]]
        order.append({"first": first, "n": len(sel), "found": len(found),
                      "duet": sum(e["label"] == "Duet" for e in found),
                      "female": sum(e["label"] == "Female" for e in found),
                      "male": sum(e["label"] == "Male" for e in found)})
    offset_rows = binned(duets, duet_offset, OFFSET_BINS, lambda e: "Duet")
    for row in offset_rows:
        lo, hi = row["lo"], row["hi"]
        sel = [e for e in duets if e["found"] and _in_bin(duet_offset(e), lo, hi, hi == math.inf)]
        row.update(female=sum(e["label"] == "Female" for e in sel), male=sum(e["label"] == "Male" for e in sel))
    return {
        "male_peak_hz": binned(all_events, _value("peak_hz", "male", "Male"), MALE_PEAK_BINS, lambda e: "Male"),
        "female_f0_hz": binned(all_events, _value("f0_hz", "female", "Female"), FEMALE_F0_BINS,
                               lambda e: "Female"),
        "snr_db": binned(all_events, event_snr, SNR_BINS, lambda e: e["type"]),
        "duet_offset_s": offset_rows,
        "duet_order": order,
    }


def false_calls_by_kind(written, truth):
    """Written segments of a kiwi-free scene, each put down to the
    confuser it overlaps most ("background" when none): {kind: [all,
    labelled Kiwi]}."""
    out = {}
    for w in written:
        best, best_ov = "background", 0.0
        for c in truth["confusers"]:
            ov = scoring.overlap(w[0], w[1], c["start"], c["end"])
            if ov > best_ov:
                best, best_ov = c.get("kind", "other"), ov
        row = out.setdefault(best, [0, 0])
        row[0] += 1
        row[1] += w[2] != "Don't Know"
    return out


def confusers_by_kind(written_sets, truths):
    """False calls per kiwi-free hour with confusers, by confuser kind:
    rows of kind, confusers of that kind rendered, false calls put down to
    it, of them labelled Kiwi, and both per kiwi-free confuser hour."""
    hours = sum(t["duration"] for t in truths if t["kind"] == "confusers") / 3600
    counts, present = {}, {}
    for written, t in zip(written_sets, truths):
        if t["kind"] != "confusers":
            continue
        for c in t["confusers"]:
            present[c.get("kind", "other")] = present.get(c.get("kind", "other"), 0) + 1
        for kind, (n, k) in false_calls_by_kind(written, t).items():
            row = counts.setdefault(kind, [0, 0])
            row[0] += n
            row[1] += k
    kinds = sorted(set(present) | set(counts))
    rows = [{"kind": k, "rendered": present.get(k, 0), "false": counts.get(k, [0, 0])[0],
             "false_kiwi": counts.get(k, [0, 0])[1],
             "per_hour": counts.get(k, [0, 0])[0] / hours if hours else None,
             "kiwi_per_hour": counts.get(k, [0, 0])[1] / hours if hours else None} for k in kinds]
    return {"hours": hours, "rows": rows}


def sweep_rows(records, key, bins):
    """Rows of a single-call sweep: records are (value, found, label,
    expected label)."""
    rows = []
    for i, (lo, hi) in enumerate(bins):
        sel = [r for r in records if _in_bin(r[0], lo, hi, i == len(bins) - 1)]
        found = [r for r in sel if r[1]]
        right = sum(r[2] == r[3] for r in found)
        rows.append({"lo": lo, "hi": hi, "n": len(sel), "found": len(found), "right": right,
                     "dont_know": sum(r[2] == "Don't Know" for r in found),
                     "recall": len(found) / len(sel) if sel else None,
                     "right_of_found": right / len(found) if found else None, "key": key})
    return rows


# ------------------------------------------------------------------ text

def _f(x, digits=3):
    return "n/a" if x is None or (isinstance(x, float) and math.isnan(x)) else f"{x:.{digits}f}"


def _bin_name(lo, hi, unit):
    if hi == math.inf:
        return f"≥ {lo:g} {unit}"
    return f"{lo:g}–{hi:g} {unit}"


def md_binned(rows, unit, what, extra=None):
    head = f"| {what} | calls | found | recall | labelled right (of found) |"
    if extra:
        head += "".join(f" {h} |" for h, _ in extra)
    lines = [head, "|" + "---|" * (5 + (len(extra) if extra else 0))]
    for r in rows:
        line = (f"| {_bin_name(r['lo'], r['hi'], unit)} | {r['n']} | {r['found']} | {_f(r['recall'])} "
                f"| {_f(r['right_of_found'])} |")
        if extra:
            line += "".join(f" {fn(r)} |" for _, fn in extra)
        lines.append(line)
    return "\n".join(lines)


def md_sweep(rows, unit, what):
    lines = [f"| {what} | calls | found | recall | labelled right (of found) | found as Don't Know |",
             "|---|---|---|---|---|---|"]
    for r in rows:
        lines.append(f"| {_bin_name(r['lo'], r['hi'], unit)} | {r['n']} | {r['found']} | {_f(r['recall'])} "
                     f"| {_f(r['right_of_found'])} | {r['dont_know']} |")
    return "\n".join(lines)


def md_confusers(by_kind):
    lines = [f"| confuser kind | rendered | false calls | labelled Kiwi | false calls per hour | "
             f"labelled Kiwi per hour |", "|---|---|---|---|---|---|"]
    for r in by_kind["rows"]:
        lines.append(f"| {r['kind']} | {r['rendered']} | {r['false']} | {r['false_kiwi']} | {_f(r['per_hour'], 2)} "
                     f"| {_f(r['kiwi_per_hour'], 2)} |")
    return "\n".join(lines)


def md_confusion(confusion):
    labels = ["Male", "Female", "Duet", "Don't Know"]
    lines = ["| truth | " + " | ".join(labels) + " |", "|---|" + "---|" * len(labels)]
    for t, row in confusion.items():
        lines.append(f"| {t} | " + " | ".join(str(row[c]) for c in labels) + " |")
    return "\n".join(lines)


def md_order(order):
    lines = ["| first to call | duets | found | labelled Duet | labelled Female | labelled Male |",
             "|---|---|---|---|---|---|"]
    for r in order:
        lines.append(f"| {r['first']} | {r['n']} | {r['found']} | {r['duet']} | {r['female']} | {r['male']} |")
    return "\n".join(lines)
