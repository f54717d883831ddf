#!/usr/bin/env python3
"""Reads the transport headers of an AAC stream: ADTS, ADIF or LOAS/LATM.

Usage: aac_headers.py FORMAT FILE   (FORMAT t, a or l; c for ADTS CRCs;
e for the first syntax element of each ADTS frame)
Prints one line per frame (the ADIF header is one line), each a list of
key=value fields; nested records give dotted keys, lists comma-joined values.
"""
import sys


class Bits:
    def __init__(self, data, pos=0):
        self.data = data
        self.pos = pos

    def get(self, n):
        v = 0
        for _ in range(n):
            byte = self.data[self.pos // 8]
            v = (v << 1) | ((byte >> (7 - self.pos % 8)) & 1)
            self.pos += 1
        return v


SF_RATES = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000]


def read_pce(b):
    pce = {"tag": b.get(4), "object_type": b.get(2), "sf_index": b.get(4)}
    nf, ns, nb, nl, na, nc = b.get(4), b.get(4), b.get(4), b.get(2), b.get(3), b.get(4)
    pce.update(front=nf, side=ns, back=nb, lfe=nl, assoc=na, cc=nc)
    pce["mixdown"] = [b.get(1), b.get(1), b.get(1)]
    pce["front_elements"] = [[b.get(1), b.get(4)] for _ in range(nf)]
    pce["side_elements"] = [[b.get(1), b.get(4)] for _ in range(ns)]
    pce["back_elements"] = [[b.get(1), b.get(4)] for _ in range(nb)]
    pce["lfe_tags"] = [b.get(4) for _ in range(nl)]
    if b.pos % 8:
        b.get(8 - b.pos % 8)
    pce["comment_bytes"] = b.get(8)
    return pce


def read_asc(b):
    start = b.pos
    asc = {"object_type": b.get(5)}
    i = b.get(4)
    asc["sf_index"] = i
    asc["rate"] = b.get(24) if i == 15 else SF_RATES[i]
    asc["channel_config"] = b.get(4)
    asc["frame_length_flag"] = b.get(1)
    asc["depends_on_core_coder"] = b.get(1)
    asc["extension_flag"] = b.get(1)
    asc["bits"] = b.pos - start
    end = b.pos
    b.pos = start
    asc["value"] = b.get(end - start)
    return asc


def adts(data):
    frames, pos = [], 0
    while pos < len(data):
        b = Bits(data, pos * 8)
        f = {"offset": pos, "head": data[pos:pos + 4].hex(), "sync": b.get(12), "id": b.get(1), "layer": b.get(2),
             "protection_absent": b.get(1), "profile": b.get(2), "sf_index": b.get(4), "private": b.get(1),
             "channel_config": b.get(3), "copy": b.get(1), "home": b.get(1), "id_bit": b.get(1),
             "id_start": b.get(1), "length": b.get(13), "fullness": b.get(11), "blocks": b.get(2)}
        if f["sync"] != 0xFFF or f["length"] < 7:
            f["error"] = "bad header"
            frames.append(f)
            break
        if f["protection_absent"] == 0:
            f["crc"] = b.get(16)
        frames.append(f)
        pos += f["length"]
    return {"frames": frames, "end": pos, "size": len(data)}


def adif(data):
    b = Bits(data)
    h = {"magic": data[:4].decode("latin-1")}
    b.get(32)
    h["id_present"] = b.get(1)
    if h["id_present"]:
        b.get(72)
    h["copy"], h["home"], h["bitstream_type"] = b.get(1), b.get(1), b.get(1)
    h["bit_rate"] = b.get(23)
    n = b.get(4) + 1
    if h["bitstream_type"] == 0:
        h["fullness"] = b.get(20)
    h["pces"] = [read_pce(b) for _ in range(n)]
    if b.pos % 8:
        b.get(8 - b.pos % 8)
    h["header_bytes"] = b.pos // 8
    return h


def loas(data):
    frames, pos = [], 0
    while pos + 3 <= len(data):
        b = Bits(data, pos * 8)
        f = {"offset": pos, "sync": b.get(11), "length": b.get(13)}
        if f["sync"] != 0x2B7:
            f["error"] = "bad sync"
            frames.append(f)
            break
        f["use_same_mux"] = b.get(1)
        if not f["use_same_mux"]:
            f["mux_version"] = b.get(1)
            f["all_same_framing"] = b.get(1)
            f["subframes"] = b.get(6)
            f["programs"] = b.get(4)
            f["layers"] = b.get(3)
            f["asc"] = read_asc(b)
            f["frame_length_type"] = b.get(3)
            f["buffer_fullness"] = b.get(8)
            f["other_data"] = b.get(1)
            f["crc_present"] = b.get(1)
        n = 0
        while True:
            v = b.get(8)
            n += v
            if v != 255:
                break
        f["payload_bytes"] = n
        f["payload_bit"] = b.pos - pos * 8
        frames.append(f)
        pos += 3 + f["length"]
    return {"frames": frames, "end": pos, "size": len(data)}


