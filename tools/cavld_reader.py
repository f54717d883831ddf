#!/usr/bin/env python3
"""Reader of the stream that the CAVLD transcoder writes for the video DSP.

Per picture: the parameter set units it passed (start code, unit, zero fill to
a word), the slice NAL unit header byte and slice header bits (zero fill to a
word), the data unit (00 00 00 01 3B, payload length L, offset V, zero bytes
up to a 32-byte boundary counted from the picture's first byte), the payload
of one macroblock record per macroblock (padded with zero words to a multiple
of 32 bytes) and the 64-byte trailer.

A macroblock record: header words (the flags word first and the header word
last for the kinds of more than one word), then the coefficient blocks as
T.81 run-size codes (luma Table K.5, chroma Table K.6), highest frequency
first, ending at a word boundary filled with 1 bits.

  cavld_reader.py STREAM [--source IN.264] [--dump]
Checks the framing and every record, prints one line per picture
("picture N type T refs R mbs M header_bits B bytes L"), the count of
records of each kind and of escaped coefficients ("kinds skip N i16 N i4 N
p16 N p8 N escapes N") and every fault found; with
--source also checks that the passed sets are the source's sets without their
emulation-prevention bytes. Exit 0 when no fault was found, 1 otherwise.

Importable: read_stream(data) -> (pictures, faults).
"""
import sys

# ---- T.81 Annex K: Tables K.5 and K.6 as the BITS and HUFFVAL lists of K.3.3.2

K5_BITS = [0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D]
K5_VALS = bytes.fromhex(
    "01020300041105122131410613516107227114328191a1082342b1c11552d1f0"
    "2433627282090a161718191a25262728292a3435363738393a43444546474849"
    "4a535455565758595a636465666768696a737475767778797a83848586878889"
    "8a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5"
    "c6c7c8c9cad2d3d4d5d6d7d8d9dae1e2e3e4e5e6e7e8e9eaf1f2f3f4f5f6f7f8"
    "f9fa")
K6_BITS = [0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77]
K6_VALS = bytes.fromhex(
    "000102031104052131061241510761711322328108144291a1b1c109233352f0"
    "156272d10a162434e125f11718191a262728292a35363738393a434445464748"
    "494a535455565758595a636465666768696a737475767778797a828384858687"
    "88898a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3"
    "c4c5c6c7c8c9cad2d3d4d5d6d7d8d9dae2e3e4e5e6e7e8e9eaf2f3f4f5f6f7f8"
    "f9fa")


def huffman_codes(bits, vals):
    """T.81 Annex C: code lengths and codes in HUFFVAL order -> {rs: (len, code)}."""
    codes, code, k = {}, 0, 0
    for length in range(1, 17):
        for _ in range(bits[length - 1]):
            codes[vals[k]] = (length, code)
            code += 1
            k += 1
        code <<= 1
    assert k == len(vals)
    return codes


LUMA = huffman_codes(K5_BITS, K5_VALS)
CHROMA = huffman_codes(K6_BITS, K6_VALS)


def decoder(codes):
    return {(l, c): rs for rs, (l, c) in codes.items()}


LUMA_DEC = decoder(LUMA)
CHROMA_DEC = decoder(CHROMA)


class Fault(Exception):
    pass


class Bits:
    """MSB-first bit reader over bytes."""

    def __init__(self, data, pos=0, end=None):
        self.d = data
        self.pos = pos * 8
        self.end = (len(data) if end is None else end) * 8

    def u(self, n):
        if self.pos + n > self.end:
            raise Fault("read past the end at bit %d" % self.pos)
        v = 0
        for _ in range(n):
            v = v << 1 | (self.d[self.pos >> 3] >> (7 - (self.pos & 7))) & 1
            self.pos += 1
        return v

    def ue(self):
        z = 0
        while self.u(1) == 0:
            z += 1
            if z > 31:
                raise Fault("exp-Golomb prefix longer than 31 bits")
        return (1 << z) - 1 + self.u(z)

    def se(self):
        k = self.ue()
        return (k + 1) // 2 if k & 1 else -(k // 2)

    def huff(self, table):
        code, length = 0, 0
        while length < 16:
            code = code << 1 | self.u(1)
            length += 1
            rs = table.get((length, code))
            if rs is not None:
                return rs
        raise Fault("no run-size code at bit %d" % (self.pos - 16))


