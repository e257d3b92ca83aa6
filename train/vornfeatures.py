"""vorn's acoustic features in NumPy, for training and for cross-checks.

compute(samples, spec) gives the same matrix as vorn's own spectrogram, up to
floating-point rounding: the FFT here is NumPy's, not vorn's radix-2 one.
spec is a dict with the model header's keys:

    sample_rate  rate of the samples in Hz (8000 for vorn's models)
    nfft         frame length and FFT size, a power of two (at least 4)
    hop          advance between frames in samples, a divisor of 20000
    fmin, fmax   band edges in Hz, both inclusive
    mel          number of mel bands; 0 or less (or absent) selects the
                 linear FFT bins between fmin and fmax
    compress     "log" or "pcen"
    log_floor    log: ln(max(power, log_floor)); 0 or less (or absent)
                 gives ln(power + 1e-10) instead
    pcen_s, pcen_alpha, pcen_delta, pcen_r, pcen_eps
                 PCEN: smoother M = s*E + (1-s)*M (M = E on the first
                 frame), value (E*(eps+M)^-alpha + delta)^r - delta^r

Frames start at sample 0, every hop samples, with no centring or padding;
samples after the last whole frame are unused. Each frame is multiplied by
the periodic Hann window 0.5 - 0.5*cos(2*pi*i/nfft), transformed, and its
power |X[k]|^2 (no scaling) for k = 0 .. nfft/2 taken. Linear mode keeps the
bins whose frequency k*sample_rate/nfft lies in [fmin, fmax]. Mel mode uses
HTK-mel triangles with mel+2 edges equally spaced in mel from fmin to fmax,
each peaking at 1 on its centre (open at the left edge, closed at the
centre), weights rounded to float32. The result is float32 of shape
(frames, bands), computed in float64 and rounded once.
"""
import numpy as np

STEP_SAMPLES = 20000  # window step of the detector at 8 kHz (2.5 s)
WINDOW_SAMPLES = 2 * STEP_SAMPLES  # window length (5 s)


def _get(spec, key, default=0):
    value = spec.get(key, default)
    return default if value is None else value


def validate(spec):
    """Raise ValueError when vorn would refuse the spec."""
    nfft, hop = int(_get(spec, "nfft")), int(_get(spec, "hop"))
    rate = int(_get(spec, "sample_rate"))
    fmin, fmax = float(_get(spec, "fmin")), float(_get(spec, "fmax"))
    if nfft < 4 or nfft & (nfft - 1):
        raise ValueError(f"NFFT {nfft} is not a power of two")
    if hop <= 0 or STEP_SAMPLES % hop:
        raise ValueError(f"Hop {hop} must divide {STEP_SAMPLES}")
    if _get(spec, "compress", "") not in ("log", "pcen"):
        raise ValueError(f"unknown compress {_get(spec, 'compress', '')!r}")
    if not (fmin >= 0 and fmin < fmax and fmax <= rate * 0.5):
        raise ValueError(f"bad band {fmin}-{fmax}")
    if int(_get(spec, "mel")) <= 0 and len(_linear_bins(spec)) == 0:
        raise ValueError(f"band {fmin}-{fmax} holds no FFT bin")


def num_frames(n, spec):
    nfft, hop = int(spec["nfft"]), int(spec["hop"])
    return 0 if n < nfft else (n - nfft) // hop + 1


def hz2mel(hz):
    return 2595.0 * (np.log(1.0 + np.asarray(hz, dtype=np.float64) / 700.0) * 0.4342944819032518)


def mel2hz(mel):
    return 700.0 * (np.power(10.0, np.asarray(mel, dtype=np.float64) / 2595.0) - 1.0)


def _bin_freqs(spec):
    nfft = int(spec["nfft"])
    return np.arange(nfft // 2 + 1, dtype=np.float64) * (float(spec["sample_rate"]) / nfft)


def _linear_bins(spec):
    f = _bin_freqs(spec)
    return np.nonzero((float(spec["fmin"]) <= f) & (f <= float(spec["fmax"])))[0]


def mel_weights(spec):
    """The mel filter bank as a float32 matrix (mel, nfft/2 + 1)."""
    bands = int(spec["mel"])
    a = _bin_freqs(spec)
    lo, hi = hz2mel(float(spec["fmin"])), hz2mel(float(spec["fmax"]))
    edges = mel2hz(lo + np.arange(bands + 2, dtype=np.float64) * (hi - lo) / (bands + 1))
    weights = np.zeros((bands, a.size), dtype=np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        for j in range(bands):
            left, centre, right = edges[j], edges[j + 1], edges[j + 2]
            rising = (left < a) & (a <= centre)
            falling = (centre < a) & (a < right)
            weights[j, rising] = (a[rising] - left) / (centre - left)
            weights[j, falling] = (right - a[falling]) / (right - centre)
    return weights.astype(np.float32)


def band_energies(power, spec):
    """Band energies (frames, bands) in float64 from the power spectra."""
    if int(_get(spec, "mel")) > 0:
        return power @ mel_weights(spec).astype(np.float64).T
    return power[:, _linear_bins(spec)]


def compress(energy, spec):
    """Log or PCEN compression of (frames, bands) energies, float64."""
    if spec["compress"] == "pcen":
        s, alpha = float(_get(spec, "pcen_s")), float(_get(spec, "pcen_alpha"))
        delta, r = float(_get(spec, "pcen_delta")), float(_get(spec, "pcen_r"))
        eps = float(_get(spec, "pcen_eps"))
        smooth = np.empty_like(energy)
        m = energy[0] if len(energy) else None
        for f in range(len(energy)):
            m = energy[f] if f == 0 else s * energy[f] + (1.0 - s) * m
            smooth[f] = m
        return (energy * (eps + smooth) ** (-alpha) + delta) ** r - delta**r
    floor = float(_get(spec, "log_floor"))
    if floor > 0:
        return np.log(np.maximum(energy, floor))
    return np.log(energy + 1e-10)


def compute(samples, spec):
    """The feature matrix (frames, bands), float32, of float32 samples at
    spec["sample_rate"]."""
    validate(spec)
    x = np.asarray(samples, dtype=np.float32).astype(np.float64)
    nfft, hop = int(spec["nfft"]), int(spec["hop"])
    frames = num_frames(len(x), spec)
    bands = int(spec["mel"]) if int(_get(spec, "mel")) > 0 else len(_linear_bins(spec))
    if frames == 0:
        return np.zeros((0, bands), dtype=np.float32)
    window = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(nfft) / nfft)
    framed = np.lib.stride_tricks.sliding_window_view(x, nfft)[::hop][:frames]
    spectrum = np.fft.rfft(framed * window, axis=1)
    power = spectrum.real**2 + spectrum.imag**2
    return compress(band_energies(power, spec), spec).astype(np.float32)
