#!/usr/bin/python3
"""The two OSD layouts and the OSD palette, from one table, as C++ source.

Layout 0 is the LCD's (320 x 240, font 16), layout 1 the TV and HDMI
outputs' (720 x 480, font 24). Every object the applications draw has its
kind, layer and box here, given on the LCD; the TV layout is the same screen
scaled by 9/4 across and 2 down. Objects no application draws have no size,
so they are never drawn. Usage: gui_layouts.py OUT.inc

Imported by the layout checks (gui/tests) for OBJECTS, SCREENS and box()."""
import sys

LAYOUTS = ((320, 240, 16), (720, 480, 24))
LAST_ID = 543
TEXT, BITMAP, SHAPE = 0x2, 0x4, 0x8
RECT = 1  # shape kind: rectangle with outline
ROM = 4
WHITE_ON_BLACK = 0x100F  # outline black (0x10: colour 0 is transparent), body white
STATUS_COLOURS = 0xED09
CENTRE, RIGHT = 0x7, 0xA  # text alignment codes (type bits 7-4)
BLANK = 48  # string " "

# id -> dict(kind, layer, value, box (x, y, w, h) on the LCD, and optionally
# sub, colour, flags, align, tv (a box of its own on the TV layout)).
# Layers by what the display modes keep: 0, 3 and 5 always; 1 (power, card),
# 2 (clock and position) and 4 (settings icons) go in the quieter modes; 6
# holds the stamp lines.
OBJECTS = {}


def text(i, layer, string, box, align=0, colour=WHITE_ON_BLACK, tv=None):
    OBJECTS[i] = dict(kind=TEXT, layer=layer, value=string, box=box, align=align, colour=colour, tv=tv)


def bitmap(i, layer, bid, box, tv=None):
    OBJECTS[i] = dict(kind=BITMAP, layer=layer, value=bid, box=box, tv=tv)


def shape(i, layer, width, box, colour, flags=0, tv=None):
    OBJECTS[i] = dict(kind=SHAPE, layer=layer, value=width, box=box, colour=colour, flags=flags, tv=tv)


# The message box: a filled frame (5) with its text (4) in the middle.
shape(5, 3, 0x00010001, (40, 92, 240, 56), 0x0F10)
text(4, 3, 13, (44, 100, 232, 40), CENTRE)  # two lines
# Top row: recording state, times, and the state icons.
bitmap(51, 0, 305, (4, 2, 40, 16))    # recording (also the photo mode icon)
bitmap(52, 0, 354, (4, 2, 40, 16))    # background sound
bitmap(53, 0, 15, (4, 2, 40, 16))     # resolution label
text(19, 0, 18, (48, 1, 82, 18))      # record time
text(22, 0, 20, (48, 1, 82, 18))      # recordable time
bitmap(13, 4, 353, (132, 2, 20, 16))  # loop recording
bitmap(499, 4, 358, (154, 2, 20, 16))  # motion detection standby
bitmap(500, 4, 359, (154, 2, 20, 16))  # motion detection armed
bitmap(12, 4, 357, (176, 2, 20, 16))  # motion seen
bitmap(85, 4, 252, (198, 2, 16, 16))  # microphone muted (recorders)
bitmap(532, 4, 252, (198, 2, 16, 16))  # microphone muted (status service)
bitmap(541, 2, 142, (216, 2, 20, 16))  # GPS signal
bitmap(486, 1, 114, (238, 2, 14, 16))  # card
bitmap(16, 1, 360, (254, 2, 16, 16))  # keys held
bitmap(43, 1, 82, (288, 2, 28, 16))   # battery
# Second row: capture settings and counts.
bitmap(38, 4, 284, (4, 20, 20, 16))   # flash / smile shutter
bitmap(528, 4, 284, (26, 20, 20, 16))  # scene
bitmap(533, 4, 355, (48, 20, 20, 16))  # waiting for the event's end
bitmap(76, 0, 330, (70, 20, 20, 16))  # pause / play speed
bitmap(524, 4, 300, (92, 20, 20, 16))  # one-touch recording
bitmap(523, 4, 315, (114, 20, 20, 16))  # beep
bitmap(44, 4, 284, (136, 20, 20, 16))  # flash (photo capturer)
text(23, 4, 180, (252, 19, 64, 18), RIGHT)  # photos left
text(14, 4, 624, (4, 38, 72, 18))     # exposure bias
text(15, 4, 226, (4, 56, 118, 18))    # white balance
bitmap(42, 4, 361, (4, 75, 20, 16))   # self-timer
text(41, 0, 21, (26, 74, 30, 18))     # self-timer count
text(78, 4, 52, (240, 38, 50, 18), RIGHT)  # zoom ratio
# The warning pictures (fatigue, night) above the message box.
bitmap(543, 5, 362, (124, 38, 96, 52))
bitmap(427, 5, 440, (144, 100, 32, 32))  # busy
# Lines under the message box.
text(498, 4, 215, (60, 150, 200, 18), CENTRE)  # scene name
text(80, 5, 487, (60, 168, 200, 18), CENTRE)   # low battery
text(79, 5, BLANK, (0, 186, 320, 18), CENTRE, STATUS_COLOURS)  # status line
text(501, 5, 472, (0, 186, 320, 18), CENTRE)  # system file notices, in the status line's place
text(539, 4, 724, (0, 130, 160, 18))  # G-sensor reading (below the box when shown alone)
# Position, speed, date and time at the bottom.
text(529, 2, 726, (2, 204, 112, 18))
text(530, 2, 727, (114, 204, 120, 18))
text(531, 2, 728, (234, 204, 84, 18), RIGHT)
text(26, 2, 36, (2, 222, 112, 18))    # date
text(27, 2, 37, (224, 222, 94, 18), RIGHT)  # clock
# The zoom bar and its frame: the bar is moved and resized by the zoom keys
# (LCD: x 295, base line 172, up to 100 tall and 6 more; TV: x 370, base 344).
shape(287, 2, 0x00010001, (293, 70, 10, 110), 0x0FFF, 0x20, tv=(368, 142, 16, 216))
shape(290, 2, 0, (295, 72, 6, 106), 0x0F0F, tv=(370, 144, 12, 212))
# The progress bar: a frame whose size gives the track (431) and its fill.
shape(431, 5, 0x00010001, (40, 170, 240, 12), 0x0FFF, 0x20)
shape(432, 5, 0, (40, 170, 6, 12), 0x0F0F)
# The focus marker: five nested frames (outline only, colour mode 2) that
# the focus animation moves onto a menu row; on the LCD x 32, top 63 + the
# frame's inset.
for k, inset in enumerate((2, 4, 6, 9, 11)):
    shape(408 + k, 3, 0x00010001, (32, 63 + inset, 256 - 2 * inset, 39 - 2 * inset), 0x0BFF, 0x20,
          tv=(72, 2 * (63 + inset), 576 - 4 * inset, 78 - 4 * inset))
