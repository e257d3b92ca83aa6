"""The best figures a perfect network could reach under the grouping rules."""
from types import SimpleNamespace

import pytest

from train.evaluation import bound
from train.evaluation import scoring
from train.replica import callhead
from train.data.truth import Truth


def night():
    # A male, then a female 10 s after his last window, then a duet far off.
    return Truth(duration=200.0, male=[(10, 30), (120, 140)], female=[(40, 60), (125, 145)],
                 events=[(10, 30, "Male"), (40, 60, "Female"), (120, 145, "Duet")])


@pytest.mark.parametrize("gap, segments, sex_right", [
    # Detections 10 s apart join at a gap of 15 s: the male and the female
    # share a segment, and one label can be right for one of them only.
    (3, [(7.5, 62.5, "Male"), (117.5, 147.5, "Duet")], 0.5),
    (1, [(7.5, 32.5, "Male"), (37.5, 62.5, "Female"), (117.5, 147.5, "Duet")], 1.0),
])
def test_calls_joined_by_the_rules_cost_the_sex_figure(gap, segments, sex_right):
    rules = callhead.parse_rules(f"gap_multiplier={gap}")
    calls = bound.oracle_calls(night(), rules)
    assert calls == segments
    f = scoring.score([calls], [SimpleNamespace(truth=night(), kind="kiwi")])
    assert f["recall"] == 1.0 and f["precision"] == 1.0
    assert f["sex_correct_single"] == sex_right and f["duet_as_duet"] == 1.0


def test_a_call_that_fills_no_window_is_not_found():
    t = Truth(duration=60.0, male=[(20, 20.5)], events=[(20, 20.5, "Male")])
    assert bound.oracle_calls(t, callhead.parse_rules("")) == []
