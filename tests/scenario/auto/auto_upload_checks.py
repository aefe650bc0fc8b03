#!/usr/bin/env python3
"""Auto mode in halvark-sim driving a mission uploaded from a file by the
independent client, judged against the simulator's ground truth.

  auto_upload_checks.py HALVARK_SIM STATE_DIR

Starts the simulator paced (--speedup 10) with --truth, serial 0 for the
watching station and serial 1 for tools/hk_mavlink.py, which uploads a
waypoint file (home and three waypoints, 30 m legs: north, east, south)
and then "@MISSION/rally.dat" by file transfer. The servo camera's
CAMERA_INFORMATION, CAMERA_SETTINGS and CAMERA_CAPTURE_STATUS are asked
for with REQUEST_MESSAGE. The rover is armed and
put in AUTO by command, four times over the same mission:

  lap 1  MIS_RESTART 0, MIS_DONE_BEHAVE 0: left for Hold after waypoint
         1 and back, it resumes at waypoint 2; at the end it stands still
         in AUTO.
  lap 2  MIS_RESTART 1, MIS_DONE_BEHAVE 1: left after waypoint 1, it
         drives to waypoint 1 again; at the end it holds the last point.
  lap 3  MIS_DONE_BEHAVE 2: at the end the mode is Acro (reason 8);
         the same file with waypoint 3's altitude changed is uploaded
         after waypoint 1: "Auto mission changed, restarted command".
  lap 4  MIS_DONE_BEHAVE 3: at the end the mode is Manual (reason 8).

Then a second file with do and condition commands is uploaded and
driven once: 1 WP 30 m north; 2 WP 30 m north and east, hold 3 s; 3
DO_CHANGE_SPEED 3 m/s; 4 CONDITION_DISTANCE 10 m; 5 DO_DIGICAM_CONTROL
shoot; 6 WP 30 m east; 7 DO_JUMP to 1 once; 8 WP at home. Checked: one
"Mission: n name" per started command in the order the sequencer starts
them, "Mission: 7 Jump 1/1", two laps of reach texts and then #8, the
hold of 3.0-3.3 s stopped (the log's text times, the truth), the leg to
6 at 3 +- 0.3 m/s, one camera shot (CAM record) a lap 10 +- 1.5 m before
waypoint 6, "Mission Complete" at severity 5, a log that passes
--check with the CMD records.

Each lap: the texts "Reached waypoint #1".."#3" and "Mission Complete",
MISSION_ITEM_REACHED 1-3, MISSION_CURRENT advancing, and the truth
position within 3 m (WP_RADIUS 2 m plus 1 m) of each waypoint when it is
reported reached. The modes come from the heartbeats and from the log's
MODE records (read with tools/hk_logreader.py from the card image).
Waypoint positions come from flat-earth geometry in double precision
here, never from the firmware. Prints one "PASS name" or "FAIL name"
line per check; exit status 1 when any failed.
"""

import bisect
import csv
import math
import os
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "..", "..", "tools")
sys.path.insert(0, TOOLS)
import hk_mavlink as hk  # noqa: E402,I100
import hk_mission  # noqa: E402,I100
sys.path.insert(0, os.path.join(HERE, ".."))
import sim_link  # noqa: E402
from sim_link import check, connect, failures, free_port  # noqa: E402

SPEEDUP = 10
EARTH_RADIUS_M = 6378137.0
LEG_M = 30.0
# (north, east) of each waypoint from home, m.
WAYPOINTS_NE = [(LEG_M, 0.0), (LEG_M, LEG_M), (0.0, LEG_M)]
REACH_LIMIT_M = 3.0
# Copter-style custom modes of this rover.
MANUAL, ACRO, HOLD, AUTO = 0, 1, 4, 10
MODE_REASON_MISSION_END = 8
PARAM_TYPE_INT8 = 2
DEFAULTS = ("FS_THR_ENABLE 0\nFS_EKF_ACTION 0\nARMING_CHECK 0\nBRD_SAFETY_DEFLT 0\n"
            "WP_RADIUS 2\nWP_SPEED 2\nLOG_DISARMED 1\n"
            # A servo-triggered camera, for its status messages.
            "CAM1_TYPE 1\nSERVO6_FUNCTION 10\n")


