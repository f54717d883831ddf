#!/usr/bin/env python3
"""A UAC 1.0 host for `camera --usb-host`: enumerates the camera's
microphone, selects the audio streaming interface's alternate setting 1 and
records the isochronous IN packets as they come (type I PCM, s16le).

usage: uac.py [--plug-at T] [--pcap FILE] [--seconds S] [--out FILE]
Prints "rate R channels C bits B samples N"; exit status 1 when nothing came."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import usblink  # noqa: E402
import vcdesc  # noqa: E402
from usblink import OK, HostError, log, setup  # noqa: E402


def streaming(cfg):
    """(audio streaming interface, its format, the endpoint at alternate 1)."""
    d = vcdesc.parse(cfg)
    if d["errors"]:
        raise HostError("descriptor errors: %s" % d["errors"])
    ifs = [i for i in d["interfaces"] if i["class"] == vcdesc.AUDIO and i["subclass"] == 2]
    if not ifs or "audio_format" not in d:
        raise HostError("no audio streaming interface with a type I format")
    number = ifs[0]["number"]
    eps = [e for e in d["endpoints"] if e["interface"] == number and e["alt"] == 1 and e["type"] == 1]
    if not eps:
        raise HostError("no isochronous endpoint at alternate setting 1")
    return number, d["audio_format"], eps[0]


def main(argv):
    o = {"plug": 0, "pcap": None, "seconds": 5.0, "out": None}
    args = list(argv)
    while args:
        a = args.pop(0)
        if a == "--plug-at":
            o["plug"] = usblink.parse_time(args.pop(0))
        elif a in ("--pcap", "--out"):
            o[a[2:]] = args.pop(0)
        elif a == "--seconds":
            o["seconds"] = float(args.pop(0))
        else:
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
        as_if, fmt, ep = streaming(dev.config)
        if fmt["bits"] != 16 or fmt["subframe"] != 2:
            raise HostError("not 16-bit PCM: %s" % fmt)
        log("audio streaming interface %d, %d Hz, %d channel(s), endpoint %#x/%d every %d" % (
            as_if, fmt["rates"][0], fmt["channels"], ep["address"], ep["max_packet"], ep["interval"]))
        st, _ = link.control(dev.addr, setup(0x01, 11, 1, as_if, 0))
        if st != OK:
            raise HostError("SET_INTERFACE(%d, 1): %s" % (as_if, st))
        high = dev.speed == "high"
        step = 1 << (ep["interval"] - 1)
        frames = int(o["seconds"] * (8000 if high else 1000))
        pcm = b""
        while frames > 0:
            n = min(frames, 8000)
            st, _, packets = link.iso_in(dev.addr, ep["address"] & 0x0F, n, ep["max_packet"] & 0x7FF, step)
            if st != OK:
                raise HostError("isochronous IN: %s" % st)
            pcm += b"".join(p for p in packets if p)
            frames -= n
        link.control(dev.addr, setup(0x01, 11, 0, as_if, 0))
        if o["out"]:
            with open(o["out"], "wb") as f:
                f.write(pcm)
        samples = len(pcm) // (2 * fmt["channels"])
        print("rate %d channels %d bits %d samples %d" % (fmt["rates"][0], fmt["channels"], fmt["bits"], samples),
              flush=True)
        status = 0 if samples else 1
    except HostError as e:
        log("failed:", e)
    link.quit()
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
