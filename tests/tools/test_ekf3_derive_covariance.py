"""The covariance generator's C printer and code placement: printed text
evaluated as arithmetic against SymPy's own value of the expression, the
float-only literals, and intermediates placed before the first unit that
needs them."""

import os
import random
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
import ekf3_derive_covariance as gen  # noqa: E402

sp = gen.sp
a, b, c, d = (sp.Symbol(n, real=True) for n in "abcd")
NAMES = {a: "a", b: "b", c: "c", d: "d"}


def c_value(text, values):
    """The printed C text as Python arithmetic (same precedence for
    + - * and unary minus)."""
    assert "pow" not in text and "/" not in text
    python = re.sub(r"(\d)f\b", r"\1", text)
    return eval(python, {}, dict(values))  # noqa: S307 - our own printed text


class Printer(unittest.TestCase):
    def test_printed_text_keeps_the_value(self):
        cases = [
            a * (b + c),                    # sum inside a product
            -(a + b) * c,                   # negated product of a sum
            a - b * c,                      # subtraction of a product
            -a - b,                         # leading negative term
            (a + b) ** 2,                   # square of a sum
            -2 * a * b + sp.Rational(1, 2) * c,
            a * (b - c * (d + a)),          # nested sums
            -(a - b) ** 3,
            sp.Rational(-1, 4) * (a + b) * (c - d),
            a + 3,
            -a,
        ]
        printer = gen.Printer(NAMES)
        rng = random.Random(7)
        for e in cases:
            text = printer.expr(e)
            for _ in range(5):
                values = {n: rng.uniform(-3.0, 3.0) for n in "abcd"}
                want = float(e.subs({s: values[NAMES[s]] for s in NAMES}))
                with self.subTest(expr=str(e), text=text):
                    self.assertAlmostEqual(c_value(text, values), want, places=9)

    def test_literals_are_exact_floats(self):
        cases = [
            (sp.Integer(2), "2.0f"),
            (sp.Rational(1, 2), "0.5f"),
            (sp.Rational(980665, 100000), "9.80665f"),
        ]
        for value, want in cases:
            with self.subTest(value=str(value)):
                self.assertEqual(gen.float_literal(value), want)
        with self.assertRaises(ValueError):
            gen.float_literal(sp.Rational(1, 3))  # no exact decimal: refused, not rounded

    def test_unprintable_expressions_are_refused(self):
        printer = gen.Printer(NAMES)
        for e in [sp.sqrt(a), 1 / a, sp.sin(a)]:
            with self.subTest(expr=str(e)):
                with self.assertRaises(ValueError):
                    printer.expr(e)


class Placement(unittest.TestCase):
    def test_intermediates_come_before_their_first_unit(self):
        # (a + b) is shared by units 0 and 1, (c + d) only by units 1 and 2:
        # the first belongs before unit 0, the second after unit 1's guard.
        shared0 = a + b
        shared1 = (c + d) * a
        outputs = [
            ("x0", shared0 * c, 0),
            ("x1", shared0 * d + shared1 * b, 1),
            ("x2", shared1 * c, 2),
        ]
        units = {0: (None, None), 1: ("GUARD1", None), 2: ("GUARD2", None)}
        lines, count = gen.emit_body(outputs, units, NAMES)
        text = [ln.strip() for ln in lines]
        guard1, guard2 = text.index("GUARD1"), text.index("GUARD2")
        defs = {ln.split()[2]: i for i, ln in enumerate(text) if ln.startswith("const float")}
        uses_ab = [n for n, i in defs.items() if "a + b" in text[i]]
        uses_cd = [n for n, i in defs.items() if "c + d" in text[i]]
        self.assertEqual(len(uses_ab), 1)
        self.assertEqual(len(uses_cd), 1)
        self.assertLess(defs[uses_ab[0]], guard1)
        self.assertGreater(defs[uses_cd[0]], guard1)
        self.assertLess(defs[uses_cd[0]], guard2)
        self.assertEqual(count, len(defs))


if __name__ == "__main__":
    unittest.main()
