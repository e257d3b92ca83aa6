"""Rebuild the synthetic corpus, train the network, fit the call head and
write the model file, all from fixed seeds.

    /usr/bin/python3 train/build_model.py --out train/out            # full build
    /usr/bin/python3 train/build_model.py --out train/out/smoke --smoke
    /usr/bin/python3 train/build_model.py --out train/out --reviewed FOLDER [--no-synthetic]

--reviewed adds a folder of reviewed recordings (audio files with "<audio>.data"
annotation files beside them): every fifth file, in name order, goes to
validation, the rest to training and to fitting the call head. With
--no-synthetic they are the only data.
"""
import argparse
import json
import pathlib
import sys
import time

import numpy as np
import torch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import callhead  # noqa: E402
import corpus  # noqa: E402
import evaluate  # noqa: E402
import export  # noqa: E402
import stream_build  # noqa: E402
import trainer  # noqa: E402
from net import KiwiNet  # noqa: E402

# Corpus sizes and training length. Without reviewed recordings the network
# learns from clips rendered on the fly (stream.py): "steps" batches of
# "batch" crops per epoch; the fixed "train" set serves only the training
# with reviewed recordings.
TRAIN_KINDS = (("kiwi", 0.6), ("confusers", 0.3), ("quiet", 0.1))
# The call head learns to reject confusers from the calls the network finds
# in its sets: these hold more confuser scenes than the training mix.
HEAD_KINDS = (("kiwi", 0.5), ("confusers", 0.4), ("quiet", 0.1))
FULL = {"train": 160, "head": 120, "val": 120, "duration": (90.0, 240.0), "epochs": 7, "kinds": TRAIN_KINDS,
        "head_kinds": HEAD_KINDS,
        "stream": {"epochs": 7, "steps": 170, "batch": 32, "lr": 1e-3, "stats": 200, "shuffle": 384}}
SMOKE = {"train": 2, "head": 1, "val": 1, "duration": 45.0, "epochs": 1, "kinds": (("kiwi", 1.0),),
         "stream": {"epochs": 1, "steps": 2, "batch": 4, "stats": 4, "shuffle": 8}}
SEED = 8


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True, help="folder for the corpus, logs and the model file")
    ap.add_argument("--smoke", action="store_true", help="a few seconds of corpus and one short epoch")
    ap.add_argument("--reviewed", help="folder of reviewed recordings with annotation files")
    ap.add_argument("--no-synthetic", action="store_true", help="train on the reviewed recordings alone")
    ap.add_argument("--epochs", type=int, help="override the number of epochs")
    ap.add_argument("--net", help="skip training: use this saved network (net.pt of an earlier build)")
    ap.add_argument("--workers", type=int, default=2, help="processes and threads to use (default 2)")
    ap.add_argument("--threads", type=int, help="torch threads (default: --workers)")
    ap.add_argument("--family", default="kiwi", choices=["kiwi", "contour"],
                    help="generator family to train on (default kiwi)")
    ap.add_argument("--family-path", help="folder holding the contour package, if not beside this file")
    args = ap.parse_args(argv)
    torch.set_num_threads(args.threads or args.workers)
    np.seterr(all="ignore")
    size = dict(SMOKE if args.smoke else FULL)
    if args.epochs:
        size["epochs"] = args.epochs
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    logf = open(out / "build.log", "w")

    def log(msg):
        print(msg, flush=True)
        logf.write(msg + "\n")
        logf.flush()

    t0 = time.time()
    sets = {"train": [], "head": [], "val": []}
    streamed = not args.reviewed
    family = None if args.family == "kiwi" else (args.family, args.family_path)
    if not args.no_synthetic:
        for name in sets:
            if name == "train" and streamed:
                continue
            kinds = size["head_kinds"] if streamed and "head_kinds" in size else size["kinds"]
            sets[name] += corpus.render_set(out / "corpus" / name, name, size[name], size["duration"],
                                            kinds, args.workers, family)
        log(f"corpus rendered: {sum(len(v) for v in sets.values())} recordings ({time.time() - t0:.0f} s)")
    if args.reviewed:
        reviewed = corpus.audio_files(args.reviewed)
        if not reviewed:
            sys.exit(f"no recordings with annotation files under {args.reviewed}")
        for i, p in enumerate(reviewed):
            if i % 5 == 4:
                sets["val"].append(p)
            else:
                sets["train"].append(p)
                sets["head"].append(p)
        log(f"reviewed recordings: {len(reviewed)}")
    if not sets["train"] and not streamed:
        sys.exit("no training data")
    if streamed:
        return stream_build.run(args, size, sets, out, log, t0, SEED)

    items = {name: corpus.load(paths, args.workers) for name, paths in sets.items()}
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
        net = trainer.train(items["train"], size["epochs"], SEED, mu, sd, items["val"], batch_size=16, log=log)
        torch.save(net.state_dict(), out / "net.pt")
        log(f"trained ({time.time() - t0:.0f} s)")

    head_calls = callhead.found_calls(net, items["head"] or items["train"])
    val_calls = callhead.found_calls(net, items["val"])
    if head_calls:
        head, l2, _ = callhead.fit_and_choose(head_calls, val_calls)
    else:
        head, l2 = callhead.choose_levels(_empty_head(net), val_calls), None
    log(f"call head: {len(head_calls)} calls to fit ({sum(c['kiwi'] for c in head_calls)} kiwi), "
        f"{len(val_calls)} ({sum(c['kiwi'] for c in val_calls)} kiwi) to choose levels; L2 {l2}, "
        f"cut {head['cut']}, duet_at_least {head['duet_at_least']}")

    model_path = out / "kiwi-synthetic.vornw"
    export.write(model_path, net, head)
    log(f"wrote {model_path} ({model_path.stat().st_size} bytes, {time.time() - t0:.0f} s)")
    figures = evaluate.evaluate(net, head, callhead.RULES, items["val"])
    log("validation set:\n" + evaluate.report(figures))
    with open(out / "validation.json", "w") as f:
        json.dump(figures, f, indent=1)
    log(f"done in {time.time() - t0:.0f} s")
    return model_path


def _empty_head(net):
    n = 2 * net.arch["hidden"] + 1
    return {"kiwi": [0.0] * n, "kiwi_b": 0.0, "female": [0.0] * n, "female_b": 0.0,
            "male": [0.0] * n, "male_b": 0.0}


if __name__ == "__main__":
    main()
