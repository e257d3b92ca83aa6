"""vorn-probe decode against libsndfile (python3-soundfile) on files written by
the real sox and flac tools, and bad files that must fail cleanly."""
import resource
import shutil
import struct
import subprocess

import numpy as np
import pytest
import soundfile

TOOLS = {name: shutil.which(name) for name in ("sox", "flac")}


def need_tools():
    missing = [name for name, path in TOOLS.items() if path is None]
    if missing:
        pytest.fail(f"missing command-line tools: {missing} (Debian packages sox, flac)")


def decode(probe, path):
    r = subprocess.run([probe, "decode", str(path)], capture_output=True, check=False)
    assert r.returncode == 0, r.stderr.decode()
    fields = dict(kv.split("=") for kv in r.stderr.decode().split())
    return np.frombuffer(r.stdout, dtype="<f4"), fields


def expected_mono(path, bits, is_float):
    """The mean of each frame the way vorn forms it: each channel scaled to
    float32, summed in channel order into a float32 that starts at zero,
    times the float32 nearest 1/channels."""
    if is_float:
        data, _ = soundfile.read(path, dtype="float32", always_2d=True)
        scaled = data
    else:
        # libsndfile hands integers left-justified in 32 bits.
        data, _ = soundfile.read(path, dtype="int32", always_2d=True)
        ints = data >> (32 - bits)
        scaled = ints.astype(np.float32) * np.float32(2.0 ** -(bits - 1))
    channels = scaled.shape[1]
    if channels == 1:
        return scaled[:, 0]
    total = np.zeros(scaled.shape[0], dtype=np.float32)
    for c in range(channels):
        total = total + scaled[:, c]
    return total * (np.float32(1) / np.float32(channels))


def fmt_tag(path):
    """The format tag of a WAV file's fmt chunk, the sub-format's for the
    extensible form."""
    b = path.read_bytes()
    i = b.index(b"fmt ")
    tag = struct.unpack_from("<H", b, i + 8)[0]
    return ("ext", struct.unpack_from("<H", b, i + 8 + 24)[0]) if tag == 0xFFFE else ("plain", tag)


def sox_synth(path, rate, channels, sox_format, seconds=0.75):
    # A sweep, noise and a tone in turn across the channels, brought up
    # to just below full scale so both extremes of the range are used.
    subprocess.run(
        [TOOLS["sox"], "-n", "-r", str(rate), "-c", str(channels), *sox_format, str(path),
         "synth", str(seconds), "sine", "100-3000", "whitenoise", "sine", "440",
         "gain", "-n", "-0.01"],
        check=True, capture_output=True)


# (name, sox output options, bits, float, tag the file must carry)
WAV_FORMATS = [
    ("pcm16", ["-t", "wavpcm", "-e", "signed-integer", "-b", "16"], 16, False, ("plain", 1)),
    ("ext16", ["-t", "wav", "-e", "signed-integer", "-b", "16"], 16, False, ("ext", 1)),
    ("pcm24", ["-t", "wavpcm", "-e", "signed-integer", "-b", "24"], 24, False, ("plain", 1)),
    ("pcm32", ["-t", "wavpcm", "-e", "signed-integer", "-b", "32"], 32, False, ("plain", 1)),
    ("ext24", ["-t", "wav", "-e", "signed-integer", "-b", "24"], 24, False, ("ext", 1)),
    ("ext32", ["-t", "wav", "-e", "signed-integer", "-b", "32"], 32, False, ("ext", 1)),
    ("float32", ["-t", "wav", "-e", "floating-point", "-b", "32"], 32, True, ("plain", 3)),
]
LAYOUTS = [(1, 8000), (2, 44100), (3, 22050), (1, 96000), (2, 16000)]
# sox writes 16-bit mono and stereo only in the plain form.
WAV_CASES = [
    pytest.param(f, l, id=f"{f[0]}-{l[0]}ch-{l[1]}")
    for f in WAV_FORMATS for l in LAYOUTS if not (f[0] == "ext16" and l[0] <= 2)
]


@pytest.mark.parametrize("fmt,layout", WAV_CASES)
def test_wav_matches_libsndfile(probe, tmp_path, fmt, layout):
    need_tools()
    name, sox_format, bits, is_float, tag = fmt
    channels, rate = layout
    path = tmp_path / "a.wav"
    sox_synth(path, rate, channels, sox_format)
    assert fmt_tag(path) == tag, "sox wrote another form than the case needs"

    samples, fields = decode(probe, path)
    want = expected_mono(path, bits, is_float)
    info = soundfile.info(path)
    assert samples.view(np.uint32).tolist() == want.view(np.uint32).tolist()
    assert int(fields["rate"]) == rate
    assert int(fields["channels"]) == channels
    assert float(fields["duration"]) == info.frames / rate
    assert fields["truncated"] == "0"


@pytest.mark.parametrize("layout", LAYOUTS, ids=lambda l: f"{l[0]}ch-{l[1]}")
@pytest.mark.parametrize("bits", [16, 24])
def test_flac_matches_libsndfile(probe, tmp_path, bits, layout):
    need_tools()
    channels, rate = layout
    wav = tmp_path / "a.wav"
    sox_synth(wav, rate, channels, ["-e", "signed-integer", "-b", str(bits)])
    path = tmp_path / "a.flac"
    subprocess.run([TOOLS["flac"], "-s", "-f", "--channel-map=none", "-o", str(path), str(wav)],
                   check=True)

    samples, fields = decode(probe, path)
    want = expected_mono(path, bits, False)
    assert samples.view(np.uint32).tolist() == want.view(np.uint32).tolist()
    assert int(fields["rate"]) == rate
    assert int(fields["channels"]) == channels
    assert float(fields["duration"]) == soundfile.info(path).frames / rate
    assert fields["truncated"] == "0"


