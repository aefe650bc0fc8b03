#!/usr/bin/env python3
"""halvark-sim's LEDs on a board with no USB host.

  usb_none_checks.py HALVARK_SIM STATE_DIR

The rover of led_checks.py (a 4-LED NeoPixel string on output 5, no
radio, the EKF variance check off) with the Toshiba LED chip on I2C bus
0 as well, and no USB cable (--usb none): the USB device never becomes
active, so there is no console and the ground station talks on serial 1.
The firmware has to boot and run as with USB: a heartbeat, a 3-D fix,
arming and disarming on command.

NTF_LED_BRIGHT is at its default, 3 (high). Only while USB is connected
is a lit LED held at the driver's dim level; here both show their bright
level: the NeoPixel's 255 and the Toshiba chip's 255, of which the chip
keeps the top four bits of its PWM registers (16 steps): 15. (With USB,
led_checks.py and toshiba_checks.py see 51 and 1.)

The same sequences as in led_checks.py: disarmed with the checks
passing and a 3-D fix green x5, off x5 (fix 4 or better: green and off
alternating); armed with a 3-D fix green x10.

Prints one "PASS name" or "FAIL name" line per check; exits 1 when any
failed.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from led_checks import read_leds, steps_follow  # noqa: E402
from toshiba_checks import read_chip  # noqa: E402
from toshiba_gps_checks import stamper, stop  # noqa: E402
import led_run  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools"))
import hk_mavlink as hk  # noqa: E402
sys.path.insert(0, os.path.join(HERE, ".."))
import sim_link  # noqa: E402
from sim_link import check, failures  # noqa: E402

ACCEPTED = 0
DIALECT = hk.Dialect()
STRING_BRIGHT = 255
CHIP_BRIGHT = 255 >> 4


def sequences(level):
    off, green = (0, 0, 0), (0, level, 0)
    return {"armed": [green] * 10, 3: [green] * 5 + [off] * 5, 4: [green, off] * 5}


def main(argv):
    sim, state = argv[1], argv[2]
    proc, out, out_path, port = led_run.start(
        sim, state, ["--usb", "none", "--leds", "5", "--led-chip", "toshiba@0"], gcs_serial=1)
    times = {}
    fix = 0
    try:
        c = sim_link.connect(port, DIALECT)
        fix = led_run.wait_fix(c, "no USB: ")
        stamp = stamper(c, times)
        # A few seconds for the fix to settle, then the disarmed window.
        led_run.hold(c, stamp("fix"), 6.0)
        led_run.hold(c, stamp("disarmed"), 5.0)
        stamp("arming")
        check("no USB: the vehicle arms", c.command_long(400, [1.0], 5.0) == ACCEPTED)
        led_run.hold(c, stamp("armed"), 6.0)
        stamp("disarming")
        check("no USB: and disarms", c.command_long(400, [0.0], 5.0) == ACCEPTED)
        c.link.close()
    finally:
        stop(proc, out)
    string, chip = read_leds(out_path), read_chip(out_path)
    if None in times.values() or len(times) < 5 or not string or not chip:
        check("no USB: the run's times and both LEDs' colours are known", False, str(times))
        return 1
    for name, changes, level, leds in (("NeoPixel string", string, STRING_BRIGHT, 4),
                                       ("Toshiba chip", chip, CHIP_BRIGHT, None)):
        seq = sequences(level)
        passing = seq[3] if fix == 3 else seq[4]
        ok, why = steps_follow(changes, times["disarmed"], times["arming"], passing, leds=leds)
        check("no USB, %s: disarmed, checks passing, fix %d" % (name, fix), ok, why)
        ok, why = steps_follow(changes, times["armed"], times["disarming"], seq["armed"],
                               leds=leds)
        check("no USB, %s: armed with a fix, green x10" % name, ok, why)
        lit = led_run.lit(changes, leds)
        check("no USB, %s: lit at the bright level %d" % (name, level), lit == {level}, str(lit))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
