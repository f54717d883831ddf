#!/usr/bin/python3
"""Draws text and bitmap objects into an 8-bit OSD plane straight from the
resource files, as the firmware must: usage osd_oracle.py ROMDIR SCENE.json OUT.

SCENE: {"width", "height", "fill", "height_font", "probe", "table", "layout",
"transparent", "two_colour", "clip": [l, t, r, b] (optional), "strings": {id: text}
(optional, in place of strings.bin's), "objects": [
{"kind": "text" | "bitmap", "x", "y", "w", "h", "color", "value", "align"}]}.
OUT receives width x height bytes, row after row. With "gblend": {"ycc", "alpha",
"bg_alpha", "bg_color", "chroma_mode", "w32", "h32"} the plane is the natural-size
work area of a G-blending draw and OUT receives the frame's Y, chroma and alpha
buffers one after the other."""
import json
import struct
import sys


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


class Fonts:
    def __init__(self, b):
        self.b = b
        pages, fonts = u16(b, 128), u16(b, 132)
        self.fonts = []
        for f in range(fonts):
            h, fp, lp, fc, lc = struct.unpack_from("<5H", b, 146 + 48 * f)
            self.fonts.append((h, fp, lp, fc, lc))
        self.pages = []
        at = 146 + 48 * fonts
        for p in range(pages):
            _, _, _, h, stride, first, last, _, off, _, size = struct.unpack_from("<BBBBHHHHIII", b, at + 24 * p)
            n = last - first + 2
            cols = struct.unpack_from("<%dH" % n, b, off)
            self.pages.append({"h": h, "stride": stride, "first": first, "last": last, "cols": cols,
                               "rows": off + 2 * n})

    def lookup(self, h, c):
        """(font, page) of c in the fonts of height h; None when none covers it."""
        for fi, (fh, fp, lp, fc, lc) in enumerate(self.fonts):
            if fh == h and fc <= c <= lc:
                for p in range(fp, lp + 1):
                    if c <= self.pages[p]["last"]:
                        return fi, p
        return None

    def width_in(self, p, c):
        pg = self.pages[p]
        if not pg["first"] <= c <= pg["last"]:
            return 0
        i = c - pg["first"]
        return pg["cols"][i + 1] - pg["cols"][i]


def read_table(b, t):
    tables, per = u16(b, 6), u16(b, 8)
    size, off = u32(b, 32 + 4 * t), u32(b, 32 + 4 * (tables + t))
    offsets = struct.unpack_from("<%dI" % per, b, off)
    data = b[off + 4 * per: off + 4 * per + size]
    out = []
    for o in offsets:
        if t != 0 and o == 0:
            out.append(None)
            continue
        e = o
        while u16(data, e):
            e += 2
        out.append(data[o:e].decode("utf-16-le"))
    return out


