#!/usr/bin/env python3
"""halvark-sim's ESC passthrough refusing a vehicle that moves.

  escpass_moving_checks.py HALVARK_SIM STATE_DIR

The skid-steer rover of escpass_checks.py (SERVO_BLH_AUTO 1, its throttles
on outputs 1 and 3 the ESCs), with its GPS fix, the configurator
(tools/hk_escpass.py) on serial 0 and a ground station on serial 1 that
watches GLOBAL_POSITION_INT (the estimated velocity) and
SERVO_OUTPUT_RAW.

The configurator sends MSP_SET_MOTOR 1600, 1600 four times a second, so
the session never goes quiet and the motors drive the rover forward on
the ground. Once the estimated ground speed passes 0.5 m/s the session
ends: the configurator's next request goes unanswered, and the motors go
idle within a second of it (the estimate's own lag and one 10 Hz
report), not before. Standing again, it is answered.

Prints one "PASS name" or "FAIL name" line per check; exits 1 when any
failed.
"""

import math
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import escpass_checks as ep  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools"))
import hk_escpass as esc  # noqa: E402
sys.path.insert(0, os.path.join(HERE, ".."))
import sim_link  # noqa: E402
from sim_link import check, failures, free_port  # noqa: E402

MOVING_M_S = 0.5
IDLE = ((1000, 1000), (1500, 1500), (0, 0))
MOTOR_1600 = bytes([0x40, 0x06, 0x40, 0x06])


class Watch:
    """The ground station's view: (virtual s, ground speed m/s) and
    (virtual s, output 1, output 3)."""

    def __init__(self, gcs):
        self.gcs = gcs
        self.speeds = []
        self.outputs = []

    def drain(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            f = self.gcs.recv(max(end - time.monotonic(), 0.01))
            if f is None:
                continue
            if f.name == "GLOBAL_POSITION_INT":
                speed = math.hypot(f["vx"], f["vy"]) / 100.0
                self.speeds.append((f["time_boot_ms"] / 1000.0, speed))
            elif f.name == "SERVO_OUTPUT_RAW":
                self.outputs.append((f["time_usec"] * 1e-6, f["servo1_raw"], f["servo3_raw"]))

    def speed(self):
        return self.speeds[-1][1] if self.speeds else None


def start(sim, state, ports):
    """escpass_checks' rover with its GPS on serial 3."""
    defaults = os.path.join(state, "defaults.parm")
    with open(defaults, "w") as f:
        f.write("BRD_SAFETY_DEFLT 0\nSERVO_BLH_AUTO 1\nARMING_CHECK 0\nFS_THR_ENABLE 0\n")
    args = [sim, "--speedup", str(ep.SPEEDUP), "--wipe", "--state-dir", os.path.join(state, "s"),
            "--frame", "skid", "--defaults", defaults, "--esc-boot", "1:silabs,3:arm",
            "--serial0", "tcp:%d" % ports[0], "--serial1", "tcp:%d" % ports[1],
            "--serial2", "none"]
    out_path = os.path.join(state, "sim.out")
    out = open(out_path, "wb")
    return subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT), out, out_path


def answered(c):
    try:
        c.msp(esc.MSP_API_VERSION)
        return True
    except esc.NoAnswer:
        return False


def main(argv):
    sim, state = argv[1], argv[2]
    os.makedirs(state, exist_ok=True)
    ports = (free_port(), free_port())
    proc, out, out_path = start(sim, state, ports)
    try:
        gcs = sim_link.connect(ports[1], ep.DIALECT)
        gcs.command_long(511, [24.0, 200000.0], 5.0)  # GPS_RAW_INT at 5 Hz
        g = gcs.wait(40.0, lambda f: f.name == "GPS_RAW_INT" and f["fix_type"] >= 3)
        check("the GPS has a 3-D fix", g is not None)
        gcs.command_long(511, [33.0, 100000.0], 5.0)  # GLOBAL_POSITION_INT at 10 Hz
        gcs.command_long(511, [36.0, 100000.0], 5.0)  # SERVO_OUTPUT_RAW at 10 Hz
        w = Watch(gcs)
        c = ep.configurator(ports[0], timeout_s=1.5)
        w.drain(0.5)
        check("standing: the configurator is answered", answered(c), str(w.speed()))
        refused_at = None
        end = time.monotonic() + 30.0
        while time.monotonic() < end and refused_at is None:
            try:
                c.msp(esc.MSP_SET_MOTOR, MOTOR_1600)
            except esc.NoAnswer:
                refused_at = w.speeds[-1] if w.speeds else (None, None)
            w.drain(0.25)
        check("MSP_SET_MOTOR 1600 drives the rover past 0.5 m/s",
              any(s > MOVING_M_S for _, s in w.speeds), str(max(s for _, s in w.speeds)))
        check("then, moving, the configurator is refused",
              refused_at is not None and refused_at[1] is not None and refused_at[1] > 0.4,
              "at %s m/s" % (refused_at[1] if refused_at else "(answered for 30 s)"))
        fast = next((t for t, s in w.speeds if s > MOVING_M_S), None)
        driven = next((t for t, a, b in w.outputs if (a, b) == (1600, 1600)), None)
        idle = next((t for t, a, b in w.outputs
                     if driven is not None and t > driven and (a, b) in IDLE), None)
        check("the motors are driven at 1600 first", driven is not None, str(w.outputs[:3]))
        ok = fast is not None and idle is not None and fast - 0.3 <= idle <= fast + 1.0
        check("and go idle within a second of passing 0.5 m/s, not before", ok,
              "fast at %s, idle at %s" % (fast, idle))
        # Coasting to a stop on idle motors.
        end = time.monotonic() + 30.0
        while time.monotonic() < end and (w.speed() is None or w.speed() > 0.05):
            w.drain(0.5)
        w.drain(1.0)
        check("standing again: the configurator is answered", answered(c), str(w.speed()))
        c.sock.close()
        gcs.link.close()
    except (OSError, esc.NoAnswer, esc.Refused) as e:
        check("the run completes", False, repr(e))
    finally:
        ep.stop(proc, out, out_path)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
