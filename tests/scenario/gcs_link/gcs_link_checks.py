#!/usr/bin/env python3
"""halvark-sim's MAVLink links driven by the independent client.

  gcs_link_checks.py SIM_BINARY STATE_DIR

Starts the simulator paced (--speedup 5) on free TCP ports, then checks:
the start bytes of a telemetry port and its first scheduled frame;
heartbeats (rate against the vehicle's own clock, read from TIMESYNC
answers; ids and fields) on all three links; a parameter list with every
index once under one count, also when the client drops every tenth frame;
a set with its echo that survives a reboot; a read-only parameter's
denial; NaN ignored; an unknown command answered UNSUPPORTED exactly once;
the common commands (modes, arming, reboot, home, calibrations with the
accelerometer prompts, storage) each answered once;
the default streams at 1 Hz; message intervals set and read back; a
stream rate requested, saved and stopped; and, from the card image, the
MAV, NVAL, MSG and MAVC records of the first boot.
Prints one line per check; exit status 0 when all pass.
"""

import math
import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools"))
import hk_mavlink as hk  # noqa: E402
sys.path.insert(0, os.path.join(HERE, ".."))
from sim_link import check, failures, free_port  # noqa: E402

SPEEDUP = 5
READONLY_PARAM = "SR3_ADSB"


def connect(port, timeout=20.0):
    deadline = time.monotonic() + timeout
    while True:
        try:
            return hk.Client(hk.Link("tcp:127.0.0.1:%d" % port), dialect=DIALECT)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def vehicle_time_us(client, timeout=5.0):
    """The vehicle's clock (us since boot) from its answer to a TIMESYNC."""
    ts1 = int(time.monotonic() * 1e9)
    client.send("TIMESYNC", tc1=0, ts1=ts1, target_system=0, target_component=0)
    reply = client.wait(timeout, lambda f: f.name == "TIMESYNC" and f["ts1"] == ts1 and f["tc1"] != 0)
    return None if reply is None else reply["tc1"] // 1000


def check_heartbeats(port, label):
    c = connect(port)
    if not c.connect(15):
        check("heartbeat " + label, False, "no heartbeat")
        return
    start = vehicle_time_us(c)
    beats = []
    deadline = time.monotonic() + 10.0 / SPEEDUP + 1.0
    while time.monotonic() < deadline:
        f = c.recv(0.1)
        if f is not None and f.name == "HEARTBEAT" and f.sysid == 1:
            beats.append(f)
    end = vehicle_time_us(c)
    c.link.close()
    if start is None or end is None:
        check("heartbeat " + label, False, "no TIMESYNC answer")
        return
    per_10s = len(beats) * 10e6 / (end - start)
    check("heartbeat rate " + label, 9 <= per_10s <= 11, "%.2f per 10 s of vehicle time" % per_10s)
    ok = all(b.compid == 1 and b.version == 2 and b["type"] == 10 and b["autopilot"] == 3
             and b["mavlink_version"] == 3 and b["base_mode"] == 65 and b["custom_mode"] == 0
             and b["system_status"] == 4 for b in beats)
    check("heartbeat fields " + label, ok and len(beats) > 0)


class DroppingParser(hk.Parser):
    """Loses every tenth PARAM_VALUE, as a lossy radio would."""

    def __init__(self, dialect):
        super().__init__(dialect)
        self.n = 0

    def feed(self, data):
        out = []
        for f in super().feed(data):
            if f.name == "PARAM_VALUE":
                self.n += 1
                if self.n % 10 == 0:
                    continue
            out.append(f)
        return out