def unescape(unit):
    out, zeros = bytearray(), 0
    for b in unit:
        if zeros >= 2 and b == 3:
            zeros = 0
            continue
        zeros = zeros + 1 if b == 0 else 0
        out.append(b)
    return bytes(out)


def escape(rbsp):
    out, zeros = bytearray(), 0
    for b in rbsp:
        if zeros >= 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def annexb_units(data):
    """NAL units of an Annex B byte stream (three- or four-byte start codes)."""
    units, i, start = [], 0, None
    n = len(data)
    while i + 3 <= n:
        if data[i] == 0 and data[i + 1] == 0 and data[i + 2] == 1:
            if start is not None:
                e = i
                while e > start and data[e - 1] == 0:
                    e -= 1
                units.append(data[start:e])
            start = i = i + 3
        else:
            i += 1
    if start is not None:
        units.append(data[start:])
    return units


# ---- H.264 clause 7.3.2.1, 7.3.2.2, 7.3.3 (the parts a baseline stream holds)

def parse_sps(rbsp):
    r = Bits(rbsp, 1)
    s = {"profile_idc": r.u(8)}
    r.u(8)  # constraint flags, reserved bits
    s["level_idc"] = r.u(8)
    s["sps_id"] = r.ue()
    if s["profile_idc"] in (100, 110, 122, 244, 44, 83, 86, 118, 128):
        raise Fault("SPS profile %d: not a baseline stream" % s["profile_idc"])
    s["log2_max_frame_num"] = r.ue() + 4
    s["poc_type"] = r.ue()
    if s["poc_type"] == 0:
        s["log2_max_poc_lsb"] = r.ue() + 4
    elif s["poc_type"] == 1:
        s["delta_pic_order_always_zero"] = r.u(1)
        r.se()
        r.se()
        for _ in range(r.ue()):
            r.se()
    s["num_ref_frames"] = r.ue()
    r.u(1)
    s["width_mbs"] = r.ue() + 1
    s["height_mbs"] = r.ue() + 1
    s["frame_mbs_only"] = r.u(1)
    if not s["frame_mbs_only"]:
        r.u(1)
    return s


def parse_pps(rbsp):
    r = Bits(rbsp, 1)
    p = {"pps_id": r.ue(), "sps_id": r.ue(), "cabac": r.u(1), "pic_order_present": r.u(1)}
    p["slice_groups"] = r.ue() + 1
    if p["slice_groups"] > 1:
        raise Fault("PPS with slice groups")
    p["l0"] = r.ue() + 1
    p["l1"] = r.ue() + 1
    p["weighted"] = r.u(1)
    p["bipred"] = r.u(2)
    r.se()
    r.se()
    r.se()
    p["deblocking_control"] = r.u(1)
    p["constrained_intra"] = r.u(1)
    p["redundant_pic_cnt_present"] = r.u(1)
    return p


def parse_slice_header(data, at, sps, pps):
    """Slice header from the NAL unit header byte at `at`: (fields, bits
    including the header byte)."""
    r = Bits(data, at)
    hdr = r.u(8)
    nal_type, nal_ref_idc = hdr & 31, hdr >> 5 & 3
    h = {"nal_type": nal_type, "first_mb": r.ue()}
    st = r.ue()
    h["slice_type"] = st - 5 if st > 4 else st
    h["pps_id"] = r.ue()
    r.u(sps["log2_max_frame_num"])
    if not sps["frame_mbs_only"]:
        if r.u(1):
            r.u(1)
    if nal_type == 5:
        r.ue()
    if sps["poc_type"] == 0:
        r.u(sps["log2_max_poc_lsb"])
        if pps["pic_order_present"]:
            r.se()
    elif sps["poc_type"] == 1 and not sps["delta_pic_order_always_zero"]:
        r.se()
        if pps["pic_order_present"]:
            r.se()
    if pps["redundant_pic_cnt_present"]:
        r.ue()
    refs = 0  # an I slice has no reference list
    if h["slice_type"] in (0, 3):
        refs = pps["l0"]
        if r.u(1):
            refs = r.ue() + 1
    h["refs"] = refs
    if h["slice_type"] not in (2, 4):
        if r.u(1):
            while True:
                idc = r.ue()
                if idc == 3:
                    break
                r.ue()
    if nal_ref_idc:
        if nal_type == 5:
            r.u(2)
        elif r.u(1):
            while True:
                op = r.ue()
                if op == 0:
                    break
                if op in (1, 3):
                    r.ue()
                if op == 2:
                    r.ue()
                if op in (3, 6):
                    r.ue()
                if op == 4:
                    r.ue()
    h["qp_delta"] = r.se()
    if pps["deblocking_control"]:
        if r.ue() != 1:
            r.se()
            r.se()
    return h, r.pos - at * 8