def crc16(bits):
    reg = 0xFFFF
    for bit in bits:
        top = ((reg >> 15) & 1) ^ bit
        reg = (reg << 1) & 0xFFFF
        if top:
            reg ^= 0x8005
    return reg


def ics_info(b):
    info = {"reserved": b.get(1), "window_sequence": b.get(2), "window_shape": b.get(1)}
    if info["window_sequence"] == 2:
        info["max_sfb"] = b.get(4)
        info["grouping"] = b.get(7)
    else:
        info["max_sfb"] = b.get(6)
        info["predictor"] = b.get(1)
    return info


def adts_crc(data):
    """ADTS frames with protection: the CRC of the header, the first 192 bits
    of each element after its id and the first 128 of a pair's second
    channel, against the stored one. Elements must code no bands (max_sfb 0)."""
    frames = []
    for f in adts(data)["frames"]:
        if f.get("protection_absent", 1):
            continue
        start = f["offset"] * 8
        b = Bits(data, start)

        def bits(a, n):
            return [(data[(a + i) // 8] >> (7 - (a + i) % 8)) & 1 for i in range(n)]

        covered = bits(start, 56)
        b.pos = start + 72
        rec = {"offset": f["offset"], "stored": f["crc"]}
        elements = []
        while True:
            el = b.get(3)
            if el == 7:
                break
            # The element's region opens after its id.
            el_start = b.pos
            b.get(4)
            if el == 1:
                cw = b.get(1)
                if cw:
                    info = ics_info(b)
                    rec["ms_mask_present"] = b.get(2)
                    rec["max_sfb"] = info["max_sfb"]
                for ch in range(2):
                    if ch == 1:
                        second = b.pos
                    b.get(8)
                    if not cw:
                        ics_info(b)
                    b.get(3)
                elements.append((el_start, b.pos, second))
            elif el == 0:
                b.get(8)
                info = ics_info(b)
                rec["max_sfb"] = info["max_sfb"]
                b.get(3)
                elements.append((el_start, b.pos, None))
            else:
                rec["error"] = "element %d" % el
                break
        for el_start, el_end, second in elements:
            n = min(el_end - el_start, 192)
            covered += bits(el_start, n) + [0] * (192 - n)
            if second is not None:
                n = min(el_end - second, 128)
                covered += bits(second, n) + [0] * (128 - n)
        rec["computed"] = crc16(covered)
        frames.append(rec)
    return {"frames": frames, "end": 0, "size": len(data)}


def elements(data):
    """The first syntax element of each ADTS frame: its id, and for a single
    channel element its global_gain and ics_info, for a channel pair its
    common_window, the shared ics_info and ms_mask_present."""
    frames = []
    for f in adts(data)["frames"]:
        if "error" in f:
            frames.append(f)
            break
        b = Bits(data, f["offset"] * 8 + (56 if f["protection_absent"] else 72))
        rec = {"offset": f["offset"], "id": b.get(3), "tag": b.get(4)}
        if rec["id"] == 0:
            rec["global_gain"] = b.get(8)
            rec.update(ics_info(b))
        elif rec["id"] == 1:
            rec["common_window"] = b.get(1)
            if rec["common_window"]:
                rec.update(ics_info(b))
                rec["ms_mask_present"] = b.get(2)
        frames.append(rec)
    return {"frames": frames, "end": 0, "size": len(data)}


def main():
    kind, path = sys.argv[1], sys.argv[2]
    data = open(path, "rb").read()
    out = {"t": adts, "a": adif, "l": loas, "c": adts_crc, "e": elements}[kind](data)
    for rec in out["frames"] if "frames" in out else [out]:
        print(" ".join(f"{k}={v}" for k, v in flatten(rec)))
    if "frames" in out:
        print(f"end={out['end']} size={out['size']}")


def flatten(rec, prefix=""):
    for k, v in rec.items():
        if isinstance(v, dict):
            yield from flatten(v, prefix + k + ".")
        elif isinstance(v, list) and v and isinstance(v[0], dict):
            for i, item in enumerate(v):
                yield from flatten(item, f"{prefix}{k}.{i}.")
        elif isinstance(v, list):
            yield prefix + k, ",".join(str(x) for x in v).replace(" ", "")
        else:
            yield prefix + k, v


if __name__ == "__main__":
    main()
