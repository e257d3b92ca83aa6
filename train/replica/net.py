"""The detector network in PyTorch, computing what vorn computes.

Per layer: 3x3 convolution with padding 1 over the (time, frequency) plane,
ReLU, and max pooling (leftover frames and bins dropped). Then a dense layer
with ReLU applied to every pooled time step, over that step's values in
channel-major order (channel x bins + bin), a maximum over each window's
pooled steps, and three logistic outputs: kiwi, female, male. The input is
standardised as (x - mu) / sd first.

Convolutions run over a whole recording (or a crop of it with enough
context), so windows share their overlapping work exactly as in vorn.
"""
import numpy as np
import torch
from torch import nn

ARCH = {"ch": [16, 32, 32, 64], "pools": [[2, 2], [2, 2], [1, 2], [1, 1]], "hidden": 64,
        "tpool": 4, "bins": 112, "w": 320, "off": 160}
OUTPUTS = ["kiwi", "female", "male"]


class KiwiNet(nn.Module):
    def __init__(self, arch=ARCH, mu=-9.0, sd=2.5):
        super().__init__()
        self.arch = arch
        self.mu, self.sd = float(mu), float(sd)
        chans = [1] + list(arch["ch"])
        self.convs = nn.ModuleList(nn.Conv2d(chans[i], chans[i + 1], 3, padding=1)
                                   for i in range(len(arch["ch"])))
        self.pools = [tuple(p) for p in arch["pools"]]
        f_bins = arch["bins"]
        for _, pf in self.pools:
            f_bins //= pf
        self.f_bins = f_bins
        self.dense = nn.Linear(arch["ch"][-1] * f_bins, arch["hidden"])
        self.head = nn.Linear(arch["hidden"], 3)
        # He initialisation: with PyTorch's smaller default the activations
        # shrink layer by layer and training barely starts.
        for layer in list(self.convs) + [self.dense]:
            nn.init.kaiming_normal_(layer.weight, nonlinearity="relu")
            nn.init.zeros_(layer.bias)
        self.tpool = int(np.prod([p[0] for p in self.pools]))
        self.win_steps = arch["w"] // self.tpool
        self.off_steps = arch["off"] // self.tpool

    def steps(self, x):
        """Time-step vectors [batch, T', hidden] of feature matrices
        [batch, frames, bins]."""
        x = ((x - self.mu) / self.sd).unsqueeze(1)
        for conv, pool in zip(self.convs, self.pools):
            x = torch.relu(conv(x))
            if pool != (1, 1):
                x = nn.functional.max_pool2d(x, pool)
        b, c, t, f = x.shape
        return torch.relu(self.dense(x.permute(0, 2, 1, 3).reshape(b, t, c * f)))

    def pool_windows(self, steps, first_steps):
        """Window feature vectors [batch, n, hidden]: the maximum over
        win_steps steps from each of first_steps [batch, n] (all inside)."""
        idx = first_steps[:, :, None] + torch.arange(self.win_steps, device=steps.device)
        b, n, w = idx.shape
        gathered = torch.gather(steps, 1, idx.reshape(b, n * w, 1).expand(-1, -1, steps.shape[2]))
        return gathered.reshape(b, n, w, -1).max(dim=2).values

    def logits(self, pooled):
        return self.head(pooled)

    @torch.no_grad()
    def file_steps(self, matrix, chunk=8192, margin=16):
        """Time-step vectors [T', hidden] of a whole recording, computed in
        chunks of `chunk` frames with `margin` frames of context on each
        side, so long recordings need bounded memory. A step depends on 11
        frames either side, so the result equals one pass over the whole
        matrix."""
        frames = matrix.shape[0]
        total = frames // self.tpool
        out = torch.zeros(total, self.arch["hidden"])
        x = torch.from_numpy(np.ascontiguousarray(matrix, np.float32))
        for s in range(0, total * self.tpool, chunk):
            e = min(frames, s + chunk)
            c, d = max(0, s - margin), min(frames, e + margin)
            st = self.steps(x[c:d][None])[0]
            m0 = c // self.tpool
            lo = s // self.tpool - m0
            hi = min(total, e // self.tpool) - m0
            out[m0 + lo:m0 + hi] = st[lo:hi]
        return out

    @torch.no_grad()
    def file_windows(self, matrix, n_windows):
        """(probabilities [n, 3], window features [n, hidden]) for one
        recording's feature matrix, float32 NumPy arrays."""
        self.eval()
        hidden = self.arch["hidden"]
        if n_windows == 0:
            return np.zeros((0, 3), np.float32), np.zeros((0, hidden), np.float32)
        st = self.file_steps(matrix)
        feats = torch.zeros(n_windows, hidden)
        for i in range(n_windows):
            p = i * self.off_steps
            q = min(st.shape[0], p + self.win_steps)
            if q > p:
                feats[i] = st[p:q].max(dim=0).values
        z = self.head(feats).double()
        probs = (1.0 / (1.0 + torch.exp(-z))).float()
        return probs.numpy(), feats.numpy()

    def tensors(self):
        """The weights under the model file's tensor names, float32 NumPy."""
        out = {}
        for i, conv in enumerate(self.convs):
            out[f"conv{i}.w"] = conv.weight.detach().numpy().astype(np.float32)
            out[f"conv{i}.b"] = conv.bias.detach().numpy().astype(np.float32)
        out["dense.w"] = self.dense.weight.detach().numpy().astype(np.float32)
        out["dense.b"] = self.dense.bias.detach().numpy().astype(np.float32)
        out["head.w"] = self.head.weight.detach().numpy().astype(np.float32)
        out["head.b"] = self.head.bias.detach().numpy().astype(np.float32)
        return out

    def load_tensors(self, tensors):
        with torch.no_grad():
            for i, conv in enumerate(self.convs):
                conv.weight.copy_(torch.from_numpy(np.asarray(tensors[f"conv{i}.w"])))
                conv.bias.copy_(torch.from_numpy(np.asarray(tensors[f"conv{i}.b"])))
            for name, layer in (("dense", self.dense), ("head", self.head)):
                layer.weight.copy_(torch.from_numpy(np.asarray(tensors[f"{name}.w"])))
                layer.bias.copy_(torch.from_numpy(np.asarray(tensors[f"{name}.b"])))
