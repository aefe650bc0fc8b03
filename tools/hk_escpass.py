#!/usr/bin/env python3
"""An ESC configurator for Halvark's ESC passthrough, standard library only.

  hk_escpass.py [--timeout S] [--quiet S] tcp:HOST:PORT COMMAND

Commands:
  info                   the autopilot's MSP answers: API version, variant,
                         motor configuration (range, motor count, poles)
  read ESC ADDR N        N bytes of flash of ESC (0-based) from ADDR, as hex
  write ESC ADDR FILE    FILE's bytes into flash at ADDR, then read back and
                         compared
  eeprom ESC             the 256-byte EEPROM of an Atmel ESC, as hex
  motor V...             MSP_SET_MOTOR with one pulse (µs) per motor
  exit                   leaves the passthrough (4-way 0x34)

Exit status: 0 done, 1 refused (a 4-way acknowledgement other than 0, an
MSP failure answer, a read-back mismatch), 2 usage, 3 no answer.

The port offers bytes to the passthrough only once no MAVLink frame
arrived on it for 4 s, so the client first stays quiet for --quiet
seconds (default 4.5) and sends nothing MAVLink.

Framing, as the configurator protocols define it:
  MSP request  '$' 'M' '<' len cmd payload xor  (xor of len, cmd, payload)
  MSP answer   '$' 'M' '>' len cmd payload xor
  4-way request '/' cmd addr_hi addr_lo count params crc_hi crc_lo
  4-way answer  '.' cmd addr_hi addr_lo count params ack crc_hi crc_lo
count 0 means 256; the CRC is CRC-16/XMODEM of every byte before it.
Received bytes that do not form a valid answer (MAVLink frames, console
text) are skipped.

Importable: crc_xmodem, msp_frame, fourway_frame, Reader and Client let
tests script other exchanges.
"""

import argparse
import socket
import sys
import time

MSP_API_VERSION = 1
MSP_FC_VARIANT = 2
MSP_MOTOR_CONFIG = 131
MSP_SET_MOTOR = 214
MSP_SET_PASSTHROUGH = 245
MSP_FAILED = 15

INIT_FLASH = 0x37
READ = 0x3A
WRITE = 0x3B
READ_EEPROM = 0x3D
EXIT = 0x34
CHUNK = 256


def crc_xmodem(data, crc=0):
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def msp_frame(cmd, payload=b"", direction=b"<"):
    x = len(payload) ^ cmd
    for b in payload:
        x ^= b
    return b"$M" + direction + bytes([len(payload), cmd]) + bytes(payload) + bytes([x])


def fourway_frame(cmd, addr, params):
    if not 1 <= len(params) <= 256:
        raise ValueError("4-way frames carry 1..256 parameters")
    body = bytes([0x2F, cmd, addr >> 8, addr & 0xFF, len(params) & 0xFF]) + bytes(params)
    crc = crc_xmodem(body)
    return body + bytes([crc >> 8, crc & 0xFF])


class Reader:
    """Finds answers in a byte stream. feed() adds bytes; next() returns
    ('msp', cmd, payload) or ('4way', cmd, addr, params, ack), or None
    while no whole answer is buffered. Anything else is skipped."""

    def __init__(self):
        self.buf = bytearray()
        self.skipped = 0

    def feed(self, data):
        self.buf += data

    def next(self):
        while self.buf:
            start = self.buf[0]
            if start == ord("$"):
                got = self._msp()
            elif start == ord("."):
                got = self._fourway()
            else:
                got = False
            if got is None:
                # Could be an answer still arriving, or a stray '$' or '.'
                # of console text: a whole answer further on settles it.
                return self._later_answer()
            if got:
                return got
            del self.buf[0]
            self.skipped += 1
        return None

    def _later_answer(self):
        whole = bytes(self.buf)
        for i in range(1, len(whole)):
            if whole[i] not in (ord("$"), ord(".")):
                continue
            probe = Reader()
            probe.buf = bytearray(whole[i:])
            got = probe._msp() if whole[i] == ord("$") else probe._fourway()
            if got:
                self.skipped += i
                self.buf = probe.buf
                return got
        return None

    def _msp(self):
        b = self.buf
        if len(b) < 6:
            return None if bytes(b[:3]) == b"$M>"[: len(b[:3])] else False
        if bytes(b[:3]) != b"$M>":
            return False
        n = b[3]
        if len(b) < n + 6:
            return None
        x = 0
        for v in b[3 : 5 + n]:
            x ^= v
        if x != b[5 + n]:
            return False
        answer = ("msp", b[4], bytes(b[5 : 5 + n]))
        del b[: n + 6]
        return answer

    def _fourway(self):
        b = self.buf
        if len(b) < 5:
            return None
        n = b[4] or 256
        if len(b) < n + 8:
            return None
        if crc_xmodem(b[: n + 6]) != (b[n + 6] << 8 | b[n + 7]):
            return False
        answer = ("4way", b[1], b[2] << 8 | b[3], bytes(b[5 : 5 + n]), b[5 + n])
        del b[: n + 8]
        return answer


class NoAnswer(Exception):
    pass


class Refused(Exception):
    pass


