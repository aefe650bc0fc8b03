#!/usr/bin/env python3
"""halvark-sim's file transfer driven by the independent client.

  ftp_checks.py HALVARK_SIM STATE_DIR

Starts the simulator paced (--speedup 5) with the log running while
disarmed, then checks over serial 1: the "@SYS" listing; put and get
round trips of 300 bytes and 100 kB (and, after the stop, the card image
read with mcopy); the burst read of the 300-byte file; the CRC against
this script's own; a repeated remove; the 3 s session rule for another
session byte and another component; the error answers; paths outside the
roots (nothing changes on the card); removing the log being written;
the banner before the parameter file's ACK; a console client that stops
reading mid-burst holds the server back only about 1 s. A second run with board
option bit 1 checks that the server stays off. Prints one "PASS name" or
"FAIL name" line per check; exits 1 when any failed.
"""

import os
import shutil
import socket
import struct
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
SYS_NAMES = ["threads.txt", "tasks.txt", "dma.txt", "memory.txt", "uarts.txt", "timers.txt",
             "can_log.txt", "can0_stats.txt", "can1_stats.txt", "crash_dump.bin",
             "storage.bin", "flash.bin"]
EINVAL, EBUSY = 22, 16


def connect(port, timeout=30.0):
    return sim_link.connect(port, DIALECT, timeout=timeout)


def pattern(n, seed):
    """Deterministic bytes (a linear congruential sequence)."""
    out, x = bytearray(n), seed
    for i in range(n):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out[i] = x >> 16 & 0xFF
    return bytes(out)


def crc32_reference(data):
    """Reflected CRC-32, polynomial 0xEDB88320, from 0, no final inversion."""
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xEDB88320 if crc & 1 else crc >> 1
    return crc


def replies_to(ftp, opcode, data=b"", offset=0, size=None, seq=None, seconds=1.5):
    """Sends one request with a chosen number; every reply for a while."""
    ftp.send(opcode, data, offset, size, seq=seq)
    got = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        r = ftp.next_reply(max(deadline - time.monotonic(), 0))
        if r is not None:
            got.append(r)
    return got


def nak_of(r):
    return None if r is None or r.is_ack else r.error


def check_listing(c):
    ftp = hk.Ftp(c, seq=100)
    names = [n for _, n, _ in ftp.listdir("@SYS")]
    check("ftp ls @SYS gives the 12 names", sorted(names) == sorted(SYS_NAMES), str(names))
    ftp.mkdir("/HKV/many")
    want = []
    for i in range(30):
        name = "entry_with_a_long_name_%02d.txt" % i
        ftp.put("/HKV/many/" + name, b"x" * i)
        want.append(("F", name, i))
    got = ftp.listdir("/HKV/many")
    check("a listing longer than one reply continues without loss or repeat",
          sorted(got) == sorted(want) and len(got) == len(set(got)), "%d entries" % len(got))


def check_round_trips(c, files):
    ftp = hk.Ftp(c, seq=200)
    for path, data in files.items():
        ftp.put(path, data)
        back = ftp.get(path)
        check("put then get of %d bytes round-trips" % len(data), back == data,
              "%d bytes back" % len(back))
    data = files["/HKV/t300.bin"]
    check("CRC-32 equals the reference",
          ftp.crc("/HKV/t300.bin") == crc32_reference(data) and
          ftp.crc("/HKV/t100k.bin") == crc32_reference(files["/HKV/t100k.bin"]))

    r = ftp.checked("open_ro", "open", b"/HKV/t300.bin")
    got = replies_to(ftp, hk.FTP_OP["burst"], offset=0, size=0, seq=ftp.seq)
    shape = [(g.is_ack, g.offset, g.size if g.is_ack else g.error[0]) for g in got]
    check("burst read of 300 bytes: 239 at 0, 61 at 239, NAK 6 at 300",
          shape == [(True, 0, 239), (True, 239, 61), (False, 300, 6)], str(shape))
    if got:
        ftp.seq = (got[-1].seq + 1) & 0xFFFF
    past = ftp.request("read", offset=300, size=239)
    check("a read past the end gets NAK 6", nak_of(past) == (6, None), repr(past))
    ftp.terminate()


