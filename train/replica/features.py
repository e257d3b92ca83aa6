"""vorn's signal front end in NumPy: the one implementation that training,
evaluation and the cross-checks against vorn-probe all use.

The front end of one recording (file_features) has three steps.

to8k(samples, rate) brings the samples to 8 kHz with the polyphase filter
vorn designs (Kaiser-windowed sinc, beta 5, 20 x max(up, down) + 1 taps,
zero filter delay), which is scipy's resample_poly with its default window;
8 kHz input is passed through as it is.

starts(n) and pad(samples, spec) lay the 5 s analysis windows over the
8 kHz signal, one every 2.5 s until a window reaches the end, and pad the
signal with zeros so that the last window's frames are whole.

compute(samples, spec) gives the same feature matrix as vorn's own
spectrogram, up to floating-point rounding (the FFT here is NumPy's, not
vorn's radix-2 one). spec is a dict with the model header's keys:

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
(frames, bands), computed in float64 and rounded once, so values agree with
vorn's to float32 rounding.
"""
import json
from math import gcd

import numpy as np
from scipy.signal import lfilter, resample_poly

STEP_SAMPLES = 20000    # 2.5 s at 8 kHz: distance between window starts
WINDOW_SAMPLES = 40000  # 5 s at 8 kHz: one analysis window
SUPPORTED_RATES = (8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 96000)

# The feature settings of vorn's embedded model.
EMBEDDED_SPEC = {
    "sample_rate": 8000, "nfft": 256, "hop": 125, "fmin": 150, "fmax": 3625,
    "mel": 0, "compress": "log", "log_floor": 1e-06,
}

_BLOCK = 4096  # frames per FFT block: keeps the float64 spectra of long recordings small


def _get(spec, key, default=0):
    value = spec.get(key, default)
    return default if value is None else value


def validate(spec):
    """Raise ValueError with vorn's message when vorn would refuse spec."""
    nfft, hop = int(_get(spec, "nfft")), int(_get(spec, "hop"))
    rate = float(_get(spec, "sample_rate"))
    fmin, fmax = float(_get(spec, "fmin")), float(_get(spec, "fmax"))
    if nfft < 4 or nfft & (nfft - 1):
        raise ValueError(f"features: NFFT {nfft} is not a power of two")
    if hop <= 0 or STEP_SAMPLES % hop:
        raise ValueError(f"features: Hop {hop} must divide {STEP_SAMPLES}")
    if _get(spec, "compress", "") not in ("log", "pcen"):
        raise ValueError("features: unknown compress " + json.dumps(_get(spec, "compress", "")))
    if not (fmin >= 0 and fmin < fmax and fmax <= rate * 0.5):
        raise ValueError(f"features: bad band {fmin:g}-{fmax:g}")
    if int(_get(spec, "mel")) <= 0 and len(_linear_bins(spec)) == 0:
        raise ValueError(f"features: band {fmin:g}-{fmax:g} holds no FFT bin")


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


def hz2mel(hz):
    return 2595.0 * (np.log(1.0 + np.asarray(hz, dtype=np.float64) / 700.0) * 0.4342944819032518)


def mel2hz(mel):
    return 700.0 * (np.power(10.0, np.asarray(mel, dtype=np.float64) / 2595.0) - 1.0)


def _bin_freqs(spec):
    nfft = int(spec["nfft"])
    return np.arange(nfft // 2 + 1, dtype=np.float64) * (float(spec["sample_rate"]) / nfft)


def _linear_bins(spec):
    f = _bin_freqs(spec)
    return np.nonzero((float(_get(spec, "fmin")) <= f) & (f <= float(_get(spec, "fmax"))))[0]


def bands(spec):
    """Number of feature values per frame."""
    mel = int(_get(spec, "mel"))
    return mel if mel > 0 else len(_linear_bins(spec))


def mel_weights(spec):
    """The mel filter bank as a float32 matrix (mel, nfft/2 + 1)."""
    count = int(spec["mel"])
    a = _bin_freqs(spec)
    lo, hi = hz2mel(float(spec["fmin"])), hz2mel(float(spec["fmax"]))
    edges = mel2hz(lo + np.arange(count + 2, dtype=np.float64) * (hi - lo) / (count + 1))
    weights = np.zeros((count, a.size), dtype=np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        for j in range(count):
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
        if len(energy) == 0:
            return energy
        # The smoother as a first-order filter started at M[0] = E[0].
        smooth = lfilter([s], [1.0, -(1.0 - s)], energy, axis=0,
                         zi=((1.0 - s) * energy[0])[None, :])[0]
        return (energy * (eps + smooth) ** (-alpha) + delta) ** r - delta ** r
    floor = float(_get(spec, "log_floor"))
    if floor > 0:
        return np.log(np.maximum(energy, floor))
    return np.log(energy + 1e-10)


def compute(samples, spec):
    """The feature matrix (frames, bands), float32, of float32 samples at
    spec["sample_rate"]."""
    validate(spec)
    x = np.asarray(samples, dtype=np.float32)
    nfft, hop = int(spec["nfft"]), int(spec["hop"])
    frames = num_frames(x.size, spec)
    if frames == 0:
        return np.zeros((0, bands(spec)), dtype=np.float32)
    window = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(nfft) / nfft)
    framed = np.lib.stride_tricks.sliding_window_view(x, nfft)[::hop][:frames]
    energy = []
    for b in range(0, frames, _BLOCK):
        spectrum = np.fft.rfft(framed[b:b + _BLOCK].astype(np.float64) * window, axis=1)
        energy.append(band_energies(spectrum.real ** 2 + spectrum.imag ** 2, spec))
    return compress(np.concatenate(energy), spec).astype(np.float32)


def file_features(samples, rate, spec=EMBEDDED_SPEC):
    """The whole front end for one recording: (feature matrix, window starts
    in samples at 8 kHz)."""
    x8 = to8k(samples, rate)
    s = starts(x8.size)
    return compute(pad(x8, spec), spec), s
