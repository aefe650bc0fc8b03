#!/usr/bin/env python3
"""halvark-sim's Toshiba LED chip without a GPS fix.

  toshiba_gps_checks.py HALVARK_SIM STATE_DIR

The rover of toshiba_checks.py (the chip on I2C bus 0, read back from
its registers, 4 bits a colour, the dim level 1 with USB connected),
without a radio (its failsafe off) and with a ground station on serial 0.
The GPS fails from the start (scenario script "0 sensor_failed gps 1"):
disarmed with the checks passing and no fix, blue x5, off x5; armed
without a fix, blue x10.

Prints one "PASS name" or "FAIL name" line per check; exits 1 when any
failed.
"""

import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from toshiba_checks import LEVEL, OFF, read_chip, steps_follow  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools"))
import hk_mavlink as hk  # noqa: E402
sys.path.insert(0, os.path.join(HERE, ".."))
import sim_link  # noqa: E402
from sim_link import check, failures, free_port  # noqa: E402

SPEEDUP = 5
ACCEPTED = 0
DIALECT = hk.Dialect()
BLUE = (0, 0, LEVEL)
NO_FIX = [BLUE] * 5 + [OFF] * 5
ARMED_NO_FIX = [BLUE] * 10


def start(sim, state, script):
    os.makedirs(state, exist_ok=True)
    defaults = os.path.join(state, "defaults.parm")
    with open(defaults, "w") as f:
        f.write("BRD_SAFETY_DEFLT 0\nFS_THR_ENABLE 0\nARMING_CHECK 0\nFS_EKF_THRESH 0\n")
    events = os.path.join(state, "events.txt")
    with open(events, "w") as f:
        f.write(script)
    port = free_port()
    out_path = os.path.join(state, "sim.out")
    out = open(out_path, "wb")
    proc = subprocess.Popen(
        [sim, "--speedup", str(SPEEDUP), "--wipe", "--state-dir", os.path.join(state, "s"),
         "--defaults", defaults, "--script", events, "--led-chip", "toshiba@0",
         "--serial0", "tcp:%d" % port, "--serial1", "none", "--serial2", "none"],
        stdout=out, stderr=subprocess.STDOUT)
    return proc, out, out_path, port


def stop(proc, out):
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(20)
    except subprocess.TimeoutExpired:
        proc.kill()
    out.close()


def stamper(c, times):
    def stamp(name):
        newest = None
        end = time.monotonic() + 0.5
        while time.monotonic() < end:
            f = c.recv(max(end - time.monotonic(), 0.01))
            if f is not None and f.name == "SYSTEM_TIME":
                newest = f["time_boot_ms"] * 1000
        times[name] = newest
        return newest
    return stamp


def main(argv):
    sim, state = argv[1], argv[2]
    os.makedirs(state, exist_ok=True)
    proc, out, out_path, port = start(sim, state, "0 sensor_failed gps 1\n")
    times = {}
    try:
        c = sim_link.connect(port, DIALECT)
        c.command_long(511, [2.0, 100000.0], 5.0)  # SYSTEM_TIME at 10 Hz
        stamp = stamper(c, times)
        time.sleep(12.0 / SPEEDUP)
        stamp("disarmed")
        time.sleep(5.0 / SPEEDUP)
        stamp("arming")
        check("GPS failed: the vehicle arms", c.command_long(400, [1.0], 5.0) == ACCEPTED)
        stamp("armed")
        time.sleep(5.0 / SPEEDUP)
        stamp("end")
        c.link.close()
    finally:
        stop(proc, out)
    changes = read_chip(out_path)
    if None in times.values() or len(times) < 4 or not changes:
        check("GPS failed: the run's times are known", False, str(times))
        return 1
    ok, why = steps_follow(changes, times["disarmed"], times["arming"], NO_FIX)
    check("GPS failed, disarmed, checks passing: blue x5, off x5", ok, why)
    ok, why = steps_follow(changes, times["armed"], times["end"], ARMED_NO_FIX)
    check("GPS failed, armed: blue x10", ok, why)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
