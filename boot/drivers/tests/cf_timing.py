#!/usr/bin/env python3
"""The CF timing registers of a selector, from the ATA timing table.

usage: cf_timing.py NAND_HZ SELECTOR

Prints one line "0xOFFSET 0xVALUE" for each flash I/O controller register
0x208 to 0x248, as a PIO (0x10-0x14) or multiword-DMA (0x20-0x22) selector
sets them, or all 0 for a selector with neither bit 4 nor bit 5."""
import sys

PIO = [
    [600, 70, 165, 290, 0, 60, 30, 50, 5, 30, 90, 60, 20, 0, 35, 1250, 5],
    [383, 50, 125, 290, 0, 45, 20, 35, 5, 30, 50, 45, 15, 0, 35, 1250, 5],
    [240, 30, 100, 290, 0, 35, 15, 20, 5, 30, 40, 30, 10, 0, 35, 1250, 5],
    [180, 30, 80, 80, 70, 30, 10, 20, 5, 30, 0, 0, 10, 0, 35, 1250, 5],
    [120, 25, 70, 70, 25, 20, 10, 20, 5, 30, 0, 0, 10, 0, 35, 1250, 5],
]


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    hz = int(argv[1], 0)
    sel = int(argv[2], 0)
    regs = {off: 0 for off in range(0x208, 0x24c, 4)}

    def cyc(t):
        c = -(-t * (hz // 1000) // 1000000) if t > 0 else 0
        return max(c - 1, 0)

    row = None
    if sel & 0x30 == 0x10 and sel & 0xf <= 4 and sel < 0x20:
        row = PIO[sel & 0xf]
    elif sel & 0x30 == 0x20 and sel & 0xf <= 2 and sel < 0x30:
        row = PIO[0]
    elif sel & 0x30:
        sys.exit("selector %#x is not modelled" % sel)
    if row is not None:
        p = row
        regs[0x214] = cyc(p[3]) << 16 | cyc(p[12]) << 8 | cyc(p[1])
        regs[0x218] = cyc(p[0]) << 24 | cyc(p[2] - p[7]) << 16 | cyc(p[1] + p[2] - p[7])
        regs[0x21c] = cyc(p[2]) << 16 | cyc(p[9]) << 8 | cyc(p[4])
        regs[0x22c] = cyc(p[2]) << 16 | cyc(p[12]) << 8 | cyc(p[1])
        regs[0x230] = cyc(p[6]) << 24 | cyc(p[5]) << 16
        regs[0x234] = cyc(p[9] - p[8]) << 24 | cyc(p[4]) << 16 | cyc(p[2]) << 8 | cyc(p[0])
        regs[0x238] = 0x64800000
        regs[0x23c] = 0x00571800
    for off in sorted(regs):
        print("%#05x %#010x" % (off, regs[off]))


if __name__ == "__main__":
    main(sys.argv)
