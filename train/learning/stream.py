"""Training on clips rendered and augmented on the fly.

Worker processes render short scenes (clips) of a generator family, each
from its own seed, augment them (pitch and tempo, equalisation, gain,
another clip's sound mixed underneath, time stretch of the features), and
cut them into crops of K_WINDOWS windows with their labels. The trainer
takes the crops in clip order, so a run is the same for the same seed
whatever the number of workers; it shuffles them in a buffer, masks time
and frequency stretches of each, and keeps negatives the network still
fires on (hard negatives: confusers, mostly) to show them again.
"""
import multiprocessing
import time
from dataclasses import dataclass

import numpy as np
import torch

from train.data import corpus
from train.data import realbank
from train.data import truth as truthmod
from train.generators import families
from train.learning import augment
from train.learning import trainer
from train.replica import features
from train.replica.net import KiwiNet

CLIP_S = (24.0, 40.0)
CLIP_KINDS = (("kiwi", 0.55), ("confusers", 0.35), ("quiet", 0.10))
# With a bank of real sounds: clips of real sounds alone, and real
# backgrounds and events mixed into the generator's clips.
CLIP_KINDS_REAL = (("kiwi", 0.50), ("confusers", 0.22), ("real", 0.20), ("quiet", 0.08))
# "near" clips (a share of the kiwi clips, when asked for) are kiwi calls
# close to the recorder on a still night: the kiwi generator's calls over no
# background of its own, with only a faint real one under them
# (NEAR_FLOOR_DB against the clip's level). Everywhere else a call stands
# at most about 25 dB over its background, and a network that never hears a
# cleaner call may learn to pass over loud, clean ones.
NEAR_FLOOR_DB = (-32.0, -14.0)
NEAR_DBFS = (-30.0, -18.0)  # their level before the gain, as a recorder's near calls
# "near_real" clips (a share of the real clips, when asked for) are their
# kiwi-free twins: real events as far over a faint real background as a
# near clip's calls stand over theirs. Without them only kiwi calls are ever
# that clean, and a network can take cleanness itself for a kiwi.
NEAR_REAL_EVENT_DB = (14.0, 32.0)
# Pitch ranges (low, high) by which each real event and each real
# background is shifted, if set: new real sounds from the bank's own, so
# that the network meets birds and weather it never heard.
REAL_EVENT_PITCH = None
REAL_BACKGROUND_PITCH = None
P_CONTOUR = 0.33          # share of clips from the contour family when training on both
# Clips are rendered mostly at low rates (the front end brings every rate
# to 8 kHz anyway, and low rates render fast), some at the common high ones.
CLIP_RATES = ((8000, 0.25), (16000, 0.35), (22050, 0.1), (24000, 0.1), (32000, 0.1), (44100, 0.05),
              (48000, 0.05))
PITCH = (0.8, 1.2)      # pitch and tempo factor
STRETCH = (0.85, 1.15)  # time stretch factor of the features
GAIN_DB = (-12.0, 12.0)
P_MIX = 0.5             # share of clips with another clip's sound underneath
K = trainer.K_WINDOWS
OFF, W, TPOOL = 160, 320, 4
CROP = (K - 1) * OFF + W + 2 * trainer.MARGIN
HARD_KEEP = 300         # hard crops of each kind kept at most
HARD_SHARE = 0.25       # share of each batch drawn from them
HARD_AT = 0.5           # a kiwi-negative window is hard when the network says at least this
# Crops with a kiwi window the network scores below HARD_POSITIVE_BELOW come
# back too, as HARD_POSITIVE_SHARE of each batch; None (the build's
# setting) mines negatives only.
HARD_POSITIVE_BELOW = None
HARD_POSITIVE_SHARE = 0.125


def mono(samples):
    """Float64 mono samples at full scale +-1 of a render's output (int16
    or float, [n] or [n, channels])."""
    x = np.asarray(samples)
    scale = 1 / 32768.0 if x.dtype == np.int16 else 1.0
    x = x.astype(np.float64) * scale
    return x.mean(axis=1) if x.ndim == 2 else x


def scale_truth(t, k):
    """A Truth with every time multiplied by k."""
    def s(spans):
        return [(a * k, b * k) for a, b in spans]
    return truthmod.Truth(duration=t.duration * k, male=s(t.male), female=s(t.female), unknown=s(t.unknown),
                          events=[(a * k, b * k, e) for a, b, e in t.events], others=s(t.others))


def _choose(rng, table):
    values = [v for v, _ in table]
    p = np.array([w for _, w in table], np.float64)
    return values[int(rng.choice(len(values), p=p / p.sum()))]


