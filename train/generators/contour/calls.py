"""Kiwi calls of the contour family: long series of repeated syllables.

A call is drawn in two steps. First its plan: the species, the number of
syllables, each syllable's length and the gap after it, and a pitch contour
per syllable sampled on the syllable's own time axis (a base shape scaled
between a start and a peak frequency, plus a smooth Gaussian-process
wiggle, a vibrato and a drift over the series). Then its sound: a pulse
train that follows the contour is shaped by a spectral envelope in the STFT
domain (males: a whistle whose harmonics fall off above the fundamental,
overtones to about 13 kHz; females: a low, jittery glottal-like pulse train
through two prominent formants with breath noise, overtones to about 7 kHz).

Published facts used here:
- five species (North Island brown, rowi, tokoeka, great spotted, little
  spotted), all with long series of repeated syllables; males whistle-like,
  females lower and hoarser;
- North Island brown kiwi (Corfield, Gillman and Parsons, The Auk 125(2),
  2008): male notes tonal with a fundamental near 1.5 kHz and overtones to
  about 13 kHz; female notes tightly packed, poorly defined harmonics on a
  fundamental near 0.1 kHz, overtones to about 7 kHz, two prominent
  formants; duetting partners change their inter-note interval after the
  mate's onset;
- brown kiwi calls average 22-24 syllables and about 28 s (Corfield);
- great spotted kiwi (Dent and Molles, Notornis 62(1), 2015): male
  syllables longer and higher than the female's;
- little spotted kiwi (Digby, Bell and Teal, Bioacoustics 23(2), 2014):
  subharmonics common, more so at higher frequency.
"""
from dataclasses import dataclass, field

import numpy as np

from train.generators.contour import dsp

SPECIES = ("ni_brown", "rowi", "tokoeka", "great_spotted", "little_spotted")

# Per species and sex: syllable count (mean, sd), syllable length s (lo, hi),
# gap s (lo, hi), and the pitch range: males the peak fundamental (lo, hi)
# Hz, females the median fundamental (lo, hi) Hz; subharmonic probability
# per syllable at 1 kHz and its growth per kHz above.
MALE = {
    "ni_brown":       dict(count=(23, 4), syl=(0.35, 0.75), gap=(0.35, 0.75), peak=(1300, 2900), sub=(0.02, 0.02)),
    "rowi":           dict(count=(22, 5), syl=(0.30, 0.70), gap=(0.35, 0.80), peak=(1500, 3200), sub=(0.03, 0.03)),
    "tokoeka":        dict(count=(20, 5), syl=(0.35, 0.80), gap=(0.40, 0.90), peak=(1000, 3000), sub=(0.03, 0.03)),
    "great_spotted":  dict(count=(16, 4), syl=(0.60, 1.20), gap=(0.40, 0.90), peak=(2000, 4000), sub=(0.03, 0.04)),
    "little_spotted": dict(count=(26, 6), syl=(0.25, 0.55), gap=(0.25, 0.60), peak=(1800, 4000), sub=(0.15, 0.15)),
}
FEMALE = {
    "ni_brown":       dict(count=(20, 4), syl=(0.35, 0.80), gap=(0.40, 0.90), f0=(80, 180)),
    "rowi":           dict(count=(20, 5), syl=(0.35, 0.80), gap=(0.40, 0.90), f0=(90, 260)),
    "tokoeka":        dict(count=(18, 5), syl=(0.35, 0.90), gap=(0.45, 1.00), f0=(100, 350)),
    "great_spotted":  dict(count=(16, 4), syl=(0.30, 0.70), gap=(0.40, 0.90), f0=(200, 600)),
    "little_spotted": dict(count=(24, 6), syl=(0.25, 0.60), gap=(0.30, 0.70), f0=(150, 500)),
}
MALE_SHAPES = ("rising", "arched", "flat", "falling", "fm")
MALE_LOWEST_HZ = 800.0


@dataclass
class Syllable:
    start: float            # s from the call's start
    length: float           # s
    contour: np.ndarray     # fundamental (Hz) on 64 equally spaced points over the syllable
    level: float            # relative amplitude
    sub: float = 0.0        # depth of period doubling (0: none)


