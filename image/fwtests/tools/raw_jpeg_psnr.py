#!/usr/bin/env python3
"""Compares a JPEG with the Bayer raw it was coded from.

  raw_jpeg_psnr.py RAW WIDTH HEIGHT PPM

RAW holds HEIGHT rows of WIDTH little-endian 16-bit samples of 12
significant bits in the sensor's G R / B G order. Each 2 x 2 cell is one
RGB pixel (R, the mean of the two greens, B; a sample / 16 is 8 bits). PPM
is the JPEG as djpeg -pnm writes it (binary P6). The reference is taken to
the JPEG's size by nearest cell and both go to BT.601 luma.
Prints key=value lines: the JPEG's size, psnr_y and psnr_rgb (dB).
"""
import sys

import numpy as np


def read_ppm(path):
    data = open(path, "rb").read()
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at) + 1
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    at += 1
    if fields[0] != b"P6" or int(fields[3]) != 255:
        raise SystemExit("errors=not an 8-bit P6 picture")
    w, h = int(fields[1]), int(fields[2])
    return np.frombuffer(data[at:at + w * h * 3], np.uint8).reshape(h, w, 3).astype(np.float64)


def psnr(a, b):
    mse = float(((a - b) ** 2).mean())
    return 99.0 if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)


def luma(rgb):
    return 0.299 * rgb[..., 0] + 0.587 * rgb[..., 1] + 0.114 * rgb[..., 2]


def main():
    raw_path, w, h, ppm = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    raw = np.fromfile(raw_path, "<u2")
    if raw.size != w * h:
        print("errors=raw holds %d samples, not %d x %d" % (raw.size, w, h))
        return
    f = raw.reshape(h, w).astype(np.float64)[: h // 2 * 2, : w // 2 * 2] / 16.0
    cells = np.stack([f[0::2, 1::2], (f[0::2, 0::2] + f[1::2, 1::2]) / 2, f[1::2, 0::2]], axis=-1)
    pic = read_ppm(ppm)
    ph, pw = pic.shape[:2]
    rows = (np.arange(ph) * cells.shape[0]) // ph
    cols = (np.arange(pw) * cells.shape[1]) // pw
    ref = np.clip(cells[rows][:, cols], 0, 255)
    print("jpeg_w=%d" % pw)
    print("jpeg_h=%d" % ph)
    print("psnr_y=%.2f" % psnr(luma(ref), luma(pic)))
    print("psnr_rgb=%.2f" % psnr(ref, pic))


if __name__ == "__main__":
    main()
