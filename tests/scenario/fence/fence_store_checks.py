#!/usr/bin/env python3
"""halvark-sim's fence store driven by the independent client.

  fence_store_checks.py HALVARK_SIM STATE_DIR

Starts the simulator paced (--speedup 5) with FENCE_ENABLE 1 and serial 1
as a MAVLink 2 link, waits for home, then checks: file A (a return point,
a six-vertex non-convex inclusion polygon, a four-vertex exclusion
polygon, a 150 m inclusion and a 7.5 m exclusion circle, written by
tests/scenario/fence_file.py) uploads ACCEPTED with FENCE_TOTAL 14 and
downloads identical, also as "@MISSION/fence.dat"; "@SYS/storage.bin"
holds the header at 3936, the return point's record at 3940 and the
150 m circle as a whole-metre record; SYS_STATUS's geofence bits and
DO_FENCE_ENABLE's answers; FENCE_STATUS only while enabled; uploads the
store refuses (two vertices, 52 vertices, a NaN radius) keep A with
their texts; A after a restart; file B (one circle) over A still there
2 s later and after a restart; FENCE_TOTAL 0 clears a re-uploaded A; the
older point protocol with FENCE_TOTAL 6 and its refusal over A; an
upload of "@MISSION/fence.dat". Prints one "PASS name" or "FAIL name"
line per check; exits 1 when any failed.
"""

import math
import os
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools"))
import hk_mavlink as hk  # noqa: E402
import hk_mission  # noqa: E402,I100
sys.path.insert(0, os.path.join(HERE, ".."))
import fence_file  # noqa: E402
import sim_link  # noqa: E402
from sim_link import check, failures, free_port  # noqa: E402

SPEEDUP = 5
DIALECT = hk.Dialect()
ACCEPTED, FAILED = 0, 4
MISSION, FENCE = 0, 1
GEOFENCE_BIT = 0x100000
FENCE_AREA = 3936  # where the fence area starts in the storage image


def file_a(home):
    f = fence_file.FenceFile(*home)
    f.return_point(5, 5)
    # A square of 120 m with its north-west quarter cut out: non-convex.
    f.polygon([(-60, -60), (-60, 60), (60, 60), (60, 20), (20, 20), (20, -60)])
    f.polygon([(30, 30), (30, 40), (40, 40), (40, 30)], inclusion=False)
    f.circle(0, 0, 150.0)
    f.circle(-40, -40, 7.5, inclusion=False)
    return f


def file_b(home):
    return fence_file.FenceFile(*home).circle(0, 0, 80.0)


def upload(c, text):
    t = hk.MissionTransfer(c, FENCE, timeout=10.0)
    try:
        return t.upload(hk_mission.parse_text(text)), t.texts
    except hk.MissionError as e:
        return e.result, t.texts


def download(c, mission_type=FENCE):
    t = hk.MissionTransfer(c, mission_type, timeout=10.0)
    try:
        return hk_mission.to_text(t.download())
    except hk.MissionError:
        return None


def texts_for(c, seconds):
    got, texts = [], hk.StatusTexts()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        f = c.recv(0.2)
        if f is not None and f.name == "STATUSTEXT":
            text = texts.add(f)
            if text:
                got.append(text)
    return got


def target(c):
    return dict(target_system=c.target_system, target_component=c.target_component)


def param_read(c, name, tries=3):
    """PARAM_VALUE of name, asked up to tries times (a loaded machine
    paces the simulator slower than one wait)."""
    for _ in range(tries):
        v = c.param_read(name, 3.0)
        if v is not None:
            return v
    return None


def param_set(c, name, value):
    current = param_read(c, name)
    if current is None:
        return None
    # The vehicle may have sent this parameter just before (the fence store
    # saves FENCE_TOTAL itself): wait for the value asked for. Setting the
    # same value again changes nothing, so a late echo is asked for again.
    for _ in range(2):
        c.send("PARAM_SET", **target(c), param_id=name, param_value=float(value),
               param_type=current["param_type"])
        echo = c.wait(4.0, lambda f: f.name == "PARAM_VALUE" and f["param_id"] == name and
                      f["param_value"] == float(value))
        if echo is not None:
            return echo["param_value"]
    return None


def fence_total(c):
    v = param_read(c, "FENCE_TOTAL")
    return None if v is None else v["param_value"]


