#!/usr/bin/env python3
"""halvark-sim's log download driven by the independent client.

  log_checks.py HALVARK_SIM STATE_DIR

A first boot logs while disarmed for a few seconds and stops; its log is
copied out of the card image with mcopy. A second boot (no logging while
disarmed) is then asked over serial 1 and the console: the list, log 1
byte for byte over both, an empty range, the armed refusal (once), a
second link during a transfer, erase refused during it and done after
(checked with mdir once the simulator stopped); a last boot arms and is
refused the list once. Prints one "PASS name" or
"FAIL name" line per check; exits 1 when any failed.
"""

import os
import shutil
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
FAULT_S = 30      # vehicle seconds: the card's reads fail from here
FAULT_READS = 20  # block reads that fail (each try of the driver counts)


def connect(port, timeout=30.0):
    return sim_link.connect(port, DIALECT, timeout=timeout)


def start(sim, state, ports, defaults, extra=()):
    args = [sim, "--speedup", str(SPEEDUP), "--state-dir", os.path.join(state, "s"),
            "--defaults", defaults, "--serial0", "tcp:%d" % ports[0],
            "--serial1", "tcp:%d" % ports[1], "--serial2", "none", "--serial3", "none"]
    args += list(extra)
    out = open(os.path.join(state, "sim.out"), "ab")
    return subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT), out


def stop(proc, out):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
    out.close()


def texts_for(c, seconds):
    texts, got = hk.StatusTexts(), []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        f = c.recv(0.2)
        if f is not None and f.name == "STATUSTEXT":
            t = texts.add(f)
            if t:
                got.append((f["severity"], t))
    return got


def check_list_and_download(ports, expected):
    for label, port in (("5762", ports[1]), ("5760", ports[0])):
        c = connect(port)
        logs = hk.LogDownload(c, timeout=3.0)
        entries = logs.list()
        ids = [e[0] for e in entries]
        check("list over %s gives ids 1, 2" % label, ids == [1, 2] and
              all(e[3] == 2 and e[4] == 2 for e in entries), str(entries))
        size = entries[0][1] if entries else 0
        check("list over %s gives log 1's size" % label, size == len(expected),
              "%d vs %d" % (size, len(expected)))
        data = logs.download(1, size) if size else None
        check("log download 1 over %s equals the card's file" % label, data == expected,
              "%s bytes" % (len(data) if data is not None else None))
        empty = logs.list(start=5, end=2, quiet_s=1.0)
        check("start 5 end 2 over %s gives nothing" % label, empty == [], str(empty))
        again = logs.list()
        check("and the next request over %s is served at once" % label,
              [e[0] for e in again] == [1, 2], str(again))
        c.link.close()


def check_armed(port):
    c = connect(port)
    # The safety switch off (SET_MODE with base mode 128 alone), or the
    # outputs stay safe and the vehicle is not armed in full.
    c.send("SET_MODE", target_system=c.target_system, base_mode=128, custom_mode=0)
    time.sleep(0.5)
    result = c.command_long(hk.MAV_CMD_COMPONENT_ARM_DISARM, [1, hk.ARM_FORCE_MAGIC], 5.0)
    check("forced arm accepted", result == 0, str(result))
    logs = hk.LogDownload(c)
    for _ in range(2):
        logs._send("LOG_REQUEST_LIST", start=0, end=0xFFFF)
        time.sleep(0.3)
    got = [t for t in texts_for(c, 2.0) if t[1] == "Disarm for log download"]
    check('armed: "Disarm for log download" (severity 3), once', got == [(3, got[0][1])]
          if got else False, str(got))
    result = c.command_long(hk.MAV_CMD_COMPONENT_ARM_DISARM, [0, hk.ARM_FORCE_MAGIC], 5.0)
    check("forced disarm accepted", result == 0, str(result))
    c.link.close()


def check_second_link_and_erase(ports, size):
    slow = connect(ports[1])
    slow_logs = hk.LogDownload(slow)
    slow_logs._send("LOG_REQUEST_DATA", id=1, ofs=0, count=0xFFFFFFFF)
    first = slow.wait(3.0, lambda f: f.name == "LOG_DATA")
    other = connect(ports[0])
    other_logs = hk.LogDownload(other)
    other_logs._send("LOG_REQUEST_LIST", start=0, end=0xFFFF)
    other_logs.erase()
    got = [t for t in texts_for(other, 2.0) if t[1] == "Log download in progress"]
    check('another link during a transfer: "Log download in progress" (severity 6)',
          first is not None and len(got) == 2 and all(t[0] == 6 for t in got), str(got))
    slow_logs._send("LOG_REQUEST_END")
    time.sleep(0.5)
    entries = other_logs.list()
    check("erase during the transfer erased nothing", [e[0] for e in entries][:2] == [1, 2],
          str(entries))
    slow.link.close()
    other_logs.erase()
    # The erase runs on the logger's thread, and a logger that was logging
    # before (the persistence window of failed pre-arm checks) starts a new
    # log 1 after it: the old logs must be gone, whatever came after.
    entries = []
    deadline = time.monotonic() + 20.0
    while time.monotonic() < deadline:
        entries = other_logs.list(quiet_s=1.0)
        if entries and all(e[1] != size for e in entries):
            break
    check("after erase the old logs are gone from the list",
          bool(entries) and all(e[1] != size for e in entries), str(entries[:3]))
    other.link.close()


