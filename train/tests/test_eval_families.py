"""The breakdowns of make eval: recall by pitch, SNR and duet offset, false
calls by confuser kind, the sweeps, and a tiny run of both families
through the built vorn."""
import json
import math
import os
import pathlib

import pytest

from train import evaluate_vorn
from train.evaluation import document
from train.evaluation import heldout
from train.evaluation import figures as figs

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent


def _call(sex, start, end, snr, peak=None, f0=None):
    return {"sex": sex, "start": start, "end": end, "syllables": [[start, end]], "snr_db": snr,
            "peak_hz": peak if peak is not None else (f0 or 0), "f0_hz": f0 if f0 is not None else (peak or 0) * 0.8}


def _scene(events):
    """Truth of a scene from (type, calls) pairs."""
    calls, out = [], []
    for etype, members in events:
        idx = list(range(len(calls), len(calls) + len(members)))
        calls += members
        out.append({"type": etype, "start": min(c["start"] for c in members),
                    "end": max(c["end"] for c in members), "calls": idx})
    return {"kind": "kiwi", "duration": 600.0, "calls": calls, "events": out, "confusers": []}


SCENE = _scene([
    ("Male", [_call("male", 10, 30, 12.0, peak=1200)]),          # found, Male
    ("Male", [_call("male", 40, 60, 3.0, peak=2600)]),           # found, Don't Know
    ("Male", [_call("male", 70, 90, 18.0, peak=4000)]),          # missed (4000 is in the top band)
    ("Male", [_call("male", 100, 120, -7.0, peak=1500)]),        # missed (1500 opens the second band)
    ("Female", [_call("female", 130, 150, 22.0, f0=100)]),       # found, Female
    ("Female", [_call("female", 160, 180, -5.0, f0=590)]),       # found, Male
    ("Duet", [_call("female", 200, 230, 8.0, f0=120), _call("male", 203, 225, 14.0, peak=2000)]),  # Female
    ("Duet", [_call("male", 250, 280, 8.0, peak=1800), _call("female", 262, 290, 2.0, f0=300)]),   # Duet
])
WRITTEN = [(5, 20, "Male"), (45, 47, "Male"), (41, 62, "Don't Know"), (128, 140, "Female"),
           (170, 172, "Male"), (210, 240, "Female"), (250, 300, "Duet"), (400, 410, "Female")]


def test_outcomes_take_the_label_of_the_segment_overlapping_most():
    out = figs.outcomes(WRITTEN, SCENE)
    assert [(e["found"], e["label"]) for e in out] == [
        (True, "Male"), (True, "Don't Know"), (False, ""), (False, ""), (True, "Female"), (True, "Male"),
        (True, "Female"), (True, "Duet")]
    assert figs.duet_offset(out[6]) == 3 and figs.duet_offset(out[7]) == 12
    assert figs.event_snr(out[6]) == 14.0


def _row(rows, lo):
    (r,) = [r for r in rows if r["lo"] == lo]
    return r["n"], r["found"], r["right"]


@pytest.mark.parametrize("table,lo,expected", [
    ("male_peak_hz", 1000, (1, 1, 1)),
    ("male_peak_hz", 1500, (1, 0, 0)),
    ("male_peak_hz", 2000, (0, 0, 0)),     # duet males are not single-bird calls
    ("male_peak_hz", 2500, (1, 1, 0)),
    ("male_peak_hz", 3500, (1, 0, 0)),
    ("female_f0_hz", 80, (1, 1, 1)),
    ("female_f0_hz", 450, (1, 1, 0)),
    ("female_f0_hz", 250, (0, 0, 0)),
    ("snr_db", -10, (1, 0, 0)),
    ("snr_db", -5, (1, 1, 0)),
    ("snr_db", 0, (1, 1, 0)),
    ("snr_db", 5, (1, 1, 1)),              # the male-first duet, by its louder call (8 dB)
    ("snr_db", 10, (2, 2, 1)),             # a male at 12 dB and the female-first duet (14 dB, labelled Female)
    ("snr_db", 15, (1, 0, 0)),
    ("snr_db", 20, (1, 1, 1)),
    ("duet_offset_s", 2, (1, 1, 0)),
    ("duet_offset_s", 10, (1, 1, 1)),
    ("duet_offset_s", 0, (0, 0, 0)),
])
def test_binned_tables(table, lo, expected):
    t = figs.tables(figs.outcomes(WRITTEN, SCENE))
    assert _row(t[table], lo) == expected


