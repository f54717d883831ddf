#!/usr/bin/env python3
"""Reads a board --outputs file and prints the on-intervals of one output.

    led_timeline.py FILE gpio LINE OFF_LEVEL    intervals where LINE != OFF_LEVEL
    led_timeline.py FILE pwm ID                 intervals where PWM ID is enabled

One line per interval: "<start us> <end us>" (end -1 while still on), then a
line "end <state>" with the output's last state (1 on, 0 off).
"""
import sys


def main():
    path, kind, ident = sys.argv[1], sys.argv[2], int(sys.argv[3])
    off_level = int(sys.argv[4]) if kind == "gpio" else None
    state, since, out = 0, None, []
    with open(path) as f:
        for n, line in enumerate(f, 1):
            w = line.split()
            if len(w) < 4:
                sys.exit("%s:%d: short line" % (path, n))
            us = int(w[0])
            if w[1] != kind or int(w[2]) != ident:
                continue
            if kind == "gpio":
                if len(w) != 4 or w[3] not in ("0", "1"):
                    sys.exit("%s:%d: bad gpio line" % (path, n))
                on = int(w[3]) != off_level
            else:
                if len(w) != 6:
                    sys.exit("%s:%d: bad pwm line" % (path, n))
                on = w[3] == "1"
            if on and not state:
                since = us
            elif state and not on:
                out.append((since, us))
            state = 1 if on else 0
    if state:
        out.append((since, -1))
    for a, b in out:
        print(a, b)
    print("end", state)


main()
