#!/usr/bin/python3
"""The two OSD layouts and the OSD palette, from one table, as C++ source.

Layout 0 is the LCD's (320 x 240, font 16), layout 1 the TV and HDMI
outputs' (720 x 480, font 24). Usage: gui_layouts.py OUT.inc"""
import sys

LAYOUTS = ((320, 240, 16), (720, 480, 24))
LAST_ID = 0x210
TEXT, BITMAP, SHAPE = 0x2, 0x4, 0x8
RECT = 1  # shape kind: rectangle with outline
ROM = 4
WHITE_ON_BLACK = 0x100F  # outline black (0x10: colour 0 is transparent), body white

# Objects with a kind and box of their own:
# id -> (kind, layer, value, box in layout 0, box in layout 1[, sub-kind, colour pair, flags]).
# The stamp lines (28-36) and the logo (37) are drawn into G-blending areas
# at their natural size; their boxes only bound the text.
SPECIAL = {
    28: (TEXT, 6, 38, (0, 200, 320, 20), (0, 440, 720, 40)),
    29: (TEXT, 6, 39, (0, 200, 320, 20), (0, 440, 720, 40)),
    30: (TEXT, 6, 40, (0, 200, 160, 20), (0, 440, 360, 40)),
    31: (TEXT, 6, 41, (160, 200, 160, 20), (360, 440, 360, 40)),
    32: (TEXT, 6, 43, (0, 180, 320, 20), (0, 400, 720, 40)),
    33: (TEXT, 6, 45, (0, 160, 320, 20), (0, 360, 720, 40)),
    34: (TEXT, 6, 44, (0, 140, 320, 20), (0, 320, 720, 40)),
    35: (TEXT, 6, 42, (0, 120, 320, 20), (0, 280, 720, 40)),
    36: (TEXT, 6, 46, (0, 100, 320, 20), (0, 240, 720, 40)),
    37: (BITMAP, 6, 37, (0, 0, 128, 64), (0, 0, 128, 64)),
    # The zoom and volume bar: a filled rectangle the applications move,
    # resize and recolour; here at its full height (LCD: x 295, top 72,
    # bottom 178, 6 wide; TV: x 582, top 144, bottom 356, 12 wide).
    290: (SHAPE, 2, 0, (295, 72, 6, 106), (582, 144, 12, 212), RECT, 0x0F0F, 0),
}

# The focus marker: five nested frames (outline only, colour mode 2) that
# the focus animation moves onto a menu row; on the LCD x 32, top 63 + the
# frame's inset.
for k, inset in enumerate((2, 4, 6, 9, 11)):
    SPECIAL[408 + k] = (SHAPE, 3, 0x00010001, (32, 63 + inset, 256 - 2 * inset, 39 - 2 * inset),
                        (72, 2 * (63 + inset), 576 - 4 * inset, 78 - 4 * inset), RECT, 0x0BFF, 0x20)

# The date-and-time panel's labels (strings 631-638) in label order 473-480:
# year, separator, month, separator, day, hour, separator, minute. The panel
# places them itself; these are its positions on each layout.
DATE_X = ((137, 89, 101, 125, 65, 191, 215, 227), (262, 174, 196, 240, 130, 382, 426, 448))
DATE_CHARS = (4, 1, 2, 1, 2, 2, 1, 2)
for k in range(8):
    SPECIAL[473 + k] = (TEXT, 2, 631 + k, (DATE_X[0][k], 110, 12 * DATE_CHARS[k], 20),
                        (DATE_X[1][k], 220, 22 * DATE_CHARS[k], 40), 0, WHITE_ON_BLACK, 0)


def grid_box(i, w, h):
    """Every other object on a grid of cells inside the layout."""
    cw, ch = w // 8, h // 12
    n = i % 96
    return (n % 8) * cw, (n // 8) * ch, cw, ch


def palette():
    std = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128), (0, 128, 128),
           (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255), (255, 0, 255),
           (0, 255, 255), (255, 255, 255)]
    steps = (0, 95, 135, 175, 215, 255)
    cube = [(steps[r], steps[g], steps[b]) for r in range(6) for g in range(6) for b in range(6)]
    greys = [(8 + 10 * i,) * 3 for i in range(24)]
    rgb = std + cube + greys
    assert len(rgb) == 256
    blend = [15] * 256
    blend[0] = 0  # the OSD's clear colour: the picture shows through
    blend[0xFF] = 0  # the transparent colour
    return rgb, blend


def main():
    out = []
    out.append("// Made by tools/gui_layouts.py: do not edit.")
    for n, (w, h, font) in enumerate(LAYOUTS):
        recs = ["  {0x%04x, 0x%04x, %d, 0, 0, %d, %d, 0, 0}," % (ROM, ord("?"), font, w, h)]
        for i in range(1, LAST_ID + 1):
            if i in SPECIAL:
                kind, layer, value, b0, b1 = SPECIAL[i][:5]
                sub, colour, flags = SPECIAL[i][5:] if len(SPECIAL[i]) > 5 else (
                    ROM if kind == BITMAP else 0, 0xED07, 0)
                x, y, bw, bh = b0 if n == 0 else b1
                assert x + bw <= w and y + bh <= h, i  # shapes must stay inside their layout
            else:
                kind, layer, value, sub, colour, flags = TEXT, 1, i % 768, 0, WHITE_ON_BLACK, 0
                x, y, bw, bh = grid_box(i, w, h)
            recs.append("  {0x%04x, 0x%04x, %d, %d, %d, %d, %d, 0x%x, 0},  // %d" %
                        ((kind << 12) | (layer << 8) | sub, colour, value, x, y, bw, bh, flags, i))
        out.append("gui_object_t gui_layout%d_objects[] = {" % n)
        out += recs
        out.append("};")
    rgb, blend = palette()
    out.append("const std::uint8_t gui_palette_rgb[768] = {")
    out += ["  %d, %d, %d," % c for c in rgb]
    out.append("};")
    out.append("const std::uint8_t gui_palette_blend[256] = {")
    out += ["  " + ", ".join(str(b) for b in blend[i:i + 16]) + "," for i in range(0, 256, 16)]
    out.append("};")
    out.append("constexpr int kGuiLayoutObjects = %d;" % (LAST_ID + 1))
    with open(sys.argv[1], "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
