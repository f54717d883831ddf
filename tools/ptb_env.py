#!/usr/bin/env python3
"""Sets one byte of the boot environment in a NAND image of the board
program (--nand FILE) where no shell command can: the partition table is the
first page of its block (the block after the bootstrap's), the environment
at byte 224 of it; the page's first 512-byte sector gets its ECC again as
the flash controller stores it (a 24-bit bit-position code XOR a key,
inverted, at bytes 6-8 of its 16 spare bytes).

usage: ptb_env.py NAND OFFSET VALUE [PAGE SPARE PAGES_PER_BLOCK BLOCK]
OFFSET counts from the environment's first byte (32: usbdl_mode) and must
lie in the first sector; defaults 2048 64 64 1."""
import sys

KEY = 0x123 | 0x456 << 12
BITS = (0xaaaaaaaaaaaaaaaa, 0xcccccccccccccccc, 0xf0f0f0f0f0f0f0f0, 0xff00ff00ff00ff00, 0xffff0000ffff0000,
        0xffffffff00000000)


def odd(v):
    return bin(v).count("1") & 1


def ecc(sector):
    whole, high = 0, 0
    for k in range(len(sector) // 8):
        w = int.from_bytes(sector[8 * k:8 * k + 8], "little")
        whole ^= w
        if odd(w):
            high ^= k
    low = 0
    for m, b in enumerate(BITS):
        low |= odd(whole & b) << m
    x = high << 6 | low
    y = x ^ (0xfff if odd(whole) else 0)
    return x | y << 12


def main(argv):
    if len(argv) not in (4, 8):
        sys.stderr.write(__doc__)
        return 2
    path, offset, value = argv[1], int(argv[2], 0), int(argv[3], 0)
    page, spare, ppb, block = (int(a) for a in argv[4:8]) if len(argv) == 8 else (2048, 64, 64, 1)
    at = 224 + offset
    if not 0 <= at < 512 or not 0 <= value < 256:
        sys.stderr.write("offset or value out of range\n")
        return 2
    start = block * ppb * (page + spare)
    with open(path, "r+b") as f:
        f.seek(start)
        data = bytearray(f.read(page + spare))
        if len(data) != page + spare or data[:4] == b"\xff\xff\xff\xff":
            sys.stderr.write("no partition table at block %d\n" % block)
            return 1
        data[at] = value
        e = ~(ecc(bytes(data[:512])) ^ KEY) & 0xffffff
        data[page + 6:page + 9] = e.to_bytes(3, "little")
        f.seek(start)
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
