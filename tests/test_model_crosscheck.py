"""vorn's window scoring against an independent forward pass in PyTorch.

A random model file (train/replica/modelfile.py) and a random feature matrix of
several thousand frames, so that vorn's chunk seams (every 1024 frames) fall
inside windows; PyTorch runs the same network in float64 over the whole
matrix at once: conv2d with padding 1, ReLU, max_pool2d, the dense layer per
pooled step, the window max and the sigmoid.
"""
import math
import pathlib
import subprocess

import numpy as np
import pytest
import torch
import torch.nn.functional as F

from train.replica import modelfile

SPEC = {"sample_rate": 8000, "nfft": 256, "hop": 125, "fmin": 150, "fmax": 3625, "mel": 0,
        "compress": "log", "log_floor": 1e-06}
W, OFF = 320, 160


def random_model(rng, ch, pools, hidden, bins):
    tensors = {}
    fbins, tpool = bins, 1
    for i, (c, (pt, pf)) in enumerate(zip(ch, pools)):
        cin = 1 if i == 0 else ch[i - 1]
        a = math.sqrt(6.0 / (9 * cin))
        tensors[f"conv{i}.w"] = rng.uniform(-a, a, (c, cin, 3, 3)).astype(np.float32)
        tensors[f"conv{i}.b"] = rng.uniform(-0.1, 0.1, c).astype(np.float32)
        fbins //= pf
        tpool *= pt
    fold = fbins * ch[-1]
    a = math.sqrt(6.0 / fold)
    tensors["dense.w"] = rng.uniform(-a, a, (hidden, fold)).astype(np.float32)
    tensors["dense.b"] = rng.uniform(-0.1, 0.1, hidden).astype(np.float32)
    a = math.sqrt(3.0 / hidden)
    tensors["head.w"] = rng.uniform(-a, a, (3, hidden)).astype(np.float32)
    tensors["head.b"] = rng.uniform(-1, 1, 3).astype(np.float32)
    header = {
        # The loader wants as many bins as the header's features have: mel
        # bands stand in for a bin count other than the embedded 112.
        "name": "cross-check", "filter": "x", "dummy": False,
        "spec": SPEC if bins == 112 else dict(SPEC, mel=bins),
        "mu": -9.0, "sd": 2.5,
        "arch": {"ch": ch, "pools": pools, "hidden": hidden, "tpool": tpool, "bins": bins,
                 "w": W, "off": OFF},
        "outputs": ["kiwi", "female", "male"],
    }
    return header, tensors


