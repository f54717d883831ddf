#!/usr/bin/env python3
"""Independent reader of the AVCHD database files the camera writes.

Reads INDEX.BDM (with its IDEX block), MOVIEOBJ.BDM, THUMB.TID, playlist
files (.MPL with their PLEX block) and clip information (.CPI with its EP
map), picked by the type indicator, and prints
every field as name=value, one a line. Every address, length and count is
checked against the file size and the section that holds it; the first fault
is printed as fault=... and the exit status is 1.

usage: avchd_reader.py FILE [FILE...]
"""
import sys


class Fault(Exception):
    pass


class Buf:
    def __init__(self, data):
        self.d = data

    def need(self, off, n, limit, what):
        if off < 0 or n < 0 or off + n > min(limit, len(self.d)):
            raise Fault("%s at %d+%d past %d (file %d)" % (what, off, n, limit, len(self.d)))

    def u8(self, off, limit, what):
        self.need(off, 1, limit, what)
        return self.d[off]

    def u16(self, off, limit, what):
        self.need(off, 2, limit, what)
        return int.from_bytes(self.d[off:off + 2], "big")

    def u32(self, off, limit, what):
        self.need(off, 4, limit, what)
        return int.from_bytes(self.d[off:off + 4], "big")

    def raw(self, off, n, limit, what):
        self.need(off, n, limit, what)
        return self.d[off:off + n]


def out(name, value):
    print("%s=%s" % (name, value))


def bcd(b):
    return "".join("%02x" % x for x in b)


def digits(b):
    s = b.decode("ascii", "replace")
    return s


def ext_table(f, e, end, prefix):
    """Entry table of an extension-data section; yields (k, id1, id2, start, length)."""
    n = f.u8(e + 11, end, prefix + " entry count")
    data = f.u32(e + 4, end, prefix + " data start")
    out(prefix + ".data_start", data)
    out(prefix + ".entries", n)
    if data < 12 + 12 * n or e + data > end:
        raise Fault("%s data start %d does not follow %d entries" % (prefix, data, n))
    for k in range(n):
        at = e + 12 + 12 * k
        id1, id2 = f.u16(at, end, "entry"), f.u16(at + 2, end, "entry")
        start, length = f.u32(at + 4, end, "entry"), f.u32(at + 8, end, "entry")
        p = "%s.entry%d" % (prefix, k)
        out(p + ".id1", "0x%04x" % id1)
        out(p + ".id2", "0x%04x" % id2)
        out(p + ".start", start)
        out(p + ".length", length)
        if start < data or e + start + length > end:
            raise Fault("%s block %d..%d outside the section" % (p, start, start + length))
        yield k, id1, id2, e + start, length


def maker_part(f, at, end, prefix):
    """Maker-data part (IDEX and PLEX part 3)."""
    length = f.u32(at, end, prefix + " length")
    pend = at + 4 + length
    if pend > end:
        raise Fault("%s length %d past its block" % (prefix, length))
    out(prefix + ".length", length)
    d = f.u32(at + 4, pend, prefix + " data offset")
    n = f.u8(at + 11, pend, prefix + " count")
    out(prefix + ".data_offset", d)
    out(prefix + ".count", n)
    if d != 12 + 12 * n or at + d > pend:
        raise Fault("%s data offset %d, %d entries" % (prefix, d, n))
    expect = d
    for k in range(n):
        e = at + 12 + 12 * k
        p = "%s.entry%d" % (prefix, k)
        out(p + ".id1", "0x%04x" % f.u16(e, pend, p))
        out(p + ".id2", "0x%04x" % f.u16(e + 2, pend, p))
        start, ln = f.u32(e + 4, pend, p), f.u32(e + 8, pend, p)
        out(p + ".start", start)
        out(p + ".length", ln)
        if start != expect or at + start + ln > pend:
            raise Fault("%s data at %d+%d (expected start %d, part ends %d)" % (p, start, ln, expect, pend - at))
        data = f.raw(at + start, ln, pend, p)
        out(p + ".data", data.hex())
        out(p + ".text", repr(data.split(b"\0")[0].decode("latin-1")))
        expect += ln
    return pend


# ---- INDEX.BDM ----

