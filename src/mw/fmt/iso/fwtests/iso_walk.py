#!/usr/bin/env python3
"""Box walker for the camera's MP4, MOV and 3GP files (struct only).

iso_walk.py FILE --cluster C --brand mp4|mov|3gp --fixture DIR [--video N] [--recovered]

Checks the layout the camera writes: ftyp of the brand, moov right after it
filling the header clusters (C + S - F - 4 bytes, a free box of at least 9
bytes last), the mdat size field at C + S - 4 and its type on a cluster
boundary (a recovered file may end in one free box behind the mdat, of at
least 9 bytes, up to the file's end; every sample lies inside the mdat), the track boxes, and every sample against the fixture: video
samples are the fixture's pictures with start codes turned into lengths and
the parameter sets left out, audio samples the raw AAC frames. Prints
key=value lines; "FAIL: ..." lines and exit status 1 on a mismatch.
"""
import argparse
import struct
import sys

FAILS = []


def fail(msg):
    FAILS.append(msg)


def u32(d, o):
    return struct.unpack(">I", d[o:o + 4])[0]


def boxes(d, start, end):
    """(type, offset, size) of the boxes in [start, end)."""
    out = []
    o = start
    while o + 8 <= end:
        size = u32(d, o)
        typ = d[o + 4:o + 8]
        if size < 8 or o + size > end:
            fail("box %r at %d has size %d" % (typ, o, size))
            break
        out.append((typ, o, size))
        o += size
    if o != end:
        fail("boxes end at %d, container at %d" % (o, end))
    return out


def child(d, parent, typ):
    _, o, size = parent
    hdr = 8
    for b in boxes(d, o + hdr, o + size):
        if b[0] == typ:
            return b
    return None


def path(d, root, *types):
    b = root
    for t in types:
        b = child(d, b, t) if b else None
    return b


def full_table(d, box, skip, width):
    _, o, size = box
    n = u32(d, o + 12 + skip)
    base = o + 16 + skip
    return n, [struct.unpack(">" + {4: "I", 8: "II"}[width], d[base + width * k:base + width * (k + 1)])
               for k in range(n)]


def nal_units(data):
    """NAL units of an Annex B picture (3- or 4-byte start codes)."""
    units = []
    i = data.find(b"\x00\x00\x01")
    while i >= 0:
        s = i + 3
        j = data.find(b"\x00\x00\x01", s)
        end = len(data) if j < 0 else (j - 1 if data[j - 1] == 0 else j)
        units.append(data[s:end])
        i = j
    return units


