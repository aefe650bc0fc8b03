"""The DroneCAN type generator: the checksum, the normalised definitions a
signature is computed over, field and constant parsing, and the refusals
of malformed definitions with the file and line they name."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
import dsdl_generate as dg  # noqa: E402

TOOL = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "dsdl_generate.py")


def tree(files):
    """A temporary definitions tree from {relative path: text}."""
    root = tempfile.mkdtemp()
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    return root


class Checksum(unittest.TestCase):
    def test_crc64we_check_value(self):
        self.assertEqual(dg.crc64we(b"123456789") ^ dg.CRC64_MASK, 0x62EC59E3F1A4F00A)


class Normalised(unittest.TestCase):
    def test_forms(self):
        root = tree({
            "ns/Inner.uavcan": "uint8 x\n",
            "ns/100.Outer.uavcan": (
                "# comment\n"
                "uint8 CONST = 5   # constants are left out\n"
                "truncated uint56 stamp\n"
                "void3\n"
                "int7[<4] short   # [<4] is [<=3]\n"
                "Inner[2] pair    # a bare name is of this namespace\n"
                "uint8[<=255] u8  # a field, though it holds '='\n"
            ),
            "ns/7.Svc.uavcan": "@union\nbool a\nfloat16 b\n---\nns.Inner r\n",
        })
        types = dg.load(root)
        self.assertEqual(
            dg.normalised_definition(types["ns.Outer"]),
            "ns.Outer\ntruncated uint56 stamp\nvoid3\nsaturated int7[<=3] short\nns.Inner[2] pair\n"
            "saturated uint8[<=255] u8")
        self.assertEqual(dg.normalised_definition(types["ns.Svc"]),
                         "ns.Svc\n@union\nsaturated bool a\nsaturated float16 b\n---\nns.Inner r")
        outer = types["ns.Outer"]
        self.assertEqual([c.name for c in outer.body.constants], ["CONST"])
        self.assertEqual(outer.dtid, 100)
        self.assertIsNone(types["ns.Inner"].dtid)
        # Bits: 56 + 3 + (2-bit prefix + 3 x 7) + 2 x 8 + (8-bit prefix + 255 x 8).
        self.assertEqual(outer.body.max_bits(), 56 + 3 + 2 + 21 + 16 + 8 + 255 * 8)

    def test_nested_signature_is_folded_in_twice_per_field(self):
        root = tree({"a/Inner.uavcan": "uint8 x\n", "a/1.Outer.uavcan": "Inner i\n"})
        types = dg.load(root)
        inner = dg.signature(types["a.Inner"], {})
        outer = dg.signature(types["a.Outer"], {})
        crc = dg.crc64we(b"a.Outer\na.Inner i")
        before = crc ^ dg.CRC64_MASK
        crc = dg.crc64we(dg.le_bytes(inner, 8), crc)
        crc = dg.crc64we(dg.le_bytes(before, 8), crc)
        self.assertEqual(outer, crc ^ dg.CRC64_MASK)

    def test_fixed_signature_is_taken_as_it_stands(self):
        root = tree({"a/1.T.uavcan": "uint8 x\n"})
        types = dg.load(root)
        self.assertEqual(dg.signature(types["a.T"], {"a.T": 0x1234}), 0x1234)


class Refusals(unittest.TestCase):
    CASES = [
        ({"a/1.T.uavcan": "Missing m\n"}, "unknown type a.Missing"),
        ({"a/1.T.uavcan": "uint8 x\n@union\nuint8 y\n"}, "@union after fields"),
        ({"a/1.T.uavcan": "@union\nuint8 only\n"}, "a union needs two fields"),
        ({"a/1.T.uavcan": "void4 pad\n"}, "a void field has no name"),
        ({"a/1.T.uavcan": "uint8\n"}, "field without name"),
        ({"a/1.T.uavcan": "uint65 x\n"}, "bad bit length"),
        ({"a/1.T.uavcan": "uint8[0] x\n"}, "empty static array"),
        ({"a/1.T.uavcan": "uint8 x y z\n"}, "bad field"),
        ({"a/1.T.uavcan": "@assert x\n"}, "unknown directive"),
        ({"a/1.2.T.uavcan": "uint8 x\n"}, "bad file name"),
        ({"a/1.T.uavcan": "uint8 X = nonsense\n"}, "bad constant value"),
        ({"a/1.T.uavcan": "T self\n"}, "nests itself"),
        ({"a/1.S.uavcan": "---\n", "a/2.T.uavcan": "S s\n"}, "a service cannot be a field"),
    ]

    def test_each_refusal_names_its_fault(self):
        for files, message in self.CASES:
            with self.subTest(message=message):
                root = tree(files)
                out = tempfile.mkdtemp()
                run = subprocess.run([sys.executable, TOOL, "--definitions", root, "--out", out],
                                     capture_output=True, text=True)
                self.assertEqual(run.returncode, 1)
                self.assertIn(message, run.stderr)
                self.assertEqual(os.listdir(out), [])

    def test_line_number_in_message(self):
        root = tree({"a/1.T.uavcan": "# header\n\nuint8 ok\nuint8 bad name here\n"})
        run = subprocess.run([sys.executable, TOOL, "--definitions", root, "--list"],
                             capture_output=True, text=True)
        self.assertIn("a/1.T.uavcan:4", run.stderr)

    def test_unknown_type_in_signature_table(self):
        root = tree({"a/1.T.uavcan": "uint8 x\n", "signatures.txt": "a.Nope 0x1\n"})
        run = subprocess.run([sys.executable, TOOL, "--definitions", root, "--list"],
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 1)
        self.assertIn("unknown type a.Nope", run.stderr)


if __name__ == "__main__":
    unittest.main()
