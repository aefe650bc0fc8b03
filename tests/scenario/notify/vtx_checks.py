#!/usr/bin/env python3
"""halvark-sim's video-transmitter settings as a ground station reads them.

  vtx_checks.py HALVARK_SIM STATE_DIR

A rover with VTX_ENABLE 1, VTX_POWER 300 stored and RC6_OPTION 94 (the
transmitter's power from a 6-position switch on channel 6), a scripted
CRSF transmitter moving channel 6 through the six positions, 4 s apart;
a ground station on serial 0 reads VTX_POWER and VTX_OPTIONS.

Expected, worked from the power table (0, 25, 100, 200, 400, 500, 600,
800, 1000 mW; VTX_MAX_POWER 800 leaves eight levels): 300 mW is no level
and is saved back as the current level's, 200, once the transmitter's
update runs; position p picks level round((p + 1) x 8 / 6 - 1): 0, 2, 3,
4, 6, 7. The 0 mW level sets pit mode (VTX_OPTIONS bit 0; the vehicle is
disarmed) and leaves VTX_POWER as it was; 100, 200, 400, 600 and 800 mW
are saved as VTX_POWER and end pit mode. The 6-position switch reads up
to 1230 us as 0, 1360 as 1, 1490 as 2, 1620 as 3, below 1750 as 4, else
5; the transmitter starts with channel 6 at 1500 us (position 3).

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

SPEEDUP = 2
DIALECT = hk.Dialect()
FIRST_S, STEP_S = 12, 4
# Channel 6 for positions 0..5, mid-band of each.
PULSES = [1100, 1300, 1420, 1550, 1690, 1900]
EXPECTED = [(400, False),  # channel 6 at 1500 us from the start
            (400, True), (100, False), (200, False), (400, False), (600, False), (800, False)]


def main(argv):
    sim, state = argv[1], argv[2]
    os.makedirs(state, exist_ok=True)
    defaults = os.path.join(state, "defaults.parm")
    with open(defaults, "w") as f:
        f.write("BRD_SAFETY_DEFLT 0\nVTX_ENABLE 1\nVTX_POWER 300\nRC6_OPTION 94\n"
                "SERIAL2_PROTOCOL 23\n")
    rc = os.path.join(state, "rc.txt")
    with open(rc, "w") as f:
        f.write("receiver crsf serial2\nat 0 ch 1500 1500 1000 1500 1500 1500 1500 1165\n")
        for p, us in enumerate(PULSES):
            f.write("at %d ch 1500 1500 1000 1500 1500 %d 1500 1165\n" % (FIRST_S + STEP_S * p, us))
    port = free_port()
    out = open(os.path.join(state, "sim.out"), "wb")
    proc = subprocess.Popen(
        [sim, "--speedup", str(SPEEDUP), "--wipe", "--state-dir", os.path.join(state, "s"),
         "--defaults", defaults, "--rc", rc, "--serial0", "tcp:%d" % port, "--serial1", "none",
         "--serial3", "none"], stdout=out, stderr=subprocess.STDOUT)
    seen = []
    try:
        c = sim_link.connect(port, DIALECT)
        c.command_long(511, [2.0, 100000.0], 5.0)  # SYSTEM_TIME at 10 Hz
        end = time.monotonic() + (FIRST_S + STEP_S * len(PULSES) + 2) / SPEEDUP + 5.0
        while time.monotonic() < end:
            power = c.param_read("VTX_POWER", 3.0)
            options = c.param_read("VTX_OPTIONS", 3.0)
            if power is not None and options is not None:
                now = (int(power["param_value"]), int(options["param_value"]) & 1 == 1)
                if not seen or seen[-1] != now:
                    seen.append(now)
        c.link.close()
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
        out.close()
    boot = seen[1:] if seen[:1] == [(300, False)] else seen
    check("VTX_POWER 300 boots as 200 mW", boot[:1] == [(200, False)], str(seen[:2]))
    check("the six positions: pit mode, then 100, 200, 400, 600, 800 mW",
          boot[1:] == EXPECTED, str(seen))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