def check_param_list(port, drop):
    c = connect(port)
    c.connect(15)
    if drop:
        c.parser = DroppingParser(DIALECT)
    label = " (every tenth frame dropped)" if drop else ""
    seen, counts = [], set()
    c.send("PARAM_REQUEST_LIST", target_system=1, target_component=1)
    # The download itself: indices as they stream, before any re-request.
    while True:
        f = c.wait(2.0, lambda f: f.name == "PARAM_VALUE")
        if f is None:
            break
        if f["param_index"] == 65535:
            # A value that changed by itself (the run-time statistics), sent
            # outside the list: not part of the download.
            continue
        seen.append(f["param_index"])
        counts.add(f["param_count"])
        if f["param_index"] == f["param_count"] - 1:
            break
    count = counts.pop() if len(counts) == 1 else None
    check("param list count constant" + label, count is not None and count > 0, str(counts))
    repeated = sorted(set(i for i in seen if seen.count(i) > 1))
    outside = [i for i in seen if not 0 <= i < (count or 0)]
    check("param list indices once" + label, not repeated and not outside,
          "repeated %s, outside %s, %d seen of %s" % (repeated[:10], outside[:10], len(seen), count))
    if not drop:
        check("param list complete", count is not None and sorted(seen) == list(range(count)))
    else:
        # Gaps asked for again by index come back with that index.
        c.parser = hk.Parser(DIALECT)
        missing = [i for i in range(count or 0) if i not in seen]
        got = {}
        for i in missing:
            c.send("PARAM_REQUEST_READ", target_system=1, target_component=1, param_id="", param_index=i)
            f = c.wait(3.0, lambda f: f.name == "PARAM_VALUE" and f["param_index"] == i)
            if f is not None:
                got[i] = f["param_id"]
        check("param list gaps filled by index" + label, len(missing) > 0 and len(got) == len(missing),
              "%d of %d" % (len(got), len(missing)))
    c.link.close()
    return count


