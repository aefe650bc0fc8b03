#!/usr/bin/env python3
"""halvark-sim's failsafe tunes on the tone alarm, note by note.

  tune_failsafe_checks.py HALVARK_SIM STATE_DIR

A rover with NTF_BUZZ_TYPES 1 (the tone alarm on TIM5), a CRSF
transmitter on serial 2 that stays silent for the first 8 s, and an
analog battery monitor (BATT_MONITOR 4) whose low-voltage limit sits
above the pack (BATT_LOW_VOLT 30, BATT_LOW_TIMER 2); a ground station
arms the vehicle once the radio is back, and the battery failsafe comes
2 s later (the battery is watched while armed; FS_LOW_ACT 0 keeps it
armed); --tones gives every sound and silence.
Expected notes come from the tune texts worked by hand, as in
tune_checks.py (frequency within half a 1 µs timer tick, each sound and
silence 0 to 1.5 ms longer than the text gives):
  - the transmitter's frames arriving end the radio failsafe, disarmed:
    "MFT200L4<A#B#", A# and B# of octave 3 (notes 47 and 49: 932.3 and
    1046.5 Hz), 262.5 ms each and 37.5 ms off;
  - the battery failsafe: "MBNT255>A#8..." sixteen A# of octave 5
    (note 71, 3729.3 Hz) at tempo 255, eighths: 117.6 ms a note, 102.9
    sounding; it repeats ("MB"), each round opening with "N" and no
    number, a whole-note rest at the starting tempo 120 (2 s).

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
from tune_checks import expect, notes, read_tones, sounds  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools"))
import hk_mavlink as hk  # noqa: E402
sys.path.insert(0, os.path.join(HERE, ".."))
import sim_link  # noqa: E402
from sim_link import check, failures, free_port, wait_boot_s  # noqa: E402

SPEEDUP = 5
DIALECT = hk.Dialect()
RADIO_BACK_S = 8
# "MFT200L4<A#B#": octave 3, A# = 10 + 36 + 1, B# = 11 + 1 + 36 + 1.
RADIO_CLEARED = notes([47, 49], 200, 4)
# "MBNT255>A#8" x 16: octave 5, A# = 10 + 60 + 1. The "N" with no
# number is note 0, a rest of a whole note at the tempo of the text's
# start (120): 2 s before each round.
ROUND = notes([71] * 16, 255, 8)
ROUND[-1] = (ROUND[-1][0], ROUND[-1][1], None)
REST_MS = 240000.0 / 120 / 1


def main(argv):
    sim, state = argv[1], argv[2]
    os.makedirs(state, exist_ok=True)
    defaults = os.path.join(state, "defaults.parm")
    with open(defaults, "w") as f:
        f.write("BRD_SAFETY_DEFLT 0\nNTF_BUZZ_TYPES 1\nSERIAL2_PROTOCOL 23\n"
                "BATT_MONITOR 4\nBATT_VOLT_MULT 10.1\nBATT_AMP_PERVLT 17.0\n"
                "BATT_LOW_VOLT 30\nBATT_LOW_TIMER 2\nARMING_CHECK 0\n")
    rc = os.path.join(state, "rc.txt")
    with open(rc, "w") as f:
        f.write("receiver crsf serial2\nat 0 ch 1500 1500 1500 1500 1500 1500 1500 1500\n"
                "at 0 silence %d\n" % RADIO_BACK_S)
    port = free_port()
    out_path = os.path.join(state, "sim.out")
    out = open(out_path, "wb")
    proc = subprocess.Popen(
        [sim, "--speedup", str(SPEEDUP), "--wipe", "--state-dir", os.path.join(state, "s"),
         "--defaults", defaults, "--rc", rc, "--tones", "--serial0", "tcp:%d" % port,
         "--serial1", "none", "--serial3", "none"], stdout=out, stderr=subprocess.STDOUT)
    texts = []
    try:
        c = sim_link.connect(port, DIALECT)
        c.command_long(511, [2.0, 100000.0], 5.0)  # SYSTEM_TIME at 10 Hz
        # Armed once the radio is back: the battery is watched while armed.
        wait_boot_s(c, RADIO_BACK_S + 6.0)
        check("the vehicle arms", c.command_long(400, [1.0], 5.0) == 0)
        for f in wait_boot_s(c, RADIO_BACK_S + 18.0):
            if f.name == "STATUSTEXT":
                texts.append(f["text"])
        c.link.close()
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
        out.close()
    tones = read_tones(out_path)
    check("the tone alarm played", len(sounds(tones)) > 0)
    expect("the radio failsafe ends, disarmed: 932.3 then 1046.5 Hz", tones, RADIO_CLEARED,
           RADIO_BACK_S * 1000000)
    battery = [t for t in texts if "attery" in t and not t.startswith("PreArm")]
    check("the battery failsafe is declared", len(battery) > 0, str(texts[-5:]))
    end = expect("battery failsafe: sixteen of 3729.3 Hz, 102.9 ms", tones, ROUND,
                 (RADIO_BACK_S + 2) * 1000000)
    if end is None:
        return 1
    # The last note's own silence, then the next round's 2 s rest: each
    # of the two may start up to a player tick late.
    gap = next((t for t in tones if t[0] == end), None)
    gap_ms = (gap[1] - gap[0]) / 1000.0 if gap else None
    want_ms = ROUND[0][2] + REST_MS
    check("then silence for the note's 14.7 ms and a 2 s rest",
          gap is not None and gap[2] == 0.0 and want_ms <= gap_ms <= want_ms + 3.0, str(gap_ms))
    expect("and the sixteen again", tones, ROUND, end)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
