#!/usr/bin/env python3
"""Derive the EKF's covariance prediction in closed form and write it as C++.

The filter's 24 states are: attitude quaternion 0-3 (body to NED, scalar
first), NED velocity 4-6, NED position 7-9, gyro bias 10-12 and accel bias
13-15 (both per prediction step, rad and m/s), earth field 16-18, body field
19-21 and NE wind 22-23. One prediction step moves them by

    q' = q (x) (1, dA'/2)            dA' = delta angle - gyro bias
    v' = v + Tbn(q) dV' + (0, 0, g dt)   dV' = delta velocity - accel bias
    p' = p + v dt
    every other state constant.

SymPy differentiates this model for F (by the states) and G (by the delta
angle and delta velocity), then builds nextP = F P F^T + G Q G^T with Q the
diagonal IMU noise, taking P as a symmetric matrix of symbols. The products
are formed as (F P) F^T so each row of F P is a shared subexpression, and
sympy.cse then finds the rest. Only the upper triangle is written, column by
column, with a return before every column above 9 once the caller's
state-index limit is passed, and each common subexpression is computed just
before the first column that needs it: nothing above the limit is written
or computed. Columns 10 and up get the additive process noise on the
diagonal; entries between two constant states are copied by a loop.

The same model gives the quaternion block alone (rows and columns 0-3),
used when the attitude variance is rebuilt from a rotation variance.

Observation models: the body-frame velocity Tbn(q)^T v of the odometry
fusion, whose Jacobian by the quaternion and the NED velocity is written
as ekf3_covariance::body_velocity_jacobian.

Output: a C++ source with the bodies of ekf3_covariance::predict and
ekf3_covariance::predict_quaternion_block (declared in
estimation/ekf3/NavEKF3_CovPredict.hpp). The printer is our own, so the text
depends only on the expression trees: float literals with an f suffix,
squares as products, no calls to pow. Nothing in the output depends on the
order of Python's hash-based sets (intermediates are sorted by first use).

Usage:
    ekf3_derive_covariance.py --output FILE
        write the source to FILE
    ekf3_derive_covariance.py --output FILE --check COMMITTED
        also compare FILE with COMMITTED; exit status 1 with a unified diff
        when they differ
    ekf3_derive_covariance.py --obs-output FILE [--obs-check COMMITTED]
        the same for the observation Jacobians of the heading and air-data
        fusion (ekf3_observation, NavEKF3_ObsModels.cpp); with --output
        both are written

Observation models join this script as further entries of GENERATED, each a
function returning the lines of one C++ function (and its count of common
subexpressions), built from the shared state symbols (STATE, P_SYM) and
emit_body.
"""

import argparse
import difflib
import sys

try:
    import sympy as sp
except ImportError:
    sys.exit("ekf3_derive_covariance: needs SymPy (tools/setup installs python3-sympy)")

NUM_STATES = 24
GRAVITY_M_S2 = sp.Rational(980665, 100000)

# Columns are written in order; a return before each column above this one
# keeps everything above the caller's limit untouched.
FIRST_LIMIT = 9

# State groups: the comments of the generated code name the block a column
# belongs to; the limits the filter uses are each group's last index.
STATE_GROUPS = [
    (0, 9, "attitude, velocity and position"),
    (10, 12, "gyro bias"),
    (13, 15, "accel bias"),
    (16, 21, "earth and body magnetic field"),
    (22, 23, "wind"),
]


# ---------------------------------------------------------------------------
# Symbols

def _syms(names):
    return [sp.Symbol(n, real=True) for n in names]


Q_SYM = _syms(["q0", "q1", "q2", "q3"])
DANG_SYM = _syms(["dax", "day", "daz"])      # bias-corrected delta angle
DVEL_SYM = _syms(["dvx", "dvy", "dvz"])      # bias-corrected delta velocity
DT_SYM = sp.Symbol("dt", positive=True)
DANG_VAR_SYM = _syms(["daxVar", "dayVar", "dazVar"])
DVEL_VAR_SYM = _syms(["dvxVar", "dvyVar", "dvzVar"])