def check_repeat_and_sessions(port):
    c = connect(port)
    ftp = hk.Ftp(c, seq=300)
    ftp.put("/HKV/gone.txt", b"bye")
    first = replies_to(ftp, hk.FTP_OP["remove"], b"/HKV/gone.txt", seq=400, seconds=1.0)
    second = replies_to(ftp, hk.FTP_OP["remove"], b"/HKV/gone.txt", seq=400, seconds=1.0)
    check("a remove sent twice gets two identical ACKs",
          len(first) == 1 and len(second) == 1 and first[0].is_ack and
          vars(first[0]) == vars(second[0]), "%r %r" % (first, second))

    ftp.put("/HKV/s1.txt", b"one")
    ftp.put("/HKV/s2.txt", b"two!")
    ftp.checked("open_ro", "open s1", b"/HKV/s1.txt")
    other = hk.Ftp(c, session=1, seq=500)
    r = other.request("open_ro", b"/HKV/s2.txt")
    check("another session within 3 s gets NAK 4", nak_of(r) == (4, None), repr(r))
    c.compid = 191  # the same connection, another component
    same_byte = hk.Ftp(c, session=0, seq=600)
    r = same_byte.request("open_ro", b"/HKV/s2.txt")
    c.compid = 190
    check("the same session byte from component 191 is another session",
          nak_of(r) == (4, None), repr(r))
    # 3 s of the vehicle's clock, with the newcomer retrying meanwhile.
    deadline = time.monotonic() + 3.5 / SPEEDUP + 3.0
    r = None
    while time.monotonic() < deadline:
        r = other.request("open_ro", b"/HKV/s2.txt")
        if r is not None and r.is_ack:
            break
        time.sleep(0.2)
    check("after 3 s the other session opens its file",
          r is not None and r.is_ack and struct.unpack("<I", r.data[:4])[0] == 4, repr(r))
    other.terminate()
    read = ftp.request("read", offset=0, size=10)
    check("the first file was closed", nak_of(read) == (10, None), repr(read))
    c.link.close()


def check_errors(c):
    ftp = hk.Ftp(c, seq=700)
    r = ftp.request("open_ro", b"/HKV/missing.bin")
    check("a missing file gets NAK 10", nak_of(r) == (10, None), repr(r))
    r = ftp.request("mkdir", b"/HKV")
    check("mkdir of an existing directory gets NAK 8", nak_of(r) == (8, None), repr(r))
    r = ftp.request("open_ro", b"/HKV/t300.bin", size=240)
    check("size 240 gets NAK 3", nak_of(r) == (3, None), repr(r))
    r = ftp.request("open_ro", b"/HKV/t300.bin", size=5)
    check("a path longer than its size gets NAK 3", nak_of(r) == (3, None), repr(r))
    r = ftp.request(12, b"/HKV/t300.bin")
    check("opcode 12 gets NAK 1", nak_of(r) == (1, None), repr(r))
    texts = hk.StatusTexts()
    seen = []
    ftp.send(99)
    deadline = time.monotonic() + 2.0
    nak = None
    while time.monotonic() < deadline and (nak is None or "Unsupported FTP: 99" not in seen):
        f = c.recv(0.2)
        if f is None:
            continue
        if f.name == "STATUSTEXT":
            t = texts.add(f)
            if t:
                seen.append(t)
        elif ftp._mine(f):
            nak = hk.FtpReply(f["payload"])
    check('opcode 99 gets "Unsupported FTP: 99" and NAK 1',
          "Unsupported FTP: 99" in seen and nak_of(nak) == (1, None), "%r %r" % (seen, nak))
    if nak is not None:
        ftp.seq = (nak.seq + 1) & 0xFFFF
    ftp.checked("create", "create", b"/HKV/w.bin")
    r = ftp.request("read", offset=0, size=10)
    check("a read of a file open for writing gets NAK 1", nak_of(r) == (1, None), repr(r))
    ftp.terminate()


def check_roots(c, image):
    ftp = hk.Ftp(c, seq=900)
    before = sorted(ftp.listdir("/")) + sorted(ftp.listdir("/HKV"))
    ok = True
    detail = []
    for path in ("../x", "/HKV/../../x", "@SYS/../x", "0:/x", "a\\b"):
        for op in ("create", "mkdir", "remove", "open_ro", "list", "crc"):
            r = ftp.request(op, path.encode())
            if nak_of(r) != (2, EINVAL):
                ok = False
                detail.append("%s %s: %r" % (op, path, r))
        r = ftp.request("rename", path.encode() + b"\0/HKV/y")
        if nak_of(r) != (2, EINVAL):
            ok = False
            detail.append("rename %s: %r" % (path, r))
    after = sorted(ftp.listdir("/")) + sorted(ftp.listdir("/HKV"))
    check("paths outside the roots get NAK 2 errno 22", ok, "; ".join(detail[:3]))
    check("and nothing changes on the card", before == after)
    for path in ("@SYS/x.txt", "@ROMFS/x.txt"):
        r = ftp.request("create", path.encode())
        check("create in %s gets EROFS" % path.split("/")[0], nak_of(r) == (2, 30), repr(r))


