#!/usr/bin/env python3
"""Writes a Y4M scene (8-bit 4:2:0) for the camera's --scene option.

  scene_y4m.py OUT WIDTH HEIGHT FRAMES KIND [ARG]

KIND is one of
  flat Y       every pixel luma Y, neutral chroma
  tiles C R    a C x R grid of grey blocks, block (c, r) luma 16 + 219 * (r * C + c) / (C * R - 1)
  black        every pixel luma 0, neutral chroma (the sensor's black level alone)
  radial K [Y] lens shading: luma Y (default 200) x (1 - K r^2), r the distance from
               the centre with r = 1 at the corners, neutral chroma
  patches [R G B]  an 18 % grey card (46 in every channel of the picture's BT.601
               colours) over the top three quarters, and along the bottom quarter eight
               patches: white, black, red, green, blue, cyan, magenta, yellow; each
               channel times the cast R G B (default 1 1 1), at most 255
  noise B      fine detail that codes big: luma and chroma random (the same
               every frame, seed 1) in blocks of B x B pixels
  bars         a smooth moving gradient with the frame index as the camera's
               bar code: 16 squares of side WIDTH / 32 along the top edge
               from the left, most significant bit first, luma 235 for a 1
               and 16 for a 0
"""
import sys

import numpy as np


GREY_CARD = (46, 46, 46)
PATCHES = [(230, 230, 230), (12, 12, 12), (160, 40, 40), (40, 140, 40), (40, 40, 160), (40, 140, 160),
           (160, 40, 140), (170, 160, 40)]


def patches(args, w, h):
    cast = [float(a) for a in args] if args else [1.0, 1.0, 1.0]
    if len(cast) != 3:
        raise SystemExit("patches takes no cast or three factors R G B")
    rgb = np.empty((h, w, 3), np.float64)
    rgb[:, :] = GREY_CARD
    top = h * 3 // 4
    for i, p in enumerate(PATCHES):
        rgb[top:, i * w // 8:(i + 1) * w // 8] = p
    rgb = np.minimum(rgb * np.array(cast)[None, None, :], 255.0)
    # Full-range BT.601, as the board takes a scene's colours back.
    r, g, b = rgb[:, :, 0], rgb[:, :, 1], rgb[:, :, 2]
    y = 0.299 * r + 0.587 * g + 0.114 * b
    u = 128 + 0.564 * (b - y)
    v = 128 + 0.713 * (r - y)
    sub = lambda a: a.reshape(h // 2, 2, w // 2, 2).mean(axis=(1, 3))
    return (np.rint(y).clip(0, 255).astype(np.uint8), np.rint(sub(u)).clip(0, 255).astype(np.uint8),
            np.rint(sub(v)).clip(0, 255).astype(np.uint8))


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
    elif kind == "patches":
        return patches(args, w, h)
    elif kind == "noise":
        b = int(args[0])
        rng = np.random.default_rng(1)
        blocks = lambda bw, bh, s: np.kron(rng.integers(0, 256, ((bh + s - 1) // s, (bw + s - 1) // s)),
                                          np.ones((s, s)))[:bh, :bw].astype(np.uint8)
        y = blocks(w, h, b)
        return y, blocks(w // 2, h // 2, max(b // 2, 1)), blocks(w // 2, h // 2, max(b // 2, 1))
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
