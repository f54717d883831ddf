#!/usr/bin/env python3
"""Reads a DNG file as TIFF/EP and DNG lay it out: the header, IFD0 with the
preview, its EXIF IFD and the sub-IFD of the CFA raw picture. Prints
key=value lines; "errors=" lists what breaks the layout (empty when sound).
With a second argument, writes the raw plane there as 16-bit little-endian
samples, row after row, width x height."""
import struct
import sys

TYPES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 6: 1, 7: 1, 8: 2, 9: 4, 10: 8, 11: 4, 12: 8}


def main():
    data = open(sys.argv[1], "rb").read()
    errors = []
    out = {}

    def u16(at):
        return struct.unpack_from("<H", data, at)[0]

    def u32(at):
        return struct.unpack_from("<I", data, at)[0]

    if data[:4] != b"II*\x00":
        print("errors=not a little-endian TIFF")
        return 1

    def ifd(at, name):
        if at + 2 > len(data):
            errors.append(name + " outside the file")
            return {}
        n = u16(at)
        tags = {}
        last = -1
        for i in range(n):
            e = at + 2 + 12 * i
            if e + 12 > len(data):
                errors.append(name + " entry outside the file")
                break
            tag, typ, count = struct.unpack_from("<HHI", data, e)
            if tag <= last:
                errors.append("%s tags not ascending at 0x%x" % (name, tag))
            last = tag
            size = TYPES.get(typ, 0) * count
            if size == 0:
                errors.append("%s tag 0x%x of unknown type %d" % (name, tag, typ))
                continue
            where = e + 8 if size <= 4 else u32(e + 8)
            if where + size > len(data):
                errors.append("%s tag 0x%x value outside the file" % (name, tag))
                continue
            raw = data[where:where + size]
            if typ in (3, 8):
                vals = list(struct.unpack("<%dH" % count, raw))
            elif typ in (4, 9):
                vals = list(struct.unpack("<%dI" % count, raw))
            elif typ in (5, 10):
                f = "<%dI" if typ == 5 else "<%di"
                w = struct.unpack(f % (2 * count), raw)
                vals = ["%d/%d" % (w[2 * k], w[2 * k + 1]) for k in range(count)]
            elif typ == 2:
                vals = raw
            else:
                vals = list(raw)
            tags[tag] = (typ, vals)
        nxt = at + 2 + 12 * n
        out[name + "_next"] = str(u32(nxt)) if nxt + 4 <= len(data) else "?"
        out[name + "_count"] = str(n)
        return tags

    ifd0 = ifd(u32(4), "ifd0")

    def val(tags, tag, name):
        if tag not in tags:
            errors.append("%s lacks 0x%x" % (name, tag))
            return None
        return tags[tag][1]

    def text(v):
        return v.rstrip(b"\x00").decode("ascii", "replace") if v is not None else ""

    out["make"] = text(val(ifd0, 0x10F, "ifd0")).rstrip()
    out["model"] = text(val(ifd0, 0x110, "ifd0")).rstrip()
    out["dng_version"] = ".".join(str(x) for x in (val(ifd0, 0xC612, "ifd0") or []))
    out["ifd0_subfile"] = str((val(ifd0, 0xFE, "ifd0") or ["?"])[0])
    pw, ph = (val(ifd0, 0x100, "ifd0") or [0])[0], (val(ifd0, 0x101, "ifd0") or [0])[0]
    out["preview"] = "%dx%d" % (pw, ph)
    po, pl = (val(ifd0, 0x111, "ifd0") or [0])[0], (val(ifd0, 0x117, "ifd0") or [0])[0]
    if po + pl > len(data) or data[po:po + 2] != b"\xff\xd8":
        errors.append("the preview strip is no JPEG inside the file")
    exif = val(ifd0, 0x8769, "ifd0")
    if exif:
        e = ifd(exif[0], "exif")
        out["exif_version"] = bytes(val(e, 0x9000, "exif") or b"").decode("ascii", "replace")
    sub = val(ifd0, 0x14A, "ifd0")
    if not sub:
        print("errors=" + "; ".join(errors + ["no raw sub-IFD"]))
        return 1
    raw = ifd(sub[0], "raw")
    w, h = (val(raw, 0x100, "raw") or [0])[0], (val(raw, 0x101, "raw") or [0])[0]
    out["raw_subfile"] = str((val(raw, 0xFE, "raw") or ["?"])[0])
    out["raw_size"] = "%dx%d" % (w, h)
    out["bits"] = ",".join(str(x) for x in (val(raw, 0x102, "raw") or []))
    out["compression"] = str((val(raw, 0x103, "raw") or ["?"])[0])
    out["photometric"] = str((val(raw, 0x106, "raw") or ["?"])[0])
    out["cfa_dim"] = ",".join(str(x) for x in (val(raw, 0x828D, "raw") or []))
    out["cfa"] = ",".join(str(x) for x in (val(raw, 0x828E, "raw") or []))
    out["white"] = ",".join(str(x) for x in (val(raw, 0xC61D, "raw") or []))
    offs, counts = val(raw, 0x111, "raw") or [], val(raw, 0x117, "raw") or []
    rows = (val(raw, 0x116, "raw") or [h])[0]
    out["strips"] = str(len(offs))
    plane = bytearray()
    for o, c in zip(offs, counts):
        if o + c > len(data):
            errors.append("a raw strip outside the file")
            break
        plane += data[o:o + c]
    if len(plane) != w * h * 2:
        errors.append("raw strips hold %d bytes, not %d" % (len(plane), w * h * 2))
    if rows < h and len(offs) != (h + rows - 1) // rows:
        errors.append("strip count does not match RowsPerStrip")
    if len(sys.argv) > 2:
        open(sys.argv[2], "wb").write(plane)
    out["errors"] = "; ".join(errors)
    for k in sorted(out):
        print("%s=%s" % (k, out[k]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
