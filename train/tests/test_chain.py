import math

import numpy as np
import pytest

from train.replica import chain
from train.data import truth


@pytest.mark.parametrize("times,calls", [
    ([], []),
    ([5.0], []),                                             # one detection is dropped
    ([0, 2.5, 5.0], [(0, 10.0, 3)]),
    ([20.0, 0, 17.5, 2.5], [(0, 25.0, 4)]),                  # 15 s apart still joins
    ([0, 2.5, 20.0, 22.5], [(0, 7.5, 2), (20.0, 27.5, 2)]),  # 17.5 s splits
    ([5.0, 5.0], [(5.0, 10.0, 2)]),                          # duplicates count
])
def test_cluster(times, calls):
    assert chain.cluster(times, 3, 1) == calls


def test_detection_threshold_is_inclusive_and_nan_never_detects():
    p = np.array([0.5, np.nextafter(np.float32(0.5), np.float32(0)), np.nan, 0.9], np.float32)
    assert chain.detect(p, [0, 20000, 40000, 60000], 0.5) == [0.0, 7.5]


def test_call_windows_follow_the_grid():
    probs = np.zeros((12, 3), np.float32)
    probs[[2, 8], 0] = 0.9
    rules = {"detector_threshold": 0.5, "gap_multiplier": 3, "min_detections": 1}
    assert chain.calls_of(probs, np.arange(12) * 20000, rules) == [(5.0, 25.0, 2, 2, 8)]


def test_call_vector_is_max_mean_and_log_count():
    feats = np.array([[1, 4], [3, 0], [2, 2], [9, 9]], np.float32)
    x = chain.call_x(feats, 0, 2)
    np.testing.assert_allclose(x, [3, 4, 2, 2, math.log(3)])
    one = chain.call_x(feats, 3, 3)
    np.testing.assert_allclose(one, [9, 9, 9, 9, 0])
    np.testing.assert_allclose(chain.call_x(feats, -2, 9), chain.call_x(feats, 0, 3))  # clipped


def test_decision_boundaries():
    assert chain.decide(0.64, 0.1, 0.9, 0.64, 0.5) == ("Kiwi", "Male")          # at the cut is kiwi
    assert chain.decide(0.63, 0.1, 0.9, 0.64, 0.5) == ("Don't Know", "")
    assert chain.decide(0.9, 0.3, 0.3, 0.5, 0.5) == ("Kiwi", "Male")            # a tie is male
    assert chain.decide(0.9, 0.5, 0.7, 0.5, 0.5) == ("Kiwi", "Duet")            # both at the level
    assert chain.decide(0.9, 0.8, 0.2, 0.5, 0.5) == ("Kiwi", "Female")
    head = {"kiwi": [0.0] * 5, "kiwi_b": 5.0, "female": [0.0] * 5, "female_b": 0.0,
            "male": [0.0] * 5, "male_b": 0.0, "cut": 0.5, "duet_at_least": 0.9}
    assert chain.label_head(head, np.ones((3, 2), np.float32), 5, 7) == ("Don't Know", "")


def test_rules_labelling():
    rules = {"top_k": 2, "not_kiwi_below": 0.66, "duet_at_least": 0.9}
    half = np.full((4, 3), 0.5, np.float32)
    assert chain.label_rules(rules, half, 0, 3) == ("Kiwi", "Male")  # kiwi score 0.75, tie to male
    low = np.full((4, 3), 0.2, np.float32)
    assert chain.label_rules(rules, low, 0, 3) == ("Don't Know", "")


@pytest.mark.parametrize("spans,labels", [
    ([], (0, 0, 0)),
    ([(1.0, 1.05)], (0, 0, 0)),          # a fringe of 0.05 s is negative
    ([(1.0, 1.5)], (-1, 0, -1)),         # 0.5 s: unclear, left out
    ([(0.0, 0.5), (1.0, 1.5)], (1, 0, 1)),
    ([(4.5, 9.0)], (-1, 0, -1)),         # 0.5 s inside the window
])
def test_window_label_rule(spans, labels):
    t = truth.Truth(duration=10.0, male=spans)
    assert tuple(truth.window_labels(t, 1)[0]) == labels


