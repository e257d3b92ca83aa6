"""NumPy replica of vorn's signal front end.

to8k brings samples to 8 kHz with the same polyphase filter vorn designs
(Kaiser-windowed sinc, beta 5, 20 x max(up, down) + 1 taps, zero filter
delay), which is scipy's resample_poly with its default window; starts/pad
lay the 5 s analysis windows over the 8 kHz signal and pad it with zeros so
that the last window is whole; compute turns samples into the log-compressed
spectrogram vorn's network reads. The FFT runs in float64 and every value is
rounded to float32 on storing, so values agree with vorn's to float32
rounding.
"""
import json
from math import gcd

import numpy as np
from scipy.signal import lfilter, resample_poly

STEP_SAMPLES = 20000    # 2.5 s at 8 kHz: distance between window starts
WINDOW_SAMPLES = 40000  # 5 s at 8 kHz: one analysis window
SUPPORTED_RATES = (8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 96000)

# The feature specification of vorn's embedded model.
EMBEDDED_SPEC = {
    "sample_rate": 8000, "nfft": 256, "hop": 125, "fmin": 150, "fmax": 3625,
    "mel": 0, "compress": "log", "log_floor": 1e-06,
}


def validate(spec):
    """Raise ValueError with vorn's message when spec is unusable."""
    nfft, hop = int(spec["nfft"]), int(spec["hop"])
    if nfft < 4 or nfft & (nfft - 1):
        raise ValueError(f"features: NFFT {nfft} is not a power of two")
    if hop <= 0 or STEP_SAMPLES % hop:
        raise ValueError(f"features: Hop {hop} must divide {STEP_SAMPLES}")
    if spec.get("compress", "") not in ("log", "pcen"):
        raise ValueError("features: unknown compress " + json.dumps(spec.get("compress", "")))
    fmin, fmax = float(spec["fmin"]), float(spec["fmax"])
    if fmin < 0 or not fmin < fmax or fmax > spec["sample_rate"] * 0.5:
        raise ValueError(f"features: bad band {fmin:g}-{fmax:g}")


def off(spec):
    """Window step in frames."""
    return STEP_SAMPLES // int(spec["hop"])


def window_frames(spec):
    """Window length in frames."""
    return 2 * off(spec)


def num_frames(n, spec):
    nfft, hop = int(spec["nfft"]), int(spec["hop"])
    return 0 if n < nfft else (n - nfft) // hop + 1


def to8k(samples, rate):
    """Samples at 8000 Hz (float32). 8 kHz input is returned as it is."""
    samples = np.asarray(samples, dtype=np.float32)
    if rate == 8000:
        return samples
    if rate not in SUPPORTED_RATES:
        listed = " ".join(str(r) for r in SUPPORTED_RATES)
        raise ValueError(f"resample: unsupported sample rate {rate} Hz (supported: [{listed}])")
    g = gcd(8000, rate)
    up, down = 8000 // g, rate // g
    if samples.size == 0:
        return samples
    return resample_poly(samples.astype(np.float64), up, down).astype(np.float32)


