#!/usr/bin/env python3
"""Checks a NAND dump after a firmware file was programmed (struct only).

usage: fwfile_check.py DUMP FWFILE [PAGE SPARE PAGES_PER_BLOCK]
       fwfile_check.py --card CARD FWFILE
       fwfile_check.py --table DUMP [PAGE SPARE PAGES_PER_BLOCK]

For every image of the file: its partition's blocks (placed from the file's
NAND byte sizes), bad blocks skipped by their markers, hold the image and
0xff after it; the partition table (first good block of ptb) holds, at the
partition's entry, the image header's first six words and the entry magic.
Prints one line per partition, "table ok" and the boot environment decoded;
exits 1 on a mismatch.

With --card the images sit in the 512-byte sectors of a card laid out as
sector media (the file's sector-media pairs, words 51-68), the table in the
first sectors of ptb, and sector 1 of bst holds the boot-parameter block
that loads bld: "boot params ok" with its start sector, count and address.

With --table only the partition table of a NAND dump is decoded (ptb placed
by the default sizes): "entries N valid", then the boot environment.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from nand_file import NandFile  # noqa: E402

RANGES = [("bst", 0), ("bld", 2), ("pba", 3), ("pri", 4), ("rmd", 6), ("rom", 7), ("dsp", 8)]
ENTRY = {0: 0, 2: 28, 4: 56, 5: 84, 6: 112, 7: 140, 8: 168, 3: 196}
ENTRY_MAGIC = 0x8732DFE6


def entries_match(fw, words, table, with_bst):
    """Each present image's table entry holds its header's first six words
    and the entry magic (a card boot writes no bst entry)."""
    ok = True
    for i, (name, pid) in enumerate(RANGES):
        begin, end = words[2 * i], words[2 * i + 1]
        if end <= begin or (pid == 0 and not with_bst):
            continue
        head = struct.unpack_from("<6I", fw, begin)
        entry = struct.unpack_from("<7I", table, ENTRY[pid])
        if entry[:6] != head or entry[6] != ENTRY_MAGIC:
            print("entry %s MISMATCH %s %s" % (name, entry, head))
            ok = False
    return ok


def main(dump, fwfile, page=2048, spare=64, ppb=64):
    nand = NandFile(dump)
    fw = open(fwfile, "rb").read()
    words = struct.unpack_from("<102I", fw)
    block = page * ppb

    def read_page(b, p):
        data = nand.read((b * ppb + p) * (page + spare), page + spare)
        return data[:page], data[page:]

    def bad(b):
        marker = 5 if spare == 16 else 0
        return any(read_page(b, p)[1][marker] != 0xFF for p in range(4))

    pairs, nxt = [], 0
    for i in range(9):
        size = words[69 + i]
        n = size // block + (1 if size % block else 0)
        pairs.append((nxt if (i <= 3 or n) else 0, n))
        nxt += n
    failed = False
    for i, (name, pid) in enumerate(RANGES):
        begin, end = words[2 * i], words[2 * i + 1]
        if end <= begin:
            continue
        image = fw[begin + 256:end]
        first, count = pairs[pid]
        got = b""
        for b in range(first, first + count):
            if len(got) >= len(image):
                break
            if bad(b):
                continue
            got += b"".join(read_page(b, p)[0] for p in range(ppb))
        pad = (-len(image)) % page  # the rest of the last page: 0xff
        ok = got[:len(image)] == image and set(got[len(image):len(image) + pad]) <= {0xFF}
        print("%s %s" % (name, "ok" if ok else "MISMATCH"))
        failed |= not ok
    first, count = pairs[1]
    table = None
    for b in range(first, first + count):
        if not bad(b):
            table = read_page(b, 0)[0][:2048]
            break
    failed |= not entries_match(fw, words, table, True)
    print("table ok" if not failed else "table MISMATCH")
    print_dev(table)
    return 1 if failed else 0


def check_card(card_path, fwfile):
    card = open(card_path, "rb")
    fw = open(fwfile, "rb").read()
    words = struct.unpack_from("<102I", fw)

    def sectors(first, n_bytes):
        card.seek(first * 512)
        return card.read(n_bytes)

    pairs = [(words[51 + 2 * i], words[52 + 2 * i]) for i in range(9)]
    failed = False
    for i, (name, pid) in enumerate(RANGES):
        begin, end = words[2 * i], words[2 * i + 1]
        if end <= begin or pid == 0:
            continue
        image = fw[begin + 256:end]
        first, count = pairs[pid]
        pad = (-len(image)) % 512
        got = sectors(first, len(image) + pad)
        ok = len(image) + pad <= count * 512 and got[:len(image)] == image and set(got[len(image):]) <= {0xFF}
        print("%s %s" % (name, "ok" if ok else "MISMATCH"))
        failed |= not ok
    table = sectors(pairs[1][0], 2048)
    failed |= not entries_match(fw, words, table, False)
    print("table ok" if not failed else "table MISMATCH")
    params = sectors(pairs[0][0] + 1, 512)
    w = struct.unpack_from("<128I", params)
    ok = w[0] == 0x90ABC314 and w[2] == 0x100 and (w[28], w[29]) == pairs[2] and w[30] == 0xC0000000
    ok = ok and not any(w[i] for i in range(128) if i not in (0, 2, 28, 29, 30))
    print("boot params %s start=%d blocks=%d target=0x%08x" % ("ok" if ok else "MISMATCH", w[28], w[29], w[30]))
    failed |= not ok
    print_dev(table)
    return 1 if failed else 0


DEFAULT_SIZES = [2048, 262144, 262144, 0, 6291456, 0, 0, 5242880, 2097152]


def check_table(dump, page=2048, spare=64, ppb=64):
    nand = NandFile(dump)
    block = page * ppb
    first = DEFAULT_SIZES[0] // block + (1 if DEFAULT_SIZES[0] % block else 0)
    count = DEFAULT_SIZES[1] // block + (1 if DEFAULT_SIZES[1] % block else 0)
    marker = 5 if spare == 16 else 0
    for b in range(first, first + count):
        spares = []
        for p in range(4):
            spares.append(nand.read((b * ppb + p) * (page + spare) + page, spare))
        if any(sp[marker] != 0xFF for sp in spares):
            continue
        table = b"".join(nand.read((b * ppb + p) * (page + spare), page)
                         for p in range((2048 + page - 1) // page))[:2048]
        valid = sum(struct.unpack_from("<I", table, 28 * i + 24)[0] == ENTRY_MAGIC for i in range(8))
        print("table in block %d entries %d valid" % (b, valid))
        print_dev(table)
        return 0
    print("no table")
    return 1


def print_dev(table):
    # The boot environment at 224: sn, switches, command line, RTC offset
    # halves at 546 and 682, magic at 684.
    dev = table[224:224 + 688]
    sn = dev[0:32].split(b"\0")[0].decode()
    cmdline = dev[34:546].split(b"\0")[0].decode()
    lo, = struct.unpack_from("<H", dev, 546)
    hi, = struct.unpack_from("<h", dev, 682)
    magic, = struct.unpack_from("<I", dev, 684)
    print("dev sn=%s usbdl=%d auto_boot=%d rtc=%d magic=%s cmdline=%s"
          % (sn, dev[32], dev[33], (hi << 16) | lo, "ok" if magic == ENTRY_MAGIC else "bad", cmdline))


if __name__ == "__main__":
    args = sys.argv[1:]
    if args[0] == "--card":
        sys.exit(check_card(args[1], args[2]))
    if args[0] == "--table":
        sys.exit(check_table(args[1], *(int(a) for a in args[2:])))
    sys.exit(main(args[0], args[1], *(int(a) for a in args[2:])))
