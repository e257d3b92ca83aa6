"""Augmentations of training clips, on the signal at 8 kHz and on its
feature matrix, each drawn from the caller's random generator.

Signal: pitch and tempo change together (the recording played back at
another rate), random equalisation, gain, and another recording's sound
mixed underneath. Features: time stretch without a change of pitch (frames
resampled), and time and frequency masks. Functions that move sound in time
say how: ground-truth times scale by the factor they return.
"""
from fractions import Fraction

import numpy as np
from scipy.signal import resample_poly

from train.replica import features
from train.generators.kiwi.synth import highpass, peaking

RATE = features.EMBEDDED_SPEC["sample_rate"]


def to8k_shifted(samples, rate, factor):
    """The recording at 8 kHz with every frequency multiplied by about
    `factor` and every duration divided by it. Returns (samples8k, the
    factor actually applied): the resampling ratio is rounded to a fraction
    with a small denominator so the filter stays short."""
    ratio = Fraction(RATE / (rate * factor)).limit_denominator(97)
    if ratio == 1:
        return np.asarray(samples, np.float64), RATE / rate
    y = resample_poly(np.asarray(samples, np.float64), ratio.numerator, ratio.denominator)
    return y, RATE / (rate * float(ratio))


def equalise(x, rng, rate=RATE):
    """Up to three broad peaks or dips of +-10 dB and a gentle high-pass."""
    for _ in range(int(rng.integers(0, 4))):
        fc = float(np.exp(rng.uniform(np.log(150), np.log(0.45 * rate))))
        x = peaking(x, fc, rng.uniform(-10, 10), rng.uniform(0.4, 2.5), rate)
    if rng.uniform() < 0.4:
        x = highpass(x, rng.uniform(50, 500), rate, 1)
    return x


def mix_under(x, other, rng, level_db=(-15.0, 5.0)):
    """x with `other` (another recording's sound, repeated or cut to fit)
    added at level_db relative to x's own RMS level."""
    if len(other) == 0 or len(x) == 0:
        return x
    reps = int(np.ceil(len(x) / len(other)))
    o = np.tile(other, reps)
    start = int(rng.integers(0, len(o) - len(x) + 1))
    o = o[start:start + len(x)]
    rx, ro = np.sqrt(np.mean(x ** 2)), np.sqrt(np.mean(o ** 2))
    if ro <= 0 or rx <= 0:
        return x
    return x + o * (rx / ro) * 10 ** (rng.uniform(*level_db) / 20)


def stretch_frames(matrix, factor):
    """Feature frames resampled in time by `factor` (> 1 slower: more
    frames), linear between neighbouring frames."""
    n = matrix.shape[0]
    m = max(1, int(round(n * factor)))
    if m == n:
        return matrix
    pos = np.minimum(np.arange(m) / factor, n - 1)
    i = np.floor(pos).astype(int)
    j = np.minimum(i + 1, n - 1)
    w = (pos - i)[:, None].astype(np.float32)
    return (matrix[i] * (1 - w) + matrix[j] * w).astype(np.float32)


def mask(x, rng, time_masks=2, time_width=25, freq_masks=2, freq_width=12):
    """x (frames x bins) with up to time_masks stretches of frames and
    freq_masks bands of bins set to x's median value. A copy."""
    x = x.copy()
    fill = float(np.median(x))
    for _ in range(int(rng.integers(0, time_masks + 1))):
        w = int(rng.integers(1, time_width + 1))
        a = int(rng.integers(0, max(1, x.shape[0] - w)))
        x[a:a + w] = fill
    for _ in range(int(rng.integers(0, freq_masks + 1))):
        w = int(rng.integers(1, freq_width + 1))
        a = int(rng.integers(0, max(1, x.shape[1] - w)))
        x[:, a:a + w] = fill
    return x