def clip_kinds(real=False, near=0.0, near_real=0.0):
    """The table of clip kinds and their shares: with real sounds, `near`
    of the clips are near ones, taken from the kiwi clips' share, and
    `near_real` of them near_real ones, taken from the real clips' share."""
    if not real:
        return CLIP_KINDS
    kinds = CLIP_KINDS_REAL
    if near:
        kinds = _carve(kinds, "kiwi", "near", near)
    if near_real:
        kinds = _carve(kinds, "real", "near_real", near_real)
    return kinds


def _carve(kinds, source, kind, share):
    """kinds with `share` of the source kind's share given to a new kind
    right after it (a table without it is left exactly as it was)."""
    have = dict(kinds)[source]
    if not 0 < share < have:
        raise ValueError(f"the share of {kind} clips is taken from the {source} clips' {have:g}, so 0 to {have:g}")
    out = []
    for name, value in kinds:
        out += [(name, have - share), (kind, share)] if name == source else [(name, value)]
    return tuple(out)


def clip_plan(seed, index, real=False, near=0.0, near_real=0.0):
    """What clip `index` of a stream with this seed is: all drawn from the
    pair (seed, index) alone (and whether real sounds are in the stream, and
    the shares of near and near_real clips)."""
    rng = np.random.default_rng([seed, index, 7])
    kinds = clip_kinds(real, near, near_real)
    return {"seed": int(seed) * 1_000_003 + index, "index": index, "kind": _choose(rng, kinds),
            "rate": int(_choose(rng, CLIP_RATES)), "duration": float(rng.uniform(*CLIP_S)),
            "aug": int(rng.integers(0, 2 ** 31))}


@dataclass
class Crop:
    x: np.ndarray        # [CROP, bins] features
    first: np.ndarray    # [K] first pooled step of each window inside the crop
    labels: np.ndarray   # [K, 3]
    weights: np.ndarray  # [K]


# The real sounds of the stream, set before the clip workers are forked so
# that they share the parent's copy.
_BANK = realbank.Bank([])


def use_bank(bank):
    global _BANK
    _BANK = bank


def render_clip(plan, family="kiwi", augmented=True):
    """The crops of one clip (a list of Crop)."""
    x8, tr, rng = render_audio(plan, family, augmented)
    m = features.compute(x8.astype(np.float32), features.EMBEDDED_SPEC)
    if augmented:
        k = rng.uniform(*STRETCH)
        m = augment.stretch_frames(m, k)
        tr = scale_truth(tr, m.shape[0] / max(1, features.num_frames(len(x8), features.EMBEDDED_SPEC)))
    return cut_crops(m, tr, rng)


def render_audio(plan, family="kiwi", augmented=True):
    """(samples at 8 kHz, Truth, the clip's augmentation rng) of one clip
    before its features."""
    if family == "both":  # a third of the clips from the independent family
        family = "contour" if np.random.default_rng([plan["aug"], 3]).uniform() < P_CONTOUR else "kiwi"
    near = plan["kind"] == "near"
    if near:  # only the kiwi family renders calls without a background
        family = "kiwi"
    fam = families.family(family)
    near_real = plan["kind"] == "near_real"
    real_only = plan["kind"] == "real" or near_real
    kind = "quiet" if real_only else "kiwi" if near else plan["kind"]
    samples, t = fam.render(plan["seed"], plan["rate"], plan["duration"], kind, **({"clean": True} if near else {}))
    tr = truthmod.from_soundscape(t)
    rng = np.random.default_rng(plan["aug"])
    x = mono(samples)
    if augmented:
        x8, factor = augment.to8k_shifted(x, plan["rate"], rng.uniform(*PITCH))
        tr = scale_truth(tr, 1 / factor)
        if near:  # the clean render's level says nothing; set it
            x8 = _at_dbfs(x8, rng.uniform(*NEAR_DBFS))
        if rng.uniform() < P_MIX and not near:
            other, _ = fam.render(plan["seed"] + 500_000_000, 8000, float(rng.uniform(8, 20)),
                                  str(rng.choice(["confusers", "quiet"])))
            x8 = augment.mix_under(x8, mono(other), rng)
        if _BANK:
            x8, _ = realbank.mix_into(x8, 8000, rng, _BANK, real_only, tr.male + tr.female + tr.unknown,
                                      background_db=NEAR_FLOOR_DB if near else None,
                                      event_db=NEAR_REAL_EVENT_DB if near_real else realbank.EVENT_DB,
                                      event_pitch=REAL_EVENT_PITCH, background_pitch=REAL_BACKGROUND_PITCH)
            if near_real:  # as loud as the near clips
                x8 = _at_dbfs(x8, rng.uniform(*NEAR_DBFS))
        x8 = augment.equalise(x8, rng)
        x8 = x8 * 10 ** (rng.uniform(*GAIN_DB) / 20)
    else:
        x8 = features.to8k(x.astype(np.float32), plan["rate"]).astype(np.float64)
    return x8, tr, rng


