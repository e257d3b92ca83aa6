import json
import pathlib
import struct

import numpy as np
import pytest

from train.generators import groundtruth
from train import build_model
from train.data import corpus
from train.replica import export
from train.replica import modelfile
from train.generators.kiwi import scene as soundscape

ORDER = ["conv0.w", "conv0.b", "conv1.w", "conv1.b", "conv2.w", "conv2.b", "conv3.w", "conv3.b",
         "dense.w", "dense.b", "head.w", "head.b"]


EMBEDDED_RULES = {"detector_threshold": 0.5, "gap_multiplier": 3, "min_detections": 1,
                  "top_k": 2, "not_kiwi_below": 0.66, "duet_at_least": 0.9}


def check_model_file(path, filter="kiwi-vorn-v4", rules=EMBEDDED_RULES):
    data = pathlib.Path(path).read_bytes()
    assert data[:7] == b"VORNW1\n"
    (length,) = struct.unpack("<I", data[7:11])
    assert len(data) == 11 + length + 4 * 90147
    hdr, tensors = modelfile.read(path)
    assert hdr["filter"] == filter and hdr["dummy"] is False
    assert pathlib.Path(path).name == ("kiwi-synthetic.vornw" if filter == "kiwi-vorn-v4" else f"{filter}.vornw")
    assert ("synthetic" in hdr["name"]) if filter == "kiwi-vorn-v4" else hdr["name"].startswith(filter + " ")
    assert hdr["outputs"] == ["kiwi", "female", "male"]
    assert hdr["spec"] == {"sample_rate": 8000, "nfft": 256, "hop": 125, "fmin": 150, "fmax": 3625,
                           "mel": 0, "compress": "log", "log_floor": 1e-06}
    assert hdr["arch"] == {"ch": [16, 32, 32, 64], "pools": [[2, 2], [2, 2], [1, 2], [1, 1]], "hidden": 64,
                           "tpool": 4, "bins": 112, "w": 320, "off": 160}
    assert hdr["rules"] == rules
    head = hdr["call_head"]
    assert all(len(head[k]) == 129 for k in ("kiwi", "female", "male"))
    assert 0 < head["cut"] < 1 and head["duet_at_least"] > 0
    assert [t["name"] for t in hdr["tensors"]] == ORDER
    assert hdr["sd"] != 0
    return hdr, tensors


def test_smoke_build_exports_a_model_that_reads_back(tmp_path):
    path = build_model.main(["--out", str(tmp_path), "--smoke"])
    hdr, _ = check_model_file(path)
    assert hdr["name"] == export.NAME
    # The exported weights give the trained network's probabilities.
    import torch
    from train.replica.net import KiwiNet
    trained = KiwiNet()
    trained.load_state_dict(torch.load(tmp_path / "net.pt"))
    loaded, _, hdr = export.load(path)
    assert (loaded.mu, loaded.sd) == (hdr["mu"], hdr["sd"])
    items = corpus.load(corpus.audio_files(tmp_path / "corpus" / "val"), workers=1)
    a, _ = loaded.file_windows(items[0].matrix, len(items[0].starts))
    trained.mu, trained.sd = loaded.mu, loaded.sd
    b, _ = trained.file_windows(items[0].matrix, len(items[0].starts))
    np.testing.assert_array_equal(a, b)
    assert json.loads((tmp_path / "validation.json").read_text())["recordings"] == 1


def test_rules_option_goes_into_the_model_and_its_head(tmp_path):
    net = tmp_path / "first"
    build_model.main(["--out", str(net), "--smoke"])
    path = build_model.main(["--out", str(tmp_path / "refit"), "--smoke", "--net", str(net / "net.pt"),
                             "--rules", "gap_multiplier=1,detector_threshold=0.35,min_detections=0"])
    check_model_file(path, rules=dict(EMBEDDED_RULES, gap_multiplier=1, detector_threshold=0.35,
                                      min_detections=0))
    assert "detection rules: detector_threshold 0.35, gap_multiplier 1, min_detections 0" in \
        (tmp_path / "refit" / "build.log").read_text()


@pytest.mark.parametrize("text, why", [
    ("gap=1", "use KEY=VALUE with KEY one of detector_threshold, gap_multiplier, min_detections"),
    ("top_k=3", "use KEY=VALUE"),
    ("gap_multiplier", "use KEY=VALUE"),
    ("gap_multiplier=1.5", "gap_multiplier takes an integer"),
    ("detector_threshold=high", "detector_threshold takes a number"),
    ("detector_threshold=1", "detector_threshold must be between 0 and 1"),
    ("min_detections=-1", "min_detections must be 0 or more"),
])
def test_bad_rules_are_refused_before_any_work(tmp_path, capsys, text, why):
    with pytest.raises(SystemExit):
        build_model.main(["--out", str(tmp_path), "--smoke", "--rules", text])
    assert why in capsys.readouterr().err
    assert not (tmp_path / "build.log").exists()