def current_log(ftp):
    number = int(ftp.get("/HKV/LOGS/LASTLOG.TXT").strip() or b"0")
    return "/HKV/LOGS/%08d.BIN" % number


def check_busy_log(c):
    ftp = hk.Ftp(c, seq=1100)
    log = current_log(ftp)
    r = ftp.request("remove", log.encode())
    check("removing the log being written gets NAK 2 errno 16", nak_of(r) == (2, EBUSY),
          "%s %r" % (log, r))
    r = ftp.request("open_wo", log.encode())
    check("opening it for writing gets NAK 2 errno 16", nak_of(r) == (2, EBUSY), repr(r))
    ftp.terminate()
    return log


def check_banner(c):
    ftp = hk.Ftp(c, seq=1300)
    ftp.send(hk.FTP_OP["open_ro"], b"@PARAM/param.pck")
    order = []
    deadline = time.monotonic() + 3.0
    while time.monotonic() < deadline:
        f = c.recv(0.2)
        if f is None:
            continue
        if f.name == "STATUSTEXT" and f.sysid == c.target_system:
            order.append("text")
        elif ftp._mine(f):
            order.append("ack" if hk.FtpReply(f["payload"]).is_ack else "nak")
            break
    check("opening @PARAM/param.pck sends the banner before the ACK",
          order[-1:] == ["ack"] and "text" in order, str(order))
    ftp.seq = (ftp.seq + 1) & 0xFFFF
    ftp.terminate()


def small_window_client(port):
    """A client on the console whose socket takes only a few kilobytes
    unread: once it stops reading, the simulated USB host stops taking the
    board's output, as a real host does for a stalled terminal."""
    link = hk.Link.__new__(hk.Link)
    link.fd = None
    link.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    link.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    link.sock.connect(("127.0.0.1", port))
    link.sock.setblocking(False)
    c = hk.Client(link, dialect=DIALECT)
    return c if c.connect(30.0) else None


def vehicle_ms(c, timeout=5.0):
    """The vehicle's clock now: SYSTEM_TIME asked for at once (the streams
    slow down fourfold while files are moving), after what arrived before."""
    while c.recv(0.05) is not None:
        pass
    c.send("COMMAND_LONG", target_system=c.target_system, target_component=c.target_component,
           command=512, param1=2.0)
    f = c.wait(timeout, lambda f: f.name == "SYSTEM_TIME")
    return f["time_boot_ms"] if f is not None else None


def check_stalled_client(ports):
    """The console's client asks for a burst of the 100 kB file and stops
    reading. The server gives up on that client's reply after about 1 s of
    the vehicle's clock, so a request from serial 1 meanwhile is answered
    promptly, and the stalled burst ends short of the file (without the
    give-up the whole file would follow once the client reads again)."""
    stalled = small_window_client(ports[0])
    other = connect(ports[1])
    if stalled is None:
        check("a client on the console", False)
        return
    sftp = hk.Ftp(stalled, seq=1700)
    sftp.checked("open_ro", "open", b"/HKV/t100k.bin")
    sftp.send(hk.FTP_OP["burst"], offset=0, size=0)
    # The stalled client reads nothing from here on; serial 1 asks once the
    # buffers between are full.
    time.sleep(1.0)
    oftp = hk.Ftp(other, seq=1800, tries=1, timeout=15.0)
    asked = vehicle_ms(other)
    r = oftp.request("list", b"/HKV")
    answered = vehicle_ms(other)
    waited = answered - asked if asked is not None and answered is not None else None
    # Any answer shows the server free again: an ACK, or NAK 4 while the
    # stalled session's 3 s claim on the server lasts.
    check("a request from another link during the stall is answered within 2.5 s",
          r is not None and (r.is_ack or nak_of(r) == (4, None)) and waited is not None and
          waited <= 2500,
          "%r after %s ms" % (r, waited))
    other.link.close()
    offsets = []
    deadline = time.monotonic() + 3.0
    while time.monotonic() < deadline:
        reply = sftp.next_reply(0.5)
        if reply is not None and reply.req_opcode == hk.FTP_OP["burst"]:
            offsets.append((reply.is_ack, reply.offset))
    acks = [o for a, o in offsets if a]
    check("the stalled burst ended short of the file, in order",
          bool(acks) and acks == [239 * i for i in range(len(acks))] and
          acks[-1] + 239 < 100000 and all(a for a, _ in offsets),
          "%d replies, last %r" % (len(offsets), offsets[-1:]))
    sftp.seq = 0
    stalled.link.close()


