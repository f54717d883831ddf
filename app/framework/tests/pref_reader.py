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
    # The settings the menus change.
    ("video_system", 2, "<B"),
    ("tv_type", 10, "<B"),
    ("video_quality", 20, "<B"),
    ("flicker", 59, "<B"),
    ("scene", 66, "<B"),
    ("white_balance", 67, "<B"),
    ("effect", 68, "<B"),
    ("contrast", 69, "<B"),
    ("sharpness", 70, "<B"),
    ("meter_mode", 71, "<B"),
    ("iso", 72, "<B"),
    ("volume", 76, "<B"),
    ("photo_size", 80, "<I"),
    ("continuous", 84, "<B"),
    ("auto_off_none", 87, "<B"),
    ("gps_osd", 94, "<B"),
    ("rotation", 95, "<B"),
    ("stamp", 100, "<B"),
    ("self_timer", 141, "<B"),
    ("motion_detect", 145, "<B"),
    ("rec_overwrite", 146, "<B"),
    ("split_time", 148, "<B"),
    ("rotation_lock", 149, "<B"),
    ("lcd_off", 150, "<B"),
    ("led_setting_7", 180, "<B"),
    ("car_mode", 181, "<B"),
    ("time_zone", 189, "<B"),
    ("gsensor_level", 204, "<B"),
    ("gsensor_rotate_off", 205, "<B"),
    ("mic_mute_saved", 206, "<B"),
    ("quick_record", 226, "<B"),
    ("rec_led", 228, "<B"),
    ("interval_time_cap", 229, "<B"),
    ("night_keep_scene", 231, "<B"),
    ("capture_scene", 232, "<B"),
    ("storage_select", 444, "<B"),
    ("gps_power", 445, "<B"),
    ("string_logo", 447, "<B"),
    ("car_alert_flags", 450, "<B"),
    ("wdr_on", 451, "<B"),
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
