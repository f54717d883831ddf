#!/usr/bin/env python3
"""Reads HDMI output lines and checks them by CEA-861 and HDMI 1.4.

    hdmi_check.py FILE

Lines "hdmi packet TYPE HEX" (HEX: header bytes type, version, length,
then the checksum and the payload bytes) are checked (checksum, version,
length, reserved bits) and summarised, one line each:

    avi Y ASPECT COLORIMETRY vic N
    audio channels N alloc 0xCA
    vsi format F [hdmi_vic N] [3d S [ext E]]

Other lines are ignored. Exit status 1 on the first malformed packet.
"""
import sys

Y_NAMES = {0: "rgb", 1: "ycbcr422", 2: "ycbcr444"}
M_NAMES = {0: "none", 1: "4:3", 2: "16:9"}
C_NAMES = {0: "none", 1: "601", 2: "709", 3: "extended"}


def fail(msg):
    print("error: " + msg)
    sys.exit(1)


def packet(kind, raw):
    if len(raw) < 4:
        fail("short packet")
    ptype, version, length = raw[0], raw[1], raw[2]
    if ptype != kind:
        fail("type 0x%02x in slot 0x%02x" % (ptype, kind))
    if len(raw) != 3 + 1 + length:
        fail("length %d but %d payload bytes" % (length, len(raw) - 4))
    if sum(raw) % 256 != 0:
        fail("checksum of type 0x%02x" % ptype)
    pb = raw[3:]  # pb[0] checksum, pb[1..] payload
    if ptype == 0x82:
        if version != 2 or length != 13:
            fail("AVI version %d length %d" % (version, length))
        if not pb[1] & 0x10:
            fail("AVI active format not marked present")
        if pb[2] & 0x0F != 8:
            fail("AVI active format is not the coded frame")
        y = (pb[1] >> 5) & 3
        m = (pb[2] >> 4) & 3
        c = (pb[2] >> 6) & 3
        return "avi %s %s %s vic %d" % (Y_NAMES.get(y, "reserved"), M_NAMES.get(m, "reserved"),
                                        C_NAMES[c], pb[4] & 0x7F)
    if ptype == 0x84:
        if version != 1 or length != 10:
            fail("audio version %d length %d" % (version, length))
        cc = pb[1] & 7
        return "audio channels %d alloc 0x%02x" % (cc + 1 if cc else 0, pb[4])
    if ptype == 0x81:
        if version != 1 or length < 5:
            fail("vendor-specific version %d length %d" % (version, length))
        if bytes(pb[1:4]) != b"\x03\x0c\x00":
            fail("vendor-specific IEEE OUI")
        fmt = pb[4] >> 5
        if pb[4] & 0x1F:
            fail("vendor-specific PB4 reserved bits")
        out = "vsi format %d" % fmt
        if fmt == 1:
            out += " hdmi_vic %d" % pb[5]
        if fmt == 2:
            s = pb[5] >> 4
            out += " 3d %d" % s
            if s >= 8:
                out += " ext %d" % (pb[6] >> 4)
        return out
    if ptype == 0x83:
        return "spd %d" % length
    fail("unknown packet type 0x%02x" % ptype)
    return None


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1]) as fh:
        for line in fh:
            w = line.split()
            if len(w) == 4 and w[0] == "hdmi" and w[1] == "packet":
                print(packet(int(w[2], 16), bytes.fromhex(w[3])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
