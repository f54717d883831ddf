#!/usr/bin/env python3
"""Builds a firmware file (the tests' own builder: struct and zlib only).

usage: fwfile_image.py OUT [NAME=IMAGE]... [nand.ID=BYTES]... [media.K=BYTES]...
       [reserve.K=A,B,C,D]... [ver=MAJOR.MINOR] [date=Y/M/D] [addr.NAME=HEX]

NAME is one of bst bld pba pri rmd rom dsp; each image gets its 256-byte
partition header (CRC-32, version, date, length, load address, flag, magic).
The 408-byte header carries the image ranges, the magic, the layouts and
sizes (the typical values unless given: nand.0..8, media.pref/calib/raw/stg2,
reserve.pref/calib/raw/stg/stg2).
"""
import struct
import sys
import zlib

RANGES = ["bst", "bld", "pba", "pri", "rmd", "rom", "dsp"]
FILE_MAGIC = 0x33219FBD
PART_MAGIC = 0xA324EB90
NAND_LAYOUT = [(0, 1), (1, 2), (3, 2), (0, 0), (5, 48), (0, 0), (0, 0), (53, 40), (93, 16)]
SM_LAYOUT = [(0, 4), (4, 512), (516, 512), (0, 0), (1028, 12288), (0, 0), (0, 0), (13316, 10240), (23556, 4096)]
NAND_SIZES = [2048, 262144, 262144, 0, 6291456, 0, 0, 5242880, 2097152]
MEDIA = {"pref": 524288, "calib": 262144, "raw": 5242880, "stg2": 5242880}
RESERVE = {"pref": (1000, 24, 5, 0), "calib": (1000, 24, 5, 0), "raw": (1000, 24, 24, 0),
           "stg": (1000, 24, 24, 16), "stg2": (1000, 24, 24, 16)}
ADDR = {"bst": 0, "bld": 0xC0000000, "pba": 0xC0100000, "pri": 0xC0100000, "rmd": 0xC0800000,
        "rom": 0, "dsp": 0}


# Image flag bit 0: the boot loader does not load this image.
NOT_LOADED = {"bst", "rom"}


def part(data, ver, date, addr, flag=0):
    head = struct.pack("<7I", zlib.crc32(data) & 0xFFFFFFFF, ver, date, len(data), addr, flag, PART_MAGIC)
    return head.ljust(256, b"\0") + data


def main(argv):
    out = argv[0]
    images, sizes, media, reserve = {}, list(NAND_SIZES), dict(MEDIA), dict(RESERVE)
    ver, date, addr = (1 << 16) | 2, (2026 << 16) | (12 << 8) | 12, dict(ADDR)
    for arg in argv[1:]:
        key, val = arg.split("=", 1)
        if key in RANGES:
            images[key] = open(val, "rb").read()
        elif key.startswith("nand."):
            sizes[int(key[5:])] = int(val)
        elif key.startswith("media."):
            media[key[6:]] = int(val)
        elif key.startswith("reserve."):
            reserve[key[8:]] = tuple(int(v) for v in val.split(","))
        elif key.startswith("addr."):
            addr[key[5:]] = int(val, 16)
        elif key == "ver":
            a, b = val.split(".")
            ver = (int(a) << 16) | int(b)
        elif key == "date":
            y, m, d = (int(v) for v in val.split("/"))
            date = (y << 16) | (m << 8) | d
        else:
            raise SystemExit("unknown argument " + arg)
    body, words, at = b"", [], 408
    for name in RANGES:
        if name in images:
            blob = part(images[name], ver, date, addr[name], 1 if name in NOT_LOADED else 0)
            words += [at, at + len(blob)]
            body += blob
            at += len(blob)
        else:
            words += [0, 0]
    words.append(FILE_MAGIC)
    for first, count in NAND_LAYOUT:
        words += [first, count]
    words += [0] * 18
    for first, count in SM_LAYOUT:
        words += [first, count]
    words += sizes
    words += [media["pref"], media["calib"], media["raw"], media["stg2"]]
    for k in ["pref", "calib", "raw", "stg", "stg2"]:
        words += list(reserve[k])
    assert len(words) == 102
    open(out, "wb").write(struct.pack("<102I", *words) + body)


if __name__ == "__main__":
    main(sys.argv[1:])
