#!/usr/bin/env python3
"""Reads SBR extension payloads (sbr_extension_data of ISO/IEC 14496-3, the
fields of sbr_header, sbr_single_channel_element / sbr_channel_pair_element,
sbr_grid, sbr_dtdf, sbr_invf, sbr_envelope, sbr_noise, the sinusoidal coding
and the PS extension) with the standard's Huffman tables (tools/sbr_codes.py,
or the data folder's files with --data DIR).

usage: sbr_payload_reader.py [--data DIR] PAYLOADS N_HIGH N_Q CHANNELS

PAYLOADS holds one payload a line in hexadecimal (an empty line: no payload).
N_HIGH and N_Q are the high-resolution and noise band counts the header's
frequency tables give, CHANNELS 1 (SCE) or 2 (CPE). Prints one line a
payload: index, bytes, type, header flag, envelopes, added harmonics, PS
extension bytes and whether it used the escape. Exit 1 with fault=... on the
first fault: a field past the end, a code no table holds, a class other than
the grids the syntax allows, non-zero fill, a bad CRC or leftover bytes."""
import os
import sys


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
from sbr_streams import huffman_tables  # noqa: E402  (value -> codeword per table)


def inverted(tables):
    """codeword -> value per table."""
    return {name: {code: v for v, code in t.items()} for name, t in tables.items()}


class Fault(Exception):
    pass


