#!/usr/bin/env python3
"""halvark-sim's navigation closed in Guided and RTL, driven by the
independent client as a ground station would, and judged afterwards
against the simulator's ground truth and the card's log.

  guided_checks.py SIM_BINARY STATE_DIR CASE

CASE is one of:
  leg-rover, leg-skid  an S-curve leg (GUID_OPTIONS 64) to a point 60 m
                       ahead: cross-track from the straight line and the
                       middle third's speed by the truth, the rest at the
                       end; on the rover also the log's NTUN XTrack, the
                       GUIP record of each target, PSCN/PSCE against the
                       truth, a heading-and-speed target (90 deg, 1.5 m/s)
                       and its 3 s time-out, a turn-rate target, and a
                       leg during which the GPS position jumps 5 m sideways
                       (no speed above WP_SPEED + 0.5 m/s by the truth; the
                       turn it makes is printed)
  leg-boat             the leg across a 0.3 m/s current (from 41 s); how far
                       the boat strays while it loiters at the end is printed
  crash-hold, crash-disarm
                       a Guided leg into a wall with FS_CRASH_CHECK 1 or 2
  rally                RTL refused without home; RTL to a rally point nearer
                       than home; with RALLY_INCL_HOME 1 and home nearer,
                       RTL goes home

The vehicle starts facing east (the leg's direction). Times are the
vehicle's boot time throughout: the client waits on the frames'
time_boot_ms, the truth file has boot_us and the log TimeUS. Expected
values come from the truth and flat-earth geometry in double precision
here, never from the firmware's own figures. Prints one line per check
with the figure measured; exit status 0 when all pass.
"""

import bisect
import csv
import math
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools"))
import hk_mavlink as hk  # noqa: E402
import hk_mission  # noqa: E402
sys.path.insert(0, os.path.join(HERE, ".."))
import sim_link  # noqa: E402
from sim_link import check, connect, failures, free_port  # noqa: E402

SPEEDUP = 10
EARTH_RADIUS_M = 6378137.0
HOME = (-35.0, 149.0)
WP_SPEED = 2.0
WP_RADIUS = 2.0
GUIDED = 15
RTL = 11
HOLD = 4


def offset(lat_deg, lon_deg, north_m, east_m):
    dlat = math.degrees(north_m / EARTH_RADIUS_M)
    dlon = math.degrees(east_m / (EARTH_RADIUS_M * math.cos(math.radians(lat_deg))))
    return lat_deg + dlat, lon_deg + dlon


def ne_of(origin, lat_deg, lon_deg):
    """North and east (m) of a point from origin (flat earth)."""
    n = math.radians(lat_deg - origin[0]) * EARTH_RADIUS_M
    e = math.radians(lon_deg - origin[1]) * EARTH_RADIUS_M * math.cos(math.radians(origin[0]))
    return n, e


def distance_m(a, b):
    n, e = ne_of(a, b[0], b[1])
    return math.hypot(n, e)


def angle_diff_deg(a, b):
    return (a - b + 180.0) % 360.0 - 180.0


def rms(xs):
    return math.sqrt(sum(x * x for x in xs) / len(xs)) if xs else float("nan")


