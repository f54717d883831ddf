#!/usr/bin/env python3
"""Sound against pictures by their content, in a clip recorded on the board.

The microphone played a marked file: at the start of each second k of an
8-second loop a 3 kHz burst of (k % 8 + 1) * 10 ms. Each picture carries its
sensor frame number as a 16-square bar code along its top edge (side
width / 32, most significant bit first, bright = 1).

usage: av_marks.py CLIP RX0_NS DSP0_NS PERIOD_NS RATE [DELAY]
  RX0_NS    board time of the microphone's sample 0 (the receive enable)
  DSP0_NS   board time of sensor frame 0
  PERIOD_NS the sensor frame period
  RATE      the microphone's sample rate
  DELAY     samples the sound coder holds back (its delay line), which the
            clip keeps: a burst is expected that much later (default 0)

For each burst found in the decoded sound: its second in the loop, its clip
time, and the clip time of the picture taken at the instant the burst was
sampled (from the bar codes). Prints "click K AT WANT ERR_MS" a line, then
"pictures N first FIRST" and "clicks N max_err_ms E".
"""
import struct
import subprocess
import sys

LOOP = 8  # seconds in the microphone's loop


def run(cmd):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE).stdout


def start_time(clip, kind):
    out = run(["ffprobe", "-v", "error", "-select_streams", kind, "-show_entries", "stream=start_time",
               "-of", "csv=p=0", clip]).decode().strip()
    return float(out) if out not in ("", "N/A") else 0.0


def pictures(clip):
    """(clip time, bar code) of each decoded picture, in display order."""
    size = run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "stream=width,height",
                "-of", "csv=p=0", clip]).decode().strip().split(",")
    w, h = int(size[0]), int(size[1])
    times = [float(t) for t in run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                    "frame=best_effort_timestamp_time", "-of", "csv=p=0", clip]).decode().split()]
    luma = run(["ffmpeg", "-v", "error", "-i", clip, "-map", "0:v", "-fps_mode", "passthrough", "-f", "rawvideo",
                "-pix_fmt", "gray", "-"])
    frames = len(luma) // (w * h)
    if frames != len(times):
        sys.exit("decoded %d pictures, %d times" % (frames, len(times)))
    s = w // 32
    out = []
    for f in range(frames):
        base = f * w * h + (s // 2) * w
        v = 0
        for i in range(16):
            v = v * 2 + (1 if luma[base + i * s + s // 2] > 128 else 0)
        out.append((times[f], v))
    return out


def bursts(clip, rate):
    """(start sample, length in samples) of each whole burst of the sound."""
    pcm = run(["ffmpeg", "-v", "error", "-i", clip, "-map", "0:a", "-ac", "1", "-f", "s16le", "-acodec",
               "pcm_s16le", "-"])
    x = struct.unpack("<%dh" % (len(pcm) // 2), pcm[:len(pcm) // 2 * 2])
    peak = max(abs(v) for v in x) if x else 0
    if peak < 2000:
        sys.exit("no sound (peak %d)" % peak)
    loud = [i for i, v in enumerate(x) if abs(v) > peak // 3]
    gap = rate // 1000  # 1 ms without a loud sample ends a burst
    out = []
    i = 0
    while i < len(loud):
        j = i
        while j + 1 < len(loud) and loud[j + 1] - loud[j] <= gap:
            j += 1
        start, end = loud[i], loud[j] + 1
        # A burst cut by the clip's start or end tells neither its time nor
        # its length.
        if start > gap and end + gap < len(x):
            out.append((start, end - start))
        i = j + 1
    return out


def main():
    clip = sys.argv[1]
    rx0, dsp0, period, rate = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    delay = int(sys.argv[6]) if len(sys.argv) > 6 else 0
    pics = pictures(clip)
    if not pics:
        sys.exit("no pictures")
    # Bar codes are 16 bits: unwrap them along the clip.
    codes = []
    for _, c in pics:
        if codes:
            c += (codes[-1] - c + 0x8000) // 0x10000 * 0x10000
        codes.append(c)
    a0 = start_time(clip, "a")
    print("pictures %d first %d" % (len(pics), codes[0]))
    worst = 0.0
    n = 0
    for start, length in bursts(clip, rate):
        k = round(length * 100 / rate) - 1  # 10 ms per second of the loop
        if not 0 <= k < LOOP or abs(length - (k + 1) * rate // 100) > rate * 3 // 1000:
            print("burst at %.4f of %d samples is no mark" % (a0 + start / rate, length))
            continue
        at = a0 + (start - delay) / rate
        # Board times of this mark's loops; the one whose picture lies
        # nearest the burst in the clip is taken (a wrong offset of more than
        # half the loop would be seen as a smaller one).
        best = None
        for loop in range(0, 64):
            sampled_ns = rx0 + (loop * LOOP + k) * 10**9
            frame = (sampled_ns - dsp0) / period  # the sensor frame taken at that instant
            i = min(range(len(codes)), key=lambda q: abs(codes[q] - frame))
            want = pics[i][0] + (frame - codes[i]) * period / 1e9
            if best is None or abs(at - want) < abs(at - best):
                best = want
        err = (at - best) * 1000
        print("click %d %.4f %.4f %.2f" % (k, at, best, err))
        worst = max(worst, abs(err))
        n += 1
    print("clicks %d max_err_ms %.2f" % (n, worst))
    return 0


if __name__ == "__main__":
    sys.exit(main())