def test_annotation_segments_become_truth():
    segments = [
        [10.0, 20.0, 0, 4000, [{"species": "Kiwi", "calltype": "Male", "certainty": 70}]],
        [30.0, 40.0, 0, 4000, [{"species": "Kiwi", "calltype": "Duet"}]],
        [50.0, 60.0, 0, 4000, [{"species": "Don't Know", "certainty": 0}]],
        [70.0, 80.0, 0, 4000, [{"species": "Morepork"}]],
        [90.0, 95.0, 0, 4000, [{"species": "Kiwi"}]],
    ]
    t = truth.from_annotations(segments, 100.0)
    assert t.events == [(10.0, 20.0, "Male"), (30.0, 40.0, "Duet"), (90.0, 95.0, "Kiwi")]
    lab = truth.window_labels(t, 39)
    assert tuple(lab[4]) == (1, 0, 1)      # 10-15 s: male
    assert tuple(lab[12]) == (1, 1, 1)     # 30-35 s: duet
    assert tuple(lab[20]) == (0, 0, 0)     # 50-55 s: Don't Know is a negative
    assert tuple(lab[36]) == (1, -1, -1)   # 90-95 s: kiwi of unknown sex


def test_windows_with_confusers_weigh_more(monkeypatch):
    monkeypatch.setattr(truth, "CONFUSER_WEIGHT", 3.0)
    t = truth.Truth(duration=20.0, male=[(0.0, 1.0), (1.5, 2.5)], others=[(1.0, 4.0), (12.0, 14.0)])
    # window 0 holds kiwi, window 1 a confuser only, 2 and 3 nothing known, 4 the second confuser
    assert truth.window_weights(t, 6).tolist() == [1, truth.CONFUSER_WEIGHT, 1, 1, truth.CONFUSER_WEIGHT, truth.CONFUSER_WEIGHT]


def test_levels_sit_in_the_middle_of_the_best_range_in_log_odds():
    from train.replica import callhead
    grid = np.round(np.arange(0.02, 0.981, 0.01), 2)
    scores = [1 if 0.1 <= g <= 0.9 else 0 for g in grid]
    assert callhead._middle_of_best(grid, scores) == 0.5
    scores = [1 if 0.02 <= g <= 0.3 or g == 0.8 else 0 for g in grid]
    assert callhead._middle_of_best(grid, scores) == 0.09  # the wider stretch wins


def test_head_without_the_length_cue_judges_a_short_call_by_its_windows():
    from train.replica import callhead
    rng = np.random.default_rng(5)
    # Kiwi calls are long and their first unit fires; false calls are short
    # and only some of them fire it, so a head may learn either cue.
    def call(kiwi, windows, fires):
        x = rng.normal(0, 0.3, 5)
        x[0] += 2.0 if fires else 0.0
        x[-1] = np.log(windows)
        return {"x": x, "kiwi": kiwi, "female": False if kiwi else None, "male": True if kiwi else None}
    calls = [call(True, rng.integers(6, 20), True) for _ in range(150)]
    calls += [call(False, rng.integers(1, 4), k % 3 == 0) for k in range(150)]
    short_kiwi_like = np.array([2.0, 0, 0, 0, np.log(2)])
    with_length = callhead.fit(calls, 1.0)
    without = callhead.fit(calls, 1.0, length_cue=False)
    assert with_length["kiwi"][-1] > 0.5
    assert without["kiwi"][-1] == 0.0
    def p(head):
        return callhead.chain.logistic(head["kiwi"], short_kiwi_like, head["kiwi_b"])
    assert p(without) > 0.5 > p(with_length)
    assert without["male"] == with_length["male"]  # the sexes keep every cue
