#!/usr/bin/env python3
"""Writes a Y4M scene (8-bit 4:2:0) for the camera's --scene option.

  scene_y4m.py OUT WIDTH HEIGHT FRAMES KIND [ARG]

KIND is one of
  flat Y       every pixel luma Y, neutral chroma
  tiles C R    a C x R grid of grey blocks, block (c, r) luma 16 + 219 * (r * C + c) / (C * R - 1)
  black        every pixel luma 0, neutral chroma (the sensor's black level alone)
  radial K [Y] lens shading: luma Y (default 200) x (1 - K r^2), r the distance from
               the centre with r = 1 at the corners, neutral chroma
  bars         a smooth moving gradient with the frame index as the camera's
               bar code: 16 squares of side WIDTH / 32 along the top edge
               from the left, most significant bit first, luma 235 for a 1
               and 16 for a 0
"""
import sys

import numpy as np


def frame_planes(kind, args, w, h, n):
    if kind == "flat":
        y = np.full((h, w), int(args[0]), np.uint8)
    elif kind == "black":
        y = np.zeros((h, w), np.uint8)
    elif kind == "radial":
        k = float(args[0])
        base = float(args[1]) if len(args) > 1 else 200.0
        cx, cy = (w - 1) / 2.0, (h - 1) / 2.0
        xs = (np.arange(w)[None, :] - cx) ** 2
        ys = (np.arange(h)[:, None] - cy) ** 2
        r2 = (xs + ys) / max(cx * cx + cy * cy, 1e-9)
        y = np.rint(base * (1.0 - k * r2)).clip(0, 255).astype(np.uint8)
    elif kind == "tiles":
        c, r = int(args[0]), int(args[1])
        cols = np.minimum(np.arange(w) * c // w, c - 1)
        rows = np.minimum(np.arange(h) * r // h, r - 1)
        idx = rows[:, None] * c + cols[None, :]
        y = (16 + 219 * idx // max(c * r - 1, 1)).astype(np.uint8)
    elif kind == "bars":
        xs = np.arange(w)[None, :]
        ys = np.arange(h)[:, None]
        y = (60 + 60 * np.sin((xs + 3 * n) / 97.0) + 50 * np.cos((ys - 2 * n) / 71.0)).clip(16, 235)
        y = y.astype(np.uint8)
        s = w // 32
        for i in range(16):
            y[0:s, i * s:(i + 1) * s] = 235 if (n >> (15 - i)) & 1 else 16
    else:
        raise SystemExit("unknown kind " + kind)
    u = np.full((h // 2, w // 2), 128, np.uint8)
    v = np.full((h // 2, w // 2), 128, np.uint8)
    if kind == "bars":
        xs = np.arange(w // 2)[None, :]
        ys = np.arange(h // 2)[:, None]
        u[:, :] = (128 + 30 * np.sin((xs + n) / 53.0) + 0 * ys).astype(np.uint8)
        v[:, :] = (128 + 30 * np.cos((ys + n) / 41.0) + 0 * xs).astype(np.uint8)
        s = w // 32
        u[0:s // 2 + 1, 0:8 * s] = 128
        v[0:s // 2 + 1, 0:8 * s] = 128
    return y, u, v


def main():
    if len(sys.argv) < 6:
        sys.stderr.write(__doc__)
        return 2
    out, w, h, frames, kind = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    with open(out, "wb") as f:
        f.write(b"YUV4MPEG2 W%d H%d F30:1 Ip A1:1 C420jpeg\n" % (w, h))
        for n in range(frames):
            f.write(b"FRAME\n")
            for p in frame_planes(kind, sys.argv[6:], w, h, n):
                f.write(p.tobytes())
    return 0


if __name__ == "__main__":
    sys.exit(main())