class Run:
    """One simulator run: the link, the vehicle's time, the texts."""

    def __init__(self, sim, state, frame, duration_s, defaults, options=(), heading_deg=90):
        self.state = state
        self.duration_s = duration_s
        os.makedirs(state, exist_ok=True)
        path = os.path.join(state, "defaults.parm")
        with open(path, "w") as f:
            # No transmitter: no radio failsafe; arming checks off (no
            # calibrated board); the log from boot; the filter's own
            # convergence is judged elsewhere.
            f.write("FS_THR_ENABLE 0\nFS_EKF_ACTION 0\nARMING_CHECK 0\nBRD_SAFETY_DEFLT 0\n"
                    "LOG_DISARMED 1\nWP_SPEED %g\nWP_RADIUS %g\n" % (WP_SPEED, WP_RADIUS)
                    + defaults)
        self.truth_path = os.path.join(state, "truth.csv")
        port = free_port()
        args = [sim, "--speedup", str(SPEEDUP), "--wipe", "--duration", str(duration_s),
                "--frame", frame, "--home", "%g,%g,580,%g" % (HOME + (heading_deg,)), "--state-dir",
                os.path.join(state, "s"), "--defaults", path, "--truth", self.truth_path,
                "--serial0", "tcp:%d" % port, "--serial1", "none", "--serial2", "none"]
        args += list(options)
        self.out = open(os.path.join(state, "sim.out"), "wb")
        self.proc = subprocess.Popen(args, stdout=self.out, stderr=subprocess.STDOUT)
        self.c = connect(port, hk.Dialect(), timeout=30.0)
        self.now_ms = 0
        self.heartbeats = []  # (vehicle ms, custom_mode, base_mode)
        self.texts = hk.StatusTexts()

    def keep(self, f):
        if f is None or f.sysid != 1:
            return f
        if f.name in ("ATTITUDE", "GLOBAL_POSITION_INT"):
            self.now_ms = max(self.now_ms, f["time_boot_ms"])
        elif f.name == "HEARTBEAT":
            self.heartbeats.append((self.now_ms, f["custom_mode"], f["base_mode"]))
        elif f.name == "STATUSTEXT":
            self.texts.add(f)
        return f

    def wait(self, timeout_s, match):
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            f = self.keep(self.c.recv(max(deadline - time.monotonic(), 0.01)))
            if f is not None and f.sysid == 1 and match(f):
                return f
        return None

    def until(self, vehicle_s):
        """Keeps the link until the vehicle's clock reaches vehicle_s."""
        target = int(vehicle_s * 1000)
        self.wait(max(vehicle_s - self.now_ms / 1000.0, 0.0) * 4.0 + 30.0,
                  lambda f: self.now_ms >= target)

    def command(self, command, **params):
        values = dict(target_system=1, target_component=1, command=command, confirmation=0,
                      param1=0.0, param2=0.0, param3=0.0, param4=0.0, param5=0.0, param6=0.0,
                      param7=0.0)
        values.update(params)
        self.c.send("COMMAND_LONG", **values)
        ack = self.wait(5.0, lambda f: f.name == "COMMAND_ACK" and f["command"] == command)
        return None if ack is None else ack["result"]

    def set_mode(self, mode):
        return self.command(176, param1=1.0, param2=float(mode))

    def arm(self):
        return self.command(400, param1=1.0, param2=21196.0)

    def goto(self, point):
        self.c.send("SET_POSITION_TARGET_GLOBAL_INT", time_boot_ms=0, target_system=1,
                    target_component=1, coordinate_frame=6, type_mask=0xFF8,
                    lat_int=int(round(point[0] * 1e7)), lon_int=int(round(point[1] * 1e7)),
                    alt=0.0, vx=0.0, vy=0.0, vz=0.0, afx=0.0, afy=0.0, afz=0.0, yaw=0.0,
                    yaw_rate=0.0)

    def attitude_target(self, type_mask, yaw_deg, yaw_rate_rad_s, thrust):
        half = math.radians(yaw_deg) / 2.0
        self.c.send("SET_ATTITUDE_TARGET", time_boot_ms=0, target_system=1, target_component=1,
                    type_mask=type_mask, q=[math.cos(half), 0.0, 0.0, math.sin(half)],
                    body_roll_rate=0.0, body_pitch_rate=0.0, body_yaw_rate=yaw_rate_rad_s,
                    thrust=thrust)

    def upload_rally(self, points):
        lines = [hk_mission.TEXT_HEADER]
        for i, (lat, lon) in enumerate(points):
            lines.append("\t".join([str(i), "0", "3", "5100", "0", "0", "0", "0", "%.7f" % lat,
                                    "%.7f" % lon, "0", "1"]))
        t = hk.MissionTransfer(self.c, 2, timeout=10.0)
        try:
            return t.upload(hk_mission.parse_text("\n".join(lines) + "\n"))
        except hk.MissionError as e:
            return e.result

    def finish(self):
        """Waits for the run's end (its log closed) and reads what it left."""
        self.c.link.close()
        try:
            self.proc.wait(self.duration_s * 2 + 120)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.close()
        with open(os.path.join(self.state, "sim.out"), "rb") as f:
            self.console = f.read().decode("utf-8", "replace")
        self.rows = []
        with open(self.truth_path) as f:
            for r in csv.DictReader(f):
                self.rows.append({k: float(v) for k, v in r.items()})
        self.rows.sort(key=lambda r: r["boot_us"])
        self.keys = [r["boot_us"] for r in self.rows]
        self.log = self.read_log()

    def read_log(self):
        """Records by name as lists of dicts; None without mtools."""
        return sim_link.card_log(os.path.join(self.state, "s"))

    def at(self, t_s):
        i = bisect.bisect_left(self.keys, t_s * 1e6)
        return self.rows[min(i, len(self.rows) - 1)]

    def between(self, t0_s, t1_s):
        i = bisect.bisect_left(self.keys, t0_s * 1e6)
        j = bisect.bisect_left(self.keys, t1_s * 1e6)
        return self.rows[i:j]

    def text_times(self, text):
        """Boot times (s) of the log's MSG records with text."""
        return [m["TimeUS"] / 1e6 for m in (self.log or {}).get("MSG", []) if m["Message"] == text]


