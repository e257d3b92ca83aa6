"""How the detector's recall depends on pitch, on single calls of this
package's generator: male calls of set peak frequencies and female calls of
set fundamentals, each alone in pink noise at a set SNR, scored through the
Python replica of vorn's chain.

    /usr/bin/python3 -m train.pitch_sweep --model train/model/kiwi-synthetic.vornw --snr 6 --per-band 12

Prints, per band, the share of calls found and the share found with the
right sex.
"""
import argparse

import numpy as np

from train.evaluation import pitch
from train.replica import export


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--model", required=True)
    ap.add_argument("--snr", type=float, default=6.0)
    ap.add_argument("--per-band", type=int, default=8)
    args = ap.parse_args(argv)
    np.seterr(all="ignore")
    net, head, hdr = export.load(args.model)
    for sex, bands, unit in (("male", pitch.MALE_BANDS, "peak"), ("female", pitch.FEMALE_BANDS, "f0")):
        rows = pitch.sweep(net, head, hdr["rules"], sex, bands, args.per_band, args.snr)
        print(f"{sex} calls at {args.snr:g} dB, {args.per_band} per band: {unit} band Hz, found, found as {sex}")
        for lo, hi, f, r in rows:
            print(f"  {lo:5.0f}-{hi:5.0f}  {f:.2f}  {r:.2f}")


if __name__ == "__main__":
    main()
