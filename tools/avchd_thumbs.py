#!/usr/bin/env python3
"""Reads an AVCHD card's thumbnails: THUMB.TID (the index) and THUMB.TDT
(the pictures, 16000-byte blocks).

usage: avchd_thumbs.py THUMB.TID THUMB.TDT [OUTDIR]

THUMB.TID, numbers big-endian: "TIDX0100", 32 zero bytes, at 40 the length
after that field (28 + 12 x entries), at 48 the entry count, at 50 the next
thumbnail number, at 52 a kept value, then from 72 twelve bytes an entry:
number (2), key (2), the picture's byte count (4), two values (2, 2). The
picture of thumbnail number N starts THUMB.TDT's block N (byte N x 16000);
the rest of its block is zero.

Prints name=value lines, writes each picture as OUTDIR/thumbN.jpg when
OUTDIR is given, and exits 1 at the first fault.
"""
import os
import struct
import sys

BLOCK = 16000


class Fault(Exception):
    pass


def out(name, value):
    print("%s=%s" % (name, value))


def read(tid, tdt, outdir):
    size = len(tid)
    if size < 72 or tid[:8] != b"TIDX0100":
        raise Fault("not a thumbnail index (%d bytes, %r)" % (size, tid[:8]))
    if any(tid[8:40]):
        raise Fault("bytes 8-39 are not zero")
    length, = struct.unpack_from(">I", tid, 40)
    count, nxt, aux = struct.unpack_from(">HHH", tid, 48)
    out("tid.length", length)
    out("tid.count", count)
    out("tid.next", nxt)
    out("tid.aux", aux)
    if 44 + length != size or length != 28 + 12 * count:
        raise Fault("length %d, %d entries, file %d bytes" % (length, count, size))
    out("tdt.size", len(tdt))
    if len(tdt) % BLOCK:
        raise Fault("THUMB.TDT is not whole blocks: %d bytes" % len(tdt))
    blocks = len(tdt) // BLOCK
    out("tdt.blocks", blocks)
    for k in range(count):
        number, key, nbytes, v1, v2 = struct.unpack_from(">HHIHH", tid, 72 + 12 * k)
        p = "tn%d" % k
        out(p, "number=%d key=%d bytes=%d val1=%d val2=%d" % (number, key, nbytes, v1, v2))
        if number >= nxt:
            raise Fault("%s: number %d not below next %d" % (p, number, nxt))
        if number >= blocks:
            raise Fault("%s: block %d past the file's %d blocks" % (p, number, blocks))
        if nbytes == 0 or nbytes > BLOCK:
            raise Fault("%s: %d bytes do not fit a block" % (p, nbytes))
        at = number * BLOCK
        pic = tdt[at:at + nbytes]
        if pic[:2] != b"\xff\xd8" or b"\xff\xd9" not in pic[-16:]:
            raise Fault("%s: block %d does not hold one JPEG picture" % (p, number))
        if any(tdt[at + nbytes:at + BLOCK]):
            raise Fault("%s: block %d is not zero after its picture" % (p, number))
        if outdir:
            with open(os.path.join(outdir, "thumb%d.jpg" % number), "wb") as fh:
                fh.write(pic)


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        with open(argv[1], "rb") as fh:
            tid = fh.read()
        with open(argv[2], "rb") as fh:
            tdt = fh.read()
        read(tid, tdt, argv[3] if len(argv) == 4 else None)
    except (Fault, OSError) as e:
        out("fault", e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