@dataclass
class CallPlan:
    sex: str
    species: str
    syllables: list = field(default_factory=list)
    params: dict = field(default_factory=dict)   # the voice: spectral shape, noise, jitter, and the
    #                                              seed of its rendering's own noise

    @property
    def duration(self):
        last = self.syllables[-1]
        return last.start + last.length

    @property
    def peak_hz(self):
        return float(max(np.max(s.contour) for s in self.syllables))

    @property
    def f0_hz(self):
        return float(np.median([np.median(s.contour) for s in self.syllables]))


def _count(rng, spec, lo=6, hi=45):
    mean, sd = spec["count"]
    return int(np.clip(np.round(rng.normal(mean, sd)), lo, hi))


def _male_shape(u, shape, rng):
    """Base contour over u in [0, 1], scaled to 0 (start) .. 1 (peak)."""
    if shape == "rising":
        p = rng.uniform(0.5, 2.0)
        return u ** p
    if shape == "falling":
        p = rng.uniform(0.5, 2.0)
        return (1 - u) ** p
    if shape == "arched":
        top = rng.uniform(0.3, 0.7)
        return np.where(u < top, 1 - ((top - u) / top) ** 2, 1 - ((u - top) / (1 - top)) ** 2)
    if shape == "flat":
        return np.full_like(u, 1.0)
    # fm: a slow sweep carrying a deep frequency modulation
    rate = rng.uniform(2.0, 8.0)
    return 0.5 + 0.5 * np.sin(2 * np.pi * rate * u + rng.uniform(0, 2 * np.pi))


def male_plan(rng, species=None, peak_hz=None, count=None):
    species = species or str(rng.choice(SPECIES))
    spec = MALE[species]
    n = count or _count(rng, spec)
    peak = float(peak_hz) if peak_hz else float(rng.uniform(*spec["peak"]))
    shape = str(rng.choice(MALE_SHAPES, p=[0.35, 0.25, 0.12, 0.13, 0.15]))
    # How far below the peak the sweep starts (flat calls barely move).
    depth = rng.uniform(0.02, 0.08) if shape == "flat" else rng.uniform(0.15, 0.45)
    syl_len = rng.uniform(*spec["syl"])
    gap = rng.uniform(*spec["gap"])
    drift = rng.uniform(-0.08, 0.08)          # pitch trend over the series
    wiggle = rng.uniform(0.005, 0.03)
    vibrato = rng.uniform(0.0, 0.03) if rng.uniform() < 0.4 else 0.0
    sub_p = min(0.9, spec["sub"][0] + spec["sub"][1] * max(0.0, peak / 1000 - 1))
    syllables, t = [], 0.0
    u = np.linspace(0, 1, 64)
    raw = []
    for i in range(n):
        length = float(np.clip(syl_len * rng.uniform(0.85, 1.15), 0.12, 1.6))
        base = _male_shape(u, shape, rng) if i == 0 or rng.uniform() < 0.15 else raw[-1][0]
        trend = 1 + drift * (i / max(1, n - 1) - 0.5) + rng.normal(0, 0.015)
        shape_u = 1 - depth * (1 - base)
        c = trend * shape_u * (1 + wiggle * dsp.gp_curve(rng, 64, 0.3, 24))
        if vibrato:
            c *= 1 + vibrato * np.sin(2 * np.pi * rng.uniform(15, 35) * length * u)
        level = float(np.clip(rng.normal(1.0, 0.12), 0.6, 1.4))
        sub = float(rng.uniform(0.2, 0.8)) if rng.uniform() < sub_p else 0.0
        raw.append((base, c, length, level, sub))
        syllables.append(Syllable(t, length, c, level, sub))
        t += length + float(np.clip(gap * rng.uniform(0.8, 1.2), 0.1, 2.0))
    # Scale so that the highest fundamental of the call is exactly the peak.
    top = max(np.max(s.contour) for s in syllables)
    for s in syllables:
        s.contour = s.contour * (peak / top)
    # No male note dips below MALE_LOWEST_HZ: squeeze the call's contours
    # towards the peak until its lowest point is there.
    low = min(np.min(s.contour) for s in syllables)
    if low < MALE_LOWEST_HZ:
        squeeze = (peak - MALE_LOWEST_HZ) / (peak - low)
        for s in syllables:
            s.contour = peak - (peak - s.contour) * squeeze
    params = dict(seed=int(rng.integers(2 ** 62)), shape=shape, syllable_s=float(syl_len), gap_s=float(gap), rolloff_db=float(rng.uniform(8, 20)), top_hz=float(rng.uniform(9000, 13000)),
                  breath=float(rng.uniform(0.005, 0.05)), attack=float(rng.uniform(0.03, 0.15)),
                  release=float(rng.uniform(0.05, 0.2)), jitter=float(rng.uniform(0.0, 0.004)))
    return CallPlan("male", species, syllables, params)


