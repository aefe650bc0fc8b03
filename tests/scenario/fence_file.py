#!/usr/bin/env python3
"""Fence files from metre offsets: the scenario tests' own writer.

  fence_file.py HOME_LAT HOME_LNG OUT ITEM...

Each ITEM is KIND:ARGS with offsets in metres north and east of home:
  return:N,E              the return point
  inclusion:N,E;N,E;...   an inclusion polygon (one item per vertex)
  exclusion:N,E;N,E;...   an exclusion polygon
  incircle:N,E,R          an inclusion circle of radius R m
  excircle:N,E,R          an exclusion circle

The file is the plain waypoint text ("QGC WPL 110", twelve tab-separated
fields a line) with the fence commands 5000-5004, as
`tools/hk_mavlink.py mission upload --type fence FILE` uploads it. The
positions come from this module's own flat-earth geometry (a sphere of
6378137 m), so a test's expected distances do not depend on the
firmware's conversions.
"""

import math
import sys

TEXT_HEADER = "QGC WPL 110"
EARTH_RADIUS_M = 6378137.0
RETURN_POINT, VERTEX_INCLUSION, VERTEX_EXCLUSION = 5000, 5001, 5002
CIRCLE_INCLUSION, CIRCLE_EXCLUSION = 5003, 5004


def offset_e7(home_lat_e7, home_lng_e7, north_m, east_m):
    """(lat, lng) in 1e-7 degree of a point north_m, east_m from home."""
    deg_per_m = 180.0 / (math.pi * EARTH_RADIUS_M)
    lat = home_lat_e7 + round(north_m * deg_per_m * 1e7)
    coslat = math.cos(math.radians(home_lat_e7 * 1e-7))
    lng = home_lng_e7 + round(east_m * deg_per_m / coslat * 1e7)
    return lat, lng


def fmt_p1(value):
    """param1 as the text carries it: whole numbers without a fraction."""
    return str(int(value)) if float(value).is_integer() else repr(float(value))


class FenceFile:
    """Items in order; text() gives the file."""

    def __init__(self, home_lat_e7, home_lng_e7):
        self.home = (home_lat_e7, home_lng_e7)
        self.items = []  # (command, p1, lat, lng)

    def _add(self, command, p1, north_m, east_m):
        lat, lng = offset_e7(self.home[0], self.home[1], north_m, east_m)
        self.items.append((command, p1, lat, lng))
        return self

    def return_point(self, north_m, east_m):
        return self._add(RETURN_POINT, 0, north_m, east_m)

    def polygon(self, vertices, inclusion=True):
        cmd = VERTEX_INCLUSION if inclusion else VERTEX_EXCLUSION
        for n, e in vertices:
            self._add(cmd, len(vertices), n, e)
        return self

    def circle(self, north_m, east_m, radius_m, inclusion=True):
        cmd = CIRCLE_INCLUSION if inclusion else CIRCLE_EXCLUSION
        return self._add(cmd, radius_m, north_m, east_m)

    def text(self):
        lines = [TEXT_HEADER]
        for i, (cmd, p1, lat, lng) in enumerate(self.items):
            lines.append("\t".join([str(i), "0", "0", str(cmd), fmt_p1(p1), "0", "0", "0",
                                    f"{lat / 1e7:.7f}", f"{lng / 1e7:.7f}", "0", "1"]))
        return "\n".join(lines) + "\n"

    def write(self, path):
        with open(path, "w") as f:
            f.write(self.text())


def _pairs(text):
    return [tuple(float(v) for v in p.split(",")) for p in text.split(";")]


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    f = FenceFile(int(argv[1]), int(argv[2]))
    for spec in argv[4:]:
        kind, _, args = spec.partition(":")
        if kind == "return":
            f.return_point(*_pairs(args)[0])
        elif kind in ("inclusion", "exclusion"):
            f.polygon(_pairs(args), inclusion=kind == "inclusion")
        elif kind in ("incircle", "excircle"):
            n, e, r = _pairs(args)[0]
            f.circle(n, e, r, inclusion=kind == "incircle")
        else:
            print(f"fence_file.py: unknown item {spec!r}", file=sys.stderr)
            return 2
    f.write(argv[3])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
