#!/usr/bin/env python3
"""Reads the 16-square bar code (side width/32, MSB first, bright = 1) from
the top edge of each frame of a raw 8-bit luma file and prints the numbers."""
import sys


def main():
    path, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    data = open(path, "rb").read()
    s = w // 32
    frames = len(data) // (w * h)
    out = []
    for f in range(frames):
        base = f * w * h
        v = 0
        for i in range(16):
            y = s // 2
            x = i * s + s // 2
            v = v * 2 + (1 if data[base + y * w + x] > 128 else 0)
        out.append(v)
    print(" ".join(str(v) for v in out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
