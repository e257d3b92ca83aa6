"""Rebuild the synthetic corpus, train the network, fit the call head and
write the model file, all from fixed seeds.

    /usr/bin/python3 -m train.build_model --out train/out            # full build
    /usr/bin/python3 -m train.build_model --out train/out/smoke --smoke
    /usr/bin/python3 -m train.build_model --out train/out/field --reviewed FOLDER --filter NAME [--no-synthetic]

--reviewed adds a folder of reviewed recordings (audio files with
"<audio>.data" annotation files beside them whose Reviewer is set; see
train/reviewed.py and docs/reviewing.md). Whole recorder folders (or, with
one folder, its last block of recordings) go to validation, the rest to
training and to fitting the call head. With --no-synthetic they are the
only data.

--filter NAME names the model: NAME is the filter written into the model
file, and so into every label the vorn built with it writes, and the file
is OUT/NAME.vornw. A model trained on reviewed recordings must have a
filter of its own, other than the embedded model's "kiwi-vorn-v4". Without
--filter the file is OUT/kiwi-synthetic.vornw with the embedded filter.

Before any work the build states what it will do and an estimate of its
time and disk use; it then reports progress step by step, and build.log
in OUT keeps everything it said plus the list of recordings on each side
of the split and of those skipped.
"""
import argparse
import json
import pathlib
import re
import sys
import time

import numpy as np
import torch

from train.replica import callhead
from train.data import corpus
from train import evaluate
from train.replica import export
from train.learning import progress
from train.data import reviewed as reviewedmod
from train.generators.kiwi import scene as soundscape
from train.learning import stream_build
from train.learning import trainer
from train.data import realbank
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
# A filter is also a file name: letters, digits, ".", "_" and "-", not
# starting with a dot or a dash.
FILTER_FORM = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,63}")


def filter_error(args):
    """Why the --filter / --reviewed combination cannot be used, or None."""
    if args.filter is not None and not FILTER_FORM.fullmatch(args.filter):
        return (f"--filter {args.filter!r}: use 1 to 64 letters, digits, '.', '_' or '-', "
                "starting with a letter or digit")
    if args.reviewed and args.filter is None:
        return ("--reviewed needs --filter NAME: a model trained on reviewed recordings must carry a filter "
                f"of its own, so that its labels are never taken for those of the embedded model "
                f"({export.FILTER})")
    if args.reviewed and args.filter == export.FILTER:
        return (f"--filter {export.FILTER} is the filter of the model embedded in vorn; a model trained on "
                "reviewed recordings needs another name")
    if args.include_unreviewed and not args.reviewed:
        return "--include-unreviewed needs --reviewed"
    if args.no_synthetic and not args.reviewed:
        return "--no-synthetic needs --reviewed"
    if args.from_net and (args.net or args.reviewed):
        return "--from goes on training on clips rendered on the fly: it cannot be used with --net or --reviewed"
    return None


# The detection rules a build may set (--rules): what makes a window a
# detection and which detections form one call. The head is fitted, and its
# levels chosen, on the calls these rules give. Each key: its type, what a
# value must be, and the test of that.
RULE_KINDS = {
    "detector_threshold": (float, "a number", "between 0 and 1", lambda v: 0 < v < 1),
    "gap_multiplier": (int, "an integer", "0 or more", lambda v: v >= 0),
    "min_detections": (int, "an integer", "0 or more", lambda v: v >= 0),
}


def parse_rules(text):
    """callhead.RULES with the KEY=VALUE,... of --rules in place, or a
    ValueError saying what is wrong."""
    rules = dict(callhead.RULES)
    for part in filter(None, (text or "").split(",")):
        key, eq, value = part.partition("=")
        if key not in RULE_KINDS or not eq:
            raise ValueError(f"--rules {part!r}: use KEY=VALUE with KEY one of {', '.join(RULE_KINDS)}")
        kind, what, bounds, ok = RULE_KINDS[key]
        try:
            v = kind(value)
        except ValueError:
            raise ValueError(f"--rules {part!r}: {key} takes {what}") from None
        if not ok(v):
            raise ValueError(f"--rules {part!r}: {key} must be {bounds}")
        rules[key] = v
    return rules