def offset(lat_deg, lon_deg, north_m, east_m):
    dlat = math.degrees(north_m / EARTH_RADIUS_M)
    dlon = math.degrees(east_m / (EARTH_RADIUS_M * math.cos(math.radians(lat_deg))))
    return lat_deg + dlat, lon_deg + dlon


def angle_diff_deg(a, b):
    return (a - b + 180.0) % 360.0 - 180.0


def distance_m(lat1, lon1, lat2, lon2):
    n = math.radians(lat2 - lat1) * EARTH_RADIUS_M
    e = math.radians(lon2 - lon1) * EARTH_RADIUS_M * math.cos(math.radians((lat1 + lat2) / 2))
    return math.hypot(n, e)


class Station:
    """The watching station: keeps the texts, reached items, current items
    and heartbeat modes with the vehicle time (ms) they arrived at."""

    def __init__(self, client):
        self.c = client
        self.now_ms = None
        self.texts = []     # (ms, text)
        self.severity = {}  # text -> severity of its last arrival
        self.reached = []   # (ms, seq)
        self.current = []   # (ms, seq), only changes
        self.modes = []     # (ms, custom_mode), only changes
        self.base_modes = {}  # custom_mode -> the base_mode words heard with it
        self._texts = hk.StatusTexts()

    def keep(self, f):
        if f is None or f.sysid != self.c.target_system:
            return f
        if f.name in ("ATTITUDE", "GLOBAL_POSITION_INT"):
            self.now_ms = f["time_boot_ms"]
        elif f.name == "STATUSTEXT":
            text = self._texts.add(f)
            if text:
                self.texts.append((self.now_ms, text))
                self.severity[text] = f["severity"]
        elif f.name == "MISSION_ITEM_REACHED":
            self.reached.append((self.now_ms, f["seq"]))
        elif f.name == "MISSION_CURRENT":
            if not self.current or self.current[-1][1] != f["seq"]:
                self.current.append((self.now_ms, f["seq"]))
        elif f.name == "HEARTBEAT" and f.compid == self.c.target_component:
            if not self.modes or self.modes[-1][1] != f["custom_mode"]:
                self.modes.append((self.now_ms, f["custom_mode"]))
            self.base_modes.setdefault(f["custom_mode"], set()).add(f["base_mode"])
        return f

    def wait(self, timeout, match):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            f = self.keep(self.c.recv(max(deadline - time.monotonic(), 0.01)))
            if f is not None and match(f):
                return f
        return None

    def run(self, vehicle_s):
        """Keeps frames until vehicle_s of vehicle time passed."""
        if self.now_ms is None:
            self.wait(10.0, lambda f: f.name in ("ATTITUDE", "GLOBAL_POSITION_INT"))
        if self.now_ms is None:
            return
        until = self.now_ms + int(vehicle_s * 1000)
        self.wait(vehicle_s * 5.0 + 30.0, lambda f: self.now_ms is not None and self.now_ms >= until)

    def run_until_text(self, text, vehicle_s, after_ms):
        """Keeps frames until text arrived after after_ms or vehicle_s
        passed; the vehicle time of the text, or None."""
        until = (self.now_ms or 0) + int(vehicle_s * 1000)
        found = []

        def done(_f):
            hits = [ms for ms, t in self.texts if t == text and ms is not None and ms > after_ms]
            if hits:
                found.append(hits[0])
                return True
            return self.now_ms is not None and self.now_ms >= until

        self.wait(vehicle_s * 5.0 + 30.0, done)
        return found[0] if found else None

    def command(self, command, *params):
        values = dict(target_system=self.c.target_system, target_component=self.c.target_component,
                      command=command, confirmation=0)
        p = (list(params) + [0.0] * 7)[:7]
        for i, v in enumerate(p):
            values["param%d" % (i + 1)] = float(v)
        self.c.send("COMMAND_LONG", **values)
        ack = self.wait(10.0, lambda f: f.name == "COMMAND_ACK" and f["command"] == command)
        return None if ack is None else ack["result"]

    def set_mode(self, mode):
        return self.command(176, 1, mode)

    def set_param(self, name, value):
        self.c.send("PARAM_SET", target_system=self.c.target_system,
                    target_component=self.c.target_component, param_id=name,
                    param_value=float(value), param_type=PARAM_TYPE_INT8)
        echo = self.wait(10.0, lambda f: f.name == "PARAM_VALUE" and f["param_id"] == name)
        return echo is not None and echo["param_value"] == float(value)

    def home(self):
        """Item 0 of the mission: the vehicle's home (lat, lon in degrees)."""
        for _ in range(60):
            self.c.send("MISSION_REQUEST_INT", target_system=self.c.target_system,
                        target_component=self.c.target_component, seq=0, mission_type=0)
            f = self.wait(2.0, lambda f: f.name == "MISSION_ITEM_INT" and f["seq"] == 0)
            if f is not None and f["x"] != 0:
                return f["x"] / 1e7, f["y"] / 1e7
        return None


