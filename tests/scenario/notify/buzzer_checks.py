#!/usr/bin/env python3
"""halvark-sim's plain buzzer on a GPIO pad, as a logic probe sees it.

  buzzer_checks.py HALVARK_SIM STATE_DIR

A rover with a buzzer on GPIO 55 (servo output 6's pad, its output
unassigned: NTF_BUZZ_TYPES 1, NTF_BUZZ_PIN 55, SERVO6_FUNCTION -1) and a
ground station on serial 0 that arms and disarms; the simulator's
--pin-log 55 lines give every level change of the pad with its virtual
time. Three runs: the buzzer on when high (NTF_BUZZ_ON_LVL 1), on when
low (0), and no buzzer pin (NTF_BUZZ_PIN -1).

The buzzer plays 32-bit patterns, most significant bit first, 100 ms a
bit, from the 50 Hz notify update: arming starts the armed pattern
0xFFFFFFFC (on for 3.0 s, then off), disarming a single buzz 0x80000000
(on for 100 ms), each alone and at least 3.3 s after the pattern
before it started; at start-up the gyros' calibration ends with
0x92492000 and the first passing pre-arm checks give 0xABFF0000. A
zero-length blip while the pad is set up as an output is not a buzz,
nor is the undriven pad's level before it.
A pattern starts at an update and each bit is read at
one, so every edge is within one 20 ms update of its bit's time.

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
UPDATE_US = 20000
# Patterns start at least this far apart.
SPACING_US = 3300000


def pattern_on_times(pattern):
    """(start, length) in ms of each on stretch of a 32-bit pattern."""
    out = []
    start = None
    for bit in range(32):
        on = (pattern >> (31 - bit)) & 1
        if on and start is None:
            start = bit
        if not on and start is not None:
            out.append((start * 100, (bit - start) * 100))
            start = None
    if start is not None:
        out.append((start * 100, (32 - start) * 100))
    return out


ARMED = pattern_on_times(0xFFFFFFFC)     # [(0, 3000)]
SINGLE = pattern_on_times(0x80000000)    # [(0, 100)]
GYROS = pattern_on_times(0x92492000)     # seven of 100 ms, 300 ms apart
PREARM_GOOD = pattern_on_times(0xABFF0000)  # three of 100 ms, then 1 s


def read_pin(path):
    out = []
    with open(path, "r", errors="replace") as f:
        for line in f:
            if line.startswith("pin: "):
                t, level = (int(w) for w in line.split()[1:3])
                out.append((t, level))
    return out


def on_stretches(changes, on_level):
    """(start us, length us) of each stretch at on_level."""
    out = []
    for i, (t, level) in enumerate(changes):
        if level == on_level and i + 1 < len(changes):
            out.append((t, changes[i + 1][0] - t))
    return out


def first_after(stretches, t_us):
    return next((s for s in stretches if s[0] >= t_us), None)


def run(sim, state, pin, on_level):
    os.makedirs(state, exist_ok=True)
    defaults = os.path.join(state, "defaults.parm")
    with open(defaults, "w") as f:
        f.write("BRD_SAFETY_DEFLT 0\nARMING_CHECK 0\nNTF_BUZZ_TYPES 1\nSERVO6_FUNCTION -1\n"
                "NTF_BUZZ_PIN %d\nNTF_BUZZ_ON_LVL %d\n" % (pin, on_level))
    port = free_port()
    out_path = os.path.join(state, "sim.out")
    out = open(out_path, "wb")
    proc = subprocess.Popen(
        [sim, "--speedup", str(SPEEDUP), "--wipe", "--state-dir", os.path.join(state, "s"),
         "--defaults", defaults, "--pin-log", "55", "--serial0", "tcp:%d" % port,
         "--serial1", "none", "--serial2", "none"], stdout=out, stderr=subprocess.STDOUT)
    times = {}
    try:
        c = sim_link.connect(port, DIALECT)
        c.command_long(511, [2.0, 100000.0], 5.0)  # SYSTEM_TIME at 10 Hz

        def stamp(name):
            newest = None
            end = time.monotonic() + 0.3
            while time.monotonic() < end:
                f = c.recv(max(end - time.monotonic(), 0.01))
                if f is not None and f.name == "SYSTEM_TIME":
                    newest = f["time_boot_ms"] * 1000
            times[name] = newest

        # Past the start-up patterns (gyros calibrated, pre-arm good) and
        # their 3.3 s spacing, by the board's clock (the simulator may
        # run behind its speed-up on a loaded machine).
        sim_link.wait_boot_s(c, 15.0)
        stamp("arming")
        armed = c.command_long(400, [1.0], 5.0) == ACCEPTED
        time.sleep(5.0 / SPEEDUP)
        stamp("disarming")
        disarmed = c.command_long(400, [0.0], 5.0) == ACCEPTED
        time.sleep(2.0 / SPEEDUP)
        c.link.close()
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
        out.close()
    return armed and disarmed, times, read_pin(out_path)


def expect_pattern(name, stretches, after_us, expected, within_us, alone=False):
    """The first buzz from after_us (with alone, the first with nothing
    else for 3 s after it ends), within within_us: one update of its
    length."""
    later = [s for s in stretches if s[0] >= after_us]
    got = None
    for k, (start, length) in enumerate(later):
        if not alone or k + 1 == len(later) or later[k + 1][0] > start + length + 3000000:
            got = (start, length)
            break
    if got is None:
        check(name, False, "no buzz after %.2f s" % (after_us / 1e6))
        return
    start, length = got
    want_ms = expected[0][1]
    ok = abs(length / 1000.0 - want_ms) <= UPDATE_US / 1000.0 and start - after_us < within_us
    check(name, ok, "%.1f ms from %.2f s" % (length / 1000.0, start / 1e6))


def follows(stretches, first, expected):
    """Whether the on stretches from index first are the pattern's, each
    edge within one update of its bit's time."""
    if first + len(expected) > len(stretches):
        return False, "only %d stretches" % (len(stretches) - first)
    t0 = stretches[first][0]
    for k, (at_ms, length_ms) in enumerate(expected):
        start, length = stretches[first + k]
        if abs((start - t0) / 1000.0 - at_ms) > 20 or abs(length / 1000.0 - length_ms) > 20:
            return False, "stretch %d: %.1f ms at %.1f ms, not %d at %d" % (
                k, length / 1000.0, (start - t0) / 1000.0, length_ms, at_ms)
    return True, ""


