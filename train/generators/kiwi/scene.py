"""Synthetic night soundscapes with exact ground truth.

render(seed, rate, duration, kind) draws a whole scene from one seed: a
background (coloured noise, and sometimes wind, rain, a stream, an insect
chorus), kiwi calls (male, female or duet; only in "kiwi" scenes; the first
and last may be cut by the file's ends) and confusers (owls, rails, weka,
possums, other birds, frogs, insects, rain, streams, wind gusts, aircraft,
road traffic, voices: night.CONFUSERS), each event through its own distance
filter (the farther, the more high frequencies lost) and reverberation tail
and at its own signal-to-noise ratio, then the recorder: its response
(high-pass, broad peaks and dips, sometimes the band of an 8 or 16 kHz
recorder, handling bumps), gain, DC offset, sometimes clipping, 16-bit
quantisation, mono or stereo. The same seed and arguments always give the
same samples and ground truth.

Ground truth (write() stores it beside the audio as "<audio name>.truth.json",
groundtruth.py):

{
  "schema": "kiwi-soundscape-truth/1", "family": "kiwi",
  "audio": "<audio file name>", "seed": int, "kind": "kiwi"|"confusers"|"quiet",
  "sample_rate": int, "channels": 1|2, "duration": seconds, "format": "wav"|"flac",
  "calls": [{"bird": int, "sex": "male"|"female", "start": s, "end": s,
             "syllables": [[start, end], ...], "snr_db": float,
             "event": index into "events",
             "peak_hz": highest fundamental, "f0_hz": median syllable fundamental}],
  "events": [{"type": "Male"|"Female"|"Duet", "start": s, "end": s, "calls": [indices]}],
  "confusers": [{"kind": a name of night.CONFUSERS, "start": s, "end": s, "snr_db": float}],
  "background": {"layers": {name: level_db}, "insects": bool, "gain_db": float,
                 "dc": float, "clipped": bool,
                 "recorder": {"highpass_hz": Hz, "eq": [[Hz, dB, Q], ...],
                              "band_limit_rate": 8000|16000 (if any), "bumps": int}}
}

Times are seconds from the start of the file. A call's start and end are its
first syllable's start and last syllable's end (dry sound; the reverberation
tail follows), counting only what lies inside the file. In a duet either
bird may lead; the later call starts while the earlier one still sounds.
An event is what a listener would annotate as one kiwi call: one bird, or a
duetting pair, whose calls overlap in time. SNR is the power
of the event's sound while it sounds (kiwi: during syllables) over the
background's power, both within the detector's 150-3625 Hz band.
"""
import numpy as np
from scipy.signal import fftconvolve

from train.generators import groundtruth
from train.generators.kiwi import calls
from train.generators.kiwi import night
from train.generators.kiwi.synth import DETECTOR_BAND, bandpass, highpass, lowpass, moving_average, peaking

RATES = (8000, 16000, 22050, 24000, 32000, 44100, 48000)
SNR_DB = (-10.0, 25.0)
P_MOREPORK = 0.4  # share of kiwi scenes with a morepork calling
SCHEMA = groundtruth.SCHEMA


def _reverb(x, rate, rng):
    """The dry sound plus an exponentially decaying noise tail."""
    rt60 = rng.uniform(0.05, 1.0)
    m = int(rt60 * rate)
    tail = rng.standard_normal(m) * np.exp(-6.9 * np.arange(m) / m)
    tail = lowpass(tail, rng.uniform(2000, 6000), rate, 1)
    tail *= 10 ** (rng.uniform(-18, -4) / 20) / (np.sqrt(np.sum(tail ** 2)) + 1e-12)
    wet = np.convolve(x, tail) if m < 64 else _fftconv(x, tail)
    out = np.concatenate([x, np.zeros(m)]) if m else x.copy()
    out[:len(wet)] += wet[:len(out)]
    return out


def _fftconv(a, b):
    return fftconvolve(a, b)


