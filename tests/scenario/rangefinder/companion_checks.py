#!/usr/bin/env python3
"""halvark-sim with a MAVLink rangefinder (RNGFND1_TYPE 10, facing down)
fed by a companion computer: the independent client sends DISTANCE_SENSOR
on the TCP link as a companion would, in three phases of vehicle time,
and the log's RFND records are judged against what was sent.

  companion_checks.py SIM_BINARY STATE_DIR

Phases (each 4 s of vehicle time, DISTANCE_SENSOR every 50 ms of wall
time at --speedup 2, so ten a second of vehicle time, well inside the
driver's 500 ms timeout):
1. orientation 25, 250 cm, range 20..700 cm, signal quality 0 (unknown):
   RFND Dist 2.5, Stat 4 (good), Orient 25, Quality -1;
2. the same sensor facing forward (orientation 0) only: the instance
   faces down, so nothing it takes arrives: from 500 ms after the phase
   began (and one 20 ms update) Stat 1 (no data), Dist 0, Quality -1;
3. facing down again, maximum 0 and minimum 10 cm (a sender stating no
   usable range): Stat 3 (out of range high) throughout.
The sender's system id is 255 (a ground station's): DISTANCE_SENSOR is
taken from any system. Prints one line per check; exit 0 when all pass.
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools"))
import hk_mavlink as hk  # noqa: E402
sys.path.insert(0, os.path.join(HERE, ".."))
from sim_link import card_log, check, connect, failures, free_port  # noqa: E402

SPEEDUP = 2
PHASE_S = 4.0
SEND_EVERY_S = 0.05
TIMEOUT_S = 0.5
UPDATE_S = 0.02


class Phases:
    """Sends DISTANCE_SENSOR while following the vehicle's boot time."""

    def __init__(self, client):
        self.c = client
        self.now_ms = None

    def follow(self, f):
        if f is not None and f.sysid == 1 and "time_boot_ms" in f.fields:
            self.now_ms = f["time_boot_ms"]

    def wait_time(self, timeout):
        deadline = time.monotonic() + timeout
        while self.now_ms is None and time.monotonic() < deadline:
            self.follow(self.c.recv(0.1))
        return self.now_ms is not None

    def run(self, vehicle_s, **sensor):
        """Sends the sensor's message for vehicle_s of vehicle time; returns
        the vehicle times (ms) the phase began and ended."""
        start = self.now_ms
        until = start + int(vehicle_s * 1000)
        deadline = time.monotonic() + vehicle_s * 20.0 + 30.0
        next_send = 0.0
        while self.now_ms < until and time.monotonic() < deadline:
            if time.monotonic() >= next_send:
                values = dict(time_boot_ms=0, min_distance=20, max_distance=700,
                              current_distance=250, type=1, id=0, orientation=25,
                              covariance=255, signal_quality=0)
                values.update(sensor)
                self.c.send("DISTANCE_SENSOR", **values)
                next_send = time.monotonic() + SEND_EVERY_S
            self.follow(self.c.recv(0.01))
        return start, self.now_ms


def rfnd_rows(log, t0_ms, t1_ms):
    rows = []
    for r in log.get("RFND", []):
        t_ms = r["TimeUS"] / 1000.0
        if r["Instance"] == 0 and t0_ms <= t_ms < t1_ms:
            rows.append(r)
    return rows


def judge(log, phases):
    (a0, a1), (b0, b1), (c0, c1) = phases
    # Phase 1 once the first message has been taken (one update).
    good = rfnd_rows(log, a0 + 200, a1)
    check("phase 1 recorded", len(good) >= 50, "%d rows" % len(good))
    bad = [r for r in good if not (abs(r["Dist"] - 2.5) < 0.005 and r["Stat"] == 4
                                   and r["Orient"] == 25 and r["Quality"] == -1)]
    check("250 cm facing down reads 2.5 m, good, quality unknown", not bad and good,
          str(bad[:3]))
    # Phase 2: held until the timeout, then no data.
    stale = rfnd_rows(log, b0 + (TIMEOUT_S + UPDATE_S + 0.05) * 1000, b1)
    check("phase 2 recorded", len(stale) >= 50, "%d rows" % len(stale))
    bad = [r for r in stale if not (r["Stat"] == 1 and r["Dist"] == 0 and r["Quality"] == -1)]
    check("another orientation only: no data after the timeout", not bad and stale,
          str(bad[:3]))
    # Phase 1's last message came up to one send interval (0.1 s of
    # vehicle time at this speed-up) before phase 2 began.
    early = rfnd_rows(log, b0, b0 + (TIMEOUT_S - SEND_EVERY_S * SPEEDUP - 0.05) * 1000)
    check("the last reading is kept until the timeout",
          early and all(r["Stat"] == 4 for r in early),
          str([(r["TimeUS"], r["Stat"]) for r in early if r["Stat"] != 4][:5]))
    high = rfnd_rows(log, c0 + 200, c1)
    check("phase 3 recorded", len(high) >= 50, "%d rows" % len(high))
    check("maximum 0 minimum 10 is out of range high",
          high and all(r["Stat"] == 3 for r in high), str([r["Stat"] for r in high][:5]))


def main(argv):
    sim, state = argv[1], argv[2]
    port = free_port()
    os.makedirs(state, exist_ok=True)
    defaults = os.path.join(state, "defaults.parm")
    with open(defaults, "w") as f:
        f.write("FS_THR_ENABLE 0\nFS_EKF_ACTION 0\nARMING_CHECK 0\nBRD_SAFETY_DEFLT 0\n"
                "RNGFND1_TYPE 10\nRNGFND1_ORIENT 25\nLOG_DISARMED 1\n")
    state_dir = os.path.join(state, "s")
    args = [sim, "--speedup", str(SPEEDUP), "--state-dir", state_dir, "--defaults", defaults,
            "--serial0", "tcp:%d" % port, "--serial2", "none"]
    out = open(os.path.join(state, "sim.out"), "wb")
    proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT)
    phases = []
    try:
        c = connect(port, hk.Dialect(), timeout=30.0)
        p = Phases(c)
        if p.wait_time(30.0):
            # The log opens after the start-up calibrations.
            p.run(6.0, orientation=0)
            phases.append(p.run(PHASE_S))
            phases.append(p.run(PHASE_S, orientation=0))
            phases.append(p.run(PHASE_S, max_distance=0, min_distance=10))
            p.run(1.0)
        c.link.close()
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
        out.close()
    check("three phases sent", len(phases) == 3, str(phases))
    if len(phases) == 3:
        log = card_log(state_dir)
        if log is None:
            print("SKIP RFND records: mtools not installed")
        else:
            judge(log, phases)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
