#!/usr/bin/env python3
"""Reads HDMI output lines and checks them by CEA-861 and HDMI 1.4.

    hdmi_check.py FILE

Lines "hdmi packet TYPE HEX" (HEX: header bytes type, version, length,
then the checksum and the payload bytes) are checked (checksum, version,
length, reserved bits) and summarised, one line each:

    avi Y ASPECT COLORIMETRY vic N
    audio channels N alloc 0xCA
    vsi format F [hdmi_vic N] [3d S [ext E]]

Lines "<us> cec HEX ack|nack" (a frame on the CEC line) are checked against
the HDMI-CEC opcode table (operand count, addressing) and summarised as

    cec INITIATOR>DEST poll|OPCODE-NAME ack|nack

Other lines are ignored. Exit status 1 on the first malformed packet or
frame.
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


# HDMI-CEC opcodes: name, operand count (minimum, maximum), addressing
# (d directed, b broadcast, e either).
CEC_OPCODES = {
    0x00: ("feature-abort", 2, 2, "d"), 0x04: ("image-view-on", 0, 0, "d"), 0x0a: ("record-status", 1, 1, "d"),
    0x1b: ("deck-status", 1, 1, "d"), 0x47: ("set-osd-name", 1, 14, "d"), 0x82: ("active-source", 2, 2, "b"),
    0x84: ("report-physical-address", 3, 3, "b"), 0x87: ("device-vendor-id", 3, 3, "b"),
    0x8e: ("menu-status", 1, 1, "d"), 0x90: ("report-power-status", 1, 1, "d"), 0x36: ("standby", 0, 0, "e"),
    0x0b: ("record-off", 0, 0, "d"), 0x0f: ("record-tv-screen", 0, 0, "d"), 0x64: ("set-osd-string", 2, 14, "d"),
}


def cec_frame(raw, ack):
    if not 1 <= len(raw) <= 16:
        fail("CEC frame of %d bytes" % len(raw))
    ini, dest = raw[0] >> 4, raw[0] & 15
    if len(raw) == 1:
        if ini != dest:
            fail("polling message from %d to %d" % (ini, dest))
        return "cec %x>%x poll %s" % (ini, dest, ack)
    op = raw[1]
    if op not in CEC_OPCODES:
        fail("CEC opcode 0x%02x unknown to this reader" % op)
    name, lo, hi, how = CEC_OPCODES[op]
    if not lo <= len(raw) - 2 <= hi:
        fail("%s with %d operands" % (name, len(raw) - 2))
    if how == "d" and dest == 15:
        fail("%s broadcast" % name)
    if how == "b" and dest != 15:
        fail("%s directed" % name)
    if ini == 15:
        fail("%s from the unregistered address" % name)
    return "cec %x>%x %s %s" % (ini, dest, name, ack)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1]) as fh:
        for line in fh:
            w = line.split()
            if len(w) == 4 and w[0] == "hdmi" and w[1] == "packet":
                print(packet(int(w[2], 16), bytes.fromhex(w[3])))
            elif len(w) == 5 and w[1] == "hdmi" and w[2] == "packet":
                print(packet(int(w[3], 16), bytes.fromhex(w[4])))
            elif len(w) == 4 and w[1] == "cec" and w[3] in ("ack", "nack"):
                print(cec_frame(bytes.fromhex(w[2]), w[3]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
