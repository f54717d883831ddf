#!/usr/bin/env python3
"""HE-AAC test streams: an AAC-LC core (silence or PNS noise) whose fill
elements carry SBR data (and parametric stereo for a mono core), signalled
implicitly, in ADTS or LOAS. Written from the AAC and SBR/PS syntax; the SBR
and PS Huffman codes come from the standard's data files.

    tools/sbr_streams.py OUT [options]

Core: --rate HZ (the core rate, 8000..48000), --channels 1|2, --core
silence|pns, --frames N, --transport adts|loas.
SBR: --ext 13|14 (14 adds the CRC-10), --header-every K (0: a header in the
first frame only; -1: never), --start-freq, --stop-freq, --amp-res 0|1,
--grid fixfix1|fixfix2|fixfix4|fixvar|varfix|varvar, --dt (envelopes and
noise floors coded across time after the first frame), --level L (envelope
value in 3 dB steps), --level-step F:D (from frame F on, the level raised by
D steps), --noise Q (noise floor value), --invf M, --harmonic (every other
band), --coupling (stereo core: level/balance), --balance B (balance value).
PS (mono core): --ps IID:ICC (indices in every band), --ps-bands 10|20|34,
--ps-fine, --ps-var (variable borders), --ps-reserved (IID mode 6).
Faults: --bad-crc F (frame F's CRC wrong, every frame from F with F+),
--no-sbr-from F (no fill element from frame F on).
--data DIR: the data folder (default ../shared/data/aac-sbr-ps beside the
project).
"""

import argparse
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "audio", "codec", "tests"))
from sbrdec_freq_model import freq_tables  # noqa: E402

RATES = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350]


class W:
    def __init__(self):
        self.bits = []

    def put(self, v, n):
        for i in range(n - 1, -1, -1):
            self.bits.append((v >> i) & 1)

    def code(self, table, value):
        self.bits += [int(b) for b in table[value]]

    def align(self):
        while len(self.bits) % 8:
            self.bits.append(0)

    def bytes(self):
        self.align()
        out = bytearray()
        for i in range(0, len(self.bits), 8):
            v = 0
            for b in self.bits[i:i + 8]:
                v = (v << 1) | b
            out.append(v)
        return bytes(out)


def read_huffman(path):
    tables, name = {}, None
    with open(path) as f:
        for line in f:
            w = line.split()
            if not w or w[0].startswith("#"):
                continue
            if w[0] == "table":
                name = w[1]
                tables[name] = {}
            else:
                tables[name][int(w[0])] = w[2]
    return tables


def crc10(bits):
    reg = 0
    for b in bits:
        top = (reg >> 9) & 1
        reg = (reg << 1) & 0x3FF
        if b != top:
            reg ^= 0x233
    return reg


