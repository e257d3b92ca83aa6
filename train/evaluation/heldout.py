"""The held-out evaluation through vorn itself (make eval; the steps are in
train/evaluate_vorn.py): each family's held-out set and single-call sweeps
rendered, copied to fresh folders, run through vorn and scored from the
annotation files it wrote, and the replica's threshold sweep after its check
against vorn.
"""
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import time
from types import SimpleNamespace

import numpy as np

from train.data import annotations
from train.data import corpus
from train.data import truth as truthmod
from train.evaluation import document
from train.evaluation import figures as figs
from train.evaluation import real as realeval
from train.evaluation import repeated
from train.evaluation import scoring
from train.generators import families as generators
from train.generators import groundtruth
from train.replica import chain
from train.replica import export
from train.replica import modelfile

THRESHOLDS = np.round(np.concatenate([np.arange(0.05, 0.95, 0.05), np.arange(0.95, 0.996, 0.01)]), 3)
# Written and replica call times are the same doubles; the annotation file
# stores them as decimals that read back exactly, so 1e-9 s is ample.
TIME_TOLERANCE = 1e-9
# Recordings whose features the replica holds at once.
REPLICA_BATCH = 48
FAMILIES = ("contour", "kiwi")
CONTOUR_SEEDS = 7_000_000
SWEEP_SEEDS = 7_500_000
SWEEP_SECONDS = 40.0
SCENE_SECONDS = (90.0, 240.0)


def copy_set(src, dst, only=None):
    """A fresh copy of the recordings of src (and their ground truth) in dst:
    all of them, or those listed in only."""
    src, dst = pathlib.Path(src), pathlib.Path(dst)
    if dst.exists():
        shutil.rmtree(dst)
    dst.mkdir(parents=True)
    paths = []
    listed = corpus.audio_files(src) if only is None else sorted(str(p) for p in only)
    for p in listed:
        p = pathlib.Path(p)
        if p.with_name(p.name + ".data").exists():
            sys.exit(f"{p}: the rendered set holds an annotation file; render it afresh")
        shutil.copy2(p, dst / p.name)
        shutil.copy2(groundtruth.truth_path(p), groundtruth.truth_path(dst / p.name))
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


def truth_item(path):
    t = truthmod.from_soundscape(groundtruth.read_truth(path))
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


# ---------------------------------------------------------------- rendering

def contour_plan(index, kinds=scoring.TEST_KINDS, duration=SCENE_SECONDS):
    """The contour family's held-out scene at `index`: everything follows
    from the index."""
    rates = generators.family("contour").rates
    seed = CONTOUR_SEEDS + index
    rng = np.random.default_rng([seed, 17])
    names = [k for k, _ in kinds]
    weights = np.array([w for _, w in kinds], float)
    return {"seed": seed, "kind": names[int(rng.choice(len(names), p=weights / weights.sum()))],
            "rate": rates[index % len(rates)], "channels": 2 if index % 5 == 4 else 1,
            "fmt": "flac" if index % 4 == 3 else "wav",
            "duration": float(rng.uniform(*duration)) if isinstance(duration, tuple) else float(duration)}


def _render_contour(job):
    folder, plan = job
    fam = generators.family("contour")
    path = pathlib.Path(folder) / f"contour-{plan['seed']}-{plan['kind']}.{plan['fmt']}"
    if path.exists() and groundtruth.truth_path(path).exists():
        return str(path)
    x, t = fam.render(plan["seed"], plan["rate"], plan["duration"], plan["kind"], plan["channels"])
    return str(fam.write(path, x, t))


def render_contour_set(folder, count, workers, duration=SCENE_SECONDS):
    pathlib.Path(folder).mkdir(parents=True, exist_ok=True)
    return corpus.parallel_map(_render_contour,
                               [(str(folder), contour_plan(i, duration=duration)) for i in range(count)], workers)


