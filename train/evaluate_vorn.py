"""The evaluation through vorn itself (make eval): first the real figures
(the held-out packages of the real-sound bank and, when present, the real
kiwi recordings of ../shared/real), then both generator families on seeds
no training clip uses: "contour" (train/generators/contour/, written
independently of the other) and "kiwi" (train/generators/kiwi/).

For each family:
1. Render its held-out set into DIR/<family>/set (scenes already there are
   kept), and, for families that offer single-call renders, the sweeps into
   DIR/<family>/sweep: single male calls at given peak frequencies and
   single female calls at given fundamentals, in pink noise at --sweep-snr.
2. Copy each to a fresh DIR/<family>/run... folder, so that the annotation
   files vorn writes never land in the rendered set.
3. Run vorn there and score the annotation files it wrote against the
   ground truth beside each recording: call recall and precision (a true
   call is found when a written segment overlaps it; a written segment is
   right when it overlaps a true call), false calls per hour of kiwi-free
   audio with confusers (also by confuser kind), sex accuracy on found
   single-bird calls, duets labelled Duet, recall by male peak frequency,
   female fundamental, SNR and duet offset, and the sweeps.
4. Unless --no-replica: sweep the detection threshold with the Python
   replica of vorn's chain (train/replica/chain.py) for the precision-recall plot,
   after checking that the replica, at the model's own threshold, writes
   the same calls with the same labels as vorn did.

    /usr/bin/python3 -m train.evaluate_vorn --vorn build/vorn \\
        --model train/model/kiwi-synthetic.vornw --dir scratch/eval \\
        --scenes 480 --sweep-calls 24 --docs docs --doc docs/evaluation.md
"""
import argparse

import numpy as np
import torch

from train.evaluation import heldout


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--vorn", required=True, help="the vorn program (built with --model embedded)")
    ap.add_argument("--model", required=True, help="the model file embedded in --vorn, for the replica")
    ap.add_argument("--dir", required=True, help="scratch folder for the rendered sets and vorn's runs")
    ap.add_argument("--family", choices=heldout.FAMILIES + ("both",), default="both",
                    help="which family's held-out set to render and score (default both)")
    ap.add_argument("--scenes", type=int, default=480, help="held-out scenes per family (default 480)")
    ap.add_argument("--sweep-calls", type=int, default=24,
                    help="single calls per band in the sweeps (default 24; 0 skips them)")
    ap.add_argument("--sweep-snr", type=float, default=6.0, help="SNR of the sweeps' calls (default 6 dB)")
    ap.add_argument("--scene-seconds", type=float, nargs=2, default=heldout.SCENE_SECONDS, metavar=("MIN", "MAX"),
                    help="range of the scenes' durations (default 90 240)")
    ap.add_argument("--workers", type=int, default=2, help="processors to use (default 2)")
    ap.add_argument("--no-replica", action="store_true", help="skip the replica check and threshold sweep")
    ap.add_argument("--docs", help="draw the plots (PNG) into this folder")
    ap.add_argument("--doc", help="write the evaluation report (Markdown) here (with --docs)")
    ap.add_argument("--readme", help="rewrite the model figures between the markers in this README")
    ap.add_argument("--partial-docs", action="store_true",
                    help="write plots, report and README also when only one family was scored")
    ap.add_argument("--json", help="write the figures here")
    ap.add_argument("--real-cache", default="scratch/realbank",
                    help="cache of the real-sound bank (fetched there when missing; default scratch/realbank)")
    ap.add_argument("--shared-real", default="../shared/real",
                    help="folder of real kiwi recordings for validation (skipped with a note when missing)")
    ap.add_argument("--no-real", action="store_true", help="skip the real figures")
    args = ap.parse_args(argv)
    np.seterr(all="ignore")
    torch.set_num_threads(max(1, args.workers))
    return heldout.run(args)


if __name__ == "__main__":
    main()
