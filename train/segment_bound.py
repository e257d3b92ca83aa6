"""The best figures any network could reach on a rendered set under the
model's grouping rules: every window that holds a call (its kiwi label is
positive) detects, no other window does, and each segment gets the one label
that most of the true calls it is scored against share.

A segment is one label, so when the rules join two birds' calls into one
segment at most one of them can be labelled right. This tells how much of
the sex and duet figures the rules themselves cost on a set:

    /usr/bin/python3 -m train.segment_bound --dir SET [--rules gap_multiplier=2]
"""
import argparse

from train.data import corpus
from train.evaluation import bound
from train.evaluation import heldout
from train.evaluation import scoring
from train.replica import callhead


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--dir", required=True, help="folder of rendered recordings with their ground truth")
    ap.add_argument("--rules", metavar="KEY=VALUE,...", help="grouping rules other than the build's")
    ap.add_argument("--limit", type=int, help="only the first N recordings, in name order")
    args = ap.parse_args(argv)
    try:
        rules = callhead.parse_rules(args.rules)
    except ValueError as e:
        ap.error(str(e))
    paths = corpus.audio_files(args.dir)[:args.limit]
    if not paths:
        ap.error(f"--dir {args.dir}: no recordings with ground truth")
    items = [heldout.truth_item(p) for p in paths]
    figures = scoring.score([bound.oracle_calls(it.truth, rules) for it in items], items)
    print(scoring.report(figures))


if __name__ == "__main__":
    main()
