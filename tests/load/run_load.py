"""Load run: a folder of many short recordings and a few long ones, 5 % of
the short ones corrupt in assorted ways, through vorn-testmodel under
/usr/bin/time -v.

    /usr/bin/python3 -m tests.load.run_load [--build build] [--short 2000]
        [--long-minutes 60,45,30] [--cpus LIST] [--folder DIR] [--keep]

--cpus runs vorn under taskset -c LIST, so with as many workers as LIST
names processors.

Checks that the run ends with status 0, that every good file is processed
(done count, and each expected annotation file with its labels), that
every bad file is reported exactly once with its own line, and prints the
figures: files, hours of audio, wall time, realtime factor and the peak
resident size with the command that measured it. Exits 1 when a check
fails.
"""
import argparse
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import soundfile as sf

from tests import audiogen as ag

HERE = pathlib.Path(__file__).resolve().parent

RATES = [8000, 16000, 22050, 32000, 44100, 48000]
KINDS = ["pcm16", "pcm16", "pcm24", "float32", "flac16", "flac24"]
# What a short file holds: its tones, and the label key of its one call.
CONTENTS = [([ag.FEMALE], "Kiwi/Female"), ([ag.MALE], "Kiwi/Male"),
            ([ag.FEMALE, ag.MALE], "Kiwi/Duet"), ([ag.OTHER], "Don't Know"), ([], None)]
SHORT_SECONDS = 6  # a tone from 1 to 4 s: windows 0 and 1, one call
SALVAGE_SECONDS = SHORT_SECONDS + 60


