#!/usr/bin/env python3
"""The CAVLD stream reader catches each framing and record fault: one
mutation per line of the table applied to a sound stream (the reader must
take the sound stream without a fault first).

  cavld_reader_faults.py STREAM SOURCE.264
Prints "caught NAME" or "MISSED NAME" per mutation; exit 1 when one was
missed or the sound stream had a fault.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import cavld_reader as cr  # noqa: E402


def flip(d, byte, mask):
    d[byte] ^= mask


def main(argv):
    data, source = open(argv[1], "rb").read(), open(argv[2], "rb").read()
    pics, faults = cr.read_stream(data, source)
    if faults or len(pics) < 2:
        print("sound stream: %s" % (faults or "fewer than two pictures"))
        return 1
    p0, p1 = pics[0], pics[1]
    last = p0["records"][-1]
    width = next(r["addr"] for r in p0["records"] if r["words"][-1] >> 15 & 1 and r["addr"] > 0)
    i4 = next(r for r in p0["records"] if r["kind"] == "i4")
    filled = next(r for r in p0["records"] if r["fill"] > 0)
    sps_at = data.index(b"\x00\x00\x00\x01\x67") + 4
    hdr_end = p0["slice_at"] + (p0["header_bits"] + 31) // 32 * 4  # first byte after the header words
    zero_fill = p0["header_bits"] % 32 != 0
    cases = [
        ("last macroblock without bit 28", lambda d: flip(d, last["at"] + 4 * (len(last["words"]) - 1), 0x10)),
        ("bit 28 on the first macroblock", lambda d: flip(d, p0["records"][0]["at"], 0x10)),
        ("bit 15 in column 1", lambda d: flip(d, p0["records"][1]["at"] + 4 * (len(p0["records"][1]["words"]) - 1) + 2, 0x80)),
        ("bit 14 in row 1", lambda d: flip(d, p0["records"][width]["at"] + 4 * (len(p0["records"][width]["words"]) - 1) + 2, 0x40)),
        ("intra 4x4 flags word with the cbp", lambda d: flip(d, i4["at"] + 1, 0x40)),
        ("record fill bit 0", lambda d: flip(d, filled["end"] - 1, 0x01)),
        ("V moved by a word", lambda d: flip(d, p0["du_at"] + 12, 0x04)),
        ("L one block longer", lambda d: flip(d, p0["du_at"] + 8, 0x20)),
        ("trailer's last start code", lambda d: flip(d, p0["trailer_at"] + 59, 0x01)),
        ("trailer word not zero", lambda d: flip(d, p0["trailer_at"] + 20, 0x01)),
        ("payload padding not zero", lambda d: flip(d, p0["trailer_at"] - 1, 0x01)),
        ("passed SPS not the source's", lambda d: flip(d, sps_at + 2, 0x01)),
        ("second picture's data unit type", lambda d: flip(d, p1["du_at"] + 4, 0x01)),
    ]
    if zero_fill:
        cases.append(("a 1 after the slice header's last bit", lambda d: flip(d, hdr_end - 1, 0x01)))
    missed = 0
    for name, mutate in cases:
        d = bytearray(data)
        mutate(d)
        try:
            _, faults = cr.read_stream(bytes(d), source)
        except Exception as e:  # a crash is no fault report
            faults = []
            name += " (crashed: %r)" % e
        if faults:
            print("caught %s: %s" % (name, faults[0]))
        else:
            print("MISSED %s" % name)
            missed += 1
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
