"""Signal building blocks of the contour family.

Sounds are made as source and filter: a source (a band-limited pulse train
that follows a sampled pitch contour, or white noise) is shaped frame by
frame in the short-time Fourier domain by a spectral envelope, and the frames
are overlap-added back. Pitch contours and envelope trajectories are smooth
random curves drawn from a Gaussian process.
"""
import numpy as np
import scipy.fft
from scipy import signal

# The band in which signal-to-noise ratios are measured: the detector's
# spectrogram covers 150-3625 Hz.
SNR_BAND = (150.0, 3625.0)


def gp_curve(rng, n, length_scale, points=48):
    """n samples of a smooth zero-mean unit-variance random curve over
    [0, 1]: a Gaussian process with squared-exponential kernel of the given
    length scale (in units of the curve's span), drawn on a coarse grid and
    interpolated linearly."""
    if n <= 0:
        return np.zeros(0)
    u = np.linspace(0.0, 1.0, points)
    k = np.exp(-0.5 * ((u[:, None] - u[None, :]) / max(length_scale, 1e-3)) ** 2)
    chol = np.linalg.cholesky(k + 1e-6 * np.eye(points))
    coarse = chol @ rng.standard_normal(points)
    return np.interp(np.linspace(0.0, 1.0, n), u, coarse)


def pulse_train(f0, rate, cutoff_hz, amps=None, jitter=0.0, rng=None):
    """A band-limited pulse train whose instantaneous rate follows f0 (Hz
    per sample; 0 where silent). Each pulse is a Hann-windowed sinc of
    bandwidth cutoff_hz placed at its exact fractional time, so the train's
    spectrum is a comb of equal harmonics of f0 up to the cutoff. amps(i)
    gives pulse i's amplitude (array over pulses); jitter perturbs each
    period by that relative standard deviation."""
    f0 = np.asarray(f0, np.float64)
    n = len(f0)
    out = np.zeros(n)
    phase = np.cumsum(f0) / rate
    if n == 0 or phase[-1] < 1:
        return out
    count = int(np.floor(phase[-1]))
    targets = np.arange(1, count + 1, dtype=np.float64)
    if jitter > 0:
        targets = targets + jitter * rng.standard_normal(count)
        targets = np.sort(np.clip(targets, 0, phase[-1]))
    # Fractional sample index where the integrated phase crosses each target.
    pos = np.interp(targets, phase, np.arange(n, dtype=np.float64))
    a = np.ones(count) if amps is None else np.asarray(amps(count), np.float64)
    half = 16
    taps = np.arange(-half, half + 1)
    centre = np.floor(pos).astype(np.int64)
    frac = pos - centre
    t = taps[None, :] - frac[:, None]
    fc = min(cutoff_hz, 0.48 * rate) / rate
    kern = 2 * fc * np.sinc(2 * fc * t) * (0.5 + 0.5 * np.cos(np.pi * t / (half + 1)))
    idx = centre[:, None] + taps[None, :]
    ok = (idx >= 0) & (idx < n)
    np.add.at(out, idx[ok], (kern * a[:, None])[ok])
    return out


def frame_length(rate, seconds=0.016):
    """A power-of-two STFT frame near the given duration."""
    return int(2 ** np.round(np.log2(rate * seconds)))


