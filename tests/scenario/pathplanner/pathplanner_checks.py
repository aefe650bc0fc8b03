#!/usr/bin/env python3
"""halvark-sim's rover driven round an exclusion zone by the path planner,
judged by the simulator's ground truth.

  pathplanner_checks.py SIM_BINARY STATE_DIR OA_TYPE ZONE [breach]

ZONE is "square" (a 12 m exclusion polygon centred 30 m north of where
the rover stands) or "circle" (an exclusion circle of 6 m radius at the
same point). With FENCE_ENABLE 1 and OA_TYPE as given (at boot) the
client uploads the zone as a ground station would, sends a DO_REPOSITION
60 m north with the change-mode flag (Guided), arms, and lets the rover
drive for 120 s of vehicle time. Judged from the --truth rows (lat_deg,
lon_deg, 10 a second) in flat-earth geometry here: with a planner the
rover arrives within 3 m (WP_RADIUS + 1) and never comes within 1 m of
the zone, and its route leaves the straight line by more than the zone's
half-width, and the card's log holds the planner's records (OADJ paths to
the goal without error, OABR detours); with OA_TYPE 0 simple avoidance
stops it short of the zone.
With "breach" (OA_TYPE 0, the square) avoidance is off and FENCE_ACTION 2:
the rover drives into the zone and the fence holds it, judged from the
truth and from the card's log (mtools): ERR 9/4 once, Hold for the fence,
and the log's start with "New fence" and the zone's four FNCE points.
Prints one line per check; exit status 0 when all pass.
"""

import csv
import math
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools"))
import hk_mavlink as hk  # noqa: E402
import hk_mission  # noqa: E402,I100
sys.path.insert(0, os.path.join(HERE, ".."))
from sim_link import card_log, check, connect, failures, free_port  # noqa: E402

SPEEDUP = 8
EARTH_RADIUS_M = 6378137.0
FENCE = 1
ACCEPTED = 0
HALF_M = 6.0
CENTRE_N_M = 30.0
GOAL_N_M = 60.0


def offset(lat_deg, lon_deg, north_m, east_m):
    dlat = math.degrees(north_m / EARTH_RADIUS_M)
    dlon = math.degrees(east_m / (EARTH_RADIUS_M * math.cos(math.radians(lat_deg))))
    return lat_deg + dlat, lon_deg + dlon


def ne_m(lat0, lon0, lat, lon):
    n = math.radians(lat - lat0) * EARTH_RADIUS_M
    e = math.radians(lon - lon0) * EARTH_RADIUS_M * math.cos(math.radians(lat0))
    return n, e


def clearance(zone, n, e):
    """Distance of (n, e) outside the zone, negative inside."""
    if zone == "circle":
        return math.hypot(n - CENTRE_N_M, e) - HALF_M
    dn = max(abs(n - CENTRE_N_M) - HALF_M, 0.0)
    de = max(abs(e) - HALF_M, 0.0)
    if dn == 0.0 and de == 0.0:
        return -min(HALF_M - abs(n - CENTRE_N_M), HALF_M - abs(e))
    return math.hypot(dn, de)


def fence_text(zone, lat0, lon0):
    lines = [hk_mission.TEXT_HEADER]
    if zone == "circle":
        lat, lon = offset(lat0, lon0, CENTRE_N_M, 0.0)
        items = [("5004", str(HALF_M), lat, lon)]  # exclusion circle
    else:
        items = []
        for dn, de in ((-1, -1), (1, -1), (1, 1), (-1, 1)):
            lat, lon = offset(lat0, lon0, CENTRE_N_M + dn * HALF_M, de * HALF_M)
            items.append(("5002", "4", lat, lon))  # exclusion polygon vertex
    for i, (cmd, p1, lat, lon) in enumerate(items):
        lines.append("\t".join([str(i), "0", "0", cmd, p1, "0", "0", "0", f"{lat:.7f}",
                                f"{lon:.7f}", "0", "1"]))
    return "\n".join(lines) + "\n"


def wait(c, timeout, match):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        f = c.recv(max(deadline - time.monotonic(), 0.01))
        if f is not None and match(f):
            return f
    return None


