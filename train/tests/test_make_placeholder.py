import pathlib

import numpy as np

from train import make_placeholder
from train.replica import modelfile

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent


def test_committed_placeholder_is_what_the_script_writes(tmp_path):
    out = tmp_path / "placeholder.vornw"
    make_placeholder.main(out)
    assert out.read_bytes() == (ROOT / "src/model/placeholder.vornw").read_bytes()


def test_placeholder_is_marked_and_shaped_like_the_embedded_model():
    header, tensors = modelfile.read(ROOT / "src/model/placeholder.vornw")
    assert header["dummy"] is True
    assert "placeholder" in header["name"] and "not a detector" in header["name"]
    assert header["filter"] == "kiwi-vorn-v4"
    assert [len(header["call_head"][k]) for k in ("kiwi", "female", "male")] == [129] * 3
    assert sum(t.size for t in tensors.values()) == 90147
    assert all(np.isfinite(t).all() for t in tensors.values())