def read_index(f):
    size = len(f.d)
    out("type", f.raw(0, 8, size, "type").decode("ascii", "replace"))
    start, ext = f.u32(8, size, "index start"), f.u32(12, size, "extension start")
    out("index_start", start)
    out("extension_start", ext)
    if f.u32(40, size, "appinfo length") != 34:
        raise Fault("application info length is not 34")
    out("appinfo_length", 34)
    length = f.u32(start, size, "index length")
    end = start + 4 + length
    if end > size:
        raise Fault("index section length %d past the file" % length)
    out("index.length", length)
    if f.u8(start + 4, end, "fp type") != 0x40 or f.u8(start + 16, end, "top menu type") != 0x40:
        raise Fault("first playback or top menu is not a movie object")
    out("index.fp_mobj", "0x%04x" % f.u16(start + 10, end, "fp"))
    out("index.top_menu_mobj", "0x%04x" % f.u16(start + 22, end, "top"))
    n = f.u16(start + 28, end, "titles")
    out("index.titles", n)
    if length != 26 + 12 * n:
        raise Fault("index length %d does not hold %d titles" % (length, n))
    for k in range(n):
        t = start + 30 + 12 * k
        if f.u8(t, end, "title") != 0x40:
            raise Fault("title %d is not a movie object" % k)
        out("index.title%d.mobj" % k, f.u16(t + 6, end, "title"))
    if ext == 0:
        return
    if ext < end:
        raise Fault("extension start %d inside the index section" % ext)
    elen = f.u32(ext, size, "extension length")
    eend = ext + 4 + elen
    if eend > size:
        raise Fault("extension length %d past the file" % elen)
    out("ext.length", elen)
    if elen == 0:
        return
    for k, id1, id2, b, ln in ext_table(f, ext, eend, "ext"):
        read_idex(f, b, b + ln, "idex%d" % k)
    if eend != size:
        raise Fault("%d bytes after the extension data" % (size - eend))


def read_idex(f, b, end, p):
    if f.raw(b, 4, end, "IDEX") != b"IDEX":
        raise Fault("%s is not an IDEX block" % p)
    names, maker = f.u32(b + 8, end, "names offset"), f.u32(b + 12, end, "maker offset")
    out(p + ".names_offset", names)
    out(p + ".maker_offset", maker)
    a = b + 40
    if f.u32(a, end, "app info length") != 310:
        raise Fault("%s application information length is not 310" % p)
    out(p + ".maker_id", "0x%04x" % f.u16(a + 4, end, p))
    out(p + ".maker_code", "0x%04x" % f.u16(a + 6, end, p))
    out(p + ".private", f.raw(a + 8, 32, end, p).hex())
    fl = f.u8(a + 41, end, p)
    out(p + ".flag_a", fl >> 3 & 1)
    out(p + ".flag_b", fl >> 2 & 1)
    out(p + ".flag_c", fl >> 1 & 1)
    out(p + ".protect", fl & 1)
    out(p + ".thumb_ref", "0x%04x" % f.u16(a + 42, end, p))
    v = f.u8(a + 44, end, p)
    out(p + ".val_a", v >> 6 & 1)
    out(p + ".val_b", v >> 5 & 1)
    out(p + ".val_c", v >> 1 & 15)
    out(p + ".val_d", v & 1)
    out(p + ".time", bcd(f.raw(a + 45, 7, end, p)))
    out(p + ".charset", "0x%02x" % f.u8(a + 53, end, p))
    nl = f.u8(a + 54, end, p)
    out(p + ".name_len", nl)
    out(p + ".name", repr(f.raw(a + 55, 255, end, p)[:nl].decode("latin-1")))
    if names < 40 + 314:
        raise Fault("%s name lists at %d overlap the application information" % (p, names))
    n = b + names
    total = f.u32(n, end, "name lists length")
    nend = n + 4 + total
    if nend > end:
        raise Fault("%s name lists length %d past the block" % (p, total))
    out(p + ".names.length", total)
    at = n + 4
    for lst in ("fp", "menu"):
        ln = f.u32(at, nend, lst + " length")
        cnt = f.u16(at + 4, nend, lst + " count")
        out("%s.%s.count" % (p, lst), cnt)
        if ln != 2 + 6 * cnt:
            raise Fault("%s %s list length %d for %d names" % (p, lst, ln, cnt))
        for k in range(cnt):
            nm = f.raw(at + 6 + 6 * k, 6, nend, lst)
            out("%s.%s%d" % (p, lst, k), digits(nm[:5]))
        at += 4 + ln
    cnt = f.u16(at, nend, "movie count")
    out(p + ".movie.count", cnt)
    for k in range(cnt):
        e = at + 2 + 10 * k
        nm = f.raw(e, 10, nend, "movie name")
        out("%s.movie%d" % (p, k), digits(nm[:5]))
        out("%s.movie%d.kind" % (p, k), nm[5] & 3)
        out("%s.movie%d.title_index" % (p, k), int.from_bytes(nm[8:10], "big"))
    if at + 2 + 10 * cnt != nend:
        raise Fault("%s name lists length does not match their names" % p)
    if maker == 0:
        if nend != end:
            raise Fault("%s has %d bytes after its name lists" % (p, end - nend))
        return
    if b + maker != nend:
        raise Fault("%s maker data at %d, name lists end at %d" % (p, maker, nend - b))
    if maker_part(f, b + maker, end, p + ".maker") != end:
        raise Fault("%s maker data does not end the block" % p)


