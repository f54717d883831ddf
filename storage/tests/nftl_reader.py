#!/usr/bin/env python3
"""Rebuilds a NAND storage drive (A = stg, G = stg2) from a raw NAND image.

An independent reader of the translation layer's on-flash format: the image
is pages in order, each its main then its spare bytes (holes of the file read
as erased). The media layout
follows the placement rules (firmware partitions from block 0, pref and calib
at the end, raw and stg2 behind the firmware partitions, stg the rest); the
map comes from the spares alone: bad-block markers, logical tags, inverted
sector bitmaps; of two blocks claiming one logical block the lower index in
its zone wins unless the other holds every sector it holds and more (a
finished copy of it); when neither holds all of the other's sectors, the one
whose second bitmap page is blank while the other's is not is a copy whose
bitmap was cut between its two programs, and the other wins. Unwritten
sectors are left out of the output (a sparse file).

usage: nftl_reader.py IMAGE OUT [--drive a|g] [--page 2048 --spare 64 --ppb 64 --blocks 4096]
"""
import argparse
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from nand_file import NandFile  # noqa: E402

FW_SIZES = [2048, 262144, 262144, 0, 6291456, 0, 0, 5242880, 2097152]


def ceil_div(a, b):
    return (a + b - 1) // b


def media_size(nbytes, block_bytes, min_res):
    n = ceil_div(nbytes, block_bytes)
    z = max(1, ceil_div(n, 1000))
    r = max(min_res, ceil_div((n // z) * 24, 1000))
    return n + r, r, z


def layout(blocks, page, ppb):
    """(first, count, reserve, zones, copies) of stg2 and stg."""
    bb = page * ppb
    first_free = sum(ceil_div(s, bb) for s in FW_SIZES)
    pref = media_size(512 * 1024, bb, 5)
    cal = media_size(256 * 1024, bb, 5)
    end = blocks - cal[0] - pref[0]
    raw = media_size(5 * 1024 * 1024, bb, 24)
    stg2 = media_size(5 * 1024 * 1024, bb, 24)
    stg2_first = first_free + raw[0]
    p = stg2_first + stg2[0]
    n = end - p
    z = ceil_div(n, 1000)
    r = max(24, ceil_div((n // z) * 24, 1000))
    if end % z:
        n = end - (end % z) - p
    return {
        "g": (stg2_first, stg2[0], stg2[1], stg2[2], 16),
        "a": (p, n, r, z, 16),
    }


def geometry(part, page, ppb, entries_per_zone=1024):
    first, count, reserve, zones, copies = part
    end = first + count
    pages = ceil_div(zones * entries_per_zone * 2, page) + ceil_div(4096, page) + 2
    area = 4
    while area * page * ppb < copies * pages * page:
        area += 1
    data_first = ceil_div(first + area, zones) * zones
    data_blocks = end - data_first
    per_zone = data_blocks // zones
    return data_first, zones, per_zone, per_zone - reserve


class Nand:
    def __init__(self, path, page, spare, ppb):
        self.file = NandFile(path)
        self.page, self.spare, self.ppb = page, spare, ppb
        self.stride = page + spare

    def spare_of(self, block, pg):
        return self.file.read((block * self.ppb + pg) * self.stride + self.page, self.spare)

    def main_of(self, block, pg):
        return self.file.read((block * self.ppb + pg) * self.stride, self.page)


def set_bits(word, base):
    """{base + s} for each bit s set in a 32-bit word."""
    if word == 0:
        return set()
    if word == 0xFFFFFFFF:
        return set(range(base, base + 32))
    return {base + s for s in range(32) if word >> s & 1}


def bitmap(nand, block, kind):
    """Set of written sector numbers (the bitmap is stored inverted)."""
    written = set()
    if kind == 1:
        word = ~struct.unpack_from("<I", nand.spare_of(block, 0), 11)[0] & 0xFFFFFFFF
        return set_bits(word, 0)
    sp = [nand.spare_of(block, 0), nand.spare_of(block, 1)]
    for w in range(8):
        sl = sp[w // 4][(w % 4) * 16:(w % 4) * 16 + 16]
        word = ~(sl[5] | sl[13] << 8 | sl[14] << 16 | sl[15] << 24) & 0xFFFFFFFF
        written |= set_bits(word, 32 * w)
    return written


def first_wins(first, second, kind):
    """Whether the lower of two claimants of a logical block keeps it."""
    if second <= first:
        return True
    if first <= second:
        return False
    if kind != 2:
        return True
    # Words 4-7 (sectors 128-255) sit in page 1's spare, programmed last.
    def second_page(bits):
        return any(s >= 128 for s in bits)
    return second_page(first) or not second_page(second)


def tag_of(nand, block, sector, kind):
    if kind == 1:
        return struct.unpack_from("<H", nand.spare_of(block, sector), 0)[0]
    sp = nand.spare_of(block, sector // 4)
    return struct.unpack_from("<H", sp, (sector % 4) * 16 + 2)[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("image")
    ap.add_argument("out")
    ap.add_argument("--drive", default="a")
    ap.add_argument("--page", type=int, default=2048)
    ap.add_argument("--spare", type=int, default=64)
    ap.add_argument("--ppb", type=int, default=64)
    ap.add_argument("--blocks", type=int, default=4096)
    a = ap.parse_args()
    kind = 1 if a.page == 512 else 2
    marker = 5 if a.spare == 16 else 0
    spb = a.ppb * (a.page // 512)
    data_first, zones, per_zone, logical = geometry(layout(a.blocks, a.page, a.ppb)[a.drive], a.page, a.ppb)
    nand = Nand(a.image, a.page, a.spare, a.ppb)
    table = {}
    for z in range(zones):
        for i in range(per_zone):
            blk = data_first + z * per_zone + i
            if any(nand.spare_of(blk, pg)[marker] != 0xFF for pg in range(4)):
                continue
            bits = bitmap(nand, blk, kind)
            if not bits:
                continue
            t = tag_of(nand, blk, 0, kind)
            if t == 0xFFFF:
                t = tag_of(nand, blk, min(bits), kind)
            if t == 0xFFFF or t >= logical:
                continue
            key = z * logical + t
            if key not in table:
                table[key] = (blk, bits)
                continue
            if not first_wins(table[key][1], bits, kind):
                table[key] = (blk, bits)
    total = zones * logical * spb
    with open(a.out, "wb") as out:
        out.truncate(total * 512)
        for key, (blk, bits) in sorted(table.items()):
            for s in sorted(bits):
                pg, x = divmod(s, a.page // 512)
                data = nand.main_of(blk, pg)[x * 512:(x + 1) * 512]
                out.seek((key * spb + s) * 512)
                out.write(data)
    print("sectors %d blocks %d" % (total, len(table)))


if __name__ == "__main__":
    main()
