"""Scenes of the contour family: night recordings with exact ground truth,
for evaluation only (nothing rendered here is ever used in training).

    render(seed, rate, duration, kind) -> (samples float32 [n] or [n, 2], truth)
    render_single(seed, rate, duration, sex, snr_db, peak_hz=None, f0_hz=None)
    write(path, samples, truth) -> path of the audio written (WAV or FLAC by its suffix)

kind is "kiwi" (kiwi calls, with confusers now and then), "confusers"
(kiwi-free: confusers over the background) or "quiet" (background only).
The same seed and arguments always give the same samples and truth.

A scene is a background (pink floor and some of stream, rain, wind, insect
chorus), events placed on it (kiwi calls: single birds and duets in either
order; confusers), each through its own propagation path (the farther, the
lower its SNR, the more high frequencies lost and the more reverberant),
then the recorder (high-pass, sometimes a band limit of an 8 or 16 kHz
recorder, a random EQ curve, gain, sometimes clipping, DC offset, handling
bumps, mono or stereo).

Ground truth follows the schema "kiwi-soundscape-truth/1" with "family":
"contour"; each call also has "species", "peak_hz" (the highest value of its
syllables' fundamental) and "f0_hz" (the median syllable fundamental). SNR
is the power of an event's sound while it sounds (kiwi: during its
syllables, before reverberation) over the background's power over the
event's extent, both in the 150-3625 Hz band.
"""
import numpy as np
import scipy.fft
from scipy.signal import fftconvolve

from train.generators import groundtruth
from train.generators.contour import ambience, calls, dsp

SCHEMA = groundtruth.SCHEMA
FAMILY = "contour"
RATES = (16000, 22050, 24000, 32000, 44100, 48000)
KINDS = ("kiwi", "confusers", "quiet")


def write(path, samples, truth):
    """The float samples as 16-bit WAV or FLAC (by the path's extension) and
    their ground truth beside them; returns the audio's path."""
    return groundtruth.write(path, np.asarray(samples, np.float32), truth)


def _impulse_response(rng, rate, rt60, wet_db):
    """Room of trees: a few early reflections and a noise tail whose high
    band dies twice as fast as its low band; energy wet_db below the
    direct sound."""
    m = max(8, int(rt60 * rate))
    t = np.arange(m) / rate
    low = dsp.sos_filter(rng.standard_normal(m), rate, "lowpass", 1500.0, order=2)
    high = rng.standard_normal(m) - low
    tail = low * np.exp(-6.9 * t / rt60) + high * np.exp(-13.8 * t / rt60)
    for _ in range(int(rng.integers(2, 6))):
        tail[int(rng.uniform(0.005, 0.05) * rate) % m] += rng.uniform(0.3, 1.0) * rng.choice([-1, 1])
    tail *= 10 ** (wet_db / 20) / (np.sqrt(np.sum(tail ** 2)) + 1e-20)
    return tail


def _propagate(x, rate, rng, distance):
    """The dry sound as heard at the recorder from a relative distance in
    [0, 1]: high frequencies lost (air and foliage), a reverberant tail.
    Returns (direct sound, reverberant sound): the tail follows, longer."""
    cutoff = float(np.exp(np.interp(distance, [0, 1], np.log([12000.0, 2200.0]))) * rng.uniform(0.8, 1.25))
    direct = dsp.sos_filter(x, rate, "lowpass", cutoff, order=2)
    rt60 = rng.uniform(0.2, 0.6) + 1.0 * distance * rng.uniform(0.5, 1.0)
    wet_db = -20 + 16 * distance + rng.uniform(-3, 3)
    ir = _impulse_response(rng, rate, rt60, wet_db)
    wet = fftconvolve(direct, ir)
    return direct, wet


def _distance_of(snr_db, rng):
    return float(np.clip((25 - snr_db) / 35 + rng.normal(0, 0.08), 0, 1))


# ------------------------------------------------------------------ scenes

