#!/usr/bin/env python3
"""A host for the camera's vendor ISO class (product 0x0005) on
`camera --usb-host`: enumerates it, selects each alternate setting asked for
and reads isochronous IN endpoint 0x83 until one whole 307,200-byte buffer of
the counting pattern (little-endian word i = i) has come.

usage: isocheck.py [--plug-at T] [--pcap FILE] [--settle T] ALT...
Prints one line a setting: "alt A packet P words W polls N" (W = 76800 when
the pattern came whole); exit status 1 when any setting fell short."""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import usblink  # noqa: E402
from usblink import OK, HostError, log, setup  # noqa: E402

WORDS = 76800


def iso_endpoints(config):
    """{alternate setting: (endpoint address, max packet, bInterval)} of
    the isochronous IN endpoints of interface 0."""
    found, alt, i = {}, None, 0
    while i + 2 <= len(config) and config[i] >= 2:
        length, dtype = config[i], config[i + 1]
        if dtype == 4:
            alt = config[i + 3] if config[i + 2] == 0 else None
        elif dtype == 5 and alt is not None:
            ep, attr = config[i + 2], config[i + 3]
            maxp = struct.unpack_from("<H", config, i + 4)[0] & 0x7FF
            if attr & 3 == 1 and ep & 0x80:
                found[alt] = (ep, maxp, config[i + 6])
        i += length
    return found


def longest_run(data):
    """Words i = i in a row from the first word 0."""
    words = len(data) // 4
    for start in range(words):
        if struct.unpack_from("<I", data, 4 * start)[0] == 0:
            run = 0
            while start + run < words and run < WORDS and \
                    struct.unpack_from("<I", data, 4 * (start + run))[0] == run:
                run += 1
            return run
    return 0


def main(argv):
    plug, pcap, settle, alts = 0, None, 1_200_000, []
    args = list(argv)
    while args:
        a = args.pop(0)
        if a == "--plug-at":
            plug = usblink.parse_time(args.pop(0))
        elif a == "--pcap":
            pcap = args.pop(0)
        elif a == "--settle":
            settle = usblink.parse_time(args.pop(0))
        elif a.isdigit():
            alts.append(int(a))
        else:
            print(__doc__, file=sys.stderr)
            return 2
    link = usblink.Link(pcap=pcap)
    status = 0
    try:
        if plug > link.now // 1000:
            link.wait(plug - link.now // 1000)
        if not usblink.wait_connect(link, 30_000_000):
            raise HostError("no device on the port")
        dev = usblink.enumerate_device(link)
        product = struct.unpack_from("<H", dev.device, 10)[0]
        eps = iso_endpoints(dev.config)
        log("product %#06x, isochronous settings %s" % (product, sorted(eps)))
        for alt in alts or sorted(eps):
            if alt not in eps:
                print("alt %d missing" % alt, flush=True)
                status = 1
                continue
            ep, maxp, interval = eps[alt]
            st, _ = link.control(dev.addr, setup(0x01, 11, alt, 0, 0))
            if st != OK:
                raise HostError("SET_INTERFACE %d: %s" % (alt, st))
            link.wait(settle)  # the class sends again after its abort
            polls = 2 * WORDS * 4 // maxp + 400
            data, largest, n = b"", 0, 0
            while n < polls:
                k = min(4000, polls - n)
                st, _, packets = link.iso_in(dev.addr, ep & 0x0F, k, maxp, 1 << (interval - 1))
                if st != OK:
                    raise HostError("isochronous IN: %s" % st)
                for p in packets:
                    if p:
                        data += p
                        largest = max(largest, len(p))
                n += k
            run = longest_run(data)
            print("alt %d packet %d words %d polls %d" % (alt, largest, run, polls), flush=True)
            if run != WORDS:
                status = 1
    except HostError as e:
        log("failed:", e)
        status = 1
    link.quit()
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