# How each input symbol is read from PredictInputs.
INPUT_LOADS = (
    [(s, "in.q[%d]" % i) for i, s in enumerate(Q_SYM)]
    + [(s, "in.dAng[%d]" % i) for i, s in enumerate(DANG_SYM)]
    + [(s, "in.dVel[%d]" % i) for i, s in enumerate(DVEL_SYM)]
    + [(DT_SYM, "in.dt")]
    + [(s, "in.dAngVar[%d]" % i) for i, s in enumerate(DANG_VAR_SYM)]
    + [(s, "in.dVelVar[%d]" % i) for i, s in enumerate(DVEL_VAR_SYM)]
)

# The state vector and the symmetric covariance (one symbol per pair i <= j,
# printed as the upper-triangle element P[i][j]).
STATE = _syms(["x%d" % i for i in range(NUM_STATES)])
P_NAMES = {}


def _p_symbol(i, j):
    i, j = min(i, j), max(i, j)
    s = sp.Symbol("P_%d_%d" % (i, j), real=True)
    P_NAMES[s] = "P[%d][%d]" % (i, j)
    return s


P_SYM = sp.Matrix(NUM_STATES, NUM_STATES, lambda i, j: _p_symbol(i, j))


# ---------------------------------------------------------------------------
# The motion model

def quat_multiply(a, b):
    """Hamilton product a (x) b, scalar first."""
    a0, av = a[0], sp.Matrix(a[1:])
    b0, bv = b[0], sp.Matrix(b[1:])
    scalar = a0 * b0 - av.dot(bv)
    vector = a0 * bv + b0 * av + av.cross(bv)
    return [scalar] + list(vector)


def body_to_ned(q):
    """Rotation matrix Tbn of the unit quaternion q (body to NED)."""
    q0, q1, q2, q3 = q
    return sp.Matrix([
        [q0**2 + q1**2 - q2**2 - q3**2, 2 * (q1 * q2 - q0 * q3), 2 * (q1 * q3 + q0 * q2)],
        [2 * (q1 * q2 + q0 * q3), q0**2 - q1**2 + q2**2 - q3**2, 2 * (q2 * q3 - q0 * q1)],
        [2 * (q1 * q3 - q0 * q2), 2 * (q2 * q3 + q0 * q1), q0**2 - q1**2 - q2**2 + q3**2],
    ])


def transition(x, d_ang_meas, d_vel_meas, dt):
    """The state after one step, as a 24-vector of expressions."""
    q = x[0:4]
    vel = sp.Matrix(x[4:7])
    pos = sp.Matrix(x[7:10])
    d_ang = sp.Matrix(d_ang_meas) - sp.Matrix(x[10:13])
    d_vel = sp.Matrix(d_vel_meas) - sp.Matrix(x[13:16])
    q_next = quat_multiply(q, [1, d_ang[0] / 2, d_ang[1] / 2, d_ang[2] / 2])
    vel_next = vel + body_to_ned(q) * d_vel + sp.Matrix([0, 0, GRAVITY_M_S2 * dt])
    pos_next = pos + vel * dt
    return sp.Matrix(q_next + list(vel_next) + list(pos_next) + list(x[10:]))


def jacobians():
    """F (24 x 24) and G (24 x 6) at the current attitude, with the deltas
    already bias-corrected (the bias states set to zero afterwards)."""
    d_ang_meas = _syms(["dax_meas", "day_meas", "daz_meas"])
    d_vel_meas = _syms(["dvx_meas", "dvy_meas", "dvz_meas"])
    f = transition(STATE, d_ang_meas, d_vel_meas, DT_SYM)
    F = f.jacobian(STATE)
    G = f.jacobian(sp.Matrix(d_ang_meas + d_vel_meas))
    point = {STATE[i]: Q_SYM[i] for i in range(4)}
    point.update({STATE[i]: 0 for i in range(10, 16)})
    point.update({d_ang_meas[i]: DANG_SYM[i] for i in range(3)})
    point.update({d_vel_meas[i]: DVEL_SYM[i] for i in range(3)})
    F = F.subs(point).applyfunc(sp.expand)
    G = G.subs(point).applyfunc(sp.expand)
    assert F.shape == (NUM_STATES, NUM_STATES) and G.shape == (NUM_STATES, 6)
    assert not any(F.has(s) or G.has(s) for s in STATE), "Jacobian left a state symbol"
    return F, G