# ---- MOVIEOBJ.BDM ----

def read_mobj(f):
    size = len(f.d)
    out("type", f.raw(0, 8, size, "type").decode("ascii", "replace"))
    out("ext_start", f.u32(8, size, "ext"))
    length = f.u32(40, size, "length")
    end = 44 + length
    if end != size:
        raise Fault("movie object length %d, file %d" % (length, size))
    out("length", length)
    n = f.u16(48, end, "count")
    out("count", n)
    at = 50
    for k in range(n):
        fl = f.u8(at, end, "mobj flags")
        out("mobj%d.flags" % k, "0x%02x%02x" % (fl, f.u8(at + 1, end, "mobj")))
        c = f.u16(at + 2, end, "mobj commands")
        out("mobj%d.commands" % k, c)
        for i in range(c):
            out("mobj%d.cmd%d" % (k, i), f.raw(at + 4 + 12 * i, 12, end, "command").hex())
        at += 4 + 12 * c
    if at != end:
        raise Fault("%d bytes after the movie objects" % (end - at))


# ---- THUMB.TID ----

def read_tid(f):
    size = len(f.d)
    out("type", f.raw(0, 8, size, "type").decode("ascii", "replace"))
    length = f.u32(40, size, "length")
    out("length", length)
    if length == 0:
        return
    if 44 + length != size:
        raise Fault("thumbnail index length %d, file %d" % (length, size))
    n = f.u16(48, size, "count")
    out("count", n)
    out("next", f.u16(50, size, "next"))
    out("aux", f.u16(52, size, "aux"))
    if length != 28 + 12 * n:
        raise Fault("length %d does not hold %d entries" % (length, n))
    for k in range(n):
        e = 72 + 12 * k
        out("tn%d" % k, "number=%d key=%d block=%d val1=%d val2=%d" % (
            f.u16(e, size, "tn"), f.u16(e + 2, size, "tn"), f.u32(e + 4, size, "tn"),
            f.u16(e + 8, size, "tn"), f.u16(e + 10, size, "tn")))


# ---- .MPL ----

