#!/usr/bin/env python3
"""halvark-sim as a boat with an NMEA depth sounder, driven by the
independent client, with the telemetry judged against the simulator's
ground truth.

  boat_checks.py SIM_BINARY STATE_DIR

Starts the simulator paced (--speedup 8) with --frame boat, --truth and
an NMEA sounder on serial 1 facing down 4 m above the bottom (no noise),
waits for a GPS position and keeps the streamed frames for 30 s of
vehicle time. Then the transmitter calibration flag of
PREFLIGHT_CALIBRATION (param4): set, a forced arm is refused with "RC
calibrating"; cleared, the same arm is accepted (heartbeat base mode
193), a calibration while armed is refused with its reason; disarmed,
Hold (base 1, status 3), and Acro, blocked by FLTMODE_GCSBLOCK, refused
with a 65-character text in two chunks; the vehicle's TIMESYNC request
is answered. Afterwards:
- WATER_DEPTH: the sounder's depth (the configured 4 m), the water
  temperature of the truth row of the same boot time, the truth's
  position, altitude and attitude, sensor 0, healthy; one message per
  sounder reading (its two depth sentences once a second), not one per
  rangefinder task run;
- RAW_IMU: the magnetic field of the truth row (body frame, gauss x 1000
  = mGauss), so the field is the compass's and not zero;
- heartbeats of a boat (type 11);
- the log's DPTH records: one per sounder reading, the same depth; the
  answered TIMESYNC in TSYN.
Expected values come from the truth file and the sounder's set-up, never
from the firmware. Prints one line per check; exit status 0 when all
pass.
"""

import bisect
import csv
import math
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools"))
import hk_mavlink as hk  # noqa: E402
sys.path.insert(0, os.path.join(HERE, ".."))
from sim_link import check, connect, failures, free_port  # noqa: E402

SPEEDUP = 8
DEPTH_M = 4.0
EARTH_RADIUS_M = 6378137.0
KEPT = ("WATER_DEPTH", "RAW_IMU", "GLOBAL_POSITION_INT", "STATUSTEXT", "COMMAND_ACK",
        "HEARTBEAT", "TIMESYNC")
# Acro (custom mode 1) is bit 1 of FLTMODE_GCSBLOCK; its denial has 65
# characters, two chunks of a status text.
ACRO_DENIED = "Mode change to ACRO denied, GCS entry disabled (FLTMODE_GCSBLOCK)"


class Recorder:
    """Keeps the frames of KEPT while the exchanges run."""

    def __init__(self, client):
        self.c = client
        self.frames = {name: [] for name in KEPT}
        self.now_ms = None

    def keep(self, f):
        if f is not None and f.name in self.frames and f.sysid == 1:
            self.frames[f.name].append(f)
            if f.name == "GLOBAL_POSITION_INT":
                self.now_ms = f["time_boot_ms"]
        return f

    def wait(self, timeout, match):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            f = self.keep(self.c.recv(max(deadline - time.monotonic(), 0.01)))
            if f is not None and match(f):
                return f
        return None

    def run(self, vehicle_s):
        """Keeps frames until vehicle_s of the vehicle's time passed."""
        if self.now_ms is None:
            self.wait(10.0, lambda f: f.name == "GLOBAL_POSITION_INT")
        if self.now_ms is None:
            return
        until = self.now_ms + int(vehicle_s * 1000)
        self.wait(vehicle_s * 10.0 + 30.0,
                  lambda f: f.name == "GLOBAL_POSITION_INT" and f["time_boot_ms"] >= until)

    def command(self, command, **params):
        values = dict(target_system=1, target_component=1, command=command, confirmation=0,
                      param1=0.0, param2=0.0, param3=0.0, param4=0.0, param5=0.0, param6=0.0,
                      param7=0.0)
        values.update(params)
        self.c.send("COMMAND_LONG", **values)
        ack = self.wait(5.0, lambda f: f.name == "COMMAND_ACK" and f["command"] == command)
        return None if ack is None else ack["result"]


def beat_after(rec):
    """The second heartbeat from now: the first may predate the change."""
    beats = []
    rec.wait(5.0, lambda f: f.name == "HEARTBEAT" and f.sysid == 1 and f.compid == 1
             and (beats.append(f) or len(beats) >= 2))
    return beats[-1] if len(beats) >= 2 else None


def read_truth(path):
    rows = []
    with open(path) as f:
        for r in csv.DictReader(f):
            rows.append({k: float(v) for k, v in r.items()})
    rows.sort(key=lambda r: r["boot_us"])
    return rows


