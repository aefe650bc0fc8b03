#!/usr/bin/env python3
"""halvark-sim with two downward rangefinders (a TFmini on SERIAL1 at 1 m,
a Ping sounder on SERIAL2 at 2 m, both without noise) over flat ground,
and a 0.4 m box put under the rover at 8 s by the events script. The
independent client watches the link's DISTANCE_SENSOR and RANGEFINDER
messages and judges them against the scene:

  distance_sensor_out_checks.py SIM_BINARY STATE_DIR

- DISTANCE_SENSOR per sensor (id = instance index 0 and 1): current
  distance the true range in cm (100 and 200 over the ground, 60 and 160
  over the box; 1 cm for the rounding of each side), minimum and maximum
  the instance's MIN_CM and MAX_CM, type as the device (TFmini laser 0,
  Ping ultrasound 1), orientation 25, covariance 0, signal quality 0 for
  the TFmini (it gives none) and the Ping's confidence 100;
- RANGEFINDER: the nearest sensor's distance in m (the TFmini's), no
  voltage.
Prints one line per check; exit 0 when all pass.
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools"))
import hk_mavlink as hk  # noqa: E402
sys.path.insert(0, os.path.join(HERE, ".."))
from sim_link import check, connect, failures, free_port, stop  # noqa: E402

SPEEDUP = 2
BOX_AT_MS = 8000
END_MS = 13000
HEIGHTS_CM = (100, 200)
BOX_CM = 40

# Each instance's settings, as the defaults set them.
EXPECT = {
    0: dict(min_distance=20, max_distance=700, type=0, signal_quality=0),
    1: dict(min_distance=50, max_distance=3000, type=1, signal_quality=100),
}


def collect(c):
    """DISTANCE_SENSOR and RANGEFINDER messages with the vehicle's boot time
    (the latest time_boot_ms seen) until END_MS of vehicle time."""
    now_ms = 0
    sensors, nearest = [], []
    deadline = time.monotonic() + END_MS / 1000.0 * 20 + 30
    while now_ms < END_MS and time.monotonic() < deadline:
        f = c.recv(0.1)
        if f is None or f.sysid != 1:
            continue
        if "time_boot_ms" in f.fields:
            now_ms = f["time_boot_ms"]
        if f.name == "DISTANCE_SENSOR":
            sensors.append(f)
        elif f.name == "RANGEFINDER":
            nearest.append((now_ms, f))
    return sensors, nearest


def truth_cm(index, t_ms):
    return HEIGHTS_CM[index] - (BOX_CM if t_ms >= BOX_AT_MS else 0)


def judge(sensors, nearest):
    # Settled: after start-up, and clear of the box's edge by 300 ms.
    def settled(t_ms):
        return t_ms >= 5000 and not BOX_AT_MS - 100 <= t_ms < BOX_AT_MS + 300

    for index in (0, 1):
        rows = [f for f in sensors if f["id"] == index and settled(f["time_boot_ms"])]
        over_box = [f for f in rows if f["time_boot_ms"] >= BOX_AT_MS]
        check("instance %d: DISTANCE_SENSOR over the ground and the box" % index,
              len(rows) - len(over_box) >= 10 and len(over_box) >= 10,
              "%d rows, %d over the box" % (len(rows), len(over_box)))
        bad = [(f["time_boot_ms"], f["current_distance"]) for f in rows
               if abs(f["current_distance"] - truth_cm(index, f["time_boot_ms"])) > 1]
        check("instance %d: current distance is the true range" % index, not bad, str(bad[:5]))
        want = dict(EXPECT[index], orientation=25, covariance=0)
        bad = [dict((k, f[k]) for k in want) for f in rows
               if any(f[k] != v for k, v in want.items())]
        check("instance %d: range, type, orientation, covariance, quality" % index, not bad,
              "want %s, got %s" % (want, bad[:2]))
    rows = [(t, f) for t, f in nearest if settled(t)]
    check("RANGEFINDER sent", len(rows) >= 10, "%d" % len(rows))
    bad = [(t, round(f["distance"], 3), f["voltage"]) for t, f in rows
           if abs(f["distance"] - truth_cm(0, t) / 100.0) > 0.011 or f["voltage"] != 0.0]
    check("RANGEFINDER carries the nearest sensor's distance", not bad, str(bad[:5]))


def main(argv):
    sim, state = argv[1], argv[2]
    port = free_port()
    os.makedirs(state, exist_ok=True)
    defaults = os.path.join(state, "defaults.parm")
    with open(defaults, "w") as f:
        # SERIALn_BAUD 115 is 115200; EXTRA3 carries both messages.
        f.write("FS_THR_ENABLE 0\nFS_EKF_ACTION 0\nARMING_CHECK 0\nBRD_SAFETY_DEFLT 0\n"
                "SR0_EXTRA3 10\n"
                "SERIAL1_PROTOCOL 9\nSERIAL1_BAUD 115\nSERIAL2_PROTOCOL 9\nSERIAL2_BAUD 115\n"
                "RNGFND1_TYPE 20\nRNGFND1_ORIENT 25\n"
                "RNGFND2_TYPE 23\nRNGFND2_ORIENT 25\nRNGFND2_MIN_CM 50\nRNGFND2_MAX_CM 3000\n")
    script = os.path.join(state, "script.txt")
    with open(script, "w") as f:
        f.write("%g box 0 0 4 4 %g\n" % (BOX_AT_MS / 1000.0, BOX_CM / 100.0))
    args = [sim, "--speedup", str(SPEEDUP), "--state-dir", os.path.join(state, "s"),
            "--defaults", defaults, "--serial0", "tcp:%d" % port, "--script", script,
            "--rangefinder", "tfmini@serial1,height=1.0", "--fault", "tfmini:noise=0",
            "--rangefinder", "ping@serial2,height=2.0", "--fault", "ping:noise=0"]
    out = open(os.path.join(state, "sim.out"), "wb")
    proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT)
    try:
        c = connect(port, hk.Dialect(), timeout=30.0)
        sensors, nearest = collect(c)
        c.link.close()
    finally:
        stop(proc, out)
    judge(sensors, nearest)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
