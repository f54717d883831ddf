// Checks of recorded clips on a card image, shared by the recorder's board
// tests: copy a file out, ffprobe's counts, the microphone's tone in the
// decoded sound, the text lines of a side file, decoded pictures.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <map>
#include <sstream>
#include <vector>

#include "test_support/card_image.h"
#include "test_support/python.h"
#include "test_support/tool_cache.h"

namespace rectest {

// The stand-in microcode into a card image's u_code_release folder.
inline void add_ucode(const std::string& img, const std::string& tag) {
  const std::string ucode = tsup::temp_path(tag + "_ucode");
  tsup::remove_after_test(ucode);
  int st = 0;
  std::string said =
      tsup::run("rm -rf " + ucode + " && mkdir -p " + ucode + " && " + UCODE_IMAGE_BIN + " --out " + ucode, &st);
  EXPECT_EQ(st, 0) << said;
  said = tsup::mtools("mmd ::u_code_release", img, &st);
  EXPECT_EQ(st, 0) << said;
  for (const char* f : {"code.bin", "memd.bin", "default_binary.1Gbit.bin"}) {
    said = tsup::mtools("mcopy " + ucode + "/" + f + " ::u_code_release/", img, &st);
    EXPECT_EQ(st, 0) << said;
  }
}

// A fresh FAT16 card of `kib` KiB (volume label `label`) carrying the
// stand-in microcode in u_code_release.
inline std::string ucode_card(const std::string& tag, const std::string& label, unsigned kib = 131072) {
  const std::string img = tsup::temp_path(tag + ".img");
  std::remove(img.c_str());
  tsup::remove_after_test(img);
  int st = 0;
  const std::string said =
      tsup::run("mkfs.fat -C -F 16 -S 512 -s 8 -n " + label + " " + img + " " + std::to_string(kib), &st);
  EXPECT_EQ(st, 0) << said;
  add_ucode(img, tag);
  return img;
}

// A tool's output (stderr too); a failing tool fails the test.
inline std::string tool(const std::string& cmd) {
  int st = 0;
  std::string out = tsup::run(cmd + " 2>&1", &st);
  EXPECT_EQ(st, 0) << cmd << ": " << out;
  return out;
}

// The "key=value" lines of a reader's output.
inline std::map<std::string, std::string> key_values(const std::string& text) {
  std::map<std::string, std::string> kv;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (auto eq = line.find('='); eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  return kv;
}

inline std::string copy_out(const std::string& img, const std::string& path) {
  std::string out = tsup::temp_path("rec_" + path.substr(path.rfind('/') + 1));
  std::remove(out.c_str());
  int st = 0;
  std::string said = tsup::mtools("mcopy -n ::" + path + " " + out, img, &st);
  EXPECT_EQ(st, 0) << said;
  return out;
}

// ffprobe's frame count of the video and audio streams, the first video
// picture's type and the start time; ffmpeg decodes it without a word.
struct Probe {
  long video = -1, audio = -1;
  std::string first_pict, start;
};
inline Probe probe(const std::string& file) {
  Probe p;
  int st = 0;
  std::string out = tsup::run("ffprobe -v error -count_frames -show_entries stream=codec_type,nb_read_frames,start_time -of csv=p=0 " +
                            file,
                        &st);
  EXPECT_EQ(st, 0) << out;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string type, start, n;
    std::getline(f, type, ',');
    std::getline(f, start, ',');
    std::getline(f, n, ',');
    if (type == "video") {
      p.video = std::stol(n);
      p.start = start;
    } else if (type == "audio") {
      p.audio = std::stol(n);
    }
  }
  p.first_pict = tsup::run("ffprobe -v error -select_streams v -read_intervals %+#1 -show_entries frame=pict_type,key_frame -of csv=p=0 " +
                         file,
                     &st);
  std::string err = tsup::run("ffmpeg -v error -xerror -i " + file + " -f null - 2>&1", &st);
  EXPECT_EQ(st, 0) << err;
  EXPECT_EQ(err, "") << file;
  return p;
}

// The decoded sound of a clip against a tone: per channel, the Goertzel
// power at hz over the strongest of 0.7 hz and 3 hz (dB), the RMS, and the
// strongest whole frequency within 5 Hz of hz, over the second from 0.2 s
// (away from the fades; one second makes 1 Hz bins).
struct Tone {
  double db = 0, rms = 0;
  int peak = 0;
};
inline std::vector<Tone> tone_of(const std::string& clip, int hz) {
  std::vector<Tone> out;
  const std::string pcm = tsup::temp_path("rec_tone.raw");
  int st = 0;
  std::string said = tsup::run("ffmpeg -v error -y -i " + clip + " -map 0:a -f s16le -acodec pcm_s16le " + pcm + " 2>&1", &st);
  EXPECT_EQ(st, 0) << said;
  if (st != 0) return out;
  const char* goertzel = R"PY(
import sys, math, struct
data = open(sys.argv[1], 'rb').read()
hz = int(sys.argv[2])
n = len(data) // 4
s = struct.unpack('<%dh' % (2 * n), data[:4 * n])
def power(x, f):
    w = 2 * math.pi * f / 48000
    c = 2 * math.cos(w)
    a = b = 0.0
    for v in x:
        a, b = v + c * a - b, a
    return a * a + b * b - c * a * b
for ch in (0, 1):
    x = s[ch::2][9600:9600 + 48000]
    assert len(x) == 48000, len(x)
    p = power(x, hz)
    q = max(power(x, hz * 0.7), power(x, hz * 3))
    rms = math.sqrt(sum(v * v for v in x) / len(x))
    peak = max(range(hz - 5, hz + 6), key=lambda f: power(x, f))
    print(round(10 * math.log10(max(p, 1e-9) / max(q, 1e-9)), 1), round(rms), peak)
)PY";
  const std::string g = tsup::run(tsup::python3_stdlib() + " -c \"$(cat <<'EOF'\n" + goertzel + "\nEOF\n)\" " + pcm +
                                      " " + std::to_string(hz),
                                  &st);
  std::remove(pcm.c_str());
  EXPECT_EQ(st, 0) << g;
  std::istringstream gl(g);
  for (Tone t; gl >> t.db >> t.rms >> t.peak;) out.push_back(t);
  EXPECT_EQ(out.size(), 2u) << g;
  return out;
}