def truth_at(rows, keys, boot_us):
    i = bisect.bisect_left(keys, boot_us)
    return rows[i] if i < len(rows) else None


def angle_diff_deg(a, b):
    return (a - b + 180.0) % 360.0 - 180.0


def main(argv):
    sim, state = argv[1], argv[2]
    port = free_port()
    os.makedirs(state, exist_ok=True)
    defaults = os.path.join(state, "defaults.parm")
    with open(defaults, "w") as f:
        # No transmitter: no radio failsafe. The sounder: NMEA on serial 1
        # at 4800 baud, facing down. The log runs while disarmed.
        f.write("FS_THR_ENABLE 0\nFS_EKF_ACTION 0\nARMING_CHECK 0\nBRD_SAFETY_DEFLT 0\n"
                "SERIAL1_PROTOCOL 9\nSERIAL1_BAUD 4\nRNGFND1_TYPE 17\nRNGFND1_ORIENT 25\n"
                "LOG_DISARMED 1\nFLTMODE_GCSBLOCK 2\n")
    truth_path = os.path.join(state, "truth.csv")
    args = [sim, "--speedup", str(SPEEDUP), "--frame", "boat", "--state-dir",
            os.path.join(state, "s"), "--defaults", defaults, "--truth", truth_path,
            "--serial0", "tcp:%d" % port, "--serial2", "none",
            "--rangefinder", "nmea@serial1,height=%.1f" % DEPTH_M, "--fault", "nmea:noise=0"]
    out = open(os.path.join(state, "sim.out"), "wb")
    proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT)
    results = {}
    rec = None
    try:
        c = connect(port, hk.Dialect(), timeout=30.0)
        rec = Recorder(c)
        pos = rec.wait(120.0, lambda f: f.name == "GLOBAL_POSITION_INT" and f["lat"] != 0)
        check("GLOBAL_POSITION_INT has a position", pos is not None)
        if pos is None:
            return 1
        # The estimate settles; the frames of the next 30 s are judged.
        rec.run(10.0)
        results["judged_from_ms"] = rec.now_ms
        rec.run(30.0)
        results["judged_to_ms"] = rec.now_ms
        # The transmitter calibration flag: set by param4 1 (x 0, so the
        # answer itself is UNSUPPORTED), it refuses even a forced arm.
        results["cal start"] = rec.command(241, param4=1.0)
        texts_before = len(rec.frames["STATUSTEXT"])
        results["arm calibrating"] = rec.command(400, param1=1.0, param2=21196.0)
        rec.run(1.0)
        results["texts"] = [bytes(f["text"]).split(b"\0")[0].decode(errors="replace")
                            if not isinstance(f["text"], str) else f["text"]
                            for f in rec.frames["STATUSTEXT"][texts_before:]]
        results["cal end"] = rec.command(241, param4=0.0)
        results["arm after"] = rec.command(400, param1=1.0, param2=21196.0)
        results["armed beat"] = beat_after(rec)
        # Armed, calibrations are refused with a reason.
        texts_before = len(rec.frames["STATUSTEXT"])
        results["cal armed"] = rec.command(241, param5=1.0)
        rec.run(1.0)
        results["cal armed texts"] = [f["text"] for f in rec.frames["STATUSTEXT"][texts_before:]]
        results["disarm"] = rec.command(400, param1=0.0, param2=21196.0)
        # Hold, disarmed; then Acro, which FLTMODE_GCSBLOCK keeps from the
        # ground station.
        c.send("SET_MODE", target_system=1, base_mode=1, custom_mode=4)
        ack = rec.wait(5.0, lambda f: f.name == "COMMAND_ACK" and f["command"] == 11)
        results["hold"] = None if ack is None else ack["result"]
        results["hold beat"] = beat_after(rec)
        texts_before = len(rec.frames["STATUSTEXT"])
        c.send("SET_MODE", target_system=1, base_mode=1, custom_mode=1)
        ack = rec.wait(5.0, lambda f: f.name == "COMMAND_ACK" and f["command"] == 11)
        results["acro"] = None if ack is None else ack["result"]
        rec.run(1.0)
        results["acro texts"] = rec.frames["STATUSTEXT"][texts_before:]
        # The vehicle's own TIMESYNC request, answered as a peer would.
        req = rec.wait(30.0, lambda f: f.name == "TIMESYNC" and f["tc1"] == 0)
        results["timesync request"] = None if req is None else req["ts1"]
        if req is not None:
            c.send("TIMESYNC", tc1=1, ts1=req["ts1"], target_system=1, target_component=1)
        rec.run(2.0)
        c.link.close()
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
        out.close()
    judge(rec, results, read_truth(truth_path))
    check_depth_log(state)
    return 1 if failures else 0


