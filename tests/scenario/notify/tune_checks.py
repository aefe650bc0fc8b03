#!/usr/bin/env python3
"""halvark-sim's tone alarm as a scope on the buzzer pin records it.

  tune_checks.py HALVARK_SIM STATE_DIR

A rover with NTF_BUZZ_TYPES 1 (the tone alarm on TIM5, PA0), no radio, a
ground station on serial 0 that arms, disarms and sends PLAY_TUNE; the
simulator's --tones lines give every sound and silence with its virtual
time. Expected notes come from the tune texts worked by hand: note =
letter (C 0, D 2, E 4, F 5, G 7, A 9, B 11) + 12 x octave + 1, "#" one
up; f = 880 x 2^((note - 46) / 12); a note of length L at tempo T lasts
240 / T / L s, of which the last eighth is silence. Each frequency must
be within half a 1 µs timer tick of the period (|df| <= f^2 / 2e6), each
sound and silence 0 to 1.5 ms longer than the text gives (the player
runs every millisecond).

Checks: the start-up tune with a card ("MFT240L8O4aO5dcO4aO5dcO4aO5dc
L16dcdcdcdc"), the radio failsafe while disarmed, arming
("MNT75L1O2G": 2.8 s at 392 Hz), disarming ("MFT200L4<B#"), and a
PLAY_TUNE of 30 + 100 characters playing exactly the first 99.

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


def hz(note):
    return 880.0 * 2.0 ** ((note - 46) / 12.0)


def notes(note_numbers, tempo, length):
    """(frequency, sound ms, silence ms) of each note, normal style."""
    whole_ms = 240000.0 / tempo / length
    return [(hz(n), whole_ms * 7 / 8, whole_ms / 8) for n in note_numbers]


# O4 a = 9 + 48 + 1 = 58 (1760 Hz); O5 d = 2 + 60 + 1 = 63; O5 c = 61.
START_UP = notes([58, 63, 61] * 3, 240, 8) + notes([63, 61] * 4, 240, 16)
# Radio failsafe while disarmed: C in octave 2 (25) for 262.5 ms, 37.5 ms
# off, then A# in octave 1 (23) for 525 ms.
RADIO_FAILSAFE = [(hz(25), 262.5, 37.5), (hz(23), 525.0, None)]
# "MNT75L1O2G": G in octave 2 = 7 + 24 + 1 = 32, 3.2 s, the last eighth off.
ARMING = notes([32], 75, 1)
# "MFT200L4<B#": B# in octave 3 = 11 + 1 + 36 + 1 = 49, 300 ms a note.
DISARMING = notes([49], 200, 4)
# PLAY_TUNE: "MFT250L32O4" and 19 C (30 characters), then 68 E, one G and
# 31 A: the first 99 characters end with the G.
TUNE = "MFT250L32O4" + "C" * 19
TUNE2 = "E" * 68 + "G" + "A" * 31
PLAYED = notes([49] * 19 + [53] * 68 + [56], 250, 32)


def read_tones(path):
    out = []
    with open(path, "r", errors="replace") as f:
        for line in f:
            if line.startswith("tone: "):
                start, end, freq, _ = line.split()[1:5]
                out.append((int(start), int(end), float(freq)))
    return out


def sounds(tones):
    return [t for t in tones if t[2] > 0.0]


def matches(tones, at, expected):
    """Whether the notes from index at are the expected ones; a reason."""
    for k, (f, on_ms, off_ms) in enumerate(expected):
        i = at + 2 * k
        if i >= len(tones):
            return False, "only %d notes" % k
        start, end, got_f = tones[i]
        if abs(got_f - f) > f * f / 2e6:
            return False, "note %d: %.2f Hz, not %.2f" % (k, got_f, f)
        on = (end - start) / 1000.0
        if not on_ms <= on <= on_ms + 1.5:
            return False, "note %d: %.3f ms, not %.3f" % (k, on, on_ms)
        if off_ms is not None and i + 1 < len(tones):
            s, e, gap_f = tones[i + 1]
            off = (e - s) / 1000.0
            # The last silence lasts until whatever plays next.
            longest = off_ms + 1.5 if k + 1 < len(expected) else float("inf")
            if gap_f != 0.0 or not off_ms <= off <= longest:
                return False, "after note %d: %.3f ms of %.1f Hz, not %.3f silent" % (
                    k, off, gap_f, off_ms)
    return True, ""


def find(tones, expected, after_us=0):
    """Index of the first note (from after_us) where expected starts."""
    for i, t in enumerate(tones):
        if t[0] >= after_us and t[2] > 0.0 and abs(t[2] - expected[0][0]) <= t[2] ** 2 / 2e6:
            return i
    return None


def expect(name, tones, expected, after_us=0):
    i = find(tones, expected, after_us)
    if i is None:
        check(name, False, "never starts")
        return None
    ok, why = matches(tones, i, expected)
    check(name, ok, why)
    last = i + 2 * (len(expected) - 1)
    return tones[last][1] if ok else None


def main(argv):
    sim, state = argv[1], argv[2]
    os.makedirs(state, exist_ok=True)
    defaults = os.path.join(state, "defaults.parm")
    with open(defaults, "w") as f:
        f.write("BRD_SAFETY_DEFLT 0\nNTF_BUZZ_TYPES 1\nARMING_CHECK 0\n")
    port = free_port()
    out_path = os.path.join(state, "sim.out")
    out = open(out_path, "wb")
    proc = subprocess.Popen(
        [sim, "--speedup", str(SPEEDUP), "--wipe", "--state-dir", os.path.join(state, "s"),
         "--defaults", defaults, "--tones", "--serial0", "tcp:%d" % port, "--serial1", "none",
         "--serial2", "none", "--serial3", "none"], stdout=out, stderr=subprocess.STDOUT)
    try:
        c = sim_link.connect(port, DIALECT)
        time.sleep(8.0 / SPEEDUP)
        check("the vehicle arms", c.command_long(400, [1.0], 5.0) == ACCEPTED)
        time.sleep(5.0 / SPEEDUP)
        check("and disarms", c.command_long(400, [0.0], 5.0) == ACCEPTED)
        time.sleep(2.0 / SPEEDUP)
        c.send("PLAY_TUNE", target_system=c.target_system, target_component=c.target_component,
               tune=TUNE, tune2=TUNE2)
        time.sleep(6.0 / SPEEDUP)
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
    expect("the start-up tune with a card", tones, START_UP)
    expect("the radio failsafe tune, disarmed", tones, RADIO_FAILSAFE)
    armed_end = expect("arming: 392 Hz for 2.8 s", tones, ARMING)
    disarm_end = expect("disarming: 1046.5 Hz for 262.5 ms", tones, DISARMING, armed_end or 0)
    end = expect("PLAY_TUNE plays its first 99 characters", tones, PLAYED,
                 (disarm_end or 0) + 1)
    if end is not None:
        later = [t for t in sounds(tones) if t[0] >= end]
        check("and nothing of the hundredth on", all(abs(t[2] - hz(58)) > 1.0 for t in later),
              str(later[:3]))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
