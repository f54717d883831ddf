#!/usr/bin/python3
"""Measures an AC-3 decode against the encoder's input.

    ac3enc_measure.py REF.raw OUT.raw OUT_CHANNELS RATE CUTOFF_BIN [REF.raw OUT.raw ...]

REF.raw: the input, interleaved stereo s16le; OUT.raw: the decoder's
output, OUT_CHANNELS interleaved s16le channels (a 1-channel output is
measured against the input's left). The output is taken 256 samples late
(the transform's delay). Prints for each group of five arguments and each
output channel "case=<group> ch=<channel> snr=<dB>" over the whole signal
but its first and last 4096 samples and "above=<dB>": the output's energy
above CUTOFF_BIN + 4 (of 256 bins up to RATE/2; the transform window
spreads the band edge over about 4 bins) over its total, from
Hann-windowed 4096-point spectra."""
import sys

import numpy as np


def measure(case, ref_path, out_path, nch, rate, cutoff):
    ref = np.fromfile(ref_path, dtype="<i2").astype(np.float64).reshape(-1, 2)
    out = np.fromfile(out_path, dtype="<i2").astype(np.float64).reshape(-1, nch)
    delay = 256
    n = min(len(ref), len(out) - delay)
    lo, hi = 4096, n - 4096
    win = np.hanning(4096)
    edge = int(cutoff * 4096 / 512) + 32
    for c in range(nch):
        x = ref[lo:hi, c]
        y = out[lo + delay:hi + delay, c]
        e = np.sum((x - y) ** 2)
        s = np.sum(x ** 2)
        snr = 200.0 if e == 0 else 10 * np.log10(s / e)
        total = above = 0.0
        for at in range(lo, hi - 4096, 2048):
            p = np.abs(np.fft.rfft(out[at + delay:at + delay + 4096, c] * win)) ** 2
            total += np.sum(p)
            above += np.sum(p[edge:])
        print("case=%d ch=%d snr=%.2f above=%.2f" %
              (case, c, snr, 10 * np.log10(max(above, 1e-30) / max(total, 1e-30))))


def main():
    args = sys.argv[1:]
    if not args or len(args) % 5 != 0:
        print(__doc__)
        return 2
    for case in range(len(args) // 5):
        a = args[5 * case:5 * case + 5]
        measure(case, a[0], a[1], int(a[2]), float(a[3]), int(a[4]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