def requested(c, msgid, name, seconds=2.0):
    """The message after REQUEST_MESSAGE msgid, or None."""
    c.send("COMMAND_LONG", **target(c), command=512, confirmation=0, param1=float(msgid),
           param2=0.0, param3=0.0, param4=0.0, param5=0.0, param6=0.0, param7=0.0)
    return c.wait(seconds, lambda f: f.name == name and f.sysid == c.target_system)


def geofence_bits(c):
    m = requested(c, 1, "SYS_STATUS")
    if m is None:
        return None
    return tuple(bool(m[k] & GEOFENCE_BIT) for k in (
        "onboard_control_sensors_present", "onboard_control_sensors_enabled",
        "onboard_control_sensors_health"))


def wait_home(c, seconds=120.0):
    """Home's (lat, lng) once the mission's item 0 carries it."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        c.send("MISSION_REQUEST_INT", **target(c), seq=0, mission_type=MISSION)
        home = c.wait(2.0, lambda f: f.name == "MISSION_ITEM_INT" and f["seq"] == 0)
        if home is not None and home["x"] != 0:
            return home["x"], home["y"]
        time.sleep(0.5)
    return None


def wait_store(c, seconds=120.0):
    """Until the fence store answers with its capacity (after start-up)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if download(c) is not None and fence_total(c) is not None:
            return True
        time.sleep(1.0)
    return False


def record_offsets(a):
    """(command, logical offset) of each record of file a, by the record
    sizes: header 4, circle 13, return point 9, polygon 2 + 8 a vertex."""
    out, at, i = [], 4, 0
    items = a.items
    while i < len(items):
        cmd, p1 = items[i][0], items[i][1]
        out.append((cmd, at))
        if cmd in (fence_file.VERTEX_INCLUSION, fence_file.VERTEX_EXCLUSION):
            at += 2 + 8 * int(p1)
            i += int(p1)
        else:
            at += 13 if cmd in (fence_file.CIRCLE_INCLUSION, fence_file.CIRCLE_EXCLUSION) else 9
            i += 1
    return out


def check_store_a(c, a):
    result, texts = upload(c, a.text())
    check("file A is ACCEPTED", result == ACCEPTED, f"{result} {texts}")
    check("with FENCE_TOTAL 14", fence_total(c) == 14, str(fence_total(c)))
    check("and downloads identical", download(c) == a.text(), repr(download(c)))

    ftp = hk.Ftp(c, seq=300)
    image = ftp.get("@SYS/storage.bin")
    check("the fence area starts with EB 00 00 00",
          image is not None and image[FENCE_AREA:FENCE_AREA + 4] == b"\xeb\x00\x00\x00",
          image[FENCE_AREA:FENCE_AREA + 4].hex() if image else "no image")
    offsets = record_offsets(a)
    check("the return point's record (95) at 3940",
          image is not None and offsets[0] == (fence_file.RETURN_POINT, 4) and
          image[FENCE_AREA + 4] == 95, str(image[FENCE_AREA + 4] if image else None))
    circle_at = FENCE_AREA + [o for cmd, o in offsets if cmd == fence_file.CIRCLE_INCLUSION][0]
    check("the 150 m circle as a whole-metre record (94, radius 150)",
          image is not None and image[circle_at] == 94 and
          struct.unpack_from("<I", image, circle_at + 9)[0] == 150,
          image[circle_at:circle_at + 13].hex() if image else "")
    ex_at = FENCE_AREA + [o for cmd, o in offsets if cmd == fence_file.CIRCLE_EXCLUSION][0]
    check("the 7.5 m circle as a float record (93)",
          image is not None and image[ex_at] == 93 and
          struct.unpack_from("<f", image, ex_at + 9)[0] == 7.5,
          image[ex_at:ex_at + 13].hex() if image else "")

    data = ftp.get("@MISSION/fence.dat")
    try:
        data_type, _, _, items = hk_mission.decode(data)
        same = data_type == FENCE and hk_mission.to_text(items) == a.text()
        detail = hk_mission.to_text(items)
    except (hk_mission.Refused, TypeError) as e:
        same, detail = False, str(e)
    check('"@MISSION/fence.dat" gives the same items', same, repr(detail))


