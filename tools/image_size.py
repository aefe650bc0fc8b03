#!/usr/bin/env python3
"""Prints the size table of the linked chip image.

Flash is what the image occupies in flash (every section loaded there,
initialised data included) against the 983 040 bytes from 0x08010000 to the
end of flash. RAM is data, bss and the fixed stacks against main RAM (the
rest of main RAM is the default heap) and the static part of core-coupled
RAM against its 64 KB (the rest is the core-coupled heap). The
per-directory breakdown comes from the link map: every input section kept
in the image is charged to the source directory of the object it came from
(the runtime library's objects to "runtime library", the linker's padding
to "alignment"). Exits non-zero when the image does not fit, or when its
flash use passes the firmware budget (--budget)."""
import argparse
import os
import re
import subprocess
import sys

FLASH_BYTES = 983040          # 960 KB from 0x08010000
RAM_BYTES = 128 * 1024
CCM_BYTES = 64 * 1024
FLASH_BUDGET = 900 * 1024     # what the whole firmware may take

FLASH_SECTIONS = {".vectors", ".text", ".ARM.extab", ".ARM.exidx", ".init_array", ".data"}
RAM_SECTIONS = {".stacks", ".data", ".bss"}
CCM_SECTIONS = {".ccm"}

INPUT_RE = re.compile(r"^ (\S+)?\s+0x([0-9a-fA-F]+)\s+0x([0-9a-fA-F]+)\s+(\S.*)$")
OUTPUT_RE = re.compile(r"^(\.\S+)(\s+0x[0-9a-fA-F]+\s+0x[0-9a-fA-F]+)?")
MEMBER_RE = re.compile(r"^(.*?)([^/]+\.a)\((.+)\)$")


def section_sizes(size_tool, elf):
    out = subprocess.run([size_tool, "-A", elf], capture_output=True, text=True, check=True).stdout
    sizes = {}
    for line in out.splitlines():
        f = line.split()
        if len(f) >= 3 and f[0].startswith(".") and f[1].isdigit():
            sizes[f[0]] = int(f[1])
    return sizes


def source_index(root):
    """Object basename (X.cpp.obj) -> source directory, for unique names."""
    index = {}
    for top in ("platform", "hal", "board_port", "storage", "filesystem", "core", "sensors",
                "estimation", "io", "vehicle", "gcs", "can"):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for f in files:
                if f.endswith((".cpp", ".c")):
                    rel = os.path.relpath(dirpath, root)
                    index.setdefault(f + ".obj", set()).add(rel)
    return index


def owner(obj, index, archive_dirs):
    m = MEMBER_RE.match(obj)
    if m is None:
        if obj.startswith("CMakeFiles/"):
            return "image"
        return "runtime library" if obj.startswith("/") else "other"
    path, archive, member = m.groups()
    if path.startswith("/"):
        return "runtime library"
    top = archive_dirs.get(archive, path.rstrip("/") or archive)
    dirs = [d for d in index.get(member, ()) if d == top or d.startswith(top + "/")]
    if len(dirs) == 1:
        return dirs[0]
    return top


def breakdown(map_path, index):
    archive_dirs = {}
    rows = {}
    with open(map_path) as f:
        lines = f.read().splitlines()
    try:
        start = lines.index("Linker script and memory map")
    except ValueError:
        return rows
    out_section = None
    pending_name = None
    for line in lines[start + 1:]:
        if line.startswith("LOAD "):
            path = line[5:]
            if path.endswith(".a") and not path.startswith("/"):
                archive_dirs[os.path.basename(path)] = os.path.dirname(path)
            continue
        m = OUTPUT_RE.match(line)
        if m:
            out_section = m.group(1)
            continue
        if line.startswith(" *fill*"):
            fields = line.split()
            if len(fields) >= 3:
                who = "stacks (interrupt, main)" if out_section == ".stacks" else "alignment"
                add(rows, who, out_section, int(fields[2], 16))
            continue
        if re.match(r"^ \.\S+$", line):
            pending_name = line.strip()
            continue
        m = INPUT_RE.match(line)
        if m is None:
            pending_name = None
            continue
        name, _, size, obj = m.groups()
        name = name or pending_name
        pending_name = None
        if name is None or obj.startswith("0x"):
            continue
        add(rows, owner(obj.strip(), index, archive_dirs), out_section, int(size, 16))
    return rows


def add(rows, who, out_section, size):
    if size == 0 or out_section is None:
        return
    r = rows.setdefault(who, [0, 0, 0])
    if out_section in FLASH_SECTIONS:
        r[0] += size
    if out_section in RAM_SECTIONS:
        r[1] += size
    if out_section in CCM_SECTIONS:
        r[2] += size


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--elf", required=True)
    ap.add_argument("--map", required=True)
    ap.add_argument("--size", default="arm-none-eabi-size")
    ap.add_argument("--root", default=".")
    ap.add_argument("--out")
    ap.add_argument("--budget", type=int, default=FLASH_BUDGET)
    args = ap.parse_args()

    s = section_sizes(args.size, args.elf)
    flash = sum(v for k, v in s.items() if k in FLASH_SECTIONS)
    data = s.get(".data", 0)
    bss = s.get(".bss", 0)
    stacks = s.get(".stacks", 0)
    ram = data + bss + stacks
    ccm = sum(v for k, v in s.items() if k in CCM_SECTIONS)

    rows = breakdown(args.map, source_index(args.root))
    lines = ["Linked firmware image (halvark.elf) on the Cortex-M4F:",
             f"{'directory':<28}{'flash':>10}{'RAM':>10}"]
    for who, (fl, rm, _) in sorted(rows.items(), key=lambda kv: -kv[1][0]):
        lines.append(f"{who:<28}{fl:>10}{rm:>10}")
    lines.append(f"{'total':<28}{sum(r[0] for r in rows.values()):>10}"
                 f"{sum(r[1] for r in rows.values()):>10}")
    lines.append(f"flash (text+data): {flash} of {FLASH_BYTES} bytes ({100.0 * flash / FLASH_BYTES:.1f}%), "
                 f"firmware budget {args.budget}: margin {args.budget - flash}")
    lines.append(f"RAM (data {data} + bss {bss} + stacks {stacks}): {ram} of {RAM_BYTES} bytes "
                 f"({100.0 * ram / RAM_BYTES:.1f}%), default heap {RAM_BYTES - ram}")
    lines.append(f"core-coupled RAM (static): {ccm} of {CCM_BYTES} bytes, "
                 f"core-coupled heap {CCM_BYTES - ccm}")
    failures = []
    if flash > FLASH_BYTES:
        failures.append(f"the image needs {flash} bytes of flash, {flash - FLASH_BYTES} more than there are")
    if ram > RAM_BYTES:
        failures.append(f"the image needs {ram} bytes of main RAM, {ram - RAM_BYTES} more than there are")
    if ccm > CCM_BYTES:
        failures.append(f"the image needs {ccm} bytes of core-coupled RAM, more than there are")
    if flash > args.budget:
        failures.append(f"the image's {flash} bytes of flash pass the firmware budget of {args.budget}")
    for f in failures:
        lines.append("DOES NOT FIT: " + f)
    report = "\n".join(lines) + "\n"
    sys.stdout.write(report)
    if args.out:
        with open(args.out, "w") as f:
            f.write(report)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
