#!/usr/bin/env python3
"""Reads a --handover file: r0, r1, r2 as little-endian words, then 8 KB of
DRAM from r2 holding the tag list. Prints one line per item:
  regs R0 R1 R2
  CORE flags pagesize rootdev | MEM size start | INITRD2 start size
  CMDLINE size "text" | NONE offset   (offset of NONE from the list's start)
Exits 1 on a malformed list."""
import struct
import sys

NAMES = {0x54410001: "CORE", 0x54410002: "MEM", 0x54420005: "INITRD2", 0x54410009: "CMDLINE"}


def main(path):
    data = open(path, "rb").read()
    if len(data) != 12 + 8192:
        print("bad length %d" % len(data))
        return 1
    r0, r1, r2 = struct.unpack_from("<3I", data, 0)
    print("regs 0x%x 0x%x 0x%x" % (r0, r1, r2))
    tags = data[12:]
    off = 0
    while True:
        if off + 8 > len(tags):
            print("list runs past the area")
            return 1
        size, tag = struct.unpack_from("<2I", tags, off)
        if size == 0 and tag == 0:
            print("NONE %d" % off)
            return 0
        name = NAMES.get(tag)
        if name is None or size < 2:
            print("unknown tag 0x%x size %d" % (tag, size))
            return 1
        body = tags[off + 8:off + size * 4]
        if name == "CMDLINE":
            text = body[:size - 3]
            if any(b == 0 for b in text) or any(b != 0 for b in body[size - 3:]):
                print("CMDLINE text and zero gap disagree with size %d" % size)
                return 1
            print('CMDLINE %d "%s"' % (size, text.decode("latin-1")))
        else:
            words = struct.unpack_from("<%dI" % (size - 2), tags, off + 8)
            print(name + " " + " ".join("0x%x" % w for w in words))
        off += size * 4


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
