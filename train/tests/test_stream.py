import itertools

import numpy as np
import pytest

from train.learning import augment
from train.generators import families
from train.learning import stream
from train.data import truth as truthmod


def _dominant(x, rate):
    spec = np.abs(np.fft.rfft(x * np.hanning(len(x))))
    return np.argmax(spec) * rate / len(x)


@pytest.mark.parametrize("rate,factor", [(16000, 0.8), (16000, 1.2), (44100, 1.1), (8000, 0.9), (8000, 1.0)])
def test_shift_moves_pitch_up_and_time_down_by_the_factor_it_reports(rate, factor):
    """A 1 kHz tone burst starting at 1.0 s: after the shift it sits at
    1 kHz x factor and starts at 1.0 s / factor, at 8 kHz."""
    t = np.arange(int(3 * rate)) / rate
    x = np.where(t >= 1.0, np.sin(2 * np.pi * 1000 * t), 0.0)
    y, applied = augment.to8k_shifted(x, rate, factor)
    assert abs(applied - factor) < 0.01
    assert len(y) == pytest.approx(len(x) * 8000 / (rate * applied), abs=2)
    onset = np.flatnonzero(np.abs(y) > 0.5)[0] / 8000
    assert onset == pytest.approx(1.0 / applied, abs=0.003)
    assert _dominant(y[int(1.2 * 8000 / applied):], 8000) == pytest.approx(1000 * applied, rel=0.01)


def test_stretch_moves_a_marked_frame_by_the_factor():
    m = np.zeros((400, 5), np.float32)
    m[100] = 1.0
    for k in (0.85, 1.15):
        s = augment.stretch_frames(m, k)
        assert s.shape == (round(400 * k), 5)
        assert abs(int(np.argmax(s[:, 0])) - 100 * k) <= 1


def test_masks_fill_with_the_median_and_leave_the_rest():
    rng = np.random.default_rng(0)
    x = rng.standard_normal((300, 112)).astype(np.float32)
    changed = 0
    for _ in range(20):
        y = augment.mask(x, rng)
        assert y.shape == x.shape
        diff = y != x
        assert np.all(y[diff] == np.float32(np.median(x)))
        # At most two stretches of 25 frames and two bands of 12 bins.
        rows = np.flatnonzero(diff.all(axis=1))
        cols = np.flatnonzero(diff.all(axis=0))
        assert len(rows) <= 50 and len(cols) <= 24
        changed += diff.any()
    assert changed > 10


def test_mixed_sound_sits_at_the_drawn_level():
    rng = np.random.default_rng(1)
    x = np.sin(np.arange(8000) * 0.3)
    other = rng.standard_normal(3000)
    y = augment.mix_under(x, other, np.random.default_rng(2), level_db=(-6.0, -6.0))
    added = y - x
    assert 20 * np.log10(np.std(added) / np.std(x)) == pytest.approx(-6.0, abs=0.3)


def test_scaled_truth_and_the_labels_it_gives():
    t = truthmod.Truth(duration=30.0, male=[(1.0, 2.0), (10.0, 11.0)], female=[(5.0, 5.5)],
                       events=[(1.0, 11.0, "Male")], others=[(20.0, 25.0)])
    s = stream.scale_truth(t, 2.0)
    assert s.duration == 60.0 and s.male == [(2.0, 4.0), (20.0, 22.0)] and s.female == [(10.0, 11.0)]
    assert s.events == [(2.0, 22.0, "Male")] and s.others == [(40.0, 50.0)]
    # Each 1 s syllable became 2 s long: now enough for a positive window.
    labels = truthmod.window_labels(s, 3)
    assert labels[0, 2] == 1 and labels[2, 2] == 0


