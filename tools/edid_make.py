#!/usr/bin/env python3
"""Makes EDID fixtures of HDMI and DVI sinks (VESA E-EDID 1.3 base block,
block map, CEA-861 extensions with the HDMI 1.4 vendor-specific data block).

    edid_make.py OUTDIR        writes every fixture as OUTDIR/NAME.bin
    edid_make.py --list        names the fixtures, one a line

Fixtures whose name starts with "broken_" are malformed on purpose.
"""
import os
import sys

HEADER = bytes([0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00])
HDMI_OUI = bytes([0x03, 0x0C, 0x00])


def checksum(block):
    return (256 - sum(block[:127]) % 256) % 256


def seal(block):
    assert len(block) == 128
    block[127] = checksum(block)
    return block


def dtd(clock_khz10, hact, hblank, vact, vblank, hfp, hsw, vfp, vsw, hmm=700, vmm=390,
        interlaced=False, hpos=True, vpos=True):
    """An 18-byte detailed timing descriptor (E-EDID 1.3, 3.10.2)."""
    d = bytearray(18)
    d[0] = clock_khz10 & 0xFF
    d[1] = clock_khz10 >> 8
    d[2] = hact & 0xFF
    d[3] = hblank & 0xFF
    d[4] = (hact >> 8) << 4 | (hblank >> 8)
    d[5] = vact & 0xFF
    d[6] = vblank & 0xFF
    d[7] = (vact >> 8) << 4 | (vblank >> 8)
    d[8] = hfp & 0xFF
    d[9] = hsw & 0xFF
    d[10] = (vfp & 0xF) << 4 | (vsw & 0xF)
    d[11] = (hfp >> 8) << 6 | (hsw >> 8) << 4 | (vfp >> 4) << 2 | (vsw >> 4)
    d[12] = hmm & 0xFF
    d[13] = vmm & 0xFF
    d[14] = (hmm >> 8) << 4 | (vmm >> 8)
    d[17] = (0x80 if interlaced else 0) | 0x18 | (0x04 if vpos else 0) | (0x02 if hpos else 0)
    return bytes(d)


# CEA-861 formats as detailed timings.
DTD_1080P60 = dtd(14850, 1920, 280, 1080, 45, 88, 44, 4, 5, 700, 390)
DTD_720P60 = dtd(7425, 1280, 370, 720, 30, 110, 40, 5, 5, 700, 390)
DTD_1080I60 = dtd(7425, 1920, 280, 540, 22, 88, 44, 2, 5, interlaced=True)
DTD_480P = dtd(2700, 720, 138, 480, 45, 16, 62, 9, 6, hpos=False, vpos=False)
DTD_576P = dtd(2700, 720, 144, 576, 49, 12, 64, 5, 5, hpos=False, vpos=False)
# 480i (VIC 6): 1440 pixels (720 repeated) by 240 lines a field.
DTD_480I = dtd(2700, 1440, 276, 240, 22, 38, 124, 4, 3, interlaced=True, hpos=False, vpos=False)
# A VESA format (1280x1024 at 60 Hz, DMT).
DTD_SXGA = dtd(10800, 1280, 408, 1024, 42, 48, 112, 1, 3)


def text_descriptor(tag, text):
    d = bytearray(18)
    d[3] = tag
    raw = text.encode("ascii")[:13]
    if len(raw) < 13:
        raw += b"\n" + b" " * (12 - len(raw))
    d[5:18] = raw
    return bytes(d)


def range_limits(vmin=23, vmax=76, hmin=15, hmax=83, max_clock_mhz=300):
    d = bytearray(18)
    d[3] = 0xFD
    d[5], d[6], d[7], d[8] = vmin, vmax, hmin, hmax
    d[9] = (max_clock_mhz + 9) // 10
    d[10] = 0x00  # default GTF
    d[11] = 0x0A
    d[12:18] = b"\x20" * 6
    return bytes(d)