# ---- the stream

def be32(d, at):
    return int.from_bytes(d[at:at + 4], "big")


START = b"\x00\x00\x00\x01"
PASSED = (7, 8, 26)


def sign(v, bits):
    return v - (1 << bits) if v >> (bits - 1) & 1 else v


def read_block(r, table, positions):
    """One run-size block, highest frequency first: the coefficients as
    {position: level}, and the pairs as read."""
    coeffs, pairs, pos = {}, [], positions
    while True:
        if pos == 0:
            break  # the last coefficient sat at the first position: no end of block
        rs = r.huff(table)
        if rs == 0x00:
            break
        if rs == 0xF0:
            run, level = r.u(4), sign(r.u(16), 16)
            escaped = True
            if level == 0:
                raise Fault("escape with level 0")
        else:
            run, size = rs >> 4, rs & 15
            if size == 0:
                raise Fault("run-size code with size 0")
            v = r.u(size)
            level = v if v >> (size - 1) else v - (1 << size) + 1
            escaped = False
            if size > 10:
                raise Fault("size %d sent without the escape" % size)
        pos -= run + 1
        if pos < 0:
            raise Fault("run %d beyond the block's %d positions" % (run, positions))
        coeffs[pos] = level
        pairs.append((run, level, escaped))
    return coeffs, pairs


def blocks_of(kind, header):
    """The blocks of a record in coding order: (name, luma, positions)."""
    cbp = header >> 22 & 63
    out = []
    if kind == "skip":
        return out
    if kind == "i16":
        out.append(("dc", True, 16))
        if header >> 22 & 1:
            out += [("ac%d" % i, True, 15) for i in range(16)]
        chroma = header >> 26 & 3
    else:
        for b8 in range(4):
            if cbp >> b8 & 1:
                out += [("y%d" % (4 * b8 + i), True, 16) for i in range(4)]
        chroma = cbp >> 4
    if chroma >= 1:
        out += [("cbdc", False, 4), ("crdc", False, 4)]
    if chroma == 2:
        out += [("cb%d" % i, False, 15) for i in range(4)] + [("cr%d" % i, False, 15) for i in range(4)]
    return out


WORDS = {"skip": 1, "i16": 1, "i4": 4, "p16": 3, "p8": 7}
FLAGS_CLEARED = 0x0FFF0000 | 0x3F00 | 0x8


