"""What the LED scripts of one rover run share: the rover of
led_checks.py (a 4-LED NeoPixel string on output 5, its GPS, no radio,
the EKF variance check off) as parameter defaults, halvark-sim started on
them with a ground station's TCP port on one serial port, the wait for
the GPS fix, a wait on the board's clock, and the levels the LEDs were
lit at."""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import sim_link  # noqa: E402
from sim_link import check, free_port  # noqa: E402

SPEEDUP = 5
ROVER = {"BRD_SAFETY_DEFLT": 0, "SERVO5_FUNCTION": 120, "NTF_LED_TYPES": 123143,
         "NTF_LED_LEN": 4, "FS_THR_ENABLE": 0, "ARMING_CHECK": 0, "FS_EKF_THRESH": 0}


def start(sim, state, args, gcs_serial=0, **params):
    """halvark-sim on the rover's defaults (params change or add some),
    with args, a ground station's TCP port on serial gcs_serial and
    nothing on the other two of serial 0-2. Its process, output file,
    output path and the port."""
    os.makedirs(state, exist_ok=True)
    defaults = os.path.join(state, "defaults.parm")
    with open(defaults, "w") as f:
        for name, value in dict(ROVER, **params).items():
            f.write("%s %s\n" % (name, value))
    port = free_port()
    serials = []
    for n in range(3):
        serials += ["--serial%d" % n, "tcp:%d" % port if n == gcs_serial else "none"]
    out_path = os.path.join(state, "sim.out")
    out = open(out_path, "wb")
    proc = subprocess.Popen(
        [sim, "--speedup", str(SPEEDUP), "--wipe", "--state-dir", os.path.join(state, "s"),
         "--defaults", defaults] + args + serials, stdout=out, stderr=subprocess.STDOUT)
    return proc, out, out_path, port


def wait_fix(c, label):
    """Asks for GPS_RAW_INT at 5 Hz and waits up to 20 s for a 3-D fix,
    a check; then SYSTEM_TIME at 10 Hz for the stamps. The fix type."""
    c.command_long(511, [24.0, 200000.0], 5.0)
    g = c.wait(20.0, lambda f: f.name == "GPS_RAW_INT" and f["fix_type"] >= 3)
    fix = g["fix_type"] if g else 0
    check("%sthe GPS has a 3-D fix" % label, fix >= 3, str(fix))
    c.command_long(511, [2.0, 100000.0], 5.0)
    return fix


def lit(changes, leds=4):
    """Every non-zero channel value of the changes (frames of `leds` LEDs,
    or one colour each with leds None)."""
    return {v for _, frame in changes for rgb in (frame if leds else [frame]) for v in rgb if v}


def hold(c, since_us, seconds):
    """Reads on until `seconds` of the board's clock have passed since
    since_us (a stamp; None: from boot), however far the simulator runs
    behind its speed-up."""
    sim_link.wait_boot_s(c, (since_us or 0) / 1e6 + seconds, limit_s=seconds / SPEEDUP + 60.0)