def mission_file(home, waypoints, last_alt_m=0):
    lines = [hk_mission.TEXT_HEADER,
             "\t".join(["0", "1", "0", "16", "0", "0", "0", "0", "%.7f" % home[0],
                        "%.7f" % home[1], "0", "1"])]
    for i, (lat, lon) in enumerate(waypoints, start=1):
        alt = str(last_alt_m) if i == len(waypoints) else "0"
        lines.append("\t".join([str(i), "0", "3", "16", "0", "0", "0", "0", "%.7f" % lat,
                                "%.7f" % lon, alt, "1"]))
    return "\n".join(lines) + "\n"


def full_mission_file(home):
    """Waypoints with the do and condition commands between them:
    1 WP 30 m north; 2 WP 30 m north and 30 m east, hold 3 s;
    3 DO_CHANGE_SPEED 3 m/s; 4 CONDITION_DISTANCE 10 m; 5
    DO_DIGICAM_CONTROL shoot; 6 WP 30 m east; 7 DO_JUMP to 1 once; 8 WP
    at home. Do items carry their parameters in the mission frame (2)."""
    def wp(i, north, east, hold_s=0):
        lat, lon = offset(home[0], home[1], north, east)
        return [str(i), "0", "3", "16", str(hold_s), "0", "0", "0", "%.7f" % lat, "%.7f" % lon,
                "0", "1"]

    def do(i, cmd, p1=0, p2=0, p3=0, p4=0, x=0, y=0):
        return [str(i), "0", "2", str(cmd), str(p1), str(p2), str(p3), str(p4), str(x), str(y),
                "0", "1"]

    rows = [["0", "1", "0", "16", "0", "0", "0", "0", "%.7f" % home[0], "%.7f" % home[1], "0",
             "1"],
            wp(1, LEG_M, 0.0), wp(2, LEG_M, LEG_M, 3),
            do(3, 178, 1, 3, -1),     # ground speed 3 m/s, throttle unchanged
            do(4, 114, 10),           # within 10 m of the next waypoint
            do(5, 203, 0, 0, 0, 0, 1),  # shoot (field 5)
            wp(6, 0.0, LEG_M),
            do(7, 177, 1, 1),         # to item 1, once
            wp(8, 0.0, 0.0)]
    return "\n".join([hk_mission.TEXT_HEADER] + ["\t".join(r) for r in rows]) + "\n"


def rally_file(home):
    lines = [hk_mission.TEXT_HEADER]
    for i in range(3):
        lat, lon = offset(home[0], home[1], -20.0 * (i + 1), 10.0)
        lines.append("\t".join([str(i), "0", "3", "5100", "0", "0", "0", "0", "%.7f" % lat,
                                "%.7f" % lon, str(15 + i), "1"]))
    return "\n".join(lines) + "\n"


def client_tool(port, *args):
    cmd = [sys.executable, os.path.join(TOOLS, "hk_mavlink.py"), "--timeout", "10",
           "tcp:127.0.0.1:%d" % port] + list(args)
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=180)
    return p.returncode, p.stdout.decode("utf-8", "replace")


def read_truth(path):
    rows = []
    with open(path) as f:
        for r in csv.DictReader(f):
            rows.append({k: float(v) for k, v in r.items()})
    rows.sort(key=lambda r: r["boot_us"])
    return rows


