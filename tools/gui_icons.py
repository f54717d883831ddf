#!/usr/bin/python3
"""The OSD's icons, drawn here with PIL into 8-bit OSD palette indices.

picture(bid, table) gives bitmap bid of bitmap table 0 (the LCD layout) or 1
(the TV layout, the same picture 9/4 wider and twice as tall). Ids without a
picture are a small fully transparent bitmap: they draw nothing."""
from PIL import Image, ImageDraw, ImageFont

TRANSPARENT = 0xFF
BLACK, MAROON, GREEN, GREY, RED, LIME, YELLOW, BLUE, CYAN, WHITE = 16, 1, 2, 8, 9, 10, 11, 12, 14, 15
ORANGE = 16 + 36 * 5 + 6 * 3  # of the colour cube
BOLD = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"

# The LCD sizes of the pictures.
ICON = (20, 16)
LABEL = (40, 16)
SIZES = {}
PAINT = {}


def picture_of(*ids, size=ICON):
    def reg(fn):
        for i in ids:
            SIZES[i] = size
            PAINT[i] = fn
        return fn
    return reg


def font(px):
    return ImageFont.truetype(BOLD, max(6, px))


def centred_text(d, w, h, s, fill, px=None, dy=0, x0=0):
    """s centred in the w x h area whose left edge is x0, shrunk to fit."""
    f = font(px or int(h * 0.8))
    while f.size > 6 and d.textlength(s, font=f) > w - 2:
        f = font(f.size - 1)
    l, t, r, b = d.textbbox((0, 0), s, font=f)
    d.text((x0 + (w - (r - l)) // 2 - l, (h - (b - t)) // 2 - t + dy), s, font=f, fill=fill)


def label(s, fg=WHITE, bg=BLUE):
    def paint(d, w, h, bid):
        d.rounded_rectangle((0, 0, w - 1, h - 1), radius=max(2, h // 5), fill=bg, outline=WHITE)
        centred_text(d, w, h, s, fg, int(h * 0.7))
    return paint


# Battery by level (82 full, 85 three quarters, 84 half, 89 empty) and the
# external power plug (122).
def battery(bars):
    def paint(d, w, h, bid):
        nub = max(2, w // 10)
        d.rectangle((0, h // 6, w - nub - 1, h - 1 - h // 6), outline=WHITE, fill=BLACK, width=max(1, h // 12))
        d.rectangle((w - nub, h // 3, w - 1, h - 1 - h // 3), fill=WHITE)
        inner_w = w - nub - 4
        for k in range(bars):
            x0 = 2 + k * inner_w // 4
            d.rectangle((x0 + 1, h // 6 + 2, x0 + inner_w // 4 - 1, h - 3 - h // 6), fill=LIME if bars > 1 else RED)
        if bars == 0:
            d.rectangle((3, h // 6 + 2, 3 + max(1, inner_w // 8), h - 3 - h // 6), fill=RED)
    return paint


for bid, bars in ((82, 4), (85, 3), (84, 2), (89, 0)):
    picture_of(bid, size=(28, 16))(battery(bars))


@picture_of(122, 360, size=(16, 16))
def plug_or_hold(d, w, h, bid):
    if bid == 122:  # a lightning bolt: external power
        pts = [(w * 0.6, 0), (w * 0.15, h * 0.55), (w * 0.45, h * 0.55), (w * 0.35, h - 1), (w * 0.85, h * 0.4),
               (w * 0.55, h * 0.4), (w * 0.75, 0)]
        d.polygon(pts, fill=YELLOW, outline=BLACK)
    else:  # a padlock: the keys are held
        d.rectangle((w // 6, h // 2, w - 1 - w // 6, h - 1), fill=YELLOW, outline=BLACK)
        d.arc((w // 4, h // 10, w - 1 - w // 4, h * 3 // 4), 180, 360, fill=YELLOW, width=max(2, w // 8))


# The video player's state: a play triangle.
@picture_of(294, size=(16, 16))
def play(d, w, h, bid):
    d.polygon([(w // 5, 1), (w - 2, h // 2), (w // 5, h - 2)], fill=WHITE, outline=BLACK)


# The card: 114 a card, 311 a write-protected card, 113 no card.
@picture_of(113, 114, 311, size=(14, 16))
def card(d, w, h, bid):
    cut = w // 3
    d.polygon([(0, 0), (w - 1 - cut, 0), (w - 1, cut), (w - 1, h - 1), (0, h - 1)], fill=BLUE, outline=WHITE)
    for k in range(3):
        x = 2 + k * (w - 4 - cut) // 3
        d.rectangle((x, 2, x + max(1, w // 10), h // 4), fill=YELLOW)
    if bid == 311:
        d.rectangle((w // 4, h // 2, w - 1 - w // 4, h - 3), fill=RED)
    if bid == 113:
        d.line((1, 1, w - 2, h - 2), fill=RED, width=max(1, w // 7))
        d.line((w - 2, 1, 1, h - 2), fill=RED, width=max(1, w // 7))


# Resolution and frame-rate labels.
for bid, s in ((36, "QVGA"), (66, "VGA"), (68, "480P"), (69, "576P"), (2, "720P"), (3, "WXGA"), (4, "960P"),
               (1, "SXGA"), (15, "1080P"), (16, "3M"), (25, "5M"), (26, "5M"), (56, "12M"), (59, "16M")):
    picture_of(bid, size=LABEL)(label(s))
for bid, s in ((7, "15"), (22, "24"), (28, "25P"), (27, "25I"), (34, "30P"), (33, "30I"), (62, "50P"), (61, "50I"),
               (65, "60P"), (64, "60I"), (0, "120"), (12, "180"), (21, "240"), (31, "300")):
    picture_of(bid, size=(24, 16))(label(s, WHITE, GREEN))


# The browser's list tabs: idle (grey), page (blue) and focus (green), one
# triple per list.
for tabs, s in (((0x180, 0x182, 0x181), "LIST"), ((0x193, 0x194, 0x195), "SOUND"), ((0x187, 0x189, 0x188), "PHOTO"),
                ((0x17e, 0x183, 0x17f), "MOVIE"), ((0x184, 0x186, 0x185), "AUDIO"), ((0x17b, 0x17d, 0x17c), "ALL")):
    for bid, bg in zip(tabs, (GREY, BLUE, GREEN)):
        picture_of(bid, size=(72, 20))(label(s, WHITE, bg))


# Recording (305, 431) and the photo modes (418 ready, 0x70 capturing).
@picture_of(305, 320, 323, 431, 418, 0x70, size=LABEL)
def recording(d, w, h, bid):
    r = h // 2 - 2
    colour = {320: GREY, 418: LIME, 0x70: LIME}.get(bid, RED)
    d.ellipse((1, h // 2 - r, 1 + 2 * r, h // 2 + r), fill=colour, outline=BLACK)
    centred_text(d, w - 2 * r - 2, h, {320: "SND", 418: "CAP", 0x70: "CAP"}.get(bid, "REC"), WHITE, int(h * 0.7), x0=2 * r + 2)


@picture_of(354)
def note(d, w, h, bid):  # background sound
    d.ellipse((1, h * 3 // 5, w // 2, h - 1), fill=CYAN)
    d.rectangle((w // 2 - 2, 1, w // 2, h * 4 // 5), fill=CYAN)
    d.line((w // 2, 1, w - 2, h // 4), fill=CYAN, width=2)


@picture_of(353)
def loop(d, w, h, bid):  # loop recording: a circle of arrows
    d.arc((2, 1, w - 3, h - 2), 30, 330, fill=WHITE, width=max(2, h // 8))
    d.polygon([(w - 3, h // 2 - h // 4), (w - 1, h // 2 + 1), (w - 7, h // 2)], fill=WHITE)


@picture_of(357, 358, 359)
def motion(d, w, h, bid):  # motion detection: seen (357), standby (358), armed (359)
    colour = {357: RED, 358: YELLOW, 359: LIME}[bid]
    d.rounded_rectangle((0, 0, w - 1, h - 1), radius=3, outline=colour, width=1)
    centred_text(d, w, h, "MD", colour, int(h * 0.7))


@picture_of(252, size=(16, 16))
def mic_muted(d, w, h, bid):
    d.rounded_rectangle((w * 3 // 8, 1, w * 5 // 8, h * 5 // 8), radius=w // 8, fill=WHITE)
    d.arc((w // 4, h // 4, w * 3 // 4, h * 3 // 4), 0, 180, fill=WHITE, width=1)
    d.line((w // 2, h * 3 // 4, w // 2, h - 1), fill=WHITE)
    d.line((1, 1, w - 2, h - 2), fill=RED, width=max(2, w // 8))


# GPS signal: the blinker's two phases (139, 140) and no receiver (142).
@picture_of(139, 140, 142)
def gps(d, w, h, bid):
    colour = {139: LIME, 140: GREY, 142: RED}[bid]
    d.ellipse((0, h // 3, w // 2, h - 1), fill=colour)
    d.line((w // 4, h * 2 // 3, w // 2, h // 3), fill=colour, width=2)
    if bid != 142:
        for k in range(2):
            r = 4 + 4 * k
            d.arc((w // 2 - r, h // 3 - r, w // 2 + r, h // 3 + r), 270, 360, fill=colour, width=1)
    else:
        d.line((w // 2, 1, w - 1, h // 2), fill=RED, width=2)
        d.line((w - 1, 1, w // 2, h // 2), fill=RED, width=2)


# Warning pictures: fatigue (362) and night (115), a sign and a word.
@picture_of(362, 115, size=(96, 52))
def warning(d, w, h, bid):
    d.rounded_rectangle((0, 0, w - 1, h - 1), radius=h // 8, fill=BLACK, outline=YELLOW, width=2)
    t = h * 5 // 8
    d.polygon([(w // 2, 4), (w // 2 - t // 2 - 4, t), (w // 2 + t // 2 + 4, t)], fill=YELLOW)
    centred_text(d, w, t + 6, "!", BLACK, t // 2, dy=4)
    f = font(h // 5)
    s = "TAKE A REST" if bid == 362 else "NIGHT"
    tw = d.textlength(s, font=f)
    d.text(((w - tw) // 2, t + 2), s, font=f, fill=WHITE)


# Flash: on (317, 0x86), auto (318, 0x87; 318 also the smile shutter off),
# smile on (319), off (0x88).
@picture_of(317, 318, 319, 0x86, 0x87, 0x88)
def flash(d, w, h, bid):
    pts = [(w * 0.55, 0), (w * 0.1, h * 0.55), (w * 0.4, h * 0.55), (w * 0.3, h - 1), (w * 0.8, h * 0.4),
           (w * 0.5, h * 0.4), (w * 0.7, 0)]
    d.polygon(pts, fill=YELLOW if bid != 319 else LIME)
    if bid == 0x88:
        d.line((1, h - 2, w - 2, 1), fill=RED, width=2)
    if bid in (318, 0x87):
        f = font(h // 2)
        d.text((w * 0.62, h * 0.45), "A", font=f, fill=WHITE)


@picture_of(355)
def hourglass(d, w, h, bid):  # waiting for the event's end
    d.polygon([(w // 4, 1), (w * 3 // 4, 1), (w // 2, h // 2)], fill=ORANGE)
    d.polygon([(w // 2, h // 2), (w // 4, h - 2), (w * 3 // 4, h - 2)], fill=ORANGE)


@picture_of(361)
def self_timer(d, w, h, bid):
    d.ellipse((2, 1, w - 3, h - 2), outline=WHITE, width=2)
    d.line((w // 2, h // 2, w // 2, 4), fill=WHITE)
    d.line((w // 2, h // 2, w - 6, h // 2), fill=WHITE)


# Play states: pause (330), slide show (331), forward (351), backward (352).
@picture_of(330, 331, 351, 352)
def play_state(d, w, h, bid):
    if bid == 330:
        d.rectangle((w // 4, 2, w // 4 + w // 6, h - 3), fill=WHITE)
        d.rectangle((w * 3 // 4 - w // 6, 2, w * 3 // 4, h - 3), fill=WHITE)
    elif bid == 352:
        d.polygon([(w - 4, 2), (w - 4, h - 3), (3, h // 2)], fill=WHITE)
    else:
        d.polygon([(4, 2), (4, h - 3), (w - 3, h // 2)], fill=WHITE if bid == 351 else LIME)


# Play speeds (object 76): a triangle per direction, a bar before it when
# slow, and the factor beside it from 2 on.
SPEED_BITMAPS = {}
for _k, _row in enumerate(((331, 331, 332, 332), (325, 340, 346, 334), (327, 342, 348, 336), (329, 344, 350, 338),
                           (324, 339, 345, 333), (326, 341, 347, 335), (328, 343, 349, 337))):
    for _col, _bid in enumerate(_row):
        SPEED_BITMAPS.setdefault(_bid, (1 << _k, _col >= 2, _col % 2 == 1))


@picture_of(*sorted(set(SPEED_BITMAPS) - {331}))
def play_speed(d, w, h, bid):
    factor, back, slow = SPEED_BITMAPS[bid]
    x0 = 0
    if slow:
        d.rectangle((0, 3, 1, h - 4), fill=WHITE)
        x0 = 3
    tw = (w - x0) * 2 // 5 if factor > 1 else w - x0 - 4
    pts = [(x0 + tw, 3), (x0 + tw, h - 4), (x0, h // 2)] if back else [(x0, 3), (x0, h - 4), (x0 + tw, h // 2)]
    d.polygon(pts, fill=WHITE)
    if factor > 1:
        centred_text(d, w - x0 - tw - 1, h, "%d" % factor, WHITE, h * 5 // 8, x0=x0 + tw + 1)


@picture_of(300, 301)
def one_touch(d, w, h, bid):  # one-touch recording off (300) and on (301)
    d.ellipse((2, 1, w - 3, h - 2), outline=WHITE, width=1, fill=RED if bid == 301 else GREY)


@picture_of(315, 316)
def beep(d, w, h, bid):  # beeps on (315) and off (316)
    d.polygon([(2, h // 3), (w // 3, h // 3), (w // 2, 2), (w // 2, h - 3), (w // 3, h * 2 // 3), (2, h * 2 // 3)],
              fill=WHITE)
    if bid == 315:
        d.arc((w // 3, 3, w - 2, h - 4), 300, 60, fill=WHITE, width=1)
    else:
        d.line((w // 2 + 2, 3, w - 2, h - 4), fill=RED, width=2)


# Scenes: the icon of each kept scene value.
for bid, s in ((0xb6, "N+"), (0xb7, "LND"), (0xb8, "NGT"), (0xb9, "PRT"), (0xba, "N2"), (0xbb, "SNW"),
               (0xbc, "SPT"), (0xbd, "SKN"), (0xbe, "SUN"), (0xbf, "N3"), (0xc0, "SPL")):
    picture_of(bid)(label(s, WHITE, 16 + 36 * 1 + 6 * 1 + 3))


# The busy animation: twelve frames of a turning wheel.
@picture_of(*range(440, 452), size=(32, 32))
def busy(d, w, h, bid):
    import math
    k = bid - 440
    for s in range(12):
        a = 2 * math.pi * s / 12
        cx, cy = w / 2, h / 2
        x0, y0 = cx + math.cos(a) * w * 0.2, cy - math.sin(a) * h * 0.2
        x1, y1 = cx + math.cos(a) * w * 0.45, cy - math.sin(a) * h * 0.45
        d.line((x0, y0, x1, y1), fill=WHITE if s == (12 - k) % 12 else GREY, width=max(2, w // 12))


# The password keyboard: capitals (0xf2) and small letters (0xf3).
@picture_of(0xf2, 0xf3, size=(300, 120))
def keyboard(d, w, h, bid):
    rows = ("1234567890", "ABCDEFGHIJ", "KLMNOPQRST", "UVWXYZ.-_@")
    f = font(h // 6)
    for r, row in enumerate(rows):
        for c, ch in enumerate(row):
            x, y = c * w // 10, r * h // 4
            d.rectangle((x, y, x + w // 10 - 2, y + h // 4 - 2), outline=WHITE, fill=BLACK)
            d.text((x + w // 40, y + h // 40), ch if bid == 0xf2 else ch.lower(), font=f, fill=WHITE)


@picture_of(356, size=(80, 60))
def focus_frame(d, w, h, bid):  # four corners
    k = min(w, h) // 4
    for x0, y0, dx, dy in ((0, 0, 1, 1), (w - 1, 0, -1, 1), (0, h - 1, 1, -1), (w - 1, h - 1, -1, -1)):
        d.line((x0, y0, x0 + dx * k, y0), fill=LIME, width=2)
        d.line((x0, y0, x0, y0 + dy * k), fill=LIME, width=2)


# The logo of the stamp (object 37), the same size on both layouts.
@picture_of(37, size=(128, 64))
def logo(d, w, h, bid):
    d.rounded_rectangle((0, 0, w - 1, h - 1), radius=10, fill=BLUE, outline=WHITE, width=2)
    centred_text(d, w, h, "LUMORA", WHITE, h // 3)


# The menu's tabs: the media page (407, selected 408) and the setup page
# (398, selected 399).
@picture_of(398, 399, 407, 408, size=(72, 20))
def menu_tab(d, w, h, bid):
    selected = bid in (399, 408)
    d.rounded_rectangle((0, 0, w - 1, h - 1), radius=max(2, h // 4), fill=BLUE if selected else GREY,
                        outline=WHITE if selected else BLACK)
    centred_text(d, w, h, "MEDIA" if bid in (407, 408) else "SETUP", WHITE if selected else BLACK, int(h * 0.7))


# The date page's arrows: up (412) and down (413).
@picture_of(412, 413, size=(12, 12))
def arrow(d, w, h, bid):
    if bid == 412:
        d.polygon([(1, h - 2), (w - 2, h - 2), (w // 2, 1)], fill=WHITE)
    else:
        d.polygon([(1, 1), (w - 2, 1), (w // 2, h - 2)], fill=WHITE)


# Pictures whose TV size is not the LCD's scaled.
TV_SIZES = {37: (128, 64), 0xf2: (600, 240), 0xf3: (600, 240)}


def size_of(bid, table):
    w, h = SIZES.get(bid, (4, 4))
    if table == 0:
        return w, h
    return TV_SIZES.get(bid, (w * 9 // 4, h * 2))


def picture(bid, table):
    w, h = size_of(bid, table)
    img = Image.new("L", (w, h), TRANSPARENT)
    if bid in PAINT:
        d = ImageDraw.Draw(img)
        d.fontmode = "1"  # pixels are palette indices: no blending
        PAINT[bid](d, w, h, bid)
    return img
