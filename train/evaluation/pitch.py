"""Recall by pitch on single calls of the kiwi family's voices, scored
through the Python replica of vorn's chain (train/pitch_sweep.py prints it)."""
import numpy as np

from train.data import truth as truthmod
from train.data.corpus import Item
from train.evaluation import scoring
from train.generators.kiwi import calls
from train.generators.kiwi.synth import band_power, coloured_noise
from train.replica import features

MALE_BANDS = [(1000 + 250 * i, 1250 + 250 * i) for i in range(12)]
FEMALE_BANDS = [(80, 120), (120, 180), (180, 260), (260, 360), (360, 480), (480, 600)]
RATE = 16000


def single_call(seed, sex, pitch, snr_db, rate=RATE, duration=45.0):
    """(float samples, Truth) of one call of the given sex whose peak
    frequency (male) or fundamental (female) is `pitch`, 4 s into pink
    noise, at snr_db in the detector's band."""
    rng = np.random.default_rng(seed)
    if sex == "male":
        voice = calls.male_voice(rng)
        voice["peak"] = float(pitch)
        if pitch > calls.VISIBLE_HZ:
            voice["contour"] = voice["contour"] if voice["contour"] != "flat" else "arched"
            voice["sweep"] = max(voice["sweep"], 1 - calls.VISIBLE_HZ / pitch + 0.05)
        sig, spans, _ = calls.male_call(voice, rng, rate, n=20)
    else:
        voice = calls.female_voice(rng, style="low")  # the sweep is over the low voices' fundamental
        voice["f0"] = float(pitch)
        sig, spans, _ = calls.female_call(voice, rng, rate, n=20)
    n = int(duration * rate)
    at = int(4 * rate)
    sig = sig[:n - at]
    spans = [(a, min(b, n - at)) for a, b in spans if a < n - at]
    bg = coloured_noise(n, rate, 1.0, rng)
    on = np.concatenate([sig[a:b] for a, b in spans])
    gain = np.sqrt(band_power(bg, rate) * 10 ** (snr_db / 10) / band_power(on, rate))
    x = bg.copy()
    x[at:at + len(sig)] += gain * sig
    x *= 10 ** (-35 / 20) / np.sqrt(np.mean(bg ** 2))
    x = np.clip(np.round(x * 32768), -32768, 32767) / 32768
    syl = [((at + a) / rate, (at + b) / rate) for a, b in spans]
    t = truthmod.Truth(duration=n / rate)
    getattr(t, sex).extend(syl)
    t.events = [(syl[0][0], syl[-1][1], "Male" if sex == "male" else "Female")]
    return x.astype(np.float32), t


def sweep(net, head, rules, sex, bands, per_band, snr_db, seed=77):
    rows = []
    for k, (lo, hi) in enumerate(bands):
        found = right = 0
        for i in range(per_band):
            pitch = lo + (hi - lo) * (i + 0.5) / per_band
            x, t = single_call(seed * 100_000 + k * 1000 + i, sex, pitch, snr_db)
            m, starts = features.file_features(x, RATE)
            item = Item("", m, starts, truthmod.window_labels(t, len(starts)), t)
            pred = scoring.predict(net, head, rules, item)
            s, e, kind = t.events[0]
            hits = [p for p in pred if p[0] < e and s < p[1]]
            found += bool(hits)
            right += any(p[2] == kind for p in hits)
        rows.append((lo, hi, found / per_band, right / per_band))
    return rows