def drain(c, seconds):
    """Drops what arrives for a while (answers to earlier requests)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        c.recv(0.1)


def echo_of(c, name, timeout=5.0):
    return c.wait(timeout, lambda f: f.name == "PARAM_VALUE" and f["param_id"] == name)


def check_param_set_and_reboot(port, other_port):
    c = connect(port)
    c.connect(15)
    drain(c, 1.0)  # what the port held from before this client
    other = connect(other_port)
    other.connect(15)
    other.send("HEARTBEAT", type=6, autopilot=8, base_mode=0, custom_mode=0, system_status=4,
               mavlink_version=3)  # makes the second link active
    time.sleep(0.5)

    def set_and_echoes(value, timeout=5.0):
        # Both links are read side by side, so neither client holds the
        # other's echo up.
        c.send("PARAM_SET", target_system=1, target_component=1, param_id="SR1_EXTRA1",
               param_value=value, param_type=4)
        got = {}
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and len(got) < 2:
            for key, link in (("c", c), ("other", other)):
                f = link.recv(0.05)
                if (key not in got and f is not None and f.name == "PARAM_VALUE"
                        and f["param_id"] == "SR1_EXTRA1" and f["param_value"] == value):
                    got[key] = f
        return got.get("c"), got.get("other")

    # The announcement goes to each active link that has room for it at that
    # moment; a link whose ring is full of its streams misses it, as a
    # station would see and ask again. The set is tried up to three times
    # (another value in between, so that each is a change).
    for attempt in range(3):
        if attempt > 0:
            set_and_echoes(3.0)
        echo, echo2 = set_and_echoes(4.0)
        if echo is not None and echo2 is not None:
            break
    check("param set echo", echo is not None and echo["param_value"] == 4.0 and echo["param_index"] == 65535,
          str(echo and (echo["param_value"], echo["param_index"])))
    check("param set echo on the other active link", echo2 is not None and echo2["param_value"] == 4.0)
    other.link.close()

    drain(c, 1.0)
    c.send("PARAM_SET", target_system=1, target_component=1, param_id="SR1_EXTRA1",
           param_value=float("nan"), param_type=4)
    check("param set NaN is ignored", echo_of(c, "SR1_EXTRA1", 2.0) is None)

    c.send("PARAM_SET", target_system=1, target_component=1, param_id=READONLY_PARAM, param_value=7.0,
           param_type=4)
    texts = []
    reply = c.wait(5.0, lambda f: (f.name == "STATUSTEXT" and texts.append(f["text"]) and False)
                   or (f.name == "PARAM_VALUE" and f["param_id"] == READONLY_PARAM))
    c.wait(1.0, lambda f: f.name == "STATUSTEXT" and texts.append(f["text"]) is None and False)
    check("read-only parameter keeps its value", reply is not None and reply["param_value"] == 0.0)
    check("read-only parameter denial text", "Param write denied (%s)" % READONLY_PARAM in texts, str(texts))

    time.sleep(1.0)  # the save reaches flash
    result = c.command_long(hk.MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN, [1], timeout=6)
    check("reboot accepted", result == 0, str(result))
    c.link.close()
    time.sleep(2.0)
    c = connect(port, 30)
    check("link returns after reboot", c.connect(30))
    value = c.param_read("SR1_EXTRA1", 5.0)
    check("param survives reboot", value is not None and value["param_value"] == 4.0,
          str(value and value["param_value"]))
    c.link.close()


def check_unknown_command(port):
    c = connect(port)
    c.connect(15)
    acks = []
    c.send("COMMAND_LONG", target_system=1, target_component=1, command=31999, confirmation=0,
           param1=0, param2=0, param3=0, param4=0, param5=0, param6=0, param7=0)
    deadline = time.monotonic() + 2.0
    while time.monotonic() < deadline:
        f = c.recv(0.1)
        if f is not None and f.name == "COMMAND_ACK":
            acks.append(f)
    check("unknown command UNSUPPORTED once", len(acks) == 1 and acks[0]["result"] == 3
          and acks[0]["command"] == 31999 and acks[0]["target_system"] == 255,
          str([(a["command"], a["result"]) for a in acks]))
    # COMMAND_LONG DO_REPOSITION has no frame for its location: UNSUPPORTED.
    result = c.command_long(192, [0, 0, 0, 0, 47.5, 8.5, 10], timeout=3, tries=1)
    check("COMMAND_LONG DO_REPOSITION UNSUPPORTED", result == 3, str(result))
    c.link.close()


def ack_of(c, command, timeout=3.0):
    """Every COMMAND_ACK for command within timeout s (exactly one is due)."""
    acks = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        f = c.recv(0.1)
        if f is not None and f.name == "COMMAND_ACK" and f["command"] == command:
            acks.append(f["result"])
    return acks


def check_commands(port):
    """The common command table on the vehicle: Manual (0) accepted, mode 2
    naming none, no home; then the calibration prompts and a peer's text
    and named value for the log."""
    c = connect(port)
    c.connect(15)
    drain(c, 0.5)

    def once(label, command, params, expected):
        c.send("COMMAND_LONG", target_system=1, target_component=1, command=command, confirmation=0,
               **{"param%d" % (i + 1): (list(params) + [0.0] * 7)[i] for i in range(7)})
        acks = ack_of(c, command, 2.0)
        check(label, acks == [expected], str(acks))

    def set_mode(base, custom):
        c.send("SET_MODE", target_system=1, base_mode=base, custom_mode=custom)
        return ack_of(c, 11, 2.0)

    check("SET_MODE base 1 custom 0 ACCEPTED as command 11", set_mode(1, 0) == [0])
    check("SET_MODE base 1 custom 4 (Hold) ACCEPTED", set_mode(1, 4) == [0])
    hold = c.wait(5.0, lambda f: f.name == "HEARTBEAT" and f.compid == 1 and
                  f["custom_mode"] == 4)
    check("disarmed Hold's heartbeat: base mode 1, status 3 (standby)",
          hold is not None and hold["base_mode"] == 1 and hold["system_status"] == 3,
          str(hold and (hold["base_mode"], hold["system_status"])))
    check("and back to Manual", set_mode(1, 0) == [0])
    acks = set_mode(1, 2)
    check("SET_MODE unknown custom mode FAILED", acks == [4], str(acks))
    acks = set_mode(0, 0)
    check("SET_MODE base 0 DENIED", acks == [2], str(acks))
    once("DO_SET_MODE custom 0 ACCEPTED", 176, [1, 0], 0)
    # The stand-in has no arming checks to pass: arming fails honestly.
    once("arm without arming checks FAILED", 400, [1], 4)
    once("arm 0.5 UNSUPPORTED", 400, [0.5], 3)
    once("disarm while disarmed ACCEPTED", 400, [0], 0)
    once("reboot 2 UNSUPPORTED", 246, [2], 3)
    once("GET_HOME_POSITION before home FAILED", 410, [], 4)
    once("calibration x=3 UNSUPPORTED", 241, [0, 0, 0, 0, 3], 3)
    once("PREFLIGHT_STORAGE 1 DENIED", 245, [1], 2)
    once("STORAGE_FORMAT 1,0 UNSUPPORTED", 526, [1, 0], 3)
    once("FLASH_BOOTLOADER without the code FAILED", 42650, [], 4)
    once("DO_SEND_BANNER ACCEPTED", 42428, [], 0)

    # The six-position calibration: the gyros first, then a prompt per pose;
    # the station's answer for the pose asked for is ACCEPTED.
    c.send("COMMAND_LONG", target_system=1, target_component=1, command=241, confirmation=0,
           param1=0, param2=0, param3=0, param4=0, param5=1, param6=0, param7=0)
    ack = c.wait(20.0, lambda f: f.name == "COMMAND_ACK" and f["command"] == 241)
    check("accel calibration x=1 ACCEPTED", ack is not None and ack["result"] == 0,
          str(ack and ack["result"]))
    prompt = c.wait(10.0, lambda f: f.name == "COMMAND_LONG" and f["command"] == 42429)
    check("accel calibration prompts for a pose", prompt is not None and prompt["param1"] == 1.0,
          str(prompt and prompt["param1"]))
    if prompt is not None:
        result = c.command_long(42429, [prompt["param1"]], timeout=3, tries=1)
        check("accel calibration pose answer ACCEPTED", result == 0, str(result))

    # An override from the ground station shows in RC_CHANNELS; one from
    # another system does not.
    c.send("RC_CHANNELS_OVERRIDE", target_system=1, target_component=1, chan1_raw=1600,
           **{"chan%d_raw" % i: 65535 for i in range(2, 9)})
    rc = c.wait(4.0, lambda f: f.name == "RC_CHANNELS" and f["chan1_raw"] == 1600)
    check("RC override reaches the channels", rc is not None)
    c.sysid = 42  # the same port, another sender
    c.send("RC_CHANNELS_OVERRIDE", target_system=1, target_component=1, chan1_raw=1300,
           **{"chan%d_raw" % i: 65535 for i in range(2, 9)})
    c.sysid = 255
    seen = []
    c.wait(4.0, lambda f: f.name == "RC_CHANNELS" and seen.append(f["chan1_raw"]) and False)
    check("RC override from another system is ignored", len(seen) >= 2 and set(seen) == {1600},
          str(seen))

    # A peer's text and value go to the log (checked in check_link_log).
    c.send("STATUSTEXT", severity=6, text="hello from the station", id=0, chunk_seq=0)
    c.send("NAMED_VALUE_FLOAT", time_boot_ms=4321, name="probe", value=2.5)
    drain(c, 1.0)
    c.link.close()


def check_default_streams(port):
    """The default streams' members with content on the stand-in at 1 Hz,
    timed by SYSTEM_TIME's own time_boot_ms."""
    c = connect(port)
    c.connect(15)
    counts = {"SYS_STATUS": 0, "MEMINFO": 0, "SYSTEM_TIME": 0, "POWER_STATUS": 0,
              "SERVO_OUTPUT_RAW": 0, "RC_CHANNELS": 0, "RAW_IMU": 0, "SCALED_PRESSURE": 0,
              "VIBRATION": 0}
    raw_channels = 0
    first = last = None
    deadline = time.monotonic() + 12.0 / SPEEDUP + 2.0
    while time.monotonic() < deadline:
        f = c.recv(0.1)
        if f is None or f.sysid != 1:
            continue
        if f.name == "SYSTEM_TIME":
            if first is None:
                first = f["time_boot_ms"]
                continue  # the window opens here
            last = f["time_boot_ms"]
        if first is not None and f.name in counts:
            counts[f.name] += 1
        raw_channels += f.name == "RC_CHANNELS_RAW"
    c.link.close()
    check("RC_CHANNELS_RAW never on a MAVLink 2 link", raw_channels == 0, str(raw_channels))
    span_s = (last - first) / 1000.0 if last is not None else 0
    for name, n in counts.items():
        rate = n / span_s if span_s > 0 else 0
        check("default stream %s at 1 Hz" % name, 0.9 <= rate <= 1.1 or abs(n - span_s) <= 1,
              "%d in %.1f s of vehicle time" % (n, span_s))


