#!/usr/bin/env python3
"""Walks the EXIF block of a JPEG file as the JPEG/EXIF layout lays it out.

Prints key=value lines: the entry counts of IFD0, the EXIF, GPS and
interoperability IFDs and IFD1, the directory and value needs D and W, the
head and value sizes H and V, where IFD1 and the thumbnail lie, the APP1 and
APP13 sizes, the GPS values, and `errors=` with every offset, count or value
that lies outside its area (empty when the file keeps the layout).
"""
import struct
import sys

SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 7: 1, 9: 4, 10: 8}


def main():
    b = open(sys.argv[1], "rb").read()
    errors = []
    out = {}
    if b[:2] != b"\xff\xd8":
        print("errors=no SOI")
        return
    pos, p = 2, 0
    if b[2:4] == b"\xff\xed":
        p = 2 + struct.unpack(">H", b[4:6])[0]
        out["app13"] = p
        if b[6:24] != b"Photoshop 3.0\x008BIM":
            errors.append("APP13 signature")
        pos = 2 + p
    if b[pos:pos + 2] != b"\xff\xe1":
        print("errors=no APP1 at %d" % pos)
        return
    app1_len = struct.unpack(">H", b[pos + 2:pos + 4])[0]
    app1_end = pos + 2 + app1_len
    out["app1_len"] = app1_len
    if b[pos + 4:pos + 10] != b"Exif\x00\x00":
        errors.append("Exif signature")
    t = pos + 10  # the TIFF header
    order = b[t:t + 2]
    e = ">" if order == b"MM" else "<"
    out["order"] = order.decode()
    if struct.unpack(e + "H", b[t + 2:t + 4])[0] != 42:
        errors.append("TIFF magic")

    def u16(o):
        return struct.unpack(e + "H", b[t + o:t + o + 2])[0]

    def u32(o):
        return struct.unpack(e + "I", b[t + o:t + o + 4])[0]

    values = []  # (offset, size) of out-of-line values, in entry order
    dirs = {}

    def ifd(name, off):
        if t + off + 2 > app1_end:
            errors.append("%s at %d outside APP1" % (name, off))
            return {}, 0
        n = u16(off)
        dirs[name] = (off, 2 + 12 * n + 4)
        entries = {}
        for i in range(n):
            o = off + 2 + 12 * i
            tag, typ, count = u16(o), u16(o + 2), u32(o + 4)
            size = SIZES.get(typ, 0) * count
            if typ not in SIZES:
                errors.append("%s tag 0x%x type %d" % (name, tag, typ))
            if size > 4:
                vo = u32(o + 8)
                if t + vo + size > app1_end:
                    errors.append("%s tag 0x%x value at %d+%d outside APP1" % (name, tag, vo, size))
                values.append((vo, size, "%s.0x%x" % (name, tag)))
                data = b[t + vo:t + vo + size]
            else:
                data = b[t + o + 8:t + o + 8 + size]
            entries[tag] = (typ, count, data, o + 8)
        return entries, u32(off + 2 + 12 * n)

    ifd0, next0 = ifd("ifd0", u32(4))
    exif, _ = ifd("exif", struct.unpack(e + "I", ifd0[0x8769][2])[0]) if 0x8769 in ifd0 else ({}, 0)
    interop = {}
    if 0xa005 in exif:
        io = struct.unpack(e + "I", exif[0xa005][2])[0]
        interop, _ = ifd("interop", io)
        values.append((io, 30, "interop"))
    gps = {}
    if 0x8825 in ifd0:
        gps, _ = ifd("gps", struct.unpack(e + "I", ifd0[0x8825][2])[0])
    ifd1 = {}
    if next0:
        ifd1, _ = ifd("ifd1", next0)
    out.update(ifd0_count=len(ifd0), exif_count=len(exif), gps_count=len(gps), interop_count=len(interop),
               ifd1_count=len(ifd1), ifd1_off=next0)
    # The needs and areas of the layout.
    d = 32 + 12 * (len(ifd0) + len(exif))
    if gps:
        d += 12 * len(gps) + 6
    if ifd1:
        d += 12 * len(ifd1) + 6
    w = sum(s + (s & 1) for _, s, _ in values)
    h = ((d + p) // 1024 + 1) * 1024
    v = (w // 1024 + 1) * 1024
    out.update(D=d, W=w, H=h, V=v)
    # Directories inside the head area, values packed from the value area's
    # start in entry order.
    for name, (off, size) in dirs.items():
        if name != "interop" and t + off + size > h:
            errors.append("%s directory outside the head area" % name)
    at = h - p - 12
    for vo, size, what in sorted(values, key=lambda x: x[0]):
        if vo != at:
            errors.append("%s value at %d, expected %d" % (what, vo, at))
        if vo & 1:
            errors.append("%s value at odd offset %d" % (what, vo))
        at = vo + size + (size & 1)
    thumb_len = 0
    if ifd1:
        thumb_off = struct.unpack(e + "I", ifd1[0x201][2])[0]
        thumb_len = struct.unpack(e + "I", ifd1[0x202][2])[0]
        out.update(thumb_off=thumb_off, thumb_len=thumb_len)
        if thumb_off != h - p - 12 + v:
            errors.append("thumbnail at %d, expected %d" % (thumb_off, h - p - 12 + v))
        if t + thumb_off + thumb_len > app1_end:
            errors.append("thumbnail outside APP1")
        if thumb_len and b[t + thumb_off:t + thumb_off + 2] != b"\xff\xd8":
            errors.append("thumbnail without SOI")
    if 0x112 in ifd0:
        out["orientation_pos"] = t + ifd0[0x112][3]
    for key, tag in (("make", 0x10f), ("model", 0x110), ("desc", 0x10e), ("date", 0x132)):
        if tag in ifd0:
            out[key] = ifd0[tag][2].rstrip(b"\x00").decode("latin-1")

    def rats(data):
        n = len(data) // 8
        return ",".join("%d/%d" % struct.unpack(e + "II", data[8 * i:8 * i + 8]) for i in range(n))

    if gps:
        for tag, (typ, count, data, _) in sorted(gps.items()):
            if typ == 5:
                out["gps%d" % tag] = rats(data)
            elif typ == 2:
                out["gps%d" % tag] = data.rstrip(b"\x00").decode("latin-1")
            else:
                out["gps%d" % tag] = ",".join(str(x) for x in data)
    # The main picture follows the APP1 segment (and the APP2 segments).
    q = app1_end
    app2 = []
    while b[q:q + 2] == b"\xff\xe2":
        n = struct.unpack(">H", b[q + 2:q + 4])[0]
        app2.append(n)
        q += 2 + n
    out["app2"] = ",".join(str(n) for n in app2)
    # In the three-picture mode APP1 spans the thumbnail's 24576-byte reserve.
    area = 24576 if app2 and ifd1 else thumb_len
    if app1_len != (h - p) + v + area - 4:
        errors.append("APP1 length %d, expected %d" % (app1_len, (h - p) + v + area - 4))
    out["main_at"] = q
    if b[q:q + 2] != b"\xff\xdb":
        errors.append("main picture does not start with DQT at %d" % q)
    if b[-2:] != b"\xff\xd9":
        errors.append("no EOI at the end")
    for k, val in out.items():
        print("%s=%s" % (k, val))
    print("errors=" + ";".join(errors))


if __name__ == "__main__":
    main()