def starts(n):
    """Window starts (samples at 8 kHz) for a signal of n samples: every
    STEP_SAMPLES until a window reaches the end."""
    if n <= 0:
        return np.zeros(0, np.int64)
    if n <= WINDOW_SAMPLES:
        return np.zeros(1, np.int64)
    count = 1 + -(-(n - WINDOW_SAMPLES) // STEP_SAMPLES)
    return np.arange(count, dtype=np.int64) * STEP_SAMPLES


def pad(samples, spec):
    """The samples, followed by zeros when the last window's last frame
    would run past them."""
    s = starts(len(samples))
    if s.size == 0:
        return samples
    last = int(s[-1])
    hop, nfft = int(spec["hop"]), int(spec["nfft"])
    need = max(last + WINDOW_SAMPLES, (last // hop + window_frames(spec) - 1) * hop + nfft)
    if len(samples) >= need:
        return samples
    out = np.zeros(need, np.float32)
    out[:len(samples)] = samples
    return out


def _hz2mel(f):
    return 2595.0 * (np.log(1.0 + f / 700.0) * 0.4342944819032518)


def _mel2hz(m):
    return 700.0 * (10.0 ** (m / 2595.0) - 1.0)


def _band_energies(power, spec):
    """Band energies (float64, frames x bands) from the power spectra."""
    nfft, rate = int(spec["nfft"]), float(spec["sample_rate"])
    spacing = rate / nfft
    freqs = np.arange(nfft // 2 + 1) * spacing
    fmin, fmax = float(spec["fmin"]), float(spec["fmax"])
    mel = int(spec.get("mel", 0))
    if mel <= 0:
        idx = np.nonzero((freqs >= fmin) & (freqs <= fmax))[0]
        return power[:, idx[0]:idx[-1] + 1] if idx.size else power[:, :0]
    edges = _mel2hz(_hz2mel(fmin) + np.arange(mel + 2) * (_hz2mel(fmax) - _hz2mel(fmin)) / (mel + 1))
    out = np.zeros((power.shape[0], mel))
    for j in range(mel):
        left, centre, right = edges[j], edges[j + 1], edges[j + 2]
        w = np.zeros(freqs.size)
        rise = (freqs > left) & (freqs <= centre)
        fall = (freqs > centre) & (freqs < right)
        w[rise] = (freqs[rise] - left) / (centre - left)
        w[fall] = (right - freqs[fall]) / (right - centre)
        w = w.astype(np.float32).astype(np.float64)
        pos = np.nonzero(w > 0)[0]
        if pos.size:
            lo, hi = pos[0], pos[-1] + 1
            out[:, j] = power[:, lo:hi] @ w[lo:hi]
    return out


def compute(samples, spec):
    """Feature matrix (frames x bands, float32) of float32 samples that are
    already at spec["sample_rate"]."""
    validate(spec)
    x = np.asarray(samples, dtype=np.float32)
    nfft, hop = int(spec["nfft"]), int(spec["hop"])
    frames = num_frames(x.size, spec)
    win = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(nfft) / nfft)
    if frames == 0:
        bands = _band_energies(np.zeros((0, nfft // 2 + 1)), spec).shape[1]
        return np.zeros((0, bands), np.float32)
    view = np.lib.stride_tricks.sliding_window_view(x, nfft)[::hop][:frames]
    out_bands = None
    rows = []
    # Blocks of frames keep the float64 spectra small for long recordings.
    for b in range(0, frames, 4096):
        spectrum = np.fft.rfft(view[b:b + 4096].astype(np.float64) * win, axis=1)
        power = spectrum.real ** 2 + spectrum.imag ** 2
        rows.append(_band_energies(power, spec))
    energy = np.concatenate(rows)
    if spec["compress"] == "log":
        floor = float(spec.get("log_floor", 0.0))
        out_bands = np.log(np.maximum(energy, floor)) if floor > 0 else np.log(energy + 1e-10)
    else:
        s = float(spec["pcen_s"])
        # Smoother M[0] = E[0], M[f] = s E[f] + (1 - s) M[f - 1].
        smooth = lfilter([s], [1.0, -(1.0 - s)], energy, axis=0,
                         zi=((1.0 - s) * energy[0])[None, :])[0]
        a, d, r, eps = (float(spec[k]) for k in ("pcen_alpha", "pcen_delta", "pcen_r", "pcen_eps"))
        out_bands = (energy * (eps + smooth) ** (-a) + d) ** r - d ** r
    return out_bands.astype(np.float32)


def file_features(samples, rate, spec=EMBEDDED_SPEC):
    """The whole front end for one recording: (feature matrix, window starts
    in samples at 8 kHz)."""
    x8 = to8k(samples, rate)
    s = starts(x8.size)
    return compute(pad(x8, spec), spec), s