def read_mpl(f):
    size = len(f.d)
    out("type", f.raw(0, 8, size, "type").decode("ascii", "replace"))
    pl, mk, ex = f.u32(8, size, "playlist"), f.u32(12, size, "mark"), f.u32(16, size, "ext")
    out("playlist_start", pl)
    out("mark_start", mk)
    out("ext_start", ex)
    if f.u32(40, size, "appinfo length") != 14:
        raise Fault("AppInfoPlayList length is not 14")
    out("playback_type", f.u8(45, size, "playback"))
    out("uo_mask", f.raw(48, 8, size, "uo").hex())
    out("random_access", f.u8(56, size, "ra") >> 7)
    if pl < 58 or mk < 58 or (ex != 0 and ex < 58):
        raise Fault("start address inside the header")
    length = f.u32(pl, size, "playlist length")
    end = pl + 4 + length
    if end > size:
        raise Fault("PlayList length %d past the file" % length)
    out("playlist.length", length)
    n = f.u16(pl + 6, end, "items")
    sub = f.u16(pl + 8, end, "sub-paths")
    out("playlist.items", n)
    out("playlist.subpaths", sub)
    at = pl + 10
    for k in range(n):
        ln = f.u16(at, end, "item length")
        p = "item%d" % k
        if at + 2 + ln > end or ln < 48:
            raise Fault("%s length %d past the PlayList section" % (p, ln))
        it_end = at + 2 + ln
        out(p + ".offset", at)
        out(p + ".length", ln)
        out(p + ".clip", digits(f.raw(at + 2, 5, it_end, p)))
        out(p + ".codec", f.raw(at + 7, 4, it_end, p).decode("ascii", "replace"))
        out(p + ".cc", f.u8(at + 12, it_end, p))
        out(p + ".stc_id", f.u8(at + 13, it_end, p))
        out(p + ".in", f.u32(at + 14, it_end, p))
        out(p + ".out", f.u32(at + 18, it_end, p))
        out(p + ".uo_mask", f.raw(at + 22, 8, it_end, p).hex())
        out(p + ".random_access", f.u8(at + 30, it_end, p) >> 7)
        out(p + ".still_mode", f.u8(at + 31, it_end, p))
        out(p + ".still_time", f.u16(at + 32, it_end, p))
        s = at + 34
        sl = f.u16(s, it_end, "stn")
        counts = [f.u8(s + 4 + i, it_end, "stn") for i in range(4)]
        out(p + ".stn.length", sl)
        out(p + ".streams", "video=%d audio=%d pg=%d ig=%d" % tuple(counts))
        if sl != 14 + 16 * sum(counts) or s + 2 + sl != it_end:
            raise Fault("%s stream table length %d for %d streams" % (p, sl, sum(counts)))
        e = s + 16
        for kind, c in zip(("video", "audio", "pg", "ig"), counts):
            for i in range(c):
                q = "%s.%s%d" % (p, kind, i)
                if f.u8(e, it_end, q) != 9 or f.u8(e + 10, it_end, q) != 5:
                    raise Fault("%s entry or attribute length" % q)
                t = f.u8(e + 1, it_end, q)
                out(q + ".entry_type", t)
                out(q + ".pid", "0x%04x" % f.u16(e + (2 if t == 1 else 4), it_end, q))
                coding = f.u8(e + 11, it_end, q)
                out(q + ".coding", "0x%02x" % coding)
                b2 = f.u8(e + 12, it_end, q)
                if coding == 0x1B:
                    out(q + ".video_format", b2 >> 4)
                    out(q + ".frame_rate", b2 & 15)
                elif coding in (0x80, 0x81):
                    out(q + ".presentation", b2 >> 4)
                    out(q + ".sampling", b2 & 15)
                    out(q + ".lang", f.raw(e + 13, 3, it_end, q).decode("latin-1"))
                e += 16
        at = it_end
    for k in range(sub):
        sl = f.u32(at, end, "sub-path")
        if at + 4 + sl > end:
            raise Fault("sub-path %d length past the section" % k)
        out("subpath%d.length" % k, sl)
        at += 4 + sl
    if at != end:
        raise Fault("%d bytes after the play items in the PlayList section" % (end - at))
    if mk == end + 16 and f.raw(end, 4, mk, "name") == b"VLTA":
        out("side_ext", repr(f.raw(end + 4, 12, mk, "name").decode("utf-16-be").split("\0")[0]))
    elif mk != end:
        raise Fault("PlayListMark start %d, PlayList section ends at %d" % (mk, end))
    ml = f.u32(mk, size, "mark length")
    mend = mk + 4 + ml
    if mend > size:
        raise Fault("PlayListMark length %d past the file" % ml)
    cnt = f.u16(mk + 4, mend, "marks")
    out("marks.length", ml)
    out("marks.count", cnt)
    if ml != 2 + 14 * cnt:
        raise Fault("mark length %d for %d marks" % (ml, cnt))
    for k in range(cnt):
        m = mk + 6 + 14 * k
        p = "mark%d" % k
        out(p + ".type", f.u8(m + 1, mend, p))
        item = f.u16(m + 2, mend, p)
        if item >= n:
            raise Fault("%s lies in play item %d of %d" % (p, item, n))
        out(p + ".item", item)
        out(p + ".time", f.u32(m + 4, mend, p))
        out(p + ".pid", "0x%04x" % f.u16(m + 8, mend, p))
        out(p + ".duration", f.u32(m + 10, mend, p))
    if ex == 0:
        if mend != size:
            raise Fault("%d bytes after the marks" % (size - mend))
        return
    if ex != mend:
        raise Fault("ExtensionData start %d, marks end at %d" % (ex, mend))
    el = f.u32(ex, size, "ext length")
    eend = ex + 4 + el
    out("ext.length", el)
    if eend != size:
        raise Fault("ExtensionData length %d, file ends %d bytes on" % (el, size - ex - 4))
    if el == 0:
        return
    for k, id1, id2, b, ln in ext_table(f, ex, eend, "ext"):
        read_plex(f, b, b + ln, "plex%d" % k, cnt)


