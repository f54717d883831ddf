#!/usr/bin/env python3
"""A USB mass-storage host for `camera --usb-host`: enumerates the camera and
runs SCSI commands over bulk-only transport.

usage: msc.py [--plug-at T] [--unplug-after T] [--quit-after T] [--pcap FILE] [--full] [--lun N] CMD...
  dump OUT           READ(10) of the whole LUN into OUT
  dump-used OUT      as dump, but only the sectors the FAT volume uses (its
                     reserved sectors, FATs, root directory and allocated
                     clusters); the rest of OUT reads as zeros
  put LOCAL ::PATH   mcopy LOCAL into the last dump (made first when none),
                     then WRITE(10) of the sectors that changed
  cbw HEX            a raw 31-byte (or other) CBW; prints the CSW or what the pipes did
  inquiry | tur | sense | capacity | maxlun | unit  (tur until ready, 20 tries)
--quit-after T keeps the port (and so the camera's clock) running T after the
unplug before the host ends the run. Every result is one line on standard output; exit status 1 on a failure."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import usblink  # noqa: E402
from usblink import OK, STALL, NODEV, HostError, log, setup  # noqa: E402

CHUNK_BLOCKS = 128  # 64 KiB a READ(10)/WRITE(10)


class Msc:
    def __init__(self, link, full=False, lun=0):
        self.link = link
        self.full = full
        self.lun = lun
        self.tag = 0
        self.dev = None
        self.sense = None

    def connect(self, timeout_us=30_000_000):
        """Waits for the pull-up and enumerates; the camera may drop off the
        bus while it switches its class, so a device that is not mass storage
        or goes away is enumerated again."""
        for _ in range(20):
            if not usblink.wait_connect(self.link, timeout_us):
                raise HostError("no device on the port")
            try:
                self.dev = usblink.enumerate_device(self.link, self.full)
            except HostError as e:
                log("enumeration:", e)
                self.link.wait(100_000)
                continue
            if self.dev.bulk_in and self.dev.bulk_out:
                log("enumerated: %s speed, bulk in %#x/%d out %#x/%d" % (
                    self.dev.speed, self.dev.bulk_in[0], self.dev.bulk_in[1],
                    self.dev.bulk_out[0], self.dev.bulk_out[1]))
                return self.dev
            self.link.wait(100_000)
        raise HostError("no mass-storage interface")

    def clear_halt(self, ep):
        st, _ = self.link.control(self.dev.addr, setup(0x02, 1, 0, ep, 0))
        return st

    def reset_recovery(self):
        self.link.control(self.dev.addr, setup(0x21, 0xFF, 0, 0, 0))
        self.clear_halt(self.dev.bulk_in[0])
        self.clear_halt(self.dev.bulk_out[0])

    def max_lun(self):
        st, data = self.link.control(self.dev.addr, setup(0xA1, 0xFE, 0, 0, 1))
        return data[0] if st == OK and data else (None if st != STALL else 0)

    def cbw(self, cb, length, data_in, lun=None):
        self.tag += 1
        return struct.pack("<4sIIBBB", b"USBC", self.tag, length, 0x80 if data_in else 0,
                           self.lun if lun is None else lun, len(cb)) + cb.ljust(16, b"\0")

    def transport(self, cbw, length, data_in, out=b""):
        """One CBW, its data and its CSW: (csw status, residue, data), or
        (None, what happened, data) when no valid CSW came."""
        ein, pin = self.dev.bulk_in
        eout, pout = self.dev.bulk_out
        st, _ = self.link.bulk_out(self.dev.addr, eout & 15, cbw, pout)
        if st == NODEV:
            raise HostError("device gone")
        if st != OK:
            self.clear_halt(eout)
            return None, "CBW " + st, b""
        data = b""
        if length and data_in:
            st, data = self.link.bulk_in(self.dev.addr, ein & 15, length, pin)
            if st == STALL:
                self.clear_halt(ein)
            elif st != OK:
                return None, "data " + st, data
        elif length:
            st, _ = self.link.bulk_out(self.dev.addr, eout & 15, out, pout)
            if st == STALL:
                self.clear_halt(eout)
            elif st != OK:
                return None, "data " + st, b""
        for attempt in range(2):
            st, csw = self.link.bulk_in(self.dev.addr, ein & 15, 13, pin)
            if st == STALL and attempt == 0:
                self.clear_halt(ein)
                continue
            break
        if st != OK:
            return None, "CSW " + st, data
        if len(csw) != 13 or csw[:4] != b"USBS" or struct.unpack_from("<I", csw, 4)[0] != self.tag:
            return None, "bad CSW " + csw.hex(), data
        return csw[12], struct.unpack_from("<I", csw, 8)[0], data

    def scsi(self, cb, length=0, data_in=True, out=b""):
        for _ in range(3):
            try:
                r = self.transport(self.cbw(cb, length, data_in), length, data_in, out)
            except HostError:
                self.connect()
                continue
            if r[0] is None:
                self.reset_recovery()
            return r
        raise HostError("device gone")

    def request_sense(self):
        st, _, d = self.scsi(bytes([0x03, 0, 0, 0, 18, 0]), 18)
        if st != 0 or len(d) < 14:
            return None
        return d[2] & 15, d[12], d[13]

    def unit_ready(self, tries=20):
        for _ in range(tries):
            st, _, _ = self.scsi(bytes(6))
            if st == 0:
                return True
            self.sense = self.request_sense()
            self.link.wait(50_000)
        return False

    def capacity(self):
        st, _, d = self.scsi(bytes([0x25] + [0] * 9), 8)
        if st != 0 or len(d) != 8:
            raise HostError("READ CAPACITY failed")
        last, bs = struct.unpack(">II", d)
        return last + 1, bs

    def rw10(self, write, lba, blocks, bs, out=b""):
        cb = struct.pack(">BBIBHB", 0x2A if write else 0x28, 0, lba, 0, blocks, 0)
        st, residue, d = self.scsi(cb, blocks * bs, not write, out)
        if st != 0 or residue != 0:
            raise HostError("%s(10) of %d at %d: status %s residue %s sense %s" % (
                "WRITE" if write else "READ", blocks, lba, st, residue, self.request_sense()))
        return d


def dump(msc, path):
    if not msc.unit_ready():
        raise HostError("the unit never got ready (sense %s)" % (msc.sense,))
    blocks, bs = msc.capacity()
    with open(path, "wb") as f:
        for lba in range(0, blocks, CHUNK_BLOCKS):
            n = min(CHUNK_BLOCKS, blocks - lba)
            f.write(msc.rw10(False, lba, n, bs))
    return blocks, bs


def fat_layout(boot):
    """The FAT volume of a boot sector: (bytes/sector, sectors/cluster,
    first data sector, cluster count, FAT start, FAT bits, sectors before the
    data), or None when the sector holds no FAT boot sector."""
    if len(boot) < 512 or boot[510:512] != b"\x55\xaa":
        return None
    bps, spc, reserved, nfats, root_entries, total16 = struct.unpack_from("<HBHBHH", boot, 11)
    fat16_size = struct.unpack_from("<H", boot, 22)[0]
    total32 = struct.unpack_from("<I", boot, 32)[0]
    if bps not in (512, 1024, 2048, 4096) or spc == 0 or spc & (spc - 1) or nfats == 0 or reserved == 0:
        return None
    fat_size = fat16_size or struct.unpack_from("<I", boot, 36)[0]
    total = total16 or total32
    root_secs = (root_entries * 32 + bps - 1) // bps
    data = reserved + nfats * fat_size + root_secs
    if fat_size == 0 or total <= data:
        return None
    clusters = (total - data) // spc
    bits = 12 if clusters < 4085 else 16 if clusters < 65525 else 32
    return bps, spc, data, clusters, reserved, bits, fat_size


def dump_used(msc, path):
    """READ(10) of the sectors a FAT volume uses: whatever precedes the
    volume (a partition table), its reserved sectors, FATs and root
    directory, then every allocated cluster. Free clusters stay zero."""
    if not msc.unit_ready():
        raise HostError("the unit never got ready (sense %s)" % (msc.sense,))
    blocks, bs = msc.capacity()
    first = msc.rw10(False, 0, 1, bs)
    start = 0
    layout = fat_layout(first)
    if layout is None or first[54:57] != b"FAT" and first[82:85] != b"FAT":
        # A partition table: the first FAT partition of the four.
        for i in range(4):
            kind = first[446 + 16 * i + 4]
            lba = struct.unpack_from("<I", first, 446 + 16 * i + 8)[0]
            if kind in (0x01, 0x04, 0x06, 0x0b, 0x0c, 0x0e) and 0 < lba < blocks:
                start = lba
                break
        layout = fat_layout(msc.rw10(False, start, 1, bs)) if start else None
    if layout is None:
        raise HostError("no FAT volume on the unit")
    vbps, spc, data, clusters, fat_start, bits, fat_size = layout
    per = vbps // bs  # device sectors per volume sector
    runs = [(0, start + data * per)]  # up to the first cluster, read whole
    fat = bytearray()
    for lba in range(start + fat_start * per, start + (fat_start + fat_size) * per, CHUNK_BLOCKS):
        n = min(CHUNK_BLOCKS, start + (fat_start + fat_size) * per - lba)
        fat += msc.rw10(False, lba, n, bs)

    def entry(c):
        if bits == 32:
            return struct.unpack_from("<I", fat, 4 * c)[0] & 0x0FFFFFFF
        if bits == 16:
            return struct.unpack_from("<H", fat, 2 * c)[0]
        v = struct.unpack_from("<H", fat, c * 3 // 2)[0]
        return v >> 4 if c & 1 else v & 0xFFF

    csec = spc * per
    for c in range(2, clusters + 2):
        if entry(c) == 0:
            continue
        lba = start + data * per + (c - 2) * csec
        if runs and runs[-1][0] + runs[-1][1] == lba:
            runs[-1] = (runs[-1][0], runs[-1][1] + csec)
        else:
            runs.append((lba, csec))
    used = 0
    with open(path, "wb") as f:
        f.truncate(blocks * bs)
        for lba, n in runs:
            f.seek(lba * bs)
            for k in range(lba, lba + n, CHUNK_BLOCKS):
                m = min(CHUNK_BLOCKS, lba + n - k)
                f.write(msc.rw10(False, k, m, bs))
                used += m
    return blocks, bs, used


def put(msc, image, local, target):
    if not msc.unit_ready():
        raise HostError("the unit never got ready (sense %s)" % (msc.sense,))
    blocks, bs = msc.capacity()
    before = image + ".before"
    shutil.copyfile(image, before)
    try:
        r = subprocess.run(["mcopy", "-o", "-i", image, local, target], capture_output=True, text=True)
        if r.returncode != 0:
            raise HostError("mcopy: " + r.stderr.strip())
        written = 0
        with open(before, "rb") as a, open(image, "rb") as b:
            run_lba, run = None, b""
            for lba in range(blocks):
                old, new = a.read(bs), b.read(bs)
                if old != new and run_lba is not None and lba == run_lba + len(run) // bs and len(run) < CHUNK_BLOCKS * bs:
                    run += new
                    continue
                if run:
                    msc.rw10(True, run_lba, len(run) // bs, bs, run)
                    written += len(run) // bs
                    run_lba, run = None, b""
                if old != new:
                    run_lba, run = lba, new
            if run:
                msc.rw10(True, run_lba, len(run) // bs, bs, run)
                written += len(run) // bs
        return written
    finally:
        os.remove(before)


NAMED = {
    "inquiry": (bytes([0x12, 0, 0, 0, 36, 0]), 36),
    "sense": (bytes([0x03, 0, 0, 0, 18, 0]), 18),
    "capacity": (bytes([0x25] + [0] * 9), 8),
    "tur": (bytes(6), 0),
}


def main(argv):
    opts = {"plug": 0, "unplug": None, "quit": 10_000, "pcap": None, "full": False, "lun": 0}
    args = list(argv)
    cmds = []
    while args:
        a = args.pop(0)
        if a == "--plug-at":
            opts["plug"] = usblink.parse_time(args.pop(0))
        elif a == "--unplug-after":
            opts["unplug"] = usblink.parse_time(args.pop(0))
        elif a == "--quit-after":
            opts["quit"] = usblink.parse_time(args.pop(0))
        elif a == "--pcap":
            opts["pcap"] = args.pop(0)
        elif a == "--full":
            opts["full"] = True
        elif a == "--lun":
            opts["lun"] = int(args.pop(0))
        elif a in ("dump", "dump-used", "cbw"):
            cmds.append((a, args.pop(0)))
        elif a == "put":
            cmds.append((a, args.pop(0), args.pop(0)))
        elif a in NAMED or a in ("maxlun", "unit"):
            cmds.append((a,))
        else:
            print(__doc__, file=sys.stderr)
            return 2
    link = usblink.Link(pcap=opts["pcap"])
    status = 0
    scratch = []  # dumps made only for a put
    try:
        if opts["plug"] > link.now // 1000:
            link.wait(opts["plug"] - link.now // 1000)
        msc = Msc(link, opts["full"], opts["lun"])
        msc.connect()
        last_dump = None
        for c in cmds:
            if c[0] == "dump":
                blocks, bs = dump(msc, c[1])
                last_dump = c[1]
                print("dump %s %d %d" % (c[1], blocks, bs), flush=True)
            elif c[0] == "dump-used":
                blocks, bs, used = dump_used(msc, c[1])
                last_dump = c[1]
                print("dump-used %s %d %d %d" % (c[1], blocks, bs, used), flush=True)
            elif c[0] == "put":
                if last_dump is None:
                    fd, last_dump = tempfile.mkstemp(prefix="msc-", suffix=".img")
                    os.close(fd)
                    scratch.append(last_dump)
                    dump(msc, last_dump)
                n = put(msc, last_dump, c[1], c[2])
                print("put %s %d" % (c[2], n), flush=True)
            elif c[0] == "maxlun":
                print("maxlun %s" % msc.max_lun(), flush=True)
            elif c[0] == "unit":
                print("unit %s %s" % (msc.unit_ready(), msc.sense), flush=True)
            elif c[0] == "cbw":
                raw = bytes.fromhex(c[1])
                length = struct.unpack_from("<I", raw, 8)[0] if len(raw) >= 12 else 0
                data_in = len(raw) < 13 or bool(raw[12] & 0x80)
                msc.tag = struct.unpack_from("<I", raw, 4)[0] if len(raw) >= 8 else msc.tag
                st, res, d = msc.transport(raw, length, data_in, bytes(length))
                if st is None:
                    msc.reset_recovery()
                print("cbw %s %s %s sense %s" % (st, res, d.hex(), msc.request_sense()), flush=True)
            else:
                cb, length = NAMED[c[0]]
                st, res, d = msc.scsi(cb, length)
                print("%s %s %s %s" % (c[0], st, res, d.hex()), flush=True)
        if opts["unplug"] is not None:
            link.wait(opts["unplug"])
            link.vbus(False)
            link.wait(opts["quit"])
    except HostError as e:
        log("failed:", e)
        status = 1
    link.quit()
    for path in scratch:
        os.remove(path)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