class _Mix:
    """Background plus events, the events kept apart for the SNR."""

    def __init__(self, background, rate):
        self.rate = rate
        self.n = len(background)
        self.background = background
        self.band = dsp.band(background, rate)
        self.events = np.zeros(self.n)
        self.direct = []  # (sample, direct sound as mixed) of every event added

    def background_power(self, a, b):
        seg = self.band[max(0, a):min(self.n, b)]
        return float(np.mean(seg ** 2)) if seg.size else float(np.mean(self.band ** 2))

    def add(self, x, spans, at, snr_db, rng, reverb=True):
        """Mix event x at sample at, its in-band power during spans
        (sample spans of x) snr_db over the background's over its extent."""
        distance = _distance_of(snr_db, rng)
        if reverb:
            direct, wet = _propagate(x, self.rate, rng, distance)
        else:
            direct, wet = x, np.zeros(0)
        inband = dsp.band(direct, self.rate)
        mask = dsp.spans_mask(len(direct), spans)
        p = float(np.mean(inband[mask] ** 2)) if mask.any() else 0.0
        extent = (spans[0][0], spans[-1][1]) if spans else (0, len(x))
        bg = self.background_power(at + extent[0], at + extent[1])
        gain = np.sqrt(bg * 10 ** (snr_db / 10) / p) if p > 0 else 0.0
        y = gain * direct
        self.direct.append((at, y.copy()))
        if len(wet):  # the tail is longer than the direct sound
            y = gain * wet
            y[:len(direct)] += gain * direct
        end = min(self.n, at + len(y))
        if end > at:
            self.events[at:end] += y[:end - at]
        return distance


def _background(n, rate, rng):
    bg = ambience.floor(n, rate, rng)
    layers = {"floor": 0.0}
    for name, p in (("stream", 0.25), ("rain", 0.2), ("wind", 0.35), ("chorus", 0.3)):
        if rng.uniform() < p:
            level = float(rng.uniform(-12, 6))
            bg = bg + 10 ** (level / 20) * ambience.BACKGROUNDS[name](n, rate, rng)
            layers[name] = round(level, 2)
    return bg, layers


def _recorder(x, rate, rng, background_rms, channels):
    """The recorder's chain on the mixed scene; returns (samples, facts)."""
    facts = {}
    hp = float(rng.uniform(40, 250))
    y = dsp.sos_filter(x, rate, "highpass", hp, order=2)
    facts["highpass_hz"] = round(hp, 1)
    limit = None
    u = rng.uniform()
    if u < 0.1 and rate > 8000:
        limit = 3900.0
    elif u < 0.35 and rate > 16000:
        limit = 7600.0
    if limit:
        y = dsp.sos_filter(y, rate, "lowpass", limit, order=8)
    facts["band_limit_hz"] = limit
    # A smooth random EQ curve over log frequency, +-6 dB at most.
    m = dsp.fast_length(len(y))
    spec = scipy.fft.rfft(y, m)
    f = scipy.fft.rfftfreq(m, 1.0 / rate)
    lf = np.log2(np.clip(f, 50.0, None) / 50.0)
    lf = lf / (lf[-1] + 1e-9)
    curve = np.interp(lf, np.linspace(0, 1, 64), np.clip(3.0 * dsp.gp_curve(rng, 64, 0.15, 32), -6, 6))
    y = scipy.fft.irfft(spec * 10 ** (curve / 20), m)[:len(y)]
    n = len(y)
    # Handling bumps: low thuds.
    bumps = int(rng.poisson(0.5)) if rng.uniform() < 0.2 else 0
    for _ in range(bumps):
        at = int(rng.integers(0, max(1, n - rate)))
        m = int(rng.uniform(0.1, 0.5) * rate)
        tt = np.arange(min(m, n - at)) / rate
        y[at:at + len(tt)] += rng.uniform(3, 30) * background_rms * np.sin(
            2 * np.pi * rng.uniform(8, 40) * tt) * np.exp(-tt / rng.uniform(0.03, 0.15))
    facts["bumps"] = bumps
    gain_db = float(rng.uniform(-58, -28) - 20 * np.log10(background_rms + 1e-20))
    clipped = bool(rng.uniform() < 0.08)
    if clipped:
        gain_db = float(20 * np.log10(rng.uniform(1.3, 3.0) / (np.max(np.abs(y)) + 1e-20)))
    dc = float(rng.uniform(-0.01, 0.01)) if rng.uniform() < 0.5 else 0.0
    y = y * 10 ** (gain_db / 20) + dc
    if channels == 2:
        delay = int(rng.integers(0, 24))
        other = np.concatenate([np.zeros(delay), y[:n - delay]]) * rng.uniform(0.6, 1.0)
        other = other + 10 ** (rng.uniform(-75, -55) / 20) * rng.standard_normal(n)
        y = np.stack([y, other], axis=1)
    top = 32767 / 32768
    facts.update(gain_db=round(gain_db, 2), dc=round(dc, 5), clipped=clipped)
    return np.clip(y, -1.0, top).astype(np.float32), facts


