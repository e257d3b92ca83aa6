"""The owl check of the real figures: how the owl is laid beside the male
field recording, and what counts as the calls left as they are."""
import types

import numpy as np
import pytest
import soundfile

from train.evaluation import real
from train.generators.kiwi.synth import band_power


@pytest.mark.parametrize("labels, right", [
    ([(0.0, 22.5, "Kiwi/Male")], True),
    ([(0.0, 20.0, "Kiwi/Male"), (30.0, 40.0, "Don't Know")], True),
    ([(0.0, 27.5, "Kiwi/Male")], False),                             # stretched over the hoots
    ([(0.0, 22.5, "Kiwi/Duet")], False),                             # the owl taken for a female
    ([(0.0, 10.0, "Kiwi/Male"), (12.5, 22.5, "Kiwi/Male")], False),  # split in two
    ([], False),
])
def test_owl_right(labels, right):
    assert real.owl_right(labels) is right


def test_owl_laid_at_its_level_from_its_start(tmp_path, monkeypatch):
    rng = np.random.default_rng(3)
    rate = real.RATE
    t = np.arange(60 * rate) / rate
    male = 0.01 * rng.standard_normal(t.size) + 0.2 * np.sin(2 * np.pi * 2000 * t) * (t < real.MALE_CALLS_S)
    soundfile.write(str(tmp_path / "kiwi-male-ni-brown-field.wav"), male, rate, subtype="FLOAT")
    hoots = 0.5 * np.sin(2 * np.pi * 800 * t[:3 * rate]) * (t[:3 * rate] % 1.0 < 0.4)
    clip = types.SimpleNamespace(samples=hoots.astype(np.float32), record={"kind": "owl"})
    bird = types.SimpleNamespace(samples=hoots.astype(np.float32), record={"kind": "bird"})
    monkeypatch.setattr(real.realbank, "load", lambda cache, part: [bird, clip] if part == "heldout" else [])
    variants = dict(real.owl_variants(tmp_path, "unused"))
    assert len(variants) == len(real.OWL_FROM_S) * len(real.OWL_DB)
    calls_power = band_power(male[:int(real.MALE_CALLS_S * rate)], rate)
    for start in real.OWL_FROM_S:
        for db in real.OWL_DB:
            x = variants[f"owl-from{int(start)}s{int(db):+d}dB"]
            a = int(start * rate)
            assert x.size == male.size and np.max(np.abs(x)) < 1  # these levels need no scaling down
            owl = x[a:] - male[a:]
            assert 10 * np.log10(band_power(owl, rate) / calls_power) == pytest.approx(db, abs=0.01)
            np.testing.assert_allclose(x[:a], male[:a], atol=1e-6)


def test_no_owl_in_the_bank_no_variants(tmp_path, monkeypatch):
    monkeypatch.setattr(real.realbank, "load", lambda cache, part: [])
    assert real.owl_variants(tmp_path, "unused") == []
