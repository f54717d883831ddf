#!/usr/bin/env python3
"""Walks an AVI recording of the camera and checks it against the file layout.

avi_walk.py FILE [--cluster Z] [--fixture DIR [--video R] [--audio R]] [--thumb T]

Checks the chunk tree and the size of every chunk and list (RIFF, hdrl, avih,
the stream lists with strh, strf, vprp, indx, odml, INFO, the front JUNK with
its thumbnail chunk ({u32 L, L bytes, zeros}) and the CDET block, movi, the AVIX extension), every
entry of the standard index chunks (it points at a payload of its stream
whose chunk says the same size; with --fixture DIR, the payloads are the
fixture's frames in order: its video with 4-byte start codes, its sound
without ADTS headers), the key-frame table against the index's key flags,
and, with --cluster, that the first data chunk of a front-placed header
starts on a cluster. An edited file holds runs of the fixture's frames:
--video and --audio give them as "first-end,first-end" (end excluded); "xN"
stands for N entries of no fixture frame (a merge's silent sound).
Prints key=value lines; "FAIL: ..." and status 1 on the
first mismatch.
"""
import argparse
import hashlib
import os
import struct
import sys


class Fail(Exception):
    pass


def need(cond, what):
    if not cond:
        raise Fail(what)


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def be32(b, o):
    return struct.unpack_from(">I", b, o)[0]


def pad4(n):
    return (n + 3) & ~3


def long_start_codes(p):
    out = bytearray()
    n = len(p)
    for i in range(n):
        if i + 2 < n and p[i] == 0 and p[i + 1] == 0 and p[i + 2] == 1 and (i == 0 or p[i - 1] != 0):
            out.append(0)
        out.append(p[i])
    return bytes(out)


def fixture_frames(d):
    h264 = open(os.path.join(d, "src.h264"), "rb").read()
    audio = open(os.path.join(d, "audio.bin"), "rb").read()
    video, sound = [], []
    for line in open(os.path.join(d, "frames.txt")):
        parts = line.split()
        if len(parts) < 5:
            continue
        s, t, _pts, off, size = (int(x) for x in parts[:5])
        if s == 0:
            video.append((t, long_start_codes(h264[off:off + size])))
        elif s == 1:
            sound.append(audio[off:off + size])
    return video, sound


def chunk(b, o, end, what):
    need(o + 8 <= end, "%s: chunk header at %d past %d" % (what, o, end))
    fcc = b[o:o + 4]
    size = u32(b, o + 4)
    need(o + 8 + size <= end, "%s %r at %d: size %d runs past %d" % (what, fcc, o, size, end))
    return fcc, size


def frame_list(ranges, count):
    """Fixture frame numbers of a file's entries, in order."""
    if not ranges:
        return list(range(count))
    out = []
    for part in ranges.split(","):
        if part.startswith("x"):
            out.extend([-1] * int(part[1:]))
            continue
        first, end = part.split("-")
        out.extend(range(int(first), int(end)))
    return out


