#!/usr/bin/env python3
"""halvark-sim's live log stream driven by the independent client.

  stream_checks.py HALVARK_SIM STATE_DIR

Boots with LOG_BACKEND_TYPE 3 and a known signing key installed over
serial 1, then on serial 1: the start value begins REMOTE_LOG_DATA_BLOCK
from component 155 numbered 0, 1, 2 ...; a NACKed block comes back; the
blocks acknowledged in order form a log the reader accepts, that starts
with the start-up records, holds DMS records and none of the key's
bytes; a stop from another component or from the console changes
nothing, the peer's stop ends the stream. Prints one "PASS name" or
"FAIL name" line per check; exits 1 when any failed.
"""

import hashlib
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools"))
import hk_mavlink as hk  # noqa: E402
sys.path.insert(0, os.path.join(HERE, ".."))
import sim_link  # noqa: E402
from sim_link import check, failures, free_port  # noqa: E402

SPEEDUP = 5
KEY = hashlib.sha256(b"halvark streamed log key check").digest()
NACKED = 5


def reader(path, *options):
    r = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "hk_logreader.py"),
                        *options, path], capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def first_arrivals(arrivals):
    seen, order = set(), []
    for seqno, _, _ in arrivals:
        if seqno not in seen:
            seen.add(seqno)
            order.append(seqno)
    return order


def check_stream(c, console, state):
    stream = hk.LogStream(c)
    got = stream.run(2.0)
    check("no block before the start value", got == [], str(got[:3]))
    stream.start()
    got = stream.run(6.0, nack_once=(NACKED,))
    check("blocks come from component 155", bool(got) and all(a[1] == 155 for a in got),
          str(got[:3]))
    order = first_arrivals(got)
    check("blocks are numbered 0, 1, 2 ...", order[:20] == list(range(min(20, len(order)))),
          str(order[:20]))
    again = [i for i, a in enumerate(got) if a[0] == NACKED]
    check("the NACKed block comes back", len(again) >= 2, str(again))
    frame_seqs = [a[2] for a in got[:20]]
    check("the stream numbers its frames itself",
          frame_seqs == [(frame_seqs[0] + i) % 256 for i in range(len(frame_seqs))],
          str(frame_seqs))

    # Stops that are not the peer's change nothing.
    other = hk.LogStream(console)
    other.stop()
    stream.status(hk.STREAM_STOP, 1, compid=191)
    got = stream.run(2.0)
    check("a stop from the console or another component changes nothing",
          len(first_arrivals(got)) > 3, str(len(got)))
    stream.stop()
    stream.run(1.0)
    got = stream.run(2.0)
    check("the peer's stop ends the stream", got == [], str(got[:3]))

    path = os.path.join(state, "streamed.BIN")
    data = stream.log_bytes()
    with open(path, "wb") as f:
        f.write(data)
    check("the blocks start with the start-up records", data[:3] == b"\xa3\x95\x80",
          data[:3].hex())
    status, out = reader(path, "--check")
    check("the streamed log passes --check", status == 0, out[-300:])
    status, out = reader(path, "--csv", "DMS")
    rows = [line.split(",") for line in out.splitlines()[1:] if line[:1].isdigit()]
    check("DMS is written about once a second", len(rows) >= 3, out[-300:])
    check("DMS counts the NACKed block in RT", any(int(r[3]) >= 1 for r in rows if len(r) > 3),
          str(rows[-1:]))
    check("the streamed log holds no key bytes", bool(data) and KEY not in data,
          "%d bytes" % len(data))


def main(argv):
    sim, state = argv[1], argv[2]
    os.makedirs(state, exist_ok=True)
    defaults = os.path.join(state, "defaults.parm")
    with open(defaults, "w") as f:
        f.write("LOG_BACKEND_TYPE 3\nLOG_DISARMED 1\nFS_THR_ENABLE 0\n")
    ports = [free_port(), free_port()]
    args = [sim, "--speedup", str(SPEEDUP), "--state-dir", os.path.join(state, "s"),
            "--defaults", defaults, "--serial0", "tcp:%d" % ports[0],
            "--serial1", "tcp:%d" % ports[1], "--serial2", "none", "--serial3", "none"]
    out = open(os.path.join(state, "sim.out"), "wb")
    proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT)
    signing = hk.Signing(KEY, 40)
    try:
        c = sim_link.connect(ports[1], DIALECT)
        c.send("SETUP_SIGNING", target_system=c.target_system,
               target_component=c.target_component, initial_timestamp=signing.next_timestamp(),
               secret_key=list(KEY))
        c.signing = signing
        signed = c.wait(5.0, lambda f: f.name == "HEARTBEAT" and f.signed and f.signature_ok)
        check("the vehicle signs with the key", signed is not None)
        time.sleep(3.0)  # the start-up calibrations
        console = sim_link.connect(ports[0], DIALECT)
        check_stream(c, console, state)
        console.link.close()
        c.link.close()
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
        out.close()
    return 1 if failures else 0


DIALECT = hk.Dialect()

if __name__ == "__main__":
    sys.exit(main(sys.argv))
