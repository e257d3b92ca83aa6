"""Fetch the bank of real sounds from Debian's data packages into a cache
(nothing is installed) and list what it holds.

    /usr/bin/python3 -m train.fetch_real --cache scratch/realbank

The full build and `make eval` fetch it themselves when it is missing;
this command does it ahead of time and prints, per package, its version,
licence, role (training or held out), clips and minutes.
"""
import argparse
import collections

from train.data import realbank


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cache", default="scratch/realbank", help="cache folder (default scratch/realbank)")
    args = ap.parse_args(argv)
    catalogue = realbank.fetch(args.cache)
    by_package = collections.defaultdict(list)
    for r in catalogue:
        by_package[r["package"]].append(r)
    for package, records in by_package.items():
        r = records[0]
        kinds = collections.Counter(x["kind"] for x in records)
        print(f"{package} {r['version']} ({r['role']}; {r['licence']}): {len(records)} clips, "
              f"{sum(x['seconds'] for x in records) / 60:.1f} min; "
              + ", ".join(f"{k} {v}" for k, v in sorted(kinds.items())))


if __name__ == "__main__":
    main()
