"""Backgrounds and the other night sounds a kiwi detector must not take for
kiwi. Every function returns a float64 signal at the given rate; confusers
return a dry event signal, backgrounds a signal of n samples, each of unit
scale (the scene sets the levels)."""
import numpy as np
from scipy.signal import fftconvolve

from train.generators.kiwi.synth import (bandpass, coloured_noise, harmonic_tone, highpass, lowpass,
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


def _bout(rng, rate, count, length, sound, gap, envelope=((0.1, 0.3), (0.2, 0.5)), gap_first=False):
    """A bout: `count` syllables in a row, each of a length drawn uniformly
    from `length` (s), sound(k, m) its m samples (k: its place in the
    bout) under a syllable envelope of the given attack and release shares,
    and gap(k, d) the silence after it (s) for a syllable of d seconds.
    gap_first draws the gap before the syllable's sound."""
    parts = []
    for k in range(count):
        d = rng.uniform(*length)
        m = int(d * rate)
        g = gap(k, d) if gap_first else None
        x = sound(k, m) * syllable_envelope(m, rng, *envelope)
        parts.append((x, g if gap_first else gap(k, d)))
    return _place(parts, rate)


def _hoot(f, rng, rate, m, bend, drift):
    """A nearly flat owl-like note of m samples at f Hz: a slight arch of
    `bend` and a fall of `drift` over the note, two faint overtones."""
    u = np.arange(m) / m
    freq = f * (1 + bend * np.sin(np.pi * u) - drift * u)
    return harmonic_tone(freq, (1.0, rng.uniform(0.1, 0.4), rng.uniform(0.02, 0.15)), rate)


def owl(rng, rate):
    """Owl hoots in series: one to three low, nearly flat notes per phrase
    (a two-note "more-pork" is the commonest), each phrase repeated after a
    pause; pitch, note lengths and rhythm vary from owl to owl."""
    f1 = rng.uniform(300, 1200)
    notes = int(rng.choice([1, 2, 2, 2, 3]))
    drops = [0.0] + list(np.cumsum(rng.uniform(-0.05, 0.25, notes - 1)))
    pause = (rng.uniform(0.5, 2.0), rng.uniform(2.0, 6.0))
    phrases = int(rng.integers(3, 20))
    return _bout(rng, rate, phrases * notes, (0.15, 0.6),
                 lambda k, m: _hoot(f1 * (1 - drops[k % notes]) * rng.uniform(0.98, 1.02), rng, rate, m, 0.04, 0.03),
                 lambda k, d: rng.uniform(0.04, 0.2) if k % notes < notes - 1 else rng.uniform(*pause),
                 gap_first=True)


def morepork(rng, rate):
    """A morepork (ruru), the commonest sound beside kiwi at night: the
    two-note "more-pork" near 0.7-1.0 kHz, the second note a little lower,
    every few seconds, often for minutes."""
    f1 = rng.uniform(700, 1000)
    drop = rng.uniform(0.04, 0.15)
    pause = rng.uniform(1.5, 5.0)
    phrases = int(rng.integers(8, 40))
    return _bout(rng, rate, phrases * 2, (0.2, 0.45),
                 lambda k, m: _hoot(f1 * (1 - drop * (k % 2)) * rng.uniform(0.98, 1.02), rng, rate, m, 0.05, 0.04),
                 lambda k, d: rng.uniform(0.08, 0.25) if k % 2 == 0 else pause * rng.uniform(0.7, 1.4),
                 gap_first=True)


def rail(rng, rate):
    """A rail-like series of short rising whistles, several per second."""
    f_lo = rng.uniform(1100, 2200)
    rise = rng.uniform(300, 1000)
    rate_hz = rng.uniform(2.5, 6.0)

    def whistle(k, m):
        u = np.arange(m) / m
        freq = f_lo * rng.uniform(0.97, 1.03) + rise * u ** rng.uniform(0.7, 1.5)
        return harmonic_tone(freq, (1.0, rng.uniform(0.05, 0.3)), rate)

    return _bout(rng, rate, int(rng.integers(6, 25)), (0.07, 0.2), whistle, lambda k, d: max(0.03, 1 / rate_hz - d))


def _harsh(f0, amps, rng, rate, m, jitter, noise_lo, noise_level):
    """A rough voiced cry: harmonics of f0 with pitch jitter, and noise above
    noise_lo Hz at a level drawn from noise_level, each at unit scale."""
    voiced = harmonic_tone(f0, amps, rate, jitter=jitter)
    noise = bandpass(rng.standard_normal(m), noise_lo, 0.45 * rate, rate, 2)
    return voiced / (voiced.std() + 1e-12) + rng.uniform(*noise_level) * noise / (noise.std() + 1e-12)


def screech(rng, rate):
    """A bout of harsh mammal screeches: rough, noisy harmonic cries of
    irregular pitch and loudness."""
    def cry(k, m):
        f0 = rng.uniform(500, 1600) * np.exp(0.15 * smooth_noise(m, rate, rng.uniform(0.05, 0.3), rng))
        jitter = 0.06 * rng.standard_normal(m)
        amps = [rng.uniform(0.3, 1.0) / h for h in range(1, 8)]
        x = _harsh(f0, amps, rng, rate, m, jitter, 400, (0.3, 1.5))
        return x * np.exp(0.4 * smooth_noise(m, rate, 0.08, rng))

    return _bout(rng, rate, int(rng.integers(1, 5)), (0.3, 1.8), cry, lambda k, d: rng.uniform(0.2, 3.0),
                 ((0.02, 0.1), (0.1, 0.3)))


def weka(rng, rate):
    """A weka's series of shrill rising "coo-eet" whistles: a short low
    onset sliding up into a loud whistle, repeated, often speeding up."""
    lo = rng.uniform(700, 1500)
    hi = lo * rng.uniform(1.4, 2.6)
    accel = rng.uniform(0.75, 1.0)
    gaps = [rng.uniform(0.15, 0.6)]

    def coo_eet(k, m):
        u = np.arange(m) / m
        freq = lo + (hi - lo) / (1 + np.exp(-(u - rng.uniform(0.2, 0.5)) * rng.uniform(10, 30)))
        return harmonic_tone(freq * rng.uniform(0.97, 1.03), (1.0, rng.uniform(0.1, 0.5), rng.uniform(0.02, 0.2)),
                             rate, jitter=0.004 * rng.standard_normal(m))

    def quickening(k, d):
        gaps.append(max(0.08, gaps[-1] * accel))
        return gaps[-2]

    return _bout(rng, rate, int(rng.integers(4, 20)), (0.2, 0.45), coo_eet, quickening, ((0.05, 0.2), (0.1, 0.3)))


def possum(rng, rate):
    """A possum's bout: guttural, rasping growls and hisses, low harsh
    pulses in irregular groups."""
    def growl(k, m):
        f0 = rng.uniform(60, 350) * np.exp(0.2 * smooth_noise(m, rate, rng.uniform(0.05, 0.2), rng))
        amps = [rng.uniform(0.3, 1.0) / h ** 0.7 for h in range(1, 16)]
        voiced = harmonic_tone(f0, amps, rate, jitter=0.08 * rng.standard_normal(m))
        hiss = bandpass(rng.standard_normal(m), rng.uniform(300, 1500), 0.45 * rate, rate, 2)
        x = voiced / (voiced.std() + 1e-12) + rng.uniform(0.2, 2.0) * hiss / (hiss.std() + 1e-12)
        return x * (1 + 0.8 * (np.sin(2 * np.pi * rng.uniform(8, 40) * np.arange(m) / rate) > 0))

    return _bout(rng, rate, int(rng.integers(2, 10)), (0.2, 1.2), growl, lambda k, d: rng.uniform(0.05, 1.5),
                 ((0.02, 0.2), (0.1, 0.4)))


def whistler(rng, rate):
    """Another night or dusk bird's whistled series: pure notes of 1-4 kHz
    in a repeated figure (steady, up, down or warbled), quicker than kiwi."""
    base = rng.uniform(1000, 3800)
    figure = rng.uniform(0.7, 1.3, int(rng.integers(1, 5)))
    slide = rng.uniform(-0.3, 0.3, len(figure))
    n = len(figure)

    def note(k, m):
        u = np.arange(m) / m
        f, s = figure[k % n], slide[k % n]
        freq = np.clip(base * f * (1 + s * u) * (1 + 0.02 * np.sin(2 * np.pi * rng.uniform(5, 30) * u)),
                       400, 0.45 * rate)
        return harmonic_tone(freq, (1.0, rng.uniform(0.0, 0.2)), rate)

    def gap(k, d):
        g = rng.uniform(0.03, 0.25)
        return rng.uniform(0.5, 4.0) if k % n == n - 1 else g  # a pause after each figure

    return _bout(rng, rate, int(rng.integers(2, 12)) * n, (0.06, 0.4), note, gap)


def squawk(rng, rate):
    """A harsh bird series: loud, raucous, broadband calls of a few tenths
    of a second, repeated (a parrot or heron at dusk)."""
    f0 = rng.uniform(400, 1500)

    def call(k, m):
        f = f0 * rng.uniform(0.9, 1.1) * np.exp(0.1 * smooth_noise(m, rate, 0.03, rng))
        amps = [rng.uniform(0.4, 1.0) / h for h in range(1, 10)]
        return _harsh(f, amps, rng, rate, m, 0.05 * rng.standard_normal(m), 600, (0.2, 1.0))

    return _bout(rng, rate, int(rng.integers(3, 15)), (0.1, 0.5), call, lambda k, d: rng.uniform(0.2, 2.5),
                 ((0.02, 0.1), (0.1, 0.3)))


def frog(rng, rate):
    """Frog calls: trains of short pulses (a croak or a creak) around a
    carrier of 0.4-3 kHz, repeated at a steady rate."""
    carrier = rng.uniform(400, 3000)
    pulse_hz = rng.uniform(10, 120)

    def croak(k, m):
        t = np.arange(m) / rate
        gate = np.maximum(0, np.sin(2 * np.pi * pulse_hz * t)) ** rng.uniform(1, 6)
        tone = harmonic_tone(np.full(m, carrier * rng.uniform(0.97, 1.03)), (1.0, rng.uniform(0, 0.5)), rate)
        return gate * tone

    return _bout(rng, rate, int(rng.integers(4, 30)), (0.05, 0.6), croak, lambda k, d: rng.uniform(0.15, 1.5),
                 ((0.05, 0.2), (0.1, 0.3)))


def insect(rng, rate):
    """A cricket or weta bout: chirps of rapid pulses on a high carrier,
    or a continuous buzz, over several seconds."""
    carrier = rng.uniform(1500, min(7000, 0.44 * rate))
    d = rng.uniform(3, 20)
    m = int(d * rate)
    t = np.arange(m) / rate
    pulse = rng.uniform(10, 80)
    chirp = rng.uniform(0.5, 4)
    gate = (np.sin(2 * np.pi * pulse * t) > rng.uniform(-0.3, 0.6)).astype(float)
    if rng.uniform() < 0.6:
        gate *= ((t * chirp) % 1.0) < rng.uniform(0.2, 0.7)
    gate = moving_average(gate, rate * 0.002)
    tone = harmonic_tone(carrier * (1 + 0.005 * smooth_noise(m, rate, 0.3, rng)), (1.0,), rate)
    return gate * tone * syllable_envelope(m, rng, (0.05, 0.2), (0.05, 0.2))


def rain_shower(rng, rate):
    """A passing shower on leaves: rain that swells and fades over 5-30 s."""
    m = int(rng.uniform(5, 30) * rate)
    return rain(m, rate, rng) * syllable_envelope(m, rng, (0.1, 0.4), (0.1, 0.4))


def brook(rng, rate):
    """Running water close by for a while (the recorder moved, or a gust
    carried the sound)."""
    m = int(rng.uniform(5, 30) * rate)
    return stream(m, rate, rng) * syllable_envelope(m, rng, (0.1, 0.3), (0.1, 0.3))


def gust(rng, rate):
    """A wind gust in the microphone: a loud low rumble of a few seconds."""
    m = int(rng.uniform(1, 8) * rate)
    body = lowpass(rng.standard_normal(m), rng.uniform(150, 900), rate, order=2)
    body *= np.exp(0.8 * smooth_noise(m, rate, rng.uniform(0.1, 0.6), rng))
    return body / (body.std() + 1e-12) * syllable_envelope(m, rng, (0.1, 0.4), (0.2, 0.5))


def aircraft(rng, rate):
    """An aircraft passing: broadband roar with a harmonic engine hum whose
    pitch slides down (Doppler), swelling and fading over 20-60 s."""
    m = int(rng.uniform(20, 60) * rate)
    u = np.arange(m) / m
    f0 = rng.uniform(60, 250) * (1 + rng.uniform(0.03, 0.12) * np.tanh((0.5 - u) * rng.uniform(4, 12)))
    hum = harmonic_tone(f0, [rng.uniform(0.1, 1.0) / h for h in range(1, 20)], rate)
    roar = lowpass(coloured_noise(m, rate, rng.uniform(0.5, 1.5), rng), rng.uniform(1000, 4000), rate)
    x = rng.uniform(0.1, 1.0) * hum / (hum.std() + 1e-12) + roar / (roar.std() + 1e-12)
    return x * np.exp(-((u - 0.5) / rng.uniform(0.15, 0.3)) ** 2)


def road(rng, rate):
    """A vehicle on a road: tyre noise and engine harmonics rising and
    falling over 5-20 s."""
    m = int(rng.uniform(5, 20) * rate)
    u = np.arange(m) / m
    f0 = rng.uniform(25, 120) * (1 + 0.2 * smooth_noise(m, rate, 1.0, rng) * 0.2)
    engine = harmonic_tone(f0, [1.0 / h for h in range(1, 30)], rate)
    tyres = bandpass(rng.standard_normal(m), 200, rng.uniform(1500, 4000), rate, 2)
    x = rng.uniform(0.2, 1.0) * engine / (engine.std() + 1e-12) + tyres / (tyres.std() + 1e-12)
    return x * np.exp(-((u - 0.5) / rng.uniform(0.15, 0.3)) ** 2)


def voice(rng, rate):
    """People talking: a voiced source of 85-260 Hz through moving vowel
    formants, in syllables of 3-7 per second, in phrases."""
    f0_base = rng.uniform(85, 260)

    def phrase(k, m):
        t = np.arange(m) / rate
        f0 = f0_base * np.exp(0.12 * smooth_noise(m, rate, 0.3, rng))
        phase = 2 * np.pi * np.cumsum(f0) / rate
        f1 = 500 + 250 * smooth_noise(m, rate, 0.15, rng)
        f2 = 1500 + 500 * smooth_noise(m, rate, 0.15, rng)
        x = np.zeros(m)
        for h in range(1, int(min(4000, 0.45 * rate) / f0_base)):
            fh = h * f0
            g = 1 / (1 + ((fh - f1) / 120) ** 2) + 0.5 / (1 + ((fh - f2) / 180) ** 2)
            x += (fh < 0.45 * rate) * g * np.sin(h * phase)
        syl = np.maximum(0, np.sin(2 * np.pi * rng.uniform(3, 7) * t + rng.uniform(0, 6))) ** 0.7
        return x * syl

    return _bout(rng, rate, int(rng.integers(2, 10)), (0.8, 3.5), phrase, lambda k, d: rng.uniform(0.3, 3.0),
                 ((0.02, 0.1), (0.05, 0.2)))


CONFUSERS = {"owl": owl, "morepork": morepork, "rail": rail, "screech": screech, "weka": weka, "possum": possum,
             "whistler": whistler, "squawk": squawk, "frog": frog, "insect": insect, "rain": rain_shower,
             "stream": brook, "wind": gust, "aircraft": aircraft, "road": road, "voice": voice}
BACKGROUNDS = {"wind": wind, "rain": rain, "stream": stream, "insects": insects}