# The date-and-time panel's labels (strings 631-638) in label order 473-480:
# year, separator, month, separator, day, hour, separator, minute. The panel
# places them itself; these are its positions on each layout, a character
# cell apart (12 on the LCD, 22 on the TV): each label's box ends where the
# next one starts, so a highlighted field never paints over its neighbour.
DATE_X = ((137, 89, 101, 125, 65, 191, 215, 227), (262, 174, 196, 240, 130, 382, 426, 448))
DATE_CHARS = (4, 1, 2, 1, 2, 2, 1, 2)
for k in range(8):
    text(473 + k, 2, 631 + k, (DATE_X[0][k], 110, 12 * DATE_CHARS[k], 20), 0, WHITE_ON_BLACK,
         tv=(DATE_X[1][k], 220, 22 * DATE_CHARS[k], 40))
# Other screens. The popup: a large title or a title over three buttons.
text(363, 5, BLANK, (20, 60, 280, 40), CENTRE)
text(364, 5, BLANK, (20, 80, 280, 36), CENTRE)
for k in range(3):
    text(365 + k, 5, BLANK, (20 + 94 * k, 150, 90, 18), CENTRE)
text(368, 5, BLANK, (20, 172, 280, 18), CENTRE)
# The password keyboard: title, entry field, keys and the key cursor.
text(537, 5, 678, (10, 8, 300, 18))
text(536, 5, BLANK, (10, 30, 300, 18))
bitmap(534, 4, 0xf2, (10, 76, 300, 120), tv=(20, 152, 600, 240))
shape(535, 5, 0x00010001, (10, 76, 30, 30), 0x0BFF, 0x20, tv=(20, 152, 60, 60))
# The five-row file list: names (111-116) and times (117-122), and the
# scroll mark that the list moves along its rows.
for k in range(6):
    text(111 + k, 3, BLANK, (24, 24 + 34 * k, 190, 18))
    text(117 + k, 3, BLANK, (218, 24 + 34 * k, 96, 18), RIGHT)
