#!/usr/bin/env python3
"""A companion computer's LANDING_TARGET reaching the estimator.

  companion_checks.py HALVARK_SIM STATE_DIR

Starts the simulator in real time with serial 0 (a ground station, the
client) and serial 2 (the companion: the vehicle's system 1, component
191) as TCP links, PLND_ENABLED 1 and PLND_TYPE 1, the rover standing at
home facing north. The companion sends, each at 20 Hz:
- frame 8 (body NED) messages: ignored with one "Plnd: Frame not
  supported ";
- a target 6 m ahead and 1 m right in the sensor frame (boresight z, x
  up, y right: x 0, y 1, z 6, distance sqrt 37): "PrecLand: Target
  Found", then "PrecLand: Init Complete" 2.0-2.1 s of vehicle time later,
  and PL's estimate pX 600 cm, pY 100 cm north and east of the vehicle
  (30 cm on the mean: the estimate takes the heading the vehicle thinks
  it has);
- the same with non-finite x, y, z: ignored, so the target is lost 2 s
  after the last usable one ("PrecLand: Target Lost").
Prints one "PASS name" or "FAIL name" line per check; exits 1 when any
failed.
"""

import math
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools"))
import hk_mavlink as hk  # noqa: E402
sys.path.insert(0, os.path.join(HERE, ".."))
import sim_link  # noqa: E402
from sim_link import check, failures, free_port  # noqa: E402

DIALECT = hk.Dialect()
MAV_FRAME_BODY_FRD = 12
MAV_FRAME_BODY_NED = 8


class Companion:
    """The companion computer on serial 2: sends, and drains what it gets."""

    def __init__(self, port):
        self.link = hk.Link("tcp:127.0.0.1:%d" % port)
        self.seq = 0

    def target(self, x, y, z, frame):
        self.link.write(hk.pack_frame(
            DIALECT, "LANDING_TARGET",
            dict(time_usec=0, target_num=0, frame=frame, angle_x=0.0, angle_y=0.0,
                 distance=math.sqrt(37.0), size_x=0.0, size_y=0.0, x=x, y=y, z=z,
                 q=[1.0, 0.0, 0.0, 0.0], type=0, position_valid=1),
            self.seq, 1, 191))
        self.seq = (self.seq + 1) & 0xFF
        self.link.read(0.0)


class Texts:
    """The vehicle's STATUSTEXTs as the ground station hears them."""

    def __init__(self, client):
        self.c = client
        self.parts = hk.StatusTexts()
        self.texts = []
        self.vehicle_ms = 0

    def pump(self, seconds, until_vehicle_ms=None):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if until_vehicle_ms is not None and self.vehicle_ms >= until_vehicle_ms:
                return
            f = self.c.recv(max(deadline - time.monotonic(), 0))
            if f is not None and f.name in ("ATTITUDE", "SYSTEM_TIME"):
                self.vehicle_ms = max(self.vehicle_ms, f["time_boot_ms"])
            if f is not None and f.name == "STATUSTEXT":
                text = self.parts.add(f)
                if text:
                    self.texts.append(text)

    def count(self, text):
        return sum(1 for t in self.texts if t.startswith(text))


def send_for(comp, texts, seconds, x, y, z, frame, until=None):
    """Sends at 20 Hz for seconds of wall time, or until texts show until."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        comp.target(x, y, z, frame)
        texts.pump(0.05)
        if until is not None and texts.count(until) > 0:
            return


def main(argv):
    sim, state = argv[1], argv[2]
    os.makedirs(state, exist_ok=True)
    defaults = os.path.join(state, "defaults.parm")
    with open(defaults, "w") as f:
        f.write("LOG_DISARMED 1\nBRD_SAFETY_DEFLT 0\nAHRS_EKF_TYPE 0\n"
                "PLND_ENABLED 1\nPLND_TYPE 1\n")
    ports = [free_port(), free_port()]
    state_dir = os.path.join(state, "s")
    args = [sim, "--speedup", "1", "--wipe", "--state-dir", state_dir, "--defaults", defaults,
            "--serial0", "tcp:%d" % ports[0], "--serial1", "none", "--serial2",
            "tcp:%d" % ports[1]]
    out = open(os.path.join(state, "sim.out"), "ab")
    proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT)
    try:
        gcs = sim_link.connect(ports[0], DIALECT, timeout=60.0)
        comp = Companion(ports[1])
        texts = Texts(gcs)
        # The log opens after the start-up calibrations: wait for 8 s of
        # vehicle time, however slowly a loaded machine runs it.
        texts.pump(60.0, until_vehicle_ms=8000)
        check("the vehicle's clock is heard", texts.vehicle_ms >= 8000, str(texts.vehicle_ms))
        send_for(comp, texts, 1.0, 0.0, 1.0, 6.0, MAV_FRAME_BODY_NED)
        texts.pump(1.0)
        check("a foreign frame is named once", texts.count("Plnd: Frame not supported ") == 1,
              str(texts.texts))
        check("and not taken", texts.count("PrecLand: Target Found") == 0)
        send_for(comp, texts, 20.0, 0.0, 1.0, 6.0, MAV_FRAME_BODY_FRD,
                 until="PrecLand: Init Complete")
        check("the target is found and acquired",
              texts.count("PrecLand: Target Found") == 1 and
              texts.count("PrecLand: Init Complete") == 1, str(texts.texts))
        send_for(comp, texts, 2.0, 0.0, 1.0, 6.0, MAV_FRAME_BODY_FRD)
        nan = float("nan")
        send_for(comp, texts, 10.0, nan, nan, nan, MAV_FRAME_BODY_FRD,
                 until="PrecLand: Target Lost")
        check("non-finite positions do not keep it", texts.count("PrecLand: Target Lost") == 1,
              str(texts.texts))
    except OSError as e:
        check("the simulator answers", False, str(e))
    finally:
        sim_link.stop(proc, out)
    log = sim_link.card_log(state_dir)
    if log is None:
        check("mtools to read the card", False)
        return 1
    msgs = [(r["TimeUS"] * 1e-6, r["Message"]) for r in log.get("MSG", [])]
    found = [t for t, m in msgs if m.startswith("PrecLand: Target Found")]
    done = [t for t, m in msgs if m.startswith("PrecLand: Init Complete")]
    lost = [t for t, m in msgs if m.startswith("PrecLand: Target Lost")]
    check("acquired 2.0-2.1 s of vehicle time after it was found",
          len(found) == 1 and len(done) == 1 and 2.0 <= done[0] - found[0] <= 2.1,
          "%s %s" % (found, done))
    if len(done) == 1 and len(lost) == 1:
        pl = [r for r in log.get("PL", [])
              if done[0] + 0.1 <= r["TimeUS"] * 1e-6 < lost[0] - 2.1 and r["TAcq"] == 1]
        n = len(pl)
        mean_x = sum(r["pX"] for r in pl) / n if n else float("nan")
        mean_y = sum(r["pY"] for r in pl) / n if n else float("nan")
        check("PL's estimate is the sent target, north and east of the vehicle",
              n > 0 and math.hypot(mean_x - 600.0, mean_y - 100.0) < 30.0,
              "%d records, mean %.1f %.1f cm" % (n, mean_x, mean_y))
    else:
        check("the texts are in the log", False, str(msgs))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
