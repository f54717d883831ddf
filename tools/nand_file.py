"""Reads a NAND image file of the board program (--nand FILE): pages in order
(bank, block, page), each its main then its spare bytes, erased = 0xff. The
board leaves erased stretches as holes of the file; they read as 0xff here,
and only the data of the file is read.

    with NandFile(path) as nand:
        page = nand[at:at + 2112]

As a command it copies an image cell for cell:

    python3 -S tools/nand_file.py copy FROM TO

The data of FROM is written to TO as it is, zeros too (programmed cells),
and its holes stay holes (erased cells); where TO's file system keeps no
holes they are written as 0xff. Copy tools that turn runs of zeros into
holes (cp) would make programmed zeros read as erased.
"""
import errno
import os
import sys

PIECE = 1 << 20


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

    def extents(self, offset, end):
        """The (start, stop) stretches of data between offset and end; the
        rest is holes."""
        pos = offset
        while pos < end:
            data = self._next_data(pos)
            if data is None or data >= end:
                return
            try:
                hole = min(os.lseek(self.fd, data, os.SEEK_HOLE), end)
            except OSError:
                hole = end
            yield data, hole
            pos = hole

    def pieces(self, start, stop):
        """The file's bytes from start to stop, in pieces of at most PIECE."""
        at = start
        while at < stop:
            chunk = os.pread(self.fd, min(stop - at, PIECE), at)
            if not chunk:
                raise OSError("%d: the file ends early" % at)
            yield at, chunk
            at += len(chunk)

    def read(self, offset, n):
        """n bytes from offset (fewer at the end of the file)."""
        end = min(offset + n, self.size)
        if end <= offset:
            return b""
        out = bytearray(b"\xff" * (end - offset))
        for data, hole in self.extents(offset, end):
            for at, chunk in self.pieces(data, hole):
                out[at - offset:at - offset + len(chunk)] = chunk
        return bytes(out)

    def __getitem__(self, s):
        if not isinstance(s, slice) or s.step not in (None, 1):
            raise TypeError("NandFile takes byte ranges [a:b]")
        start = 0 if s.start is None else s.start
        stop = self.size if s.stop is None else s.stop
        return self.read(start, max(0, stop - start))


def _write_all(fd, data, at):
    view = memoryview(data)
    while view:
        n = os.pwrite(fd, view, at)
        view = view[n:]
        at += n


def copy(src, dst):
    """Copies the NAND image src to dst cell for cell (see above)."""
    with NandFile(src) as nand:
        fd = os.open(dst, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            os.ftruncate(fd, nand.size)
            # A file system that keeps no holes reads the stretch just
            # made as zeros: the erased cells are written out there.
            try:
                keeps_holes = nand.size == 0 or os.lseek(fd, 0, os.SEEK_HOLE) < nand.size
            except OSError:
                keeps_holes = False
            pos = 0
            for data, hole in nand.extents(0, nand.size):
                if not keeps_holes:
                    _write_erased(fd, pos, data)
                for at, chunk in nand.pieces(data, hole):
                    _write_all(fd, chunk, at)
                pos = hole
            if not keeps_holes:
                _write_erased(fd, pos, nand.size)
        finally:
            os.close(fd)


def _write_erased(fd, start, stop):
    erased = b"\xff" * PIECE
    for at in range(start, stop, PIECE):
        _write_all(fd, erased[:min(PIECE, stop - at)], at)


def main(argv):
    if len(argv) != 4 or argv[1] != "copy":
        print("usage: nand_file.py copy FROM TO", file=sys.stderr)
        return 2
    try:
        copy(argv[2], argv[3])
    except OSError as e:
        print("nand_file.py: cannot copy %s to %s: %s" % (argv[2], argv[3], e.strerror or e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
