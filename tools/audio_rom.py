#!/usr/bin/python3
"""Builds the audio files of the ROM: the beeps and the silent frames.

Beeps: 8 types in 3 rate sets (12000, 11025, 8000 Hz), 16-bit mono
little-endian PCM tones made by sox, "<type>_<set>.pcm".
Silent AAC frames: one raw AAC frame (no transport header) of one silent
channel element or channel pair (every band empty, global gain 100),
padded to the store's size by fill elements: 171, 185, 256 bytes (one
channel at 48, 44.1, 32 kHz) and 342, 372, 512 bytes (two channels).
Silent AC-3 frames: one A/52 frame of silence by ffmpeg at each rate, 2 and
6 channels, the two bytes of every 16-bit word swapped.
Usage: audio_rom.py OUTDIR
"""
import os
import subprocess
import sys
import tempfile

# type: (name, tone Hz, seconds)
BEEPS = [("poweron", 1000, 0.30), ("poweroff", 600, 0.30), ("optone", 1500, 0.10), ("shutter", 2000, 0.08),
         ("error", 400, 0.40), ("short_shutter", 2000, 0.04), ("start_rec", 1200, 0.20), ("stop_rec", 800, 0.20)]
SETS = [("12k", 12000), ("11k", 11025), ("8k", 8000)]
AAC = {("1", "48k"): 171, ("1", "44k"): 185, ("1", "32k"): 256,
       ("2", "48k"): 342, ("2", "44k"): 372, ("2", "32k"): 512}
# rate tag: (Hz, bit rate of 2 channels, of 6): 768 and 1536 bytes a frame at
# 48 and 32 kHz; 44.1 kHz frames have no such size, the next above it.
AC3 = {"48k": (48000, "192k", "384k"), "44k": (44100, "192k", "384k"), "32k": (32000, "128k", "256k")}


class Bits:
    def __init__(self):
        self.bits = []

    def put(self, value, n):
        for i in range(n - 1, -1, -1):
            self.bits.append((value >> i) & 1)

    def to_bytes(self):
        b = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(int("".join(map(str, b[i:i + 8])), 2) for i in range(0, len(b), 8))


def silent_ics(w):
    w.put(100, 8)  # global_gain
    # ics_info: reserved, ONLY_LONG_SEQUENCE, sine window, max_sfb 0, no prediction
    w.put(0, 1)
    w.put(0, 2)
    w.put(0, 1)
    w.put(0, 6)
    w.put(0, 1)
    # no sections, no scale factors; no pulse, TNS or gain control data
    w.put(0, 1)
    w.put(0, 1)
    w.put(0, 1)


def fill_element(w, count):
    """ID_FIL with `count` payload bytes (escaped above 14): EXT_FILL."""
    w.put(6, 3)
    if count < 15:
        w.put(count, 4)
    else:
        w.put(15, 4)
        w.put(count - 14, 8)
    if count > 0:
        w.put(0, 4)  # EXT_FILL
        w.put(0, 4)  # fill_nibble
        for _ in range(count - 1):
            w.put(0xA5, 8)


MAX_FILL = 14 + 255


def silent_aac(channels, size):
    def frame(fills):
        w = Bits()
        if channels == 1:
            w.put(0, 3)  # ID_SCE
            w.put(0, 4)
            silent_ics(w)
        else:
            w.put(1, 3)  # ID_CPE
            w.put(0, 4)
            w.put(0, 1)  # common_window
            silent_ics(w)
            silent_ics(w)
        for count in fills:
            fill_element(w, count)
        w.put(7, 3)  # ID_END
        return w.to_bytes()

    # Whole fill elements first, then the last one's count that lands on size.
    full = []
    while len(frame(full + [MAX_FILL])) < size:
        full.append(MAX_FILL)
    for n in range(MAX_FILL + 1):
        f = frame(full + [n])
        if len(f) == size:
            return f
    raise SystemExit("no fill makes a %d-byte frame" % size)


def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, hz, secs in BEEPS:
        for tag, rate in SETS:
            path = os.path.join(out, "%s_%s.pcm" % (name, tag))
            run(["sox", "-n", "-r", str(rate), "-c", "1", "-b", "16", "-e", "signed", "-L", "-t", "raw", path,
                 "synth", str(secs), "sine", str(hz), "vol", "0.5", "fade", "t", "0.005", str(secs), "0.005"])
    for (ch, tag), size in AAC.items():
        with open(os.path.join(out, "%s_%s.aac" % (ch, tag)), "wb") as f:
            f.write(silent_aac(int(ch), size))
    with tempfile.TemporaryDirectory() as tmp:
        for tag, (rate, rate2, rate6) in AC3.items():
            for ch, layout, bits in (("2", "stereo", rate2), ("6", "5.1", rate6)):
                raw = os.path.join(tmp, "f.ac3")
                run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=%d:cl=%s" % (rate, layout),
                     "-frames:a", "1", "-c:a", "ac3", "-b:a", bits, "-f", "ac3", raw])
                with open(raw, "rb") as f:
                    data = f.read()
                swapped = bytearray(len(data))
                swapped[0::2], swapped[1::2] = data[1::2], data[0::2]
                with open(os.path.join(out, "%s_%s.ac3" % (ch, tag)), "wb") as f:
                    f.write(bytes(swapped))


if __name__ == "__main__":
    main()
