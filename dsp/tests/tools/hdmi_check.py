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

Lines "<us> vout run WxH CLOCK RATE" are checked (RATE is CLOCK over the
frame size) and summarised as

    vout WxH CLOCK RATE

and every AVI video code must fit the last frame rate (its nominal rate or
that over 1.001). Lines "hdmi audio N CTS LANES" are checked against the
video clock (the last "vout run" before or, failing that, after them): CTS
within 1 of clock x N / (128 fs) for a standard fs, N within HDMI's range
128 fs / 1500 .. 128 fs / 300; N and CTS left in place when a later
"vout run" changes the clock must fit that clock too, unless new ones
follow. While TMDS is off ("hdmi tmds off") nothing reaches the sink, so
the clocks of other outputs running meanwhile are not held against them;
the N and CTS still set when TMDS comes on again must fit the clock then,
unless new ones follow. Summarised as

    audio-clock fs FS n N cts CTS

Other lines are ignored. Exit status 1 on the first malformed packet,
frame, rate or audio clock.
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
        if pb[1] & 0x80 or pb[4] & 0x80:
            fail("AVI reserved bits (PB1 bit 7 or PB4 bit 7)")
        y = (pb[1] >> 5) & 3
        m = (pb[2] >> 4) & 3
        c = (pb[2] >> 6) & 3
        return "avi %s %s %s vic %d" % (Y_NAMES.get(y, "reserved"), M_NAMES.get(m, "reserved"),
                                        C_NAMES[c], pb[4] & 0x7F)
    if ptype == 0x84:
        if version != 1 or length != 10:
            fail("audio version %d length %d" % (version, length))
        if pb[1] & 0x08 or pb[2] & 0xE0 or pb[5] & 0x07 or any(pb[6:]):
            fail("audio reserved bits")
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


# HDMI-CEC 1.4 opcodes: name, operand bytes (minimum, maximum), addressing
# (d directed, b broadcast, e either).
CEC_OPCODES = {
    0x00: ("feature-abort", 2, 2, "d"), 0x04: ("image-view-on", 0, 0, "d"), 0x05: ("tuner-step-increment", 0, 0, "d"),
    0x06: ("tuner-step-decrement", 0, 0, "d"), 0x07: ("tuner-device-status", 5, 8, "d"),
    0x08: ("give-tuner-device-status", 1, 1, "d"), 0x09: ("record-on", 1, 8, "d"), 0x0a: ("record-status", 1, 1, "d"),
    0x0b: ("record-off", 0, 0, "d"), 0x0d: ("text-view-on", 0, 0, "d"), 0x0f: ("record-tv-screen", 0, 0, "d"),
    0x1a: ("give-deck-status", 1, 1, "d"), 0x1b: ("deck-status", 1, 1, "d"), 0x32: ("set-menu-language", 3, 3, "b"),
    0x33: ("clear-analogue-timer", 11, 11, "d"), 0x34: ("set-analogue-timer", 11, 11, "d"),
    0x35: ("timer-status", 1, 3, "d"), 0x36: ("standby", 0, 0, "e"), 0x41: ("play", 1, 1, "d"),
    0x42: ("deck-control", 1, 1, "d"), 0x43: ("timer-cleared-status", 1, 1, "d"),
    0x44: ("user-control-pressed", 1, 4, "d"), 0x45: ("user-control-released", 0, 0, "d"),
    0x46: ("give-osd-name", 0, 0, "d"), 0x47: ("set-osd-name", 1, 14, "d"), 0x64: ("set-osd-string", 2, 14, "d"),
    0x67: ("set-timer-program-title", 1, 14, "d"), 0x70: ("system-audio-mode-request", 0, 2, "d"),
    0x71: ("give-audio-status", 0, 0, "d"), 0x72: ("set-system-audio-mode", 1, 1, "e"),
    0x7a: ("report-audio-status", 1, 1, "d"), 0x7d: ("give-system-audio-mode-status", 0, 0, "d"),
    0x7e: ("system-audio-mode-status", 1, 1, "d"), 0x80: ("routing-change", 4, 4, "b"),
    0x81: ("routing-information", 2, 2, "b"), 0x82: ("active-source", 2, 2, "b"),
    0x83: ("give-physical-address", 0, 0, "d"), 0x84: ("report-physical-address", 3, 3, "b"),
    0x85: ("request-active-source", 0, 0, "b"), 0x86: ("set-stream-path", 2, 2, "b"),
    0x87: ("device-vendor-id", 3, 3, "b"), 0x89: ("vendor-command", 1, 14, "d"),
    0x8a: ("vendor-remote-button-down", 1, 14, "e"), 0x8b: ("vendor-remote-button-up", 0, 0, "e"),
    0x8c: ("give-device-vendor-id", 0, 0, "d"), 0x8d: ("menu-request", 1, 1, "d"), 0x8e: ("menu-status", 1, 1, "d"),
    0x8f: ("give-device-power-status", 0, 0, "d"), 0x90: ("report-power-status", 1, 1, "d"),
    0x91: ("get-menu-language", 0, 0, "d"), 0x92: ("select-analogue-service", 4, 4, "d"),
    0x93: ("select-digital-service", 7, 7, "d"), 0x97: ("set-digital-timer", 14, 14, "d"),
    0x99: ("clear-digital-timer", 14, 14, "d"), 0x9a: ("set-audio-rate", 1, 1, "d"),
    0x9d: ("inactive-source", 2, 2, "d"), 0x9e: ("cec-version", 1, 1, "d"), 0x9f: ("get-cec-version", 0, 0, "d"),
    0xa0: ("vendor-command-with-id", 4, 14, "e"), 0xa1: ("clear-external-timer", 9, 10, "d"),
    0xa2: ("set-external-timer", 9, 10, "d"), 0xc0: ("initiate-arc", 0, 0, "d"),
    0xc1: ("report-arc-initiated", 0, 0, "d"), 0xc2: ("report-arc-terminated", 0, 0, "d"),
    0xc3: ("request-arc-initiation", 0, 0, "d"), 0xc4: ("request-arc-termination", 0, 0, "d"),
    0xc5: ("terminate-arc", 0, 0, "d"), 0xf8: ("cdc-message", 3, 14, "b"), 0xff: ("abort", 0, 0, "d"),
}