# SYS_STATUS sensor bits (MAV_SYS_STATUS_SENSOR).
GYRO, ACCEL, MAG, BARO, DIFF_PRESSURE, GPS = 0x1, 0x2, 0x4, 0x8, 0x10, 0x20
FLOW, VISION, LASER = 0x40, 0x80, 0x100
RATE_CONTROL, ATTITUDE, YAW_POSITION, XY_POSITION = 0x400, 0x800, 0x1000, 0x4000
MOTORS, AHRS, LOGGING, BATTERY, PREARM = 0x8000, 0x200000, 0x1000000, 0x2000000, 0x10000000


def check_sensor_words(port):
    """SYS_STATUS's sensor words against what this run configures: the
    board's two IMUs, barometers and compass, no GPS (serial 3 has none),
    no airspeed, flow, visual odometry or rangefinder; disarmed Manual
    (neither attitude-stabilised nor an autopilot mode)."""
    c = connect(port)
    c.connect(15)
    always = (GYRO | ACCEL | MAG | BARO | MOTORS | AHRS | LOGGING | BATTERY | PREARM |
              RATE_CONTROL | ATTITUDE | YAW_POSITION | XY_POSITION)
    absent = GPS | DIFF_PRESSURE | FLOW | VISION | LASER
    sensors = GYRO | ACCEL | MAG | BARO | AHRS
    healthy = GYRO | ACCEL | MAG | BARO
    status = None
    deadline = time.monotonic() + 20.0
    while time.monotonic() < deadline:
        f = c.wait(2.0, lambda f: f.name == "SYS_STATUS" and f.sysid == 1)
        if f is None:
            continue
        status = f
        if f["onboard_control_sensors_health"] & healthy == healthy:
            break
    c.link.close()
    if status is None:
        check("SYS_STATUS arrives", False)
        return
    present = status["onboard_control_sensors_present"]
    enabled = status["onboard_control_sensors_enabled"]
    health = status["onboard_control_sensors_health"]
    check("SYS_STATUS: the configured sensors and controls present, the others not",
          present & always == always and present & absent == 0, "present 0x%x" % present)
    check("SYS_STATUS: the sensors enabled; no stabilisation or position control in Manual",
          enabled & sensors == sensors and
          enabled & (RATE_CONTROL | ATTITUDE | YAW_POSITION | XY_POSITION) == 0,
          "enabled 0x%x" % enabled)
    # The AHRS counts healthy only with every accelerometer calibrated,
    # which this fresh board's never were.
    check("SYS_STATUS: the inertial sensors, compass and barometers healthy, the AHRS not yet",
          health & healthy == healthy and health & AHRS == 0, "health 0x%x" % health)


