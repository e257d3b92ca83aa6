"""Writes the placeholder model that vorn embeds until a trained model exists.

The placeholder has the embedded model's header (feature settings,
architecture, rules, outputs, call-head sizes and thresholds, filter) but
pseudo-random weights: it runs the whole chain and detects nothing of
meaning. It is marked "dummy", so vorn writes no annotation files with it.

    /usr/bin/python3 -m train.make_placeholder src/model/placeholder.vornw

The weights come from SplitMix64 written out here, so the file is the same
on every machine and NumPy version.
"""
import math

import numpy as np

from train.replica import modelfile

SEED = 0x766F726E  # "vorn"
MASK = (1 << 64) - 1


class SplitMix64:
    def __init__(self, seed):
        self.state = seed & MASK

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)

    def uniform(self, n, a):
        """n float32 values uniform in [-a, a)."""
        u = [(self.next() >> 11) * 2.0 ** -53 for _ in range(n)]
        return ((np.array(u) * 2 - 1) * a).astype(np.float32)


CH = [16, 32, 32, 64]
POOLS = [[2, 2], [2, 2], [1, 2], [1, 1]]
HIDDEN = 64
BINS = 112


def header(rng):
    n = 2 * HIDDEN + 1
    scale = math.sqrt(3.0 / n)
    return {
        "name": "untrained placeholder (pseudo-random weights, not a detector)",
        "filter": "kiwi-vorn-v4",
        "dummy": True,
        "spec": {"sample_rate": 8000, "nfft": 256, "hop": 125, "fmin": 150, "fmax": 3625,
                 "mel": 0, "compress": "log", "log_floor": 1e-06},
        "mu": -9.0,
        "sd": 2.5,
        "arch": {"ch": CH, "pools": POOLS, "hidden": HIDDEN, "tpool": 4, "bins": BINS,
                 "w": 320, "off": 160},
        "outputs": ["kiwi", "female", "male"],
        "rules": {"detector_threshold": 0.5, "gap_multiplier": 3, "min_detections": 1,
                  "top_k": 2, "not_kiwi_below": 0.66, "duet_at_least": 0.9},
        "call_head": {
            "kiwi": rng.uniform(n, scale).tolist(),
            "kiwi_b": -4.156722267913243,
            "female": rng.uniform(n, scale).tolist(),
            "female_b": -4.011567763326063,
            "male": rng.uniform(n, scale).tolist(),
            "male_b": 3.115375600971011,
            "cut": 0.6416,
            "duet_at_least": 0.5,
        },
    }


def tensors(rng):
    out = {}
    fbins = BINS
    for i, (ch, (_, pf)) in enumerate(zip(CH, POOLS)):
        cin = 1 if i == 0 else CH[i - 1]
        out[f"conv{i}.w"] = rng.uniform(ch * cin * 9, math.sqrt(6.0 / (9 * cin))).reshape(ch, cin, 3, 3)
        out[f"conv{i}.b"] = rng.uniform(ch, 0.1)
        fbins //= pf
    fold = fbins * CH[-1]
    out["dense.w"] = rng.uniform(HIDDEN * fold, math.sqrt(6.0 / fold)).reshape(HIDDEN, fold)
    out["dense.b"] = rng.uniform(HIDDEN, 0.1)
    out["head.w"] = rng.uniform(3 * HIDDEN, math.sqrt(3.0 / HIDDEN)).reshape(3, HIDDEN)
    out["head.b"] = rng.uniform(3, 1.0)
    return out


def write(path):
    """The placeholder model file at path."""
    rng = SplitMix64(SEED)
    h = header(rng)
    modelfile.write(path, h, tensors(rng))
