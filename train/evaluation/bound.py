"""The best figures any network could reach on a rendered set under the
model's grouping rules (train/segment_bound.py says what they tell)."""
from train.data import truth as truthmod
from train.evaluation import scoring
from train.replica import chain
from train.replica import features

TYPES = ("Duet", "Male", "Female")
RATE = features.EMBEDDED_SPEC["sample_rate"]  # window starts count samples at this rate


def oracle_calls(truth, rules):
    """The segments and labels of a perfect detector and labeller: a list
    of (start, end, label) as scoring.score takes them."""
    starts = features.starts(int(round(truth.duration * RATE)))
    labels = truthmod.window_labels(truth, len(starts))
    probs = [[1.0 if k == 1 else 0.0, 0.0, 0.0] for k in labels[:, 0]]
    # Window outputs are 0 or 1, so any detection threshold of the rules
    # detects the same windows.
    segments = [(s, e) for s, e, *_ in chain.calls_of(probs, starts, rules)]
    scored = {i: [] for i in range(len(segments))}
    for s, e, t in truth.events:
        i = scoring.best_match(s, e, segments)
        if i is not None:
            scored[i].append(t)
    out = []
    for i, (a, b) in enumerate(segments):
        # On a tie the duet wins (a segment with a duet in it holds both
        # sexes), then the male: a fixed choice, whatever the events' order.
        label = max(TYPES, key=scored[i].count) if scored[i] else "Don't Know"
        out.append((a, b, label))
    return out
