"""The build of a model: what is used, skipped and split, the plan and its
estimate, the rendered head and validation sets (and the fixed training
set with reviewed recordings), the training, the call head, the model file
and its scores on the validation set, all from fixed seeds. Streamed
builds (no reviewed recordings) go on in stream_build.py.
"""
import json
import pathlib
import sys
import time

import numpy as np
import torch

from train.data import corpus
from train.data import realbank
from train.data import reviewed as reviewedmod
from train.evaluation import scoring
from train.generators import groundtruth
from train.learning import progress
from train.learning import stream_build
from train.learning import trainer
from train.replica import callhead
from train.replica import export
from train.replica.net import KiwiNet

# Corpus sizes and training length. Without reviewed recordings the network
# learns from clips rendered on the fly (stream.py): "steps" batches of
# "batch" crops per epoch; the fixed "train" set serves only the training
# with reviewed recordings.
TRAIN_KINDS = (("kiwi", 0.6), ("confusers", 0.3), ("quiet", 0.1))
# The call head learns to reject confusers from the calls the network finds
# in its sets: these hold more confuser scenes than the training mix.
HEAD_KINDS = (("kiwi", 0.5), ("confusers", 0.4), ("quiet", 0.1))
FULL = {"train": 160, "head": 1080, "val": 120, "duration": (90.0, 240.0), "epochs": 7, "kinds": TRAIN_KINDS,
        "head_kinds": HEAD_KINDS,
        "stream": {"epochs": 8, "steps": 480, "batch": 32, "lr": 1e-3, "stats": 200, "shuffle": 384}}
SMOKE = {"train": 2, "head": 1, "val": 1, "duration": 45.0, "epochs": 1, "kinds": (("kiwi", 1.0),),
         "stream": {"epochs": 1, "steps": 2, "batch": 4, "stats": 4, "shuffle": 8}}
SEED = 8
DEFAULT_MODEL_FILE = "kiwi-synthetic.vornw"
DEFAULT_REAL_CACHE = pathlib.Path("scratch/realbank")


def model_name(filter, selection, synthetic):
    """The name written into the model: the embedded model's without reviewed
    recordings, else the filter and what the model was trained on."""
    if selection is None:
        return export.NAME
    n = len(selection.recordings)
    unrev = len(selection.unreviewed_taken)
    what = (f"{n} field recordings, {unrev} of them UNREVIEWED" if unrev else f"{n} reviewed field recordings")
    return f"{filter} (trained on {what}" + (" and synthetic calls)" if synthetic else "; no synthetic calls)")


