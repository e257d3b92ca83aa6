"""The build of the model from clips rendered on the fly: the network,
then after every epoch a checkpoint, the call head fitted and its levels
chosen on the rendered "head" and "val" sets, and an exported model file, so
that a usable model exists whenever the build stops."""
import json
import shutil
import time

import numpy as np
import torch

from train.data import corpus
from train.evaluation import scoring
from train.learning import stream
from train.learning import trainer
from train.replica import callhead
from train.replica import export
from train.replica.net import KiwiNet

# Going on from a trained network: a gentler peak learning rate, so that
# the network moves from where it is rather than starting over, and clips
# from the next stream seed after the one it was last trained on (saved
# with it), so that a chain of such runs never shows a clip twice.
FROM_LR = 4e-4
# With real sounds and --head-clips, whole clips of the stream's near kind
# (kiwi calls over a faint real background) and real kind (real sounds of
# the training packages alone) join the head and level sets, so that the
# cut is chosen on more false calls than the rendered level set gives
# (13-42 in the runs after v4): (kind, set): (count, seed), from seeds no
# training stream starts at.
WHOLE_CLIPS = {("near", "head"): (240, 9001), ("near", "val"): (60, 9002),
               ("real", "head"): (240, 9003), ("real", "val"): (120, 9004)}
# and with --near-real also whole near_real clips (real sounds as clean as
# near calls), which a head fitted on near calls alone may take for kiwi.
WHOLE_NEAR_REAL = {("near_real", "head"): (240, 9005), ("near_real", "val"): (120, 9006)}


def whole_clip_sets(near_real=0.0):
    """{(kind, set): (count, seed)} of the whole clips --head-clips adds."""
    return {**WHOLE_CLIPS, **(WHOLE_NEAR_REAL if near_real else {})}


def whole_clip_items(bank, near_real, workers, log):
    """{set name: [Item]}: the whole clips --head-clips adds to the head
    and level sets."""
    sets = whole_clip_sets(near_real)
    out = {}
    for (kind, set_name), (count, clip_seed) in sets.items():
        out.setdefault(set_name, []).extend(stream.whole_clips(kind, clip_seed, count, bank, workers))
    log("whole clips for the call head and its levels: " + ", ".join(
        f"{count} {kind} for the {set_name} set" for (kind, set_name), (count, _) in sets.items()))
    return out


def run(args, size, sets, out, log, t0, seed, model_path, name, filter):
    cfg = size["stream"]
    epochs = args.epochs or cfg["epochs"]
    start_net = args.net or args.from_net
    lr = args.lr or (FROM_LR if args.from_net else cfg.get("lr", 2e-3))
    norm = {}
    if start_net:
        with open(str(start_net) + ".json") as f:
            norm = json.load(f)
    stream_seed = norm.get("stream_seed", seed) + 1 if args.from_net else seed
    length_cue = not getattr(args, "no_length_cue", False)
    # The clip workers start first, so that they do not inherit the
    # features of the head and validation sets.
    source = stream.crops(stream_seed, args.family, workers=args.workers, bank=getattr(args, "bank", None),
                          near=getattr(args, "near", 0.0), near_real=getattr(args, "near_real", 0.0))
    try:
        if start_net:
            mu, sd = norm["mu"], norm["sd"]
        else:
            # Standardisation from the first crops of the stream (rounded).
            mu, sd = trainer.feature_stats(next(source).x for _ in range(cfg["stats"]))
        items = {name: corpus.load(sets[name], args.workers) for name in ("head", "val")}
        bank = getattr(args, "bank", None)
        if bank and getattr(args, "head_clips", False):
            for set_name, extra in whole_clip_items(bank, getattr(args, "near_real", 0.0), args.workers, log).items():
                items[set_name] += extra
        log("features computed: " + ", ".join(
            f"{k} {len(v)} recordings {sum(it.truth.duration for it in v) / 3600:.2f} h" for k, v in items.items())
            + f" ({time.time() - t0:.0f} s)")
        sex_weight = getattr(args, "sex_weight", 1.0)
        if not args.net:
            log(f"mu {mu} sd {sd}; training on clips of the {args.family} family rendered on the fly, "
                f"{epochs} epochs of {cfg['steps']} batches of {cfg['batch']} crops from stream seed {stream_seed}, "
                f"peak learning rate {lr:g}"
                + (f", sex outputs weighted {sex_weight:g} on kiwi windows" if sex_weight != 1 else "")
                + (f", {args.near:.0%} near clips" if getattr(args, "near", 0.0) else "")
                + (f", {args.near_real:.0%} near_real clips" if getattr(args, "near_real", 0.0) else "")
                + (f", going on from {args.from_net}" if args.from_net else ""))

        def on_epoch(net, epoch):
            torch.save(net.state_dict(), out / "net.pt")
            with open(out / "net.pt.json", "w") as f:
                json.dump({"mu": mu, "sd": sd, "epoch": epoch, "stream_seed": stream_seed}, f)
            _export(net, items, model_path, name, filter, log, t0, args.rules, accuracy=True, length_cue=length_cue)
            shutil.copy(out / "net.pt", out / f"net-epoch{epoch}.pt")
            shutil.copy(out / "net.pt.json", out / f"net-epoch{epoch}.pt.json")
            shutil.copy(model_path, out / f"{model_path.stem}-epoch{epoch}.vornw")

        net = None
        if start_net:
            net = KiwiNet(mu=mu, sd=sd)
            net.load_state_dict(torch.load(start_net))
        if args.net:
            net.eval()
            log(f"network from {args.net}")
            _export(net, items, model_path, name, filter, log, t0, args.rules, length_cue=length_cue)
        else:
            stream.train(source, cfg["steps"], epochs, seed, mu, sd, (), cfg["batch"], lr=lr,
                         shuffle=cfg["shuffle"], log=log, on_epoch=on_epoch, net=net,
                         sex_weight=sex_weight)
            log(f"trained ({time.time() - t0:.0f} s)")
    finally:
        source.close()
    log(f"done in {time.time() - t0:.0f} s")
    return model_path