class Client:
    def __init__(self, sock, timeout_s=3.0):
        self.sock = sock
        self.timeout_s = timeout_s
        self.reader = Reader()

    def _wait(self, match):
        end = time.monotonic() + self.timeout_s
        while True:
            got = self.reader.next()
            while got is not None:
                if match(got):
                    return got
                got = self.reader.next()
            left = end - time.monotonic()
            if left <= 0:
                raise NoAnswer()
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                raise NoAnswer()
            if not data:
                raise NoAnswer()
            self.reader.feed(data)

    def msp(self, cmd, payload=b""):
        self.sock.sendall(msp_frame(cmd, payload))
        got = self._wait(lambda a: a[0] == "msp" and a[1] in (cmd, MSP_FAILED))
        if got[1] == MSP_FAILED and cmd != MSP_FAILED:
            raise Refused("MSP %u failed" % cmd)
        return got[2]

    def fourway(self, cmd, addr, params):
        self.sock.sendall(fourway_frame(cmd, addr, params))
        got = self._wait(lambda a: a[0] == "4way" and a[1] == cmd)
        if got[4] != 0:
            raise Refused("4-way 0x%02X: acknowledgement %u" % (cmd, got[4]))
        return got[3]

    def start_esc(self, esc):
        self.msp(MSP_SET_PASSTHROUGH)
        return self.fourway(INIT_FLASH, 0, [esc])

    def read(self, addr, n):
        out = b""
        while len(out) < n:
            k = min(CHUNK, n - len(out))
            out += self.fourway(READ, addr + len(out), [k & 0xFF])[:k]
        return out

    def write(self, addr, data):
        for i in range(0, len(data), CHUNK):
            self.fourway(WRITE, addr + i, data[i : i + CHUNK])


def run(client, args):
    if args.command == "info":
        api = client.msp(MSP_API_VERSION)
        variant = client.msp(MSP_FC_VARIANT)
        cfg = client.msp(MSP_MOTOR_CONFIG)
        print("api %s variant %s" % (api.hex(" "), variant.decode("ascii", "replace")))
        if len(cfg) >= 8:
            lo = cfg[0] | cfg[1] << 8
            hi = cfg[2] | cfg[3] << 8
            idle = cfg[4] | cfg[5] << 8
            print("motors %u poles %u range %u..%u idle %u" % (cfg[6], cfg[7], lo, hi, idle))
    elif args.command == "read":
        client.start_esc(args.esc)
        print(client.read(args.addr, args.n).hex())
    elif args.command == "write":
        with open(args.file, "rb") as f:
            data = f.read()
        client.start_esc(args.esc)
        client.write(args.addr, data)
        if client.read(args.addr, len(data)) != data:
            raise Refused("read-back differs")
    elif args.command == "eeprom":
        client.start_esc(args.esc)
        print(client.fourway(READ_EEPROM, 0, [0]).hex())
    elif args.command == "motor":
        payload = b"".join(bytes([v & 0xFF, v >> 8 & 0xFF]) for v in args.values)
        client.msp(MSP_SET_MOTOR, payload)
    elif args.command == "exit":
        client.fourway(EXIT, 0, [0])
    return 0


def parse_args(argv):
    p = argparse.ArgumentParser(description="ESC configurator for the passthrough")
    p.add_argument("--timeout", type=float, default=6.0, help="answer time-out, s")
    p.add_argument("--quiet", type=float, default=4.5, help="silence before the first request, s")
    p.add_argument("link", help="tcp:HOST:PORT")
    sub = p.add_subparsers(dest="command", required=True)
    sub.add_parser("info")
    r = sub.add_parser("read")
    r.add_argument("esc", type=int)
    r.add_argument("addr", type=lambda s: int(s, 0))
    r.add_argument("n", type=lambda s: int(s, 0))
    w = sub.add_parser("write")
    w.add_argument("esc", type=int)
    w.add_argument("addr", type=lambda s: int(s, 0))
    w.add_argument("file")
    e = sub.add_parser("eeprom")
    e.add_argument("esc", type=int)
    m = sub.add_parser("motor")
    m.add_argument("values", type=int, nargs="+")
    sub.add_parser("exit")
    args = p.parse_args(argv)
    parts = args.link.split(":")
    if len(parts) != 3 or parts[0] != "tcp" or not parts[2].isdigit():
        p.error("LINK must be tcp:HOST:PORT")
    args.host, args.port = parts[1], int(parts[2])
    if args.command in ("read", "write", "eeprom") and not 0 <= args.esc <= 255:
        p.error("ESC is 0..255")
    if args.command in ("read", "write") and not 0 <= args.addr <= 0xFFFF:
        p.error("ADDR is 0..0xFFFF")
    if args.command == "motor" and any(not 0 <= v <= 0xFFFF for v in args.values):
        p.error("motor values are 0..65535")
    return args


def main(argv=None):
    try:
        args = parse_args(sys.argv[1:] if argv is None else argv)
    except SystemExit as e:
        return 0 if e.code == 0 else 2
    try:
        sock = socket.create_connection((args.host, args.port), timeout=args.timeout)
    except OSError as e:
        print("hk_escpass: %s" % e, file=sys.stderr)
        return 3
    with sock:
        time.sleep(args.quiet)
        client = Client(sock, args.timeout)
        try:
            return run(client, args)
        except Refused as e:
            print("hk_escpass: refused: %s" % e, file=sys.stderr)
            return 1
        except (NoAnswer, OSError):
            print("hk_escpass: no answer", file=sys.stderr)
            return 3


if __name__ == "__main__":
    sys.exit(main())
