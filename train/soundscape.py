"""Synthetic night soundscapes with exact ground truth.

render(seed, rate, duration, kind) draws a whole scene from one seed: a
background (coloured noise, and sometimes wind, rain, a stream, an insect
chorus), kiwi calls (male, female or duet; only in "kiwi" scenes) and
confusers (owl hoots, rail whistles, mammal screeches), each event through
its own distance filter and reverberation tail and at its own
signal-to-noise ratio, then the recorder: gain, DC offset, sometimes
clipping, 16-bit quantisation, mono or stereo. The same seed and arguments
always give the same samples and ground truth.

Ground truth (write() stores it beside the audio as "<audio name>.truth.json"):

{
  "schema": "kiwi-soundscape-truth/1",
  "audio": "<audio file name>", "seed": int, "kind": "kiwi"|"confusers"|"quiet",
  "sample_rate": int, "channels": 1|2, "duration": seconds, "format": "wav"|"flac",
  "calls": [{"bird": int, "sex": "male"|"female", "start": s, "end": s,
             "syllables": [[start, end], ...], "snr_db": float,
             "event": index into "events"}],
  "events": [{"type": "Male"|"Female"|"Duet", "start": s, "end": s, "calls": [indices]}],
  "confusers": [{"kind": "owl"|"rail"|"screech", "start": s, "end": s, "snr_db": float}],
  "background": {"layers": {name: level_db}, "insects": bool, "gain_db": float,
                 "dc": float, "clipped": bool}
}

Times are seconds from the start of the file. A call's start and end are its
first syllable's start and last syllable's end (dry sound; the reverberation
tail follows). An event is what a listener would annotate as one kiwi call:
one bird, or a duetting pair, whose calls overlap in time. SNR is the power
of the event's sound while it sounds (kiwi: during syllables) over the
background's power, both within the detector's 150-3625 Hz band.
"""
import json
import pathlib

import numpy as np
import soundfile

from train import kiwi
from train import night
from train.synth import DETECTOR_BAND, bandpass, lowpass, moving_average

RATES = (8000, 16000, 22050, 24000, 32000, 44100, 48000)
SCHEMA = "kiwi-soundscape-truth/1"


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
    from scipy.signal import fftconvolve
    return fftconvolve(a, b)


def _distance(x, rate, rng):
    """Air absorption and foliage: a gentle low-pass."""
    return lowpass(x, rng.uniform(3000, 9000), rate, 1)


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
        x = _distance(x, self.rate, self.rng)
        p = _active_power(x, spans, self.rate)
        length = spans[-1][1] - spans[0][0] if spans else len(x)
        bg = self.background_power(at, at + length)
        gain = np.sqrt(bg * 10 ** (snr_db / 10) / p) if p > 0 else 0.0
        y = _reverb(gain * x, self.rate, self.rng)
        end = min(self.n, at + len(y))
        self.events[at:end] += y[:end - at]


def _kiwi_event(scene, rng, rate, birds, kind):
    """One kiwi event: list of (sex, bird, signal, spans, offset in samples)."""
    parts = []
    sexes = {"Male": ["male"], "Female": ["female"], "Duet": ["male", "female"]}[kind]
    for sex in sexes:
        bird = int(rng.integers(len(birds[sex])))
        voice = birds[sex][bird]
        make = kiwi.male_call if sex == "male" else kiwi.female_call
        sig, spans = make(voice, rng, rate)
        parts.append([sex, bird, sig, spans, 0])
    if kind == "Duet":
        # The second bird joins or leads by a few seconds, in its own rhythm.
        shift = int(rng.uniform(-4, 4) * rate)
        parts[1][4] = max(0, shift)
        parts[0][4] = max(0, -shift)
    return parts


