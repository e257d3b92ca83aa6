"""The mean of several networks' weights (train/average.py writes it)."""
import json

import torch


def average(paths):
    """(state dict, json) of the mean of the networks at paths."""
    metas = []
    for p in paths:
        with open(str(p) + ".json") as f:
            metas.append(json.load(f))
    if any((m["mu"], m["sd"]) != (metas[0]["mu"], metas[0]["sd"]) for m in metas):
        raise ValueError("the networks were trained on different standardisations (mu, sd): "
                         + ", ".join(f"{p}: {m['mu']}, {m['sd']}" for p, m in zip(paths, metas)))
    states = [torch.load(p) for p in paths]
    mean = {k: (sum(s[k].double() for s in states) / len(states)).float() for k in states[0]}
    return mean, {"mu": metas[0]["mu"], "sd": metas[0]["sd"], "averaged": [str(p) for p in paths]}
