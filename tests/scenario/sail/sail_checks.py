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
          (the navigator's: from where the boat could stop when given the
          point, to the point)
  beam    a point 100 m across the wind (east): reached without a tack
  auto    the upwind point as an Auto mission's waypoint: "Reached
          waypoint #1" after at least two "Sailboat: Tacking", the truth
          on the point's line by then (within SAIL_XTRACK_MAX + 5 m of the
          point), and one SAIL record with each ATT record
  gust    on a beam reach towards a point far east, the wind (a scenario
          script's wind lines) goes from 5 m/s from north to 6 m/s from
          350 deg (drawing aft): the mainsail servo's pulse follows the apparent wind
          (the sheet let out to the apparent wind angle less
          SAIL_ANGLE_IDEAL), the heel from the truth matches the one the
          sail's side force holds against the hull's righting moment, and
          the attitude in the card's log sees it
  loiter  on a beam reach to a point 60 m east, then Loiter: for 60 s the
          truth stays within SAIL_LOIT_RADIUS + LOITER_BOUND_M of the
          loiter point (where the boat could stop when Loiter began: the
          truth position moved on by speed^2 / (2 ATC_ACCEL_MAX) along
          its track); how long it lay stalled (along the bow slower than
          0.3 m/s) is printed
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

import bisect
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "control"))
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


ACCEL_MAX = 1.0  # ATC_ACCEL_MAX, m/s^2: the stopping distance's deceleration


def stopping_point(r):
    """Where the boat of truth row r could stop: moved on along its track
    by speed^2 / (2 ATC_ACCEL_MAX), as the navigator and Loiter take it."""
    speed = gc.speed(r)
    stop_m = speed * speed / (2.0 * ACCEL_MAX)
    track = math.atan2(r["ve_m_s"], r["vn_m_s"])
    return gc.offset(r["lat_deg"], r["lon_deg"], stop_m * math.cos(track),
                     stop_m * math.sin(track))


def guided_leg(run, results, north, east):
    """Guided and armed once the estimate settled; at 40 s the point north,
    east (m) of where the boat was. Returns (start, point)."""
    gc.settle(run)
    fix = run.wait(5.0, lambda f: f.name == "GLOBAL_POSITION_INT")
    start = (fix["lat"] / 1e7, fix["lon"] / 1e7)
    end = gc.offset(start[0], start[1], north, east)
    results["guided"] = run.set_mode(GUIDED)
    results["arm"] = run.arm()
    run.until(40.0)
    run.goto(end)
    results["goto_s"] = run.now_ms / 1000.0
    return start, end


def case_sail(sim, state, case):
    north, east, duration = (150.0, 0.0, 420) if case == "upwind" else (0.0, 100.0, 150)
    run = gc.Run(sim, state, "sailboat", duration, VANE + SPEED + "SAIL_ENABLE 1\n",
                 options=["--serial1", "windvane", "--fault", "world:wind=5@38"],
                 heading_deg=START_HEADING_DEG)
    results = {}
    try:
        _, end = guided_leg(run, results, north, east)
        run.until(duration - 5.0)
    finally:
        run.finish()
    check("Guided taken", results.get("guided") == 0, str(results.get("guided")))
    check("armed", results.get("arm") == 0, str(results.get("arm")))
    # The navigator's leg starts where the boat could stop when it is
    # given the point: before that Guided loiters, and a sailboat
    # loitering keeps way on, so once the wind came it sailed on from where
    # it was armed.
    leg_start = stopping_point(run.at(results.get("goto_s", 40.0)))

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
    # tacks, and the distance from the straight line leg start -> point.
    leg_n, leg_e = gc.ne_of(leg_start, end[0], end[1])
    leg_m = math.hypot(leg_n, leg_e)
    worst_off = 180.0
    worst_xt = 0.0  # on the legs between tacks
    worst_xt_all = 0.0  # tacks included
    for r in run.between(50.0, t_end):
        t = r["boot_us"] / 1e6
        n, e = gc.ne_of(leg_start, r["lat_deg"], r["lon_deg"])
        xt = abs(n * leg_e - e * leg_n) / leg_m
        worst_xt_all = max(worst_xt_all, xt)
        if not in_tack(t):
            worst_xt = max(worst_xt, xt)
            worst_off = min(worst_off, abs(gc.angle_diff_deg(r["yaw_deg"], WIND_FROM_DEG)))
    check("upwind: outside tacks the heading stays %g deg or more off the wind (truth)"
          % (NO_GO_DEG - 10.0), worst_off >= NO_GO_DEG - 10.0, "closest %.1f deg" % worst_off)
    check("upwind: outside tacks within SAIL_XTRACK_MAX + 5 m of the line (truth)",
          worst_xt <= XTRACK_MAX_M + 5.0, "worst %.2f m" % worst_xt)
    # A tack begun at the limit carries the boat on while it turns
    # through the wind and its way falls off.
    print("INFO upwind: cross-track with the tacks up to %.2f m" % worst_xt_all)


