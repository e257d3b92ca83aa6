"""Reviewed field recordings: which recordings count as reviewed, what
their annotation files say, and how they are split for validation.

A recording (".wav" or ".flac", any letter case; hidden files and folders
are passed over, as vorn does) is reviewed when the annotation file beside
it ("<audio>.data") reads as a JSON array whose first element is a metadata
object with a "Reviewer" other than the empty text and "None". vorn writes
"Reviewer": "None"; a person sets it to their name once they have checked
every label of the file.

What a reviewed file says:
- a segment with a label of species "Kiwi" and call type "Male", "Female" or
  "Duet" is a call of that kind, whatever its "filter" (or none: segments a
  reviewer added by hand count the same); "Kiwi" with another or no call
  type is kiwi of unknown sex;
- segments of any other species, "Don't Know" included, are negatives;
- audio no segment covers is negative, so a metadata-only file
  ('[{"Operator": "...", "Reviewer": "..."}]') marks a recording reviewed and
  empty.

Recordings without an annotation file, with an annotation file that cannot
be read, or whose Reviewer is empty or "None" are skipped, each with its
reason; with include_unreviewed=True the unreviewed ones are taken anyway.

Validation is split off by recorder folder (the audio file's parent folder)
so neighbouring minutes of one night never sit on both sides; with a single
folder it is one contiguous block of recordings in name order (recorders
name files by time).
"""
import json
import math
import multiprocessing
import pathlib
from dataclasses import dataclass

import numpy as np

from train.data import corpus
from train.replica import features
from train.data import truth as truthmod

AUDIO_SUFFIXES = (".wav", ".flac")
NOT_REVIEWED = ("", "None")
KIWI_CALL_TYPES = ("Male", "Female", "Duet")
VAL_FRACTION = 0.2


@dataclass
class Recording:
    path: str          # the audio file
    folder: str        # its parent folder, relative to the scanned root ("." for the root)
    reviewer: str      # the Reviewer text ("" when absent)
    segments: list     # the annotation file's segments, as read
    duration: float    # the metadata's Duration, 0 when absent
    reviewed: bool     # False only for files taken with include_unreviewed


@dataclass
class Selection:
    recordings: list   # Recording, in path order
    skipped: list      # (audio path, reason)

    @property
    def unreviewed_taken(self):
        return [r for r in self.recordings if not r.reviewed]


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


def read_data_file(path):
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


def _hidden(rel):
    return any(part.startswith(".") for part in rel.parts)


def audio_paths(root):
    """Audio files below root (recursively) in path order, hidden ones left out."""
    root = pathlib.Path(root)
    out = []
    for p in sorted(root.rglob("*")):
        rel = p.relative_to(root)
        if p.suffix.lower() in AUDIO_SUFFIXES and not _hidden(rel) and p.is_file():
            out.append(p)
    return out


def scan(root, include_unreviewed=False):
    """The reviewed recordings below root, and the skipped ones with reasons."""
    root = pathlib.Path(root)
    recordings, skipped = [], []
    for p in audio_paths(root):
        data = p.with_name(p.name + ".data")
        if not data.exists():
            skipped.append((str(p), "no annotation file"))
            continue
        try:
            meta, segments = read_data_file(data)
        except ValueError as e:
            skipped.append((str(p), str(e)))
            continue
        reviewed = is_reviewed(meta)
        if not reviewed and not include_unreviewed:
            who = meta.get("Reviewer")
            skipped.append((str(p), "not reviewed (Reviewer " + (json.dumps(who) if who is not None else "missing")
                            + ")"))
            continue
        duration = meta.get("Duration")
        recordings.append(Recording(str(p), str(p.parent.relative_to(root)), reviewer_of(meta), segments,
                                    float(duration) if valid_number(duration) else 0.0, reviewed))
    return Selection(recordings, skipped)


def measure(selection):
    """{audio path: seconds} of the selected recordings, read from their
    headers; a recording whose audio cannot be read leaves the selection
    and joins the skipped ones with the reason."""
    import soundfile
    seconds, keep = {}, []
    for rec in selection.recordings:
        try:
            seconds[rec.path] = soundfile.info(rec.path).duration
            keep.append(rec)
        except Exception as e:  # soundfile raises its own error types and RuntimeError
            selection.skipped.append((rec.path, f"audio unreadable: {e}"))
    selection.recordings = keep
    return seconds


