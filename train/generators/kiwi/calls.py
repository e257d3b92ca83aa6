"""Synthetic kiwi calls across the genus.

A call is a long series of repeated syllables. Male syllables are tonal
whistles whose fundamental peaks anywhere from 1.0 to 4.0 kHz, on a contour
that rises, arches, stays flat or falls, with its own sweep and curvature,
slow frequency modulation, weaker harmonics and now and then subharmonics
(more often the higher the voice); some males run short notes together
into an almost continuous warble, as little spotted kiwi do. Female
syllables are hoarse, in two styles: most are a noisy band 0.4-0.9 kHz wide
(up to 2.8 kHz in the broadest voices) in the males' range, sweeping up
inside each syllable from about 1.5 kHz to 2-3 kHz, with at most a faint
line in it, which is what real female calls look like at 8 kHz; the rest a
low fundamental (80-600 Hz) with tightly packed harmonics shaped by two
formants of varied position and bandwidth, pitch jitter and formant-shaped
breath noise. So the sexes share a band, and tonality, bandwidth and
rhythm tell them apart.

Each bird draws its own voice (pitch, contour, syllable length and rhythm,
timbre); each call varies that voice (drift, number of syllables, loudness
contour) and each syllable varies again slightly. A call can change its
rhythm part way through (a duetting bird answers its mate's onset that way).
Call functions return the dry signal, the syllables as (start, end) sample
pairs inside it, and a summary of the pitch that was rendered:
{"peak_hz": highest fundamental, "f0_hz": median syllable fundamental}.
"""
import numpy as np
from scipy.signal import iirpeak, lfilter

from train.generators.kiwi.synth import harmonic_tone, lowpass, syllable_envelope

MALE_PEAK_HZ = (1000.0, 4000.0)
FEMALE_F0_HZ = (80.0, 600.0)
CONTOURS = ("rising", "arched", "flat", "falling")
CONTOUR_P = (0.45, 0.25, 0.15, 0.15)
# The top of the band the detector sees (its features stop at 3625 Hz).
VISIBLE_HZ = 3450.0
# Share of males whose notes run together (little spotted kiwi), and of
# females whose syllables are a hoarse band in the males' range.
P_WARBLE = 0.15
P_BAND_FEMALE = 0.65
FEMALE_STYLES = ("band", "low")


def _log_uniform(rng, lo, hi):
    return float(np.exp(rng.uniform(np.log(lo), np.log(hi))))


def syllable_count(rng):
    """Syllables in one call: around the brown kiwi's 22-24, from 8 to 45."""
    return int(np.clip(np.round(rng.normal(22, 7)), 8, 45))


def male_voice(rng):
    peak = rng.uniform(*MALE_PEAK_HZ)
    # A higher voice breaks into subharmonics more often.
    p_sub = 0.1 + 0.4 * (peak - MALE_PEAK_HZ[0]) / (MALE_PEAK_HZ[1] - MALE_PEAK_HZ[0])
    contour = str(rng.choice(CONTOURS, p=CONTOUR_P))
    sweep = rng.uniform(0.05, 0.55)
    if peak > VISIBLE_HZ:
        # Above the band a detector at 8 kHz sees, a whistle must dip into
        # it to be heard at all: such voices sweep down at least that far.
        contour = contour if contour != "flat" else "arched"
        sweep = max(sweep, 1 - VISIBLE_HZ / peak + rng.uniform(0.03, 0.15))
    voice = {
        "peak": peak,                                  # Hz, the syllables' highest fundamental
        "contour": contour,
        "sweep": sweep,                                # relative pitch range across a syllable
        "curve": float(np.exp(rng.uniform(np.log(0.4), np.log(2.5)))),  # shape of the change
        "fm_rate": rng.uniform(3, 35),                 # Hz, slow frequency modulation
        "fm_depth": rng.uniform(0.0, 0.03) if rng.uniform() < 0.6 else 0.0,
        "syl": rng.uniform(0.15, 0.9),                 # s, syllable length
        "gap": rng.uniform(0.2, 1.2),                  # s, silence between syllables
        "h2": 10 ** (rng.uniform(-26, -6) / 20),       # harmonic levels
        "h3": 10 ** (rng.uniform(-36, -12) / 20),
        "sub": 10 ** (rng.uniform(-22, -6) / 20) if rng.uniform() < p_sub else 0.0,
    }
    if rng.uniform() < P_WARBLE:
        # Notes of 0.3-0.5 s near 1.5-2.2 kHz, slightly modulated, with gaps
        # under 0.1 s: the call reads as one warble, not separate whistles.
        voice.update(peak=rng.uniform(1500, 2300), contour=str(rng.choice(["flat", "arched", "rising"])),
                     sweep=rng.uniform(0.05, 0.25), fm_rate=rng.uniform(4, 14), fm_depth=rng.uniform(0.01, 0.04),
                     syl=rng.uniform(0.3, 0.5), gap=rng.uniform(0.03, 0.1))
    return voice