# The simulated sailboat (sim/world/SailboatModel.*): its sail polar
# every 10 deg of angle of attack, the sail coefficient (per unit mass),
# the boom's full travel, and the heel's arms. The heel it holds is
# atan(F_y heel_arm / (g righting_arm)), F_y the sail's side force.
POLAR_LIFT = [0.0, 0.9, 1.3, 1.35, 1.2, 1.0, 0.8, 0.55, 0.3, 0.0,
              -0.3, -0.55, -0.8, -0.9, -0.9, -0.8, -0.6, -0.3, 0.0]
POLAR_DRAG = [0.05, 0.12, 0.25, 0.4, 0.55, 0.7, 0.9, 1.05, 1.15, 1.2,
              1.15, 1.05, 0.9, 0.7, 0.5, 0.3, 0.15, 0.08, 0.05]
SAIL_COEFFICIENT = 0.06
BOOM_MAX_DEG = 90.0
HEEL_ARM_M = 0.6
RIGHTING_ARM_M = 1.7
GRAVITY = 9.80665
SAIL_ANGLE_IDEAL = 25.0
SAIL_ANGLE_MAX = 90.0
SAIL_HEEL_MAX = 15.0
SERVO_MIN, SERVO_MAX = 1100.0, 1900.0  # the mainsail winch on SERVO4
GUST_AT_S = 100.0


def apparent_hf(r):
    """The air's velocity relative to the boat, forward and to starboard."""
    yaw = math.radians(r["yaw_deg"])
    an, ae = r["wind_n_m_s"] - r["vn_m_s"], r["wind_e_m_s"] - r["ve_m_s"]
    return (an * math.cos(yaw) + ae * math.sin(yaw), -an * math.sin(yaw) + ae * math.cos(yaw))


def awa_deg(r):
    x, y = apparent_hf(r)
    return math.degrees(math.atan2(-y, -x))


def polar(alpha_deg):
    pos = min(max(alpha_deg, 0.0), 180.0) / 10.0
    i = min(int(pos), len(POLAR_LIFT) - 2)
    f = pos - i
    return (POLAR_LIFT[i] + f * (POLAR_LIFT[i + 1] - POLAR_LIFT[i]),
            POLAR_DRAG[i] + f * (POLAR_DRAG[i + 1] - POLAR_DRAG[i]))


def held_heel_deg(r, pulse_us):
    """The heel the sail's side force holds with the sheet at pulse_us."""
    x, y = apparent_hf(r)
    speed = math.hypot(x, y)
    awa = math.atan2(-y, -x)
    winch = min(max((pulse_us - SERVO_MIN) / (SERVO_MAX - SERVO_MIN), 0.0), 1.0)
    boom = min(abs(awa), winch * math.radians(BOOM_MAX_DEG))
    lift, drag = polar(math.degrees(abs(awa) - boom))
    side = 1.0 if awa > 0.0 else -1.0
    ax, ay = x / speed, y / speed
    fy = (ax * side * lift + ay * drag) * SAIL_COEFFICIENT * speed * speed
    return math.degrees(math.atan(fy * HEEL_ARM_M / (GRAVITY * RIGHTING_ARM_M)))


def mean(xs):
    return sum(xs) / len(xs) if xs else float("nan")


AUTO = 10


