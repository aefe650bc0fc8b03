#!/usr/bin/env python3
"""Corrections from a ground station reaching halvark-sim's GPS receiver.

  rtcm_checks.py HALVARK_SIM STATE_DIR

Starts the simulator paced (--speedup 5) with its u-blox receiver on
serial 3 and the log running while disarmed, and over serial 0 sends two
RTCM3 frames as a ground station does: GPS_RTCM_DATA fragments 0 and 1
(180 bytes each) and 2 (length 0) of one sequence, fragment 0 repeated
in between. After an orderly stop the receiver model's summary must show
exactly those two frames (360 bytes, good CRC), and the log's GPA records
three fragments used and none discarded. Prints one "PASS name" or
"FAIL name" line per check; exits 1 when any failed.
"""

import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import sim_link  # noqa: E402
from sim_link import check, failures, free_port, hk  # noqa: E402

SPEEDUP = 5


def crc24q(data):
    """CRC-24Q of RTCM 3: polynomial 0x1864CFB, initial 0, no reflection."""
    crc = 0
    for b in data:
        crc ^= b << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1864CFB
    return crc & 0xFFFFFF


def rtcm3_frame(payload):
    """Preamble 0xD3, 6 reserved zero bits and a 10-bit length, the
    payload, then the CRC over all of that (big-endian, 3 bytes)."""
    body = bytes([0xD3, len(payload) >> 8 & 0x03, len(payload) & 0xFF]) + payload
    crc = crc24q(body)
    return body + bytes([crc >> 16 & 0xFF, crc >> 8 & 0xFF, crc & 0xFF])


def vehicle_ms(c, timeout):
    """The vehicle's time_boot_ms from its next SYSTEM_TIME, or None."""
    f = c.wait(timeout, lambda f: f.name == "SYSTEM_TIME")
    return f["time_boot_ms"] if f is not None else None


def send_fragment(c, fragment, sequence, data):
    # Flags: bit 0 fragmented, bits 1-2 fragment number, bits 3-7 sequence.
    c.send("GPS_RTCM_DATA", flags=1 | fragment << 1 | sequence << 3, len=len(data),
           data=list(data))


def main(argv):
    sim, state = argv[1], argv[2]
    os.makedirs(state, exist_ok=True)
    defaults = os.path.join(state, "defaults.parm")
    with open(defaults, "w") as f:
        f.write("LOG_DISARMED 1\n")
    port = free_port()
    out_path = os.path.join(state, "sim.out")
    out = open(out_path, "wb")
    proc = subprocess.Popen([sim, "--speedup", str(SPEEDUP), "--duration", "100000",
                             "--state-dir", os.path.join(state, "s"), "--defaults", defaults,
                             "--serial0", "tcp:%d" % port, "--serial1", "none",
                             "--serial2", "none"],
                            stdout=out, stderr=subprocess.STDOUT)
    # Two frames of 174-byte payloads: 360 bytes, two full fragments.
    frames = rtcm3_frame(bytes((i * 7 + 1) & 0xFF for i in range(174))) + \
        rtcm3_frame(bytes((i * 13 + 5) & 0xFF for i in range(174)))
    try:
        c = sim_link.connect(port, hk.Dialect())
        # The receiver is detected and configured within the first seconds.
        t = vehicle_ms(c, 10.0)
        while t is not None and t < 20000:
            t = vehicle_ms(c, 10.0)
        check("the vehicle's clock passes 20 s", t is not None, str(t))
        send_fragment(c, 0, 5, frames[:180])
        send_fragment(c, 0, 5, frames[:180])  # a repeat: ignored
        send_fragment(c, 1, 5, frames[180:])
        send_fragment(c, 2, 5, b"")
        # Two more seconds of vehicle time for the writes and a GPA record.
        end = (t or 0) + 2000
        while t is not None and t < end:
            t = vehicle_ms(c, 10.0)
        c.link.close()
    finally:
        proc.terminate()
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
        out.close()
    console = open(out_path, "rb").read().decode("latin-1")
    m = re.search(r"RTCM3 (\d+) frames, (\d+) bytes, (\d+) CRC errors", console)
    check("the receiver got two whole RTCM3 frames, 360 bytes, no CRC error",
          m is not None and m.groups() == ("2", "360", "0"), m.group(0) if m else console[-300:])

    if shutil.which("mcopy") is None:
        print("SKIP log: mtools not installed")
    else:
        log = os.path.join(state, "log.bin")
        r = subprocess.run(["mcopy", "-n", "-i", os.path.join(state, "s", "sdcard.img"),
                            "::/HKV/LOGS/00000001.BIN", log], capture_output=True)
        reader = os.path.join(HERE, "..", "..", "..", "tools", "hk_logreader.py")
        rows = []
        if r.returncode == 0:
            csv = subprocess.run([sys.executable, reader, "--csv", "GPA", log],
                                 capture_output=True, text=True).stdout.splitlines()
            if csv:
                head = csv[0].split(",")
                rows = [dict(zip(head, line.split(","))) for line in csv[1:]]
        last = rows[-1] if rows else {}
        check("GPA counts three fragments used and none discarded",
              last.get("RTCMFU") == "3" and last.get("RTCMFD") == "0",
              "%s/%s" % (last.get("RTCMFU"), last.get("RTCMFD")))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
