#!/usr/bin/env python3
"""A model of the CAVLD transcoder for its tests, written from the stream's
description and H.264 (clauses 7.3.4, 7.3.5, 9.1, 9.2): parses each access
unit's CAVLC slice and writes the DSP decoder's stream as the transcoder
must, so that `codec_tool cavld`'s output can be compared with it byte for
byte.

  cavld_model.py IN.264 OUT.bin
Windows as `codec_tool cavld` makes them (the units up to and including a
slice, an end-of-sequence unit after it). Prints "picture N: errors E" per
window; a picture that sets 2 (16x8 or 8x16 partitions, sub-macroblock types
other than 8x8, level_prefix above 15, profile other than 66, CABAC) writes
nothing; more than two references set 8 and read ref_idx as te().
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import cavlc_residual as cr  # noqa: E402
import cavld_reader as rd  # noqa: E402

# H.264 Table 9-4, chroma_format_idc 1 or 2: coded_block_pattern by codeNum.
CBP_INTRA = [47, 31, 15, 0, 23, 27, 29, 30, 7, 11, 13, 14, 39, 43, 45, 46, 16, 3, 5, 10, 12, 19, 21, 26, 28, 35, 37,
             42, 44, 1, 2, 4, 8, 17, 18, 20, 24, 6, 9, 22, 25, 32, 33, 34, 36, 40, 38, 41]
CBP_INTER = [0, 16, 1, 2, 4, 8, 32, 3, 5, 10, 12, 15, 47, 7, 11, 13, 14, 6, 9, 31, 35, 37, 42, 44, 33, 34, 36, 40, 39,
             43, 45, 46, 17, 18, 20, 24, 19, 21, 26, 28, 23, 27, 29, 30, 22, 25, 38, 41]
assert sorted(CBP_INTRA) == list(range(48)) and sorted(CBP_INTER) == list(range(48))


class Refused(Exception):
    pass


def ue(b):
    z = 0
    while b.u(1) == 0:
        z += 1
    return (1 << z) - 1 + b.u(z)


def se(b):
    k = ue(b)
    return (k + 1) // 2 if k & 1 else -(k // 2)


class Out:
    def __init__(self):
        self.words = []
        self.bits = ""

    def word(self, w):
        self.words.append(w & 0xFFFFFFFF)

    def unit(self, data, bits):
        """Start code, then `bits` bits of data, the last word zero-filled."""
        self.word(1)
        s = "".join(format(x, "08b") for x in data)[:bits]
        s += "0" * (-len(s) % 32)
        for i in range(0, len(s), 32):
            self.word(int(s[i:i + 32], 2))

    def put(self, length, value):
        self.bits += format(value & ((1 << length) - 1), "0%db" % length) if length else ""
        while len(self.bits) >= 32:
            self.word(int(self.bits[:32], 2))
            self.bits = self.bits[32:]

    def flush(self):
        if self.bits:
            self.put(32 - len(self.bits), (1 << (32 - len(self.bits))) - 1)

    def data(self):
        return b"".join(w.to_bytes(4, "big") for w in self.words)


def put_block(out, luma, positions, pairs):
    """pairs: lowest frequency first, run = zeros before each."""
    codes = rd.LUMA if luma else rd.CHROMA
    coeffs, pos = [], -1
    for run, level in pairs:
        pos += run + 1
        coeffs.append((pos, level))
    above = positions
    for pos, level in reversed(coeffs):
        run = above - 1 - pos
        above = pos
        size = abs(level).bit_length()
        if size > 10:
            out.put(*codes[0xF0])
            out.put(4, run)
            out.put(16, level & 0xFFFF)
        else:
            out.put(*codes[run << 4 | size])
            out.put(size, level if level > 0 else level - 1)
    if above != 0:
        out.put(*codes[0x00])


def residual(b, nc, positions):
    return cr.residual_block(b, nc, positions)


class Picture:
    def __init__(self, sps):
        self.w, self.h = sps["width_mbs"], sps["height_mbs"]
        self.luma = [[0] * 16 for _ in range(self.w * self.h)]
        self.chroma = [[0] * 8 for _ in range(self.w * self.h)]

    def nc(self, table, addr, x, y, width):
        """nC of block (x, y) of a grid `width` blocks wide in each
        macroblock's entry `table[addr]` (chroma: per component grid)."""
        col, row = addr % self.w, addr // self.w
        avail = []
        if x > 0:
            avail.append(table[addr][y * width + x - 1])
        elif col > 0:
            avail.append(table[addr - 1][y * width + width - 1])
        if y > 0:
            avail.append(table[addr][(y - 1) * width + x])
        elif row > 0:
            avail.append(table[addr - self.w][(width - 1) * width + x])
        if len(avail) == 2:
            return (avail[0] + avail[1] + 1) >> 1
        return avail[0] if avail else 0