def female_voice(rng, style=None):
    """A female bird's voice; style "band" or "low" (drawn when None)."""
    if style is None:
        style = "band" if rng.uniform() < P_BAND_FEMALE else "low"
    if style == "band":
        return _band_female_voice(rng)
    f1 = rng.uniform(350, 1500)
    return {
        "style": "low",
        "f0": _log_uniform(rng, *FEMALE_F0_HZ),        # Hz, low fundamental
        "arch": rng.uniform(-0.15, 0.2),               # relative pitch rise to mid-syllable
        "f1": f1,                                      # Hz, first formant
        "f2": f1 + rng.uniform(400, 2000),             # Hz, second formant
        "bw": rng.uniform(100, 900),                   # Hz, formant bandwidth
        "tilt": rng.uniform(0.0, 1.5),                 # harmonic roll-off, 1/h^tilt
        "rough": rng.uniform(0.005, 0.12),             # relative pitch jitter: hoarseness
        # Up to breath noise well above the harmonics: the poorly defined
        # harmonics of a hoarse call, little more than noise in two formants.
        "breath": 10 ** (rng.uniform(-20, 6) / 20),
        "syl": rng.uniform(0.2, 0.9),
        "gap": rng.uniform(0.25, 1.4),
    }


def _band_female_voice(rng):
    broad = rng.uniform() < 0.3  # North Island brown kiwi: a block from about 0.7 to 3.5 kHz
    start = rng.uniform(1300, 1800)
    return {
        "style": "band",
        "start": start,                                # Hz, band centre at the syllable's start
        "end": min(3000.0, start * rng.uniform(1.25, 1.9)),  # Hz, and at its end
        "curve": float(np.exp(rng.uniform(np.log(0.5), np.log(2.0)))),  # shape of the sweep
        "width": rng.uniform(1500, 2800) if broad else rng.uniform(400, 900),  # Hz, band width
        "line": rng.uniform(0.0, 0.3) if rng.uniform() < 0.5 else 0.0,  # a faint tone at the centre
        "syl": rng.uniform(0.2, 0.55),
        "gap": rng.uniform(0.7, 1.3),                  # one syllable every 1.1-1.8 s
    }


def _rhythm(voice, n, rng, change_at=None, change=1.0):
    """Syllable lengths and gaps (s) for n syllables, with slow drift over
    the call and small per-syllable jitter. From the syllable that starts at
    or after change_at seconds, gaps are scaled by change."""
    drift = rng.uniform(-0.2, 0.25)
    ramp = np.linspace(0.0, 1.0, n)
    syl = np.clip(voice["syl"] * (1 + drift * ramp) * rng.uniform(0.9, 1.1, n), 0.1, 1.2)
    gap = np.clip(voice["gap"] * (1 - 0.5 * drift * ramp) * rng.uniform(0.8, 1.2, n), 0.02, 2.0)
    if change_at is not None:
        t = 0.0
        for i in range(n):
            if t >= change_at:
                gap[i:] = np.clip(gap[i:] * change, 0.02, 2.5)
                break
            t += syl[i] + gap[i]
    return syl, gap


