#!/usr/bin/env python3
"""Turns the CAVLD transcoder's stream back into the CAVLC encoder's inputs.

  cavld_to_cavlc.py STREAM HDR.bin MB.bin

STREAM is what `codec_tool cavld` wrote. Per picture it writes:
- HDR.bin: a 32-bit big-endian byte count, then the picture's header bytes as
  the video DSP puts them in the header ring: the passed parameter sets and
  the slice NAL unit, each behind 00 00 00 01 with emulation prevention put
  back, the slice unit ending with its slice header (the last byte's unused
  bits zero, that byte not escaped: the encoder codes the seam);
- MB.bin: the encoder's macroblock records, each a multiple of 32 bits, the
  picture's records padded with zero bytes to a multiple of 32 bytes.

Encoder records: the header word first (the CAVLD header word without its
last-macroblock, column-0 and row-0 bits 28, 15, 14), then the mode words
(intra 4x4), the motion word (one 16x16 partition) or the partition word and
four motion words (8x8 partitions); then each coded block's coefficients as
T.81 run-size codes in zig-zag order from the block's first position (run =
zeros before each coefficient), an end-of-block code unless the last
position is coded, sizes above 10 as the (15, 0) escape with a 4-bit run
and the 16-bit level; zero bits to the next word.

`codec_tool cavlc HDR.bin MB.bin OUT.264` codes them back into H.264.
Exit 0, or 1 when the stream holds a fault (printed) or no picture.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cavld_reader as cr  # noqa: E402

POSITION_BITS = 1 << 28 | 1 << 15 | 1 << 14


class Writer:
    def __init__(self):
        self.acc, self.n, self.out = 0, 0, bytearray()

    def put(self, length, value):
        self.acc = self.acc << length | (value & ((1 << length) - 1))
        self.n += length
        while self.n >= 8:
            self.n -= 8
            self.out.append(self.acc >> self.n & 0xFF)
        self.acc &= (1 << self.n) - 1

    def align(self, bits):
        while (len(self.out) * 8 + self.n) % bits:
            self.put(1, 0)


def put_block(w, luma, positions, coeffs):
    codes = cr.LUMA if luma else cr.CHROMA
    prev = -1
    for pos in sorted(coeffs):
        run, level = pos - prev - 1, coeffs[pos]
        prev = pos
        mag = abs(level)
        size = mag.bit_length()
        if size > 10:
            length, code = codes[0xF0]
            w.put(length, code)
            w.put(4, run)
            w.put(16, level & 0xFFFF)
            continue
        length, code = codes[run << 4 | size]
        w.put(length, code)
        w.put(size, level if level > 0 else level + (1 << size) - 1)
    if prev != positions - 1:
        length, code = codes[0x00]
        w.put(length, code)


def encoder_record(rec):
    w = Writer()
    words = rec["words"]
    header = rec["header"] & ~POSITION_BITS & 0xFFFFFFFF
    w.put(32, header)
    if len(words) > 1:
        for extra in words[1:-1]:  # mode, motion or partition and motion words, in order
            w.put(32, extra)
    for _, luma, positions, coeffs, _ in rec["blocks"]:
        put_block(w, luma, positions, coeffs)
    w.align(32)
    return bytes(w.out)


def header_bytes(pic):
    out = bytearray()
    for unit in pic["sets"]:
        out += cr.START + cr.escape(unit)
    unit = pic["slice_unit"]
    out += cr.START + cr.escape(unit[:-1]) + unit[-1:]
    return bytes(out)


def convert(pictures):
    hdr, mb = bytearray(), bytearray()
    for pic in pictures:
        h = header_bytes(pic)
        hdr += len(h).to_bytes(4, "big") + h
        recs = b"".join(encoder_record(r) for r in pic["records"])
        mb += recs + bytes(-len(recs) % 32)
    return bytes(hdr), bytes(mb)


def main(argv):
    if len(argv) != 4:
        print("usage: cavld_to_cavlc.py STREAM HDR.bin MB.bin", file=sys.stderr)
        return 2
    pictures, faults = cr.read_stream(open(argv[1], "rb").read())
    for f in faults:
        print("FAULT " + f)
    hdr, mb = convert(pictures)
    open(argv[2], "wb").write(hdr)
    open(argv[3], "wb").write(mb)
    print("pictures %d" % len(pictures))
    return 1 if faults or not pictures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
