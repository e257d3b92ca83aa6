"""Recordings of hours, gigabytes long, made at test time as sparse files
(silence costs no disk) with a call written in where the header alone would
never lead. Run against the release build only: under a sanitizer each
would take minutes."""
import struct

import numpy as np
import pytest

from tests import audiogen as ag
from tests import e2e


def _sparse_wav(path, fmt_body, data_size_field, audio_bytes, tail=b""):
    """A WAV of fmt, then a data chunk whose header claims data_size_field
    bytes and which holds audio_bytes of silence, then tail."""
    head = ag.riff(ag.chunk(b"fmt ", fmt_body)) + b"data" + struct.pack("<I", data_size_field)
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(len(head) + audio_bytes)
        f.seek(0, 2)
        f.write(tail)
    return len(head)


def _write_call(path, data_at, frame_bytes, rate, channels, kind, t0):
    """A female call from t0 + 1 to t0 + 4 s (t0 on the window grid), written
    over the silence: the windows from t0 - 2.5 to t0 + 2.5 s hear it, one
    call from t0 - 2.5 to t0 + 7.5 s."""
    x = ag.tones(8, rate, (ag.FEMALE, 1.0, 4.0), channels=channels)
    with open(path, "r+b") as f:
        f.seek(data_at + int(t0 * rate) * frame_bytes)
        f.write(ag.pcm(x, kind))


LIST = ag.chunk(b"LIST", b"INFO" + ag.chunk(b"ISFT", b"recorder 2.1\0"))


@pytest.mark.parametrize("trailing", [b"", LIST], ids=["end", "list"])
def test_placeholder_data_size_reads_to_the_true_end(testmodel, tmp_path, trailing):
    # 4 hours of 48 kHz 24-bit stereo (4.15 GB) whose data size is the
    # placeholder 0x7FFFF000 (2.07 hours): read whole, the call at 3.5 hours
    # is found, and the file is reported salvaged.
    rate, frame = 48000, 6
    hours = 4
    path = tmp_path / "long.wav"
    at = _sparse_wav(path, ag.fmt(1, 2, rate, 24), 0x7FFFF000, hours * 3600 * rate * frame,
                     trailing)
    _write_call(path, at, frame, rate, 2, "pcm24", 12600)
    r = e2e.run(testmodel, tmp_path)
    assert r.returncode == 0
    assert e2e.parse_stderr(r.stderr, 1) == [f"truncated (salvaged) {path}"]
    assert e2e.split_summary(r.stdout) == e2e.summary(
        done=1, failed=0, truncated=1, written=1, hours="4.0", calls={"Kiwi/Female": 1})
    assert (tmp_path / "long.wav.data").read_bytes() == ag.data_file(
        hours * 3600, [(12597.5, 12607.5, rate, "Kiwi", "Female")])


def test_data_past_4_gib_with_a_list_chunk_after_it(testmodel, tmp_path):
    # The data chunk holds 4.3 GB (eight channels of 96 kHz float, 23 min),
    # so its size field wrapped; a LIST chunk follows. All of it is audio,
    # nothing is salvaged, and the call near the end is found.
    rate, channels, frame = 96000, 8, 32
    frames = 1400 * rate
    size = frames * frame
    assert size > 1 << 32
    path = tmp_path / "wide.wav"
    at = _sparse_wav(path, ag.fmt(3, channels, rate, 32), size % (1 << 32), size, LIST)
    _write_call(path, at, frame, rate, channels, "float32", 1300)
    r = e2e.run(testmodel, tmp_path)
    assert r.returncode == 0
    assert e2e.parse_stderr(r.stderr, 1) == []
    assert e2e.split_summary(r.stdout) == e2e.summary(
        done=1, failed=0, truncated=0, written=1, hours="0.4", calls={"Kiwi/Female": 1})
    assert (tmp_path / "wide.wav.data").read_bytes() == ag.data_file(
        1400, [(1297.5, 1307.5, rate, "Kiwi", "Female")])


