"""Which recordings count as reviewed, what their labels say, how they are
split, and which model names a build accepts."""
import argparse
import json
import pathlib

import pytest

from train import build_model
from train.data import annotations
from train.data import reviewed
from train.evaluation import field
from train.learning import build
from train.replica import export
from train.data import truth as truthmod

KIWI_MALE = {"species": "Kiwi", "calltype": "Male", "certainty": 70, "filter": "kiwi-vorn-v4"}


def put(folder, name, doc=None, raw=None):
    """An (empty) audio file and, given doc or raw text, its annotation file."""
    audio = folder / name
    audio.parent.mkdir(parents=True, exist_ok=True)
    audio.write_bytes(b"")
    if doc is not None:
        raw = json.dumps(doc)
    if raw is not None:
        (folder / (name + ".data")).write_text(raw)
    return str(audio)


@pytest.mark.parametrize("doc,raw,reason", [
    ([{"Operator": "Auto", "Reviewer": "None"}, [0, 5, 0, 8000, [KIWI_MALE]]], None, 'not reviewed (Reviewer "None")'),
    ([{"Operator": "Auto", "Reviewer": ""}], None, 'not reviewed (Reviewer "")'),
    ([{"Operator": "Auto", "Reviewer": "  "}], None, 'not reviewed (Reviewer "  ")'),
    ([{"Operator": "Auto"}], None, "not reviewed (Reviewer missing)"),
    ([{"Reviewer": 5}], None, "not reviewed (Reviewer 5)"),
    (None, None, "no annotation file"),
    (None, "[{\"Reviewer\": \"Ana\"},", "unreadable annotation file"),
    ([], None, "annotation file is not a non-empty JSON array"),
    ([[0, 5, 0, 1, []]], None, "annotation file has no metadata object"),
    ([{"Reviewer": "Ana"}, [0, 5, 0, 8000]], None, "segment 1: not an array of five elements"),
    ([{"Reviewer": "Ana"}, [0, 5, 0, 8000, []], ["a", 5, 0, 8000, []]], None,
     "segment 2: start, end and frequencies must be numbers"),
    ([{"Reviewer": "Ana"}, [5, 4, 0, 8000, []]], None, "segment 1: ends (4 s) before it starts (5 s)"),
    ([{"Reviewer": "Ana"}, [0, 5, 0, 8000, [{"species": 3}]]], None, "segment 1: label species must be text"),
])
def test_files_that_are_not_reviewed_or_not_usable_are_skipped_with_the_reason(tmp_path, doc, raw, reason):
    path = put(tmp_path, "a.wav", doc, raw)
    good = put(tmp_path, "b.wav", [{"Operator": "Auto", "Reviewer": "Ana"}])
    sel = reviewed.scan(tmp_path)
    assert [r.path for r in sel.recordings] == [good]
    assert len(sel.skipped) == 1 and sel.skipped[0][0] == path
    assert sel.skipped[0][1].startswith(reason)


def test_reviewed_files_metadata_only_files_and_hidden_ones(tmp_path):
    a = put(tmp_path, "r/a.WAV", [{"Operator": "Auto", "Reviewer": "Ana", "Duration": 30},
                                  [0, 5, 0, 8000, [KIWI_MALE]]])
    b = put(tmp_path, "r/b.flac", [{"Operator": "Ana", "Reviewer": "Ana"}])
    put(tmp_path, ".hidden/c.wav", [{"Reviewer": "Ana"}])
    put(tmp_path, "r/.d.wav", [{"Reviewer": "Ana"}])
    put(tmp_path, "r/e.mp3", [{"Reviewer": "Ana"}])
    sel = reviewed.scan(tmp_path)
    assert [(r.path, r.folder, r.reviewer, len(r.segments), r.duration) for r in sel.recordings] == [
        (a, "r", "Ana", 1, 30.0), (b, "r", "Ana", 0, 0.0)]
    lines, _ = reviewed.summary_lines(sel)
    assert lines == ["reviewed recordings: 2 (1 reviewed empty)"]


def test_include_unreviewed_takes_them_and_says_so_loudly(tmp_path):
    put(tmp_path, "a.wav", [{"Operator": "Auto", "Reviewer": "None"}, [0, 5, 0, 8000, [KIWI_MALE]]])
    put(tmp_path, "b.wav", [{"Reviewer": "Ana"}])
    put(tmp_path, "c.wav")
    plain = reviewed.scan(tmp_path)
    assert len(plain.recordings) == 1 and not plain.unreviewed_taken
    sel = reviewed.scan(tmp_path, include_unreviewed=True)
    assert [pathlib.Path(r.path).name for r in sel.unreviewed_taken] == ["a.wav"]
    lines, details = reviewed.summary_lines(sel)
    assert lines[0] == "reviewed recordings: 1 (1 reviewed empty)"
    assert lines[1:3] == ["skipped: 1 recordings", "  1 no annotation file"]
    assert lines[3].startswith("WARNING: --include-unreviewed: 1 UNREVIEWED")
    assert f"  UNREVIEWED {tmp_path / 'a.wav'}" in details
    assert f"  skipped {tmp_path / 'c.wav'}: no annotation file" in details