def case_auto(sim, state):
    duration = 420
    run = gc.Run(sim, state, "sailboat", duration, VANE + SPEED + "SAIL_ENABLE 1\n",
                 options=["--serial1", "windvane", "--fault", "world:wind=5@38"],
                 heading_deg=START_HEADING_DEG)
    results = {}
    try:
        gc.settle(run)
        fix = run.wait(5.0, lambda f: f.name == "GLOBAL_POSITION_INT")
        start = (fix["lat"] / 1e7, fix["lon"] / 1e7)
        end = gc.offset(start[0], start[1], 150.0, 0.0)
        # Home, then the waypoint 150 m dead upwind (QGC WPL: index,
        # current, frame, command, p1..p4, lat, lon, alt, autocontinue).
        lines = [gc.hk_mission.TEXT_HEADER]
        for i, (lat, lon) in enumerate((start, end)):
            lines.append("\t".join([str(i), "0", "0" if i == 0 else "3", "16", "0", "0", "0",
                                    "0", "%.7f" % lat, "%.7f" % lon, "0", "1"]))
        t = gc.hk.MissionTransfer(run.c, 0, timeout=10.0)
        try:
            results["upload"] = t.upload(gc.hk_mission.parse_text("\n".join(lines) + "\n"))
        except gc.hk.MissionError as e:
            results["upload"] = e.result
        results["arm"] = run.arm()
        # Auto needs a position from the filter, which takes up the GPS
        # by 48 s.
        run.until(50.0)
        results["auto"] = run.set_mode(AUTO)
        run.until(duration - 5.0)
    finally:
        run.finish()
    check("mission uploaded", results.get("upload") in (0, None), str(results.get("upload")))
    check("armed", results.get("arm") == 0, str(results.get("arm")))
    check("Auto taken", results.get("auto") == 0, str(results.get("auto")))
    reached = run.text_times("Reached waypoint #1")
    check("auto: \"Reached waypoint #1\"", len(reached) == 1, "%d times" % len(reached))
    if not reached:
        return
    t_end = reached[0]
    # The navigator counts a waypoint reached within WP_RADIUS or once
    # the boat passes the line through it square to the track; a boat
    # beating up the track crosses that line on a tack, off to the side
    # by as much as the cross-track allowance.
    n, e = gc.ne_of(start, run.at(t_end)["lat_deg"], run.at(t_end)["lon_deg"])
    check("auto: at the point's line when it is reached, within SAIL_XTRACK_MAX + 5 m (truth)",
          n >= 150.0 - gc.WP_RADIUS - 1.0 and abs(e) <= XTRACK_MAX_M + 5.0,
          "%.2f m along, %.2f m across at %.1f s" % (n, e, t_end))
    tacks = [t for t in tack_times(run) if t < t_end]
    check("auto: tacks at least twice on the way", len(tacks) >= 2,
          "%d tacks at %s s" % (len(tacks), ", ".join("%.1f" % t for t in tacks)))
    check("auto: one SAIL record with each ATT record, TackThr read from the vane",
          sail_records_ok(run), sail_detail(run))


LOITER = 5
LOIT_RADIUS_M = 5.0  # SAIL_LOIT_RADIUS
# The loiter keeps full sail on (it asks for way, 0.1 m/s, and the sheet
# follows the wind, not the speed): the boat crosses the circle at its
# reaching speed u = 3 m/s and turns back once out of it. Its rudder, cut
# by the mixer's speed scaling to 1 m/s / u of its 0.6 rad, turns it at
# r with r^2 + 1.5 r = 0.4 x 0.6 x 1 m/s x u (the hull's rudder gain and
# yaw damping, sim/world/Hull.hpp): r = 0.38 rad/s, a turning radius
# u / r of 7.8 m. Turning back the long way round (gybing where a tack
# would be shorter), it may end a turning diameter outside the circle:
# 15.6 m, plus 0.6 s at 3 m/s while the rudder and the yaw rate come
# (1.8 m) and 1.5 m for the estimate's position and the loiter point's.
LOITER_BOUND_M = 19.0
STALL_SPEED_M_S = 0.3


def forward_m_s(r):
    yaw = math.radians(r["yaw_deg"])
    return r["vn_m_s"] * math.cos(yaw) + r["ve_m_s"] * math.sin(yaw)


def case_loiter(sim, state):
    duration = 140
    run = gc.Run(sim, state, "sailboat", duration, VANE + SPEED + "SAIL_ENABLE 1\n",
                 options=["--serial1", "windvane", "--fault", "world:wind=5@38"],
                 heading_deg=90.0)
    results = {}
    try:
        guided_leg(run, results, 0.0, 60.0)
        run.until(70.0)
        results["loiter"] = run.set_mode(LOITER)
        results["loiter_s"] = run.now_ms / 1000.0
        run.until(duration - 5.0)
    finally:
        run.finish()
    check("Guided taken", results.get("guided") == 0, str(results.get("guided")))
    check("armed", results.get("arm") == 0, str(results.get("arm")))
    check("Loiter taken", results.get("loiter") == 0, str(results.get("loiter")))
    if results.get("loiter") != 0:
        return
    t0 = results["loiter_s"]
    point = stopping_point(run.at(t0))
    worst = 0.0
    slow_since = None
    longest_slow = 0.0
    for r in run.between(t0, t0 + 60.0):
        t = r["boot_us"] / 1e6
        worst = max(worst, gc.distance_m(point, gc.pos(r)))
        if forward_m_s(r) < STALL_SPEED_M_S:
            slow_since = t if slow_since is None else slow_since
            longest_slow = max(longest_slow, t - slow_since)
        else:
            slow_since = None
    check("loiter: within SAIL_LOIT_RADIUS + %g m of the point for 60 s (truth)" % LOITER_BOUND_M,
          worst <= LOIT_RADIUS_M + LOITER_BOUND_M, "farthest %.1f m" % worst)
    # A tack passes head to wind in a few seconds; a hull that loses its
    # way close to the wind may lie there, sliding sideways.
    print("INFO loiter: longest %.1f s below %g m/s along the bow (truth)"
          % (longest_slow, STALL_SPEED_M_S))


