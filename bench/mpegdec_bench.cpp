// MPEG audio decoder speed: 60 s of 44.1 kHz stereo pink noise as layer III
// (libmp3lame, 128 kbit/s) and as layer II (ffmpeg's mp2, 192 kbit/s)
// through mpegdec_decode_frame as the audio decode task drives it, and
// through `ffmpeg -threads 1 -i X -f null -` in the same run. Prints frames
// per CPU second of each and their ratio (goal >= 0.5).
//
//   mpegdec_bench [dir]   (dir holds the streams; default the temporary directory)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_cpu.h"
#include "bench_files.h"
#include "codec/mpeg_dec.h"

namespace {

bool row(const std::string& dir, const char* name, const char* codec_args) {
  using benchcpu::children_cpu_seconds;
  using benchcpu::cpu_seconds;
  const std::string path = dir + "/mpegdec_bench_" + name;
  if (!benchcpu::sh("ffmpeg -nostdin -v error -y -f lavfi -i "
                    "anoisesrc=color=pink:sample_rate=44100:duration=60:amplitude=0.5 -ac 2 " +
                    std::string(codec_args) + " " + path))
    return false;
  std::ifstream f(path, std::ios::binary);
  const std::vector<std::uint8_t> stream((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::uint32_t> out(kMpegMaxFrameBytes / 4);
  mpegdec_init();
  double ours = 0;
  std::size_t frames = 0, pos = 0, pcm = 0;
  while (pos < stream.size()) {
    auto& c = mpegdec_cfg;
    c.input = stream.data() + pos;
    c.input_bytes = static_cast<std::uint32_t>(std::min<std::size_t>(stream.size() - pos, 4096));
    c.output = out.data();
    const double t0 = cpu_seconds();
    mpegdec_decode_frame();
    ours += cpu_seconds() - t0;
    if (c.status == 0) ++frames;
    pcm += c.output_bytes;
    if (c.bytes_consumed == 0 && c.output_bytes == 0) break;
    pos += c.bytes_consumed;
  }
  const double c0 = children_cpu_seconds();
  if (!benchcpu::sh("ffmpeg -nostdin -v error -threads 1 -i " + path + " -f null -")) return false;
  const double theirs = children_cpu_seconds() - c0;
  const double audio_s = static_cast<double>(pcm) / 4 / 44100;
  std::printf("%-4s frames %zu (%.1f s of audio)\n", name, frames, audio_s);
  std::printf("     ours              %.0f frames per CPU second, %.1f x real time\n", frames / ours, audio_s / ours);
  std::printf("     ffmpeg (process)  %.0f frames per CPU second, %.1f x real time\n", frames / theirs, audio_s / theirs);
  std::printf("     ratio ours/ffmpeg %.2f (goal >= 0.5)\n", theirs / ours);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = benchfiles::dir(argc, argv);
  if (!row(dir, "mp3", "-c:a libmp3lame -b:a 128k -f mp3")) return 1;
  if (!row(dir, "mp2", "-c:a mp2 -b:a 192k -f mp2")) return 1;
  return 0;
}