def walk(path, cluster, fixture, thumb, video_runs="", audio_runs=""):
    b = open(path, "rb").read()
    kv = {}
    need(len(b) >= 12 and b[0:4] == b"RIFF" and b[8:12] == b"AVI ", "no RIFF AVI header")
    riff_size = u32(b, 4)
    riff_end = 8 + riff_size
    need(riff_end <= len(b), "RIFF size %d past the file end %d" % (riff_size, len(b)))
    ext = None
    if riff_end < len(b):
        need(b[riff_end:riff_end + 4] == b"RIFF" and b[riff_end + 8:riff_end + 12] == b"AVIX",
             "bytes after the RIFF at %d are no AVIX RIFF" % riff_end)
        ext = riff_end
    # hdrl
    o = 12
    fcc, size = chunk(b, o, riff_end, "hdrl")
    need(fcc == b"LIST" and b[o + 8:o + 12] == b"hdrl", "first list is not hdrl")
    hdrl_end = o + 8 + size
    kv["hdrl"] = size
    o += 12
    fcc, size = chunk(b, o, hdrl_end, "avih")
    need(fcc == b"avih" and size == 56, "avih size %d" % size)
    avih = struct.unpack_from("<14I", b, o + 8)
    us, _mbps, _pad, flags, total, _init, streams, _sbs, width, height = avih[:10]
    need(flags == 0x110, "avih flags 0x%x" % flags)
    need(avih[10:14] == (0, 0, 0, 0), "avih reserved words not 0")
    kv["avih_total"] = total
    kv["streams"] = streams
    kv["size"] = "%dx%d" % (width, height)
    o += 64
    lists = []
    while o < hdrl_end:
        fcc, size = chunk(b, o, hdrl_end, "hdrl item")
        need(fcc == b"LIST", "hdrl item %r" % fcc)
        lists.append((b[o + 8:o + 12], o, size))
        o += 8 + size
    need(o == hdrl_end, "hdrl items end at %d, the list at %d" % (o, hdrl_end))
    strls = [x for x in lists if x[0] == b"strl"]
    odml = [x for x in lists if x[0] == b"odml"]
    need(len(strls) == streams, "%d stream lists, avih says %d" % (len(strls), streams))
    info = {}
    has_v = has_a = False
    others = 0
    for _t, lo, lsize in strls:
        p = lo + 12
        fcc, s = chunk(b, p, lo + 8 + lsize, "strh")
        need(fcc == b"strh" and s == 56, "strh size %d" % s)
        kind = b[p + 8:p + 12]
        handler = b[p + 12:p + 16]
        scale, rate, start, length, sbs, quality, ssize = struct.unpack_from("<7I", b, p + 28)
        need(start == 0, "strh dwStart %d" % start)
        st = {"kind": kind, "scale": scale, "rate": rate, "length": length, "sbs": sbs, "ssize": ssize,
              "handler": handler}
        p += 64
        if kind == b"vids":
            has_v = True
            need(lsize == 272, "video strl size %d" % lsize)
            need(quality == 10000, "video dwQuality %d" % quality)
            fcc, s = chunk(b, p, lo + 8 + lsize, "strf")
            need(fcc == b"strf" and s == 40 and u32(b, p + 8) == 40, "video strf")
            need(u32(b, p + 12) == width and u32(b, p + 16) == height, "strf size differs from avih")
            need(b[p + 24:p + 28] == handler, "biCompression differs from fccHandler")
            need(u32(b, p + 28) == 6 * width * height, "biSizeImage")
            p += 48
            fcc, s = chunk(b, p, lo + 8 + lsize, "vprp")
            need(fcc == b"vprp", "no vprp")
            F = u32(b, p + 8 + 32)
            need(s == 36 + 32 * F and F in (1, 2), "vprp size %d for %d fields" % (s, F))
            need(u32(b, p + 8 + 8) == (rate + scale - 1) // scale, "vprp refresh rate")
            p += 8 + s
            if F == 1:
                fcc, s = chunk(b, p, lo + 8 + lsize, "JUNK")
                need(fcc == b"JUNK" and s == 24 and b[p + 8:p + 32] == bytes(24), "vprp JUNK")
                p += 32
            st["id"] = b"00dc"
            kv["video"] = "%s,%d/%d,%d" % (handler.decode("latin1"), rate, scale, length)
            kv["us_per_frame"] = us
            need(us == (1000000 * scale + rate // 2) // rate, "dwMicroSecPerFrame %d" % us)
        elif kind == b"auds":
            has_a = True
            need(lsize == 154, "audio strl size %d" % lsize)
            fcc, s = chunk(b, p, lo + 8 + lsize, "strf")
            need(fcc == b"strf" and s == 30, "audio strf size %d" % s)
            tag, ch, sr, avg, align, bits, cb = struct.unpack_from("<HHIIHHH", b, p + 8)
            need(sr == rate, "audio strf rate %d, strh %d" % (sr, rate))
            st["tag"] = tag
            if tag == 0xff:
                need(cb == 2 and avg == 16000 and align == 1024 and handler == b"mp4a", "AAC strf")
            elif tag == 0x11:
                need(cb == 2 and bits == 4 and align == 4 * ch + ch * (scale - 1) // 2, "ADPCM strf")
                need(u16(b, p + 8 + 20) == scale, "ADPCM samples per block")
            elif tag == 0x2000:
                need(cb == 0 and align == 1536 and avg == (48000 if ch == 6 else 24000), "AC-3 strf")
            p += 38
            st["id"] = b"01wb"
            kv["audio"] = "0x%x,%d,%d,%d" % (tag, sr, ch, length)
        else:
            need(kind == b"dats" and lsize == 116, "stream list %r of %d bytes" % (kind, lsize))
            others += 1
            st["id"] = None
        fcc, s = chunk(b, p, lo + 8 + lsize, "indx")
        need(fcc == b"indx" and s == 40, "indx size %d" % s)
        lpe, sub, typ, inuse = struct.unpack_from("<HBBI", b, p + 8)
        need(lpe == 4 and sub == 0 and typ == 0 and inuse == 1, "indx header")
        cid = b[p + 16:p + 20]
        if st["id"] is not None:
            need(cid == st["id"], "indx chunk id %r" % cid)
        st["id"] = cid
        qw_lo, qw_hi, dsize, dur = struct.unpack_from("<IIII", b, p + 32)
        need(qw_hi == 0, "indx qwOffset high word")
        st["ix"] = (qw_lo, dsize, dur)
        need(p + 48 == lo + 8 + lsize, "stream list ends after its indx")
        info[kind if kind != b"dats" else b"dats%d" % others] = st
    want_hdrl = 4 + 64 + (280 + 48 if has_v else 0) + (162 if has_a else 0) + 124 * others
    need(kv["hdrl"] == want_hdrl, "hdrl size %d, the streams make %d" % (kv["hdrl"], want_hdrl))
    need(len(odml) == (1 if has_v else 0), "odml lists %d" % len(odml))
    if has_v:
        _t, lo, lsize = odml[0]
        need(lsize == 40 and b[lo + 12:lo + 16] == b"dmlh" and u32(b, lo + 16) == 28, "odml list")
        kv["dmlh_total"] = u32(b, lo + 20)
    # INFO
    o = hdrl_end
    fcc, size = chunk(b, o, riff_end, "INFO")
    need(fcc == b"LIST" and b[o + 8:o + 12] == b"INFO", "no INFO list after hdrl")
    info_total = size + 8
    need(info_total in (306, 318, 328, 340), "INFO list total %d" % info_total)
    kv["info"] = info_total
    p = o + 12
    names = []
    while p < o + 8 + size:
        f, s = chunk(b, p, o + 8 + size, "INFO item")
        names.append((f.decode("latin1"), s))
        p += 8 + s
    want = [("ICRD", 12)] + ([("INAM", 14)] if info_total in (328, 340) else []) + [("ICRT", 10)] + \
        ([("ISFT", 4)] if info_total in (318, 340) else []) + [("ICMT", 248)]
    need(names == want, "INFO items %s" % names)
    kv["icrd"] = b[o + 20:o + 30].decode("latin1")
    icmt = o + info_total - 248
    kv["icmt_md5"] = hashlib.md5(b[icmt:icmt + 248]).hexdigest()
    o += info_total
    # JUNK (front) or alignment JUNK, then LIST movi
    priv = None
    front = False
    fcc, size = chunk(b, o, riff_end, "after INFO")
    junk_at = None
    if fcc == b"JUNK":
        junk_at = o
        o += 8 + size
    fcc, movi_size = chunk(b, o, riff_end, "movi")
    need(fcc == b"LIST" and b[o + 8:o + 12] == b"movi", "no LIST movi")
    movi_fcc = o + 8
    movi_end = o + 8 + movi_size
    need(movi_end == riff_end, "movi ends at %d, the RIFF at %d" % (movi_end, riff_end))
    # movi items
    p = movi_fcc + 4
    items = []
    while p < movi_end:
        f, s = chunk(b, p, movi_end, "movi item")
        items.append((f, p, s))
        p += 8 + s + (s & 1)
    need(p == movi_end, "movi items end at %d, the list at %d" % (p, movi_end))
    ext_items = []
    if ext is not None:
        fcc, rsize = chunk(b, ext, len(b), "AVIX")
        need(rsize + 8 + ext == len(b), "AVIX RIFF size %d, the file ends at %d" % (rsize, len(b)))
        need(b[ext + 12:ext + 16] == b"LIST" and b[ext + 20:ext + 24] == b"movi", "AVIX holds no movi list")
        D = len(b) - (ext + 24)
        need(rsize == D + 16 and u32(b, ext + 16) == D + 4, "AVIX sizes %d %d for %d bytes" % (rsize, u32(b, ext + 16), D))
        q = ext + 24
        while q < len(b):
            f, s = chunk(b, q, len(b), "AVIX item")
            ext_items.append((f, q, s))
            q += 8 + s + (s & 1)
        kv["riffs"] = 2
    else:
        kv["riffs"] = 1
    all_items = items + ext_items
    ix_items = [x for x in all_items if x[0][:2] == b"ix"]
    data_items = [x for x in all_items if x[0][:2] != b"ix" and x[0] != b"JUNK"]
    front = bool(items) and items[0][0][:2] == b"ix"
    kv["placement"] = "front" if front else "reserved"
    if front:
        need(junk_at is not None, "front placement without the front JUNK")
        n_ix = 0
        while n_ix < len(items) and items[n_ix][0][:2] == b"ix":
            n_ix += 1
        need(n_ix == len(ix_items), "index chunks not all at the head of movi")
        first = items[n_ix][1] if n_ix < len(items) else movi_end
        kv["first_data"] = first
        if cluster:
            need(first % cluster == 0, "first data chunk at %d, not on a %d-byte cluster" % (first, cluster))
        # front JUNK: thumbnail chunk, then CDET
        jsize = u32(b, junk_at + 4)
        q = junk_at + 8
        if b[q:q + 4] == b"\xa9thm":
            tsz = u32(b, q + 4)
            kv["thumb"] = tsz + 8
            # {u32 L, L bytes of JPEG, zeros}; L = 0: none yet.
            need(tsz >= 4, "thumbnail chunk of %d bytes holds no size word" % tsz)
            L = u32(b, q + 8)
            need(L <= tsz - 4, "thumbnail of %d bytes in a chunk of %d" % (L, tsz))
            need(b[q + 12 + L:q + 8 + tsz] == bytes(tsz - 4 - L), "thumbnail chunk not zero after its picture")
            kv["thumb_len"] = L
            kv["thumb_md5"] = hashlib.md5(b[q + 12:q + 12 + L]).hexdigest()
            if thumb:
                need(tsz + 8 == thumb, "thumbnail chunk %d bytes, %d asked" % (tsz + 8, thumb))
            q += 8 + tsz
        elif thumb:
            raise Fail("no thumbnail chunk")
        if b[q:q + 4] == b"CDET":
            priv = q
        need(q <= junk_at + 8 + jsize, "front JUNK contents run past it")
    else:
        if junk_at is not None:
            jt = u32(b, junk_at + 4) + 8
            k = 2 if has_v and has_a else 400 if has_v else 234
            r = (info_total + k) % 16
            need(r != 0 and jt == (32 - r if 16 - r <= 8 else 16 - r), "alignment JUNK of %d bytes" % jt)
        else:
            k = 2 if has_v and has_a else 400 if has_v else 234
            need((info_total + k) % 16 == 0, "alignment JUNK missing")
        tail = [x for x in all_items if x[0] == b"JUNK" and b[x[1] + 8:x[1] + 12] == b"CDET"]
        if tail:
            priv = tail[-1][1] + 8
            need(tail[-1][1] + 8 + tail[-1][2] == len(b), "the private data JUNK is not the file's last chunk")
    # index chunks against the super indexes and the data
    by_pos = {x[1]: x for x in data_items}
    counts = {}
    key_numbers = []
    key_offsets = set()
    fx_video = fx_sound = None
    if fixture:
        fx_video, fx_sound = fixture_frames(fixture)
        v_of = frame_list(video_runs, len(fx_video))
        a_of = frame_list(audio_runs, len(fx_sound))
    for kind, st in info.items():
        qw, dsize, dur = st["ix"]
        need(qw in [x[1] for x in ix_items], "indx of %r points at %d, no index chunk" % (kind, qw))
        f, s = chunk(b, qw, len(b), "ix")
        n = u32(b, qw + 12)
        need(s == 24 + 8 * n and dsize == 32 + 8 * n and dur == n, "%r index sizes" % f)
        lpe, sub, typ = struct.unpack_from("<HBB", b, qw + 8)
        need(lpe == 2 and sub == 0 and typ == 1, "%r index header" % f)
        need(b[qw + 16:qw + 20] == st["id"], "%r chunk id" % f)
        base = u32(b, qw + 20)
        need(u32(b, qw + 24) == 0 and base == movi_fcc, "qwBaseOffset %d, movi at %d" % (base, movi_fcc))
        need(st["length"] == n or (kind == b"auds" and st.get("tag") == 1), "%r strh dwLength %d, %d entries" % (kind, st["length"], n))
        biggest = 0
        for i in range(n):
            off, size = struct.unpack_from("<II", b, qw + 32 + 8 * i)
            pos = base + off - 8
            need(pos in by_pos, "%r entry %d points at %d, no chunk header there" % (kind, i, pos))
            cf, cpos, csize = by_pos[pos]
            need(cf == st["id"], "%r entry %d points at a %r chunk" % (kind, i, cf))
            payload = b[pos + 8:pos + 8 + csize]
            if kind == b"vids":
                plain = size & 0x7FFFFFFF
                need(csize == plain and csize % 4 == 0, "video entry %d size %d, chunk %d" % (i, plain, csize))
                if not size & 0x80000000:
                    key_numbers.append(i + 1)
                    key_offsets.add(off)
                if fx_video is not None:
                    need(i < len(v_of) and v_of[i] < len(fx_video), "video entry %d past the fixture" % i)
                    t, frame = fx_video[v_of[i]]
                    need(payload == frame + bytes(pad4(len(frame)) - len(frame)), "video chunk %d is not fixture frame %d" % (i, v_of[i]))
                    need((t == 1) == (not size & 0x80000000), "video entry %d key flag, picture type %d" % (i, t))
            elif kind == b"auds":
                need(csize == pad4(size), "audio entry %d size %d, chunk %d" % (i, size, csize))
                need(payload[size:] == bytes(csize - size), "audio chunk %d padding not zero" % i)
                if fx_sound is not None:
                    need(i < len(a_of) and a_of[i] < len(fx_sound) and (a_of[i] < 0 or payload[:size] == fx_sound[a_of[i]]),
                         "audio chunk %d is not fixture frame %d" % (i, a_of[i] if i < len(a_of) else -1))
            else:
                need(csize == pad4(size) and payload[size:] == bytes(csize - size), "data entry %d size %d, chunk %d" % (i, size, csize))
            # The largest video chunk payload, the largest audio frame.
            biggest = max(biggest, size & 0x7FFFFFFF)
        # The largest written, which a cut at close may have dropped.
        need(st["sbs"] >= biggest, "%r dwSuggestedBufferSize %d, largest %d" % (kind, st["sbs"], biggest))
        counts[kind] = n
    nv = counts.get(b"vids", 0)
    kv["video_frames"] = nv
    kv["audio_frames"] = counts.get(b"auds", 0)
    kv["data_frames"] = sum(v for k, v in counts.items() if k.startswith(b"dats"))
    if has_v:
        need(kv["dmlh_total"] == nv, "dmlh %d, %d video entries" % (kv["dmlh_total"], nv))
        first_riff = len([x for x in items if x[0] == b"00dc"])
        need(kv["avih_total"] == first_riff, "avih dwTotalFrames %d, %d video chunks in the first RIFF" % (kv["avih_total"], first_riff))
        kv["avix_video"] = nv - first_riff
        if ext is not None:
            first = [x for x in ext_items if x[0] == b"00dc"]
            need(first, "AVIX without video")
            kv["ext_at"] = ext
            kv["ext_first_video"] = first[0][1]
        keys = [x[1] for x in items if x[0] == b"00dc" and x[1] - movi_fcc + 8 in key_offsets]
        kv["riff1_last_key"] = keys[-1] if keys else 0
    # private data block
    if priv is not None:
        need(b[priv:priv + 4] == b"CDET", "no CDET block")
        ar = be32(b, priv + 4)
        kv["cdet"] = "%d,%d,%d,%d,%d,%d,%d,%d,%d" % (ar >> 16, ar & 0xFFFF, b[priv + 8], b[priv + 9], b[priv + 10],
                                                  b[priv + 11], be32(b, priv + 12), be32(b, priv + 16),
                                                  be32(b, priv + 20))
        q = priv + 36
        need(b[q - 4:q] != b"" and b[priv + 36:priv + 40] == b"kfrm", "no kfrm table")
        K = be32(b, priv + 40)
        keys = [be32(b, priv + 44 + 4 * j) for j in range(K)]
        q = priv + 44 + 4 * K
        need(b[q:q + 4] == b"pts ", "no pts table after %d key frames" % K)
        need(keys == key_numbers[:K] and K == len(key_numbers), "kfrm %s, index key frames %s" % (keys[:8], key_numbers[:8]))
        kv["K"] = K
    else:
        kv["K"] = "none"
    kv["file_size"] = len(b)
    kv["movi_fcc"] = movi_fcc
    return kv


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("file")
    ap.add_argument("--cluster", type=int, default=0)
    ap.add_argument("--fixture", default="")
    ap.add_argument("--thumb", type=int, default=0)
    ap.add_argument("--video", default="")
    ap.add_argument("--audio", default="")
    a = ap.parse_args()
    try:
        kv = walk(a.file, a.cluster, a.fixture, a.thumb, a.video, a.audio)
    except Fail as e:
        print("FAIL: %s" % e)
        return 1
    except (OSError, struct.error, IndexError) as e:
        print("FAIL: %s" % e)
        return 1
    for k in sorted(kv):
        print("%s=%s" % (k, kv[k]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
