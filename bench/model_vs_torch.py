"""The embedded model's forward pass in vorn and in PyTorch, one thread each,
on the same feature matrix, in one run.

    /usr/bin/python3 -m bench.model_vs_torch [BUILD] [MINUTES] [THREADS]

BUILD is the build folder (default build), MINUTES the length of the
synthetic matrix (default 10), THREADS the threads of both (default 1:
vorn shares the chunks of the pass among that many threads, as a batch
run's idle workers do, and PyTorch gets torch.set_num_threads(THREADS)). vorn's time comes from bench_model
(WindowFeats: the chunked convolution stack, the dense layer and the
window head), with the kernels this processor gets (the path is printed)
and with the plain kernels forced; PyTorch runs conv2d/ReLU/max_pool2d over
the whole matrix at once, then the dense layer, in float32 with
torch.set_num_threads(1). All are reported as seconds per hour of audio and
as a realtime factor, with PyTorch's time over each of vorn's.
"""
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np
import torch
import torch.nn.functional as F

from train.replica import modelfile

ROOT = pathlib.Path(__file__).resolve().parent.parent

FRAMES_PER_SECOND = 8000 / 125


def torch_forward(header, tensors, matrix):
    arch = header["arch"]
    x = torch.from_numpy((matrix - np.float32(header["mu"])) / np.float32(header["sd"]))[None, None]
    for i, (pt, pf) in enumerate(arch["pools"]):
        x = torch.relu(F.conv2d(x, torch.from_numpy(tensors[f"conv{i}.w"]),
                                torch.from_numpy(tensors[f"conv{i}.b"]), padding=1))
        if (pt, pf) != (1, 1):
            x = F.max_pool2d(x, (pt, pf))
    v = x[0].permute(1, 0, 2).reshape(x.shape[2], -1)
    return torch.relu(v @ torch.from_numpy(tensors["dense.w"]).T + torch.from_numpy(tensors["dense.b"]))


def embedded_model(build):
    """The model file the build embeds (its VORN_MODEL), which bench_model runs."""
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        if line.startswith("VORN_MODEL:"):
            return pathlib.Path(line.split("=", 1)[1])
    raise SystemExit(f"{build}: no VORN_MODEL in CMakeCache.txt")


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build")
    minutes = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    threads = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    header, tensors = modelfile.read(embedded_model(build))
    frames = int(minutes * 60 * FRAMES_PER_SECOND)
    matrix = np.random.default_rng(1).normal(-9, 2.5, (frames, header["arch"]["bins"]))
    matrix = matrix.astype(np.float32)
    audio = frames / FRAMES_PER_SECOND

    with tempfile.NamedTemporaryFile(suffix=".f32") as f:
        f.write(matrix.tobytes())
        f.flush()
        r = subprocess.run(
            [str(build / "bench/bench_model"),
             f"--benchmark_filter=^BM_WindowFeats(Plain)?/|^BM_WindowFeatsThreads/{threads}/",
             "--benchmark_format=json", "--benchmark_repetitions=3"],
            env=dict(os.environ, VORN_BENCH_MATRIX=f.name), capture_output=True, check=True)
    runs = [b for b in json.loads(r.stdout)["benchmarks"] if b.get("run_type") == "iteration"]
    vorn = {}  # benchmark name -> (kernel path, best seconds)
    for b in runs:
        unit = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[b["time_unit"]]
        name = b["run_name"].split("/")[0]
        best = min(vorn.get(name, ("", float("inf")))[1], b["real_time"] * unit)
        vorn[name] = (b.get("label", ""), best)

    torch.set_num_threads(threads)
    with torch.no_grad():
        torch_forward(header, tensors, matrix[:4096])  # warm up
        times = []
        for _ in range(3):
            t0 = time.perf_counter()
            torch_forward(header, tensors, matrix)
            times.append(time.perf_counter() - t0)
    torch_s = min(times)

    print(f"matrix: {frames} frames x {header['arch']['bins']} bins ({audio:.0f} s of audio), "
          f"{threads} thread(s)")
    if threads == 1:
        rows = [(f"vorn ({path})", s) for path, s in (vorn["BM_WindowFeats"],
                                                      vorn["BM_WindowFeatsPlain"])]
    else:
        path, s = vorn["BM_WindowFeatsThreads"]
        rows = [(f"vorn ({path}, {threads} threads)", s)]
    rows.append((f"pytorch {torch.__version__}", torch_s))
    for name, s in rows:
        print(f"{name:16s} {s:8.3f} s  {s * 3600 / audio:7.2f} s per audio hour  "
              f"realtime factor {audio / s:7.1f}")
    for name, s in rows[:-1]:
        print(f"pytorch time / {name} time: {torch_s / s:.2f}")


if __name__ == "__main__":
    main()