def shape(x, rate, envelope, seconds=0.016):
    """x filtered frame by frame: envelope(freqs [F], times [T]) returns the
    amplitude gain [F, T] of each STFT bin (Hann frames, 75 % overlap),
    and the frames are overlap-added back to len(x) samples."""
    if len(x) == 0:
        return x.copy()
    nper = frame_length(rate, seconds)
    f, t, z = signal.stft(x, fs=rate, nperseg=nper, noverlap=3 * nper // 4, boundary="zeros", padded=True)
    z = z * envelope(f, t)
    _, y = signal.istft(z, fs=rate, nperseg=nper, noverlap=3 * nper // 4, boundary=True)
    y = y[:len(x)]
    if len(y) < len(x):
        y = np.concatenate([y, np.zeros(len(x) - len(y))])
    return y


def fast_length(n):
    """The smallest length of at least n that the FFT handles quickly."""
    return scipy.fft.next_fast_len(int(n), real=True)


def pink_noise(n, rng):
    """Noise whose power falls 3 dB per octave, unit RMS."""
    if n == 0:
        return np.zeros(0)
    m = fast_length(n)
    spec = scipy.fft.rfft(rng.standard_normal(m))
    k = np.arange(len(spec), dtype=np.float64)
    k[0] = 1.0
    spec /= np.sqrt(k)
    spec[0] = 0.0
    y = scipy.fft.irfft(spec, m)[:n]
    return y / (np.sqrt(np.mean(y ** 2)) + 1e-20)


def coloured_noise(n, rng, rate, gain_of_freq):
    """White noise through a fixed spectral gain, unit RMS."""
    if n == 0:
        return np.zeros(0)
    m = fast_length(n)
    spec = scipy.fft.rfft(rng.standard_normal(m))
    spec *= gain_of_freq(scipy.fft.rfftfreq(m, 1.0 / rate))
    y = scipy.fft.irfft(spec, m)[:n]
    return y / (np.sqrt(np.mean(y ** 2)) + 1e-20)


def moving_average(x, width):
    """Mean of x over a centred window of width samples (shorter at the ends)."""
    width = max(1, int(width))
    c = np.concatenate([[0.0], np.cumsum(np.asarray(x, np.float64))])
    i = np.arange(len(x))
    lo = np.clip(i - width // 2, 0, len(x))
    hi = np.clip(i - width // 2 + width, 0, len(x))
    return (c[hi] - c[lo]) / np.maximum(hi - lo, 1)


def sos_filter(x, rate, kind, cutoff, order=4):
    """Butterworth filter (zero phase) of the given kind ("lowpass",
    "highpass", "bandpass"); cutoffs above Nyquist pass the signal."""
    nyq = 0.5 * rate
    if kind == "lowpass" and cutoff >= 0.98 * nyq:
        return x.copy()
    if kind == "bandpass":
        lo, hi = cutoff
        if hi >= 0.98 * nyq:
            return sos_filter(x, rate, "highpass", lo, order)
        sos = signal.butter(order, [lo / nyq, hi / nyq], btype="bandpass", output="sos")
    else:
        sos = signal.butter(order, cutoff / nyq, btype=kind, output="sos")
    if len(x) < 64:
        return signal.sosfilt(sos, x)
    return signal.sosfiltfilt(sos, x)


def band(x, rate):
    """x restricted to the band in which SNRs are measured."""
    return sos_filter(np.asarray(x, np.float64), rate, "bandpass", SNR_BAND, order=6)


def spans_mask(n, spans):
    m = np.zeros(n, bool)
    for a, b in spans:
        m[max(0, int(a)):min(n, int(b))] = True
    return m


def raised_envelope(n, attack, release):
    """Amplitude envelope of n samples: raised-cosine attack and release
    over the given fractions of n."""
    if n <= 0:
        return np.zeros(0)
    u = (np.arange(n) + 0.5) / n
    e = np.ones(n)
    if attack > 0:
        e = np.where(u < attack, 0.5 - 0.5 * np.cos(np.pi * u / attack), e)
    if release > 0:
        e = np.where(u > 1 - release, 0.5 - 0.5 * np.cos(np.pi * (1 - u) / release), e)
    return e


def resonance(f, centre, bandwidth):
    """Magnitude of a two-pole resonance with the given centre and -3 dB
    bandwidth, 1 at the centre (f may be an array, centre/bandwidth arrays
    broadcast over time)."""
    return 1.0 / np.sqrt(1.0 + ((f - centre) / (0.5 * bandwidth)) ** 2)
