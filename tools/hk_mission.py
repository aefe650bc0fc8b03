#!/usr/bin/env python3
"""Converts waypoint text files to the vehicle's "@MISSION/" files and back.

The text file is the plain waypoint format ground stations write: a first
line "QGC WPL 110", then one item per line of twelve tab-separated (or
space-separated) fields:

    index  current  frame  command  param1  param2  param3  param4
    latitude  longitude  altitude  autocontinue

Line 0 is home. Latitude and longitude are degrees for the global frames
(0, 3, 5, 6, 10, 11); for local frames (1, 4, 7, 8, 9 and 12 and above)
they are metres, and for frame 2 (mission) they are plain parameters.

The binary file ("mission.dat", "fence.dat", "rally.dat") is, little-endian:

    header, 10 bytes: magic 0x763D, data type (0 mission, 1 fence,
        2 rally), options (bit 0: partial mission update), start index,
        item count
    then per item the 38-byte payload of MAVLink MISSION_ITEM_INT (id 73)
        in wire order: param1-4 (float), x, y (int32), z (float), seq,
        command (uint16), target system, target component, frame,
        current, autocontinue, mission type (uint8)

x and y hold latitude and longitude in 1e-7 degree for the global frames,
metres x 1e4 for the local frames, and the value as it is (truncated to an
integer) for frame 2.

    hk_mission.py encode IN.txt OUT.dat [--type mission|fence|rally]
                                        [--partial START]
    hk_mission.py decode IN.dat OUT.txt

encode refuses a malformed line with its line number and writes nothing;
a partial file (mission only) carries the lines whose indices run on from
START. decode refuses a file whose magic, count or length is wrong, saying
at which offset. Exit status 0 on success, 1 on a refusal, 2 on usage.
"""

import argparse
import math
import struct
import sys

MAGIC = 0x763D
HEADER = struct.Struct("<HHHHH")
ITEM = struct.Struct("<ffffiifHHBBBBBB")
TYPES = {"mission": 0, "fence": 1, "rally": 2}
TEXT_HEADER = "QGC WPL 110"

GLOBAL_FRAMES = {0, 3, 5, 6, 10, 11}
MISSION_FRAME = 2
LATLON_SCALE = 1e7
LOCAL_SCALE = 1e4

assert HEADER.size == 10 and ITEM.size == 38


class Refused(Exception):
    """A file the tool will not convert; the text says where and why."""


def position_scale(frame):
    if frame in GLOBAL_FRAMES:
        return LATLON_SCALE
    if frame == MISSION_FRAME:
        return 1.0
    return LOCAL_SCALE