def _kiwi_event(rng, rate, birds, etype):
    """Plans of one event: list of (bird index, plan, offset s)."""
    def plan_of(sex):
        idx = int(rng.integers(len(birds[sex])))
        species, pitch = birds[sex][idx]
        jitter = float(rng.uniform(0.95, 1.05))
        if sex == "male":
            return idx, calls.male_plan(rng, species, peak_hz=pitch * jitter)
        return idx + len(birds["male"]), calls.female_plan(rng, species, f0_hz=pitch * jitter)

    if etype == "Male":
        return [(*plan_of("male"), 0.0)]
    if etype == "Female":
        return [(*plan_of("female"), 0.0)]
    first_sex = "female" if rng.uniform() < 0.5 else "male"
    second_sex = "male" if first_sex == "female" else "female"
    b1, p1 = plan_of(first_sex)
    b2, p2 = plan_of(second_sex)
    offset = float(rng.uniform(0.0, 0.8) * p1.duration)
    # After the mate joins, the first bird changes its inter-note interval.
    p1 = calls.retime_after(p1, offset, float(rng.choice([rng.uniform(0.65, 0.9), rng.uniform(1.1, 1.5)])))
    return [(b1, p1, 0.0), (b2, p2, offset)]


def _scene_birds(rng):
    """A few birds around the recorder, each with its species and pitch."""
    birds = {"male": [], "female": []}
    for sex, table, key in (("male", calls.MALE, "peak"), ("female", calls.FEMALE, "f0")):
        for _ in range(2):
            species = str(rng.choice(calls.SPECIES))
            lo, hi = table[species][key]
            birds[sex].append((species, float(np.exp(rng.uniform(np.log(lo), np.log(hi))))))
    return birds


def _event_snr(rng):
    return float(rng.uniform(-10, -5)) if rng.uniform() < 0.1 else float(rng.uniform(-5, 25))


def render(seed, rate, duration, kind="kiwi", channels=1, keep=None):
    """(float32 samples [n] (mono) or [n, 2], ground truth) of one scene.
    A dict given as keep receives the scene before the recorder:
    "background" and "direct", per kiwi call in truth order the (start
    sample, direct sound) it was mixed with."""
    if kind not in KINDS:
        raise ValueError(f"unknown scene kind {kind!r}")
    rng = np.random.default_rng([seed, 0xC0])
    n = int(duration * rate)
    background, layers = _background(n, rate, rng)
    mix = _Mix(background, rate)
    birds = _scene_birds(rng)
    call_list, events, confusers = [], [], []

    if kind == "kiwi":
        t = float(rng.uniform(0, 15))
        while True:
            etype = str(rng.choice(["Male", "Female", "Duet"], p=[0.4, 0.3, 0.3]))
            parts = _kiwi_event(rng, rate, birds, etype)
            length = max(off + p.duration for _, p, off in parts)
            if t + length + 1.0 > duration:
                break
            snr = _event_snr(rng)
            idx = []
            for bird, plan, off in parts:
                own = float(np.clip(snr + rng.uniform(-4, 4), -10, 25)) if etype == "Duet" else snr
                x, spans = calls.render(plan, rate)
                at = int(round((t + off) * rate))
                mix.add(x, spans, at, own, rng)
                syl = [[round((at + a) / rate, 4), round((at + b) / rate, 4)] for a, b in spans]
                idx.append(len(call_list))
                call_list.append({"bird": bird, "sex": plan.sex, "species": plan.species,
                                  "start": syl[0][0], "end": syl[-1][1], "syllables": syl,
                                  "snr_db": round(own, 2), "event": len(events),
                                  "peak_hz": round(plan.peak_hz, 1), "f0_hz": round(plan.f0_hz, 1), "contour": plan.params["shape"],
                                  "syllable_s": round(plan.params["syllable_s"], 3)})
            events.append({"type": etype, "start": min(call_list[i]["start"] for i in idx),
                           "end": max(call_list[i]["end"] for i in idx), "calls": idx})
            t = t + length + float(rng.uniform(15, 60))

    if kind in ("kiwi", "confusers"):
        per_minute = 1.5 if kind == "kiwi" else 3.0
        count = int(rng.poisson(per_minute * duration / 60))
        if kind == "confusers":
            count = max(1, count)
        names = list(ambience.CONFUSERS)
        for _ in range(count):
            ckind = str(rng.choice(names))
            sig = ambience.CONFUSERS[ckind](rng, rate)
            if len(sig) >= n - 1:
                continue
            at = int(rng.integers(0, n - len(sig)))
            snr = float(rng.uniform(0, 25))
            env = np.abs(sig)
            on = np.flatnonzero(env > 0.05 * env.max()) if env.max() > 0 else np.zeros(0, int)
            if on.size == 0:
                continue
            spans = _sounding_spans(sig, rate)
            mix.add(sig, spans, at, snr, rng)
            confusers.append({"kind": ckind, "start": round((at + on[0]) / rate, 4),
                              "end": round((at + on[-1] + 1) / rate, 4), "snr_db": round(snr, 2)})

    if keep is not None:
        keep["background"] = mix.background
        keep["direct"] = mix.direct[:len(call_list)]
    x = mix.background + mix.events
    samples, facts = _recorder(x, rate, rng, float(np.sqrt(np.mean(background ** 2))), channels)
    truth = {
        "schema": SCHEMA, "family": FAMILY, "seed": int(seed), "kind": kind, "sample_rate": int(rate),
        "channels": int(channels), "duration": n / rate,
        "calls": call_list, "events": events, "confusers": confusers,
        "background": dict(layers=layers, insects="chorus" in layers, **facts),
    }
    return (samples[:, 0] if channels == 1 and samples.ndim == 2 else samples), truth


