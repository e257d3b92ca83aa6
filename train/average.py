"""The weights of several networks averaged into one, for networks trained
on from one parent (the same standardisation): such networks land near each
other, and their mean is often steadier than any one of them.

    /usr/bin/python3 -m train.average OUT.pt NET.pt NET.pt [NET.pt ...]

Each NET.pt needs its NET.pt.json (mu, sd) beside it, as a build leaves
them; OUT.pt.json gets theirs. Fit the call head on the result with
`train.build_model --net OUT.pt`.
"""
import argparse
import json

import torch

from train.learning import average


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out", help="the averaged network (a net.pt)")
    ap.add_argument("nets", nargs="+", help="networks to average")
    args = ap.parse_args(argv)
    try:
        state, meta = average.average(args.nets)
    except ValueError as e:
        ap.error(str(e))
    torch.save(state, args.out)
    with open(args.out + ".json", "w") as f:
        json.dump(meta, f)
    print(f"wrote {args.out}, the mean of {len(args.nets)} networks")


if __name__ == "__main__":
    main()
