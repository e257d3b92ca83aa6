"""Scoring annotation files that vorn wrote against the ground truth."""
import json
import pathlib

import pytest

from train.generators import groundtruth
from train.data import annotations
from train.evaluation import heldout
from train.evaluation import scoring
from train.generators.kiwi import scene as soundscape


def scene(folder, name, kind, duration, events, segments):
    audio = folder / name
    audio.write_bytes(b"")  # scoring reads only the files beside it
    truth = {"schema": soundscape.SCHEMA, "kind": kind, "duration": duration, "calls": [],
             "confusers": [], "events": [{"type": t, "start": s, "end": e, "calls": []} for t, s, e in events]}
    groundtruth.truth_path(audio).write_text(json.dumps(truth))
    labels = [[s, e, 0, 8000, [dict(label, certainty=70, filter="kiwi-vorn-v4")]] for s, e, label in segments]
    pathlib.Path(str(audio) + ".data").write_text(json.dumps([{"Operator": "Auto"}] + labels))
    return audio


def test_written_segments_are_scored_against_the_truth(tmp_path):
    kiwi = scene(tmp_path, "a.wav", "kiwi", 3600.0,
                 [("Male", 10, 30), ("Duet", 60, 80), ("Female", 200, 220)],
                 [(5, 15, {"species": "Kiwi", "calltype": "Male"}),
                  (62, 70, {"species": "Kiwi", "calltype": "Female"}),
                  (100, 110, {"species": "Don't Know"})])
    night = scene(tmp_path, "b.flac", "confusers", 1800.0, [],
                  [(10, 20, {"species": "Kiwi", "calltype": "Female"}),
                   (40, 45, {"species": "Morepork"})])
    paths = [kiwi, night]
    written = [annotations.written_calls(p) for p in paths]
    assert written[1] == [(10.0, 20.0, "Female"), (40.0, 45.0, "Don't Know")]
    f = scoring.score(written, [heldout.truth_item(p) for p in paths])
    assert (f["true_calls"], f["found"], f["predicted_calls"]) == (3, 2, 5)
    assert f["recall"] == pytest.approx(2 / 3) and f["precision"] == pytest.approx(2 / 5)
    assert f["kiwi_free_confuser_hours"] == 0.5
    assert f["false_calls_per_hour"] == 4.0 and f["false_kiwi_labelled_per_hour"] == 2.0
    assert f["confusion"] == {"Male": {"Male": 1, "Female": 0, "Duet": 0, "Don't Know": 0},
                              "Duet": {"Male": 0, "Female": 1, "Duet": 0, "Don't Know": 0}}
    assert f["sex_correct_single"] == 1.0 and f["duet_as_duet"] == 0.0


def test_single_calls_joined_into_one_segment_are_counted_apart(tmp_path):
    # A male and a female call 10 s apart end up in one segment labelled Duet.
    path = scene(tmp_path, "a.wav", "kiwi", 600.0,
                 [("Male", 10, 30), ("Female", 40, 60), ("Male", 200, 220), ("Female", 300, 320)],
                 [(5, 65, {"species": "Kiwi", "calltype": "Duet"}),
                  (200, 215, {"species": "Kiwi", "calltype": "Male"}),
                  (300, 310, {"species": "Don't Know"})])
    f = scoring.score([annotations.written_calls(path)], [heldout.truth_item(path)])
    assert f["sex_correct_single"] == pytest.approx(1 / 4)
    assert (f["single_found_alone"], f["single_found"]) == (2, 4)
    assert f["sex_correct_single_alone"] == pytest.approx(1 / 2)


def test_a_rendered_set_with_annotation_files_is_not_evaluated(tmp_path):
    scene(tmp_path, "a.wav", "kiwi", 60.0, [], [])
    with pytest.raises(SystemExit, match="holds an annotation file"):
        heldout.copy_set(tmp_path, tmp_path / "run")