def check_enable_and_status(c):
    check("SYS_STATUS: geofence present, enabled and healthy",
          geofence_bits(c) == (True, True, True), str(geofence_bits(c)))
    check("a fence status while enabled: no breach",
          (lambda m: m is not None and m["breach_status"] == 0 and m["breach_count"] == 0)(
              requested(c, 162, "FENCE_STATUS")))
    check("DO_FENCE_ENABLE 0 is ACCEPTED", c.command_long(207, [0], 3.0) == ACCEPTED)
    check("and the geofence's enabled bit clears",
          geofence_bits(c) == (True, False, True), str(geofence_bits(c)))
    check("no fence status while disabled", requested(c, 162, "FENCE_STATUS") is None)
    check("DO_FENCE_ENABLE 7 is FAILED", c.command_long(207, [7], 3.0) == FAILED)
    check("DO_FENCE_ENABLE 1 is ACCEPTED", c.command_long(207, [1], 3.0) == ACCEPTED)
    check("and the enabled bit is back", geofence_bits(c) == (True, True, True),
          str(geofence_bits(c)))


def check_refusals(c, home, a):
    two = fence_file.FenceFile(*home).polygon([(0, 0), (10, 0)])
    many = fence_file.FenceFile(*home).polygon(
        [(100 * math.cos(i * 2 * math.pi / 52), 100 * math.sin(i * 2 * math.pi / 52))
         for i in range(52)])
    nan = fence_file.FenceFile(*home).circle(0, 0, float("nan"))
    cases = [("a two-vertex polygon", two, ["Invalid vertex count (2)", "Fence validation failed"]),
             ("a 52-vertex polygon (423 bytes)", many, ["Fence exceeds storage size"]),
             ("a NaN radius", nan, [])]
    for name, f, want in cases:
        result, texts = upload(c, f.text())
        texts += texts_for(c, 1.0)
        check(f"{name} is refused", result != ACCEPTED, str(result))
        for w in want:
            check(f'{name} says "{w}"', w in texts, str(texts))
        check(f"{name} keeps file A", download(c) == a.text())


def float_near(got, want):
    """Within one float32 step of want: degrees travel as floats both ways."""
    step = 2.0 ** (math.floor(math.log2(abs(want))) - 23)
    return abs(got - want) <= step


def check_breach_status(c, home):
    """An inclusion square 500 m away and FENCE_TYPE 4: the vehicle at home
    is outside; its FENCE_STATUS comes by itself."""
    far = fence_file.FenceFile(*home).polygon([(480, 480), (480, 520), (520, 520), (520, 480)])
    result, _ = upload(c, far.text())
    param_set(c, "FENCE_TYPE", 4)
    # A status sent before the 10 Hz check saw the new type still says
    # clear: the breach must be reported within a few seconds.
    seen = []

    def breached(f):
        if f.name != "FENCE_STATUS" or f.sysid != c.target_system:
            return False
        seen.append(f)
        return f["breach_status"] == 1

    m = c.wait(5.0, breached) or (seen[-1] if seen else None)
    check("outside a stored fence FENCE_STATUS says breached, counted, boundary (3)",
          result == ACCEPTED and m is not None and m["breach_status"] == 1 and
          m["breach_count"] >= 1 and m["breach_type"] == 3, str(m))
    check("and SYS_STATUS's geofence bit is not healthy",
          geofence_bits(c) == (True, True, False), str(geofence_bits(c)))
    param_set(c, "FENCE_TYPE", 6)


def check_legacy(c, home, a):
    # Judged by what the vehicle then holds, read back as a ground station
    # does: the set's own echo can be lost when a loaded machine lets the
    # link's transmit buffer fill.
    echo = param_set(c, "FENCE_TOTAL", 0)
    time.sleep(1.0)
    total = fence_total(c)
    after = download(c)
    check("FENCE_TOTAL 0 clears a stored A",
          total == 0 and after == hk_mission.TEXT_HEADER + "\n", f"{echo} {total} {after!r}")
    check("FENCE_TOTAL 6 for the older protocol", param_set(c, "FENCE_TOTAL", 6) == 6)
    square = [(-30, -30), (-30, 30), (30, 30), (30, -30)]
    points = [(0, 0)] + square + [square[0]]
    for i, (n, e) in enumerate(points):
        lat, lng = fence_file.offset_e7(home[0], home[1], n, e)
        c.send("FENCE_POINT", **target(c), idx=i, count=6, lat=lat * 1e-7, lng=lng * 1e-7)
        time.sleep(0.3)
    for idx, vertex in ((3, 2), (5, 0)):
        c.send("FENCE_FETCH_POINT", **target(c), idx=idx)
        got = c.wait(2.0, lambda f: f.name == "FENCE_POINT" and f["idx"] == idx)
        lat, lng = fence_file.offset_e7(home[0], home[1], *square[vertex])
        check(f"FENCE_FETCH_POINT {idx} gives vertex {vertex}",
              got is not None and float_near(got["lat"], lat * 1e-7) and
              float_near(got["lng"], lng * 1e-7), f"{got} want {lat} {lng}")
    result, _ = upload(c, a.text())
    c.send("FENCE_FETCH_POINT", **target(c), idx=1)
    got = texts_for(c, 1.5)
    check('over A the older protocol says "Vehicle contains advanced fences"',
          result == ACCEPTED and "Vehicle contains advanced fences" in got, str(got))


