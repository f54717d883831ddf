#!/usr/bin/env python3
"""Makes a spoilt copy of a flashing image, written from the Parts' formats:
the layout header (seven {begin, end} pairs), 256-byte partition headers on
2 KB boundaries, the layout header last on a 256-byte boundary, and the
programmer's identity (offset of the layout at 0x40; kind, build-id, length,
CRC-32 of the whole file but this 32-byte record at 0x44).

usage: flash_cases.py CASE IN OUT
CASE: magic (bld), version (bld), date (pri), crc (rom), bst2049, extent (dsp),
pba (a well-formed PBA image,
which has no room on the flash), otherbuild (the main firmware's own identity names another build: kind at
0x40 of its image, then the 20-byte build-id), layoutword (a well-stamped image whose
layout word points past its end)"""
import struct
import sys
import zlib

case, src, dst = sys.argv[1:4]
data = bytearray(open(src, "rb").read())
layout_off = struct.unpack_from("<I", data, 0x40)[0]
words = list(struct.unpack_from("<102I", data, layout_off))
names = ["bst", "bld", "pba", "pri", "rmd", "rom", "dsp"]
parts = {}
for i, n in enumerate(names):
    b, e = words[2 * i], words[2 * i + 1]
    if e > b:
        parts[n] = bytearray(data[b:e])


def header(n, field, value):
    struct.pack_into("<I", parts[n], 4 * field, value)


if case == "magic":
    header("bld", 6, 0x12345678)
elif case == "version":
    header("bld", 1, 0)
elif case == "date":
    header("pri", 2, 0)
elif case == "crc":
    parts["rom"][256 + 7] ^= 0x01
elif case == "bst2049":
    body = parts["bst"][256:] + b"\x11" * (2049 - (len(parts["bst"]) - 256))
    parts["bst"] = parts["bst"][:256] + body
    header("bst", 3, len(body))
    header("bst", 0, zlib.crc32(bytes(body)))
elif case == "pba":
    body = bytearray(b"\x5a" * 1000)
    hdr = bytearray(parts["bld"][:256])
    struct.pack_into("<I", hdr, 0, zlib.crc32(bytes(body)))
    struct.pack_into("<I", hdr, 12, len(body))
    struct.pack_into("<I", hdr, 16, 0xc0100000)
    parts["pba"] = hdr + body
elif case == "otherbuild":
    body = parts["pri"][256:]
    body[0x40 + 4] ^= 0xff
    parts["pri"] = parts["pri"][:256] + body
    header("pri", 0, zlib.crc32(bytes(body)))
elif case == "extent":
    header("dsp", 3, 0x7ffffff0)
elif case == "layoutword":
    pass  # below: the layout word points past the file's end
else:
    sys.exit("unknown case " + case)

out = bytearray(data[:2048])
for i, n in enumerate(names):
    if n not in parts:
        words[2 * i] = words[2 * i + 1] = 0
        continue
    words[2 * i] = len(out)
    out += parts[n]
    words[2 * i + 1] = len(out)
    out += b"\0" * (-len(out) % 2048)
out += b"\0" * (-len(out) % 256)
layout = len(out)
out += struct.pack("<102I", *words)
struct.pack_into("<I", out, 0x40, layout)
struct.pack_into("<I", out, 0x44 + 24, len(out))
if case == "layoutword":
    struct.pack_into("<I", out, 0x40, len(out))
# The identity's CRC-32 covers the whole file but its 32-byte record.
struct.pack_into("<I", out, 0x44 + 28, zlib.crc32(bytes(out[0x64:]), zlib.crc32(bytes(out[:0x44]))))
open(dst, "wb").write(out)
