#!/usr/bin/env python3
"""Extracts one object from a dump of an NVD object-store partition.

Written from the store's on-media format: 512-byte sectors; from sector 0 the
meta-data (magic "NVD" + digit of the instance, reserved 0, meta size
108 + 4N, five object records {size, first sector, sector count, CRC-32},
first meta sector, meta sector count, free count, CRC-32 of the meta bytes
with that field 0, then one chain word per sector: 0 free, 0xfffffffe meta,
0xfffffff8 last sector of an object, else the next sector). All words are
little-endian.

usage: nvd_reader.py DUMP INSTANCE OBJECT OUT
Writes the object's bytes to OUT and prints `meta_sectors=`, `free=`,
`size=`, `sectors=` (the chain, comma-separated) lines; exits 1 with a message
on any inconsistency.
"""
import struct
import sys
import zlib

SECTOR = 512


def fail(msg):
    print("error: " + msg)
    sys.exit(1)


def main():
    if len(sys.argv) != 5:
        fail("usage: nvd_reader.py DUMP INSTANCE OBJECT OUT")
    data = open(sys.argv[1], "rb").read()
    instance, obj = int(sys.argv[2]), int(sys.argv[3])
    if len(data) % SECTOR or not data:
        fail("dump is not whole sectors")
    n = len(data) // SECTOR
    meta_size = 108 + 4 * n
    m = -(-meta_size // SECTOR)
    magic, reserved, size_field = struct.unpack_from("<III", data, 0)
    if magic != 0x3044564E + (instance << 24):
        fail("bad magic 0x%08x" % magic)
    if reserved != 0 or size_field != meta_size:
        fail("bad header: reserved %d meta size %d (want %d)" % (reserved, size_field, meta_size))
    first_meta, meta_count, free, crc = struct.unpack_from("<IIII", data, 92)
    if first_meta != 0 or meta_count != m:
        fail("bad meta placement %d/%d" % (first_meta, meta_count))
    meta = bytearray(data[:meta_size])
    meta[104:108] = b"\0\0\0\0"
    if zlib.crc32(bytes(meta)) & 0xFFFFFFFF != crc:
        fail("meta-data CRC-32 mismatch")
    chain = struct.unpack_from("<%dI" % n, data, 108)
    for s in range(m):
        if chain[s] != 0xFFFFFFFE:
            fail("meta sector %d not marked" % s)
    if free != sum(1 for c in chain if c == 0):
        fail("free count %d does not match the chain table" % free)
    if not 0 <= obj <= 4:
        fail("object id out of range")
    osize, ofirst, ocount, ocrc = struct.unpack_from("<IIII", data, 12 + 16 * obj)
    print("meta_sectors=%d" % m)
    print("free=%d" % free)
    print("size=%d" % osize)
    if osize == 0:
        fail("object %d is empty" % obj)
    if ocount != -(-osize // SECTOR):
        fail("sector count %d does not fit size %d" % (ocount, osize))
    sectors, s = [], ofirst
    while True:
        if s >= n or s < m or len(sectors) >= ocount:
            fail("broken chain at sector %d" % s)
        sectors.append(s)
        nxt = chain[s]
        if nxt == 0xFFFFFFF8:
            break
        s = nxt
    if len(sectors) != ocount:
        fail("chain has %d sectors, record says %d" % (len(sectors), ocount))
    body = b"".join(data[x * SECTOR:(x + 1) * SECTOR] for x in sectors)[:osize]
    if zlib.crc32(body) & 0xFFFFFFFF != ocrc:
        fail("object CRC-32 mismatch")
    print("sectors=" + ",".join(str(x) for x in sectors))
    open(sys.argv[4], "wb").write(body)


main()
