#!/usr/bin/env python3
"""The start and goodbye logos of the ROM file system: each picture is drawn
here as a binary PPM and coded to a baseline JPEG by cjpeg.

    logo_rom.py OUTDIR   writes OUTDIR/logo.jpg and OUTDIR/goodbye_logo.jpg
"""
import os
import subprocess
import sys
import tempfile

WIDTH, HEIGHT = 320, 240

# 5 x 7 capitals, one string of five bits per row.
GLYPHS = {
    "L": ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
    "U": ["10001", "10001", "10001", "10001", "10001", "10001", "01110"],
    "M": ["10001", "11011", "10101", "10101", "10001", "10001", "10001"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "G": ["01110", "10001", "10000", "10111", "10001", "10001", "01111"],
    "D": ["11110", "10001", "10001", "10001", "10001", "10001", "11110"],
    "B": ["11110", "10001", "10001", "11110", "10001", "10001", "11110"],
    "Y": ["10001", "10001", "01010", "00100", "00100", "00100", "00100"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    " ": ["00000"] * 7,
}


def draw(text, top, bottom, ink):
    """A vertical gradient from top to bottom colour with the text centred."""
    px = bytearray()
    for y in range(HEIGHT):
        t = y / (HEIGHT - 1)
        row = bytes(int(a + (b - a) * t) for a, b in zip(top, bottom))
        px += row * WIDTH
    scale = 6
    text_w = len(text) * 6 * scale - scale
    x0 = (WIDTH - text_w) // 2
    y0 = (HEIGHT - 7 * scale) // 2
    for i, ch in enumerate(text):
        for gy, bits in enumerate(GLYPHS[ch]):
            for gx, bit in enumerate(bits):
                if bit != "1":
                    continue
                for dy in range(scale):
                    for dx in range(scale):
                        x = x0 + (i * 6 + gx) * scale + dx
                        y = y0 + gy * scale + dy
                        o = (y * WIDTH + x) * 3
                        px[o:o + 3] = bytes(ink)
    return b"P6\n%d %d\n255\n" % (WIDTH, HEIGHT) + bytes(px)


def code(ppm, out):
    with tempfile.NamedTemporaryFile(suffix=".ppm", delete=False) as f:
        f.write(ppm)
        src = f.name
    try:
        subprocess.run(["cjpeg", "-quality", "90", "-baseline", "-outfile", out, src], check=True)
    finally:
        os.unlink(src)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    code(draw("LUMORA", (10, 20, 70), (0, 110, 160), (255, 255, 255)), os.path.join(out, "logo.jpg"))
    code(draw("GOODBYE", (60, 20, 10), (10, 10, 10), (255, 200, 80)), os.path.join(out, "goodbye_logo.jpg"))


if __name__ == "__main__":
    main()
