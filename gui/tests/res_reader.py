#!/usr/bin/python3
"""Independent reader of the OSD resource files: checks fonts.bin, strings.bin
and bitmaps.bin of a directory and prints one summary line per file.
Exit status 1 with the first fault found."""
import struct
import sys


def fail(msg):
    print("FAULT:", msg)
    sys.exit(1)


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def check_fonts(b):
    pages, fonts = u16(b, 128), u16(b, 132)
    if u16(b, 4) != 146 or u16(b, 6) != 24 or u16(b, 130) != 48:
        fail("fonts: record sizes")
    if len(b) > 2 << 20:
        fail("fonts: over 2 MiB")
    rec_at = 146 + 48 * fonts
    if rec_at + 24 * pages > len(b):
        fail("fonts: records past the end")
    heights = []
    for f in range(fonts):
        d = 146 + 48 * f
        h, fp, lp, fc, lc = struct.unpack_from("<5H", b, d)
        heights.append(h)
        if not (fp <= lp < pages):
            fail("font %d: pages %d..%d" % (f, fp, lp))
        for p in range(fp, lp + 1):
            r = rec_at + 24 * p
            flags, loaded, _, ph, stride, first, last, _, off, nxt, size = struct.unpack_from("<BBBBHHHHIII", b, r)
            if flags != 2 or loaded or nxt or ph != h:
                fail("page %d: flags %d loaded %d next %d height %d" % (p, flags, loaded, nxt, ph))
            n = last - first + 2
            if size != 2 * n + ph * stride or off + size > len(b) or off < rec_at + 24 * pages:
                fail("page %d: size %d at %d" % (p, size, off))
            cols = struct.unpack_from("<%dH" % n, b, off)
            if any(cols[i] > cols[i + 1] for i in range(n - 1)) or cols[-1] > 4 * stride:
                fail("page %d: column table" % p)
            if (first, last) == (0x20, 0x7E) and any(cols[i + 1] == cols[i] for i in range(n - 1)):
                fail("page %d: an ASCII glyph of width 0" % p)
    return "fonts %d heights %s pages %d bytes %d" % (fonts, heights, pages, len(b))


def check_strings(b):
    tables, per = u16(b, 6), u16(b, 8)
    sizes = struct.unpack_from("<%dI" % tables, b, 32)
    offs = struct.unpack_from("<%dI" % tables, b, 32 + 4 * tables)
    table0 = None
    texts = []
    for t in range(tables):
        if offs[t] + 4 * per + sizes[t] > len(b):
            fail("strings: table %d past the end" % t)
        offsets = struct.unpack_from("<%dI" % per, b, offs[t])
        data = b[offs[t] + 4 * per: offs[t] + 4 * per + sizes[t]]
        out = []
        for i, o in enumerate(offsets):
            if t != 0 and o == 0:
                out.append(table0[i])
                continue
            if o % 2 or o >= len(data):
                fail("strings: table %d string %d offset %d" % (t, i, o))
            end = o
            while end + 1 < len(data) and u16(data, end) != 0:
                end += 2
            if end + 1 >= len(data):
                fail("strings: table %d string %d not terminated" % (t, i))
            out.append(data[o:end].decode("utf-16-le"))
        if t == 0:
            table0 = out
        texts.append(out)
    if texts[0][0] != "null":
        fail("strings: string 0 is %r" % texts[0][0])
    return "strings %d x %d t0[2]=%s t1[2]=%s t1[12]=%s" % (tables, per, texts[0][2], texts[1][2], texts[1][12])


def check_bitmaps(b):
    tables, per = u16(b, 8), u16(b, 10)
    if u16(b, 6) != 16 or 32 + 16 * tables * per > len(b):
        fail("bitmaps: tables")
    count = 0
    for e in range(tables * per):
        off, size, state, refs, addr = struct.unpack_from("<IIHHI", b, 32 + 16 * e)
        if state or refs or addr or size < 16 or off + size > len(b):
            fail("bitmap entry %d" % e)
        flags, bpp, w, h, _, transp, length = struct.unpack_from("<BBHHHII", b, off)
        if not flags & 1 or bpp != 8 or length != size - 16:
            fail("bitmap %d: header" % e)
        p = off + 16
        end = off + size
        for row in range(h):
            n = 0
            while n < w:
                if p >= end:
                    fail("bitmap %d: row %d runs past the data" % (e, row))
                c = b[p]
                run = (c & 0x7F) + 1
                p += 1 + (run if c >= 0x80 else 1)
                n += run
            if n != w:
                fail("bitmap %d: row %d has %d pixels, not %d" % (e, row, n, w))
        if p != end:
            fail("bitmap %d: %d bytes left over" % (e, end - p))
        count += 1
    return "bitmaps %d x %d checked %d" % (tables, per, count)


def main():
    d = sys.argv[1]
    for name, check in (("fonts.bin", check_fonts), ("strings.bin", check_strings), ("bitmaps.bin", check_bitmaps)):
        with open("%s/%s" % (d, name), "rb") as f:
            print(check(f.read()))


if __name__ == "__main__":
    main()
