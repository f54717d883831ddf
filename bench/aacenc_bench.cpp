// AAC encoder speed: 60 s of 48 kHz stereo (pink noise, a tone, clicks)
// through aacenc_encode_frame in ADTS, and through ffmpeg's own AAC encoder
// (one thread, LC: Debian has no HE-AAC encoder) at the same bit rate on the
// same WAV in the same run; rows for AAC-LC at 128000 bit/s, HE-AAC (mode 1)
// at 64000 and HE-AAC v2 (mode 3) at 40000. Prints input frames (1024
// pairs) per CPU second of each, their ratio (goal >= 1.0), times real time,
// and how much of the 105000-byte work block the encoder touched.
//
//   aacenc_bench [dir]   (dir holds the WAV and ffmpeg's output; default /tmp)
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_cpu.h"
#include "codec/aac_enc.h"

namespace {

using benchcpu::children_cpu_seconds;
using benchcpu::cpu_seconds;
using benchcpu::sh;

constexpr int kRate = 48000;
constexpr int kSeconds = 60;
constexpr std::uint8_t kPattern = 0xC3;

bool run_row(const std::string& dir, const std::string& wav, const std::vector<char>& raw, std::uint32_t mode,
             std::uint32_t bit_rate, std::uint32_t effort) {
  std::vector<std::uint8_t> work(AACENC_WORK_MEM_SIZE, kPattern);
  std::vector<std::uint8_t> out(AACENC_OUTPUT_SIZE);
  const std::size_t per_call = mode == 0 ? 1024 : 2048;
  const std::size_t calls = raw.size() / 4 / per_call;
  std::vector<std::uint32_t> pairs(per_call);
  auto& c = aacenc_cfg;
  c.in_rate = kRate;
  c.out_rate = mode == 0 ? kRate : kRate / 2;
  c.in_channels = 2;
  c.out_channels = mode == 3 ? 1 : 2;
  c.bit_rate = bit_rate;
  c.quant_effort = effort;
  c.use_tns = 1;
  c.format = 't';
  c.mode = mode;
  c.work_mem = work.data();
  c.output = out.data();
  c.input = pairs.data();
  aacenc_setup();
  if (aacenc_init() != 0) {
    std::fprintf(stderr, "aacenc_init failed\n");
    return false;
  }
  double ours = 0;
  std::uint64_t bytes = 0;
  for (std::size_t fr = 0; fr < calls; ++fr) {
    std::memcpy(pairs.data(), raw.data() + fr * 4 * per_call, 4 * per_call);
    const double t0 = cpu_seconds();
    const int rc = aacenc_encode_frame();
    ours += cpu_seconds() - t0;
    if (rc != 0) {
      std::fprintf(stderr, "frame %zu: %d\n", fr, rc);
      return false;
    }
    bytes += (c.frame_bits + 7) / 8;
  }
  std::size_t high = work.size();
  while (high > 0 && work[high - 1] == kPattern) --high;

  const double c0 = children_cpu_seconds();
  if (!sh("ffmpeg -nostdin -v error -y -threads 1 -i " + wav + " -c:a aac -b:a " + std::to_string(bit_rate) +
          " -threads 1 " + dir + "/aacenc_bench_ffmpeg.aac"))
    return false;
  const double theirs = children_cpu_seconds() - c0;

  const std::size_t frames = calls * per_call / 1024;
  const double audio_s = static_cast<double>(frames) * 1024 / kRate;
  std::printf("frames            %zu (%.1f s of audio)\n", frames, audio_s);
  std::printf("ours              %.0f frames per CPU second, %.1f x real time, %llu bytes\n", frames / ours,
              audio_s / ours, static_cast<unsigned long long>(bytes));
  std::printf("ffmpeg (process)  %.0f frames per CPU second, %.1f x real time\n", frames / theirs, audio_s / theirs);
  std::printf("ratio ours/ffmpeg %.2f (goal >= 1.0)\n", theirs / ours);
  std::size_t untouched = 0;
  for (const std::uint8_t b : work) untouched += b == kPattern;
  std::printf("work block        high-water mark %zu of %u bytes, %zu bytes still holding the pattern\n", high,
              AACENC_WORK_MEM_SIZE, untouched);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/tmp";
  const std::string wav = dir + "/aacenc_bench.wav";
  const std::string third = std::to_string(kSeconds / 3);
  // Pink noise, a 1 kHz tone, then clicks (narrow pulses four times a second).
  if (!sh("sox -r 48000 -c 2 -n -b 16 -e signed-integer " + dir + "/b1.wav synth " + third + " pinknoise vol 0.7") ||
      !sh("sox -r 48000 -c 2 -n -b 16 -e signed-integer " + dir + "/b2.wav synth " + third + " sine 1000 vol 0.5") ||
      !sh("sox -r 48000 -c 2 -n -b 16 -e signed-integer " + dir + "/b3.wav synth " + third +
          " square 4 0 0 0.3 vol 0.9") ||
      !sh("sox " + dir + "/b1.wav " + dir + "/b2.wav " + dir + "/b3.wav " + wav) ||
      !sh("sox " + wav + " -t raw -L " + dir + "/aacenc_bench.raw"))
    return 1;
  std::ifstream f(dir + "/aacenc_bench.raw", std::ios::binary);
  const std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());

  struct Row {
    const char* name;
    std::uint32_t mode, bit_rate, effort;
  };
  for (const Row& r : {Row{"AAC-LC", 0, 128000, 1}, Row{"HE-AAC", 1, 64000, 1}, Row{"HE-AAC v2", 3, 40000, 2}}) {
    std::printf("-- %s, %u bit/s\n", r.name, r.bit_rate);
    if (!run_row(dir, wav, raw, r.mode, r.bit_rate, r.effort)) return 1;
  }
  return 0;
}
