#!/usr/bin/env python3
"""Splits an ADTS AAC, AC-3 or MPEG audio file into its frames, from the
headers of ISO/IEC 13818-7, ATSC A/52 and ISO/IEC 11172-3 / 13818-3.

  es_frames.py split KIND FILE   -> "first=N frames=N end=N rate=N channels=N"
      first: offset of the first frame header (behind ID3v2 tags); end: the
      offset where the chain of frames stops (the file's length when whole).
  es_frames.py adif FILE OUT RATE_INDEX BITRATE TYPE COPYRIGHT
      writes OUT: an ADIF header (one program config element) and FILE's
      raw AAC bytes behind it (the bytes after each ADTS header).
"""
import sys

AAC_RATES = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000]
AC3_KBPS = [32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640]
MPA_KBPS = {
    (1, 1): [0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448],
    (1, 2): [0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384],
    (1, 3): [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320],
    (2, 1): [0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256],
    (2, 2): [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160],
}
MPA_RATES = {1: [44100, 48000, 32000], 2: [22050, 24000, 16000], 25: [11025, 12000, 8000]}


def adts_frames(b):
    at, n, rate, ch = 0, 0, 0, 0
    while at + 7 <= len(b) and b[at] == 0xFF and b[at + 1] & 0xF6 == 0xF0:
        length = (b[at + 3] & 3) << 11 | b[at + 4] << 3 | b[at + 5] >> 5
        if n == 0:
            rate = AAC_RATES[(b[at + 2] >> 2) & 15]
            ch = (b[at + 2] & 1) << 2 | b[at + 3] >> 6
        if length < 7 or at + length > len(b):
            break
        yield at, length, rate, ch
        at += length
        n += 1


def ac3_frames(b):
    # A byte-swapped stream holds 16-bit words low byte first.
    swapped = len(b) >= 2 and b[0] == 0x77 and b[1] == 0x0B
    if swapped:
        b = bytes(x for i in range(0, len(b) - 1, 2) for x in (b[i + 1], b[i]))
    at = 0
    while at + 8 <= len(b) and b[at] == 0x0B and b[at + 1] == 0x77:
        fscod, code = b[at + 4] >> 6, b[at + 4] & 0x3F
        kbps = AC3_KBPS[code >> 1]
        words = {0: kbps * 2, 1: kbps * 1000 * 1536 // 44100 // 16 + (code & 1), 2: kbps * 3}[fscod]
        acmod = b[at + 6] >> 5
        rate = [48000, 44100, 32000][fscod]
        ch = [2, 1, 2, 3, 3, 4, 4, 5][acmod]
        if at + 2 * words > len(b):
            break
        yield at, 2 * words, rate, ch
        at += 2 * words


def id3_end(b):
    at = 0
    while b[at:at + 3] == b"ID3" and at + 10 <= len(b):
        size = b[at + 6] << 21 | b[at + 7] << 14 | b[at + 8] << 7 | b[at + 9]
        at += 10 + size + (10 if b[at + 5] & 0x10 else 0)
    return at


def mpa_frames(b):
    at = id3_end(b)
    while at + 4 <= len(b) and b[at] == 0xFF and b[at + 1] & 0xE0 == 0xE0:
        h = int.from_bytes(b[at:at + 4], "big")
        version = {3: 1, 2: 2, 0: 25}.get((h >> 19) & 3)
        layer = 4 - ((h >> 17) & 3)
        bri, sfi, pad, mode = (h >> 12) & 15, (h >> 10) & 3, (h >> 9) & 1, (h >> 6) & 3
        if version is None or layer == 4 or bri in (0, 15) or sfi == 3:
            break
        kbps = MPA_KBPS[(1, layer) if version == 1 else (2, 1 if layer == 1 else 2)][bri]
        rate = MPA_RATES[version][sfi]
        if layer == 1:
            length = (12000 * kbps // rate + pad) * 4
        else:
            slots = 144000 if layer == 2 or version == 1 else 72000
            length = slots * kbps // rate + pad
        if at + length > len(b):
            break
        yield at, length, rate, 1 if mode == 3 else 2
        at += length


def split(kind, path):
    b = open(path, "rb").read()
    frames = list({"aac": adts_frames, "ac3": ac3_frames, "mp3": mpa_frames}[kind](b))
    if not frames:
        print("first=-1 frames=0 end=0 rate=0 channels=0")
        return
    first, _, rate, ch = frames[0]
    end = frames[-1][0] + frames[-1][1]
    print(f"first={first} frames={len(frames)} end={end} rate={rate} channels={ch}")


class BitWriter:
    def __init__(self):
        self.bits = []

    def put(self, value, count):
        self.bits += [(value >> (count - 1 - i)) & 1 for i in range(count)]

    def bytes(self):
        bits = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))


def adif(src, out, rate_index, bitrate, bitstream_type, copyright_id):
    """adif_header() and program_config_element() of ISO/IEC 13818-7 for a
    stereo stream: one channel pair in front."""
    w = BitWriter()
    for c in b"ADIF":
        w.put(c, 8)
    w.put(copyright_id, 1)
    if copyright_id:
        w.put(0x4C554D4F5241000000, 72)
    w.put(0, 1)  # original_copy
    w.put(0, 1)  # home
    w.put(bitstream_type, 1)
    w.put(bitrate, 23)
    w.put(0, 4)  # num_program_config_elements - 1
    if bitstream_type == 0:
        w.put(0, 20)  # adif_buffer_fullness
    w.put(0, 4)  # element_instance_tag
    w.put(1, 2)  # object_type: LC
    w.put(rate_index, 4)
    w.put(1, 4)  # num_front_channel_elements
    w.put(0, 4)  # num_side_channel_elements
    w.put(0, 4)  # num_back_channel_elements
    w.put(0, 2)  # num_lfe_channel_elements
    w.put(0, 3)  # num_assoc_data_elements
    w.put(0, 4)  # num_valid_cc_elements
    w.put(0, 1)  # mono_mixdown_present
    w.put(0, 1)  # stereo_mixdown_present
    w.put(0, 1)  # matrix_mixdown_idx_present
    w.put(1, 1)  # front_element_is_cpe
    w.put(0, 4)  # front_element_tag_select
    w.put(0, len(w.bits) % 8 and 8 - len(w.bits) % 8)  # byte_alignment
    w.put(0, 8)  # comment_field_bytes
    b = open(src, "rb").read()
    raw = b"".join(b[at + (7 if b[at + 1] & 1 else 9):at + n] for at, n, _, _ in adts_frames(b))
    open(out, "wb").write(w.bytes() + raw)


if __name__ == "__main__":
    if sys.argv[1] == "split":
        split(sys.argv[2], sys.argv[3])
    else:
        adif(sys.argv[2], sys.argv[3], *map(int, sys.argv[4:8]))
