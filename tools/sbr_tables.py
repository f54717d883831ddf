#!/usr/bin/env python3
"""Writes the SBR and parametric-stereo tables of the AAC decoder (and the
encoder that shares them) as C++ from the plain-number data folder.

    tools/sbr_tables.py [DATA_DIR] [OUT_DIR]

DATA_DIR defaults to ../shared/data/aac-sbr-ps beside the project, OUT_DIR to
audio/codec/common. The generated files are committed, so a clone builds
without the data folder; rerun this after a change to the data or the forms.
"""

import math
import os
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The ten SBR trees in the order the decoder indexes them, then the PS IID/ICC
# trees (IPD/OPD are not decoded: baseline PS skips them).
SBR_TREES = [
    "t_huffman_env_1_5dB", "f_huffman_env_1_5dB", "t_huffman_env_bal_1_5dB", "f_huffman_env_bal_1_5dB",
    "t_huffman_env_3_0dB", "f_huffman_env_3_0dB", "t_huffman_env_bal_3_0dB", "f_huffman_env_bal_3_0dB",
    "t_huffman_noise_3_0dB", "t_huffman_noise_bal_3_0dB",
]
PS_TREES = ["iid_coarse_df", "iid_coarse_dt", "iid_fine_df", "iid_fine_dt", "icc_df", "icc_dt"]

# The decoder's ICC angles in Q29 radians: fixed constants of the product,
# each within 2e-6 rad of arccos(rho) (checked below against the data's rho).
ICC_ANGLES_Q29 = [0, 0x0B6B5D40, 0x12485E40, 0x1DA2F8C0, 0x2637EB40, 0x3243F600, 0x466B7680, 0x6487EC00]

# Decorrelator fractional delays: the whole chain's, then the three links'.
PS_CHAIN_DELAY = 0.39


def q31(x):
    v = round(x * 2147483648.0)
    return max(-2147483648, min(2147483647, v))


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def lines(path):
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                yield line


def read_huffman(path):
    tables = {}
    name = None
    for line in lines(path):
        w = line.split()
        if w[0] == "table":
            name = w[1]
            tables[name] = {"count": int(w[2]), "min": int(w[3]), "max": int(w[4]), "codes": []}
        else:
            tables[name]["codes"].append((int(w[0]), int(w[1]), w[2]))
    for name, t in tables.items():
        if len(t["codes"]) != t["count"]:
            sys.exit("%s: %d codes, %d announced" % (name, len(t["codes"]), t["count"]))
        for v, n, bits in t["codes"]:
            if len(bits) != n:
                sys.exit("%s: value %d has %d bits, length %d" % (name, v, len(bits), n))
    return tables


def build_tree(name, codes):
    """Signed-byte tree: node n at 2n (bit 0) and 2n+1 (bit 1); an entry of 0
    or more is the next node, a negative one a leaf of value entry + 64.
    Nodes are numbered breadth first from the root."""
    root = {}
    for value, _, bits in codes:
        node = root
        for i, b in enumerate(bits):
            last = i == len(bits) - 1
            if b in node and (last or not isinstance(node[b], dict)):
                sys.exit("%s: code %s is not prefix-free" % (name, bits))
            if last:
                node[b] = value
            else:
                node = node.setdefault(b, {})
                if not isinstance(node, dict):
                    sys.exit("%s: code %s is not prefix-free" % (name, bits))
    order = [root]
    index = {id(root): 0}
    i = 0
    while i < len(order):
        for b in "01":
            child = order[i].get(b)
            if child is None:
                sys.exit("%s: incomplete tree" % name)
            if isinstance(child, dict):
                index[id(child)] = len(order)
                order.append(child)
        i += 1
    if len(order) != len(codes) - 1 or len(order) > 128:
        sys.exit("%s: %d nodes for %d values" % (name, len(order), len(codes)))
    out = []
    for node in order:
        for b in "01":
            child = node[b]
            if isinstance(child, dict):
                out.append(index[id(child)])
            else:
                if not -64 <= child <= 63:
                    sys.exit("%s: value %d does not fit a leaf" % (name, child))
                out.append(child - 64)
    return out


def read_lists(path):
    return {w[0]: [float(x) for x in w[1:]] for w in (line.split() for line in lines(path))}


def fmt_rows(values, per_row, width=12):
    rows = []
    for i in range(0, len(values), per_row):
        rows.append("    " + " ".join(("%d," % v).rjust(width) for v in values[i:i + per_row]).lstrip())
    return "\n".join(r.rstrip() for r in rows)


