#!/usr/bin/env python3
"""halvark-sim's lost-vehicle tune, sounded by a button.

  tune_lost_checks.py HALVARK_SIM STATE_DIR

A rover with the tone alarm (NTF_BUZZ_TYPES 1, --tones) and a button on
GPIO 55 running function 30, the lost-vehicle sound (BTN_ENABLE 1,
BTN_PIN1 55, BTN_OPTIONS1 2: inverted, so the pad pulled low is pressed;
SERVO6_FUNCTION -1). The scenario script holds the pad low from 10 s to
20 s. While pressed the vehicle-lost tune "MBT200>A#1" plays: A# of
octave 5 (note 71, 3729.3 Hz), a whole note at tempo 200 (1.2 s) of
which the last eighth is silence: 1050 ms sounding, 150 ms off, over and
over ("MB"). Released, the tune stops and the alarm is silent.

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
from tune_checks import expect, hz, notes, read_tones, sounds  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools"))
import hk_mavlink as hk  # noqa: E402
sys.path.insert(0, os.path.join(HERE, ".."))
import sim_link  # noqa: E402
from sim_link import check, failures, free_port, wait_boot_s  # noqa: E402

SPEEDUP = 5
DIALECT = hk.Dialect()
PRESS_S, RELEASE_S = 10, 20
# Five rounds of the whole note fit in the 10 s of the press.
LOST = notes([71] * 5, 200, 1)


def main(argv):
    sim, state = argv[1], argv[2]
    os.makedirs(state, exist_ok=True)
    defaults = os.path.join(state, "defaults.parm")
    with open(defaults, "w") as f:
        f.write("BRD_SAFETY_DEFLT 0\nNTF_BUZZ_TYPES 1\nBTN_ENABLE 1\nBTN_PIN1 55\n"
                "BTN_OPTIONS1 2\nBTN_FUNC1 30\nSERVO6_FUNCTION -1\n")
    events = os.path.join(state, "events.txt")
    with open(events, "w") as f:
        f.write("%d pin 55 low\n%d pin 55 release\n" % (PRESS_S, RELEASE_S))
    port = free_port()
    out_path = os.path.join(state, "sim.out")
    out = open(out_path, "wb")
    proc = subprocess.Popen(
        [sim, "--speedup", str(SPEEDUP), "--wipe", "--state-dir", os.path.join(state, "s"),
         "--defaults", defaults, "--script", events, "--tones", "--serial0", "tcp:%d" % port,
         "--serial1", "none", "--serial2", "none", "--serial3", "none"],
        stdout=out, stderr=subprocess.STDOUT)
    try:
        c = sim_link.connect(port, DIALECT)
        c.command_long(511, [2.0, 100000.0], 5.0)  # SYSTEM_TIME at 10 Hz
        wait_boot_s(c, RELEASE_S + 5.0)
        c.link.close()
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
        out.close()
    tones = read_tones(out_path)
    lost = [t for t in sounds(tones) if abs(t[2] - hz(71)) <= t[2] ** 2 / 2e6]
    check("nothing of the lost tune before the press",
          all(t[0] >= PRESS_S * 1000000 for t in lost), str(lost[:2]))
    start = expect("pressed: 3729.3 Hz for 1050 ms, 150 ms off, repeating", tones, LOST,
                   PRESS_S * 1000000)
    # The press is seen within a 50 ms debounce and a 5 Hz read.
    first = lost[0][0] if lost else None
    check("it starts within 260 ms of the press",
          first is not None and first - PRESS_S * 1000000 <= 260000, str(first))
    stop_by = RELEASE_S * 1000000 + 260000
    check("released: it stops within 260 ms and the alarm stays silent",
          start is not None and all(t[1] <= stop_by for t in sounds(tones) if t[1] > start),
          str([t for t in sounds(tones) if t[1] > stop_by][:2]))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
