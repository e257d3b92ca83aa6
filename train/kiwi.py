"""Synthetic brown kiwi calls.

A call is a series of repeated syllables. Male syllables are rising tonal
whistles (fundamental near 1.5 kHz mid-syllable, sweeping upward by several
hundred Hz to over 1 kHz, with weaker harmonics). Female syllables are
hoarse: a low fundamental with tightly packed harmonics shaped by two
formants, plus formant-shaped breath noise, lower-pitched overall.

Each bird draws its own voice (pitch, sweep, syllable length and rhythm,
timbre); each call varies that voice (drift, number of syllables, loudness
contour) and each syllable varies again slightly. Functions return the dry
signal and the syllables as (start, end) sample pairs inside it.
"""
import numpy as np
from scipy.signal import iirpeak, lfilter

from train.synth import harmonic_tone, syllable_envelope


def male_voice(rng):
    return {
        "f_mid": rng.uniform(1300, 1800),          # Hz, mid-syllable fundamental
        "sweep": rng.uniform(400, 1200),           # Hz, rise across a syllable
        "curve": rng.uniform(0.6, 1.6),            # shape of the rise
        "syl": rng.uniform(0.3, 0.65),             # s, syllable length
        "gap": rng.uniform(0.3, 0.8),              # s, silence between syllables
        "h2": 10 ** (rng.uniform(-22, -8) / 20),   # harmonic levels
        "h3": 10 ** (rng.uniform(-32, -16) / 20),
    }


def female_voice(rng):
    return {
        "f0": rng.uniform(280, 520),               # Hz, low fundamental
        "arch": rng.uniform(-0.12, 0.15),          # relative pitch rise to mid-syllable
        "f1": rng.uniform(700, 1250),              # Hz, first formant
        "f2": rng.uniform(1600, 2600),             # Hz, second formant
        "bw": rng.uniform(180, 420),               # Hz, formant bandwidth
        "rough": rng.uniform(0.01, 0.04),          # relative pitch jitter
        "breath": 10 ** (rng.uniform(-14, -4) / 20),
        "syl": rng.uniform(0.35, 0.75),
        "gap": rng.uniform(0.4, 1.0),
    }


def _rhythm(voice, n, rng):
    """Syllable lengths and gaps (s) for n syllables, with slow drift over
    the call and small per-syllable jitter."""
    drift = rng.uniform(-0.2, 0.25)
    ramp = np.linspace(0.0, 1.0, n)
    syl = voice["syl"] * (1 + drift * ramp) * rng.uniform(0.9, 1.1, n)
    gap = voice["gap"] * (1 - 0.5 * drift * ramp) * rng.uniform(0.8, 1.2, n)
    return np.clip(syl, 0.15, 1.2), np.clip(gap, 0.15, 2.0)


def _loudness(n, rng):
    """Per-syllable amplitude contour of a call: a rise over the first few
    syllables, then level or slowly fading, with jitter."""
    rise = max(1, int(rng.integers(1, 5)))
    contour = np.minimum(1.0, (np.arange(n) + 1) / rise) ** rng.uniform(0.5, 1.5)
    contour = contour * (1 - rng.uniform(0, 0.4) * np.linspace(0, 1, n))
    return contour * rng.uniform(0.8, 1.0, n) * 10 ** (rng.uniform(-6, 0) / 20)


def _series(voice, rng, rate, n, syllable):
    syl, gap = _rhythm(voice, n, rng)
    loud = _loudness(n, rng)
    total = int((syl.sum() + gap[:-1].sum()) * rate) + 1
    out = np.zeros(total)
    spans, t = [], 0.0
    for i in range(n):
        a = int(t * rate)
        sig = syllable(int(syl[i] * rate), i / max(1, n - 1))
        b = min(total, a + len(sig))
        out[a:b] += loud[i] * sig[:b - a]
        spans.append((a, b))
        t += syl[i] + gap[i]
    return out, spans


def male_call(voice, rng, rate, n=None):
    n = int(rng.integers(10, 31)) if n is None else n
    pitch_drift = rng.uniform(-0.06, 0.06)

    def syllable(m, pos):
        u = np.arange(m) / m
        mid = voice["f_mid"] * (1 + pitch_drift * pos) * rng.uniform(0.97, 1.03)
        sweep = voice["sweep"] * rng.uniform(0.9, 1.1)
        shape = u ** voice["curve"] - 0.5 ** voice["curve"]
        freq = mid + sweep * shape
        amps = (1.0, voice["h2"] * rng.uniform(0.7, 1.3), voice["h3"] * rng.uniform(0.7, 1.3))
        return harmonic_tone(freq, amps, rate) * syllable_envelope(m, rng)

    return _series(voice, rng, rate, n, syllable)


def _formant_gain(f, voice):
    """Gain of two resonances at frequencies f (Hz), peak 1."""
    g = np.zeros_like(f)
    for fc, level in ((voice["f1"], 1.0), (voice["f2"], 0.7)):
        g += level / (1 + ((f - fc) / (voice["bw"] / 2)) ** 2)
    return g


def female_call(voice, rng, rate, n=None):
    n = int(rng.integers(10, 31)) if n is None else n
    pitch_drift = rng.uniform(-0.08, 0.08)
    nyq = 0.45 * rate
    breath_filters = []
    for fc in (voice["f1"], voice["f2"]):
        if fc < nyq:
            breath_filters.append(iirpeak(fc, fc / voice["bw"], fs=rate))

    def syllable(m, pos):
        u = np.arange(m) / m
        f0 = voice["f0"] * (1 + pitch_drift * pos) * rng.uniform(0.95, 1.05)
        f0 = f0 * (1 + voice["arch"] * np.sin(np.pi * u))
        jitter = voice["rough"] * np.convolve(rng.standard_normal(m), np.ones(16) / 4, "same")
        out = np.zeros(m)
        phase = 2 * np.pi * np.cumsum(f0 * (1 + jitter)) / rate
        # Harmonics up to 6 kHz: higher ones are weak and outside the band
        # that matters, and would only cost time at high recording rates.
        top = min(nyq, 6000.0)
        for h in range(1, int(top / voice["f0"]) + 1):
            fh = h * f0
            out += (fh < top) * _formant_gain(fh, voice) * np.sin(h * phase + rng.uniform(0, 2 * np.pi))
        noise = rng.standard_normal(m)
        breath = sum(lfilter(b, a, noise) for b, a in breath_filters) if breath_filters else noise
        out = out / (np.sqrt(np.mean(out ** 2)) + 1e-12)
        breath = breath / (np.sqrt(np.mean(breath ** 2)) + 1e-12)
        shimmer = 1 + 0.15 * np.convolve(rng.standard_normal(m), np.ones(64) / 8, "same")
        return (out + voice["breath"] * 3 * breath) * shimmer * syllable_envelope(m, rng, (0.05, 0.2), (0.15, 0.4))

    return _series(voice, rng, rate, n, syllable)