def _at_dbfs(x, dbfs):
    return x * 10 ** (dbfs / 20) / max(1e-9, realbank.rms(x))


def _whole_clip(job):
    seed, index, kind = job
    plan = dict(clip_plan(seed, index, real=True), kind=kind)
    x8, tr, _ = render_audio(plan, "kiwi")
    matrix, starts = features.file_features(x8.astype(np.float32), 8000)
    return corpus.Item(f"{kind}-{seed}-{index}", matrix, starts, truthmod.window_labels(tr, len(starts)), tr,
                       truthmod.window_weights(tr, len(starts)))


def whole_clips(kind, seed, count, bank, workers=2):
    """Whole clips of one kind as recordings for fitting the call head and
    choosing its levels: "near" (see NEAR_FLOOR_DB), whose like the
    rendered sets do not hold, or "real" (real sounds alone), from which
    the head learns what the network takes for kiwi among real sounds."""
    use_bank(bank)
    return corpus.parallel_map(_whole_clip, [(seed, i, kind) for i in range(count)], workers)


def cut_crops(m, tr, rng):
    """Crops of K windows covering the clip from a random phase; a crop
    that starts or ends at the clip's edge has no context there, as at a
    recording's own ends."""
    frames = m.shape[0]
    nw = 0 if frames < W else (frames - W) // OFF + 1
    if nw < K or frames < CROP - trainer.MARGIN:
        return []
    labels = truthmod.window_labels(tr, nw)
    weights = truthmod.window_weights(tr, nw)
    out = []
    phase = int(rng.integers(0, K))
    firsts = sorted({min(max(0, j), nw - K) for j in range(-phase, nw, K)})
    for j0 in firsts:
        c = 0 if j0 == 0 else j0 * OFF - trainer.MARGIN
        c = max(0, min(c, frames - CROP))
        x = m[c:c + CROP]
        if x.shape[0] < CROP:  # a short clip: its end is the recording's end
            x = np.concatenate([x, np.full((CROP - x.shape[0], x.shape[1]), trainer.LOG_FLOOR, np.float32)])
        js = np.arange(j0, j0 + K)
        out.append(Crop(np.ascontiguousarray(x), ((js * OFF - c) // TPOOL).astype(np.int64),
                        labels[js].astype(np.float32), weights[js].astype(np.float32)))
    return out


def _job(args):
    plan, family = args
    return render_clip(plan, family)


def crops(seed, family="kiwi", workers=2, start=0, bank=None, near=0.0, near_real=0.0):
    """Endless crops in clip order, rendered by `workers` processes; with a
    bank of real sounds, real sounds enter the clips, `near` of them are
    near clips and `near_real` near_real ones."""
    index = start
    use_bank(bank if bank is not None else realbank.Bank([]))
    real = bool(_BANK)
    if workers <= 1:
        while True:
            yield from render_clip(clip_plan(seed, index, real, near, near_real), family)
            index += 1
    pool = multiprocessing.get_context("fork").Pool(workers)
    try:
        chunk = 8 * workers
        while True:
            jobs = [(clip_plan(seed, i, real, near, near_real), family) for i in range(index, index + chunk)]
            for out in pool.imap(_job, jobs, chunksize=1):
                yield from out
            index += chunk
    except KeyboardInterrupt:
        pool.terminate()
        raise
    finally:
        # When the reader is done, let the clips already queued finish rather
        # than terminate the pool: a worker killed halfway through sending its
        # crops leaves the pool's result thread waiting forever for the rest.
        pool.close()
        pool.join()


def _gain(x, rng, db=6.0):
    """A level change of the whole crop in the log domain; the floor (digital
    silence, padding) stays where it is."""
    shift = np.float32(rng.uniform(-db, db) * np.log(10) / 10)
    return np.where(x > trainer.LOG_FLOOR + 1e-3, np.maximum(x + shift, trainer.LOG_FLOOR), x).astype(np.float32)


def _take(kept, share, batch_size, rng):
    """share of a batch drawn at random out of the kept hard crops, once
    there are a batch's worth of them."""
    n = min(len(kept), int(share * batch_size)) if len(kept) >= batch_size else 0
    return [kept.pop(int(rng.integers(len(kept)))) for _ in range(n)]


def _keep(kept, batch, hard_windows):
    """Keeps the crops of batch with a hard window ([crop, window] bools),
    the newest HARD_KEEP of them."""
    kept += [c for c, hard in zip(batch, hard_windows) if np.any(hard)]
    del kept[:max(0, len(kept) - HARD_KEEP)]


def train(source, steps_per_epoch, epochs, seed, mu, sd, val_items=(), batch_size=32, lr=2e-3,
          shuffle=512, log=print, on_epoch=None, net=None, sex_weight=1.0):
    """A KiwiNet trained on crops from `source`. The learning rate warms up
    over the first 5 % of the steps and follows a cosine down to 5 % of lr.
    on_epoch(net, epoch) runs after every epoch (checkpoints, exports).
    Training starts from `net` if given, else from a fresh network.
    sex_weight scales the loss of the female and male outputs on windows
    with kiwi, where telling the sexes apart is learned."""
    torch.manual_seed(seed)
    rng = np.random.default_rng(seed)
    net = KiwiNet(mu=mu, sd=sd) if net is None else net
    opt = torch.optim.Adam(net.parameters(), lr=lr, weight_decay=1e-5)
    total = steps_per_epoch * epochs
    warm = max(1, total // 20)
    pool = [next(source) for _ in range(shuffle)]
    hard, missed = [], []
    step = 0
    for epoch in range(epochs):
        net.train()
        t0, losses, n_hard, n_missed = time.time(), [], 0, 0
        for _ in range(steps_per_epoch):
            frac = step / max(1, total - 1)
            scale = min(1.0, (step + 1) / warm) * (0.05 + 0.95 * 0.5 * (1 + np.cos(np.pi * frac)))
            for g in opt.param_groups:
                g["lr"] = lr * scale
            batch = _take(hard, HARD_SHARE, batch_size, rng)
            n_hard += len(batch)
            if HARD_POSITIVE_BELOW is not None:
                again = _take(missed, HARD_POSITIVE_SHARE, batch_size, rng)
                n_missed += len(again)
                batch += again
            while len(batch) < batch_size:
                batch.append(pool.pop(int(rng.integers(len(pool)))))
                pool.append(next(source))
            x = np.stack([augment.mask(_gain(c.x, rng), rng) for c in batch])
            first = torch.from_numpy(np.stack([c.first for c in batch]))
            labels = torch.from_numpy(np.stack([c.labels for c in batch]))
            weights = np.ones(labels.shape, np.float32)
            weights[:, :, 0] = np.stack([c.weights for c in batch])
            if sex_weight != 1:
                weights[:, :, 1:] *= np.where(labels[:, :, :1].numpy() == 1, np.float32(sex_weight), np.float32(1))
            weights = torch.from_numpy(weights)
            logits = net.logits(net.pool_windows(net.steps(torch.from_numpy(x)), first))
            loss = trainer.masked_loss(logits, labels, weights)
            opt.zero_grad()
            loss.backward()
            opt.step()
            losses.append(float(loss))
            # Crops whose kiwi-free windows the network still takes for kiwi
            # come back in later batches until it stops doing so.
            with torch.no_grad():
                p = torch.sigmoid(logits[:, :, 0]).numpy()
            kiwi = labels[:, :, 0].numpy()
            _keep(hard, batch, (kiwi == 0) & (p >= HARD_AT))
            if HARD_POSITIVE_BELOW is not None:
                _keep(missed, batch, (kiwi == 1) & (p < HARD_POSITIVE_BELOW))
            step += 1
            if step % 50 == 0:
                log(f"  step {step}/{total}: loss of the last 50 batches {np.mean(losses[-50:]):.4f} "
                    f"({time.time() - t0:.0f} s into the epoch)")
        msg = (f"epoch {epoch + 1}/{epochs}: loss {np.mean(losses):.4f} ({steps_per_epoch} batches, "
               f"{n_hard} hard negatives shown, {len(hard)} kept, {time.time() - t0:.0f} s)")
        if HARD_POSITIVE_BELOW is not None:
            msg += f"; {n_missed} missed calls shown, {len(missed)} kept"
        if val_items:
            net.eval()
            acc = trainer.window_accuracy(net, val_items)
            msg += f"; validation window accuracy kiwi {acc[0]:.3f} female {acc[1]:.3f} male {acc[2]:.3f}"
        log(msg)
        net.eval()
        if on_epoch:
            on_epoch(net, epoch + 1)
    net.eval()
    return net
