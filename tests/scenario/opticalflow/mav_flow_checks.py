#!/usr/bin/env python3
"""halvark-sim with a MAVLink flow sensor (FLOW_TYPE 5) fed by a companion
computer: the independent client sends OPTICAL_FLOW on the TCP link as a
companion would, and the log's OF records are judged against what was
sent.

  mav_flow_checks.py SIM_BINARY STATE_DIR

The rover stands still. Two phases of 4 s of vehicle time, OPTICAL_FLOW
every 50 ms of wall time at --speedup 2 (about ten a second of vehicle
time), each phase with its own flow counts and quality:
1. flow (40, -20), quality 150;
2. flow (-30, 60), quality 90.
Each OF record is the mean counts of the messages since the previous
delivery times the time between the latest messages of the two (the
driver's rule: the counts carry no angular scale, and companions built
for the rule expect it). Records are told apart by their ratio: one
phase's flowY / flowX, or zero once (the first message, with nothing to
measure from), or once neither (a delivery holding both phases'
messages). Per phase: flowX / X a plausible interval (over 0 and under
the driver's 0.5 s),
and the intervals after the first record adding up to the vehicle time
from the first record to the last (each record follows its message's
arrival within one 5 ms loop, so within 20 ms). Qual as sent; bodyX/Y (the estimator's body rates)
within 0.02 rad/s of zero. Prints one line per check; exit 0 when all
pass.
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools"))
import hk_mavlink as hk  # noqa: E402
sys.path.insert(0, os.path.join(HERE, ".."))
from sim_link import card_log, check, connect, failures, free_port, stop  # noqa: E402

SPEEDUP = 2
PHASE_S = 4.0
SEND_EVERY_S = 0.05
PHASES = ((40, -20, 150), (-30, 60, 90))


class Sender:
    """Sends OPTICAL_FLOW while following the vehicle's boot time."""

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

    def run(self, vehicle_s, flow=None):
        """Sends flow = (x, y, quality) for vehicle_s of vehicle time (none
        when flow is None); returns the vehicle times (ms) the phase began
        and ended and the number of messages sent."""
        start = self.now_ms
        until = start + int(vehicle_s * 1000)
        deadline = time.monotonic() + vehicle_s * 20.0 + 30.0
        next_send = 0.0
        sent = 0
        while self.now_ms < until and time.monotonic() < deadline:
            if flow is not None and time.monotonic() >= next_send:
                self.c.send("OPTICAL_FLOW", time_usec=0, sensor_id=0, flow_x=flow[0],
                            flow_y=flow[1], flow_comp_m_x=0.0, flow_comp_m_y=0.0,
                            quality=flow[2], ground_distance=-1.0)
                sent += 1
                next_send = time.monotonic() + SEND_EVERY_S
            self.follow(self.c.recv(0.01))
        return start, self.now_ms, sent


def matches(r, x, y):
    """True when record r carries counts in the ratio of (x, y)."""
    return (r["flowX"] != 0.0 and abs(r["flowY"] * x - r["flowX"] * y) <= 1e-4 * abs(x * y)
            and r["flowX"] * x > 0)


def judge(log, phases):
    # The client's view of the vehicle's time trails the vehicle, so the
    # records are told apart by their counts' ratio, not by time.
    of = [r for r in log.get("OF", []) if r["TimeUS"] / 1000.0 >= phases[0][0]]
    zero = [r for r in of if r["flowX"] == 0.0 and r["flowY"] == 0.0]
    # The first delivery after the silence before the phases has no
    # previous message to measure from: zero rates.
    check("one delivery without an interval", len(zero) <= 1, "%d zero records" % len(zero))
    known = [r for r in of if r in zero or any(matches(r, x, y) for x, y, _ in PHASES)]
    # A delivery may hold the last message of one phase and the first of
    # the next: its mean counts match neither.
    check("every other record carries one phase's counts", len(of) - len(known) <= 1,
          str([(r["flowX"], r["flowY"]) for r in of if r not in known][:5]))
    for x, y, quality in PHASES:
        name = "flow (%d, %d)" % (x, y)
        rows = [r for r in of if matches(r, x, y)]
        check(name + ": recorded", len(rows) >= 15, "%d rows" % len(rows))
        if not rows:
            continue
        dts = [r["flowX"] / x for r in rows]
        check(name + ": counts times a plausible interval", all(0.0 < d < 0.5 for d in dts),
              str([round(d, 3) for d in dts if not 0.0 < d < 0.5][:5]))
        total_s = sum(dts[1:])
        span_s = (rows[-1]["TimeUS"] - rows[0]["TimeUS"]) * 1e-6
        check(name + ": the intervals are the times between messages",
              abs(total_s - span_s) < 0.02, "%.3f s against %.3f s" % (total_s, span_s))
        check(name + ": quality as sent", all(r["Qual"] == quality for r in rows),
              str([r["Qual"] for r in rows if r["Qual"] != quality][:5]))
        check(name + ": body rates still",
              all(abs(r["bodyX"]) < 0.02 and abs(r["bodyY"]) < 0.02 for r in rows),
              str([(round(r["bodyX"], 4), round(r["bodyY"], 4)) for r in rows
                   if abs(r["bodyX"]) >= 0.02 or abs(r["bodyY"]) >= 0.02][:3]))


def main(argv):
    sim, state = argv[1], argv[2]
    port = free_port()
    os.makedirs(state, exist_ok=True)
    defaults = os.path.join(state, "defaults.parm")
    with open(defaults, "w") as f:
        # LOG_BITMASK with bit 21: OF records.
        f.write("FS_THR_ENABLE 0\nFS_EKF_ACTION 0\nARMING_CHECK 0\nBRD_SAFETY_DEFLT 0\n"
                "FLOW_TYPE 5\nLOG_DISARMED 1\nLOG_BITMASK 2162687\n")
    state_dir = os.path.join(state, "s")
    args = [sim, "--speedup", str(SPEEDUP), "--state-dir", state_dir, "--defaults", defaults,
            "--serial0", "tcp:%d" % port, "--serial2", "none"]
    out = open(os.path.join(state, "sim.out"), "wb")
    proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT)
    phases = []
    try:
        c = connect(port, hk.Dialect(), timeout=30.0)
        s = Sender(c)
        if s.wait_time(30.0):
            # The log opens after the start-up calibrations.
            s.run(6.0)
            for flow in PHASES:
                phases.append(s.run(PHASE_S, flow))
            s.run(0.5)
        c.link.close()
    finally:
        stop(proc, out)
    check("two phases sent", len(phases) == 2, str(phases))
    if len(phases) == 2:
        log = card_log(state_dir)
        if log is None:
            print("SKIP OF records: mtools not installed")
        else:
            judge(log, phases)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
