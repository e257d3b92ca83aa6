"""Training the network on window labels.

A batch holds crops of recordings: each crop spans K consecutive windows
plus 16 frames of context on each side (or reaches the recording's true
edge), so every pooled step inside its windows is computed from the same
frames as when vorn runs the whole recording. Window outputs are scored
with a masked binary cross-entropy on kiwi, female and male."""
import time

import numpy as np
import torch

from train.data import truth as truthmod
from train.replica.net import KiwiNet

MARGIN = 16          # frames of context beyond a crop's windows
K_WINDOWS = 4        # windows per crop
LOG_FLOOR = float(np.log(np.float32(1e-6)))


def _crop_plan(items, rng, off, w):
    """(item index, crop start frame, crop length, window indices) for one
    epoch: each recording tiled by groups of K_WINDOWS windows from a random
    phase."""
    plan = []
    for i, it in enumerate(items):
        n = len(it.starts)
        frames = it.matrix.shape[0]
        k = min(K_WINDOWS, n)
        if k == 0:
            continue
        length = min(frames, (k - 1) * off + w + 2 * MARGIN)
        phase = int(rng.integers(0, k))
        firsts = sorted({min(max(0, j), n - k) for j in range(-phase, n, k)})
        for j0 in firsts:
            c = 0 if j0 == 0 else j0 * off - MARGIN
            c = max(0, min(c, frames - length))
            plan.append((i, c, length, np.arange(j0, j0 + k)))
    return plan


def _batches(plan, batch_size, rng):
    """Shuffled batches of crops of equal length."""
    by_len = {}
    for p in plan:
        by_len.setdefault((p[2], len(p[3])), []).append(p)
    batches = []
    for group in by_len.values():
        order = rng.permutation(len(group))
        for b in range(0, len(group), batch_size):
            batches.append([group[o] for o in order[b:b + batch_size]])
    return [batches[o] for o in rng.permutation(len(batches))]


def _assemble(batch, items, off, tpool, rng, gain_db):
    x = np.stack([items[i].matrix[c:c + n] for i, c, n, _ in batch])
    if gain_db > 0:
        # A recorder gain change shifts log power by the same amount in every
        # bin; the floor (digital silence, padding) stays where it is.
        shift = rng.uniform(-gain_db, gain_db, (len(batch), 1, 1)) * (np.log(10) / 10)
        x = np.where(x > LOG_FLOOR + 1e-3, np.maximum(x + shift, LOG_FLOOR), x).astype(np.float32)
    first_steps = np.stack([(js * off - c) // tpool for _, c, _, js in batch])
    labels = np.stack([items[i].labels[js] for i, _, _, js in batch])
    weights = np.ones(labels.shape, np.float32)
    for b, (i, _, _, js) in enumerate(batch):
        if getattr(items[i], "weights", None) is not None:
            weights[b, :, 0] = items[i].weights[js]
    return (torch.from_numpy(x), torch.from_numpy(first_steps.astype(np.int64)),
            torch.from_numpy(labels.astype(np.float32)), torch.from_numpy(weights))


def masked_loss(logits, labels, weights=None):
    mask = (labels != truthmod.IGNORE).float()
    target = torch.where(mask > 0, labels, torch.zeros_like(labels))
    loss = torch.nn.functional.binary_cross_entropy_with_logits(logits, target, reduction="none")
    w = mask if weights is None else mask * weights
    return (loss * w).sum() / mask.sum().clamp(min=1)


def window_accuracy(net, items):
    """Fraction of scored window labels the network gets right at 0.5, per
    output."""
    right, total = np.zeros(3), np.zeros(3)
    for it in items:
        probs, _ = net.file_windows(it.matrix, len(it.starts))
        mask = it.labels != truthmod.IGNORE
        agree = (probs >= 0.5) == (it.labels == 1)
        right += (agree & mask).sum(0)
        total += mask.sum(0)
    return right / np.maximum(total, 1)


def train(items, epochs, seed, mu, sd, val_items=(), batch_size=32, lr=2e-3,
          gain_db=6.0, log=print):
    """A trained KiwiNet. The learning rate warms up over the first epoch's
    first tenth and then follows a cosine down to 5 % of lr."""
    torch.manual_seed(seed)
    rng = np.random.default_rng(seed)
    net = KiwiNet(mu=mu, sd=sd)
    off, w, tpool = net.arch["off"], net.arch["w"], net.tpool
    opt = torch.optim.Adam(net.parameters(), lr=lr, weight_decay=1e-5)
    plans = [_batches(_crop_plan(items, rng, off, w), batch_size, rng) for _ in range(epochs)]
    total = sum(len(p) for p in plans)
    warm = max(1, len(plans[0]) // 10) if plans else 1
    step = 0
    for epoch, batches in enumerate(plans):
        net.train()
        t0, losses = time.time(), []
        for batch in batches:
            frac = step / max(1, total - 1)
            scale = min(1.0, (step + 1) / warm) * (0.05 + 0.95 * 0.5 * (1 + np.cos(np.pi * frac)))
            for g in opt.param_groups:
                g["lr"] = lr * scale
            x, first_steps, labels, weights = _assemble(batch, items, off, tpool, rng, gain_db)
            logits = net.logits(net.pool_windows(net.steps(x), first_steps))
            loss = masked_loss(logits, labels, weights)
            opt.zero_grad()
            loss.backward()
            opt.step()
            losses.append(float(loss))
            step += 1
        msg = f"epoch {epoch + 1}/{epochs}: loss {np.mean(losses):.4f} ({len(batches)} batches, {time.time() - t0:.0f} s)"
        if val_items:
            acc = window_accuracy(net, val_items)
            msg += f"; validation window accuracy kiwi {acc[0]:.3f} female {acc[1]:.3f} male {acc[2]:.3f}"
        log(msg)
    net.eval()
    return net


def feature_stats(matrices):
    """Mean and standard deviation of all values of the feature matrices
    (float64 sums), rounded to two decimals so that the model header reads
    well."""
    s = s2 = n = 0.0
    for m in matrices:
        v = m.astype(np.float64)
        s += v.sum()
        s2 += (v * v).sum()
        n += v.size
    mean = s / n
    return round(float(mean), 2), round(float(np.sqrt(max(s2 / n - mean * mean, 1e-12))), 2)
