#!/usr/bin/env python3
"""halvark-sim's NeoPixel string while the safety switch holds the outputs.

  safety_checks.py HALVARK_SIM STATE_DIR

The rover of led_checks.py (a 4-LED string on output 5, its GPS, no
radio, a ground station on serial 0, the EKF variance check off) with
BRD_SAFETY_DEFLT 1: the board starts with safety on, its outputs held.
Of the arming checks only the safety switch's is enabled (ARMING_CHECK
2048), so "Hardware safety switch" is the one check that fails while
safety is on. The ground station then switches safety off with the
safety button of SET_MODE (MAV_CMD_DO_SET_MODE, base mode 128
MAV_MODE_FLAG_SAFETY_ARMED, custom mode 0), as the board's own button
would.

With safety on the pre-arm checks fail: yellow, yellow, off, off,
yellow, yellow, off x4, with a 3-D fix as without. Once safety is off
the checks pass and the normal pattern returns: disarmed with a 3-D fix
green x5, off x5 (fix 4 or better: green and off alternating). Lit LEDs
at the dim level 51 (USB connected).

Prints one "PASS name" or "FAIL name" line per check; exits 1 when any
failed.
"""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from led_checks import (LEVEL, PASSING_FIX3, PASSING_FIX4, PREARM_FAILING,  # noqa: E402
                        read_leds, steps_follow)
from toshiba_gps_checks import stamper, stop  # noqa: E402
import led_run  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools"))
import hk_mavlink as hk  # noqa: E402
sys.path.insert(0, os.path.join(HERE, ".."))
import sim_link  # noqa: E402
from sim_link import check, failures  # noqa: E402

ACCEPTED = 0
DIALECT = hk.Dialect()
MAV_CMD_DO_SET_MODE = 176
MAV_MODE_FLAG_SAFETY_ARMED = 128
SAFETY_OFF = 0


def arm_with_texts(c, timeout_s=5.0):
    """Asks the vehicle to arm: COMMAND_ACK's result (None without one)
    and the status texts heard until a second after it."""
    c.send("COMMAND_LONG", target_system=c.target_system, target_component=c.target_component,
           command=400, confirmation=0, param1=1.0, param2=0.0, param3=0.0, param4=0.0,
           param5=0.0, param6=0.0, param7=0.0)
    result, texts = None, []
    end = time.monotonic() + timeout_s
    while time.monotonic() < end:
        f = c.recv(max(end - time.monotonic(), 0.01))
        if f is None:
            continue
        if f.name == "STATUSTEXT":
            texts.append(f["text"])
        elif f.name == "COMMAND_ACK" and f["command"] == 400 and result is None:
            result = f["result"]
            end = min(end, time.monotonic() + 1.0)
    return result, texts


def main(argv):
    sim, state = argv[1], argv[2]
    proc, out, out_path, port = led_run.start(sim, state, ["--leds", "5"], BRD_SAFETY_DEFLT=1,
                                              ARMING_CHECK=2048)
    times = {}
    fix = 0
    try:
        c = sim_link.connect(port, DIALECT)
        fix = led_run.wait_fix(c, "safety on: ")
        stamp = stamper(c, times)
        led_run.hold(c, stamp("fix"), 6.0)
        led_run.hold(c, stamp("safety on"), 6.0)
        stamp("releasing")
        refused, texts = arm_with_texts(c)
        check("safety on: arming is refused for the safety switch",
              refused not in (None, ACCEPTED) and
              any("Hardware safety switch" in t for t in texts), "%s %s" % (refused, texts))
        check("the ground station switches safety off",
              c.command_long(MAV_CMD_DO_SET_MODE,
                             [float(MAV_MODE_FLAG_SAFETY_ARMED), float(SAFETY_OFF)],
                             5.0) == ACCEPTED)
        # The pre-arm checks run once a second.
        led_run.hold(c, stamp("safety off"), 1.5)
        led_run.hold(c, stamp("released"), 6.0)
        stamp("end")
        c.link.close()
    finally:
        stop(proc, out)
    changes = read_leds(out_path)
    if None in times.values() or len(times) < 6 or not changes:
        check("safety: the run's times are known", False, str(times))
        return 1
    ok, why = steps_follow(changes, times["safety on"], times["releasing"], PREARM_FAILING)
    check("safety on, fix %d: yellow, yellow, off, off, yellow, yellow, off x4" % fix, ok, why)
    passing = PASSING_FIX3 if fix == 3 else PASSING_FIX4
    ok, why = steps_follow(changes, times["released"], times["end"], passing)
    check("safety off, checks passing, fix %d: %s" % (fix, "green x5 off x5" if fix == 3
                                                      else "green and off alternating"), ok, why)
    lit = led_run.lit(changes)
    check("safety: lit LEDs at the dim level 51 (USB connected)", lit == {LEVEL}, str(lit))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
