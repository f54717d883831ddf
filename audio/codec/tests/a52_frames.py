#!/usr/bin/env python3
"""Reader of AC-3 (A/52) syncframes: one line per frame with its offset,
size in bytes, header fields and whether both CRCs hold.

    a52_frames.py FILE [--swapped]

--swapped reads a stream whose 16-bit words have their bytes exchanged.
Exit 1 when a sync word is missing where a frame should start."""
import sys

BITRATES = [32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640]


def frame_words(fscod, frmsizecod):
    kbps = BITRATES[frmsizecod >> 1]
    if fscod == 0:
        return kbps * 2
    if fscod == 2:
        return kbps * 3
    return kbps * 1536000 // 44100 // 16 + (frmsizecod & 1)


def crc16(data):
    # Generator x^16 + x^15 + x^2 + 1, most significant bit first, start 0.
    reg = 0
    for byte in data:
        for bit in range(7, -1, -1):
            top = (reg >> 15) & 1
            reg = (reg << 1) & 0xFFFF
            if top ^ ((byte >> bit) & 1):
                reg ^= 0x8005
    return reg


class Bits:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def get(self, n):
        v = 0
        for _ in range(n):
            byte = self.data[self.pos >> 3] if (self.pos >> 3) < len(self.data) else 0
            v = v << 1 | ((byte >> (7 - (self.pos & 7))) & 1)
            self.pos += 1
        return v


def header(frame):
    b = Bits(frame)
    f = {"sync": b.get(16), "crc1": b.get(16), "fscod": b.get(2), "frmsizecod": b.get(6)}
    f["bsid"], f["bsmod"], f["acmod"] = b.get(5), b.get(3), b.get(3)
    acmod = f["acmod"]
    f["cmixlev"] = b.get(2) if (acmod & 1) and acmod != 1 else 0
    f["surmixlev"] = b.get(2) if acmod & 4 else 0
    f["dsurmod"] = b.get(2) if acmod == 2 else 0
    f["lfeon"], f["dialnorm"] = b.get(1), b.get(5)
    f["compre"] = b.get(1)
    f["compr"] = b.get(8) if f["compre"] else -1
    if b.get(1):  # langcode
        b.get(8)
    if b.get(1):  # audprodie
        b.get(7)
    f["compr2"] = -1
    if acmod == 0:
        b.get(5)
        if b.get(1):
            f["compr2"] = b.get(8)
        if b.get(1):
            b.get(8)
        if b.get(1):
            b.get(7)
    f["copyrightb"], f["origbs"] = b.get(1), b.get(1)
    for _ in range(2):
        if b.get(1):
            b.get(14)
    if b.get(1):  # addbsie
        b.get((b.get(6) + 1) * 8)
    # The first audio block's opening fields.
    nfchans = [2, 1, 2, 3, 3, 4, 4, 5][acmod]
    f["blksw0"] = "".join(str(b.get(1)) for _ in range(nfchans))
    f["dithflag0"] = "".join(str(b.get(1)) for _ in range(nfchans))
    f["dynrng0"] = b.get(8) if b.get(1) else -1
    return f


def main():
    data = open(sys.argv[1], "rb").read()
    if "--swapped" in sys.argv:
        data = bytes(x for i in range(0, len(data) - 1, 2) for x in (data[i + 1], data[i]))
    at = 0
    while at + 6 <= len(data):
        if data[at] != 0x0B or data[at + 1] != 0x77:
            print("no sync at %d" % at)
            return 1
        f = header(data[at:at + 128])
        if f["fscod"] == 3 or f["frmsizecod"] >= 38:
            print("bad header at %d" % at)
            return 1
        words = frame_words(f["fscod"], f["frmsizecod"])
        frame = data[at:at + 2 * words]
        if len(frame) < 2 * words:
            print("cut frame at %d" % at)
            return 1
        five8 = (words >> 1) + (words >> 3)
        crc1 = crc16(frame[2:2 * five8]) == 0
        crc2 = crc16(frame[2 * five8:]) == 0
        print("frame offset=%d bytes=%d fscod=%d frmsizecod=%d bsid=%d bsmod=%d acmod=%d lfeon=%d dialnorm=%d "
              "cmixlev=%d surmixlev=%d compr=%d compr2=%d origbs=%d dynrng0=%d blksw0=%s crc1=%d crc2=%d" %
              (at, 2 * words, f["fscod"], f["frmsizecod"], f["bsid"], f["bsmod"], f["acmod"], f["lfeon"],
               f["dialnorm"], f["cmixlev"], f["surmixlev"], f["compr"], f["compr2"], f["origbs"], f["dynrng0"], f["blksw0"],
               crc1, crc2))
        at += 2 * words
    return 0


if __name__ == "__main__":
    sys.exit(main())
