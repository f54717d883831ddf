#!/usr/bin/env python3
"""Pictures of the still tests: PPMs drawn here, JPEG-coded by cjpeg.

jpeg_fixture.py DIR NAME:WIDTHxHEIGHT[:CJPEG ARGS...] ...
writes DIR/NAME.ppm and DIR/NAME.jpg for each spec (cjpeg arguments are
separated by commas, e.g. main:1920x1080:-quality,90).
"""
import os
import subprocess
import sys


def ppm(width, height, seed):
    rows = []
    for y in range(height):
        g = (y * 255 // max(height - 1, 1)) & 0xff
        row = bytearray(width * 3)
        for x in range(width):
            r = (x * 255 // max(width - 1, 1)) & 0xff
            b = ((x // 16 + y // 16 + seed) % 2) * 200 + ((x * y + seed) & 0x1f)
            row[3 * x] = r
            row[3 * x + 1] = g
            row[3 * x + 2] = b & 0xff
        rows.append(bytes(row))
    return b"P6\n%d %d\n255\n" % (width, height) + b"".join(rows)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for seed, spec in enumerate(sys.argv[2:]):
        parts = spec.split(":")
        name, size = parts[0], parts[1]
        args = parts[2].split(",") if len(parts) > 2 and parts[2] else []
        w, h = (int(v) for v in size.split("x"))
        src = os.path.join(out, name + ".ppm")
        with open(src, "wb") as f:
            f.write(ppm(w, h, seed))
        with open(os.path.join(out, name + ".jpg"), "wb") as f:
            subprocess.run(["cjpeg"] + args + [src], stdout=f, check=True)


if __name__ == "__main__":
    main()
