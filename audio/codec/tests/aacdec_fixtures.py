#!/usr/bin/env python3
"""Fixtures of the AAC decoder tests, written from the AAC syntax.

Usage: aacdec_fixtures.py OUTDIR HCB11 [MONO_ADTS]
       aacdec_fixtures.py adif RAW FRAMES_TXT OUT  (ADIF of iav_fixture.py's audio)
Writes raw access units (*.au, 48000 Hz), ADTS (*.aac), ADIF (*.adif) and
LOAS (*.latm) files into OUTDIR. With MONO_ADTS (an unprotected mono ADTS
stream) it also writes crc.aac (the same frames with their CRC), crc_flip.aac
(frame 5's global gain bit flipped under the CRC) and crc_silent5.aac (frame
5's element replaced by a silent one, CRC-protected). The codeword of (16, 0)
in spectral codebook 11 is read from the encoder's table file beside the
sources (HCB11 argument to main).
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from aac_headers import crc16  # noqa: E402


class W:
    def __init__(self):
        self.bits = []

    def put(self, v, n):
        for i in range(n - 1, -1, -1):
            self.bits.append((v >> i) & 1)

    def align(self):
        while len(self.bits) % 8:
            self.bits.append(0)

    def bytes(self):
        self.align()
        out = bytearray()
        for i in range(0, len(self.bits), 8):
            v = 0
            for b in self.bits[i:i + 8]:
                v = (v << 1) | b
            out.append(v)
        return bytes(out)


def ics_info_long(w, max_sfb, predictor=0, seq=0, shape=0):
    w.put(0, 1)
    w.put(seq, 2)
    w.put(shape, 1)
    w.put(max_sfb, 6)
    w.put(predictor, 1)


# The silent SCE after its id: tag, global gain, ics_info, three flags.
SILENT_SCE_BITS = 4 + 8 + 11 + 3


def silent_sce(w, tag=0):
    """An SCE coding no band (id included)."""
    w.put(0, 3)
    w.put(tag, 4)
    w.put(100, 8)
    ics_info_long(w, 0)
    w.put(0, 1)  # pulse
    w.put(0, 1)  # tns
    w.put(0, 1)  # gain control


def silent_cpe(w, tag=0):
    w.put(1, 3)
    w.put(tag, 4)
    w.put(1, 1)  # common window
    ics_info_long(w, 0)
    w.put(0, 2)  # ms_mask_present
    for _ in range(2):
        w.put(100, 8)
        w.put(0, 3)


def end(w):
    w.put(7, 3)
    w.align()


def au(build):
    w = W()
    build(w)
    end(w)
    return w.bytes()


def sce_head(w, max_sfb, predictor=0):
    w.put(0, 3)
    w.put(0, 4)
    w.put(100, 8)
    ics_info_long(w, max_sfb, predictor)


def section_one(w, cb, length):
    w.put(cb, 4)
    w.put(length, 5)


def pce(w, tag, fronts, lfe=0):
    w.put(5, 3)
    w.put(tag, 4)
    w.put(1, 2)  # object type LC
    w.put(3, 4)  # 48000
    w.put(len(fronts), 4)
    w.put(0, 4)
    w.put(0, 4)
    w.put(lfe, 2)
    w.put(0, 3)
    w.put(0, 4)
    w.put(0, 1)
    w.put(0, 1)
    w.put(0, 1)
    for is_cpe, t in fronts:
        w.put(is_cpe, 1)
        w.put(t, 4)
    for i in range(lfe):
        w.put(i, 4)
    w.align()  # relative to the access unit start, which is byte aligned
    w.put(0, 8)


def hcb11_code(path, index):
    src = open(path).read()
    codes = re.search(r"aacenc_hcb11_code\[289\] = \{([^}]*)\}", src).group(1)
    lens = re.search(r"aacenc_hcb11_len\[289\] = \{([^}]*)\}", src).group(1)
    c = [int(x, 0) for x in codes.replace("\n", " ").split(",") if x.strip()]
    n = [int(x, 0) for x in lens.replace("\n", " ").split(",") if x.strip()]
    return c[index], n[index]


def raw_units(hcb11):
    units = {}
    units["silent_mono"] = au(silent_sce)
    units["silent_stereo"] = au(silent_cpe)
    units["sce_then_cpe"] = au(lambda w: (silent_sce(w), silent_cpe(w)))
    units["three_sce"] = au(lambda w: (silent_sce(w), silent_sce(w, 1), silent_sce(w, 2)))
    units["predictor"] = au(lambda w: sce_head(w, 0, predictor=1))
    units["cce"] = au(lambda w: w.put(2, 3))

    def gain(w):
        silent_sce(w)
        w.bits[-1] = 1
    units["gain_control"] = au(gain)

    def cb12(w):
        sce_head(w, 1)
        section_one(w, 12, 1)
    units["codebook12"] = au(cb12)

    def tns(w):
        sce_head(w, 0)
        w.put(0, 1)  # pulse
        w.put(1, 1)  # tns present
        w.put(1, 2)  # n_filt
        w.put(0, 1)  # coef_res
        w.put(63, 6)  # length past the 49 bands
        w.put(0, 5)  # order 0
        w.put(0, 1)
    units["tns_range"] = au(tns)

    def max_sfb(w):
        # 50 bands at 48000 Hz, which has 49: the last one coded with book 1.
        sce_head(w, 50)
        w.put(0, 4)
        w.put(31, 5)
        w.put(18, 5)
        section_one(w, 1, 1)
        w.put(0, 1)  # its scale factor: no change
        w.put(0, 3)  # pulse, tns, gain control
        w.put(0, 8)  # zero quadruples
    units["max_sfb"] = au(max_sfb)

    def section(w):
        sce_head(w, 1)
        section_one(w, 0, 2)
        w.put(0, 3)  # pulse, tns, gain control
    units["section_past"] = au(section)

    def pulse(w, start):
        sce_head(w, 1)
        section_one(w, 0, 1)
        w.put(1, 1)  # pulse present
        w.put(3, 2)
        w.put(start, 6)
        for _ in range(4):
            w.put(31, 5)
            w.put(1, 4)
        w.put(0, 1)
        w.put(0, 1)
    units["pulse_table"] = au(lambda w: pulse(w, 60))
    units["pulse_line"] = au(lambda w: pulse(w, 48))

    def escape(w, ones):
        sce_head(w, 1)
        section_one(w, 11, 1)
        w.put(0, 1)  # scale factor code "0": no change
        w.put(0, 1)  # pulse
        w.put(0, 1)  # tns
        w.put(0, 1)  # gain
        code, n = hcb11
        w.put(code, n)  # (16, 0)
        w.put(0, 1)  # sign of 16
        w.put((1 << ones) - 1, ones)
        w.put(0, 1)
        w.put(0, 4 + ones)
        for _ in range(1):
            w.put(code, n)  # lines 2..3 too
            w.put(0, 1)
            w.put(0, 1)
            w.put(0, 4)
    units["escape_ones"] = au(lambda w: escape(w, 9))
    units["escape_ok"] = au(lambda w: escape(w, 1))

    def fill_sbr(w):
        w.put(6, 3)  # FIL
        w.put(3, 4)  # three bytes
        w.put(13, 4)  # SBR data
        w.put(0x5, 4)
        w.put(0xA5C3, 16)
    units["sbr_mono"] = au(lambda w: (silent_sce(w), fill_sbr(w)))
    units["sbr_stereo"] = au(lambda w: (silent_cpe(w), fill_sbr(w)))
    units["pce_long_list"] = au(lambda w: (pce(w, 0, [(0, i) for i in range(15)]), silent_sce(w)))
    units["pce_stereo"] = au(lambda w: (pce(w, 0, [(1, 0)]), silent_cpe(w)))
    units["pce_three"] = au(lambda w: (pce(w, 0, [(1, 0)], lfe=1), silent_cpe(w)))
    return units


def adts_frame(unit, sfi=3, chcfg=1, protect=False, crc=0, mpeg2=0):
    w = W()
    length = len(unit) + (9 if protect else 7)
    w.put(0xFFF, 12)
    w.put(mpeg2, 1)
    w.put(0, 2)
    w.put(0 if protect else 1, 1)
    w.put(1, 2)
    w.put(sfi, 4)
    w.put(0, 1)
    w.put(chcfg, 3)
    w.put(0, 4)
    w.put(length, 13)
    w.put(0x7FF, 11)
    w.put(0, 2)
    if protect:
        w.put(crc, 16)
    return w.bytes() + unit


def bits_of(data):
    return [(data[i // 8] >> (7 - i % 8)) & 1 for i in range(len(data) * 8)]


def value(bits, pos, n):
    v = 0
    for b in bits[pos:pos + n]:
        v = (v << 1) | b
    return v


def sce_start(ub):
    """Bit position after the id of the unit's SCE; fill elements before it
    are stepped over."""
    pos = 0
    while value(ub, pos, 3) == 6:
        count = value(ub, pos + 3, 4)
        pos += 7
        if count == 15:
            count += value(ub, pos, 8) - 1
            pos += 8
        pos += 8 * count
    assert value(ub, pos, 3) == 0, "a mono frame carries an SCE"
    return pos + 3


def protect_mono(header7, unit, sce_bits=192):
    """The frame with its CRC: 56 header bits (protection bit cleared, length
    + 2), then the SCE's first 192 bits after its id, zero-padded."""
    h = bytearray(header7)
    h[1] &= 0xFE
    length = len(unit) + 9
    h[3] = (h[3] & 0xFC) | (length >> 11)
    h[4] = (length >> 3) & 0xFF
    h[5] = (h[5] & 0x1F) | ((length & 7) << 5)
    ub = bits_of(unit)
    pos = sce_start(ub)
    sce = ub[pos:pos + min(192, sce_bits)]
    sce += [0] * (192 - len(sce))
    crc = crc16(bits_of(bytes(h))[:56] + sce)
    return bytes(h) + bytes([crc >> 8, crc & 0xFF]) + unit


