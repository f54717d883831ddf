#!/usr/bin/env python3
"""Builds preference records (512 bytes) for the restore tests.

Written from the record's layout table: every field with its default,
little-endian and unaligned, the label's UTF-16 characters high byte first,
reserved bytes 0. Independent of the firmware's own default image.

usage:
  pref_writer.py record OUT [SIZE] [EDIT ...]
      the default record (built-in version 0x0203) with the edits, cut to
      SIZE bytes (default 512). EDIT is NAME=VALUE for a numeric field
      (decimal or 0x..), NAME=TEXT for a text field or the label, or
      @OFFSET=HEX for raw bytes.
  pref_writer.py restored STORED VERSION OUT
      the record a restore must give after loading the 512-byte STORED record
      on a build of VERSION: the defaults with VERSION, plus the kept fields of
      STORED.
"""
import struct
import sys

NUMBERS = {  # name: (offset, struct format, default)
    "version": (0, "<H", 0x0203), "video_system": (2, "<B", 0), "dsc_type": (3, "<B", 0),
    "language": (4, "<B", 7), "mode": (5, "<B", 0), "boot_clear_flag2": (6, "<B", 0),
    "fs_option": (9, "<B", 0), "tv_type": (10, "<B", 0), "sound_rec_with_preview": (11, "<B", 0),
    "mres": (12, "<I", 2), "pre_record": (16, "<B", 0), "time_lapse": (17, "<B", 0),
    "dual_stream": (18, "<B", 0), "rc_manual": (19, "<B", 0), "video_quality": (20, "<B", 0),
    "rc_mode": (21, "<B", 1), "rc_bitrate_100k": (22, "<H", 150), "gop_mode": (29, "<B", 1),
    "max_file_size_class": (54, "<B", 0), "img_mode_opt": (55, "<B", 0), "flicker": (59, "<B", 2),
    "scene": (66, "<B", 0), "white_balance": (67, "<B", 0), "effect": (68, "<B", 0),
    "contrast": (69, "<B", 0), "sharpness": (70, "<B", 0), "meter_mode": (71, "<B", 2),
    "iso": (72, "<B", 0), "bracketing": (73, "<B", 0), "eis_mode": (75, "<B", 0), "volume": (76, "<B", 2),
    "file_system": (77, "<B", 0), "usb_mode": (78, "<B", 0), "photo_quality": (79, "<B", 0),
    "photo_size": (80, "<I", 3), "continuous": (84, "<B", 0), "auto_off": (85, "<H", 12),
    "auto_off_none": (87, "<B", 0), "dc_power": (88, "<H", 1), "battery_level": (90, "<H", 0),
    "flash_light": (93, "<B", 0), "gps_osd": (94, "<B", 11), "rotation": (95, "<B", 0),
    "lcd_brightness": (96, "<B", 61), "lcd_level_2": (97, "<B", 32), "lcd_level_3": (98, "<B", 125),
    "dmf_cfg_flag": (99, "<B", 1), "stamp": (100, "<B", 3), "digital_zoom": (101, "<B", 0),
    "ae_bias": (102, "<h", 6), "dmf_video_last_index": (104, "<I", 0), "dmf_photo_last_index": (108, "<I", 0),
    "dmf_sound_last_index": (112, "<I", 0), "default_reset": (116, "<I", 0), "sound_rec_format": (120, "<B", 0),
    "sound_rec_rate": (121, "<B", 0), "movie_aac": (122, "<B", 0), "mode_by_menu": (123, "<B", 0), "photo_remaining": (124, "<I", 0),
    "photo_by_space": (128, "<I", 0), "photo_size_k": (132, "<H", 0), "usb_all_folders": (134, "<B", 0),
    "mres_alt": (136, "<I", 2), "beep": (140, "<B", 1), "self_timer": (141, "<B", 0),
    "audio_out_level": (143, "<B", 7), "mic_volume": (144, "<B", 7), "motion_detect": (145, "<B", 0),
    "rec_overwrite": (146, "<B", 1), "led_setting_5": (147, "<B", 1), "split_time": (148, "<B", 5),
    "rotation_lock": (149, "<B", 1), "lcd_off": (150, "<B", 0), "skip_power_key": (152, "<B", 1),
    "rec_trigger_mode": (162, "<B", 15), "led_setting_7": (180, "<B", 1), "car_mode": (181, "<B", 0),
    "gsensor_rec": (184, "<B", 0), "kept_word": (185, "<I", 0x77887788), "time_zone": (189, "<B", 4),
    "night_auto_scene": (190, "<B", 1), "night_ae_level": (191, "<B", 16), "playback_key_enable": (192, "<B", 1),
    "calibration_flag": (193, "<B", 0), "alt_mode_table": (197, "<B", 0), "auto_record": (198, "<B", 0),
    "protect_mark_g": (199, "<B", 1), "img_option_a": (200, "<B", 0), "img_option_b": (201, "<B", 0),
    "av_in_auto_rec": (202, "<B", 0), "gsensor_level": (204, "<B", 0), "gsensor_rotate_off": (205, "<B", 0),
    "mic_mute_saved": (206, "<B", 0), "split_select": (207, "<B", 0), "no_reset_timer_by_button": (209, "<B", 0),
    "auto_off_warning": (210, "<B", 0), "locked_files_limit": (212, "<B", 30), "wait_time": (213, "<B", 60),
    "force_rec_off_action": (214, "<B", 1), "card_password": (215, "<B", 0),
    "player_copy": (224, "<B", 0), "force_rec_ticks": (225, "<B", 30),
    "quick_record": (226, "<B", 0), "osd_auto_hide": (227, "<B", 30), "rec_led": (228, "<B", 0),
    "interval_time_cap": (229, "<B", 0), "osd_auto_hide_off": (230, "<B", 0), "night_keep_scene": (231, "<B", 0),
    "capture_scene": (232, "<B", 0), "dmf_internal_last_index": (440, "<I", 0), "storage_select": (444, "<B", 1),
    "gps_power": (445, "<B", 1), "gps_signal_osd": (446, "<B", 1), "string_logo": (447, "<B", 2),
    "stamp_speed_off_limit": (448, "<B", 120), "dummy_logo_disable": (449, "<B", 1),
    "car_alert_flags": (450, "<B", 2), "wdr_on": (451, "<B", 1),
    "byte_7": (7, "<B", 1), "byte_92": (92, "<B", 1), "byte_183": (183, "<B", 255),
}
LISTS = {  # name: (offset, bytes)
    "rc_params": (24, [50, 50, 50, 96, 50]),
    "gop_values": (30, [4, 32, 128]),
    "loop_filter_tuning": (33, [0, 0, 2]),
    "mctf_tuning": (36, [64, 110, 170, 210, 6, 6, 8, 8, 50, 50, 45, 40, 8, 32, 39, 46, 54, 0]),
}
TEXTS = {  # name: (offset, size, default)
    "user_id": (153, 8, " "), "id_text": (163, 16, "PN0000002"), "device_password": (216, 8, "90817263"),
    "text_264": (264, 16, ""), "text_280": (280, 16, ""), "text_296": (296, 16, ""), "text_344": (344, 96, ""),
}
LABEL = (312, 16, "LUMORA")  # the label text is this firmware's own choice