class Sbr:
    """SBR header and data of one element, per the options."""

    def __init__(self, a, huff, ps_huff):
        self.a = a
        self.h = huff
        self.ps_h = ps_huff
        sbr_rate = 2 * a.rate
        t = freq_tables(sbr_rate, a.start_freq, a.stop_freq, 2, 1, 0, 2)
        if t is None:
            sys.exit("no SBR tables for start %d stop %d at %d Hz" % (a.start_freq, a.stop_freq, sbr_rate))
        _, hi, lo, noise = t
        self.n_high, self.n_low, self.n_q = len(hi) - 1, len(lo) - 1, len(noise) - 1

    def header(self, w, pair):
        a = self.a
        w.put(a.amp_res, 1)
        w.put(a.start_freq, 4)
        w.put(a.stop_freq, 4)
        w.put(0, 3)  # xover
        w.put(0, 2)
        w.put(0, 1)  # defaults: freq_scale 2, alter_scale 1, noise_bands 2
        w.put(0, 1)  # defaults: limiter 2, gains 2, interpol 1, smoothing 1

    def grid(self, w):
        """Writes the grid; returns (num_env, freq_res list, num_noise, frame_class)."""
        g = self.a.grid
        if g.startswith("fixfix"):
            n = int(g[-1])
            w.put(0, 2)
            w.put({1: 0, 2: 1, 4: 2}[n], 2)
            w.put(1, 1)
            return n, [1] * n, 1 if n == 1 else 2, 0
        if g == "fixvar":
            w.put(1, 2)
            w.put(1, 2)  # abs border 16 + 1
            w.put(1, 2)  # one relative border
            w.put(1, 2)  # its value: 2 x 1 + 2 = 4 slots
            w.put(0, 2)  # pointer 0 (bit length of 2)
            for _ in range(2):
                w.put(1, 1)
            return 2, [1, 1], 2, 1
        if g == "varfix":
            w.put(2, 2)
            w.put(0, 2)  # abs border 0
            w.put(1, 2)  # one relative border
            w.put(3, 2)  # 2 x 3 + 2 = 8
            w.put(2, 2)  # pointer 2: l_a = 1
            w.put(1, 1)
            w.put(0, 1)
            return 2, [1, 0], 2, 2
        if g == "varvar":
            w.put(3, 2)
            w.put(0, 2)  # abs 0
            w.put(0, 2)  # abs 16
            w.put(1, 2)  # one leading relative border
            w.put(1, 2)  # one trailing
            w.put(1, 2)  # 4
            w.put(1, 2)  # 16 - 4 = 12
            w.put(0, 2)  # pointer 0 (bit length of 3)
            for r in (1, 0, 1):
                w.put(r, 1)
            return 3, [1, 0, 1], 2, 3
        sys.exit("grid " + g)

    def amp_res_in_force(self, num_env, frame_class):
        return 0 if frame_class == 0 and num_env == 1 else self.a.amp_res

    def envelope(self, w, frame, res, amp, dtdf, balance):
        a = self.a
        fine = amp == 0
        name_res = "1_5dB" if fine else "3_0dB"
        kind = "bal_" if balance else ""
        level = a.level + (a.level_step_d if a.level_step_f >= 0 and frame >= a.level_step_f else 0)
        value = a.balance if balance else level
        if fine:
            value *= 2
        for e, r in enumerate(res):
            n = self.n_high if r else self.n_low
            if dtdf[e]:
                t = self.h["t_huffman_env_%s%s" % (kind, name_res)]
                # Across time: the step from the last frame's level at the
                # level change, else none.
                step = 0
                if e == 0 and not balance and a.level_step_f >= 0 and frame == a.level_step_f:
                    step = a.level_step_d * (2 if fine else 1)
                for _ in range(n):
                    w.code(t, step)
            else:
                bits = (7 if fine else 6) - (1 if balance else 0)
                w.put(value, bits)
                t = self.h["f_huffman_env_%s%s" % (kind, name_res)]
                for _ in range(n - 1):
                    w.code(t, 0)

    def noise(self, w, num_noise, dtdf, balance):
        a = self.a
        for q in range(num_noise):
            if dtdf[q]:
                t = self.h["t_huffman_noise_bal_3_0dB" if balance else "t_huffman_noise_3_0dB"]
                for _ in range(self.n_q):
                    w.code(t, 0)
            else:
                w.put(12 if balance else a.noise, 5)
                t = self.h["f_huffman_env_bal_3_0dB" if balance else "f_huffman_env_3_0dB"]
                for _ in range(self.n_q - 1):
                    w.code(t, 0)

    def harmonics(self, w):
        if self.a.harmonic:
            w.put(1, 1)
            for k in range(self.n_high):
                w.put(k & 1, 1)
        else:
            w.put(0, 1)

    def dtdf(self, w, frame, num_env, num_noise):
        t = 1 if self.a.dt and frame > 0 else 0
        # A level change frame coded across time still starts from the last.
        env = [t] * num_env
        noise = [t] * num_noise
        for v in env + noise:
            w.put(v, 1)
        return env, noise

    def ps_block(self, w, frame):
        a = self.a
        iid, icc = (int(x) for x in a.ps.split(":"))
        header = frame == 0 or a.header_every > 0
        w.put(1 if header else 0, 1)
        mode = {10: 0, 20: 1, 34: 2}[a.ps_bands]
        if header:
            w.put(1, 1)
            w.put(6 if a.ps_reserved else mode + (3 if a.ps_fine else 0), 3)
            w.put(1, 1)
            w.put(mode, 3)
            w.put(0, 1)
        if a.ps_reserved:
            return
        if a.ps_var:
            w.put(1, 1)
            w.put(1, 2)  # two envelopes
            w.put(9, 5)  # border 10
            w.put(31, 5)  # border 32
            n_env = 2
        else:
            w.put(0, 1)
            w.put(1, 2)  # one envelope
            n_env = 1
        count = a.ps_bands
        fine = "fine" if a.ps_fine else "coarse"
        for e in range(n_env):
            w.put(0, 1)  # across frequency
            t = self.ps_h["iid_%s_df" % fine]
            w.code(t, iid)
            for _ in range(count - 1):
                w.code(t, 0)
        for e in range(n_env):
            w.put(0, 1)
            t = self.ps_h["icc_df"]
            w.code(t, icc)
            for _ in range(count - 1):
                w.code(t, 0)

    def extension(self, w, frame, with_ps):
        if not with_ps:
            w.put(0, 1)
            return
        body = W()
        body.put(2, 2)
        self.ps_block(body, frame)
        body.align()
        size = len(body.bits) // 8
        w.put(1, 1)
        if size >= 15:
            w.put(15, 4)
            w.put(size - 15, 8)
        else:
            w.put(size, 4)
        w.bits += body.bits

    def channel_data(self, w, frame, pair):
        a = self.a
        if not pair:
            w.put(0, 1)  # no extra data
            num_env, res, num_noise, cls = self.grid(w)
            env_dt, noise_dt = self.dtdf(w, frame, num_env, num_noise)
            for _ in range(self.n_q):
                w.put(a.invf, 2)
            amp = self.amp_res_in_force(num_env, cls)
            self.envelope(w, frame, res, amp, env_dt, False)
            self.noise(w, num_noise, noise_dt, False)
            self.harmonics(w)
            self.extension(w, frame, a.ps is not None)
            return
        w.put(0, 1)
        w.put(1 if a.coupling else 0, 1)
        if a.coupling:
            num_env, res, num_noise, cls = self.grid(w)
            env_dt0, noise_dt0 = self.dtdf(w, frame, num_env, num_noise)
            env_dt1, noise_dt1 = self.dtdf(w, frame, num_env, num_noise)
            for _ in range(self.n_q):
                w.put(a.invf, 2)
            amp = self.amp_res_in_force(num_env, cls)
            self.envelope(w, frame, res, amp, env_dt0, False)
            self.noise(w, num_noise, noise_dt0, False)
            self.envelope(w, frame, res, amp, env_dt1, True)
            self.noise(w, num_noise, noise_dt1, True)
        else:
            g0 = self.grid(w)
            g1 = self.grid(w)
            d0 = self.dtdf(w, frame, g0[0], g0[2])
            d1 = self.dtdf(w, frame, g1[0], g1[2])
            for _ in range(2 * self.n_q):
                w.put(a.invf, 2)
            for g, d in ((g0, d0), (g1, d1)):
                self.envelope(w, frame, g[1], self.amp_res_in_force(g[0], g[3]), d[0], False)
            for g, d in ((g0, d0), (g1, d1)):
                self.noise(w, g[2], d[1], False)
        self.harmonics(w)
        self.harmonics(w)
        w.put(0, 1)

    def payload(self, frame, pair):
        """The fill element's extension payload bytes (type nibble first)."""
        a = self.a
        body = W()
        if a.header_every > 0:
            header = frame % a.header_every == 0
        else:
            header = a.header_every == 0 and frame == 0
        body.put(1 if header else 0, 1)
        if header:
            self.header(body, pair)
        self.channel_data(body, frame, pair)
        w = W()
        w.put(a.ext, 4)
        data = body.bits
        if a.ext == 14:
            # The CRC covers the data and its padding to whole bytes, not the
            # type nibble or the CRC field itself.
            while (len(data) + 14) % 8:
                data.append(0)
            crc = crc10(data)
            if a.bad_crc >= 0 and frame >= a.bad_crc:
                crc ^= 1
            w.put(crc, 10)
        w.bits += data
        return w.bytes()