def read_plex(f, b, end, p, marks):
    if f.raw(b, 4, end, p) != b"PLEX":
        raise Fault("%s is not a PLEX block" % p)
    p2, p3 = f.u32(b + 8, end, p), f.u32(b + 12, end, p)
    out(p + ".part2_offset", p2)
    out(p + ".part3_offset", p3)
    a = b + 40
    if f.u32(a, end, p) != 280:
        raise Fault("%s part 1 length is not 280" % p)
    out(p + ".meta.v1", "0x%04x" % f.u16(a + 4, end, p))
    out(p + ".meta.v2", "0x%04x" % f.u16(a + 6, end, p))
    out(p + ".meta.v3", "0x%04x" % f.u16(a + 12, end, p))
    out(p + ".meta.flags", "0x%02x" % f.u8(a + 14, end, p))
    out(p + ".meta.time", bcd(f.raw(a + 15, 7, end, p)))
    out(p + ".meta.b23", f.u8(a + 23, end, p))
    out(p + ".meta.b24", f.u8(a + 24, end, p))
    out(p + ".meta.tail", f.u32(a + 280, end, p))
    if p2 != 40 + 284:
        raise Fault("%s part 2 at %d, part 1 ends at 324" % (p, p2))
    e = b + p2
    el = f.u32(e, end, p + " part 2")
    eend = e + 4 + el
    cnt = f.u16(e + 4, end, p + " part 2")
    out(p + ".emarks.length", el)
    out(p + ".emarks.count", cnt)
    if eend > end or el != 2 + 66 * cnt:
        raise Fault("%s part 2 length %d for %d mark extensions" % (p, el, cnt))
    if cnt != marks:
        raise Fault("%s has %d mark extensions for %d marks" % (p, cnt, marks))
    for k in range(cnt):
        m = e + 6 + 66 * k
        q = "%s.emark%d" % (p, k)
        out(q + ".maker_id", "0x%04x" % f.u16(m, eend, q))
        out(q + ".maker_code", "0x%04x" % f.u16(m + 2, eend, q))
        out(q + ".protect", f.u8(m + 7, eend, q) & 1)
        out(q + ".thumb", "0x%04x" % f.u16(m + 8, eend, q))
        out(q + ".flags10", "0x%02x" % f.u8(m + 10, eend, q))
        out(q + ".time", bcd(f.raw(m + 11, 7, eend, q)))
        out(q + ".b18", f.u8(m + 18, eend, q))
        out(q + ".tail", f.raw(m + 60, 4, eend, q).hex())
    if p3 == 0:
        if eend != end:
            raise Fault("%s has %d bytes after part 2" % (p, end - eend))
        return
    if b + p3 != eend:
        raise Fault("%s part 3 at %d, part 2 ends at %d" % (p, p3, eend - b))
    if maker_part(f, b + p3, end, p + ".maker") != end:
        raise Fault("%s maker data does not end the block" % p)


