"""The host side of `camera --usb-host`: requests to the board's USB port over
descriptor 3, standard enumeration, and a usbmon capture (pcap link type 220)
of every transfer."""

import os
import socket
import struct
import sys

OK, STALL, TIMEOUT, NODEV = "ok", "stall", "timeout", "no-device"


class HostError(Exception):
    pass


def parse_time(text):
    """'40s', '1500ms', '250us', '1m30s' to microseconds."""
    units = {"m": 60_000_000, "s": 1_000_000, "ms": 1000, "us": 1}
    total, num, i = 0, "", 0
    while i < len(text):
        c = text[i]
        if c.isdigit():
            num += c
            i += 1
            continue
        for u in ("ms", "us", "m", "s"):
            if text.startswith(u, i) and num:
                total += int(num) * units[u]
                num, i = "", i + len(u)
                break
        else:
            raise ValueError("bad time %r" % text)
    if num:
        raise ValueError("bad time %r (a unit: m, s, ms, us)" % text)
    return total


class Pcap:
    """usbmon records as Linux writes them (the 64-byte mmapped header)."""

    def __init__(self, path):
        self.f = open(path, "wb")
        self.f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 220))
        self.ids = 0

    def record(self, ns, urb_id, kind, xfer, ep, dev, setup, status, length, data, flag_data):
        sec, usec = divmod(ns // 1000, 1_000_000)
        head = struct.pack(
            "<QBBBBHbbqiiII8siiII",
            urb_id, ord(kind), xfer, ep, dev, 1,
            0 if setup is not None else ord("-"),
            0 if data else ord(flag_data),
            sec, usec, status, length, len(data),
            setup if setup is not None else bytes(8), 0, 0, 0, 0)
        rec = head + data
        self.f.write(struct.pack("<IIII", sec, usec, len(rec), len(rec)) + rec)

    def record_iso(self, ns, urb_id, kind, ep, dev, status, length, packets, data, interval, start_frame):
        """An isochronous URB: its packet descriptors (status, offset,
        length) after the header, then the data."""
        sec, usec = divmod(ns // 1000, 1_000_000)
        descs = b"".join(struct.pack("<iIII", st, off, ln, 0) for st, off, ln in packets)
        head = struct.pack(
            "<QBBBBHbbqiiIIiiiiII",
            urb_id, ord(kind), 0, ep, dev, 1, ord("-"),
            0 if data else ord("<" if kind == "S" else ">"),
            sec, usec, status, length, len(descs) + len(data),
            0, len(packets), interval, start_frame, 0, len(packets))
        rec = head + descs + data
        self.f.write(struct.pack("<IIII", sec, usec, len(rec), len(rec)) + rec)

    def close(self):
        self.f.close()


ERRNO = {OK: 0, STALL: -32, TIMEOUT: -110, NODEV: -19, "babble": -75, "error": -71}


class Link:
    def __init__(self, fd=3, pcap=None):
        self.sock = socket.socket(fileno=fd)
        self.rd = self.sock.makefile("rb")
        self.now = 0
        self.pcap = Pcap(pcap) if pcap else None
        self.urb = 0x1000
        self.trace = bool(os.environ.get("USBHOST_TRACE"))

    def ask(self, line):
        self.sock.sendall(line.encode() + b"\n")
        reply = self.rd.readline().decode().split()
        if self.trace:
            log(line[:72], "->", " ".join(reply)[:72])
        if not reply:
            raise HostError("the board closed the link")
        if reply[0] == "bad":
            raise HostError("the board refused the request %r" % line[:80])
        self.now = int(reply[1])
        return reply

    # --- port
    def vbus(self, on):
        self.ask("vbus %d" % (1 if on else 0))

    def port(self):
        r = self.ask("port")
        return r[2] == "1", r[3], r[4] == "1"

    def reset(self, full=False):
        self.ask("reset full" if full else "reset")

    def wait(self, us):
        self.ask("wait %d" % us)

    def quit(self):
        self.ask("quit")
        if self.pcap:
            self.pcap.close()

    # --- transfers: (status, data)
    def _capture(self, xfer, ep, dev, setup, out, want, status, actual, data, t0):
        if not self.pcap:
            return
        self.urb += 1
        is_in = bool(ep & 0x80)
        self.pcap.record(t0, self.urb, "S", xfer, ep, dev, setup, -115,
                         want if is_in else len(out), b"" if is_in else out, "<" if is_in else ">")
        self.pcap.record(self.now, self.urb, "C", xfer, ep, dev, None, ERRNO.get(status, -71),
                         actual, data if is_in else b"", ">" if is_in else "<")

    def control(self, addr, setup, out=b"", timeout_us=None):
        t0 = self.now
        line = "control %d %s %s" % (addr, setup.hex(), out.hex() if out else "-")
        if timeout_us is not None:
            line += " %d" % timeout_us
        r = self.ask(line)
        data = bytes.fromhex(r[3]) if len(r) > 3 else b""
        ep = 0x80 if setup[0] & 0x80 else 0
        self._capture(2, ep, addr, setup, out, struct.unpack_from("<H", setup, 6)[0], r[0], int(r[2]), data, t0)
        return r[0], data

    def bulk_in(self, addr, ep, length, maxp, timeout_us=None):
        t0 = self.now
        line = "in bulk %d %d %d %d" % (addr, ep, length, maxp)
        if timeout_us is not None:
            line += " %d" % timeout_us
        r = self.ask(line)
        data = bytes.fromhex(r[3]) if len(r) > 3 else b""
        self._capture(3, 0x80 | ep, addr, None, b"", length, r[0], int(r[2]), data, t0)
        return r[0], data

    def bulk_out(self, addr, ep, data, maxp, zero=False, timeout_us=None):
        t0 = self.now
        line = "out bulk %d %d %d %s" % (addr, ep, maxp, data.hex() if data else "-")
        if zero:
            line += " zero"
        if timeout_us is not None:
            line += " %d" % timeout_us
        r = self.ask(line)
        self._capture(3, ep, addr, None, data, len(data), r[0], int(r[2]), b"", t0)
        return r[0], int(r[2])


    def iso_in(self, addr, ep, frames, maxp, interval=1, urb_packets=32):
        """Isochronous IN for `frames` (micro)frames, a poll every
        `interval`: (status, first frame, packets), each packet its bytes or
        None when nothing usable came."""
        t0 = self.now
        r = self.ask("iso in %d %d %d %d %d" % (addr, ep, frames, maxp, interval))
        first = int(r[3]) if len(r) > 3 else 0
        packets = [None if w == "!" else b"" if w == "-" else bytes.fromhex(w) for w in r[4:]]
        if self.pcap:
            # As a host driver queues them: URBs of urb_packets packets.
            for at in range(0, len(packets), urb_packets):
                part = packets[at:at + urb_packets]
                self.urb += 1
                want = [(-18, i * maxp, maxp) for i in range(len(part))]
                self.pcap.record_iso(t0, self.urb, "S", 0x80 | ep, addr, -115, maxp * len(part), want, b"",
                                     interval, first + at * interval)
                done, data, off = [], b"", 0
                for p in part:
                    n = len(p) if p else 0
                    done.append((0 if p is not None else -71, off, n))
                    data += p or b""
                    off += n
                self.pcap.record_iso(self.now, self.urb, "C", 0x80 | ep, addr, 0, len(data), done, data,
                                     interval, first + at * interval)
        return r[0], first, packets


def setup(rtype, req, value, index, length):
    return struct.pack("<BBHHH", rtype, req, value, index, length)


class Device:
    """What enumeration learnt of the device at its address."""

    def __init__(self):
        self.addr = 0
        self.device = b""
        self.config = b""
        self.strings = {}
        self.bulk_in = self.bulk_out = None  # (endpoint address, max packet)
        self.speed = "none"


def get_descriptor(link, addr, dtype, index, length, lang=0):
    st, data = link.control(addr, setup(0x80, 6, dtype << 8 | index, lang, length))
    if st != OK:
        raise HostError("GET_DESCRIPTOR %d/%d: %s" % (dtype, index, st))
    return data


def wait_connect(link, timeout_us):
    """VBUS on, then wait for the device's pull-up."""
    link.vbus(True)
    waited = 0
    while True:
        connected, speed, _ = link.port()
        if connected:
            return True
        if waited >= timeout_us:
            return False
        link.wait(10_000)
        waited += 10_000


def enumerate_device(link, full=False, addr=1):
    link.reset(full)
    link.wait(10_000)
    dev = Device()
    dev.speed = link.port()[1]
    head = get_descriptor(link, 0, 1, 0, 64)
    if len(head) < 8:
        raise HostError("a device descriptor of %d bytes" % len(head))
    st, _ = link.control(0, setup(0x00, 5, addr, 0, 0))
    if st != OK:
        raise HostError("SET_ADDRESS: %s" % st)
    link.wait(2_000)
    dev.addr = addr
    dev.device = get_descriptor(link, addr, 1, 0, 18)
    total = struct.unpack_from("<H", get_descriptor(link, addr, 2, 0, 9), 2)[0]
    dev.config = get_descriptor(link, addr, 2, 0, total)
    i = 0
    while i + 2 <= len(dev.config) and dev.config[i] >= 2:
        length, dtype = dev.config[i], dev.config[i + 1]
        if dtype == 5:
            ep, attr, maxp = dev.config[i + 2], dev.config[i + 3], struct.unpack_from("<H", dev.config, i + 4)[0]
            if attr & 3 == 2:
                if ep & 0x80:
                    dev.bulk_in = (ep, maxp & 0x7FF)
                else:
                    dev.bulk_out = (ep, maxp & 0x7FF)
        i += length
    langs = get_descriptor(link, addr, 3, 0, 255)
    lang = struct.unpack_from("<H", langs, 2)[0] if len(langs) >= 4 else 0x0409
    for idx in dev.device[14:17]:
        if idx:
            s = get_descriptor(link, addr, 3, idx, 255, lang)
            dev.strings[idx] = s
    st, _ = link.control(addr, setup(0x00, 9, dev.config[5], 0, 0))
    if st != OK:
        raise HostError("SET_CONFIGURATION: %s" % st)
    return dev


def string_text(desc):
    return desc[2:desc[0]].decode("utf-16-le", "replace")


def log(*args):
    print("[usbhost]", *args, file=sys.stderr, flush=True)