def check_fence_file_upload(c, home):
    b = file_b(home)
    data = hk_mission.encode(hk_mission.parse_text(b.text()), data_type=FENCE)
    hk.Ftp(c, seq=600).put("@MISSION/fence.dat", data)
    check('an upload of "@MISSION/fence.dat" replaces the fence', download(c) == b.text(),
          repr(download(c)))


def start(sim, state, port, defaults):
    args = [sim, "--speedup", str(SPEEDUP), "--state-dir", os.path.join(state, "s"),
            "--defaults", defaults, "--serial1", "tcp:%d" % port,
            # No default endpoints: another simulator may hold 5760/5763.
            "--serial0", "none", "--serial2", "none"]
    out = open(os.path.join(state, "sim.out"), "ab")
    return subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT), out


def stop(proc, out):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
    out.close()


def booted(sim, state, port, defaults, body):
    """Runs body(client) on a fresh boot over the same state; False when the
    simulator did not answer."""
    proc, out = start(sim, state, port, defaults)
    try:
        c = sim_link.connect(port, DIALECT, timeout=60.0)
        ok = wait_store(c)
        check("the fence store answers after start-up", ok)
        if ok:
            body(c)
        c.link.close()
        return True
    except OSError as e:
        check("the simulator answers", False, str(e))
        return False
    finally:
        stop(proc, out)


def main(argv):
    sim, state = argv[1], argv[2]
    os.makedirs(state, exist_ok=True)
    defaults = os.path.join(state, "defaults.parm")
    with open(defaults, "w") as f:
        f.write("FS_THR_ENABLE 0\nFENCE_ENABLE 1\nLOG_DISARMED 1\n")
    port = free_port()
    home = []

    def first(c):
        h = wait_home(c)
        check("home is set", h is not None)
        if h is None:
            return
        home.append(h)
        a = file_a(h)
        check_store_a(c, a)
        check_enable_and_status(c)
        check_refusals(c, h, a)

    if not booted(sim, state, port, defaults, first) or not home:
        return 1
    a, b = file_a(home[0]), file_b(home[0])

    def second(c):
        check("after a restart file A downloads identical", download(c) == a.text(),
              repr(download(c)))
        result, _ = upload(c, b.text())
        check("file B (one circle) over A is ACCEPTED, FENCE_TOTAL 0",
              result == ACCEPTED and fence_total(c) == 0, f"{result} {fence_total(c)}")
        time.sleep(2.0)
        check("and B is still stored 2 s later", download(c) == b.text(), repr(download(c)))

    booted(sim, state, port, defaults, second)
    # The second boot's log (the first boot wrote log 1) starts with the
    # stored fence A: "New fence" and its 13 items other than the return
    # point (B's upload adds its own later).
    log = sim_link.card_log(os.path.join(state, "s"), 2)
    if log is None:
        print("SKIP the log's fence: mtools not installed")
    else:
        a_points = [r for r in log.get("FNCE", []) if r["Tot"] == 13]
        texts = [m["Message"] for m in log.get("MSG", [])]
        check('the next log holds "New fence" and A\'s 13 FNCE records',
              "New fence" in texts and len(a_points) == 13 and
              [r["Seq"] for r in a_points] == list(range(13)), str(log.get("FNCE", [])[:3]))

    def third(c):
        check("after a restart file B is still stored", download(c) == b.text(),
              repr(download(c)))
        result, _ = upload(c, a.text())
        check("file A again", result == ACCEPTED)
        check_legacy(c, home[0], a)
        check_fence_file_upload(c, home[0])
        check_breach_status(c, home[0])

    booted(sim, state, port, defaults, third)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
