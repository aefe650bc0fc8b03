#!/usr/bin/env python3
"""halvark-sim's ESC configuration passthrough driven by the configurator.

  escpass_checks.py HALVARK_SIM STATE_DIR

A skid-steer rover with SERVO_BLH_AUTO 1 (its throttles on outputs 1 and 3
are the ESCs) and the simulated bootloaders on their signal wires; the
configurator (tools/hk_escpass.py, imported) on serial 0, a ground station
(tools/hk_mavlink.py) on serial 1.

First run, a SiLabs ESC on output 1 and an ARM ESC on output 3: the MSP
answers byte for byte; arming from the ground station refused while the
session holds the outputs; each ESC's signature; a 4 KB image and a
changed settings page (written, erased, written again) read back, and at
the end of the run the SHA-256 of each model's whole flash equal to this
script's own image of it; the ARM verify, matching and not; an invalid ESC
index, a frame with a bad CRC, a write in interface mode 3; after the exit
the port speaks MAVLink again and the vehicle arms; armed, the
configurator gets no answer.

Second run, an Atmel ESC on output 1 and a silent one on output 3: an
EEPROM round trip (and its SHA-256 at the end), and the connection test
(SERVO_BLH_TEST) passing on motor 1 and failing on motor 2, as the console
on serial 0 prints it.

Prints one "PASS name" or "FAIL name" line per check; exits 1 when any
failed.
"""

import hashlib
import os
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools"))
import hk_escpass as esc  # noqa: E402
import hk_mavlink as hk  # noqa: E402
sys.path.insert(0, os.path.join(HERE, ".."))
import sim_link  # noqa: E402
from sim_link import check, failures, free_port  # noqa: E402

SPEEDUP = 2
ACCEPTED = 0
DIALECT = hk.Dialect()


def pattern(n, seed):
    """Deterministic bytes (a linear congruential sequence)."""
    out, x = bytearray(n), seed
    for i in range(n):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out[i] = x >> 16 & 0xFF
    return bytes(out)


def start(sim, state, ports, escs, extra_defaults=""):
    defaults = os.path.join(state, "defaults.parm")
    with open(defaults, "w") as f:
        f.write("BRD_SAFETY_DEFLT 0\nSERVO_BLH_AUTO 1\nARMING_CHECK 0\nFS_THR_ENABLE 0\n"
                + extra_defaults)
    args = [sim, "--speedup", str(SPEEDUP), "--wipe", "--state-dir", os.path.join(state, "s"),
            "--frame", "skid", "--defaults", defaults, "--esc-boot", escs,
            "--serial0", "tcp:%d" % ports[0], "--serial1", "tcp:%d" % ports[1],
            "--serial2", "none", "--serial3", "none"]
    out_path = os.path.join(state, "sim.out")
    out = open(out_path, "wb")
    return subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT), out, out_path


def stop(proc, out, out_path):
    """Stops the run; the simulator's esc-boot summary lines by output."""
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(20)
    except subprocess.TimeoutExpired:
        proc.kill()
    out.close()
    summary = {}
    with open(out_path, "r", errors="replace") as f:
        for line in f:
            if line.startswith("esc-boot: output "):
                words = line.split()
                fields = dict(zip(words[3::2], words[4::2]))
                summary[int(words[2])] = fields
    return summary


def configurator(port, timeout_s=6.0):
    """A configurator on the port, once the port's 4 s without MAVLink
    passed (the vehicle's own heartbeats are skipped)."""
    deadline = time.monotonic() + 30.0
    while True:
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=timeout_s)
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)
    time.sleep(4.5)
    return esc.Client(sock, timeout_s)


def raw_answer(client, frame, expected, wait_s=4.0):
    """Sends frame and reads until expected appears in the bytes."""
    client.sock.sendall(frame)
    got = b""
    end = time.monotonic() + wait_s
    while expected not in got and time.monotonic() < end:
        client.sock.settimeout(max(end - time.monotonic(), 0.01))
        try:
            data = client.sock.recv(4096)
        except socket.timeout:
            break
        if not data:
            break
        got += data
    return expected in got


