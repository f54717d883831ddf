#!/usr/bin/env python3
"""Reads the 16-square bar code (side width/32, MSB first, bright = 1) from
the top edge of each frame of a raw 8-bit luma file and prints the numbers."""
import sys


def code(data, base, w):
    """The bar code of the luma plane at data[base:] of width w."""
    s = w // 32
    v = 0
    for i in range(16):
        v = v * 2 + (1 if data[base + (s // 2) * w + i * s + s // 2] > 128 else 0)
    return v


def main():
    path, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    data = open(path, "rb").read()
    frames = len(data) // (w * h)
    out = [code(data, f * w * h, w) for f in range(frames)]
    print(" ".join(str(v) for v in out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
