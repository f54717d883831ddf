// The DSP's encode path against libx264 alone. 1080p30 (1920 x 1088 cropped
// to 1080, M 3, N 15, IDR interval 2, 12 Mbit/s; microcode on a card image)
// goes through the whole path: the mode API, the DSP model coding the
// sensor's picture, the result messages and descriptors, and a consumer
// task writing a card file. Then libx264 codes the same scene frames with
// the same settings in the same run. Prints the frames per wall second of
// each, their ratio and the path's speed against real time.
//
// usage: dsp_bench [--frames N] [--dump FILE] [DIR]
//   --frames N   pictures to code (default 300)
//   --dump FILE  the consumer's bytes as a .h264 file
//   DIR          where the card image goes (default the temporary directory)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_files.h"
#include "board/sensor.h"
#include "dspm/h264_coder.h"
#include "record_util.h"

int main(int argc, char** argv) {
  std::uint32_t frames = 300;
  std::string dump;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) frames = static_cast<std::uint32_t>(std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--dump") == 0 && i + 1 < argc) dump = argv[++i];
    else rest.push_back(argv[i]);
  }
  if (frames < 3) {
    std::fprintf(stderr, "dsp_bench: --frames needs at least 3\n");
    return 2;
  }
  std::string dir = benchfiles::dir(static_cast<int>(rest.size()), rest.data());
  std::string ucode = dir + "/dsp_bench_ucode";
  std::string img = dir + "/dsp_bench_card.img";
  std::string make = "rm -rf " + ucode + " && mkdir -p " + ucode + " && " + UCODE_IMAGE_BIN + " --out " + ucode +
                     " >/dev/null";
  if (std::system(make.c_str()) != 0 || dsprec::ucode_card(img, ucode).empty()) {
    std::fprintf(stderr, "dsp_bench: cannot make the microcode card (needs dosfstools and mtools)\n");
    return 1;
  }

  benchfiles::Stopwatch t0;
  dsprec::Result r = dsprec::record(img, frames);
  double path_s = t0.wall(), path_cpu = t0.cpu();
  if (!r.error.empty() || r.frames != frames || !r.eos) {
    std::fprintf(stderr, "dsp_bench: the recording failed: %s (%u of %u frames)\n", r.error.c_str(), r.frames,
                 frames);
    return 1;
  }
  if (!dump.empty()) {
    std::string cp = "MTOOLS_SKIP_CHECK=1 mcopy -o -i " + img + " ::rec.h264 " + dump;
    if (std::system(cp.c_str()) != 0) std::fprintf(stderr, "dsp_bench: cannot copy the file to %s\n", dump.c_str());
  }

  // libx264 alone on the same scene frames, coded alike.
  dspm::H264Config cfg;
  cfg.width = 1920;
  cfg.height = 1088;
  cfg.crop_bottom = 8;
  cfg.fps_num = 30;
  cfg.fps_den = 1;
  cfg.M = dsprec::kM;
  cfg.bitrate = 12000000;
  std::vector<std::uint8_t> y(1920 * 1088), u(y.size() / 4), v(y.size() / 4);
  std::size_t bytes = 0;
  benchfiles::Stopwatch t1;
  {
    dspm::H264Coder coder(cfg);
    std::vector<dspm::AccessUnit> out;
    for (std::uint32_t i = 0; i < frames; ++i) {
      board::sensor_picture(i, 1920, 1088, y.data(), u.data(), v.data());
      coder.encode(y.data(), u.data(), v.data(), i, dspm::forced_type(i, dsprec::kM, dsprec::kN, dsprec::kIdr), out);
    }
    coder.flush(out);
    for (const auto& au : out) bytes += au.bytes.size();
  }
  double x264_s = t1.wall(), x264_cpu = t1.cpu();
  std::remove(img.c_str());
  std::system(("rm -rf " + ucode).c_str());

  std::printf("%u pictures of 1920x1088 (1080 shown), M %d, N %d, IDR interval %d, 12 Mbit/s\n", frames, dsprec::kM,
              dsprec::kN, dsprec::kIdr);
  std::printf("whole path: %7.1f frames/s wall (%.2f s, %.2f s CPU; %.2f s of virtual time)\n", frames / path_s,
              path_s, path_cpu, r.virtual_s);
  std::printf("libx264:    %7.1f frames/s wall (%.2f s, %.2f s CPU, %zu bytes)\n", frames / x264_s, x264_s, x264_cpu,
              bytes);
  std::printf("ratio path / libx264: %.2f (speed; 1.00 = as fast)\n", x264_s / path_s);
  std::printf("path against real time: %.2f (1.00 = real time)\n", r.virtual_s / path_s);
  return 0;
}
