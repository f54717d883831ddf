#!/usr/bin/python3
"""Measures an AC-3 decode against the encoder's input.

    ac3enc_measure.py REF.raw OUT.raw OUT_CHANNELS RATE CUTOFF_BIN [DELAY]

REF.raw: the input, interleaved stereo s16le; OUT.raw: the decoder's
output, OUT_CHANNELS interleaved s16le channels (a 1-channel output is
measured against the input's left). The output is taken DELAY (default 256)
samples late. Prints per output channel "snr=<dB>" over the whole signal
but its first and last 4096 samples, and "above=<dB>": the output's energy
above CUTOFF_BIN + 4 (of 256 bins up to RATE/2; the transform window
spreads the band edge over about 4 bins) over its total, from
Hann-windowed 4096-point spectra."""
import sys

import numpy as np


def main():
    ref = np.fromfile(sys.argv[1], dtype="<i2").astype(np.float64).reshape(-1, 2)
    nch = int(sys.argv[3])
    out = np.fromfile(sys.argv[2], dtype="<i2").astype(np.float64).reshape(-1, nch)
    rate = float(sys.argv[4])
    cutoff = int(sys.argv[5])
    delay = int(sys.argv[6]) if len(sys.argv) > 6 else 256
    n = min(len(ref), len(out) - delay)
    lo, hi = 4096, n - 4096
    for c in range(nch):
        x = ref[lo:hi, c]
        y = out[lo + delay:hi + delay, c]
        e = np.sum((x - y) ** 2)
        s = np.sum(x ** 2)
        print("ch%d snr=%.2f" % (c, 200.0 if e == 0 else 10 * np.log10(s / e)))
        win = np.hanning(4096)
        total = above = 0.0
        edge = int(cutoff * 4096 / 512) + 32
        for at in range(lo, hi - 4096, 2048):
            p = np.abs(np.fft.rfft(out[at + delay:at + delay + 4096, c] * win)) ** 2
            total += np.sum(p)
            above += np.sum(p[edge:])
        print("ch%d above=%.2f" % (c, 10 * np.log10(max(above, 1e-30) / max(total, 1e-30))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