// The microphone's tone fills both channels: far from silence, peaking at
// its frequency and well above the neighbouring ones.
inline void expect_tone(const std::string& clip, int hz) {
  for (const Tone& t : tone_of(clip, hz)) {
    EXPECT_GT(t.rms, 1000.0) << clip;
    EXPECT_NEAR(t.peak, hz, 1) << clip;
    EXPECT_GT(t.db, 40.0) << clip;
  }
}

// One decoded picture of a clip (yuv420p).
struct Picture {
  int w = 0, h = 0;
  std::vector<std::uint8_t> yuv;
  std::uint8_t luma(int x, int y) const { return yuv[std::size_t(y) * w + x]; }
  // Mean and spread of a rectangle of one plane (0 luma, 1 Cb, 2 Cr; the
  // chroma planes in their own half-size pixels).
  std::pair<double, double> stats(int plane, int x, int y, int w0, int h0) const {
    const int pw = plane == 0 ? w : w / 2;
    const std::size_t base = plane == 0 ? 0 : plane == 1 ? std::size_t(w) * h : std::size_t(w) * h * 5 / 4;
    double sum = 0, sq = 0;
    for (int r = y; r < y + h0; ++r)
      for (int c = x; c < x + w0; ++c) {
        const double v = yuv[base + std::size_t(r) * pw + c];
        sum += v, sq += v * v;
      }
    const double n = double(w0) * h0, mean = sum / n;
    return {mean, std::sqrt(std::max(0.0, sq / n - mean * mean))};
  }
};
// Pictures first to first + count - 1 of a w x h clip, by ffmpeg (fewer
// when the clip ends before).
inline std::vector<Picture> decode_pictures(const std::string& clip, int first, int count, int w, int h) {
  const std::string raw = clip + ".yuv";
  int st = 0;
  const std::string said = tsup::run("ffmpeg -v error -y -i " + clip + " -vf 'select=between(n\\," +
                                         std::to_string(first) + "\\," + std::to_string(first + count - 1) +
                                         ")' -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + raw + " 2>&1",
                                     &st);
  EXPECT_EQ(st, 0) << said;
  std::vector<Picture> out;
  std::FILE* f = std::fopen(raw.c_str(), "rb");
  EXPECT_NE(f, nullptr) << raw;
  if (f == nullptr) return out;
  for (int i = 0; i < count; ++i) {
    Picture p{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 3 / 2)};
    if (std::fread(p.yuv.data(), 1, p.yuv.size(), f) != p.yuv.size()) break;
    out.push_back(std::move(p));
  }
  std::fclose(f);
  std::remove(raw.c_str());
  return out;
}
// Picture number index of a w x h clip.
inline Picture decode_picture(const std::string& clip, int index, int w, int h) {
  std::vector<Picture> one = decode_pictures(clip, index, 1, w, h);
  EXPECT_EQ(one.size(), 1u) << clip << " has no picture " << index;
  return one.empty() ? Picture{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 3 / 2)} : std::move(one[0]);
}

inline void require_tools() {
  for (const char* tool : {"mkfs.fat", "fsck.fat", "mcopy", "mdir", "mattrib", "ffmpeg", "ffprobe"})
    tsup::require_tool(tool);
  tsup::require_tool(tsup::python3());
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty()) v.push_back(l);
  }
  return v;
}