def speed(r):
    return math.hypot(r["vn_m_s"], r["ve_m_s"])


def pos(r):
    return (r["lat_deg"], r["lon_deg"])


def settle(run):
    """A 3D fix, then the estimate settled at rest until 35 s."""
    fix = run.wait(150.0, lambda f: f.name == "GPS_RAW_INT" and f["fix_type"] >= 3)
    check("GPS_RAW_INT reports a 3D fix", fix is not None)
    run.until(35.0)


def judge_leg(run, t0_s, t1_s, start, end, frame, xt_max_m, xt_rms_m):
    """The S-curve leg from start to end driven between t0_s and t1_s:
    cross-track from the straight line without the first and last 5 m,
    the middle third's speed. Returns the rows of the leg."""
    leg_n, leg_e = ne_of(start, end[0], end[1])
    leg = math.hypot(leg_n, leg_e)
    cross, middle = [], []
    for r in run.between(t0_s, t1_s):
        n, e = ne_of(start, r["lat_deg"], r["lon_deg"])
        along = (n * leg_n + e * leg_e) / leg
        if 5.0 < along < leg - 5.0:
            cross.append((n * leg_e - e * leg_n) / leg)
        if leg / 3.0 < along < 2.0 * leg / 3.0:
            middle.append(speed(r))
    worst = max((abs(x) for x in cross), default=float("nan"))
    check("%s leg cross-track at most %.1f m (truth)" % (frame, xt_max_m),
          cross and worst <= xt_max_m, "worst %.2f m, RMS %.2f m over %d rows" % (worst, rms(cross), len(cross)))
    check("%s leg cross-track RMS at most %.1f m (truth)" % (frame, xt_rms_m),
          cross and rms(cross) <= xt_rms_m, "RMS %.2f m" % rms(cross))
    lo, hi = min(middle, default=-1.0), max(middle, default=-1.0)
    check("%s middle-third speed within 0.2 m/s of WP_SPEED (truth)" % frame,
          middle and abs(lo - WP_SPEED) <= 0.2 and abs(hi - WP_SPEED) <= 0.2,
          "%.2f..%.2f m/s over %d rows" % (lo, hi, len(middle)))