def fourway_ack(client, cmd, addr, params):
    """The acknowledgement and parameters of one 4-way exchange, or None."""
    client.sock.sendall(esc.fourway_frame(cmd, addr, params))
    try:
        got = client._wait(lambda a: a[0] == "4way" and a[1] == cmd)
    except esc.NoAnswer:
        return None
    return got[4], got[3]


def silent_for(client, seconds):
    """True when no MSP or 4-way answer came within seconds."""
    try:
        saved = client.timeout_s
        client.timeout_s = seconds
        client._wait(lambda a: True)
        return False
    except esc.NoAnswer:
        return True
    finally:
        client.timeout_s = saved


def texts_during(gcs, seconds):
    seen = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        f = gcs.recv(max(end - time.monotonic(), 0.01))
        if f is not None and f.name == "STATUSTEXT":
            t = f["text"]
            seen.append((t.decode("ascii", "replace") if isinstance(t, bytes) else t).rstrip("\0"))
    return seen


def arm(gcs, on):
    return gcs.command_long(400, [1.0 if on else 0.0], 6.0)


def msp_checks(c):
    check("MSP_API_VERSION answers 00 01 2A",
          raw_answer(c, esc.msp_frame(1), bytes([0x24, 0x4D, 0x3E, 0x03, 0x01, 0x00, 0x01, 0x2A,
                                                  0x29])))
    check("MSP_FC_VARIANT answers HLVK",
          raw_answer(c, esc.msp_frame(2), bytes([0x24, 0x4D, 0x3E, 0x04, 0x02, 0x48, 0x4C, 0x56,
                                                  0x4B, 0x1F])))
    cfg = c.msp(esc.MSP_MOTOR_CONFIG)
    values = [cfg[0] | cfg[1] << 8, cfg[2] | cfg[3] << 8, cfg[4] | cfg[5] << 8, cfg[6], cfg[7]]
    check("MSP_MOTOR_CONFIG is 1030, 2000, 1000, 2 motors, 14 poles",
          values == [1030, 2000, 1000, 2, 14], str(values))
    got = c.msp(esc.MSP_SET_PASSTHROUGH)
    check("MSP_SET_PASSTHROUGH answers 2 ESCs", got == b"\x02", got.hex())


def image_checks(c, esc_index, settings_addr, erase_page, page_bytes, flash):
    name = "ESC %d" % esc_index
    image = pattern(4096, 7 + esc_index)
    c.write(0x1000, image)
    flash[0x1000:0x1000 + len(image)] = image
    check(name + ": a 4 KB image reads back", c.read(0x1000, len(image)) == image)
    first, second = pattern(page_bytes, 100 + esc_index), pattern(page_bytes, 200 + esc_index)
    c.write(settings_addr, first)
    c.fourway(0x39, 0, [erase_page])
    c.write(settings_addr, second)
    flash[settings_addr:settings_addr + page_bytes] = second
    check(name + ": the changed settings page reads back",
          c.read(settings_addr, page_bytes) == second)
    return second


