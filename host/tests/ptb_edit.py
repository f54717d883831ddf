#!/usr/bin/env python3
"""Writes bytes of the partition table in a NAND image of the adda1095 chip
(2048-byte pages, 64 spare bytes, 64 pages a block): the table is page 0 of
block 1, the ptb partition's first block. The ECC of each 512-byte sector
(bytes 6-8 of its 16-byte spare slice) is kept right: the controller's code
is linear, so a flipped data bit p (byte x 8 + bit in its sector) flips its
24 stored bits by p | (p ^ 0xfff) << 12.

usage: ptb_edit.py NAND OFFSET:HEX..."""
import struct
import sys

PAGE, SPARE, PPB = 2048, 64, 64
ENV_MAGIC_AT, MAGIC = 908, 0x8732DFE6


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    at = PPB * (PAGE + SPARE)
    with open(argv[0], "r+b") as f:
        f.seek(at)
        page = bytearray(f.read(PAGE + SPARE))
        if len(page) != PAGE + SPARE or struct.unpack_from("<I", page, ENV_MAGIC_AT)[0] != MAGIC:
            sys.exit("ptb_edit.py: no partition table at block 1")
        for edit in argv[1:]:
            off, new = edit.split(":")
            off, new = int(off, 0), bytes.fromhex(new)
            if off + len(new) > 2048:
                sys.exit("ptb_edit.py: %s is past the table" % edit)
            for i, b in enumerate(new):
                o = off + i
                flips, page[o] = page[o] ^ b, b
                ecc = PAGE + 16 * (o // 512) + 6
                code = int.from_bytes(page[ecc:ecc + 3], "little")
                for bit in range(8):
                    if flips >> bit & 1:
                        q = (o % 512) * 8 + bit
                        code ^= q | (q ^ 0xFFF) << 12
                page[ecc:ecc + 3] = code.to_bytes(3, "little")
        f.seek(at)
        f.write(page)


if __name__ == "__main__":
    main(sys.argv[1:])