AUDIO_RATES = (32000, 44100, 48000, 88200, 96000, 176400, 192000)


def vic_frame_rate(vic):
    """Nominal frames per second of a CEA-861-D video code, or None."""
    interlaced = {5, 6, 7, 10, 11, 20, 21, 22, 25, 26}
    if 1 <= vic <= 16:
        rate = 60
    elif 17 <= vic <= 31:
        rate = 50
    elif 32 <= vic <= 34:
        rate = {32: 24, 33: 25, 34: 30}[vic]
    else:
        return None
    return rate / 2 if vic in interlaced else rate


def vout_run(size, clock, rate):
    w, h = (int(x) for x in size.split("x"))
    clock = int(clock)
    if w <= 0 or h <= 0:
        fail("vout frame size %s" % size)
    if abs(float(rate) - clock / (w * h)) > 0.006:
        fail("vout rate %s, but %d Hz over %dx%d is %.3f" % (rate, clock, w, h, clock / (w * h)))
    return clock, float(rate)


def fits_rate(rate, vic):
    nominal = vic_frame_rate(vic)
    if nominal is None:
        return True
    return any(abs(rate - r) <= r * 0.002 for r in (nominal, nominal / 1.001))


def audio_clock(clock, n, cts):
    for fs in AUDIO_RATES:
        if abs(cts - clock * n / (128 * fs)) <= 1:
            if not 128 * fs / 1500 <= n <= 128 * fs / 300:
                fail("N %d out of range for %d Hz" % (n, fs))
            return "audio-clock fs %d n %d cts %d" % (fs, n, cts)
    fail("N %d CTS %d fit no audio rate at %d Hz" % (n, cts, clock))
    return None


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
    clock = rate = None
    pending_audio = []  # (N, CTS) seen before any video clock
    pending_vics = []
    last_audio = None  # (N, CTS) in effect
    stale = None  # (N, CTS, clock) carried over a clock change
    tmds = True  # the sink gets what is sent
    with open(sys.argv[1]) as fh:
        for line in fh:
            w = line.split()
            if w and w[0] != "hdmi":
                w = w[1:]  # the time
            if len(w) == 4 and w[0] == "hdmi" and w[1] == "packet":
                out = packet(int(w[2], 16), bytes.fromhex(w[3]))
                print(out)
                if out.startswith("avi "):
                    vic = int(out.split()[-1])
                    if rate is None:
                        pending_vics.append(vic)
                    elif not fits_rate(rate, vic):
                        fail("AVI VIC %d at %.2f frames per second" % (vic, rate))
            elif len(w) == 5 and w[0] == "hdmi" and w[1] == "audio":
                n, cts = int(w[2]), int(w[3])
                last_audio, stale = (n, cts), None
                if clock is None:
                    pending_audio.append((n, cts))
                else:
                    print(audio_clock(clock, n, cts))
            elif len(w) == 5 and w[0] == "vout" and w[1] == "run":
                if stale is not None:
                    audio_clock(stale[2], stale[0], stale[1])
                old_clock = clock
                clock, rate = vout_run(w[2], w[3], w[4])
                if tmds and last_audio is not None and old_clock is not None and clock != old_clock:
                    stale = (last_audio[0], last_audio[1], clock)
                print("vout %s %d %.2f" % (w[2], clock, rate))
                for n, cts in pending_audio:
                    print(audio_clock(clock, n, cts))
                for vic in pending_vics:
                    if not fits_rate(rate, vic):
                        fail("AVI VIC %d at %.2f frames per second" % (vic, rate))
                pending_audio, pending_vics = [], []
            elif len(w) == 3 and w[0] == "hdmi" and w[1] == "tmds" and w[2] in ("on", "off"):
                if w[2] == "off":
                    # The sink sees TMDS go a frame late: the next output's
                    # clock may come first.
                    tmds, stale = False, None
                else:
                    tmds = True
                    if last_audio is not None and clock is not None:
                        stale = (last_audio[0], last_audio[1], clock)
            elif len(w) == 3 and w[0] == "cec" and w[2] in ("ack", "nack"):
                print(cec_frame(bytes.fromhex(w[1]), w[2]))
    if pending_audio:
        fail("audio clock with no video clock")
    if stale is not None:
        audio_clock(stale[2], stale[0], stale[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