def torch_windows(header, tensors, matrix, n):
    mu = np.float32(header["mu"])
    sd = np.float32(header["sd"])
    arch = header["arch"]
    x = torch.from_numpy((matrix - mu) / sd).double()[None, None]
    for i, (pt, pf) in enumerate(arch["pools"]):
        w = torch.from_numpy(tensors[f"conv{i}.w"]).double()
        b = torch.from_numpy(tensors[f"conv{i}.b"]).double()
        x = torch.relu(F.conv2d(x, w, b, padding=1))
        if (pt, pf) != (1, 1):
            x = F.max_pool2d(x, (pt, pf))
    tpool = arch["tpool"]
    steps = matrix.shape[0] // tpool
    assert x.shape[2] == steps
    v = x[0].permute(1, 0, 2).reshape(steps, -1)
    h = torch.relu(v @ torch.from_numpy(tensors["dense.w"]).double().T
                   + torch.from_numpy(tensors["dense.b"]).double())
    head_w = torch.from_numpy(tensors["head.w"]).double()
    head_b = torch.from_numpy(tensors["head.b"]).double()
    probs, feats = [], []
    for i in range(n):
        p = i * arch["off"] // tpool
        q = min(steps, p + arch["w"] // tpool)
        pooled = h[p:q].max(0).values if q > p else torch.zeros(arch["hidden"], dtype=torch.float64)
        probs.append(torch.sigmoid(head_w @ pooled + head_b).numpy())
        feats.append(pooled.numpy())
    return np.array(probs), np.array(feats)


def vorn_windows(probe, path, matrix, n, hidden):
    r = subprocess.run([probe, "windows", str(path), str(n)],
                       input=matrix.astype("<f4").tobytes(), capture_output=True, check=True)
    out = np.frombuffer(r.stdout, "<f4")
    assert out.size == n * (3 + hidden)
    return out[:3 * n].reshape(n, 3), out[3 * n:].reshape(n, hidden)


@pytest.mark.parametrize("arch", [
    # The embedded architecture.
    dict(ch=[16, 32, 32, 64], pools=[[2, 2], [2, 2], [1, 2], [1, 1]], hidden=64, bins=112),
    # Odd sizes: an unpooled first layer, a frequency factor of 3, tpool 8.
    dict(ch=[3, 5, 4], pools=[[1, 1], [2, 3], [4, 1]], hidden=7, bins=50),
])
def test_windows_match_pytorch(probe, tmp_path, arch):
    rng = np.random.default_rng(5)
    header, tensors = random_model(rng, **arch)
    path = tmp_path / "model.vornw"
    modelfile.write(path, header, tensors)
    frames = 5003
    matrix = rng.normal(-9.0, 2.5, (frames, arch["bins"])).astype(np.float32)
    # Every whole window, then two that run past the last step.
    n = (frames - W) // OFF + 1 + 2
    probs, feats = vorn_windows(probe, path, matrix, n, arch["hidden"])
    want_probs, want_feats = torch_windows(header, tensors, matrix, n)
    assert np.abs(feats - want_feats).max() <= 1e-5
    assert np.abs(probs - want_probs).max() <= 1e-5
    # The windows are not trivial: features vary and probabilities spread.
    assert want_feats.std() > 0.1
    assert np.ptp(want_probs[:, 0]) > 0.01


def test_embedded_model_by_default(probe):
    matrix = np.full((480, 112), -9.0, np.float32)
    a = subprocess.run([probe, "windows"], input=matrix.tobytes(), capture_output=True, check=True)
    b = subprocess.run([probe, "windows", "-", "2"], input=matrix.tobytes(), capture_output=True,
                       check=True)
    assert len(a.stdout) == 2 * (3 + 64) * 4
    assert a.stdout == b.stdout


def test_bad_model_reports_the_loader_error(probe, tmp_path):
    path = tmp_path / "bad.vornw"
    path.write_bytes(b"VORNW1\n")
    r = subprocess.run([probe, "windows", str(path)], input=b"", capture_output=True)
    assert r.returncode == 1
    assert r.stderr == b"model: bad header length\n"


# The trained models: the committed one (which vorn embeds) and one that the
# smoke build exports, each through vorn and through the training code's own
# PyTorch network (train/replica/net.py) read back from the same file, on a
# generated soundscape of 4,800 frames.
@pytest.fixture(scope="module")
def soundscape_matrix():
    from train.replica import features
    from train.generators.kiwi import scene as soundscape
    pcm, _ = soundscape.render(4_200_001, 16000, 75.0, "kiwi")
    matrix, starts = features.file_features(pcm[:, 0].astype(np.float32) / 32768, 16000)
    assert matrix.shape[0] >= 4000
    return matrix, len(starts)


@pytest.fixture(scope="module")
def smoke_model(tmp_path_factory):
    from train import build_model
    return build_model.main(["--out", str(tmp_path_factory.mktemp("smoke")), "--smoke", "--workers", "1"])


COMMITTED = pathlib.Path(__file__).resolve().parent.parent / "train" / "model" / "kiwi-synthetic.vornw"


@pytest.mark.parametrize("which", ["committed", "smoke"])
def test_trained_model_in_vorn_equals_pytorch(probe, soundscape_matrix, smoke_model, which):
    from train.replica import export
    path = COMMITTED if which == "committed" else smoke_model
    matrix, n = soundscape_matrix
    probs, feats = vorn_windows(probe, path, matrix, n, 64)
    net, _, _ = export.load(path)
    want_probs, want_feats = net.file_windows(matrix, n)
    assert np.abs(probs - want_probs).max() <= 1e-5
    assert np.abs(feats - want_feats).max() <= 1e-5 * max(1.0, np.abs(want_feats).max())
    assert np.ptp(want_probs[:, 0]) > 0.01  # the windows are not all alike
    if which == "committed":
        # The embedded model is the committed file.
        embedded = subprocess.run([probe, "windows", "-", str(n)], input=matrix.tobytes(),
                                  capture_output=True, check=True).stdout
        assert embedded == np.concatenate([probs.ravel(), feats.ravel()]).astype("<f4").tobytes()
