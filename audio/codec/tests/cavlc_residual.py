#!/usr/bin/env python3
"""Decodes H.264 residual_block_cavlc() blocks (ITU-T H.264 clause 9.2).

Input lines: "nC maxNumCoeff HEX", one byte-aligned block each (an escaped
byte stream: 00 00 03 loses its 03). Output lines: the coefficients in scan
order as "run:level" pairs (zeros before each non-zero level), "-" for none,
then " +N" when N bits of the block were left over beyond the stop bit.
"""
import sys

# Table 9-5 as code strings, per nC range; rows TrailingOnes 0..3, columns
# TotalCoeff 0..16.
CT = {
    0: [
        "1 000101 00000111 000000111 0000000111 00000000111 0000000001111 0000000001011 0000000001000 00000000001111 00000000001011 000000000001111 000000000001011 0000000000001111 0000000000001011 0000000000000111 0000000000000100",
        "- 01 000100 00000110 000000110 0000000110 00000000110 0000000001110 0000000001010 00000000001110 00000000001010 000000000001110 000000000001010 000000000000001 0000000000001110 0000000000001010 0000000000000110",
        "- - 001 0000101 00000101 000000101 0000000101 00000000101 0000000001101 0000000001001 00000000001101 00000000001001 000000000001101 000000000001001 0000000000001101 0000000000001001 0000000000000101",
        "- - - 00011 000011 0000100 00000100 000000100 0000000100 00000000100 0000000001100 00000000001100 00000000001000 000000000001100 000000000001000 0000000000001100 0000000000001000",
    ],
    2: [
        "11 001011 000111 0000111 00000111 00000100 000000111 00000001111 00000001011 000000001111 000000001011 000000001000 0000000001111 0000000001011 0000000000111 00000000001001 00000000000111",
        "- 10 00111 001010 000110 0000110 00000110 000000110 00000001110 00000001010 000000001110 000000001010 0000000001110 0000000001010 00000000001011 00000000001000 00000000000110",
        "- - 011 001001 000101 0000101 00000101 000000101 00000001101 00000001001 000000001101 000000001001 0000000001101 0000000001001 0000000000110 00000000001010 00000000000101",
        "- - - 0101 0100 00110 001000 000100 0000100 000000100 00000001100 00000001000 000000001100 0000000001100 0000000001000 0000000000001 00000000000100",
    ],
    4: [
        "1111 001111 001011 001000 0001111 0001011 0001001 0001000 00001111 00001011 000001111 000001011 000001000 0000001101 0000001001 0000000101 0000000001",
        "- 1110 01111 01100 01010 01000 001110 001010 0001110 00001110 00001010 000001110 000001010 000000111 0000001100 0000001000 0000000100",
        "- - 1101 01110 01011 01001 001101 001001 0001101 0001010 00001101 00001001 000001101 000001001 0000001011 0000000111 0000000011",
        "- - - 1100 1011 1010 1001 1000 01101 001100 0001100 00001100 00001000 000001100 0000001010 0000000110 0000000010",
    ],
}
# nC >= 8: six-bit fixed length.
CT_DC = [  # nC == -1, TotalCoeff 0..4
    "01 000111 000100 000011 000010",
    "- 1 000110 0000011 00000011",
    "- - 001 0000010 00000010",
    "- - - 000101 0000000",
]
TZ = [  # Tables 9-7, 9-8: TotalCoeff 1..15, total_zeros 0..
    "1 011 010 0011 0010 00011 00010 000011 000010 0000011 0000010 00000011 00000010 000000011 000000010 000000001",
    "111 110 101 100 011 0101 0100 0011 0010 00011 00010 000011 000010 000001 000000",
    "0101 111 110 101 0100 0011 100 011 0010 00011 00010 000001 00001 000000",
    "00011 111 0101 0100 110 101 100 0011 011 0010 00010 00001 00000",
    "0101 0100 0011 111 110 101 100 011 0010 00001 0001 00000",
    "000001 00001 111 110 101 100 011 010 0001 001 000000",
    "000001 00001 101 100 011 11 010 0001 001 000000",
    "000001 0001 00001 011 11 10 010 001 000000",
    "000001 000000 0001 11 10 001 01 00001",
    "00001 00000 001 11 10 01 0001",
    "0000 0001 001 010 1 011",
    "0000 0001 01 1 001",
    "000 001 1 01",
    "00 01 1",
    "0 1",
]
TZ_DC = ["1 01 001 000", "1 01 00", "1 0"]  # Table 9-9(a)
RB = [  # Table 9-10: zerosLeft 1..6, >6
    "1 0",
    "1 01 00",
    "11 10 01 00",
    "11 10 01 001 000",
    "11 10 011 010 001 000",
    "11 000 001 011 010 101 100",
    "111 110 101 100 011 010 001 0001 00001 000001 0000001 00000001 000000001 0000000001 00000000001",
]