def adts_frames(data):
    pos = 0
    while pos + 7 <= len(data):
        length = ((data[pos + 3] & 3) << 11) | (data[pos + 4] << 3) | (data[pos + 5] >> 5)
        yield data[pos:pos + 7], data[pos + 7:pos + length]
        pos += length


def latm(unit, same=0, version=0, sfi=3, aot=2, frame_length_flag=0, programs=1, other_groups=0):
    w = W()
    payload = W()
    payload.put(same, 1)
    if not same:
        payload.put(version, 1)
        if version == 0:
            payload.put(1, 1)  # allStreamsSameTimeFraming
            payload.put(0, 6)
            payload.put(programs - 1, 4)
            for p in range(programs):
                payload.put(0, 3)
                if p > 0:
                    payload.put(1, 1)  # useSameConfig
                else:
                    payload.put(aot, 5)
                    payload.put(sfi, 4)
                    payload.put(1, 4)
                    payload.put(frame_length_flag, 1)
                    payload.put(0, 1)
                    payload.put(0, 1)
                payload.put(0, 3)
                payload.put(0xFF, 8)
            payload.put(1 if other_groups else 0, 1)  # otherDataPresent
            for g in range(other_groups):
                payload.put(1 if g + 1 < other_groups else 0, 1)
                payload.put(0xFF, 8)
            payload.put(0, 1)
    n = len(unit)
    while n >= 255:
        payload.put(255, 8)
        n -= 255
    payload.put(n, 8)
    for b in unit:
        payload.put(b, 8)
    body = payload.bytes()
    w.put(0x2B7, 11)
    w.put(len(body), 13)
    return w.bytes() + body