def case_leg(sim, state, frame):
    boat = frame == "boat"
    # The current sets in once the boat is on its way (before, it would
    # carry the boat off the start).
    options = ["--fault", "world:current=0.3@41"] if boat else []
    if frame == "rover":
        # The GPS position jumps 5 m north at 125 s, across the second leg.
        script = os.path.join(state, "script.txt")
        os.makedirs(state, exist_ok=True)
        with open(script, "w") as f:
            f.write("125 gps_jump 5 0 0\n")
        options = ["--script", script]
    # The boat's leg is across the current (east, the current runs north).
    # The boat's hull answers the rudder slowly: more rate feed-forward
    # keeps its heading from weaving about the line.
    run = Run(sim, state, frame, 165 if frame == "rover" else 120,
              "GUID_OPTIONS 64\nGCS_PID_MASK 0\n" + ("ATC_STR_RAT_FF 0.6\n" if boat else ""),
              options)
    results = {}
    try:
        settle(run)
        start_fix = run.wait(5.0, lambda f: f.name == "GLOBAL_POSITION_INT")
        start = (start_fix["lat"] / 1e7, start_fix["lon"] / 1e7)
        end = offset(start[0], start[1], 0.0, 60.0)
        results["guided"] = run.set_mode(GUIDED)
        results["arm"] = run.arm()
        run.until(40.0)
        run.goto(end)
        if frame == "rover":
            # Heading-and-speed, renewed about twice a second from 85 s to
            # 105 s (east, the way it already faces).
            run.until(85.0)
            results["heading_sent"] = 0
            while run.now_ms < 105000:
                run.attitude_target(0x07, 90.0, 0.0, 1.5 / WP_SPEED)
                results["heading_sent"] += 1
                run.until(run.now_ms / 1000.0 + 0.5)
            # A second leg on east from where it stopped, straight from its
            # start, with the GPS jump (125 s) on its way.
            run.until(112.0)
            here = run.wait(5.0, lambda f: f.name == "GLOBAL_POSITION_INT")
            results["back_from"] = (here["lat"] / 1e7, here["lon"] / 1e7)
            results["back_to"] = offset(here["lat"] / 1e7, here["lon"] / 1e7, 0.0, 60.0)
            run.goto(results["back_to"])
            # A turn-rate target (0.2 rad/s at 1 m/s) at 150 s, left to
            # time out.
            run.until(150.0)
            run.attitude_target(0x83, 0.0, 0.2, 0.5)
            results["modes"] = list(run.heartbeats)
    finally:
        run.finish()
    check("Guided taken", results.get("guided") == 0, str(results.get("guided")))
    check("armed", results.get("arm") == 0, str(results.get("arm")))
    if boat:
        judge_leg(run, 40.0, 100.0, start, end, frame, 1.5, 0.8)
        # At the end it loiters. How far it strays from the point in the
        # 40 s from coming to rest (no faster over the ground than about
        # the current, which alone would carry it 12 m), for the record
        # (not judged: it overshoots the point and loops back upstream).
        rest = next((r for r in run.between(70.0, 119.0) if speed(r) < 0.4), None)
        if rest is not None:
            t_rest = rest["boot_us"] / 1e6
            worst = max(distance_m(end, pos(r)) for r in run.between(t_rest, t_rest + 40.0))
            print("INFO boat loiter: up to %.2f m from the point over 40 s from %.1f s"
                  % (worst, t_rest))
        return
    judge_leg(run, 40.0, 82.0, start, end, frame, 1.0, 0.5)
    rest = distance_m(end, pos(run.at(82.0)))
    check("%s rests within WP_RADIUS + 1 m of the point (truth)" % frame,
          rest <= WP_RADIUS + 1.0 and speed(run.at(82.0)) < 0.1,
          "%.2f m off, %.2f m/s" % (rest, speed(run.at(82.0))))
    if frame != "rover":
        return
    if run.log is None:
        print("PASS the log's checks skipped: mtools not installed")
        return
    log = run.log
    # NTUN XTrack over the same part of the leg.
    ntun = [r["XTrack"] for r in log.get("NTUN", []) if 45.0 <= r["TimeUS"] / 1e6 <= 70.0]
    check("NTUN XTrack RMS at most 0.3 m on the leg", ntun and rms(ntun) <= 0.3,
          "RMS %.2f m over %d records" % (rms(ntun), len(ntun)))
    # GUIP: the location (1e-7 degrees; the record's float keeps about
    # 32 units of a latitude this size), the heading and speed, the turn
    # rate (cd/s) and speed.
    guip = log.get("GUIP", [])
    loc = [g for g in guip if g["Type"] == 0]
    check("GUIP Type 0 carries the first location target",
          loc and abs(loc[0]["pX"] - end[0] * 1e7) <= 64 and abs(loc[0]["pY"] - end[1] * 1e7) <= 64,
          "%s, want %.0f %.0f" % ([(g["pX"], g["pY"]) for g in loc[:1]], end[0] * 1e7, end[1] * 1e7))
    back = results.get("back_to", (0.0, 0.0))
    check("GUIP Type 0 carries the second leg",
          len(loc) >= 2 and abs(loc[-1]["pX"] - back[0] * 1e7) <= 64 and abs(loc[-1]["pY"] - back[1] * 1e7) <= 64,
          str([(g["pX"], g["pY"]) for g in loc]))
    heading = [g for g in guip if g["Type"] == 1]
    sent = results.get("heading_sent", -1)
    check("GUIP Type 1 carries heading 9000 cd and 1.5 m/s for each refresh",
          len(heading) == sent and all(abs(g["pX"] - 9000.0) <= 1.0 and abs(g["vX"] - 1.5) <= 1e-3 for g in heading),
          "%d records for %d sent, first %s" % (len(heading), sent, [(g["pX"], g["vX"]) for g in heading[:1]]))
    rate = [g for g in guip if g["Type"] == 2]
    check("GUIP Type 2 carries 0.2 rad/s as cd/s and 1 m/s",
          len(rate) == 1 and abs(rate[0]["pX"] - math.degrees(0.2) * 100.0) <= 0.5 and abs(rate[0]["vX"] - 1.0) <= 1e-3,
          str([(g["pX"], g["vX"]) for g in rate]))
    # The heading target's last 10 s: heading and speed by the truth.
    late = run.between(95.0, 105.0)
    yaw_err = max((abs(angle_diff_deg(r["yaw_deg"], 90.0)) for r in late), default=999.0)
    check("heading target held within 5 deg (truth)", yaw_err <= 5.0, "worst %.1f deg" % yaw_err)
    sp = [speed(r) for r in late]
    check("heading target's speed within 0.2 m/s of 1.5 (truth)",
          sp and max(abs(s - 1.5) for s in sp) <= 0.2, "%.2f..%.2f m/s" % (min(sp), max(sp)))
    # The time-out: 3.00..3.05 s after the last refresh, then stopped.
    stops = run.text_times("target not received last 3secs, stopping")
    last = heading[-1]["TimeUS"] / 1e6 if heading else float("nan")
    first_stop = next((t for t in stops if t > last), float("nan"))
    check("time-out text 3.00-3.05 s after the last heading target",
          3.0 <= first_stop - last <= 3.05, "%.3f s" % (first_stop - last))
    check("time-out text at severity 4",
          "GCS text (severity 4): target not received last 3secs, stopping" in run.console)
    after = speed(run.at(first_stop + 3.0)) if stops else 9.9
    check("stopped 3 s after the time-out (truth)", after < 0.1, "%.2f m/s" % after)
    # PSCN/PSCE: the estimate's position moves with the truth (another
    # origin: a constant offset) and its velocity is the truth's.
    # The two records of a cycle are written together: paired in order.
    pscn = [r for r in log.get("PSCN", []) if 45e6 <= r["TimeUS"] <= 72e6]
    psce = [r for r in log.get("PSCE", []) if 45e6 <= r["TimeUS"] <= 72e6]
    both = [(n["TimeUS"], n, e) for n, e in zip(pscn, psce) if abs(n["TimeUS"] - e["TimeUS"]) < 1000]
    both = both if len(both) == len(pscn) == len(psce) else []
    if both:
        origin = run.at(both[0][0] / 1e6)
        dn0 = both[0][1]["PN"] - origin["pn_m"]
        de0 = both[0][2]["PE"] - origin["pe_m"]
        pos_err = [math.hypot(n["PN"] - run.at(t / 1e6)["pn_m"] - dn0, e["PE"] - run.at(t / 1e6)["pe_m"] - de0)
                   for t, n, e in both]
        vel_err = [math.hypot(n["VN"] - run.at(t / 1e6)["vn_m_s"], e["VE"] - run.at(t / 1e6)["ve_m_s"])
                   for t, n, e in both]
        follow = [math.hypot(n["TPN"] - n["PN"], e["TPE"] - e["PE"]) for t, n, e in both]
        period = (both[-1][0] - both[0][0]) / 1e6 / max(len(both) - 1, 1)
    else:
        pos_err = vel_err = follow = []
        period = 0.0
    check("PSCN/PSCE at 10 Hz while driving", both and abs(period - 0.1) <= 0.01,
          "%d records, %.3f s apart" % (len(both), period))
    check("PSCN PN / PSCE PE move with the truth within 1 m", pos_err and max(pos_err) <= 1.0,
          "worst %.2f m" % max(pos_err, default=-1))
    check("PSCN VN / PSCE VE match the truth within 0.3 m/s", vel_err and max(vel_err) <= 0.3,
          "worst %.2f m/s" % max(vel_err, default=-1))
    check("PSCN/PSCE target within 2 m of the estimate on the leg", follow and max(follow) <= 2.0,
          "worst %.2f m" % max(follow, default=-1))
    # The leg with the GPS jump: the vehicle does not chase it.
    b0, b1 = results.get("back_from"), results.get("back_to")
    if b0 and b1:
        bearing = math.degrees(math.atan2(*reversed(ne_of(b0, b1[0], b1[1]))))
        rows = run.between(125.0, 143.0)
        top = max(speed(r) for r in rows)
        turn = max(abs(angle_diff_deg(r["yaw_deg"], bearing)) for r in rows)
        before = max(abs(angle_diff_deg(r["yaw_deg"], bearing)) for r in run.between(118.0, 125.0))
        check("GPS jump: truth speed at most WP_SPEED + 0.5 m/s", top <= WP_SPEED + 0.5,
              "up to %.2f m/s" % top)
        # How far it turns off the leg to follow the jumped estimate back
        # to the line, for the record (not judged).
        print("INFO GPS jump: heading up to %.1f deg off the leg's %.1f (%.1f before the jump)"
              % (turn, bearing, before))


