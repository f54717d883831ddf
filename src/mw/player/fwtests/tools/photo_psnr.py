#!/usr/bin/env python3
"""Luma PSNR of a video output snapshot against a reference picture placed
as the photo player places a still: fitted inside the output's window
(width rounded down to 16, height to 8) keeping its aspect, the window
rounded down to 16 x 8, centred over black; zoom in percent about the
picture's centre.

usage: photo_psnr.py SNAP.png REF.(ppm|jpg|png) [ZOOM]
prints: "psnr X window W H X Y"
"""
import sys

import numpy as np
from PIL import Image


def luma_of_rgb(rgb):
    r, g, b = (rgb[..., i].astype(np.float64) for i in range(3))
    return r, g, b


def video_luma(rgb):
    # The output shows Y as it lies in DSP memory; the snapshot converted it
    # with BT.601 video range, which this undoes.
    r, g, b = luma_of_rgb(rgb)
    return 16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255


def jpeg_luma(rgb):
    r, g, b = luma_of_rgb(rgb)
    return 0.299 * r + 0.587 * g + 0.114 * b


def main():
    snap = np.asarray(Image.open(sys.argv[1]).convert("RGB"))
    ref = np.asarray(Image.open(sys.argv[2]).convert("RGB"))
    zoom = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    H, W = snap.shape[:2]
    ph, pw = ref.shape[:2]
    ww, wh = W & ~15, H & ~7
    # Fit keeping the aspect.
    if ph * ww < wh * pw:
        rw, rh = ww, ww * ph // pw
    else:
        rw, rh = wh * pw // ph, wh
    sx = rw * zoom / 100.0 / pw
    sy = rh * zoom / 100.0 / ph
    winw = min(int(pw * sx), ww) & ~15
    winh = min(int(ph * sy), wh) & ~7
    ox, oy = (W - winw) // 2, (H - winh) // 2
    src = jpeg_luma(ref)
    cx, cy = (pw // 2) & ~1, ph // 2
    xs = np.clip((cx + (np.arange(winw) - winw // 2) / sx).astype(np.int64), 0, pw - 1)
    ys = np.clip((cy + (np.arange(winh) - winh // 2) / sy).astype(np.int64), 0, ph - 1)
    want = np.full((H, W), 16.0)
    want[oy:oy + winh, ox:ox + winw] = src[np.ix_(ys, xs)]
    got = video_luma(snap)
    mse = float(np.mean((got - want) ** 2))
    psnr = 99.0 if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)
    print("psnr %.1f window %d %d %d %d" % (psnr, winw, winh, ox, oy))


if __name__ == "__main__":
    main()
