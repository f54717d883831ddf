#!/usr/bin/env python3
"""Reads what a demuxer fed into the video decoder's ring.

The ring holds an H.264 Annex B stream in which each GOP starts with the
demuxers' private 22-byte header unit (nal_unit_type 26): start code,
0x7a 0x01 0x01, then 120 bits: first flag, second flag, scale (16 + 16
bits), rate (16 + 16), the time stamp (16 + 16), each half followed by a
marker bit, N (8 bits), M (4 bits), four zero bits.

Usage: fed_read.py FED OUT
Writes the stream without the GOP header units to OUT (plain Annex B that
ffmpeg decodes) and prints one line per header:
  gop <first> <second> <scale> <rate> <time> <N> <M> <picture index>
then 'pictures <n>' (slices of type 1 or 5 that start a picture) and
'eos <n>' (end-of-sequence units).
"""
import sys


def units(data):
    """(start, end) of each unit, start at its 4-byte start code."""
    starts = []
    i = 0
    while True:
        i = data.find(b"\x00\x00\x00\x01", i)
        if i < 0:
            break
        starts.append(i)
        i += 4
    for k, s in enumerate(starts):
        yield s, starts[k + 1] if k + 1 < len(starts) else len(data)


def bits(payload):
    v = int.from_bytes(payload, "big")
    n = len(payload) * 8
    pos = 0

    def take(width):
        nonlocal pos
        pos += width
        return (v >> (n - pos)) & ((1 << width) - 1)

    return take


def gop_header(unit):
    if len(unit) < 22 or unit[4] != 0x7A or unit[5] != 1 or unit[6] != 1:
        raise ValueError("GOP header unit of %d bytes is malformed" % len(unit))
    take = bits(unit[7:22])
    first, second = take(1), take(1)
    words = []
    for _ in range(3):
        hi = take(16)
        if take(1) != 1:
            raise ValueError("marker bit missing")
        lo = take(16)
        if take(1) != 1:
            raise ValueError("marker bit missing")
        words.append(hi << 16 | lo)
    n, m, pad = take(8), take(4), take(4)
    if pad != 0:
        raise ValueError("padding bits not zero")
    return first, second, words[0], words[1], words[2], n, m


def main():
    data = open(sys.argv[1], "rb").read()
    out = bytearray()
    pictures = eos = 0
    for s, e in units(data):
        unit = data[s:e]
        kind = unit[4] & 0x1F if len(unit) > 4 else -1
        if kind == 26:
            if e - s != 22:
                raise SystemExit("GOP header unit of %d bytes at %d" % (e - s, s))
            f, sec, scale, rate, time, n, m = gop_header(unit)
            print("gop %d %d %d %d %d %d %d %d" % (f, sec, scale, rate, time, n, m, pictures))
            continue
        if kind in (1, 5) and len(unit) > 5 and unit[5] & 0x80:  # first_mb_in_slice 0
            pictures += 1
        if kind == 10:
            eos += 1
        out += unit
    open(sys.argv[2], "wb").write(out)
    print("pictures %d" % pictures)
    print("eos %d" % eos)


if __name__ == "__main__":
    main()
