#!/usr/bin/env python3
"""Builds a ROM file system image from a directory (the tests' own builder).

usage: romfs_image.py DIR OUT

Header page: count, magic, 0xff up to 2048; then one 128-byte entry per file
(name[116] NUL-padded, data offset, size, entry magic); file data from the
next 2048-byte boundary, every file on a 2048-byte boundary, gaps and the tail
filled with 0xff.
"""
import os
import struct
import sys

MAGIC = 0x66FC328A
ENTRY_MAGIC = 0x2387AB76
ALIGN = 2048


def files_of(root):
    out = []
    for d, dirs, names in os.walk(root):
        dirs.sort()
        for n in names:
            p = os.path.join(d, n)
            out.append(os.path.relpath(p, root).replace(os.sep, "/"))
    return sorted(out)


def build(root):
    names = files_of(root)
    pad = lambda n: (n + ALIGN - 1) // ALIGN * ALIGN
    head = struct.pack("<II", len(names), MAGIC) + b"\xff" * (ALIGN - 8)
    offset = pad(ALIGN + 128 * len(names))
    entries, blobs = b"", []
    for n in names:
        data = open(os.path.join(root, n), "rb").read()
        raw = n.encode()
        if len(raw) > 115:
            raise SystemExit("name too long: " + n)
        entries += raw.ljust(116, b"\0") + struct.pack("<III", offset, len(data), ENTRY_MAGIC)
        blobs.append(data.ljust(pad(len(data)), b"\xff"))
        offset += pad(len(data))
    body = head + entries
    body = body.ljust(pad(len(body)), b"\xff")
    return body + b"".join(blobs)


if __name__ == "__main__":
    img = build(sys.argv[1])
    open(sys.argv[2], "wb").write(img)
