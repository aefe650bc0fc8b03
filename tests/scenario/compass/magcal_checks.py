#!/usr/bin/env python3
"""Compass calibration as a ground station runs it on halvark-sim.

  magcal_checks.py HALVARK_SIM STATE_DIR

Starts the simulator paced (--speedup 5) with its two compasses and, over
serial 0, starts the calibration of every compass (MAV_CMD_DO_START_MAG_CAL,
42424): it is accepted, MAG_CAL_PROGRESS then arrives for compasses 0 and
1 at the default 1 Hz of the EXTRA3 stream with the calibration waiting or
collecting (the vehicle stands still, so it cannot finish); after a cancel
(42426) no more progress comes. A second run gives the first compass
150, -80, 60 mG of hard iron and tumbles the vehicle on the simulator's
turntable: both calibrations succeed (MAG_CAL_REPORT status 4), the first
finds offsets of -150, 80, -60 mG and the second none (within 5 mG), and
the saved COMPASS_OFS_* parameters say the same. Two more tumbles turn the
first chip 90 degrees in yaw on its mount and declare it external
(COMPASS_EXTERNAL 2) with COMPASS_ORIENT 0: with COMPASS_AUTO_ROT 2 the
calibration says "Mag(0) new orientation: 2 was 0", succeeds and saves
COMPASS_ORIENT 2; with COMPASS_AUTO_ROT 1 it only says what it found and
ends in status 6 (bad orientation), COMPASS_ORIENT left at 0. Prints one
"PASS name" or "FAIL name" line per check; exits 1 when any failed.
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


def start(sim, state, name, port, extra=()):
    out = open(os.path.join(state, name + ".out"), "wb")
    proc = subprocess.Popen([sim, "--speedup", "5", "--duration", "100000",
                             "--state-dir", os.path.join(state, name),
                             "--serial0", "tcp:%d" % port, "--serial1", "none",
                             "--serial2", "none", "--serial3", "none"] + list(extra),
                            stdout=out, stderr=subprocess.STDOUT)
    return proc, out


def stop(proc, out):
    proc.terminate()
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
    out.close()


HARD_IRON_MG = (150.0, -80.0, 60.0)


def tumble_script(state):
    script = os.path.join(state, "tumble.txt")
    with open(script, "w") as f:
        f.write("10 turntable 0 0 17 37 23\n")
    return script


def wait_reports(c, ids, vehicle_s=240):
    """MAG_CAL_REPORT by compass id until every one of ids reported or
    vehicle_s seconds of vehicle time passed; with the STATUSTEXTs seen."""
    reports, texts, start_ms = {}, [], None
    joiner = hk.StatusTexts()
    deadline = time.monotonic() + 120.0
    while not set(ids) <= set(reports) and time.monotonic() < deadline:
        f = c.recv(0.2)
        if f is None:
            continue
        if f.name == "SYSTEM_TIME":
            now_ms = f["time_boot_ms"]
            start_ms = now_ms if start_ms is None else start_ms
            if now_ms - start_ms > vehicle_s * 1000:
                break
        elif f.name == "MAG_CAL_REPORT":
            reports[f["compass_id"]] = f
        elif f.name == "STATUSTEXT":
            text = joiner.add(f)
            if text:
                texts.append(text)
    return reports, texts


def check_tumble(sim, state):
    script = tumble_script(state)
    port = free_port()
    iron = "1:%g,%g,%g" % HARD_IRON_MG
    proc, out = start(sim, state, "tumble", port, ["--compass-iron", iron, "--script", script])
    try:
        c = sim_link.connect(port, hk.Dialect())
        # Started once the compasses run, before the tumble begins at 10 s.
        t = c.wait(30.0, lambda f: f.name == "SYSTEM_TIME" and f["time_boot_ms"] >= 8000)
        ack = c.command_long(START_MAG_CAL, [0, 0, 1, 0, 0, 0, 0], timeout=3.0)
        check("tumbling: the start is accepted", t is not None and ack == ACCEPTED, str(ack))
        reports, _ = wait_reports(c, [0, 1])
        check("both calibrations report", sorted(reports) == [0, 1], str(sorted(reports)))
        for i, expected in ((0, [-v for v in HARD_IRON_MG]), (1, [0.0, 0.0, 0.0])):
            r = reports.get(i)
            if r is None:
                continue
            check("compass %d succeeds" % i, r["cal_status"] == 4, str(r["cal_status"]))
            got = [r["ofs_x"], r["ofs_y"], r["ofs_z"]]
            check("compass %d offsets within 5 mG" % i,
                  all(abs(g - e) <= 5.0 for g, e in zip(got, expected)),
                  "%s against %s" % (["%.1f" % g for g in got], expected))
        saved = []
        for name in ("COMPASS_OFS_X", "COMPASS_OFS_Y", "COMPASS_OFS_Z"):
            v = c.param_read(name, 3.0)
            saved.append(v["param_value"] if v is not None else None)
        check("the offsets are saved",
              None not in saved and all(abs(v + e) <= 5.0 for v, e in zip(saved, HARD_IRON_MG)),
              str(saved))
        c.link.close()
    finally:
        stop(proc, out)


# MAG_CAL_STATUS: 4 success, 6 bad orientation.
SUCCESS, BAD_ORIENTATION = 4, 6
YAW_90 = 2


def check_auto_rotation(sim, state, auto_rot):
    name = "autorot%d" % auto_rot
    defaults = os.path.join(state, name + ".parm")
    with open(defaults, "w") as f:
        f.write("COMPASS_EXTERNAL 2\nCOMPASS_ORIENT 0\nCOMPASS_AUTO_ROT %d\n" % auto_rot)
    port = free_port()
    proc, out = start(sim, state, name, port,
                      ["--compass-mount", "1:0,0,90", "--defaults", defaults,
                       "--script", tumble_script(state)])
    try:
        c = sim_link.connect(port, hk.Dialect())
        t = c.wait(30.0, lambda f: f.name == "SYSTEM_TIME" and f["time_boot_ms"] >= 8000)
        # param1 1: the first compass only; param3 1: save the result.
        ack = c.command_long(START_MAG_CAL, [1, 0, 1, 0, 0, 0, 0], timeout=3.0)
        check("%s: the start is accepted" % name, t is not None and ack == ACCEPTED, str(ack))
        reports, texts = wait_reports(c, [0])
        r = reports.get(0)
        found = [x for x in texts if "orientation" in x]
        if auto_rot == 2:
            check("%s: the new orientation is announced" % name,
                  any(x.startswith("Mag(0) new orientation: 2 was 0 ") for x in found),
                  str(found))
            check("%s: the calibration succeeds" % name,
                  r is not None and r["cal_status"] == SUCCESS,
                  str(r["cal_status"]) if r else "no report")
            expect_orient = YAW_90
        else:
            check("%s: the calibration ends with a bad orientation" % name,
                  r is not None and r["cal_status"] == BAD_ORIENTATION,
                  str(r["cal_status"]) if r else "no report")
            # Without leave to fix it, the finding is reported as bad.
            check("%s: what it found is said" % name,
                  any(x.startswith("Mag(0) internal bad orientation: 2 ") for x in found),
                  str(found))
            expect_orient = 0
        v = c.param_read("COMPASS_ORIENT", 3.0)
        check("%s: COMPASS_ORIENT is %d" % (name, expect_orient),
              v is not None and v["param_value"] == expect_orient,
              str(v["param_value"]) if v else "no answer")
        c.link.close()
    finally:
        stop(proc, out)


def main(argv):
    sim, state = argv[1], argv[2]
    os.makedirs(state, exist_ok=True)
    port = free_port()
    proc, out = start(sim, state, "s", port)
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
        stop(proc, out)
    check_tumble(sim, state)
    check_auto_rotation(sim, state, 2)
    check_auto_rotation(sim, state, 1)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