def first_run(sim, state):
    ports = (free_port(), free_port())
    proc, out, out_path = start(sim, state, ports, "1:silabs,3:arm")
    silabs, arm_flash = bytearray(b"\xff" * 65536), bytearray(b"\xff" * 65536)
    try:
        gcs = sim_link.connect(ports[1], DIALECT)
        c = configurator(ports[0])
        msp_checks(c)
        check("arming mid-session is refused", arm(gcs, True) not in (ACCEPTED, None))
        check('with "PreArm: ESC passthrough active"',
              any("ESC passthrough active" in t for t in texts_during(gcs, 2.0)))
        info = c.fourway(esc.INIT_FLASH, 0, [0])
        check("ESC 0 answers the SiLabs signature, bootloader mode 1",
              info == bytes([0xB2, 0xE8, 0x06, 0x01]), info.hex())
        image_checks(c, 0, 0x1A00, 0x0D, 512, silabs)
        info = c.fourway(esc.INIT_FLASH, 0, [1])
        check("ESC 1 answers the ARM signature, bootloader mode 4",
              info == bytes([0x06, 0x1F, 0x06, 0x04]), info.hex())
        page = image_checks(c, 1, 0x1C00, 0x07, 1024, arm_flash)
        got = fourway_ack(c, 0x40, 0x1C00, page[:256])
        check("ARM verify of what is there: ack 0", got is not None and got[0] == 0, str(got))
        changed = bytes([page[0] ^ 0x01]) + page[1:256]
        got = fourway_ack(c, 0x40, 0x1C00, changed)
        check("ARM verify of other bytes: ack 4", got is not None and got[0] == 4, str(got))
        got = fourway_ack(c, esc.INIT_FLASH, 0, [2])
        check("init flash of ESC 2: ack 8", got is not None and got[0] == 8, str(got))
        bad = bytearray(esc.fourway_frame(0x30, 0, [0]))
        bad[-1] ^= 0xFF
        c.sock.sendall(bytes(bad))
        check("a frame with a bad CRC gets no answer", silent_for(c, 1.5))
        got = fourway_ack(c, 0x3F, 0, [3])
        check("interface mode 3 is taken", got is not None and got[0] == 0, str(got))
        got = fourway_ack(c, esc.WRITE, 0x3000, [0x00] * 16)
        check("a write in mode 3: ack 2, nothing written", got is not None and got[0] == 2,
              str(got))
        got = fourway_ack(c, esc.EXIT, 0, [0])
        check("exit: ack 0", got is not None and got[0] == 0, str(got))
        c.sock.close()
        try:
            back = sim_link.connect(ports[0], DIALECT, timeout=10.0)
            check("after the exit serial 0 sends heartbeats", True)
            back.link.close()
        except OSError:
            check("after the exit serial 0 sends heartbeats", False)
        check("after the exit the vehicle arms", arm(gcs, True) == ACCEPTED)
        c = configurator(ports[0])
        c.sock.sendall(esc.msp_frame(esc.MSP_API_VERSION))
        check("armed, the configurator gets no answer", silent_for(c, 2.0))
        c.sock.close()
        check("and disarms", arm(gcs, False) == ACCEPTED)
        gcs.link.close()
    finally:
        summary = stop(proc, out, out_path)
    for output, flash in ((1, silabs), (3, arm_flash)):
        got = summary.get(output, {}).get("flash")
        check("output %d: the model's flash is the image written, bit for bit" % output,
              got == hashlib.sha256(bytes(flash)).hexdigest(), str(got))


def console_text(sock, wanted, seconds):
    got = b""
    end = time.monotonic() + seconds
    while time.monotonic() < end and not all(w in got for w in wanted):
        sock.settimeout(max(end - time.monotonic(), 0.01))
        try:
            data = sock.recv(4096)
        except socket.timeout:
            break
        if not data:
            break
        got += data
    return [w for w in wanted if w in got]


def set_param(gcs, name, value):
    current = gcs.param_read(name, 5.0)
    gcs.send("PARAM_SET", target_system=gcs.target_system,
             target_component=gcs.target_component, param_id=name, param_value=float(value),
             param_type=current["param_type"] if current else 2)


def outputs_during(gcs, seconds):
    """(virtual time s, output 1, output 3) of each SERVO_OUTPUT_RAW."""
    seen = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        f = gcs.recv(max(end - time.monotonic(), 0.01))
        if f is not None and f.name == "SERVO_OUTPUT_RAW":
            seen.append((f["time_usec"] * 1e-6, f["servo1_raw"], f["servo3_raw"]))
    return seen