def check_intervals(port):
    c = connect(port)
    c.connect(15)

    def texts_and_ack(command, params):
        texts = []
        result = None
        c.send("COMMAND_LONG", target_system=1, target_component=1, command=command, confirmation=0,
               **{"param%d" % (i + 1): (list(params) + [0.0] * 7)[i] for i in range(7)})
        deadline = time.monotonic() + 3.0
        intervals = []
        while time.monotonic() < deadline and result is None:
            f = c.recv(0.1)
            if f is None:
                continue
            if f.name == "STATUSTEXT":
                texts.append(f["text"])
            elif f.name == "MESSAGE_INTERVAL":
                intervals.append((f["message_id"], f["interval_us"]))
            elif f.name == "COMMAND_ACK" and f["command"] == command:
                result = f["result"]
        return result, texts, intervals

    result, texts, _ = texts_and_ack(511, [4, 1000000])
    deadline = time.monotonic() + 1.0  # the text follows the answer
    while time.monotonic() < deadline:
        f = c.recv(0.1)
        if f is not None and f.name == "STATUSTEXT":
            texts.append(f["text"])
    check("SET_MESSAGE_INTERVAL id 4 DENIED", result == 2, str(result))
    check("SET_MESSAGE_INTERVAL id 4 text", "No hk_message for mavlink id (4)" in texts, str(texts))
    result, _, intervals = texts_and_ack(510, [4])
    check("GET_MESSAGE_INTERVAL id 4 FAILED with (4, 0)", result == 4 and (4, 0) in intervals,
          "%s %s" % (result, intervals))
    result, _, _ = texts_and_ack(511, [30, 500])
    check("SET_MESSAGE_INTERVAL ATTITUDE 500 us accepted", result == 0, str(result))
    result, _, intervals = texts_and_ack(510, [30])
    check("GET_MESSAGE_INTERVAL ATTITUDE 25000", result == 0 and (30, 25000) in intervals, str(intervals))
    texts_and_ack(511, [30, -1])
    result, _, intervals = texts_and_ack(510, [30])
    check("GET_MESSAGE_INTERVAL ATTITUDE off", result == 0 and (30, -1) in intervals, str(intervals))
    # AUTOPILOT_VERSION three ways: REQUEST_MESSAGE 148, the capabilities
    # request, and the old request message.
    def version_after(send):
        drain(c, 0.3)
        send()
        return c.wait(3.0, lambda f: f.name == "AUTOPILOT_VERSION")

    for label, send in (
            ("REQUEST_MESSAGE 148", lambda: texts_and_ack(512, [148])),
            ("REQUEST_AUTOPILOT_CAPABILITIES", lambda: texts_and_ack(520, [1])),
            ("AUTOPILOT_VERSION_REQUEST", lambda: c.send("AUTOPILOT_VERSION_REQUEST", target_system=1,
                                                         target_component=1))):
        v = version_after(send)
        # Parameters as floats, file transfer, compass calibration, MAVLink 2.
        check("AUTOPILOT_VERSION after " + label,
              v is not None and v["flight_sw_version"] == 0x040507FF and (v["capabilities"] & 0x3022) == 0x3022,
              str(v and (hex(v["flight_sw_version"]), hex(v["capabilities"]))))
    c.link.close()