def _distance(x, rate, rng, snr_db=None):
    """Air absorption and foliage: a low-pass that closes as the source
    gets farther (a quieter event lost more of its high frequencies)."""
    if snr_db is None:
        return lowpass(x, rng.uniform(3000, 9000), rate, 1)
    far = np.clip((15.0 - snr_db) / 25.0, 0.0, 1.0)  # 0 near (+15 dB and up), 1 far (-10 dB)
    cut = np.exp(rng.uniform(np.log(4000), np.log(10000)) * (1 - far) + rng.uniform(np.log(1800), np.log(4500)) * far)
    y = lowpass(x, cut, rate, 1)
    return lowpass(y, 1.5 * cut, rate, 1) if far > 0.5 else y


def _active_power(x, spans, rate):
    """In-band power of x over the sample spans where it sounds."""
    y = bandpass(x, DETECTOR_BAND[0], DETECTOR_BAND[1], rate)
    idx = np.concatenate([np.arange(a, b) for a, b in spans]) if spans else np.arange(len(y))
    return float(np.mean(y[idx] ** 2)) if idx.size else 0.0


def _active_spans(x, rate):
    """Spans where a confuser sounds: its smoothed envelope above 5 % of
    its peak."""
    env = moving_average(np.abs(x), 0.02 * rate)
    on = env > 0.05 * env.max() if env.size and env.max() > 0 else np.zeros(len(x), bool)
    edges = np.flatnonzero(np.diff(np.concatenate([[0], on.astype(int), [0]])))
    return list(zip(edges[::2], edges[1::2]))


def recorder_response(x, rate, rng):
    """The recorder's own colouring of the sound: a high-pass, a few broad
    peaks and dips, sometimes a recorder that sampled at 8 or 16 kHz (its
    anti-alias filter cuts the band), and now and then handling bumps.
    Returns the filtered signal and what was applied."""
    info = {"highpass_hz": round(float(rng.uniform(20, 300)), 1)}
    y = highpass(x, info["highpass_hz"], rate, int(rng.choice([1, 2])))
    eq = []
    for _ in range(int(rng.integers(0, 4))):
        fc = float(np.exp(rng.uniform(np.log(200), np.log(min(6000, 0.4 * rate)))))
        gain_db = float(rng.uniform(-9, 9))
        q = float(rng.uniform(0.4, 2.0))
        y = peaking(y, fc, gain_db, q, rate)
        eq.append([round(fc, 1), round(gain_db, 2), round(q, 2)])
    info["eq"] = eq
    limit = rng.choice([0, 8000, 16000], p=[0.7, 0.15, 0.15])
    if limit and limit < rate:
        y = lowpass(y, 0.45 * limit, rate, 8)
        info["band_limit_rate"] = int(limit)
    bumps = int(rng.poisson(1.0)) if rng.uniform() < 0.3 else 0
    level = np.sqrt(np.mean(y ** 2)) + 1e-12
    for _ in range(bumps):
        m = int(rng.uniform(0.05, 0.4) * rate)
        at = int(rng.integers(0, max(1, len(y) - m)))
        thump = lowpass(rng.standard_normal(m), rng.uniform(80, 600), rate, 2) * np.exp(-np.arange(m) / (0.2 * m))
        thump *= rng.uniform(3, 30) * level / (np.max(np.abs(thump)) + 1e-12)
        y[at:at + m] += thump[:len(y) - at]
    info["bumps"] = bumps
    return y, info


