#!/usr/bin/env python3
"""halvark-sim's LEDs under the override sources, read from the chip.

  led_override_checks.py HALVARK_SIM STATE_DIR

A rover with the Toshiba LED chip on I2C bus 0 (--led-chip toshiba@0), no
radio (its failsafe off) and a ground station on serial 0. The chip keeps
the top four bits of each colour it is written.

NTF_LED_OVERRIDE 1 (the ground station's colour): LED_CONTROL with three
custom bytes shows that colour as it is, without the brightness levels
(255, 0, 0 is 15, 0, 0 on the chip); with four, the fourth is a blink rate
in Hz: at 2 Hz the period is 500 ms, the LEDs off for the first half after
the message arrives and lit for the second. The arrival shows on the chip
as the solid colour going off.

Then NTF_LED_OVERRIDE 2 (set over MAVLink): solid green disarmed, solid
red armed, at the brightness level (the dim level 17 with the USB console
connected: 1 on the chip).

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
from toshiba_checks import read_chip  # noqa: E402

SPEEDUP = 5
ACCEPTED = 0
DIALECT = hk.Dialect()
SOLID = (255, 0, 0)
BLINK = (255, 0, 255)
# The chip's 4-bit values, and the update's plus the bus thread's 20 ms
# each of slack for a change.
SOLID_CHIP, BLINK_CHIP, OFF = (15, 0, 0), (15, 0, 15), (0, 0, 0)
SLACK_US = 40000
LEVEL = 17 >> 4


def led_control(c, data):
    c.send("LED_CONTROL", target_system=c.target_system, target_component=c.target_component,
           instance=0, pattern=0, custom_len=len(data),
           custom_bytes=list(data) + [0] * (24 - len(data)))


def main(argv):
    sim, state = argv[1], argv[2]
    os.makedirs(state, exist_ok=True)
    defaults = os.path.join(state, "defaults.parm")
    with open(defaults, "w") as f:
        f.write("BRD_SAFETY_DEFLT 0\nFS_THR_ENABLE 0\nARMING_CHECK 0\nNTF_LED_OVERRIDE 1\n")
    port = free_port()
    out_path = os.path.join(state, "sim.out")
    out = open(out_path, "wb")
    proc = subprocess.Popen(
        [sim, "--speedup", str(SPEEDUP), "--wipe", "--state-dir", os.path.join(state, "s"),
         "--defaults", defaults, "--led-chip", "toshiba@0", "--serial0", "tcp:%d" % port,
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

        time.sleep(6.0 / SPEEDUP)
        led_control(c, SOLID)
        time.sleep(2.0 / SPEEDUP)
        led_control(c, BLINK + (2,))
        time.sleep(4.0 / SPEEDUP)
        stamp("blink_end")
        led_control(c, bytes([0, 255, 0, 0, 0]))  # five bytes: no change
        time.sleep(2.0 / SPEEDUP)
        stamp("five_end")
        current = c.param_read("NTF_LED_OVERRIDE", 3.0)
        c.send("PARAM_SET", target_system=c.target_system, target_component=c.target_component,
               param_id="NTF_LED_OVERRIDE", param_value=2.0,
               param_type=current["param_type"] if current else 2)
        time.sleep(2.0 / SPEEDUP)
        stamp("disarmed")
        check("the vehicle arms", c.command_long(400, [1.0], 5.0) == ACCEPTED)
        time.sleep(2.0 / SPEEDUP)
        stamp("armed")
        check("and disarms", c.command_long(400, [0.0], 5.0) == ACCEPTED)
        time.sleep(2.0 / SPEEDUP)
        stamp("end")
        c.link.close()
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
        out.close()
    changes = read_chip(out_path)
    if None in times.values() or len(times) < 5 or not changes:
        check("the run's times and the chip's colours are known", False, str(times))
        return 1
    solid = next((i for i, (_, rgb) in enumerate(changes) if rgb == SOLID_CHIP), None)
    check("three bytes: the colour as it is (255, 0, 0 is 15, 0, 0 on the chip)",
          solid is not None)
    if solid is None or solid + 2 >= len(changes):
        return 1
    # The blink message arrives: off for the first half of each period.
    arrival = changes[solid + 1][0]
    check("four bytes arrive: the LEDs go off", changes[solid + 1][1] == OFF)
    blink = [(t, rgb) for t, rgb in changes[solid + 1:] if t < times["blink_end"]]
    bad = []
    for k, (t, rgb) in enumerate(blink):
        want_at = arrival + 250000 * k
        want = OFF if k % 2 == 0 else BLINK_CHIP
        if rgb != want or abs(t - want_at) > SLACK_US:
            bad.append((k, (t - arrival) / 1000.0, rgb))
    check("rate 2: off 250 ms, then lit 250 ms, from the arrival on",
          len(blink) >= 8 and not bad, "%d changes, %s" % (len(blink), bad[:3]))
    later = [rgb for t, rgb in changes if times["blink_end"] <= t < times["five_end"]]
    check("five bytes change nothing: still blinking", set(later) <= {OFF, BLINK_CHIP} and
          len(later) >= 4, str(later[:4]))

    def shown_at(t_us):
        got = None
        for at, rgb in changes:
            if at > t_us:
                break
            got = rgb
        return got

    check("override 2, disarmed: green", shown_at(times["disarmed"]) == (0, LEVEL, 0),
          str(shown_at(times["disarmed"])))
    check("armed: red", shown_at(times["armed"]) == (LEVEL, 0, 0), str(shown_at(times["armed"])))
    check("disarmed again: green", shown_at(times["end"]) == (0, LEVEL, 0),
          str(shown_at(times["end"])))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
