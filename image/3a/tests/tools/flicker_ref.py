#!/usr/bin/env python3
"""The anti-flicker detector, written from its description: reads the top
tile row's mean brightness (one number a line, one line a frame) and the
sensor frame rate (argv[1]); prints per frame "frame y1 y2" and, at the
verdict, "verdict HZ E1 E2 FRAME"."""
import sys

DEN1 = [65536, 305404, 654963, 806950, 602279, 258246, 50963]
NUM1 = [14, 0, -43, 0, 43, 0, -14]
DEN2 = [65536, 190009, 366630, 413202, 341903, 165231, 53147]
NUM2 = [8, 0, -25, 0, 25, 0, -8]


def step(num, den, xs, ys):
    # xs, ys: the last six inputs/outputs oldest first, then the new input
    acc = sum(num[k] * xs[6 - k] for k in range(7))
    acc -= sum(den[k] * ys[6 - k] for k in range(1, 7))
    return acc / 65536.0


def main():
    f = int(sys.argv[1])
    xs, y1, y2 = [], [], []
    e1, e2 = [0.0] * 9, [0.0] * 9
    passes = 0
    for frame, line in enumerate(sys.stdin):
        m = float(line)
        if frame < 6:
            xs.append(m)
            y1.append(0.0)
            y2.append(0.0)
            o1 = o2 = 0.0
        else:
            x = xs + [m]
            o1 = step(NUM1, DEN1, x, y1 + [0.0])
            o2 = step(NUM2, DEN2, x, y2 + [0.0])
            e1 = e1[1:] + [o1]
            e2 = e2[1:] + [o2]
            xs, y1, y2 = x[1:], (y1 + [o1])[1:], (y2 + [o2])[1:]
        print(f"{frame} {o1!r} {o2!r}")
        if frame + 1 >= 26 and (frame + 1) % 25 == 1:
            passes += 1
            E1 = sum(abs(v) for v in e1)
            E2 = sum(abs(v) for v in e2)
            if passes >= 4:
                fb = 60 if f in (30, 60) else 50
                if f == 25:
                    if E1 == 0 or E2 == 0:
                        hz = fb
                    elif E1 / E2 >= 1.1:
                        hz = 60
                    elif E2 / E1 >= 1.1:
                        hz = 50
                    else:
                        hz = fb
                elif E1 > 70 and E2 < 70:
                    hz = 60
                elif E1 < 70 and E2 > 70:
                    hz = 50
                else:
                    hz = fb
                print(f"verdict {hz} {E1!r} {E2!r} {frame}")
                return


main()
