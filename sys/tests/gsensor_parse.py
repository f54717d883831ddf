#!/usr/bin/env python3
"""Parses a motion data log "ffmdl.dat": a 16-byte header of four zero words,
then 8-byte records {u32 milliseconds, u32 sample word}, little-endian.
Prints "header a b c d", then one line per record: "ms tag x y z"."""
import struct
import sys

data = open(sys.argv[1], "rb").read()
if len(data) < 16 or (len(data) - 16) % 8:
    sys.exit("bad size %d" % len(data))
print("header", *struct.unpack_from("<4I", data, 0))
for off in range(16, len(data), 8):
    ms, word = struct.unpack_from("<II", data, off)
    print(ms, word >> 24, (word >> 16) & 0xff, (word >> 8) & 0xff, word & 0xff)