def mcopy(image, path, out):
    r = subprocess.run(["mcopy", "-n", "-i", image, "::" + path, out], capture_output=True)
    return r.returncode == 0


def check_image(state, files, log):
    if shutil.which("mcopy") is None:
        print("SKIP card image: mtools not installed")
        return
    image = os.path.join(state, "s", "sdcard.img")
    for path, data in files.items():
        out = os.path.join(state, os.path.basename(path))
        ok = mcopy(image, path, out) and open(out, "rb").read() == data
        check("mcopy of %s agrees" % path, ok)
    out = os.path.join(state, "busy.bin")
    reader = os.path.join(HERE, "..", "..", "..", "tools", "hk_logreader.py")
    ok = mcopy(image, log, out)
    r = subprocess.run([sys.executable, reader, "--check", out], capture_output=True, text=True) \
        if ok else None
    check("the log that could not be removed passes --check",
          r is not None and r.returncode == 0, r.stdout[-200:] + r.stderr[-200:] if r else "")


def check_ftp_off(port):
    c = connect(port)
    ftp = hk.Ftp(c, seq=1500, tries=1, timeout=1.0)
    texts = hk.StatusTexts()
    refusals, replies = 0, 0
    for _ in range(2):
        ftp.send(hk.FTP_OP["list"], b"/")
        deadline = time.monotonic() + 1.5
        while time.monotonic() < deadline:
            f = c.recv(0.2)
            if f is None:
                continue
            if f.name == "STATUSTEXT" and texts.add(f) == "failed to initialize MAVFTP":
                refusals += 1
            elif ftp._mine(f):
                replies += 1
    check('with BRD_OPTIONS bit 1 each message gets "failed to initialize MAVFTP"',
          refusals == 2, str(refusals))
    check("and no reply", replies == 0)
    c.send("COMMAND_LONG", target_system=c.target_system, target_component=c.target_component,
           command=520, param1=1.0)
    v = c.wait(3.0, lambda f: f.name == "AUTOPILOT_VERSION")
    check("and no capability bit 32", v is not None and v["capabilities"] & 32 == 0,
          str(v and v["capabilities"]))
    c.link.close()


def start(sim, state, ports, defaults):
    args = [sim, "--speedup", str(SPEEDUP), "--state-dir", os.path.join(state, "s"),
            "--defaults", defaults, "--serial0", "tcp:%d" % ports[0],
            "--serial1", "tcp:%d" % ports[1], "--serial2", "none", "--serial3", "none"]
    out = open(os.path.join(state, "sim.out"), "ab")
    return subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT), out


def stop(proc, out):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
    out.close()


def main(argv):
    sim, state = argv[1], argv[2]
    os.makedirs(state, exist_ok=True)
    defaults = os.path.join(state, "defaults.parm")
    with open(defaults, "w") as f:
        f.write("LOG_DISARMED 1\nFS_THR_ENABLE 0\n")
    ports = [free_port(), free_port()]
    files = {"/HKV/t300.bin": pattern(300, 1), "/HKV/t100k.bin": pattern(100000, 2)}
    log = None
    proc, out = start(sim, state, ports, defaults)
    try:
        c = connect(ports[1])
        caps = None
        c.send("COMMAND_LONG", target_system=c.target_system,
               target_component=c.target_component, command=520, param1=1.0)
        v = c.wait(3.0, lambda f: f.name == "AUTOPILOT_VERSION")
        caps = v["capabilities"] if v is not None else None
        check("capability bit 32 is set", caps is not None and caps & 32 != 0, str(caps))
        check_listing(c)
        check_round_trips(c, files)
        check_errors(c)
        check_roots(c, os.path.join(state, "s", "sdcard.img"))
        log = check_busy_log(c)
        check_banner(c)
        c.link.close()
        check_repeat_and_sessions(ports[1])
        check_stalled_client(ports)
    finally:
        stop(proc, out)
    check_image(state, files, log)

    with open(defaults, "a") as f:
        f.write("BRD_OPTIONS 2\n")
    ports = [free_port(), free_port()]
    proc, out = start(sim, state, ports, defaults)
    try:
        check_ftp_off(ports[1])
    finally:
        stop(proc, out)
    return 1 if failures else 0


DIALECT = hk.Dialect()

if __name__ == "__main__":
    sys.exit(main(sys.argv))
