"""Night backgrounds and confusers of the contour family.

Backgrounds are continuous layers (a pink floor, a stream, light rain, wind,
an insect chorus). Confusers are sound events that are not kiwi, each a
family with its own variation, made with the same source-and-envelope
machinery as the calls: a pulse train along a sampled pitch contour, or
noise, shaped in the STFT domain, under an amplitude envelope.

Every confuser function takes (rng, rate) and returns dry samples; CONFUSERS
maps the kind written to the ground truth to its function.
"""
import numpy as np
from scipy.signal import oaconvolve

from train.generators.contour import dsp


# ---------------------------------------------------------------- backgrounds

def floor(n, rate, rng):
    """Pink noise with a random spectral tilt, the recorder's own hiss above."""
    tilt = rng.uniform(-0.4, 0.4)
    x = dsp.coloured_noise(n, rng, rate, lambda f: (np.maximum(f, 20.0) / 1000.0) ** (-0.5 + tilt))
    return x + 10 ** (rng.uniform(-30, -15) / 20) * rng.standard_normal(n)


def stream(n, rate, rng):
    """Running water: noise with a broad hump, slowly breathing in level."""
    centre = rng.uniform(300, 2500)
    x = dsp.coloured_noise(n, rng, rate, lambda f: dsp.resonance(f, centre, centre * rng.uniform(1.0, 3.0)) + 0.05)
    mod = 1 + 0.3 * dsp.gp_curve(rng, n, 0.02, 256)
    return x * np.maximum(mod, 0.2)


def rain(n, rate, rng):
    """Drops on leaves: sparse short clicks of random colour over a hiss."""
    density = rng.uniform(20, 300)  # drops per second
    count = rng.poisson(density * n / rate)
    x = 0.2 * dsp.coloured_noise(n, rng, rate, lambda f: np.minimum(1.0, f / 2000.0))
    if count:
        pos = rng.integers(0, n, count)
        amp = rng.lognormal(0, 0.7, count) * rng.choice([-1, 1], count)
        clicks = np.zeros(n)
        np.add.at(clicks, pos, amp)
        decay = int(0.004 * rate) + 2
        kernel = np.exp(-np.arange(decay) / (decay / 4)) * np.sin(np.arange(decay) * rng.uniform(0.3, 1.5))
        clicks = oaconvolve(clicks, kernel)[:n]
        x = x + clicks / (np.sqrt(np.mean(clicks ** 2)) + 1e-20)
    return x


def wind(n, rate, rng):
    """Low rumble whose level follows slow gusts."""
    x = dsp.coloured_noise(n, rng, rate, lambda f: 1.0 / (1.0 + (f / rng.uniform(80, 300)) ** 2))
    gusts = np.exp(0.8 * dsp.gp_curve(rng, n, 0.01, 256))
    return x * gusts


def chorus(n, rate, rng):
    """An insect chorus: many stridulating callers on one carrier."""
    carrier = rng.uniform(2500, min(7000, 0.45 * rate))
    pulse = rng.uniform(20, 80)
    t = np.arange(n) / rate
    am = 0.5 + 0.5 * np.sin(2 * np.pi * pulse * t + rng.uniform(0, 6.3)) ** 8
    x = dsp.coloured_noise(n, rng, rate, lambda f: dsp.resonance(f, carrier, carrier * 0.08))
    return x * (0.3 + am)


BACKGROUNDS = {"stream": stream, "rain": rain, "wind": wind, "chorus": chorus}


# ------------------------------------------------------------------ confusers

