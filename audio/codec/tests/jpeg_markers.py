#!/usr/bin/env python3
"""JPEG marker reader (ITU-T T.81 B.1): prints what a baseline file holds.

jpeg_markers.py FILE prints one line per item:
  marker XX LEN          every marker segment before the scan, in order
  dqt ID VALUES          each quantisation table (64 values)
  dht CLASS ID COUNTS SYMBOLS   each Huffman table (hex)
  rst N AFTER            each RSTn in the entropy-coded data, after AFTER data bytes
  scan SIZE HEX          the entropy-coded bytes with the RST markers removed
  end XX                 the marker that ends the scan
"""
import sys


def main(path):
    d = open(path, 'rb').read()
    if d[:2] != b'\xff\xd8':
        print('error no SOI')
        return 1
    p = 2
    while True:
        while d[p] == 0xFF and d[p + 1] == 0xFF:
            p += 1
        if d[p] != 0xFF:
            print('error no marker at %d' % p)
            return 1
        m = d[p + 1]
        length = d[p + 2] << 8 | d[p + 3]
        body = d[p + 4:p + 2 + length]
        print('marker %02X %d' % (m, length))
        if m == 0xDB:
            q = 0
            while q < len(body):
                pq, tq = body[q] >> 4, body[q] & 15
                n = 128 if pq else 64
                print('dqt %d %d %s' % (tq, pq, body[q + 1:q + 1 + n].hex()))
                q += 1 + n
        if m == 0xC4:
            q = 0
            while q < len(body):
                counts = body[q + 1:q + 17]
                n = sum(counts)
                print('dht %d %d %s %s' % (body[q] >> 4, body[q] & 15, counts.hex(),
                                           body[q + 17:q + 17 + n].hex()))
                q += 17 + n
        p += 2 + length
        if m == 0xDA:
            break
    data = bytearray()
    while True:
        b = d[p]
        if b == 0xFF:
            nxt = d[p + 1]
            if nxt == 0x00:
                data += b'\xff\x00'
                p += 2
                continue
            if 0xD0 <= nxt <= 0xD7:
                print('rst %d %d' % (nxt - 0xD0, len(data)))
                p += 2
                continue
            print('scan %d %s' % (len(data), data.hex()))
            print('end %02X' % nxt)
            return 0
        data.append(b)
        p += 1


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