def sweep_plans(per_band, snr_db, family="contour"):
    """Single calls: per_band males with peaks spread evenly over each
    peak band, per_band females likewise over each fundamental band, at the
    family's rates."""
    rates = generators.family(family).rates
    plans = []
    for sex, bins, key in (("male", figs.MALE_PEAK_BINS, "peak_hz"), ("female", figs.FEMALE_F0_BINS, "f0_hz")):
        for b, (lo, hi) in enumerate(bins):
            for k in range(per_band):
                value = lo + (k + 0.5) * (hi - lo) / per_band
                seed = SWEEP_SEEDS + 10_000 * (sex == "female") + 100 * b + k
                plans.append({"sex": sex, key: round(value, 1), "seed": seed, "snr_db": snr_db,
                              "rate": rates[(b + k) % len(rates)]})
    return plans


def _render_sweep(job):
    family, folder, plan = job
    fam = generators.family(family)
    value = plan.get("peak_hz", plan.get("f0_hz"))
    name = f"sweep-{plan['sex']}-{value:.0f}hz-{plan['snr_db']:g}db-{plan['seed']}"
    path = pathlib.Path(folder) / f"{name}.wav"
    if path.exists() and groundtruth.truth_path(path).exists():
        return str(path)
    x, t = fam.render_single(plan["seed"], plan["rate"], SWEEP_SECONDS, plan["sex"], plan["snr_db"],
                             peak_hz=plan.get("peak_hz"), f0_hz=plan.get("f0_hz"))
    fam.write(path, x, t)
    return str(path)


def has_sweeps(family):
    return generators.family(family).render_single is not None


def render_sweeps(family, folder, per_band, snr_db, workers):
    pathlib.Path(folder).mkdir(parents=True, exist_ok=True)
    return corpus.parallel_map(_render_sweep, [(family, str(folder), p) for p in sweep_plans(per_band, snr_db, family)],
                               workers)


# The sources whose change makes a family's rendered scenes stale: the
# family's own, and for the kiwi family the corpus that plans its scenes.
SOURCES = {"contour": lambda: list(generators.family("contour").sources),
           "kiwi": lambda: list(generators.family("kiwi").sources) + [pathlib.Path(corpus.__file__).resolve()]}
STAMP = "generator.sha256"


def generator_stamp(family, duration):
    """A digest of the family's generator sources and the scene durations."""
    h = hashlib.sha256(repr(tuple(duration)).encode())
    for path in SOURCES[family]():
        if path.exists():
            h.update(path.name.encode() + b"\0" + path.read_bytes())
    return h.hexdigest()


def fresh_folder(folder, stamp):
    """Empty folder when what it holds was rendered by other sources (or
    without a stamp), so that scenes are never kept across a change of the
    generator; then stamp it."""
    folder = pathlib.Path(folder)
    mark = folder / STAMP
    if folder.exists() and (not mark.exists() or mark.read_text().strip() != stamp):
        print(f"{folder}: rendered by another version of the generator; rendering afresh", flush=True)
        shutil.rmtree(folder)
    folder.mkdir(parents=True, exist_ok=True)
    mark.write_text(stamp + "\n")


def render_family(family, folder, count, workers, duration=SCENE_SECONDS):
    if family == "contour":
        return render_contour_set(folder, count, workers, duration)
    return corpus.render_set(folder, "test", count, duration=duration, kinds=scoring.TEST_KINDS, workers=workers)


# ------------------------------------------------------------------ scoring

def score_set(paths, written):
    """All figures of one scored set (lists in the same order)."""
    truths = [groundtruth.read_truth(p) for p in paths]
    items = [truth_item(p) for p in paths]
    main = scoring.score(written, items)
    kiwi = scoring.score([kiwi_only(w) for w in written], items)
    events = [e for w, t in zip(written, truths) for e in figs.outcomes(w, t)]
    return {"vorn": main, "vorn_kiwi_labelled": kiwi, "tables": figs.tables(events),
            "confusers": figs.confusers_by_kind(written, truths)}