def propagated_covariance(rows, cols):
    """{(i, j): expression} of F P F^T + G Q G^T for i in rows, j in cols,
    i <= j. F P is built once per row and shared by every column."""
    F, G = jacobians()
    Q = sp.diag(*(DANG_VAR_SYM + DVEL_VAR_SYM))
    needed = sorted(set(rows) | set(cols))
    fp = {}
    for i in needed:
        for k in range(NUM_STATES):
            fp[i, k] = sp.Add(*[F[i, l] * P_SYM[l, k] for l in range(NUM_STATES) if F[i, l] != 0])
    gq = G * Q
    out = {}
    for j in cols:
        for i in rows:
            if i > j:
                continue
            fpf = sp.Add(*[fp[i, k] * F[j, k] for k in range(NUM_STATES) if F[j, k] != 0])
            gqg = sp.Add(*[gq[i, m] * G[j, m] for m in range(6)])
            out[i, j] = fpf + gqg
    return out


# ---------------------------------------------------------------------------
# Printing

def float_literal(value):
    """A C++ float literal for a rational constant."""
    text = repr(float(value))
    if "e" not in text and "." not in text:
        text += ".0"
    if sp.Rational(text) != value:
        raise ValueError("constant %s is not exact as a decimal literal" % value)
    return text + "f"


class Printer:
    """C++ text of an expression over the input, covariance and
    intermediate symbols. Operand order is sympy's canonical order
    (sort_key), which depends only on the expression."""

    def __init__(self, names):
        self.names = names

    def expr(self, e):
        text, _ = self._expr(e)
        return text

    # Returns (text, precedence): 3 atom, 2 product, 1 sum or negation.
    def _expr(self, e):
        if e.is_Symbol:
            return self.names[e], 3
        if e.is_Add:
            terms = sorted(e.args, key=sp.default_sort_key)
            text = ""
            for t in terms:
                negative, body = self._term(t)
                if text:
                    text += (" - " if negative else " + ") + body
                else:
                    text = ("-" if negative else "") + body
            return text, 1
        negative, body = self._term(e)
        if negative:
            return "-" + body, 1
        return body, (3 if e.is_Number else 2)

    def _term(self, t):
        """(negative, text of the magnitude at product precedence)."""
        if t.is_Number:
            return t < 0, float_literal(abs(t))
        if t.is_Mul:
            coeff, rest = t.as_coeff_Mul()
            factors = sorted(sp.Mul.make_args(rest), key=sp.default_sort_key)
            parts = [self._operand(f) for f in factors]
            if coeff not in (1, -1):
                parts.insert(0, float_literal(abs(coeff)))
            return coeff < 0, "*".join(parts)
        if t.is_Pow and t.exp.is_Integer and t.exp > 1:
            return False, "*".join([self._operand(t.base)] * int(t.exp))
        if t.is_Symbol or t.is_Add:
            return False, self._operand(t)
        raise ValueError("cannot print %s" % (t,))

    def _operand(self, e):
        text, prec = self._expr(e)
        return text if prec >= 2 else "(" + text + ")"


def emit_body(outputs, units, names=None, indent="    "):
    """C++ statements for the assignments in `outputs`.

    outputs: list of (target text, expression, unit) in writing order; a
    unit is an integer, non-decreasing along the list. An expression of
    None makes the target text a statement of its own. units: {unit: (guard
    text or None, comment or None)}; the guard is emitted before the unit's
    first intermediate. sympy.cse finds the common subexpressions of all
    outputs together; each intermediate is emitted just before the first
    unit that uses it, so a return at a unit's guard skips every
    computation that only later units need. names: C text of symbols
    beyond the inputs and P (a model's own symbols).
    Returns the lines and the number of intermediates."""
    exprs = [e for _, e, _ in outputs if e is not None]
    replacements, reduced_exprs = sp.cse(exprs, symbols=sp.numbered_symbols("t"),
                                         order="canonical")
    it = iter(reduced_exprs)
    reduced = [None if e is None else next(it) for _, e, _ in outputs]

    # First unit that uses each intermediate, directly or through another.
    first_use = {}
    defs = dict(replacements)
    order = [s for s, _ in replacements]
    for (target, _, unit), e in zip(outputs, reduced):
        for s in (e.free_symbols if e is not None else ()):
            if s in defs:
                first_use[s] = min(first_use.get(s, unit), unit)
    for s in reversed(order):
        if s not in first_use:
            raise AssertionError("unused intermediate %s" % s)
        for d in defs[s].free_symbols:
            if d in defs:
                first_use[d] = min(first_use.get(d, first_use[s]), first_use[s])

    # Renumber the intermediates in the order they are emitted.
    extra = names or {}
    names = dict(P_NAMES)
    names.update({s: s.name for s, _ in INPUT_LOADS})
    names.update(extra)
    emitted = []
    for unit in sorted(set(u for _, _, u in outputs)):
        emitted += [s for s in order if first_use[s] == unit]
    for n, s in enumerate(emitted):
        names[s] = "t%d" % n
    printer = Printer(names)

    lines = []
    pending = {}
    for s in emitted:
        pending.setdefault(first_use[s], []).append(s)
    current = None
    for (target, _, unit), e in zip(outputs, reduced):
        if unit != current:
            guard, comment = units[unit]
            if guard:
                lines.append(indent + guard)
            if comment:
                lines.append(indent + "// " + comment)
            for s in pending.get(unit, []):
                lines.append("%sconst float %s = %s;" % (indent, names[s], printer.expr(defs[s])))
            current = unit
        if e is None:
            lines.append(indent + target)
        else:
            lines.append("%s%s = %s;" % (indent, target, printer.expr(e)))
    return lines, len(emitted)


