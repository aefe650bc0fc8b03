"""What the scenario scripts that drive halvark-sim over TCP share: one
"PASS name" / "FAIL name" line per check (failures collected here), a
free local port for the simulator to listen on, and a client connected
once the vehicle's heartbeat arrives."""

import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import hk_mavlink as hk  # noqa: E402

failures = []


def check(name, ok, detail=""):
    print(("PASS " if ok else "FAIL ") + name + (": " + detail if detail else ""))
    if not ok:
        failures.append(name)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def connect(port, dialect, signing=None, timeout=30.0):
    """A client on the simulator's port once a heartbeat came; retried
    while the port is not open yet; OSError after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            c = hk.Client(hk.Link("tcp:127.0.0.1:%d" % port), dialect=dialect, signing=signing)
            if c.connect(timeout):
                return c
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise OSError("no heartbeat on port %d" % port)
        time.sleep(0.2)
