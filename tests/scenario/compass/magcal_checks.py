#!/usr/bin/env python3
"""Compass calibration as a ground station runs it on halvark-sim.

  magcal_checks.py HALVARK_SIM STATE_DIR

Starts the simulator paced (--speedup 5) with its two compasses and, over
serial 0, starts the calibration of every compass (MAV_CMD_DO_START_MAG_CAL,
42424): it is accepted, MAG_CAL_PROGRESS then arrives for compasses 0 and
1 at the default 1 Hz of the EXTRA3 stream with the calibration waiting or
collecting (the vehicle stands still, so it cannot finish); after a cancel
(42426) no more progress comes. Prints one "PASS name" or "FAIL name" line
per check; exits 1 when any failed.
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import sim_link  # noqa: E402
from sim_link import check, failures, free_port, hk  # noqa: E402

START_MAG_CAL, CANCEL_MAG_CAL = 42424, 42426
ACCEPTED = 0
# MAG_CAL_STATUS: 1 waiting to start, 2 collecting (step one), 3 step two.
COLLECTING = (1, 2, 3)


def progress_over(c, vehicle_s, timeout_s=30.0):
    """MAG_CAL_PROGRESS frames seen while the vehicle's clock (its
    SYSTEM_TIME) advances by vehicle_s seconds; with the seconds that did
    pass (less on a time-out)."""
    seen, start, now = [], None, None
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        f = c.recv(0.2)
        if f is None:
            continue
        if f.name == "SYSTEM_TIME":
            now = f["time_boot_ms"]
            start = now if start is None else start
            if now - start >= vehicle_s * 1000:
                break
        elif f.name == "MAG_CAL_PROGRESS" and start is not None:
            seen.append(f)
    return seen, ((now - start) / 1000.0 if start is not None else 0.0)


def main(argv):
    sim, state = argv[1], argv[2]
    os.makedirs(state, exist_ok=True)
    port = free_port()
    out = open(os.path.join(state, "sim.out"), "wb")
    proc = subprocess.Popen([sim, "--speedup", "5", "--duration", "100000",
                             "--state-dir", os.path.join(state, "s"),
                             "--serial0", "tcp:%d" % port, "--serial1", "none",
                             "--serial2", "none", "--serial3", "none"],
                            stdout=out, stderr=subprocess.STDOUT)
    try:
        c = sim_link.connect(port, hk.Dialect())
        seen, _ = progress_over(c, 3)
        check("no progress before a calibration starts", seen == [])
        # param1 0: every compass; param3 1: save the result.
        ack = c.command_long(START_MAG_CAL, [0, 0, 1, 0, 0, 0, 0], timeout=3.0)
        check("the start is accepted", ack == ACCEPTED, str(ack))
        seen, span_s = progress_over(c, 10)
        ids = sorted({f["compass_id"] for f in seen})
        check("MAG_CAL_PROGRESS comes for compasses 0 and 1", ids == [0, 1], str(ids))
        check("each calibration is waiting or collecting",
              seen != [] and all(f["cal_status"] in COLLECTING for f in seen),
              str(sorted({f["cal_status"] for f in seen})))
        per_compass = sum(1 for f in seen if f["compass_id"] == 0)
        check("once a second of vehicle time for each", abs(per_compass - span_s) <= 2,
              "%d in %.0f s" % (per_compass, span_s))
        ack = c.command_long(CANCEL_MAG_CAL, [0, 0, 0, 0, 0, 0, 0], timeout=3.0)
        check("the cancel is accepted", ack == ACCEPTED, str(ack))
        progress_over(c, 1)  # what was queued before the cancel
        seen, span_s = progress_over(c, 5)
        check("no progress after the cancel", seen == [] and span_s >= 5, str(len(seen)))
        c.link.close()
    finally:
        proc.terminate()
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
        out.close()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