def vlc_map(row):
    return {c: i for i, c in enumerate(row.split()) if c != "-"}


def ct_table(nc):
    out = {}
    if nc == -1:
        rows = CT_DC
    elif nc >= 8:
        for total in range(0, 17):
            for t1 in range(0, min(total, 3) + 1):
                code = "000011" if total == 0 else format((total - 1) << 2 | t1, "06b")
                out[code] = (total, t1)
        return out
    else:
        rows = CT[0 if nc < 2 else 2 if nc < 4 else 4]
    for t1, row in enumerate(rows):
        for code, total in vlc_map(row).items():
            out[code] = (total, t1)
    return out


class Bits:
    def __init__(self, data):
        rbsp, zeros = bytearray(), 0
        for b in data:
            if zeros >= 2 and b == 3:
                zeros = 0
                continue
            rbsp.append(b)
            zeros = zeros + 1 if b == 0 else 0
        self.s = "".join(format(b, "08b") for b in rbsp)
        self.p = 0

    def u(self, n):
        v = int(self.s[self.p:self.p + n], 2) if n else 0
        if self.p + n > len(self.s):
            raise ValueError("read past the block")
        self.p += n
        return v

    def vlc(self, table):
        for n in range(1, 17):
            code = self.s[self.p:self.p + n]
            if code in table:
                self.p += n
                return table[code]
        raise ValueError("no code at bit %d" % self.p)


def residual_block(b, nc, max_coeff):
    total, t1 = b.vlc(ct_table(nc))
    levels = []
    if total:
        suffix_length = 1 if total > 10 and t1 < 3 else 0
        for i in range(total):
            if i < t1:
                levels.append(-1 if b.u(1) else 1)
                continue
            prefix = 0
            while b.u(1) == 0:
                prefix += 1
            code = (min(15, prefix) << suffix_length)
            size = suffix_length
            if prefix == 14 and suffix_length == 0:
                size = 4
            if prefix >= 15:
                size = prefix - 3
            if size:
                code += b.u(size)
            if prefix >= 15 and suffix_length == 0:
                code += 15
            if prefix >= 16:
                code += (1 << (prefix - 3)) - 4096
            if i == t1 and t1 < 3:
                code += 2
            level = (code + 2) >> 1 if code % 2 == 0 else (-code - 1) >> 1
            levels.append(level)
            if suffix_length == 0:
                suffix_length = 1
            if abs(level) > (3 << (suffix_length - 1)) and suffix_length < 6:
                suffix_length += 1
        zeros = 0
        if total < max_coeff:
            rows = TZ_DC if nc == -1 else TZ
            zeros = b.vlc(vlc_map(rows[total - 1]))
        runs = []
        left = zeros
        for i in range(total - 1):
            run = b.vlc(vlc_map(RB[min(left, 7) - 1])) if left > 0 else 0
            runs.append(run)
            left -= run
        runs.append(left)
        # levels and runs are highest frequency first.
        pairs = list(zip(runs, levels))[::-1]
        return pairs
    return []


def main():
    for line in sys.stdin:
        nc, max_coeff, hexdata = line.split()
        b = Bits(bytes.fromhex(hexdata))
        try:
            pairs = residual_block(b, int(nc), int(max_coeff))
            if b.u(1) != 1:
                raise ValueError("no stop bit")
        except ValueError as e:
            print("error:", e)
            continue
        rest = len(b.s) - b.p
        text = " ".join("%d:%d" % p for p in pairs) or "-"
        print(text + (" +%d" % rest if rest >= 8 or int(b.s[b.p:] or "0", 2) else ""))


if __name__ == "__main__":
    main()
