"""The held-out evaluation through vorn itself (make eval).

1. Render the held-out set (seeds of the "test" range, which no training,
   call-head or validation scene uses) into --set, keeping scenes already
   there.
2. Copy it to --run, a fresh scratch folder, so that the annotation files
   vorn writes never land in the rendered set (a second run of vorn over a
   folder refuses files that already hold its labels).
3. Run vorn on --run and score the annotation files it wrote against the
   ground truth beside each recording: call recall and precision (a true
   call is found when a written segment overlaps it; a written segment is
   right when it overlaps a true call), false calls per hour of kiwi-free
   audio with confusers, and the labels written for found calls.
4. Sweep the detection threshold with the Python replica of vorn's chain
   (train/chain.py) for the precision-recall plot, after checking that the
   replica, at the model's own threshold, writes the same calls with the
   same labels as vorn did.

    /usr/bin/python3 train/evaluate_vorn.py --vorn build/vorn \\
        --model train/model/kiwi-synthetic.vornw --set scratch/eval/test \\
        --run scratch/eval/run --scenes 120 --plot docs/precision_recall.png
"""
import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import time
from types import SimpleNamespace

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import chain  # noqa: E402
import corpus  # noqa: E402
import evaluate  # noqa: E402
import export  # noqa: E402
import soundscape  # noqa: E402
import truth as truthmod  # noqa: E402

THRESHOLDS = np.round(np.concatenate([np.arange(0.05, 0.95, 0.05), np.arange(0.95, 0.996, 0.01)]), 3)
# Written and replica call times are the same doubles; the annotation file
# stores them as decimals that read back exactly, so 1e-9 s is ample.
TIME_TOLERANCE = 1e-9


def copy_set(src, dst):
    """A fresh copy of the recordings of src (and their ground truth) in dst."""
    src, dst = pathlib.Path(src), pathlib.Path(dst)
    if dst.exists():
        shutil.rmtree(dst)
    dst.mkdir(parents=True)
    paths = []
    for p in corpus.audio_files(src):
        p = pathlib.Path(p)
        if p.with_name(p.name + ".data").exists():
            sys.exit(f"{p}: the rendered set holds an annotation file; render it afresh")
        shutil.copy2(p, dst / p.name)
        shutil.copy2(soundscape.truth_path(p), soundscape.truth_path(dst / p.name))
        paths.append(str(dst / p.name))
    return paths


def cpu_list(workers):
    """The first `workers` processors this process may run on, for taskset."""
    cpus = sorted(os.sched_getaffinity(0))[:max(1, workers)]
    return ",".join(str(c) for c in cpus)


def run_vorn(vorn, folder, workers):
    """vorn's summary (standard output), run on `workers` processors."""
    cmd = ["taskset", "-c", cpu_list(workers), vorn, str(folder)]
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"vorn failed ({r.returncode}):\n{r.stderr}")
    return r.stdout


def written_calls(audio_path):
    """The segments vorn wrote for one recording: (start, end, label), the
    label the call type of a Kiwi segment, else "Don't Know"."""
    return [(start, end, lab.get("calltype", "") if lab.get("species") == "Kiwi" else "Don't Know")
            for start, end, lab in truthmod.written_segments(audio_path)]


def truth_item(path):
    t = truthmod.from_soundscape(soundscape.read_truth(path))
    return SimpleNamespace(path=str(path), truth=t)


def replica_calls(probs, feats, starts, head, rules, threshold):
    out = []
    for start, end, _, first, last in chain.calls_of(probs, starts, dict(rules, detector_threshold=threshold)):
        species, ctype = chain.label_head(head, feats, first, last)
        out.append((start, end, ctype if species == "Kiwi" else "Don't Know"))
    return out


def same_calls(a, b):
    return len(a) == len(b) and all(
        abs(x[0] - y[0]) <= TIME_TOLERANCE and abs(x[1] - y[1]) <= TIME_TOLERANCE and x[2] == y[2]
        for x, y in zip(a, b))


def kiwi_only(calls):
    return [c for c in calls if c[2] != "Don't Know"]