def test_crops_carry_the_labels_of_their_windows():
    """Unaugmented clip: each crop's labels are the clip's window labels at
    the crop's windows, and each window's first pooled step points at the
    window's own frames."""
    plan = dict(stream.clip_plan(8, 3), kind="kiwi", rate=8000, duration=34.0)
    fam = families.family("kiwi")
    _, t = fam.render(plan["seed"], plan["rate"], plan["duration"], plan["kind"])
    tr = truthmod.from_soundscape(t)
    crops = stream.render_clip(plan, augmented=False)
    assert len(crops) >= 2
    labels = truthmod.window_labels(tr, 12)
    seen = set()
    for c in crops:
        assert c.x.shape == (stream.CROP, 112)
        # Windows are 2.5 s apart: 40 pooled steps of 4 frames.
        assert np.all(np.diff(c.first) == stream.OFF // stream.TPOOL)
        j0 = next(j for j in range(12) if np.array_equal(c.labels, labels[j:j + 4].astype(np.float32)))
        seen.add(j0)
    assert len(seen) == len(crops)
    assert (labels[:, 0] == 1).any()


def test_the_stream_is_the_same_whatever_the_number_of_workers():
    one = list(itertools.islice(stream.crops(5, workers=1), 12))
    two_src = stream.crops(5, workers=2)
    two = list(itertools.islice(two_src, 12))
    two_src.close()
    assert [c.labels.tolist() for c in one] == [c.labels.tolist() for c in two]
    assert all(np.array_equal(a.x, b.x) for a, b in zip(one, two))
    other = list(itertools.islice(stream.crops(6, workers=1), 4))
    assert not np.array_equal(one[0].x, other[0].x)


def _epoch_of_a_constant_network(bias):
    """The log line of one epoch (6 batches of 8) over alternating kiwi-free
    and kiwi crops, by a network whose kiwi score is fixed by its output
    bias: lr 0, so it keeps saying the same."""
    import torch
    from train.replica.net import KiwiNet
    neg = stream.Crop(np.full((stream.CROP, 112), -8.0, np.float32), np.arange(4) * 40,
                      np.zeros((4, 3), np.float32), np.ones(4, np.float32))
    pos = stream.Crop(np.full((stream.CROP, 112), -4.0, np.float32), np.arange(4) * 40,
                      np.ones((4, 3), np.float32), np.ones(4, np.float32))

    def source():
        for i in itertools.count():
            yield pos if i % 2 else neg

    net = KiwiNet(mu=-6.0, sd=2.0)
    with torch.no_grad():
        net.head.bias.fill_(bias)
    log = []
    stream.train(source(), 6, 1, 0, -6.0, 2.0, batch_size=8, lr=0.0, shuffle=16, log=log.append, net=net)
    return log[0]


def test_hard_negatives_come_back():
    """A network that calls everything kiwi finds every kiwi-free crop
    hard, and later batches show those crops again."""
    for bias, hard in ((12.0, True), (-12.0, False)):
        line = _epoch_of_a_constant_network(bias)
        shown = int(line.split(" hard negatives shown")[0].split(", ")[-1])
        kept = int(line.split(" kept")[0].split(", ")[-1])
        if hard:
            # Four new hard crops a batch; once eight are kept (after two
            # batches), two of each batch's eight crops are repeats.
            assert shown == 2 * 4 and kept > 0
        else:
            assert shown == 0 and kept == 0


def test_missed_calls_come_back_when_asked(monkeypatch):
    """With HARD_POSITIVE_BELOW set, a network that calls nothing kiwi
    misses every kiwi crop, and later batches show those crops again; one
    that calls everything kiwi misses none."""
    monkeypatch.setattr(stream, "HARD_POSITIVE_BELOW", 0.35)
    monkeypatch.setattr(stream, "HARD_POSITIVE_SHARE", 0.25)
    for bias, missing in ((-12.0, True), (12.0, False)):
        line = _epoch_of_a_constant_network(bias)
        shown = int(line.split(" missed calls shown")[0].split("; ")[-1])
        kept = int(line.split(" kept")[1].split(", ")[-1])
        if missing:
            assert shown > 0 and kept > 0
        else:
            assert shown == 0 and kept == 0


@pytest.mark.parametrize("frames", [200, 1000, 1024 + 40, 3 * 1024 + 17, 20 * 1024 + 500])
def test_batched_window_outputs_equal_the_networks_own(frames):
    """The head is fitted on window outputs computed in batches of chunks;
    they must be what the network gives for the whole recording."""
    import torch
    from train.learning import stream_build
    from train.replica.net import KiwiNet
    torch.manual_seed(frames)
    net = KiwiNet(mu=-7.0, sd=3.0)
    m = (np.random.default_rng(frames).standard_normal((frames, 112)) * 3 - 7).astype(np.float32)
    n = max(1, (frames - 320) // 160 + 1)
    want_p, want_f = net.file_windows(m, n)
    got_p, got_f = stream_build.file_windows(net, m, n)
    np.testing.assert_allclose(got_f, want_f, rtol=0, atol=1e-5)
    np.testing.assert_allclose(got_p, want_p, rtol=0, atol=1e-6)


def _large_job(args):
    return [np.zeros(8_000_000, np.float32)]  # 32 MB: a send takes a while


def test_closing_the_stream_while_workers_send_returns(monkeypatch):
    """A training run closes its stream while workers are still sending
    crops. Killing a worker halfway through a send leaves the pool's result
    thread waiting for the rest of the message forever, so closing must let
    the queued clips finish instead."""
    import threading

    monkeypatch.setattr(stream, "_job", _large_job)
    for _ in range(10):
        source = stream.crops(1, workers=2)
        next(source)
        closer = threading.Thread(target=source.close, daemon=True)
        closer.start()
        closer.join(30)
        assert not closer.is_alive(), "closing the stream hung"


def test_near_clips_hold_calls_far_above_their_floor():
    """A near clip (here with no real sounds at all): the kiwi family's
    calls over digital silence, so the quietest second of the clip sits far
    below its calls, and the head's near recordings are whole clips with
    their window labels."""
    plan = dict(stream.clip_plan(4, 0, real=True), kind="near", rate=16000, duration=30.0)
    x8, tr, _ = stream.render_audio(plan, "both")
    assert tr.male or tr.female
    sec = np.sqrt(np.mean(x8[:len(x8) // 8000 * 8000].reshape(-1, 8000) ** 2, axis=1))
    assert 20 * np.log10(sec.max() / max(sec.min(), 1e-12)) > 40
    items = stream.whole_clips("near", 4, 2, stream.realbank.Bank([]), workers=1)
    assert [it.path for it in items] == ["near-4-0", "near-4-1"]
    assert all(len(it.labels) == len(it.starts) and (it.labels[:, 0] == 1).any() for it in items)


def test_near_real_clips_are_kiwi_free_real_events_far_over_a_faint_floor():
    """A near_real clip: no kiwi in its truth, and its loudest second (a
    real event) far over its quietest (the faint real background); the
    head's sets get them only when the stream has them."""
    from train.learning import stream_build
    assert ("near_real", "head") not in stream_build.whole_clip_sets(0.0)
    sets = stream_build.whole_clip_sets(0.1)
    assert {k for k, _ in sets} == {"near", "real", "near_real"} and len({s for _, s in sets.values()}) == len(sets)
    rng = np.random.default_rng(5)
    noise = lambda s, level: stream.realbank.Clip(  # noqa: E731
        {"seconds": s, "kind": "night" if s > 10 else "bird", "package": "p"},
        (rng.standard_normal(int(s * stream.realbank.RATE)) * level).astype(np.float32))
    bank = stream.realbank.Bank([noise(12, 0.01), noise(2, 0.01)])
    small = {k: (2, seed) for k, (_, seed) in sets.items()}
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(stream_build, "whole_clip_sets", lambda near_real: small)
        got = stream_build.whole_clip_items(bank, 0.1, 1, lambda *a: None)
    assert sorted(got) == ["head", "val"] and {len(v) for v in got.values()} == {6}
    assert {it.path.split("-")[0] for it in got["val"]} == {"near", "real", "near_real"}
    stream.use_bank(bank)
    try:
        for index in range(6):
            plan = dict(stream.clip_plan(4, index, real=True), kind="near_real", rate=16000, duration=30.0)
            x8, tr, _ = stream.render_audio(plan, "both")
            assert not (tr.male or tr.female or tr.unknown)
            sec = np.sqrt(np.mean(x8[:len(x8) // 8000 * 8000].reshape(-1, 8000) ** 2, axis=1))
            assert 20 * np.log10(sec.max() / sec.min()) > 12
    finally:
        stream.use_bank(stream.realbank.Bank([]))
