#!/usr/bin/env python3
"""halvark-sim's NeoPixel string as the LEDs show the vehicle's state.

  led_checks.py HALVARK_SIM STATE_DIR

A rover with a 4-LED NeoPixel string on output 5 (SERVO5_FUNCTION 120,
NTF_LED_TYPES with the NeoPixel bit, NTF_LED_LEN 4), its GPS, no radio
(its failsafe off) and a ground station on serial 0 that arms and
disarms; the simulator's --leds lines give every change of the string.
The EKF variance check is off (FS_EKF_THRESH 0): in the simulator it
flags bad variance as soon as the rover arms, and "EKF bad" comes before
"armed" in the table.

The sequence is ten steps of 100 ms, step (ms / 100) mod 10 of the
board's clock, each step's colour taken from the state table (first
match wins): pre-arm checks failing yellow, yellow, off, off, yellow,
yellow, off x4; armed with a 3-D fix green x10; disarmed with the checks
passing and a 3-D fix green x5, off x5 (fix 4 or better: green and off
alternating). A lit LED is at the NeoPixel's dim level, 51, since the
USB console is connected in the simulator (min of the bright level 255
and dim). Every change lands within one 20 ms notify update of its step.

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

SPEEDUP = 5
ACCEPTED = 0
DIALECT = hk.Dialect()
LEVEL = 51
OFF, GREEN, YELLOW = (0, 0, 0), (0, LEVEL, 0), (LEVEL, LEVEL, 0)
PREARM_FAILING = [YELLOW, YELLOW, OFF, OFF, YELLOW, YELLOW, OFF, OFF, OFF, OFF]
ARMED_FIX = [GREEN] * 10
PASSING_FIX3 = [GREEN] * 5 + [OFF] * 5
PASSING_FIX4 = [GREEN, OFF] * 5


def read_leds(path):
    out = []
    with open(path, "r", errors="replace") as f:
        for line in f:
            if line.startswith("led: "):
                words = line.split()
                leds = [tuple(int(v) for v in w.split(",")) for w in words[2:]]
                out.append((int(words[1]), leds))
    return out


def shown(changes, t_us):
    """The LEDs at virtual time t_us (None before the first frame)."""
    got = None
    for at, leds in changes:
        if at > t_us:
            break
        got = leds
    return got


def steps_follow(changes, start_us, end_us, sequence, min_steps=20, leds=4):
    """Whether each 100 ms step in [start, end) shows its colour on all
    `leds` LEDs (sampled mid-step; leds None: one colour, as a single
    chip shows); the first wrong step."""
    t = (start_us // 100000 + 1) * 100000
    checked = 0
    while t + 100000 <= end_us:
        want = sequence[(t // 100000) % 10]
        got = shown(changes, t + 50000)
        if got != (want if leds is None else [want] * leds):
            return False, "step at %.1f s: %s, not %s" % (t / 1e6, got, want)
        t += 100000
        checked += 1
    return checked >= min_steps, "%d steps" % checked


def main(argv):
    sim, state = argv[1], argv[2]
    os.makedirs(state, exist_ok=True)
    defaults = os.path.join(state, "defaults.parm")
    with open(defaults, "w") as f:
        f.write("BRD_SAFETY_DEFLT 0\nSERVO5_FUNCTION 120\nNTF_LED_TYPES 123143\nNTF_LED_LEN 4\n"
                "FS_THR_ENABLE 0\nARMING_CHECK 0\nFS_EKF_THRESH 0\n")
    port = free_port()
    out_path = os.path.join(state, "sim.out")
    out = open(out_path, "wb")
    proc = subprocess.Popen(
        [sim, "--speedup", str(SPEEDUP), "--wipe", "--state-dir", os.path.join(state, "s"),
         "--defaults", defaults, "--leds", "5", "--serial0", "tcp:%d" % port, "--serial1",
         "none", "--serial2", "none"], stdout=out, stderr=subprocess.STDOUT)
    times = {}
    fix = 0
    try:
        c = sim_link.connect(port, DIALECT)
        c.command_long(511, [24.0, 200000.0], 5.0)  # GPS_RAW_INT at 5 Hz
        g = c.wait(20.0, lambda f: f.name == "GPS_RAW_INT" and f["fix_type"] >= 3)
        fix = g["fix_type"] if g else 0
        check("the GPS has a 3-D fix", fix >= 3, str(fix))

        def stamp(name):
            # The newest SYSTEM_TIME of a short read: older ones may still
            # be queued.
            newest = None
            end = time.monotonic() + 0.5
            while time.monotonic() < end:
                f = c.recv(max(end - time.monotonic(), 0.01))
                if f is not None and f.name == "SYSTEM_TIME":
                    newest = f["time_boot_ms"] * 1000
            times[name] = newest

        c.command_long(511, [2.0, 100000.0], 5.0)  # SYSTEM_TIME at 10 Hz
        time.sleep(6.0 / SPEEDUP)
        stamp("fix")
        time.sleep(6.0 / SPEEDUP)
        stamp("arming")
        check("the vehicle arms", c.command_long(400, [1.0], 5.0) == ACCEPTED)
        stamp("armed")
        time.sleep(6.0 / SPEEDUP)
        stamp("disarming")
        check("and disarms", c.command_long(400, [0.0], 5.0) == ACCEPTED)
        stamp("disarmed")
        time.sleep(6.0 / SPEEDUP)
        stamp("end")
        c.link.close()
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
        out.close()
    changes = read_leds(out_path)
    check("the string shows frames of four LEDs",
          len(changes) > 0 and all(len(leds) == 4 for _, leds in changes))
    if None in times.values() or len(times) < 6 or not changes:
        check("the run's times are known", False, str(times))
        return 1
    first = changes[0][0]
    # The string starts a second or so before the GPS has its fix.
    ok, why = steps_follow(changes, first, first + 600000, PREARM_FAILING, 5)
    check("at start the pre-arm checks fail: yellow, yellow, off, off, yellow, yellow, off x4",
          ok, why)
    passing = PASSING_FIX3 if fix == 3 else PASSING_FIX4
    # Each window runs from a stamp taken after one command was answered
    # to one taken before the next was sent.
    ok, why = steps_follow(changes, times["fix"], times["arming"], passing)
    check("disarmed, checks passing, fix %d: %s" % (fix, "green x5 off x5" if fix == 3
                                                  else "green and off alternating"), ok, why)
    ok, why = steps_follow(changes, times["armed"], times["disarming"], ARMED_FIX)
    check("armed with a fix: green x10", ok, why)
    ok, why = steps_follow(changes, times["disarmed"], times["end"], passing)
    check("disarmed again: as before", ok, why)
    # While the state holds, every change is a step's: within one update.
    steady = [(times["fix"], times["arming"]), (times["armed"], times["disarming"]),
              (times["disarmed"], times["end"])]
    late = [at for at, _ in changes
            if any(a <= at < b for a, b in steady) and at % 100000 > 20000]
    check("every change within 20 ms of its step's start", not late,
          str([a / 1e6 for a in late[:5]]))
    lit = {v for _, leds in changes for led in leds for v in led if v}
    check("lit LEDs at the dim level 51 (USB connected)", lit == {LEVEL}, str(lit))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
