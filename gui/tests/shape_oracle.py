#!/usr/bin/env python3
"""Independent renderer of vector-shape objects into an 8-bit plane.

usage: shape_oracle.py SCENE.json OUT.bin

SCENE: {"width", "height", "fill", "clip": [l, t, r, b], "scaler_on",
        "shapes": [{"kind", "x", "y", "w", "h", "value", "color", "mode",
                    "draw_mode"}]}
OUT: width x height bytes, row by row.

Rectangles are inclusive; writes outside the plane are dropped. The fills of
rounded rectangles and capsules stop short of their bottom and right bars.
"""
import json
import sys

SINE = [0, 18, 36, 54, 71, 89, 107, 125, 143, 160, 178, 195, 213, 230, 248, 265, 282, 299, 316,
        333, 350, 367, 384, 400, 416, 433, 449, 465, 481, 496, 512, 527, 543, 558, 573, 587, 602,
        616, 630, 644, 658, 672, 685, 698, 711, 724, 736, 748, 761, 772, 784, 796, 807, 818, 828,
        838, 849, 859, 868, 878, 887, 896, 904, 912, 920, 928, 935, 942, 949, 956, 962, 968, 974,
        979, 984, 989, 994, 998, 1002, 1005, 1008, 1011, 1014, 1016, 1018, 1020, 1021, 1022, 1023,
        1024, 1024]