def input_loads(lines):
    """Loads of only the inputs the statements use."""
    text = "\n".join(lines)
    loads = []
    for s, source in INPUT_LOADS:
        if any(tok == s.name for tok in _tokens(text)):
            loads.append("    const float %s = %s;" % (s.name, source))
    return loads


def _tokens(text):
    token = ""
    for ch in text + " ":
        if ch.isalnum() or ch == "_":
            token += ch
        else:
            if token:
                yield token
            token = ""


# ---------------------------------------------------------------------------
# The generated functions

def group_of(j):
    for first, last, name in STATE_GROUPS:
        if first <= j <= last:
            return first, last, name
    raise ValueError(j)


COPY_LOOP = """\
for (int i = 10; i < %d; i++) {
        nextP[i][%d] = P[i][%d];
    }"""


def gen_predict():
    cov = propagated_covariance(range(NUM_STATES), range(NUM_STATES))
    outputs = []
    units = {}
    for j in range(NUM_STATES):
        unit = max(j, FIRST_LIMIT)
        first, last, name = group_of(j)
        if unit not in units:
            guard = None
            if j > FIRST_LIMIT:
                guard = "if (stateIndexLim < %d) {\n        return;\n    }" % j
            comment = "States %d-%d, %s." % (first, last, name) if j in (0, first) else None
            units[unit] = (guard, comment)
        for i in range(j + 1):
            e = cov[i, j]
            if 10 <= i < j:
                # Both states constant: the entry carries over, one loop for
                # the column.
                assert e == P_SYM[i, j]
                if i == 10:
                    outputs.append((COPY_LOOP % (j, j, j), None, unit))
                continue
            if i == j and j >= 10:
                e = e + sp.Symbol("noise_%d" % (j - 10))
            outputs.append(("nextP[%d][%d]" % (i, j), e, unit))
    for k in range(14):
        P_NAMES[sp.Symbol("noise_%d" % k)] = "in.processNoise[%d]" % k
    body, count = emit_body(outputs, units)
    lines = ["void predict(const float P[NUM_STATES][NUM_STATES], const PredictInputs &in, "
             "uint8_t stateIndexLim,",
             "             float nextP[NUM_STATES][NUM_STATES])",
             "{",
             "    if (stateIndexLim > STATE_LIM_MAX) {",
             "        stateIndexLim = STATE_LIM_MAX;",
             "    }"]
    lines += input_loads(body) + body + ["}"]
    return lines, count


def gen_quaternion_block():
    cov = propagated_covariance(range(4), range(4))
    outputs = []
    for j in range(4):
        for i in range(j + 1):
            outputs.append(("quatP[%d][%d]" % (i, j), cov[i, j], 0))
    body, count = emit_body(outputs, {0: (None, None)})
    mirror = ["    quatP[%d][%d] = quatP[%d][%d];" % (j, i, i, j)
              for j in range(4) for i in range(j)]
    lines = ["void predict_quaternion_block(const float P[NUM_STATES][NUM_STATES], "
             "const PredictInputs &in,",
             "                              float quatP[4][4])",
             "{"]
    lines += input_loads(body) + body + mirror + ["}"]
    return lines, count


GENERATED = [gen_predict, gen_quaternion_block]