def score_sweep(paths, written):
    """Sweep rows: recall and labels of the single calls by peak band
    (males) and fundamental band (females)."""
    male, female = [], []
    for p, w in zip(paths, written):
        t = groundtruth.read_truth(p)
        (e,) = figs.outcomes(w, t)
        c = e["calls"][0]
        if c["sex"] == "male":
            male.append((c["peak_hz"], e["found"], e["label"], "Male"))
        else:
            female.append((c["f0_hz"], e["found"], e["label"], "Female"))
    return {"male_peak_hz": figs.sweep_rows(male, "peak_hz", figs.MALE_PEAK_BINS),
            "female_f0_hz": figs.sweep_rows(female, "f0_hz", figs.FEMALE_F0_BINS)}


def replica_sweep(model, paths, written, workers):
    """The threshold sweep of the replica, after checking it agrees with
    vorn at the model's threshold."""
    net, head, hdr = export.load(model)
    rules = hdr["rules"]
    items = [truth_item(p) for p in paths]
    # Features are loaded a batch at a time and dropped once scored: the
    # sweep needs only each window's outputs, and a full set's features
    # would hold several GB at once.
    scores, starts = [], []
    for b in range(0, len(paths), REPLICA_BATCH):
        batch = list(paths[b:b + REPLICA_BATCH])
        loaded = corpus.load(batch, workers)
        assert [it.path for it in loaded] == batch
        scores += [net.file_windows(it.matrix, len(it.starts)) for it in loaded]
        starts += [it.starts for it in loaded]
    at_own = [replica_calls(p, f, st, head, rules, rules["detector_threshold"])
              for (p, f), st in zip(scores, starts)]
    differ = [pathlib.Path(p).name for p, a, b in zip(paths, at_own, written) if not same_calls(a, b)]
    sweep, kiwi_sweep = [], []
    for th in THRESHOLDS:
        calls = [replica_calls(p, f, st, head, rules, th) for (p, f), st in zip(scores, starts)]
        for out, cs in ((sweep, calls), (kiwi_sweep, [kiwi_only(c) for c in calls])):
            s = scoring.score(cs, items)
            out.append({"threshold": float(th), "recall": s["recall"], "precision": s["precision"],
                        "false_calls_per_hour": s["false_calls_per_hour"]})
    return {"threshold": rules["detector_threshold"], "agree": len(paths) - len(differ), "differ": differ,
            "sweep": sweep, "kiwi_sweep": kiwi_sweep}


def report_text(family, r):
    lines = [f"== {family} family: through vorn (the annotation files it wrote)", scoring.report(r["vorn"])]
    k = r["vorn_kiwi_labelled"]
    lines.append(f"segments labelled Kiwi only: recall {k['recall']:.3f}, precision {k['precision']:.3f}, "
                 f"false calls per hour {k['false_calls_per_hour']:.2f}")
    t = r["tables"]
    for key, unit, what in (("male_peak_hz", "Hz", "male peak"), ("female_f0_hz", "Hz", "female f0"),
                            ("snr_db", "dB", "SNR"), ("duet_offset_s", "s", "duet offset")):
        lines.append(f"-- recall by {what}")
        lines.append(figs.md_binned(t[key], unit, what))
    lines.append("-- duets by which bird called first")
    lines.append(figs.md_order(t["duet_order"]))
    lines.append(f"-- false calls by confuser kind ({r['confusers']['hours']:.2f} kiwi-free hours with confusers)")
    lines.append(figs.md_confusers(r["confusers"]))
    if r.get("sweep"):
        lines.append(f"-- sweep at {r['sweep_snr']:g} dB SNR: single male calls by peak")
        lines.append(figs.md_sweep(r["sweep"]["male_peak_hz"], "Hz", "male peak"))
        lines.append("-- sweep: single female calls by fundamental")
        lines.append(figs.md_sweep(r["sweep"]["female_f0_hz"], "Hz", "female f0"))
    if r.get("replica"):
        rp = r["replica"]
        lines.append(f"replica at threshold {rp['threshold']:g}: the same calls and labels as vorn in "
                     f"{rp['agree']} of {r['vorn']['recordings']} recordings"
                     + (f"; differ: {', '.join(rp['differ'])}" if rp["differ"] else ""))
    return "\n".join(lines)


