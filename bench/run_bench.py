#!/usr/bin/python3
"""End-to-end figures of build/vorn on the benchmark corpus (make bench).

For every part of the corpus (bench/make_corpus.py) it runs vorn with all
workers and with one (taskset -c 0), and prints the realtime factor (audio
seconds per wall second, as vorn's summary computes it), the scaling
efficiency (all-worker speed / (one-worker speed x workers)) and the peak
resident memory (/usr/bin/time). Then a folder of four 6-hour recordings
with all workers, and a second run over a folder whose annotation files
are finished (the speed-up of skipping refused files).

usage: python3 -m bench.run_bench CORPUS_DIR [BUILD_DIR]
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent


def clear_annotations(folder):
    for p in pathlib.Path(folder).rglob("*.data"):
        p.unlink()


def run_vorn(vorn, folder, one_worker):
    cmd = ["/usr/bin/time", "-f", "%e %M", str(vorn), str(folder)]
    if one_worker:
        cmd = ["taskset", "-c", "0"] + cmd
    r = subprocess.run(cmd, capture_output=True, text=True, check=True)
    # time's line follows vorn's last erase of the progress line.
    wall, rss_kb = re.search(r"([\d.]+) (\d+)\s*$", r.stderr).groups()
    m = re.search(r"elapsed: (\S+)  \((\S+)x realtime, (\d+) workers\)", r.stdout)
    audio = re.search(r"audio: (\S+) hours", r.stdout).group(1)
    return {"realtime": float(m.group(2)), "workers": int(m.group(3)), "elapsed": m.group(1),
            "wall": float(wall), "rss_gb": int(rss_kb) / 1024 / 1024, "hours": audio,
            "summary": r.stdout}


def row(name, r):
    return (f"{name:<26} {r['hours']:>6} h  {r['workers']:>3} workers  {r['realtime']:>8.0f}x  "
            f"{r['elapsed']:>10}  peak {r['rss_gb']:.2f} GB")


def main():
    corpus = pathlib.Path(sys.argv[1])
    build = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else ROOT / "build"
    vorn = build / "vorn"
    cpus = len(os.sched_getaffinity(0))
    flags = open("/proc/cpuinfo").read()
    model = re.search(r"model name\s*: (.*)", flags).group(1)
    have = [f for f in ("avx2", "fma", "avx512f") if re.search(rf"\b{f}\b", flags)]
    print(f"machine: {cpus} processors, {model}, flags: {' '.join(have)}")
    first = subprocess.run([str(vorn), tempfile.mkdtemp()], capture_output=True, text=True)
    print(first.stdout.splitlines()[0] if "dummy" in first.stdout else "model: trained")
    print()
    print(f"{'part':<26} {'audio':>8}  {'workers':>11}  {'realtime':>9}  {'elapsed':>10}")
    for part in ["wav16k", "flac44k", "wav48k24", "long6h"]:
        folder = corpus / part
        clear_annotations(folder)
        one = run_vorn(vorn, folder, True)
        clear_annotations(folder)
        allw = run_vorn(vorn, folder, False)
        clear_annotations(folder)
        print(row(part + " (1 worker)", one))
        print(row(part + " (all)", allw))
        eff = allw["realtime"] / (one["realtime"] * allw["workers"])
        print(f"{'':<26} scaling {100 * eff:.0f} % of one-worker speed x {allw['workers']}")

    # Four 6-hour recordings at once: links to the one long file.
    with tempfile.TemporaryDirectory(dir=corpus) as four:
        for i in range(4):
            os.symlink((corpus / "long6h/long.wav").resolve(), f"{four}/long{i}.wav")
        r = run_vorn(vorn, four, False)
        print(row("4 x 6 h (all)", r))

    # A second run over finished files: every file is refused, and the
    # refusal is known before detection.
    folder = corpus / "wav16k"
    clear_annotations(folder)
    first = run_vorn(vorn, folder, False)
    written = len(list(folder.glob("*.data")))
    second = run_vorn(vorn, folder, False)
    clear_annotations(folder)
    if written == 0:
        print("second run: no annotation files were written (dummy model or no calls); skipped")
    else:
        # The wall time is read to the hundredth of a second: a second run
        # that refuses every file from its header alone can take less.
        faster = (f"{first['wall'] / second['wall']:.1f}x faster" if second["wall"] > 0
                  else "under 0.01 s")
        print(f"second run over wav16k ({written} finished files): {first['wall']:.2f} s -> "
              f"{second['wall']:.2f} s wall ({faster})")


if __name__ == "__main__":
    main()
