#!/usr/bin/env python3
"""halvark-sim driven to Guided targets by the independent client, with
the telemetry judged against the simulator's ground truth.

  guided_checks.py SIM_BINARY STATE_DIR

Starts the simulator paced (--speedup 8) with --truth, waits for a GPS
position, then in Manual, disarmed: a DO_REPOSITION 30 m north and 20 m
east without the change-mode flag (denied) and with it (Guided); armed,
it drives there; a SET_POSITION_TARGET_GLOBAL_INT brings it back, a
SET_POSITION_TARGET_LOCAL_NED offset (15 m south, 10 m east) moves it
on, and SET_ATTITUDE_TARGET holds heading 270 at half thrust. Then
STORAGE_FORMAT armed (refused), disarmed (in progress, a second one
refused, accepted at the end). Meanwhile the streamed ATTITUDE,
GLOBAL_POSITION_INT, LOCAL_POSITION_NED, GPS_RAW_INT, VFR_HUD,
EKF_STATUS_REPORT, MISSION_CURRENT, NAV_CONTROLLER_OUTPUT,
POSITION_TARGET_GLOBAL_INT, RC_CHANNELS_SCALED, PID_TUNING (GCS_PID_MASK
3) and HEARTBEAT frames are kept; afterwards each
is compared with the truth row of the same boot time (the truth file's
boot_us column and the frames' time_boot_ms). Expected values come from
the truth and from flat-earth geometry in double precision here, never
from the firmware. Prints one line per check; exit status 0 when all
pass.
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
sys.path.insert(0, os.path.join(HERE, ".."))
from sim_link import check, connect, failures, free_port  # noqa: E402

SPEEDUP = 8
EARTH_RADIUS_M = 6378137.0
STREAMED = ("ATTITUDE", "GLOBAL_POSITION_INT", "LOCAL_POSITION_NED", "GPS_RAW_INT", "VFR_HUD",
            "EKF_STATUS_REPORT", "MISSION_CURRENT", "NAV_CONTROLLER_OUTPUT",
            "POSITION_TARGET_GLOBAL_INT", "HEARTBEAT", "AHRS", "RC_CHANNELS_SCALED",
            "PID_TUNING")


def offset(lat_deg, lon_deg, north_m, east_m):
    dlat = math.degrees(north_m / EARTH_RADIUS_M)
    dlon = math.degrees(east_m / (EARTH_RADIUS_M * math.cos(math.radians(lat_deg))))
    return lat_deg + dlat, lon_deg + dlon


def distance_m(lat1, lon1, lat2, lon2):
    n = math.radians(lat2 - lat1) * EARTH_RADIUS_M
    e = math.radians(lon2 - lon1) * EARTH_RADIUS_M * math.cos(math.radians((lat1 + lat2) / 2))
    return math.hypot(n, e)


def angle_diff_deg(a, b):
    return (a - b + 180.0) % 360.0 - 180.0


class Recorder:
    """Keeps every streamed frame while the exchanges run."""

    def __init__(self, client):
        self.c = client
        self.frames = {name: [] for name in STREAMED}
        self.now_ms = None  # the newest vehicle time seen

    def keep(self, f):
        if f is not None and f.name in self.frames and f.sysid == 1:
            f.rx_ms = self.now_ms  # the vehicle time when it arrived
            self.frames[f.name].append(f)
            if f.name in ("ATTITUDE", "GLOBAL_POSITION_INT"):
                self.now_ms = f["time_boot_ms"]
        return f

    def wait(self, timeout, match):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            f = self.keep(self.c.recv(max(deadline - time.monotonic(), 0.01)))
            if f is not None and match(f):
                return f
        return None

    def vehicle_ms(self):
        f = self.wait(10.0, lambda f: f.name in ("ATTITUDE", "GLOBAL_POSITION_INT"))
        return None if f is None else f["time_boot_ms"]

    def run(self, vehicle_s):
        """Keeps frames until vehicle_s of the vehicle's own time passed
        (by the frames' time_boot_ms), however fast the simulator runs."""
        start = self.now_ms if self.now_ms is not None else self.vehicle_ms()
        if start is None:
            return
        until = start + int(vehicle_s * 1000)
        self.wait(vehicle_s * 10.0 + 30.0,
                  lambda f: f.name in ("ATTITUDE", "GLOBAL_POSITION_INT") and f["time_boot_ms"] >= until)

    def command(self, name, command, timeout=5.0, **fields):
        values = dict(target_system=1, target_component=1, command=command, confirmation=0,
                      param1=0.0, param2=0.0, param3=0.0, param4=0.0)
        values.update(fields)
        self.c.send(name, **values)
        ack = self.wait(timeout, lambda f: f.name == "COMMAND_ACK" and f["command"] == command)
        return None if ack is None else ack["result"]


def read_truth(path):
    rows = []
    with open(path) as f:
        for r in csv.DictReader(f):
            rows.append({k: float(v) for k, v in r.items()})
    rows.sort(key=lambda r: r["boot_us"])
    return rows


def truth_at(rows, keys, boot_ms):
    i = bisect.bisect_left(keys, boot_ms * 1000.0)
    if i >= len(rows):
        return None
    return rows[i]


def main(argv):
    sim, state = argv[1], argv[2]
    port = free_port()
    os.makedirs(state, exist_ok=True)
    defaults = os.path.join(state, "defaults.parm")
    with open(defaults, "w") as f:
        # No transmitter: no radio failsafe; the arming checks would wait
        # for a calibrated board the simulator does not model.
        # No safety switch is pressed: outputs start enabled.
        # The filter's own convergence is judged elsewhere: no EKF failsafe.
        f.write("FS_THR_ENABLE 0\nFS_EKF_ACTION 0\nARMING_CHECK 0\nBRD_SAFETY_DEFLT 0\nWP_SPEED 2\n"
                # The steering-rate and speed controllers' PID_TUNING.
                "GCS_PID_MASK 3\n")
    truth_path = os.path.join(state, "truth.csv")
    args = [sim, "--speedup", str(SPEEDUP), "--state-dir", os.path.join(state, "s"), "--defaults",
            defaults, "--truth", truth_path, "--serial0", "tcp:%d" % port, "--serial1", "none",
            "--serial2", "none"]
    out = open(os.path.join(state, "sim.out"), "wb")
    proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT)
    target = None
    start = None
    results = {}
    try:
        c = connect(port, hk.Dialect(), timeout=30.0)
        rec = Recorder(c)
        # A 3D fix and an AHRS position.
        fix = rec.wait(120.0, lambda f: f.name == "GPS_RAW_INT" and f["fix_type"] >= 3)
        check("GPS_RAW_INT reports a 3D fix", fix is not None)
        pos = rec.wait(120.0, lambda f: f.name == "GLOBAL_POSITION_INT" and f["lat"] != 0)
        check("GLOBAL_POSITION_INT has a position", pos is not None)
        if pos is None:
            return 1
        # Let the estimate settle at rest.
        rec.run(20.0)
        pos = rec.wait(5.0, lambda f: f.name == "GLOBAL_POSITION_INT")
        start = (pos["lat"] / 1e7, pos["lon"] / 1e7)
        target = offset(start[0], start[1], 30.0, 20.0)
        # Disarmed in Manual: a reposition without the change-mode flag is
        # denied; with it the vehicle takes Guided and the point.
        there = dict(frame=0, current=0, autocontinue=0, x=int(round(target[0] * 1e7)),
                     y=int(round(target[1] * 1e7)), z=0.0)
        results["reposition no flag"] = rec.command("COMMAND_INT", 192, param1=0.0, param2=0.0,
                                                    **there)
        results["reposition"] = rec.command("COMMAND_INT", 192, param1=0.0, param2=1.0, **there)
        beat = rec.wait(5.0, lambda f: f.name == "HEARTBEAT" and f.sysid == 1)
        results["mode after reposition"] = None if beat is None else beat["custom_mode"]
        results["arm"] = rec.command("COMMAND_LONG", 400, param1=1.0, param2=21196.0, param5=0.0,
                                     param6=0.0, param7=0.0)
        t0 = rec.vehicle_ms()
        rec.run(45.0)
        results["t_there"] = (t0, rec.vehicle_ms())
        # In Guided: a position target back to the start.
        c.send("SET_POSITION_TARGET_GLOBAL_INT", time_boot_ms=0, target_system=1,
               target_component=1, coordinate_frame=6, type_mask=0xFF8,
               lat_int=int(round(start[0] * 1e7)), lon_int=int(round(start[1] * 1e7)), alt=0.0,
               vx=0.0, vy=0.0, vz=0.0, afx=0.0, afy=0.0, afz=0.0, yaw=0.0, yaw_rate=0.0)
        t1 = rec.vehicle_ms()
        rec.run(50.0)
        results["t_back"] = (t1, rec.vehicle_ms())
        # A local offset from where it stands: 15 m south, 10 m east.
        c.send("SET_POSITION_TARGET_LOCAL_NED", time_boot_ms=0, target_system=1,
               target_component=1, coordinate_frame=7, type_mask=0xFF8, x=-15.0, y=10.0, z=0.0,
               vx=0.0, vy=0.0, vz=0.0, afx=0.0, afy=0.0, afz=0.0, yaw=0.0, yaw_rate=0.0)
        t2 = rec.vehicle_ms()
        rec.run(40.0)
        results["t_local"] = (t2, rec.vehicle_ms())
        # An attitude target: heading west (yaw 270 deg) at half thrust,
        # renewed every vehicle second or so (heading targets time out).
        half = math.radians(270.0) / 2.0
        t3 = rec.vehicle_ms()
        while t3 is not None and rec.now_ms is not None and rec.now_ms < t3 + 20000:
            c.send("SET_ATTITUDE_TARGET", time_boot_ms=0, target_system=1, target_component=1,
                   type_mask=0x07, q=[math.cos(half), 0.0, 0.0, math.sin(half)],
                   body_roll_rate=0.0, body_pitch_rate=0.0, body_yaw_rate=0.0, thrust=0.5)
            rec.run(0.5)
        results["t_attitude"] = (t3, rec.vehicle_ms())
        # Formatting the card would destroy the running log: refused while
        # armed; disarmed it runs as a long command.
        results["format armed"] = rec.command("COMMAND_LONG", 526, param1=1.0, param2=1.0,
                                              param5=0.0, param6=0.0, param7=0.0)
        results["disarm"] = rec.command("COMMAND_LONG", 400, param1=0.0, param2=21196.0,
                                        param5=0.0, param6=0.0, param7=0.0)
        results["format"] = rec.command("COMMAND_LONG", 526, param1=1.0, param2=1.0, param5=0.0,
                                        param6=0.0, param7=0.0)
        # A second format while the first runs: refused. The first one's
        # progress reports (IN_PROGRESS about once a second) come until it
        # ends ACCEPTED.
        c.send("COMMAND_LONG", target_system=1, target_component=1, command=526, confirmation=0,
               param1=1.0, param2=1.0, param3=0.0, param4=0.0, param5=0.0, param6=0.0,
               param7=0.0)
        acks = []
        rec.wait(60.0, lambda f: f.name == "COMMAND_ACK" and f["command"] == 526
                 and (acks.append(f["result"]) or f["result"] in (0, 4)))
        results["format acks"] = acks
        # A little more truth beyond the last frame judged.
        rec.run(3.0)
        c.link.close()
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
        out.close()
    judge(rec, results, read_truth(truth_path), start, target)
    return 1 if failures else 0


