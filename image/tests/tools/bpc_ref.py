#!/usr/bin/env python3
"""Reference of the bad pixel map formats and the block detection.

pack MASK BITS OUT           run-length packs the first BITS bits of MASK;
                             prints the bad pixel count
unpack PACKED OUT            unpacks; prints the count and the bytes made
pages PAGE0 ROW_BYTES ROWS OUT
                             writes pages 1..7 one after another
detect RAW W H RAW_PITCH MASK MASK_PITCH RULE UPPER LOWER BW BH DIST OUT
                             marks the frame's bad pixels into MASK's copy;
                             prints the new and the total count

Mask bits go least significant first, rows one after another. A packed
byte v < 255 is v clear bits and a set bit, 255 is 255 clear bits, the last
byte is the clear bits after the last set bit. Detection: blocks of BW x BH
(0 = 160), the last of a row or column reaching the edge; per Bayer channel
(x % 2 + 2 (y % 2)) the mean of row sums over half the block width, over
half the block height; rule 0 high m + m U / 1000 (with DIST: |v - m| >=
U (4095 - m) / 1000), rule 1 low m - m L / 1000, rule 2 both; a bad pixel
marks itself and the pixel two rows above; the total counts pixels whose
mark or the mark two rows above is set when they are examined.
"""
import sys

import numpy as np


def bits_of(data, n):
    return np.unpackbits(np.frombuffer(data, dtype=np.uint8), bitorder="little")[:n]


def runs(clear):
    """A run of clear bits: full runs of 255, then the rest."""
    return [255] * (clear // 255) + [clear % 255]


def pack(mask, n):
    bits = bits_of(mask, n)
    out, start = [], 0
    for at in np.flatnonzero(bits):
        out += runs(int(at) - start)  # the rest is the set bit's byte
        start = int(at) + 1
    out += runs(n - start)
    return bytes(out), int(bits.sum())


def unpack(packed):
    bits, count = np.zeros(len(packed) * 256, dtype=np.uint8), 0
    at = 0
    for i, v in enumerate(packed):
        at += v
        if v != 255 and i != len(packed) - 1:
            bits[at] = 1
            at += 1
            count += 1
    whole = at // 8 * 8
    return np.packbits(bits[:whole], bitorder="little").tobytes(), count


def pages(page0, row_bytes, rows):
    src = np.frombuffer(page0, dtype=np.uint8)[: row_bytes * rows].astype(np.uint16)
    out = b""
    for k in range(1, 8):
        prev = np.concatenate(([0], src[:-1]))
        out += (((src << k) + (prev >> (8 - k))) & 0xFF).astype(np.uint8).tobytes()
    return out


def detect(raw, w, h, rp, mask, mp, rule, up, lo, bw, bh, dist):
    img = (np.frombuffer(raw, dtype="<u2").reshape(-1, rp)[:h, :w] & 0xFFF).astype(np.int64)
    m = np.unpackbits(np.frombuffer(mask, dtype=np.uint8).reshape(-1, mp)[:h], axis=1,
                      bitorder="little")[:, :w].astype(bool)
    bw = bw or 160
    bh = bh or 160
    nx, ny = max(w // bw, 1), max(h // bh, 1)
    bad = np.zeros((h, w), dtype=bool)
    for by in range(ny):
        for bx in range(nx):
            x0, y0 = bx * bw, by * bh
            x1 = w if bx == nx - 1 else x0 + bw
            y1 = h if by == ny - 1 else y0 + bh
            hw, hh = max((x1 - x0) // 2, 1), max((y1 - y0) // 2, 1)
            blk = img[y0:y1, x0:x1]
            for cy in range(2):
                for cx in range(2):
                    sub = blk[(cy - y0) % 2::2, (cx - x0) % 2::2]
                    mean = int((sub.sum(axis=1) // hw).sum() // hh)
                    ys, xs = slice((cy - y0) % 2, None, 2), slice((cx - x0) % 2, None, 2)
                    v = blk[ys, xs]
                    if rule == 0 and dist:
                        lim = up * (4095 - mean) // 1000
                        b = np.abs(v - mean) >= lim
                    else:
                        low = 0 if rule == 0 else mean - min(mean * lo // 1000, mean)
                        high = 4095 if rule == 1 else mean + mean * up // 1000
                        b = (v > high) | (v < low)
                    bad[y0:y1, x0:x1][ys, xs] = b
    # When a pixel is examined its own mark holds what it had and its own
    # decision; the mark two rows above also the decision just made.
    above = np.zeros_like(m)
    above[2:] = m[:-2] | bad[:-2]
    total = int((m | bad | above | np.vstack((np.zeros((2, w), bool), bad[2:]))).sum())
    final = m | bad
    final[:-2] |= bad[2:]
    out = np.frombuffer(mask, dtype=np.uint8).reshape(-1, mp).copy()
    packed = np.packbits(final, axis=1, bitorder="little")
    out[:h, : packed.shape[1]] = packed
    return out.tobytes(), int(bad.sum()), total


def main(a):
    rd = lambda p: open(p, "rb").read()
    if a[0] == "pack":
        data, count = pack(rd(a[1]), int(a[2]))
        open(a[3], "wb").write(data)
        print(count)
    elif a[0] == "unpack":
        data, count = unpack(rd(a[1]))
        open(a[2], "wb").write(data)
        print(count, len(data))
    elif a[0] == "pages":
        open(a[4], "wb").write(pages(rd(a[1]), int(a[2]), int(a[3])))
    elif a[0] == "detect":
        w, h, rp = int(a[2]), int(a[3]), int(a[4])
        mp, rule, up, lo, bw, bh, dist = (int(x) for x in a[6:13])
        out, new, total = detect(rd(a[1]), w, h, rp, rd(a[5]), mp, rule, up, lo, bw, bh, dist)
        open(a[13], "wb").write(out)
        print(new, total)
    else:
        sys.exit("unknown command")


if __name__ == "__main__":
    main(sys.argv[1:])
