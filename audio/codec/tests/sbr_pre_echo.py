#!/usr/bin/env python3
"""Pre-echo of clicks in a decoded HE-AAC stream (numpy).

    sbr_pre_echo.py INPUT.raw DECODED.raw RATE CHANNELS HIGHPASS CLICK...

INPUT.raw: the encoder's input (s16le mono at RATE); DECODED.raw: a decode
of it (s16le, CHANNELS interleaved; the first channel is read); CLICK: the
clicks' first samples in the input. The decode's lag is found once by
cross-correlation; both are high-passed at HIGHPASS Hz (FFT bins dropped).
Per click, the decode's energy in the 1280 samples ending 256 before the
click over its energy in the 512 from the click, in dB; prints the lag and
the mean of those figures.
"""

import sys

import numpy as np


def main():
    x = np.fromfile(sys.argv[1], dtype="<i2").astype(float)
    ch = int(sys.argv[4])
    y = np.fromfile(sys.argv[2], dtype="<i2").astype(float)[0::ch]
    rate, fc = int(sys.argv[3]), float(sys.argv[5])
    clicks = [int(c) for c in sys.argv[6:]]
    n = 1 << int(np.ceil(np.log2(len(x) + len(y))))
    xc = np.fft.irfft(np.fft.rfft(y, n) * np.conj(np.fft.rfft(x, n)), n)
    lag = int(np.argmax(xc[:8192]))
    spec = np.fft.rfft(y, n)
    spec[np.fft.rfftfreq(n, 1 / rate) < fc] = 0
    hy = np.fft.irfft(spec, n)[:len(y)]
    figures = []
    for c in clicks:
        at = c + lag
        if at - 1536 < 0 or at + 512 > len(hy):
            continue
        pre = np.sum(hy[at - 1536:at - 256] ** 2) + 1e-3
        post = np.sum(hy[at:at + 512] ** 2) + 1e-3
        figures.append(10 * np.log10(pre / post))
    print(lag, round(float(np.mean(figures)), 2), len(figures))


if __name__ == "__main__":
    main()