def read_clpi(f):
    size = len(f.d)
    seq = f.u32(8, size, "SequenceInfo address")
    prog = f.u32(12, size, "ProgramInfo address")
    cpi = f.u32(16, size, "CPI address")
    mark = f.u32(20, size, "ClipMark address")
    ext = f.u32(24, size, "ExtensionData address")
    if not 40 < seq < prog < cpi < mark <= size or (ext != 0 and not mark < ext <= size):
        raise Fault("section addresses out of order")
    # ClipInfo
    length = f.u32(40, seq, "ClipInfo length")
    ci_end = 44 + length
    if ci_end > seq:
        raise Fault("ClipInfo runs past SequenceInfo")
    out("clip_stream_type", f.u8(46, ci_end, "clip_stream_type"))
    out("application_type", f.u8(47, ci_end, "application_type"))
    out("is_atc_delta", f.u32(48, ci_end, "is_ATC_delta") & 1)
    out("ts_recording_rate", f.u32(52, ci_end, "TS_recording_rate"))
    out("num_source_packets", f.u32(56, ci_end, "number_of_source_packets"))
    ti = 60 + 128
    tlen = f.u16(ti, ci_end, "TS_type_info length")
    if ti + 2 + tlen > ci_end:
        raise Fault("TS_type_info past ClipInfo")
    out("ts_type_flags", "0x%x" % f.u8(ti + 2, ci_end, "validity flags"))
    out("ts_format_identifier", digits(f.raw(ti + 3, 4, ci_end, "format identifier")))
    if seq - ci_end == 32:
        p = ci_end
        out("private.M", f.u8(p, seq, "M"))
        out("private.N", f.u8(p + 1, seq, "N"))
        out("private.gop_type", f.u8(p + 2, seq, "gop_type"))
        out("private.idr_interval", f.u32(p + 3, seq, "idr_interval"))
        out("private.first_frame_size", f.u32(p + 15, seq, "first_frame_size"))
        out("private.vcfno", f.u32(p + 19, seq, "vcfno"))
        out("private.acfno", f.u32(p + 23, seq, "acfno"))
    # SequenceInfo
    slen = f.u32(seq, prog, "SequenceInfo length")
    send = seq + 4 + slen
    if send > prog:
        raise Fault("SequenceInfo past ProgramInfo")
    out("atc_sequences", f.u8(seq + 5, send, "number_of_ATC_sequences"))
    out("spn_atc_start", f.u32(seq + 6, send, "SPN_ATC_start"))
    n = f.u8(seq + 10, send, "number_of_STC_sequences")
    out("stc_sequences", n)
    if slen != 8 + 14 * n:
        raise Fault("SequenceInfo length %d for %d STC sequences" % (slen, n))
    for k in range(n):
        a = seq + 12 + 14 * k
        out("stc.%d.pcr_pid" % k, "0x%x" % f.u16(a, send, "PCR_PID"))
        out("stc.%d.spn_stc_start" % k, f.u32(a + 2, send, "SPN_STC_start"))
        out("stc.%d.start" % k, f.u32(a + 6, send, "presentation_start_time"))
        out("stc.%d.end" % k, f.u32(a + 10, send, "presentation_end_time"))
    # ProgramInfo
    plen = f.u32(prog, cpi, "ProgramInfo length")
    pend = prog + 4 + plen
    if pend > cpi:
        raise Fault("ProgramInfo past CPI")
    out("program_sequences", f.u8(prog + 5, pend, "number_of_program_sequences"))
    out("program_map_pid", "0x%x" % f.u16(prog + 10, pend, "program_map_PID"))
    ns = f.u8(prog + 12, pend, "number_of_streams_in_ps")
    out("streams", ns)
    at = prog + 14
    for k in range(ns):
        pid = f.u16(at, pend, "stream_PID")
        clen = f.u8(at + 2, pend, "StreamCodingInfo length")
        f.need(at + 3, clen, pend, "StreamCodingInfo")
        ctype = f.u8(at + 3, pend, "coding type")
        out("stream.%d.pid" % k, "0x%x" % pid)
        out("stream.%d.coding_type" % k, "0x%x" % ctype)
        out("stream.%d.format" % k, "0x%x" % f.u8(at + 4, pend, "format"))
        if ctype == 0x1b:
            out("stream.%d.aspect" % k, "0x%x" % f.u8(at + 5, pend, "aspect"))
        else:
            out("stream.%d.language" % k, digits(f.raw(at + 5, 3, pend, "language")))
        at += 3 + clen
    if at != pend:
        raise Fault("ProgramInfo streams end at %d, length says %d" % (at, pend))
    # CPI with its EP map
    clen = f.u32(cpi, mark, "CPI length")
    cend = cpi + 4 + clen
    if cend > mark:
        raise Fault("CPI past ClipMark")
    out("cpi_type", f.u16(cpi + 4, cend, "CPI_type") & 0xf)
    out("ep_stream_pid_entries", f.u16(cpi + 6, cend, "number_of_stream_PID_entries") & 0xff)
    out("ep_pid", "0x%x" % f.u16(cpi + 8, cend, "stream_PID"))
    w = f.u32(cpi + 10, cend, "EP counts") << 16 | f.u16(cpi + 14, cend, "EP counts")
    out("ep_stream_type", (w >> 34) & 0xf)
    nc = (w >> 18) & 0xffff
    nf = w & 0x3ffff
    out("ep_coarse", nc)
    out("ep_fine", nf)
    epm = cpi + 6 + f.u32(cpi + 16, cend, "EP_map_for_one_stream_PID_start_address")
    fine_at = epm + f.u32(epm, cend, "EP_fine_table_start_address")
    if epm + 4 + 8 * nc > fine_at or fine_at + 4 * nf != cend:
        raise Fault("EP tables do not fill the CPI")
    for k in range(nc):
        a = f.u32(epm + 4 + 8 * k, cend, "coarse entry")
        out("coarse.%d" % k, "%d,%d,%d" % (a >> 14, a & 0x3fff, f.u32(epm + 8 + 8 * k, cend, "coarse SPN")))
    for k in range(nf):
        a = f.u32(fine_at + 4 * k, cend, "fine entry")
        out("fine.%d" % k, "%d,%d,%d" % ((a >> 28) & 7, (a >> 17) & 0x7ff, a & 0x1ffff))
    out("clip_marks_length", f.u32(mark, size, "ClipMark length"))
    if ext == 0:
        return
    elen = f.u32(ext, size, "ExtensionData length")
    eend = ext + 4 + elen
    if eend != size:
        raise Fault("ExtensionData ends at %d, file at %d" % (eend, size))
    base = ext + f.u32(ext + 4, eend, "data_block_start_address")
    ne = f.u8(ext + 11, eend, "number_of_ext_data_entries")
    for k in range(ne):
        a = ext + 12 + 12 * k
        id1, id2 = f.u16(a, eend, "ID1"), f.u16(a + 2, eend, "ID2")
        start = ext + f.u32(a + 4, eend, "ext_data_start_address")
        ln = f.u32(a + 8, eend, "ext_data_length")
        f.need(start, ln, eend, "ext data")
        out("ext.%d.id" % k, "0x%04x.0x%04x" % (id1, id2))
        out("ext.%d.length" % k, ln)
        if f.raw(start, 4, eend, "tag") == b"CLEX":
            out("ext.%d.maker_id" % k, "0x%x" % f.u16(start + 44, eend, "maker ID"))
            out("ext.%d.maker_code" % k, "0x%x" % f.u16(start + 46, eend, "maker code"))
            out("ext.%d.size_code" % k, f.u8(start + 60, eend, "size code"))
            out("ext.%d.level" % k, f.u8(start + 63, eend, "level"))
    if base > eend:
        raise Fault("data block past the file")


READERS = {b"INDX": read_index, b"MOBJ": read_mobj, b"TIDX": read_tid, b"MPLS": read_mpl, b"HDMV": read_clpi}


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    status = 0
    for path in argv[1:]:
        out("file", path)
        try:
            with open(path, "rb") as fh:
                data = fh.read()
            f = Buf(data)
            out("size", len(data))
            kind = data[:4]
            if kind not in READERS or data[4:8] != b"0100":
                raise Fault("unknown type indicator %r" % data[:8])
            READERS[kind](f)
        except Fault as e:
            out("fault", e)
            status = 1
        except OSError as e:
            out("fault", e)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
