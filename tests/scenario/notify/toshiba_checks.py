#!/usr/bin/env python3
"""halvark-sim's Toshiba LED chip as the LED shows the vehicle's state.

  toshiba_checks.py HALVARK_SIM STATE_DIR

A rover with the Toshiba LED chip on I2C bus 0 (--led-chip toshiba@0;
NTF_LED_TYPES at its default, which also asks for the chip on bus 1 and
for the LP5562 and IS31FL3195, none of them fitted), its GPS, a CRSF
transmitter on serial 2 and a ground station on serial 0 that arms and
disarms; the transmitter then falls silent for 12 s. The simulator's
"ledchip:" lines give every colour written to the chip's PWM registers
1-3 (blue, green, red), as the chip holds them: 4 bits a colour.

The sequence is ten steps of 100 ms, step (ms / 100) mod 10 of the
board's clock, each step's colour from the state table (first match
wins): initialising red, blue alternating; radio failsafe yellow x5, off x5; armed with a 3-D fix green x10;
disarmed with the checks passing and a 3-D fix green x5, off x5 (fix 4
or better: green and off alternating). With the USB console connected
the level is the chip's dim one, 17, of which the chip keeps the top
four bits: 1. The chip is written from its bus thread every 20 ms, so a
change lands within two 20 ms periods of its step.

Prints one "PASS name" or "FAIL name" line per check; exits 1 when any
failed.
"""

import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools"))
import hk_mavlink as hk  # noqa: E402
sys.path.insert(0, os.path.join(HERE, ".."))
import sim_link  # noqa: E402
from sim_link import check, failures, free_port  # noqa: E402
sys.path.insert(0, HERE)
from led_checks import steps_follow as led_steps_follow  # noqa: E402

SPEEDUP = 5
ACCEPTED = 0
DIALECT = hk.Dialect()
LEVEL = 17 >> 4
OFF, GREEN, YELLOW = (0, 0, 0), (0, LEVEL, 0), (LEVEL, LEVEL, 0)
RED, BLUE = (LEVEL, 0, 0), (0, 0, LEVEL)
ARMED_FIX = [GREEN] * 10
PASSING_FIX3 = [GREEN] * 5 + [OFF] * 5
PASSING_FIX4 = [GREEN, OFF] * 5
FAILSAFE = [YELLOW] * 5 + [OFF] * 5
# The transmitter's silence, simulated seconds from the start.
SILENCE_AT_S, SILENCE_S = 40, 12


def read_chip(path):
    out = []
    with open(path, "r", errors="replace") as f:
        for line in f:
            if line.startswith("ledchip: "):
                t, r, g, b = (int(w) for w in line.split()[1:5])
                out.append((t, (r, g, b)))
    return out


def steps_follow(changes, start_us, end_us, sequence, min_steps=20):
    """The string's step check for the chip's one colour."""
    return led_steps_follow(changes, start_us, end_us, sequence, min_steps, leds=None)


