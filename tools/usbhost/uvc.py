#!/usr/bin/env python3
"""A UVC 1.0 host for `camera --usb-host`: enumerates the camera, negotiates a
format with PROBE and COMMIT, selects the streaming interface's alternate
setting 1 and rebuilds the frames from the isochronous payloads: a payload
header (bHeaderLength, bmHeaderInfo: bit 0 FID, bit 1 EOF, bit 6 ERR) before
each packet's data; a frame ends at EOF or where FID changes.

usage: uvc.py [--plug-at T] [--pcap FILE] [--format mjpeg|yuy2] [--frame N]
              [--interval 100NS] [--seconds S] [--out FILE]
MJPEG frames are written one after the other (an MJPEG stream); YUY2 frames
only when they are whole (width x height x 2 bytes). Prints "format F frame
WxH frames N bytes B dropped D"; exit status 1 when no frame came."""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import usblink  # noqa: E402
import vcdesc  # noqa: E402
from usblink import OK, HostError, log, setup  # noqa: E402

SET_CUR, GET_CUR = 0x01, 0x81
VS_PROBE, VS_COMMIT = 1, 2
PROBE_LEN = 26  # UVC 1.0


def choose(cfg, kind, frame_index):
    """(streaming interface, format index, frame, endpoint at alternate 1)."""
    d = vcdesc.parse(cfg)
    if d["errors"]:
        raise HostError("descriptor errors: %s" % d["errors"])
    vs = [i for i in d["interfaces"] if i["class"] == vcdesc.VIDEO and i["subclass"] == 2]
    if not vs:
        raise HostError("no video streaming interface")
    number = vs[0]["number"]
    fmt = [f for f in d["formats"] if f["kind"] == ("mjpeg" if kind == "mjpeg" else "uncompressed")]
    if not fmt:
        raise HostError("no %s format" % kind)
    frames = [f for f in fmt[0]["frames"] if f["index"] == frame_index]
    if not frames:
        raise HostError("no frame %d of format %d" % (frame_index, fmt[0]["index"]))
    eps = [e for e in d["endpoints"] if e["interface"] == number and e["alt"] == 1 and e["type"] == 1]
    if not eps:
        raise HostError("no isochronous endpoint at alternate setting 1")
    return number, fmt[0]["index"], frames[0], eps[0]


def probe_block(fmt, frame, interval):
    return struct.pack("<HBBIHHHHHII", 1, fmt, frame, interval, 0, 0, 0, 0, 0, 0, 0)


class Rebuild:
    """Frames out of payloads."""

    def __init__(self, whole_size=None):
        self.frames, self.cur, self.fid, self.err = [], b"", None, False
        self.dropped = 0
        self.whole = whole_size

    def end(self):
        if self.cur:
            if self.err or (self.whole is not None and len(self.cur) != self.whole):
                self.dropped += 1
            else:
                self.frames.append(self.cur)
        self.cur, self.err = b"", False

    def packet(self, p):
        if not p:
            return
        hlen = p[0]
        if hlen < 2 or hlen > len(p):
            self.err = True
            return
        info = p[1]
        fid = info & 1
        if self.fid is not None and fid != self.fid:
            self.end()
        self.fid = fid
        if info & 0x40:
            self.err = True
        self.cur += p[hlen:]
        if info & 2:
            self.end()


def main(argv):
    o = {"plug": 0, "pcap": None, "format": "mjpeg", "frame": 1, "interval": 333333, "seconds": 5, "out": None}
    args = list(argv)
    while args:
        a = args.pop(0)
        if a == "--plug-at":
            o["plug"] = usblink.parse_time(args.pop(0))
        elif a in ("--pcap", "--out", "--format"):
            o[a[2:]] = args.pop(0)
        elif a in ("--frame", "--interval"):
            o[a[2:]] = int(args.pop(0))
        elif a == "--seconds":
            o["seconds"] = float(args.pop(0))
        else:
            print(__doc__, file=sys.stderr)
            return 2
    if o["format"] not in ("mjpeg", "yuy2"):
        print(__doc__, file=sys.stderr)
        return 2
    link = usblink.Link(pcap=o["pcap"])
    status = 1
    try:
        if o["plug"] > link.now // 1000:
            link.wait(o["plug"] - link.now // 1000)
        if not usblink.wait_connect(link, 60_000_000):
            raise HostError("no device on the port")
        dev = usblink.enumerate_device(link)
        vs_if, fmt, frame, ep = choose(dev.config, o["format"], o["frame"])
        log("streaming interface %d, format %d, frame %d %dx%d, endpoint %#x/%d" % (
            vs_if, fmt, frame["index"], frame["width"], frame["height"], ep["address"], ep["max_packet"]))
        block = probe_block(fmt, frame["index"], o["interval"])
        st, _ = link.control(dev.addr, setup(0x21, SET_CUR, VS_PROBE << 8, vs_if, PROBE_LEN), block)
        if st != OK:
            raise HostError("PROBE SET_CUR: %s" % st)
        st, probe = link.control(dev.addr, setup(0xA1, GET_CUR, VS_PROBE << 8, vs_if, PROBE_LEN))
        if st != OK or len(probe) < PROBE_LEN:
            raise HostError("PROBE GET_CUR: %s (%d bytes)" % (st, len(probe)))
        st, _ = link.control(dev.addr, setup(0x21, SET_CUR, VS_COMMIT << 8, vs_if, PROBE_LEN), probe)
        if st != OK:
            raise HostError("COMMIT: %s" % st)
        st, _ = link.control(dev.addr, setup(0x01, 11, 1, vs_if, 0))
        if st != OK:
            raise HostError("SET_INTERFACE(%d, 1): %s" % (vs_if, st))
        whole = None if o["format"] == "mjpeg" else frame["width"] * frame["height"] * 2
        rb = Rebuild(whole)
        step = 1 << (ep["interval"] - 1) if dev.speed == "high" else 1
        per_s = 8000 if dev.speed == "high" else 1000
        left = int(o["seconds"] * per_s)
        while left > 0:
            n = min(left, 2000)
            st, _, packets = link.iso_in(dev.addr, ep["address"] & 0x0F, n, ep["max_packet"] & 0x7FF, step)
            if st != OK:
                raise HostError("isochronous IN: %s" % st)
            for p in packets:
                if p is None:
                    rb.err = True
                else:
                    rb.packet(p)
            left -= n
        link.control(dev.addr, setup(0x01, 11, 0, vs_if, 0))
        if o["out"]:
            with open(o["out"], "wb") as f:
                for fr in rb.frames:
                    f.write(fr)
        print("format %s frame %dx%d frames %d bytes %d dropped %d" % (
            o["format"], frame["width"], frame["height"], len(rb.frames), sum(map(len, rb.frames)), rb.dropped),
            flush=True)
        status = 0 if rb.frames else 1
    except HostError as e:
        log("failed:", e)
    link.quit()
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
