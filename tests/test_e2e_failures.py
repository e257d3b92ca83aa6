"""Every way a single file can fail, in one run: each is reported once with
its exact line, the files around it are processed, and the counts add up."""
import os
import pathlib
import pwd
import re
import shutil
import struct
import subprocess
import tempfile

import numpy as np
import pytest

from tests import audiogen as ag
from tests import e2e

NOT_ROOT = os.geteuid() != 0

SHORT = ag.pcm(np.zeros(800), "pcm16")
FMT = ag.chunk(b"fmt ", ag.fmt(1, 1, 8000, 16))
DATA = ag.chunk(b"data", SHORT)
RATES = "[8000 11025 16000 22050 24000 32000 44100 48000 96000]"


def _fmt(tag, channels, rate, bits):
    return ag.chunk(b"fmt ", ag.fmt(tag, channels, rate, bits))


def _flac_frames_damaged():
    data = bytearray(ag.flac(ag.tones(2, 8000, (600, 0.5, 1.5)), 8000))
    data[len(data) // 2] ^= 0xFF
    return bytes(data)


def _first_frame(data):
    """The offset of a FLAC file's first audio frame."""
    pos = 4
    while True:
        head = data[pos]
        pos += 4 + int.from_bytes(data[pos + 1:pos + 4], "big")
        if head & 0x80:
            return pos


def _flac_first_frame_damaged():
    data = bytearray(ag.flac(ag.tones(2, 8000, (600, 0.5, 1.5)), 8000))
    data[_first_frame(data) + 30] ^= 0xFF
    return bytes(data)


def _flac_cut_in_first_frame():
    data = ag.flac(ag.tones(2, 16000, (600, 0.5, 1.5)), 16000)
    return data[:_first_frame(data) + 4]  # inside the first frame header


# name: (bytes, the error after "FAILED <path>: <path>: ")
DECODE_FAILURES = {
    "tiny.wav": (b"RIF", "not a WAV or FLAC file"),
    "riff11.wav": (b"RIFF\0\0\0\0WAV", "not a WAV or FLAC file"),
    "avi.wav": (b"RIFF\0\0\0\0AVI " + FMT + DATA, "not a WAV or FLAC file"),
    "text.flac": (b"hello, world\n", "not a WAV or FLAC file"),
    "empty.wav": (b"", "not a WAV or FLAC file"),
    "rf64.wav": (b"RF64" + bytes(60), "RF64/BW64 is not supported"),
    "bw64.wav": (b"BW64" + bytes(60), "RF64/BW64 is not supported"),
    "list-cut.wav": (ag.riff(FMT, b"LIST" + struct.pack("<I", 1000) + bytes(20)),
                     'truncated WAV: chunk "LIST" claims 1000 bytes, 20 present'),
    "fmt14.wav": (ag.riff(ag.chunk(b"fmt ", ag.fmt(1, 1, 8000, 16)[:14]), FMT, DATA),
                  "bad WAV: fmt chunk is 14 bytes"),
    "ext18.wav": (ag.riff(ag.chunk(b"fmt ", ag.fmt(1, 1, 8000, 16, subformat=1)[:18]), DATA),
                  "bad WAV: extensible fmt chunk is 18 bytes"),
    "nofmt.wav": (ag.riff(DATA), "bad WAV: no fmt chunk"),
    # Bytes after the fmt chunk that are no chunk: the cut-short data runs
    # to the end of the file, so its fmt is never met.
    "cut-before-fmt.wav": (ag.riff(b"data" + struct.pack("<I", 10**6) + SHORT + FMT + b"\1" * 9),
                           "bad WAV: no fmt chunk"),
    "nodata.wav": (ag.riff(FMT), "bad WAV: no data chunk"),
    "zero-channels.wav": (ag.riff(_fmt(1, 0, 8000, 16), DATA), "bad WAV: 0 channels, 8000 Hz"),
    "zero-rate.wav": (ag.riff(_fmt(1, 1, 0, 16), DATA), "bad WAV: 1 channels, 0 Hz"),
    "pcm8.wav": (ag.riff(_fmt(1, 1, 8000, 8), DATA),
                 "unsupported WAV format: tag 1, 8 bits (only PCM 16/24/32 and float32)"),
    "double.wav": (ag.riff(_fmt(3, 1, 8000, 64), DATA),
                   "unsupported WAV format: tag 3, 64 bits (only PCM 16/24/32 and float32)"),
    "alaw.wav": (ag.riff(_fmt(6, 1, 8000, 8), DATA),
                 "unsupported WAV format: tag 6, 8 bits (only PCM 16/24/32 and float32)"),
    "flac8.flac": (ag.flac(ag.tones(1, 8000, (600, 0, 1)), 8000, 8),
                   "unsupported FLAC: 8 bits (only 16 and 24)"),
    "rate12k.wav": (ag.wav(ag.tones(1, 12000), 12000),
                    f"resample: unsupported sample rate 12000 Hz (supported: {RATES})"),
    "rate12k.flac": (ag.flac(ag.tones(1, 12000), 12000),
                     f"resample: unsupported sample rate 12000 Hz (supported: {RATES})"),
}

# Broken FLAC streams with no good frame before the damage: the decoder's
# own text follows "FLAC: ".
FLAC_FAILURES = {
    "cut-first.flac": _flac_cut_in_first_frame(),
    "garbage.flac": b"fLaC" + bytes(range(256)) * 4,
    "damaged-first.flac": _flac_first_frame_damaged(),
}
# FLAC streams cut short or damaged after good frames: salvaged, with a
# warning that gives the decoder's text.
FLAC_SALVAGED = {
    "cut.flac": ag.flac(ag.tones(2, 16000, (600, 0.5, 1.5)), 16000)[:600],
    "damaged.flac": _flac_frames_damaged(),
}

# An audio file with one call (written fresh, or merged), beside an
# existing annotation file.
TONE = ag.wav(ag.tones(8, 8000, (ag.FEMALE, 1.0, 4.0)), 8000)
NEW = ag.data_file(8, [(0, 7.5, 8000, "Kiwi", "Female")])
OURS = b'[{"Operator":"Me"},[50,55,0,8000,[{"filter":"kiwi-vorn-v4","species":"Kiwi"}]]]'

# name: (existing annotation file, the error after "FAILED <path>: ", with
# {t} standing for the annotation file's path), refused and left untouched.
REFUSALS = {
    "six.wav": (b"[{},[0,1,0,8000,[],7]]",
                "cannot parse existing {t}: invalid segment 1 in {t}: "
                "segment has 6 elements, want exactly 5 (refusing to clobber)"),
    "certainty.wav": (b'[{},[0,1,0,8000,[{"certainty":"high"}]]]',
                      "cannot parse existing {t}: invalid segment 1 in {t}: label 0: "
                      'field "certainty": expected number, got string (refusing to clobber)'),
    "start.wav": (b'[{},["0",1,0,8000,[]]]',
                  "cannot parse existing {t}: invalid segment 1 in {t}: start time: "
                  "expected number, got string (refusing to clobber)"),
    "labels.wav": (b"[{},[0,1,0,8000,null]]",
                   "cannot parse existing {t}: invalid segment 1 in {t}: labels: "
                   "expected array, got null (refusing to clobber)"),
    "short.wav": (b"[{},[0,1,0,8000,[]],[0,1]]",
                  "cannot parse existing {t}: invalid segment 2 in {t}: segment too short "
                  "(refusing to clobber)"),
    "empty-array.wav": (b"[]", "cannot parse existing {t}: empty .data file (refusing to clobber)"),
    "meta-array.wav": (b"[[1],[0,1,0,8000,[]]]",
                       "cannot parse existing {t}: metadata is not an object "
                       "(refusing to clobber)"),
}
# Finished by an earlier run: reported as "already done <path>", not FAILED.
ALREADY_DONE = {"ours.wav": OURS}
# Refusals whose inner text is the JSON reader's or the system's own.
REFUSAL_PATTERNS = {
    "notjson.wav": (b'[{"Duration":', r"cannot parse existing {t}: parse JSON: .+ "
                                      r"\(refusing to clobber\)"),
}

MERGE_BEFORE = (b'[{"Operator":"Jo","Duration":99,"Note":[1,2]},'
                b'[3.5,4,100,200,[{"species":"Kiwi","filter":"other","comment":"<me>"}]]]')
MERGE_AFTER = (b'[{"Duration":99,"Note":[1,2],"Operator":"Jo"},'
               b'[0,7.5,0,8000,[{"calltype":"Female","certainty":70,"filter":"kiwi-vorn-v4",'
               b'"species":"Kiwi"}]],'
               b'[3.5,4,100,200,[{"certainty":0,"comment":"\\u003cme\\u003e","filter":"other",'
               b'"species":"Kiwi"}]]]')

TRUNCATED = ag.truncate_data(TONE, 0xFFFFFFFF)  # a recorder's header: 4294967295 bytes
TRUNCATED_SECONDS = 8  # the whole frames present, not the 4294967295 bytes declared


def test_every_failure_is_reported_once_and_the_rest_is_processed(testmodel, tmp_path):
    root = tmp_path / "rec"
    root.mkdir()
    p = f"{root}/"
    expected = []
    for name, (data, error) in DECODE_FAILURES.items():
        (root / name).write_bytes(data)
        expected.append(f"FAILED {p}{name}: {p}{name}: {error}")
    for name, data in FLAC_FAILURES.items():
        (root / name).write_bytes(data)
    for name, data in FLAC_SALVAGED.items():
        (root / name).write_bytes(data)
        expected.append(f"truncated (salvaged) {p}{name}")
    # A file whose read fails with an I/O error, even for root.
    os.symlink("/proc/self/mem", root / "unreadable.wav")
    expected.append(f"FAILED {p}unreadable.wav: read {p}unreadable.wav: input/output error")
    if NOT_ROOT:
        (root / "locked.wav").write_bytes(TONE)
        (root / "locked.wav").chmod(0)
        expected.append(f"FAILED {p}locked.wav: open {p}locked.wav: permission denied")

    refused = {}
    for name, (existing, error) in {**REFUSALS, **REFUSAL_PATTERNS}.items():
        (root / name).write_bytes(TONE)
        (root / (name + ".data")).write_bytes(existing)
        refused[name + ".data"] = existing
        if name in REFUSALS:
            expected.append(f"FAILED {p}{name}: " + error.format(t=f"{p}{name}.data"))
    for name, existing in ALREADY_DONE.items():
        (root / name).write_bytes(TONE)
        (root / (name + ".data")).write_bytes(existing)
        refused[name + ".data"] = existing
        expected.append(f"already done {p}{name}")
    (root / "dir.wav").write_bytes(TONE)
    (root / "dir.wav.data").mkdir()
    expected.append(f"FAILED {p}dir.wav: cannot parse existing {p}dir.wav.data: "
                    f"read {p}dir.wav.data: is a directory (refusing to clobber)")
    (root / "loop.wav").write_bytes(TONE)
    os.symlink("loop.wav.data", root / "loop.wav.data")
    expected.append(f"FAILED {p}loop.wav: cannot inspect existing {p}loop.wav.data: "
                    f"stat {p}loop.wav.data: too many levels of symbolic links "
                    f"(refusing to clobber)")

    # Salvaged: processed and written; salvaged and refused: counted as both.
    (root / "trunc.wav").write_bytes(TRUNCATED)
    expected.append(f"truncated (salvaged) {p}trunc.wav")
    (root / "trunc-refused.wav").write_bytes(TRUNCATED)
    (root / "trunc-refused.wav.data").write_bytes(OURS)
    refused["trunc-refused.wav.data"] = OURS
    expected.append(f"truncated (salvaged) {p}trunc-refused.wav")
    expected.append(f"already done {p}trunc-refused.wav")
    # A rate the front end refuses fails the file before its finished
    # annotation file is even looked at, as when the file is detected.
    (root / "rate12k-ours.wav").write_bytes(ag.wav(ag.tones(1, 12000), 12000))
    (root / "rate12k-ours.wav.data").write_bytes(OURS)
    refused["rate12k-ours.wav.data"] = OURS
    expected.append(f"FAILED {p}rate12k-ours.wav: {p}rate12k-ours.wav: resample: unsupported "
                    f"sample rate 12000 Hz (supported: {RATES})")
    # Merged into an annotation file of another filter.
    (root / "merge.wav").write_bytes(TONE)
    (root / "merge.wav.data").write_bytes(MERGE_BEFORE)
    # A good file with no call.
    (root / "silent.wav").write_bytes(ag.wav(np.zeros(8000 * 8), 8000))

    listed = len([n for n in os.listdir(root) if not n.endswith(".data")])
    r = e2e.run(testmodel, root)

    assert r.returncode == 0
    lines = e2e.parse_stderr(r.stderr, listed, folder=root)
    flac_lines = [l for l in lines if any(l.startswith(f"FAILED {p}{n}: ") for n in FLAC_FAILURES)]
    flac_warnings = [l for l in lines if l.startswith("warning: ")]
    pattern_lines = [l for l in lines if any(l.startswith(f"FAILED {p}{n}: ")
                                             for n in REFUSAL_PATTERNS)]
    assert sorted(set(lines) - set(flac_lines) - set(pattern_lines) - set(flac_warnings)) == \
        sorted(expected)
    assert len(flac_warnings) == len(FLAC_SALVAGED)
    for name in FLAC_SALVAGED:
        # Right after the file's truncated line.
        line = lines[lines.index(f"truncated (salvaged) {p}{name}") + 1]
        assert line in flac_warnings
        assert re.fullmatch(re.escape(f"warning: {p}{name}: FLAC: ") + r"\S.*" +
                            re.escape("; the audio before it is analysed, the rest is not"), line)
    assert len(lines) == len(set(lines))  # each reported once
    for name in FLAC_FAILURES:
        [line] = [l for l in flac_lines if l.startswith(f"FAILED {p}{name}: ")]
        assert re.fullmatch(re.escape(f"FAILED {p}{name}: {p}{name}: FLAC: ") + r"\S.*", line)
    for name, (_, pattern) in REFUSAL_PATTERNS.items():
        [line] = [l for l in pattern_lines if l.startswith(f"FAILED {p}{name}: ")]
        target = re.escape(f"{p}{name}.data")
        assert re.fullmatch(re.escape(f"FAILED {p}{name}: ") + pattern.format(t=target), line)

    already = len(ALREADY_DONE) + 1  # and trunc-refused.wav
    failed = listed - 5 - already
    hours = f"{(TRUNCATED_SECONDS + 8 + 8 + 0.256 + 0.512) / 3600:.1f}"
    assert hours == "0.0"
    assert e2e.split_summary(r.stdout) == e2e.summary(
        done=5, already=already, failed=failed, truncated=4, written=2, hours=hours,
        calls={"Kiwi/Female": 2})

    # Refused files keep their bytes; the merge keeps the file's own
    # metadata and segments; the salvaged file gets the duration of its frames.
    for name, data in refused.items():
        assert (root / name).read_bytes() == data, name
    assert (root / "merge.wav.data").read_bytes() == MERGE_AFTER
    assert (root / "trunc.wav.data").read_bytes() == ag.data_file(
        TRUNCATED_SECONDS, [(0, 7.5, 8000, "Kiwi", "Female")])
    # Nothing else was written, and no temporary file is left.
    others = {n for n in os.listdir(root) if n.endswith(".data")} - set(refused)
    assert others == {"merge.wav.data", "trunc.wav.data", "dir.wav.data", "loop.wav.data"}
    assert [n for n in os.listdir(root) if n.startswith(".")] == []


def test_relative_paths_in_failure_lines(testmodel, tmp_path):
    rec = tmp_path / "rec"
    (rec / "sub").mkdir(parents=True)
    (rec / "sub/bad.wav").write_bytes(ag.riff(FMT))
    (rec / "ours.wav").write_bytes(TONE)
    (rec / "ours.wav.data").write_bytes(OURS)
    r = e2e.run(testmodel, "./rec//", cwd=tmp_path)
    assert r.returncode == 0
    assert sorted(e2e.parse_stderr(r.stderr, 2, folder="./rec//")) == [
        "FAILED rec/sub/bad.wav: rec/sub/bad.wav: bad WAV: no data chunk",
        "already done rec/ours.wav",
    ]


@pytest.mark.skipif(not NOT_ROOT, reason="root lists every folder")
def test_unlistable_subfolder_is_one_warning(testmodel, tmp_path):
    (tmp_path / "a.wav").write_bytes(TONE)
    (tmp_path / "locked").mkdir()
    (tmp_path / "locked/b.wav").write_bytes(TONE)
    (tmp_path / "locked").chmod(0)
    try:
        r = e2e.run(testmodel, tmp_path)
    finally:
        (tmp_path / "locked").chmod(0o755)
    assert r.returncode == 0
    assert e2e.parse_stderr(r.stderr, 1, folder=tmp_path) == [
        f"warning: {tmp_path}/locked: open {tmp_path}/locked: permission denied"]
    assert e2e.split_summary(r.stdout) == e2e.summary(1, 0, 0, 1, "0.0", {"Kiwi/Female": 1})


def test_annotation_file_that_cannot_be_written(testmodel):
    # A folder vorn may not write: each recording there fails before it is
    # analysed, with calls (a.wav) or without (quiet.wav), and the message
    # says why; the rest of the run goes on. A finished recording there is
    # already done all the same.
    top = pathlib.Path(tempfile.mkdtemp(prefix="vorn-unwritable-"))
    try:
        ro, rw = top / "ro", top / "rw"
        ro.mkdir()
        rw.mkdir()
        (ro / "a.wav").write_bytes(TONE)
        (ro / "quiet.wav").write_bytes(ag.wav(np.zeros(8000 * 8), 8000))
        (ro / "ours.wav").write_bytes(TONE)
        (ro / "ours.wav.data").write_bytes(OURS)
        (rw / "b.wav").write_bytes(TONE)
        for d in (top, ro, rw):
            d.chmod(0o755)
        ro.chmod(0o555)
        if not NOT_ROOT:
            os.chown(rw, pwd.getpwnam("nobody").pw_uid, -1)
        r = subprocess.run(e2e.as_unprivileged([testmodel, str(top)]), capture_output=True,
                           timeout=600)
        assert r.returncode == 0, r.stderr
        lines = e2e.parse_stderr(r.stderr, 4, folder=top)
        assert sorted(lines) == [
            f"FAILED {ro}/a.wav: cannot write its annotation file beside it: permission denied",
            f"FAILED {ro}/quiet.wav: cannot write its annotation file beside it: permission denied",
            f"already done {ro}/ours.wav",
        ]
        assert sorted(os.listdir(ro)) == ["a.wav", "ours.wav", "ours.wav.data", "quiet.wav"]
        assert (rw / "b.wav.data").read_bytes() == NEW
        assert e2e.split_summary(r.stdout) == e2e.summary(
            1, 2, 0, 1, "0.0", {"Kiwi/Female": 1}, already=1)
    finally:
        (top / "ro").chmod(0o755)
        shutil.rmtree(top)


def test_recording_without_calls_beside_a_file_that_would_be_refused(testmodel, tmp_path):
    # With no calls nothing is written, so the annotation file's state does
    # not matter: the recording is done, counted with its duration, and the
    # file is left alone. Only a file that already holds this filter is
    # refused before detection.
    silent = ag.wav(np.zeros(360 * 16000), 16000)
    bad = b"[{},[1,2,3,4,[],6]]"
    (tmp_path / "quiet.wav").write_bytes(silent)
    (tmp_path / "quiet.wav.data").write_bytes(bad)
    r = e2e.run(testmodel, tmp_path)
    assert r.returncode == 0
    assert e2e.parse_stderr(r.stderr, 1) == []
    assert e2e.split_summary(r.stdout) == e2e.summary(1, 0, 0, 0, "0.1", {})
    assert (tmp_path / "quiet.wav.data").read_bytes() == bad


def test_control_characters_and_bad_utf8_in_names_are_shown_escaped(testmodel, tmp_path):
    # A name must not forge a line of its own nor reach the terminal as an
    # escape sequence; ordinary names, quotes and backslashes included, print
    # as they are.
    names = {
        b"evil\nFAILED innocent.wav: bad WAV.wav": "evil\\nFAILED innocent.wav: bad WAV.wav",
        b"esc\x1b[31mred\r.wav": "esc\\x1b[31mred\\r.wav",
        b"tab\tdel\x7f.wav": "tab\\tdel\\x7f.wav",
        b"c1\xc2\x9bcsi.wav": "c1\\u009bcsi.wav",
        b"bad\xff\xfeutf8.wav": "bad\\xff\\xfeutf8.wav",
        'plain "quoted" back\\slash é.wav'.encode(): 'plain "quoted" back\\slash é.wav',
    }
    root = os.fsencode(tmp_path)
    for name in names:
        with open(os.path.join(root, name), "wb") as f:
            f.write(b"not audio")
    r = e2e.run(testmodel, tmp_path)
    assert r.returncode == 0
    lines = e2e.parse_stderr(r.stderr, len(names), folder=tmp_path)
    want = [f"FAILED {tmp_path}/{shown}: {tmp_path}/{shown}: not a WAV or FLAC file"
            for shown in names.values()]
    assert sorted(lines) == sorted(want)