def run(args):
    """Builds the model that args (build_model's arguments, checked, with
    args.rules parsed) ask for; returns its path, or None after a dry run."""
    size = dict(SMOKE if args.smoke else FULL)
    if args.epochs:
        size["epochs"] = args.epochs
    if args.val_scenes:
        size["val"] = args.val_scenes
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    logf = open(out / "build.log", "w")

    def log(msg, console=True):
        if console:
            print(msg, flush=True)
        logf.write(msg + "\n")
        logf.flush()

    t0 = time.time()
    filter = args.filter or export.FILTER
    model_path = out / (f"{args.filter}.vornw" if args.filter else DEFAULT_MODEL_FILE)
    log(f"model {model_path}, filter {filter}")
    if args.rules != callhead.RULES:
        log("detection rules: " + ", ".join(f"{k} {args.rules[k]}" for k in callhead.RULE_KINDS))

    # The reviewed recordings first: what is used, what is skipped and why,
    # and the split, before anything is rendered or trained.
    selection, rev_train, rev_val, rev_seconds = None, [], [], {}
    if args.reviewed:
        selection = reviewedmod.scan(args.reviewed, args.include_unreviewed)
        rev_seconds = reviewedmod.measure(selection)
        lines, details = reviewedmod.summary_lines(selection)
        for line in lines:
            log(line)
        for line in details:
            log(line, console=False)
        if not selection.recordings:
            logf.close()
            sys.exit(f"no reviewed recordings under {args.reviewed} (see {out / 'build.log'} for each file "
                     "skipped and why)")
        rev_train, rev_val, lines, details = reviewedmod.split(selection.recordings)
        for line in lines:
            log(line)
        for line in details:
            log(line, console=False)

    # What will be rendered, and the estimate of time and disk.
    # Without reviewed recordings the network learns from clips rendered on
    # the fly, and only the call head's sets are rendered beforehand.
    streamed = not args.reviewed
    # The head and validation scenes come from this package's generator
    # when training mixes both families.
    family = None if args.family in ("kiwi", "both") else (args.family,)

    def kinds_of(name):
        return size["head_kinds"] if streamed and name != "train" and "head_kinds" in size else size["kinds"]

    plans = {}
    if not args.no_synthetic:
        names = ("head", "val") if streamed else ("train", "head", "val")
        plans = {name: [corpus.scene_plan(name, i, size["duration"], dict(kinds_of(name))) for i in range(size[name])]
                 for name in names}
    all_plans = [p for ps in plans.values() for p in ps]
    to_render = [p for name, ps in plans.items() for p in ps if not _rendered(out / "corpus" / name, name, p)]
    train_s = sum(p["duration"] for p in plans.get("train", [])) + sum(rev_seconds[r.path] for r in rev_train)
    rev_total = sum(rev_seconds.values()) if selection else 0.0
    eval_s = sum(p["duration"] for name in ("head", "val") for p in plans.get(name, [])) + rev_total
    epochs = 0 if args.net else size["epochs"]
    train_cost = progress.TRAIN_S_PER_WINDOW_EPOCH
    if streamed:
        cfg = size["stream"]
        epochs = 0 if args.net else (args.epochs or cfg["epochs"])
        train_s = progress.stream_seconds(cfg["steps"], cfg["batch"])
        train_cost = progress.STREAM_S_PER_WINDOW_EPOCH
    _, disk, lines = progress.estimate(all_plans, rev_total, epochs, args.workers, train_s, eval_s, to_render,
                                       train_cost=train_cost)
    for line in lines:
        log(line)
    free = progress.free_bytes(out)
    if disk > free:
        log(f"WARNING: the corpus needs about {progress.fmt_bytes(disk)} but only {progress.fmt_bytes(free)} "
            f"are free under {out}")
    if args.dry_run:
        log("dry run: stopping before any work")
        return None

    # The real sounds (training packages only) for the clips and, with
    # --real-head, for the head and validation scenes.
    args.bank = None
    if streamed and not args.smoke and not args.no_real:
        clips = realbank.load(args.real, "train")
        args.bank = realbank.Bank(clips)
        log(f"real sounds in training: {len(clips)} clips, {sum(c.record['seconds'] for c in clips) / 60:.1f} min "
            f"from {', '.join(dict.fromkeys(c.record['package'] for c in clips))}"
            + (f"; in {args.real_head:.0%} of the head and validation scenes" if args.real_head else ""))
    sets = {"train": [], "head": [], "val": []}
    for name, ps in plans.items():
        folder = out / "corpus" / name
        steps = progress.Steps(f"rendering {name}", len(ps), "scenes", log)
        chunk = max(2 * args.workers, len(ps) // 10)
        for k in range(chunk, len(ps) + chunk, chunk):
            k = min(k, len(ps))
            sets[name] = corpus.render_set(folder, name, k, size["duration"], kinds_of(name), args.workers, family,
                                           bank=args.bank if name != "train" else None, real_share=args.real_head)
            steps.update(k)
        counts = {}
        for p in ps:
            counts[p["kind"]] = counts.get(p["kind"], 0) + 1
        log(f"rendered {name}: {len(ps)} scenes (" + ", ".join(f"{v} {k}" for k, v in sorted(counts.items()))
            + f"), {sum(p['duration'] for p in ps) / 3600:.2f} h, in {folder}")
    if plans:
        log(f"corpus rendered: {sum(len(v) for v in sets.values())} recordings ({time.time() - t0:.0f} s)")
    if not sets["train"] and not rev_train and not streamed:
        sys.exit("no training data")
    if streamed:
        return stream_build.run(args, size, sets, out, log, t0, SEED, model_path,
                                model_name(filter, selection, True), filter)

    items = {}
    for name, paths in sets.items():
        steps = progress.Steps(f"features {name}", len(paths), "recordings", log)
        items[name] = []
        chunk = max(2 * args.workers, len(paths) // 5)
        for k in range(0, len(paths), chunk):
            items[name] += corpus.load(paths[k:k + chunk], args.workers)
            steps.update(min(k + chunk, len(paths)))
    if selection:
        rev_items = corpus.load([r.path for r in rev_train], args.workers, [r.segments for r in rev_train])
        items["train"] += rev_items
        items["head"] += rev_items
        items["val"] += corpus.load([r.path for r in rev_val], args.workers, [r.segments for r in rev_val])
        log(f"reviewed recordings loaded: {len(rev_train)} for training and the call head, "
            f"{len(rev_val)} for validation")
    hours = {name: sum(it.truth.duration for it in v) / 3600 for name, v in items.items()}
    log("features computed: " + ", ".join(f"{k} {len(v)} recordings {hours[k]:.2f} h" for k, v in items.items())
        + f" ({time.time() - t0:.0f} s)")
    # Standardisation from the training data (rounded, so the header reads well).
    mu, sd = trainer.feature_stats(it.matrix for it in items["train"])
    labels = np.concatenate([it.labels for it in items["train"]])
    log(f"mu {mu} sd {sd}; training windows {len(labels)}, positive kiwi {np.sum(labels[:, 0] == 1)}, "
        f"female {np.sum(labels[:, 1] == 1)}, male {np.sum(labels[:, 2] == 1)}, "
        f"left out kiwi {np.sum(labels[:, 0] < 0)}")

    if args.net:
        net = KiwiNet(mu=mu, sd=sd)
        net.load_state_dict(torch.load(args.net))
        net.eval()
        log(f"network from {args.net}")
    else:
        log(f"training: {size['epochs']} epochs over {len(items['train'])} recordings")
        net = trainer.train(items["train"], size["epochs"], SEED, mu, sd, items["val"], batch_size=16, log=log)
        torch.save(net.state_dict(), out / "net.pt")
        log(f"trained ({time.time() - t0:.0f} s), network saved in {out / 'net.pt'}")

    head = callhead.fit_for(net, items["head"] or items["train"], items["val"], log, args.rules,
                            length_cue=not getattr(args, "no_length_cue", False))

    name = model_name(filter, selection, not args.no_synthetic)
    export.write(model_path, net, head, name, filter, args.rules)
    log(f"wrote {model_path} ({model_path.stat().st_size} bytes, {time.time() - t0:.0f} s): "
        f"filter {filter}, name {name!r}")
    figures = scoring.evaluate(net, head, args.rules, items["val"])
    log("validation set:\n" + scoring.report(figures))
    with open(out / "validation.json", "w") as f:
        json.dump(figures, f, indent=1)
    log(f"done in {time.time() - t0:.0f} s")
    return model_path


def _rendered(folder, set_name, plan):
    """Whether a scene of the plan is already on disk (a rerun keeps it)."""
    path = folder / f"{set_name}-{plan['seed']}-{plan['kind']}.{plan['fmt']}"
    return path.exists() and groundtruth.truth_path(path).exists()