def adif(units, sfi=3, is_cpe=0):
    w = W()
    for c in b"ADIF":
        w.put(c, 8)
    w.put(0, 1)
    w.put(0, 1)
    w.put(0, 1)
    w.put(1, 1)  # variable rate: no buffer fullness
    w.put(128000, 23)
    w.put(0, 4)
    # The program: one front SCE.
    w.put(0, 4)
    w.put(1, 2)
    w.put(sfi, 4)
    w.put(1, 4)
    for _ in range(7):
        pass
    w.put(0, 4)
    w.put(0, 4)
    w.put(0, 2)
    w.put(0, 3)
    w.put(0, 4)
    w.put(0, 3)
    w.put(is_cpe, 1)
    w.put(0, 4)
    w.align()
    w.put(0, 8)
    return w.bytes() + b"".join(units)


def adif_of_raw(raw_path, frames_path, out_path):
    """ADIF (one stereo program at 48000 Hz) of the raw access units that
    iav_fixture.py lists as stream 1 in frames.txt."""
    raw = open(raw_path, "rb").read()
    units = []
    for line in open(frames_path):
        f = line.split()
        if len(f) >= 5 and f[0] == "1":
            off, size = int(f[3]), int(f[4])
            units.append(raw[off:off + size])
    open(out_path, "wb").write(adif(units, is_cpe=1))


