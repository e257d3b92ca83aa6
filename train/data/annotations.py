"""Annotation files ("<audio>.data"), the one reader of them: for reviewed
recordings used as labels, for the ground truth of a reviewed recording, and
for scoring what vorn wrote.

An annotation file is a JSON array: a metadata object, then segments
[start, end, freq_low, freq_high, [labels]], each label an object with
"species", "calltype", "filter" and "certainty". A file is reviewed when
its metadata has a "Reviewer" other than the empty text and "None" (vorn
writes "None"; a person sets it to their name once they have checked every
label of the file).
"""
import json
import math
import pathlib

NOT_REVIEWED = ("", "None")
SUFFIX = ".data"


def path_of(audio_path):
    """The annotation file beside a recording."""
    audio_path = pathlib.Path(audio_path)
    return audio_path.with_name(audio_path.name + SUFFIX)


def reviewer_of(meta):
    """The Reviewer text of a metadata element ("" when it has none)."""
    if isinstance(meta, dict) and isinstance(meta.get("Reviewer"), str):
        return meta["Reviewer"]
    return ""


def is_reviewed(meta):
    return reviewer_of(meta).strip() not in NOT_REVIEWED


def valid_number(x):
    return isinstance(x, (int, float)) and not isinstance(x, bool) and math.isfinite(x)


def _check_segment(seg):
    """The reason a segment cannot be used as a label, or None."""
    if not isinstance(seg, list) or len(seg) != 5:
        return "not an array of five elements"
    if not all(valid_number(x) for x in seg[:4]):
        return "start, end and frequencies must be numbers"
    if seg[1] < seg[0]:
        return f"ends ({seg[1]:g} s) before it starts ({seg[0]:g} s)"
    if not isinstance(seg[4], list) or not all(isinstance(lab, dict) for lab in seg[4]):
        return "labels must be an array of objects"
    for lab in seg[4]:
        for key in ("species", "calltype", "filter"):
            if key in lab and not isinstance(lab[key], str):
                return f"label {key} must be text"
    return None


def read(path):
    """(metadata, segments) of an annotation file; ValueError with the
    reason when it cannot be used."""
    try:
        with open(path, "rb") as f:
            doc = json.loads(f.read().decode("utf-8", errors="replace"))
    except (OSError, ValueError) as e:
        raise ValueError(f"unreadable annotation file: {e}") from None
    if not isinstance(doc, list) or not doc:
        raise ValueError("annotation file is not a non-empty JSON array")
    if not isinstance(doc[0], dict):
        raise ValueError("annotation file has no metadata object")
    for i, seg in enumerate(doc[1:], start=1):
        why = _check_segment(seg)
        if why:
            raise ValueError(f"segment {i}: {why}")
    return doc[0], doc[1:]


def first_labels(audio_path):
    """The segments of the annotation file beside audio_path, as (start,
    end, first label), in the file's order; none when there is no file."""
    data = path_of(audio_path)
    if not data.exists():
        return []
    _, segments = read(data)
    return [(float(seg[0]), float(seg[1]), seg[4][0]) for seg in segments]


def written_calls(audio_path, filter=None):
    """The calls written beside audio_path, as (start, end, label): the call
    type of a Kiwi label, else "Don't Know". With a filter, every label of
    that filter; without, the first label of each segment."""
    data = path_of(audio_path)
    if not data.exists():
        return []
    _, segments = read(data)
    out = []
    for seg in segments:
        for lab in (seg[4][:1] if filter is None else [lab for lab in seg[4] if lab.get("filter") == filter]):
            out.append((float(seg[0]), float(seg[1]),
                        lab.get("calltype", "") if lab.get("species") == "Kiwi" else "Don't Know"))
    return out
