"""The ESC configurator: its framing against values quoted outside our
code, the answer finder among MAVLink and console bytes, and its
exchanges and exit codes against a scripted autopilot."""

import io
import os
import socket
import sys
import threading
import unittest
from contextlib import redirect_stderr, redirect_stdout

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
import hk_escpass as esc  # noqa: E402

HLVK_ANSWER = bytes.fromhex("24 4D 3E 04 02 48 4C 56 4B 1F")


class Framing(unittest.TestCase):
    def test_crc_is_crc16_xmodem(self):
        self.assertEqual(esc.crc_xmodem(b"123456789"), 0x31C3)  # published check value

    def test_frames_match_the_protocol_examples(self):
        cases = [
            (esc.fourway_frame(0x32, 0, [0]), bytes.fromhex("2F 32 00 00 01 00 8B 57")),
            (esc.msp_frame(2), bytes.fromhex("24 4D 3C 00 02 02")),
            (esc.msp_frame(214, b"\xe8\x03"), bytes.fromhex("24 4D 3C 02 D6 E8 03") + bytes([2 ^ 0xD6 ^ 0xE8 ^ 0x03])),
        ]
        for got, want in cases:
            with self.subTest(want.hex()):
                self.assertEqual(got, want)
        self.assertEqual(esc.fourway_frame(0x3B, 0x1234, bytes(256))[4], 0, "256 goes as 0")
        with self.assertRaises(ValueError):
            esc.fourway_frame(0x3B, 0, b"")

    def test_answers_are_found_among_other_bytes(self):
        mavlink = bytes.fromhex("FD 09 00 00 00 01 01 00 00 00") + b"\x00" * 11
        console = b"Init ok. $M done\n"
        r = esc.Reader()
        r.feed(mavlink + console + HLVK_ANSWER)
        self.assertEqual(r.next(), ("msp", 2, b"HLVK"))
        self.assertGreater(r.skipped, len(mavlink))
        self.assertIsNone(r.next())

    def test_a_fourway_answer_split_in_two_arrives_whole(self):
        body = bytes([0x2E, 0x37, 0, 0, 4, 0xB2, 0xE8, 0x64, 1, 0])
        crc = esc.crc_xmodem(body)
        frame = body + bytes([crc >> 8, crc & 0xFF])
        r = esc.Reader()
        r.feed(frame[:7])
        self.assertIsNone(r.next())
        r.feed(frame[7:])
        self.assertEqual(r.next(), ("4way", 0x37, 0, bytes([0xB2, 0xE8, 0x64, 1]), 0))
        bad = bytearray(frame)
        bad[-1] ^= 1
        r.feed(bytes(bad) + HLVK_ANSWER)
        self.assertEqual(r.next(), ("msp", 2, b"HLVK"), "a bad CRC is skipped")


def fourway_answer(cmd, addr, params, ack):
    body = bytes([0x2E, cmd, addr >> 8, addr & 0xFF, len(params) & 0xFF]) + bytes(params) + bytes([ack])
    crc = esc.crc_xmodem(body)
    return body + bytes([crc >> 8, crc & 0xFF])


class Autopilot(threading.Thread):
    """Answers each request with the next scripted reply (None: silence)."""

    def __init__(self, replies):
        super().__init__(daemon=True)
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.port = self.server.getsockname()[1]
        self.replies = list(replies)
        self.requests = []

    def run(self):
        conn, _ = self.server.accept()
        with conn:
            for reply in self.replies:
                data = conn.recv(4096)
                if not data:
                    return
                self.requests.append(data)
                if reply is not None:
                    conn.sendall(b"console noise\n" + reply)
            conn.recv(16)


def run_tool(argv):
    out, err = io.StringIO(), io.StringIO()
    with redirect_stdout(out), redirect_stderr(err):
        code = esc.main(argv)
    return code, out.getvalue()


class Exchanges(unittest.TestCase):
    def test_read_passes_through_and_reads_the_flash(self):
        data = bytes(range(16))
        ap = Autopilot([
            esc.msp_frame(245, b"\x02", b">"),
            fourway_answer(0x37, 0, [0xB2, 0xE8, 0x64, 1], 0),
            fourway_answer(0x3A, 0x1000, data, 0),
        ])
        ap.start()
        code, out = run_tool(["--quiet", "0", "--timeout", "2", "tcp:127.0.0.1:%d" % ap.port, "read", "0", "0x1000", "16"])
        ap.join(2)
        self.assertEqual(code, 0)
        self.assertEqual(out.strip(), data.hex())
        self.assertEqual(ap.requests[0], esc.msp_frame(245))
        self.assertEqual(ap.requests[2], esc.fourway_frame(0x3A, 0x1000, [16]))

    def test_exit_codes(self):
        cases = [
            ("refused", [esc.msp_frame(245, b"\x02", b">"), fourway_answer(0x37, 0, [2], 8)], 1),
            ("passthrough failed", [esc.msp_frame(15, b"", b">")], 1),
            ("no answer", [None], 3),
        ]
        for what, replies, want in cases:
            with self.subTest(what):
                ap = Autopilot(replies)
                ap.start()
                code, _ = run_tool(["--quiet", "0", "--timeout", "0.5", "tcp:127.0.0.1:%d" % ap.port, "read", "2", "0", "4"])
                self.assertEqual(code, want)
        for argv in (["tcp:host", "info"], ["tcp:h:1", "read", "0", "0x10000", "4"], ["tcp:h:1", "dance"]):
            with self.subTest(argv):
                self.assertEqual(run_tool(argv)[0], 2)


if __name__ == "__main__":
    unittest.main()