class _Scene:
    def __init__(self, n, rate, rng, clean):
        self.n, self.rate, self.rng = n, rate, rng
        self.events = np.zeros(n)
        self.layers = {}
        if clean:
            self.background = np.zeros(n)
            self.bg_band_power = 1e-4  # nominal floor, so SNRs still set levels
            return
        bg = night.noise_floor(n, rate, rng)
        self.layers["noise"] = 0.0
        for name, p in (("wind", 0.35), ("rain", 0.2), ("stream", 0.2), ("insects", 0.35)):
            if rng.uniform() < p:
                level = rng.uniform(-12, 6)
                bg += 10 ** (level / 20) * night.BACKGROUNDS[name](n, rate, rng)
                self.layers[name] = round(level, 2)
        self.background = bg
        self.bg_band = bandpass(bg, DETECTOR_BAND[0], DETECTOR_BAND[1], rate)
        self.bg_band_power = None

    def background_power(self, a, b):
        if self.bg_band_power is not None:
            return self.bg_band_power
        seg = self.bg_band[max(0, a):min(self.n, b)]
        return float(np.mean(seg ** 2)) if seg.size else float(np.mean(self.bg_band ** 2))

    def add(self, x, spans, at, snr_db):
        """Mix event x (dry; spans where it sounds) at sample `at` so that
        its in-band power during spans is snr_db over the background's."""
        x = _distance(x, self.rate, self.rng, snr_db)
        p = _active_power(x, spans, self.rate)
        length = spans[-1][1] - spans[0][0] if spans else len(x)
        bg = self.background_power(at, at + length)
        gain = np.sqrt(bg * 10 ** (snr_db / 10) / p) if p > 0 else 0.0
        y = _reverb(gain * x, self.rate, self.rng)
        # An event may begin before the recording does or outlast it.
        a, end = max(0, at), min(self.n, at + len(y))
        if end > a:
            self.events[a:end] += y[a - at:end - at]


def _kiwi_event(scene, rng, rate, birds, kind):
    """One kiwi event: list of (sex, bird, signal, spans, offset in samples,
    pitch summary). In a duet either bird may lead; the mate joins anywhere
    from the same moment to well into the leader's call, so the two calls
    always overlap, and the leader changes its rhythm (its gaps grow or
    shrink) from the mate's onset on."""
    sexes = {"Male": ["male"], "Female": ["female"], "Duet": ["male", "female"]}[kind]
    if kind == "Duet" and rng.uniform() < 0.5:
        sexes = sexes[::-1]
    parts = []
    join = None
    for k, sex in enumerate(sexes):
        bird = int(rng.integers(len(birds[sex])))
        voice = birds[sex][bird]
        make = calls.male_call if sex == "male" else calls.female_call
        if kind == "Duet" and k == 0:
            n = calls.syllable_count(rng)
            length = n * (voice["syl"] + voice["gap"])
            join = rng.uniform(0, 0.6) * length if rng.uniform() < 0.85 else rng.uniform(0, 1.5)
            sig, spans, info = make(voice, rng, rate, n=n, change_at=join, change=rng.uniform(0.6, 1.5))
            parts.append([sex, bird, sig, spans, 0, info])
        else:
            sig, spans, info = make(voice, rng, rate)
            parts.append([sex, bird, sig, spans, int(join * rate) if join is not None else 0, info])
    if kind == "Duet" and parts[1][4] >= len(parts[0][2]):
        parts[1][4] = max(0, len(parts[0][2]) - int(rate))  # the mate joins before the leader stops
    return parts


