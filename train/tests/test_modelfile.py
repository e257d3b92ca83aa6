import struct

import numpy as np

from train.replica import modelfile


def test_round_trip_keeps_header_tensors_and_order():
    rng = np.random.default_rng(1)
    header = {"name": "t", "arch": {"ch": [2]}, "mu": -9.0}
    tensors = {
        "conv0.w": rng.standard_normal((2, 1, 3, 3)).astype(np.float32),
        "conv0.b": rng.standard_normal(2).astype(np.float32),
        "dense.w": rng.standard_normal((3, 4)).astype(np.float32),
        "dense.b": np.zeros(3, np.float32),
        "head.w": np.ones((3, 3), np.float32),
        "head.b": np.array([1, 2, 3], np.float32),
    }
    order = ["head.b", "conv0.w", "conv0.b", "dense.w", "dense.b", "head.w"]
    data = modelfile.to_bytes(header, tensors, order)
    assert data[:7] == b"VORNW1\n"
    (length,) = struct.unpack("<I", data[7:11])
    assert len(data) == 11 + length + 4 * (3 + 18 + 2 + 12 + 3 + 9)
    # The first data block is the first directory entry's.
    assert np.frombuffer(data[11 + length:11 + length + 12], "<f4").tolist() == [1, 2, 3]
    got_header, got = modelfile.from_bytes(data)
    assert [t["name"] for t in got_header["tensors"]] == order
    assert got_header["mu"] == -9.0
    for name, value in tensors.items():
        np.testing.assert_array_equal(got[name], value)
