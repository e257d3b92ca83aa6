"""A vorn build scored on reviewed field recordings: vorn runs over links
to the reviewed recordings in a scratch folder, and the annotation files it
writes there are scored against the reviewed labels alone (data/reviewed.py
says which files count as reviewed)."""
import os
import pathlib
import shutil
import subprocess
from types import SimpleNamespace

from train.data import annotations
from train.data import reviewed
from train.evaluation import scoring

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


MODEL_LINE = "model: "


def score_vorn(root, vorn, run, log=print):
    """Runs the vorn program over links to the reviewed recordings of root
    (in the fresh folder run) and scores the annotation files it wrote
    against the reviewed labels alone. Returns (figures, vorn's summary,
    its filter)."""
    selection = reviewed.scan(root)
    seconds = reviewed.measure(selection)
    lines, details = reviewed.summary_lines(selection)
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
        items.append(SimpleNamespace(path=rec.path, truth=reviewed.truth_of(rec, seconds[rec.path]), kind=reviewed.kind_of(rec)))
        predictions.append(annotations.written_calls(link, filter))
    return scoring.score(predictions, items), r.stdout, filter
