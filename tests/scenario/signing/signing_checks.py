#!/usr/bin/env python3
"""halvark-sim's signed links driven by the independent client.

  signing_checks.py HALVARK_SIM STATE_DIR

Serial 0 and 1 are MAVLink 2 ports, serial 2 a MAVLink 1 port. A key set up
on serial 1 must sign every frame of the MAVLink 2 ports (link id = the
channel) and none of the MAVLink 1 port; unsigned commands are refused on
serial 1 but taken on the console; replays and stale streams are dropped;
a reboot and a killed simulator restart above every stamp sent; the
all-zero key turns signing off. Prints one "PASS name" or "FAIL name" line
per check; exits 1 when any failed.
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools"))
import hk_mavlink as hk  # noqa: E402
sys.path.insert(0, os.path.join(HERE, ".."))
from sim_link import check, failures, free_port  # noqa: E402

SPEEDUP = 5
KEY = bytes(range(0x30, 0x50))
BOOT_ADVANCE = 6000000


def connect(port, signing=None, timeout=30.0):
    deadline = time.monotonic() + timeout
    while True:
        try:
            c = hk.Client(hk.Link("tcp:127.0.0.1:%d" % port), dialect=DIALECT, signing=signing)
            c.connect(timeout)
            return c
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def frames_for(c, seconds):
    """Every frame (signature checks kept, failures included) for a while."""
    got = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        got += c.parser.feed(c.link.read(0.1))
    return got


def acks(c, command, seconds=2.0):
    n = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        f = c.recv(0.1)
        if f is not None and f.name == "COMMAND_ACK" and f["command"] == command:
            n += 1
    return n


def command_frame(signing, link_id=None, stamp=None, command=520):
    """A COMMAND_LONG as bytes, signed with a given link id and stamp."""
    values = dict(target_system=1, target_component=1, command=command, param1=1.0)
    if signing is None:
        return hk.pack_frame(DIALECT, "COMMAND_LONG", values)
    s = hk.Signing(signing.key, link_id if link_id is not None else signing.link_id)
    if stamp is not None:
        s._last_stamp = stamp - 1
        s.next_timestamp = lambda: stamp
    return hk.pack_frame(DIALECT, "COMMAND_LONG", values, signing=s)


def setup(port, key, stamp):
    c = connect(port)
    c.send("SETUP_SIGNING", target_system=1, target_component=1, initial_timestamp=stamp,
           secret_key=list(key))
    time.sleep(0.5)
    c.link.close()


def check_signed_everywhere(ports, signing):
    newest = 0
    for chan, port in enumerate(ports):
        c = connect(port, signing)
        frames_for(c, 0.5)  # what the port held from before the key
        got = [f for f in frames_for(c, 1.5) if f.sysid == 1]
        c.link.close()
        if chan == 2:
            check("MAVLink 1 port stays unsigned", got and all(f.version == 1 for f in got),
                  str(len(got)))
            continue
        ok = got and all(f.signed and f.signature_ok and f.link_id == chan for f in got)
        check("every frame signed on serial %d, link id %d" % (chan, chan), ok,
              str([(f.name, f.signed, f.signature_ok, f.link_id) for f in got[:3]]))
        newest = max([newest] + [f.timestamp or 0 for f in got])
    return newest


def check_accepting(ports, signing):
    plain = connect(ports[1])
    plain.send("HEARTBEAT", type=6, autopilot=8, base_mode=0, custom_mode=0, system_status=4,
               mavlink_version=3)
    plain.link.write(command_frame(None))
    check("unsigned command on serial 1 gets no ACK", acks(plain, 520) == 0)
    plain.link.close()
    console = connect(ports[0])
    console.link.write(command_frame(None))
    check("unsigned command on the console gets its ACK", acks(console, 520) == 1)
    console.link.close()

    c = connect(ports[1], signing)
    frame = command_frame(signing, link_id=40, stamp=signing.next_timestamp() + 1000)
    c.link.write(frame)
    check("signed command gets its ACK", acks(c, 520) == 1)
    c.link.write(frame)
    check("replayed signed command is dropped", acks(c, 520) == 0)
    flipped = command_frame(signing, link_id=41, stamp=signing.next_timestamp() + 2000)
    c.link.write(flipped[:-1] + bytes([flipped[-1] ^ 1]))
    check("flipped signature bit is dropped", acks(c, 520) == 0)
    stale = command_frame(signing, link_id=42, stamp=signing.next_timestamp() - 12000000)
    c.link.write(stale)
    check("new stream two minutes behind is dropped", acks(c, 520) == 0)
    c.link.write(hk.pack_frame(DIALECT, "RADIO_STATUS", {"txbuf": 40}))  # unsigned, taken
    c.link.close()
    other = connect(ports[0], signing)
    other.link.write(frame)
    check("frame accepted on serial 1 replayed on serial 0 is dropped", acks(other, 520) == 0)
    other.link.close()


def check_reboot(ports, signing, last_sent):
    c = connect(ports[1], signing)
    before = max([last_sent] + [f.timestamp or 0 for f in frames_for(c, 1.0) if f.signed])
    c.link.write(command_frame(signing, command=hk.MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN))
    ack = c.wait(5.0, lambda f: f.name == "COMMAND_ACK")
    check("signed reboot accepted", ack is not None and ack["result"] == 0)
    before = max(before, ack.timestamp if ack is not None and ack.timestamp else 0)
    c.link.close()
    time.sleep(2.0)
    c = connect(ports[1], signing)
    first = next((f for f in frames_for(c, 1.5) if f.signed and f.sysid == 1), None)
    c.link.close()
    check("after a reboot the stamp is 60 s above the last sent",
          first is not None and first.timestamp >= before + BOOT_ADVANCE,
          "%s vs %d" % (first and first.timestamp, before))
    return first.timestamp if first is not None else before


def check_off(ports, stamp):
    for label, ts in (("stamp 0", 0), ("another stamp", 123456)):
        c = connect(ports[0])
        c.send("SETUP_SIGNING", target_system=1, target_component=1, initial_timestamp=ts,
               secret_key=[0] * 32)
        time.sleep(0.5)
        c.link.close()
        unsigned = True
        for port in ports[:2]:
            c = connect(port)
            got = [f for f in frames_for(c, 1.0) if f.sysid == 1]
            c.link.close()
            unsigned = unsigned and bool(got) and not any(f.signed for f in got)
        check("zero key with %s turns signing off" % label, unsigned)
        setup(ports[0], KEY, stamp)


def start(sim, state, ports):
    args = [sim, "--speedup", str(SPEEDUP), "--state-dir", os.path.join(state, "s"),
            "--defaults", os.path.join(state, "defaults.parm"),
            "--serial0", "tcp:%d" % ports[0], "--serial1", "tcp:%d" % ports[1],
            "--serial2", "tcp:%d" % ports[2], "--serial3", "none"]
    out = open(os.path.join(state, "sim.out"), "ab")
    return subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT), out


def stop(proc, out, kill=False):
    if kill:
        proc.kill()
    else:
        proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
    out.close()


def main(argv):
    sim, state = argv[1], argv[2]
    ports = [free_port() for _ in range(3)]
    os.makedirs(state, exist_ok=True)
    with open(os.path.join(state, "defaults.parm"), "w") as f:
        f.write("SERIAL2_PROTOCOL 1\n")
    signing = hk.Signing(KEY, link_id=77)
    proc, out = start(sim, state, ports)
    try:
        setup(ports[1], KEY, signing.next_timestamp())
        newest = check_signed_everywhere(ports, signing)
        check_accepting(ports, signing)
        newest = check_reboot(ports, signing, newest)
        check_off(ports, signing.next_timestamp())
        # A boot, frames signed, then the board dies well within 30 s.
        newest = check_reboot(ports, signing, 0)
        c = connect(ports[1], signing)
        newest = max([newest] + [f.timestamp or 0 for f in frames_for(c, 1.0) if f.signed])
        c.link.close()
    finally:
        stop(proc, out, kill=True)  # dies without any save on the way down
    proc, out = start(sim, state, ports)
    try:
        c = connect(ports[1], signing)
        first = next((f for f in frames_for(c, 1.5) if f.signed and f.sysid == 1), None)
        c.link.close()
        check("killed and restarted, the stamp is above every one sent",
              first is not None and first.timestamp > newest,
              "%s vs %d" % (first and first.timestamp, newest))
    finally:
        stop(proc, out)
    return 1 if failures else 0


DIALECT = hk.Dialect()

if __name__ == "__main__":
    sys.exit(main(sys.argv))