def plot(path, sweep, kiwi_sweep, vorn_point, vorn_kiwi_point, threshold):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(6.4, 4.8), dpi=100)
    r = [s["recall"] for s in sweep]
    p = [s["precision"] for s in sweep]
    ax.plot(r, p, "o-", ms=3, color="tab:blue", label="every written segment (detection threshold swept)")
    for s in sweep:
        if s["threshold"] in (0.1, 0.3, 0.7, 0.9, 0.99):
            ax.annotate(f"{s['threshold']:g}", (s["recall"], s["precision"]), textcoords="offset points",
                        xytext=(4, -10), fontsize=7, color="tab:blue")
    r = [s["recall"] for s in kiwi_sweep]
    p = [s["precision"] for s in kiwi_sweep]
    ax.plot(r, p, "s-", ms=3, color="tab:green", label="segments labelled Kiwi (same sweep)")
    ax.plot([vorn_point[0]], [vorn_point[1]], "*", ms=15, color="tab:red",
            label=f"vorn, every segment (threshold {threshold:g})")
    ax.plot([vorn_kiwi_point[0]], [vorn_kiwi_point[1]], "*", ms=15, color="darkred", mfc="none",
            label="vorn, segments labelled Kiwi")
    ax.axvline(0.95, color="grey", lw=0.8, ls=":")
    ax.axhline(0.95, color="grey", lw=0.8, ls=":")
    ax.set_xlabel("call recall")
    ax.set_ylabel("call precision")
    ax.set_title("Held-out synthetic set: call-level precision and recall", fontsize=10)
    lo = min(0.8, min(s["recall"] for s in sweep + kiwi_sweep), min(s["precision"] for s in sweep + kiwi_sweep))
    ax.set_xlim(max(0.0, lo - 0.02), 1.005)
    ax.set_ylim(max(0.0, lo - 0.02), 1.005)
    ax.grid(alpha=0.3)
    ax.legend(fontsize=7, loc="lower left")
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--vorn", required=True, help="the vorn program (built with --model embedded)")
    ap.add_argument("--model", required=True, help="the model file embedded in --vorn, for the replica")
    ap.add_argument("--set", required=True, help="folder of the rendered held-out set")
    ap.add_argument("--run", required=True, help="scratch folder for vorn's run (emptied first)")
    ap.add_argument("--scenes", type=int, default=120, help="held-out scenes to render (default 120)")
    ap.add_argument("--workers", type=int, default=2, help="processors to use (default 2)")
    ap.add_argument("--plot", help="write the precision-recall plot (PNG) here")
    ap.add_argument("--json", help="write the figures here")
    args = ap.parse_args()
    np.seterr(all="ignore")
    import torch
    torch.set_num_threads(args.workers)
    t0 = time.time()

    corpus.render_set(args.set, "test", args.scenes, kinds=evaluate.TEST_KINDS, workers=args.workers)
    paths = copy_set(args.set, args.run)
    print(f"held-out set: {len(paths)} recordings in {args.set}, copied to {args.run} "
          f"({time.time() - t0:.0f} s)", flush=True)

    t1 = time.time()
    summary = run_vorn(args.vorn, args.run, args.workers)
    print(f"vorn {args.run} ({time.time() - t1:.1f} s):\n{summary}", flush=True)
    items = [truth_item(p) for p in paths]
    written = [written_calls(p) for p in paths]
    figures = evaluate.score(written, items)
    print("== through vorn (the annotation files it wrote)\n" + evaluate.report(figures), flush=True)

    # The replica: window scores of the same model, then the chain at every
    # threshold; first the check that it agrees with vorn.
    net, head, hdr = export.load(args.model)
    rules = hdr["rules"]
    loaded = corpus.load(paths, args.workers)
    assert [it.path for it in loaded] == paths
    scores = [net.file_windows(it.matrix, len(it.starts)) for it in loaded]
    at_own = [replica_calls(p, f, it.starts, head, rules, rules["detector_threshold"])
              for (p, f), it in zip(scores, loaded)]
    agree = sum(same_calls(a, b) for a, b in zip(at_own, written))
    differ = [pathlib.Path(p).name for p, a, b in zip(paths, at_own, written) if not same_calls(a, b)]
    print(f"replica at threshold {rules['detector_threshold']:g}: the same calls and labels as vorn in "
          f"{agree} of {len(paths)} recordings" + (f"; differ: {', '.join(differ)}" if differ else ""))
    sweep, kiwi_sweep = [], []
    for th in THRESHOLDS:
        calls = [replica_calls(p, f, it.starts, head, rules, th) for (p, f), it in zip(scores, loaded)]
        s = evaluate.score(calls, items)
        k = evaluate.score([kiwi_only(c) for c in calls], items)
        sweep.append({"threshold": float(th), "recall": s["recall"], "precision": s["precision"],
                      "false_calls_per_hour": s["false_calls_per_hour"]})
        kiwi_sweep.append({"threshold": float(th), "recall": k["recall"], "precision": k["precision"],
                           "false_calls_per_hour": k["false_calls_per_hour"]})
    print("threshold  recall  precision  false/h   | labelled Kiwi: recall  precision  false/h")
    for s, k in zip(sweep, kiwi_sweep):
        print(f"{s['threshold']:9.2f}  {s['recall']:.3f}  {s['precision']:9.3f}  {s['false_calls_per_hour']:7.2f}"
              f"   |                {k['recall']:.3f}  {k['precision']:9.3f}  {k['false_calls_per_hour']:7.2f}")
    kiwi_figures = evaluate.score([kiwi_only(w) for w in written], items)
    print(f"through vorn, segments labelled Kiwi only: recall {kiwi_figures['recall']:.3f}, "
          f"precision {kiwi_figures['precision']:.3f}, false calls per hour {kiwi_figures['false_calls_per_hour']:.2f}")
    if args.plot:
        plot(args.plot, sweep, kiwi_sweep, (figures["recall"], figures["precision"]),
             (kiwi_figures["recall"], kiwi_figures["precision"]), rules["detector_threshold"])
        print(f"wrote {args.plot}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"vorn": figures, "vorn_kiwi_labelled": kiwi_figures, "summary": summary,
                       "replica_agrees": agree, "recordings": len(paths), "replica_differs": differ,
                       "sweep": sweep, "kiwi_sweep": kiwi_sweep}, f, indent=1)
    print(f"done in {time.time() - t0:.0f} s")
    if differ:
        sys.exit("the replica and vorn disagree")


if __name__ == "__main__":
    main()
