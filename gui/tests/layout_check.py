#!/usr/bin/python3
"""Checks the generated OSD layouts against what the applications draw.

Usage: layout_check.py TREE ROMDIR. Reads every show, hide, move, resize,
colour, string and bitmap call of the applications' sources whose object is
a number or a named constant of its file, and the strings the firmware
writes at run time, then checks, on both layouts:
- every object an application draws has a size and lies inside its layout;
- an object given a string is a text object, one given a bitmap a bitmap
  object; a text object's own string has a text (no "S" + number
  placeholder) unless the firmware writes it; a bitmap object's pictures
  have a picture and fit its box;
- the longest text each object can show fits its box (its width less 5, one
  font height), in the layout's font;
- no two objects one screen shows overlap;
- no object, colour call or icon uses colour 0, the clear colour.
Prints each fault and exits 1 when there is one."""
import glob
import os
import re
import struct
import sys

TREE, ROMDIR = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(TREE, "tools"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gui_icons  # noqa: E402
import gui_layouts as L  # noqa: E402
from osd_oracle import Fonts, read_table  # noqa: E402

OPS = {"show": "show", "hide": "hide", "set_string": "string", "set_bitmap": "bitmap", "move": "move",
       "resize": "resize", "set_color": "colour"}
NUM = r"(?:0x[0-9a-fA-F]+|\d+)"
CALL = re.compile(r"AMP_gobj_(show|hide|set_string|set_bitmap|move|resize|set_color)\(\s*(?:static_cast<VP_INT>\()?"
                  r"([A-Za-z_0-9]+)\)?\s*(?:,\s*(?:static_cast<VP_INT>\()?([A-Za-z_0-9]+)\)?)?")
CONST = re.compile(r"\b(k\w+)\s*(?:=\s*|\{)(" + NUM + r")\b(?!\s*[+*/-])")
ARRAY = re.compile(r"\b(k\w+)(?:\[\d*\])?\s*=?\s*\{((?:\s*" + NUM + r"\s*,?)+)\}")
FOR = re.compile(r"for \((?:VP_INT|UW|auto) (\w+) : \{([0-9xa-fA-F, ]+)\}\)")
PUT = re.compile(r"(?:put_string|app_osd_put_text|AMP_gobj_update_string\([^,]+,)\(?\s*(?:static_cast<VP_INT>\()?"
                 r"([A-Za-z_0-9]+)")

faults = []


def fault(msg):
    faults.append(msg)


def num(tok, consts):
    if re.fullmatch(NUM, tok):
        return int(tok, 0)
    return consts.get(tok)


def scan():
    uses, strings_set, bitmaps_set, runtime = {}, {}, {}, set()
    files = glob.glob(os.path.join(TREE, "app", "**", "*.cpp"), recursive=True)
    files += glob.glob(os.path.join(TREE, "gui", "widgets", "*.cpp"))
    for f in sorted(files):
        if "/tests/" in f:
            continue
        src = open(f, encoding="utf-8").read()
        consts = {}
        for m in CONST.finditer(src):
            # A name given two values in one file (function-local constants) is not followed.
            v = int(m.group(2), 0)
            consts[m.group(1)] = v if consts.get(m.group(1), v) == v else None
        arrays = {m.group(1): [int(x, 0) for x in m.group(2).split(",") if x.strip()] for m in ARRAY.finditer(src)}
        for m in PUT.finditer(src):
            v = num(m.group(1), consts)
            if v is not None:
                runtime.add(v)
        for line in src.split("\n"):
            loop = FOR.search(line)
            for m in CALL.finditer(line):
                op, a, b = m.group(1), m.group(2), m.group(3)
                if loop and a == loop.group(1):
                    ids = [int(x, 0) for x in loop.group(2).split(",") if x.strip()]
                elif a in arrays:
                    ids = arrays[a]
                else:
                    v = num(a, consts)
                    ids = [] if v is None else [v]
                val = num(b, consts) if b else None
                for i in ids:
                    uses.setdefault(i, set()).add(OPS[op])
                    if op == "set_string" and val is not None:
                        strings_set.setdefault(i, set()).add(val)
                    if op == "set_bitmap" and val is not None:
                        bitmaps_set.setdefault(i, set()).add(val)
    return uses, strings_set, bitmaps_set, runtime


# Texts the firmware writes at run time, at their widest, and the strings
# objects get through tables the scan cannot follow.
WIDEST = {18: "88:88:88", 20: "unknown", 21: "88", 36: "28/08/2088", 37: "28:28:28", 52: "x8.8", 180: "88888",
          726: "N:88.88888\u00b0", 727: "E:188.88888\u00b0", 728: "888.8Km/h", 724: "+8.88:+8.88:+8.88"}
STATUS = (48, 53, 358, 359, 357, 57, 56, 58, 199, 55, 360, 361, 484, 718, 747, 752, 764, 713, 750, 751)
TABLES = {79: STATUS, 4: (13, 14, 15, 17, 567, 738, 732), 498: range(215, 224), 14: range(618, 631),
          15: (226, 227, 228, 229, 230, 231, 232, 235, 239, 240)}


def wrap(s, mx, measure):
    """The lines s breaks into at spaces, commas and hyphens within mx; None when a word is wider."""
    lines, line = [], ""
    for word in re.findall(r"[^ ,-]*[ ,-]?", s):
        if not word:
            continue
        if measure((line + word).rstrip(" ")) <= mx:
            line += word
            continue
        if line:
            lines.append(line)
        if measure(word.rstrip(" ")) > mx:
            return None
        line = word
    return lines + [line] if line else lines


COLOUR_CALL = re.compile(r"AMP_gobj_set_color\(\s*[^,]+,\s*(" + NUM + r")\s*,\s*(" + NUM + r")\s*\)")


def clear_colour_faults():
    """Colour 0 is the OSD's clear colour (the picture shows through): no
    object, colour call or icon pixel may use it for black."""
    for i, o in sorted(L.OBJECTS.items()):
        c = o.get("colour")
        if o["kind"] != L.BITMAP and c is not None and (c >> 8 == 0 or c & 0xFF == 0):
            fault("object %d: colour 0x%04x uses the clear colour 0" % (i, c))
    files = glob.glob(os.path.join(TREE, "app", "**", "*.cpp"), recursive=True)
    files += glob.glob(os.path.join(TREE, "gui", "widgets", "*.cpp"))
    for f in sorted(files):
        if "/tests/" in f:
            continue
        for m in COLOUR_CALL.finditer(open(f, encoding="utf-8").read()):
            a, b = int(m.group(1), 0), int(m.group(2), 0)
            pair = a & 0xFFFF if a > 0xFF else (a << 8 | b)
            if pair >> 8 == 0 or pair & 0xFF == 0:
                fault("%s: %s uses the clear colour 0" % (os.path.relpath(f, TREE), m.group(0)))
    for bid in sorted(gui_icons.PAINT):
        for n in range(len(L.LAYOUTS)):
            if 0 in gui_icons.picture(bid, n).getdata():
                fault("bitmap %d on layout %d has pixels of the clear colour 0" % (bid, n))


def main():
    clear_colour_faults()
    uses, strings_set, bitmaps_set, runtime = scan()
    runtime |= set(WIDEST)
    fonts = Fonts(open(os.path.join(ROMDIR, "fonts.bin"), "rb").read())
    english = read_table(open(os.path.join(ROMDIR, "strings.bin"), "rb").read(), 0)
    placeholder = re.compile(r"S\d{3}$")

    def width(s, fh):
        w = 0
        for c in s:
            hit = fonts.lookup(fh, ord(c))
            if hit is None or fonts.width_in(hit[1], ord(c)) == 0:
                hit = fonts.lookup(fh, ord("?"))
                c = "?"
            w += fonts.width_in(hit[1], ord(c))
        return w

    for i, ops in sorted(uses.items()):
        o = L.OBJECTS.get(i)
        if o is None and ops <= {"hide", "move", "resize"}:
            continue  # never shown here: placed or hidden for a screen that shows it
        if o is None:
            fault("object %d (%s) is drawn by the applications but has no box" % (i, ",".join(sorted(ops))))
            continue
        if "string" in ops and o["kind"] != L.TEXT:
            fault("object %d is given strings but is not a text object" % i)
        if "bitmap" in ops and o["kind"] != L.BITMAP:
            fault("object %d is given bitmaps but is not a bitmap object" % i)

    for i, o in sorted(L.OBJECTS.items()):
        for n, (lw, lh, fh) in enumerate(L.LAYOUTS):
            x, y, w, h = L.box(i, n)
            if w == 0 or h == 0 or x + w > lw or y + h > lh:
                fault("object %d: box %s outside layout %d or empty" % (i, (x, y, w, h), n))
            if o["kind"] == L.TEXT and o["layer"] != 6:
                shown = {o["value"]} | strings_set.get(i, set()) | set(TABLES.get(i, ()))
                for sid in shown:
                    s = WIDEST.get(sid)
                    if s is None:
                        s = english[sid] if sid < len(english) else ""
                        if placeholder.match(s or "") and sid not in runtime:
                            fault("object %d shows placeholder string %d (%s)" % (i, sid, s))
                            continue
                    lines = wrap(s, w - 5, lambda t: width(t, fh))
                    if lines is None or len(lines) * fh > h:
                        fault("object %d: %r does not fit %dx%d on layout %d" % (i, s, w, h, n))
            if o["kind"] == L.BITMAP:
                for bid in {o["value"]} | bitmaps_set.get(i, set()):
                    bw, bh = gui_icons.size_of(bid, n)
                    if bid not in gui_icons.PAINT and bid != 284:
                        fault("object %d: bitmap %d has no picture" % (i, bid))
                    elif bid != 284 and (bw > w or bh > h):
                        fault("object %d: bitmap %d (%dx%d) does not fit %dx%d on layout %d" % (i, bid, bw, bh, w, h, n))

    turns = [set(t) for t in L.TAKE_TURNS]
    for name, ids in L.SCREENS.items():
        for n in range(len(L.LAYOUTS)):
            for a_i, a in enumerate(ids):
                for b in ids[a_i + 1:]:
                    if any(a in t and b in t for t in turns) or (a, b) in L.NESTED or (b, a) in L.NESTED:
                        continue
                    if n == 1 and (a in L.OVERLAY_ON_TV or b in L.OVERLAY_ON_TV):
                        continue
                    ax, ay, aw, ah = L.box(a, n)
                    bx, by, bw, bh = L.box(b, n)
                    if ax < bx + bw and bx < ax + aw and ay < by + bh and by < ay + ah:
                        fault("%s screen, layout %d: objects %d and %d overlap" % (name, n, a, b))
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