def check_camera_messages(st):
    """The camera's status messages, each asked for with REQUEST_MESSAGE."""
    want = {
        259: ("CAMERA_INFORMATION", lambda f: f["flags"] == 2 and math.isnan(f["focal_length"])),
        260: ("CAMERA_SETTINGS", lambda f: f["mode_id"] == 0 and math.isnan(f["zoomLevel"])),
        262: ("CAMERA_CAPTURE_STATUS",
              lambda f: f["image_status"] == 0 and f["image_count"] == 0
              and math.isnan(f["available_capacity"])),
    }
    for msgid, (name, ok) in want.items():
        result = st.command(512, msgid)
        f = st.wait(5.0, lambda f, n=name: f.name == n)
        check("REQUEST_MESSAGE %d is ACCEPTED and %s comes" % (msgid, name),
              result == 0 and f is not None, "result %s" % result)
        check("%s describes an image-only camera at rest" % name, f is not None and ok(f),
              repr(f))
    # DIGICAM_CONTROL with its shot field takes a picture; the picture's
    # CAMERA_FEEDBACK comes on the link unasked, image index 1.
    st.c.send("DIGICAM_CONTROL", target_system=st.c.target_system,
              target_component=st.c.target_component, session=0, zoom_pos=0, zoom_step=0,
              focus_lock=0, shot=1, command_id=0, extra_param=0, extra_value=0.0)
    f = st.wait(5.0, lambda f: f.name == "CAMERA_FEEDBACK")
    check("DIGICAM_CONTROL's shot brings CAMERA_FEEDBACK with image index 1",
          f is not None and f["img_idx"] == 1 and f["cam_idx"] == 0 and f["lat"] != 0, repr(f))


def drive_lap(st, lap, restart, done_behave, interrupt, edit=None):
    """One lap: parameters, AUTO, optionally Hold after waypoint 1 and
    back, or edit (port, file) uploaded after waypoint 1 while the station
    keeps watching; returns the lap's record (start and end vehicle ms)."""
    ok = st.set_param("MIS_RESTART", restart) and st.set_param("MIS_DONE_BEHAVE", done_behave)
    check("lap %d: MIS_RESTART %d and MIS_DONE_BEHAVE %d set" % (lap, restart, done_behave), ok)
    # From Hold, so that Auto is entered afresh even when the last lap
    # ended in it.
    check("lap %d: Hold accepted before AUTO" % lap, st.set_mode(HOLD) == 0)
    st.run(2.0)
    t0 = st.now_ms
    result = st.set_mode(AUTO)
    for _ in range(10):
        # The estimate may still be settling ("Flight mode change failed").
        if result == 0:
            break
        st.run(2.0)
        t0 = st.now_ms
        result = st.set_mode(AUTO)
    check("lap %d: AUTO accepted" % lap, result == 0, str(result))
    t_hold = None
    if interrupt:
        t1 = st.run_until_text("Reached waypoint #1", 90.0, t0)
        st.run(3.0)
        t_hold = st.now_ms
        check("lap %d: Hold accepted" % lap, st.set_mode(HOLD) == 0)
        st.run(3.0)
        check("lap %d: AUTO accepted again" % lap, st.set_mode(AUTO) == 0)
        if t1 is None:
            check("lap %d: waypoint 1 reached before the interruption" % lap, False)
    t_edit = None
    if edit is not None:
        st.run_until_text("Reached waypoint #1", 90.0, t0)
        t_edit = st.now_ms
        result = {}
        worker = threading.Thread(
            target=lambda: result.update(rc=client_tool(edit[0], "mission", "upload", edit[1])))
        worker.start()
        while worker.is_alive():
            st.wait(0.2, lambda f: False)
        worker.join()
        rc, out = result.get("rc", (1, "no result"))
        check("lap %d: the edited mission is uploaded while driving" % lap,
              rc == 0 and "ACCEPTED" in out, out)
    t_end = st.run_until_text("Mission Complete", 180.0, t0)
    check('lap %d: "Mission Complete"' % lap, t_end is not None)
    st.run(8.0)
    mode_end = st.modes[-1][1] if st.modes else None
    return {"mode_end": mode_end, "t_edit": t_edit, "lap": lap, "t0": t0, "t_hold": t_hold, "t_end": t_end, "done": done_behave,
            "restart": restart, "t_after": st.now_ms}


def texts_between(st, t0, t1):
    return [t for ms, t in st.texts if ms is not None and t0 <= ms <= t1]


