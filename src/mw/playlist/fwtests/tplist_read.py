#!/usr/bin/env python3
"""Reads a text playlist file and checks every rule of its layout.

UTF-16LE text without a byte-order mark: a header token "#title", the info
line of ten fixed-width lower-case hex fields, then one PI section per clip
and one mark section per clip. Prints the list as JSON; exit 1 with the
first fault on stderr.
"""
import json
import struct
import sys

HEX = set("0123456789abcdef")


class Fault(Exception):
    pass


def need(cond, what):
    if not cond:
        raise Fault(what)


def hexfield(text, at, width, what):
    f = text[at:at + width]
    need(len(f) == width and set(f) <= HEX, "%s: bad hex %r at %d" % (what, f, at))
    need(text[at + width:at + width + 1] == "|", "%s: no separator at %d" % (what, at + width))
    return int(f, 16), at + width + 1


def section(text, at, what):
    """Leading L, end of section (after its line end); checks trailing L."""
    L, _ = hexfield(text, at, 8, what + " L")
    end = at + L + 2
    need(end <= len(text), "%s: past the end" % what)
    tail = text[at + L - 8:at + L]
    need(tail == "%08x" % L, "%s: trailing L %r != leading %08x" % (what, tail, L))
    need(text[at + L:end] == "\r\n", "%s: no line end" % what)
    return L, end


def read(data):
    need(len(data) % 2 == 0, "odd byte count")
    need(not data.startswith(b"\xff\xfe"), "byte-order mark")
    text = data.decode("utf-16-le")
    bar = text.find("|")
    need(text.startswith("#") and bar > 0, "no header token")
    H = bar
    need(H <= 21, "title longer than 20")
    title = text[1:H]
    at = H + 1
    widths = [8, 8, 4, 8, 8, 4, 8, 8, 16, 4]
    F = []
    for i, w in enumerate(widths):
        v, at = hexfield(text, at, w, "F%d" % i)
        F.append(v)
    need(text[at:at + 2] == "\r\n", "no line end after the info line")
    need(at + 2 - (H + 1) == 88, "info line not 88 characters")
    hdr_end = (H + 1 + 88) * 2
    f0, f1, f2, f3, f4, f5 = F[:6]
    # F8: eight bytes in memory order.
    f8_at = H + 1 + (8 + 1) * 2 + (4 + 1) + (8 + 1) * 2 + (4 + 1) + (8 + 1) * 2
    f8_raw = bytes.fromhex(text[f8_at:f8_at + 16])
    frame_rate = struct.unpack("<d", f8_raw)[0]
    clips = []
    if f0 != 0:
        need(f0 == hdr_end, "F0 %d != %d" % (f0, hdr_end))
        need(f1 == f3, "F1 %d != F3 %d" % (f1, f3))
        need(f4 == len(data), "F4 %d != file size %d" % (f4, len(data)))
        pi_at = f0 // 2
        for i in range(f2):
            need(pi_at * 2 < f1, "PI section %d past F1" % i)
            L, end = section(text, pi_at, "PI %d" % i)
            typ, p = hexfield(text, pi_at + 9, 2, "PI %d type" % i)
            bar = text.find("|", p)
            need(bar > p, "PI %d: no path" % i)
            path = text[p:bar]
            S, p = hexfield(text, bar + 1, 4, "PI %d S" % i)
            need(L == len(path) + 26 + 27 * S, "PI %d: L %d != P + 26 + 27S" % (i, L))
            els = []
            for k in range(S):
                size, p = hexfield(text, p, 8, "PI %d el %d size" % (i, k))
                start, p = hexfield(text, p, 8, "PI %d el %d start" % (i, k))
                stop, p = hexfield(text, p, 8, "PI %d el %d end" % (i, k))
                els.append([size, start, stop])
            for k in range(1, S):
                need(els[k][1] == els[k - 1][2] and els[k][2] == els[k][1] - 1,
                     "PI %d: segment %d ends out of step" % (i, k))
            need(p == pi_at + L - 8, "PI %d: fields do not fill L" % i)
            clips.append({"type": typ, "path": path, "S": S, "elements": els})
            pi_at = end
        need(pi_at * 2 == f1, "PI sections end at %d, F1 %d" % (pi_at * 2, f1))
        mk_at = f3 // 2
        total = 0
        for i in range(f2):
            L, end = section(text, mk_at, "mark %d" % i)
            M, p = hexfield(text, mk_at + 9, 4, "mark %d M" % i)
            need(L == 22 + 17 * M, "mark %d: L %d != 22 + 17M" % (i, L))
            marks = []
            for k in range(M):
                seg, p = hexfield(text, p, 4, "mark %d.%d seg" % (i, k))
                t, p = hexfield(text, p, 8, "mark %d.%d time" % (i, k))
                kind, p = hexfield(text, p, 2, "mark %d.%d kind" % (i, k))
                need(seg < clips[i]["S"], "mark %d.%d: segment %d of %d" % (i, k, seg, clips[i]["S"]))
                marks.append([seg, t, kind])
            need(all(marks[k][1] < marks[k + 1][1] for k in range(M - 1)), "mark %d: times not ascending" % i)
            need(p == mk_at + L - 8, "mark %d: fields do not fill L" % i)
            clips[i]["marks"] = marks
            total += M
            mk_at = end
        need(mk_at * 2 == f4, "mark sections end at %d, F4 %d" % (mk_at * 2, f4))
        need(total == f5, "F5 %d != sum of M %d" % (f5, total))
    else:
        need(f2 == 0 and f5 == 0, "no F0 but clips")
        need(len(data) == hdr_end, "empty list with trailing bytes")
    return {"title": title, "H": H, "F": F, "frame_rate": frame_rate, "clips": clips}


def main():
    data = open(sys.argv[1], "rb").read()
    try:
        out = read(data)
    except Fault as e:
        print("tplist_read: %s" % e, file=sys.stderr)
        sys.exit(1)
    print(json.dumps(out, sort_keys=True))


if __name__ == "__main__":
    main()
