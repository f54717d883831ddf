"""Reads a NAND image file of the board program (--nand FILE): pages in order
(bank, block, page), each its main then its spare bytes, erased = 0xff. The
board leaves erased stretches as holes of the file; they read as 0xff here,
and only the data of the file is read.

    with NandFile(path) as nand:
        page = nand[at:at + 2112]
"""
import errno
import os


class NandFile:
    def __init__(self, path):
        self.fd = os.open(path, os.O_RDONLY)
        self.size = os.fstat(self.fd).st_size

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __len__(self):
        return self.size

    def _next_data(self, pos):
        """The first offset at or after pos that holds data, None when only a
        hole follows. A file system that cannot tell takes pos as data."""
        try:
            return os.lseek(self.fd, pos, os.SEEK_DATA)
        except OSError as e:
            return None if e.errno == errno.ENXIO else pos

    def read(self, offset, n):
        """n bytes from offset (fewer at the end of the file)."""
        end = min(offset + n, self.size)
        if end <= offset:
            return b""
        out = bytearray(b"\xff" * (end - offset))
        pos = offset
        while pos < end:
            data = self._next_data(pos)
            if data is None or data >= end:
                break
            try:
                hole = min(os.lseek(self.fd, data, os.SEEK_HOLE), end)
            except OSError:
                hole = end
            at = data
            while at < hole:
                chunk = os.pread(self.fd, hole - at, at)
                if not chunk:
                    raise OSError("%d: the file ends early" % at)
                out[at - offset:at - offset + len(chunk)] = chunk
                at += len(chunk)
            pos = hole
        return bytes(out)

    def __getitem__(self, s):
        if not isinstance(s, slice) or s.step not in (None, 1):
            raise TypeError("NandFile takes byte ranges [a:b]")
        start = 0 if s.start is None else s.start
        stop = self.size if s.stop is None else s.stop
        return self.read(start, max(0, stop - start))
