"""The demo recordings in demo/ (render) and the picture of one of them with
the segments vorn wrote (show); train/demo.py says what each gives.
"""
import pathlib
import sys

import matplotlib
import numpy as np

from train.data import annotations
from train.data import corpus
from train.generators import families
from train.generators import groundtruth
from train.replica import features

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (after the backend is chosen)

KIWI = families.family("kiwi")

# name, kind, event type wanted, rate, format, duration (s), first seed
DEMOS = [
    ("demo-male", "kiwi", "Male", 16000, "flac", 60.0, 7_000_000),
    ("demo-female", "kiwi", "Female", 8000, "wav", 60.0, 7_100_000),
    ("demo-duet", "kiwi", "Duet", 11025, "flac", 75.0, 7_200_000),
    ("demo-confusers", "confusers", None, 8000, "flac", 60.0, 7_300_000),
]
MIN_SNR_DB = 5.0
# Noise does not compress: a recorder set low (the quietest fifth of the
# file's 0.1 s frames at most -48 dBFS RMS) keeps FLAC files small.
MAX_BACKGROUND_DBFS = -48.0
MAX_TRIES = 500


def _background_dbfs(pcm, rate):
    x = pcm[:, 0].astype(np.float64) / 32768.0
    m = int(0.1 * rate)
    frames = x[:len(x) // m * m].reshape(-1, m)
    rms = np.sqrt(np.mean(frames ** 2, axis=1))
    return 20 * np.log10(np.percentile(rms, 20) + 1e-12)


def _fits(pcm, truth, kind, etype):
    if _background_dbfs(pcm, truth["sample_rate"]) > MAX_BACKGROUND_DBFS:
        return False
    if kind == "confusers":
        return len(truth["confusers"]) >= 3
    events = truth["events"]
    if not events or any(e["type"] != etype for e in events):
        return False
    return all(c["snr_db"] >= MIN_SNR_DB for c in truth["calls"])


def render(folder):
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    for name, kind, etype, rate, fmt, duration, seed in DEMOS:
        for s in range(seed, seed + MAX_TRIES):
            pcm, truth = KIWI.render(s, rate, duration, kind)
            if _fits(pcm, truth, kind, etype):
                break
        else:
            sys.exit(f"{name}: no fitting scene in {MAX_TRIES} seeds from {seed}")
        path = folder / f"{name}.{fmt}"
        KIWI.write(path, pcm, truth)
        what = ", ".join(f"{e['type']} {e['start']:.1f}-{e['end']:.1f} s" for e in truth["events"]) or \
            ", ".join(f"{c['kind']} {c['start']:.1f} s" for c in truth["confusers"])
        print(f"{path} (seed {s}, {path.stat().st_size // 1024} KiB): {what}")


def _written(audio):
    """vorn's segments beside audio, each with its label's text."""
    out = []
    for start, end, lab in annotations.first_labels(audio):
        text = lab["species"] + ("/" + lab["calltype"] if lab.get("calltype") else "")
        out.append((start, end, f"{text} ({lab['certainty']})"))
    return out


def show(audio, png):
    mono, rate, duration = corpus.read_mono(audio)
    x8 = features.to8k(mono, rate)
    spec = features.EMBEDDED_SPEC
    matrix = features.compute(x8, spec)
    hop_s = spec["hop"] / spec["sample_rate"]
    fmin = spec["fmin"]
    fmax = fmin + matrix.shape[1] * spec["sample_rate"] / spec["nfft"]
    truth = groundtruth.read_truth(audio) if groundtruth.truth_path(audio).exists() else None

    fig, (ax, axt) = plt.subplots(2, 1, figsize=(11, 4.6), dpi=100, sharex=True,
                                  gridspec_kw={"height_ratios": [5, 1]})
    lo, hi = np.percentile(matrix, [5, 99.7])
    ax.imshow(matrix.T, origin="lower", aspect="auto", cmap="magma", vmin=lo, vmax=hi,
              extent=[0, matrix.shape[0] * hop_s, fmin / 1000, fmax / 1000])
    for start, end, text in _written(audio):
        ax.axvspan(start, end, fc=(0.0, 1.0, 1.0, 0.12), ec="cyan", lw=1.6)
        ax.text(start + 0.3, fmax / 1000 - 0.1, text, color="cyan", fontsize=9, va="top",
                bbox={"fc": "black", "alpha": 0.5, "pad": 2, "ec": "none"})
    ax.set_ylabel("kHz")
    ax.set_title(f"{pathlib.Path(audio).name}: vorn's segments (cyan) on the detector's spectrogram",
                 fontsize=10)
    axt.set_yticks([])
    axt.set_ylim(0, 1)
    if truth:
        for e in truth["events"]:
            axt.axvspan(e["start"], e["end"], 0.55, 0.95, color="tab:green")
            axt.text(e["start"], 0.75, " true " + e["type"], fontsize=8, va="center", color="white")
        # Confusers in two rows, by start time, so that overlapping ones show.
        for i, c in enumerate(sorted(truth["confusers"], key=lambda c: c["start"])):
            y0 = 0.05 + 0.2 * (i % 2)
            axt.axvspan(c["start"], c["end"], y0, y0 + 0.18, color="tab:orange", alpha=0.8)
            axt.text(c["start"], y0 + 0.09, " " + c["kind"], fontsize=7, va="center")
    axt.set_xlabel("seconds")
    axt.set_ylabel("truth", fontsize=8)
    axt.set_xlim(0, duration)
    fig.tight_layout()
    fig.savefig(png)
    plt.close(fig)
    print(f"wrote {png}")
