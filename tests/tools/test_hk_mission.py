"""The mission file converter: bytes against a layout written out here,
text round trips, partial files, and refusals with their line or offset."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
import hk_mission as hm  # noqa: E402

TOOL = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "hk_mission.py")

TEXT = (
    "QGC WPL 110\n"
    "0\t1\t0\t16\t0\t0\t0\t0\t-35.3632610\t149.1652300\t584.5\t1\n"
    "1\t0\t3\t16\t3\t0\t0\t0\t-35.3629910\t149.1652300\t10\t1\n"
    "2\t0\t2\t177\t1\t-1\t0\t0\t0\t0\t0\t1\n"
    "3\t0\t3\t18\t0.5\t0\t-1000\t1\t-35.3629910\t149.1655600\t-100\t1\n"
)


def le(n, size, signed=False):
    return n.to_bytes(size, "little", signed=signed)


FLOAT_BITS = {0.0: 0, 1.0: 0x3F800000, -1.0: 0xBF800000, 3.0: 0x40400000, 10.0: 0x41200000,
              584.5: 0x44122000, 0.5: 0x3F000000, -1000.0: 0xC47A0000, -100.0: 0xC2C80000}


def item_bytes(p, x, y, z, seq, command, frame, current, autocontinue=1):
    out = b"".join(le(FLOAT_BITS[v], 4) for v in p)
    out += le(x, 4, True) + le(y, 4, True) + le(FLOAT_BITS[z], 4)
    out += le(seq, 2) + le(command, 2) + bytes([0, 0, frame, current, autocontinue, 0])
    return out


class Encoding(unittest.TestCase):
    def test_bytes_follow_the_layout(self):
        data = hm.encode(hm.parse_text(TEXT))
        want = bytes.fromhex("3D76 0000 0000 0000 0400")
        want += item_bytes([0.0] * 4, -353632610, 1491652300, 584.5, 0, 16, 0, 1)
        want += item_bytes([3.0, 0.0, 0.0, 0.0], -353629910, 1491652300, 10.0, 1, 16, 3, 0)
        # Frame 2: x and y are plain values, not degrees.
        want += item_bytes([1.0, -1.0, 0.0, 0.0], 0, 0, 0.0, 2, 177, 2, 0)
        want += item_bytes([0.5, 0.0, -1000.0, 1.0], -353629910, 1491655600, -100.0, 3, 18, 3, 0)
        self.assertEqual(data, want)

    def test_text_round_trips(self):
        data = hm.encode(hm.parse_text(TEXT))
        _t, _o, _s, items = hm.decode(data)
        self.assertEqual(hm.to_text(items), TEXT)

    def test_partial_files_carry_their_start(self):
        text = "QGC WPL 110\n5\t0\t3\t16\t0\t0\t0\t0\t1\t2\t3\t1\n6\t0\t3\t16\t0\t0\t0\t0\t1\t2\t3\t1\n"
        data = hm.encode(hm.parse_text(text), 0, 5)
        self.assertEqual(data[:10], bytes.fromhex("3D76 0000 0100 0500 0200"))
        with self.assertRaises(hm.Refused):
            hm.encode(hm.parse_text(text), 0, 4)  # indices must run on from the start
        with self.assertRaises(hm.Refused):
            hm.encode(hm.parse_text(text), 1, 5)  # fences are whole

    def test_types(self):
        for name, code in (("mission", 0), ("fence", 1), ("rally", 2)):
            data = hm.encode([], hm.TYPES[name])
            self.assertEqual(data, le(0x763D, 2) + le(code, 2) + bytes(6))


class Refusals(unittest.TestCase):
    def test_text_refusals_name_the_line(self):
        cases = [
            ("WPL 120\n", "line 1"),
            ("QGC WPL 110\n0\t1\t0\t16\t0\t0\t0\t0\t1\t2\t3\n", "line 2"),
            ("QGC WPL 110\n0\t1\t0\t16\t0\t0\t0\t0\t1\t2\t3\t1\n1\t0\t3\tx\t0\t0\t0\t0\t1\t2\t3\t1\n",
             "line 3"),
            ("QGC WPL 110\n0\t1\t0\t70000\t0\t0\t0\t0\t1\t2\t3\t1\n", "line 2"),
            ("QGC WPL 110\n0\t1\t0\t16\t0\t0\t0\t0\t500\t2\t3\t1\n", "line 2"),
            ("QGC WPL 110\n0\t1\t0\t16\t0\t0\t0\t0\tnan\t2\t3\t1\n", "line 2"),
        ]
        for text, where in cases:
            with self.subTest(text=text):
                with self.assertRaises(hm.Refused) as cm:
                    hm.parse_text(text)
                self.assertIn(where, str(cm.exception))

    def test_binary_refusals_name_the_offset(self):
        good = hm.encode(hm.parse_text(TEXT))
        cases = [
            (good[:9], "offset 0"),
            (b"\x3e" + good[1:], "offset 0"),
            (good[:8] + le(5, 2) + good[10:], "offset 8"),
            (good[:-1], "offset 8"),
        ]
        for data, where in cases:
            with self.subTest(where=where, n=len(data)):
                with self.assertRaises(hm.Refused) as cm:
                    hm.decode(data)
                self.assertIn(where, str(cm.exception))
        # Trailing bytes short of an item are ignored.
        self.assertEqual(len(hm.decode(good + b"\x01\x02\x03")[3]), 4)

    def test_a_refused_encode_writes_nothing(self):
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "in.txt")
            out = os.path.join(d, "out.dat")
            with open(src, "w") as f:
                f.write("QGC WPL 110\n0\t1\t0\t16\n")
            r = subprocess.run([sys.executable, TOOL, "encode", src, out], capture_output=True,
                               text=True)
            self.assertEqual(r.returncode, 1)
            self.assertIn("line 2", r.stderr)
            self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