def base_block(descriptors, extensions, name="LUMORA TV"):
    b = bytearray(128)
    b[0:8] = HEADER
    mfg = (ord("L") - 64) << 10 | (ord("U") - 64) << 5 | (ord("M") - 64)
    b[8], b[9] = mfg >> 8, mfg & 0xFF
    b[10], b[11] = 0x01, 0x00  # product
    b[12:16] = bytes([1, 0, 0, 0])
    b[16], b[17] = 1, 2012 - 1990
    b[18], b[19] = 1, 3
    b[20] = 0x80  # digital input
    b[21], b[22] = 70, 39  # cm
    b[23] = 120  # gamma 2.2
    b[24] = 0x0E  # RGB colour, sRGB default, preferred timing is the first descriptor
    b[25:35] = bytes([0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26, 0x0F, 0x50, 0x54])
    b[35], b[36], b[37] = 0x20, 0x00, 0x00  # 640x480 at 60 Hz
    b[38:54] = b"\x01" * 16
    ds = list(descriptors)
    if len(ds) < 4:
        ds.append(range_limits())
    if len(ds) < 4:
        ds.append(text_descriptor(0xFC, name))
    while len(ds) < 4:
        d = bytearray(18)
        d[3] = 0x10
        ds.append(bytes(d))
    for k, d in enumerate(ds[:4]):
        b[54 + 18 * k:72 + 18 * k] = d
    b[126] = extensions
    return seal(b)


def data_block(tag, payload):
    assert len(payload) <= 31
    return bytes([tag << 5 | len(payload)]) + bytes(payload)


def video_block(vics):
    return data_block(2, bytes(vics))


def audio_block():
    # LPCM, 2 channels, 32/44.1/48 kHz, 16/20/24 bit.
    return data_block(1, bytes([0x09, 0x07, 0x07]))


def vcdb():
    # Video capability: YCbCr and RGB quantisation selectable, IT and CE underscanned.
    return data_block(7, bytes([0x00, 0xCA]))


def speaker_block():
    return data_block(4, bytes([0x01, 0x00, 0x00]))


def vsdb(addr, latency=None, hdmi_vics=(), multi3d=None, extra=b""):
    """HDMI 1.4 vendor-specific data block: address as (a, b, c, d)."""
    p = bytearray(HDMI_OUI)
    p += bytes([addr[0] << 4 | addr[1], addr[2] << 4 | addr[3]])
    p += bytes([0x00, 0x3C])  # no deep colour; max TMDS 300 MHz
    flags = 0
    tail = bytearray()
    if latency:
        flags |= 0x80
        tail += bytes(latency)
    if hdmi_vics or multi3d is not None:
        flags |= 0x20
        vflags = 0
        three_d = bytearray()
        if multi3d is not None:
            vflags |= 0x80 | 1 << 5
            three_d += bytes([multi3d >> 8, multi3d & 0xFF])
        tail += bytes([vflags, len(hdmi_vics) << 5 | len(three_d)])
        tail += bytes(hdmi_vics) + three_d
    p += bytes([flags]) + tail + extra
    return data_block(3, p)


def cea_block(blocks, dtds=(), flags=0xF0, native=1):
    b = bytearray(128)
    b[0], b[1] = 0x02, 0x03
    body = b"".join(blocks)
    off = 4 + len(body)
    assert off + 18 * len(dtds) <= 127
    b[2] = off
    b[3] = flags | native
    b[4:off] = body
    for k, d in enumerate(dtds):
        b[off + 18 * k:off + 18 * (k + 1)] = d
    return seal(b)


def block_map(tags):
    b = bytearray(128)
    b[0] = 0xF0
    for k, t in enumerate(tags):
        b[1 + k] = t
    return seal(b)


# VIC 95 is the 2160p30 twin of HDMI VIC 1, which the vendor block lists.
TV_SVDS = [16, 4, 5, 2, 3, 17, 19, 20, 31, 32, 33, 34, 95]


def tv_cea(addr=(1, 0, 0, 0), svds=TV_SVDS, dtds=(DTD_720P60,)):
    return cea_block([video_block(svds), audio_block(), speaker_block(), vcdb(),
                      vsdb(addr, latency=(20, 20), hdmi_vics=(1,), multi3d=0x0141)],
                     dtds=dtds)