def rec(segments, duration=20.0):
    return reviewed.Recording("x.wav", ".", "Ana", segments, duration, True)


@pytest.mark.parametrize("labels,male,female,unknown,other", [
    ([KIWI_MALE], 1, 0, 0, 0),
    ([{"species": "Kiwi", "calltype": "Female"}], 0, 1, 0, 0),                   # added by hand, no filter
    ([{"species": "Kiwi", "calltype": "Duet", "filter": "someone-else"}], 1, 1, 0, 0),
    ([{"species": "Kiwi"}], 0, 0, 1, 0),                                          # sex not given
    ([{"species": "Don't Know", "filter": "kiwi-vorn-v4"}], 0, 0, 0, 1),
    ([{"species": "Possum", "filter": "kiwi-vorn-v4"}], 0, 0, 0, 1),              # a false alarm marked
    ([{"species": "Morepork"}, {"species": "Kiwi", "calltype": "Male"}], 1, 0, 0, 0),
])
def test_segment_labels_give_positives_and_negatives(labels, male, female, unknown, other):
    t = reviewed.truth_of(rec([[2.5, 7.5, 0, 8000, labels]]), 20.0)
    assert (len(t.male), len(t.female), len(t.unknown), len(t.others)) == (male, female, unknown, other)
    windows = truthmod.window_labels(t, 7)
    # Window 1 covers 2.5-7.5 s: positive exactly when the segment is kiwi.
    assert windows[1, 0] == (1 if male or female or unknown else 0)
    assert (windows[5:, 0] == 0).all()


def test_kinds_of_reviewed_recordings_for_the_scores():
    assert reviewed.kind_of(rec([[0, 5, 0, 8000, [KIWI_MALE]]])) == "kiwi"
    assert reviewed.kind_of(rec([[0, 5, 0, 8000, [{"species": "Possum"}]]])) == "confusers"
    assert reviewed.kind_of(rec([])) == "quiet"
    assert (truthmod.window_labels(reviewed.truth_of(rec([]), 20.0), 7) == 0).all()


def recs(*paths):
    return [reviewed.Recording(p, str(pathlib.PurePath(p).parent), "Ana", [], 0.0, True) for p in paths]


@pytest.mark.parametrize("paths,val", [
    # Folders are never split; the last ones in name order go to validation.
    ([f"a/{i}.wav" for i in range(6)] + ["b/0.wav", "b/1.wav"], {"b/0.wav", "b/1.wav"}),
    ([f"a/{i}.wav" for i in range(2)] + [f"b/{i}.wav" for i in range(8)], {f"b/{i}.wav" for i in range(8)}),
    (["a/0.wav", "b/0.wav", "c/0.wav", "d/0.wav", "e/0.wav", "f/0.wav", "g/0.wav", "h/0.wav", "i/0.wav",
      "j/0.wav"], {"i/0.wav", "j/0.wav"}),
    # One folder: the last contiguous block in name order.
    ([f"a/2027_{i:02d}.wav" for i in range(10)], {"a/2027_08.wav", "a/2027_09.wav"}),
    (["a/0.wav", "a/1.wav"], {"a/1.wav"}),
    (["a/0.wav"], set()),
])
def test_split_keeps_folders_apart_and_blocks_contiguous(paths, val):
    train, v, lines, details = reviewed.split(recs(*reversed(paths)))
    assert {r.path for r in v} == val
    assert {r.path for r in train} == set(paths) - val
    folders_t = {r.folder for r in train}
    folders_v = {r.folder for r in v}
    if len(folders_t | folders_v) > 1:
        assert not folders_t & folders_v
    assert len(details) == len(paths) and lines


def args(**kw):
    base = dict(filter=None, reviewed=None, include_unreviewed=False, no_synthetic=False, net=None, from_net=None,
                near=0.0, near_real=0.0, head_clips=False, no_real=False)
    return argparse.Namespace(**dict(base, **kw))


@pytest.mark.parametrize("kw,error", [
    ({}, None),
    ({"filter": "kiwi-vorn-v4"}, None),
    ({"filter": "site-b.2027_v2"}, None),
    ({"reviewed": "f", "filter": "kiwi-field-2027"}, None),
    ({"reviewed": "f"}, "--reviewed needs --filter NAME"),
    ({"reviewed": "f", "filter": "kiwi-vorn-v4"}, "--filter kiwi-vorn-v4 is the filter of the model embedded"),
    ({"filter": "../model"}, "--filter '../model': use"),
    ({"filter": "a/b"}, "--filter 'a/b': use"),
    ({"filter": ""}, "--filter '': use"),
    ({"filter": ".hidden"}, "--filter '.hidden': use"),
    ({"filter": "-x"}, "--filter '-x': use"),
    ({"filter": "x" * 65}, "--filter 'x"),
    ({"include_unreviewed": True, "filter": "a"}, "--include-unreviewed needs --reviewed"),
    ({"no_synthetic": True}, "--no-synthetic needs --reviewed"),
    ({"from_net": "n.pt"}, None),
    ({"from_net": "n.pt", "net": "m.pt"}, "--from goes on training"),
    ({"from_net": "n.pt", "reviewed": "f", "filter": "a"}, "--from goes on training"),
])
def test_model_names_a_build_accepts(kw, error):
    got = build_model.filter_error(args(**kw))
    assert (got is None) if error is None else got.startswith(error), got


