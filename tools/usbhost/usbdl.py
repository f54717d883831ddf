#!/usr/bin/env python3
"""The download host of the boot loader's `usbdl` for `camera --usb-host`:
enumerates the boot loader's device and speaks its command protocol (24-byte
command blocks on bulk OUT 0x01, 16-byte status blocks on bulk IN 0x81).

usage: usbdl.py [--full] [--pcap FILE] [--out FILE] [--timing FILE] STEP...
  send FILE            code 1 with FILE's CRC-32, FILE's bytes (a zero-length
                       packet after a whole number of packets), the status
  sendcrc FILE CRC     the same with a given expected CRC-32
  status               code 4
  param FLAGS [A2 A3 A4]   code 0 (numbers in C notation)
  get WHAT [A3 A4]     code 2 then code 3: the buffer to --out, its status
                       and the closing status
  raw HEX              a raw command block, then one status read
  control SETUP        a control request (8 bytes in hex) on endpoint 0:
                       "control RESULT DATA"
  wait MS              time passes on the bus
Every reply is one line on standard output:
  status SIG STATUS VALUE VALUE2; get prints "get STATUS LEN CRC crc32=OK|BAD".
--timing FILE gets a line for each send's data: the virtual start and end (ns),
the wall start and end (s) and the byte count.
Exit status 1 on a transfer failure."""

import os
import struct
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import usblink  # noqa: E402
from usblink import OK, HostError, log  # noqa: E402

CMD_SIG = 0x55434D44
STATUS_SIG = 0x55525350
TIMEOUT_US = 120_000_000


class Usbdl:
    def __init__(self, link, full=False, timing=None):
        self.link = link
        self.full = full
        self.dev = None
        self.timing = timing

    def connect(self):
        for _ in range(20):
            if not usblink.wait_connect(self.link, TIMEOUT_US):
                raise HostError("no device on the port")
            try:
                self.dev = usblink.enumerate_device(self.link, self.full)
            except HostError as e:
                log("enumeration:", e)
                self.link.wait(100_000)
                continue
            if self.dev.bulk_in and self.dev.bulk_out:
                return self.dev
            self.link.wait(100_000)
        raise HostError("no bulk endpoints")

    @property
    def mps(self):
        return self.dev.bulk_out[1]

    def out(self, data, zero=False):
        st, n = self.link.bulk_out(self.dev.addr, self.dev.bulk_out[0] & 0x7F, data, self.mps, zero=zero,
                                   timeout_us=TIMEOUT_US)
        if st != OK or n != len(data):
            raise HostError("bulk OUT: %s after %d of %d bytes" % (st, n, len(data)))

    def inn(self, length):
        st, data = self.link.bulk_in(self.dev.addr, self.dev.bulk_in[0] & 0x7F, length, self.dev.bulk_in[1],
                                     timeout_us=TIMEOUT_US)
        if st != OK:
            raise HostError("bulk IN: %s" % st)
        return data

    def command(self, code, a1=0, a2=0, a3=0, a4=0):
        self.out(struct.pack("<6I", CMD_SIG, code, a1, a2, a3, a4))

    def status(self):
        data = self.inn(16)
        if len(data) != 16:
            raise HostError("a status block of %d bytes" % len(data))
        return struct.unpack("<4I", data)

    def send(self, payload, crc):
        self.command(1, crc)
        v0, w0 = self.link.now, time.monotonic()
        # A whole number of packets needs the zero-length packet to end.
        self.out(payload, zero=len(payload) % self.mps == 0)
        if self.timing:
            with open(self.timing, "a") as f:
                f.write("%d %d %.6f %.6f %d\n" % (v0, self.link.now, w0, time.monotonic(), len(payload)))
        return self.status()

    def get(self, what, a3=0, a4=0):
        self.command(2, 0, what, a3, a4)
        st = self.status()
        self.command(3)
        data = b""
        if st[2]:
            data = self.inn(st[2])
        else:
            self.inn(0)
        closing = self.status()
        return st, data, closing


def num(text):
    return int(text, 0)


def main(argv):
    full, pcap, out, timing = False, None, None, None
    while argv and argv[0].startswith("--"):
        opt = argv.pop(0)
        if opt == "--full":
            full = True
        elif opt == "--pcap":
            pcap = argv.pop(0)
        elif opt == "--out":
            out = argv.pop(0)
        elif opt == "--timing":
            timing = argv.pop(0)
        else:
            raise SystemExit(__doc__)
    link = usblink.Link(pcap=pcap)
    host = Usbdl(link, full, timing)
    rc = 0
    try:
        dev = host.connect()
        strings = {i: usblink.string_text(s) for i, s in dev.strings.items()}
        print("device %04x:%04x bcd %04x %s %r %r %r bulk %d" % (
            struct.unpack_from("<H", dev.device, 8)[0], struct.unpack_from("<H", dev.device, 10)[0],
            struct.unpack_from("<H", dev.device, 2)[0], dev.speed, strings.get(1), strings.get(2),
            strings.get(3), host.mps), flush=True)
        while argv:
            step = argv.pop(0)
            if step in ("send", "sendcrc"):
                payload = open(argv.pop(0), "rb").read()
                crc = zlib.crc32(payload) if step == "send" else num(argv.pop(0))
                print("status %08x %d %d %d" % host.send(payload, crc), flush=True)
            elif step == "status":
                host.command(4)
                print("status %08x %d %d %d" % host.status(), flush=True)
            elif step == "param":
                args = [num(argv.pop(0)) for _ in range(4)]
                host.command(0, *args)
                print("status %08x %d %d %d" % host.status(), flush=True)
            elif step == "get":
                what, a3, a4 = num(argv.pop(0)), num(argv.pop(0)), num(argv.pop(0))
                st, data, closing = host.get(what, a3, a4)
                if out:
                    open(out, "wb").write(data)
                ok = "OK" if zlib.crc32(data) == st[3] and len(data) == st[2] else "BAD"
                print("get %d %d %08x crc32=%s" % (st[1], st[2], st[3], ok), flush=True)
                print("status %08x %d %d %d" % closing, flush=True)
            elif step == "raw":
                host.out(bytes.fromhex(argv.pop(0)))
                print("status %08x %d %d %d" % host.status(), flush=True)
            elif step == "control":
                st, data = link.control(host.dev.addr, bytes.fromhex(argv.pop(0)))
                print("control %s %s" % (st, data.hex() or "-"), flush=True)
            elif step == "wait":
                link.wait(num(argv.pop(0)) * 1000)
            else:
                raise SystemExit("unknown step %r" % step)
    except HostError as e:
        log("usbdl:", e)
        print("error %s" % e, flush=True)
        rc = 1
    try:
        link.quit()
    except HostError:
        pass
    return rc


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
