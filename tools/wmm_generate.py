#!/usr/bin/env python3
"""Generate the magnetic model's world tables from a WMM coefficient file.

Reads a World Magnetic Model coefficient file (the .COF text: a header line
"EPOCH NAME DATE", then one line per coefficient "n m g h g_dot h_dot" in nT
and nT per year, ended by a line of nines) and writes a C++ source defining
HK_Declination's three tables: total intensity (gauss), declination
(degrees, positive east, wrapped to +-180) and inclination (degrees,
positive down), each 19 rows (latitude -90..90) by 37 columns (longitude
-180..180) every 10 degrees, at height 0 on the WGS-84 ellipsoid, at the
decimal year given by --epoch.

The evaluation: coefficients advanced by their secular variation to the
epoch; geodetic position converted to geocentric; Schmidt semi-normalised
associated Legendre functions and their colatitude derivatives by the
standard recursions, to the file's degree; the field summed in the
geocentric frame (reference radius 6371.2 km) and turned back to the
geodetic north-east-down frame.

At the poles the horizontal direction depends on the meridian one arrives
along: a table node at latitude +-90 is evaluated a hair's breadth from the
pole on its own column's meridian, so declination there shifts with
longitude. The last column repeats the first.

Refusals (exit status 2, with a message naming the place): an epoch outside
the file's validity (its epoch to five years later), a malformed or
truncated coefficient file, coefficients of degree or order out of range.

--check CSV evaluates the model at every row of a reference file
("year,lat_deg,lon_deg,alt_km,declination_deg,inclination_deg,
total_intensity_nT,north_nT,east_nT,down_nT") and exits 1 when any value
differs by more than the reference's own rounding allows.
"""

import argparse
import math
import sys

WGS84_A_KM = 6378.137
WGS84_F = 1.0 / 298.257223563
REFERENCE_RADIUS_KM = 6371.2
VALID_YEARS = 5.0

GRID_STEP_DEG = 10
LATITUDES = list(range(-90, 91, GRID_STEP_DEG))    # 19 rows
LONGITUDES = list(range(-180, 181, GRID_STEP_DEG))  # 37 columns

# How far from a pole a polar node is evaluated, in degrees: far below the
# model's own resolution, far above double-precision noise in sin(colatitude).
POLE_OFFSET_DEG = 1e-7


class CoefficientError(Exception):
    pass


def read_coefficients(path):
    """Return (epoch, max_degree, g, h, g_dot, h_dot) with g[n][m] in nT."""
    try:
        with open(path, encoding="ascii") as f:
            lines = f.read().splitlines()
    except (OSError, UnicodeDecodeError) as e:
        raise CoefficientError(f"{path}: cannot read: {e}")
    if not lines:
        raise CoefficientError(f"{path}: empty file")
    header = lines[0].split()
    try:
        epoch = float(header[0])
    except (IndexError, ValueError):
        raise CoefficientError(f"{path}:1: header must start with the epoch")
    rows = []
    ended = False
    for number, line in enumerate(lines[1:], start=2):
        text = line.strip()
        if not text:
            continue
        if text.startswith("9999"):
            ended = True
            break
        fields = text.split()
        if len(fields) != 6:
            raise CoefficientError(f"{path}:{number}: expected 6 fields, found {len(fields)}")
        try:
            n, m = int(fields[0]), int(fields[1])
            values = [float(v) for v in fields[2:]]
        except ValueError:
            raise CoefficientError(f"{path}:{number}: not a number")
        if not (1 <= n <= 30 and 0 <= m <= n):
            raise CoefficientError(f"{path}:{number}: degree {n} order {m} out of range")
        rows.append((n, m, values))
    if not ended:
        raise CoefficientError(f"{path}: no end marker (a line of nines)")
    if not rows:
        raise CoefficientError(f"{path}: no coefficients")
    max_degree = max(n for n, _, _ in rows)
    size = max_degree + 1
    g = [[0.0] * size for _ in range(size)]
    h = [[0.0] * size for _ in range(size)]
    g_dot = [[0.0] * size for _ in range(size)]
    h_dot = [[0.0] * size for _ in range(size)]
    seen = set()
    for n, m, (gv, hv, gd, hd) in rows:
        if (n, m) in seen:
            raise CoefficientError(f"{path}: degree {n} order {m} given twice")
        seen.add((n, m))
        g[n][m], h[n][m], g_dot[n][m], h_dot[n][m] = gv, hv, gd, hd
    expected = {(n, m) for n in range(1, size) for m in range(n + 1)}
    missing = expected - seen
    if missing:
        n, m = min(missing)
        raise CoefficientError(f"{path}: degree {n} order {m} missing")
    return epoch, max_degree, g, h, g_dot, h_dot


