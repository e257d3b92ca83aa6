"""Reading and writing vorn model files.

A model file is the 7-byte magic b"VORNW1\\n", the header length as an
unsigned 32-bit little-endian integer, the header (one JSON object, UTF-8),
and then one block of little-endian float32 values for each entry of the
header's "tensors" list, in that list's order, row-major.
"""
import json
import struct

import numpy as np

MAGIC = b"VORNW1\n"
MAX_HEADER = 16 * 1024 * 1024


def tensor_order(n_layers):
    """The tensor names of a network of n_layers convolution layers, in the
    order vorn's own model lists them."""
    names = []
    for i in range(n_layers):
        names += [f"conv{i}.w", f"conv{i}.b"]
    return names + ["dense.w", "dense.b", "head.w", "head.b"]


def to_bytes(header, tensors, order=None):
    """The bytes of a model file. header is a dict without "tensors"; tensors
    maps names to arrays; order (default: tensor_order) fixes the directory
    and data order."""
    if order is None:
        order = tensor_order(len(header["arch"]["ch"]))
    header = dict(header)
    header["tensors"] = [{"name": n, "shape": list(np.shape(tensors[n]))} for n in order]
    text = json.dumps(header, separators=(",", ":"), allow_nan=False).encode("utf-8")
    if len(text) > MAX_HEADER:
        raise ValueError("model header too long")
    blocks = [np.ascontiguousarray(tensors[n], dtype="<f4").tobytes() for n in order]
    return MAGIC + struct.pack("<I", len(text)) + text + b"".join(blocks)


def write(path, header, tensors, order=None):
    with open(path, "wb") as f:
        f.write(to_bytes(header, tensors, order))


def from_bytes(data):
    """(header, tensors) of a model file's bytes; tensors in file order."""
    if data[:7] != MAGIC:
        raise ValueError("not a VORNW1 file")
    (length,) = struct.unpack("<I", data[7:11])
    header = json.loads(data[11:11 + length].decode("utf-8"))
    tensors = {}
    pos = 11 + length
    for entry in header["tensors"]:
        shape = tuple(entry["shape"])
        count = int(np.prod(shape, dtype=np.int64))
        block = data[pos:pos + 4 * count]
        if len(block) != 4 * count:
            raise ValueError(f"tensor {entry['name']}: file ends early")
        tensors[entry["name"]] = np.frombuffer(block, dtype="<f4").reshape(shape).copy()
        pos += 4 * count
    return header, tensors


def read(path):
    with open(path, "rb") as f:
        return from_bytes(f.read())


def name_of(path):
    """The model's name from its header; "" when the file cannot be read
    (the name only labels reports)."""
    try:
        hdr, _ = read(path)
        return hdr.get("name", "")
    except Exception:  # any unreadable file: the report goes on without a name
        return ""