# ---- Observation model: body-frame velocity (wheel and visual odometry).
# The predicted body velocity is Tbn(q)^T v with v the NED velocity
# states; its Jacobian has non-zero entries for the quaternion (0-3) and
# the velocity (4-6) only. The quaternion enters as it is (the formula of
# body_to_ned, not normalised), as the filter's state does.
BODYVEL_Q = _syms(["bq0", "bq1", "bq2", "bq3"])
BODYVEL_V = _syms(["bvn", "bve", "bvd"])


def body_velocity_model():
    """Body velocity (3 x 1) and its Jacobian by (q0..q3, vn, ve, vd)."""
    v_body = body_to_ned(BODYVEL_Q).T * sp.Matrix(BODYVEL_V)
    inputs = list(BODYVEL_Q) + list(BODYVEL_V)
    return v_body, v_body.jacobian(inputs)


def gen_body_velocity():
    _, H = body_velocity_model()
    outputs = []
    for axis in range(3):
        for k in range(7):
            outputs.append(("H[%d][%d]" % (axis, k), sp.expand(H[axis, k]), 0))
    names = {s: "q[%d]" % i for i, s in enumerate(BODYVEL_Q)}
    names.update({s: "vel[%d]" % i for i, s in enumerate(BODYVEL_V)})
    body, count = emit_body(outputs, {0: (None, None)}, names)
    lines = ["void body_velocity_jacobian(const float q[4], const float vel[3], float H[3][7])",
             "{"]
    lines += body + ["}"]
    return lines, count


GENERATED.append(gen_body_velocity)


# ---------------------------------------------------------------------------
# Observation models of the heading and air-data fusion
#
# Each returns the lines of one C++ function of ekf3_observation
# (NavEKF3_ObsModels.hpp) and its count of common subexpressions. The
# functions take plain arrays; where a Jacobian needs a division, the
# caller passes the reciprocal it has checked (the printer writes products
# only), so the generated code is polynomial in its inputs.

OBS_Q = _syms(["q0", "q1", "q2", "q3"])
OBS_MAG_NED = _syms(["magN", "magE", "magD"])
OBS_VEL = _syms(["vn", "ve", "vd"])
OBS_WIND = _syms(["vwn", "vwe"])


def ned_to_body(q):
    """Tnb = Tbn^T of the quaternion q."""
    return body_to_ned(q).T


def _obs_names(groups):
    """C text of each input symbol: element k of the array named by the
    group."""
    names = {}
    for array, syms in groups:
        for k, s in enumerate(syms):
            names[s] = "%s[%d]" % (array, k)
    return names


def _obs_function(signature, outputs, names):
    body, count = emit_body([(t, sp.expand(e), 0) for t, e in outputs], {0: (None, None)}, names)
    return [signature, "{"] + body + ["}"], count


def mag_prediction(q, mag_ned, mag_body):
    """Measured field (body, gauss) = Tnb(q) earth field + body field."""
    return ned_to_body(q) * sp.Matrix(mag_ned) + sp.Matrix(mag_body)


def gen_mag_jacobian():
    body = _syms(["magX", "magY", "magZ"])
    h = mag_prediction(OBS_Q, OBS_MAG_NED, body)
    wrt = OBS_Q + OBS_MAG_NED
    outputs = []
    for axis in range(3):
        for k, s in enumerate(wrt):
            outputs.append(("H[%d][%d]" % (axis, k), sp.diff(h[axis], s)))
        for k, s in enumerate(body):
            # the body field enters each axis with a unit gain
            assert sp.diff(h[axis], s) == (1 if k == axis else 0)
    names = _obs_names([("q", OBS_Q), ("magNED", OBS_MAG_NED)])
    return _obs_function("void mag_jacobian(const float q[4], const float magNED[3], float H[3][7])",
                         outputs, names)


def yaw_terms(order):
    """(x, y) of yaw = atan2(y, x) for the Euler order: 321 from Tbn[1][0],
    Tbn[0][0]; 312 from -Tbn[0][1], Tbn[1][1]."""
    tbn = body_to_ned(OBS_Q)
    if order == 321:
        return tbn[0, 0], tbn[1, 0]
    return tbn[1, 1], -tbn[0, 1]