def judge_lap(st, rows, keys, waypoints, lap):
    n, t0, t_end = lap["lap"], lap["t0"], lap["t_end"] or lap["t_after"]
    texts = texts_between(st, t0, t_end)
    reached_texts = [t for t in texts if t.startswith("Reached waypoint #")]
    if lap["t_hold"] is None:
        want = ["Reached waypoint #1", "Reached waypoint #2", "Reached waypoint #3"]
    elif lap["restart"] == 0:
        want = ["Reached waypoint #1", "Reached waypoint #2", "Reached waypoint #3"]
    else:
        want = ["Reached waypoint #1", "Reached waypoint #1", "Reached waypoint #2",
                "Reached waypoint #3"]
    how = {0: "resumed at waypoint 2", 1: "restarted at waypoint 1"}[lap["restart"]]
    check("lap %d: reach texts in order (%s)" % (n, how if lap["t_hold"] else "plain"),
          reached_texts == want, str(reached_texts))
    check("lap %d: \"Mission Complete\" once" % n, texts.count("Mission Complete") == 1, str(texts))
    if lap["t_edit"] is not None:
        changed = "Auto mission changed, restarted command"
        check('lap %d: editing the items ahead gives "%s" at severity 2' % (n, changed),
              texts.count(changed) == 1 and st.severity.get(changed) == 2, str(texts))
    reached = [seq for ms, seq in st.reached if t0 <= ms <= t_end]
    check("lap %d: MISSION_ITEM_REACHED 1..3" % n,
          sorted(set(reached)) == [1, 2, 3] and reached[-1] == 3, str(reached))
    current = [seq for ms, seq in st.current if t0 <= ms <= t_end]
    steps = [b - a for a, b in zip(current, current[1:])]
    if lap["restart"] == 1 and lap["t_hold"] is not None:
        ok = current[-3:] == [1, 2, 3] and 1 in current
    else:
        ok = len(current) >= 3 and current[-3:] == [1, 2, 3] and all(s > 0 for s in steps)
    check("lap %d: MISSION_CURRENT advances 1, 2, 3" % n, ok, str(current))
    # The truth where the vehicle said it reached each waypoint.
    for ms, t in [(ms, t) for ms, t in st.texts if ms is not None and t0 <= ms <= t_end]:
        if not t.startswith("Reached waypoint #"):
            continue
        i = int(t.split("#")[1].split(".")[0]) - 1
        k = bisect.bisect_left(keys, ms * 1000.0)
        # The closest truth in the seconds around the text (it arrives a
        # few frames late; the rover turns early towards the next leg).
        window = rows[max(0, k - 300):k + 300]
        d = min((distance_m(r["lat_deg"], r["lon_deg"], *waypoints[i]) for r in window),
                default=float("nan"))
        check("lap %d: truth within 3 m of waypoint %d when reached" % (n, i + 1),
              d < REACH_LIMIT_M, "%.2f m" % d)