def fill_element(w, payload):
    w.put(6, 3)
    cnt = len(payload)
    if cnt >= 15:
        w.put(15, 4)
        w.put(cnt - 14, 8)
    else:
        w.put(cnt, 4)
    for b in payload:
        w.put(b, 8)


def ics(w, a, max_sfb):
    w.put(100, 8)  # global gain
    w.put(0, 1)
    w.put(0, 2)  # long window
    w.put(0, 1)
    w.put(max_sfb, 6)
    w.put(0, 1)  # no predictor
    if max_sfb:
        w.put(13, 4)  # one section of noise bands
        w.put(max_sfb, 5)
        # The first noise energy as 9 bits (offset 256 from global gain - 90),
        # the rest unchanged (scale factor code of a zero step: "0").
        w.put(256 + a.pns_energy - 10, 9)
        for _ in range(max_sfb - 1):
            w.put(0, 1)
    w.put(0, 3)  # pulse, tns, gain control


def access_unit(a, sbr, frame):
    w = W()
    max_sfb = 16 if a.core == "pns" else 0
    pair = a.channels == 2
    if pair:
        w.put(1, 3)
        w.put(0, 4)
        w.put(0, 1)  # own windows
        ics(w, a, max_sfb)
        ics(w, a, max_sfb)
    else:
        w.put(0, 3)
        w.put(0, 4)
        ics(w, a, max_sfb)
    if a.no_sbr_from < 0 or frame < a.no_sbr_from:
        fill_element(w, sbr.payload(frame, pair))
    w.put(7, 3)
    return w.bytes()


