// AAC decoder speed: 60 s of 48 kHz stereo AAC-LC at 128 kbit/s (ffmpeg's
// encoder, pink noise) through aacdec_decode_frame as the audio decode task
// drives it, and through `ffmpeg -threads 1 -i X -f null -` in the same run.
// Prints frames per CPU second of each, their ratio (goal >= 0.5), times real
// time, and how much of the pattern-filled 0x11AC4-byte work block the
// decoder touched. The HE-AAC rows wait for the SBR/PS stage.
//
//   aacdec_bench [dir]   (dir holds the stream; default the temporary directory)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_cpu.h"
#include "bench_files.h"
#include "codec/aac_dec.h"

int main(int argc, char** argv) {
  using benchcpu::children_cpu_seconds;
  using benchcpu::cpu_seconds;
  constexpr std::uint8_t kPattern = 0xC3;
  const std::string dir = benchfiles::dir(argc, argv);
  const std::string lc = dir + "/aacdec_bench_lc.aac";
  if (!benchcpu::sh("ffmpeg -nostdin -v error -y -f lavfi -i "
                    "anoisesrc=color=pink:sample_rate=48000:duration=60:amplitude=0.5 -ac 2 -c:a aac -b:a 128k " +
                    lc))
    return 1;
  std::ifstream f(lc, std::ios::binary);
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

  const double c0 = children_cpu_seconds();
  if (!benchcpu::sh("ffmpeg -nostdin -v error -threads 1 -i " + lc + " -f null -")) return 1;
  const double theirs = children_cpu_seconds() - c0;
  const double audio_s = static_cast<double>(frames) * 1024 / 48000;
  std::printf("LC frames         %zu (%.1f s of audio), errors %d\n", frames, audio_s, aacdec_cfg.error_count);
  std::printf("ours              %.0f frames per CPU second, %.1f x real time\n", frames / ours, audio_s / ours);
  std::printf("ffmpeg (process)  %.0f frames per CPU second, %.1f x real time\n", frames / theirs, audio_s / theirs);
  std::printf("ratio ours/ffmpeg %.2f (goal >= 0.5)\n", theirs / ours);
  std::printf("work block        high-water mark %zu of %u bytes\n", high, AACDEC_WORK_MEM_SIZE);
  std::printf("HE-AAC, HE-AAC v2 not measured: the SBR/PS stage is not built yet\n");
  return 0;
}