def test_duets_by_order_and_offset_show_how_they_were_labelled():
    t = figs.tables(figs.outcomes(WRITTEN, SCENE))
    assert t["duet_order"] == [{"first": "female", "n": 1, "found": 1, "duet": 0, "female": 1, "male": 0},
                               {"first": "male", "n": 1, "found": 1, "duet": 1, "female": 0, "male": 0}]
    (r,) = [r for r in t["duet_offset_s"] if r["lo"] == 2]
    assert (r["female"], r["male"], r["recall"], r["right_of_found"]) == (1, 0, 1.0, 0.0)
    (top,) = [r for r in t["duet_offset_s"] if r["hi"] == math.inf]
    assert top["n"] == 0 and top["recall"] is None


def test_false_calls_are_put_down_to_the_confuser_they_overlap_most():
    free = {"kind": "confusers", "duration": 1800.0, "calls": [], "events": [],
            "confusers": [{"kind": "owl", "start": 10, "end": 20}, {"kind": "weka", "start": 18, "end": 40},
                          {"kind": "frog", "start": 100, "end": 110}]}
    written = [(12, 19, "Female"),         # owl 7 s, weka 1 s
               (15, 30, "Don't Know"),     # owl 5 s, weka 12 s
               (50, 60, "Male"),           # nothing: the background
               (35, 45, "Male")]           # weka
    assert figs.false_calls_by_kind(written, free) == {"owl": [1, 1], "weka": [2, 1], "background": [1, 1]}
    kiwi_scene = dict(SCENE, confusers=[{"kind": "owl", "start": 400, "end": 420}])
    by_kind = figs.confusers_by_kind([written, WRITTEN], [free, kiwi_scene])
    assert by_kind["hours"] == 0.5  # kiwi scenes do not count
    rows = {r["kind"]: r for r in by_kind["rows"]}
    assert rows["weka"]["per_hour"] == 4.0 and rows["weka"]["kiwi_per_hour"] == 2.0
    assert rows["frog"]["rendered"] == 1 and rows["frog"]["false"] == 0 and rows["frog"]["per_hour"] == 0.0
    assert rows["owl"]["rendered"] == 1 and rows["background"]["rendered"] == 0


def test_sweep_rows_count_found_right_and_dont_know_per_band():
    records = [(1000, True, "Male", "Male"), (1499, True, "Don't Know", "Male"), (1500, False, "", "Male"),
               (3999, True, "Female", "Male"), (4000, True, "Male", "Male")]
    rows = figs.sweep_rows(records, "peak_hz", figs.MALE_PEAK_BINS)
    got = [(r["n"], r["found"], r["right"], r["dont_know"]) for r in rows]
    assert got == [(2, 2, 1, 1), (1, 0, 0, 0), (0, 0, 0, 0), (0, 0, 0, 0), (0, 0, 0, 0), (2, 2, 1, 0)]


def test_sweep_plans_spread_each_band_and_never_share_a_seed():
    plans = heldout.sweep_plans(4, 6.0)
    assert len(plans) == 4 * (len(figs.MALE_PEAK_BINS) + len(figs.FEMALE_F0_BINS))
    assert len({p["seed"] for p in plans}) == len(plans)
    males = sorted(p["peak_hz"] for p in plans if p["sex"] == "male")
    assert males[:4] == [1062.5, 1187.5, 1312.5, 1437.5] and males[-1] == 3937.5
    assert all(p["snr_db"] == 6.0 for p in plans)


def test_a_set_rendered_by_other_generator_sources_is_rendered_afresh(tmp_path):
    folder = tmp_path / "set"
    heldout.fresh_folder(folder, "one")
    (folder / "a.wav").write_bytes(b"x")
    heldout.fresh_folder(folder, "one")
    assert (folder / "a.wav").exists()
    heldout.fresh_folder(folder, "two")
    assert sorted(p.name for p in folder.iterdir()) == [heldout.STAMP]
    (tmp_path / "old").mkdir()
    (tmp_path / "old" / "b.wav").write_bytes(b"x")
    heldout.fresh_folder(tmp_path / "old", "one")  # no stamp: of unknown origin
    assert not (tmp_path / "old" / "b.wav").exists()
    assert heldout.generator_stamp("contour", (90, 240)) != heldout.generator_stamp("contour", (50, 70))
    assert heldout.generator_stamp("contour", (90, 240)) != heldout.generator_stamp("kiwi", (90, 240))