def _tone_series(rng, rate, notes, top_hz, rolloff_db, noise=0.0, jitter=0.002):
    """A series of harmonic notes: notes is a list of (start s, length s,
    contour Hz [k], level); each note is a pulse train along its contour,
    shaped by a rolloff above the fundamental, under a smooth envelope."""
    end = max(a + l for a, l, _, _ in notes)
    n = int(np.ceil(end * rate)) + 1
    f0 = np.zeros(n)
    amp = np.zeros(n)
    for a, length, contour, level in notes:
        i = int(a * rate)
        j = min(n, i + max(2, int(length * rate)))
        f0[i:j] = np.interp(np.linspace(0, 1, j - i), np.linspace(0, 1, len(contour)), contour)
        amp[i:j] = level * dsp.raised_envelope(j - i, rng.uniform(0.05, 0.3), rng.uniform(0.1, 0.4))
    src = dsp.pulse_train(f0, rate, top_hz, jitter=jitter, rng=rng)
    if noise:
        src = src / (np.sqrt(np.mean(src[f0 > 0] ** 2)) + 1e-20) + noise * rng.standard_normal(n) * (f0 > 0)

    def env(freqs, times):
        idx = np.clip((times * rate).astype(np.int64), 0, n - 1)
        fz = np.maximum(f0[idx], 1.0)[None, :]
        oc = np.log2(np.maximum(freqs[:, None], 1.0) / fz)
        return 10 ** (-rolloff_db * np.maximum(oc, 0.0) / 20) * (freqs[:, None] <= top_hz)

    return dsp.shape(src, rate, env) * amp


def _contour(rng, lo, hi, shape, k=32):
    u = np.linspace(0, 1, k)
    base = {"rise": u, "fall": 1 - u, "arch": np.sin(np.pi * u), "flat": np.full(k, 0.5)}[shape]
    return lo + (hi - lo) * np.clip(base + 0.05 * dsp.gp_curve(rng, k, 0.3, 16), 0, 1)


def morepork(rng, rate):
    """Ruru: two-note hoots, "more-pork", repeated."""
    f = rng.uniform(450, 750)
    notes, t = [], 0.0
    for _ in range(int(rng.integers(2, 10))):
        l1, l2 = rng.uniform(0.15, 0.3), rng.uniform(0.2, 0.4)
        notes.append((t, l1, _contour(rng, f * 1.05, f * 1.2, "arch"), 1.0))
        notes.append((t + l1 + rng.uniform(0.05, 0.15), l2, _contour(rng, f * 0.85, f, "fall"), 0.9))
        t += rng.uniform(1.5, 4.0)
    return _tone_series(rng, rate, notes, 3000, 14)


def owl(rng, rate):
    """Hoots of varied pitch and rhythm."""
    f = rng.uniform(250, 900)
    notes, t = [], 0.0
    for _ in range(int(rng.integers(1, 12))):
        length = rng.uniform(0.15, 0.8)
        notes.append((t, length, _contour(rng, f * 0.9, f * 1.1, str(rng.choice(["arch", "flat", "fall"]))),
                      rng.uniform(0.7, 1.0)))
        t += length + rng.uniform(0.2, 2.5)
    return _tone_series(rng, rate, notes, 2500, 16, noise=rng.uniform(0, 0.3))


def weka(rng, rate):
    """Weka: series of loud rising "coo-eet" whistles."""
    lo, hi = rng.uniform(800, 1400), rng.uniform(1800, 3000)
    notes, t = [], 0.0
    for _ in range(int(rng.integers(4, 20))):
        length = rng.uniform(0.25, 0.6)
        notes.append((t, length, _contour(rng, lo, hi, "rise"), rng.uniform(0.8, 1.0)))
        t += length + rng.uniform(0.2, 0.7)
    return _tone_series(rng, rate, notes, 8000, 10, noise=0.05)


def possum(rng, rate):
    """Possum: harsh screeches and growls, a chaotic low pulse train in noise."""
    bursts, t = [], 0.0
    for _ in range(int(rng.integers(1, 8))):
        length = rng.uniform(0.2, 1.5)
        lo = rng.uniform(80, 400)
        k = 32
        c = lo * np.exp(0.5 * dsp.gp_curve(rng, k, 0.1, 16))
        bursts.append((t, length, c, rng.uniform(0.6, 1.0)))
        t += length + rng.uniform(0.1, 1.5)
    tone = _tone_series(rng, rate, bursts, 6000, 4, noise=rng.uniform(0.5, 2.0), jitter=0.05)
    return dsp.sos_filter(tone, rate, "highpass", 150.0, order=2)


