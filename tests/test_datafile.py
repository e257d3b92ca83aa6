"""Cross-checks of the annotation file writer's number and string forms and
key order against Python's own float and JSON handling, through
`vorn-probe datafile`."""
import decimal
import json
import math
import random
import struct
import subprocess


def roundtrip(probe, tmp_path, text, *extra):
    path = tmp_path / "x.data"
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    r = subprocess.run([probe, "datafile", str(path), *extra], capture_output=True)
    return r


def written(probe, tmp_path, doc):
    r = roundtrip(probe, tmp_path, json.dumps(doc))
    assert r.returncode == 0, r.stderr
    return r.stdout.decode()


def expected_float(x):
    """The writer's form, built from Python's shortest repr."""
    if x == 0:
        return "-0" if math.copysign(1, x) < 0 else "0"
    d = decimal.Decimal(repr(x)).normalize()
    if 1e-6 <= abs(x) < 1e21:
        return format(d, "f")
    sign, digits, exp = d.as_tuple()
    mant = str(digits[0]) + ("." + "".join(map(str, digits[1:])) if len(digits) > 1 else "")
    e = exp + len(digits) - 1
    return ("-" if sign else "") + mant + "e" + ("-" if e < 0 else "+") + str(abs(e))


def random_floats(rng, n):
    out = [0.0, -0.0, 1e-6, 1e21, 1e-7, 5e-324, 1.7976931348623157e308,
           math.nextafter(1e-6, 0), math.nextafter(1e21, 0), 16000.0, 12.5]
    while len(out) < n:
        x = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        if math.isfinite(x):
            out.append(x)
        out.append(rng.uniform(-1e4, 1e4))
        out.append(float(rng.randint(-2**60, 2**60)))
        out.append(rng.uniform(0, 1) * 10.0 ** rng.randint(-12, 25))
    return out


def test_float_forms_match_shortest_repr(probe, tmp_path):
    values = random_floats(random.Random(6), 3000)
    out = written(probe, tmp_path, [{"x": values}])
    assert out.startswith('[{"x":[') and out.endswith("]}]")
    texts = out[len('[{"x":['):-len("]}]")].split(",")
    assert len(texts) == len(values)
    for x, text in zip(values, texts):
        assert text == expected_float(x)
        assert struct.pack("<d", float(text)) == struct.pack("<d", x)


def expected_string(s):
    short = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n",
             "\f": "\\f", "\r": "\\r"}
    out = []
    for ch in s:
        if ch in short:
            out.append(short[ch])
        elif ord(ch) < 0x20 or ch in "<>&\u2028\u2029":
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def random_text(rng):
    pools = [range(0, 0x80), range(0x80, 0x800), range(0x2020, 0x2030),
             range(0xE000, 0x10000), range(0x10000, 0x10FFFF)]
    chars = []
    for _ in range(rng.randint(0, 12)):
        c = rng.choice(rng.choice(pools))
        chars.append(chr(c))
    return "".join(chars)


def test_strings_and_key_order(probe, tmp_path):
    rng = random.Random(7)
    for _ in range(20):
        meta = {random_text(rng): random_text(rng) for _ in range(30)}
        out = written(probe, tmp_path, [meta])
        keys = sorted(meta, key=lambda k: k.encode())
        want = "[{" + ",".join(expected_string(k) + ":" + expected_string(meta[k])
                               for k in keys) + "}]"
        assert out == want
        assert json.loads(out) == [meta]


def test_extra_values_round_trip_and_rewrite_is_stable(probe, tmp_path):
    rng = random.Random(8)

    def value(depth):
        kind = rng.randrange(7 if depth < 4 else 4)
        if kind == 0:
            return None
        if kind == 1:
            return rng.random() < 0.5
        if kind == 2:
            return rng.choice(random_floats(rng, 20))
        if kind == 3:
            return random_text(rng)
        if kind in (4, 5):
            return [value(depth + 1) for _ in range(rng.randrange(4))]
        return {random_text(rng): value(depth + 1) for _ in range(rng.randrange(4))}

    for _ in range(20):
        label = {"species": random_text(rng), "certainty": rng.randint(-100, 100),
                 "extra": value(0)}
        doc = [{"Operator": "Auto", "k": value(0)},
               [rng.random(), 2.0, 0, 16000, [label]]]
        out = written(probe, tmp_path, doc)
        assert json.loads(out, parse_int=float) == doc  # 1e17 is written 100000000000000000
        assert roundtrip(probe, tmp_path, out).stdout.decode() == out


def test_errors_go_to_stderr_with_status_1(probe, tmp_path):
    r = roundtrip(probe, tmp_path, '[{},[1,2,3,4,[],6]]')
    assert r.returncode == 1 and r.stdout == b""
    assert r.stderr.decode() == (
        f"invalid segment 1 in {tmp_path / 'x.data'}: segment has 6 elements, want exactly 5\n")
    r = roundtrip(probe, tmp_path, '[{},[1,2,3,4,[],6]]', "--lenient")
    assert r.returncode == 0 and r.stdout == b"[{},[1,2,3,4,[]]]"