def yaw_jacobian(order, form):
    """d yaw / d q in form A (yaw = atan(y / x), needs x != 0) or B
    (yaw = pi / 2 - atan(x / y), needs y != 0), with the reciprocal of the
    divisor `inv` and of 1 + ratio^2 `invRatio` as symbols."""
    x, y = yaw_terms(order)
    inv, inv_ratio = _syms(["inv", "invRatio"])
    rows = []
    for s in OBS_Q:
        dx, dy = sp.diff(x, s), sp.diff(y, s)
        if form == "A":
            rows.append(inv_ratio * (dy * inv - y * dx * inv * inv))
        else:
            rows.append(-inv_ratio * (dx * inv - x * dy * inv * inv))
    return rows, inv, inv_ratio


def _gen_yaw(order, form):
    rows, inv, inv_ratio = yaw_jacobian(order, form)
    names = _obs_names([("q", OBS_Q)])
    names.update({inv: "inv", inv_ratio: "invRatio"})
    sig = ("void yaw%d_jacobian_%s(const float q[4], float inv, float invRatio, float H[4])"
           % (order, form.lower()))
    return _obs_function(sig, [("H[%d]" % k, e) for k, e in enumerate(rows)], names)


def gen_yaw321_a():
    return _gen_yaw(321, "A")


def gen_yaw321_b():
    return _gen_yaw(321, "B")


def gen_yaw312_a():
    return _gen_yaw(312, "A")


def gen_yaw312_b():
    return _gen_yaw(312, "B")


def sideslip_terms():
    """Forward and lateral air-relative velocity in body axes."""
    rel = sp.Matrix([OBS_VEL[0] - OBS_WIND[0], OBS_VEL[1] - OBS_WIND[1], OBS_VEL[2]])
    vb = ned_to_body(OBS_Q) * rel
    return vb[0], vb[1]


def gen_sideslip_jacobian():
    """beta = lateral / forward over q0-q3, vn, ve, vd, wind n, e, with
    `inv` = 1 / forward."""
    fwd, lat = sideslip_terms()
    inv = sp.Symbol("inv", real=True)
    wrt = OBS_Q + OBS_VEL + OBS_WIND
    outputs = []
    for k, s in enumerate(wrt):
        e = sp.diff(lat, s) * inv - lat * sp.diff(fwd, s) * inv * inv
        outputs.append(("H[%d]" % k, e))
    names = _obs_names([("q", OBS_Q), ("vel", OBS_VEL), ("wind", OBS_WIND)])
    names[inv] = "inv"
    sig = ("void sideslip_jacobian(const float q[4], const float vel[3], const float wind[2], "
           "float inv, float H[9])")
    return _obs_function(sig, outputs, names)


def flow_rates(q, vel):
    """Line-of-sight rates times the range along the sensor axis: X = body
    velocity Y, Y = -body velocity X (a sensor looking down the body Z
    axis sees the ground move against the vehicle's motion)."""
    vb = ned_to_body(q) * sp.Matrix(vel)
    return vb[1], -vb[0]


def gen_flow_jacobian():
    """Flow line-of-sight rates X, Y = flow_rates / range over q0-q3, vn,
    ve, vd with the range held constant, `invRange` = 1 / range."""
    inv_range = sp.Symbol("invRange", real=True)
    wrt = OBS_Q + OBS_VEL
    outputs = []
    for axis, rate in enumerate(flow_rates(OBS_Q, OBS_VEL)):
        for k, s in enumerate(wrt):
            outputs.append(("H[%d][%d]" % (axis, k), sp.diff(rate, s) * inv_range))
    names = _obs_names([("q", OBS_Q), ("vel", OBS_VEL)])
    names[inv_range] = "invRange"
    sig = "void flow_jacobian(const float q[4], const float vel[3], float invRange, float H[2][7])"
    return _obs_function(sig, outputs, names)


def gen_terrain_flow_jacobian():
    """d (rate X, rate Y) / d terrain for the one-state terrain estimator:
    the range is (terrain - down position) / Tbn[2][2], so a rate is
    flow_rates x Tbn[2][2] / (terrain - pd); `invHaglSq` = 1 / (terrain -
    pd)^2."""
    terr, pd = sp.symbols("terr pd", real=True)
    inv_sq = sp.Symbol("invHaglSq", real=True)
    cos_tilt = body_to_ned(OBS_Q)[2, 2]
    outputs = []
    for axis, rate in enumerate(flow_rates(OBS_Q, OBS_VEL)):
        d = sp.diff(rate * cos_tilt / (terr - pd), terr)
        # the derivative is the rate term over -(terrain - pd)^2 exactly
        core = sp.simplify(d * (terr - pd) ** 2)
        assert not core.has(terr) and not core.has(pd)
        outputs.append(("H[%d]" % axis, core * inv_sq))
    names = _obs_names([("q", OBS_Q), ("vel", OBS_VEL)])
    names[inv_sq] = "invHaglSq"
    sig = "void terrain_flow_jacobian(const float q[4], const float vel[3], float invHaglSq, float H[2])"
    return _obs_function(sig, outputs, names)