def fixtures():
    f = {}
    f["tv1080"] = base_block([DTD_1080P60], 1) + tv_cea()
    f["dvi"] = base_block([DTD_SXGA, DTD_720P60], 0, name="LUMORA DVI")
    f["svd6_17"] = base_block([DTD_480P], 1) + cea_block(
        [video_block([6, 17]), audio_block(), vcdb(), vsdb((2, 0, 0, 0))])
    f["svd6_17_4"] = base_block([DTD_480P], 1) + cea_block(
        [video_block([6, 17, 4]), audio_block(), vcdb(), vsdb((2, 0, 0, 0))])
    # A standard-definition TV that takes 480i alone.
    f["svd6"] = base_block([DTD_480I], 1) + cea_block(
        [video_block([6]), audio_block(), vcdb(), vsdb((1, 0, 0, 0))], dtds=(DTD_480I,))
    second = cea_block([video_block([7, 22]), audio_block()], dtds=(DTD_576P,))
    f["blockmap"] = base_block([DTD_1080P60], 3) + block_map([2, 2]) + tv_cea() + second
    third = cea_block([video_block([1]), audio_block()], dtds=(DTD_1080I60,))
    f["four"] = base_block([DTD_1080P60], 4) + block_map([2, 2, 2]) + tv_cea() + second + third
    f["novsdb"] = base_block([DTD_480P], 1) + cea_block([video_block([2, 3]), audio_block(), vcdb()])
    f["addr0"] = base_block([DTD_1080P60], 1) + tv_cea(addr=(0, 0, 0, 0))
    f["t33"] = base_block([DTD_1080P60], 1) + cea_block(
        [video_block(list(range(1, 32))), vcdb(), vsdb((1, 0, 0, 0))], dtds=(DTD_SXGA,))
    bad = bytearray(base_block([DTD_1080P60], 1) + tv_cea())
    bad[127] ^= 0x55
    f["broken_checksum"] = bytes(bad)
    # Offsets and lengths that point past the block: a timing offset of
    # 200, full-length blocks (a vendor block whose fields claim seven HDMI
    # VICs and 31 bytes of 3D), the last one running past byte 127.
    h = bytearray(128)
    h[0], h[1], h[2], h[3] = 0x02, 0x03, 200, 0xF1
    h[4] = 2 << 5 | 31
    h[5:36] = bytes(range(1, 32))
    h[36] = 3 << 5 | 31
    h[37:40] = HDMI_OUI
    h[40:68] = b"\xff" * 28
    h[44] = 0xE0  # latencies and HDMI video fields
    h[68] = 2 << 5 | 31
    h[69:100] = bytes([16] * 31)
    h[100] = 3 << 5 | 31
    h[101:104] = HDMI_OUI
    h[104:127] = b"\xff" * 23
    f["broken_hostile"] = base_block([DTD_1080P60], 1) + bytes(seal(h))
    # A vendor block of 31 bytes that starts at byte 110.
    v = bytearray(128)
    v[0], v[1], v[2], v[3] = 0x02, 0x03, 127, 0xF1
    o = 4
    while o + 32 <= 110:
        v[o] = 2 << 5 | 31
        v[o + 1:o + 32] = bytes([4] * 31)
        o += 32
    v[o] = 2 << 5 | (110 - o - 1)
    v[o + 1:110] = bytes([4] * (110 - o - 1))
    v[110] = 3 << 5 | 31
    v[111:114] = HDMI_OUI
    v[114:127] = b"\xff" * 13
    f["broken_vsdb31"] = base_block([DTD_1080P60], 1) + bytes(seal(v))
    return f


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "--list":
        print("\n".join(sorted(fixtures())))
        return 0
    # An option it does not know is no folder name: a "--help" once left one.
    if len(sys.argv) != 2 or sys.argv[1].startswith("-"):
        print(__doc__, file=sys.stderr)
        return 2
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, blob in fixtures().items():
        with open(os.path.join(out, name + ".bin"), "wb") as fh:
            fh.write(blob)
    return 0


if __name__ == "__main__":
    sys.exit(main())
