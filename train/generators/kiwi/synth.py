"""Small signal-building blocks shared by the kiwi and background sounds."""
import numpy as np
import scipy.fft
from scipy.signal import butter, lfilter, sosfilt


def harmonic_tone(freq, amps, rate, jitter=None):
    """A tone that follows the per-sample frequency contour freq (Hz), with
    harmonic h (1-based) at relative amplitude amps[h-1]. Harmonics that
    would pass 0.45 x rate are muted sample by sample, so no component
    aliases at low recording rates. jitter, if given, is a per-sample
    relative frequency perturbation (hoarse or rough voices)."""
    f = freq if jitter is None else freq * (1.0 + jitter)
    phase = 2.0 * np.pi * np.cumsum(f) / rate
    out = np.zeros_like(f)
    for h, a in enumerate(amps, start=1):
        if a == 0:
            continue
        audible = (h * f) < 0.45 * rate
        out += a * audible * np.sin(h * phase)
    return out


def syllable_envelope(n, rng, attack=(0.1, 0.3), release=(0.2, 0.5)):
    """A smooth one-syllable amplitude envelope of n samples: raised-cosine
    attack and release around a flat middle, zero at both ends."""
    a = max(1, int(n * rng.uniform(*attack)))
    r = max(1, int(n * rng.uniform(*release)))
    a, r = min(a, n // 2), min(r, n - n // 2)
    env = np.ones(n)
    env[:a] = 0.5 - 0.5 * np.cos(np.pi * np.arange(a) / a)
    env[n - r:] = 0.5 + 0.5 * np.cos(np.pi * np.arange(r) / r)
    return env


def smooth_noise(n, rate, timescale, rng):
    """Zero-mean, unit-variance noise that varies on the given timescale (s):
    white noise through a low-pass at 1 / timescale Hz."""
    cut = min(0.45 * rate, 1.0 / timescale)
    sos = butter(2, cut, fs=rate, output="sos")
    pad = int(3 * timescale * rate)
    x = sosfilt(sos, rng.standard_normal(n + pad))[pad:]
    sd = x.std()
    return x / sd if sd > 0 else x


def moving_average(x, k):
    """Centred running mean over k samples (the "same"-length boxcar
    filter), by cumulative sums."""
    k = max(1, int(k))
    c = np.concatenate([[0.0], np.cumsum(x, dtype=np.float64)])
    lo = np.clip(np.arange(len(x)) - (k - 1) // 2, 0, len(x))
    hi = np.clip(np.arange(len(x)) + k // 2 + 1, 0, len(x))
    return (c[hi] - c[lo]) / k


def coloured_noise(n, rate, alpha, rng):
    """Noise of unit variance whose power falls as 1 / f^alpha (0 white,
    1 pink, 2 brown), shaped in the frequency domain."""
    if n == 0:
        return np.zeros(0)
    m = scipy.fft.next_fast_len(n, real=True)  # FFT sizes with small factors are fast
    spec = scipy.fft.rfft(rng.standard_normal(m))
    f = np.fft.rfftfreq(m, 1.0 / rate)
    f[0] = f[1] if m > 1 else 1.0
    spec *= (f / 1000.0) ** (-alpha / 2.0)
    x = scipy.fft.irfft(spec, m)[:n]
    sd = x.std()
    return x / sd if sd > 0 else x


def bandpass(x, lo, hi, rate, order=4):
    hi = min(hi, 0.49 * rate)
    sos = butter(order, [lo, hi], btype="band", fs=rate, output="sos")
    return sosfilt(sos, x)


def lowpass(x, cut, rate, order=2):
    if cut >= 0.49 * rate:
        return x
    return sosfilt(butter(order, cut, fs=rate, output="sos"), x)


def highpass(x, cut, rate, order=2):
    return sosfilt(butter(order, cut, btype="high", fs=rate, output="sos"), x)


# The band the detector sees: what "signal-to-noise" is measured in.
DETECTOR_BAND = (150.0, 3625.0)


def band_power(x, rate):
    """Mean power of x inside the detector's band."""
    if len(x) == 0:
        return 0.0
    y = bandpass(x, DETECTOR_BAND[0], DETECTOR_BAND[1], rate)
    return float(np.mean(y * y))


def peaking(x, fc, gain_db, q, rate):
    """x through a peaking equaliser (RBJ biquad): gain_db at fc Hz, width
    set by q; fc must be below half the rate."""
    a = 10 ** (gain_db / 40)
    w = 2 * np.pi * fc / rate
    alpha = np.sin(w) / (2 * q)
    b = np.array([1 + alpha * a, -2 * np.cos(w), 1 - alpha * a])
    den = np.array([1 + alpha / a, -2 * np.cos(w), 1 - alpha / a])
    return lfilter(b / den[0], den / den[0], x)