def test_build_refuses_reviewed_without_its_own_filter_before_any_work(tmp_path, capsys):
    folder = tmp_path / "rev"
    put(folder, "a.wav", [{"Reviewer": "Ana"}])
    for extra in ([], ["--filter", "kiwi-vorn-v4"]):
        with pytest.raises(SystemExit) as e:
            build_model.main(["--out", str(tmp_path / "out"), "--smoke", "--reviewed", str(folder)] + extra)
        assert e.value.code == 2
    assert not (tmp_path / "out").exists()
    assert "kiwi-vorn-v4" in capsys.readouterr().err


def test_scratch_folder_for_scoring_is_never_an_existing_folder_of_data(tmp_path):
    root = tmp_path / "field"
    put(root, "a/x.wav", [{"Reviewer": "Ana"}])
    sel = reviewed.scan(root)
    keep = tmp_path / "mine"
    keep.mkdir()
    (keep / "notes.txt").write_text("mine")
    for run in (keep, root / "run", root):
        with pytest.raises(SystemExit):
            field.run_folder(sel, root, run)
    assert (keep / "notes.txt").read_text() == "mine"
    run = tmp_path / "run"
    links = field.run_folder(sel, root, run)
    assert links == [str(run / "a" / "x.wav")] and pathlib.Path(links[0]).is_symlink()
    (run / "a" / "x.wav.data").write_text("[]")
    assert field.run_folder(sel, root, run) == links      # made by an earlier call: emptied
    assert not (run / "a" / "x.wav.data").exists()
    assert (root / "a" / "x.wav.data").exists()


def test_unreviewed_annotation_files_are_not_ground_truth(tmp_path):
    for reviewer, expect in (("None", None), ("Ana", 1)):
        audio = put(tmp_path, f"{reviewer}.wav", [{"Reviewer": reviewer, "Duration": 20},
                                                  [0, 5, 0, 8000, [KIWI_MALE]]])
        t = truthmod.for_audio(audio, 20.0)
        assert (t is None) if expect is None else len(t.events) == expect


def test_written_calls_are_those_of_the_filter(tmp_path):
    audio = put(tmp_path, "a.wav", [{"Reviewer": "None"},
                                    [0, 5, 0, 8000, [KIWI_MALE]],
                                    [5, 10, 0, 8000, [{"species": "Don't Know", "filter": "new"}]],
                                    [10, 15, 0, 8000, [{"species": "Kiwi", "calltype": "Duet", "filter": "new"}]]])
    assert annotations.written_calls(audio, "new") == [(5.0, 10.0, "Don't Know"), (10.0, 15.0, "Duet")]
    assert annotations.written_calls(audio, "kiwi-vorn-v4") == [(0.0, 5.0, "Male")]
    assert annotations.written_calls(tmp_path / "none.wav", "new") == []


def test_reviewed_recordings_whose_audio_cannot_be_read_are_skipped(tmp_path):
    import soundfile
    good = tmp_path / "b.wav"
    soundfile.write(str(good), [0.0] * 16000, 8000, subtype="PCM_16")
    (tmp_path / "b.wav.data").write_text(json.dumps([{"Reviewer": "Ana"}]))
    bad = put(tmp_path, "a.wav", [{"Reviewer": "Ana"}])       # zero bytes of audio
    sel = reviewed.scan(tmp_path)
    assert reviewed.measure(sel) == {str(good): 2.0}
    assert [r.path for r in sel.recordings] == [str(good)]
    assert [(p, why.split(":")[0]) for p, why in sel.skipped] == [(bad, "audio unreadable")]
    assert reviewed.summary_lines(sel)[0][1:] == ["skipped: 1 recordings", "  1 audio unreadable"]


def test_the_model_name_says_what_it_was_trained_on():
    sel = reviewed.Selection(recs("a/0.wav", "a/1.wav"), [])
    assert build.model_name("f1", None, True) == export.NAME
    assert build.model_name("f1", sel, True) == "f1 (trained on 2 reviewed field recordings and synthetic calls)"
    sel.recordings[1].reviewed = False
    assert build.model_name("f1", sel, False) == "f1 (trained on 2 field recordings, 1 of them UNREVIEWED; no synthetic calls)"
