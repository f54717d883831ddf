#!/usr/bin/env python3
"""Reads the files of one raw/YUV capture from the card.

  capture_read.py STEM WIDTH HEIGHT [yuv [PLANAR]]

STEM is the capture's path without extension. The raw file (STEM.raw) holds
HEIGHT rows of pitch = (WIDTH + 15) & 0xfff0 little-endian 16-bit samples
of 12 significant bits (with "yuv"; without it, rows of WIDTH samples). With
"yuv" the image-DSP dump (STEM.bin, 0x2000 bytes of 128-byte command
records), the black levels (STEM.blk, four 16-bit values) and the Y and UV
planes (STEM.y, STEM.uv: equal sizes, a whole number of rows of HEIGHT) are
read too; the UV plane holds U and V interleaved on every row (4:2:2).
PLANAR receives the Y and UV planes as planar 4:2:2 of pitch x HEIGHT.
Prints key=value lines; "errors=" lists what is wrong.
"""
import os
import sys

import numpy as np


def main():
    stem, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    yuv = len(sys.argv) > 4 and sys.argv[4] == "yuv"
    errors = []
    out = {}
    pitch = (w + 15) & 0xFFF0 if yuv else w
    raw = np.fromfile(stem + ".raw", "<u2")
    out["raw_bytes"] = os.path.getsize(stem + ".raw")
    if raw.size != pitch * h:
        errors.append("raw size %d words, not %d x %d" % (raw.size, pitch, h))
    else:
        frame = raw.reshape(h, pitch)[:, :w]
        out["raw_max"] = int(frame.max())
        out["over_12_bits"] = int((frame > 4095).sum())
        # Mean of each 2 x 2 site: top-left, top-right, bottom-left, bottom-right.
        # Per quarter of the frame (top-left, top-right, bottom-left,
        # bottom-right), the mean of each 2 x 2 site (top-left, top-right,
        # bottom-left, bottom-right) over the quarter's inner half.
        for q in range(4):
            y0, x0 = (q // 2) * (h // 2), (q % 2) * (w // 2)
            qh, qw = h // 2, w // 2
            part = frame[y0 + qh // 4:y0 + 3 * qh // 4, x0 + qw // 4:x0 + 3 * qw // 4]
            oy, ox = (y0 + qh // 4) % 2, (x0 + qw // 4) % 2
            sites = [part[(r + oy) % 2::2, (c + ox) % 2::2].mean() for r in (0, 1) for c in (0, 1)]
            out["sites_%d" % q] = ",".join("%d" % round(s) for s in sites)
    if yuv:
        dump = open(stem + ".bin", "rb").read()
        out["bin_bytes"] = len(dump)
        recs = {}
        for i in range(0, len(dump) - 127, 128):
            code = int.from_bytes(dump[i:i + 4], "little") & 0xFFFF
            if code != 0:
                recs.setdefault(code, dump[i:i + 128])
        out["bin_codes"] = ",".join("%04x" % c for c in sorted(recs))
        out["bin_2007"] = recs[0x2007].hex() if 0x2007 in recs else ""
        blk = open(stem + ".blk", "rb").read()
        out["blk_bytes"] = len(blk)
        if len(blk) == 8:
            out["blk"] = ",".join(str(int.from_bytes(blk[i:i + 2], "little", signed=True)) for i in range(0, 8, 2))
        ys, uvs = os.path.getsize(stem + ".y"), os.path.getsize(stem + ".uv")
        out["y_bytes"], out["uv_bytes"] = ys, uvs
        if ys != uvs or ys % h != 0:
            errors.append("y %d and uv %d bytes are not two planes of %d rows" % (ys, uvs, h))
        else:
            p = ys // h
            out["yuv_pitch"] = p
            if len(sys.argv) > 5:
                y = np.fromfile(stem + ".y", np.uint8)
                uv = np.fromfile(stem + ".uv", np.uint8).reshape(h, p)
                with open(sys.argv[5], "wb") as f:
                    f.write(y.tobytes())
                    f.write(np.ascontiguousarray(uv[:, 0::2]).tobytes())
                    f.write(np.ascontiguousarray(uv[:, 1::2]).tobytes())
    out["errors"] = ";".join(errors)
    for k, v in out.items():
        print("%s=%s" % (k, v))
    return 0


if __name__ == "__main__":
    sys.exit(main())