OBS_GENERATED = [gen_mag_jacobian, gen_yaw321_a, gen_yaw321_b, gen_yaw312_a, gen_yaw312_b,
                 gen_sideslip_jacobian, gen_flow_jacobian, gen_terrain_flow_jacobian]

OBS_HEADER = """\
// Generated by tools/ekf3_derive_covariance.py (--obs-output): do not
// edit. Change the script and run it again; the test suite regenerates
// this file and fails when the two differ.
//
// Observation Jacobians of the heading and air-data fusion, see
// NavEKF3_ObsModels.hpp. Names: q0-q3 attitude, magN/E/D earth field,
// vn/ve/vd velocity, vwn/vwe wind, inv, invRatio, invRange and invHaglSq
// reciprocals the caller checked, tN common subexpressions.
"""


def generate_obs():
    parts = [OBS_HEADER, '#include "estimation/ekf3/NavEKF3_ObsModels.hpp"\n',
             "// clang-format off\n", "namespace ekf3_observation {\n"]
    for gen in OBS_GENERATED:
        lines, count = gen()
        parts.append("\n".join(lines) + "\n")
        print("%s: %d common subexpressions" % (gen.__name__, count), file=sys.stderr)
    parts.append("} // namespace ekf3_observation\n")
    parts.append("// clang-format on\n")
    return "\n".join(parts)


def write_and_check(text, output, check):
    with open(output, "w", encoding="ascii") as f:
        f.write(text)
    if check:
        with open(check, encoding="ascii") as f:
            committed = f.read()
        if committed != text:
            diff = difflib.unified_diff(committed.splitlines(True), text.splitlines(True),
                                        check, output)
            sys.stdout.writelines(list(diff)[:200])
            print("ekf3_derive_covariance: %s differs from the script's output %s"
                  % (check, output), file=sys.stderr)
            return 1
    return 0



HEADER = """\
// Generated by tools/ekf3_derive_covariance.py: do not edit. Change the
// script and run it again (see estimation/ekf3/DESIGN.md); the test suite
// regenerates this file and fails when the two differ.
//
// The filter's covariance prediction in closed form: the upper triangle of
// F P F^T + G Q G^T for the motion model of NavEKF3_CovPredict.hpp, column
// by column up to the state-index limit, and the quaternion block alone.
// Names: q0-q3 attitude, dax-daz and dvx-dvz the bias-corrected delta
// angle and velocity, their noise variances ...Var, tN common
// subexpressions.
"""


def generate():
    parts = [HEADER, '#include "estimation/ekf3/NavEKF3_CovPredict.hpp"\n',
             "// clang-format off\n", "namespace ekf3_covariance {\n"]
    for gen in GENERATED:
        lines, count = gen()
        parts.append("\n".join(lines) + "\n")
        print("%s: %d common subexpressions" % (gen.__name__, count), file=sys.stderr)
    parts.append("} // namespace ekf3_covariance\n")
    parts.append("// clang-format on\n")
    return "\n".join(parts)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", help="C++ source to write")
    parser.add_argument("--check", help="committed source the output must equal")
    parser.add_argument("--obs-output", help="observation Jacobians source to write")
    parser.add_argument("--obs-check", help="committed source --obs-output must equal")
    args = parser.parse_args()
    if args.obs_output:
        status = write_and_check(generate_obs(), args.obs_output, args.obs_check)
        if status:
            return status
    if not args.output:
        return 0 if args.obs_output else parser.error("--output or --obs-output is needed")
    text = generate()
    with open(args.output, "w", encoding="ascii") as f:
        f.write(text)
    if args.check:
        with open(args.check, encoding="ascii") as f:
            committed = f.read()
        if committed != text:
            diff = difflib.unified_diff(committed.splitlines(True), text.splitlines(True),
                                        args.check, args.output)
            sys.stdout.writelines(list(diff)[:200])
            print("ekf3_derive_covariance: %s differs from the script's output %s"
                  % (args.check, args.output), file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
