#!/usr/bin/env python3
"""The DSP image commands the image wrappers must send, from the rules of the
wrappers (ranges, encodings, statistics enables) and the commands' wire
layouts. Prints the expected record as hex bytes, or "refused".

  img_dsp_ref.py rgb2yuv V0 .. V11
      nine matrix values, then the y, u and v offsets (signed): the
      "RGB to YUV setup" record (0x2007, 28 bytes).
  img_dsp_ref.py statsetup AE AF HIST AE_SET_UP AF_SET_UP
      the enables asked for and the set-up marks, with the start tiles:
      the "AAA statistics setup" record (0x2004, 64 bytes) with the two
      FIFO words (+0x08, +0x0c) left zero.
"""
import struct
import sys


def rgb2yuv(vals):
    m, (y, u, v) = vals[:9], vals[9:12]
    if any(not -4096 < x < 4096 for x in m):
        return None
    if not -1024 < y < 1024 or not -256 < u < 256 or not -256 < v < 256:
        return None
    words = [x + 8192 if x < 0 else x for x in m]
    words += [y + 2048 if y < 0 else y, u + 512 if u < 0 else u, v + 512 if v < 0 else v]
    return struct.pack("<I12H", 0x2007, *words)


# Start values: AE/AWB 12 x 8 tiles of 64 x 64 at 0, 0, limits 100 and
# 16300, shifts 6, 6, 0; AF 8 x 5 tiles of 90 x 96 at 0, 0, active 90 x 96,
# focus value shift 7, y shift 12, strength 1.
AE = (12, 8, 0, 0, 64, 64)
AF = (8, 5, 0, 0, 90, 96, 90, 96, 7, 12, 1)


def statsetup(ae, af, hist, ae_set_up, af_set_up):
    ae = 1 if ae and ae_set_up else 0
    af = 1 if af and af_set_up else 0
    hist = 1 if hist else 0
    rec = bytearray(64)
    struct.pack_into("<I", rec, 0, 0x2004)
    rec[4], rec[5], rec[6] = ae, hist, af  # AE/AWB, histogram, AF on the wire
    struct.pack_into("<6H", rec, 0x10, *AE)
    struct.pack_into("<II", rec, 0x1c, 100, 16300)
    struct.pack_into("<3H", rec, 0x24, 6, 6, 0)
    struct.pack_into("<11H", rec, 0x2a, *AF)
    return bytes(rec)


def main(argv):
    if len(argv) >= 2 and argv[1] == "rgb2yuv" and len(argv) == 14:
        rec = rgb2yuv([int(a, 0) for a in argv[2:]])
    elif len(argv) == 7 and argv[1] == "statsetup":
        rec = statsetup(*[int(a, 0) for a in argv[2:]])
    else:
        sys.stderr.write(__doc__)
        return 2
    print("refused" if rec is None else rec.hex())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