def command(c, name, cmd, **fields):
    values = dict(target_system=1, target_component=1, command=cmd, confirmation=0,
                  param1=0.0, param2=0.0, param3=0.0, param4=0.0)
    values.update(fields)
    c.send(name, **values)
    ack = wait(c, 5.0, lambda f: f.name == "COMMAND_ACK" and f["command"] == cmd)
    return None if ack is None else ack["result"]


def vehicle_ms(c):
    f = wait(c, 10.0, lambda f: f.name == "GLOBAL_POSITION_INT")
    return None if f is None else f["time_boot_ms"]


def judge_records(state, oa_type, goal):
    """The planner's own records in the card's log (log 1 starts at
    arming)."""
    log = card_log(os.path.join(state, "s"))
    if log is None:
        print("SKIP the planner's records: mtools not installed")
        return
    near_goal = (lambda lat, lng: abs(lat - goal[0]) < 2e-7 and abs(lng - goal[1]) < 2e-7)
    if oa_type == 2:
        oadj = log.get("OADJ", [])
        # Planned (state 2): a path of the start, a point round the zone
        # at least, and the goal; never an error.
        planned = [r for r in oadj if r["State"] == 2]
        check("OADJ: the Dijkstra paths to the goal, without error",
              bool(planned) and all(r["Err"] == 0 for r in oadj) and
              all(r["TotPoints"] >= 3 and near_goal(r["DLat"], r["DLng"]) for r in planned),
              "%d records, %d planned, first %r" % (len(oadj), len(planned), oadj[:1]))
    else:
        active = [r for r in log.get("OABR", []) if r["Act"] == 1]
        check("OABR: BendyRuler's horizontal detour towards the goal",
              bool(active) and all(r["Type"] == 1 and near_goal(r["DLt"], r["DLg"])
                                   for r in active),
              "%d active of %d" % (len(active), len(log.get("OABR", []))))


def judge_breach(state, rows):
    """The fence, not avoidance, stops the rover inside the square."""
    deepest = -min((clearance("square", n, e) for n, e in rows), default=0.0)
    # Found within one 10 Hz check (0.2 m at 2 m/s), then a stop from 2 m/s
    # at the speed controller's 1 m/s^2 (2 m), with the estimate's error.
    check("the rover drove into the zone and stopped within 4 m of its edge",
          0.0 < deepest < 4.0, "%.2f m deep" % deepest)
    log = card_log(os.path.join(state, "s"))
    if log is None:
        print("SKIP the log's records: mtools not installed")
        return
    errs = [r for r in log.get("ERR", []) if r["Subsys"] == 9]
    check("ERR 9/4 (polygon) once", [r["ECode"] for r in errs] == [4], str(errs))
    holds = [r for r in log.get("MODE", []) if r["ModeNum"] == 4]
    check("Hold for the fence (reason 4)", [r["Rsn"] for r in holds] == [4], str(holds))
    texts = [m["Message"] for m in log.get("MSG", [])]
    check('the log starts its fence with "New fence"', "New fence" in texts, str(texts[:8]))
    check("and the zone's four points as FNCE records", len(log.get("FNCE", [])) == 4,
          str(log.get("FNCE")))


