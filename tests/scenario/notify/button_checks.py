#!/usr/bin/env python3
"""halvark-sim's button reports as a ground station receives them.

  button_checks.py HALVARK_SIM STATE_DIR

A rover with a button on GPIO 55 (servo output 6's pad, its output
unassigned: BTN_ENABLE 1, BTN_PIN1 55, SERVO6_FUNCTION -1), the pad
pressed low by the scenario script at 8 s and let go (back to its
pull-up) at 30 s; a ground station on serial 0 records BUTTON_CHANGE.

After each change, for BTN_REPORT_SEND (10) seconds and at most once a
second, BUTTON_CHANGE carries the boot time, the time of the last change
and the pad levels as a mask (bit 0 the first button: 0 pressed low, 1
released high); then the reports stop until the next change.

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
DIALECT = hk.Dialect()
PRESS_S, RELEASE_S, END_S = 8.0, 30.0, 45.0
# The change is seen at the 1 kHz read and debounced over 50 ms.
CHANGE_WINDOW_MS = 100


def reports_after(reports, change_s, until_s):
    return [r for r in reports if change_s * 1000 <= r[0] < until_s * 1000]


def judge(name, reports, change_s, level):
    got = reports_after(reports, change_s, change_s + 12.0)
    check(name + ": reports come", len(got) > 0)
    if not got:
        return
    changes = {r[1] for r in got}
    check(name + ": each gives the time of the change",
          len(changes) == 1 and 0 <= min(changes) - change_s * 1000 <= CHANGE_WINDOW_MS,
          str(sorted(changes)))
    check(name + ": with the pad's level in bit 0", all(r[2] & 1 == level for r in got),
          str([r[2] for r in got]))
    change_ms = min(changes)
    within = [r for r in got if r[0] - change_ms < 10000]
    after = [r for r in got if r[0] - change_ms >= 10000]
    check(name + ": nothing after the 10 s", not after, str([r[0] for r in after]))
    gaps = [b[0] - a[0] for a, b in zip(within, within[1:])]
    check(name + ": once a second", all(990 <= g <= 1060 for g in gaps), str(gaps))
    check(name + ": throughout the 10 s", within and within[0][0] - change_ms <= 1060
          and within[-1][0] - change_ms >= 10000 - 1060, str([r[0] - change_ms for r in within]))


def main(argv):
    sim, state = argv[1], argv[2]
    os.makedirs(state, exist_ok=True)
    defaults = os.path.join(state, "defaults.parm")
    with open(defaults, "w") as f:
        f.write("BRD_SAFETY_DEFLT 0\nBTN_ENABLE 1\nBTN_PIN1 55\nSERVO6_FUNCTION -1\n")
    script = os.path.join(state, "script.txt")
    with open(script, "w") as f:
        f.write("%g pin 55 low\n%g pin 55 release\n" % (PRESS_S, RELEASE_S))
    port = free_port()
    out = open(os.path.join(state, "sim.out"), "wb")
    proc = subprocess.Popen(
        [sim, "--speedup", str(SPEEDUP), "--wipe", "--state-dir", os.path.join(state, "s"),
         "--defaults", defaults, "--script", script, "--serial0", "tcp:%d" % port,
         "--serial1", "none", "--serial2", "none", "--serial3", "none",
         "--duration", str(END_S)], stdout=out, stderr=subprocess.STDOUT)
    reports = []
    try:
        c = sim_link.connect(port, DIALECT)
        deadline = time.monotonic() + END_S / SPEEDUP + 30.0
        while proc.poll() is None and time.monotonic() < deadline:
            try:
                f = c.recv(0.5)
            except ConnectionError:
                break  # the run ended
            if f is not None and f.name == "BUTTON_CHANGE":
                reports.append((f["time_boot_ms"], f["last_change_ms"], f["state"]))
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
        out.close()
    early = reports_after(reports, 0, PRESS_S)
    check("no report before the first change", not early, str(early[:3]))
    judge("pressed", reports, PRESS_S, 0)
    judge("released", reports, RELEASE_S, 1)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