def vehicle_ms(c):
    f = c.wait(5.0, lambda f: f.name == "SYSTEM_TIME")
    return f["time_boot_ms"] if f is not None else None


def check_read_fault(sim, state, defaults, expected):
    """The card fails its block reads from FAULT_S on, while log 1 goes
    over the 57600-baud port: the transfer stops with "Log read failed"
    and no short packet (which would end the client's download early),
    and the client, asking again from where it got to once the card reads
    again, gets the file whole."""
    ports = [free_port(), free_port()]
    proc, out = start(sim, state, ports, defaults,
                      ["--fault", "sdcard:readerr=%d@%d" % (FAULT_READS, FAULT_S)])
    try:
        c = connect(ports[1])
        now = vehicle_ms(c)
        while now is not None and now < (FAULT_S - 6) * 1000:
            now = vehicle_ms(c)
        texts = []
        data = hk.LogDownload(c, timeout=3.0).download(1, len(expected), texts)
        check("the download started before the card's fault", now is not None and
              now < FAULT_S * 1000 and len(expected) > 6 * 5760, "%s ms, %d bytes" %
              (now, len(expected)))
        check('a read fault mid-download says "Log read failed"', "Log read failed" in texts,
              str(texts))
        check("and the download asked again equals the card's file", data == expected,
              "%s bytes" % (len(data) if data is not None else None))
        c.link.close()
    finally:
        stop(proc, out)


def mcopy_to(image, path, out):
    return subprocess.run(["mcopy", "-n", "-i", image, "::" + path, out],
                          capture_output=True).returncode == 0


def main(argv):
    sim, state = argv[1], argv[2]
    os.makedirs(state, exist_ok=True)
    if shutil.which("mcopy") is None:
        print("SKIP log download: mtools not installed")
        return 0
    defaults = os.path.join(state, "defaults.parm")
    with open(defaults, "w") as f:
        f.write("LOG_DISARMED 1\nFS_THR_ENABLE 0\n")
    image = os.path.join(state, "s", "sdcard.img")
    # Boot 1 writes log 1, boot 2 log 2; both are closed by the stop.
    for _ in range(2):
        ports = [free_port(), free_port()]
        proc, out = start(sim, state, ports, defaults)
        try:
            c = connect(ports[1])
            time.sleep(3.0)  # 15 s of the vehicle's clock: the log is open
            c.link.close()
        finally:
            stop(proc, out)
    log1 = os.path.join(state, "00000001.BIN")
    r = subprocess.run(["mcopy", "-n", "-i", image, "::/HKV/LOGS/00000001.BIN", log1],
                       capture_output=True)
    check("log 1 on the card", r.returncode == 0, r.stderr.decode(errors="replace"))
    expected = open(log1, "rb").read() if r.returncode == 0 else b""

    with open(defaults, "w") as f:
        f.write("LOG_DISARMED 0\nFS_THR_ENABLE 0\n")
    check_read_fault(sim, state, defaults, expected)
    ports = [free_port(), free_port()]
    proc, out = start(sim, state, ports, defaults)
    try:
        check_list_and_download(ports, expected)
        check_second_link_and_erase(ports, len(expected))
    finally:
        stop(proc, out)
    r = subprocess.run(["mdir", "-b", "-i", image, "::/HKV/LOGS"], capture_output=True, text=True)
    left = [line for line in r.stdout.splitlines() if line.upper().endswith(".BIN")]
    newer = os.path.join(state, "after_erase.BIN")
    old_gone = all(not n.endswith("00000002.BIN") for n in left)
    for name in left:
        if name.endswith("00000001.BIN"):
            old_gone = old_gone and mcopy_to(image, "/HKV/LOGS/00000001.BIN", newer) and \
                open(newer, "rb").read() != expected
    check("mdir shows none of the old logs left", r.returncode == 0 and old_gone,
          r.stdout + r.stderr)
    # Arming starts a log: on a boot of its own.
    ports = [free_port(), free_port()]
    proc, out = start(sim, state, ports, defaults)
    try:
        check_armed(ports[1])
    finally:
        stop(proc, out)
    return 1 if failures else 0


DIALECT = hk.Dialect()

if __name__ == "__main__":
    sys.exit(main(sys.argv))