def case_crash(sim, state, action):
    # A wall 15 s into the leg.
    run = Run(sim, state, "rover", 75, "GUID_OPTIONS 64\nFS_CRASH_CHECK %d\n" % action,
              ["--fault", "world:collision@55"])
    results = {}
    try:
        settle(run)
        start_fix = run.wait(5.0, lambda f: f.name == "GLOBAL_POSITION_INT")
        start = (start_fix["lat"] / 1e7, start_fix["lon"] / 1e7)
        results["guided"] = run.set_mode(GUIDED)
        results["arm"] = run.arm()
        run.until(40.0)
        run.goto(offset(start[0], start[1], 0.0, 60.0))
        run.until(70.0)
    finally:
        run.finish()
    check("armed in Guided", results.get("arm") == 0 and results.get("guided") == 0,
          str(results))
    stalled = next((r["boot_us"] / 1e6 for r in run.between(55.0, 70.0) if speed(r) < 0.08), None)
    check("crash text at severity 0", "GCS text (severity 0): Crash: Going to HOLD" in run.console)
    times = run.text_times("Crash: Going to HOLD")
    if run.log is not None:
        # The check counts on the estimate's ground speed (the primary
        # core's XKF1): from when it stays below 0.08 m/s.
        est = [(r["TimeUS"] / 1e6, math.hypot(r["VN"], r["VE"])) for r in run.log.get("XKF1", [])
               if r["C"] == 0 and 50.0 <= r["TimeUS"] / 1e6 <= 70.0]
        text_s = times[0] if times else float("nan")
        below = None
        for t, v in est:
            if t > text_s:
                break
            below = None if v >= 0.08 else (below if below is not None else t)
        delay = text_s - below if below is not None else float("nan")
        # Twenty stuck checks at 10 Hz, the first up to 0.1 s after the
        # speed fell: 1.9 s after the fall at the soonest.
        check("crash text 1.9-2.3 s after the estimated speed stays below 0.08 m/s",
              1.9 <= delay <= 2.3, "%.3f s (truth stalled at %s s, text at %.2f s)"
              % (delay, "%.2f" % stalled if stalled else "-", text_s))
        check("crash text after the truth stalled", stalled is not None and text_s > stalled + 2.0,
              "text at %.2f s, stalled at %s" % (text_s, stalled))
    else:
        check("the vehicle stalled at the wall", stalled is not None)
    late = [hb for hb in run.heartbeats if hb[0] >= 62000]
    check("Hold after the crash", late and all(hb[1] == HOLD for hb in late),
          str(sorted(set(hb[1] for hb in late))))
    armed = [hb for hb in late if hb[2] & 128]
    if action == 2:
        check("FS_CRASH_CHECK 2 disarms", late and not armed, "%d armed beats" % len(armed))
    else:
        check("FS_CRASH_CHECK 1 stays armed", late and len(armed) == len(late),
              "%d of %d armed" % (len(armed), len(late)))


