#!/usr/bin/env python3
"""Checks an MPEG-2 transport stream (188-byte packets) or an AVCHD clip
stream (192-byte source packets: a 4-byte arrival time stamp in front).

Checks: sync bytes, continuity counters, table sections (CRC-32/MPEG-2),
PAT -> PMT -> elementary streams, PES headers (start code, stream id, length,
time-stamp markers), adaptation-field stuffing, PCR (and arrival time stamps)
never running back, PCR and table spacing, and a decoder buffer model per
elementary stream: a 512-byte transport buffer leaking at a fixed rate into an
elementary buffer that access units leave at their decoding times (overflow
of either, data arriving after its decoding time).

Prints key=value lines (counts, PIDs, stream types, first time stamps, the
largest spacings) and every fault; exit status 1 when there is a fault.

usage: ts_check.py FILE [--m2ts] [--table-gap SECONDS] [--video-leak BPS]
                        [--audio-leak BPS] [--video-eb BYTES] [--audio-eb BYTES]
                        [--quiet-model] [--no-tb]
"""
import argparse
import sys

CLOCK = 27000000


def crc32_mpeg2(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if crc & 0x80000000 else (crc << 1) & 0xFFFFFFFF
    return crc


def read_stamp(b):
    return (((b[0] >> 1) & 7) << 30) | (b[1] << 22) | ((b[2] >> 1) << 15) | (b[3] << 7) | (b[4] >> 1)


def stamp_markers_ok(b, prefix):
    return (b[0] >> 4) == prefix and (b[0] & 1) and (b[2] & 1) and (b[4] & 1)


class Stream:
    def __init__(self, pid, stype):
        self.pid = pid
        self.stype = stype
        self.packets = []   # (arrival, payload bytes)
        self.units = []     # [first packet index, dts, pts, bytes]
        self.pes_len = None
        self.pes_got = 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("file")
    ap.add_argument("--m2ts", action="store_true")
    ap.add_argument("--table-gap", type=float, default=0.1)
    ap.add_argument("--video-leak", type=float, default=20000000 * 1.0)
    ap.add_argument("--audio-leak", type=float, default=2000000.0)
    ap.add_argument("--video-eb", type=int, default=3000000)
    ap.add_argument("--audio-eb", type=int, default=80000)
    ap.add_argument("--quiet-model", action="store_true")
    # Transport-buffer timing needs every slot in the file (null packets
    # on, or arrival time stamps).
    ap.add_argument("--no-tb", action="store_true")
    a = ap.parse_args()
    data = open(a.file, "rb").read()
    size = 192 if a.m2ts else 188
    faults = []

    def fault(msg):
        if len(faults) < 50:
            faults.append(msg)
        elif len(faults) == 50:
            faults.append("... more faults")

    if len(data) % size:
        fault("file size %d is not a multiple of %d" % (len(data), size))
    n = len(data) // size
    cc = {}
    pmt_pid = None
    streams = {}
    pcrs = []          # (packet index, pcr)
    ats = []
    tables = {"pat": [], "pmt": [], "sit": []}
    info = {"packets": n, "null_packets": 0, "pcr_pid": None}
    sections_bad = 0
    for i in range(n):
        p = data[i * size:(i + 1) * size]
        if a.m2ts:
            ats.append(int.from_bytes(p[0:4], "big") & 0x3FFFFFFF)
            p = p[4:]
        if p[0] != 0x47:
            fault("packet %d: sync byte 0x%02x" % (i, p[0]))
            continue
        pusi = bool(p[1] & 0x40)
        pid = ((p[1] & 0x1F) << 8) | p[2]
        afc = (p[3] >> 4) & 3
        counter = p[3] & 15
        if p[1] & 0x80:
            fault("packet %d: transport_error_indicator" % i)
        if p[3] & 0xC0:
            fault("packet %d: scrambled" % i)
        if pid == 0x1FFF:
            info["null_packets"] += 1
            continue
        if afc == 0:
            fault("packet %d: adaptation_field_control 0" % i)
            continue
        k = 4
        if afc & 2:
            afl = p[4]
            if afl > 183 or (afc == 3 and afl > 182):
                fault("packet %d: adaptation field length %d" % (i, afl))
                continue
            if afc == 2 and afl != 183:
                fault("packet %d: adaptation-only packet with length %d" % (i, afl))
            if afl > 0:
                flags = p[5]
                j = 6
                if flags & 0x10:
                    b = p[6:12]
                    base = (b[0] << 25) | (b[1] << 17) | (b[2] << 9) | (b[3] << 1) | (b[4] >> 7)
                    ext = ((b[4] & 1) << 8) | b[5]
                    if ext >= 300:
                        fault("packet %d: PCR extension %d" % (i, ext))
                    pcrs.append((i, base * 300 + ext, pid))
                    j += 6
                if flags & 0x08:
                    j += 6
                if flags & 0x04:
                    j += 1
                stuffing = p[j:5 + afl]
                if any(x != 0xFF for x in stuffing) and not (flags & 0x06):
                    fault("packet %d: stuffing bytes other than 0xFF" % i)
            k = 5 + afl
        payload = p[k:] if afc & 1 else b""
        # continuity: counts packets with payload; adaptation-only packets keep it
        if afc & 1:
            if pid in cc and counter != (cc[pid] + 1) % 16:
                fault("packet %d: PID 0x%x continuity %d after %d" % (i, pid, counter, cc[pid]))
            cc[pid] = counter
        elif pid in cc and counter != cc[pid]:
            fault("packet %d: PID 0x%x adaptation-only packet changes its counter" % (i, pid))
        else:
            cc.setdefault(pid, counter)
        if pid == 0 or pid == pmt_pid or pid == 0x1F:
            if not pusi:
                fault("packet %d: table packet without payload_unit_start_indicator" % i)
                continue
            ptr = payload[0]
            sec = payload[1 + ptr:]
            slen = ((sec[1] & 0x0F) << 8) | sec[2]
            body = sec[:3 + slen]
            if len(body) < 3 + slen or crc32_mpeg2(body) != 0:
                sections_bad += 1
                fault("packet %d: section CRC of PID 0x%x" % (i, pid))
                continue
            if any(x != 0xFF for x in sec[3 + slen:]):
                fault("packet %d: bytes after the section are not 0xFF" % i)
            if pid == 0:
                tables["pat"].append(i)
                if body[0] != 0:
                    fault("PAT table_id %d" % body[0])
                progs = body[8:-4]
                info["ts_id"] = (body[3] << 8) | body[4]
                for q in range(0, len(progs), 4):
                    num = (progs[q] << 8) | progs[q + 1]
                    ppid = ((progs[q + 2] & 0x1F) << 8) | progs[q + 3]
                    if num == 0:
                        info["network_pid"] = "0x%x" % ppid
                    else:
                        info["program"] = num
                        pmt_pid = ppid
                        info["pmt_pid"] = "0x%x" % ppid
            elif pid == 0x1F:
                tables["sit"].append(i)
                if body[0] != 0x7F:
                    fault("SIT table_id 0x%x" % body[0])
            else:
                tables["pmt"].append(i)
                if body[0] != 2:
                    fault("PMT table_id %d" % body[0])
                info["pmt_section_length"] = "0x%x" % slen
                info["pcr_pid"] = "0x%x" % (((body[8] & 0x1F) << 8) | body[9])
                pil = ((body[10] & 0x0F) << 8) | body[11]
                q = 12 + pil
                es = body[q:-4]
                found = []
                q = 0
                while q + 5 <= len(es):
                    st = es[q]
                    epid = ((es[q + 1] & 0x1F) << 8) | es[q + 2]
                    eil = ((es[q + 3] & 0x0F) << 8) | es[q + 4]
                    found.append((st, epid))
                    if epid not in streams:
                        streams[epid] = Stream(epid, st)
                    q += 5 + eil
                if q != len(es):
                    fault("PMT stream loop overruns its section")
                info["streams"] = ",".join("0x%x:0x%x" % (st, epid) for st, epid in found)
            continue
        s = streams.get(pid)
        if s is None:
            if pid != 0x1001:
                fault("packet %d: PID 0x%x before the PMT names it" % (i, pid))
            continue
        if pusi:
            if s.pes_len not in (None, 0) and s.pes_got != s.pes_len:
                fault("PID 0x%x: PES of %d bytes for a length of %d" % (pid, s.pes_got, s.pes_len))
            if payload[0:3] != b"\x00\x00\x01":
                fault("packet %d: PES start code missing" % i)
                continue
            sid = payload[3]
            want = {0x1B: (0xE0,), 0x0F: (0xC0,), 0x81: (0xFD,), 0x80: (0xBD,)}.get(s.stype, (0xBD,))
            if sid not in want:
                fault("packet %d: stream_id 0x%x for stream type 0x%x" % (i, sid, s.stype))
            plen = (payload[4] << 8) | payload[5]
            if (payload[6] & 0xC0) != 0x80:
                fault("packet %d: PES marker bits" % i)
            flags = payload[7] >> 6
            hl = payload[8]
            pts = dts = None
            if flags & 2:
                if not stamp_markers_ok(payload[9:14], 3 if flags == 3 else 2):
                    fault("packet %d: PTS markers" % i)
                pts = read_stamp(payload[9:14])
                dts = pts
            if flags == 3:
                if not stamp_markers_ok(payload[14:19], 1):
                    fault("packet %d: DTS markers" % i)
                dts = read_stamp(payload[14:19])
            if flags == 1:
                fault("packet %d: PTS_DTS_flags 01" % i)
            if pts is None:
                fault("packet %d: PES without PTS" % i)
            s.pes_len = plen
            s.pes_got = len(payload) - 6
            s.units.append([len(s.packets), dts, pts, len(payload) - 9 - hl])
        else:
            if not s.units:
                fault("packet %d: PID 0x%x data before its first PES header" % (i, pid))
                continue
            s.pes_got += len(payload)
            s.units[-1][3] += len(payload)
        s.packets.append((i, len(payload) if not pusi else len(payload) - 9 - payload[8]))
    for s in streams.values():
        if s.pes_len not in (None, 0) and s.pes_got != s.pes_len:
            fault("PID 0x%x: last PES of %d bytes for a length of %d" % (s.pid, s.pes_got, s.pes_len))

    # Arrival times: the ATS of each packet, or PCRs interpolated by position.
    arrival = [0] * n
    if a.m2ts:
        base = 0
        for i in range(n):
            if i and ats[i] < ats[i - 1] - (1 << 29):
                base += 1 << 30
            arrival[i] = base + ats[i]
            if i and arrival[i] < arrival[i - 1]:
                fault("packet %d: arrival time stamp runs back" % i)
        steps = sorted(set(arrival[i] - arrival[i - 1] for i in range(1, n)))
        info["ats_step_min"] = steps[0] if steps else 0
    else:
        pcr_only = [(i, v) for i, v, pid in pcrs]
        for q in range(1, len(pcr_only)):
            if pcr_only[q][1] <= pcr_only[q - 1][1]:
                fault("PCR runs back at packet %d" % pcr_only[q][0])
        if len(pcr_only) >= 2:
            for q in range(len(pcr_only) - 1):
                (i0, v0), (i1, v1) = pcr_only[q], pcr_only[q + 1]
                for i in range(i0, i1):
                    arrival[i] = v0 + (v1 - v0) * (i - i0) // (i1 - i0)
            (i0, v0), (i1, v1) = pcr_only[0], pcr_only[1]
            for i in range(0, i0):
                arrival[i] = v0 - (v1 - v0) * (i0 - i) // (i1 - i0)
            (i0, v0), (i1, v1) = pcr_only[-2], pcr_only[-1]
            for i in range(i1, n):
                arrival[i] = v1 + (v1 - v0) * (i - i1) // (i1 - i0)
        else:
            fault("fewer than two PCRs")
    info["pcr_count"] = len(pcrs)
    if pcrs:
        info["pcr_first"] = pcrs[0][1]
        info["pcr_last"] = pcrs[-1][1]
        info["pcr_first_packet"] = pcrs[0][0]
        info["pcr_last_packet"] = pcrs[-1][0]
        gaps = [pcrs[q][1] - pcrs[q - 1][1] for q in range(1, len(pcrs))]
        info["pcr_gap_max"] = max(gaps) if gaps else 0
        if gaps and max(gaps) > CLOCK // 10:
            fault("PCR gap of %d ticks (more than 0.1 s)" % max(gaps))
        if len(set(pid for _, _, pid in pcrs)) != 1:
            fault("PCRs on more than one PID")
        info["pcr_on"] = "0x%x" % pcrs[0][2]
    # A table's time: its arrival time stamp, or in a TS the clock of the
    # last PCR at or before it (the first one for what comes before it): a
    # TS without null packets leaves out the empty slots, so positions
    # between two PCRs do not tell the time.
    when = list(arrival)
    if not a.m2ts and pcrs:
        q = 0
        last = pcrs[0][1]
        for i in range(n):
            while q < len(pcrs) and pcrs[q][0] <= i:
                last = pcrs[q][1]
                q += 1
            when[i] = last
    limit = a.table_gap * CLOCK
    for name, idx in tables.items():
        info[name + "_count"] = len(idx)
        gaps = [when[idx[q]] - when[idx[q - 1]] for q in range(1, len(idx))]
        info[name + "_gap_max"] = max(gaps) if gaps else 0
        if name != "sit" and gaps and max(gaps) > limit * 1.05:
            fault("%s gap of %d ticks" % (name.upper(), max(gaps)))
        if idx and when[idx[-1]] + limit * 1.05 < when[n - 1] and name != "sit":
            fault("%s missing at the end of the file" % name.upper())

    # Buffer model.
    for s in sorted(streams.values(), key=lambda x: x.pid):
        video = s.stype == 0x1B
        leak = a.video_leak if video else a.audio_leak
        eb = a.video_eb if video else a.audio_eb
        info["pid_0x%x_type" % s.pid] = "0x%x" % s.stype
        info["pid_0x%x_units" % s.pid] = len(s.units)
        if s.units:
            info["pid_0x%x_first_dts" % s.pid] = s.units[0][1]
            info["pid_0x%x_first_pts" % s.pid] = s.units[0][2]
        per_packet = (size if a.m2ts else 188) * 8 * CLOCK / leak
        done = 0.0
        tb_over = 0
        enter = []  # (time the payload is in the EB, bytes)
        for i, nbytes in s.packets:
            t = arrival[i]
            in_tb = max(0.0, done - t) * leak / 8 / CLOCK
            if in_tb + 188 > 512 + 0.5:
                tb_over += 1
            done = max(done, t) + per_packet
            enter.append((done, nbytes))
        info["pid_0x%x_tb_over" % s.pid] = tb_over
        if tb_over and not a.no_tb:
            fault("PID 0x%x: transport buffer overflows at %d packets" % (s.pid, tb_over))
        # Each unit's last byte must be in the EB by its decoding time.
        late = 0
        worst = 0
        fill_events = []
        for u, unit in enumerate(s.units):
            first = unit[0]
            last = (s.units[u + 1][0] if u + 1 < len(s.units) else len(s.packets)) - 1
            if last < first:
                continue
            t_in = enter[last][0]
            dts27 = unit[1] * 300
            if t_in > dts27:
                late += 1
                worst = max(worst, t_in - dts27)
            fill_events.append((dts27, 1, -unit[3]))
        for t, nbytes in enter:
            fill_events.append((t, 0, nbytes))
        fill_events.sort()
        fill = 0
        peak = 0
        for t, order, d in fill_events:
            fill += d
            peak = max(peak, fill)
        info["pid_0x%x_eb_peak" % s.pid] = peak
        if late and not a.quiet_model:
            fault("PID 0x%x: %d access units arrive after their decoding time (by up to %d ticks)" % (s.pid, late, worst))
        if peak > eb and not a.quiet_model:
            fault("PID 0x%x: elementary buffer reaches %d bytes of %d" % (s.pid, peak, eb))
    for k in sorted(info):
        print("%s=%s" % (k, info[k]))
    for f in faults:
        print("FAULT " + f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