class Model:
    def __init__(self, coefficients, year):
        epoch, self.max_degree, g, h, g_dot, h_dot = coefficients
        dt = year - epoch
        size = self.max_degree + 1
        self.g = [[g[n][m] + dt * g_dot[n][m] for m in range(size)] for n in range(size)]
        self.h = [[h[n][m] + dt * h_dot[n][m] for m in range(size)] for n in range(size)]

    def _legendre(self, colat):
        """Schmidt semi-normalised P[n][m](cos colat) and dP/dcolat."""
        size = self.max_degree + 1
        s, c = math.sin(colat), math.cos(colat)
        p = [[0.0] * size for _ in range(size)]
        dp = [[0.0] * size for _ in range(size)]
        p[0][0] = 1.0
        for n in range(1, size):
            # The diagonal from the one below it.
            k = 1.0 if n == 1 else math.sqrt((2.0 * n - 1.0) / (2.0 * n))
            p[n][n] = k * s * p[n - 1][n - 1]
            dp[n][n] = k * (c * p[n - 1][n - 1] + s * dp[n - 1][n - 1])
            # Down each column from the diagonal.
            for m in range(n):
                a = math.sqrt(n * n - m * m)
                b = math.sqrt((n - 1 + m) * (n - 1 - m)) if n >= 2 else 0.0
                prev2 = p[n - 2][m] if n >= 2 else 0.0
                dprev2 = dp[n - 2][m] if n >= 2 else 0.0
                p[n][m] = ((2 * n - 1) * c * p[n - 1][m] - b * prev2) / a
                dp[n][m] = ((2 * n - 1) * (c * dp[n - 1][m] - s * p[n - 1][m]) - b * dprev2) / a
        return p, dp

    def field_nt(self, lat_deg, lon_deg, alt_km):
        """North, east and down components in nT, geodetic frame."""
        phi = math.radians(lat_deg)
        lam = math.radians(lon_deg)
        e2 = WGS84_F * (2.0 - WGS84_F)
        rc = WGS84_A_KM / math.sqrt(1.0 - e2 * math.sin(phi) ** 2)
        p_km = (rc + alt_km) * math.cos(phi)
        z_km = (rc * (1.0 - e2) + alt_km) * math.sin(phi)
        r_km = math.hypot(p_km, z_km)
        colat = math.atan2(p_km, z_km)  # keeps its precision next to a pole
        phi_c = math.pi / 2.0 - colat
        p, dp = self._legendre(colat)
        x = y = z = 0.0
        for n in range(1, self.max_degree + 1):
            ratio = (REFERENCE_RADIUS_KM / r_km) ** (n + 2)
            for m in range(n + 1):
                cm, sm = math.cos(m * lam), math.sin(m * lam)
                gh = self.g[n][m] * cm + self.h[n][m] * sm
                x += ratio * gh * dp[n][m]           # north is -d/dcolat of -V
                y += ratio * m * (self.g[n][m] * sm - self.h[n][m] * cm) * p[n][m]
                z -= ratio * (n + 1) * gh * p[n][m]
        y /= math.sin(colat)
        # Geocentric to geodetic: rotate about east by the latitude difference.
        d = phi_c - phi
        north = x * math.cos(d) - z * math.sin(d)
        down = x * math.sin(d) + z * math.cos(d)
        return north, y, down

    def elements(self, lat_deg, lon_deg, alt_km):
        """(intensity nT, declination deg in [-180, 180], inclination deg)."""
        north, east, down = self.field_nt(lat_deg, lon_deg, alt_km)
        horizontal = math.hypot(north, east)
        intensity = math.sqrt(horizontal * horizontal + down * down)
        return (intensity, math.degrees(math.atan2(east, north)),
                math.degrees(math.atan2(down, horizontal)))


def node_latitude(lat_deg):
    if lat_deg >= 90:
        return 90.0 - POLE_OFFSET_DEG
    if lat_deg <= -90:
        return -90.0 + POLE_OFFSET_DEG
    return float(lat_deg)


