// OSD scaler speed: 300 changing 1280 x 720 planes scaled to 720 x 480
// (nearest neighbour) by the graphics library, against
// `ffmpeg -f rawvideo -pix_fmt gray -s 1280x720 -i - -vf scale=720:480:flags=neighbor`
// of the same planes in the same run. Prints planes per wall second of each
// and their ratio (goal: 1 or more).
//
// usage: gui_bench [PLANES]   (default 300; a directory, as `make bench
// BENCH_DIR=...` passes, is ignored: the bench writes no files)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "gui/gobj.h"
#include "soc/dram.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSrcW = 1280, kSrcH = 720, kDstW = 720, kDstH = 480;
constexpr std::uint32_t kSrc = 0xc1000000u, kDst = 0xc2000000u;

// Plane n: diagonal stripes moving one pixel per plane, so every plane differs.
void make_plane(std::vector<std::uint8_t>& buf, int n) {
  for (int y = 0; y < kSrcH; ++y)
    for (int x = 0; x < kSrcW; ++x) buf[static_cast<std::size_t>(y) * kSrcW + x] = static_cast<std::uint8_t>((x + y + n) & 0xff);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const bool count_given = argc > 1 && argv[1][0] >= '1' && argv[1][0] <= '9';
  const int planes = count_given ? std::atoi(argv[1]) : 300;
  if (planes <= 0) {
    std::fprintf(stderr, "gui_bench: PLANES must be positive\n");
    return 1;
  }
  auto dram = std::make_unique<soc::Dram>();
  gobj_ctx_init();
  if (gobj_plane_setup(2, kSrc, 0, kSrcW, kSrcH, kSrcW) != 0 || gobj_plane_setup(0, kDst, 0, kDstW, kDstH, 1024) != 0) {
    std::fprintf(stderr, "gui_bench: plane set-up failed\n");
    return 1;
  }
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(kSrcW) * kSrcH);
  const gobj_rect_t all{0, 0, kSrcW - 1, kSrcH - 1};
  Clock::duration ours{};
  for (int n = 0; n < planes; ++n) {
    make_plane(buf, n);
    std::memcpy(dram_ptr(kSrc), buf.data(), buf.size());
    const auto t0 = Clock::now();
    gobj_rect_t out{};
    if (gobj_scale_plane(2, &all, 0, &out) != 0 || out.right != kDstW - 1 || out.bottom != kDstH - 1) {
      std::fprintf(stderr, "gui_bench: scaling failed\n");
      return 1;
    }
    ours += Clock::now() - t0;
  }

  // The same planes through ffmpeg; its time includes reading them from the pipe.
  std::FILE* p = ::popen(
      "ffmpeg -nostdin -v error -f rawvideo -pix_fmt gray -s 1280x720 -i - "
      "-vf scale=720:480:flags=neighbor -f rawvideo -y /dev/null",
      "w");
  if (p == nullptr) {
    std::fprintf(stderr, "gui_bench: cannot run ffmpeg\n");
    return 1;
  }
  Clock::duration theirs{};
  const auto t0 = Clock::now();
  for (int n = 0; n < planes; ++n) {
    const auto g0 = Clock::now();
    make_plane(buf, n);
    theirs -= Clock::now() - g0;  // making the plane is not ffmpeg's time
    if (std::fwrite(buf.data(), 1, buf.size(), p) != buf.size()) {
      std::fprintf(stderr, "gui_bench: ffmpeg stopped reading\n");
      ::pclose(p);
      return 1;
    }
  }
  const int rc = ::pclose(p);
  theirs += Clock::now() - t0;
  if (rc != 0) {
    std::fprintf(stderr, "gui_bench: ffmpeg failed (%d)\n", rc);
    return 1;
  }
  const double a = planes / seconds(ours), b = planes / seconds(theirs);
  std::printf("planes            %d x %dx%d -> %dx%d\n", planes, kSrcW, kSrcH, kDstW, kDstH);
  std::printf("gobj_scale_plane  %.1f planes per wall second\n", a);
  std::printf("ffmpeg            %.1f planes per wall second\n", b);
  std::printf("ratio             %.2f\n", a / b);
  return 0;
}
