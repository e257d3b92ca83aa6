"""Test audio built in code: tone signals, and WAV bytes laid out chunk by
chunk (every sample format vorn reads, and the broken layouts it must
refuse), FLAC through libsndfile.

The tone frequencies are those the tone test models hear (see
tests/testmodel/make_tone_models.py).
"""
import io
import struct

import numpy as np
import soundfile as sf

FEMALE, MALE, OTHER = 600.0, 2000.0, 3000.0
FADE = 0.05  # seconds of raised-cosine edge, so tone onsets do not splatter


def tones(seconds, rate, *parts, amp=0.3, channels=1):
    """float64 samples of seconds at rate: a sum of tones (freq, start, end)
    in seconds, each with soft edges; channels > 1 gives a (frames,
    channels) array with the same signal in every channel."""
    t = np.arange(int(round(seconds * rate))) / rate
    x = np.zeros_like(t)
    for freq, start, end in parts:
        edge = np.clip(np.minimum(t - start, end - t) / FADE, 0, 1)
        x += amp * (0.5 - 0.5 * np.cos(np.pi * edge)) * np.sin(2 * np.pi * freq * t)
    if channels > 1:
        return np.repeat(x[:, None], channels, axis=1)
    return x


def chunk(ident, body):
    """One RIFF chunk: identifier, size, body and the pad byte of an odd body."""
    return ident + struct.pack("<I", len(body)) + body + (b"\0" if len(body) % 2 else b"")


def riff(*chunks):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


KINDS = {"pcm16": (1, 16), "pcm24": (1, 24), "pcm32": (1, 32), "float32": (3, 32)}


def fmt(tag, channels, rate, bits, subformat=None):
    """A "fmt " chunk body; subformat makes it the 40-byte extensible form."""
    align = channels * bits // 8
    body = struct.pack("<HHIIHH", 0xFFFE if subformat else tag, channels, rate, rate * align,
                       align, bits)
    if subformat:
        guid_tail = b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
        body += struct.pack("<HHI", 22, bits, 0) + struct.pack("<H", subformat) + guid_tail
    return body


def pcm(x, kind):
    """Interleaved little-endian sample bytes of x (values in [-1, 1])."""
    x = np.asarray(x, dtype=np.float64).reshape(len(x), -1).reshape(-1)
    if kind == "float32":
        return x.astype("<f4").tobytes()
    bits = KINDS[kind][1]
    scale = 2 ** (bits - 1)
    q = np.clip(np.round(x * scale), -scale, scale - 1).astype("<i4")
    if bits == 32:
        return q.tobytes()
    if bits == 16:
        return q.astype("<i2").tobytes()
    b = q.view(np.uint8).reshape(-1, 4)[:, :3]  # little-endian: the low three bytes
    return b.tobytes()


def wav(x, rate, kind="pcm16", extensible=False):
    """A WAV file of x: mono (1-D) or (frames, channels)."""
    tag, bits = KINDS[kind]
    channels = 1 if np.ndim(x) == 1 else np.shape(x)[1]
    f = fmt(tag, channels, rate, bits, subformat=tag if extensible else None)
    return riff(chunk(b"fmt ", f), chunk(b"data", pcm(x, kind)))


def truncate_data(data, declared):
    """A WAV file (fmt, then data last) whose data chunk claims declared bytes."""
    at = data.rindex(b"data")
    return data[:at + 4] + struct.pack("<I", declared) + data[at + 8:]


def flac(x, rate, bits=16):
    """A FLAC file of x at 16, 24 (or 8) bits through libsndfile."""
    out = io.BytesIO()
    sf.write(out, np.asarray(x), rate, format="FLAC", subtype="PCM_S8" if bits == 8 else f"PCM_{bits}")
    return out.getvalue()


def data_file(duration, segments, filt="kiwi-vorn-v4"):
    """The exact bytes vorn writes for a new annotation file: segments are
    (start, end, rate, species, calltype); a label of empty calltype has no
    calltype key."""
    meta = "{"
    if duration > 0:
        meta += f'"Duration":{num(duration)},'
    meta += '"Operator":"Auto","Reviewer":"None"}'
    parts = [meta]
    for start, end, rate, species, calltype in segments:
        label = "{"
        if calltype:
            label += f'"calltype":"{calltype}",'
        label += f'"certainty":{70 if calltype else 0},"filter":"{filt}","species":"{species}"}}'
        parts.append(f"[{num(start)},{num(end)},0,{rate},[{label}]]")
    return ("[" + ",".join(parts) + "]").encode()


def num(v):
    """A float as the annotation writer writes it, for the plain range."""
    v = float(v)
    if v == int(v) and abs(v) < 1e21:
        return str(int(v))
    return repr(v)
