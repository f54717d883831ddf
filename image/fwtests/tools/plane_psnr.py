#!/usr/bin/env python3
"""PSNR of each plane of a picture against the scene frame it shows.

  plane_psnr.py DECODED REFERENCE WIDTH HEIGHT

Both files are raw 8-bit 4:2:0 frames of WIDTH x HEIGHT (the first frame of
each is compared). Prints psnr_y=, psnr_u= and psnr_v= in dB, 99 for equal
planes.
"""
import sys

import numpy as np


def psnr(a, b):
    mse = float(np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2))
    return 99.0 if mse == 0 else 10 * np.log10(255.0 * 255.0 / mse)


def main():
    dec_path, ref_path, w, h = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    ys, cs = w * h, (w // 2) * (h // 2)
    dec = np.fromfile(dec_path, np.uint8)
    ref = np.fromfile(ref_path, np.uint8)
    if len(dec) < ys + 2 * cs or len(ref) < ys + 2 * cs:
        print("error=short")
        return 1
    for name, at, n in (("y", 0, ys), ("u", ys, cs), ("v", ys + cs, cs)):
        print("psnr_%s=%.2f" % (name, psnr(dec[at:at + n], ref[at:at + n])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
