import math

import numpy as np
import pytest

from train.replica import features

SPEC = features.EMBEDDED_SPEC
FLOOR = np.float32(math.log(1e-6))


def radix2_log_spectrogram(x, spec):
    """A direct transcription of the front end's frame loop: periodic Hann,
    bit-reversed load, iterative radix-2 butterflies in float64, power,
    linear band, log with floor, float32 on storing."""
    n = spec["nfft"]
    bits = n.bit_length() - 1
    rev = [int(format(j, f"0{bits}b")[::-1], 2) for j in range(n)]
    win = [0.5 - 0.5 * math.cos(2 * math.pi * i / n) for i in range(n)]
    cos = [math.cos(-2 * math.pi * k / n) for k in range(n // 2)]
    sin = [math.sin(-2 * math.pi * k / n) for k in range(n // 2)]
    spacing = spec["sample_rate"] / n
    band = [j for j in range(n // 2 + 1) if spec["fmin"] <= j * spacing <= spec["fmax"]]
    frames = features.num_frames(len(x), spec)
    out = np.zeros((frames, len(band)), np.float32)
    for f in range(frames):
        re, im = [0.0] * n, [0.0] * n
        for j in range(n):
            re[rev[j]] = float(x[f * spec["hop"] + j]) * win[j]
        size = 2
        while size <= n:
            half, stride = size // 2, n // size
            for s in range(0, n, size):
                for j in range(half):
                    k, a = j * stride, s + j
                    b = a + half
                    tr = cos[k] * re[b] - sin[k] * im[b]
                    ti = sin[k] * re[b] + cos[k] * im[b]
                    re[b], im[b] = re[a] - tr, im[a] - ti
                    re[a], im[a] = re[a] + tr, im[a] + ti
            size *= 2
        for i, k in enumerate(band):
            out[f, i] = math.log(max(re[k] ** 2 + im[k] ** 2, spec["log_floor"]))
    return out


def test_matches_direct_radix2_transform():
    rng = np.random.default_rng(3)
    x = (0.1 * rng.standard_normal(256 + 4 * 125)).astype(np.float32)
    x[300:400] = 0  # include near-floor values
    got = features.compute(x, SPEC)
    want = radix2_log_spectrogram(x, SPEC)
    assert got.shape == want.shape == (5, 112)
    np.testing.assert_allclose(got, want, rtol=2e-6, atol=2e-6)


def test_band_is_bins_5_to_116_and_silence_is_the_floor():
    n = 256 + 125 * 3
    t = np.arange(n)
    k = 40  # exactly on FFT bin 40, 1250 Hz
    tone = (0.5 * np.sin(2 * np.pi * k * t / 256)).astype(np.float32)
    m = features.compute(tone, SPEC)
    assert m.shape == (4, 112)
    loud = np.flatnonzero(m[1] > FLOOR + 1)
    assert set(loud) <= {k - 5 - 1, k - 5, k - 5 + 1} and k - 5 in loud
    # Bins 5 and 116 are the edges: a tone on bin 116 lands in the last column.
    top = (0.5 * np.sin(2 * np.pi * 116 * t / 256)).astype(np.float32)
    assert np.argmax(features.compute(top, SPEC)[1]) == 111
    silence = features.compute(np.zeros(n, np.float32), SPEC)
    assert np.all(silence == FLOOR)
    no_floor = features.compute(np.zeros(256, np.float32), dict(SPEC, log_floor=0))
    np.testing.assert_allclose(no_floor, np.float32(math.log(1e-10)))


@pytest.mark.parametrize("n,frames", [(0, 0), (255, 0), (256, 1), (256 + 124, 1), (256 + 125, 2)])
def test_frame_count(n, frames):
    m = features.compute(np.zeros(n, np.float32), SPEC)
    assert m.shape == (frames, 112) and m.dtype == np.float32


@pytest.mark.parametrize("n,starts,padded,frames", [
    (1, [0], 40131, 320),
    (40000, [0], 40131, 320),
    (40001, [0, 20000], 60131, 480),
    (480000, list(range(0, 440001, 20000)), 480131, 3840),
])
def test_window_grid_and_padding(n, starts, padded, frames):
    x = np.ones(n, np.float32)
    assert features.starts(n).tolist() == starts
    p = features.pad(x, SPEC)
    assert len(p) == padded and np.all(p[:n] == 1) and np.all(p[n:] == 0)
    m, s = features.file_features(x, 8000)
    assert m.shape == (frames, 112) and s.tolist() == starts


def test_empty_recording_has_no_windows():
    m, s = features.file_features(np.zeros(0, np.float32), 44100)
    assert m.shape == (0, 112) and s.size == 0


def direct_resample(x, rate):
    """Output i = sum_k h[k] u[down i + half - k] over the zero-stuffed
    input, h the Kaiser(5) windowed sinc with float32-rounded taps."""
    g = math.gcd(8000, rate)
    up, down = 8000 // g, rate // g
    m = max(up, down)
    length, c, fc = 20 * m + 1, 10 * m, 1.0 / m
    xs = np.arange(length) - c
    v = fc * np.sinc(fc * xs)
    w = np.i0(5 * np.sqrt(np.maximum(0, 1 - (xs / c) ** 2))) / np.i0(5)
    h = w * v
    h = (h / h.sum() * up).astype(np.float32).astype(np.float64)
    n_out = (len(x) * up + down - 1) // down
    out = np.zeros(n_out)
    for i in range(n_out):
        k = np.arange(length)
        pos = down * i + c - k
        ok = (pos % up == 0) & (pos >= 0) & (pos // up < len(x))
        out[i] = np.dot(h[ok], x[pos[ok] // up].astype(np.float64))
    return out


@pytest.mark.parametrize("rate", [16000, 22050, 44100])
def test_resampler_is_the_windowed_sinc_polyphase_filter(rate):
    rng = np.random.default_rng(rate)
    x = rng.uniform(-1, 1, 400).astype(np.float32)
    got = features.to8k(x, rate)
    want = direct_resample(x, rate)
    assert got.dtype == np.float32 and len(got) == len(want)
    np.testing.assert_allclose(got, want, atol=2e-6)


@pytest.mark.parametrize("n,rate,out", [(44100, 44100, 8000), (48000, 48000, 8000), (3, 16000, 2),
                                        (1, 48000, 1), (0, 22050, 0)])
def test_resampled_length(n, rate, out):
    assert len(features.to8k(np.zeros(n, np.float32), rate)) == out


def test_resampler_passes_8k_through_and_refuses_other_rates():
    x = np.arange(5, dtype=np.float32)
    assert features.to8k(x, 8000) is x
    with pytest.raises(ValueError, match=r"resample: unsupported sample rate 12000 Hz \(supported: "
                                         r"\[8000 11025 16000 22050 24000 32000 44100 48000 96000\]\)"):
        features.to8k(x, 12000)


def test_pcen_on_constant_input_is_the_same_every_frame():
    spec = dict(SPEC, compress="pcen", pcen_s=0.05, pcen_alpha=0.8, pcen_delta=2.0, pcen_r=0.5, pcen_eps=1e-6)
    m = features.compute(np.ones(256 + 125 * 8, np.float32), spec)
    np.testing.assert_allclose(m, np.broadcast_to(m[0], m.shape), rtol=1e-6)


def test_mel_mode_gives_mel_bands():
    m = features.compute(np.random.default_rng(0).standard_normal(1024).astype(np.float32),
                         dict(SPEC, mel=40))
    assert m.shape[1] == 40


@pytest.mark.parametrize("change,message", [
    ({"nfft": 384}, "features: NFFT 384 is not a power of two"),
    ({"hop": 128}, "features: Hop 128 must divide 20000"),
    ({"compress": "Log"}, 'features: unknown compress "Log"'),
    ({"fmin": 150, "fmax": 150}, "features: bad band 150-150"),
])
def test_invalid_specifications_are_refused(change, message):
    with pytest.raises(ValueError, match=message):
        features.validate(dict(SPEC, **change))