def test_only_the_listed_recordings_are_copied_for_the_run(tmp_path):
    src = tmp_path / "set"
    src.mkdir()
    for name in ("a", "b", "c"):
        (src / f"{name}.wav").write_bytes(b"")
        (src / f"{name}.wav.truth.json").write_text("{}")
    got = heldout.copy_set(src, tmp_path / "run", [src / "c.wav", src / "a.wav"])
    assert got == [str(tmp_path / "run" / "a.wav"), str(tmp_path / "run" / "c.wav")]
    assert sorted(p.name for p in (tmp_path / "run").iterdir()) == ["a.wav", "a.wav.truth.json", "c.wav",
                                                                     "c.wav.truth.json"]


def _vorn():
    path = pathlib.Path(os.environ.get("VORN_BUILD", ROOT / "build")) / "vorn"
    if not path.exists():
        pytest.fail(f"{path} is missing: run make build first")
    return str(path)


def test_a_tiny_evaluation_of_both_families_through_vorn(tmp_path, monkeypatch):
    # Batches of two, so the replica's agreement with vorn also covers a
    # set scored in more than one batch.
    monkeypatch.setattr(heldout, "REPLICA_BATCH", 2)
    readme = tmp_path / "README.md"
    readme.write_text("intro\n\n" + figs_markers() + "\n\nrest\n")
    docs = tmp_path / "docs"
    results = evaluate_vorn.main([
        "--vorn", _vorn(), "--model", str(ROOT / "train/model/kiwi-synthetic.vornw"), "--dir", str(tmp_path / "e"),
        "--scenes", "3", "--scene-seconds", "50", "70", "--sweep-calls", "1", "--workers", "2",
        "--docs", str(docs), "--doc", str(docs / "evaluation.md"), "--readme", str(readme),
        "--json", str(tmp_path / "f.json"), "--no-real"])
    assert list(results) == ["contour", "kiwi"]
    for fam, r in results.items():
        assert r["vorn"]["recordings"] == 3
        # Every event falls in one SNR bin, so the SNR table accounts for every call found.
        assert sum(row["found"] for row in r["tables"]["snr_db"]) == r["vorn"]["found"]
        assert sum(row["n"] for row in r["tables"]["snr_db"]) == r["vorn"]["true_calls"]
        assert r["replica"]["differ"] == []
    sweep = results["contour"]["sweep"]
    assert [row["n"] for row in sweep["male_peak_hz"] + sweep["female_f0_hz"]] == [1] * 11
    # The sweep's count of found calls, recounted from the annotation files vorn wrote.
    found = 0
    for truth_file in sorted((tmp_path / "e/contour/run-sweep").glob("*.truth.json")):
        t = json.loads(truth_file.read_text())
        data = truth_file.with_name(t["audio"] + ".data")
        if data.exists():
            segs = json.loads(data.read_text())[1:]
            found += any(s[0] < t["events"][0]["end"] and s[1] > t["events"][0]["start"] for s in segs)
    assert found == sum(row["found"] for row in sweep["male_peak_hz"] + sweep["female_f0_hz"])
    doc = (docs / "evaluation.md").read_text()
    assert doc.index("## Contour family (in training, other seeds)") < doc.index("## Kiwi family")
    for png in ("eval_recall.png", "eval_sweeps.png", "eval_false_calls.png", "precision_recall.png"):
        assert (docs / png).stat().st_size > 1000 and f"]({png})" in doc
    text = readme.read_text()
    assert text.startswith("intro\n\n") and text.endswith("\n\nrest\n")
    assert "| call recall |" in text and "contour family (in training, other seeds)" in text
    saved = json.loads((tmp_path / "f.json").read_text())
    assert saved["families"]["contour"]["vorn"]["true_calls"] == results["contour"]["vorn"]["true_calls"]


def figs_markers():
    return document.README_START + "\nold figures\n" + document.README_END