def whistler(rng, rate):
    """Another night bird: a series of pure whistles, often stepping down."""
    top = rng.uniform(2000, min(5000, 0.4 * rate))
    step = rng.uniform(0.9, 1.05)
    notes, t, f = [], 0.0, top
    for _ in range(int(rng.integers(3, 15))):
        length = rng.uniform(0.1, 0.5)
        notes.append((t, length, _contour(rng, f * 0.85, f, str(rng.choice(["rise", "fall", "arch"]))), 1.0))
        f *= step
        t += length + rng.uniform(0.1, 0.6)
    return _tone_series(rng, rate, notes, min(12000, 0.45 * rate), 18)


def harsh(rng, rate):
    """A night bird's harsh series: rasping notes, noise on a buzzy source."""
    notes, t = [], 0.0
    f = rng.uniform(400, 1500)
    for _ in range(int(rng.integers(3, 14))):
        length = rng.uniform(0.08, 0.4)
        notes.append((t, length, _contour(rng, f * 0.8, f * 1.3, str(rng.choice(["rise", "fall", "arch"]))), 1.0))
        t += length + rng.uniform(0.05, 0.5)
    x = _tone_series(rng, rate, notes, 7000, 5, noise=rng.uniform(1.0, 3.0), jitter=0.03)
    return dsp.sos_filter(x, rate, "highpass", 500.0, order=2)


def frog(rng, rate):
    """Frogs: calls of rapid pulses on a carrier, repeated."""
    carrier = rng.uniform(800, 3000)
    rep = rng.uniform(30, 150)
    calls, t = [], 0.0
    for _ in range(int(rng.integers(2, 12))):
        length = rng.uniform(0.1, 0.8)
        calls.append((t, length))
        t += length + rng.uniform(0.3, 2.0)
    n = int(np.ceil(t * rate)) + 1
    gate = np.zeros(n)
    for a, length in calls:
        i, j = int(a * rate), int((a + length) * rate)
        tt = np.arange(j - i) / rate
        gate[i:j] = (0.5 + 0.5 * np.cos(2 * np.pi * rep * tt)) ** 4 * dsp.raised_envelope(j - i, 0.1, 0.2)
    x = dsp.coloured_noise(n, rng, rate, lambda f: dsp.resonance(f, carrier, carrier * 0.15))
    return x * gate


def insect(rng, rate):
    """Wētā or cricket: rasps or trills, pulsed noise on a high carrier."""
    carrier = rng.uniform(2500, min(8000, 0.42 * rate))
    rep = rng.uniform(15, 60)
    length = rng.uniform(2.0, 15.0)
    n = int(length * rate)
    tt = np.arange(n) / rate
    gate = (0.5 + 0.5 * np.cos(2 * np.pi * rep * tt)) ** 6 * dsp.raised_envelope(n, 0.05, 0.05)
    x = dsp.coloured_noise(n, rng, rate, lambda f: dsp.resonance(f, carrier, carrier * rng.uniform(0.05, 0.3)))
    return x * gate


def aircraft(rng, rate):
    """An aircraft passing: a low harmonic drone gliding by Doppler, in
    broadband rumble, swelling and fading."""
    length = rng.uniform(20, 80)
    n = int(length * rate)
    base = rng.uniform(60, 250)
    f0 = base * (1 + 0.06 * np.tanh(np.linspace(3, -3, n)))
    src = dsp.pulse_train(f0, rate, 3000.0, jitter=0.001, rng=rng)
    src = src / (np.sqrt(np.mean(src ** 2)) + 1e-20)
    rumble = dsp.coloured_noise(n, rng, rate, lambda f: 1.0 / (1.0 + (f / 400.0) ** 2))
    x = dsp.sos_filter(src, rate, "lowpass", rng.uniform(800, 2500), order=2) + rumble
    return x * dsp.raised_envelope(n, 0.45, 0.45)