bitmap(18, 3, 351, (4, 24, 20, 16))
# The video input/output pages: two tabs with their labels and frames, six
# row bars with their texts.
for k in range(2):
    shape(160 + k, 3, 0, (8 + 152 * k, 4, 150, 24), 0x0707)
    text(164 + k, 4, BLANK, (12 + 152 * k, 7, 142, 18), CENTRE)
    shape(168 + k, 3, 0x00010001, (8 + 152 * k, 4, 150, 24), 0x0FFF, 0x20)
for k in range(6):
    shape(170 + k, 3, 0, (8, 34 + 32 * k, 304, 24), 0x0808)
    text(176 + k, 4, BLANK, (14, 37 + 32 * k, 292, 18))
# The thumbnail page: six frames (93-98, outline only: the page colours
# them 7, 0x49 or 0xff over a transparent body) and their protect icons
# (123-128, a padlock), which the page places per TV output mode (the six-frame rows
# here, on the LCD the same grid scaled) with each icon 20 right and 40
# down of its frame.
THUMB_TV = ((28, 85), (223, 85), (418, 85), (28, 258), (223, 258), (418, 258))
for k, (tx, ty) in enumerate(THUMB_TV):
    shape(93 + k, 3, 0x00010001, (tx * 4 // 9, ty // 2, 78, 68), 0x07FF, 0x20, tv=(tx, ty, 176, 136))
    bitmap(123 + k, 4, 360, ((tx + 20) * 4 // 9, (ty + 40) // 2, 16, 16), tv=(tx + 20, ty + 40, 36, 32))
# The browser's list tabs (88 up) on the top row, the list label (107) and
# the selected file's number (108) on the bottom row, and the edit selection
# marks (99-104) at each frame's top right.
for k in range(3):
    bitmap(88 + k, 4, 0x17e, (4 + 76 * k, 2, 72, 20))
text(107, 4, 406, (4, 222, 94, 18))
text(108, 4, BLANK, (100, 222, 216, 18), RIGHT)
for k, (tx, ty) in enumerate(THUMB_TV):
    bitmap(99 + k, 4, 360, ((tx + 120) * 4 // 9, (ty + 4) // 2, 16, 16), tv=(tx + 120, ty + 4, 36, 32))
# The bad-pixel calibration notice: a framed title over a picture, whose
# two objects take turns while the count runs.
shape(398, 5, 0x00010001, (60, 66, 200, 72), 0x0F10)
text(394, 5, 645, (64, 72, 192, 18), CENTRE)
bitmap(395, 5, 440, (144, 98, 32, 32))
bitmap(396, 5, 440, (144, 98, 32, 32))
# The factory's calibration menu: a title band (472) with its text (487),
# four row bars (488-491, the highlighted one shown) and their texts
# (492-495).
shape(472, 3, 0, (8, 4, 304, 28), 0x0707)
text(487, 4, BLANK, (12, 9, 296, 18), CENTRE)
for k in range(4):
    shape(488 + k, 3, 0, (8, 40 + 40 * k, 304, 32), 0x0808)
    text(492 + k, 4, BLANK, (14, 47 + 40 * k, 292, 18))
# The photo capturer's focus frame.
bitmap(542, 4, 356, (120, 80, 80, 60))
# The stamp lines (28-36) and the logo (37) are drawn into G-blending areas
# at their natural size; their boxes only bound the text.
for i, string, box, tv in ((28, 38, (0, 200, 320, 20), (0, 440, 720, 40)),
                           (29, 39, (0, 200, 320, 20), (0, 440, 720, 40)),
                           (30, 40, (0, 200, 160, 20), (0, 440, 360, 40)),
                           (31, 41, (160, 200, 160, 20), (360, 440, 360, 40)),
                           (32, 43, (0, 180, 320, 20), (0, 400, 720, 40)),
                           (33, 45, (0, 160, 320, 20), (0, 360, 720, 40)),
                           (34, 44, (0, 140, 320, 20), (0, 320, 720, 40)),
                           (35, 42, (0, 120, 320, 20), (0, 280, 720, 40)),
                           (36, 46, (0, 100, 320, 20), (0, 240, 720, 40))):
    OBJECTS[i] = dict(kind=TEXT, layer=6, value=string, box=box, align=0, colour=0xED07, tv=tv)
bitmap(37, 6, 37, (0, 0, 128, 64), tv=(0, 0, 128, 64))
# The settings menu: its frame (1, also the popups' backdrop), the two tabs,
# the list's frame (0xbd) and the bottom bar (0xbe) with the position text
# (0xbc); five rows of 34, each a cursor bar (0xcb + r, outline only), the
# title (0xd7 + r) over the value (0xdd + r), and a line under it in three
# pieces (0xc5 + r, 0xbf + r, 0xe3 + r); nothing beside the texts, so that
# they read cleanly.
shape(1, 3, 0x00010001, (0, 0, 320, 240), 0x0FFF, 0x20)
bitmap(0xb6, 4, 407, (8, 4, 72, 20))
bitmap(0xb7, 4, 398, (84, 4, 72, 20))
shape(0xbd, 3, 0x00010001, (4, 28, 312, 176), 0x0FFF, 0x20)
shape(0xbe, 3, 0x00010001, (4, 208, 312, 30), 0x0FFF, 0x20)
text(0xbc, 4, 0x33, (200, 213, 110, 18), RIGHT)
MENU_ROW_Y = tuple(32 + 34 * r for r in range(5))
for r, y in enumerate(MENU_ROW_Y):
    shape(0xcb + r, 3, 0x00010001, (8, y, 304, 33), 0x0BFF, 0x20)
    text(0xd7 + r, 4, BLANK, (14, y + 1, 292, 16))
    text(0xdd + r, 4, BLANK, (14, y + 17, 292, 16), RIGHT)
    shape(0xc5 + r, 3, 0, (8, y + 33, 4, 1), 0x0808)
    shape(0xbf + r, 3, 0, (12, y + 33, 296, 1), 0x0808)
    shape(0xe3 + r, 3, 0, (308, y + 33, 4, 1), 0x0808)
# The popups' progress marks (0x171-0x179) between the title and the buttons.
for k in range(9):
    shape(0x171 + k, 5, 0, (56 + 24 * k, 124, 16, 12), 0x0F0F)
# The date page: five rows (year, month, day, hour, minute), each a frame,
# a label, the value and its two arrows.
for r in range(5):
    y = 34 + 36 * r
    shape(0x12d + r, 3, 0x00010001, (40, y, 240, 32), 0x0FFF, 0x20)
    text(0x132 + r, 4, (714, 715, 716, 717, 719)[r], (48, y + 7, 120, 18))
    bitmap(0x137 + r, 4, 412, (262, y + 3, 12, 12))
    bitmap(0x13c + r, 4, 413, (262, y + 17, 12, 12))
    text(0x141 + r, 4, (631, 633, 635, 636, 638)[r], (170, y + 7, 80, 18), RIGHT)
# The value list (application 5) and the value bar (6): icon, title, rows
# or bar and its number.
bitmap(0xe8, 4, 284, (8, 4, 20, 16))
text(0xe9, 4, BLANK, (32, 3, 280, 18))
for r in range(5):
    shape(0xf1 + r, 3, 0x00010001, (8, 30 + 34 * r, 304, 30), 0x0FFF, 0x20)
    text(0xf6 + r, 4, BLANK, (14, 36 + 34 * r, 292, 18))
bitmap(0x10b, 4, 284, (8, 4, 20, 16))
text(0x10c, 4, BLANK, (32, 3, 280, 18))
shape(0x116, 4, 0, (60, 110, 200, 8), 0x0F0F)
text(0x117, 4, BLANK, (60, 124, 200, 18), CENTRE)
# The desktop's menus: a title band (448) with the page's title (449) and
# tab (450), four rows where the focus marker runs (LCD x 32, top 63, 39
# apart), each a bar (451 + k), the item's title (455 + k), the value's
# frame (459 + k) and the value (463 + k); the page list: a frame (467),
# the page's name (468) and its two tabs (469, 470).
shape(448, 3, 0, (8, 4, 304, 28), 0x0707)
text(449, 4, BLANK, (12, 9, 212, 18))
bitmap(450, 4, 408, (236, 8, 72, 20))
for k in range(4):
    y = 63 + 39 * k
    shape(451 + k, 3, 0x00010001, (32, y, 256, 38), 0x0BFF, 0x20)
    text(455 + k, 4, BLANK, (40, y + 2, 240, 16))
    shape(459 + k, 3, 0x00010001, (36, y + 19, 248, 18), 0x0FFF, 0x20)
    text(463 + k, 4, BLANK, (40, y + 20, 240, 16), RIGHT)
shape(467, 3, 0x00010001, (60, 90, 200, 70), 0x0FFF, 0x20)
text(468, 4, BLANK, (64, 134, 192, 18), CENTRE)
bitmap(469, 4, 407, (84, 100, 72, 20))
bitmap(470, 4, 398, (164, 100, 72, 20))
# The video player: its state icon (55) and the file's information (82) on
# the top row, the time played (20) and the clip's length (21) on the bottom
# row, and the opening notice (425) in the middle.
bitmap(55, 0, 294, (4, 2, 16, 16))
text(82, 0, BLANK, (24, 1, 292, 18))
text(20, 0, BLANK, (4, 220, 120, 18))
text(21, 0, BLANK, (196, 220, 120, 18), RIGHT)
text(425, 3, BLANK, (44, 110, 232, 18), CENTRE)
# The calibration manager's result line, under the factory menu's rows.
text(397, 4, BLANK, (8, 204, 304, 18), CENTRE)
# The USB applications' notice while the card is the computer's.
text(388, 3, BLANK, (44, 110, 232, 18), CENTRE)
# The firmware version line of the setup pages.
text(496, 5, 651, (4, 186, 312, 18), CENTRE)

# What one screen shows at once: no two of these may share a pixel (objects
# that take turns in one place are listed in TAKE_TURNS). On the TV layout the
# zoom bar's own geometry (x 370 of 720) puts it across the middle of the
# screen, over the message box and the lines under it, while a zoom key is
# held and for 5 s after: it is left out of the TV's check.
SCREENS = {
    "recorder": (4, 5, 51, 19, 13, 499, 12, 85, 541, 486, 16, 43, 38, 528, 533, 76, 524, 523, 23, 14, 15,
                 42, 41, 78, 543, 79, 498, 80, 529, 530, 531, 26, 27, 290),
    "date and time panel": tuple(range(473, 481)),
    "thumbnail page": tuple(range(93, 99)) + tuple(range(123, 129)) + (88, 89, 90, 107, 108),
    "calibration notice": (398, 394, 395),
    "menu": (0xb6, 0xb7, 0xbc) + tuple(range(0xd7, 0xdc)) + tuple(range(0xdd, 0xe2)) + tuple(range(0xbf, 0xc4)),
    "date page": tuple(range(0x12d, 0x146)),
    "factory menu": (472, 487) + tuple(range(488, 496)) + (397,),
    "video player": (55, 82, 20, 21, 425),
}
OVERLAY_ON_TV = (287, 290)
TAKE_TURNS = ((51, 52, 53), (19, 22), (499, 500), (85, 532), (287, 290), (79, 501), (395, 396))
# Objects drawn inside another on purpose: (outer, inner).
NESTED = ((5, 4), (287, 290), (398, 394), (398, 395), (398, 396)) + tuple((93 + k, 123 + k) for k in range(6))
NESTED += tuple((93 + k, 99 + k) for k in range(6))
NESTED += tuple((0x12d + r, o + r) for r in range(5) for o in (0x132, 0x137, 0x13c, 0x141))
NESTED += ((472, 487),) + tuple((488 + k, 492 + k) for k in range(4))


def box(i, layout):
    """(x, y, w, h) of object i in layout 0 or 1."""
    o = OBJECTS[i]
    x, y, w, h = o["box"]
    if layout == 0:
        return x, y, w, h
    if o.get("tv") is not None:
        return o["tv"]
    return x * 9 // 4, y * 2, w * 9 // 4, h * 2


def type_word(o):
    if o["kind"] == TEXT:
        sub, opts = 0, o.get("align", 0)
    elif o["kind"] == BITMAP:
        sub, opts = ROM, 0
    else:
        sub, opts = RECT, 0
    return (o["kind"] << 12) | (o["layer"] << 8) | (opts << 4) | sub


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


def records(n):
    w, h, font = LAYOUTS[n]
    recs = ["  {0x%04x, 0x%04x, %d, 0, 0, %d, %d, 0, 0}," % (ROM, ord("?"), font, w, h)]
    for i in range(1, LAST_ID + 1):
        o = OBJECTS.get(i)
        if o is None:
            recs.append("  {0x%04x, 0x%04x, %d, 0, 0, 0, 0, 0x0, 0},  // %d" % ((TEXT << 12) | (1 << 8), WHITE_ON_BLACK,
                                                                             BLANK, i))
            continue
        x, y, bw, bh = box(i, n)
        assert x + bw <= w and y + bh <= h, i  # every object stays inside its layout
        colour = o.get("colour", 0xED07 if o["kind"] != BITMAP else 0)
        recs.append("  {0x%04x, 0x%04x, %d, %d, %d, %d, %d, 0x%x, 0},  // %d" %
                    (type_word(o), colour, o["value"], x, y, bw, bh, o.get("flags", 0), i))
    return recs


def main():
    out = ["// Made by tools/gui_layouts.py: do not edit."]
    for n in range(len(LAYOUTS)):
        out.append("gui_object_t gui_layout%d_objects[] = {" % n)
        out += records(n)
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