def f32(value):
    """value rounded to single precision, as the file stores it."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def to_int32(value, scale, lineno, what):
    scaled = value * scale
    if not math.isfinite(scaled):
        raise Refused(f"line {lineno}: {what} is not a number")
    n = int(round(scaled)) if scale != 1.0 else int(scaled)
    if not -(2**31) <= n < 2**31:
        raise Refused(f"line {lineno}: {what} {value} does not fit")
    return n


def parse_text(text):
    """The items of a waypoint text file: a list of dicts, in file order."""
    lines = text.splitlines()
    if not lines or lines[0].strip() != TEXT_HEADER:
        raise Refused(f'line 1: expected "{TEXT_HEADER}"')
    items = []
    for lineno, line in enumerate(lines[1:], start=2):
        if not line.strip():
            continue
        fields = line.split()
        if len(fields) != 12:
            raise Refused(f"line {lineno}: {len(fields)} fields, expected 12")
        try:
            index, current, frame, command = (int(v) for v in fields[0:4])
            params = [float(v) for v in fields[4:8]]
            lat, lon, alt = (float(v) for v in fields[8:11])
            autocontinue = int(fields[11])
        except ValueError as e:
            raise Refused(f"line {lineno}: {e}") from None
        for name, v, top in (("index", index, 65535), ("command", command, 65535),
                             ("frame", frame, 255), ("current", current, 1),
                             ("autocontinue", autocontinue, 1)):
            if not 0 <= v <= top:
                raise Refused(f"line {lineno}: {name} {v} out of range")
        scale = position_scale(frame)
        items.append({
            "seq": index, "current": current, "frame": frame, "command": command,
            "params": params,
            "x": to_int32(lat, scale, lineno, "latitude"),
            "y": to_int32(lon, scale, lineno, "longitude"),
            "z": alt, "autocontinue": autocontinue, "line": lineno,
        })
    return items


def encode(items, data_type=0, partial_start=None):
    """The binary file of items (as parse_text gives them)."""
    options = 0
    start = 0
    if partial_start is not None:
        if data_type != 0:
            raise Refused("a partial update is for missions only")
        options, start = 1, partial_start
    expected = start
    out = bytearray(HEADER.pack(MAGIC, data_type, options, start, len(items)))
    for it in items:
        if it["seq"] != expected:
            raise Refused(f'line {it["line"]}: index {it["seq"]}, expected {expected}')
        expected += 1
        p = it["params"]
        out += ITEM.pack(p[0], p[1], p[2], p[3], it["x"], it["y"], it["z"], it["seq"],
                         it["command"], 0, 0, it["frame"], it["current"], it["autocontinue"],
                         data_type)
    return bytes(out)


def decode(data):
    """(data type, options, start, items) of a binary file."""
    if len(data) < HEADER.size:
        raise Refused(f"offset 0: {len(data)} bytes, shorter than the header")
    magic, data_type, options, start, count = HEADER.unpack_from(data, 0)
    if magic != MAGIC:
        raise Refused(f"offset 0: magic 0x{magic:04X}, expected 0x{MAGIC:04X}")
    whole = (len(data) - HEADER.size) // ITEM.size
    if whole != count:
        raise Refused(f"offset 8: count {count}, but {whole} whole items follow")
    items = []
    for i in range(count):
        at = HEADER.size + i * ITEM.size
        (p1, p2, p3, p4, x, y, z, seq, command, _ts, _tc, frame, current, autocontinue,
         _mt) = ITEM.unpack_from(data, at)
        items.append({"seq": seq, "current": current, "frame": frame, "command": command,
                      "params": [p1, p2, p3, p4], "x": x, "y": y, "z": z,
                      "autocontinue": autocontinue})
    return data_type, options, start, items


def fmt_float(v):
    """Shortest text that reads back as the same single-precision value."""
    if math.isnan(v):
        return "nan"
    if v == int(v) and abs(v) < 1e9:
        return str(int(v))
    for digits in range(1, 10):
        text = f"{v:.{digits}g}"
        if f32(float(text)) == v:
            return text
    return repr(v)


def fmt_position(value, frame):
    scale = position_scale(frame)
    if scale == LATLON_SCALE:
        return f"{value / scale:.7f}"
    if scale == LOCAL_SCALE:
        return f"{value / scale:.4f}"
    return str(value)


def to_text(items):
    lines = [TEXT_HEADER]
    for it in items:
        fields = [str(it["seq"]), str(it["current"]), str(it["frame"]), str(it["command"])]
        fields += [fmt_float(v) for v in it["params"]]
        fields += [fmt_position(it["x"], it["frame"]), fmt_position(it["y"], it["frame"]),
                   fmt_float(it["z"]), str(it["autocontinue"])]
        lines.append("\t".join(fields))
    return "\n".join(lines) + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="verb", required=True)
    enc = sub.add_parser("encode", help="waypoint text to a binary file")
    enc.add_argument("input")
    enc.add_argument("output")
    enc.add_argument("--type", choices=sorted(TYPES), default="mission")
    enc.add_argument("--partial", type=int, metavar="START", default=None)
    dec = sub.add_parser("decode", help="binary file to waypoint text")
    dec.add_argument("input")
    dec.add_argument("output")
    args = parser.parse_args(argv)
    try:
        if args.verb == "encode":
            with open(args.input, encoding="utf-8") as f:
                items = parse_text(f.read())
            if args.partial is not None and not 0 <= args.partial <= 65535:
                raise Refused(f"start index {args.partial} out of range")
            data = encode(items, TYPES[args.type], args.partial)
            with open(args.output, "wb") as f:
                f.write(data)
        else:
            with open(args.input, "rb") as f:
                _type, _options, _start, items = decode(f.read())
            with open(args.output, "w", encoding="utf-8") as f:
                f.write(to_text(items))
    except Refused as e:
        print(f"{args.input}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