def _loudness(n, rng):
    """Per-syllable amplitude contour of a call: a rise over the first few
    syllables, then level or slowly fading, with jitter."""
    rise = max(1, int(rng.integers(1, 6)))
    contour = np.minimum(1.0, (np.arange(n) + 1) / rise) ** rng.uniform(0.5, 1.5)
    contour = contour * (1 - rng.uniform(0, 0.4) * np.linspace(0, 1, n))
    return contour * rng.uniform(0.75, 1.0, n) * 10 ** (rng.uniform(-6, 0) / 20)


def _series(voice, rng, rate, n, syllable, change_at=None, change=1.0):
    syl, gap = _rhythm(voice, n, rng, change_at, change)
    loud = _loudness(n, rng)
    total = int((syl.sum() + gap[:-1].sum()) * rate) + 1
    out = np.zeros(total)
    spans, t, peaks, medians = [], 0.0, [], []
    for i in range(n):
        a = int(t * rate)
        sig, f0 = syllable(int(syl[i] * rate), i / max(1, n - 1))
        b = min(total, a + len(sig))
        out[a:b] += loud[i] * sig[:b - a]
        spans.append((a, b))
        peaks.append(float(np.max(f0)))
        medians.append(float(np.median(f0)))
        t += syl[i] + gap[i]
    return out, spans, {"peak_hz": round(max(peaks), 1), "f0_hz": round(float(np.median(medians)), 1)}


def male_contour(voice, u):
    """Relative pitch (1 at the peak) along a syllable, u from 0 to 1."""
    c, s = voice["curve"], voice["sweep"]
    kind = voice["contour"]
    if kind == "rising":
        shape = u ** c
    elif kind == "falling":
        shape = (1 - u) ** c
    elif kind == "arched":
        shape = np.sin(np.pi * u) ** c
    else:
        shape = 1 - 0.15 * np.abs(2 * u - 1) ** c  # nearly flat, slightly bowed
    return 1 - s * (1 - shape)


def male_call(voice, rng, rate, n=None, change_at=None, change=1.0):
    n = syllable_count(rng) if n is None else n
    pitch_drift = rng.uniform(-0.06, 0.06)
    top = 0.45 * rate

    def syllable(m, pos):
        u = np.arange(m) / m
        peak = voice["peak"] * (1 + pitch_drift * (pos - 0.5)) * rng.uniform(0.97, 1.03)
        peak = min(peak, MALE_PEAK_HZ[1])
        freq = peak * male_contour(voice, u)
        if voice["fm_depth"] > 0:
            fm = voice["fm_depth"] * np.sin(2 * np.pi * voice["fm_rate"] * np.arange(m) / rate
                                            + rng.uniform(0, 2 * np.pi))
            freq = freq * (1 + fm - voice["fm_depth"])  # the peak stays the highest value
        amps = (1.0, voice["h2"] * rng.uniform(0.7, 1.3), voice["h3"] * rng.uniform(0.7, 1.3))
        sig = harmonic_tone(freq, amps, rate)
        if voice["sub"] > 0:
            # Period doubling: components at half and one and a half times
            # the fundamental, locked to its phase.
            phase = 2 * np.pi * np.cumsum(freq) / rate
            level = voice["sub"] * rng.uniform(0.6, 1.2)
            sig = sig + level * (np.sin(0.5 * phase) + 0.7 * (1.5 * freq < top) * np.sin(1.5 * phase))
        return sig * syllable_envelope(m, rng), freq

    return _series(voice, rng, rate, n, syllable, change_at, change)


def _formant_gain(f, voice):
    """Gain of two resonances at frequencies f (Hz), peak 1."""
    g = np.zeros_like(f)
    for fc, level in ((voice["f1"], 1.0), (voice["f2"], 0.7)):
        g += level / (1 + ((f - fc) / (voice["bw"] / 2)) ** 2)
    return g


