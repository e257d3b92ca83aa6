"""Corpora of recordings: rendering synthetic sets to disk, and loading any
folder of recordings (synthetic, or reviewed field recordings with
annotation files) as feature matrices with window labels."""
import multiprocessing
import pathlib
from dataclasses import dataclass

import numpy as np
import soundfile

from train.data import annotations
from train.data import realbank
from train.data import truth as truthmod
from train.generators import families
from train.generators import groundtruth
from train.replica import features

# Each set draws its seeds from its own range, so no two sets share a scene.
SET_SEEDS = {"train": 1_000_000, "head": 2_000_000, "val": 3_000_000, "test": 4_000_000,
             "smoke": 9_000_000}
AUDIO_SUFFIXES = (".wav", ".flac")
KIWI = families.family("kiwi")


def scene_plan(set_name, index, duration, kinds):
    """The scene at `index` of a set: seed, rate, channels, format and kind
    follow from the set and the index alone (the rates are the kiwi
    family's, whichever family renders the set)."""
    seed = SET_SEEDS[set_name] + index
    rng = np.random.default_rng(seed + 17)
    kind_names = list(kinds)
    kind = kind_names[int(rng.choice(len(kind_names), p=np.array(list(kinds.values())) / sum(kinds.values())))]
    return {
        "seed": seed, "kind": kind,
        "rate": KIWI.rates[index % len(KIWI.rates)],
        "channels": 2 if index % 5 == 4 else 1,
        "fmt": "flac" if index % 4 == 3 else "wav",
        "duration": float(rng.uniform(*duration)) if isinstance(duration, tuple) else float(duration),
    }


# Real sounds for the scenes of a set (the training packages of the bank),
# set before the rendering workers are forked.
_BANK = realbank.Bank([])


def _with_real(pcm, t, plan):
    """The scene with real sounds of the bank mixed into every channel; the
    events are listed among the confusers as "real <kind>"."""
    rng = np.random.default_rng([plan["seed"], 31])
    x = pcm.astype(np.float64) / 32768.0
    mixed, placed = realbank.mix_into(x.mean(axis=1), plan["rate"], rng, _BANK)
    x = x + (mixed - x.mean(axis=1))[:, None]
    t = dict(t, real=True, confusers=t["confusers"] + [
        {"kind": f"real {kind}", "start": round(a, 4), "end": round(b, 4), "snr_db": 0.0} for a, b, kind in placed])
    return np.clip(np.round(x * 32768.0), -32768, 32767).astype(np.int16), t


def _render_one(args):
    folder, set_name, plan, family = args
    real = plan.get("real", False)
    path = pathlib.Path(folder) / f"{set_name}-{plan['seed']}-{plan['kind']}{'-real' if real else ''}.{plan['fmt']}"
    if path.exists() and groundtruth.truth_path(path).exists():
        return str(path)
    if family is None:
        pcm, t = KIWI.render(plan["seed"], plan["rate"], plan["duration"], plan["kind"], plan["channels"])
    else:
        # Another generator family: its float samples stored as 16-bit.
        x, t = families.family(*family).render(plan["seed"], plan["rate"], plan["duration"], plan["kind"])
        x = np.asarray(x)
        x = x[:, None] if x.ndim == 1 else x
        pcm = x if x.dtype == np.int16 else np.clip(np.round(x * 32768.0), -32768, 32767).astype(np.int16)
        t = dict(t, channels=pcm.shape[1])
    if real:
        pcm, t = _with_real(pcm, t, plan)
    groundtruth.write(path, pcm, t)
    return str(path)


def render_set(folder, set_name, count, duration=(90.0, 240.0),
               kinds=(("kiwi", 0.7), ("confusers", 0.2), ("quiet", 0.1)), workers=2, family=None,
               bank=None, real_share=0.0):
    """Render `count` scenes of a set into folder (scenes already there are
    kept), returning their audio paths. family: None for this package's
    generator, or (name,) of another one (families.family). With a
    bank of real sounds, real_share of the scenes get real sounds mixed in
    (their names end in "-real")."""
    global _BANK
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    kinds = dict(kinds)
    _BANK = bank if bank is not None else realbank.Bank([])
    plans = [scene_plan(set_name, i, duration, kinds) for i in range(count)]
    if _BANK:
        for p in plans:
            p["real"] = bool(np.random.default_rng([p["seed"], 30]).uniform() < real_share)
    jobs = [(str(folder), set_name, p, family) for p in plans]
    return parallel_map(_render_one, jobs, workers)


def parallel_map(fn, jobs, workers):
    """[fn(job) for job in jobs], in forked worker processes when there are
    several workers and jobs."""
    if workers <= 1 or len(jobs) <= 1:
        return [fn(j) for j in jobs]
    ctx = multiprocessing.get_context("fork")
    with ctx.Pool(workers) as pool:
        return pool.map(fn, jobs, chunksize=1)


def read_mono(path):
    """(float32 mono samples, rate, duration) the way vorn decodes a file:
    integers to full scale +-1, then the channels' mean as a float32 sum
    times the float32 reciprocal of the channel count."""
    data, rate = soundfile.read(str(path), dtype="float32", always_2d=True)
    if data.shape[1] == 1:
        mono = data[:, 0].copy()
    else:
        acc = np.zeros(data.shape[0], np.float32)
        for k in range(data.shape[1]):
            acc = acc + data[:, k]
        mono = acc * np.float32(1.0 / data.shape[1])
    return mono, rate, data.shape[0] / rate


@dataclass
class Item:
    path: str
    matrix: np.ndarray      # features, frames x 112
    starts: np.ndarray      # window starts, samples at 8 kHz
    labels: np.ndarray      # [windows, 3] kiwi, female, male: 1, 0 or truth.IGNORE
    truth: object           # truth.Truth
    weights: np.ndarray = None  # [windows] loss weight of the kiwi output


def _load_one(job):
    path, segments = job
    mono, rate, duration = read_mono(path)
    t = truthmod.for_audio(path, duration) if segments is None else truthmod.from_annotations(segments, duration)
    if t is None:
        return None
    matrix, starts = features.file_features(mono, rate)
    return Item(str(path), matrix, starts, truthmod.window_labels(t, len(starts)), t,
                truthmod.window_weights(t, len(starts)))


def audio_files(folder):
    """Recordings under folder (recursively) that have ground truth or a
    reviewed annotation file beside them, in name order."""
    out = []
    for p in sorted(pathlib.Path(folder).rglob("*")):
        if p.suffix.lower() in AUDIO_SUFFIXES and p.is_file():
            if groundtruth.truth_path(p).exists() or annotations.path_of(p).exists():
                out.append(str(p))
    return out


def load(paths, workers=2, segments=None):
    """Items (features and window labels) of the recordings at paths, in
    their order. Their labels come from the file beside each (ground truth,
    or an annotation file that a person reviewed; recordings with neither
    are left out), or, given segments (one list per path, as an annotation
    file holds them), from those."""
    paths = [str(p) for p in paths]
    jobs = list(zip(paths, segments if segments is not None else [None] * len(paths)))
    return [it for it in parallel_map(_load_one, jobs, workers) if it is not None]
