#!/usr/bin/env python3
"""halvark-sim's serial tunnel and serial passthrough, driven by the client.

  services_checks.py HALVARK_SIM STATE_DIR

Starts the simulator paced (--speedup 2) with serial 0, 1 and 2 as TCP
links and its u-blox receiver on serial 3. A ground station (255/190)
talks on serial 1, a second one on serial 0 (the console); serial 2 is
read as raw bytes. Checks:
- SERIAL_CONTROL exclusive to device 0 (the port of link 1, serial 1)
  from the console silences serial 1 until one without the flag arrives;
- SERIAL_CONTROL with respond and 100 ms to device 2 (the first GPS's
  port) answers with the receiver's bytes (UBX frames, sync 0xB5 0x62);
- a 5000 ms time-out is answered after at most 100 ms (the reply's
  remaining time-out);
- while armed SERIAL_CONTROL gets no answer and DEVICE_OP_WRITE result 6;
- DEVICE_OP_READ of the BMP280's chip id register (0xD0, SPI device
  "bmp280") returns the datasheet's 0x58; 200 bytes give result 5 and
  bus type 2 result 1;
- SERIAL_PASS1 0, SERIAL_PASS2 2, SERIAL_PASSTIMO 5 give "Passthru
  enabled", carry the console's bytes to serial 2, and "Passthru timed
  out" about 5 s (vehicle time, SYSTEM_TIME's clock) after the console's
  last byte; SERIAL_PASS2 then reads -1.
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
sys.path.insert(0, os.path.join(HERE, ".."))
import sim_link  # noqa: E402
from sim_link import check, failures, free_port  # noqa: E402

SPEEDUP = 2
DIALECT = hk.Dialect()
REPLY, RESPOND, EXCLUSIVE = 1, 2, 4
DEV_TELEM1, DEV_GPS1 = 0, 2
MARKER = b"\x7e passthrough marker \x7e"


def collect(c, seconds):
    got = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        f = c.recv(0.1)
        if f is not None:
            got.append(f)
    return got


def serial_control(c, device, flags, timeout_ms, data=b""):
    c.send("SERIAL_CONTROL", device=device, flags=flags, timeout=timeout_ms, baudrate=0,
           count=len(data), data=list(data) + [0] * (70 - len(data)))


def replies(frames):
    return [f for f in frames if f.name == "SERIAL_CONTROL" and f["flags"] == REPLY]


def reply_bytes(f):
    return bytes(f["data"][:f["count"]])


def heartbeats(frames):
    return [f for f in frames if f.name == "HEARTBEAT" and f.sysid == 1]


def check_exclusive(console, gcs):
    serial_control(console, DEV_TELEM1, EXCLUSIVE, 0)
    collect(gcs, 1.0)  # what was on the way
    silent = collect(gcs, 3.0)
    check("exclusive device 0 silences serial 1", heartbeats(silent) == [],
          "%d heartbeats" % len(heartbeats(silent)))
    serial_control(console, DEV_TELEM1, 0, 0)
    back = collect(gcs, 3.0)
    check("a request without exclusive gives serial 1 back", len(heartbeats(back)) >= 1)


def check_gps_tunnel(gcs):
    # Exclusive: the GPS driver leaves the port's bytes to the tunnel.
    data = b""
    got = []
    for _ in range(10):
        serial_control(gcs, DEV_GPS1, RESPOND | EXCLUSIVE, 100)
        got = replies(collect(gcs, 0.5))
        data += b"".join(reply_bytes(f) for f in got)
        if b"\xb5\x62" in data:
            break
    check("device 2 answers with the receiver's UBX bytes", b"\xb5\x62" in data,
          "%d bytes" % len(data))
    serial_control(gcs, DEV_GPS1, RESPOND | EXCLUSIVE, 5000)
    got = replies(collect(gcs, 2.0))
    check("a 5000 ms time-out is answered after at most 100 ms",
          len(got) >= 1 and all(f["timeout"] <= 100 for f in got),
          str([(f["count"], f["timeout"]) for f in got]))
    serial_control(gcs, DEV_GPS1, 0, 0)  # the driver takes its port back


def device_op_read(c, request_id, bustype, busname, regstart, count):
    # A read changes nothing, so it is asked again once when the reply is
    # late (a loaded machine paces the simulator slower than the wait).
    for _ in range(2):
        c.send("DEVICE_OP_READ", target_system=1, target_component=1, request_id=request_id,
               bustype=bustype, bus=0, address=0, busname=busname, regstart=regstart,
               count=count, bank=0)
        r = c.wait(4.0, lambda f: f.name == "DEVICE_OP_READ_REPLY" and
                   f["request_id"] == request_id)
        if r is not None:
            return r
    return None


def summary(r):
    return "no reply" if r is None else "result %d, count %d, first byte 0x%02x" % (
        r["result"], r["count"], r["data"][0])


def check_device_op(gcs):
    BMP280_ID_REG, BMP280_CHIP_ID = 0xD0, 0x58  # BMP280 datasheet, register 0xD0 "id"
    r = device_op_read(gcs, 41, 1, "bmp280", BMP280_ID_REG, 1)
    check("the BMP280's id register reads 0x58",
          r is not None and r["result"] == 0 and r["data"][0] == BMP280_CHIP_ID, summary(r))
    r = device_op_read(gcs, 42, 1, "bmp280", BMP280_ID_REG, 200)
    check("200 bytes give result 5", r is not None and r["result"] == 5 and r["count"] == 0,
          summary(r))
    r = device_op_read(gcs, 43, 2, "bmp280", BMP280_ID_REG, 1)
    check("bus type 2 gives result 1", r is not None and r["result"] == 1, summary(r))


def check_armed(gcs):
    result = gcs.command_long(400, [1.0, 21196.0], 6.0)
    check("armed (forced)", result == 0, str(result))
    serial_control(gcs, DEV_GPS1, RESPOND | EXCLUSIVE, 100)
    got = replies(collect(gcs, 2.0))
    check("while armed SERIAL_CONTROL gets no answer", got == [], str(len(got)))
    # ctrl_meas (0xF4) would stop the barometer: refused before the bus.
    gcs.send("DEVICE_OP_WRITE", target_system=1, target_component=1, request_id=44, bustype=1,
             bus=0, address=0, busname="bmp280", regstart=0xF4, count=1, data=[0] * 128, bank=0)
    r = gcs.wait(4.0, lambda f: f.name == "DEVICE_OP_WRITE_REPLY" and f["request_id"] == 44)
    check("while armed DEVICE_OP_WRITE gives result 6", r is not None and r["result"] == 6,
          str(r))
    result = gcs.command_long(400, [0.0, 21196.0], 6.0)
    check("disarmed (forced)", result == 0, str(result))


def param_set(c, name, value):
    c.send("PARAM_SET", target_system=1, target_component=1, param_id=name, param_value=value,
           param_type=2)
    return c.wait(4.0, lambda f: f.name == "PARAM_VALUE" and f["param_id"] == name)


class Watch:
    """The ground station's frames with the vehicle's newest SYSTEM_TIME."""

    def __init__(self, c):
        self.c, self.boot_ms = c, None

    def until(self, seconds, match):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            f = self.c.recv(0.02)
            if f is None:
                continue
            if f.name == "SYSTEM_TIME":
                self.boot_ms = f["time_boot_ms"]
            elif match(f):
                return f
        return None


def text_is(t):
    return lambda f: f.name == "STATUSTEXT" and f["text"].rstrip("\0") == t


def check_passthru(console, gcs, peer_port):
    peer = hk.Link("tcp:127.0.0.1:%d" % peer_port)
    # SYSTEM_TIME at 10 Hz: the vehicle's clock in the ground station's stream.
    gcs.command_long(511, [2.0, 100000.0], 4.0)
    watch = Watch(gcs)
    param_set(gcs, "SERIAL_PASSTIMO", 5.0)
    param_set(gcs, "SERIAL_PASS1", 0.0)
    # Not waited for: the text may come before the parameter's echo.
    gcs.send("PARAM_SET", target_system=1, target_component=1, param_id="SERIAL_PASS2",
             param_value=2.0, param_type=2)
    enabled = watch.until(6.0, text_is("Passthru enabled"))
    check("Passthru enabled", enabled is not None)
    # Past the settling second, then one burst from the console only.
    watch.until(2.0, lambda f: False)
    start_ms = watch.boot_ms
    console.link.write(MARKER)
    received = bytearray()
    timed_out = None
    deadline = time.monotonic() + 15.0
    while timed_out is None and time.monotonic() < deadline:
        received += peer.read(0.01)
        timed_out = watch.until(0.05, text_is("Passthru timed out"))
    check("the console's bytes reach serial 2", MARKER in received, repr(bytes(received[:60])))
    check("Passthru timed out", timed_out is not None)
    if timed_out is not None and start_ms is not None and watch.boot_ms is not None:
        idle_s = (watch.boot_ms - start_ms) / 1000.0
        check("about 5 s after the console's last byte", 4.8 <= idle_s <= 6.2, "%.2f s" % idle_s)
    value = gcs.param_read("SERIAL_PASS2", 4.0)
    check("SERIAL_PASS2 is switched off", value is not None and value["param_value"] == -1.0,
          str(value))
    peer.close()


def main(argv):
    sim, state = argv[1], argv[2]
    os.makedirs(state, exist_ok=True)
    defaults = os.path.join(state, "defaults.parm")
    with open(defaults, "w") as f:
        f.write("FS_THR_ENABLE 0\nBRD_SAFETY_DEFLT 0\n")
    ports = [free_port(), free_port(), free_port()]
    args = [sim, "--speedup", str(SPEEDUP), "--state-dir", os.path.join(state, "s"),
            "--defaults", defaults, "--serial0", "tcp:%d" % ports[0],
            "--serial1", "tcp:%d" % ports[1], "--serial2", "tcp:%d" % ports[2]]
    out = open(os.path.join(state, "sim.out"), "ab")
    proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT)
    try:
        gcs = sim_link.connect(ports[1], DIALECT, timeout=60.0)
        console = sim_link.connect(ports[0], DIALECT, timeout=60.0)
        collect(gcs, 3.0)
        check_exclusive(console, gcs)
        check_gps_tunnel(gcs)
        check_device_op(gcs)
        check_armed(gcs)
        check_passthru(console, gcs, ports[2])
    except OSError as e:
        check("the simulator answers", False, str(e))
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
        out.close()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