def model_name(filter, selection, synthetic):
    if selection is None:
        return export.NAME
    n = len(selection.recordings)
    unrev = len(selection.unreviewed_taken)
    what = (f"{n} field recordings, {unrev} of them UNREVIEWED" if unrev else f"{n} reviewed field recordings")
    return f"{filter} (trained on {what}" + (" and synthetic calls)" if synthetic else "; no synthetic calls)")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True, help="folder for the corpus, logs and the model file")
    ap.add_argument("--smoke", action="store_true", help="a few seconds of corpus and one short epoch")
    ap.add_argument("--reviewed", help="folder of reviewed recordings with annotation files")
    ap.add_argument("--filter", help="the model's filter name, also its file name OUT/NAME.vornw "
                                     "(required with --reviewed, and other than kiwi-vorn-v4)")
    ap.add_argument("--include-unreviewed", action="store_true",
                    help="also train on recordings whose annotation files nobody reviewed (Reviewer empty or None)")
    ap.add_argument("--no-synthetic", action="store_true", help="train on the reviewed recordings alone")
    ap.add_argument("--epochs", type=int, help="override the number of epochs")
    ap.add_argument("--net", help="skip training: use this saved network (net.pt of an earlier build)")
    ap.add_argument("--from", dest="from_net", metavar="NET",
                    help="go on training this saved network (net.pt of an earlier build) on fresh clips")
    ap.add_argument("--lr", type=float, help="peak learning rate (default 1e-3; 4e-4 with --from)")
    ap.add_argument("--workers", type=int, default=2, help="processes and threads to use (default 2)")
    ap.add_argument("--threads", type=int, help="torch threads (default: --workers)")
    ap.add_argument("--family", default="kiwi", choices=["kiwi", "contour", "both"],
                    help="generator family to train on (default kiwi; both: a third of the clips from contour)")
    ap.add_argument("--real", default=str(DEFAULT_REAL_CACHE), metavar="CACHE",
                    help="cache of the bank of real sounds from Debian packages, fetched there when missing "
                         f"(default {DEFAULT_REAL_CACHE}); the full build trains on its training packages")
    ap.add_argument("--no-real", action="store_true", help="train without the bank of real sounds")
    ap.add_argument("--real-head", type=float, default=0.0, metavar="SHARE",
                    help="share of the head and validation scenes with real sounds of the bank mixed in (default 0)")
    ap.add_argument("--rules", metavar="KEY=VALUE,...",
                    help="detection rules of the model, in place of the embedded model's: detector_threshold "
                         "(0.5), gap_multiplier (3), min_detections (1)")
    ap.add_argument("--val-scenes", type=int, metavar="N",
                    help="validation scenes, on which the head's levels are chosen (default 120)")
    ap.add_argument("--dry-run", action="store_true",
                    help="say what would be used, skipped and split, and the estimate, then stop")
    args = ap.parse_args(argv)
    why = filter_error(args)
    if why:
        ap.error(why)
    try:
        args.rules = parse_rules(args.rules)
    except ValueError as e:
        ap.error(str(e))
    if args.val_scenes is not None and args.val_scenes < 1:
        ap.error("--val-scenes needs at least 1 scene")
    torch.set_num_threads(args.threads or args.workers)
    np.seterr(all="ignore")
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
        log("detection rules: " + ", ".join(f"{k} {args.rules[k]}" for k in RULE_KINDS))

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
        rev_items = reviewedmod.load(rev_train, args.workers)
        items["train"] += rev_items
        items["head"] += rev_items
        items["val"] += reviewedmod.load(rev_val, args.workers)
        log(f"reviewed recordings loaded: {len(rev_train)} for training and the call head, "
            f"{len(rev_val)} for validation")
    hours = {name: sum(it.truth.duration for it in v) / 3600 for name, v in items.items()}
    log("features computed: " + ", ".join(f"{k} {len(v)} recordings {hours[k]:.2f} h" for k, v in items.items())
        + f" ({time.time() - t0:.0f} s)")
    # Standardisation from the training data (rounded, so the header reads well).
    mean, sd = trainer.feature_stats(items["train"])
    mu, sd = round(float(mean), 2), round(float(sd), 2)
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

    head = callhead.fit_for(net, items["head"] or items["train"], items["val"], log, args.rules)

    name = model_name(filter, selection, not args.no_synthetic)
    export.write(model_path, net, head, name, filter, args.rules)
    log(f"wrote {model_path} ({model_path.stat().st_size} bytes, {time.time() - t0:.0f} s): "
        f"filter {filter}, name {name!r}")
    figures = evaluate.evaluate(net, head, args.rules, items["val"])
    log("validation set:\n" + evaluate.report(figures))
    with open(out / "validation.json", "w") as f:
        json.dump(figures, f, indent=1)
    log(f"done in {time.time() - t0:.0f} s")
    return model_path


def _rendered(folder, set_name, plan):
    """Whether a scene of the plan is already on disk (a rerun keeps it)."""
    path = folder / f"{set_name}-{plan['seed']}-{plan['kind']}.{plan['fmt']}"
    return path.exists() and soundscape.truth_path(path).exists()


if __name__ == "__main__":
    main()