def _short_audio(i, rng):
    rate = RATES[i % len(RATES)]
    kind = KINDS[(i // len(RATES)) % len(KINDS)]
    tones, key = CONTENTS[i % len(CONTENTS)]
    x = ag.tones(SHORT_SECONDS, rate, *[(f, 1.0, 4.0) for f in tones],
                 channels=1 + (i // 7) % 2)
    x = x + rng.normal(0, 1e-3, x.shape)  # a little noise, far below the bands' threshold
    if kind.startswith("flac"):
        return ag.flac(x, rate, int(kind[4:])), ".flac", key
    return ag.wav(x, rate, kind), ".wav", key


# Corruptions: name, bytes from a good WAV (or None), and the error text
# after "FAILED <path>: <path>: " (None: the decoder's own FLAC text, or,
# for salvage, no failure at all).
def _corrupt(kind, good_wav, good_flac):
    fmt = ag.chunk(b"fmt ", ag.fmt(1, 1, 16000, 16))
    data = ag.chunk(b"data", bytes(3200))
    listed = ag.riff(fmt, b"LIST\xff\xff\x00\x00" + bytes(10), data)  # LIST at byte 36
    cases = {
        "tiny": (good_wav[:3], "not a WAV or FLAC file"),
        "noise": (bytes(np.random.default_rng(5).integers(0, 256, 5000, dtype=np.uint8)),
                  "not a WAV or FLAC file"),
        "nofmt": (ag.riff(data), "bad WAV: no fmt chunk"),
        "nodata": (ag.riff(fmt), "bad WAV: no data chunk"),
        "list": (listed, f'truncated WAV: chunk "LIST" claims 65535 bytes, '
                         f"{len(listed) - 36 - 8} present"),
        "pcm8": (ag.riff(ag.chunk(b"fmt ", ag.fmt(1, 1, 16000, 8)), data),
                 "unsupported WAV format: tag 1, 8 bits (only PCM 16/24/32 and float32)"),
        "rate": (ag.wav(np.zeros(12000), 12000),
                 "resample: unsupported sample rate 12000 Hz (supported: "
                 "[8000 11025 16000 22050 24000 32000 44100 48000 96000])"),
        "channels": (ag.riff(ag.chunk(b"fmt ", ag.fmt(1, 0, 16000, 16)), data),
                     "bad WAV: 0 channels, 16000 Hz"),
        "flaccut": (good_flac[:len(good_flac) // 2], None),
        # A recorder stopped a minute early: the header claims 66 s.
        "salvage": (ag.truncate_data(good_wav, SALVAGE_SECONDS * 32000), None),
    }
    return cases[kind]


CORRUPTIONS = ["tiny", "noise", "nofmt", "nodata", "list", "pcm8", "rate", "channels",
               "flaccut", "salvage"]


def _long_wav(path, minutes, rate, kind, calls):
    """A long WAV written chunk by chunk: silence with a little noise, and a
    female tone from a to a + 3 s for each call start a."""
    frames = int(minutes * 60 * rate)
    tag, bits = ag.KINDS[kind]
    with open(path, "wb") as f:
        body = 4 + 8 + 16 + 8 + frames * bits // 8
        f.write(b"RIFF" + body.to_bytes(4, "little") + b"WAVE")
        f.write(ag.chunk(b"fmt ", ag.fmt(tag, 1, rate, bits)))
        f.write(b"data" + (frames * bits // 8).to_bytes(4, "little"))
        _write_blocks(lambda x: f.write(ag.pcm(x, kind)), frames, rate, calls)


def _long_flac(path, minutes, rate, calls):
    frames = int(minutes * 60 * rate)
    with sf.SoundFile(path, "w", rate, 2, "PCM_16", format="FLAC") as f:
        _write_blocks(lambda x: f.write(np.repeat(x[:, None], 2, axis=1)), frames, rate, calls)


def _write_blocks(write, frames, rate, calls, block_seconds=60):
    rng = np.random.default_rng(9)
    step = block_seconds * rate
    for s in range(0, frames, step):
        n = min(step, frames - s)
        t0 = s / rate
        x = rng.normal(0, 1e-3, n)
        for a in calls:
            if a + 3 > t0 and a < t0 + block_seconds:
                x += ag.tones(n / rate, rate, (ag.FEMALE, a - t0, a - t0 + 3))
        write(x)


def _long_call(a):
    """The call that a tone from a to a + 3 s makes: windows j with
    2.5 j < a + 3 and 2.5 j + 5 > a."""
    first = int(np.floor((a - 5) / 2.5)) + 1
    last = int(np.ceil((a + 3) / 2.5)) - 1
    return first * 2.5, last * 2.5 + 5


def build(folder, n_short, long_minutes):
    """Writes the folder; returns what the run must report."""
    rng = np.random.default_rng(1)
    good_wav = ag.wav(ag.tones(SHORT_SECONDS, 16000, (ag.FEMALE, 1.0, 4.0)), 16000)
    good_flac = ag.flac(ag.tones(SHORT_SECONDS, 16000, (ag.FEMALE, 1.0, 4.0)), 16000)
    expect = {"good": {}, "failed": {}, "salvaged": [], "seconds": 0.0, "long": {}}
    n_bad = n_short // 20
    bad_at = {int(i): k for k, i in enumerate(np.linspace(0, n_short - 1, n_bad).astype(int))}
    for i in range(n_short):
        sub = folder / f"site{i % 10:02d}" / f"day{(i // 10) % 20:02d}"
        sub.mkdir(parents=True, exist_ok=True)
        if i in bad_at:
            kind = CORRUPTIONS[bad_at[i] % len(CORRUPTIONS)]
            data, error = _corrupt(kind, good_wav, good_flac)
            ext = ".flac" if kind == "flaccut" else ".wav"
            path = sub / f"bad{i:04d}-{kind}{ext}"
            path.write_bytes(data)
            if kind == "salvage":
                expect["salvaged"].append(str(path))
                expect["good"][str(path)] = "Kiwi/Female"
                expect["seconds"] += SALVAGE_SECONDS
            else:
                expect["failed"][str(path)] = error
            continue
        data, ext, key = _short_audio(i, rng)
        path = sub / f"rec{i:04d}{ext}"
        path.write_bytes(data)
        expect["good"][str(path)] = key
        expect["seconds"] += SHORT_SECONDS
    longs = [("long-8k.wav", 8000, "pcm16"), ("long-16k.wav", 16000, "pcm24"),
             ("long-44k.flac", 44100, None)]
    for (name, rate, kind), minutes in zip(longs, long_minutes):
        # Tones a second clear of window edges, calls at least 15 s apart.
        calls = sorted({a for a in (31.0, 601.0, minutes * 60 - 9) if 31 <= a <= minutes * 60 - 9})
        path = folder / name
        if kind:
            _long_wav(path, minutes, rate, kind, calls)
        else:
            _long_flac(path, minutes, rate, calls)
        expect["good"][str(path)] = "Kiwi/Female"
        expect["long"][str(path)] = (rate, minutes * 60, [_long_call(a) for a in calls])
        expect["seconds"] += minutes * 60
    return expect


def check(folder, expect, proc):
    """The list of problems found; empty when the run did what it must."""
    problems = []
    stderr = proc.stderr.decode(errors="replace")
    # The error stream is a pipe: plain lines, the first naming the listing.
    listed = len(expect["good"]) + len(expect["failed"])
    lines = stderr.split("\n")
    if lines[-1] != "" or "\r" in stderr or "\x1b" in stderr:
        problems.append(f"unexpected error-stream text: {stderr[:200]!r}")
    lines = lines[:-1]
    if not lines or not re.fullmatch(r"listed %d files under .*" % listed, lines[0]):
        problems.append(f"first error-stream line: {lines[:1]}")
    lines = lines[1:]
    if proc.returncode != 0:
        problems.append(f"exit status {proc.returncode}")
    seen = {}
    for line in lines:
        seen[line] = seen.get(line, 0) + 1
    for line, n in seen.items():
        if n > 1:
            problems.append(f"reported {n} times: {line}")
    for path, error in expect["failed"].items():
        mine = [l for l in seen if l.startswith(f"FAILED {path}: ")]
        want = f"FAILED {path}: {path}: " + (error or "FLAC: ")
        if len(mine) != 1 or not (mine[0] == want or (error is None and mine[0].startswith(want))):
            problems.append(f"{path}: reported as {mine}, want {want!r}")
    for path in expect["salvaged"]:
        if f"truncated (salvaged) {path}" not in seen:
            problems.append(f"{path}: salvage not reported")
    known = len(expect["failed"]) + len(expect["salvaged"])
    if len(seen) != known:
        problems.append(f"{len(seen)} distinct log lines, want {known}")

    keys = {}
    written = 0
    for path, key in expect["good"].items():
        target = pathlib.Path(path + ".data")
        if key is None:
            if target.exists():
                problems.append(f"{target} written for a file without calls")
            continue
        keys[key] = keys.get(key, 0) + 1
        written += 1
        if not target.exists():
            problems.append(f"{target} missing")
            continue
        doc = json.loads(target.read_bytes())
        labels = [s[4][0] for s in doc[1:]]
        got = {(l["species"] + "/" + l["calltype"]) if l.get("calltype") else l["species"]
               for l in labels}
        if got != {key}:
            problems.append(f"{target}: labels {got}, want {key}")
        if path in expect["long"]:
            rate, seconds, calls = expect["long"][path]
            want = [[a, b, 0, rate] for a, b in calls]
            if [s[:4] for s in doc[1:]] != want or doc[0].get("Duration") != seconds:
                problems.append(f"{target}: {doc[0]} {[s[:4] for s in doc[1:]]}, want {want}")
                continue
            keys[key] += len(calls) - 1
    done = len(expect["good"])
    calls = "".join(f"  {k} {keys[k]}" for k in sorted(keys, key=str.encode))
    want = (f"model: kiwi-vorn-v4\n"
            f"files: {done} done, 0 already done, {len(expect['failed'])} failed, "
            f"{len(expect['salvaged'])} truncated; .data written: {written}\n"
            f"audio: {expect['seconds'] / 3600:.1f} hours\n"
            f"calls: {sum(keys.values())}{calls}\n")
    got = proc.stdout.decode()
    if not got.startswith(want) or not re.fullmatch(
            r"elapsed: \S+  \(\d+x realtime, \d+ workers\)\n", got[len(want):]):
        problems.append(f"summary:\n{got}\nwant:\n{want}elapsed: ...")
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(HERE.parent.parent / "build"))
    ap.add_argument("--short", type=int, default=2000)
    ap.add_argument("--long-minutes", default="60,45,30")
    ap.add_argument("--cpus")
    ap.add_argument("--folder")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    exe = str(pathlib.Path(args.build).resolve() / "vorn-testmodel")
    minutes = [float(m) for m in args.long_minutes.split(",") if m]

    folder = pathlib.Path(args.folder or tempfile.mkdtemp(prefix="vorn-load-"))
    folder.mkdir(parents=True, exist_ok=True)
    try:
        t0 = time.monotonic()
        expect = build(folder, args.short, minutes)
        size = sum(f.stat().st_size for f in folder.rglob("*") if f.is_file())
        print(f"folder: {folder}: {len(expect['good']) + len(expect['failed'])} files, "
              f"{size / 1e6:.0f} MB, built in {time.monotonic() - t0:.0f} s")
        timing = folder.parent / (folder.name + ".time")
        cmd = ["/usr/bin/time", "-v", "-o", str(timing), exe, str(folder)]
        if args.cpus:
            cmd = ["taskset", "-c", args.cpus] + cmd
        t0 = time.monotonic()
        proc = subprocess.run(cmd, capture_output=True, timeout=3600)
        wall = time.monotonic() - t0
        report = timing.read_text()
        timing.unlink()
        rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", report).group(1))
        problems = check(folder, expect, proc)
        print("command:", " ".join(cmd[:-4] + ["-o", "<report>", exe, "<folder>"]))
        print(f"files: {len(expect['good'])} good ({len(expect['salvaged'])} salvaged), "
              f"{len(expect['failed'])} failing")
        print(f"audio: {expect['seconds'] / 3600:.1f} hours (salvaged files count "
              f"their declared length)")
        print(f"wall: {wall:.1f} s; peak resident size: {rss / 1024:.0f} MiB")
        print(proc.stdout.decode(), end="")
        for p in problems:
            print("PROBLEM:", p)
        return 1 if problems else 0
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