# Kept by a restore when the first character is non-zero, in this order.
KEPT_IF_SET = [(153, 8), (216, 8), (163, 16), (264, 16), (280, 16), (296, 16), (344, 128)]


def put_text(rec, off, size, text):
    data = text.encode("latin-1")[:size]
    rec[off:off + size] = data + b"\0" * (size - len(data))


def put_label(rec, text):
    off, n, _ = LABEL
    chars = [ord(c) for c in text][:n] + [0] * (n - min(len(text), n))
    struct.pack_into(">%dH" % n, rec, off, *chars)


def default_record():
    rec = bytearray(512)
    for off, fmt, val in NUMBERS.values():
        struct.pack_into(fmt, rec, off, val)
    for off, vals in LISTS.values():
        rec[off:off + len(vals)] = bytes(vals)
    for off, size, text in TEXTS.values():
        put_text(rec, off, size, text)
    put_label(rec, LABEL[2])
    return rec


def edit(rec, item):
    name, value = item.split("=", 1)
    if name.startswith("@"):
        data = bytes.fromhex(value)
        off = int(name[1:], 0)
        rec[off:off + len(data)] = data
    elif name in NUMBERS:
        off, fmt, _ = NUMBERS[name]
        struct.pack_into(fmt, rec, off, int(value, 0))
    elif name in TEXTS:
        off, size, _ = TEXTS[name]
        put_text(rec, off, size, value)
    elif name == "label":
        put_label(rec, value)
    else:
        sys.exit("unknown field " + name)


def restored(stored, version):
    rec = default_record()
    struct.pack_into("<H", rec, 0, version)
    for off, size in KEPT_IF_SET:
        if stored[off] != 0:
            rec[off:off + size] = stored[off:off + size]
    if struct.unpack_from(">H", stored, 312)[0] != 0:
        rec[312:344] = stored[312:344]
    rec[185:189] = stored[185:189]
    rec[449] = stored[449]
    return rec


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "record":
        rec = default_record()
        size = 512
        rest = sys.argv[3:]
        if rest and "=" not in rest[0]:
            size = int(rest[0])
            rest = rest[1:]
        for item in rest:
            edit(rec, item)
        open(sys.argv[2], "wb").write(bytes(rec[:size]))
        return 0
    if len(sys.argv) == 5 and sys.argv[1] == "restored":
        stored = open(sys.argv[2], "rb").read()
        if len(stored) != 512:
            sys.exit("stored record is not 512 bytes")
        out = restored(stored, int(sys.argv[3], 0))
        open(sys.argv[4], "wb").write(bytes(out))
        return 0
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main())