def check_request_data_stream(port):
    c = connect(port)
    c.connect(15)
    c.send("REQUEST_DATA_STREAM", target_system=1, target_component=1, req_stream_id=10,
           req_message_rate=4, start_stop=1)
    drain(c, 1.0)
    # ATTITUDE now at 4 Hz: its own boot times over 5 s of vehicle time.
    stamps = []
    c.wait(5.0 / SPEEDUP * 3 + 5.0, lambda f: f.name == "ATTITUDE" and f.sysid == 1
           and (stamps.append(f["time_boot_ms"]) or stamps[-1] - stamps[0] >= 5000))
    in_window = [t for t in stamps if t - stamps[0] < 5000] if stamps else []
    check("REQUEST_DATA_STREAM extra 1 at 4 Hz gives ATTITUDE at 4 Hz",
          18 <= len(in_window) <= 22, "%d in 5 s" % len(in_window))
    value = c.param_read("SR1_EXTRA1", 5.0)
    check("REQUEST_DATA_STREAM saves SR1_EXTRA1", value is not None and value["param_value"] == 4.0,
          str(value and value["param_value"]))
    c.send("REQUEST_DATA_STREAM", target_system=1, target_component=1, req_stream_id=10,
           req_message_rate=4, start_stop=0)
    drain(c, 1.0)
    value = c.param_read("SR1_EXTRA1", 5.0)
    check("REQUEST_DATA_STREAM start_stop 0 stops it", value is not None and value["param_value"] == 0.0,
          str(value and value["param_value"]))
    c.link.close()


def check_link_start(port):
    """A telemetry port opens with 30 20 three times and sends no frame
    before 1024 ms of vehicle time (its first SYSTEM_TIME says when)."""
    deadline = time.monotonic() + 20.0
    while True:
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=1.0)
            break
        except OSError:
            if time.monotonic() > deadline:
                check("link start bytes", False, "no connection")
                return
            time.sleep(0.05)
    data = b""
    end = time.monotonic() + 3.0
    sock.settimeout(0.2)
    while time.monotonic() < end:
        try:
            chunk = sock.recv(4096)
        except socket.timeout:
            continue
        if not chunk:
            break
        data += chunk
    sock.close()
    check("link start bytes", data.startswith(b"\x30\x20" * 3), repr(data[:8]))
    frames = hk.Parser(DIALECT).feed(data)
    times = [f["time_boot_ms"] for f in frames if f.name == "SYSTEM_TIME"]
    check("no frame before 1024 ms", len(times) > 0 and times[0] >= 1024, str(times[:1]))


def check_failsafe_status(port):
    """The radio failsafe turned on with no transmitter attached: the
    heartbeat's status becomes 5 (critical)."""
    c = connect(port)
    c.connect(15)
    c.send("PARAM_SET", target_system=1, target_component=1, param_id="FS_THR_ENABLE",
           param_value=1.0, param_type=2)
    beat = c.wait(10.0, lambda f: f.name == "HEARTBEAT" and f.compid == 1 and
                  f["system_status"] == 5)
    check("in a failsafe (radio, no transmitter) the heartbeat's status is 5", beat is not None)
    c.link.close()