def _sounding_spans(sig, rate):
    """Spans where a confuser sounds: its envelope (20 ms mean) above 5 %
    of its peak."""
    env = dsp.moving_average(np.abs(sig), 0.02 * rate)
    on = env > 0.05 * env.max()
    edges = np.flatnonzero(np.diff(np.concatenate([[0], on.astype(np.int8), [0]])))
    return list(zip(edges[::2], edges[1::2]))


def render_single(seed, rate, duration, sex, snr_db, peak_hz=None, f0_hz=None, syllables=None):
    """One call of the given sex in pink noise at exactly snr_db: males
    with their highest fundamental at peak_hz (else drawn), females with
    their median fundamental at f0_hz (else drawn). No reverberation, no
    recorder colouring: the sweep isolates pitch and level."""
    if sex not in ("male", "female"):
        raise ValueError(f"unknown sex {sex!r}")
    rng = np.random.default_rng([seed, 0x51])
    n = int(duration * rate)
    mix = _Mix(dsp.pink_noise(n, rng), rate)
    count = syllables or int(rng.integers(16, 25))
    while True:
        plan = (calls.male_plan(rng, peak_hz=peak_hz, count=count) if sex == "male"
                else calls.female_plan(rng, f0_hz=f0_hz, count=count))
        if plan.duration + 4.0 <= duration or count <= 4:
            break
        count -= 2
    x, spans = calls.render(plan, rate)
    start = float(rng.uniform(2.0, max(2.0, duration - plan.duration - 2.0)))
    at = int(round(start * rate))
    mix.add(x, spans, at, float(snr_db), rng, reverb=False)
    syl = [[round((at + a) / rate, 4), round((at + b) / rate, 4)] for a, b in spans]
    gain = 10 ** (-40 / 20)
    samples = np.clip((mix.background + mix.events) * gain, -1.0, 32767 / 32768).astype(np.float32)
    call = {"bird": 0, "sex": sex, "species": plan.species, "start": syl[0][0], "end": syl[-1][1],
            "syllables": syl, "snr_db": round(float(snr_db), 2), "event": 0,
            "peak_hz": round(plan.peak_hz, 1), "f0_hz": round(plan.f0_hz, 1), "contour": plan.params["shape"],
                                  "syllable_s": round(plan.params["syllable_s"], 3)}
    truth = {
        "schema": SCHEMA, "family": FAMILY, "seed": int(seed), "kind": "kiwi", "sample_rate": int(rate),
        "channels": 1, "duration": n / rate, "single": True,
        "calls": [call],
        "events": [{"type": "Male" if sex == "male" else "Female", "start": call["start"],
                    "end": call["end"], "calls": [0]}],
        "confusers": [],
        "background": {"layers": {"pink": 0.0}, "insects": False, "gain_db": -40.0, "dc": 0.0, "clipped": False},
    }
    return samples, truth
