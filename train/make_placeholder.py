"""Writes the placeholder model that vorn embeds until a trained model exists
(its header and pseudo-random weights: train/replica/placeholder.py).

    /usr/bin/python3 -m train.make_placeholder src/model/placeholder.vornw
"""
import argparse

from train.replica import placeholder


def main(path):
    placeholder.write(path)


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out", help="the model file to write")
    main(ap.parse_args().out)
