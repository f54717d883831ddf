#!/usr/bin/env python3
"""Walks the frames of MPEG audio layer III files and reports, a line each, from the
headers and side information, what the stream uses:
frames, free (free-format frames), modes (e.g. "1:40"), granules, short,
mixed, start_stop (block types 1 and 3), ms and is (frames by mode extension),
crc. Written from the layer III frame layout of ISO/IEC 11172-3 and 13818-3."""
import sys

RATES = {3: (44100, 48000, 32000), 2: (22050, 24000, 16000), 0: (11025, 12000, 8000)}
KBPS = {1: (0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320),
        0: (0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160)}


class Bits:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def get(self, n):
        v = 0
        for _ in range(n):
            byte = self.data[self.pos >> 3] if (self.pos >> 3) < len(self.data) else 0
            v = v << 1 | (byte >> (7 - (self.pos & 7))) & 1
            self.pos += 1
        return v


def header(data, i):
    if i + 4 > len(data) or data[i] != 0xFF or (data[i + 1] & 0xE0) != 0xE0:
        return None
    h = int.from_bytes(data[i:i + 4], 'big')
    version, layer, rate_i, br_i = (h >> 19) & 3, (h >> 17) & 3, (h >> 10) & 3, (h >> 12) & 15
    if version == 1 or layer != 1 or rate_i == 3 or br_i == 15:
        return None
    return dict(version=version, crc=((h >> 16) & 1) == 0, br=br_i, rate=RATES[version][rate_i],
                pad=(h >> 9) & 1, mode=(h >> 6) & 3, ext=(h >> 4) & 3)


def same_kind(a, b):
    return a is not None and all(a[k] == b[k] for k in ('version', 'rate', 'br', 'mode', 'crc'))


def main(path):
    data = open(path, 'rb').read()
    stats = dict(frames=0, free=0, granules=0, short=0, mixed=0, start_stop=0, ms=0, ints=0, crc=0)
    modes = {}
    i = 0
    free_len = None
    while i + 4 <= len(data):
        h = header(data, i)
        if h is None:
            i += 1
            continue
        mpeg1 = h['version'] == 3
        if h['br']:
            length = 144000 * KBPS[1 if mpeg1 else 0][h['br']] // h['rate'] // (1 if mpeg1 else 2) + h['pad']
        else:
            if free_len is None:
                j = i + 4
                # The next header of the same kind (a sync pattern
                # inside the data is unlikely to match all of it).
                while j + 4 <= len(data) and not same_kind(header(data, j), h):
                    j += 1
                free_len = j - i - h['pad']
            length = free_len + h['pad']
            stats['free'] += 1
        nch = 1 if h['mode'] == 3 else 2
        b = Bits(data[i + 4 + (2 if h['crc'] else 0):])
        b.get(9 if mpeg1 else 8)
        b.get((5 if nch == 1 else 3) if mpeg1 else (1 if nch == 1 else 2))
        if mpeg1:
            b.get(4 * nch)
        for _ in range(2 if mpeg1 else 1):
            for _ in range(nch):
                b.get(12 + 9 + 8 + (4 if mpeg1 else 9))
                if b.get(1):
                    bt, mixed = b.get(2), b.get(1)
                    b.get(10 + 9)
                    stats['short'] += bt == 2
                    stats['mixed'] += mixed
                    stats['start_stop'] += bt in (1, 3)
                else:
                    b.get(15 + 7)
                b.get(3 if mpeg1 else 2)
                stats['granules'] += 1
        stats['frames'] += 1
        stats['crc'] += h['crc']
        modes[h['mode']] = modes.get(h['mode'], 0) + 1
        if h['mode'] == 1:
            stats['ms'] += (h['ext'] & 2) != 0
            stats['ints'] += (h['ext'] & 1) != 0
        i += length
    print(' '.join(f'{k}={v}' for k, v in stats.items()) + ' modes=' +
          ','.join(f'{k}:{v}' for k, v in sorted(modes.items())))


if __name__ == '__main__':
    for path in sys.argv[1:]:
        main(path)