def check_link_log(state):
    """The first boot's log holds a MAV record about once a second for the
    console's channel, flagged active."""
    import shutil
    mcopy = shutil.which("mcopy")
    if mcopy is None:
        print("SKIP link log: mtools not installed")
        return
    image = os.path.join(state, "s", "sdcard.img")
    log = os.path.join(state, "00000001.BIN")
    r = subprocess.run([mcopy, "-n", "-i", image, "::/HKV/LOGS/00000001.BIN", log], capture_output=True)
    if r.returncode != 0:
        check("link log", False, r.stderr.decode(errors="replace"))
        return
    reader = os.path.join(HERE, "..", "..", "..", "tools", "hk_logreader.py")
    r = subprocess.run([sys.executable, reader, "--csv", "MAV", log], capture_output=True, text=True)
    rows = [line.split(",") for line in r.stdout.splitlines()[1:] if line[:1].isdigit()]
    chan0 = [(int(f[0]), int(f[5])) for f in rows if len(f) == 8 and f[1] == "0"]
    check("MAV records for channel 0", len(chan0) >= 5, "%d records" % len(chan0))
    if len(chan0) >= 5:
        gaps = sorted((b[0] - a[0]) / 1e6 for a, b in zip(chan0, chan0[1:]))
        median = gaps[len(gaps) // 2]
        check("MAV records once a second", 0.9 <= median <= 1.2, "median gap %.3f s" % median)
        # The link logs while it streams, before the client's first frame
        # makes it active (the log may open first): the later half, long
        # after the client spoke, is flagged active.
        later = chan0[len(chan0) // 2:]
        check("MAV records flag the channel active", all(flags & 2 for _, flags in later))

    def records(name):
        r = subprocess.run([sys.executable, reader, "--csv", name, log], capture_output=True, text=True)
        return [line.split(",") for line in r.stdout.splitlines()[1:] if line[:1].isdigit()]

    nval = [f for f in records("NVAL") if len(f) >= 6 and f[2] == "probe"]
    check("NVAL record of the peer's value", len(nval) == 1 and nval[0][1] == "4321"
          and float(nval[0][3]) == 2.5 and nval[0][4] == "255" and nval[0][5] == "190", str(nval))
    texts = [",".join(f[1:]) for f in records("MSG")]
    check("peer text logged as GCS:", "GCS:hello from the station" in texts, str(texts[-5:]))
    # MAVC: TimeUS,TS,TC,SS,SC,Fr,Cmd,...,Res,WL
    mavc = [f for f in records("MAVC") if len(f) == 16 and f[6] == "400"]
    check("commands logged with their answers", any(f[14] == "4" and f[15] == "1" for f in mavc)
          and any(f[14] == "3" for f in mavc), str([(f[6], f[14]) for f in mavc]))


def main(argv):
    sim, state = argv[1], argv[2]
    ports = [free_port() for _ in range(3)]
    defaults = os.path.join(state, "defaults.parm")
    os.makedirs(state, exist_ok=True)
    with open(defaults, "w") as f:
        # No transmitter is attached: without FS_THR_ENABLE 0 the radio
        # failsafe would switch the vehicle to Hold during the checks.
        f.write("%s 0 @READONLY\nLOG_DISARMED 1\nFS_THR_ENABLE 0\n" % READONLY_PARAM)
    args = [sim, "--speedup", str(SPEEDUP), "--state-dir", os.path.join(state, "s"),
            "--defaults", defaults, "--serial0", "tcp:%d" % ports[0], "--serial1", "tcp:%d" % ports[1],
            "--serial2", "tcp:%d" % ports[2], "--serial3", "none"]
    out = open(os.path.join(state, "sim.out"), "wb")
    proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT)
    try:
        check_link_start(ports[1])
        for port, label in zip(ports, ("5760", "5762", "5763")):
            check_heartbeats(port, label)
        check_param_list(ports[0], drop=False)
        check_param_list(ports[1], drop=True)
        check_unknown_command(ports[0])
        check_default_streams(ports[0])
        check_sensor_words(ports[0])
        check_intervals(ports[0])
        check_request_data_stream(ports[1])
        check_commands(ports[0])
        check_param_set_and_reboot(ports[0], ports[1])
        check_failsafe_status(ports[0])
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
        out.close()
    check_link_log(state)
    return 1 if failures else 0


DIALECT = hk.Dialect()

if __name__ == "__main__":
    sys.exit(main(sys.argv))
