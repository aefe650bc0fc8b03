#!/usr/bin/env python3
"""RC_CHANNELS' rssi as a ground station reads it from halvark-sim.

  rssi_link_checks.py HALVARK_SIM STATE_DIR

A rover with a CRSF transmitter on serial 2 and a ground station on
serial 0 asking for RC_CHANNELS at 5 Hz; the scenario script drives the
RSSI source. The field is the RSSI front end's 0..1 level times 254
(255 means unknown, sent while RSSI_TYPE is 0):
  - RSSI_TYPE 1, pin 12 over 0..3.3 V, 1.65 V: 0.5, rssi 127;
  - RSSI_TYPE 4, GPIO 55, 1500 us pulses over 1000..2000 us: 127, and 0
    once the pulses have stopped for a second;
  - RSSI_TYPE 0: 255.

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
STICKS = "at 0 ch 1500 1500 1000 1500 1500 1500 1500 1500\n"
# name, extra defaults, scenario script, [(from s, to s, rssi)]
CASES = [
    ("analog pin 12 at 1.65 V", "RSSI_TYPE 1\nRSSI_ANA_PIN 12\nRSSI_PIN_HIGH 3.3\n",
     "0 analog 12 1.65\n", [(5.0, 12.0, 127)]),
    ("1500 us pulses on GPIO 55", "RSSI_TYPE 4\nRSSI_ANA_PIN 55\nSERVO6_FUNCTION -1\n",
     "0 pwm 55 1500\n8 pwm 55 off\n", [(5.0, 8.0, 127), (9.2, 12.0, 0)]),
    ("no RSSI source", "", "", [(5.0, 12.0, 255)]),
]


def run(sim, state, options, events):
    os.makedirs(state, exist_ok=True)
    defaults = os.path.join(state, "defaults.parm")
    with open(defaults, "w") as f:
        f.write("SERIAL2_PROTOCOL 23\n" + options)
    rc = os.path.join(state, "rc.txt")
    with open(rc, "w") as f:
        f.write("receiver crsf serial2\n" + STICKS)
    args = [sim, "--speedup", str(SPEEDUP), "--wipe", "--state-dir", os.path.join(state, "s"),
            "--defaults", defaults, "--rc", rc, "--serial1", "none", "--serial3", "none"]
    if events:
        script = os.path.join(state, "events.txt")
        with open(script, "w") as f:
            f.write(events)
        args += ["--script", script]
    port = free_port()
    out = open(os.path.join(state, "sim.out"), "wb")
    proc = subprocess.Popen(args + ["--serial0", "tcp:%d" % port], stdout=out,
                            stderr=subprocess.STDOUT)
    seen = []  # (boot us, rssi)
    try:
        c = sim_link.connect(port, DIALECT)
        c.command_long(511, [65.0, 200000.0], 5.0)  # RC_CHANNELS at 5 Hz
        end = time.monotonic() + 40.0
        while time.monotonic() < end and (not seen or seen[-1][0] < 12.5e6):
            f = c.recv(1.0)
            if f is not None and f.name == "RC_CHANNELS":
                seen.append((f["time_boot_ms"] * 1000, f["rssi"]))
        c.link.close()
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
        out.close()
    return seen


def main(argv):
    sim, state = argv[1], argv[2]
    for k, (name, options, events, windows) in enumerate(CASES):
        seen = run(sim, os.path.join(state, str(k)), options, events)
        for start_s, end_s, want in windows:
            inside = [r for t, r in seen if start_s * 1e6 <= t < end_s * 1e6]
            wrong = [r for r in inside if r != want]
            check("%s: rssi %d from %.1f to %.1f s" % (name, want, start_s, end_s),
                  len(inside) >= 5 and not wrong,
                  "%d messages, %s" % (len(inside), sorted(set(wrong))[:5]))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
