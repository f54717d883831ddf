#!/usr/bin/env python3
"""Decodes a stored preference record (512 bytes) field by field.

Written from the record's layout: little-endian fields, many at odd offsets,
the label's UTF-16 characters high byte first. Prints one `name=value` line
per field; texts are printed as their bytes up to the first 0.

usage: pref_reader.py RECORD
"""
import struct
import sys

FIELDS = [  # name, offset, struct format
    ("version", 0, "<H"),
    ("language", 4, "<B"),
    ("mres", 12, "<I"),
    ("rc_bitrate_100k", 22, "<H"),
    ("auto_off", 85, "<H"),
    ("dc_power", 88, "<H"),
    ("ae_bias", 102, "<h"),
    ("default_reset", 116, "<I"),
    ("mres_alt", 136, "<I"),
    ("kept_word", 185, "<I"),
    ("locked_files_limit", 212, "<B"),
    ("dmf_internal_last_index", 440, "<I"),
    ("stamp_speed_off_limit", 448, "<B"),
    ("dummy_logo_disable", 449, "<B"),
]
TEXTS = [("user_id", 153, 8), ("id_text", 163, 16), ("device_password", 216, 8),
         ("text_264", 264, 16), ("text_280", 280, 16), ("text_296", 296, 16), ("text_344", 344, 96)]


def text(b):
    return b.split(b"\0", 1)[0].decode("latin-1")


def main():
    rec = open(sys.argv[1], "rb").read()
    print("size=%d" % len(rec))
    if len(rec) != 512:
        return 1
    for name, off, fmt in FIELDS:
        print("%s=%d" % (name, struct.unpack_from(fmt, rec, off)[0]))
    for name, off, n in TEXTS:
        print("%s=%s" % (name, text(rec[off:off + n])))
    chars = struct.unpack_from(">16H", rec, 312)
    label = "".join(chr(c) for c in chars).split("\0", 1)[0]
    print("label=%s" % label)
    print("label_first=0x%04x" % chars[0])
    return 0


if __name__ == "__main__":
    sys.exit(main())