def adts(unit, sfi, channels):
    w = W()
    w.put(0xFFF, 12)
    w.put(0, 1)
    w.put(0, 2)
    w.put(1, 1)
    w.put(1, 2)  # LC
    w.put(sfi, 4)
    w.put(0, 1)
    w.put(channels, 3)
    w.put(0, 4)
    w.put(len(unit) + 7, 13)
    w.put(0x7FF, 11)
    w.put(0, 2)
    return w.bytes() + unit


def loas(unit, sfi, channels, first):
    p = W()
    p.put(0 if first else 1, 1)  # useSameStreamMux after the first
    if first:
        p.put(0, 1)  # audioMuxVersion
        p.put(1, 1)
        p.put(0, 6)
        p.put(0, 4)
        p.put(0, 3)
        p.put(2, 5)  # AAC LC, SBR implicit
        p.put(sfi, 4)
        p.put(channels, 4)
        p.put(0, 3)  # GASpecificConfig
        p.put(0, 3)
        p.put(0xFF, 8)
        p.put(0, 1)
        p.put(0, 1)
    n = len(unit)
    while n >= 255:
        p.put(255, 8)
        n -= 255
    p.put(n, 8)
    for b in unit:
        p.put(b, 8)
    body = p.bytes()
    w = W()
    w.put(0x2B7, 11)
    w.put(len(body), 13)
    return w.bytes() + body


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("--rate", type=int, default=22050)
    ap.add_argument("--channels", type=int, choices=(1, 2), default=1)
    ap.add_argument("--core", choices=("silence", "pns"), default="pns")
    ap.add_argument("--pns-energy", type=int, default=40)
    ap.add_argument("--frames", type=int, default=50)
    ap.add_argument("--transport", choices=("adts", "loas"), default="adts")
    ap.add_argument("--ext", type=int, choices=(13, 14), default=13)
    ap.add_argument("--header-every", type=int, default=0)
    ap.add_argument("--start-freq", type=int, default=5)
    ap.add_argument("--stop-freq", type=int, default=0)
    ap.add_argument("--amp-res", type=int, choices=(0, 1), default=1)
    ap.add_argument("--grid", default="fixfix1")
    ap.add_argument("--dt", action="store_true")
    ap.add_argument("--level", type=int, default=20)
    ap.add_argument("--level-step", default=None)
    ap.add_argument("--noise", type=int, default=6)
    ap.add_argument("--invf", type=int, default=0)
    ap.add_argument("--harmonic", action="store_true")
    ap.add_argument("--coupling", action="store_true")
    ap.add_argument("--balance", type=int, default=12)
    ap.add_argument("--ps", default=None)
    ap.add_argument("--ps-bands", type=int, choices=(10, 20, 34), default=20)
    ap.add_argument("--ps-fine", action="store_true")
    ap.add_argument("--ps-var", action="store_true")
    ap.add_argument("--ps-reserved", action="store_true")
    ap.add_argument("--bad-crc", type=int, default=-1)
    ap.add_argument("--no-sbr-from", type=int, default=-1)
    ap.add_argument("--data", default=os.path.join(os.path.dirname(ROOT), "shared", "data", "aac-sbr-ps"))
    a = ap.parse_args()
    if a.level_step:
        a.level_step_f, a.level_step_d = (int(x) for x in a.level_step.split(":"))
    else:
        a.level_step_f, a.level_step_d = -1, 0
    if a.rate not in RATES:
        sys.exit("rate %d is not an AAC rate" % a.rate)
    if a.ps is not None and a.channels != 1:
        sys.exit("PS goes with a mono core")
    sfi = RATES.index(a.rate)
    huff = read_huffman(os.path.join(a.data, "sbr_huffman.txt"))
    ps_huff = read_huffman(os.path.join(a.data, "ps_huffman.txt"))
    sbr = Sbr(a, huff, ps_huff)
    out = bytearray()
    for f in range(a.frames):
        unit = access_unit(a, sbr, f)
        out += adts(unit, sfi, a.channels) if a.transport == "adts" else loas(unit, sfi, a.channels, f == 0)
    with open(a.out, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
