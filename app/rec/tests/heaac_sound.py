#!/usr/bin/env python3
"""Sound checks of the camera's HE-AAC runs (numpy).

    heaac_sound.py mic OUT.wav SECONDS ONSET
        writes the microphone's WAV: 48000 Hz stereo, a 1 kHz tone at -12 dBFS
        throughout and, from ONSET seconds, a 9 kHz tone at the same level
        (above the SBR crossover of every HE-AAC row).
    heaac_sound.py clip REF.raw FROM TO
        ffmpeg's decode of a clip (s16le, 48000 Hz stereo), seconds FROM..TO:
        per channel "rms low_db high_db low_peak high_peak purity": the two
        tones' levels (dBFS, from their spectral peaks), the strongest
        frequency near each, and the 1 kHz tone's lead over its
        neighbourhood (0.7 and 3 times its frequency, dB), then the strongest
        line within 600 Hz of 9 kHz (where SBR rebuilds the tone) and its
        frequency.
    heaac_sound.py speaker SPEAKER.wav REF.raw SKIP PROBE
        the speaker's WAV against ffmpeg's decode: the lag of the decode in
        the speaker's samples (cross-correlation of the left channels over a
        second of the decode from PROBE seconds, which must not repeat), then
        "rate lag length ref_length corr_l corr_r worst off" with the
        correlations after SKIP seconds (the output's fade-in) over the rest
        of the decode, the lowest correlation of a 4096-sample window of
        either channel over that span and the number of windows below 0.99.
"""

import sys
import wave

import numpy as np

RATE = 48000
# SBR rebuilds a tone above the crossover as a sinusoid in the middle QMF
# band (375 Hz wide at 48 kHz) of its high-resolution band: up to a band and
# a half from the tone.
SBR_WIDTH = 600
# The speaker's sound is compared window by window (two HE-AAC frames).
WINDOW = 4096


def read_raw(path):
    x = np.fromfile(path, dtype="<i2").astype(float)
    return x[0::2], x[1::2]


def tone_db(spec, freqs, hz, n, width=40):
    # The tone's amplitude from its Hann-windowed peak (dBFS of a sine).
    band = (freqs > hz - width) & (freqs < hz + width)
    peak = spec[band].max()
    amp = 2 * peak / (0.5 * n)
    return 20 * np.log10(max(amp, 1e-9) / 32768), freqs[band][np.argmax(spec[band])]


def mic(out, seconds, onset):
    t = np.arange(int(seconds * RATE)) / RATE
    a = 32768 * 10 ** (-12 / 20)
    x = a * np.sin(2 * np.pi * 1000 * t) + np.where(t >= onset, a * np.sin(2 * np.pi * 9000 * t), 0)
    s = np.clip(np.round(x), -32768, 32767).astype("<i2")
    with wave.open(out, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(np.repeat(s, 2).tobytes())


def clip(ref, t0, t1):
    for ch in read_raw(ref):
        x = ch[int(t0 * RATE):int(t1 * RATE)]
        n = len(x)
        spec = np.abs(np.fft.rfft(x * np.hanning(n)))
        freqs = np.fft.rfftfreq(n, 1 / RATE)
        low, low_peak = tone_db(spec, freqs, 1000, n)
        high, high_peak = tone_db(spec, freqs, 9000, n)
        near = max(tone_db(spec, freqs, 700, n)[0], tone_db(spec, freqs, 3000, n)[0])
        sbr, sbr_peak = tone_db(spec, freqs, 9000, n, SBR_WIDTH)
        print(round(float(np.sqrt((x ** 2).mean()))), round(low, 2), round(high, 2), round(float(low_peak)),
              round(float(high_peak)), round(low - near, 1), round(sbr, 2), round(float(sbr_peak)))


def speaker(path, ref, skip, probe_at):
    with wave.open(path) as w:
        rate, frames = w.getframerate(), w.getnframes()
        s = np.frombuffer(w.readframes(frames), dtype="<i2").astype(float)
    sl, sr = s[0::2], s[1::2]
    rl, rr = read_raw(ref)
    # The decode's start in the speaker's samples: the strongest
    # cross-correlation of a second of the decode.
    k0 = int(skip * RATE)
    kp = int(probe_at * RATE)
    probe = rl[kp:kp + RATE]
    n = 1 << int(np.ceil(np.log2(len(sl) + len(probe))))
    xc = np.fft.irfft(np.fft.rfft(sl, n) * np.conj(np.fft.rfft(probe, n)), n)[:len(sl)]
    lag = int(np.argmax(xc)) - kp
    # The speaker's sound: from the lag to its last non-silent sample.
    loud = np.nonzero(np.abs(sl) + np.abs(sr) > 0)[0]
    length = (int(loud[-1]) + 1 - lag) if len(loud) else 0
    m = min(len(rl), len(sl) - lag)

    def corr(x, y):
        return float(np.dot(x, y) / np.sqrt(np.dot(x, x) * np.dot(y, y) + 1e-9))

    whole, windows = [], []
    for a, b in ((sl, rl), (sr, rr)):
        x, y = a[lag + k0:lag + m], b[k0:m]
        whole.append(corr(x, y))
        # A frame played twice or left out shifts what follows: the windows
        # after it no longer line up, however late in the clip it happens.
        windows += [corr(x[w:w + WINDOW], y[w:w + WINDOW]) for w in range(0, len(y) - WINDOW + 1, WINDOW)]
    off = sum(1 for c in windows if c < 0.99)
    print(rate, lag, length, len(rl), round(whole[0], 4), round(whole[1], 4), round(min(windows), 4), off)


def main():
    cmd = sys.argv[1]
    if cmd == "mic":
        mic(sys.argv[2], float(sys.argv[3]), float(sys.argv[4]))
    elif cmd == "clip":
        clip(sys.argv[2], float(sys.argv[3]), float(sys.argv[4]))
    elif cmd == "speaker":
        speaker(sys.argv[2], sys.argv[3], float(sys.argv[4]), float(sys.argv[5]))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
