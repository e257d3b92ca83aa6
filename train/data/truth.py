"""What is known to be in a recording, and the window labels that follow.

Two sources give the same Truth record: the generator's ground-truth file
beside a synthetic recording, and a reviewed annotation file ("<audio>.data",
a JSON array of a metadata object followed by segments
[start, end, freq_low, freq_high, [labels]]). In an annotation file a
segment with a label of species "Kiwi" and call type "Male", "Female" or
"Duet" is a kiwi call of that kind ("Kiwi" without a call type: kiwi of
unknown sex); segments of other species or "Don't Know" are negatives, and
so is audio that no segment covers.

Window label rule. Window j covers [2.5 j, 2.5 j + 5) s. For each sex, its
coverage is the time its sound fills in the window (synthetic: the union of
that sex's syllables; annotated: of its segments). A sex is positive with at
least POSITIVE_S seconds of coverage, negative with at most NEGATIVE_S, and
left out of the loss in between, where it is unclear whether a window with
a syllable's fringe ought to fire. Kiwi is positive when either sex is
positive, negative when both are negative, and left out otherwise.
"""
import pathlib
from dataclasses import dataclass, field

import numpy as np

from train.data import annotations
from train.generators import groundtruth

POSITIVE_S = 0.8
NEGATIVE_S = 0.1
# Loss weight of kiwi-negative windows that hold a confuser. Weighing them
# three times as much (with a corpus of 35 % confuser scenes) did not lower
# false calls on held-out scenes and cost recall and sex accuracy, so the
# model is trained with 1.
CONFUSER_WEIGHT = 1.0
WINDOW_S, STEP_S = 5.0, 2.5
IGNORE = -1


@dataclass
class Truth:
    duration: float
    male: list = field(default_factory=list)      # (start, end) spans of male sound
    female: list = field(default_factory=list)
    unknown: list = field(default_factory=list)   # kiwi of unknown sex
    events: list = field(default_factory=list)    # (start, end, "Male"|"Female"|"Duet"|"Kiwi")
    others: list = field(default_factory=list)    # (start, end) of other sounds known not to be kiwi


def from_soundscape(t):
    out = Truth(duration=t["duration"])
    for c in t["calls"]:
        getattr(out, c["sex"]).extend(tuple(s) for s in c["syllables"])
    out.events = [(e["start"], e["end"], e["type"]) for e in t["events"]]
    out.others = [(c["start"], c["end"]) for c in t["confusers"]]
    return out


def from_annotations(segments, duration):
    """Truth from the segments of an annotation file (element 0, the
    metadata, already removed)."""
    out = Truth(duration=duration)
    for seg in segments:
        start, end, labels = float(seg[0]), float(seg[1]), seg[4]
        kinds = {lab.get("calltype", "") for lab in labels if lab.get("species") == "Kiwi"}
        kind = next((k for k in ("Duet", "Male", "Female") if k in kinds), "Kiwi" if kinds else None)
        if kind is None:
            out.others.append((start, end))
            continue
        if kind in ("Male", "Duet"):
            out.male.append((start, end))
        if kind in ("Female", "Duet"):
            out.female.append((start, end))
        if kind == "Kiwi":
            out.unknown.append((start, end))
        out.events.append((start, end, kind))
    out.events.sort()
    return out


def for_audio(audio_path, duration):
    """The Truth of a recording from the file beside it: the generator's
    ground truth if there is one, else an annotation file that a person
    reviewed (annotations.py); None when there is neither, or when the
    annotation file is unreviewed or cannot be used as labels."""
    audio_path = pathlib.Path(audio_path)
    gt = groundtruth.truth_path(audio_path)
    if gt.exists():
        return from_soundscape(groundtruth.read_truth(audio_path))
    data = annotations.path_of(audio_path)
    if data.exists():
        try:
            meta, segments = annotations.read(data)
        except ValueError:
            return None
        if not annotations.is_reviewed(meta):
            return None
        d = meta.get("Duration")
        return from_annotations(segments, float(d) if annotations.valid_number(d) and d else duration)
    return None


def _coverage(spans, t0, t1):
    """Seconds of [t0, t1) covered by the union of spans."""
    if not spans:
        return 0.0
    s = sorted((max(a, t0), min(b, t1)) for a, b in spans if b > t0 and a < t1)
    total, cur_a, cur_b = 0.0, None, None
    for a, b in s:
        if cur_b is None or a > cur_b:
            if cur_b is not None:
                total += cur_b - cur_a
            cur_a, cur_b = a, b
        else:
            cur_b = max(cur_b, b)
    if cur_b is not None:
        total += cur_b - cur_a
    return total


def _grade(cov):
    return 1 if cov >= POSITIVE_S else (0 if cov <= NEGATIVE_S else IGNORE)


def window_labels(truth, n_windows):
    """int8 array [n_windows, 3] of kiwi, female, male labels: 1, 0, or
    IGNORE."""
    out = np.zeros((n_windows, 3), np.int8)
    for j in range(n_windows):
        t0 = j * STEP_S
        t1 = t0 + WINDOW_S
        f = _grade(_coverage(truth.female, t0, t1))
        m = _grade(_coverage(truth.male, t0, t1))
        u = _grade(_coverage(truth.unknown, t0, t1))
        if u != 0:  # kiwi of unknown sex: its sexes cannot be scored
            f = f if f == 1 else IGNORE
            m = m if m == 1 else IGNORE
        grades = (f, m, u)
        kiwi = 1 if 1 in grades else (0 if all(g == 0 for g in grades) else IGNORE)
        out[j] = (kiwi, f, m)
    return out


def window_weights(truth, n_windows):
    """Loss weight of each window's kiwi output: CONFUSER_WEIGHT for
    windows without kiwi that hold at least POSITIVE_S seconds of another
    known sound, else 1."""
    labels = window_labels(truth, n_windows)
    out = np.ones(n_windows, np.float32)
    for j in range(n_windows):
        t0 = j * STEP_S
        if labels[j, 0] == 0 and _coverage(truth.others, t0, t0 + WINDOW_S) >= POSITIVE_S:
            out[j] = CONFUSER_WEIGHT
    return out
