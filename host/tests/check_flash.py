#!/usr/bin/env python3
"""Checks a NAND image programmed from a flashing image, independently of the
firmware: the partition images where the layout puts them (bad blocks
skipped), their CRC-32, the 0xff padding of the last page, the partition
table entries and default boot environment, erased blocks after the DSP
partition, the vector tables of the programmer and the bootstrap, and the
programmer's report area.

usage: check_flash.py FLASHING NAND REPORT PAGE SPARE PAGES_PER_BLOCK BLOCKS
(REPORT: the programmer's 36-byte report, --dump 0xc00a0000:36:REPORT.)
Prints one line per finding and exits 1 when anything is wrong, 2 when a
file cannot be read."""
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from nand_file import NandFile  # noqa: E402

USAGE = "usage: check_flash.py FLASHING NAND REPORT PAGE SPARE PAGES_PER_BLOCK BLOCKS"

PART_MAGIC = 0xa324eb90
ENTRY_MAGIC = 0x8732dfe6
REPORT_MAGIC = 0xb0329ac3
DEFAULT_CMDLINE = b"mmc8=disable prf2=mixedvol 320x240=enable 3lapp=dsc_type 3lapp=dcf_mp4 3lapp=dcf_type9"
# Layout header order of the seven ranges, their ids and report words.
RANGES = [("bst", 0, 0), ("bld", 2, 1), ("pba", 3, 2), ("pri", 4, 3), ("rmd", 6, 5), ("rom", 7, 6), ("dsp", 8, 7)]
# Table slot offsets by id.
SLOT = {0: 0, 2: 28, 4: 56, 5: 84, 6: 112, 7: 140, 8: 168, 3: 196}

LOAD_AT = 0xc0100000
LDR_PC = 0xe59ff018  # ldr pc, [pc, #24]
BKPT = 0xe1200070
LOOP = 0xeafffffe  # b .

problems = []


def branch_target(at, word):
    """Target of an ARM B instruction at `at`, None for any other word."""
    if word & 0xff000000 != 0xea000000:
        return None
    imm = word & 0xffffff
    if imm & 0x800000:
        imm -= 1 << 24
    return at + 8 + 4 * imm


def fail(msg):
    problems.append(msg)
    print("FAIL:", msg)