def cpp_name(table):
    return table.replace("huffman_", "").replace("_1_5dB", "_1_5db").replace("_3_0dB", "_3_0db")


def main():
    data = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(ROOT), "shared", "data", "aac-sbr-ps")
    out_dir = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "audio", "codec", "common")

    window = [float(x) for x in lines(os.path.join(data, "qmf_window.txt"))]
    if len(window) != 640:
        sys.exit("qmf_window.txt: %d values" % len(window))
    noise = [[float(x) for x in line.split()] for line in lines(os.path.join(data, "noise_table.txt"))]
    if len(noise) != 512 or any(len(p) != 2 for p in noise):
        sys.exit("noise_table.txt: not 512 pairs")
    sbr_huff = read_huffman(os.path.join(data, "sbr_huffman.txt"))
    ps_huff = read_huffman(os.path.join(data, "ps_huffman.txt"))
    consts = read_lists(os.path.join(data, "ps_constants.txt"))
    protos = read_lists(os.path.join(data, "hybrid_prototypes.txt"))

    window_q31 = [q31(x) for x in window]
    # Single precision first: the decoder's noise table is the float table in Q31.
    noise_q31 = [q31(f32(x)) for pair in noise for x in pair]

    trees = []
    for name in SBR_TREES:
        t = sbr_huff[name]
        trees.append((name, t, build_tree(name, t["codes"])))
    for name in PS_TREES:
        t = ps_huff[name]
        trees.append((name, t, build_tree(name, t["codes"])))

    def iid_scale(db):
        return [q31(math.sqrt(2.0 / (1.0 + 10.0 ** (x / 10.0))) / 2.0) for x in db]

    iid_coarse = iid_scale(consts["iid_default_db"])
    iid_fine = iid_scale(consts["iid_fine_db"])
    if len(iid_coarse) != 15 or len(iid_fine) != 31:
        sys.exit("ps_constants.txt: IID grids of %d and %d steps" % (len(iid_coarse), len(iid_fine)))
    rho = consts["icc_rho"]
    if len(rho) != 8:
        sys.exit("ps_constants.txt: %d ICC values" % len(rho))
    for r, a in zip(rho, ICC_ANGLES_Q29):
        if abs(math.acos(r) - a / 2.0 ** 29) > 2e-6:
            sys.exit("ICC angle %#x is not arccos(%g)" % (a, r))
    delays = [PS_CHAIN_DELAY] + consts["allpass_fractional_delays"]
    if len(delays) != 4:
        sys.exit("ps_constants.txt: not three all-pass delays")
    centres = [x / 8.0 for x in consts["f_center_20"]]
    if len(centres) != 10:
        sys.exit("ps_constants.txt: not ten hybrid centre frequencies")

    def phases(f):
        out = []
        for q in delays:
            out += [q31(math.cos(-math.pi * q * f)), q31(math.sin(-math.pi * q * f))]
        return out

    phase_hybrid = [v for f in centres for v in phases(f)]
    phase_qmf = [v for k in range(3, 23) for v in phases(k + 0.5)]

    def proto13(name):
        g = protos[name]
        if len(g) != 7:
            sys.exit("hybrid_prototypes.txt: %s has %d taps" % (name, len(g)))
        return [q31(x) for x in g + g[5::-1]]

    sines = [q31(math.sin(i * math.pi / 1024)) for i in range(513)]
    recips = [0x7FFFFFFF] + [q31(1.0 / n) for n in range(1, 34)]
    recips[1] = 0x7FFFFFFF

    g8 = proto13("g8")
    g2 = proto13("g2")

    header = """// Generated by tools/sbr_tables.py from the SBR/PS data tables: do not edit.
// The standard's SBR and parametric-stereo tables in the forms the decoder
// uses (shared with the encoder).
#pragma once

#include <cstdint>

// QMF prototype window c[0..639], Q31.
extern const std::int32_t sbr_qmf_window[640];
// Noise table V: 512 (real, imaginary) pairs, Q31 of the single-precision values.
extern const std::int32_t sbr_noise_table[512][2];

// Huffman trees: node n at entries 2n (bit 0) and 2n + 1 (bit 1); an entry of
// 0 or more is the next node, a negative entry a leaf of value entry + 64.
"""
    body = ['// Generated by tools/sbr_tables.py from the SBR/PS data tables: do not edit.',
            '#include "sbr_tables.h"', "",
            "const std::int32_t sbr_qmf_window[640] = {", fmt_rows(window_q31, 6), "};", "",
            "const std::int32_t sbr_noise_table[512][2] = {"]
    for i in range(512):
        body.append("    {%d, %d}," % (noise_q31[2 * i], noise_q31[2 * i + 1]))
    body += ["};", ""]
    for name, t, tree in trees:
        cname = "sbr_huff_" + cpp_name(name) if name in SBR_TREES else "ps_huff_" + name
        header += "extern const std::int8_t %s[%d];  // %d..%d\n" % (cname, len(tree), t["min"], t["max"])
        body += ["const std::int8_t %s[%d] = {" % (cname, len(tree)), fmt_rows(tree, 16, 5), "};", ""]
    header += """
// Every tree with the name of its table in the data, its value range and its
// size, for the checks of the tables.
struct sbr_huff_tree_info_t {
  const char* name;
  const std::int8_t* tree;
  std::int32_t values;
  std::int32_t min;
  std::int32_t max;
};
constexpr int kSbrHuffTreeCount = %d;
extern const sbr_huff_tree_info_t sbr_huff_tree_info[kSbrHuffTreeCount];

// PS: IID scale factors c(i) = sqrt(2 / (1 + 10^(IID(i) / 10))) / 2 over the
// coarse (-7..7) and fine (-15..15) grids, Q31.
extern const std::int32_t ps_iid_scale_coarse[15];
extern const std::int32_t ps_iid_scale_fine[31];
// arccos(rho) of the 8 ICC indices, Q29 radians.
extern const std::int32_t ps_icc_angle[8];
// Decorrelator phase factors exp(-i pi q f) as (re, im) Q31 for q = 0.39 (the
// chain) and the three links' delays: per hybrid subband (f its centre
// frequency) and per QMF band 3..22 (f = k + 1/2).
extern const std::int32_t ps_phase_hybrid[10][4][2];
extern const std::int32_t ps_phase_qmf[20][4][2];
// Hybrid analysis prototypes, 13 taps, Q31: g8 (QMF band 0) and g2 (bands 1, 2).
extern const std::int32_t ps_hybrid_g8[13];
extern const std::int32_t ps_hybrid_g2[13];
// sin(i pi / 1024), i = 0..512, Q31.
extern const std::int32_t ps_sine_table[513];
// 1 / n for n = 1..33 (entries 0 and 1 0x7FFFFFFF), Q31: per-slot steps.
extern const std::int32_t ps_recip[34];
""" % len(trees)
    body.append("const sbr_huff_tree_info_t sbr_huff_tree_info[kSbrHuffTreeCount] = {")
    for name, t, tree in trees:
        cname = "sbr_huff_" + cpp_name(name) if name in SBR_TREES else "ps_huff_" + name
        body.append('    {"%s", %s, %d, %d, %d},' % (name, cname, t["count"], t["min"], t["max"]))
    body += ["};", ""]
    body += ["const std::int32_t ps_iid_scale_coarse[15] = {", fmt_rows(iid_coarse, 6), "};", ""]
    body += ["const std::int32_t ps_iid_scale_fine[31] = {", fmt_rows(iid_fine, 6), "};", ""]
    body += ["const std::int32_t ps_icc_angle[8] = {", fmt_rows(ICC_ANGLES_Q29, 8), "};", ""]
    for cname, vals, n in (("ps_phase_hybrid", phase_hybrid, 10), ("ps_phase_qmf", phase_qmf, 20)):
        body.append("const std::int32_t %s[%d][4][2] = {" % (cname, n))
        for i in range(n):
            v = vals[8 * i:8 * i + 8]
            body.append("    {{%d, %d}, {%d, %d}, {%d, %d}, {%d, %d}}," % tuple(v))
        body += ["};", ""]
    body += ["const std::int32_t ps_hybrid_g8[13] = {", fmt_rows(g8, 7), "};", ""]
    body += ["const std::int32_t ps_hybrid_g2[13] = {", fmt_rows(g2, 7), "};", ""]
    body += ["const std::int32_t ps_sine_table[513] = {", fmt_rows(sines, 6), "};", ""]
    body += ["const std::int32_t ps_recip[34] = {", fmt_rows(recips, 6), "};"]

    with open(os.path.join(out_dir, "sbr_tables.h"), "w") as f:
        f.write(header)
    with open(os.path.join(out_dir, "sbr_tables.cpp"), "w") as f:
        f.write("\n".join(body) + "\n")


if __name__ == "__main__":
    main()