def read_record(d, at, end, addr, width, last):
    """One record at byte `at` (word-aligned): (record, next byte)."""
    if at + 4 > end:
        raise Fault("record %d: payload ends" % addr)
    first = be32(d, at)
    if first >> 29 & 1:
        kind = "i16" if first >> 30 & 1 else "i4"
    elif first >> 31 & 1:
        kind = "skip"
    elif first >> 30 & 1:
        kind = "p16"
    else:
        kind = "p8"
    n = WORDS[kind]
    if at + 4 * n > end:
        raise Fault("record %d: payload ends in its header words" % addr)
    words = [be32(d, at + 4 * i) for i in range(n)]
    header = words[-1]
    rec = {"addr": addr, "kind": kind, "header": header, "words": words}
    col, row = addr % width, addr // width
    faults = []
    for i, w in enumerate(words if n == 1 else [words[0], header]):
        what = "header" if w is header else "flags"
        if (w >> 28 & 1) != last:
            faults.append("bit 28 %d (last %d)" % (w >> 28 & 1, last))
        if (w >> 15 & 1) != (col == 0):
            faults.append("%s bit 15 %d in column %d" % (what, w >> 15 & 1, col))
        if (w >> 14 & 1) != (row == 0):
            faults.append("%s bit 14 %d in row %d" % (what, w >> 14 & 1, row))
        if w & 0xF8F:
            faults.append("%s bits 11..7/3..0 not zero: %08x" % (what, w))
    if n > 1:
        want = header & ~FLAGS_CLEARED & 0xFFFFFFFF
        if kind == "p16":
            want &= 0x7FFFFFFF
        if words[0] != want:
            faults.append("flags word %08x, header %08x" % (words[0], header))
        if kind == "p16" and header >> 31:
            faults.append("one-partition header word with the skip bit")
    if kind == "skip" and header >> 16 & 0xFFF:
        faults.append("P_Skip with cbp or qp delta")
    if kind in ("i16", "i4") and (header >> 4 & 7) != 6:
        faults.append("intra record with reference %d" % (header >> 4 & 7))
    if kind == "i16" and header >> 23 & 1:
        faults.append("intra 16x16 with bit 23")
    if kind == "i16" and (header >> 26 & 3) == 3:
        faults.append("intra 16x16 chroma value 3")
    if kind not in ("i16",) and (header >> 26 & 3) == 3:
        faults.append("chroma value 3")
    if kind == "i4":
        rec["modes"] = [w >> (28 - 4 * i) & 15 for w in words[1:3] for i in range(8)]
        for m in rec["modes"]:
            if m != 8 and m > 7:
                faults.append("intra 4x4 code %d" % m)
    if kind == "p16":
        rec["mvd"] = [(sign(words[1] >> 16 & 0x7FFF, 15), sign(words[1] & 0xFFF, 12))]
    if kind == "p8":
        rec["partition"] = words[1]
        rec["mvd"] = [(sign(w >> 16 & 0x7FFF, 15), sign(w & 0xFFF, 12)) for w in words[2:6]]
        if words[1] & ~0x07770000 & 0xFFFFFFFF:
            faults.append("partition word %08x" % words[1])
    if faults:
        raise Fault("record %d (%s): %s" % (addr, kind, "; ".join(faults)))
    r = Bits(d, at + 4 * n, end)
    rec["blocks"] = []
    for name, luma, positions in blocks_of(kind, header):
        coeffs, pairs = read_block(r, LUMA_DEC if luma else CHROMA_DEC, positions)
        rec["blocks"].append((name, luma, positions, coeffs, pairs))
    rec["at"], rec["fill"] = at, 32 - r.pos % 32 if r.pos % 32 else 0
    while r.pos % 32:
        if r.u(1) != 1:
            raise Fault("record %d: fill bit 0 before the word boundary" % addr)
    rec["end"] = r.pos // 8
    return rec, rec["end"]