def female_plan(rng, species=None, f0_hz=None, count=None):
    species = species or str(rng.choice(SPECIES))
    spec = FEMALE[species]
    n = count or _count(rng, spec)
    f0 = float(f0_hz) if f0_hz else float(np.exp(rng.uniform(*np.log(spec["f0"]))))
    syl_len = rng.uniform(*spec["syl"])
    gap = rng.uniform(*spec["gap"])
    arch = rng.uniform(-0.1, 0.25)
    u = np.linspace(0, 1, 64)
    syllables, t = [], 0.0
    for i in range(n):
        length = float(np.clip(syl_len * rng.uniform(0.85, 1.15), 0.12, 1.6))
        c = f0 * (1 + arch * np.sin(np.pi * u) ** 2 + 0.04 * dsp.gp_curve(rng, 64, 0.35, 24)
                  + rng.normal(0, 0.02))
        level = float(np.clip(rng.normal(1.0, 0.15), 0.5, 1.5))
        syllables.append(Syllable(t, length, c, level, 0.0))
        t += length + float(np.clip(gap * rng.uniform(0.8, 1.2), 0.1, 2.0))
    # Scale so that the median syllable fundamental is exactly f0.
    med = float(np.median([np.median(s.contour) for s in syllables]))
    for s in syllables:
        s.contour = s.contour * (f0 / med)
    f1 = float(rng.uniform(500, 1400))
    params = dict(seed=int(rng.integers(2 ** 62)), shape="female", syllable_s=float(syl_len), gap_s=float(gap), f1=f1, b1=float(rng.uniform(120, 500)), f2=float(rng.uniform(max(f1 + 500, 1400), 3400)),
                  b2=float(rng.uniform(200, 700)), f2_level=float(rng.uniform(0.4, 1.0)),
                  formant_drift=float(rng.uniform(0.0, 0.12)), tilt_db=float(rng.uniform(3, 10)),
                  top_hz=float(rng.uniform(5500, 7500)), hoarse=float(rng.uniform(0.15, 0.9)),
                  jitter=float(rng.uniform(0.02, 0.08)), shimmer=float(rng.uniform(0.1, 0.4)),
                  attack=float(rng.uniform(0.05, 0.25)), release=float(rng.uniform(0.1, 0.35)))
    return CallPlan("female", species, syllables, params)


def retime_after(plan, onset, factor):
    """The call with every gap that starts after `onset` s stretched by
    factor: a duetting bird's change of rhythm once its mate joins."""
    shift = 0.0
    out = []
    for i, s in enumerate(plan.syllables):
        if i > 0:
            prev = plan.syllables[i - 1]
            gap = s.start - (prev.start + prev.length)
            if prev.start + prev.length >= onset:
                shift += gap * (factor - 1)
        out.append(Syllable(s.start + shift, s.length, s.contour, s.level, s.sub))
    return CallPlan(plan.sex, plan.species, out, plan.params)


