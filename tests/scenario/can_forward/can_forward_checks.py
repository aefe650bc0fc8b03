#!/usr/bin/env python3
"""halvark-sim's CAN forwarding driven by the independent client.

  can_forward_checks.py HALVARK_SIM STATE_DIR

A rover with PiccoloCAN on the bus (CAN_P1_DRIVER 1, CAN_D1_PROTOCOL 4)
and four simulated Piccolo ESCs (--can piccolo-esc:1-4), disarmed. Over
serial 1 the client asks for forwarding of bus 1: ACCEPTED, then the
driver's disarmed broadcast (extended id 0x072020FF, data AA C3) comes as
CAN_FRAMEs with the id word's extended bit set and bus 0; bus numbers
that are not a finite whole 0..1 are FAILED; 0 stops it; unrepeated it
stops about 5 s after the request (tested every 100th frame: at 50 Hz
of broadcasts and the ESCs' answers, well within 8 s); the tool's
`can send` of a frame while disarmed reaches the bus and is not forwarded
back. Prints one "PASS name" / "FAIL name" line per check.
"""

import math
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

SPEEDUP = 4
ACCEPTED, FAILED = 0, 4
EXT = 1 << 31
BROADCAST = 0x072020FF  # the driver's disable broadcast to every ESC
INJECTED = 0x1ABCDE01   # an id no node on this bus uses


def vehicle_ms(c):
    while c.recv(0.02) is not None:
        pass
    c.send("COMMAND_LONG", target_system=c.target_system, target_component=c.target_component,
           command=512, param1=2.0)
    f = c.wait(5.0, lambda f: f.name == "SYSTEM_TIME")
    return f["time_boot_ms"] if f is not None else None


def frames_for(c, seconds):
    out = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        f = c.recv(0.1)
        if f is not None and f.name == "CAN_FRAME":
            out.append(f)
    return out


def main(argv):
    sim, state = argv[1], argv[2]
    os.makedirs(state, exist_ok=True)
    defaults = os.path.join(state, "defaults.parm")
    with open(defaults, "w") as f:
        f.write("CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 4\nFS_THR_ENABLE 0\n")
    port = free_port()
    trace = os.path.join(state, "trace.txt")
    args = [sim, "--speedup", str(SPEEDUP), "--state-dir", os.path.join(state, "s"), "--wipe",
            "--defaults", defaults, "--serial0", "none", "--serial1", "tcp:%d" % port,
            "--serial2", "none", "--can", "piccolo-esc:1-4", "--can-trace", trace]
    out = open(os.path.join(state, "sim.out"), "wb")
    proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT)
    try:
        c = sim_link.connect(port, hk.Dialect(), timeout=60.0)
        for bad in (2.0, -1.0, 257.0, math.nan):
            result = hk.can_forward(c, bad, 3.0)
            check("CAN_FORWARD bus %s is FAILED" % bad, result == FAILED, str(result))
        # The vehicle's clock is read while no frame is forwarded (reading
        # it skips what is waiting).
        asked_ms = vehicle_ms(c)
        check("CAN_FORWARD bus 1 is ACCEPTED", hk.can_forward(c, 1, 3.0) == ACCEPTED)
        got = []
        stopped_ms = None
        deadline = time.monotonic() + 30.0
        while time.monotonic() < deadline:
            some = frames_for(c, 0.25)
            got += some
            if got and not some:
                stopped_ms = vehicle_ms(c)
                break
        broadcasts = [f for f in got if f["id"] == (BROADCAST | EXT)]
        check("the disarmed broadcast comes forwarded: extended bit set, bus 0, AA C3",
              bool(broadcasts) and all(f["bus"] == 0 and f["len"] == 2 and
                                       list(f["data"][:2]) == [0xAA, 0xC3] for f in broadcasts),
              "%d frames, %d broadcasts" % (len(got), len(broadcasts)))
        # Unrepeated: forwarding ends about 5 s after the request (the
        # expiry is tested every 100th frame, a fraction of a second here);
        # the bound allows the quiet spell the client waits for.
        waited = stopped_ms - asked_ms if stopped_ms and asked_ms else None
        check("unrepeated, forwarding stops 5 to 12 s after the request",
              waited is not None and 5000 <= waited <= 12000, "%s ms" % waited)
        check("CAN_FORWARD bus 1 again is ACCEPTED", hk.can_forward(c, 1, 3.0) == ACCEPTED)
        check("some frames again", bool(frames_for(c, 0.5)))
        check("CAN_FORWARD 0 stops it: ACCEPTED", hk.can_forward(c, 0, 3.0) == ACCEPTED)
        frames_for(c, 0.3)
        check("and no frame follows", frames_for(c, 1.0) == [])
        # An injected frame while disarmed goes on the bus and is not
        # forwarded back to its sender.
        check("forwarding on for the injection", hk.can_forward(c, 1, 3.0) == ACCEPTED)
        c.send("CAN_FRAME", target_system=c.target_system, target_component=c.target_component,
               bus=0, len=3, id=INJECTED | EXT, data=[1, 2, 3] + [0] * 5)
        back = [f for f in frames_for(c, 1.5) if f["id"] == (INJECTED | EXT)]
        check("the injected frame is not forwarded back", back == [], str(len(back)))
        c.link.close()
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
        out.close()
    text = open(trace).read() if os.path.exists(trace) else ""
    check("the injected frame reached the bus (trace)", ("%08X" % INJECTED) in text.upper(),
          text[:200])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
