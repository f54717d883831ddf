#!/usr/bin/env python3
"""Writes the firmware file that `xmdl firmware` programs from a flashing image.

usage: fwfile.py FLASHING OUT

The boot loader's programming reads the 408-byte layout header at the start
of the file it received, with the partition offsets counted from there. A
flashing image holds its partitions at the same offsets but starts with the
flash programmer and keeps the layout header last (its offset in the word at
0x40): OUT is the image up to the layout header, with the header over the
programmer's first 408 bytes. Exit 1 when FLASHING has no layout header
where it says, 2 on bad arguments or files."""
import struct
import sys

LAYOUT_SIZE = 408


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    try:
        with open(argv[1], "rb") as f:
            image = f.read()
    except OSError as e:
        sys.stderr.write("fwfile: %s\n" % e)
        return 2
    if len(image) < 0x44:
        sys.stderr.write("fwfile: %s is too short for a flashing image\n" % argv[1])
        return 1
    layout = struct.unpack_from("<I", image, 0x40)[0]
    if layout < LAYOUT_SIZE or layout + LAYOUT_SIZE > len(image):
        sys.stderr.write("fwfile: layout header offset %#x does not fit %s\n" % (layout, argv[1]))
        return 1
    out = image[layout:layout + LAYOUT_SIZE] + image[LAYOUT_SIZE:layout]
    try:
        with open(argv[2], "wb") as f:
            f.write(out)
    except OSError as e:
        sys.stderr.write("fwfile: %s\n" % e)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
