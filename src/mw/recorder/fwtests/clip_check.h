// Checks of recorded clips on a card image, shared by the recorder's board
// tests: copy a file out, ffprobe's counts, the microphone's tone in the
// decoded sound, the text lines of a side file.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/card_image.h"
#include "test_support/python.h"
#include "test_support/tool_cache.h"

namespace rectest {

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