def judge(rec, results, rows):
    keys = [r["boot_us"] for r in rows]
    t_from, t_to = results.get("judged_from_ms"), results.get("judged_to_ms")
    check("30 s of vehicle time kept", t_from is not None and t_to is not None
          and t_to - t_from >= 29000, str((t_from, t_to)))
    if t_from is None or t_to is None:
        return
    depths = [f for f in rec.frames["WATER_DEPTH"] if t_from <= f["time_boot_ms"] <= t_to]
    # The sounder sends its two depth sentences (DBT, DPT) once a second,
    # each a reading: about 60 messages in 30 s, not the rangefinder
    # task's 50 a second.
    check("WATER_DEPTH once per sounder reading", 50 <= len(depths) <= 70, "%d" % len(depths))
    bad = []
    for f in depths:
        t = truth_at(rows, keys, f["time_boot_ms"] * 1000.0)
        if t is None:
            continue
        north_m = math.radians(f["lat"] / 1e7 - t["lat_deg"]) * EARTH_RADIUS_M
        east_m = (math.radians(f["lng"] / 1e7 - t["lon_deg"]) * EARTH_RADIUS_M
                  * math.cos(math.radians(t["lat_deg"])))
        faults = []
        if f["id"] != 0 or f["healthy"] != 1:
            faults.append("id %d healthy %d" % (f["id"], f["healthy"]))
        # The sounder sends centimetres.
        if abs(f["distance"] - DEPTH_M) > 0.015:
            faults.append("depth %.3f" % f["distance"])
        # It sends tenths of a degree.
        if abs(f["temperature"] - t["temperature_c"]) > 0.11:
            faults.append("temperature %.2f, truth %.2f" % (f["temperature"], t["temperature_c"]))
        if math.hypot(north_m, east_m) > 5.0:
            faults.append("position %.1f m off" % math.hypot(north_m, east_m))
        if abs(f["alt"] - t["alt_m"]) > 5.0:
            faults.append("alt %.1f, truth %.1f" % (f["alt"], t["alt_m"]))
        if abs(angle_diff_deg(math.degrees(f["yaw"]), t["yaw_deg"])) > 10.0:
            faults.append("yaw %.1f, truth %.1f" % (math.degrees(f["yaw"]), t["yaw_deg"]))
        if (abs(math.degrees(f["roll"]) - t["roll_deg"]) > 3.0
                or abs(math.degrees(f["pitch"]) - t["pitch_deg"]) > 3.0):
            faults.append("roll/pitch %.1f/%.1f, truth %.1f/%.1f"
                          % (math.degrees(f["roll"]), math.degrees(f["pitch"]), t["roll_deg"],
                             t["pitch_deg"]))
        if faults:
            bad.append("%d ms: %s" % (f["time_boot_ms"], ", ".join(faults)))
    check("WATER_DEPTH fields match the truth", depths and not bad, "; ".join(bad[:3]))

    raws = [f for f in rec.frames["RAW_IMU"] if t_from * 1000 <= f["time_usec"] <= t_to * 1000]
    check("RAW_IMU at the default 1 Hz", 25 <= len(raws) <= 35, "%d" % len(raws))
    bad = []
    for f in raws:
        t = truth_at(rows, keys, float(f["time_usec"]))
        if t is None:
            continue
        want = [t["mx_gauss"] * 1000.0, t["my_gauss"] * 1000.0, t["mz_gauss"] * 1000.0]
        got = [f["xmag"], f["ymag"], f["zmag"]]
        # The chip's noise and resolution: a few mGauss.
        if any(abs(g - w) > 15.0 for g, w in zip(got, want)):
            bad.append("%d us: %s, truth %s" % (f["time_usec"], got, [round(w) for w in want]))
    check("RAW_IMU magnetic field matches the truth", raws and not bad, "; ".join(bad[:3]))

    check("PREFLIGHT_CALIBRATION param4 alone UNSUPPORTED", results.get("cal start") == 3,
          str(results.get("cal start")))
    check("forced arm refused while the transmitter is calibrated",
          results.get("arm calibrating") == 4, str(results.get("arm calibrating")))
    check("the refusal says RC calibrating",
          any(t.endswith("RC calibrating") for t in results.get("texts", [])),
          str(results.get("texts")))
    beats = [f for f in rec.frames["HEARTBEAT"] if f.compid == 1]
    # Once initialised (custom mode 16 until then), before the arm.
    manual = [b for b in beats if b["custom_mode"] == 0]
    check("HEARTBEAT of a boat: type 11, disarmed Manual base 65 status 4",
          beats and all(b["type"] == 11 and b["autopilot"] == 3 and b["mavlink_version"] == 3
                        for b in beats) and manual and manual[0]["base_mode"] == 65
          and manual[0]["system_status"] == 4, str(manual[0].fields if manual else None))
    b = results.get("armed beat")
    check("armed Manual base 193", b is not None and b["base_mode"] == 193
          and b["custom_mode"] == 0, str(b and b.fields))
    check("calibration armed FAILED with its reason", results.get("cal armed") == 4
          and "Disarm to allow calibration" in results.get("cal armed texts", []),
          str((results.get("cal armed"), results.get("cal armed texts"))))
    b = results.get("hold beat")
    check("SET_MODE Hold ACCEPTED, then custom 4 base 1 status 3",
          results.get("hold") == 0 and b is not None and b["custom_mode"] == 4
          and b["base_mode"] == 1 and b["system_status"] == 3,
          str((results.get("hold"), b and b.fields)))
    joiner = hk.StatusTexts()
    joined = [t for t in (joiner.add(f) for f in results.get("acro texts", [])) if t]
    chunks = [(f.fields.get("id"), f.fields.get("chunk_seq")) for f in results.get("acro texts", [])
              if f["text"].startswith("Mode change to ACRO") or f["text"].endswith("GCSBLOCK)")]
    check("a blocked mode FAILED with its 65-character reason in two chunks",
          results.get("acro") == 4 and ACRO_DENIED in joined and len(chunks) == 2
          and chunks[0][0] == chunks[1][0] != 0 and [c[1] for c in chunks] == [0, 1],
          str((results.get("acro"), joined, chunks)))
    ts1 = results.get("timesync request")
    check("the vehicle asks for TIMESYNC, ts1 ending in 1 (mod 1000)",
          ts1 is not None and ts1 % 1000 == 1, str(ts1))
    check("forced arm accepted once param4 0 ended the calibration",
          results.get("cal end") == 3 and results.get("arm after") == 0
          and results.get("disarm") == 0,
          str((results.get("cal end"), results.get("arm after"), results.get("disarm"))))