def luma_xy(idx):
    b8, b4 = idx // 4, idx % 4
    return (b8 % 2) * 2 + b4 % 2, (b8 // 2) * 2 + b4 // 2


def chroma_nc(pic, addr, comp, x, y):
    col, row = addr % pic.w, addr // pic.w
    grid = lambda a: pic.chroma[a][comp * 4:comp * 4 + 4]  # noqa: E731
    avail = []
    if x > 0:
        avail.append(grid(addr)[y * 2 + x - 1])
    elif col > 0:
        avail.append(grid(addr - 1)[y * 2 + 1])
    if y > 0:
        avail.append(grid(addr)[(y - 1) * 2 + x])
    elif row > 0:
        avail.append(grid(addr - pic.w)[2 + x])
    if len(avail) == 2:
        return (avail[0] + avail[1] + 1) >> 1
    return avail[0] if avail else 0


def macroblocks(b, out, pic, slice_type, refs):
    mbs = pic.w * pic.h
    skip = -1
    for addr in range(mbs):
        col, row = addr % pic.w, addr // pic.w
        last = int(addr == mbs - 1)
        pos_bits = last << 28 | (col == 0) << 15 | (row == 0) << 14
        cls, cbp, qpd, i16mode, cpm, mvd, ref, modes = 0, 0, 0, 0, 0, [], [0, 0, 0, 0], []
        if slice_type == 0:
            if skip == -1:
                skip = ue(b)
            if skip > 0:
                skip -= 1
                pic.luma[addr] = [0] * 16
                pic.chroma[addr] = [0] * 8
                out.word(1 << 31 | 1 << 30 | pos_bits)
                continue
            skip = -1
            t = ue(b)
            if t in (1, 2):
                raise Refused("16x8 or 8x16 partition")
            if t == 0:
                cls = 1
            elif t in (3, 4):
                cls = 8
            elif t == 5:
                cls = 9
            elif t <= 29:
                cls, t = 10, t - 6
            else:
                raise Refused("P mb_type %d" % t)
        else:
            t = ue(b)
            if t == 0:
                cls = 9
            elif t <= 24:
                cls, t = 10, t - 1
            else:
                raise Refused("I mb_type %d" % t)
        if cls == 10:
            i16mode = t & 3
            cbp = [0, 16, 32, 15, 31, 47][t >> 2]
        if cls == 8:
            for _ in range(4):
                if ue(b) != 0:
                    raise Refused("sub_mb_type")
        if cls in (1, 8):
            n = 1 if cls == 1 else 4
            if refs == 2 and not (cls == 8 and t == 4):
                ref = [1 - b.u(1) for _ in range(n)] + [0] * (4 - n)
            elif refs > 2 and not (cls == 8 and t == 4):
                ref = [ue(b) for _ in range(n)] + [0] * (4 - n)
            mvd = [(se(b), se(b)) for _ in range(n)]
        if cls == 9:
            for _ in range(16):
                modes.append(8 if b.u(1) else b.u(3))
        if cls in (9, 10):
            cpm = ue(b)
        if cls != 10:
            code = ue(b)
            cbp = (CBP_INTRA if cls == 9 else CBP_INTER)[code]
        if cbp or cls == 10:
            qpd = se(b)
        # header word
        rf = lambda r: 6 if r >= 6 else r  # noqa: E731
        h = pos_bits | (qpd & 63) << 16
        if cls == 10:
            h |= 1 << 30 | 1 << 29 | (cbp >> 4) << 26 | i16mode << 24 | (1 << 22 if cbp & 15 else 0)
        else:
            h |= cbp << 22
        if cls == 9:
            h |= 1 << 29
        if cls in (9, 10):
            h |= cpm << 12 | 6 << 4
        else:
            h |= rf(ref[0]) << 4
        if cls == 1:
            h |= 1 << 30
        flags = h & ~(0x0FFF0000 | 0x3F00 | 0x8) & 0xFFFFFFFF
        if cls == 1:
            flags &= 0x7FFFFFFF
        mw = lambda m: (m[0] & 0x7FFF) << 16 | (m[1] & 0xFFF)  # noqa: E731
        if cls == 10:
            out.word(h)
        elif cls == 9:
            out.word(flags)
            for g in range(2):
                w = 0
                for m in modes[8 * g:8 * g + 8]:
                    w = w << 4 | m
                out.word(w)
            out.word(h)
        elif cls == 1:
            out.word(flags)
            out.word(mw(mvd[0]))
            out.word(h)
        else:
            out.word(flags)
            out.word(rf(ref[1]) << 24 | rf(ref[2]) << 20 | rf(ref[3]) << 16)
            for m in mvd:
                out.word(mw(m))
            out.word(h)
        # residual
        lum = [0] * 16
        pic.luma[addr] = lum
        pic.chroma[addr] = [0] * 8
        if cls == 10:
            nc = pic.nc(pic.luma, addr, 0, 0, 4)
            put_block(out, True, 16, residual(b, nc, 16))
        for idx in range(16):
            if not cbp >> (idx // 4) & 1:
                continue
            x, y = luma_xy(idx)
            nc = pic.nc(pic.luma, addr, x, y, 4)
            pairs = residual(b, nc, 15 if cls == 10 else 16)
            lum[y * 4 + x] = len(pairs)
            put_block(out, True, 15 if cls == 10 else 16, pairs)
        chroma = cbp >> 4
        if chroma:
            for _ in range(2):
                put_block(out, False, 4, residual(b, -1, 4))
        if chroma == 2:
            for comp in range(2):
                for i in range(4):
                    x, y = i % 2, i // 2
                    nc = chroma_nc(pic, addr, comp, x, y)
                    pairs = residual(b, nc, 15)
                    pic.chroma[addr][comp * 4 + i] = len(pairs)
                    put_block(out, False, 15, pairs)
        out.flush()


def picture(units, state):
    """One window's units -> (errors, bytes)."""
    out = Out()
    errors = 0
    for unit in units:
        t = unit[0] & 31
        rbsp = rd.unescape(unit)
        if t in (7, 8, 26):
            out.unit(rbsp, len(rbsp) * 8)
            if t == 7:
                try:
                    sps = rd.parse_sps(rbsp)
                except rd.Fault:
                    return 2, b""
                if sps["profile_idc"] != 66:
                    return 2, b""
                state["sps"] = sps
            if t == 8:
                pps = rd.parse_pps(rbsp)
                if pps["cabac"]:
                    return 2, b""
                state["pps"] = pps
            continue
        if t not in (1, 5):
            continue
        if "sps" not in state or "pps" not in state:
            return 2, b""  # the sets were refused
        sps, pps = state["sps"], state["pps"]
        h, bits = rd.parse_slice_header(rbsp, 0, sps, pps)
        if h["refs"] > 2:
            errors |= 8
        out.unit(rbsp, bits)
        out.word(1)
        du = len(out.words)
        out.word(0x3B000000)  # 3B, then L's first three bytes
        out.word(0)  # L's last byte, V's first three
        out.word(0)  # V's last byte, three zero bytes
        pad = (-len(out.words)) % 8
        for _ in range(pad):
            out.word(0)
        v = 3 + 4 * pad
        out.words[du + 1] = v >> 8
        out.words[du + 2] = (v & 0xFF) << 24
        start = len(out.words)
        b = cr.Bits(unit[1:])
        b.p = bits - 8
        pic = Picture(sps)
        try:
            macroblocks(b, out, pic, h["slice_type"], h["refs"])
        except (Refused, ValueError):
            return errors | 2, b""
        rest = b.s[b.p:]
        if not rest.startswith("1") or "1" in rest[1:] or len(rest) > 8:
            raise SystemExit("picture's slice data ends %d bits before its stop bit" % len(rest))
        while (len(out.words) - start) % 8:
            out.word(0)
        length = 4 * (len(out.words) - start)
        out.words[du] |= length >> 8
        out.words[du + 1] |= (length & 0xFF) << 24
        eos = unit is not units[-1]
        if eos:
            out.words += [1, 0x0A000000] + [0] * 12
        else:
            out.words += [0] * 14
        out.words += [1, 0]
        return errors, out.data()
    return 1, b""


def main(argv):
    if len(argv) != 3:
        print("usage: cavld_model.py IN.264 OUT.bin", file=sys.stderr)
        return 2
    units = rd.annexb_units(open(argv[1], "rb").read())
    state, out, window, n = {}, bytearray(), [], 0
    i = 0
    while i < len(units):
        window.append(units[i])
        if units[i][0] & 31 in (1, 5):
            if i + 1 < len(units) and units[i + 1][0] & 31 == 10:
                window.append(units[i + 1])
                i += 1
            errors, data = picture(window, state)
            print("picture %d: errors %d" % (n, errors))
            out += data
            window, n = [], n + 1
        i += 1
    open(argv[2], "wb").write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