def judge(rec, results, rows, start, target):
    keys = [r["boot_us"] for r in rows]
    fr = rec.frames
    check("DO_REPOSITION without the mode flag in Manual denied",
          results.get("reposition no flag") == 2, str(results.get("reposition no flag")))
    check("DO_REPOSITION with the mode flag accepted", results.get("reposition") == 0,
          str(results.get("reposition")))
    check("DO_REPOSITION switched to Guided", results.get("mode after reposition") == 15,
          str(results.get("mode after reposition")))
    check("armed", results.get("arm") == 0, str(results.get("arm")))
    t0, t0_end = results["t_there"]
    t1, t1_end = results["t_back"]
    for label, key, want in (("STORAGE_FORMAT armed TEMPORARILY_REJECTED", "format armed", 1),
                             ("disarm ACCEPTED", "disarm", 0),
                             ("STORAGE_FORMAT 1,1 IN_PROGRESS", "format", 5),
                             ):
        check(label, results.get(key) == want, str(results.get(key)))
    acks = results.get("format acks", [])
    check("STORAGE_FORMAT while busy TEMPORARILY_REJECTED once", acks.count(1) == 1, str(acks))
    check("STORAGE_FORMAT ends ACCEPTED after progress reports",
          acks[-1:] == [0] and all(a in (1, 5) for a in acks[:-1]), str(acks))
    t2, t2_end = results["t_local"]
    t3, t3_end = results["t_attitude"]
    # The local target: 15 m south and 10 m east of where the vehicle was
    # when it was sent (by the truth).
    at_send = truth_at(rows, keys, t2) if t2 is not None else None
    local = offset(at_send["lat_deg"], at_send["lon_deg"], -15.0, 10.0) if at_send else (0.0, 0.0)
    for name, t_end, point in (("DO_REPOSITION point", t0_end, target),
                               ("SET_POSITION_TARGET_GLOBAL_INT target", t1_end, start),
                               ("SET_POSITION_TARGET_LOCAL_NED offset", t2_end, local)):
        end = truth_at(rows, keys, t_end) if t_end is not None else None
        d = distance_m(end["lat_deg"], end["lon_deg"], point[0], point[1]) if end else float("nan")
        check(name + " reached (truth)", d < 2.5, "%.2f m from it" % d)

    # The attitude target's last 10 s: heading 270, half of WP_SPEED 2.
    late = [r for r in rows if t3 is not None and (t3 + 10000) * 1000 <= r["boot_us"] <= t3_end * 1000]
    yaw_err = max((abs(angle_diff_deg(r["yaw_deg"], 270.0)) for r in late), default=999.0)
    speeds = [math.hypot(r["vn_m_s"], r["ve_m_s"]) for r in late]
    check("SET_ATTITUDE_TARGET heading held (truth)", len(late) > 100 and yaw_err < 5.0,
          "worst %.1f deg off 270 over %d rows" % (yaw_err, len(late)))
    check("SET_ATTITUDE_TARGET speed = thrust x WP_SPEED (truth)",
          speeds and abs(sum(speeds) / len(speeds) - 1.0) < 0.15,
          "mean %.2f m/s" % (sum(speeds) / len(speeds) if speeds else -1))

    def compare(name, frames, err, limit, unit):
        worst, n = 0.0, 0
        for f in frames:
            t = truth_at(rows, keys, f["time_boot_ms"])
            if t is None:
                continue
            worst = max(worst, abs(err(f, t)))
            n += 1
        check(name, n >= 5 and worst <= limit, "worst %.3f %s over %d frames" % (worst, unit, n))

    moving = lambda f: t0 + 5000 <= f["time_boot_ms"] <= t0_end  # noqa: E731
    gpi = fr["GLOBAL_POSITION_INT"]
    compare("GLOBAL_POSITION_INT lat/lon (1e7 deg) vs truth", gpi,
            lambda f, t: distance_m(f["lat"] / 1e7, f["lon"] / 1e7, t["lat_deg"], t["lon_deg"]),
            2.0, "m")
    compare("GLOBAL_POSITION_INT vx (cm/s) vs truth north velocity", [f for f in gpi if moving(f)],
            lambda f, t: f["vx"] - t["vn_m_s"] * 100.0, 35.0, "cm/s")
    compare("GLOBAL_POSITION_INT vy (cm/s) vs truth east velocity", [f for f in gpi if moving(f)],
            lambda f, t: f["vy"] - t["ve_m_s"] * 100.0, 35.0, "cm/s")
    compare("GLOBAL_POSITION_INT hdg (cdeg) vs truth yaw", gpi,
            lambda f, t: angle_diff_deg(f["hdg"] / 100.0, t["yaw_deg"]), 5.0, "deg")
    ground = truth_at(rows, keys, gpi[0]["time_boot_ms"])["alt_m"] if gpi else 0.0
    compare("GLOBAL_POSITION_INT relative_alt (mm) vs truth", gpi,
            lambda f, t: f["relative_alt"] / 1000.0 - (t["alt_m"] - ground), 1.5, "m")
    att = fr["ATTITUDE"]
    compare("ATTITUDE yaw (rad) vs truth", att,
            lambda f, t: angle_diff_deg(math.degrees(f["yaw"]), t["yaw_deg"]), 5.0, "deg")
    compare("ATTITUDE roll (rad) vs truth", att,
            lambda f, t: math.degrees(f["roll"]) - t["roll_deg"], 2.0, "deg")
    compare("ATTITUDE pitch (rad) vs truth", att,
            lambda f, t: math.degrees(f["pitch"]) - t["pitch_deg"], 2.0, "deg")
    compare("ATTITUDE yawspeed (rad/s) vs truth", [f for f in att if moving(f)],
            lambda f, t: f["yawspeed"] - t["gz_rad_s"], 0.15, "rad/s")
    lpn = [f for f in fr["LOCAL_POSITION_NED"] if moving(f)]
    compare("LOCAL_POSITION_NED vx/vy (m/s) vs truth", lpn,
            lambda f, t: math.hypot(f["vx"] - t["vn_m_s"], f["vy"] - t["ve_m_s"]), 0.35, "m/s")
    if lpn:
        # x, y from the filter's origin: a constant offset from the truth's
        # north/east (another origin), whatever the vehicle does.
        first = truth_at(rows, keys, lpn[0]["time_boot_ms"])
        dn0, de0 = lpn[0]["x"] - first["pn_m"], lpn[0]["y"] - first["pe_m"]
        compare("LOCAL_POSITION_NED x/y (m) move with the truth", lpn,
                lambda f, t: math.hypot(f["x"] - t["pn_m"] - dn0, f["y"] - t["pe_m"] - de0), 2.0,
                "m")
    gps = [f for f in fr["GPS_RAW_INT"] if f["fix_type"] >= 3]
    for f in gps:
        f.fields["time_boot_ms"] = f["time_usec"] // 1000  # the fix's boot time
    compare("GPS_RAW_INT lat/lon (1e7 deg) vs truth", gps,
            lambda f, t: distance_m(f["lat"] / 1e7, f["lon"] / 1e7, t["lat_deg"], t["lon_deg"]),
            4.0, "m")
    compare("GPS_RAW_INT vel (cm/s) vs truth speed", [f for f in gps if moving(f)],
            lambda f, t: f["vel"] - math.hypot(t["vn_m_s"], t["ve_m_s"]) * 100.0, 40.0, "cm/s")
    compare("GPS_RAW_INT alt (mm) vs truth", gps, lambda f, t: f["alt"] / 1000.0 - t["alt_m"], 3.0,
            "m")
    hud = fr["VFR_HUD"]
    # VFR_HUD has no time: each is judged at the ATTITUDE sent before it
    # in the same bucket round would be; use the link's order instead:
    # its heading against the GLOBAL_POSITION_INT heading nearest in the
    # stream is not independent, so only the ranges and the speed's
    # agreement with the truth over the drive are checked.
    speeds = [f["groundspeed"] for f in hud]
    peak_truth = max(math.hypot(r["vn_m_s"], r["ve_m_s"]) for r in rows if t0 * 1000 <= r["boot_us"] <= t0_end * 1000)
    check("VFR_HUD groundspeed peaks with the truth", speeds and abs(max(speeds) - peak_truth) < 0.4,
          "%.2f m/s, truth %.2f" % (max(speeds) if speeds else -1, peak_truth))
    check("VFR_HUD heading in whole degrees 0..359", hud and all(0 <= f["heading"] <= 359 for f in hud))
    ekf = fr["EKF_STATUS_REPORT"]
    # Only EKF_STATUS_FLAGS values (bits 0-10 and 15); uninitialised (1024)
    # never together with a solution bit.
    sound = [f for f in ekf if f["flags"] & ~0x87FF == 0 and not (f["flags"] & 1024 and f["flags"] & 0x1F)]
    check("EKF_STATUS_REPORT streamed with sound flags", len(ekf) >= 5 and len(sound) == len(ekf),
          "%d of %d, flags %s" % (len(sound), len(ekf), sorted(set(f["flags"] for f in ekf))))
    mc = fr["MISSION_CURRENT"]
    check("MISSION_CURRENT without a mission", len(mc) >= 5 and all(
        f["seq"] == 0 and f["mission_state"] == 1 for f in mc), str([(f["seq"], f["mission_state"]) for f in mc[:3]]))
    nav = fr["NAV_CONTROLLER_OUTPUT"]
    check("NAV_CONTROLLER_OUTPUT in Guided", len(nav) >= 5, "%d frames" % len(nav))
    if nav:
        d0 = distance_m(start[0], start[1], target[0], target[1])
        check("NAV_CONTROLLER_OUTPUT wp_dist starts near the leg length",
              abs(nav[0]["wp_dist"] - d0) <= 3, "%d m of %.1f" % (nav[0]["wp_dist"], d0))
        bearing = math.degrees(math.atan2(20.0, 30.0))
        check("NAV_CONTROLLER_OUTPUT target_bearing toward the target",
              abs(angle_diff_deg(nav[0]["target_bearing"], bearing)) <= 5,
              "%d deg, expected %.1f" % (nav[0]["target_bearing"], bearing))
    # Driving forward to the first point: forward throttle (chan3 of
    # RC_CHANNELS_SCALED, 1/10000 of full) above the rest state.
    scaled = [f for f in fr["RC_CHANNELS_SCALED"] if t0 + 5000 <= f["time_boot_ms"] <= t0 + 15000]
    check("RC_CHANNELS_SCALED shows forward throttle while driving",
          len(scaled) >= 5 and all(0 < f["chan3_scaled"] <= 10000 for f in scaled),
          str([f["chan3_scaled"] for f in scaled][:8]))
    # PID_TUNING of GCS_PID_MASK 3: steering rate (axis 5) and speed (4);
    # in the middle of the first leg the speed controller achieves about
    # WP_SPEED, as the truth shows.
    pid = fr["PID_TUNING"]
    check("PID_TUNING only for the masked axes", pid and set(f["axis"] for f in pid) == {4, 5},
          str(sorted(set(f["axis"] for f in pid))))
    mid = [f for f in pid if f["axis"] == 4 and f.rx_ms is not None and t0 + 8000 <= f.rx_ms <= t0 + 12000]
    truth_mid = [math.hypot(r["vn_m_s"], r["ve_m_s"]) for r in rows if (t0 + 8000) * 1000 <= r["boot_us"] <= (t0 + 12000) * 1000]
    if mid and truth_mid:
        achieved = sum(f["achieved"] for f in mid) / len(mid)
        truth_v = sum(truth_mid) / len(truth_mid)
        check("PID_TUNING speed achieved vs truth", abs(achieved - truth_v) < 0.2,
              "%.2f m/s, truth %.2f" % (achieved, truth_v))
    else:
        check("PID_TUNING speed achieved vs truth", False, "no frames in the window")
    ptg = fr["POSITION_TARGET_GLOBAL_INT"]
    there = (int(round(target[0] * 1e7)), int(round(target[1] * 1e7)))
    back = (int(round(start[0] * 1e7)), int(round(start[1] * 1e7)))
    seen = []
    for f in ptg:
        if not seen or seen[-1] != (f["lat_int"], f["lon_int"]):
            seen.append((f["lat_int"], f["lon_int"]))
    check("POSITION_TARGET_GLOBAL_INT carries the global targets in order",
          seen[:2] == [there, back], "%s, want %s then %s" % (seen[:2], there, back))
    # The local offset became a location about where the truth puts it.
    third = seen[2] if len(seen) > 2 else (0, 0)
    d = distance_m(third[0] / 1e7, third[1] / 1e7, local[0], local[1])
    check("POSITION_TARGET_GLOBAL_INT carries the local offset's location", d < 2.0,
          "%.2f m from the truth's offset" % d)
    # Custom mode (1) and guided (8); armed adds 128. STICK_MIXING is 0.
    modes = sorted(set(f["base_mode"] for f in fr["HEARTBEAT"] if f["custom_mode"] == 15))
    check("HEARTBEAT in Guided: base mode 9 disarmed, 137 armed", modes == [9, 137], str(modes))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
