#!/usr/bin/python3
"""Builds the OSD resources of the ROM: fonts.bin, strings.bin, bitmaps.bin.

Glyphs come from Debian's fonts through PIL's FreeType: DejaVu Sans for the
Latin and Cyrillic pages, WenQuanYi Zen Hei for the CJK and Hangul glyphs
that the strings use. Usage: gui_rom.py OUTDIR [--strings TSV]
"""
import argparse
import os
import struct
import sys

from PIL import Image, ImageDraw, ImageFont

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gui_icons  # noqa: E402

HEIGHTS = (12, 16, 20, 24, 27)
LATIN = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
CJK = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"
FIXED_PAGES = ((0x20, 0x7E), (0xA0, 0xFF), (0x400, 0x45F))
# Blocks whose glyphs are put in only when a string uses them.
SPARSE_BLOCKS = ((0x3000, 0x30FF), (0x3400, 0x4DBF), (0x4E00, 0x9FFF), (0xAC00, 0xD7AF), (0xFF00, 0xFFEF))
FONT_NAMES = {12: "size_12", 16: "LCD", 20: "size_20", 24: "TV480p", 27: "size_27"}
MAX_FONTS_BYTES = 2 << 20

TABLES = 10
STRINGS = 768
# Strings without an English text are filled in at run time (file names,
# counters, versions): their "S%03d" placeholder reserves this many UTF-16
# units, terminator included, as the replacement never grows a string.
PLACEHOLDER_UNITS = 32
# Names of the ten languages (strings 2-11), as each table shows them.
LANG_NAMES = [
    None,  # English: from the text file
    ["英语", "简体中文", "繁體中文", "西班牙语", "法语", "德语", "意大利语", "俄语", "韩语", "日语"],
    ["英語", "简体中文", "繁體中文", "西班牙語", "法語", "德語", "義大利語", "俄語", "韓語", "日語"],
    ["Inglés", "Chino simplificado", "Chino tradicional", "Español", "Francés", "Alemán", "Italiano", "Ruso",
     "Coreano", "Japonés"],
    ["Anglais", "Chinois simplifié", "Chinois traditionnel", "Espagnol", "Français", "Allemand", "Italien",
     "Russe", "Coréen", "Japonais"],
    ["Englisch", "Vereinfachtes Chinesisch", "Traditionelles Chinesisch", "Spanisch", "Französisch", "Deutsch",
     "Italienisch", "Russisch", "Koreanisch", "Japanisch"],
    ["Inglese", "Cinese semplificato", "Cinese tradizionale", "Spagnolo", "Francese", "Tedesco", "Italiano",
     "Russo", "Coreano", "Giapponese"],
    ["Английский", "Упрощённый китайский", "Традиционный китайский", "Испанский", "Французский", "Немецкий",
     "Итальянский", "Русский", "Корейский", "Японский"],
    ["영어", "중국어 간체", "중국어 번체", "스페인어", "프랑스어", "독일어", "이탈리아어", "러시아어", "한국어", "일본어"],
    ["英語", "簡体中国語", "繁体中国語", "スペイン語", "フランス語", "ドイツ語", "イタリア語", "ロシア語", "韓国語", "日本語"],
]

BMP_TABLES = 2
BMP_ENTRIES = 452
BMP_TRANSPARENT = 0xFF


def unescape(text):
    return text.encode("latin-1", "backslashreplace").decode("unicode_escape") if "\\" in text else text


def read_strings(path):
    english = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            sid, _, text = line.partition("\t")
            english[int(sid)] = unescape(text)
    return english


def string_tables(english):
    tables = []
    for t in range(TABLES):
        if t == 0:
            table = [english.get(i, "S%03d" % i) for i in range(STRINGS)]
        else:
            table = [None] * STRINGS
            for k, name in enumerate(LANG_NAMES[t]):
                table[2 + k] = name
        tables.append(table)
    return tables