def case_gust(sim, state):
    duration = 130
    os.makedirs(state, exist_ok=True)
    script = os.path.join(state, "wind.txt")
    with open(script, "w") as f:
        f.write("38 wind 5 0\n%g wind 6 350\n" % GUST_AT_S)
    run = gc.Run(sim, state, "sailboat", duration, VANE + SPEED + "SAIL_ENABLE 1\n",
                 options=["--serial1", "windvane", "--script", script],
                 heading_deg=90.0)
    results = {}
    try:
        guided_leg(run, results, 0.0, 600.0)
        run.until(duration - 3.0)
    finally:
        run.finish()
    check("Guided taken", results.get("guided") == 0, str(results.get("guided")))
    check("armed", results.get("arm") == 0, str(results.get("arm")))
    log = run.log or {}
    rcou = [(m["TimeUS"] / 1e6, m["C4"]) for m in log.get("RCOU", [])]
    att = [(m["TimeUS"] / 1e6, m["Roll"]) for m in log.get("ATT", [])]
    check("gust: RCOU and ATT records in the log", len(rcou) > 0 and len(att) > 0,
          "%d RCOU, %d ATT" % (len(rcou), len(att)))
    if not rcou or not att:
        return
    # The sheet is set from the vane's apparent wind: its sentences come
    # twice a second, so each pulse is compared with the apparent wind of
    # the truth half a second before, from the steady reach through the
    # change of wind to the new wind.
    t0, t1 = 70.0, duration - 6.0
    errors = sorted(abs(p - expected_pulse(run.at(t - 0.5))) for t, p in rcou if t0 <= t < t1)
    p90 = errors[int(len(errors) * 0.9)] if errors else float("inf")
    check("gust: the mainsail pulse follows the apparent wind through the change",
          p90 <= 20.0, "90 %% of %d pulses within %.0f us" % (len(errors), p90))
    times = [t for t, _ in rcou]
    # The heel on the reach and in the new wind (once the roll settled),
    # each truth sample against the heel that the sheet's pulse of the
    # moment holds.
    for name, w0, w1 in (("5 m/s from north", 70.0, GUST_AT_S - 2.0),
                         ("6 m/s from 350 deg", GUST_AT_S + 6.0, duration - 6.0)):
        rows = run.between(w0, w1)
        heel = mean([r["roll_deg"] for r in rows])
        held = mean([held_heel_deg(r, rcou[max(bisect.bisect_right(times, r["boot_us"] / 1e6)
                                               - 1, 0)][1]) for r in rows])
        awa = mean([abs(awa_deg(r)) for r in rows])
        aws = mean([math.hypot(*apparent_hf(r)) for r in rows])
        check("gust: %s: the heel is the one the sail's side force holds (truth)" % name,
              abs(heel - held) <= 1.0 and heel < SAIL_HEEL_MAX,
              "%.2f deg, the side force holds %.2f deg (apparent %.1f m/s at %.1f deg)"
              % (heel, held, aws, awa))
        logged = mean([roll for t, roll in att if w0 <= t < w1])
        check("gust: %s: the logged attitude sees the heel" % name, abs(logged - heel) <= 1.0,
              "ATT Roll %.2f deg, truth %.2f deg" % (logged, heel))


def expected_pulse(r):
    """The mainsail pulse for the apparent wind of truth row r."""
    angle = min(max(abs(awa_deg(r)) - SAIL_ANGLE_IDEAL, 0.0), SAIL_ANGLE_MAX)
    return SERVO_MIN + (SERVO_MAX - SERVO_MIN) * angle / SAIL_ANGLE_MAX


def main(argv):
    sim, state, case = argv[1], argv[2], argv[3]
    if case in ("upwind", "beam"):
        case_sail(sim, state, case)
    elif case == "gust":
        case_gust(sim, state)
    elif case == "auto":
        case_auto(sim, state)
    elif case == "loiter":
        case_loiter(sim, state)
    else:
        print("FAIL unknown case " + case)
        return 2
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
