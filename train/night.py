"""Backgrounds and the other night sounds a kiwi detector must not take for
kiwi. Every function returns a float64 signal at the given rate; confusers
return a dry event signal, backgrounds a signal of n samples, each of unit
scale (the scene sets the levels)."""
import numpy as np
from scipy.signal import fftconvolve

from train.synth import (bandpass, coloured_noise, harmonic_tone, highpass, lowpass,
                         moving_average, smooth_noise, syllable_envelope)


# --- backgrounds -------------------------------------------------------------

def noise_floor(n, rate, rng):
    """Coloured noise: white to brown."""
    return coloured_noise(n, rate, rng.uniform(0.0, 2.0), rng)


def wind(n, rate, rng):
    """Slow low-frequency gusts: low-passed noise under a gust envelope of a
    few seconds."""
    body = lowpass(rng.standard_normal(n), rng.uniform(120, 500), rate, order=4)
    gusts = np.exp(rng.uniform(0.6, 1.4) * smooth_noise(n, rate, rng.uniform(2, 8), rng))
    x = body * gusts
    return x / (x.std() + 1e-12)


def rain(n, rate, rng):
    """Broadband drops: a Poisson train of short decaying noise bursts of
    random size, through a few drop shapes."""
    out = np.zeros(n)
    per_second = rng.uniform(5, 80)
    for _ in range(3):
        hits = np.zeros(n)
        k = rng.poisson(per_second / 3 * n / rate)
        hits[rng.integers(0, n, k)] = rng.lognormal(0, 0.8, k)
        m = int(rate * rng.uniform(0.004, 0.03))
        kernel = rng.standard_normal(m) * np.exp(-np.arange(m) / (m / 5))
        kernel = highpass(kernel, rng.uniform(300, 1500), rate)
        out += fftconvolve(hits, kernel)[:n]
    return out / (out.std() + 1e-12)


def stream(n, rate, rng):
    """Running water: broadband noise with a mid-frequency hump and a fast,
    shallow bubbling modulation."""
    lo = rng.uniform(150, 500)
    x = bandpass(coloured_noise(n, rate, rng.uniform(0.3, 1.2), rng), lo, rng.uniform(2500, 6000), rate, 2)
    x *= 1 + 0.3 * smooth_noise(n, rate, rng.uniform(0.02, 0.1), rng)
    return x / (x.std() + 1e-12)


def insects(n, rate, rng):
    """An insect chorus: one to three narrow-band pulsed tones, each at its
    own carrier and pulse rate, that swell and fade slowly."""
    t = np.arange(n) / rate
    out = np.zeros(n)
    for _ in range(int(rng.integers(1, 4))):
        carrier = rng.uniform(1200, min(3600, 0.4 * rate))
        pulse = rng.uniform(4, 40)
        duty = rng.uniform(0.2, 0.7)
        gate = ((t * pulse + rng.uniform()) % 1.0) < duty
        gate = moving_average(gate.astype(float), rate * 0.002)
        freq = carrier * (1 + 0.003 * smooth_noise(n, rate, 0.5, rng))
        swell = np.exp(0.5 * smooth_noise(n, rate, rng.uniform(3, 15), rng))
        out += rng.uniform(0.3, 1.0) * gate * swell * harmonic_tone(freq, (1.0,), rate)
    return out / (out.std() + 1e-12)


# --- confusers ---------------------------------------------------------------

def _place(parts, rate):
    """Concatenate (signal, gap in s) parts into one event signal."""
    out = [np.concatenate([p, np.zeros(int(g * rate))]) for p, g in parts]
    return np.concatenate(out) if out else np.zeros(0)


def owl(rng, rate):
    """An owl-like two-note hoot ("more-pork"), repeated every few seconds:
    low, nearly flat tones, the second note lower."""
    f1 = rng.uniform(420, 800)
    drop = rng.uniform(40, 160)
    parts = []
    for _ in range(int(rng.integers(4, 20))):
        for f, d, g in ((f1, rng.uniform(0.18, 0.35), rng.uniform(0.05, 0.15)),
                        (f1 - drop, rng.uniform(0.25, 0.5), rng.uniform(1.2, 4.0))):
            m = int(d * rate)
            u = np.arange(m) / m
            freq = f * (1 + 0.04 * np.sin(np.pi * u) - 0.03 * u)
            tone = harmonic_tone(freq, (1.0, rng.uniform(0.1, 0.4), rng.uniform(0.02, 0.15)), rate)
            parts.append((tone * syllable_envelope(m, rng), g))
    return _place(parts, rate)


def rail(rng, rate):
    """A rail-like series of short rising whistles, several per second."""
    f_lo = rng.uniform(1100, 2200)
    rise = rng.uniform(300, 1000)
    rate_hz = rng.uniform(2.5, 6.0)
    parts = []
    for _ in range(int(rng.integers(6, 25))):
        d = rng.uniform(0.07, 0.2)
        m = int(d * rate)
        u = np.arange(m) / m
        freq = f_lo * rng.uniform(0.97, 1.03) + rise * u ** rng.uniform(0.7, 1.5)
        tone = harmonic_tone(freq, (1.0, rng.uniform(0.05, 0.3)), rate)
        parts.append((tone * syllable_envelope(m, rng), max(0.03, 1 / rate_hz - d)))
    return _place(parts, rate)


def screech(rng, rate):
    """A bout of harsh mammal screeches: rough, noisy harmonic cries of
    irregular pitch and loudness."""
    parts = []
    for _ in range(int(rng.integers(1, 5))):
        d = rng.uniform(0.3, 1.8)
        m = int(d * rate)
        f0 = rng.uniform(500, 1600) * np.exp(0.15 * smooth_noise(m, rate, rng.uniform(0.05, 0.3), rng))
        jitter = 0.06 * rng.standard_normal(m)
        amps = [rng.uniform(0.3, 1.0) / h for h in range(1, 8)]
        voiced = harmonic_tone(f0, amps, rate, jitter=jitter)
        noise = bandpass(rng.standard_normal(m), 400, 0.45 * rate, rate, 2)
        x = voiced / (voiced.std() + 1e-12) + rng.uniform(0.3, 1.5) * noise / (noise.std() + 1e-12)
        x *= np.exp(0.4 * smooth_noise(m, rate, 0.08, rng))
        parts.append((x * syllable_envelope(m, rng, (0.02, 0.1), (0.1, 0.3)), rng.uniform(0.2, 3.0)))
    return _place(parts, rate)


CONFUSERS = {"owl": owl, "rail": rail, "screech": screech}
BACKGROUNDS = {"wind": wind, "rain": rain, "stream": stream, "insects": insects}
