"""Writes the fuzzers' seed corpus: a few small, valid or nearly valid
inputs per target, so that fuzzing starts inside each format.

    /usr/bin/python3 -m fuzz.make_corpus fuzz/corpus
"""
import io
import pathlib
import struct
import sys

import numpy as np
import soundfile as sf

from tests import audiogen
from tests.testmodel import make_tone_models
from train.replica import modelfile

ROOT = pathlib.Path(__file__).resolve().parent.parent


def decode_seeds():
    x = audiogen.tones(0.01, 8000, (600, 0, 0.01))
    st = np.stack([x, -x], axis=1)
    seeds = {
        "pcm16.wav": audiogen.wav(x, 8000, "pcm16"),
        "pcm24-stereo.wav": audiogen.wav(st, 16000, "pcm24"),
        "pcm32.wav": audiogen.wav(x, 44100, "pcm32"),
        "float32.wav": audiogen.wav(x, 48000, "float32"),
        "ext-pcm24.wav": audiogen.wav(x, 22050, "pcm24", extensible=True),
        "ext-float.wav": audiogen.wav(st, 11025, "float32", extensible=True),
        "data-first.wav": audiogen.riff(audiogen.chunk(b"data", audiogen.pcm(x, "pcm16")),
                                        audiogen.chunk(b"fmt ", audiogen.fmt(1, 1, 8000, 16))),
        "list-odd.wav": audiogen.riff(audiogen.chunk(b"fmt ", audiogen.fmt(1, 1, 8000, 16)),
                                      audiogen.chunk(b"LIST", b"INFOabc"),
                                      audiogen.chunk(b"data", audiogen.pcm(x, "pcm16"))),
        "truncated.wav": audiogen.truncate_data(audiogen.wav(x, 8000, "pcm16"), 0xFFFFFFFF),
        "rf64.wav": b"RF64" + bytes(60),
        "pcm16.flac": audiogen.flac(x[:64], 8000, 16),
        "pcm24-stereo.flac": audiogen.flac(st[:64], 16000, 24),
    }
    return seeds


def model_seeds():
    seeds = {}
    for name, h in make_tone_models.models().items():
        seeds[name] = modelfile.to_bytes(h, make_tone_models.tensors())
    # Two layers, another pooling, no rules: the defaults.
    h = make_tone_models.header("two layers")
    del h["rules"]
    h["arch"].update({"ch": [2, 1], "pools": [[2, 4], [2, 2]], "hidden": 2})
    rng = np.random.default_rng(7)
    t = {"conv0.w": rng.normal(size=(2, 1, 3, 3)), "conv0.b": rng.normal(size=2),
         "conv1.w": rng.normal(size=(1, 2, 3, 3)), "conv1.b": rng.normal(size=1),
         "dense.w": rng.normal(size=(2, 14)), "dense.b": rng.normal(size=2),
         "head.w": rng.normal(size=(3, 2)), "head.b": rng.normal(size=3)}
    seeds["two-layers.vornw"] = modelfile.to_bytes(h, t)
    return seeds


def datafile_seeds():
    return {
        "detector.data": b'[{"Duration":61.5,"Operator":"Auto","Reviewer":"None"},[12.5,17.5,0,16000,'
                         b'[{"calltype":"Male","certainty":70,"filter":"kiwi-vorn-v4","species":"Kiwi"}]]]',
        "meta-only.data": b"[{}]",
        "many.data": b'[{"Operator":"Jo","Extra":[1,{"a":null}],"Duration":-0},'
                     b'[5,6,100,8000,[{"species":"Kiwi","certainty":87.9,"bookmark":true,'
                     b'"comment":"<&>\\u2028\\ud800","x":{"y":[true,false]}},null,'
                     b'{"species":"Don\'t Know","Species":3}]],'
                     b'[1,2,0,1e21,[]],[3,4,1e-7,0.000001,[{}]]]',
        "bad-label.data": b'[[],[0,1,2,3,[{"certainty":"high"}]],[0,1,2,3,4,5],null,[0,1]]',
        "unicode.data": '[{"Reviewer":"Zoë","\u00e9":"\u2603"},[0,1,0,2,[{"species":"Kiwi",'
                        '"comment":"tab\there","filter":""}]]]'.encode(),
    }


def main(out):
    out = pathlib.Path(out)
    sets = {"fuzz_decode": decode_seeds(), "fuzz_model": model_seeds(),
            "fuzz_datafile": datafile_seeds(), "fuzz_roundtrip": datafile_seeds()}
    for target, seeds in sets.items():
        d = out / target
        d.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (d / name).write_bytes(data)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: python3 -m fuzz.make_corpus OUT")
    main(sys.argv[1])
