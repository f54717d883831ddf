#!/usr/bin/env python3
"""Compares decoded pictures with the scene frames they show.

  scene_psnr.py DECODED REFERENCE WIDTH HEIGHT [barcode]

Both files are raw 8-bit 4:2:0 frames of WIDTH x HEIGHT. With "barcode" each
decoded frame is matched with the reference frame its bar code names (modulo
the reference's length), else with reference frame 0. Prints one line per
decoded frame: the bar code (or -1) and the PSNR in dB over all three planes.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "dsp", "tests", "tools"))
import barcodes  # noqa: E402


def main():
    dec_path, ref_path, w, h = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    by_code = len(sys.argv) > 5 and sys.argv[5] == "barcode"
    size = w * h * 3 // 2
    dec = np.fromfile(dec_path, np.uint8)
    ref = np.fromfile(ref_path, np.uint8)
    nd, nr = len(dec) // size, len(ref) // size
    if nd == 0 or nr == 0:
        print("no frames")
        return 1
    raw = dec.tobytes()
    for f in range(nd):
        c = barcodes.code(raw, f * size, w) if by_code else -1
        r = (c % nr) if by_code else 0
        a = dec[f * size:(f + 1) * size].astype(np.float64)
        b = ref[r * size:(r + 1) * size].astype(np.float64)
        mse = float(np.mean((a - b) ** 2))
        psnr = 99.0 if mse == 0 else 10 * np.log10(255.0 * 255.0 / mse)
        print("%d %.2f" % (c, psnr))
    return 0


if __name__ == "__main__":
    sys.exit(main())
