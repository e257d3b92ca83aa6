"""Rebuild the synthetic corpus, train the network, fit the call head and
write the model file, all from fixed seeds.

    /usr/bin/python3 -m train.build_model --out train/out            # full build
    /usr/bin/python3 -m train.build_model --out train/out/smoke --smoke
    /usr/bin/python3 -m train.build_model --out train/out/field --reviewed FOLDER --filter NAME [--no-synthetic]

--reviewed adds a folder of reviewed recordings (audio files with
"<audio>.data" annotation files beside them whose Reviewer is set; see
train/data/reviewed.py and docs/reviewing.md). Whole recorder folders (or, with
one folder, its last block of recordings) go to validation, the rest to
training and to fitting the call head. With --no-synthetic they are the
only data.

--filter NAME names the model: NAME is the filter written into the model
file, and so into every label the vorn built with it writes, and the file
is OUT/NAME.vornw. A model trained on reviewed recordings must have a
filter of its own, other than the embedded model's "kiwi-vorn-v4". Without
--filter the file is OUT/kiwi-synthetic.vornw with the embedded filter.

Before any work the build states what it will do and an estimate of its
time and disk use; it then reports progress step by step, and build.log
in OUT keeps everything it said plus the list of recordings on each side
of the split and of those skipped.
"""
import argparse
import re

import numpy as np
import torch

from train.learning import build
from train.learning import stream
from train.replica import callhead
from train.replica import export

# A filter is also a file name: letters, digits, ".", "_" and "-", not
# starting with a dot or a dash.
FILTER_FORM = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,63}")


def filter_error(args):
    """Why the --filter / --reviewed combination cannot be used, or None."""
    if args.filter is not None and not FILTER_FORM.fullmatch(args.filter):
        return (f"--filter {args.filter!r}: use 1 to 64 letters, digits, '.', '_' or '-', "
                "starting with a letter or digit")
    if args.reviewed and args.filter is None:
        return ("--reviewed needs --filter NAME: a model trained on reviewed recordings must carry a filter "
                f"of its own, so that its labels are never taken for those of the embedded model "
                f"({export.FILTER})")
    if args.reviewed and args.filter == export.FILTER:
        return (f"--filter {export.FILTER} is the filter of the model embedded in vorn; a model trained on "
                "reviewed recordings needs another name")
    if args.include_unreviewed and not args.reviewed:
        return "--include-unreviewed needs --reviewed"
    if args.no_synthetic and not args.reviewed:
        return "--no-synthetic needs --reviewed"
    if args.from_net and (args.net or args.reviewed):
        return "--from goes on training on clips rendered on the fly: it cannot be used with --net or --reviewed"
    # Each share is carved from a kind of its own, so each is checked alone
    # and an error names the option at fault.
    for option, near, near_real in (("--near", args.near, 0.0), ("--near-real", 0.0, args.near_real)):
        try:
            stream.clip_kinds(real=True, near=near, near_real=near_real)
        except ValueError as e:
            return f"{option} {near or near_real:g}: {e}"
    if (args.near or args.near_real or args.head_clips) and args.no_real:
        return ("--near, --near-real and --head-clips lay kiwi calls and clips over real sounds: they cannot be "
                "used with --no-real")
    return None


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True, help="folder for the corpus, logs and the model file")
    ap.add_argument("--smoke", action="store_true", help="a few seconds of corpus and one short epoch")
    ap.add_argument("--reviewed", help="folder of reviewed recordings with annotation files")
    ap.add_argument("--filter", help="the model's filter name, also its file name OUT/NAME.vornw "
                                     "(required with --reviewed, and other than kiwi-vorn-v4)")
    ap.add_argument("--include-unreviewed", action="store_true",
                    help="also train on recordings whose annotation files nobody reviewed (Reviewer empty or None)")
    ap.add_argument("--no-synthetic", action="store_true", help="train on the reviewed recordings alone")
    ap.add_argument("--epochs", type=int, help="override the number of epochs")
    ap.add_argument("--net", help="skip training: use this saved network (net.pt of an earlier build)")
    ap.add_argument("--from", dest="from_net", metavar="NET",
                    help="go on training this saved network (net.pt of an earlier build) on fresh clips")
    ap.add_argument("--lr", type=float, help="peak learning rate (default 1e-3; 4e-4 with --from)")
    ap.add_argument("--workers", type=int, default=2, help="processes and threads to use (default 2)")
    ap.add_argument("--threads", type=int, help="torch threads (default: --workers)")
    ap.add_argument("--family", default="kiwi", choices=["kiwi", "contour", "both"],
                    help="generator family to train on (default kiwi; both: a third of the clips from contour)")
    ap.add_argument("--real", default=str(build.DEFAULT_REAL_CACHE), metavar="CACHE",
                    help="cache of the bank of real sounds from Debian packages, fetched there when missing "
                         f"(default {build.DEFAULT_REAL_CACHE}); the full build trains on its training packages")
    ap.add_argument("--no-real", action="store_true", help="train without the bank of real sounds")
    ap.add_argument("--real-head", type=float, default=0.0, metavar="SHARE",
                    help="share of the head and validation scenes with real sounds of the bank mixed in (default 0)")
    ap.add_argument("--near", type=float, default=0.0, metavar="SHARE",
                    help="share of the training clips that are near calls: kiwi calls over a faint real "
                         "background, cleaner than any other clip (default 0; needs the real sounds)")
    ap.add_argument("--near-real", type=float, default=0.0, metavar="SHARE",
                    help="share of the training clips that are real sounds as clean as near calls: real events "
                         "far over a faint real background, no kiwi (default 0; needs the real sounds)")
    ap.add_argument("--head-clips", action="store_true",
                    help="fit the call head and choose its levels also on whole near clips and clips of real "
                         "sounds of the training packages")
    ap.add_argument("--no-length-cue", action="store_true",
                    help="fit the call head's kiwi output without the call's length, so that a short call is "
                         "judged by what its windows hear")
    ap.add_argument("--sex-weight", type=float, default=1.0, metavar="W",
                    help="loss weight of the female and male outputs on windows with kiwi (default 1)")
    ap.add_argument("--rules", metavar="KEY=VALUE,...",
                    help="detection rules of the model, in place of the embedded model's: detector_threshold "
                         "(0.5), gap_multiplier (3), min_detections (1)")
    ap.add_argument("--val-scenes", type=int, metavar="N",
                    help="validation scenes, on which the head's levels are chosen (default 120)")
    ap.add_argument("--dry-run", action="store_true",
                    help="say what would be used, skipped and split, and the estimate, then stop")
    args = ap.parse_args(argv)
    why = filter_error(args)
    if why:
        ap.error(why)
    try:
        args.rules = callhead.parse_rules(args.rules)
    except ValueError as e:
        ap.error(str(e))
    if args.val_scenes is not None and args.val_scenes < 1:
        ap.error("--val-scenes needs at least 1 scene")
    torch.set_num_threads(args.threads or args.workers)
    np.seterr(all="ignore")
    return build.run(args)


if __name__ == "__main__":
    main()
