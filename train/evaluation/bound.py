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

from train import build_model
from train.replica import chain
from train.data import corpus
from train import evaluate
from train import evaluate_vorn
from train.replica import features
from train.data import truth as truthmod

TYPES = ("Duet", "Male", "Female")
RATE = features.EMBEDDED_SPEC["sample_rate"]  # window starts count samples at this rate


def oracle_calls(truth, rules):
    """The segments and labels of a perfect detector and labeller: a list
    of (start, end, label) as evaluate.score takes them."""
    starts = features.starts(int(round(truth.duration * RATE)))
    labels = truthmod.window_labels(truth, len(starts))
    probs = [[1.0 if k == 1 else 0.0, 0.0, 0.0] for k in labels[:, 0]]
    # Window outputs are 0 or 1, so any detection threshold of the rules
    # detects the same windows.
    segments = [(s, e) for s, e, *_ in chain.calls_of(probs, starts, rules)]
    scored = {i: [] for i in range(len(segments))}
    for s, e, t in truth.events:
        i = evaluate.best_match(s, e, segments)
        if i is not None:
            scored[i].append(t)
    out = []
    for i, (a, b) in enumerate(segments):
        # On a tie the duet wins (a segment with a duet in it holds both
        # sexes), then the male: a fixed choice, whatever the events' order.
        label = max(TYPES, key=scored[i].count) if scored[i] else "Don't Know"
        out.append((a, b, label))
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--dir", required=True, help="folder of rendered recordings with their ground truth")
    ap.add_argument("--rules", metavar="KEY=VALUE,...", help="grouping rules other than the build's")
    ap.add_argument("--limit", type=int, help="only the first N recordings, in name order")
    args = ap.parse_args(argv)
    try:
        rules = build_model.parse_rules(args.rules)
    except ValueError as e:
        ap.error(str(e))
    paths = corpus.audio_files(args.dir)[:args.limit]
    if not paths:
        ap.error(f"--dir {args.dir}: no recordings with ground truth")
    items = [evaluate_vorn.truth_item(p) for p in paths]
    figures = evaluate.score([oracle_calls(it.truth, rules) for it in items], items)
    print(evaluate.report(figures))


if __name__ == "__main__":
    main()