def main():
    romdir, scene_path, out_path = sys.argv[1:4]
    scene = json.load(open(scene_path))
    fonts = Fonts(open(romdir + "/fonts.bin", "rb").read())
    sb = open(romdir + "/strings.bin", "rb").read()
    bb = open(romdir + "/bitmaps.bin", "rb").read()
    t0 = read_table(sb, 0)
    tt = read_table(sb, scene.get("table", 0))
    strings = [x if x is not None else t0[i] for i, x in enumerate(tt)]
    for sid, text in scene.get("strings", {}).items():  # tables handed over in memory
        strings[int(sid)] = text
    W, H = scene["width"], scene["height"]
    gb = scene.get("gblend")
    plane = [None if gb else scene.get("fill", 0)] * (W * H)
    fh = scene["height_font"]
    probe = scene.get("probe", ord("?")) or ord("?")
    transparent = scene.get("transparent", 0xFF)
    clip0 = scene.get("clip", [0, 0, W - 1, H - 1])
    # The vout's chain: the layout font's pages, then the pages of fonts
    # linked while strings are prepared (in order of first use).
    chain = []
    lf = fonts.lookup(fh, probe)
    if lf is not None:
        f = fonts.fonts[lf[0]]
        chain = list(range(f[1], f[2] + 1))
    linked = {lf[0]} if lf else set()

    def chain_page(c):
        for p in chain:
            if fonts.pages[p]["first"] <= c <= fonts.pages[p]["last"]:
                return p
        return None

    def gw(c):
        p = chain_page(c)
        return fonts.width_in(p, c) if p is not None else 0

    def prepare(s):
        out = []
        for c in s:
            code = ord(c)
            if c in "\r\n":
                out.append(c)
                continue
            hit = fonts.lookup(fh, code)
            if hit is None:
                code = ord("?")
                hit = (0, 0)
            if hit[0] not in linked:
                linked.add(hit[0])
                f = fonts.fonts[hit[0]]
                chain.extend(range(f[1], f[2] + 1))
            if fonts.width_in(hit[1], code) == 0:
                code = probe
            out.append(chr(code))
        return "".join(out)

    def find_break(s, p, mx):
        total, sep = 0, None
        q = p
        while q < len(s):
            c = s[q]
            if c == "\r":
                return q + 2 if q + 1 < len(s) and s[q + 1] == "\n" else q + 1
            if c == "\n":
                return None if q + 1 == len(s) else q + 1
            total += gw(ord(c))
            if total > mx:
                if sep is not None:
                    return sep + 1
                return q + 1 if q == p else q
            if c in " ,-":
                sep = q
            q += 1
        return None

    def put(x, y, v, clip):
        if clip[0] <= x <= clip[2] and clip[1] <= y <= clip[3] and 0 <= x < W and 0 <= y < H:
            plane[y * W + x] = v

    def draw_text(o):
        s = prepare(strings[o["value"]])
        pg0 = fonts.pages[chain[0]]
        lh = pg0["h"]
        second = o["color"] & 0xFF
        first = (o["color"] >> 8) if scene.get("two_colour", 1) else second
        left, top, right, bottom = o["x"], o["y"], o["x"] + o["w"] - 1, o["y"] + o["h"] - 1
        p, y = 0, top
        while p is not None and p < len(s) and y <= bottom - lh + 1:
            brk = find_break(s, p, o["w"] - 5)
            end = len(s) if brk is None else brk
            line = ""
            for c in s[p:end]:
                if c in "\r\n":
                    break
                line += c
            width = sum(gw(ord(c)) for c in line)
            a = o.get("align", 0)
            x = left
            if a in (7, 8, 9):
                x = left + (o["w"] - width) // 2
            elif a in (10, 11, 12):
                x = right - width + 1
            lclip = [max(left, clip0[0]), max(y, clip0[1]), min(right, clip0[2]), min(y + lh - 1, clip0[3])]
            for c in line:
                pi = chain_page(ord(c))
                w = fonts.width_in(pi, ord(c)) if pi is not None else 0
                if w and x <= lclip[2]:
                    pg = fonts.pages[pi]
                    col0 = pg["cols"][ord(c) - pg["first"]]
                    for r in range(pg["h"]):
                        for k in range(w):
                            col = col0 + k
                            byte = fonts.b[pg["rows"] + pg["stride"] * r + col // 4]
                            v = (byte >> (6 - 2 * (col % 4))) & 3
                            colour = second if v == 1 else first if v == 2 else None
                            if colour is not None and colour != transparent:
                                put(x + k, y + r, colour, lclip)
                x += w
            p = brk
            y += lh

    def draw_bitmap(o):
        per = u16(bb, 10)
        e = 32 + 16 * (per * scene.get("layout", 0) + o["value"])
        off, size = u32(bb, e), u32(bb, e + 4)
        flags, _, w, h, _, tr, _ = struct.unpack_from("<BBHHHII", bb, off)
        if not flags & 1:
            return
        clip = [max(o["x"], clip0[0]), max(o["y"], clip0[1]), min(o["x"] + min(w, o["w"]) - 1, clip0[2]),
                min(o["y"] + min(h, o["h"]) - 1, clip0[3])]
        q = off + 16
        for row in range(h):
            n = 0
            while n < w:
                c = bb[q]
                run = (c & 0x7F) + 1
                px = list(bb[q + 1:q + 1 + run]) if c >= 0x80 else [bb[q + 1]] * run
                q += 1 + (run if c >= 0x80 else 1)
                for k, v in enumerate(px):
                    if not (flags & 0x10 and v == tr & 0xFF):
                        put(o["x"] + n + k, o["y"] + row, v, clip)
                n += run

    for o in scene["objects"]:
        (draw_text if o["kind"] == "text" else draw_bitmap)(o)
    if gb:
        open(out_path, "wb").write(gblend_frame(plane, W, H, gb))
    else:
        open(out_path, "wb").write(bytes(plane))


def block_chroma(a, b, c, d):
    avg = (a + b + c + d) // 4
    if a == b and (a == c or a == d):
        return a
    if a == c == d:
        return a
    if b == c == d:
        return b
    if (a == b and c == d) or (a == d and b == c):
        return c if a == 0x80 else a if c == 0x80 else avg
    if a == c and b == d:
        return b if a == 0x80 else a if b == 0x80 else avg
    return avg


def gblend_frame(plane, W, H, gb):
    """Y, chroma and alpha buffers of a G-blending frame (W32 x H32) for an
    object drawn at natural size W x H; undrawn pixels are the background."""
    ycc, w32, h32 = gb["ycc"], gb["w32"], gb["h32"]
    bg = gb["bg_color"]
    comp = [[ycc[3 * (bg if v is None else v) + k] for v in plane] for k in range(3)]
    alpha = [gb["bg_alpha"] if v is None else gb["alpha"] for v in plane]
    y = bytearray([ycc[3 * bg]]) * (w32 * h32)
    a = bytearray([gb["bg_alpha"]]) * (w32 * h32)
    for r in range(H):
        y[r * w32:r * w32 + W] = bytes(comp[0][r * W:(r + 1) * W])
        a[r * w32:r * w32 + W] = bytes(alpha[r * W:(r + 1) * W])
    rows = h32 if gb["chroma_mode"] == 1 else (h32 + 1) // 2
    c = bytearray(w32 * rows)
    for i in range(len(c)):
        c[i] = ycc[3 * bg + 1] if i % 2 == 0 else ycc[3 * bg + 2]
    cb, cr = comp[1], comp[2]
    if gb["chroma_mode"] == 1:
        for r in range(H):
            for x in range(W):
                c[r * w32 + x] = (cb if x % 2 == 0 else cr)[r * W + x]
    else:
        for r in range((H + 1) // 2):
            r0, r1 = 2 * r, min(2 * r + 1, H - 1)
            for x in range((W + 1) // 2):
                c0, c1 = 2 * x, min(2 * x + 1, W - 1)
                for k, p in ((0, cb), (1, cr)):
                    c[r * w32 + 2 * x + k] = block_chroma(p[r0 * W + c0], p[r0 * W + c1], p[r1 * W + c0],
                                                          p[r1 * W + c1])
    return bytes(y) + bytes(c) + bytes(a)


if __name__ == "__main__":
    main()
