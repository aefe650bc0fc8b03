#!/usr/bin/env python3
"""Checks that a linked chip image holds the board's own definitions of
the symbols the start-up code and the vector table rely on.

The start-up code and the vector table give weak defaults (an empty hook,
the unhandled-interrupt handler) so that every image links; a default that
stays in the image where the board's definition should be is a board that
never programs its pins and clocks, or a fault that is never recorded.
This fails (exit 1) when any named symbol is missing or still weak."""
import argparse
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    ap.add_argument("--elf", required=True)
    ap.add_argument("symbols", nargs="+")
    args = ap.parse_args()
    out = subprocess.run([args.nm, args.elf], capture_output=True, text=True, check=True).stdout
    kinds = {}
    for line in out.splitlines():
        f = line.split()
        if len(f) == 3:
            kinds[f[2]] = f[1]
    bad = []
    for s in args.symbols:
        k = kinds.get(s)
        if k is None:
            bad.append(f"{s}: not in the image")
        elif k in ("W", "w", "V", "v"):
            bad.append(f"{s}: only the weak default is linked")
    for b in bad:
        print(f"{args.elf}: {b}", file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
