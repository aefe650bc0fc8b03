#!/usr/bin/env python3
"""Decode the parameter records of a storage dump into names and values.

Usage: param_dump.py TABLES.json STORE.bin

STORE.bin is the whole 15360-byte persistent store. The parameter area is
the concatenation of the store rows of type 0 (physical 0..1279,
4096..5375, 8192..14335: 8704 bytes). It begins with b"KH", revision 6 and
one unchecked byte; then records follow, each a little-endian 32-bit word
(key bits 0-7, type bits 8-12, key bit 8 in bit 13, group element in bits
14-31) and the value (int8 1, int16 2, int32 4, float 4, vector 12 bytes;
other types none). The list ends at a word whose type is 31, whose key is
511, or which is 0 or 0xFFFFFFFF.

TABLES.json describes the parameter tables, independently of the firmware:
  {"vars":   [{"name": "SYSID", "key": 1, "type": 1}, ...],
   "groups": [{"prefix": "SCHED_", "key": 8,
               "members": [{"name": "LOOP_RATE", "idx": 0, "type": 2},
                           {"name": "N_", "idx": 5, "no_shift": false,
                            "members": [...]}]}]}
A member's group element is the sum over its tables of index << shift
(shift 0, 6, 12 from the top-level group down); in the second and third
tables index 0 counts as 63 unless "no_shift" is set.

Prints one line per record, in list order: "NAME VALUE", with vector
elements as NAME_X/_Y/_Z; unknown records print as "?key/type/element".
Exits 1 when the header or the list is malformed.
"""

import json
import struct
import sys

ROWS = [(0, 1280), (4096, 1280), (8192, 6144)]
AREA_SIZE = 8704
SIZES = {1: 1, 2: 2, 3: 4, 4: 4, 5: 12}
FORMATS = {1: "<b", 2: "<h", 3: "<i", 4: "<f"}


def area_of(store):
    if len(store) != 15360:
        raise ValueError("store dump must be 15360 bytes, got %d" % len(store))
    return b"".join(store[o:o + n] for o, n in ROWS)


def member_names(members, prefix, base, shift, out, key):
    for m in members:
        idx = m["idx"]
        if shift > 0 and idx == 0 and not m.get("no_shift", False):
            idx = 63
        element = base + (idx << shift)
        if "members" in m:
            member_names(m["members"], prefix + m["name"], element, shift + 6, out, key)
        else:
            out[(key, m["type"], element)] = prefix + m["name"]


def names_of(tables):
    out = {}
    for v in tables.get("vars", []):
        out[(v["key"], v["type"], 0)] = v["name"]
    for g in tables.get("groups", []):
        member_names(g["members"], g["prefix"], 0, 0, out, g["key"])
    return out


def fmt_float(v):
    return "%.7g" % v


def decode(area, names):
    if area[0:2] != b"KH" or area[2] != 6:
        raise ValueError("bad header %r" % area[0:4])
    lines = []
    ofs = 4
    while True:
        if ofs + 4 > AREA_SIZE:
            raise ValueError("no end marker")
        (word,) = struct.unpack_from("<I", area, ofs)
        key = (word & 0xFF) | (((word >> 13) & 1) << 8)
        vtype = (word >> 8) & 0x1F
        element = word >> 14
        if vtype == 31 or key == 511 or word in (0, 0xFFFFFFFF):
            return lines
        size = SIZES.get(vtype, 0)
        if ofs + 4 + size > AREA_SIZE:
            raise ValueError("record at %d runs past the area" % ofs)
        raw = area[ofs + 4:ofs + 4 + size]
        name = names.get((key, vtype, element), "?%d/%d/%d" % (key, vtype, element))
        if vtype == 5:
            for axis, value in zip("XYZ", struct.unpack("<3f", raw)):
                lines.append("%s_%s %s" % (name, axis, fmt_float(value)))
        elif vtype in FORMATS:
            (value,) = struct.unpack(FORMATS[vtype], raw)
            lines.append("%s %s" % (name, fmt_float(value) if vtype == 4 else value))
        else:
            lines.append("%s -" % name)
        ofs += 4 + size


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1]) as f:
        tables = json.load(f)
    with open(argv[2], "rb") as f:
        store = f.read()
    try:
        lines = decode(area_of(store), names_of(tables))
    except ValueError as e:
        print("error: %s" % e, file=sys.stderr)
        return 1
    for line in lines:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
