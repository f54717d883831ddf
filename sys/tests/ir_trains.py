#!/usr/bin/env python3
"""IR remote trains from the protocols' published timings, for the driver tests.

Prints, one line per argument, the mark and space durations in microseconds,
first a mark, the train ending on a mark.
Usage: ir_trains.py KIND:CODE...  (KIND nec, nec-repeat, kaseikyo, sirc, rc5)
"""
import sys


def merge(levels):
    """(mark?, us) half-levels -> alternating durations starting with a mark."""
    out = []
    last = None
    for mark, us in levels:
        if out and mark == last:
            out[-1] += us
        else:
            out.append(us)
            last = mark
    if levels and not levels[0][0]:
        out.pop(0)  # a leading space is the idle line
    if last is False:
        out.pop()  # so is a trailing one
    return out


def pulse_distance(bits, mark, zero, one):
    out = []
    for b in bits:
        out += [mark, one if b else zero]
    return out


def msb_bits(value, n):
    return [(value >> (n - 1 - i)) & 1 for i in range(n)]


def nec(code):
    return [9000, 4500] + pulse_distance(msb_bits(code, 32), 560, 560, 1690) + [560]


def nec_repeat():
    return [9000, 2250, 560]


def kaseikyo(code, vendor=0x4004):
    t = 432
    bits = msb_bits(vendor, 16) + msb_bits(code, 32)
    return [8 * t, 4 * t] + pulse_distance(bits, t, t, 3 * t) + [t]


def sirc(code):
    command, address = code & 0x7F, (code >> 16) & 0x1F
    bits = [(command >> i) & 1 for i in range(7)] + [(address >> i) & 1 for i in range(5)]
    out = [2400]
    for b in bits:
        out += [600, 1200 if b else 600]
    return out


def rc5(code, toggle=0):
    t = 889
    address, command = (code >> 16) & 0x1F, code & 0x3F
    bits = [1, 1, toggle] + msb_bits(address, 5) + msb_bits(command, 6)
    levels = []
    for b in bits:  # Manchester: 1 = space then mark, 0 = mark then space
        levels += [(not b, t), (bool(b), t)]
    return merge(levels)


def main():
    for arg in sys.argv[1:]:
        kind, _, text = arg.partition(":")
        code = int(text, 0) if text else 0
        train = {
            "nec": lambda: nec(code),
            "nec-repeat": nec_repeat,
            "kaseikyo": lambda: kaseikyo(code),
            "sirc": lambda: sirc(code),
            "rc5": lambda: rc5(code),
        }[kind]()
        print(" ".join(str(d) for d in train))


if __name__ == "__main__":
    main()
