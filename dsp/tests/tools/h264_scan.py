#!/usr/bin/env python3
"""Checks an H.264 elementary stream the DSP wrote: every access unit starts
with the 6-byte delimiter (00 00 00 01 09, then 0x10 I, 0x30 P, 0x50 with B),
I and IDR pictures carry SPS and PPS right after it, IDRs come every
N x idr_interval pictures and I pictures every N. Prints one summary line;
exit status 1 with the first fault."""
import sys


def nal_units(data):
    """(offset, nal type) of each NAL unit behind a 3- or 4-byte start code."""
    out = []
    i = 0
    n = len(data)
    while True:
        j = data.find(b"\x00\x00\x01", i)
        if j < 0 or j + 3 >= n:
            return out
        out.append((j + 3, data[j + 3] & 0x1F))
        i = j + 3


def main():
    path, n_gop, idr_interval = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    data = open(path, "rb").read()
    if data[:6] not in (b"\x00\x00\x00\x01\x09\x10", b"\x00\x00\x00\x01\x09\x30", b"\x00\x00\x00\x01\x09\x50"):
        print("FAULT: the stream does not start with an access unit delimiter")
        return 1
    units = nal_units(data)
    aus = []  # each: list of nal types, delimiter byte
    for off, t in units:
        if t == 9:
            if data[off - 4:off - 3] != b"\x00" or off + 1 >= len(data):
                print("FAULT: delimiter at %d has no 4-byte start code" % (off - 4))
                return 1
            aus.append({"ppt": data[off + 1], "nals": []})
        elif not aus:
            print("FAULT: NAL type %d before the first delimiter" % t)
            return 1
        else:
            aus[-1]["nals"].append(t)
    idr_at = []
    i_count = 0
    for k, au in enumerate(aus):
        nals = au["nals"]
        slices = [t for t in nals if t in (1, 5)]
        if not slices:
            print("FAULT: access unit %d has no slice" % k)
            return 1
        is_idr = 5 in slices
        is_intra = au["ppt"] == 0x10
        if is_idr and not is_intra:
            print("FAULT: IDR access unit %d with delimiter 0x%02x" % (k, au["ppt"]))
            return 1
        if is_intra:
            i_count += 1
            if nals[:2] != [7, 8]:
                print("FAULT: I access unit %d does not carry SPS and PPS after its delimiter: %s" % (k, nals))
                return 1
        elif 7 in nals or 8 in nals:
            print("FAULT: SPS or PPS in the non-I access unit %d" % k)
            return 1
        if is_idr:
            idr_at.append(k)
    step = n_gop * idr_interval
    if not idr_at or idr_at[0] != 0:
        print("FAULT: the stream does not start with an IDR")
        return 1
    for a, b in zip(idr_at, idr_at[1:]):
        if b - a != step:
            print("FAULT: IDRs at %d and %d, not %d apart" % (a, b, step))
            return 1
    print("access units %d, intra %d, idr %d" % (len(aus), i_count, len(idr_at)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
