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
import pathlib
from dataclasses import dataclass

import numpy as np
import soundfile

from train.data import annotations
from train.data import corpus
from train.data import truth as truthmod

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


def _hidden(rel):
    return any(part.startswith(".") for part in rel.parts)


def audio_paths(root):
    """Audio files below root (recursively) in path order, hidden ones left out."""
    root = pathlib.Path(root)
    out = []
    for p in sorted(root.rglob("*")):
        rel = p.relative_to(root)
        if p.suffix.lower() in corpus.AUDIO_SUFFIXES and not _hidden(rel) and p.is_file():
            out.append(p)
    return out


def scan(root, include_unreviewed=False):
    """The reviewed recordings below root, and the skipped ones with reasons."""
    root = pathlib.Path(root)
    recordings, skipped = [], []
    for p in audio_paths(root):
        data = annotations.path_of(p)
        if not data.exists():
            skipped.append((str(p), "no annotation file"))
            continue
        try:
            meta, segments = annotations.read(data)
        except ValueError as e:
            skipped.append((str(p), str(e)))
            continue
        reviewed = annotations.is_reviewed(meta)
        if not reviewed and not include_unreviewed:
            who = meta.get("Reviewer")
            skipped.append((str(p), "not reviewed (Reviewer " + (json.dumps(who) if who is not None else "missing")
                            + ")"))
            continue
        duration = meta.get("Duration")
        recordings.append(Recording(str(p), str(p.parent.relative_to(root)), annotations.reviewer_of(meta), segments,
                                    float(duration) if annotations.valid_number(duration) else 0.0, reviewed))
    return Selection(recordings, skipped)


def measure(selection):
    """{audio path: seconds} of the selected recordings, read from their
    headers; a recording whose audio cannot be read leaves the selection
    and joins the skipped ones with the reason."""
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


def window_counts(items):
    """Positive kiwi windows and kiwi-negative windows over items."""
    labels = np.concatenate([it.labels for it in items]) if items else np.zeros((0, 3))
    return int(np.sum(labels[:, 0] == 1)), int(np.sum(labels[:, 0] == 0))
