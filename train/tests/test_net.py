import numpy as np
import torch

from train.learning import trainer
from train.replica.net import ARCH, KiwiNet

TINY = {"ch": [2, 3], "pools": [[2, 2], [2, 1]], "hidden": 4, "tpool": 4, "bins": 6, "w": 16, "off": 8}


def numpy_forward(t, arch, mu, sd, matrix, n_windows):
    """The network written out loop by loop: 3x3 convolutions with zero
    padding, ReLU and max pooling; the dense layer per pooled step over
    channel-major values; window maximum; logistic head."""
    x = ((matrix.astype(np.float32) - np.float32(mu)) / np.float32(sd))[None]
    for i, (pt, pf) in enumerate(arch["pools"]):
        w, b = t[f"conv{i}.w"], t[f"conv{i}.b"]
        c_in, frames, bins = x.shape
        padded = np.zeros((c_in, frames + 2, bins + 2), np.float32)
        padded[:, 1:-1, 1:-1] = x
        y = np.zeros((w.shape[0], frames, bins), np.float32)
        for o in range(w.shape[0]):
            acc = np.zeros((frames, bins), np.float32)
            for k in range(c_in):
                for a in range(3):
                    for g in range(3):
                        acc += w[o, k, a, g] * padded[k, a:a + frames, g:g + bins]
            y[o] = np.maximum(acc + b[o], 0)
        fo, bo = frames // pt, bins // pf
        x = y[:, :fo * pt, :bo * pf].reshape(y.shape[0], fo, pt, bo, pf).max(axis=(2, 4))
    c, steps, fbins = x.shape
    v = x.transpose(1, 0, 2).reshape(steps, c * fbins)  # index k * fF + f
    h = np.maximum(v @ t["dense.w"].T + t["dense.b"], 0)
    tp = arch["tpool"]
    feats = np.zeros((n_windows, arch["hidden"]), np.float32)
    for i in range(n_windows):
        p = i * arch["off"] // tp
        q = min(steps, p + arch["w"] // tp)
        if q > p:
            feats[i] = h[p:q].max(axis=0)
    z = feats @ t["head.w"].T + t["head.b"]
    return 1 / (1 + np.exp(-z.astype(np.float64))), feats


def random_net(arch, seed):
    torch.manual_seed(seed)
    net = KiwiNet(arch, mu=-4.0, sd=3.0)
    with torch.no_grad():
        for p in net.parameters():
            p.normal_(0, 0.5)
    return net


def test_torch_forward_equals_direct_numpy_forward():
    net = random_net(TINY, 0)
    rng = np.random.default_rng(0)
    matrix = rng.normal(-4, 3, (45, 6)).astype(np.float32)  # 45 frames: 11 steps, one frame left over
    n_windows = 7  # windows 4 and 5 reach past the last step, window 6 starts after it
    probs, feats = net.file_windows(matrix, n_windows)
    want_p, want_f = numpy_forward(net.tensors(), TINY, -4.0, 3.0, matrix, n_windows)
    np.testing.assert_allclose(feats, want_f, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(probs, want_p, rtol=1e-5, atol=1e-6)
    assert np.all(feats[6] == 0)  # a window after the last step pools nothing
    bias_only = 1 / (1 + np.exp(-net.tensors()["head.b"].astype(np.float64)))
    np.testing.assert_allclose(probs[6], bias_only, rtol=1e-6)


def test_chunked_pass_equals_single_pass_on_the_embedded_shape():
    net = random_net(ARCH, 1)
    with torch.no_grad():
        for p in net.parameters():
            p.mul_(0.3)
    matrix = np.random.default_rng(1).normal(-6, 3, (800, 112)).astype(np.float32)
    whole = net.steps(torch.from_numpy(matrix)[None])[0]
    chunked = net.file_steps(matrix, chunk=128)
    # Convolutions over inputs of other lengths may sum in another order:
    # equal to float32 rounding, relative to values of up to about 60.
    assert whole.abs().max() > 10
    torch.testing.assert_close(chunked, whole, rtol=1e-5, atol=1e-4)


def test_training_crops_see_what_the_whole_recording_gives():
    """Windows scored from a training crop (windows plus 16 frames of
    context, or the true edge) equal the same windows of a full pass."""
    net = random_net(ARCH, 2)
    with torch.no_grad():
        for p in net.parameters():
            p.mul_(0.3)
    n_windows = 9
    frames = 160 * (n_windows + 1)
    rng = np.random.default_rng(2)

    class Item:
        matrix = rng.normal(-6, 3, (frames, 112)).astype(np.float32)
        starts = np.arange(n_windows) * 20000
        labels = np.zeros((n_windows, 3), np.int8)

    items = [Item()]
    _, full = net.file_windows(Item.matrix, n_windows)
    plan = trainer._crop_plan(items, rng, 160, 320)
    assert sorted({j for p in plan for j in p[3]}) == list(range(n_windows))
    for crop in plan:
        x, first_steps, _, _ = trainer._assemble([crop], items, 160, 4, rng, gain_db=0)
        with torch.no_grad():
            pooled = net.pool_windows(net.steps(x), first_steps)[0]
        np.testing.assert_allclose(pooled.numpy(), full[crop[3]], rtol=1e-5, atol=1e-4)


def test_tensors_have_the_model_file_shapes():
    shapes = {k: list(v.shape) for k, v in KiwiNet().tensors().items()}
    assert shapes == {
        "conv0.w": [16, 1, 3, 3], "conv0.b": [16], "conv1.w": [32, 16, 3, 3], "conv1.b": [32],
        "conv2.w": [32, 32, 3, 3], "conv2.b": [32], "conv3.w": [64, 32, 3, 3], "conv3.b": [64],
        "dense.w": [64, 896], "dense.b": [64], "head.w": [3, 64], "head.b": [3],
    }


def test_model_file_of_another_shape_reads_back_as_the_same_network(tmp_path):
    from train.replica import callhead, export
    net = random_net(TINY, 2)
    head = dict(callhead.empty_head(net), cut=0.5, duet_at_least=0.5)
    export.write(tmp_path / "tiny.vornw", net, head, name="tiny", filter="tiny-test")
    loaded, _, hdr = export.load(tmp_path / "tiny.vornw")
    assert hdr["arch"] == TINY
    matrix = np.random.default_rng(2).normal(-4, 3, (45, 6)).astype(np.float32)
    np.testing.assert_array_equal(loaded.file_windows(matrix, 5)[0], net.file_windows(matrix, 5)[0])
