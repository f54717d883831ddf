#!/usr/bin/env python3
"""Encoded test material laid out as the DSP hands it to the muxers.

iav_fixture.py OUTDIR [--seconds S] [--rate R --scale K] [--text] [--aac TOOL]
                      [--size WxH] [--kbps B] [--cavlc [--profile P] [--x264 K=V:...]]

Writes into OUTDIR:
  src.h264    H.264 Annex B from x264 (testsrc2 1280x720 or --size, M 3, N 15, IDR every 2
              GOPs, an access-unit delimiter and SPS/PPS in front of every IDR; with --kbps
              at that bit rate; with --cavlc Baseline CAVLC without B pictures, two
              references and 4x4 intra, the stream the camera's software decoder takes;
              --x264 appends x264 parameters, --profile names another profile)
  src.aac     48 kHz stereo AAC-LC with ADTS headers (ffmpeg's encoder, or with --aac the
              firmware's encoder through TOOL, build/tools/aac_encode)
  audio.bin   the same AAC frames without their ADTS headers
  text.bin    one GPS sentence a second (with --text)
  frames.txt  one line per frame: stream (0 video, 1 audio, 2 text), type (video: 1 IDR,
              2 I, 3 P, 4 B; audio and text 0), 30-bit PTS, offset, size. Offsets are
              into src.h264, audio.bin and text.bin. Each stream is listed in its decode
              order, video first, then audio, then text.
PTS = 0x3FFF0000 + display index x 90000 x scale / rate (audio: frame index x 1920,
text: second x 90000), kept to 30 bits, so the stamps wrap at once.
"""
import argparse
import json
import os
import subprocess
import sys

PTS0 = 0x3FFF0000
MASK = 0x3FFFFFFF


def run(cmd):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout


def probe(path, what):
    out = run(["ffprobe", "-v", "error", "-of", "json", what, path])
    return json.loads(out)


def nal_types(data):
    """NAL unit types of an Annex B packet."""
    types = []
    i = 0
    while True:
        j = data.find(b"\x00\x00\x01", i)
        if j < 0 or j + 3 >= len(data):
            return types
        types.append(data[j + 3] & 0x1F)
        i = j + 3


def video(out, seconds, rate, scale, size="1280x720", kbps=0, cavlc=False, profile="baseline", extra=""):
    path = os.path.join(out, "src.h264")
    fps = "%d/%d" % (rate, scale)
    bits = []
    if kbps:
        bits = ["-b:v", "%dk" % kbps, "-maxrate", "%dk" % kbps, "-bufsize", "%dk" % (2 * kbps)]
    params = "keyint=15:min-keyint=15:open-gop=1:scenecut=0:b-adapt=0:b-pyramid=none:aud=1:repeat-headers=1"
    shape = ["-bf", "2"]
    if cavlc:
        params += ":cabac=0:bframes=0:weightp=0:8x8dct=0:ref=2:partitions=i4x4"
        params += (":" + extra) if extra else ""
        shape = ["-bf", "0", "-profile:v", profile]
    run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
         "testsrc2=size=%s:rate=%s:duration=%s" % (size, fps, seconds),
         "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast"] + shape + bits + [
         "-force_key_frames", "expr:eq(mod(n,30),0)", "-forced-idr", "1", "-x264-params", params,
         "-f", "h264", path])
    data = open(path, "rb").read()
    packets = probe(path, "-show_packets")["packets"]
    frames = probe(path, "-show_frames")["frames"]
    # show_frames lists pictures in display order; pkt_pos ties them to packets.
    display = {}
    kind = {}
    for index, f in enumerate(frames):
        pos = int(f["pkt_pos"])
        display[pos] = index
        kind[pos] = f.get("pict_type", "P")
    lines = []
    for p in packets:
        pos, size = int(p["pos"]), int(p["size"])
        unit = data[pos:pos + size]
        t = {"I": 2, "P": 3, "B": 4}.get(kind[pos], 3)
        if 5 in nal_types(unit):
            t = 1
        pts = (PTS0 + display[pos] * 90000 * scale // rate) & MASK
        lines.append((0, t, pts, pos, size))
    return lines


def audio(out, seconds, tool=None):
    aac = os.path.join(out, "src.aac")
    tone = ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
            "sine=frequency=1000:sample_rate=48000:duration=%s" % seconds, "-ac", "2"]
    if tool:
        wav = os.path.join(out, "src.wav")
        run(tone + ["-c:a", "pcm_s16le", wav])
        run([tool, wav, aac, "--format", "t"])
    else:
        run(tone + ["-c:a", "aac", "-f", "adts", aac])
    data = open(aac, "rb").read()
    raw = bytearray()
    lines = []
    i = 0
    n = 0
    while i + 7 <= len(data):
        if data[i] != 0xFF or (data[i + 1] & 0xF0) != 0xF0:
            raise SystemExit("bad ADTS header at %d" % i)
        length = ((data[i + 3] & 3) << 11) | (data[i + 4] << 3) | (data[i + 5] >> 5)
        head = 7 if data[i + 1] & 1 else 9
        body = data[i + head:i + length]
        lines.append((1, 0, (PTS0 + n * 1920) & MASK, len(raw), len(body)))
        raw += body
        i += length
        n += 1
    with open(os.path.join(out, "audio.bin"), "wb") as f:
        f.write(raw)
    return lines


def text(out, seconds):
    body = bytearray()
    lines = []
    for s in range(int(seconds)):
        line = ("$GPRMC,0000%02d.00,A,4807.038,N,01131.000,E,022.4,084.4,010113,,,A*%02X\r\n"
                % (s % 60, s & 0xFF)).encode()
        lines.append((2, 0, (PTS0 + s * 90000) & MASK, len(body), len(line)))
        body += line
    with open(os.path.join(out, "text.bin"), "wb") as f:
        f.write(body)
    return lines


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("outdir")
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--rate", type=int, default=30000)
    ap.add_argument("--scale", type=int, default=1001)
    ap.add_argument("--text", action="store_true")
    ap.add_argument("--aac", metavar="TOOL", help="encode the sound with this aac_encode")
    ap.add_argument("--size", default="1280x720", help="picture size WxH")
    ap.add_argument("--kbps", type=int, default=0, help="video bit rate in kbit/s (0: x264's default quality)")
    ap.add_argument("--cavlc", action="store_true", help="Baseline CAVLC video (no B pictures)")
    ap.add_argument("--profile", default="baseline", help="H.264 profile of --cavlc video")
    ap.add_argument("--x264", default="", help="x264 parameters appended to those of --cavlc")
    a = ap.parse_args()
    os.makedirs(a.outdir, exist_ok=True)
    seconds = ("%g" % a.seconds)
    lines = video(a.outdir, seconds, a.rate, a.scale, a.size, a.kbps, a.cavlc, a.profile, a.x264) + audio(a.outdir, seconds, a.aac)
    if a.text:
        lines += text(a.outdir, a.seconds)
    with open(os.path.join(a.outdir, "frames.txt"), "w") as f:
        for l in lines:
            f.write("%d %d %d %d %d\n" % l)
    return 0


if __name__ == "__main__":
    sys.exit(main())