def _band_female_call(voice, rng, rate, n=None, change_at=None, change=1.0):
    """Hoarse syllables: noise in a band that sweeps up, made as complex
    low-pass noise moved up to the band's centre (so the band keeps its
    width wherever the centre goes)."""
    n = syllable_count(rng) if n is None else n
    pitch_drift = rng.uniform(-0.08, 0.08)
    nyq = 0.45 * rate

    def syllable(m, pos):
        u = np.arange(m) / m
        k = (1 + pitch_drift * (pos - 0.5)) * rng.uniform(0.96, 1.04)
        centre = k * (voice["start"] + (voice["end"] - voice["start"]) * u ** voice["curve"])
        centre = np.minimum(centre, nyq - voice["width"] / 2)
        half = max(50.0, voice["width"] / 2 * rng.uniform(0.85, 1.15))
        base = lowpass(rng.standard_normal(m), half, rate, 4) + 1j * lowpass(rng.standard_normal(m), half, rate, 4)
        phase = 2 * np.pi * np.cumsum(centre) / rate
        band = np.real(base * np.exp(1j * phase))
        band = band / (np.sqrt(np.mean(band ** 2)) + 1e-12)
        sig = band + voice["line"] * np.sqrt(2) * np.sin(phase + rng.uniform(0, 2 * np.pi))
        shimmer = 1 + 0.2 * np.convolve(rng.standard_normal(m), np.ones(64) / 8, "same")
        return sig * shimmer * syllable_envelope(m, rng, (0.05, 0.2), (0.15, 0.4)), centre

    return _series(voice, rng, rate, n, syllable, change_at, change)


def female_call(voice, rng, rate, n=None, change_at=None, change=1.0):
    if voice.get("style") == "band":
        return _band_female_call(voice, rng, rate, n, change_at, change)
    n = syllable_count(rng) if n is None else n
    pitch_drift = rng.uniform(-0.08, 0.08)
    nyq = 0.45 * rate
    breath_filters = []
    for fc in (voice["f1"], voice["f2"]):
        if fc < nyq:
            breath_filters.append(iirpeak(fc, fc / voice["bw"], fs=rate))
    # Harmonics up to 6 kHz: higher ones are weak and far outside the band
    # the detector sees, and would only cost time at high recording rates.
    top = min(nyq, 6000.0)

    def syllable(m, pos):
        u = np.arange(m) / m
        f0 = voice["f0"] * (1 + pitch_drift * pos) * rng.uniform(0.95, 1.05)
        f0 = np.clip(f0 * (1 + voice["arch"] * np.sin(np.pi * u)), FEMALE_F0_HZ[0] * 0.9, FEMALE_F0_HZ[1] * 1.1)
        jitter = voice["rough"] * np.convolve(rng.standard_normal(m), np.ones(16) / 4, "same")
        out = np.zeros(m)
        phase = 2 * np.pi * np.cumsum(f0 * (1 + jitter)) / rate
        for h in range(1, int(top / np.min(f0)) + 1):
            fh = h * f0
            if fh[0] >= top and fh[-1] >= top:
                break
            out += (fh < top) * _formant_gain(fh, voice) * h ** -voice["tilt"] \
                * np.sin(h * phase + rng.uniform(0, 2 * np.pi))
        noise = rng.standard_normal(m)
        breath = sum(lfilter(b, a, noise) for b, a in breath_filters) if breath_filters else noise
        out = out / (np.sqrt(np.mean(out ** 2)) + 1e-12)
        breath = breath / (np.sqrt(np.mean(breath ** 2)) + 1e-12)
        shimmer = 1 + 0.15 * np.convolve(rng.standard_normal(m), np.ones(64) / 8, "same")
        sig = (out + voice["breath"] * 2 * breath) * shimmer * syllable_envelope(m, rng, (0.05, 0.2), (0.15, 0.4))
        return sig, f0

    return _series(voice, rng, rate, n, syllable, change_at, change)