def check_depth_log(state):
    """DPTH: one record per sounder reading, with its depth."""
    mcopy = shutil.which("mcopy")
    if mcopy is None:
        print("SKIP depth log: mtools not installed")
        return
    image = os.path.join(state, "s", "sdcard.img")
    log = os.path.join(state, "00000001.BIN")
    r = subprocess.run([mcopy, "-n", "-i", image, "::/HKV/LOGS/00000001.BIN", log],
                       capture_output=True)
    if r.returncode != 0:
        check("depth log", False, r.stderr.decode(errors="replace"))
        return
    reader = os.path.join(HERE, "..", "..", "..", "tools", "hk_logreader.py")
    r = subprocess.run([sys.executable, reader, "--csv", "DPTH", log], capture_output=True,
                       text=True)
    # TimeUS,Inst,Lat,Lng,Depth,Temp
    rows = [line.split(",") for line in r.stdout.splitlines()[1:] if line[:1].isdigit()]
    rows = [f for f in rows if len(f) == 6]
    check("DPTH records written", len(rows) >= 20, "%d records" % len(rows))
    if len(rows) < 20:
        return
    # Two readings a second (DBT and DPT), so two records a second: in
    # every whole second of the log at most two.
    seconds = {}
    for f in rows:
        s = int(f[0]) // 1000000
        seconds[s] = seconds.get(s, 0) + 1
    span_s = (int(rows[-1][0]) - int(rows[0][0])) / 1e6
    check("DPTH once per sounder reading",
          max(seconds.values()) <= 2 and len(rows) >= 1.8 * span_s,
          "%d records in %.1f s, at most %d in a second" % (len(rows), span_s,
                                                            max(seconds.values())))
    r = subprocess.run([sys.executable, reader, "--csv", "TSYN", log], capture_output=True,
                       text=True)
    tsyn = [line.split(",") for line in r.stdout.splitlines()[1:] if line[:1].isdigit()]
    check("the answered TIMESYNC is logged in TSYN", any(len(f) == 3 and f[1] == "255"
                                                          for f in tsyn), str(tsyn[:3]))
    check("DPTH holds the depth of sensor 0",
          all(f[1] == "0" and abs(float(f[4]) - DEPTH_M) <= 0.015 for f in rows),
          str(rows[:2]))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