def log_records(state, names):
    """The named records of the boot's log as {name: [row dicts]}, and
    whether the log passes hk_logreader.py --check; None without mtools
    or without the log."""
    logs = sim_link.card_log(os.path.join(state, "s"))
    dest = os.path.join(state, "s", "log1.bin")
    if logs is None or not os.path.exists(dest):
        return None, False
    rc = subprocess.run([sys.executable, os.path.join(TOOLS, "hk_logreader.py"), "--check", dest],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    return {n: logs.get(n, []) for n in names}, rc == 0


def speed_at(rows, keys, us):
    r = rows[min(bisect.bisect_left(keys, us), len(rows) - 1)]
    return math.hypot(r["vn_m_s"], r["ve_m_s"])


def judge_full_mission(st, rows, keys, home, run, state):
    """The mission with do commands: texts, the hold, the speed, the
    camera shot, the jump and the end."""
    if run is None:
        return
    t0, t_end = run["t0"], run["t_end"] or run["t_after"]
    texts = texts_between(st, t0, t_end)
    started = [t for t in texts if t.startswith("Mission: ") and " Jump " not in t]
    lap_cmds = ["Mission: 1 WP", "Mission: 2 WP", "Mission: 3 ChangeSpeed", "Mission: 6 WP",
                "Mission: 4 CondDist", "Mission: 5 DigiCamCtrl"]
    # A nav command's scan starts the first do command it passes, then
    # the nav command; the do commands after it start one by one.
    check('full: one "Mission: n name" per started command, two laps, then 8',
          started == lap_cmds + lap_cmds + ["Mission: 8 WP"], str(started))
    jumps = [t for t in texts if " Jump " in t]
    check('full: "Mission: 7 Jump 1/1" once', jumps == ["Mission: 7 Jump 1/1"], str(jumps))
    check("full: \"Mission: 1 WP\" at severity 6", st.severity.get("Mission: 1 WP") == 6,
          str(st.severity.get("Mission: 1 WP")))
    reached = [t for t in texts if t.startswith("Reached waypoint #")]
    lap = ["Reached waypoint #1", "Reached waypoint #2. Loiter for 3 seconds",
           "Reached waypoint #6"]
    check("full: two laps of reach texts, then #8", reached == lap + lap + ["Reached waypoint #8"],
          str(reached))
    check("full: \"speed: 3.0 m/s\"", "speed: 3.0 m/s" in texts, str(texts))
    check('full: "Mission Complete" at severity 5', run["t_end"] is not None
          and st.severity.get("Mission Complete") == 5)
    targets = {"#1": (LEG_M, 0.0), "#2": (LEG_M, LEG_M), "#6": (0.0, LEG_M), "#8": (0.0, 0.0)}
    for ms, t in [(ms, t) for ms, t in st.texts if ms is not None and t0 <= ms <= t_end]:
        if not t.startswith("Reached waypoint #"):
            continue
        key = t.split(" ")[2].rstrip(".")
        point = offset(home[0], home[1], *targets[key])
        k = bisect.bisect_left(keys, ms * 1000.0)
        d = min(distance_m(r["lat_deg"], r["lon_deg"], *point) for r in rows[max(0, k - 300):k + 300])
        check("full: truth within 3 m of waypoint %s when reached" % key, d < REACH_LIMIT_M,
              "%.2f m" % d)
    logged, check_ok = log_records(state, ["MSG", "CAM", "CMD"])
    if logged is None:
        check("full: the log is readable", False)
        return
    check("full: the log passes --check", check_ok)
    # The hold: from the reach text to the next command's start (the
    # log's times), stopped meanwhile and moving off after it (the truth).
    msgs = [(r["TimeUS"], r["Message"]) for r in logged["MSG"] if r["TimeUS"] / 1000 >= t0]
    holds = [t for t, m in msgs if m == "Reached waypoint #2. Loiter for 3 seconds"]
    for n, t_us in enumerate(holds):
        t_next = next((t for t, m in msgs if t > t_us and m == "Mission: 3 ChangeSpeed"), None)
        held_s = (t_next - t_us) / 1e6 if t_next is not None else -1.0
        # The reach time is kept in whole ms and the two texts are logged
        # within their loops: one 20 ms loop of slack below 3 s.
        check("full: lap %d holds 3.0-3.3 s at waypoint 2" % (n + 1),
              2.98 <= held_s <= 3.3, "%.4f s" % held_s)
        if t_next is None:
            continue
        # Reached up to WP_RADIUS before the point, the rover brakes from
        # the leg's 2 m/s and then creeps onto the point (up to 0.18 m/s
        # seen a second after the reach): the hold is kept when from 1 s on
        # it never drives (under 0.25 m/s, an eighth of the leg's speed)
        # and never leaves the point by more than the radius and the
        # estimate's error.
        window = [r for r in rows if t_us + 1000000 <= r["boot_us"] <= t_next]
        fastest = max((math.hypot(r["vn_m_s"], r["ve_m_s"]) for r in window), default=99.0)
        check("full: lap %d does not drive from 1 s after the reach to the hold's end" % (n + 1),
              fastest < 0.25, "%.3f m/s" % fastest)
        wp2 = offset(home[0], home[1], *targets["#2"])
        hold = [r for r in rows if t_us <= r["boot_us"] <= t_next]
        farthest = max((distance_m(r["lat_deg"], r["lon_deg"], *wp2) for r in hold), default=99.0)
        check("full: lap %d within 3 m of waypoint 2 through the hold" % (n + 1), farthest < 3.0,
              "%.2f m" % farthest)
        # Off to the south: it turns to the leg and drives.
        after = [r for r in rows if t_next <= r["boot_us"] <= t_next + 2000000]
        turned = max((abs(angle_diff_deg(r["yaw_deg"], after[0]["yaw_deg"])) for r in after),
                     default=0.0)
        moving = max((math.hypot(r["vn_m_s"], r["ve_m_s"]) for r in after), default=0.0)
        check("full: lap %d turning and moving off within 2 s of the hold's end" % (n + 1),
              turned > 10.0 and moving > 0.3, "turned %.1f deg, %.2f m/s" % (turned, moving))
    # The leg to waypoint 6 at 3 m/s: its middle, away from the turn and
    # the start from rest.
    p6 = offset(home[0], home[1], 0.0, LEG_M)
    def north_east(r):
        n = math.radians(r["lat_deg"] - home[0]) * EARTH_RADIUS_M
        e = math.radians(r["lon_deg"] - home[1]) * EARTH_RADIUS_M * math.cos(math.radians(home[0]))
        return n, e

    middle = []
    for r in rows:
        if not t0 * 1000 <= r["boot_us"] <= t_end * 1000:
            continue
        n, e = north_east(r)
        if abs(e - LEG_M) < 2.0 and 12.0 < n < 22.0 and r["vn_m_s"] < 0.0:
            middle.append(math.hypot(r["vn_m_s"], r["ve_m_s"]))
    mean = sum(middle) / len(middle) if middle else -1.0
    check("full: the leg to waypoint 6 at 3 +- 0.3 m/s", middle and abs(mean - 3.0) <= 0.3,
          "mean %.2f m/s over %d rows" % (mean, len(middle)))
    # One shot a lap, 10 +- 1.5 m before waypoint 6 (the truth at the CAM
    # record's time).
    shots = [r for r in logged["CAM"] if r["TimeUS"] / 1000 >= t0]
    dists = []
    for r in shots:
        k = min(bisect.bisect_left(keys, r["TimeUS"]), len(rows) - 1)
        dists.append(distance_m(rows[k]["lat_deg"], rows[k]["lon_deg"], *p6))
    check("full: a camera shot each lap 10 +- 1.5 m before waypoint 6",
          len(dists) == 2 and all(abs(d - 10.0) <= 1.5 for d in dists), str(dists))
    cmds = [r for r in logged["CMD"]]
    check("full: CMD records for the items and the started commands", len(cmds) >= 9 + 15,
          "%d CMD records" % len(cmds))


def judge_end(st, rows, keys, waypoints, lap, modes_log):
    n, t_end = lap["lap"], lap["t_end"]
    if t_end is None:
        return
    after = [r for r in rows if (t_end + 5000) * 1000 <= r["boot_us"] <= lap["t_after"] * 1000]
    speed = max((math.hypot(r["vn_m_s"], r["ve_m_s"]) for r in after), default=99.0)
    far = max((distance_m(r["lat_deg"], r["lon_deg"], *waypoints[-1]) for r in after), default=99.0)
    mode_now = lap["mode_end"]
    logged = [(m, rsn) for ms, m, rsn in (modes_log or []) if t_end - 100 <= ms <= lap["t_after"]]
    done = lap["done"]
    if done in (0, 1):
        what = "stops" if done == 0 else "holds the last point"
        check("lap %d: MIS_DONE_BEHAVE %d %s in AUTO" % (n, done, what),
              mode_now == AUTO and speed < 0.1 and far < REACH_LIMIT_M,
              "mode %s, %.2f m/s, %.2f m from waypoint 3" % (mode_now, speed, far))
        check("lap %d: no mode change at the end" % n, logged == [], str(logged))
    else:
        want = ACRO if done == 2 else MANUAL
        check("lap %d: MIS_DONE_BEHAVE %d gives mode %d" % (n, done, want), mode_now == want,
              str(mode_now))
        check("lap %d: MODE record %d with reason 8" % (n, want),
              modes_log is not None and (want, MODE_REASON_MISSION_END) in logged, str(logged))


def check_rally_file(port, home, state):
    """rally.dat written by file transfer, read back as items and as the file."""
    text = rally_file(home)
    txt = os.path.join(state, "rally.txt")
    dat = os.path.join(state, "rally.dat")
    back = os.path.join(state, "rally_back.dat")
    with open(txt, "w") as f:
        f.write(text)
    data = hk_mission.encode(hk_mission.parse_text(text), hk_mission.TYPES["rally"])
    with open(dat, "wb") as f:
        f.write(data)
    rc, out = client_tool(port, "ftp", "put", dat, "@MISSION/rally.dat")
    check("rally.dat of three points written by file transfer", rc == 0, out)
    rc, out = client_tool(port, "mission", "download", os.path.join(state, "rally_dl.txt"),
                          "--type", "rally")
    got = open(os.path.join(state, "rally_dl.txt")).read() if rc == 0 else out
    check("and the rally list holds them", got == text, repr(got))
    rc, out = client_tool(port, "ftp", "get", "@MISSION/rally.dat", back)
    got = open(back, "rb").read() if rc == 0 else b""
    check("rally.dat reads back byte for byte", got == data, out)
    # A file whose count says four but carries three is refused whole.
    bad = bytearray(data)
    struct.pack_into("<H", bad, 8, 4)
    with open(dat, "wb") as f:
        f.write(bytes(bad))
    client_tool(port, "ftp", "put", dat, "@MISSION/rally.dat")
    rc, out = client_tool(port, "ftp", "get", "@MISSION/rally.dat", back)
    got = open(back, "rb").read() if rc == 0 else b""
    check("a rally.dat with a wrong count leaves the stored points as they were",
          got == data, out)


def main(argv):
    sim, state = argv[1], argv[2]
    os.makedirs(state, exist_ok=True)
    defaults = os.path.join(state, "defaults.parm")
    with open(defaults, "w") as f:
        f.write(DEFAULTS)
    truth_path = os.path.join(state, "truth.csv")
    ports = [free_port(), free_port()]
    args = [sim, "--speedup", str(SPEEDUP), "--state-dir", os.path.join(state, "s"),
            "--defaults", defaults, "--truth", truth_path, "--serial0", "tcp:%d" % ports[0],
            "--serial1", "tcp:%d" % ports[1], "--serial2", "none"]
    out = open(os.path.join(state, "sim.out"), "wb")
    proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT)
    laps = []
    full = None
    home = None
    waypoints = None
    st = None
    try:
        c = connect(ports[0], hk.Dialect(), timeout=60.0)
        st = Station(c)
        pos = st.wait(120.0, lambda f: f.name == "GLOBAL_POSITION_INT" and f["lat"] != 0)
        check("a position", pos is not None)
        if pos is None:
            return 1
        # Auto needs the estimate's position: the filter says when it uses
        # the GPS.
        st.wait(120.0, lambda f: any(t == "AHRS: EKF3 active" for _, t in st.texts))
        st.run(10.0)
        home = st.home()
        check("home is served as item 0", home is not None, str(home))
        if home is None:
            return 1
        waypoints = [offset(home[0], home[1], n, e) for n, e in WAYPOINTS_NE]
        path = os.path.join(state, "mission.txt")
        with open(path, "w") as f:
            f.write(mission_file(home, waypoints))
        rc, text = client_tool(ports[1], "mission", "upload", path)
        check("hk_mavlink.py uploads the file", rc == 0 and "ACCEPTED" in text, text)
        check_rally_file(ports[1], home, state)
        check_camera_messages(st)
        st.run(1.0)
        result = st.command(400, 1)
        check("armed", result == 0, str(result))
        laps.append(drive_lap(st, 1, 0, 0, True))
        laps.append(drive_lap(st, 2, 1, 1, True))
        edited = os.path.join(state, "edited.txt")
        with open(edited, "w") as f:
            f.write(mission_file(home, waypoints, last_alt_m=5))
        laps.append(drive_lap(st, 3, 0, 2, False, (ports[1], edited)))
        laps.append(drive_lap(st, 4, 0, 3, False))
        path = os.path.join(state, "full.txt")
        with open(path, "w") as f:
            f.write(full_mission_file(home))
        rc, text = client_tool(ports[1], "mission", "upload", path)
        check("hk_mavlink.py uploads the mission with do commands", rc == 0 and "ACCEPTED" in text,
              text)
        full = drive_lap(st, 5, 0, 0, False)
        st.command(400, 0)
        st.run(2.0)
        c.link.close()
    except OSError as e:
        check("the simulator answers", False, str(e))
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
        out.close()
    if st is None or waypoints is None:
        return 1
    # Armed: bit 128; a mode that steers itself: custom (1) + guided (8);
    # Hold and Manual have their own words (the link scenario has them).
    check("the heartbeat's base mode in Auto is 9 (137 armed)",
          st.base_modes.get(AUTO, set()) <= {9, 137} and bool(st.base_modes.get(AUTO)),
          str(st.base_modes))
    rows = read_truth(truth_path)
    keys = [r["boot_us"] for r in rows]
    logged, _ = log_records(state, ["MODE"])
    modes_log = None if logged is None else [(r["TimeUS"] / 1000.0, r["Mode"], r["Rsn"])
                                             for r in logged["MODE"]]
    check("the log's MODE records are readable", modes_log is not None)
    for lap in laps:
        judge_lap(st, rows, keys, waypoints, lap)
        judge_end(st, rows, keys, waypoints, lap, modes_log)
    judge_full_mission(st, rows, keys, home, full, state)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