def motor_checks(c, gcs):
    """MSP_SET_MOTOR as the ground station sees the board's pulses."""
    gcs.command_long(511, [36.0, 50000.0], 5.0)  # SERVO_OUTPUT_RAW at 20 Hz
    c.msp(esc.MSP_SET_MOTOR, bytes([0xE8, 0x03, 0xE8, 0x03]))
    seen = outputs_during(gcs, 2.0)
    check("MSP_SET_MOTOR 1000, 1000 writes 1000 and holds it",
          len(seen) > 0 and all(s[1:] == (1000, 1000) for s in seen[len(seen) // 2:]), str(seen[-3:]))
    for values, what in (((2500, 999), "2500 and 999 write 0"), ((1600, 1600), "1600 is written")):
        c.msp(esc.MSP_SET_MOTOR, b"".join(bytes([v & 0xFF, v >> 8]) for v in values))
        seen = outputs_during(gcs, 2.5)
        written = [s for s in seen if s[1:] == tuple(v if 1000 <= v <= 2000 else 0 for v in values)]
        check("MSP_SET_MOTOR " + what, len(written) > 0, str(seen[:3]))
        # Stopped: idle, or the mixer's own stop once it has the outputs
        # back (1500 on the skid's two-way ESCs).
        idle = [s for s in seen
                if written and s[0] > written[0][0] and s[1:] in ((1000, 1000), (1500, 1500))]
        late = idle[0][0] - written[0][0] if idle and written else None
        check("and the motors go idle 1 to 2 s later", late is not None and 0.9 <= late <= 2.1,
              str(late))
        # That ended the session: a new one starts with the next request.


def second_run(sim, state):
    ports = (free_port(), free_port())
    proc, out, out_path = start(sim, state, ports, "1:atmel,3:arm:silent")
    eeprom = bytearray(b"\xff" * 512)
    try:
        gcs = sim_link.connect(ports[1], DIALECT)
        c = configurator(ports[0])
        c.msp(esc.MSP_SET_PASSTHROUGH)
        info = c.fourway(esc.INIT_FLASH, 0, [0])
        check("ESC 0 answers the Atmel signature, bootloader mode 2",
              info == bytes([0x07, 0x93, 0x06, 0x02]), info.hex())
        data = pattern(256, 42)
        c.fourway(0x3E, 0, data)
        eeprom[0:256] = data
        check("an Atmel EEPROM round trip", c.fourway(esc.READ_EEPROM, 0, [0]) == data)
        got = fourway_ack(c, esc.INIT_FLASH, 0, [1])
        check("a silent ESC: init flash fails (ack 15)", got is not None and got[0] == 15,
              str(got))
        motor_checks(c, gcs)
        # A configurator that vanishes mid-session, then a ground station
        # on its port: the MAVLink frame gives the port and outputs back.
        c.msp(esc.MSP_SET_PASSTHROUGH)
        c.fourway(esc.INIT_FLASH, 0, [0])
        c.sock.close()
        back = sim_link.connect(ports[0], DIALECT, timeout=15.0)
        back.recv(2.0)
        check("a ground station after a vanished configurator: the vehicle arms",
              arm(gcs, True) == ACCEPTED)
        check("and disarms", arm(gcs, False) == ACCEPTED)
        back.link.close()
        c = configurator(ports[0])
        c.msp(esc.MSP_SET_PASSTHROUGH)
        c.fourway(esc.INIT_FLASH, 0, [0])
        c.fourway(esc.EXIT, 0, [0])
        # The console        c.fourway(esc.EXIT, 0, [0])
        # The console shares serial 0: the test's texts come there.
        set_param(gcs, "SERVO_BLH_TEST", 1)
        found = console_text(c.sock, [b"ESC: Running test on channel", b"ESC: Test PASSED"], 30)
        check("the connection test on motor 1 passes", len(found) == 2, str(found))
        set_param(gcs, "SERVO_BLH_TEST", 2)
        found = console_text(c.sock, [b"ESC: Test FAILED"], 40)
        check("and fails on the silent ESC of motor 2", len(found) == 1, str(found))
        c.sock.close()
        gcs.link.close()
    finally:
        summary = stop(proc, out, out_path)
    got = summary.get(1, {}).get("eeprom")
    check("output 1: the model's EEPROM is what was written",
          got == hashlib.sha256(bytes(eeprom)).hexdigest(), str(got))


def main(argv):
    sim, state = argv[1], argv[2]
    for n, run in enumerate((first_run, second_run)):
        d = os.path.join(state, "run%d" % n)
        os.makedirs(d, exist_ok=True)
        try:
            run(sim, d)
        except (OSError, esc.NoAnswer, esc.Refused) as e:
            check("%s completes" % run.__name__, False, repr(e))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
