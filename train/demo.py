"""The demo recordings in demo/, and the picture of one of them.

    /usr/bin/python3 -m train.demo render demo          # rewrite demo/ from fixed seeds
    /usr/bin/python3 -m train.demo show scratch/demo/demo-duet.flac docs/demo.png

render writes four short generated recordings with their ground truth
("<audio>.truth.json", schema in generators/kiwi/scene.py): a male kiwi, a female, a
duet and a kiwi-free night with confusers, in FLAC and WAV at 8, 11.025 and
16 kHz, so that the folder stays small. Each recording is the first scene,
counting seeds up from its own base, whose ground truth holds what it is
meant to show (only events of its type, every one at 5 dB or more; for the
confuser night at least three confusers) and whose recorder level is low
(small files); the detector plays no part in the choice.

show draws a recording's spectrogram as vorn's network sees it (8 kHz,
150-3625 Hz, log power) with the segments of the annotation file vorn wrote
beside it, their labels, and the ground truth underneath.
"""
import argparse

import numpy as np

from train.evaluation import demo


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("render", help="write the demo recordings and their ground truth")
    r.add_argument("folder")
    s = sub.add_parser("show", help="draw a recording with vorn's segments")
    s.add_argument("audio")
    s.add_argument("png")
    args = ap.parse_args()
    np.seterr(all="ignore")
    if args.cmd == "render":
        demo.render(args.folder)
    else:
        demo.show(args.audio, args.png)


if __name__ == "__main__":
    main()