class Bits:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def get(self, n):
        v = 0
        for _ in range(n):
            if self.pos >= 8 * len(self.data):
                raise Fault("past the end")
            v = (v << 1) | ((self.data[self.pos // 8] >> (7 - self.pos % 8)) & 1)
            self.pos += 1
        return v

    def huff(self, table, name):
        code = ""
        while len(code) < 24:
            code += str(self.get(1))
            if code in table:
                return table[code]
        raise Fault("no code of " + name)


def crc10(data, first, count):
    reg = 0
    for i in range(first, first + count):
        b = (data[i // 8] >> (7 - i % 8)) & 1
        reg = ((reg << 1) ^ 0x233) if ((reg >> 9) & 1) != b else (reg << 1)
        reg &= 0x3FF
    return reg


def read_payload(data, sbr, ps, n_high, n_q, channels, state):
    b = Bits(data)
    kind = b.get(4)
    if kind not in (13, 14):
        raise Fault("extension type %d" % kind)
    if kind == 14:
        crc = b.get(10)
        if crc != crc10(data, 14, 8 * len(data) - 14):
            raise Fault("crc")
    out = {"type": kind}
    header = b.get(1)
    out["header"] = header
    if header:
        state["amp_res"] = b.get(1)
        b.get(4), b.get(4)
        if b.get(3) != 0:
            raise Fault("crossover band")
        b.get(2)
        extra1, extra2 = b.get(1), b.get(1)
        if extra1:
            b.get(2), b.get(1), b.get(2)
        if extra2:
            b.get(2), b.get(2), b.get(1), b.get(1)
    if "amp_res" not in state:
        raise Fault("data before the first header")
    if b.get(1):
        b.get(4)  # bs_data_extra: reserved bits
    coupling = 0
    if channels == 2:
        coupling = b.get(1)

    def grid():
        # (class, envelopes, frequency resolutions) of sbr_grid().
        cls = b.get(2)
        if cls == 0:
            n_env = 1 << b.get(2)
            if n_env > 4:
                raise Fault("FIXFIX of %d envelopes" % n_env)
            return cls, n_env, [b.get(1)] * n_env
        if cls == 3:
            b.get(2), b.get(2)
            n0, n1 = b.get(2), b.get(2)
            for _ in range(n0 + n1):
                b.get(2)
            n_env = n0 + n1 + 1
            if n_env > 5:
                raise Fault("VARVAR of %d envelopes" % n_env)
        else:
            b.get(2)
            n_rel = b.get(2)
            for _ in range(n_rel):
                b.get(2)
            n_env = n_rel + 1
        pointer = b.get(n_env.bit_length())  # ceil(log2(n_env + 1)) bits
        if pointer > n_env + 1:
            raise Fault("pointer %d past %d envelopes" % (pointer, n_env))
        return cls, n_env, [b.get(1) for _ in range(n_env)]

    envs = [grid()]
    if channels == 2:
        envs.append(envs[0] if coupling else grid())
    dt = []
    for ch in range(channels):
        n_env = envs[ch][1]
        n_noise = 2 if n_env > 1 else 1
        dt.append(([b.get(1) for _ in range(n_env)], [b.get(1) for _ in range(n_noise)]))
    for ch in range(channels if not coupling else 1):
        for _ in range(n_q):
            b.get(2)
    harmonics = []

    def envelope(ch):
        cls, n_env, freq_res = envs[ch]
        if 0 in freq_res:
            raise Fault("low-resolution envelope")  # needs the low band count, which this reader is not given
        amp = 0 if cls == 0 and n_env == 1 else state["amp_res"]
        bal = coupling and ch == 1
        res = "1_5dB" if amp == 0 else "3_0dB"
        start = (7 if amp == 0 else 6) - (1 if bal else 0)
        for e in range(n_env):
            for band in range(n_high):
                if dt[ch][0][e] == 0 and band == 0:
                    b.get(start)
                else:
                    name = ("t" if dt[ch][0][e] else "f") + ("_huffman_env_bal_" if bal else "_huffman_env_") + res
                    b.huff(sbr[name], name)

    def noise(ch):
        bal = coupling and ch == 1
        for e in range(len(dt[ch][1])):
            for band in range(n_q):
                if dt[ch][1][e] == 0 and band == 0:
                    b.get(5)
                else:
                    if dt[ch][1][e]:
                        name = "t_huffman_noise_bal_3_0dB" if bal else "t_huffman_noise_3_0dB"
                    else:
                        name = "f_huffman_env_bal_3_0dB" if bal else "f_huffman_env_3_0dB"
                    b.huff(sbr[name], name)

    if channels == 1 or coupling:
        for ch in range(channels):
            envelope(ch)
            noise(ch)
    else:
        envelope(0), envelope(1), noise(0), noise(1)
    for ch in range(channels):
        flag = b.get(1)
        harmonics.append(sum(b.get(1) for _ in range(n_high)) if flag else 0)
    out["envelopes"] = [e[1] for e in envs]
    out["harmonics"] = harmonics
    out["ps_bytes"], out["escape"] = 0, 0
    if b.get(1):
        size = b.get(4)
        if size == 15:
            size += b.get(8)
            out["escape"] = 1
        end = b.pos + 8 * size
        if channels != 1 or b.get(2) != 2:
            raise Fault("extension other than PS")
        read_ps(b, ps, state)
        if b.pos > end:
            raise Fault("PS past its size")
        while b.pos < end:
            if b.get(1):
                raise Fault("PS padding")
        out["ps_bytes"] = size
    while b.pos % 8:
        if b.get(1):
            raise Fault("fill not zero")
    if b.pos != 8 * len(data):
        raise Fault("%d bytes left" % (len(data) - b.pos // 8))
    return out


def read_ps(b, ps, state):
    if b.get(1):
        state["iid_on"] = b.get(1)
        if state["iid_on"]:
            state["iid_mode"] = b.get(3)
        state["icc_on"] = b.get(1)
        if state["icc_on"]:
            state["icc_mode"] = b.get(3)
        if b.get(1):
            raise Fault("PS extension")
        state["ps_header"] = 1
    if "ps_header" not in state:
        raise Fault("PS data before a PS header")
    if b.get(1):
        raise Fault("PS VAR class")  # this encoder writes FIX frames only
    n_env = [0, 1, 2, 4][b.get(2)]
    bands = {0: 10, 1: 20, 2: 34}
    for _ in range(n_env):
        if state.get("iid_on"):
            m = state["iid_mode"]
            if m not in bands:
                raise Fault("IID mode %d" % m)
            name = "iid_coarse_dt" if b.get(1) else "iid_coarse_df"
            for _ in range(bands[m]):
                b.huff(ps[name], name)
        if state.get("icc_on"):
            m = state["icc_mode"]
            if m not in bands:
                raise Fault("ICC mode %d" % m)
            name = "icc_dt" if b.get(1) else "icc_df"
            for _ in range(bands[m]):
                b.huff(ps[name], name)


def main():
    args = sys.argv[1:]
    data_dir = None
    if args[:1] == ["--data"] and len(args) > 1:
        data_dir, args = args[1], args[2:]
    if len(args) != 4:
        sys.exit(__doc__)
    path = args[0]
    n_high, n_q, channels = int(args[1]), int(args[2]), int(args[3])
    sbr, ps = (inverted(t) for t in huffman_tables(data_dir))
    state = {}
    for i, line in enumerate(open(path)):
        line = line.strip()
        if not line:
            print("payload %d bytes=0" % i)
            continue
        data = bytes.fromhex(line)
        try:
            o = read_payload(data, sbr, ps, n_high, n_q, channels, state)
        except Fault as f:
            print("payload %d fault=%s" % (i, f))
            sys.exit(1)
        print("payload %d bytes=%d type=%d header=%d envelopes=%s harmonics=%s ps_bytes=%d escape=%d"
              % (i, len(data), o["type"], o["header"], ",".join(map(str, o["envelopes"])),
                 ",".join(map(str, o["harmonics"])), o["ps_bytes"], o["escape"]))


if __name__ == "__main__":
    main()