def _f0_track(plan, rate):
    """Per-sample fundamental over the whole call (0 in the gaps), the
    sample spans of the syllables, and per-sample amplitude envelope."""
    n = int(np.ceil(plan.duration * rate)) + 1
    f0 = np.zeros(n)
    amp = np.zeros(n)
    sub = np.zeros(n)
    spans = []
    p = plan.params
    for s in plan.syllables:
        a = int(round(s.start * rate))
        b = min(n, a + max(2, int(round(s.length * rate))))
        m = b - a
        f0[a:b] = np.interp(np.linspace(0, 1, m), np.linspace(0, 1, len(s.contour)), s.contour)
        amp[a:b] = s.level * dsp.raised_envelope(m, p["attack"], p["release"])
        sub[a:b] = s.sub
        spans.append((a, b))
    return f0, amp, sub, spans


def render_male(plan, rate):
    """(samples, syllable sample spans) of a male call."""
    f0, amp, sub, spans = _f0_track(plan, rate)
    p = plan.params
    rng = np.random.default_rng(plan.params["seed"])

    src = dsp.pulse_train(f0, rate, p["top_hz"], jitter=p["jitter"], rng=rng)
    if np.any(sub > 0):
        # Period doubling: alternate pulses scaled by (1 - depth), which puts
        # a subharmonic at half the fundamental.
        phase = np.cumsum(f0) / rate
        odd = (np.floor(phase).astype(np.int64) % 2 == 1)
        src = src * np.where(odd, 1.0 - sub, 1.0)
    noise = rng.standard_normal(len(f0)) * p["breath"]
    frame_t_f0 = f0

    def envelope(freqs, times):
        idx = np.clip((times * rate).astype(np.int64), 0, len(frame_t_f0) - 1)
        fz = np.maximum(frame_t_f0[idx], 1.0)[None, :]
        ff = freqs[:, None]
        octaves = np.log2(np.maximum(ff, 1.0) / fz)
        g = 10 ** (-p["rolloff_db"] * np.maximum(octaves - 0.15, 0.0) / 20)
        g = g / np.sqrt(1 + (ff / p["top_hz"]) ** 12)
        g = g * np.where(ff < 0.6 * fz, 0.1, 1.0)  # little below the fundamental but the subharmonic
        return g

    y = dsp.shape(src, rate, envelope)
    y = y / (np.sqrt(np.mean(y[dsp.spans_mask(len(y), spans)] ** 2)) + 1e-20)
    breath = dsp.sos_filter(noise, rate, "bandpass", (1000.0, min(0.45 * rate, 8000.0)), order=2)
    y = (y + breath) * amp
    return y, spans


def render_female(plan, rate):
    """(samples, syllable sample spans) of a female call."""
    f0, amp, _, spans = _f0_track(plan, rate)
    p = plan.params
    rng = np.random.default_rng(plan.params["seed"])

    def shimmer(count):
        return np.exp(p["shimmer"] * rng.standard_normal(count))

    src = dsp.pulse_train(f0, rate, p["top_hz"], amps=shimmer, jitter=p["jitter"], rng=rng)
    src = src / (np.sqrt(np.mean(src[f0 > 0] ** 2)) + 1e-20)
    # Hoarseness: noise gated by the syllables, mixed with the pulses.
    breath = rng.standard_normal(len(f0)) * (f0 > 0)
    src = np.sqrt(1 - p["hoarse"] ** 2 / 2) * src + p["hoarse"] * breath
    drift = 1 + p["formant_drift"] * dsp.gp_curve(rng, 256, 0.15, 48)
    dur = len(f0) / rate

    def envelope(freqs, times):
        d = np.interp(times / max(dur, 1e-9), np.linspace(0, 1, len(drift)), drift)[None, :]
        ff = freqs[:, None]
        g = dsp.resonance(ff, p["f1"] * d, p["b1"]) + p["f2_level"] * dsp.resonance(ff, p["f2"] * d, p["b2"])
        g = g * 10 ** (-p["tilt_db"] * np.log2(np.maximum(ff, 100.0) / 100.0) / 20)
        g = g + 0.004
        return g / np.sqrt(1 + (ff / p["top_hz"]) ** 12) * (ff >= 50)

    y = dsp.shape(src, rate, envelope)
    y = y / (np.sqrt(np.mean(y[dsp.spans_mask(len(y), spans)] ** 2)) + 1e-20)
    return y * amp, spans


def render(plan, rate):
    return render_male(plan, rate) if plan.sex == "male" else render_female(plan, rate)