def build_strings(tables, reserved=frozenset()):
    """reserved: ids of table 0 whose string is padded to PLACEHOLDER_UNITS."""
    header = struct.pack("<HHHHH", 0x3456, 0x0100, 32, TABLES, STRINGS) + bytes(22)
    blobs = []
    for t, table in enumerate(tables):
        offsets, data = [], bytearray()
        for i, text in enumerate(table):
            if text is None:
                offsets.append(0)  # not translated: table 0's string
                continue
            if t != 0 and len(data) == 0:
                data += b"\0\0"  # offset 0 is reserved for "not translated"
            offsets.append(len(data))
            units = len(text.encode("utf-16-le")) // 2 + 1
            pad = PLACEHOLDER_UNITS - units if t == 0 and i in reserved and units < PLACEHOLDER_UNITS else 0
            data += text.encode("utf-16-le") + b"\0\0" * (1 + pad)
        blobs.append((struct.pack("<%dI" % STRINGS, *offsets), bytes(data)))
    pos = 32 + 8 * TABLES
    sizes, offs = [], []
    for offsets, data in blobs:
        sizes.append(len(data))
        offs.append(pos)
        pos += len(offsets) + len(data)
    out = bytearray(header)
    out += struct.pack("<%dI" % TABLES, *sizes)
    out += struct.pack("<%dI" % TABLES, *offs)
    for offsets, data in blobs:
        out += offsets + data
    return bytes(out)


def font_for(code, height, cache):
    path = CJK if code >= 0x3000 else LATIN
    key = (path, height)
    if key not in cache:
        # Leave a row above and below for the outline ring.
        size = height - 2
        while size > 4:
            font = ImageFont.truetype(path, size)
            asc, desc = font.getmetrics()
            if asc + desc <= height - 2:
                break
            size -= 1
        cache[key] = font
    return cache[key]


def glyph(code, height, cache):
    """2-bit rows of one glyph: 1 body (coverage of at least half), 2 its 8-neighbour ring."""
    font = font_for(code, height, cache)
    ch = chr(code)
    advance = int(round(font.getlength(ch)))
    if advance <= 0 and code != 0x20:
        return None
    width = max(advance, 1) + 2
    img = Image.new("L", (width, height), 0)
    ImageDraw.Draw(img).text((1, 1), ch, font=font, fill=255)
    px = img.load()
    body = [[px[x, y] >= 128 for x in range(width)] for y in range(height)]
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            if body[y][x]:
                row.append(1)
                continue
            ring = any(body[yy][xx] for yy in range(max(0, y - 1), min(height, y + 2))
                       for xx in range(max(0, x - 1), min(width, x + 2)))
            row.append(2 if ring else 0)
        rows.append(row)
    return rows


