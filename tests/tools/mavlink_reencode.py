"""Test helper: reads MAVLink frames from a file with the ground-station
client's codec and writes each one again, packed by the client, as
MAVLink 2 to one file and (messages with ids up to 255) as MAVLink 1 to
another. Prints the number of frames read."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
import hk_mavlink as hk  # noqa: E402

source, out_v2, out_v1 = sys.argv[1:4]
dialect = hk.Dialect()
frames = hk.Parser(dialect).feed(open(source, "rb").read())
with open(out_v2, "wb") as v2, open(out_v1, "wb") as v1:
    for f in frames:
        v2.write(hk.pack_frame(dialect, f.name, f.fields, f.seq, f.sysid, f.compid))
        if f.msgid <= 255:
            v1.write(hk.pack_frame(dialect, f.name, f.fields, f.seq, f.sysid, f.compid, version=1))
print(len(frames))