def main(argv):
    sim, state, oa_type, zone = argv[1], argv[2], int(argv[3]), argv[4]
    breach = len(argv) > 5 and argv[5] == "breach"
    port = free_port()
    os.makedirs(state, exist_ok=True)
    defaults = os.path.join(state, "defaults.parm")
    with open(defaults, "w") as f:
        f.write("FS_THR_ENABLE 0\nFS_EKF_ACTION 0\nARMING_CHECK 0\nBRD_SAFETY_DEFLT 0\n"
                "WP_SPEED 2\nWP_RADIUS 2\nFENCE_ENABLE 1\nOA_TYPE %d\nSR0_ADSB 5\n" % oa_type)
        if breach:
            f.write("AVOID_ENABLE 0\nFENCE_ACTION 2\n")
    truth_path = os.path.join(state, "truth.csv")
    args = [sim, "--speedup", str(SPEEDUP), "--state-dir", os.path.join(state, "s"), "--defaults",
            defaults, "--truth", truth_path, "--serial0", "tcp:%d" % port, "--serial1", "none",
            "--serial2", "none"]
    out = open(os.path.join(state, "sim.out"), "wb")
    proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT)
    start = None
    armed_ms = None
    try:
        c = connect(port, hk.Dialect(), timeout=30.0)
        pos = wait(c, 120.0, lambda f: f.name == "GLOBAL_POSITION_INT" and f["lat"] != 0)
        check("GLOBAL_POSITION_INT has a position", pos is not None)
        if pos is None:
            return 1
        # Let the estimate settle at rest.
        t = vehicle_ms(c)
        while t is not None:
            now = vehicle_ms(c)
            if now is None or now >= t + 20000:
                break
        pos = wait(c, 5.0, lambda f: f.name == "GLOBAL_POSITION_INT")
        start = (pos["lat"] / 1e7, pos["lon"] / 1e7)
        t = hk.MissionTransfer(c, FENCE, timeout=10.0)
        try:
            result = t.upload(hk_mission.parse_text(fence_text(zone, *start)))
        except hk.MissionError as e:
            result = e.result
        check("the zone is ACCEPTED", result == ACCEPTED, str(result))
        threads = hk.Ftp(c).get("@SYS/threads.txt").decode(errors="replace")
        check("@SYS/threads.txt lists the \"avoidance\" thread only with a planner",
              ("avoidance" in threads) == (oa_type != 0), threads[:400])
        # The obstacle database's ADSB_VEHICLE (246) is a kind of its own on
        # the link: asked for, it is sent (an empty database sends none).
        check("REQUEST_MESSAGE of ADSB_VEHICLE accepted",
              command(c, "COMMAND_LONG", 512, param1=246.0) == ACCEPTED)
        c.send("COMMAND_LONG", target_system=1, target_component=1, command=510, confirmation=0,
               param1=246.0)
        iv = wait(c, 5.0, lambda f: f.name == "MESSAGE_INTERVAL" and f["message_id"] == 246)
        check("ADSB_VEHICLE has the ADSB stream's interval (SR0_ADSB 5: 200 ms)",
              iv is not None and iv["interval_us"] == 200000, str(iv and iv["interval_us"]))
        goal = offset(start[0], start[1], GOAL_N_M, 0.0)
        there = dict(frame=0, current=0, autocontinue=0, x=int(round(goal[0] * 1e7)),
                     y=int(round(goal[1] * 1e7)), z=0.0)
        check("DO_REPOSITION accepted",
              command(c, "COMMAND_INT", 192, param1=0.0, param2=1.0, **there) == 0)
        check("armed", command(c, "COMMAND_LONG", 400, param1=1.0, param2=21196.0, param5=0.0,
                               param6=0.0, param7=0.0) == 0)
        armed_ms = vehicle_ms(c)
        while armed_ms is not None:
            now = vehicle_ms(c)
            if now is None or now > armed_ms + 120000:
                break
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
    if start is None or armed_ms is None:
        check("the run completed", False)
        return 1
    rows = []
    with open(truth_path) as f:
        for r in csv.DictReader(f):
            if float(r["boot_us"]) >= armed_ms * 1000.0:
                rows.append(ne_m(start[0], start[1], float(r["lat_deg"]), float(r["lon_deg"])))
    check("truth rows after arming", len(rows) > 1000, str(len(rows)))
    nearest = min((clearance(zone, n, e) for n, e in rows), default=-1.0)
    widest = max((abs(e) for _, e in rows), default=0.0)
    closest_goal = min((math.hypot(n - GOAL_N_M, e) for n, e in rows), default=1e9)
    if breach:
        judge_breach(state, rows)
    elif oa_type == 0:
        check("without a planner the rover stops short of the zone",
              nearest > 0.0 and closest_goal > 3.0,
              "clearance %.2f m, %.2f m from the goal" % (nearest, closest_goal))
    else:
        check("never within 1 m of the zone (truth)", nearest > 1.0, "%.2f m" % nearest)
        check("the route leaves the straight line by more than the half-width",
              widest > HALF_M, "%.2f m" % widest)
        check("arrives within 3 m of the goal (truth)", closest_goal < 3.0,
              "%.2f m" % closest_goal)
        judge_records(state, oa_type, offset(start[0], start[1], GOAL_N_M, 0.0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
