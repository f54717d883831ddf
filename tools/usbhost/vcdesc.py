#!/usr/bin/env python3
"""Reads a configuration descriptor the way a UVC 1.0 / UAC 1.0 host does and
prints what it finds as JSON; every rule a host relies on that the bytes break
is listed under "errors" (exit status 1 when there is any).

usage: vcdesc.py CONFIG.bin        (the configuration and all that follows it)
       vcdesc.py --pcap OUT DEVICE.bin CONFIG.bin
                                   a usbmon capture of the two GET_DESCRIPTOR
                                   answers, for tshark's dissectors
       python3 -c 'import vcdesc; vcdesc.parse(bytes)'"""

import json
import struct
import sys

CS_INTERFACE, CS_ENDPOINT = 0x24, 0x25
VIDEO, AUDIO = 0x0E, 0x01
YUY2 = bytes(b"YUY2") + bytes([0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71])


def walk(data):
    at, out = 0, []
    while at < len(data):
        n = data[at]
        if n < 2 or at + n > len(data):
            raise ValueError("descriptor at %d: length %d past the end (%d)" % (at, n, len(data)))
        out.append((at, data[at:at + n]))
        at += n
    return out


def parse(data):
    r = {"errors": [], "interfaces": [], "entities": {}, "formats": [], "endpoints": []}
    err = r["errors"].append
    descs = walk(data)
    at0, cfg = descs[0]
    if cfg[1] != 2 or len(cfg) != 9:
        err("first descriptor is not a configuration")
        return r
    total, r["num_interfaces"], r["config_value"] = struct.unpack_from("<HBB", cfg, 2)
    r["total"] = total
    r["attributes"], r["max_power"] = cfg[7], cfg[8]
    if total != len(data):
        err("wTotalLength %d, bytes %d" % (total, len(data)))
    cur_if = None
    vc_header = vs_header = ac_header = None
    vc_sum = vs_sum = ac_sum = 0
    for at, d in descs[1:]:
        t = d[1]
        if t == 0x0B:  # interface association
            r["iad"] = {"first": d[2], "count": d[3], "class": d[4], "subclass": d[5], "protocol": d[6]}
            if len(d) != 8:
                err("IAD of %d bytes" % len(d))
        elif t == 4:
            cur_if = {"number": d[2], "alt": d[3], "endpoints": d[4], "class": d[5], "subclass": d[6],
                      "found_endpoints": 0}
            r["interfaces"].append(cur_if)
        elif t == 5:
            if cur_if is None:
                err("endpoint outside an interface")
                continue
            cur_if["found_endpoints"] += 1
            addr, attr, maxp, interval = d[2], d[3], struct.unpack_from("<H", d, 4)[0], d[6]
            r["endpoints"].append({"interface": cur_if["number"], "alt": cur_if["alt"], "address": addr,
                                   "type": attr & 3, "max_packet": maxp, "interval": interval,
                                   "length": len(d)})
            if cur_if["class"] == AUDIO and len(d) != 9:
                err("audio endpoint of %d bytes (UAC 1.0: 9)" % len(d))
        elif t == CS_INTERFACE and cur_if is not None and cur_if["class"] == VIDEO and cur_if["subclass"] == 1:
            sub = d[2]
            if sub == 1:
                vc_header = d
                bcd, vc_total, clock, n = struct.unpack_from("<HHIB", d, 3)
                r["vc"] = {"bcdUVC": bcd, "total": vc_total, "clock": clock, "streaming": list(d[12:12 + n])}
                if len(d) != 12 + n:
                    err("VC header of %d bytes for %d interfaces" % (len(d), n))
            elif sub == 2:  # input terminal
                ttype = struct.unpack_from("<H", d, 4)[0]
                ent = {"kind": "input", "type": ttype}
                if ttype == 0x0201:
                    size = d[14]
                    ent["controls"] = int.from_bytes(d[15:15 + size], "little")
                    if len(d) != 15 + size:
                        err("camera terminal of %d bytes" % len(d))
                r["entities"][d[3]] = ent
            elif sub == 3:
                r["entities"][d[3]] = {"kind": "output", "type": struct.unpack_from("<H", d, 4)[0], "source": d[7]}
                if len(d) != 9:
                    err("output terminal of %d bytes" % len(d))
            elif sub == 5:
                size = d[7]
                r["entities"][d[3]] = {"kind": "processing", "source": d[4],
                                       "controls": int.from_bytes(d[8:8 + size], "little")}
                if len(d) not in (9 + size, 10 + size):
                    err("processing unit of %d bytes" % len(d))
            elif sub == 6:
                ncontrols, npins = d[20], d[21]
                size = d[22 + npins]
                r["entities"][d[3]] = {"kind": "extension", "guid": d[4:20].hex(), "controls_count": ncontrols,
                                       "sources": list(d[22:22 + npins]),
                                       "controls": int.from_bytes(d[23 + npins:23 + npins + size], "little")}
                if len(d) != 24 + npins + size:
                    err("extension unit of %d bytes" % len(d))
            else:
                err("unknown VC subtype %d" % sub)
            vc_sum += len(d)
        elif t == CS_INTERFACE and cur_if is not None and cur_if["class"] == VIDEO and cur_if["subclass"] == 2:
            sub = d[2]
            if sub == 1:
                vs_header = d
                nfmt, vs_total, ep, info, link, still, trig, usage, size = struct.unpack_from("<BHBBBBBBB", d, 3)
                r["vs"] = {"formats": nfmt, "total": vs_total, "endpoint": ep, "terminal_link": link,
                           "controls": list(d[13:13 + nfmt * size])}
                if len(d) != 13 + nfmt * size:
                    err("VS input header of %d bytes" % len(d))
            elif sub in (4, 6):
                fmt = {"index": d[3], "frames_declared": d[4], "frames": [],
                       "kind": "uncompressed" if sub == 4 else "mjpeg"}
                if sub == 4:
                    fmt["guid_yuy2"] = d[5:21] == YUY2
                    fmt["bits_per_pixel"] = d[21]
                    fmt["default_frame"] = d[22]
                    if len(d) != 27:
                        err("uncompressed format of %d bytes" % len(d))
                else:
                    fmt["default_frame"] = d[6]
                    if len(d) != 11:
                        err("MJPEG format of %d bytes" % len(d))
                r["formats"].append(fmt)
            elif sub in (5, 7):
                if not r["formats"]:
                    err("frame before a format")
                    continue
                idx, caps, w, h, minbr, maxbr, maxbuf, dflt, itype = struct.unpack_from("<BBHHIIIIB", d, 3)
                fr = {"index": idx, "width": w, "height": h, "min_bitrate": minbr, "max_bitrate": maxbr,
                      "max_buffer": maxbuf, "default_interval": dflt}
                if itype == 0:
                    fr["intervals"] = list(struct.unpack_from("<III", d, 26))
                    want = 38
                else:
                    fr["intervals"] = list(struct.unpack_from("<%dI" % itype, d, 26))
                    want = 26 + 4 * itype
                if len(d) != want:
                    err("frame of %d bytes, %d expected" % (len(d), want))
                if itype and dflt not in fr["intervals"]:
                    err("default interval %d not offered" % dflt)
                expect_sub = 5 if r["formats"][-1]["kind"] == "uncompressed" else 7
                if sub != expect_sub:
                    err("frame subtype %d under a %s format" % (sub, r["formats"][-1]["kind"]))
                r["formats"][-1]["frames"].append(fr)
            else:
                err("unknown VS subtype %d" % sub)
            if vs_header is not None:
                vs_sum += len(d)
        elif t == CS_INTERFACE and cur_if is not None and cur_if["class"] == AUDIO and cur_if["subclass"] == 1:
            sub = d[2]
            if sub == 1:
                ac_header = d
                bcd, ac_total, n = struct.unpack_from("<HHB", d, 3)
                r["ac"] = {"bcdADC": bcd, "total": ac_total, "streaming": list(d[8:8 + n])}
            elif sub == 2:
                r["entities"][d[3]] = {"kind": "input", "type": struct.unpack_from("<H", d, 4)[0],
                                       "channels": d[7]}
            elif sub == 3:
                r["entities"][d[3]] = {"kind": "output", "type": struct.unpack_from("<H", d, 4)[0], "source": d[7]}
            elif sub == 6:
                size = d[5]
                nch = (len(d) - 7) // size
                r["entities"][d[3]] = {"kind": "feature", "source": d[4],
                                       "controls": [int.from_bytes(d[6 + i * size:6 + (i + 1) * size], "little")
                                                    for i in range(nch)]}
            ac_sum += len(d)
        elif t == CS_INTERFACE and cur_if is not None and cur_if["class"] == AUDIO and cur_if["subclass"] == 2:
            sub = d[2]
            if sub == 1:
                r["as_general"] = {"terminal_link": d[3], "delay": d[4], "format_tag": struct.unpack_from("<H", d, 5)[0]}
            elif sub == 2:
                n = d[7]
                rates = [int.from_bytes(d[8 + 3 * i:11 + 3 * i], "little") for i in range(n)]
                r["audio_format"] = {"type": d[3], "channels": d[4], "subframe": d[5], "bits": d[6], "rates": rates}
                if len(d) != 8 + 3 * n:
                    err("type I format of %d bytes" % len(d))
        elif t == CS_ENDPOINT:
            pass
    for i in r["interfaces"]:
        if i["found_endpoints"] != i["endpoints"]:
            err("interface %d alt %d declares %d endpoints, has %d" % (i["number"], i["alt"], i["endpoints"],
                                                                      i["found_endpoints"]))
    if vc_header is not None and r["vc"]["total"] != vc_sum:
        err("VC wTotalLength %d, descriptors %d" % (r["vc"]["total"], vc_sum))
    if vs_header is not None:
        if r["vs"]["total"] != vs_sum:
            err("VS wTotalLength %d, descriptors %d" % (r["vs"]["total"], vs_sum))
        if r["vs"]["formats"] != len(r["formats"]):
            err("VS header names %d formats, %d follow" % (r["vs"]["formats"], len(r["formats"])))
    if ac_header is not None and r["ac"]["total"] != ac_sum:
        err("AC wTotalLength %d, descriptors %d" % (r["ac"]["total"], ac_sum))
    for f in r["formats"]:
        if f["frames_declared"] != len(f["frames"]):
            err("format %d declares %d frames, has %d" % (f["index"], f["frames_declared"], len(f["frames"])))
    # Every source an entity names exists.
    for eid, e in r["entities"].items():
        for s in ([e["source"]] if "source" in e else []) + e.get("sources", []):
            if s not in r["entities"]:
                err("entity %d names source %d, which is not there" % (eid, s))
    return r


def write_pcap(out, device, config):
    import os
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import usblink
    cap = usblink.Pcap(out)
    for urb, (dtype, data) in enumerate(((1, device), (2, config)), start=1):
        setup = struct.pack("<BBHHH", 0x80, 6, dtype << 8, 0, len(data))
        cap.record(urb * 1000, urb, "S", 2, 0x80, 1, setup, -115, len(data), b"", "<")
        cap.record(urb * 1000 + 500, urb, "C", 2, 0x80, 1, None, 0, len(data), data, ">")
    cap.close()


def main():
    if sys.argv[1] == "--pcap":
        with open(sys.argv[3], "rb") as d, open(sys.argv[4], "rb") as c:
            write_pcap(sys.argv[2], d.read(), c.read())
        return 0
    with open(sys.argv[1], "rb") as f:
        r = parse(f.read())
    json.dump(r, sys.stdout, indent=1, sort_keys=True)
    print()
    return 1 if r["errors"] else 0


if __name__ == "__main__":
    sys.exit(main())
