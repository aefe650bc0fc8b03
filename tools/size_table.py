#!/usr/bin/env python3
"""Prints the firmware size table of the arm build.

For each firmware library (given as NAME=ARCHIVE) it sums the text, data
and bss of the archive's objects as arm-none-eabi-size reports them, then
prints the total against the flash and RAM the firmware may use. The figures
are upper bounds: nothing is linked yet, so unused sections are still
counted."""
import argparse
import subprocess
import sys

FLASH_BYTES = 960 * 1024      # 1 MB less the bootloader and storage sectors
RAM_BYTES = 128 * 1024        # main RAM (core-coupled RAM not counted)


def archive_size(size_tool, archive):
    out = subprocess.run([size_tool, "-B", archive], capture_output=True,
                         text=True, check=True).stdout
    text = data = bss = 0
    for line in out.splitlines()[1:]:
        fields = line.split()
        if len(fields) >= 3 and fields[0].isdigit():
            text += int(fields[0])
            data += int(fields[1])
            bss += int(fields[2])
    return text, data, bss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", default="arm-none-eabi-size")
    ap.add_argument("--out")
    ap.add_argument("libs", nargs="*", help="NAME=ARCHIVE")
    args = ap.parse_args()
    rows = []
    for item in args.libs:
        name, _, path = item.partition("=")
        rows.append((name,) + archive_size(args.size, path))
    lines = [f"{'library':<16}{'text':>10}{'data':>10}{'bss':>10}"]
    for name, text, data, bss in rows:
        lines.append(f"{name:<16}{text:>10}{data:>10}{bss:>10}")
    t = [sum(r[i] for r in rows) for i in (1, 2, 3)]
    lines.append(f"{'total':<16}{t[0]:>10}{t[1]:>10}{t[2]:>10}")
    flash = t[0] + t[1]
    ram = t[1] + t[2]
    lines.append(f"flash (text+data): {flash} of {FLASH_BYTES} bytes "
                 f"({100.0 * flash / FLASH_BYTES:.1f}%)")
    lines.append(f"RAM (data+bss):    {ram} of {RAM_BYTES} bytes "
                 f"({100.0 * ram / RAM_BYTES:.1f}%)")
    report = "\n".join(lines) + "\n"
    sys.stdout.write(report)
    if args.out:
        with open(args.out, "w") as f:
            f.write(report)
    return 0


if __name__ == "__main__":
    sys.exit(main())