def road(rng, rate):
    """A vehicle passing on a far road: tyre noise swelling and fading,
    engine harmonics beneath."""
    length = rng.uniform(5, 20)
    n = int(length * rate)
    x = dsp.coloured_noise(n, rng, rate, lambda f: 1.0 / (1.0 + (f / rng.uniform(500, 1500)) ** 2))
    f0 = rng.uniform(30, 90) * (1 + 0.05 * np.linspace(1, -1, n))
    eng = dsp.pulse_train(f0, rate, 1500.0, rng=rng)
    eng = eng / (np.sqrt(np.mean(eng ** 2)) + 1e-20)
    return (x + 0.5 * eng) * dsp.raised_envelope(n, 0.5, 0.5)


def voice(rng, rate):
    """People talking in the distance: a voiced source at 90-250 Hz through
    formants that move syllable by syllable."""
    f = rng.uniform(90, 250)
    phrases, t = [], 0.0
    for _ in range(int(rng.integers(1, 5))):
        length = rng.uniform(0.8, 4.0)
        phrases.append((t, length))
        t += length + rng.uniform(0.3, 3.0)
    n = int(np.ceil(t * rate)) + 1
    f0 = np.zeros(n)
    amp = np.zeros(n)
    for a, length in phrases:
        i, j = int(a * rate), int((a + length) * rate)
        f0[i:j] = f * np.exp(0.12 * dsp.gp_curve(rng, j - i, 0.2, 32))
        syl = rng.uniform(3, 6)
        tt = np.arange(j - i) / rate
        amp[i:j] = np.maximum(0, np.sin(np.pi * syl * tt + rng.uniform(0, 3))) ** 0.7 * dsp.raised_envelope(j - i, 0.05, 0.1)
    src = dsp.pulse_train(f0, rate, 5000.0, jitter=0.01, rng=rng)
    src = src / (np.sqrt(np.mean(src[f0 > 0] ** 2)) + 1e-20) + 0.2 * rng.standard_normal(n) * (f0 > 0)
    f1 = 500 + 250 * dsp.gp_curve(rng, 256, 0.02, 128)
    f2 = 1500 + 500 * dsp.gp_curve(rng, 256, 0.02, 128)
    dur = n / rate

    def env(freqs, times):
        u = np.linspace(0, 1, 256)
        a1 = np.interp(times / dur, u, np.clip(f1, 250, 1000))[None, :]
        a2 = np.interp(times / dur, u, np.clip(f2, 900, 2800))[None, :]
        ff = freqs[:, None]
        return (dsp.resonance(ff, a1, 120) + 0.6 * dsp.resonance(ff, a2, 200) + 0.01) * (ff <= 5000)

    return dsp.shape(src, rate, env) * amp


def gust(rng, rate):
    """A gust of wind hitting the microphone: a low roar, rising and falling."""
    length = rng.uniform(1.5, 8.0)
    n = int(length * rate)
    x = dsp.coloured_noise(n, rng, rate, lambda f: 1.0 / (1.0 + (f / rng.uniform(100, 600)) ** 2))
    return x * dsp.raised_envelope(n, rng.uniform(0.2, 0.5), rng.uniform(0.2, 0.5)) * np.exp(
        0.5 * dsp.gp_curve(rng, n, 0.1, 32))


def shower(rng, rate):
    """A burst of heavy rain."""
    length = rng.uniform(8, 40)
    n = int(length * rate)
    return rain(n, rate, rng) * dsp.raised_envelope(n, 0.2, 0.3)


CONFUSERS = {"morepork": morepork, "owl": owl, "weka": weka, "possum": possum, "whistler": whistler,
             "harsh": harsh, "frog": frog, "insect": insect, "aircraft": aircraft, "road": road,
             "voice": voice, "gust": gust, "rain": shower}
