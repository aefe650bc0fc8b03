#!/usr/bin/env python3
"""Reads Halvark binary logs (.BIN).

A log is a stream of records: 0xA3 0x95 <id> <payload>. The layout of
every id is announced inside the log by a FMT record (id 128) before the
first record of that id; FMT describes itself. This reader knows nothing
else about the messages: it decodes whatever the log describes.

  hk_logreader.py LOG            list message types and their counts
  hk_logreader.py --dump LOG     print every record as text
  hk_logreader.py --csv NAME LOG print the records of one message as CSV
  hk_logreader.py --check LOG    check the framing; exit 1 on any fault

The check: every record opens with A3 95; every id has a FMT earlier in the
file; every FMT length equals 3 + the sizes of its format letters and
stays the same for its id; the file starts with a FMT record; a truncated
last record is reported but tolerated (a log cut by power loss).
"""

import argparse
import struct
import signal
import sys

HEAD = b"\xa3\x95"
FMT_ID = 128

# Format letter -> (struct code, bytes).
LETTERS = {
    "b": ("b", 1), "B": ("B", 1), "M": ("B", 1),
    "h": ("h", 2), "H": ("H", 2), "c": ("h", 2), "C": ("H", 2),
    "i": ("i", 4), "I": ("I", 4), "e": ("i", 4), "E": ("I", 4), "L": ("i", 4),
    "f": ("f", 4), "n": ("4s", 4), "N": ("16s", 16),
    "q": ("q", 8), "Q": ("Q", 8), "d": ("d", 8),
    "Z": ("64s", 64), "a": ("32h", 64),
}
SCALED = {"c": 0.01, "C": 0.01, "e": 0.01, "E": 0.01, "L": 1e-7}


class LogFault(Exception):
    pass


def text(raw):
    return raw.split(b"\0", 1)[0].decode("ascii", "replace")


class Format:
    def __init__(self, msg_id, length, name, fmt, labels):
        self.msg_id = msg_id
        self.length = length
        self.name = name
        self.fmt = fmt
        self.labels = labels.split(",") if labels else []
        self.codes = "<" + "".join(LETTERS[c][0] for c in fmt)

    def decode(self, payload):
        values = struct.unpack(self.codes, payload)
        out = []
        i = 0
        for c in self.fmt:
            if c == "a":
                out.append(list(values[i:i + 32]))
                i += 32
                continue
            v = values[i]
            i += 1
            if c in "nNZ":
                v = text(v)
            elif c in SCALED:
                v = v * SCALED[c]
            out.append(v)
        return out


def letters_length(fmt):
    total = 3
    for c in fmt:
        if c not in LETTERS:
            raise LogFault("unknown format letter %r" % c)
        total += LETTERS[c][1]
    return total


FMT_SELF = Format(FMT_ID, 89, "FMT", "BBnNZ", "Type,Length,Name,Format,Columns")


def records(data, faults):
    """Yields (offset, Format, values) and appends framing faults."""
    formats = {FMT_ID: FMT_SELF}
    pos = 0
    first = True
    while pos < len(data):
        if len(data) - pos < 3:
            faults.append("truncated header at end (offset %d)" % pos)
            return
        if data[pos:pos + 2] != HEAD:
            raise LogFault("no sync bytes at offset %d" % pos)
        msg_id = data[pos + 2]
        if first and msg_id != FMT_ID:
            raise LogFault("log does not start with FMT (id %d)" % msg_id)
        first = False
        f = formats.get(msg_id)
        if f is None:
            raise LogFault("id %d at offset %d has no FMT before it" % (msg_id, pos))
        if len(data) - pos < f.length:
            faults.append("truncated %s record at end (offset %d)" % (f.name, pos))
            return
        values = f.decode(data[pos + 3:pos + f.length])
        if msg_id == FMT_ID:
            t, length, name, fmt, labels = values
            try:
                expect = letters_length(fmt)
            except LogFault as e:
                raise LogFault("FMT of %s: %s" % (name, e))
            if expect != length:
                raise LogFault("FMT of %s says %d bytes, its letters give %d" % (name, length, expect))
            if len(labels.split(",")) != len(fmt):
                raise LogFault("FMT of %s names %d columns for %d fields" % (name, len(labels.split(",")), len(fmt)))
            old = formats.get(t)
            if old is not None and t != FMT_ID and (old.length != length or old.fmt != fmt):
                raise LogFault("id %d described again differently (%s)" % (t, name))
            if t != FMT_ID:
                formats[t] = Format(t, length, name, fmt, labels)
        yield pos, f, values
        pos += f.length


def main(argv=None):
    # Output piped into head and the like ends quietly when the reader stops.
    if hasattr(signal, "SIGPIPE"):
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    ap = argparse.ArgumentParser(description="Read a Halvark binary log")
    ap.add_argument("log")
    g = ap.add_mutually_exclusive_group()
    g.add_argument("--dump", action="store_true", help="print every record")
    g.add_argument("--csv", metavar="NAME", help="CSV of one message type")
    g.add_argument("--check", action="store_true", help="check framing only")
    args = ap.parse_args(argv)
    try:
        with open(args.log, "rb") as fh:
            data = fh.read()
    except OSError as e:
        sys.stderr.write("hk_logreader.py: cannot read %s: %s\n" % (args.log, e.strerror or e))
        return 2
    faults = []
    counts = {}
    out = sys.stdout
    header_done = False
    try:
        for pos, f, values in records(data, faults):
            counts[f.name] = counts.get(f.name, 0) + 1
            if args.dump:
                out.write("%s {%s}\n" % (f.name, ", ".join(
                    "%s : %s" % (l, v) for l, v in zip(f.labels, values))))
            elif args.csv and f.name == args.csv:
                if not header_done:
                    out.write(",".join(f.labels) + "\n")
                    header_done = True
                out.write(",".join(str(v) for v in values) + "\n")
    except LogFault as e:
        sys.stderr.write("%s: %s\n" % (args.log, e))
        return 1
    for fault in faults:
        sys.stderr.write("%s: warning: %s\n" % (args.log, fault))
    if args.csv and not header_done:
        sys.stderr.write("%s: no %s records in the log\n" % (args.log, args.csv))
        return 1
    if not args.dump and not args.csv:
        for name in sorted(counts):
            out.write("%-5s %d\n" % (name, counts[name]))
        if args.check:
            out.write("OK %d records, %d bytes\n" % (sum(counts.values()), len(data)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
