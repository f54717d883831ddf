// AAC decoder speed: 60 s of 48 kHz stereo AAC-LC at 128 kbit/s (ffmpeg's
// encoder, pink noise) through aacdec_decode_frame as the audio decode task
// drives it, and through `ffmpeg -threads 1 -i X -f null -` in the same run.
// Prints frames per CPU second of each, their ratio (goal >= 0.5), times real
// time, and how much of the pattern-filled 0x11AC4-byte work block the
// decoder touched. Then the same for 60 s of HE-AAC (tools/sbr_streams.py:
// a 24000 Hz core with SBR, stereo, mono and mono with PS), decoded at
// 48000 Hz.
//
//   aacdec_bench [dir]   (dir holds the streams; default the temporary directory)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_cpu.h"
#include "bench_files.h"
#include "codec/aac_dec.h"

namespace {

constexpr std::uint8_t kPattern = 0xC3;

// One row: our decode of the stream at path, timed per call, and ffmpeg's.
bool measure(const char* name, const std::string& path, int samples_per_frame, int rate) {
  using benchcpu::children_cpu_seconds;
  using benchcpu::cpu_seconds;
  std::ifstream f(path, std::ios::binary);
  const std::vector<std::uint8_t> stream((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::uint8_t> work(AACDEC_WORK_MEM_SIZE, kPattern);
  std::vector<std::uint32_t> out(AACDEC_MAX_FRAME_WORDS);
  aacdec_cfg = {};
  aacdec_cfg.work_mem = work.data();
  aacdec_setup();
  aacdec_cfg.transport = 2;
  aacdec_init();
  double ours = 0;
  std::size_t frames = 0, pos = 0;
  while (pos < stream.size()) {
    const std::size_t avail = stream.size() - pos;
    aacdec_cfg.input = stream.data() + pos;
    aacdec_cfg.input_bytes = static_cast<std::uint32_t>(avail);
    aacdec_cfg.buffer_bytes = static_cast<std::uint32_t>(std::min<std::size_t>(avail, 2048));
    aacdec_cfg.output = out.data();
    const double t0 = cpu_seconds();
    aacdec_bitstream_init();
    aacdec_decode_frame();
    ours += cpu_seconds() - t0;
    frames += aacdec_cfg.output_ready;
    if (aacdec_cfg.bytes_consumed == 0) break;
    pos += aacdec_cfg.bytes_consumed;
  }
  std::size_t high = work.size();
  while (high > 0 && work[high - 1] == kPattern) --high;
  const bool sbr_rate = static_cast<int>(aacdec_cfg.sample_rate) == rate;

  const double c0 = children_cpu_seconds();
  if (!benchcpu::sh("ffmpeg -nostdin -v error -threads 1 -i " + path + " -f null -")) return false;
  const double theirs = children_cpu_seconds() - c0;
  const double audio_s = static_cast<double>(frames) * samples_per_frame / rate;
  std::printf("%s\n", name);
  std::printf("  frames            %zu (%.1f s of audio at %u Hz%s), errors %d\n", frames, audio_s,
              static_cast<unsigned>(aacdec_cfg.sample_rate), sbr_rate ? "" : ", NOT the expected rate",
              aacdec_cfg.error_count);
  std::printf("  ours              %.0f frames per CPU second, %.1f x real time\n", frames / ours, audio_s / ours);
  std::printf("  ffmpeg (process)  %.0f frames per CPU second, %.1f x real time\n", frames / theirs,
              audio_s / theirs);
  std::printf("  ratio ours/ffmpeg %.2f (goal >= 0.5)\n", theirs / ours);
  std::printf("  work block        high-water mark %zu of %u bytes\n", high, AACDEC_WORK_MEM_SIZE);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = benchfiles::dir(argc, argv);
  const std::string lc = dir + "/aacdec_bench_lc.aac";
  if (!benchcpu::sh("ffmpeg -nostdin -v error -y -f lavfi -i "
                    "anoisesrc=color=pink:sample_rate=48000:duration=60:amplitude=0.5 -ac 2 -c:a aac -b:a 128k " +
                    lc))
    return 1;
  if (!measure("AAC-LC stereo 48000 Hz, 128 kbit/s", lc, 1024, 48000)) return 1;

  // 60 s: 1407 frames of 1024 core samples at 24000 Hz.
  struct Row {
    const char* name;
    const char* args;
    const char* file;
  } rows[] = {
      {"HE-AAC stereo (24000 Hz core, SBR on the complex kernels)", "--channels 2", "aacdec_bench_he_stereo.aac"},
      {"HE-AAC mono (24000 Hz core, complex kernels)", "--channels 1", "aacdec_bench_he_mono.aac"},
      {"HE-AAC v2 (24000 Hz core, PS 20 bands)", "--channels 1 --core pns --ps 4:3", "aacdec_bench_he_v2.aac"},
  };
  for (const Row& r : rows) {
    const std::string path = dir + "/" + r.file;
    if (!benchcpu::sh(std::string("python3 ") + LUMORA_TOOLS_DIR + "/sbr_streams.py " + path +
                      " --rate 24000 --frames 1407 --level 28 --noise 8 --grid fixfix2 " + r.args))
      return 1;
    if (!measure(r.name, path, 2048, 48000)) return 1;
  }
  return 0;
}