def test_extensible_float_matches_libsndfile(probe, tmp_path):
    # sox does not write the extensible float form; libsndfile does.
    path = tmp_path / "a.wav"
    rng = np.random.default_rng(3)
    data = (rng.standard_normal((4000, 2)) * 0.6).astype(np.float32)
    data[0] = [1.75, -2.5]  # beyond full scale: passed through untouched
    soundfile.write(path, data, 32000, format="WAVEX", subtype="FLOAT")
    assert fmt_tag(path) == ("ext", 3)
    samples, fields = decode(probe, path)
    want = (np.float32(0) + data[:, 0] + data[:, 1]) * np.float32(0.5)
    assert samples.view(np.uint32).tolist() == want.view(np.uint32).tolist()
    assert fields["channels"] == "2"


def test_cut_short_wav_is_salvaged(probe, tmp_path):
    need_tools()
    full = tmp_path / "full.wav"
    sox_synth(full, 16000, 2, ["-e", "signed-integer", "-b", "16"], seconds=1.0)
    assert fmt_tag(full) == ("plain", 1)
    cut = tmp_path / "cut.wav"
    cut.write_bytes(full.read_bytes()[: 44 + 4 * 1000 + 3])  # 1000 frames and a partial one
    samples, fields = decode(probe, cut)
    want = expected_mono(full, 16, False)[:1000]
    assert samples.view(np.uint32).tolist() == want.view(np.uint32).tolist()
    assert fields["truncated"] == "1"
    assert float(fields["duration"]) == 1000 / 16000  # the whole frames present


def limited_run(cmd, address_space):
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

    return subprocess.run(cmd, capture_output=True, preexec_fn=limit, check=False)


def riff(*chunks):
    return b"RIFF\0\0\0\0WAVE" + b"".join(chunks)


def chunk(ident, body, claimed=None):
    size = len(body) if claimed is None else claimed
    return ident + struct.pack("<I", size) + body


FMT16 = chunk(b"fmt ", struct.pack("<HHIIHH", 1, 1, 8000, 16000, 2, 16))


def bad_files(tmp_path):
    need_tools()
    wav = tmp_path / "src.wav"
    sox_synth(wav, 8000, 1, ["-e", "signed-integer", "-b", "16"], seconds=1.0)
    flac = tmp_path / "src.flac"
    subprocess.run([TOOLS["flac"], "-s", "-f", "-o", str(flac), str(wav)], check=True)
    good = flac.read_bytes()
    huge = bytearray(good)  # STREAMINFO claims 2^36 - 1 samples
    huge[21] |= 0x0F
    huge[22:26] = b"\xff\xff\xff\xff"
    frames_at = len(good) // 2
    noisy = good[:frames_at] + bytes((i * 131 + 7) & 0xFF for i in range(len(good) - frames_at))
    return {
        # Salvaged: the 8000 samples there are all there is.
        "huge-total.flac": (bytes(huge), 0, "rate=8000 channels=1 duration=1 truncated=1"),
        "garbage-frames.flac": (noisy, 1, "FLAC: "),
        "garbage.flac": (b"fLaC" + bytes(range(256)) * 64, 1, "FLAC: "),
        "data-max.wav": (riff(FMT16, chunk(b"data", b"\x01\x00" * 10, 0xFFFFFFFF)), 0,
                         "rate=8000 channels=1 duration=0.00125 truncated=1"),
        "list-max.wav": (riff(FMT16, chunk(b"LIST", b"", 0xFFFFFFFF), chunk(b"data", b"\0\0")), 1,
                         'truncated WAV: chunk "LIST" claims 4294967295 bytes, 10 present'),
        "fmt-max.wav": (riff(chunk(b"fmt ", b"\0" * 16, 0xFFFFFFFF)), 1,
                        'truncated WAV: chunk "fmt " claims 4294967295 bytes, 16 present'),
        "channels-max.wav": (
            riff(chunk(b"fmt ", struct.pack("<HHIIHH", 1, 65535, 96000, 0, 0, 32)),
                 chunk(b"data", b"\0" * 12)), 0, "rate=96000 channels=65535"),
        "channels-zero.wav": (
            riff(chunk(b"fmt ", struct.pack("<HHIIHH", 1, 0, 8000, 0, 0, 16)),
                 chunk(b"data", b"\0" * 12)), 1, "bad WAV: 0 channels, 8000 Hz"),
    }


def test_bad_input_fails_cleanly_in_bounded_memory(probe, tmp_path):
    # 256 MiB of address space: far below the 1 GiB a decoder that trusted a
    # header's claimed length would ask for.
    for name, (content, status, text) in bad_files(tmp_path).items():
        path = tmp_path / name
        path.write_bytes(content)
        r = limited_run([probe, "decode", str(path)], 256 << 20)
        err = r.stderr.decode()
        assert r.returncode == status, f"{name}: {err}"
        assert text in err, f"{name}: {err}"
        if status == 1:
            assert err.startswith(f"{path}: "), f"{name}: {err}"
            assert r.stdout == b""
