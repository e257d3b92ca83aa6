#!/usr/bin/python3
"""Writes the benchmark corpus (not committed) into a folder:

  wav16k/    2 h of 16 kHz 16-bit mono WAV in 15-minute files
  flac44k/   1 h of 44.1 kHz 16-bit stereo FLAC (4 files of 15 minutes)
  wav48k24/  1 h of 48 kHz 24-bit WAV (4 files of 15 minutes)
  long6h/    one 6-hour 16 kHz 16-bit mono WAV

The audio is coloured noise with tonal bursts, so every stage has real work;
it is generated in blocks so that memory stays small. A part already
present (right number of files) is kept.

usage: python3 -m bench.make_corpus OUT_DIR [--scale S]   (S < 1 shortens every file, for trials)
"""
import argparse
import pathlib
import struct
import subprocess
import sys

import numpy as np
from scipy.signal import lfilter

BLOCK_SECONDS = 60


def blocks(rate, seconds, channels, seed):
    """Yields float32 blocks of shape (n, channels) in [-1, 1]."""
    rng = np.random.default_rng(seed)
    done = 0
    total = int(round(rate * seconds))
    phase = 0.0
    state = np.zeros((1, channels))
    while done < total:
        n = min(total - done, rate * BLOCK_SECONDS)
        white = rng.standard_normal((n, channels)).astype(np.float32)
        # A one-pole low-pass gives a reddish background like wind and distance.
        noise, state = lfilter([1.0], [1.0, -0.97], white, axis=0, zi=state)
        t = (np.arange(n) + done) / rate
        tone = 0.2 * np.sin(2 * np.pi * (1500 + 400 * np.sin(0.5 * t)) * t + phase)
        gate = (np.sin(2 * np.pi * 0.05 * t) > 0.6).astype(np.float32)
        x = 0.02 * noise + (tone * gate)[:, None]
        yield np.clip(x, -1, 1).astype(np.float32)
        done += n


def wav_header(rate, channels, bits, frames):
    data = frames * channels * bits // 8
    return (b"RIFF" + struct.pack("<I", 36 + data) + b"WAVE" +
            b"fmt " + struct.pack("<IHHIIHH", 16, 1, channels, rate,
                                  rate * channels * bits // 8, channels * bits // 8, bits) +
            b"data" + struct.pack("<I", data))


def to_pcm(block, bits):
    if bits == 16:
        return (block * 32767).astype("<i2").tobytes()
    ints = (block * 8388607).astype("<i4")
    raw = ints.view(np.uint8).reshape(-1, 4)[:, :3]
    return raw.tobytes()


def write_wav(path, rate, seconds, channels, bits, seed):
    frames = int(round(rate * seconds))
    with open(path, "wb") as f:
        f.write(wav_header(rate, channels, bits, frames))
        for block in blocks(rate, seconds, channels, seed):
            f.write(to_pcm(block, bits))


def write_flac(path, rate, seconds, channels, seed):
    tmp = path.with_suffix(".tmp.wav")
    write_wav(tmp, rate, seconds, channels, 16, seed)
    subprocess.run(["flac", "--silent", "--force", "-5", "-o", str(path), str(tmp)], check=True)
    tmp.unlink()


def part(out, name, count, make):
    folder = out / name
    folder.mkdir(parents=True, exist_ok=True)
    if len(list(folder.glob("*.*"))) == count:
        return
    for i in range(count):
        make(folder, i)
        print(f"  {name} {i + 1}/{count}", file=sys.stderr)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--scale", type=float, default=1.0)
    a = ap.parse_args()
    out = pathlib.Path(a.out)
    q = 900 * a.scale  # a quarter hour, scaled
    part(out, "wav16k", 8, lambda d, i: write_wav(d / f"rec{i:02d}.wav", 16000, q, 1, 16, 100 + i))
    part(out, "flac44k", 4, lambda d, i: write_flac(d / f"rec{i:02d}.flac", 44100, q, 2, 200 + i))
    part(out, "wav48k24", 4,
         lambda d, i: write_wav(d / f"rec{i:02d}.wav", 48000, q, 1, 24, 300 + i))
    part(out, "long6h", 1, lambda d, i: write_wav(d / "long.wav", 16000, 24 * q, 1, 16, 400))


if __name__ == "__main__":
    main()