def evaluate_family(family, args):
    base = pathlib.Path(args.dir) / family
    t0 = time.time()
    fresh_folder(base / "set", generator_stamp(family, args.scene_seconds))
    paths = render_family(family, base / "set", args.scenes, args.workers, tuple(args.scene_seconds))
    run_paths = copy_set(base / "set", base / "run", paths)
    rendered = time.time() - t0
    t1 = time.time()
    summary = run_vorn(args.vorn, base / "run", args.workers)
    vorn_s = time.time() - t1
    result = score_set(run_paths, [annotations.written_calls(p) for p in run_paths])
    result.update(family=family, summary=summary, render_s=rendered, vorn_s=vorn_s)
    if args.sweep_calls > 0 and has_sweeps(family):
        fresh_folder(base / "sweep", generator_stamp(family, (SWEEP_SECONDS,)))
        swept = render_sweeps(family, base / "sweep", args.sweep_calls, args.sweep_snr, args.workers)
        sweep_paths = copy_set(base / "sweep", base / "run-sweep", swept)
        run_vorn(args.vorn, base / "run-sweep", args.workers)
        result["sweep"] = score_sweep(sweep_paths, [annotations.written_calls(p) for p in sweep_paths])
        result["sweep_snr"] = args.sweep_snr
    if not args.no_replica:
        result["replica"] = replica_sweep(args.model, run_paths, [annotations.written_calls(p) for p in run_paths],
                                          args.workers)
    result["seconds"] = time.time() - t0
    return result


def run(args):
    """The real figures, then each family's held-out figures through vorn,
    the plots, the report, the README's table and the JSON that args (the
    arguments of train.evaluate_vorn) ask for; the results by family."""
    t0 = time.time()
    families = FAMILIES if args.family == "both" else (args.family,)
    results = {}
    real = None
    if not args.no_real:
        # The real figures come first: they are the ones that hold on nights.
        false = realeval.false_calls(args.vorn, args.real_cache, pathlib.Path(args.dir) / "real" / "heldout")
        shared = realeval.shared_checks(args.vorn, args.shared_real, pathlib.Path(args.dir) / "real" / "shared",
                                        args.real_cache)
        calls = realeval.calls_in_real_backgrounds(args.vorn, args.real_cache,
                                                   pathlib.Path(args.dir) / "real" / "calls")
        warbles = repeated.repeated_warbles(args.vorn, args.real_cache, pathlib.Path(args.dir) / "real" / "warbles")
        real = {"false": false, "shared": shared, "calls": calls, "warbles": warbles,
                "summary_md": realeval.summary_markdown(false, shared), "detail_md": realeval.detail_markdown(false, shared),
                "calls_md": realeval.calls_markdown(calls), "warbles_md": repeated.markdown(warbles)}
        print(realeval.report(false, shared), flush=True)
        print("generated calls over held-out real backgrounds\n" + real["calls_md"], flush=True)
        print("short warbles repeated three times over training-package nights\n" + real["warbles_md"], flush=True)
    for family in families:
        results[family] = evaluate_family(family, args)
        print(report_text(family, results[family]), flush=True)
        print(f"({family}: {results[family]['seconds']:.0f} s)", flush=True)
    meta = {"scenes": args.scenes, "sweep_calls": args.sweep_calls, "sweep_snr": args.sweep_snr,
            "workers": args.workers, "seconds": time.time() - t0, "model": args.model,
            "model_name": modelfile.name_of(args.model), "real": real}
    if len(families) < len(FAMILIES) and not args.partial_docs and (args.docs or args.doc or args.readme):
        print("one family only: the plots, the report and the README are left as they are")
        args.docs = args.doc = args.readme = None
    if args.docs:
        written = document.plots(args.docs, results)
        print("wrote " + ", ".join(str(p) for p in written))
        if args.doc:
            document.write_doc(args.doc, args.docs, results, meta)
            print(f"wrote {args.doc}")
    if args.readme:
        document.update_readme(args.readme, results, meta)
        print(f"updated {args.readme}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"meta": meta, "families": results}, f, indent=1, default=float)
    print(f"done in {time.time() - t0:.0f} s")
    if any(r.get("replica", {}).get("differ") for r in results.values()):
        sys.exit("the replica and vorn disagree")
    return results
