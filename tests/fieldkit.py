"""A small field archive for the review-and-retrain loop: generated
recordings in two recorder folders, with the ground truth kept in memory
(a field team has none), and a reviewer who corrects vorn's annotation
files from that truth the way docs/reviewing.md tells a person to."""
import json
import pathlib

from train import soundscape

RATE = 16000
DURATION = 60.0
# (recorder folder, file name, seed, kind). Names as a recorder writes them
# (start time), so name order is time order within a folder.
RECORDINGS = [
    ("site-a", "20270301_210000.wav", 7101, "kiwi"),
    ("site-a", "20270301_211000.wav", 7107, "kiwi"),
    ("site-a", "20270301_212000.wav", 7125, "kiwi"),
    ("site-a", "20270301_213000.wav", 7104, "confusers"),
    ("site-a", "20270301_214000.wav", 7105, "quiet"),
    ("site-b", "20270302_220000.wav", 7110, "kiwi"),
    ("site-b", "20270302_221000.wav", 7112, "kiwi"),
    ("site-b", "20270302_222000.wav", 7151, "kiwi"),
    ("site-b", "20270302_223000.wav", 7203, "quiet"),
]
# Left unreviewed by the reviewer (Reviewer stays "None").
UNREVIEWED = "site-b/20270302_221000.wav"
# Reviewed and empty: a metadata-only annotation file.
EMPTY = "site-a/20270301_214000.wav"
REVIEWER = "Ana"


def make_archive(root):
    """Renders the recordings under root; returns {relative path: truth}."""
    root = pathlib.Path(root)
    truths = {}
    for folder, name, seed, kind in RECORDINGS:
        (root / folder).mkdir(parents=True, exist_ok=True)
        audio = root / folder / name
        pcm, t = soundscape.render(seed, RATE, DURATION, kind)
        soundscape.write(audio, pcm, t)
        soundscape.truth_path(audio).unlink()
        truths[f"{folder}/{name}"] = t
    return truths


def _overlap(a0, a1, b0, b1):
    return min(a1, b1) - max(a0, b0)


def review(root, truths, reviewer=REVIEWER, skip=(UNREVIEWED,)):
    """Edits every annotation file under root as a reviewer would: each
    segment vorn wrote that overlaps a true call gets that call's type (and
    species "Kiwi"); one that overlaps none gets the species "Possum" (a
    false alarm); each true call no segment overlaps is added as a new
    segment without a filter; Reviewer is set. Files in skip are left as
    vorn wrote them. Returns {relative path: counts} of what was edited."""
    root = pathlib.Path(root)
    edits = {}
    for rel, t in truths.items():
        if rel in skip:
            continue
        data = root / (rel + ".data")
        if not data.exists():
            continue
        doc = json.loads(data.read_text())
        meta, segments = doc[0], doc[1:]
        counts = {"corrected": 0, "false alarms": 0, "added": 0, "kept": 0}
        covered = set()
        for seg in segments:
            hits = [i for i, e in enumerate(t["events"]) if _overlap(seg[0], seg[1], e["start"], e["end"]) > 0]
            lab = seg[4][0]
            if hits:
                best = max(hits, key=lambda i: _overlap(seg[0], seg[1], t["events"][i]["start"],
                                                        t["events"][i]["end"]))
                covered.update(hits)
                want = t["events"][best]["type"]
                if (lab.get("species"), lab.get("calltype")) == ("Kiwi", want):
                    counts["kept"] += 1
                else:
                    lab["species"], lab["calltype"] = "Kiwi", want
                    counts["corrected"] += 1
            else:
                lab["species"] = "Possum"
                lab.pop("calltype", None)
                counts["false alarms"] += 1
        for i, e in enumerate(t["events"]):
            if i not in covered:
                segments.append([e["start"], e["end"], 0, RATE,
                                 [{"species": "Kiwi", "calltype": e["type"], "certainty": 100}]])
                counts["added"] += 1
        meta["Reviewer"] = reviewer
        data.write_text(json.dumps([meta] + segments))
        edits[rel] = counts
    return edits