def case_rally(sim, state):
    run = Run(sim, state, "rover", 230, "GUID_OPTIONS 64\nRALLY_INCL_HOME 1\n")
    results = {}
    try:
        # Before a fix there is no home: RTL is refused.
        run.wait(10.0, lambda f: f.name == "HEARTBEAT")
        results["rtl_no_home"] = run.set_mode(RTL)
        results["no_home_ms"] = run.now_ms
        settle(run)
        home_fix = run.wait(5.0, lambda f: f.name == "GLOBAL_POSITION_INT")
        home = (home_fix["lat"] / 1e7, home_fix["lon"] / 1e7)
        out = offset(home[0], home[1], 0.0, 50.0)
        results["guided"] = run.set_mode(GUIDED)
        results["arm"] = run.arm()
        run.until(40.0)
        run.goto(out)
        # A rally point 20 m north of where it stopped (home about 54 m
        # away): RTL goes there.
        run.until(80.0)
        rally = offset(out[0], out[1], 20.0, 0.0)
        results["rally"] = rally
        results["upload"] = run.upload_rally([rally])
        run.until(82.0)
        results["rtl1"] = run.set_mode(RTL)
        # Then the rally point 90 m further east, home nearer: home.
        run.until(120.0)
        far = offset(rally[0], rally[1], 0.0, 90.0)
        results["upload2"] = run.upload_rally([far])
        results["guided2"] = run.set_mode(GUIDED)
        run.until(122.0)
        results["rtl2"] = run.set_mode(RTL)
        run.until(225.0)
    finally:
        run.finish()
    check("RTL without home refused", results.get("rtl_no_home") not in (0, None),
          "ack %s at %d ms" % (results.get("rtl_no_home"), results.get("no_home_ms", -1)))
    check("RTL without home says so",
          "GCS text (severity 4): Flight mode change failed" in run.console)
    check("armed in Guided", results.get("arm") == 0 and results.get("guided") == 0, str(results))
    check("rally points accepted", results.get("upload") == 0 and results.get("upload2") == 0,
          "%s %s" % (results.get("upload"), results.get("upload2")))
    check("RTL taken twice", results.get("rtl1") == 0 and results.get("rtl2") == 0,
          "%s %s" % (results.get("rtl1"), results.get("rtl2")))
    rally = results.get("rally", HOME)
    at_rally = distance_m(rally, pos(run.at(119.0)))
    check("RTL rests within 3 m of the nearer rally point (truth)",
          at_rally <= 3.0 and speed(run.at(119.0)) < 0.1,
          "%.2f m off, %.2f m/s" % (at_rally, speed(run.at(119.0))))
    home = pos(run.rows[0])
    at_home = distance_m(home, pos(run.at(224.0)))
    check("RTL with home nearer than the rally point rests within 3 m of home (truth)",
          at_home <= 3.0 and speed(run.at(224.0)) < 0.1,
          "%.2f m off, %.2f m/s" % (at_home, speed(run.at(224.0))))
    reached = run.console.count("GCS text (severity 6): Reached destination")
    check("Reached destination once per RTL", reached == 2, "%d times" % reached)


def main(argv):
    sim, state, case = argv[1], argv[2], argv[3]
    if case.startswith("leg-"):
        case_leg(sim, state, case[4:])
    elif case.startswith("crash-"):
        case_crash(sim, state, 1 if case == "crash-hold" else 2)
    elif case == "rally":
        case_rally(sim, state)
    else:
        print("FAIL unknown case " + case)
        return 2
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
