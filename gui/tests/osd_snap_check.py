#!/usr/bin/python3
"""Checks an OSD snap of the camera (`vout snap FILE osd`) object by object.

Usage: osd_snap_check.py TREE ROMDIR SNAP.png LAYOUT EXPECT.json
EXPECT: {"shown": [{"id": N, "texts": [..]} | {"id": N, "bitmap": B} | {"id": N}],
         "maybe": [N, ...]}
The layout's boxes come from tools/gui_layouts.py, scaled to the snap's size.
- Each shown object's box holds OSD pixels; with "texts" or "bitmap" (1:1
  outputs only) the box's pixels are those the oracle renderer of the
  resource files draws for one of the texts, or for the bitmap, in the
  object's colours (the palette through the display's YCbCr and back,
  within a tolerance).
- Outside the boxes of the shown and "maybe" objects the snap is black:
  nothing else is drawn (no placeholder text, no stray object).
Prints each fault; exit status 1 when there is one."""
import json
import os
import subprocess
import sys
import tempfile

from PIL import Image

TREE, ROMDIR, SNAP, LAYOUT, EXPECT = sys.argv[1:6]
sys.path.insert(0, os.path.join(TREE, "tools"))
import gui_layouts as L  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TOLERANCE = 40


def oracle(obj, value, strings, two_colour):
    """The 8-bit plane (w x h, 0xff where nothing is drawn) of one object alone."""
    o = L.OBJECTS[obj]
    x, y, w, h = L.box(obj, LAYOUT)
    lw, lh, fh = L.LAYOUTS[LAYOUT]
    scene = {"width": w, "height": h, "fill": 0xFF, "height_font": fh, "probe": ord("?"), "table": 0,
             "transparent": 0xFF, "two_colour": two_colour, "strings": strings,
             "objects": [{"kind": "text" if o["kind"] == L.TEXT else "bitmap", "x": 0, "y": 0, "w": w, "h": h,
                          "color": o.get("colour", 0xED07), "value": value, "align": o.get("align", 0)}], "layout": LAYOUT}
    with tempfile.TemporaryDirectory() as d:
        sp, op = os.path.join(d, "scene.json"), os.path.join(d, "plane.bin")
        json.dump(scene, open(sp, "w"))
        subprocess.run([sys.executable, os.path.join(HERE, "osd_oracle.py"), ROMDIR, sp, op], check=True)
        return open(op, "rb").read()


def main():
    global LAYOUT
    LAYOUT = int(LAYOUT)
    exp = json.load(open(EXPECT))
    img = Image.open(SNAP).convert("RGB")
    W, H = img.size
    px = img.load()
    lw, lh, _ = L.LAYOUTS[LAYOUT]
    sx, sy = W / lw, H / lh
    rgb, _ = L.palette()
    faults = []

    def out_box(obj, grow=0):
        x, y, w, h = L.box(obj, LAYOUT)
        return (max(0, int(x * sx) - grow), max(0, int(y * sy) - grow), min(W, int((x + w) * sx + 0.999) + grow),
                min(H, int((y + h) * sy + 0.999) + grow))

    def lit(p):
        return max(p) > 24

    for e in exp["shown"]:
        obj = e["id"]
        x0, y0, x1, y1 = out_box(obj)
        if not any(lit(px[x, y]) for y in range(y0, y1) for x in range(x0, x1)):
            faults.append("object %d: nothing drawn in its box %s" % (obj, (x0, y0, x1, y1)))
            continue
        if (sx, sy) != (1.0, 1.0) or ("texts" not in e and "bitmap" not in e):
            continue
        candidates = []
        if "texts" in e:
            sid = L.OBJECTS[obj]["value"] if "string" not in e else e["string"]
            candidates = [(sid, {str(sid): t}) for t in e["texts"]]
        else:
            candidates = [(e["bitmap"], {})]
        best = None
        for value, strings in candidates:
            for two in (0, 1):
                plane = oracle(obj, value, strings, two)
                bad = 0
                for yy in range(y1 - y0):
                    for xx in range(x1 - x0):
                        i = plane[yy * (x1 - x0) + xx]
                        want = (0, 0, 0) if i == 0xFF else rgb[i]
                        got = px[x0 + xx, y0 + yy]
                        if any(abs(a - b) > TOLERANCE for a, b in zip(want, got)):
                            bad += 1
                best = bad if best is None else min(best, bad)
        if best:
            faults.append("object %d: %d pixels differ from the oracle's %s" %
                          (obj, best, e.get("texts", e.get("bitmap"))))
    boxes = [out_box(e["id"], 2) for e in exp["shown"]] + [out_box(i, 2) for i in exp.get("maybe", [])]
    stray = []
    for y in range(H):
        for x in range(W):
            if lit(px[x, y]) and not any(a <= x < c and b <= y < d for a, b, c, d in boxes):
                stray.append((x, y))
    if stray:
        xs, ys = [p[0] for p in stray], [p[1] for p in stray]
        faults.append("%d OSD pixels outside the expected objects, within (%d,%d)-(%d,%d)" %
                      (len(stray), min(xs), min(ys), max(xs), max(ys)))
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
