#!/usr/bin/env python3
"""halvark-sim's NeoPixel string while the GPS receiver doubts its fix.

  gps_glitch_checks.py HALVARK_SIM STATE_DIR

The rover of led_checks.py (a 4-LED string on output 5, no radio, a
ground station on serial 0, the EKF variance check off), armed once the
EKF navigates on the GPS. From FAULT_AT_S for FAULT_S simulated seconds
the receiver reports worse accuracies in its UBX messages (--fault
gps1:acc=H:V:S) while its solution stays as good as before.

The EKF calls the GPS glitching when its accuracy is not good, its aiding
is absolute and the horizontal position comes from the GPS. Once aiding
is absolute, "not good" is decided by the reported speed accuracy (sAcc,
low-passed by 0.2 a sample, then a peak hold that decays by dt / 10 s; it
fails above 1.5 m/s and passes again below 1.0 m/s) and by the filter's
own innovations; the horizontal and vertical accuracies weigh the
measurements (the vertical one also decides the GPS height's use) but do
not make the GPS "not good". sAcc 2.5 m/s crosses the limit within about five samples.
After the fault the peak hold takes about 10 s x ln(2.5 / 1.0) = 9 s to
fall below 1.0 m/s.

GPS glitching comes before "armed" in the state table: yellow x5, blue
x5; before the fault and after it, armed with a 3-D fix, green x10. Lit
LEDs at the dim level 51 (USB connected). The receiver's figures are
checked where the firmware reports them (GPS_RAW_INT h_acc, v_acc,
vel_acc in mm and mm/s) and the flag in EKF_STATUS_REPORT (GPS glitching,
32768).

Prints one "PASS name" or "FAIL name" line per check; exits 1 when any
failed.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from led_checks import LEVEL, read_leds, steps_follow  # noqa: E402
from toshiba_gps_checks import stamper, stop  # noqa: E402
import led_run  # noqa: E402
from led_run import SPEEDUP  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools"))
import hk_mavlink as hk  # noqa: E402
sys.path.insert(0, os.path.join(HERE, ".."))
import sim_link  # noqa: E402
from sim_link import check, failures  # noqa: E402

ACCEPTED = 0
DIALECT = hk.Dialect()
GREEN, YELLOW, BLUE = (0, LEVEL, 0), (LEVEL, LEVEL, 0), (0, 0, LEVEL)
ARMED_FIX = [GREEN] * 10
GLITCHING = [YELLOW] * 5 + [BLUE] * 5
# The receiver's reported accuracies during the fault: m, m, m/s.
H_M, V_M, S_M_S = 4.0, 6.0, 2.5
FAULT_AT_S, FAULT_S = 62, 16
# The EKF takes GPS some 47 s after boot; armed from then.
ARM_AT_S = 52
EKF_GPS_GLITCHING = 32768
EKF_POS_HORIZ_ABS = 16


def accuracies_mm(f):
    return (f["h_acc"], f["v_acc"], f["vel_acc"])


def main(argv):
    sim, state = argv[1], argv[2]
    fault = "gps1:acc=%g:%g:%g@%d+%d" % (H_M, V_M, S_M_S, FAULT_AT_S, FAULT_S)
    proc, out, out_path, port = led_run.start(sim, state, ["--leds", "5", "--fault", fault])
    times = {}
    gps, ekf = [], []  # (board time us, frame)
    try:
        c = sim_link.connect(port, DIALECT)
        c.command_long(511, [24.0, 200000.0], 5.0)  # GPS_RAW_INT at 5 Hz
        c.command_long(511, [193.0, 200000.0], 5.0)  # EKF_STATUS_REPORT at 5 Hz
        c.command_long(511, [2.0, 100000.0], 5.0)  # SYSTEM_TIME at 10 Hz
        stamp = stamper(c, times)
        now_us = 0

        def read_until(t_s):
            nonlocal now_us
            for f in sim_link.wait_boot_s(c, t_s, limit_s=t_s / SPEEDUP + 60.0):
                if f.name == "SYSTEM_TIME":
                    now_us = f["time_boot_ms"] * 1000
                elif f.name == "GPS_RAW_INT":
                    gps.append((now_us, f))
                elif f.name == "EKF_STATUS_REPORT":
                    ekf.append((now_us, f))

        read_until(ARM_AT_S)
        check("the EKF has an absolute position before the fault",
              bool(ekf) and (ekf[-1][1]["flags"] & EKF_POS_HORIZ_ABS) != 0,
              str(ekf[-1][1]["flags"]) if ekf else "no report")
        check("the vehicle arms", c.command_long(400, [1.0], 5.0) == ACCEPTED)
        stamp("armed")
        read_until(FAULT_AT_S + FAULT_S + 20)
        stamp("end")
        c.link.close()
    finally:
        stop(proc, out)
    changes = read_leds(out_path)
    if None in times.values() or len(times) < 2 or not changes or not gps:
        check("the run's times are known", False, str(times))
        return 1

    def during(samples, a_s, b_s):
        return [f for t, f in samples if a_s * 1e6 <= t < b_s * 1e6]

    want = (round(H_M * 1000), round(V_M * 1000), round(S_M_S * 1000))
    inside = during(gps, FAULT_AT_S + 1, FAULT_AT_S + FAULT_S)
    got = {accuracies_mm(f) for f in inside}
    check("the receiver reports hAcc %g m, vAcc %g m, sAcc %g m/s during the fault"
          % (H_M, V_M, S_M_S), got == {want}, str(got))
    outside = during(gps, FAULT_AT_S - 8, FAULT_AT_S) + during(gps, FAULT_AT_S + FAULT_S + 1, 1e9)
    check("and its own, smaller figures outside it",
          bool(outside) and all(f["fix_type"] >= 3 and f["vel_acc"] < 1000 and f["h_acc"] < 4000
                                for f in outside),
          str({accuracies_mm(f) for f in outside[:3]}))
    glitch = [(f["flags"] & EKF_GPS_GLITCHING) != 0 for f in
              during(ekf, FAULT_AT_S + 3, FAULT_AT_S + FAULT_S)]
    check("the EKF reports the GPS glitching during the fault", bool(glitch) and all(glitch),
          "%d of %d reports" % (sum(glitch), len(glitch)))
    clear = [(f["flags"] & EKF_GPS_GLITCHING) == 0 for f in
             during(ekf, times["armed"] / 1e6, FAULT_AT_S) +
             during(ekf, FAULT_AT_S + FAULT_S + 12, 1e9)]
    check("and not before it, nor once the speed accuracy's hold has decayed",
          bool(clear) and all(clear), "%d of %d reports" % (sum(clear), len(clear)))

    ok, why = steps_follow(changes, times["armed"], FAULT_AT_S * 1000000, ARMED_FIX)
    check("armed with a fix: green x10", ok, why)
    # The flag comes within a few samples of the fault: checked from 3 s
    # into it to its end.
    ok, why = steps_follow(changes, (FAULT_AT_S + 3) * 1000000,
                           (FAULT_AT_S + FAULT_S) * 1000000, GLITCHING)
    check("GPS glitching: yellow x5, blue x5", ok, why)
    ok, why = steps_follow(changes, (FAULT_AT_S + FAULT_S + 12) * 1000000, times["end"],
                           ARMED_FIX)
    check("after the fault: green x10 again", ok, why)
    lit = led_run.lit(changes)
    check("lit LEDs at the dim level 51 (USB connected)", lit == {LEVEL}, str(lit))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