def tdiv(a, b):
    """Division truncating towards zero."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


class Plane:
    def __init__(self, sc):
        self.w, self.h = sc["width"], sc["height"]
        self.px = bytearray([sc.get("fill", 0)]) * (self.w * self.h)
        self.clip = sc["clip"]
        self.scaler_on = sc.get("scaler_on", 1)

    def put(self, x, y, c):
        if 0 <= x < self.w and 0 <= y < self.h:
            self.px[y * self.w + x] = c

    def row(self, x0, x1, y, c):
        for x in range(max(x0, 0), min(x1, self.w - 1) + 1):
            self.put(x, y, c)

    def in_clip(self, x, y):
        l, t, r, b = self.clip
        return l <= x <= r and t <= y <= b

    # --- fills
    def fill_rows(self, x0, x1, y, n, c):
        for k in range(n):
            self.row(x0, x1, y + k, c)

    def fill_columns(self, y0, y1, x, n, c):
        for y in range(y0, y1 + 1):
            self.row(x, x + n - 1, y, c)

    def fill_rect(self, x0, x1, y0, y1, c):
        x0, x1 = min(x0, x1), max(x0, x1)
        y0, y1 = min(y0, y1), max(y0, y1)
        l, t, r, b = self.clip
        if x1 < l or x0 > r or y1 < t or y0 > b:
            return
        for y in range(max(y0, t), min(y1, b) + 1):
            self.row(max(x0, l), min(x1, r), y, c)

    # --- rectangles
    def rect(self, l, t, r, b, first, second, fill, thick):
        h, v = thick >> 16, thick & 0xffff
        if h == 0:
            h = v
        if v:
            if t + h - 1 >= b or l + v - 1 >= r:
                return
            self.fill_rect(l, r, t, t + h - 1, first)
            t += h
            self.fill_rect(l, r, b - h + 1, b, first)
            b -= h
            self.fill_rect(l, l + v - 1, t, b, first)
            l += v
            self.fill_rect(r - v + 1, r, t, b, first)
            r -= v
        if fill and l <= r and t <= b:
            self.fill_rect(l, r, t, b, second)

    # --- ellipses
    @staticmethod
    def ellipse_points(a, b):
        """(dx, dy) of both regions of the doubled-grid ellipse."""
        pts = []
        X, Y, d = 0, 2 * b, 0
        while X * b * b <= Y * a * a:
            pts.append((X >> 1, (Y + 1) >> 1))
            d += (2 * X + 1) * b * b
            X += 1
            if d > 0:
                d -= (2 * Y - 1) * a * a
                Y -= 1
        X, Y, d = 2 * a, 0, 0
        while Y * a * a <= X * b * b:
            pts.append((X >> 1, (Y + 1) >> 1))
            d += (2 * Y + 1) * a * a
            Y += 1
            if d > 0:
                d -= (2 * X - 1) * b * b
                X -= 1
        return pts

    def ellipse(self, l, t, r, b, first, second, fill, width):
        if width > 0:
            a, bb = (r - l) >> 1, (b - t) >> 1
            cx, cy = (l + r) >> 1, (t + b) >> 1
            if a > 1 and bb > 1:
                for _ in range(width):
                    if a <= 0 or bb <= 0:
                        break
                    for dx, dy in self.ellipse_points(a, bb):
                        for x, y in ((cx - dx, cy - dy), (cx + dx, cy - dy), (cx - dx, cy + dy), (cx + dx, cy + dy)):
                            if self.in_clip(x, y):
                                self.put(x, y, first)
                    a -= 1
                    bb -= 1
            if r - l + 1 <= 2 * width or b - t + 1 <= 2 * width:
                return
            l, t, r, b = l + width, t + width, r - width, b - width
        if not fill:
            return
        a, bb = (r - l) >> 1, (b - t) >> 1
        if a <= 1 or bb <= 1:
            return
        cx, cy = (l + r) >> 1, (t + b) >> 1
        spans = {}
        for dx, dy in self.ellipse_points(a, bb):
            for y in (cy - dy, cy + dy):
                if t <= y <= b:
                    lo, hi = spans.get(y, (cx - dx, cx + dx))
                    spans[y] = (min(lo, cx - dx), max(hi, cx + dx))
        lim = (l, r) if self.scaler_on else (self.clip[0], self.clip[2])
        for y, (lo, hi) in spans.items():
            self.row(max(lo, lim[0]), min(hi, lim[1]), y, second)

    # --- arcs and sectors
    @staticmethod
    def sincos(a):
        a %= 360
        n = a % 90
        q = a // 90
        if q == 0:
            return SINE[n], SINE[90 - n]
        if q == 1:
            return SINE[90 - n], -SINE[n]
        if q == 2:
            return -SINE[n], -SINE[90 - n]
        return -SINE[90 - n], SINE[n]

    @staticmethod
    def octants(s, e):
        s, e = s % 360, e % 360
        os_, oe = s // 45, e // 45
        if os_ == oe:
            st = [2 if e < s else 0] * 8
            st[os_] = 5 if e < s else 4
            return st
        st = [0] * 8
        o = (os_ + 1) % 8
        while o != oe:
            st[o] = 2
            o = (o + 1) % 8
        st[os_], st[oe] = 1, 3
        return st

    @staticmethod
    def passes(state, c, lo, hi):
        return (state == 2 or (state == 1 and c >= lo) or (state == 3 and c <= hi)
                or (state == 4 and lo <= c <= hi) or (state == 5 and (c <= hi or c >= lo)))

    @staticmethod
    def circle(r):
        X, Y, d = 0, 2 * r, -2 * r
        while X <= Y:
            yield X, Y
            d += 2 * X + 1
            X += 1
            if d >= 0:
                d -= 2 * Y - 1
                Y -= 1

    def eight(self, cx, cy, px, py, st, xs, ys, xe, ye):
        cand = [((cx + py, cy - px), cy + px, ys, ye), ((cx + px, cy - py), -(cx + px), -xs, -xe),
                ((cx - px, cy - py), -(cx - px), -xs, -xe), ((cx - py, cy - px), -(cy + px), -ys, -ye),
                ((cx - py, cy + px), -(cy - px), -ys, -ye), ((cx - px, cy + py), cx - px, xs, xe),
                ((cx + px, cy + py), cx + px, xs, xe), ((cx + py, cy + px), cy - px, ys, ye)]
        return [p for o, (p, c, lo, hi) in enumerate(cand) if self.passes(st[o], c, lo, hi)]

    def arc_outline(self, cx, cy, r, s, e, colour, width):
        st = self.octants(s, e)
        ss, cs = self.sincos(s)
        se, ce = self.sincos(e)
        xs, ys = cx + tdiv(r * cs, 1024), cy + tdiv(r * ss, 1024)
        xe, ye = cx + tdiv(r * ce, 1024), cy + tdiv(r * se, 1024)
        for rho in range(r, r + width):
            for X, Y in self.circle(rho):
                for x, y in self.eight(cx, cy, X >> 1, Y >> 1, st, xs, ys, xe, ye):
                    self.put(x, y, colour)

    def onto_circle(self, cx, cy, r, x, y):
        ox, oy = x - cx, y - cy
        small = min(abs(ox), abs(oy))
        for X, Y in self.circle(r):
            if X % 2 == 0 and X // 2 == small:
                big = Y // 2
                if abs(ox) <= abs(oy):
                    oy = -big if oy < 0 else big
                else:
                    ox = -big if ox < 0 else big
                return cx + ox, cy + oy
        return x, y

    def sector_pass(self, cx, cy, r, s, e, colour):
        spans = {}
        top, bottom = [self.h], [-1]

        def mark(x, y):
            if 0 <= y < self.h:
                lo, hi = spans.get(y, (x, x))
                spans[y] = (min(lo, x), max(hi, x))
                top[0], bottom[0] = min(top[0], y), max(bottom[0], y)

        st = self.octants(s, e)
        ss, cs = self.sincos(s)
        se, ce = self.sincos(e)
        xs, ys = self.onto_circle(cx, cy, r, cx + tdiv(r * cs, 1024), cy - tdiv(r * ss, 1024))
        xe, ye = self.onto_circle(cx, cy, r, cx + tdiv(r * ce, 1024), cy - tdiv(r * se, 1024))
        for X, Y in self.circle(r):
            if X % 2:
                continue
            for x, y in self.eight(cx, cy, X >> 1, Y >> 1, st, xs, 2 * cy - ys, xe, 2 * cy - ye):
                mark(x, y)
        for (x0, y0, x1, y1) in ((cx, cy, xs, ys), (cx, cy, xe, ye)):
            if x1 < x0:
                x0, y0, x1, y1 = x1, y1, x0, y0
            dx, dy, sy = x1 - x0, abs(y1 - y0), 1 if y1 >= y0 else -1
            if dx > dy:
                err, y = 0, y0
                for x in range(x0, x1 + 1):
                    mark(x, y)
                    err += dy
                    if 2 * err >= dx:
                        err -= dx
                        y += sy
            else:
                err, x, y = 0, x0, y0
                while y != y1:
                    mark(x, y)
                    err += dx
                    if err >= dy:
                        err -= dy
                        x += 1
                    y += sy
        for y in range(max(top[0], 0), min(bottom[0], self.h - 1) + 1):
            if y not in spans:
                continue
            lo, hi = spans[y]
            if lo == hi and y not in (top[0], bottom[0]) and y - 1 in spans and y + 1 in spans:
                lo = (spans[y - 1][0] + spans[y + 1][0]) // 2
                hi = (spans[y - 1][1] + spans[y + 1][1]) // 2
            self.row(max(lo, 0), min(hi, self.w - 1), y, colour)

    def sector(self, cx, cy, r, s, e, colour):
        s, e = s % 360, e % 360
        sweep = (e - s) % 360
        r = max(r, 1)
        if sweep > 180:
            m = s + 180 if s + 180 <= 359 else s - 180
            self.sector_pass(cx, cy, r, s, m, colour)
            self.sector_pass(cx, cy, r, m, e, colour)
        else:
            self.sector_pass(cx, cy, r, s, e, colour)

    def arc(self, cx, cy, r, s, e, first, second, fill, width):
        s, e = s % 360, e % 360
        if r - width // 2 < 1:
            r = 1
        if width > 0:
            self.arc_outline(cx, cy, r, s, e, first, width)
        if fill:
            self.sector(cx, cy, r, s, e, second)

    def round_rect(self, l, t, r, b, first, second, fill, lw, R):
        L, T, RR, B = l + R + lw, t + R + lw, r - R - lw, b - R - lw
        if not (L < RR and T < B):
            return
        for (cx, cy, s, e) in ((RR, T, 0, 90), (L, T, 90, 180), (L, B, 180, 270), (RR, B, 270, 360)):
            self.arc(cx, cy, R, s, e, first, second, fill, lw)
        self.fill_rows(L, RR, t, lw, first)
        self.fill_rows(L, RR, b - lw, lw, first)
        self.fill_columns(T, B, l, lw, first)
        self.fill_columns(T, B, r - lw, lw, first)
        if fill:
            self.fill_rect(l + lw, L, T, B, second)
            self.fill_rect(L, RR, t + lw, b - lw - 1, second)
            self.fill_rect(RR, r - lw - 1, T, B, second)

    def shape(self, o):
        x0, y0 = o["x"], o["y"]
        x1, y1 = x0 + o["w"] - 1, y0 + o["h"] - 1
        lw, col, mode, dm = o["value"], o["color"], o.get("mode", 0), o.get("draw_mode", 0)
        lo, hi = col & 0xff, col >> 8
        first, second, fill = (lo if mode == 1 else hi), lo, mode != 2
        q = tdiv((y1 - y0) - 2 * lw, 2)
        k = o["kind"]
        cy = y0 + lw + q

        def middle(l, t, r, b):
            if l <= r and t <= b:
                self.rect(l, t, r, b, first, second, fill, 0)

        if k == 1:
            self.rect(x0, y0, x1, y1, first, second, fill, lw)
        elif k == 2:
            self.arc(x0 + q + lw, cy, q, 90, 270, first, second, fill, lw)
            self.arc(x1 - q - lw, cy, q, 270, 90, first, second, fill, lw)
            self.fill_rows(x0 + q, x1 - q, y0, lw, first)
            self.fill_rows(x0 + q, x1 - q, y1 - lw, lw, first)
            middle(x0 + q, y0 + lw, x1 - q, y1 - lw - 1)
        elif k == 3:
            self.arc(x0 + q + lw, cy, q, 90, 270, first, second, fill, lw)
            self.fill_rows(x0 + q, x1, y0, lw, first)
            self.fill_rows(x0 + q, x1, y1 - lw, lw, first)
            self.fill_columns(y0 + lw, y1 - lw, x1 - lw, lw, first)
            middle(x0 + q, y0 + lw, x1 - lw - 1, y1 - lw - 1)
        elif k == 4:
            self.arc(x1 - q - lw, cy, q, 270, 90, first, second, fill, lw)
            self.fill_rows(x0, x1 - q, y0, lw, first)
            self.fill_rows(x0, x1 - q, y1 - lw, lw, first)
            self.fill_columns(y0 + lw, y1 - lw, x0, lw, first)
            middle(x0 + lw, y0 + lw, x1 - q, y1 - lw - 1)
        elif k == 5:
            self.ellipse(x0, y0, x1, y1, first, second, fill, lw)
        elif k == 6:
            if dm >> 24 == 3 and dm & 0xffffff:
                self.round_rect(x0, y0, x1, y1, first, second, fill, lw, dm & 0xffffff)
        elif k == 7:
            if dm >> 24 == 4 and q > 0:
                self.sector(tdiv(x0 + x1, 2), tdiv(y0 + y1, 2), q, (dm >> 12) & 0xfff, dm & 0xfff, second)


def main():
    with open(sys.argv[1]) as f:
        sc = json.load(f)
    p = Plane(sc)
    for o in sc["shapes"]:
        p.shape(o)
    with open(sys.argv[2], "wb") as f:
        f.write(bytes(p.px))


if __name__ == "__main__":
    main()
