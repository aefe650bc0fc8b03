#!/usr/bin/env python3
"""halvark-sim's item lists driven by the independent client.

  mission_checks.py HALVARK_SIM STATE_DIR

Starts the simulator paced (--speedup 5) with serial 0 and 1 as MAVLink 2
links and serial 2 as a MAVLink 1 link (SERIAL2_PROTOCOL 1), then checks
over serial 1: a mission of home and three waypoints uploaded from a file
(the vehicle asks for items 0-3 with MISSION_REQUEST, says "Flight plan
received", ACCEPTED), downloaded back identical, and again after a
restart; an upload from a second station (component 191) DENIED while the
first one runs; COUNT 309 NO_SPACE with its text; REQUEST_INT past the
end answered with the count and ERROR; mission type 3 UNSUPPORTED; a
fence (return point, polygon, two circles) round trip; clear ACCEPTED and COUNT 0 after it; three rally points
round trip, z = 40000 INVALID_PARAM7, 31 points NO_SPACE, RALLY_FETCH_POINT
3 and 7 of 3 "Bad rally point ID"; on the MAVLink 1 link rally refused
with "Need mavlink2 for item transfer" while a mission upload works.
Prints one "PASS name" or "FAIL name" line per check; exits 1 when any
failed.
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools"))
import hk_mavlink as hk  # noqa: E402
import hk_mission  # noqa: E402,I100
sys.path.insert(0, os.path.join(HERE, ".."))
import sim_link  # noqa: E402
from sim_link import check, failures, free_port  # noqa: E402

SPEEDUP = 5
DIALECT = hk.Dialect()
ACCEPTED, ERROR, UNSUPPORTED, NO_SPACE = 0, 1, 3, 4
INVALID_PARAM7, DENIED = 12, 14
MISSION, FENCE, RALLY = 0, 1, 2
# 30 m in latitude at this latitude, 1e-7 degree: 30 / 111319.5 m per degree.
STEP_E7 = round(30 / 111319.49 * 1e7)


def connect(port, timeout=60.0, compid=190):
    c = sim_link.connect(port, DIALECT, timeout=timeout)
    c.compid = compid
    return c


def waypoint_file(home_line, home_lat_e7, home_lng_e7):
    """Home (the vehicle's own line) and three waypoints 30 m apart."""
    lines = [hk_mission.TEXT_HEADER, home_line]
    corners = [(STEP_E7, 0), (STEP_E7, STEP_E7), (0, STEP_E7)]
    for i, (dn, de) in enumerate(corners, start=1):
        lines.append("\t".join([str(i), "0", "3", "16", "0", "0", "0", "0",
                                f"{(home_lat_e7 + dn) / 1e7:.7f}",
                                f"{(home_lng_e7 + de) / 1e7:.7f}", "10", "1"]))
    return "\n".join(lines) + "\n"


def rally_file(home_lat_e7, home_lng_e7, n=3, alt="40"):
    lines = [hk_mission.TEXT_HEADER]
    for i in range(n):
        lines.append("\t".join([str(i), "0", "3", "5100", "0", "0", "0", "0",
                                f"{(home_lat_e7 - (i + 1) * STEP_E7) / 1e7:.7f}",
                                f"{home_lng_e7 / 1e7:.7f}", alt, "1"]))
    return "\n".join(lines) + "\n"


def upload(c, text, mission_type):
    t = hk.MissionTransfer(c, mission_type, timeout=10.0)
    try:
        return t.upload(hk_mission.parse_text(text)), t
    except hk.MissionError as e:
        return e.result, t


def download(c, mission_type):
    t = hk.MissionTransfer(c, mission_type, timeout=10.0)
    try:
        return hk_mission.to_text(t.download()), None
    except hk.MissionError as e:
        return None, e.result


def acks_and_texts(c, seconds):
    """Every MISSION_ACK result, MISSION_COUNT, RALLY_POINT and text for a while."""
    got, texts = [], hk.StatusTexts()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        f = c.recv(0.2)
        if f is None or f.sysid != c.target_system:
            continue
        if f.name == "MISSION_ACK":
            got.append(("ACK", f["type"]))
        elif f.name == "MISSION_COUNT":
            got.append(("COUNT", f["count"]))
        elif f.name == "RALLY_POINT":
            got.append(("RALLY", f["idx"]))
        elif f.name == "STATUSTEXT":
            text = texts.add(f)
            if text:
                got.append(("TEXT", text))
    return got


def target(c):
    return dict(target_system=c.target_system, target_component=c.target_component)


def check_mission(c):
    before, _ = download(c, MISSION)
    check("a fresh vehicle's mission is empty", before == hk_mission.TEXT_HEADER + "\n",
          repr(before))
    # Item 0 is served even then: the vehicle's home, which the file's
    # line 0 must match for the download to reproduce it. The start-up
    # (calibrations, the mission store's own start, the first fix) takes a
    # while; until home is set it reads 0,0.
    home = None
    deadline = time.monotonic() + 90.0
    while time.monotonic() < deadline:
        c.send("MISSION_REQUEST_INT", **target(c), seq=0, mission_type=MISSION)
        home = c.wait(2.0, lambda f: f.name == "MISSION_ITEM_INT" and f["seq"] == 0)
        if home is not None and home["x"] != 0:
            break
        time.sleep(0.5)
    check("home is served as item 0", home is not None and home["x"] != 0, str(home))
    if home is None or home["x"] == 0:
        return None
    time.sleep(1.0)
    home_item = {"seq": 0, "current": home["current"], "frame": home["frame"],
                 "command": home["command"],
                 "params": [home["param1"], home["param2"], home["param3"], home["param4"]],
                 "x": home["x"], "y": home["y"], "z": home["z"],
                 "autocontinue": home["autocontinue"]}
    home_line = hk_mission.to_text([home_item]).splitlines()[1]
    text = waypoint_file(home_line, home["x"], home["y"])
    result, t = upload(c, text, MISSION)
    check("upload of home and three waypoints is ACCEPTED", result == ACCEPTED, str(result))
    check("the vehicle asked for items 0-3 with MISSION_REQUEST",
          t.requests == [("MISSION_REQUEST", i) for i in range(4)], str(t.requests))
    # The text is queued and follows the ACK.
    texts = t.texts + [x for k, x in acks_and_texts(c, 1.0) if k == "TEXT"]
    check('"Flight plan received"', "Flight plan received" in texts, str(texts))
    after, _ = download(c, MISSION)
    # Line 0 is the vehicle's home, which moves with the fix while disarmed.
    check("the download reproduces the file's items",
          after is not None and after.splitlines()[2:] == text.splitlines()[2:], repr(after))
    check("and its line 0 is the vehicle's home",
          after is not None and after.splitlines()[1].split("\t")[:4] == ["0", "0", "0", "16"],
          repr(after))
    return text


def check_upload_refusals(c, other):
    c.send("MISSION_COUNT", **target(c), count=2, mission_type=MISSION)
    time.sleep(0.3)
    other.send("MISSION_COUNT", **target(other), count=2, mission_type=MISSION)
    got = acks_and_texts(other, 1.0)
    check("a second station's COUNT during an upload is DENIED", ("ACK", DENIED) in got, str(got))
    # Let the first upload run out (8 s of vehicle time).
    got = acks_and_texts(c, 12.0 / SPEEDUP * 2)
    check('and the stalled upload says "Mission upload timeout"',
          ("TEXT", "Mission upload timeout") in got, str(got))
    c.send("MISSION_COUNT", **target(c), count=309, mission_type=MISSION)
    got = acks_and_texts(c, 1.0)
    check("COUNT 309 is NO_SPACE with its text",
          ("ACK", NO_SPACE) in got and ("TEXT", "Only 308 items are supported") in got, str(got))
    # The stalled COUNT 2 above truncated the mission to two items.
    c.send("MISSION_REQUEST_INT", **target(c), seq=5, mission_type=MISSION)
    got = acks_and_texts(c, 1.0)
    check("REQUEST_INT 5 of 2 gives MISSION_COUNT 2, then ERROR",
          got[:2] == [("COUNT", 2), ("ACK", ERROR)], str(got))
    c.send("MISSION_COUNT", **target(c), count=1, mission_type=3)
    got = acks_and_texts(c, 1.0)
    check("mission type 3 is UNSUPPORTED", ("ACK", UNSUPPORTED) in got, str(got))


def fence_file(home_lat_e7, home_lng_e7):
    """A return point, a four-vertex inclusion polygon around home (60 m
    a side), a 150 m inclusion circle and a 7.5 m exclusion circle."""
    lines = [hk_mission.TEXT_HEADER]
    # MAV_CMD_NAV_FENCE_: 5000 return point, 5001 inclusion polygon vertex,
    # 5003 inclusion circle, 5004 exclusion circle.
    items = [("5000", "0", 0, 0)]
    for dn, de in ((-1, -1), (-1, 1), (1, 1), (1, -1)):
        items.append(("5001", "4", dn * STEP_E7, de * STEP_E7))
    items += [("5003", "150", 0, 0), ("5004", "7.5", STEP_E7 // 2, 0)]
    for i, (cmd, p1, dn, de) in enumerate(items):
        lines.append("\t".join([str(i), "0", "0", cmd, p1, "0", "0", "0",
                                 f"{(home_lat_e7 + dn) / 1e7:.7f}",
                                 f"{(home_lng_e7 + de) / 1e7:.7f}", "0", "1"]))
    return "\n".join(lines) + "\n"


def check_fence(c, home_lat, home_lng):
    text = fence_file(home_lat, home_lng)
    result, _ = upload(c, text, FENCE)
    check("a fence of seven items is ACCEPTED", result == ACCEPTED, str(result))
    after, _ = download(c, FENCE)
    check("and read back identical", after == text, repr(after))
    v = c.param_read("FENCE_TOTAL", 3.0)
    check("FENCE_TOTAL counts its records", v is not None and v["param_value"] > 0,
          str(v and v["param_value"]))


def check_rally(c, home_lat, home_lng):
    text = rally_file(home_lat, home_lng)
    result, _ = upload(c, text, RALLY)
    check("three rally points are ACCEPTED", result == ACCEPTED, str(result))
    after, _ = download(c, RALLY)
    check("and read back identical", after == text, repr(after))
    # A reply finds no room on a busy link now and then and is not queued
    # (the station asks again, as ground stations do): ask up to three times.
    def fetch(idx, answer):
        got = []
        for _ in range(3):
            c.send("RALLY_FETCH_POINT", **target(c), idx=idx)
            got = acks_and_texts(c, 2.0)
            if answer in got:
                break
        return got

    for idx in (3, 7):
        got = fetch(idx, ("TEXT", "Bad rally point ID"))
        check(f"RALLY_FETCH_POINT {idx} of 3 is a bad ID", ("TEXT", "Bad rally point ID") in got,
              str(got))
    got = fetch(2, ("RALLY", 2))
    check("RALLY_FETCH_POINT 2 of 3 is answered", ("RALLY", 2) in got, str(got))
    result, _ = upload(c, rally_file(home_lat, home_lng, 1, "40000"), RALLY)
    check("z = 40000 is INVALID_PARAM7", result == INVALID_PARAM7, str(result))
    result, _ = upload(c, rally_file(home_lat, home_lng, 31), RALLY)
    check("31 rally points are NO_SPACE", result == NO_SPACE, str(result))


def check_mavlink1(c, home_lat, home_lng, mission_text):
    result, t = upload(c, rally_file(home_lat, home_lng), RALLY)
    got = acks_and_texts(c, 1.0)
    texts = t.texts + [x for k, x in got if k == "TEXT"]
    check("on MAVLink 1 rally is UNSUPPORTED", result == UNSUPPORTED, str(result))
    check('with "Need mavlink2 for item transfer"', "Need mavlink2 for item transfer" in texts,
          str(texts))
    result, _ = upload(c, mission_text, MISSION)
    check("a mission upload works there", result == ACCEPTED, str(result))


def wait_started(c, seconds=90.0):
    """Until the mission store has started (its capacity is known: COUNT
    309 is refused with "Only 308 items are supported", not "Only 0")."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        c.send("MISSION_COUNT", **target(c), count=309, mission_type=MISSION)
        if ("TEXT", "Only 308 items are supported") in acks_and_texts(c, 1.0):
            return
        time.sleep(0.5)


def check_clear(c):
    c.send("MISSION_CLEAR_ALL", **target(c), mission_type=MISSION)
    got = acks_and_texts(c, 1.0)
    check("clear is ACCEPTED", ("ACK", ACCEPTED) in got, str(got))
    c.send("MISSION_REQUEST_LIST", **target(c), mission_type=MISSION)
    got = acks_and_texts(c, 1.0)
    check("and the list is empty after it", ("COUNT", 0) in got, str(got))
    c.send("MISSION_COUNT", **target(c), count=0, mission_type=MISSION)
    got = acks_and_texts(c, 1.0)
    check('COUNT 0 gives "Flight plan received" and ACCEPTED',
          ("ACK", ACCEPTED) in got and ("TEXT", "Flight plan received") in got, str(got))


def start(sim, state, ports, defaults):
    args = [sim, "--speedup", str(SPEEDUP), "--state-dir", os.path.join(state, "s"),
            "--defaults", defaults, "--serial0", "tcp:%d" % ports[0],
            "--serial1", "tcp:%d" % ports[1], "--serial2", "tcp:%d" % ports[2]]
    out = open(os.path.join(state, "sim.out"), "ab")
    return subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT), out


def stop(proc, out):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
    out.close()


def main(argv):
    sim, state = argv[1], argv[2]
    os.makedirs(state, exist_ok=True)
    defaults = os.path.join(state, "defaults.parm")
    with open(defaults, "w") as f:
        f.write("FS_THR_ENABLE 0\nSERIAL2_PROTOCOL 1\n")
    ports = [free_port(), free_port(), free_port()]
    proc, out = start(sim, state, ports, defaults)
    text = None
    try:
        c = connect(ports[1])
        text = check_mission(c)
        if text is not None:
            items = hk_mission.parse_text(text)
            other = connect(ports[0], compid=191)
            check_upload_refusals(c, other)
            other.link.close()
            check_rally(c, items[0]["x"], items[0]["y"])
            check_fence(c, items[0]["x"], items[0]["y"])
            c1 = connect(ports[2])
            check_mavlink1(c1, items[0]["x"], items[0]["y"], text)
            c1.link.close()
        c.link.close()
    except OSError as e:
        check("the simulator answers", False, str(e))
    finally:
        stop(proc, out)
    if text is not None:
        proc, out = start(sim, state, ports, defaults)
        try:
            c = connect(ports[1])
            wait_started(c)
            after, _ = download(c, MISSION)
            # Line 0 is this boot's home; the items after it are stored.
            check("after a restart the download still reproduces the items",
                  after is not None and after.splitlines()[2:] == text.splitlines()[2:],
                  repr(after))
            check_clear(c)
            c.link.close()
        except OSError as e:
            check("the simulator answers after a restart", False, str(e))
        finally:
            stop(proc, out)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
