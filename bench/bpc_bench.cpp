// Bad-pixel detection against numpy. 50 raw frames of 1920 x 1088 (12-bit
// Bayer words, a level per channel with noise, 2000 defects each, hot and
// cold) go through the block detection (rule 2, 300 per mille both ways,
// 160-pixel blocks) into a cleared 2048-bit-wide mask, then the run-length
// pack, the unpack and the seven pages, as the firmware does them. In the
// same run python3 with numpy applies the same rules to the same frames
// (image/tests/tools/bpc_ref.py). Prints frames per wall second (and per
// CPU second) of each, `ratio` (firmware / numpy; goal 1 or more), and
// whether the last frame's packed map is numpy's byte for byte (exit 1 when
// not).
//
// usage: bpc_bench [DIR]   (DIR: where the frames go, default the temporary directory)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_cpu.h"
#include "bench_files.h"
#include "fw_harness.h"
#include "image/img_badpix.h"

namespace {

constexpr int kW = 1920, kH = 1088, kFrames = 50, kDefects = 2000;

std::vector<std::uint16_t> make_frame(std::mt19937& rng) {
  std::vector<std::uint16_t> f(static_cast<std::size_t>(kW) * kH);
  std::normal_distribution<double> noise(0.0, 12.0);
  constexpr int level[4] = {900, 1500, 1480, 700};  // G R / B G sites
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const int v = level[(x & 1) + 2 * (y & 1)] + static_cast<int>(noise(rng));
      f[static_cast<std::size_t>(y) * kW + x] = static_cast<std::uint16_t>(v < 0 ? 0 : v > 4095 ? 4095 : v);
    }
  std::uniform_int_distribution<int> px(0, kW - 1), py(0, kH - 1), hot(0, 1);
  for (int i = 0; i < kDefects; ++i) f[static_cast<std::size_t>(py(rng)) * kW + px(rng)] = hot(rng) ? 4095 : 20;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = benchfiles::dir(argc, argv);
  const std::string frames = dir + "/bpc_bench_frames.raw", fw_packed = dir + "/bpc_bench_fw.rle",
                    np_packed = dir + "/bpc_bench_np.rle";
  std::mt19937 rng(32);
  std::vector<std::vector<std::uint16_t>> raw;
  {
    std::FILE* f = std::fopen(frames.c_str(), "wb");
    if (f == nullptr) {
      std::fprintf(stderr, "bpc_bench: cannot write %s\n", frames.c_str());
      return 1;
    }
    for (int i = 0; i < kFrames; ++i) {
      raw.push_back(make_frame(rng));
      std::fwrite(raw.back().data(), 2, raw.back().size(), f);
    }
    std::fclose(f);
  }
  const UW pitch = bpc_pitch(kW), bits = pitch * 8 * kH;
  double fw_wall = 0, fw_cpu = 0;
  std::vector<UB> packed_last;
  int marked = 0;
  fwh::Run run = fwh::run_bare(fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog, [&] {
    std::vector<UB> mask(static_cast<std::size_t>(pitch) * kH), back(mask.size()), packed(mask.size() + 64);
    std::vector<UB> pages(7 * mask.size());
    UB* page_ptrs[7];
    for (int k = 0; k < 7; ++k) page_ptrs[k] = pages.data() + k * mask.size();
    bpc_detect_params p{};
    p.rule = 2;
    p.upper = p.lower = 300;
    const double c0 = benchcpu::cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
      std::memset(mask.data(), 0, mask.size());
      marked = bpc_detect_on(raw[static_cast<std::size_t>(i)].data(), kW, kW, kH, mask.data(), pitch, p, nullptr);
      UW size = static_cast<UW>(packed.size());
      bpc_rle_pack(mask.data(), bits, packed.data(), &size);
      UW cap = static_cast<UW>(back.size());
      bpc_rle_unpack(packed.data(), size, back.data(), &cap);
      bpc_build_pages(back.data(), pitch, kH, page_ptrs);
      if (i == kFrames - 1) packed_last.assign(packed.begin(), packed.begin() + size);
    }
    fw_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fw_cpu = benchcpu::cpu_seconds() - c0;
  });
  if (!run.body_finished) {
    std::fprintf(stderr, "bpc_bench: the firmware run did not finish: %s\n", run.detail.c_str());
    return 1;
  }
  if (std::FILE* f = std::fopen(fw_packed.c_str(), "wb")) {
    std::fwrite(packed_last.data(), 1, packed_last.size(), f);
    std::fclose(f);
  }
  // numpy: the same steps on the same frames, timed inside python.
  // The system's python3, where Debian's numpy is.
  const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  const std::string py = python + " - " + frames + " " + np_packed + " > " + dir + "/bpc_bench_np.txt <<'EOF'\n"
      "import sys, time\n"
      "sys.path.insert(0, '" + std::string(BPC_REF_DIR) + "')\n"
      "import numpy as np\n"
      "import bpc_ref\n"
      "W, H, N = 1920, 1088, 50\n"
      "MP = ((W // 8) + 31) & ~31\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "fb = W * H * 2\n"
      "zero = bytes(MP * H)\n"
      "c0, t0 = time.process_time(), time.perf_counter()\n"
      "for i in range(N):\n"
      "    mask, new, total = bpc_ref.detect(data[i * fb:(i + 1) * fb], W, H, W, zero, MP, 2, 300, 300, 160, 160, 0)\n"
      "    packed, count = bpc_ref.pack(mask, MP * 8 * H)\n"
      "    back, n = bpc_ref.unpack(packed)\n"
      "    pages = bpc_ref.pages(back, MP, H)\n"
      "print(time.perf_counter() - t0, time.process_time() - c0, total)\n"
      "open(sys.argv[2], 'wb').write(packed)\n"
      "EOF";
  if (!benchcpu::sh(py)) return 1;
  double np_wall = 0, np_cpu = 0;
  int np_total = -1;
  if (std::FILE* f = std::fopen((dir + "/bpc_bench_np.txt").c_str(), "r")) {
    if (std::fscanf(f, "%lf %lf %d", &np_wall, &np_cpu, &np_total) != 3) np_wall = 0;
    std::fclose(f);
  }
  if (np_wall <= 0) {
    std::fprintf(stderr, "bpc_bench: no timing from numpy\n");
    return 1;
  }
  const bool same = benchcpu::sh("cmp -s " + fw_packed + " " + np_packed) && np_total == marked;
  std::printf("bpc_bench: %d frames %dx%d, %d defects each, rule 2, pack, unpack, pages\n", kFrames, kW, kH, kDefects);
  std::printf("firmware: %.1f frames/s wall (%.1f per CPU s)\n", kFrames / fw_wall, kFrames / fw_cpu);
  std::printf("numpy:    %.1f frames/s wall (%.1f per CPU s)\n", kFrames / np_wall, kFrames / np_cpu);
  std::printf("ratio %.2f (goal 1 or more); last frame %d marked, packed map %s numpy's\n", np_wall / fw_wall, marked,
              same ? "equals" : "DIFFERS from");
  std::remove(frames.c_str());
  return same ? 0 : 1;
}
