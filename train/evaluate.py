"""Scoring a model on recordings with known content, through the Python
replica of vorn's chain (network, detection, clustering, call head).

A true call (an event of the ground truth) is found when a predicted call
overlaps it; a predicted call is right when it overlaps a true one. False
calls per hour are counted on kiwi-free recordings that hold confusers.

    /usr/bin/python3 -m train.evaluate --model train/out/kiwi-synthetic.vornw --data train/out/test

Any vorn build against a folder of reviewed field recordings: vorn runs over
links to the reviewed recordings in a scratch folder (--run, emptied first;
default a temporary folder), and what it writes there is scored against the
reviewed labels alone (train/data/reviewed.py says which files count as
reviewed). Kiwi-free reviewed recordings count as kiwi-free audio with
confusers when they hold labelled other sounds, as background only when
they have no segments at all.

    /usr/bin/python3 -m train.evaluate --reviewed FOLDER --vorn build/vorn [--run scratch/score]

With --data, annotation files count only when reviewed; generator truth
always counts.
"""
import argparse
import json
import pathlib
import sys
import tempfile

import numpy as np
import torch

from train.data import corpus
from train.evaluation import field
from train.evaluation import scoring
from train.replica import export


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--model", help="model file, scored through the Python replica (with --data)")
    ap.add_argument("--data", help="folder of recordings with ground truth or reviewed annotation files")
    ap.add_argument("--reviewed", help="folder of reviewed recordings to score a vorn build on (with --vorn)")
    ap.add_argument("--vorn", help="the vorn program, or a build folder holding it (with --reviewed)")
    ap.add_argument("--run", help="scratch folder for vorn's run with --reviewed (emptied first)")
    ap.add_argument("--render-test", type=int, default=0,
                    help="first render this many held-out synthetic scenes into --data")
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--json", help="also write the figures here")
    args = ap.parse_args(argv)
    if args.reviewed or args.vorn:
        if not (args.reviewed and args.vorn) or args.data or args.model:
            ap.error("--reviewed FOLDER and --vorn BUILD go together, without --data and --model")
        figures = _score_reviewed(args)
    else:
        if not (args.model and args.data):
            ap.error("give --model and --data, or --reviewed and --vorn")
        torch.set_num_threads(args.workers)
        if args.render_test:
            corpus.render_set(args.data, "test", args.render_test, kinds=scoring.TEST_KINDS, workers=args.workers)
        net, head, hdr = export.load(args.model)
        paths = corpus.audio_files(args.data)
        items = corpus.load(paths, args.workers)
        if len(items) < len(paths):
            print(f"left out {len(paths) - len(items)} of {len(paths)} recordings: their annotation files are "
                  "unreviewed or unusable")
        figures = scoring.evaluate(net, head, hdr.get("rules"), items)
        print(scoring.report(figures))
    if args.json:
        with open(args.json, "w") as fh:
            json.dump(figures, fh, indent=1)
    return figures


def _score_reviewed(args):
    vorn = pathlib.Path(args.vorn)
    if vorn.is_dir():
        vorn = vorn / "vorn"
    if not vorn.is_file():
        sys.exit(f"{vorn}: no vorn program there")
    with tempfile.TemporaryDirectory(prefix="vorn-score-") as tmp:
        run = pathlib.Path(args.run) if args.run else pathlib.Path(tmp) / "run"
        figures, summary, filter = field.score_vorn(args.reviewed, vorn.resolve(), run)
    print(f"vorn {vorn} over links to the reviewed recordings in {run}:\n{summary}", flush=True)
    print(f"== through vorn (filter {filter}), against the reviewed labels\n" + scoring.report(figures), flush=True)
    return dict(figures, filter=filter)


if __name__ == "__main__":
    np.seterr(all="ignore")
    main()