def test_reviewed_recordings_alone_train_a_model(tmp_path):
    """Recordings with annotation files (no generator truth) as the only data."""
    folder = tmp_path / "reviewed"
    folder.mkdir()
    for i in range(5):
        pcm, t = soundscape.render(500 + i, 16000, 45, "kiwi")
        audio = folder / f"rec{i}.wav"
        soundscape.write(audio, pcm, t)
        groundtruth.truth_path(audio).unlink()
        segments = [[e["start"], e["end"], 0, 4000, [{"species": "Kiwi", "calltype": e["type"],
                                                      "certainty": 100}]] for e in t["events"]]
        segments += [[c["start"], c["end"], 0, 4000, [{"species": "Don't Know"}]] for c in t["confusers"]]
        (folder / f"rec{i}.wav.data").write_text(json.dumps([{"Operator": "Auto", "Reviewer": "X"}] + segments))
    path = build_model.main(["--out", str(tmp_path / "out"), "--smoke", "--reviewed", str(folder), "--no-synthetic",
                             "--filter", "field-a"])
    check_model_file(path, "field-a")
    log = (tmp_path / "out" / "build.log").read_text()
    assert "reviewed recordings: 5" in log and "train 4 recordings" in log


def test_smoke_build_is_deterministic(tmp_path):
    a = build_model.main(["--out", str(tmp_path / "a"), "--smoke"])
    b = build_model.main(["--out", str(tmp_path / "b"), "--smoke"])
    assert pathlib.Path(a).read_bytes() == pathlib.Path(b).read_bytes()


def test_build_states_its_plan_first_and_its_disk_estimate_holds(tmp_path, capsys):
    import re
    assert build_model.main(["--out", str(tmp_path / "dry"), "--smoke", "--dry-run"]) is None
    dry = capsys.readouterr().out
    assert not (tmp_path / "dry" / "corpus").exists()
    build_model.main(["--out", str(tmp_path / "out"), "--smoke"])
    out = capsys.readouterr().out
    est = [line for line in out.splitlines() if line.startswith("estimate:")]
    assert est == [line for line in dry.splitlines() if line.startswith("estimate:")]
    assert out.index("estimate:") < out.index("rendering head:") < out.index("epoch 1/1")
    m = re.search(r"about ([\d.]+) MB of new disk use for 2 synthetic scenes", out)
    written = sum(p.stat().st_size for p in (tmp_path / "out" / "corpus").rglob("*") if p.is_file())
    assert abs(float(m.group(1)) * 1e6 - written) < 0.2 * written, (m.group(0), written)
    # A second build over the same folder renders nothing new and says so.
    build_model.main(["--out", str(tmp_path / "out"), "--smoke"])
    assert "for 0 synthetic scenes to render (0.0 h of audio; 2 already there)" in capsys.readouterr().out
def test_smoke_build_on_the_other_family(tmp_path):
    """--family contour renders the head and validation sets and the
    training clips with the contour generator."""
    path = build_model.main(["--out", str(tmp_path), "--smoke", "--family", "contour"])
    check_model_file(path)
    truths = sorted((tmp_path / "corpus").rglob("*.truth.json"))
    assert truths and all(json.loads(p.read_text())["family"] == "contour" for p in truths)
    assert "clips of the contour family" in (tmp_path / "build.log").read_text()


def test_from_goes_on_training_the_saved_network(tmp_path):
    """--from starts from the saved weights and standardisation: with a
    learning rate near zero the network comes back as it went in."""
    import torch
    build_model.main(["--out", str(tmp_path / "a"), "--smoke"])
    build_model.main(["--out", str(tmp_path / "b"), "--smoke", "--from", str(tmp_path / "a" / "net.pt"),
                      "--lr", "1e-12"])
    a, b = (torch.load(tmp_path / d / "net.pt") for d in ("a", "b"))
    assert max(float((a[k] - b[k]).abs().max()) for k in a) < 1e-8
    norm = [json.loads((tmp_path / d / "net.pt.json").read_text()) for d in ("a", "b")]
    assert (norm[0]["mu"], norm[0]["sd"]) == (norm[1]["mu"], norm[1]["sd"])
    # Each run on from a saved network takes the next stream seed.
    assert norm[1]["stream_seed"] == norm[0]["stream_seed"] + 1
    assert "going on from" in (tmp_path / "b" / "build.log").read_text()


@pytest.mark.parametrize("extra, why", [
    (["--near", "0.6"], "so 0 to 0.5"),
    (["--near", "-0.1"], "so 0 to 0.5"),
    (["--near", "0.1", "--no-real"], "cannot be used with --no-real"),
    (["--head-clips", "--no-real"], "cannot be used with --no-real"),
    (["--near-real", "0.2"], "so 0 to 0.2"),
    (["--near-real", "0.1", "--no-real"], "cannot be used with --no-real"),
])
def test_near_clips_need_real_sounds_and_a_share_of_the_kiwi_clips(tmp_path, capsys, extra, why):
    with pytest.raises(SystemExit):
        build_model.main(["--out", str(tmp_path), "--smoke"] + extra)
    assert why in capsys.readouterr().err
    assert not (tmp_path / "build.log").exists()