def truth_of(rec, duration):
    """The Truth of a reviewed recording (duration: of the audio, seconds)."""
    return truthmod.from_annotations(rec.segments, duration)


def kind_of(rec):
    """How a recording is counted in the scores: "kiwi" when it holds a kiwi
    call, "confusers" when it is kiwi-free but holds labelled other sounds,
    "quiet" when it is kiwi-free and has no segments at all."""
    t = truthmod.from_annotations(rec.segments, rec.duration)
    if t.events:
        return "kiwi"
    return "confusers" if t.others else "quiet"


def summary_lines(selection):
    """What a scan found: (lines for the console and the log, detail lines
    for the log alone). The lines give the counts, each skip reason with how
    often it occurred, and a loud warning for unreviewed files taken
    anyway; the details name every skipped and every unreviewed file."""
    recs = selection.recordings
    lines = [f"reviewed recordings: {sum(r.reviewed for r in recs)}"
             f" ({sum(1 for r in recs if r.reviewed and not r.segments)} reviewed empty)"]
    details = []
    if selection.skipped:
        lines.append(f"skipped: {len(selection.skipped)} recordings")
        reasons = {}
        for _, why in selection.skipped:
            key = why.split(":")[0] if why.startswith(("segment", "unreadable", "audio")) else why
            reasons[key] = reasons.get(key, 0) + 1
        for why, n in sorted(reasons.items(), key=lambda kv: (-kv[1], kv[0])):
            lines.append(f"  {n} {why}")
    details = [f"  skipped {path}: {why}" for path, why in selection.skipped]
    taken = selection.unreviewed_taken
    if taken:
        lines.append(f"WARNING: --include-unreviewed: {len(taken)} UNREVIEWED recordings are used as if "
                     "a person had checked their labels:")
        details += [f"  UNREVIEWED {r.path}" for r in taken]
    return lines, details


def split(recordings, val_fraction=VAL_FRACTION):
    """(train, val, lines, details): the lines say how the split was made,
    the details (for the log alone) name every recording's side. With recordings in two or more folders,
    whole folders go to validation (the last ones in name order, until
    about val_fraction of the recordings are there; at least one folder
    stays for training). With one folder, the last block of about
    val_fraction of its recordings in name order. A single recording goes
    to training and leaves validation empty."""
    recs = sorted(recordings, key=lambda r: r.path)
    if len(recs) < 2:
        return recs, [], ["split: a single reviewed recording, used for training; no reviewed validation"], \
            [f"  training   {r.path}" for r in recs]
    folders = {}
    for r in recs:
        folders.setdefault(r.folder, []).append(r)
    names = sorted(folders)
    want = max(1, round(val_fraction * len(recs)))
    if len(names) >= 2:
        val_names = []
        for name in reversed(names[1:]):
            if sum(len(folders[n]) for n in val_names) >= want:
                break
            val_names.append(name)
        val = [r for n in sorted(val_names) for r in folders[n]]
        train = [r for n in names if n not in val_names for r in folders[n]]
        lines = [f"split by recorder folder: {len(train)} recordings for training, {len(val)} for validation"]
        lines += [f"  folder {n}: {len(folders[n])} recordings -> {'validation' if n in val_names else 'training'}"
                  for n in names]
    else:
        want = min(want, len(recs) - 1)
        train, val = recs[:-want], recs[-want:]
        lines = [f"split of the one folder {names[0]} into contiguous blocks: the first {len(train)} recordings "
                 f"(name order) for training, the last {len(val)} for validation"]
    details = [f"  training   {r.path}" for r in train] + [f"  validation {r.path}" for r in val]
    return train, val, lines, details


def _load_one(rec):
    mono, rate, duration = corpus.read_mono(rec.path)
    t = truth_of(rec, duration)
    matrix, starts = features.file_features(mono, rate)
    return corpus.Item(rec.path, matrix, starts, truthmod.window_labels(t, len(starts)), t,
                       truthmod.window_weights(t, len(starts)))


