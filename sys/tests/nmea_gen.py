#!/usr/bin/python3
"""RMC sentences made with Debian's python3-nmea2 (checksums by the library)
and python's parse of them, one per line, tab-separated:

    sentence  latitude  longitude  speed_kmh  track  hh mm ss dd mo yyyy

Fixes come from a seeded generator; both hemispheres of each axis occur.
Also: "default CHECK" prints whether the firmware's default sentence passes
the library's checksum check."""
import random
import sys

import pynmea2


def ddmm(value, width):
    a = abs(value)
    d = int(a)
    m = (a - d) * 60
    return "%0*d%07.4f" % (width, d, m)


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "default":
        pynmea2.parse(sys.argv[2], check=True)
        print("ok")
        return
    rnd = random.Random(int(sys.argv[1]) if len(sys.argv) > 1 else 1)
    fixes = [(24.5, 121.25, "N", "E"), (-33.8688, 151.2093, "S", "E"), (40.7128, -74.006, "N", "W"),
             (-22.9068, -43.1729, "S", "W")]
    for _ in range(8):
        lat = rnd.uniform(-89, 89)
        lon = rnd.uniform(-179, 179)
        fixes.append((lat, lon, "N" if lat >= 0 else "S", "E" if lon >= 0 else "W"))
    for lat, lon, ns, ew in fixes:
        h, mi, s = rnd.randrange(24), rnd.randrange(60), rnd.randrange(60)
        d, mo, y = rnd.randrange(1, 29), rnd.randrange(1, 13), rnd.randrange(0, 40)
        knots = round(rnd.uniform(1, 120), 1)
        track = round(rnd.uniform(0, 359.9), 1)
        msg = pynmea2.RMC("GP", "RMC", ("%02d%02d%02d.000" % (h, mi, s), "A", ddmm(lat, 2), ns, ddmm(lon, 3), ew,
                                        "%.1f" % knots, "%.1f" % track, "%02d%02d%02d" % (d, mo, y), "", ""))
        text = str(msg)
        p = pynmea2.parse(text, check=True)
        print("\t".join([text, repr(p.latitude), repr(p.longitude), repr(float(p.spd_over_grnd) * 1.852),
                         repr(float(p.true_course)),
                         "%d %d %d %d %d %d" % (p.timestamp.hour, p.timestamp.minute, p.timestamp.second,
                                                p.datestamp.day, p.datestamp.month, p.datestamp.year + 0)]))


main()