def render(seed, rate, duration, kind="kiwi", channels=1, clean=False):
    """(int16 samples [n, channels], ground truth dict) of one scene."""
    if rate not in RATES and rate not in (11025, 96000):
        raise ValueError(f"unsupported rate {rate}")
    rng = np.random.default_rng(seed)
    n = int(duration * rate)
    scene = _Scene(n, rate, rng, clean)
    # A few birds of each sex live around the recorder; each keeps its voice.
    birds = {"male": [kiwi.male_voice(rng) for _ in range(3)],
             "female": [kiwi.female_voice(rng) for _ in range(3)]}
    calls, events, confusers = [], [], []

    if kind == "kiwi":
        t = rng.uniform(0, 20)
        while True:
            etype = rng.choice(["Male", "Female", "Duet"], p=[0.4, 0.3, 0.3])
            parts = _kiwi_event(scene, rng, rate, birds, etype)
            length = max(p[4] + len(p[2]) for p in parts)
            at = int(t * rate)
            if at + length + int(1.0 * rate) > n:
                break
            snr = rng.uniform(-5, 25)
            idx = []
            for sex, bird, sig, spans, offset in parts:
                own = float(np.clip(snr + rng.uniform(-4, 4), -5, 25)) if etype == "Duet" else snr
                scene.add(sig, spans, at + offset, own)
                syl = [[round((at + offset + a) / rate, 4), round((at + offset + b) / rate, 4)] for a, b in spans]
                idx.append(len(calls))
                calls.append({"bird": bird if sex == "male" else bird + 3, "sex": sex,
                              "start": syl[0][0], "end": syl[-1][1], "syllables": syl,
                              "snr_db": round(own, 2), "event": len(events)})
            events.append({"type": str(etype), "start": min(calls[i]["start"] for i in idx),
                           "end": max(calls[i]["end"] for i in idx), "calls": idx})
            t = (at + length) / rate + rng.uniform(20, 60)

    if kind in ("kiwi", "confusers"):
        per_minute = 1.5 if kind == "kiwi" else 2.5
        for _ in range(rng.poisson(per_minute * duration / 60)):
            ckind = str(rng.choice(list(night.CONFUSERS)))
            sig = night.CONFUSERS[ckind](rng, rate)
            if len(sig) >= n:
                continue
            at = int(rng.integers(0, n - len(sig)))
            snr = rng.uniform(0, 25)
            spans = _active_spans(sig, rate)
            scene.add(sig, spans, at, snr)
            sounding = np.flatnonzero(sig)  # the whole extent, quiet fringes included
            confusers.append({"kind": ckind, "start": round((at + sounding[0]) / rate, 4),
                              "end": round((at + sounding[-1] + 1) / rate, 4), "snr_db": round(snr, 2)})

    mix = scene.background + scene.events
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
        "schema": SCHEMA, "seed": int(seed), "kind": kind, "sample_rate": int(rate),
        "channels": int(channels), "duration": n / rate,
        "calls": calls, "events": events, "confusers": confusers,
        "background": {"layers": scene.layers, "insects": "insects" in scene.layers,
                       "gain_db": round(float(gain_db), 2), "dc": round(dc, 5), "clipped": clipped},
    }
    return pcm, truth


def write(path, pcm, truth):
    """Write the audio (WAV or FLAC by the path's extension, 16-bit) and its
    ground truth beside it."""
    path = pathlib.Path(path)
    fmt = path.suffix.lower().lstrip(".")
    truth = dict(truth, audio=path.name, format=fmt)
    soundfile.write(str(path), pcm, truth["sample_rate"], subtype="PCM_16",
                    format="WAV" if fmt == "wav" else "FLAC")
    with open(truth_path(path), "w") as f:
        json.dump(truth, f, indent=1)
    return truth


def truth_path(audio_path):
    audio_path = pathlib.Path(audio_path)
    return audio_path.with_name(audio_path.name + ".truth.json")


def read_truth(audio_path):
    with open(truth_path(audio_path)) as f:
        return json.load(f)
