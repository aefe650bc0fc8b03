#!/usr/bin/env python3
"""halvark-sim's sailboat sailing in Guided, driven by the independent
client as a ground station would, and judged afterwards against the
simulator's ground truth and the card's log.

  sail_checks.py SIM_BINARY STATE_DIR CASE

CASE is one of:
  upwind  a point 150 m dead upwind (wind 5 m/s from north): reached by
          tacking ("Sailboat: Tacking" at least twice); outside the tacks
          the heading stays at least SAIL_NO_GO_ANGLE - 10 deg off the
          wind, and the boat within SAIL_XTRACK_MAX + 5 m of the line
  beam    a point 100 m across the wind (east): reached without a tack
Both also read the card's SAIL records: one with each ATT record (the
attitude's rate), the tack threshold from the vane (not NaN).

The boat starts on a close reach (heading 60 deg) and reads the wind
from the simulated NMEA wind sensor on SERIAL1. A tack lasts from its
text until the truth heading is SAIL_NO_GO_ANGLE - 10 deg off the wind
on the other side (at most 15 s, the longest a tack may run). Expected values
come from the truth and flat-earth geometry in double precision here,
never from the firmware's own figures. Prints one line per check with
the figure measured; exit status 0 when all pass.
"""

import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
import guided_checks as gc  # noqa: E402
from sim_link import check, failures  # noqa: E402

GUIDED = 15
WIND_FROM_DEG = 0.0
NO_GO_DEG = 45.0  # SAIL_NO_GO_ANGLE
XTRACK_MAX_M = 10.0  # SAIL_XTRACK_MAX
TACK_MAX_S = 15.0  # the longest a tack may run (motor-assisted)
# The NMEA wind sensor on SERIAL1 (4800 baud), direction and speed.
VANE = "SERIAL1_PROTOCOL 21\nSERIAL1_BAUD 4\nWNDVN_TYPE 4\nWNDVN_SPEED_TYPE 4\n"
# The sails, not the throttle, set the speed: on a reach this hull sails
# at 3 m/s, and a track target at the rover's 2 m/s falls behind it, so
# the position controller's corrections swing the bow up into the wind.
SPEED = "WP_SPEED 3\n"
# Starting on a reach, not head to wind: a hull in irons drifts backwards
# and its rudder steers the wrong way.
START_HEADING_DEG = 60.0


def tack_times(run):
    return run.text_times("Sailboat: Tacking")


def sail_counts(run):
    log = run.log or {}
    return log.get("SAIL", []), log.get("ATT", [])


def sail_records_ok(run):
    sail, att = sail_counts(run)
    # A NaN TackThr would mean no vane was read.
    return (len(sail) > 0 and abs(len(sail) - len(att)) <= 1
            and all(not math.isnan(r["TackThr"]) for r in sail))


def sail_detail(run):
    sail, att = sail_counts(run)
    nan = sum(1 for r in sail if math.isnan(r["TackThr"]))
    return "%d SAIL, %d ATT, %d NaN TackThr" % (len(sail), len(att), nan)


def case_sail(sim, state, case):
    north, east, duration = (150.0, 0.0, 420) if case == "upwind" else (0.0, 100.0, 150)
    run = gc.Run(sim, state, "sailboat", duration, VANE + SPEED + "SAIL_ENABLE 1\n",
                 options=["--serial1", "windvane", "--fault", "world:wind=5@38"],
                 heading_deg=START_HEADING_DEG)
    results = {}
    try:
        gc.settle(run)
        fix = run.wait(5.0, lambda f: f.name == "GLOBAL_POSITION_INT")
        start = (fix["lat"] / 1e7, fix["lon"] / 1e7)
        end = gc.offset(start[0], start[1], north, east)
        results["guided"] = run.set_mode(GUIDED)
        results["arm"] = run.arm()
        run.until(40.0)
        run.goto(end)
        run.until(duration - 5.0)
    finally:
        run.finish()
    check("Guided taken", results.get("guided") == 0, str(results.get("guided")))
    check("armed", results.get("arm") == 0, str(results.get("arm")))

    # Reached: the first truth sample within WP_RADIUS + 1 m of the point.
    t_reached = next((r["boot_us"] / 1e6 for r in run.between(40.0, duration)
                      if gc.distance_m(end, gc.pos(r)) <= gc.WP_RADIUS + 1.0), None)
    closest = min(gc.distance_m(end, gc.pos(r)) for r in run.between(40.0, duration))
    check("%s: the point is reached (truth)" % case, t_reached is not None,
          "closest %.2f m%s" % (closest, "" if t_reached is None else ", at %.1f s" % t_reached))
    t_end = t_reached if t_reached is not None else duration - 5.0
    # Tacks on the way (at the point the boat loiters, and tacks there).
    times = [t for t in tack_times(run) if t < t_end]
    tacks = len(times)
    check("%s: one SAIL record with each ATT record, TackThr read from the vane" % case,
          sail_records_ok(run), sail_detail(run))
    if case == "beam":
        check("beam: no tack on a beam reach", tacks == 0, "%d tacks" % tacks)
        return
    check("upwind: tacks at least twice", tacks >= 2, "%d tacks at %s s" %
          (tacks, ", ".join("%.1f" % t for t in times)))

    # Each tack's end: the heading settled on the other side.
    spans = []
    for t0 in times:
        side = gc.angle_diff_deg(run.at(t0)["yaw_deg"], WIND_FROM_DEG) > 0.0
        t1 = next((r["boot_us"] / 1e6 for r in run.between(t0, t0 + TACK_MAX_S)
                   if (gc.angle_diff_deg(r["yaw_deg"], WIND_FROM_DEG) > 0.0) != side
                   and abs(gc.angle_diff_deg(r["yaw_deg"], WIND_FROM_DEG))
                   >= NO_GO_DEG - 10.0), t0 + TACK_MAX_S)
        spans.append((t0, t1))

    def in_tack(t):
        return any(t0 <= t < t1 for t0, t1 in spans)

    # From 10 s after the point was given (the boat has turned onto its
    # first tack) to its reaching: the heading off the wind outside the
    # tacks, and the distance from the straight line start -> point.
    worst_off = 180.0
    worst_xt = 0.0  # on the legs between tacks
    worst_xt_all = 0.0  # tacks included
    for r in run.between(50.0, t_end):
        t = r["boot_us"] / 1e6
        n, e = gc.ne_of(start, r["lat_deg"], r["lon_deg"])
        worst_xt_all = max(worst_xt_all, abs(e))
        if not in_tack(t):
            worst_xt = max(worst_xt, abs(e))
            worst_off = min(worst_off, abs(gc.angle_diff_deg(r["yaw_deg"], WIND_FROM_DEG)))
    check("upwind: outside tacks the heading stays %g deg or more off the wind (truth)"
          % (NO_GO_DEG - 10.0), worst_off >= NO_GO_DEG - 10.0, "closest %.1f deg" % worst_off)
    check("upwind: outside tacks within SAIL_XTRACK_MAX + 5 m of the line (truth)",
          worst_xt <= XTRACK_MAX_M + 5.0, "worst %.2f m" % worst_xt)
    # A tack begun at the limit carries the boat on while it turns
    # through the wind and its way falls off.
    print("INFO upwind: cross-track with the tacks up to %.2f m" % worst_xt_all)


def main(argv):
    sim, state, case = argv[1], argv[2], argv[3]
    if case in ("upwind", "beam"):
        case_sail(sim, state, case)
    else:
        print("FAIL unknown case " + case)
        return 2
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