def build_page(first, last, height, wanted, cache):
    columns, glyphs, x = [], [], 0
    for code in range(first, last + 1):
        columns.append(x)
        g = glyph(code, height, cache) if (wanted is None or code in wanted) else None
        if g is not None:
            glyphs.append((x, g))
            x += len(g[0])
    columns.append(x)
    stride = (x + 3) // 4
    rows = [bytearray(stride) for _ in range(height)]
    for gx, g in glyphs:
        for y, row in enumerate(g):
            for i, v in enumerate(row):
                p = gx + i
                rows[y][p // 4] |= v << (6 - 2 * (p % 4))
    data = struct.pack("<%dH" % len(columns), *columns) + b"".join(bytes(r) for r in rows)
    return stride, data


def page_ranges(used):
    ranges = [(a, b, None) for a, b in FIXED_PAGES]
    for lo, hi in SPARSE_BLOCKS:
        codes = sorted(c for c in used if lo <= c <= hi)
        if codes:
            ranges.append((codes[0], codes[-1], set(codes)))
    return ranges


def build_fonts(tables):
    used = {ord(c) for table in tables for text in table if text for c in text}
    ranges = page_ranges(used)
    cache = {}
    descriptors, records, datas = [], [], []
    for height in HEIGHTS:
        first_page = len(records)
        for first, last, wanted in ranges:
            stride, data = build_page(first, last, height, wanted, cache)
            records.append([0x02, 0, 0, height, stride, first, last, 0, 0, 0, len(data)])
            datas.append(data)
        name = FONT_NAMES[height].encode("ascii").ljust(24, b"\0")
        descriptors.append(struct.pack("<5H24sH12x", height, first_page, len(records) - 1, ranges[0][0],
                                       ranges[-1][1], name, 0))
    pages = len(records)
    header = struct.pack("<HHHH120sHHH12x", 0x1234, 0x0100, 146, 24, b"fonts".ljust(120, b"\0"), pages, 48,
                         len(HEIGHTS))
    pos = 146 + 48 * len(HEIGHTS) + 24 * pages
    out_records = bytearray()
    for rec, data in zip(records, datas):
        rec[8] = pos
        pos += len(data)
        out_records += struct.pack("<BBBBHHHHIII", *rec)
    out = header + b"".join(descriptors) + bytes(out_records) + b"".join(datas)
    if len(out) > MAX_FONTS_BYTES:
        sys.exit("fonts.bin is %d bytes, over %d" % (len(out), MAX_FONTS_BYTES))
    return out


def rle_row(row):
    """Runs of one row: repeats of 2 or more as repeated runs, the rest as literals."""
    out, i, n = bytearray(), 0, len(row)
    while i < n:
        j = i
        while j + 1 < n and row[j + 1] == row[i] and j - i < 127:
            j += 1
        if j > i:
            out += bytes([j - i, row[i]])
            i = j + 1
            continue
        k = i
        while k + 1 < n and k - i < 127 and row[k + 1] != row[k]:
            k += 1
        if k + 1 < n and k > i and row[k + 1] == row[k]:
            k -= 1  # leave the start of the next repeat to it
        out += bytes([0x80 | (k - i)]) + bytes(row[i:k + 1])
        i = k + 1
    return bytes(out)


def encode_bitmap(img):
    """A bitmap record (header and RLE rows) of an L-mode image of palette indices."""
    width, height = img.size
    px = img.load()
    rows = [bytes(px[x, y] for x in range(width)) for y in range(height)]
    payload = b"".join(rle_row(r) for r in rows)
    head = struct.pack("<BBHHHII", 0x11, 8, width, height, 0, BMP_TRANSPARENT, len(payload))
    return head + payload


def build_bitmaps():
    tables_at = 32
    body_at = tables_at + 16 * BMP_ENTRIES * BMP_TABLES
    entries, body = bytearray(), bytearray()
    for t in range(BMP_TABLES):
        for bid in range(BMP_ENTRIES):
            bm = encode_bitmap(gui_icons.picture(bid, t))
            entries += struct.pack("<IIHHI", body_at + len(body), len(bm), 0, 0, 0)
            body += bm
    head = struct.pack("<HHHHHH", 0x2345, 0x0100, 32, 16, BMP_TABLES, BMP_ENTRIES) + bytes(20)
    return head + bytes(entries) + bytes(body)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("outdir")
    ap.add_argument("--strings", default=os.path.join(os.path.dirname(__file__), "gui_rom", "strings_en.tsv"))
    args = ap.parse_args()
    os.makedirs(args.outdir, exist_ok=True)
    english = read_strings(args.strings)
    tables = string_tables(english)
    reserved = frozenset(i for i in range(STRINGS) if i not in english)
    outputs = {"strings.bin": build_strings(tables, reserved), "fonts.bin": build_fonts(tables), "bitmaps.bin": build_bitmaps()}
    for name, data in outputs.items():
        tmp = os.path.join(args.outdir, name + ".tmp")
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, os.path.join(args.outdir, name))


if __name__ == "__main__":
    main()