def main():
    if len(sys.argv) != 8:
        print(USAGE, file=sys.stderr)
        sys.exit(2)
    try:
        with open(sys.argv[1], "rb") as f:
            flashing = f.read()
        with open(sys.argv[3], "rb") as f:
            report = f.read()
        size = os.path.getsize(sys.argv[2])
    except OSError as e:
        print("check_flash.py: cannot read %s: %s" % (e.filename, e.strerror), file=sys.stderr)
        sys.exit(2)
    try:
        page, spare, ppb, blocks = (int(x) for x in sys.argv[4:8])
    except ValueError:
        print(USAGE, file=sys.stderr)
        sys.exit(2)
    stride = page + spare
    if size != blocks * ppb * stride:
        fail("NAND file of %d bytes, expected %d" % (size, blocks * ppb * stride))
        return
    # Read where needed: the image is hundreds of MB, mostly erased blocks
    # (holes of the file).
    nand = NandFile(sys.argv[2])

    def page_of(b, p):
        at = (b * ppb + p) * stride
        return nand[at:at + page], nand[at + page:at + stride]

    marker = 5 if page == 512 else 0

    def kind(b):
        for p in range(4):
            if page_of(b, p)[1][marker] != 0xff:
                return 1 if p < 2 else 2
        return 0

    # Default layout of the boot partitions (ids 0-8).
    bb = page * ppb
    def ceil(x):
        return (x + bb - 1) // bb
    bst = (0, ceil(2048)); ptb = (bst[1], ceil(0x40000)); bld = (bst[1] + ptb[1], ceil(0x40000))
    pba = (bld[0] + bld[1], 0); pri = (pba[0], ceil(0x600000)); rom = (pri[0] + pri[1], ceil(0x500000))
    dsp = (rom[0] + rom[1], ceil(0x200000))
    layout = {0: bst, 1: ptb, 2: bld, 3: pba, 4: pri, 7: rom, 8: dsp}

    layout_off = struct.unpack_from("<I", flashing, 0x40)[0]
    words = struct.unpack_from("<14I", flashing, layout_off)
    headers = {}
    for i, (name, pid, word) in enumerate(RANGES):
        begin, end = words[2 * i], words[2 * i + 1]
        rep = struct.unpack_from("<I", report, 4 * word)[0]
        if end <= begin:
            if rep != 0:
                fail("%s absent but report word %#x" % (name, rep))
            continue
        crc, ver, date, length, addr, flag, magic = struct.unpack_from("<7I", flashing, begin)
        image = flashing[begin + 256:begin + 256 + length]
        if magic != PART_MAGIC or zlib.crc32(image) != crc:
            fail("%s header in the flashing image is not valid" % name)
        if rep != ((end - begin) & 0xffffff):
            fail("%s report word %#x, expected size %#x code 0" % (name, rep, end - begin))
        headers[pid] = (crc, ver, date, length, addr, flag)
        first, count = layout[pid]
        got = bytearray()
        used = []
        marked = []
        for b in range(first, first + count):
            if len(got) >= length:
                break
            if kind(b) == 2:
                # Marked by the programmer: both pages 2 and 3 carry it.
                if any(page_of(b, p)[1][marker] == 0xff for p in (2, 3)):
                    fail("%s block %d marked in page 2 or 3 only" % (name, b))
                marked.append(b)
            if kind(b) != 0:
                continue
            used.append(b)
            for p in range(ppb):
                if len(got) >= length:
                    break
                got += page_of(b, p)[0]
        if got[:length] != image:
            fail("%s image differs in blocks %s" % (name, used))
        if zlib.crc32(got[:length]) != crc:
            fail("%s CRC-32 on the NAND differs from its header" % name)
        if any(x != 0xff for x in got[length:]):
            fail("%s last page not padded with 0xff" % name)
        if flag & 2:
            try:
                inflated = zlib.decompress(got[:length], 16 + zlib.MAX_WBITS)
                print("%s: gzip of %d bytes" % (name, len(inflated)))
            except zlib.error as e:
                fail("%s flagged gzip but does not inflate: %s" % (name, e))
        print("%s: %d bytes in blocks %s" % (name, length, used))
        if marked:
            print("%s: blocks marked bad by the programmer %s" % (name, marked))

    # The programmer image begins with its vector table: eight loads of the
    # PC from the eight addresses that follow; reset leads into the image,
    # the seven others to breakpoint stubs.
    vec = struct.unpack_from("<16I", flashing, 0)
    if vec[:8] != (LDR_PC,) * 8:
        fail("programmer vector table %s" % ["%#x" % v for v in vec[:8]])
    for i, addr in enumerate(vec[8:]):
        off = addr - LOAD_AT
        if not 0x40 <= off < 2048:
            fail("programmer vector %d leads to %#x, outside its image" % (i, addr))
        elif i > 0 and struct.unpack_from("<I", flashing, off)[0] != BKPT:
            fail("programmer vector %d stub at %#x is not a breakpoint" % (i, addr))
    # The bootstrap in block 0 begins with its own: reset branches to the
    # first stage at 0x38, the others to a one-instruction endless loop.
    bst0 = page_of(0, 0)[0]
    for i in range(8):
        word = struct.unpack_from("<I", bst0, 4 * i)[0]
        to = branch_target(4 * i, word)
        if i == 0 and to != 0x38:
            fail("bootstrap reset vector %#x does not branch to 0x38" % word)
        if i > 0 and (to is None or to >= 0x28 or struct.unpack_from("<I", bst0, to)[0] != LOOP
                      or branch_target(to, LOOP) != to):
            fail("bootstrap vector %d (%#x) does not lead to an endless loop" % (i, word))

    if struct.unpack_from("<I", report, 32)[0] != REPORT_MAGIC:
        fail("report word 8 is not the report magic")
    for w in (2, 4, 5):
        if struct.unpack_from("<I", report, 4 * w)[0] != 0:
            fail("report word %d not 0" % w)

    # Partition table: first good block of ptb.
    tb = next(b for b in range(ptb[0], ptb[0] + ptb[1]) if kind(b) == 0)
    table = b"".join(page_of(tb, p)[0] for p in range((2048 + page - 1) // page))[:2048]
    for pid, off in SLOT.items():
        entry = struct.unpack_from("<7I", table, off)
        want = headers.get(pid, (0, 0, 0, 0, 0, 0)) + (ENTRY_MAGIC,)
        if entry != want:
            fail("table entry of id %d is %s, expected %s" % (pid, entry, want))
    env = table[224:224 + 688]
    if env[32] != 0 or env[33] != 1:
        fail("environment usbdl_mode %d auto_boot %d" % (env[32], env[33]))
    cmd = env[34:34 + 512]
    if cmd.rstrip(b"\0") != DEFAULT_CMDLINE or any(cmd[len(DEFAULT_CMDLINE):]):
        fail("environment cmdline %r" % cmd.rstrip(b"\0"))
    if struct.unpack_from("<I", table, 908)[0] != ENTRY_MAGIC:
        fail("environment magic missing")

    # Every block after dsp is erased, spare included.
    erased = b"\xff" * (ppb * stride)
    for b in range(dsp[0] + dsp[1], blocks):
        at = b * ppb * stride
        if nand[at:at + ppb * stride] != erased:
            fail("block %d after dsp is not erased" % b)
            break
    print("ok" if not problems else "%d problem(s)" % len(problems))
    sys.exit(1 if problems else 0)


main()
