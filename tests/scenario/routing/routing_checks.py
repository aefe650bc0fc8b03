#!/usr/bin/env python3
"""halvark-sim forwarding between its links, driven by the client.

  routing_checks.py HALVARK_SIM STATE_DIR

Starts the simulator paced (--speedup 5) with serial 0, 1 and 2 as TCP
links. A ground station (255/190) talks on serial 1; a fake gimbal
(system 1, component 154) on serial 2 sends heartbeats and reads raw
bytes. Checks: a COMMAND_LONG to (1, 154) sent before the gimbal is heard
is answered by the vehicle itself; once the gimbal is heard the same
command arrives on serial 2 byte for byte and gets no local ACK; a
broadcast PARAM_REQUEST_LIST is answered locally and reaches serial 2
exactly once; the ground station's heartbeat reaches serial 2 but not serial 0,
whose own client is 255/190; SETUP_SIGNING for the gimbal and RADIO_STATUS never reach serial 2.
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

SPEEDUP = 5
DIALECT = hk.Dialect()
GIMBAL = 154
MAV_TYPE_GIMBAL = 26


class RawPeer:
    """A component on a link that keeps every byte it receives."""

    def __init__(self, port, sysid, compid):
        self.link = hk.Link("tcp:127.0.0.1:%d" % port)
        self.sysid, self.compid, self.seq = sysid, compid, 0
        self.data = bytearray()

    def send(self, name, **values):
        self.link.write(hk.pack_frame(DIALECT, name, values, self.seq, self.sysid, self.compid))
        self.seq = (self.seq + 1) & 0xFF

    def heartbeat(self):
        self.send("HEARTBEAT", type=MAV_TYPE_GIMBAL, autopilot=8, base_mode=0, custom_mode=0,
                  system_status=4, mavlink_version=3)

    def pump(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.data += self.link.read(0.1)

    def frames(self):
        return hk.Parser(DIALECT).feed(bytes(self.data))


def sent_bytes(c, name, **values):
    """Sends one frame from client c and returns its exact bytes."""
    data = hk.pack_frame(DIALECT, name, values, c.seq, c.sysid, c.compid)
    c.link.write(data)
    c.seq = (c.seq + 1) & 0xFF
    return data


def collect(c, seconds, until=None):
    """What c receives for seconds; with until, from the frame for which
    until(frames so far) is true, only half a second more (a loaded
    machine paces the simulator unevenly, so waits are generous but end
    early)."""
    got = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        f = c.recv(0.2)
        if f is not None:
            got.append(f)
            if until is not None and until(got):
                deadline = min(deadline, time.monotonic() + 0.5)
                until = None
    return got


def command_to_gimbal(c):
    return sent_bytes(c, "COMMAND_LONG", target_system=1, target_component=GIMBAL, command=511,
                      param1=33.0, param2=100000.0)


def acks(frames):
    return [f for f in frames if f.name == "COMMAND_ACK" and f["command"] == 511]


def main(argv):
    sim, state = argv[1], argv[2]
    os.makedirs(state, exist_ok=True)
    defaults = os.path.join(state, "defaults.parm")
    with open(defaults, "w") as f:
        f.write("FS_THR_ENABLE 0\n")
    ports = [free_port(), free_port(), free_port()]
    args = [sim, "--speedup", str(SPEEDUP), "--state-dir", os.path.join(state, "s"),
            "--defaults", defaults, "--serial0", "tcp:%d" % ports[0],
            "--serial1", "tcp:%d" % ports[1], "--serial2", "tcp:%d" % ports[2]]
    out = open(os.path.join(state, "sim.out"), "ab")
    proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT)
    try:
        gcs = sim_link.connect(ports[1], DIALECT, timeout=60.0)
        console = sim_link.connect(ports[0], DIALECT, timeout=60.0)
        gimbal = RawPeer(ports[2], 1, GIMBAL)
        gimbal.pump(3.0)
        # Before the gimbal speaks there is no route: the vehicle answers.
        command_to_gimbal(gcs)
        got = acks(collect(gcs, 10.0, until=lambda fs: bool(acks(fs))))
        check("without a route the vehicle answers a command for (1, 154)", len(got) == 1,
              str(got))
        for _ in range(3):
            gimbal.heartbeat()
            gimbal.pump(0.3)
        gimbal.data.clear()
        console_seen = collect(console, 0.5)  # drains the console
        data = command_to_gimbal(gcs)
        got = collect(gcs, 4.0)
        deadline = time.monotonic() + 6.0
        while data not in gimbal.data and time.monotonic() < deadline:
            gimbal.pump(0.2)
        check("with the gimbal heard the command arrives on serial 2 byte for byte",
              data in gimbal.data)
        check("and the vehicle does not answer it", acks(got) == [], str(acks(got)))
        gimbal.data.clear()
        sent_bytes(gcs, "PARAM_REQUEST_LIST", target_system=0, target_component=0)
        got = collect(gcs, 4.0)
        gimbal.pump(1.0)
        lists = [f for f in gimbal.frames() if f.name == "PARAM_REQUEST_LIST"]
        check("a broadcast PARAM_REQUEST_LIST is forwarded once",
              len(lists) == 1 and lists[0].sysid == 255, str(lists))
        check("and answered by the vehicle", any(f.name == "PARAM_VALUE" for f in got))
        gimbal.data.clear()
        collect(gcs, 2.5)  # the client sends its own heartbeat each second
        gimbal.pump(0.5)
        console_seen = collect(console, 1.0)
        hbs = [f for f in gimbal.frames() if f.name == "HEARTBEAT" and f.sysid == 255]
        check("the ground station's heartbeat reaches the gimbal's link", len(hbs) >= 1)
        # The console's own client is 255/190 as well: that link already
        # routes the sender and gets none.
        check("but not the console link, which routes (255, 190) itself",
              not any(f.name == "HEARTBEAT" and f.sysid == 255 for f in console_seen))
        gimbal.data.clear()
        # For the gimbal (our system: the vehicle takes it; the all-zero key
        # leaves signing off) and for system 42 (dropped): neither is passed on.
        key = sent_bytes(gcs, "SETUP_SIGNING", target_system=1, target_component=GIMBAL,
                         secret_key=[0] * 32, initial_timestamp=1)
        key42 = sent_bytes(gcs, "SETUP_SIGNING", target_system=42, target_component=1,
                           secret_key=[0x5A] * 32, initial_timestamp=1)
        sent_bytes(gcs, "RADIO_STATUS", rssi=100, remrssi=90, txbuf=80)
        collect(gcs, 1.0)
        gimbal.pump(0.5)
        names = [f.name for f in gimbal.frames()]
        check("SETUP_SIGNING for the gimbal is not forwarded",
              "SETUP_SIGNING" not in names and key not in gimbal.data and
              key42 not in gimbal.data and bytes([0x5A] * 32) not in gimbal.data)
        check("RADIO_STATUS is not forwarded", "RADIO_STATUS" not in names)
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
