"""Writes the tone models that the end-to-end tests embed in vorn-testmodel.

A tone model is a hand-set detector whose answers can be worked out on
paper: it "hears" a loud steady tone in one of three frequency bands.

    /usr/bin/python3 -m tests.testmodel.make_tone_models tests/testmodel

The network, on the embedded feature settings (112 linear bins of
31.25 Hz from 156.25 Hz, log power):

- one 3x3 convolution whose only non-zero tap is the centre, bias -1: a
  bin-frame value is ln(power) - 1 where the power exceeds e, else 0;
- max pooling 4 frames x 8 bins: 14 groups of 8 bins, group g holding
  (8g + 5) x 31.25 Hz up to (8g + 12) x 31.25 Hz;
- a dense layer of three units summing groups: "female" 1-2
  (406-875 Hz), "male" 6-8 (1656-2375 Hz), "other" 11-12 (2906-3375 Hz);
- outputs: kiwi = logistic(2 (female + male + other) - 5),
  female = logistic(2 female - 5), male = logistic(2 male - 5).

So a window detects exactly when it holds a tone of power above about e^3.5
in one of the bands (a tone of amplitude 0.3 gives about 5.9 - 1 per band),
and silence or a quiet tone gives 0.0067. By the labelling rules a 600 Hz
tone is "Kiwi/Female", 2000 Hz "Kiwi/Male", both at once "Kiwi/Duet", and a
3000 Hz tone is a detected call of "Don't Know" (kiwi but neither female nor
male).

tone.vornw labels by those rules. tone-callhead.vornw has the same network
and a call head that decides the same way from the call's feature vector
(maximum female and male unit over the call), while its rules would call
every call "Don't Know" (not_kiwi_below above 1): its labels show that the
call head, not the rules, labelled the calls.

tone-other.vornw is tone.vornw under another filter name, "tone-other": a
second detector whose labels merge into the same annotation files.

tone-cut.vornw is tone.vornw without its last 8 bytes, a model that does
not load: the program must stop at start with the loader's error.
"""
import pathlib
import sys

import numpy as np

from train.replica import modelfile

BINS = 112
GROUP = 8  # bins per frequency pool
HIDDEN = 3
BANDS = {0: (1, 2), 1: (6, 7, 8), 2: (11, 12)}  # unit -> pooled groups

SPEC = {"sample_rate": 8000, "nfft": 256, "hop": 125, "fmin": 150, "fmax": 3625,
        "mel": 0, "compress": "log", "log_floor": 1e-06}
RULES = {"detector_threshold": 0.5, "gap_multiplier": 3, "min_detections": 1,
         "top_k": 2, "not_kiwi_below": 0.66, "duet_at_least": 0.9}


def header(name, filt="kiwi-vorn-v4"):
    return {
        "name": name,
        "filter": filt,
        "dummy": False,
        "spec": SPEC,
        "mu": 0.0,
        "sd": 1.0,
        "arch": {"ch": [1], "pools": [[4, GROUP]], "hidden": HIDDEN, "tpool": 4,
                 "bins": BINS, "w": 320, "off": 160},
        "outputs": ["kiwi", "female", "male"],
        "rules": dict(RULES),
    }


def tensors():
    conv = np.zeros((1, 1, 3, 3), np.float32)
    conv[0, 0, 1, 1] = 1.0
    dense = np.zeros((HIDDEN, BINS // GROUP), np.float32)
    for unit, groups in BANDS.items():
        dense[unit, list(groups)] = 1.0
    head = np.array([[2, 2, 2], [2, 0, 0], [0, 2, 0]], np.float32)
    return {
        "conv0.w": conv,
        "conv0.b": np.array([-1.0], np.float32),
        "dense.w": dense,
        "dense.b": np.zeros(HIDDEN, np.float32),
        "head.w": head,
        "head.b": np.array([-5.0, -5.0, -5.0], np.float32),
    }


def call_head():
    # Weights over the call vector [max of the 3 units, mean of the 3 units,
    # ln(windows)].
    n = 2 * HIDDEN + 1

    def weights(*units):
        w = [0.0] * n
        for u in units:
            w[u] = 1.0
        return w

    return {"kiwi": weights(0, 1), "kiwi_b": -3.0,
            "female": weights(0), "female_b": -3.0,
            "male": weights(1), "male_b": -3.0,
            "cut": 0.5, "duet_at_least": 0.5}


def models():
    rules = header("tone test model: 600 Hz female, 2000 Hz male, 3000 Hz unknown")
    head = header("tone test model with a call head")
    head["rules"]["not_kiwi_below"] = 2.0
    head["call_head"] = call_head()
    other = header("tone test model of another detector", "tone-other")
    return {"tone.vornw": rules, "tone-callhead.vornw": head, "tone-other.vornw": other}


def main(folder):
    folder = pathlib.Path(folder)
    for name, h in models().items():
        modelfile.write(folder / name, h, tensors())
    whole = (folder / "tone.vornw").read_bytes()
    (folder / "tone-cut.vornw").write_bytes(whole[:-8])


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: python3 -m tests.testmodel.make_tone_models FOLDER")
    main(sys.argv[1])