class _Cached:
    """The network with its window outputs of a fixed set of recordings
    computed once, in batches: fitting the head, choosing its levels and
    scoring all ask for the same recordings again."""

    def __init__(self, net, items):
        self.net = net
        self.arch = net.arch
        self.cache = {id(it.matrix): file_windows(net, it.matrix, len(it.starts)) for it in items}

    def file_windows(self, matrix, n_windows):
        got = self.cache.get(id(matrix))
        return got if got is not None else self.net.file_windows(matrix, n_windows)


@torch.no_grad()
def file_windows(net, matrix, n_windows, chunk=1024, margin=16):
    """What net.file_windows gives, with the recording's inner chunks run
    as one batch (a batch of one keeps most of the processors idle)."""
    net.eval()
    hidden = net.arch["hidden"]
    if n_windows == 0:
        return np.zeros((0, 3), np.float32), np.zeros((0, hidden), np.float32)
    frames = matrix.shape[0]
    tp = net.tpool
    total = frames // tp
    x = torch.from_numpy(np.ascontiguousarray(matrix, np.float32))
    spans = [(s, min(frames, s + chunk)) for s in range(0, total * tp, chunk)]
    inner = [k for k, (s, e) in enumerate(spans) if s - margin >= 0 and e + margin <= frames and e - s == chunk]
    out = torch.zeros(total, hidden)

    def place(st, s, e, c):
        lo = s // tp - c // tp
        hi = min(total, e // tp) - c // tp
        out[s // tp:s // tp + hi - lo] = st[lo:hi]

    for b0 in range(0, len(inner), 16):
        group = inner[b0:b0 + 16]
        batch = torch.stack([x[spans[k][0] - margin:spans[k][1] + margin] for k in group])
        st = net.steps(batch)
        for j, k in enumerate(group):
            place(st[j], spans[k][0], spans[k][1], spans[k][0] - margin)
    for k in sorted(set(range(len(spans))) - set(inner)):
        s, e = spans[k]
        c, d = max(0, s - margin), min(frames, e + margin)
        place(net.steps(x[c:d][None])[0], s, e, c)
    idx = np.arange(n_windows) * net.off_steps
    feats = torch.zeros(n_windows, hidden)
    for i, p in enumerate(idx):
        q = min(total, p + net.win_steps)
        if q > p:
            feats[i] = out[p:q].max(dim=0).values
    z = net.head(feats).double()
    probs = (1.0 / (1.0 + torch.exp(-z))).float()
    return probs.numpy(), feats.numpy()


def _export(net, items, model_path, name, filter, log, t0, rules, accuracy=False, length_cue=True):
    t1 = time.time()
    net = _Cached(net, items["head"] + items["val"])
    if accuracy:
        acc = trainer.window_accuracy(net, items["val"])
        log(f"validation window accuracy kiwi {acc[0]:.3f} female {acc[1]:.3f} male {acc[2]:.3f} "
            f"({time.time() - t1:.0f} s)")
    head = callhead.fit_for(net, items["head"], items["val"], log, rules, length_cue)
    export.write(model_path, net.net, head, name, filter, rules)
    log(f"wrote {model_path} ({model_path.stat().st_size} bytes, {time.time() - t0:.0f} s): "
        f"filter {filter}, name {name!r}")
    figures = scoring.evaluate(net, head, rules, items["val"])
    log("validation set:\n" + scoring.report(figures))
    with open(model_path.parent / "validation.json", "w") as f:
        json.dump(figures, f, indent=1)