def main():
    if sys.argv[1] == "adif":
        adif_of_raw(sys.argv[2], sys.argv[3], sys.argv[4])
        return
    out = sys.argv[1]
    hcb11_path = sys.argv[2]
    mono = sys.argv[3] if len(sys.argv) > 3 else None
    os.makedirs(out, exist_ok=True)
    units = raw_units(hcb11_code(hcb11_path, 16 * 17))
    for name, data in units.items():
        open(os.path.join(out, name + ".au"), "wb").write(data)
    # ADTS: garbage before the first sync, then silent mono frames.
    garbage = bytes((i * 37 + 11) & 0xFF for i in range(300)).replace(b"\xff", b"\x00")
    open(os.path.join(out, "garbage.aac"), "wb").write(
        garbage + b"".join(adts_frame(units["silent_mono"]) for _ in range(4)))
    open(os.path.join(out, "sce_then_cpe.aac"), "wb").write(
        b"".join(adts_frame(units["silent_mono" if i != 1 else "sce_then_cpe"]) for i in range(3)))
    open(os.path.join(out, "adif_sce_cpe.adif"), "wb").write(adif([units["silent_mono"], units["sce_then_cpe"]]))
    open(os.path.join(out, "adif_sfi13.adif"), "wb").write(adif([units["silent_mono"]], sfi=13))
    open(os.path.join(out, "adif_silent.adif"), "wb").write(adif([units["silent_mono"]] * 3))
    # Six CRC regions: header, four data stream elements, then the SCE.
    def dse_unit(w):
        for _ in range(4):
            w.put(4, 3)
            w.put(0, 4)
            w.put(0, 1)
            w.put(1, 8)
            w.put(0x55, 8)
        silent_sce(w)
    six = au(dse_unit)
    open(os.path.join(out, "crc_six.aac"), "wb").write(
        protect_mono(adts_frame(b"")[:7], units["silent_mono"], SILENT_SCE_BITS) + adts_frame(six, protect=True) +
        protect_mono(adts_frame(b"")[:7], units["silent_mono"], SILENT_SCE_BITS))
    open(os.path.join(out, "latm_version1.latm"), "wb").write(
        b"".join(latm(units["silent_mono"], version=1) for _ in range(3)))
    open(os.path.join(out, "latm_sfi13.latm"), "wb").write(
        b"".join(latm(units["silent_mono"], sfi=13) for _ in range(3)))
    open(os.path.join(out, "latm_programs9.latm"), "wb").write(
        b"".join(latm(units["silent_mono"], programs=9) for _ in range(3)))
    open(os.path.join(out, "latm_960.latm"), "wb").write(
        b"".join(latm(units["silent_mono"], frame_length_flag=1) for _ in range(3)))
    open(os.path.join(out, "latm_other_huge.latm"), "wb").write(
        b"".join(latm(units["silent_mono"], other_groups=6) for _ in range(3)))
    open(os.path.join(out, "latm_same_first.latm"), "wb").write(
        b"".join(latm(units["silent_mono"], same=(i in (0, 1, 3))) for i in range(5)))
    if mono:
        data = open(mono, "rb").read()
        frames = list(adts_frames(data))
        # Frames too short for a 192-bit SCE stay unprotected (each frame
        # says whether it carries a CRC).
        frames = [(h, u, len(u) >= 64) for h, u in frames]
        crc = b"".join(protect_mono(h, u) if p else h + u for h, u, p in frames)
        open(os.path.join(out, "crc.aac"), "wb").write(crc)
        flipped = []
        silent5 = []
        for i, (h, u, p) in enumerate(frames):
            if i == 5:
                ub = bytearray(u)
                g = sce_start(bits_of(u)) + 4 + 1  # global_gain's second bit
                ub[g // 8] ^= 0x80 >> (g % 8)
                f = protect_mono(h, u)
                flipped.append(f[:9] + bytes(ub))
                silent5.append(protect_mono(h, au(silent_sce), SILENT_SCE_BITS))
            else:
                flipped.append(protect_mono(h, u) if p else h + u)
                silent5.append(protect_mono(h, u) if p else h + u)
        open(os.path.join(out, "crc_flip.aac"), "wb").write(b"".join(flipped))
        open(os.path.join(out, "crc_silent5.aac"), "wb").write(b"".join(silent5))


if __name__ == "__main__":
    main()