def read_picture(d, p, state, source_sets=None):
    pic_start = p
    pic = {"sets": [], "eos": False}
    while True:
        if d[p:p + 4] != START:
            raise Fault("no start code at byte %d" % p)
        hdr = d[p + 4]
        t = hdr & 31
        if hdr & 0x80:
            raise Fault("forbidden bit at byte %d" % (p + 4))
        if t in PASSED:
            q = p + 8
            while q + 5 <= len(d):
                if d[q:q + 4] == START and not d[q + 4] & 0x80 and d[q + 4] & 31 in (1, 5, 7, 8, 26):
                    break
                q += 4
            unit = d[p + 4:q]
            body = unit.rstrip(b"\x00")
            pic["sets"].append(body)
            if t == 7:
                state["sps"] = parse_sps(body)
            elif t == 8:
                state["pps"] = parse_pps(body)
            p = q
            continue
        if t not in (1, 5):
            raise Fault("unit type %d at byte %d" % (t, p))
        break
    if "sps" not in state or "pps" not in state:
        raise Fault("slice before its parameter sets")
    sps = state["sps"]
    h, bits = parse_slice_header(d, p + 4, sps, state["pps"])
    words = (bits + 31) // 32
    pic.update(h)
    pic["header_bits"] = bits
    pic["slice_at"] = p + 4
    pic["slice_unit"] = d[p + 4:p + 4 + (bits + 7) // 8]
    hb = Bits(d, p + 4, p + 4 + 4 * words)
    hb.pos += bits
    while hb.pos < hb.end:
        if hb.u(1):
            raise Fault("bits after the slice header's last one are not zero")
    p += 4 + 4 * words
    if d[p:p + 5] != START + b"\x3b":
        raise Fault("no data unit (00 00 00 01 3B) after the slice header, byte %d" % p)
    length, v = be32(d, p + 5), be32(d, p + 9)
    payload = p + 13 + v
    framing_end = p + 16
    want = framing_end + (-(framing_end - pic_start)) % 32
    if payload != want or (v - 3) % 4:
        raise Fault("V %d: payload at %d, the first 32-byte boundary after the framing is %d" % (v, payload, want))
    if any(d[p + 13:payload]):
        raise Fault("non-zero bytes between V and the payload")
    if length % 32:
        raise Fault("L %d is not a multiple of 32" % length)
    end = payload + length
    if end + 64 > len(d):
        raise Fault("stream ends inside the payload or trailer")
    mbs = sps["width_mbs"] * sps["height_mbs"]
    at = payload
    recs = []
    for a in range(mbs):
        rec, at = read_record(d, at, end, a, sps["width_mbs"], int(a == mbs - 1))
        recs.append(rec)
    if (at - payload + 31) // 32 * 32 != length:
        raise Fault("L %d for %d bytes of records" % (length, at - payload))
    if any(d[at:end]):
        raise Fault("payload padding not zero")
    pic["records"] = recs
    pic["du_at"], pic["payload_at"], pic["trailer_at"] = p, payload, end
    pic["payload_bytes"] = length
    t = d[end:end + 64]
    if t[:8] == b"\x00\x00\x00\x01\x0a\x00\x00\x00":
        pic["eos"] = True
        rest = t[8:56]
    else:
        rest = t[:56]
    if any(rest) or t[56:] != b"\x00\x00\x00\x01\x00\x00\x00\x00":
        raise Fault("trailer %s" % t.hex())
    return pic, end + 64


def read_stream(d, source=None):
    pictures, faults, state, p = [], [], {}, 0
    while p < len(d):
        try:
            pic, p = read_picture(d, p, state)
        except Fault as e:
            faults.append("picture %d: %s" % (len(pictures), e))
            break
        pictures.append(pic)
    if source is not None:
        want = [unescape(u) for u in annexb_units(source) if u and u[0] & 31 in (7, 8)]
        got = [s for pic in pictures for s in pic["sets"]]
        if got != want[:len(got)] or (pictures and not got):
            faults.append("passed sets differ from the source's sets without emulation prevention")
    return pictures, faults


def main(argv):
    if len(argv) < 2:
        print(__doc__.split("\n\n")[2], file=sys.stderr)
        return 2
    data = open(argv[1], "rb").read()
    source = None
    if "--source" in argv:
        source = open(argv[argv.index("--source") + 1], "rb").read()
    pictures, faults = read_stream(data, source)
    kinds = {k: 0 for k in WORDS}
    kinds["escapes"] = 0
    for i, pic in enumerate(pictures):
        print("picture %d type %d refs %d mbs %d header_bits %d bytes %d%s" %
              (i, pic["slice_type"], pic["refs"], len(pic["records"]), pic["header_bits"], pic["payload_bytes"],
               " eos" if pic["eos"] else ""))
        for rec in pic["records"]:
            kinds[rec["kind"]] += 1
            kinds["escapes"] += sum(e for b in rec["blocks"] for _, _, e in b[4])
        if "--dump" in argv:
            for rec in pic["records"]:
                print("  mb %d %s %s" % (rec["addr"], rec["kind"], " ".join("%08x" % w for w in rec["words"])))
                for name, _, _, coeffs, _ in rec["blocks"]:
                    print("    %s %s" % (name, " ".join("%d:%d" % (k, coeffs[k]) for k in sorted(coeffs))))
    print("kinds " + " ".join("%s %d" % kv for kv in kinds.items()))
    for f in faults:
        print("FAULT " + f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
