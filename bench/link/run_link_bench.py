#!/usr/bin/env python3
"""How fast a ground station gets what it needs from halvark-sim.

  run_link_bench.py HALVARK_SIM [HALVARK_SIM...] [--only usb|serial]

Several simulators (two builds of the firmware, say) are measured one
after the other in the same run, each on a card of its own, so their
tables compare like with like.

The simulator runs in real time (--speedup 1), so the link's pacing is the
firmware's own. A first, fast boot formats the SD card; the card image
then gets a 200 KB file and a 1 MB log (random bytes: the transfers do not
look inside). The second boot is measured from tools/hk_mavlink.py, one
link at a time: the USB console (serial 0) and the 57600-baud telemetry
port (serial 1). Each row gives the seconds taken, the payload bytes per
second, and the share of the link's bandwidth the vehicle's bytes used
(everything the client received during the transfer, streams included).
The stream column is the rate of ATTITUDE frames during the transfer (the
default streams send it at 1 Hz), to show the transfer leaves the streams
their rates. Every transfer is checked
for completeness and content; a wrong one prints FAIL and exits 1.
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "tests", "scenario"))
import hk_mavlink as hk  # noqa: E402
import sim_link  # noqa: E402

FILE_BYTES = 200 * 1024
LOG_BYTES = 1024 * 1024
MISSION_ITEMS = 100
# The simulated USB host moves eight 64-byte bulk packets per 1 ms frame
# and direction; the USART sends ten bit times per byte.
USB_BYTES_PER_S = 8 * 64 * 1000
SERIAL_BAUD = 57600
SERIAL_BYTES_PER_S = SERIAL_BAUD // 10
# Payload bytes of a PARAM_VALUE and a MISSION_ITEM_INT: what the bytes/s
# column counts for those rows (file and log rows count file bytes).
PARAM_VALUE_BYTES = 25
MISSION_ITEM_BYTES = 38


class Counted:
    """A link that counts the bytes it reads."""

    def __init__(self, link):
        self.link = link
        self.bytes_in = 0

    def fileno(self):
        return self.link.fileno()

    def write(self, data):
        self.link.write(data)

    def read(self, timeout):
        data = self.link.read(timeout)
        self.bytes_in += len(data)
        return data

    def close(self):
        self.link.close()


class Stopwatch:
    """Times one transfer and counts the ATTITUDE frames seen meanwhile."""

    def __init__(self, client):
        self.client = client

    def __enter__(self):
        self.t0 = time.monotonic()
        self.b0 = self.client.link.bytes_in
        self.attitude = 0
        self._recv = self.client.recv

        def recv(timeout):
            f = self._recv(timeout)
            if f is not None and f.name == "ATTITUDE":
                self.attitude += 1
            return f
        self.client.recv = recv
        return self

    def __exit__(self, *exc):
        self.client.recv = self._recv
        self.seconds = max(time.monotonic() - self.t0, 1e-6)
        self.wire = self.client.link.bytes_in - self.b0


def start_sim(sim, state, extra, speedup):
    args = [sim, "--speedup", str(speedup), "--state-dir", state] + extra
    out = open(os.path.join(os.path.dirname(state), "sim.out"), "ab")
    return subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT), out


def prepare_card(sim, work):
    """The state directory with a formatted card holding the test file and
    the log; (state dir, file bytes, log bytes)."""
    state = os.path.join(work, "s")
    proc, out = start_sim(sim, state, ["--wipe", "--duration", "6", "--serial0", "none",
                                       "--serial1", "none", "--serial2", "none",
                                       "--serial3", "none"], 0)
    proc.wait(120)
    out.close()
    rng = random.Random(7)
    data = bytes(rng.getrandbits(8) for _ in range(FILE_BYTES))
    log = bytes(rng.getrandbits(8) for _ in range(LOG_BYTES))
    image = os.path.join(state, "sdcard.img")
    # The logger finds its logs from the last number it wrote.
    for name, blob, dest in (("bench.bin", data, "::/bench.bin"),
                             ("00000001.BIN", log, "::/HKV/LOGS/00000001.BIN"),
                             ("LASTLOG.TXT", b"1\r\n", "::/HKV/LOGS/LASTLOG.TXT")):
        path = os.path.join(work, name)
        with open(path, "wb") as f:
            f.write(blob)
        subprocess.run(["mmd", "-D", "s", "-i", image, "::/HKV", "::/HKV/LOGS"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["mcopy", "-o", "-i", image, path, dest], check=True)
    return state, data, log


def mission_items():
    return [{"seq": i, "current": 0, "frame": 6, "command": 16, "params": [0.0] * 4,
             "x": int(-35.0e7) + 100 * i, "y": int(149.0e7) + 37 * i, "z": float(i % 7),
             "autocontinue": 1} for i in range(MISSION_ITEMS)]


def run_link(label, port, bandwidth, data, log, rows):
    c, deadline = None, time.monotonic() + 30
    while c is None and time.monotonic() < deadline:
        try:
            c = hk.Client(Counted(hk.Link("tcp:127.0.0.1:%d" % port)))
        except OSError:
            time.sleep(0.2)
    if c is None or not c.connect(30):
        rows.append((label, "connect", None, 0, 0, 0, "FAIL no heartbeat"))
        return
    # The default streams, settled.
    c.wait(2.0, lambda f: False)

    def row(name, sw, payload, ok, detail=""):
        rows.append((label, name, sw.seconds, payload, sw.wire / (bandwidth * sw.seconds),
                     sw.attitude / sw.seconds, ("ok" if ok else "FAIL " + detail)))

    with Stopwatch(c) as sw:
        params, count = c.param_list(60.0)
    got = len(params)
    row("parameter download (%d)" % got, sw, got * PARAM_VALUE_BYTES,
        count is not None and got == count, "%s of %s" % (got, count))

    items = mission_items()
    m = hk.MissionTransfer(c, timeout=10.0)
    with Stopwatch(c) as sw:
        try:
            result = m.upload(items)
        except hk.MissionError as e:
            result = str(e)
    row("mission upload (%d)" % MISSION_ITEMS, sw, MISSION_ITEMS * MISSION_ITEM_BYTES, result == 0,
        str(result))
    with Stopwatch(c) as sw:
        try:
            back = m.download()
        except hk.MissionError as e:
            back = []
    # Item 0 is home: the vehicle keeps its own.
    same = len(back) == len(items) and [(i["x"], i["y"], i["command"]) for i in back[1:]] == \
        [(i["x"], i["y"], i["command"]) for i in items[1:]]
    row("mission download (%d)" % MISSION_ITEMS, sw, MISSION_ITEMS * MISSION_ITEM_BYTES, same,
        "%d items" % len(back))

    ftp = hk.Ftp(c, timeout=1.0)
    with Stopwatch(c) as sw:
        try:
            got_file = ftp.get("/bench.bin")
        except hk.FtpError as e:
            got_file = str(e).encode()
    row("FTP burst read, 200 KB", sw, len(data), got_file == data, "%d bytes" % len(got_file))
    with Stopwatch(c) as sw:
        try:
            pck = ftp.get("@PARAM/param.pck")
        except hk.FtpError as e:
            pck = b""
    row("FTP read @PARAM/param.pck (%d B)" % len(pck), sw, len(pck),
        len(pck) > 0 and pck[:2] == b"\x1b\x67", "%d bytes" % len(pck))

    logs = hk.LogDownload(c, timeout=2.0)
    entries = logs.list()
    size = next((e[1] for e in entries if e[0] == 1), 0)
    with Stopwatch(c) as sw:
        got_log = logs.download(1, size) if size else None
    row("log download, 1 MB (LOG_DATA)", sw, len(got_log or b""), got_log == log,
        "%d bytes, listed %d" % (len(got_log or b""), size))
    c.link.close()


def measure(sim, only):
    """The rows of one simulator."""
    work = tempfile.mkdtemp(prefix="hk-bench-link-")
    state, data, log = prepare_card(sim, work)
    ports = [sim_link.free_port(), sim_link.free_port()]
    proc, out = start_sim(sim, state, ["--serial0", "tcp:%d" % ports[0],
                                       "--serial1", "tcp:%d" % ports[1],
                                       "--serial2", "none", "--serial3", "gps"], 1)
    rows = []
    try:
        if only in (None, "usb"):
            run_link("USB console", ports[0], USB_BYTES_PER_S, data, log, rows)
        if only in (None, "serial"):
            run_link("serial 1, %d baud" % SERIAL_BAUD, ports[1], SERIAL_BYTES_PER_S, data, log,
                     rows)
    finally:
        sim_link.stop(proc, out)
    bad = sum(1 for r in rows if r[2] is None or not r[6].startswith("ok"))
    if bad:
        print("bench-link: the simulator's output is in %s" % work, file=sys.stderr)
    else:
        shutil.rmtree(work, ignore_errors=True)
    return rows, bad


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("sims", nargs="+", metavar="HALVARK_SIM")
    p.add_argument("--only", choices=("usb", "serial"))
    args = p.parse_args()
    for tool in ("mcopy", "mmd"):
        if shutil.which(tool) is None:
            print("bench-link: %s (mtools) is needed to fill the card" % tool, file=sys.stderr)
            return 2
    results = [(sim,) + measure(sim, args.only) for sim in args.sims]
    bad = 0
    for sim, rows, failed in results:
        bad += failed
        print("== %s (bandwidth: USB %d B/s, serial %d B/s)" % (sim, USB_BYTES_PER_S,
                                                               SERIAL_BYTES_PER_S))
        print("%-20s %-34s %9s %11s %8s %9s  %s" % ("link", "transfer", "seconds", "bytes/s",
                                                   "link use", "ATT Hz", "result"))
        for label, name, secs, payload, share, att, result in rows:
            if secs is None:
                print("%-20s %-34s %s" % (label, name, result))
                continue
            print("%-20s %-34s %9.2f %11.0f %7.0f%% %9.1f  %s" % (
                label, name, secs, payload / secs, 100 * share, att, result))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
