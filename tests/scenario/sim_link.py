"""What the scenario scripts that drive halvark-sim over TCP share: one
"PASS name" / "FAIL name" line per check (failures collected here), a
free local port for the simulator to listen on, a client connected once
the vehicle's heartbeat arrives, a wait on the board's clock, and a log
read off the card image."""

import os
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import hk_logreader  # noqa: E402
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


def wait_boot_s(c, t_s, limit_s=60.0):
    """Reads until a SYSTEM_TIME at or past t_s of the board's clock (the
    simulator may run behind its speed-up on a loaded machine); the
    frames read on the way are returned."""
    seen = []
    end = time.monotonic() + limit_s
    while time.monotonic() < end:
        f = c.recv(0.5)
        if f is None:
            continue
        seen.append(f)
        if f.name == "SYSTEM_TIME" and f["time_boot_ms"] >= t_s * 1000:
            break
    return seen


def stop(proc, out=None):
    """Ends a simulator started with subprocess.Popen (killed when it does
    not stop within 10 s) and closes its output file."""
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    if out is not None:
        out.close()


def card_log(state_dir, number=1):
    """The records of log `number` on the card image in the simulator's
    state directory, by name as lists of dicts ({} when the log is not
    there; a log that does not read back is a failed check and gives what
    came before the fault); None without mtools."""
    mcopy = shutil.which("mcopy")
    if mcopy is None:
        return None
    dest = os.path.join(state_dir, "log%d.bin" % number)
    subprocess.run([mcopy, "-o", "-n", "-i", os.path.join(state_dir, "sdcard.img"),
                    "::/HKV/LOGS/%08d.BIN" % number, dest], check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    out = {}
    if os.path.exists(dest):
        with open(dest, "rb") as f:
            data = f.read()
        try:
            for _, fmt, values in hk_logreader.records(data, []):
                out.setdefault(fmt.name, []).append(dict(zip(fmt.labels, values)))
        except hk_logreader.LogFault as e:
            check("the log reads back", False, str(e))
    return out