// The card's files in its root whose names end in `suffix` (".MP4"), as
// mtools names them ("::/NAME.EXT").
inline std::vector<std::string> card_files(const std::string& card, const std::string& suffix) {
  std::vector<std::string> out;
  for (const std::string& f : lines_of(tsup::mtools("mdir -/ -b -a ::/", card)))
    if (f.size() > suffix.size() && f.compare(f.size() - suffix.size(), suffix.size(), suffix) == 0) out.push_back(f);
  return out;
}

// The card writes of a clip's close that follow the data it flushes (its
// last write of 64 blocks or more): the header, the FAT sectors and the
// directory entry, from a run's device trace (`--trace device`) and console
// ("ISO muxer takes N ms (start:S,end:E)"). Each as the virtual seconds just
// before its command, so that `card powercut 1` from then on strikes that
// write's first block; none when the run shows no close.
inline std::vector<double> close_writes(const std::string& trace, const std::string& console) {
  std::vector<double> out;
  const std::size_t at = console.find("ISO muxer takes ");
  if (at == std::string::npos) return out;
  const std::size_t s = console.find("(start:", at), e = console.find(",end:", at);
  if (s == std::string::npos || e == std::string::npos) return out;
  const double start = std::atof(console.c_str() + s + 7) / 1000.0, end = std::atof(console.c_str() + e + 5) / 1000.0;
  double count_t = -1;
  unsigned long count = 1;
  for (const std::string& l : lines_of(trace)) {
    const double t = std::atof(l.c_str());
    if (l.find("sdhost: CMD23 arg ") != std::string::npos) {
      count_t = t;
      count = std::strtoul(l.c_str() + l.find("arg ") + 4, nullptr, 16);
    } else if (l.find("sdhost: CMD24 arg ") != std::string::npos || l.find("sdhost: CMD25 arg ") != std::string::npos) {
      if (t >= start && t <= end + 0.001) {
        if (count >= 64) out.clear();
        else out.push_back((count_t >= 0 ? count_t : t) - 0.000001);
      }
      count_t = -1;
      count = 1;
    }
  }
  return out;
}

// Seconds of a clip on the card (`path` as "::/DIR/NAME") by ffprobe.
inline double card_clip_seconds(const std::string& card, const std::string& path) {
  const std::string clip = copy_out(card, path.substr(2));
  int st = 0;
  const std::string d = tsup::run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + clip, &st);
  EXPECT_EQ(st, 0) << d;
  std::remove(clip.c_str());
  return std::atof(d.c_str());
}

// Writes `count` RMC sentences one second apart (python3-nmea2 makes them),
// each followed by an empty line: the file `gps play` sends, one group a
// second.
inline void write_rmc_file(const std::string& file, int count) {
  const char* gen = R"PY(
import sys, pynmea2
with open(sys.argv[1], 'w') as f:
    for s in range(int(sys.argv[2])):
        m = pynmea2.RMC('GP', 'RMC', ('10%02d%02d.000' % (15 + s // 60, s % 60), 'A', '2503.%04d' % (1000 + 7 * s), 'N',
                                     '12130.5678', 'E', '012.3', '045.6', '131226', '', '', 'A'))
        f.write(str(m) + '\n\n')
)PY";
  int st = 0;
  const std::string said = tsup::run(tsup::python3() + " -c \"$(cat <<'EOF'\n" + gen + "\nEOF\n)\" " + file + " " +
                                         std::to_string(count) + " 2>&1",
                                     &st);
  ASSERT_EQ(st, 0) << said;
}

// The sentence file `nmea` holds the played file's sentences in order, each
// once, every checksum valid to python3-nmea2: a run of them when
// `contiguous`, else any of them in order (a recorder keeps only the latest
// sentence it finds). Answers how many it holds, -1 when the check fails.
inline int played_run_count(const std::string& played, const std::string& nmea, bool contiguous = true) {
  const char* check = R"PY(
import sys, pynmea2
played = [l.strip() for l in open(sys.argv[1]) if l.strip()]
got = [l.rstrip('\r\n') for l in open(sys.argv[2], newline='') if l.strip()]
for l in got:
    pynmea2.parse(l, check=True)
assert got, 'no sentence'
first = played.index(got[0])
if sys.argv[3] == '1':
    assert got == played[first:first + len(got)], (got, played)
else:
    at = [played.index(l) for l in got]
    assert at == sorted(set(at)), (got, played)
print(len(got))
)PY";
  int st = 0;
  const std::string n =
      tsup::run(tsup::python3() + " -c \"$(cat <<'EOF'\n" + check + "\nEOF\n)\" " + played + " " + nmea + " " +
                (contiguous ? "1" : "0") + " 2>&1", &st);
  EXPECT_EQ(st, 0) << n;
  return st == 0 ? std::stoi(n) : -1;
}

}  // namespace rectest
