#!/usr/bin/env python3
"""Checks a dump of the OV2710 gain and shutter tables against their rules.

  ov2710_tables_ref.py DUMP

DUMP (little-endian): 97 gain rows {u16 gain_q8, u16 agc, u16 reg_350a,
u16 reg_350b}, 2048 shutter entries {u16 time_code, s16 log2t_x1000}, 2048
u32 exposure times in 1/512000000 s. Prints one line per disagreement and
"ok" when there is none; exits 1 on a disagreement.
"""
import math
import struct
import sys

ROWS, N = 97, 2048
UNIT = 512000000  # exposure times in 1/512000000 s


def gain_row(i):
    k = 96 - i
    if k == 0:
        v = 0
    else:
        d, f = (k - 1) // 16, max(1, (k - 1) % 16)
        v = ((2 ** d - 1) << 4) | f
    return (round(256 * 2 ** (k / 16)), 6144 - 64 * i, v >> 8, v & 0xFF)


def log2t(i):
    # The quotient 1000 x i / 128 truncated toward zero (the examples 3000,
    # 2000, -4812 and -12992 hold either way the rule is read).
    return 3000 - (1000 * i) // 128


def nominal(i):
    return 8 * 2 ** (-i / 128)  # seconds


def names_nominal(code, i):
    """Whether a display code names the nominal time of index i: seconds
    (whole or tenths) cut down to the code's step, or a fraction 1/d whose
    d (whole or tenths) is 1 / nominal cut down to its step."""
    v, tenths, recip = code & 0x3FFF, code & 0x4000, code & 0x8000
    if v == 0:
        return False
    step = 0.1 if tenths else 1.0
    shown = v * step
    x = 1 / nominal(i) if recip else nominal(i)
    eps = 1e-9 * x
    return shown <= x + eps and x < shown + step - eps


# Exactly 1/N s at the anti-flicker indexes.
ANCHORS = {0: 4096000000, 128: 2048000000, 884: 34133333, 978: 20480000, 1012: 17066667,
           1106: 10240000, 1140: 8533333, 1234: 5120000, 1268: 4266667}
CODES = {0: 0x4050, 128: 0x4028, 1234: 0xC3E5, 1268: 0xC4AF, 2047: 0x9FD3}
FLOOR, FLOOR_FROM = 77616, 2035


def check(data):
    bad = []
    need = ROWS * 8 + N * 4 + N * 4
    if len(data) != need:
        return ["dump is %d bytes, not %d" % (len(data), need)]
    gains = [struct.unpack_from("<4H", data, 8 * i) for i in range(ROWS)]
    at = ROWS * 8
    entries = [struct.unpack_from("<Hh", data, at + 4 * i) for i in range(N)]
    at += N * 4
    times = list(struct.unpack_from("<%dI" % N, data, at))
    for i, row in enumerate(gains):
        if tuple(row) != gain_row(i):
            bad.append("gain row %d: %s, rule %s" % (i, row, gain_row(i)))
    for i, (code, lg) in enumerate(entries):
        if lg != log2t(i):
            bad.append("log2t %d: %d, rule %d" % (i, lg, log2t(i)))
        if not names_nominal(code, i):
            bad.append("time code %d: 0x%04x, nominal %.6g s" % (i, code, nominal(i)))
    for i, code in CODES.items():
        if entries[i][0] != code:
            bad.append("time code %d: 0x%04x, not 0x%04x" % (i, entries[i][0], code))
    for i, t in ANCHORS.items():
        if times[i] != t:
            bad.append("time %d: %d, not %d" % (i, times[i], t))
    for i in range(1, FLOOR_FROM):
        if times[i] >= times[i - 1]:
            bad.append("time %d: %d not below %d" % (i, times[i], times[i - 1]))
    for i in range(FLOOR_FROM, N):
        if times[i] != FLOOR:
            bad.append("time %d: %d, not the floor %d" % (i, times[i], FLOOR))
    # Close to 8 s x 2^(-i/128) while the times are long.
    for i in range(0, 1400):
        if abs(times[i] / (nominal(i) * UNIT) - 1) > 0.02:
            bad.append("time %d: %d, nominal %.0f" % (i, times[i], nominal(i) * UNIT))
    return bad


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1], "rb") as f:
        bad = check(f.read())
    for line in bad[:40]:
        print(line)
    if bad:
        print("%d disagreements" % len(bad))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