def render(seed, rate, duration, kind="kiwi", channels=1, clean=False):
    """(int16 samples [n, channels], ground truth dict) of one scene."""
    if rate not in RATES and rate not in (11025, 96000):
        raise ValueError(f"unsupported rate {rate}")
    rng = np.random.default_rng(seed)
    n = int(duration * rate)
    scene = _Scene(n, rate, rng, clean)
    # A few birds of each sex live around the recorder; each keeps its voice.
    birds = {"male": [calls.male_voice(rng) for _ in range(3)],
             "female": [calls.female_voice(rng) for _ in range(3)]}
    call_list, events, confusers = [], [], []

    if kind == "kiwi":
        # The first call may have begun before the recording and the last
        # may run past its end: such calls keep the syllables inside.
        t = rng.uniform(-15, 20)
        while True:
            etype = rng.choice(["Male", "Female", "Duet"], p=[0.4, 0.3, 0.3])
            parts = _kiwi_event(scene, rng, rate, birds, etype)
            length = max(p[4] + len(p[2]) for p in parts)
            at = int(t * rate)
            if at + int(2.0 * rate) > n:
                break
            snr = rng.uniform(SNR_DB[0], SNR_DB[1])
            idx = []
            for sex, bird, sig, spans, offset, info in parts:
                own = float(np.clip(snr + rng.uniform(-4, 4), *SNR_DB)) if etype == "Duet" else snr
                inside = [(at + offset + a, at + offset + b) for a, b in spans
                          if at + offset + b > 0 and at + offset + a < n]
                if not inside:
                    continue
                scene.add(sig, spans, at + offset, own)
                syl = [[round(max(0, a) / rate, 4), round(min(n, b) / rate, 4)] for a, b in inside]
                idx.append(len(call_list))
                call_list.append({"bird": bird if sex == "male" else bird + 3, "sex": sex,
                              "start": syl[0][0], "end": syl[-1][1], "syllables": syl,
                              "snr_db": round(own, 2), "event": len(events),
                              "peak_hz": info["peak_hz"], "f0_hz": info["f0_hz"]})
            if idx:
                sexes = {call_list[i]["sex"] for i in idx}
                etype = "Duet" if len(sexes) == 2 else ("Male" if "male" in sexes else "Female")
                events.append({"type": etype, "start": min(call_list[i]["start"] for i in idx),
                               "end": max(call_list[i]["end"] for i in idx), "calls": idx})
            t = (at + length) / rate + rng.uniform(5, 60)

    if kind in ("kiwi", "confusers"):
        per_minute = 1.5 if kind == "kiwi" else 2.5
        draws = [str(rng.choice(list(night.CONFUSERS))) for _ in range(rng.poisson(per_minute * duration / 60))]
        # Moreporks call beside kiwi on many nights, often right next to a call.
        if kind == "kiwi" and rng.uniform() < P_MOREPORK:
            draws.append("morepork")
        for ckind in draws:
            sig = night.CONFUSERS[ckind](rng, rate)
            if len(sig) >= n:
                sig = sig[:int(rng.uniform(0.3, 0.9) * n)]  # a long series heard only in part
            at = int(rng.integers(0, n - len(sig)))
            snr = rng.uniform(-5, 25)
            spans = _active_spans(sig, rate)
            scene.add(sig, spans, at, snr)
            sounding = np.flatnonzero(sig)  # the whole extent, quiet fringes included
            if sounding.size == 0:  # a confuser drawn silent adds nothing to the truth
                continue
            confusers.append({"kind": ckind, "start": round((at + sounding[0]) / rate, 4),
                              "end": round((at + sounding[-1] + 1) / rate, 4), "snr_db": round(snr, 2)})

    mix = scene.background + scene.events
    response = {}
    if not clean:
        mix, response = recorder_response(mix, rate, rng)
    # The recorder: a level that puts the background between -55 and -25 dBFS
    # RMS, DC offset, and now and then a gain high enough to clip.
    ref = np.sqrt(scene.bg_band_power if clean else np.mean(scene.background ** 2)) + 1e-12
    gain_db = rng.uniform(-55, -25) - 20 * np.log10(ref)
    clipped = bool(rng.uniform() < 0.08)
    if clipped:
        peak = np.max(np.abs(mix)) + 1e-12
        gain_db = 20 * np.log10(rng.uniform(1.3, 3.0) / peak)
    dc = float(rng.uniform(-0.01, 0.01)) if rng.uniform() < 0.5 else 0.0
    out = mix * 10 ** (gain_db / 20) + dc
    if channels == 2:
        delay = int(rng.integers(0, 20))
        second = np.concatenate([np.zeros(delay), out[:n - delay]]) * rng.uniform(0.7, 1.0)
        second += 10 ** (rng.uniform(-70, -50) / 20) * rng.standard_normal(n)
        out = np.stack([out, second], axis=1)
    else:
        out = out[:, None]
    pcm = np.clip(np.round(out * 32768.0), -32768, 32767).astype(np.int16)

    truth = {
        "schema": SCHEMA, "family": "kiwi", "seed": int(seed), "kind": kind, "sample_rate": int(rate),
        "channels": int(channels), "duration": n / rate,
        "calls": call_list, "events": events, "confusers": confusers,
        "background": {"layers": scene.layers, "insects": "insects" in scene.layers,
                       "gain_db": round(float(gain_db), 2), "dc": round(dc, 5), "clipped": clipped,
                       "recorder": response},
    }
    return pcm, truth


def write(path, pcm, truth):
    """Write the 16-bit samples (WAV or FLAC by the path's extension) and
    their ground truth beside them; returns the audio's path."""
    return groundtruth.write(path, pcm, truth)