def _seek_points(flac_bytes):
    """The first audio frame's offset and the seek table's (sample, offset
    from that frame) points of a FLAC file."""
    pos, points = 4, []
    while True:
        head = flac_bytes[pos]
        size = int.from_bytes(flac_bytes[pos + 1:pos + 4], "big")
        if head & 0x7F == 3:
            body = flac_bytes[pos + 4:pos + 4 + size]
            for i in range(0, size, 18):
                sample, offset = struct.unpack(">QQ", body[i:i + 16])
                if sample != 0xFFFFFFFFFFFFFFFF:
                    points.append((sample, offset))
        pos += 4 + size
        if head & 0x80:
            return pos, points


@pytest.fixture(scope="module")
def three_hours_flac(tmp_path_factory):
    """Three hours of 44.1 kHz 16-bit stereo FLAC (1.9 GB of samples, past
    the 1 GiB a whole-file decode may hold) with a female call at 1 hour and
    one at 2.5 hours: silence, so the flac tool encodes it in seconds."""
    import shutil
    import subprocess
    flac = shutil.which("flac")
    if flac is None:
        pytest.fail("the flac tool is missing (Debian package flac)")
    root = tmp_path_factory.mktemp("flac3h")
    rate = 44100
    wav = root / "src.wav"
    at = _sparse_wav(wav, ag.fmt(1, 2, rate, 16), 3 * 3600 * rate * 4, 3 * 3600 * rate * 4)
    for t0 in (3600, 9000):
        _write_call(wav, at, 4, rate, 2, "pcm16", t0)
    out = root / "long.flac"
    subprocess.run([flac, "-0", "-s", "-f", "--blocksize=4096", "-o", str(out), str(wav)],
                   check=True)
    wav.unlink()
    return out


def test_three_hours_of_flac_decode_in_blocks(testmodel, tmp_path, three_hours_flac):
    path = tmp_path / "long.flac"
    path.write_bytes(three_hours_flac.read_bytes())
    r = e2e.run(testmodel, tmp_path)
    assert r.returncode == 0
    assert e2e.parse_stderr(r.stderr, 1) == []
    assert e2e.split_summary(r.stdout) == e2e.summary(
        done=1, failed=0, truncated=0, written=1, hours="3.0", calls={"Kiwi/Female": 2})
    assert (tmp_path / "long.flac.data").read_bytes() == ag.data_file(
        3 * 3600, [(3597.5, 3607.5, 44100, "Kiwi", "Female"),
                   (8997.5, 9007.5, 44100, "Kiwi", "Female")])


def test_flac_damaged_at_two_hours_is_salvaged(testmodel, tmp_path, three_hours_flac):
    # A byte of the frame that starts at the last seek point before 2 hours
    # is flipped: every frame before it is analysed (the call at 1 hour is
    # found), the file is reported truncated with the decoder's words, and
    # nothing after the damage is guessed (the call at 2.5 hours is not).
    data = bytearray(three_hours_flac.read_bytes())
    first, points = _seek_points(data)
    sample, offset = max(p for p in points if p[0] <= 2 * 3600 * 44100)
    assert sample > 7190 * 44100
    data[first + offset + 2] ^= 0x5A
    path = tmp_path / "damaged.flac"
    path.write_bytes(bytes(data))
    r = e2e.run(testmodel, tmp_path)
    assert r.returncode == 0
    lines = e2e.parse_stderr(r.stderr, 1)
    assert lines[0] == f"truncated (salvaged) {path}"
    assert lines[1].startswith(f"warning: {path}: FLAC: malformed stream: "), lines
    assert lines[1].endswith("; the audio before it is analysed, the rest is not"), lines
    assert len(lines) == 2
    assert e2e.split_summary(r.stdout) == e2e.summary(
        done=1, failed=0, truncated=1, written=1, hours="2.0", calls={"Kiwi/Female": 1})
    assert (tmp_path / "damaged.flac.data").read_bytes() == ag.data_file(
        sample / 44100, [(3597.5, 3607.5, 44100, "Kiwi", "Female")])