def main(argv):
    sim, state = argv[1], argv[2]
    for on_level in (1, 0):
        ok, times, changes = run(sim, os.path.join(state, "on%d" % on_level), 55, on_level)
        check("on level %d: the vehicle arms and disarms" % on_level, ok)
        if None in times.values() or not changes:
            check("on level %d: the run's times are known" % on_level, False, str(times))
            continue
        # Once set up, the pad rests at the off level.
        check("on level %d: the pad rests at %d" % (on_level, 1 - on_level),
              changes[-1][1] == 1 - on_level, str(changes[-3:]))
        # From the pad's set-up as an output (its first change) on.
        set_up_us = changes[1][0] if len(changes) > 1 else 0
        stretches = [s for s in on_stretches(changes, on_level)
                     if s[1] > 0 and s[0] >= set_up_us]
        # The first patterns after start-up: the gyros calibrated, then
        # the pre-arm checks passing for the first time.
        ok, why = follows(stretches, 0, GYROS)
        check("on level %d: gyros calibrated 0x92492000" % on_level, ok, why)
        ok, why = follows(stretches, len(GYROS), PREARM_GOOD)
        check("on level %d: pre-arm good 0xABFF0000" % on_level, ok, why)
        expect_pattern("on level %d: arming buzzes 3.0 s" % on_level, stretches,
                       times["arming"], ARMED, SPACING_US)
        # Another pattern may have started just before (the EKF's, once
        # armed): the disarm's waits out the spacing.
        expect_pattern("on level %d: disarming buzzes 100 ms" % on_level, stretches,
                       times["disarming"], SINGLE, SPACING_US + 1000000, alone=True)
    ok, times, changes = run(sim, os.path.join(state, "none"), -1, 1)
    check("no buzzer pin: the vehicle arms and disarms", ok)
    check("no buzzer pin: the pad never moves", len(changes) == 1, str(changes[:4]))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