def tables(model):
    intensity, declination, inclination = [], [], []
    for lat in LATITUDES:
        row_i, row_d, row_n = [], [], []
        for lon in LONGITUDES[:-1]:
            f, d, n = model.elements(node_latitude(lat), float(lon), 0.0)
            row_i.append(f * 1e-5)  # nT to gauss
            row_d.append(d)
            row_n.append(n)
        for row in (row_i, row_d, row_n):
            row.append(row[0])
        intensity.append(row_i)
        declination.append(row_d)
        inclination.append(row_n)
    return intensity, declination, inclination


def format_table(name, rows):
    out = [f"const float HK_Declination::{name}[HK_Declination::ROWS][HK_Declination::COLUMNS] = {{"]
    for lat, row in zip(LATITUDES, rows):
        values = ", ".join(f"{v:.9g}f" for v in row)
        out.append(f"    {{{values}}}, // {lat}")
    out.append("};")
    return "\n".join(out)


def write_source(path, coefficient_name, epoch, generated):
    intensity, declination, inclination = generated
    text = "\n".join([
        f"// Generated by tools/wmm_generate.py from {coefficient_name} at epoch {epoch:.3f}.",
        "// Do not edit: change the coefficient file or the build's epoch setting.",
        '#include "sensors/declination/HK_Declination.hpp"',
        "",
        format_table("intensity_table", intensity),
        "",
        format_table("declination_table", declination),
        "",
        format_table("inclination_table", inclination),
        "",
    ])
    with open(path, "w", encoding="ascii") as f:
        f.write(text)


def check(model_for_year, csv_path):
    """Compare against a reference file; return the number of mismatches."""
    # The reference is rounded to 0.01 degree and 0.1 nT; our evaluation is
    # exact to far better, so allow the rounding and a little more.
    angle_tol, nt_tol = 0.0051, 0.051
    bad = 0
    with open(csv_path, encoding="ascii") as f:
        header = f.readline().strip().split(",")
        for number, line in enumerate(f, start=2):
            if not line.strip():
                continue
            row = dict(zip(header, line.strip().split(",")))
            year = float(row["year"])
            lat, lon, alt = float(row["lat_deg"]), float(row["lon_deg"]), float(row["alt_km"])
            north, east, down = model_for_year(year).field_nt(lat, lon, alt)
            f_nt, d_deg, i_deg = model_for_year(year).elements(lat, lon, alt)
            checks = [
                ("north_nT", north, nt_tol), ("east_nT", east, nt_tol), ("down_nT", down, nt_tol),
                ("total_intensity_nT", f_nt, nt_tol), ("inclination_deg", i_deg, angle_tol),
            ]
            diff_d = (d_deg - float(row["declination_deg"]) + 180.0) % 360.0 - 180.0
            if abs(diff_d) > angle_tol:
                print(f"{csv_path}:{number}: declination {d_deg:.4f}, reference "
                      f"{row['declination_deg']}")
                bad += 1
            for key, value, tol in checks:
                if abs(value - float(row[key])) > tol:
                    print(f"{csv_path}:{number}: {key} {value:.3f}, reference {row[key]}")
                    bad += 1
    return bad


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("coefficients", help="WMM coefficient file (.COF)")
    parser.add_argument("--epoch", type=float, help="decimal year of the tables")
    parser.add_argument("--output", help="C++ source to write")
    parser.add_argument("--check", metavar="CSV", help="compare with a reference file")
    args = parser.parse_args(argv)
    try:
        coefficients = read_coefficients(args.coefficients)
    except CoefficientError as e:
        print(f"wmm_generate: {e}", file=sys.stderr)
        return 2
    file_epoch = coefficients[0]
    if args.check:
        bad = check(lambda year: Model(coefficients, year), args.check)
        print(f"wmm_generate: {args.check}: {bad} values outside the reference's rounding")
        return 1 if bad else 0
    if args.epoch is None or args.output is None:
        print("wmm_generate: --epoch and --output are needed to write tables", file=sys.stderr)
        return 2
    if not (math.isfinite(args.epoch) and file_epoch <= args.epoch <= file_epoch + VALID_YEARS):
        print(f"wmm_generate: epoch {args.epoch} outside the model's validity "
              f"{file_epoch:.1f}-{file_epoch + VALID_YEARS:.1f}", file=sys.stderr)
        return 2
    generated = tables(Model(coefficients, args.epoch))
    try:
        write_source(args.output, args.coefficients.rsplit("/", 1)[-1], args.epoch, generated)
    except OSError as e:
        print(f"wmm_generate: cannot write {args.output}: {e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
