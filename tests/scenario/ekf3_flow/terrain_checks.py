#!/usr/bin/env python3
"""halvark-sim's EKF_STATUS_REPORT for a rover without GPS on optical flow
with a rangefinder, as a ground station reads it on the TCP link.

  terrain_checks.py SIM_BINARY STATE_DIR

The rover stands still: a serial flow module and a downward rangefinder
0.5 m above flat ground, no GPS receiver, source set 1 taking horizontal
velocity from flow (EK3_SRC1_POSXY 0, VELXY 5), height from the barometer
(POSZ 1, so the rangefinder feeds the terrain estimate), no vertical
velocity source, the compass for yaw. Once the filter aids on flow, the
report's terrain field is the square root of the terrain estimator's
range test ratio: not zero (the range readings are fused) and below 1
(consistent with the terrain), while before the filter runs it is 0.
Prints one line per check; exit 0 when all pass.
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools"))
import hk_mavlink as hk  # noqa: E402
sys.path.insert(0, os.path.join(HERE, ".."))
from sim_link import check, connect, failures, free_port, stop  # noqa: E402

SPEEDUP = 10
RUN_S = 60.0  # of vehicle time
EKF_VELOCITY_HORIZ = 2
EKF_UNINITIALIZED = 1024

DEFAULTS = """BRD_SAFETY_DEFLT 0
SERIAL1_PROTOCOL 18
SERIAL1_BAUD 19
FLOW_TYPE 8
FLOW_HGT_OVR 0.5
SERIAL2_PROTOCOL 9
SERIAL2_BAUD 115
RNGFND1_TYPE 20
RNGFND1_ORIENT 25
EK3_SRC1_POSXY 0
EK3_SRC1_VELXY 5
EK3_SRC1_POSZ 1
EK3_SRC1_VELZ 0
EK3_SRC1_YAW 1
COMPASS_AUTODEC 0
COMPASS_DEC 0.217
"""


def main(argv):
    sim, state = argv[1], argv[2]
    port = free_port()
    os.makedirs(state, exist_ok=True)
    defaults = os.path.join(state, "defaults.parm")
    with open(defaults, "w") as f:
        f.write(DEFAULTS)
    args = [sim, "--speedup", str(SPEEDUP), "--state-dir", os.path.join(state, "s"),
            "--defaults", defaults, "--flow-mount", "0.5",
            "--rangefinder", "tfmini@serial2,height=0.5", "--serial0", "tcp:%d" % port,
            "--serial1", "upflow", "--serial2", "none", "--serial3", "none"]
    out = open(os.path.join(state, "sim.out"), "wb")
    proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT)
    reports = []  # (vehicle ms, flags, terrain)
    try:
        c = connect(port, hk.Dialect(), timeout=30.0)
        now_ms = None
        deadline = time.monotonic() + RUN_S / SPEEDUP * 3 + 30
        while time.monotonic() < deadline and (now_ms is None or now_ms < RUN_S * 1000):
            f = c.recv(0.5)
            if f is None or f.sysid != 1:
                continue
            if f.name == "ATTITUDE":
                now_ms = f["time_boot_ms"]
            elif f.name == "EKF_STATUS_REPORT" and now_ms is not None:
                reports.append((now_ms, f["flags"], f["terrain_alt_variance"]))
        c.link.close()
    finally:
        stop(proc, out)
    check("reports over the run", len(reports) >= 30, "%d" % len(reports))
    aiding = [r for r in reports if r[1] & EKF_VELOCITY_HORIZ and not r[1] & EKF_UNINITIALIZED]
    check("the filter aids on flow", len(aiding) >= 10, "%d of %d" % (len(aiding), len(reports)))
    early = [r for r in reports if r[0] < 5000]
    check("no terrain figure before the filter runs", early and all(r[2] == 0.0 for r in early),
          str(early[:5]))
    # relative aiding on flow starts before the status counts the filter
    # healthy (the report's flags then still read uninitialised): from the
    # first report that shows it aiding, every report carries a figure
    given = [r for r in reports if r[2] != 0.0]
    after = [r for r in reports if aiding and r[0] >= aiding[0][0]]
    check("a terrain figure in every report while aiding on flow",
          after and all(r[2] != 0.0 for r in after),
          "%d of %d" % (len([r for r in after if r[2] != 0.0]), len(after)))
    check("the ranges pass the terrain's gate", all(0.0 < r[2] < 1.0 for r in given),
          str(sorted(r[2] for r in given)[-5:]))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