def main(argv):
    sim, state = argv[1], argv[2]
    os.makedirs(state, exist_ok=True)
    defaults = os.path.join(state, "defaults.parm")
    with open(defaults, "w") as f:
        f.write("BRD_SAFETY_DEFLT 0\nSERIAL2_PROTOCOL 23\nARMING_CHECK 0\nFS_EKF_THRESH 0\n")
    rc = os.path.join(state, "rc.txt")
    with open(rc, "w") as f:
        f.write("receiver crsf serial2\nat 0 ch 1500 1500 1500 1500 1500 1500 1500 1500\n"
                "at %d silence %d\n" % (SILENCE_AT_S, SILENCE_S))
    port = free_port()
    out_path = os.path.join(state, "sim.out")
    out = open(out_path, "wb")
    proc = subprocess.Popen(
        [sim, "--speedup", str(SPEEDUP), "--wipe", "--state-dir", os.path.join(state, "s"),
         "--defaults", defaults, "--rc", rc, "--led-chip", "toshiba@0",
         "--serial0", "tcp:%d" % port, "--serial1", "none"],
        stdout=out, stderr=subprocess.STDOUT)
    times = {}
    fix = 0
    try:
        c = sim_link.connect(port, DIALECT)
        c.command_long(511, [24.0, 200000.0], 5.0)  # GPS_RAW_INT at 5 Hz
        g = c.wait(20.0, lambda f: f.name == "GPS_RAW_INT" and f["fix_type"] >= 3)
        fix = g["fix_type"] if g else 0
        check("the GPS has a 3-D fix", fix >= 3, str(fix))
        c.command_long(511, [2.0, 100000.0], 5.0)  # SYSTEM_TIME at 10 Hz

        def stamp(name):
            newest = None
            end = time.monotonic() + 0.5
            while time.monotonic() < end:
                f = c.recv(max(end - time.monotonic(), 0.01))
                if f is not None and f.name == "SYSTEM_TIME":
                    newest = f["time_boot_ms"] * 1000
            times[name] = newest
            return newest

        time.sleep(6.0 / SPEEDUP)
        stamp("fix")
        time.sleep(5.0 / SPEEDUP)
        stamp("arming")
        check("the vehicle arms", c.command_long(400, [1.0], 5.0) == ACCEPTED)
        stamp("armed")
        time.sleep(5.0 / SPEEDUP)
        stamp("disarming")
        check("and disarms", c.command_long(400, [0.0], 5.0) == ACCEPTED)
        # Wait for the transmitter's silence, well into it.
        # Until the transmitter is back, then a while for its frames.
        deadline = time.monotonic() + (SILENCE_AT_S + SILENCE_S) / SPEEDUP + 30.0
        while ((stamp("end") or 0) < (SILENCE_AT_S + SILENCE_S + 2) * 1000000 and
               time.monotonic() < deadline):
            pass
        c.link.close()
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
        out.close()
    changes = read_chip(out_path)
    check("the chip was given colours", len(changes) > 0)
    if None in times.values() or len(times) < 5 or not changes:
        check("the run's times are known", False, str(times))
        return 1
    # The start-up calibration: red and blue in turn, a step each (the
    # first begins within a step, so counting starts at the second).
    first = next((i + 1 for i, (_, rgb) in enumerate(changes) if rgb == RED), None)
    run = 0
    while first is not None and first + run + 1 < len(changes):
        (t0, a), (t1, b) = changes[first + run], changes[first + run + 1]
        if {a, b} != {RED, BLUE} or abs(t1 - t0 - 100000) > 20000:
            break
        run += 1
    check("initialising: red and blue in turn, 100 ms each", run >= 3, "%d steps" % run)
    passing = PASSING_FIX3 if fix == 3 else PASSING_FIX4
    ok, why = steps_follow(changes, times["fix"], times["arming"], passing)
    check("disarmed, checks passing, fix %d: %s" % (fix, "green x5 off x5" if fix == 3
                                                  else "green and off alternating"), ok, why)
    ok, why = steps_follow(changes, times["armed"], times["disarming"], ARMED_FIX)
    check("armed with a fix: green x10", ok, why)
    # The board's clock runs with the simulator's from its start; the
    # failsafe comes a second or so into the silence: checked from 3 s
    # into it to 1 s before its end.
    silent = ((SILENCE_AT_S + 3) * 1000000, (SILENCE_AT_S + SILENCE_S - 1) * 1000000)
    ok, why = steps_follow(changes, silent[0], silent[1], FAILSAFE)
    check("transmitter silent: yellow x5, off x5", ok, why)
    steady = [(times["fix"], times["arming"]), (times["armed"], times["disarming"]), silent]
    late = [at for at, _ in changes
            if any(a <= at < b for a, b in steady) and at % 100000 > 40000]
    check("every change within two bus periods of its step's start", not late,
          str([a / 1e6 for a in late[:5]]))
    lit = {v for _, rgb in changes for v in rgb if v}
    check("lit at the dim level 17, 1 in the chip's 4 bits (USB connected)", lit == {LEVEL},
          str(lit))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