def hdlr_name(d, h):
    _, o, size = h
    n = d[o + 32]
    return d[o + 16:o + 20], d[o + 33:o + 33 + n].decode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("file")
    ap.add_argument("--cluster", type=int, required=True)
    ap.add_argument("--brand", required=True)
    ap.add_argument("--fixture", required=True)
    ap.add_argument("--video", type=int, default=-1)
    ap.add_argument("--text-cycle", action="store_true", help="text samples cycle through the fixture's lines")
    ap.add_argument("--raw-audio", help="PCM or IMA ADPCM fed: the audio chunks are its frames in turn")
    ap.add_argument("--raw-frame", type=int, default=0, help="bytes of one frame of --raw-audio")
    ap.add_argument("--recovered", action="store_true", help="the file was repaired after a power cut")
    a = ap.parse_args()
    d = open(a.file, "rb").read()
    C = a.cluster
    F = 24 if a.brand == "mov" else 32
    want_ftyp = {
        "mov": struct.pack(">I4s4sI4sI", 24, b"ftyp", b"qt  ", 0, b"qt  ", 0),
        "mp4": struct.pack(">I4s4sI4s4sII", 32, b"ftyp", b"avc1", 0, b"avc1", b"isom", 0, 0),
        "3gp": struct.pack(">I4s4sI4s4s4s4s", 32, b"ftyp", b"3gp6", 0, b"3gp6", b"3gp5", b"3gp4", b"avc1"),
    }[a.brand]
    if d[:F] != want_ftyp:
        fail("ftyp %r" % d[:F])
    if d[F + 4:F + 8] != b"moov":
        fail("no moov at %d" % F)
        return
    msize = u32(d, F)
    S = msize + F + 4 - C
    if S < 0 or S % C:
        fail("moov size %d leaves S = %d" % (msize, S))
    mdat_end = C + S - 4 + u32(d, C + S - 4)
    rest = len(d) - mdat_end
    if a.recovered and rest > 0:
        # The gap to the last cluster's end is one free box.
        if rest < 9 or u32(d, mdat_end) != rest or d[mdat_end + 4:mdat_end + 8] != b"free":
            fail("%d bytes behind the mdat are no free box" % rest)
        print("tail_free=%d" % rest)
    elif rest != 0:
        fail("mdat size %d, file %d" % (u32(d, C + S - 4), len(d)))
    if d[C + S:C + S + 4] != b"mdat":
        fail("mdat type not at %d" % (C + S))
    moov = (b"moov", F, msize)
    kids = boxes(d, F + 8, F + msize)
    types = [k[0] for k in kids]
    if types[:2] != [b"mvhd", b"udta"] or types[-1] != b"free":
        fail("moov children %r" % types)
    K = kids[-1][2]
    if K < 9:
        fail("free in moov is %d bytes" % K)
    M = msize - K
    print("M=%d" % M)
    print("S=%d" % S)
    print("K=%d" % K)
    mvhd = kids[0]
    timescale = u32(d, mvhd[1] + 20)
    next_id = u32(d, mvhd[1] + 104)
    udta = kids[1]
    vlta = [b for b in boxes(d, udta[1] + 8, udta[1] + udta[2]) if b[0] == b"VLTA"]
    if len(vlta) != 1:
        fail("VLTA boxes: %d" % len(vlta))
    else:
        o = vlta[0][1]
        arx, ary, mode, M_, N_, hier, idr, scale, rate = struct.unpack(">HHBBBBIII", d[o + 8:o + 28])
        print("vlta=%d,%d,%d,%d,%d,%d,%d,%d,%d,%d" % (vlta[0][2], arx, ary, mode, M_, N_, hier, idr, scale, rate))
    traks = [k for k in kids if k[0] == b"trak"]
    ids = [u32(d, path(d, t, b"tkhd")[1] + 20) for t in traks]
    print("track_ids=%s" % ",".join(map(str, ids)))
    print("next_id=%d" % next_id)
    mov = a.brand == "mov"
    # Fixture.
    lines = [tuple(map(int, l.split())) for l in open(a.fixture + "/frames.txt")]
    vlines = [l for l in lines if l[0] == 0]
    alines = [l for l in lines if l[0] == 1]
    if a.video >= 0:
        vlines = vlines[:a.video]
    h264 = open(a.fixture + "/src.h264", "rb").read()
    aud = open(a.fixture + "/audio.bin", "rb").read()
    for t in traks:
        h = path(d, t, b"mdia", b"hdlr")
        htype, name = hdlr_name(d, h)
        minf_hdlr = path(d, t, b"mdia", b"minf", b"hdlr")
        if mov != (minf_hdlr is not None):
            fail("data handler in minf: %r" % (minf_hdlr,))
        dref = path(d, t, b"mdia", b"minf", b"dinf", b"dref")
        entry = d[dref[1] + 20:dref[1] + 24]
        stbl = path(d, t, b"mdia", b"minf", b"stbl")
        stsz = child(d, stbl, b"stsz")
        ssize, n = u32(d, stsz[1] + 12), u32(d, stsz[1] + 16)
        sizes = [u32(d, stsz[1] + 20 + 4 * k) for k in range(n)] if ssize == 0 else []
        n2, offs = full_table(d, child(d, stbl, b"stco"), 0, 4)
        offs = [x[0] for x in offs]
        if ssize == 0 and n2 != n:
            fail("stco %d entries, stsz %d" % (n2, n))
        for k in range(min(len(sizes), len(offs))):
            if offs[k] < C + S + 4 or offs[k] + sizes[k] > mdat_end:
                fail("sample %d at %d (%d bytes) outside the mdat" % (k, offs[k], sizes[k]))
                break
        print("%s_name=%s" % (htype.decode().strip(), name))
        mdhd = path(d, t, b"mdia", b"mdhd")
        print("%s_mdhd=%d,%d" % (htype.decode().strip(), u32(d, mdhd[1] + 20), u32(d, mdhd[1] + 24)))
        if htype == b"vide":
            want_entry = b"alis" if mov else b"url "
            if entry != want_entry:
                fail("video dref entry %r" % entry)
            if (path(d, t, b"tapt") is not None) != mov:
                fail("tapt presence")
            print("video_frames=%d" % n)
            if n != len(vlines):
                fail("video samples %d, fed %d" % (n, len(vlines)))
            for k in range(min(n, len(vlines))):
                l = vlines[k]
                units = [u for u in nal_units(h264[l[3]:l[3] + l[4]]) if (u[0] & 0x1F) not in (7, 8)]
                # A filler-data unit (type 12: 0xff bytes, the stop bit)
                # brings the sample to a multiple of 4.
                short = sum(4 + len(u) for u in units) % 4
                if short:
                    n = {1: 3, 2: 2, 3: 5}[short]
                    units.append(b"\x0c" + b"\xff" * (n - 2) + b"\x80")
                want = b"".join(struct.pack(">I", len(u)) + u for u in units)
                got = d[offs[k]:offs[k] + sizes[k]]
                if got != want:
                    fail("video sample %d at %d differs (%d vs %d bytes)" % (k, offs[k], len(got), len(want)))
                    break
            _, stss = full_table(d, child(d, stbl, b"stss"), 0, 4)
            want_stss = [k + 1 for k, l in enumerate(vlines) if l[1] == 1]
            if [x[0] for x in stss] != want_stss:
                fail("stss %r, IDRs %r" % ([x[0] for x in stss], want_stss))
            sdtp = child(d, stbl, b"sdtp")
            flags = list(d[sdtp[1] + 12:sdtp[1] + sdtp[2]])
            # The level rule for M = 3 with a short first GOP: the two
            # pictures between reference positions, never a sync sample.
            want_sdtp = [8 if k > 0 and k % 3 != 1 and l[1] != 1 else 0 for k, l in enumerate(vlines)]
            if flags != want_sdtp:
                fail("sdtp %r" % flags[:40])
            elst = path(d, t, b"edts", b"elst")
            media_time = u32(d, elst[1] + 20)
            print("elst=%d,%d" % (u32(d, elst[1] + 16), media_time))
            stts = child(d, stbl, b"stts")
            ns = u32(d, stts[1] + 12)
            durs = []
            for k in range(ns):
                c, dl = u32(d, stts[1] + 16 + 8 * k), u32(d, stts[1] + 20 + 8 * k)
                durs += [dl] * c
            _, ctts = full_table(d, child(d, stbl, b"ctts"), 0, 8)
            dts = 0
            p0 = vlines[0][2]
            for k, l in enumerate(vlines[:n]):
                pts = (l[2] - p0) & 0x3FFFFFFF
                got = dts + ctts[k][1] - media_time
                if abs(got - pts * timescale // 90000) > 1:
                    fail("composition time of sample %d: %d, want %d" % (k, got, pts))
                    break
                dts += durs[k] if k < len(durs) else 0
            print("stts_entries=%d" % ns)
            print("stts_sum=%d" % sum(durs))
            if durs:
                print("stts_range=%d,%d" % (min(durs), max(durs)))
        elif htype == b"soun":
            want_entry = b"alis" if mov else b"url "
            if entry != want_entry:
                fail("audio dref entry %r" % entry)
            stsd = child(d, stbl, b"stsd")
            e = stsd[1] + 16
            fmt = d[e + 4:e + 8]
            print("audio_format=%s" % (fmt.decode("latin-1") if fmt.isalnum() else fmt.hex()))
            print("audio_stsd=%d" % stsd[2])
            if u32(d, e) != stsd[2] - 16:
                fail("audio entry size %d in stsd %d" % (u32(d, e), stsd[2]))
            stts = child(d, stbl, b"stts")
            print("audio_stts=%d,%d,%d" % (u32(d, stts[1] + 12), u32(d, stts[1] + 16), u32(d, stts[1] + 20)))
            print("audio_stsc=%d" % u32(d, child(d, stbl, b"stsc")[1] + 20))
            print("audio_stsz=%d,%d,%d" % (stsz[2], ssize, n))
            if fmt != b"mp4a":
                # QuickTime sound description: version, then its fields.
                ver = struct.unpack(">H", d[e + 16:e + 18])[0]
                if ver == 1:
                    ch, bits, cid, psize, rate = struct.unpack(">HHHHI", d[e + 24:e + 36])
                    v1 = struct.unpack(">IIII", d[e + 36:e + 52])
                    print("audio_v1=%d,%d,%d,%d,%d,%d,%d,%d,%d" % ((ch, bits, cid, psize, rate >> 16) + v1))
                    if stsd[2] > 68:
                        w = e + 52
                        if d[w + 4:w + 8] != b"wave":
                            fail("no wave box after the version 1 fields")
                        kids_w = boxes(d, w + 8, w + u32(d, w))
                        print("audio_wave=%d:%s" % (u32(d, w), ",".join(
                            "%s/%d" % (k[0].hex(), k[2]) for k in kids_w)))
                        if d[w + 16:w + 20] != fmt:
                            fail("frma %r" % d[w + 16:w + 20])
                        for k in kids_w:
                            if k[0] == b"enda":
                                print("audio_enda=%d" % struct.unpack(">H", d[k[1] + 8:k[1] + 10])[0])
                            if k[0] == fmt and k[2] == 28:
                                print("audio_wfx=%d,%d,%d,%d,%d,%d,%d,%d" % struct.unpack(
                                    "<HHIIHHHH", d[k[1] + 8:k[1] + 28]))
                elif ver == 2:
                    f = struct.unpack(">IIIIdIIIIII", d[e + 24:e + 72])
                    print("audio_v2=%08x,%08x,%08x,%d,%g,%d,%08x,%d,%08x,%d,%d" % f)
                else:
                    fail("sound description version %d" % ver)
            print("audio_frames=%d" % n2)
            if a.raw_audio:
                raw = open(a.raw_audio, "rb").read()
                for k in range(n2):
                    if d[offs[k]:offs[k] + a.raw_frame] != raw[k * a.raw_frame:(k + 1) * a.raw_frame]:
                        fail("audio chunk %d at %d differs" % (k, offs[k]))
                        break
            for k in range(min(n, len(alines)) if ssize == 0 else 0):
                l = alines[k]
                want = aud[l[3]:l[3] + l[4]]
                if d[offs[k]:offs[k] + sizes[k]] != want:
                    fail("audio sample %d at %d differs" % (k, offs[k]))
                    break
        else:
            if entry != b"alis":
                fail("text dref entry %r" % entry)
            tk = path(d, t, b"tkhd")
            print("text_frames=%d" % n)
            print("text_tkhd_duration=%d" % u32(d, tk[1] + 28))
            gps = open(a.fixture + "/text.bin", "rb").read()
            tlines = [l for l in lines if l[0] == 2]
            for k in range(n if a.text_cycle else min(n, len(tlines))):
                l = tlines[k % len(tlines)]
                want = struct.pack(">H", l[4]) + gps[l[3]:l[3] + l[4]]
                if d[offs[k]:offs[k] + sizes[k]] != want:
                    fail("text sample %d differs" % k)
                    break
    for f in FAILS:
        print("FAIL: " + f)
    return 1 if FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