def load(recordings, workers=2):
    """corpus.Item records (features and window labels) of recordings."""
    recordings = list(recordings)
    if workers <= 1 or len(recordings) <= 1:
        return [_load_one(r) for r in recordings]
    with multiprocessing.get_context("fork").Pool(workers) as pool:
        return pool.map(_load_one, recordings, chunksize=1)


def window_counts(items):
    """Positive kiwi windows and kiwi-negative windows over items."""
    labels = np.concatenate([it.labels for it in items]) if items else np.zeros((0, 3))
    return int(np.sum(labels[:, 0] == 1)), int(np.sum(labels[:, 0] == 0))


RUN_MARK = ".vorn-score-run"


def run_folder(selection, root, run):
    """A fresh folder run/ that mirrors the reviewed recordings of root as
    links to the audio alone, so that vorn writes new annotation files
    there and never touches the reviewed ones (and never refuses a file
    because it already holds the same filter's labels). Returns the link
    paths in the order of selection.recordings.

    run must not exist, be empty, or be a folder an earlier call made (it
    holds the mark file RUN_MARK); only then is it emptied. It must not lie
    inside root."""
    import os
    import shutil
    root, run = pathlib.Path(root), pathlib.Path(run)
    real_root, real_run = root.resolve(), run.resolve()
    if real_run == real_root or real_root in real_run.parents:
        raise SystemExit(f"{run}: the scratch folder must lie outside {root}")
    if run.exists():
        if not run.is_dir() or (any(run.iterdir()) and not (run / RUN_MARK).is_file()):
            raise SystemExit(f"{run}: exists and was not made for scoring; give an empty or new folder")
        shutil.rmtree(run)
    run.mkdir(parents=True)
    (run / RUN_MARK).write_text("scratch folder of train/evaluate.py --reviewed; emptied on every run\n")
    links = []
    for rec in selection.recordings:
        dst = run / pathlib.Path(rec.path).relative_to(root)
        dst.parent.mkdir(parents=True, exist_ok=True)
        os.symlink(pathlib.Path(rec.path).resolve(), dst)
        links.append(str(dst))
    return links


def written_calls(audio_path, filter):
    """The segments of filter in the annotation file beside audio_path, as
    (start, end, label): the call type of a Kiwi label, else "Don't Know"."""
    data = pathlib.Path(str(audio_path) + ".data")
    if not data.exists():
        return []
    _, segments = read_data_file(data)
    out = []
    for seg in segments:
        for lab in seg[4]:
            if lab.get("filter") == filter:
                species = lab.get("species")
                out.append((float(seg[0]), float(seg[1]),
                            lab.get("calltype", "") if species == "Kiwi" else "Don't Know"))
    return out


MODEL_LINE = "model: "


def score_vorn(root, vorn, run, log=print):
    """Runs the vorn program over links to the reviewed recordings of root
    (in the fresh folder run) and scores the annotation files it wrote
    against the reviewed labels alone. Returns (figures, vorn's summary,
    its filter)."""
    import subprocess
    from types import SimpleNamespace

    from train import evaluate
    selection = scan(root)
    seconds = measure(selection)
    lines, details = summary_lines(selection)
    for line in lines + details:
        log(line)
    if not selection.recordings:
        raise SystemExit(f"no reviewed recordings under {root}")
    links = run_folder(selection, root, run)
    r = subprocess.run([str(vorn), str(run)], capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(f"{vorn} failed ({r.returncode}):\n{r.stderr}")
    first = r.stdout.split("\n", 1)[0]
    if not first.startswith(MODEL_LINE):
        raise SystemExit(f"{vorn}: no model line in its summary:\n{r.stdout}")
    filter = first[len(MODEL_LINE):]
    items, predictions = [], []
    for rec, link in zip(selection.recordings, links):
        items.append(SimpleNamespace(path=rec.path, truth=truth_of(rec, seconds[rec.path]), kind=kind_of(rec)))
        predictions.append(written_calls(link, filter))
    return evaluate.score(predictions, items), r.stdout, filter
