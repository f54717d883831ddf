// OSD speed and memory.
// - Scaler: 300 changing 1280 x 720 planes scaled to 720 x 480 (nearest
//   neighbour) by the graphics library, against
//   `ffmpeg -f rawvideo -pix_fmt gray -s 1280x720 -i - -vf scale=720:480:flags=neighbor`
//   of the same planes in the same run: planes per wall second of each and
//   their ratio (goal: 1 or more).
// - On the board: pool-1 bytes that the graphics and display set-up of the
//   camera's start takes (the LCD, ROM resources, palette, layouts, string
//   table, blending pool, OSD sizes; goal under 4 MiB), then date-and-time
//   stamp draws (19 characters at size 27 into the recorder's first blending
//   area, the text changed before each) per wall second against the 30 a
//   recording needs (goal 10 times that).
//
// usage: gui_bench [PLANES | DIR]   (PLANES default 300; DIR, as `make bench
// BENCH_DIR=...` passes, takes the flashed NAND image of the board part,
// else the system's temporary directory)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_files.h"
#include "board/nand.h"
#include "fw_harness.h"
#include "gui/display.h"
#include "gui/gobj.h"
#include "layouts.h"
#include "mw/amp.h"
#include "mw/disp_gobj.h"
#include "mw/registry.h"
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

template <typename T>
VP_INT w(T* p) {
  return reinterpret_cast<VP_INT>(p);
}

struct StampFigures {
  bool ok = false;
  std::int64_t pool_held = 0;
  int draws = 0;
  Clock::duration wall{};
  std::uint32_t width = 0, height = 0;
  const char* step = "the start";
  int unchanged = 0;  // draws whose luma equalled the previous one
};

constexpr int kStampDraws = 600;
constexpr int kStampObject = 29, kStampString = 39, kStampFont = 27;

// The graphics and display set-up of the camera's start, then stamp draws,
// on a board whose NAND holds the build's flashing image (the ROM's fonts).
StampFigures stamp_on_board(const std::string& dir) {
  StampFigures f;
  const std::string nand = dir + "/gui_bench_" + std::to_string(getpid()) + ".img";
  std::remove(nand.c_str());
  const std::string flash =
      std::string(CAMERA_BIN) + " --nand " + nand + " --flash " + FLASHING_BIN + " </dev/null >/dev/null 2>&1";
  auto chip = std::make_shared<board::NandChip>();
  std::string error;
  if (std::system(flash.c_str()) != 0 || !chip->attach_file(nand, &error)) {
    std::fprintf(stderr, "gui_bench: flashing %s failed %s\n", nand.c_str(), error.c_str());
    std::remove(nand.c_str());
    return f;
  }
  fwh::Options o;
  o.bootopt = "app=disable";
  o.nand = chip;
  fwh::Run r = fwh::boot(
      [&] {
        const int before = AMP_system_cmd(0xb0000013u, 1, 0);
        VP_INT panel[4] = {0, 0x26, 0, 0};
        f.step = "the LCD";
        if (mw_display_cmd(0xb700000au, 0, w(panel)) != 0 || mw_display_cmd(0xb700000bu, 0, 3) != 0) return;
        f.step = "the resources";
        struct {
          std::uint32_t flags;
          std::int32_t source;
          void* tables;
        } resources{0x7000, 4, nullptr};
        if (mw_graphics_cmd(0xb5000007u, w(&resources), 0) != 0) return;
        AMP_disp_cmd_d(w(gui_palette_rgb), w(gui_palette_blend));
        f.step = "the layouts";
        if (AMP_gobj_cmd_8(GUI_LAYOUT_COUNT, w(gui_layouts)) != 0) return;
        f.step = "the blending size";
        AMP_gobj_load_strtable(0);
        if (AMP_gobj_cmd_26(0x11ebb7) != 0) return;
        for (int mode = 1; mode <= 6; ++mode) {
          const disp_key_t key{DISP_KEY_ANY_KIND, mode, 0, DISP_KEY_ANY_EXTRA};
          AMP_disp_cmd_24(&key, 1920, 1080);
        }
        f.pool_held = static_cast<std::int64_t>(before) - AMP_system_cmd(0xb0000013u, 1, 0);

        // The recorder's nine areas: alpha weighs the picture, 4:2:0.
        constexpr std::uint32_t kSizes[9] = {618096, 255671, 199120, 0, 0, 0, 0, 0, 0};
        std::uint32_t table[18] = {};
        for (int i = 0; i < 9; ++i) {
          table[2 * i] = 0x0000ff00u;
          table[2 * i + 1] = kSizes[i];
        }
        f.step = "the blending areas";
        if (AMP_gobj_cmd_25(9, w(table)) != 0) return;
        f.step = "a stamp draw";
        // The stamp's colours, and a box the text at 27 fits (as the stamp
        // sizes its object before drawing).
        AMP_gobj_set_color(kStampObject, 0xed, 7);
        const std::uint16_t box_w[GUI_LAYOUT_COUNT] = {560, 560}, box_h[GUI_LAYOUT_COUNT] = {40, 40};
        AMP_gobj_resize(kStampObject, box_w, box_h);
        std::vector<std::uint8_t> last;
        const auto t0 = Clock::now();
        for (int n = 0; n < kStampDraws; ++n) {
          char text[40];
          std::snprintf(text, sizeof text, "2013/01/%02d %02d:%02d:%02d", 1 + n / 86400, n / 3600 % 24, n / 60 % 60,
                        n % 60);
          char16_t wide[40] = {};
          for (int i = 0; text[i] != 0; ++i) wide[i] = static_cast<char16_t>(text[i]);
          std::uint32_t planes[3] = {}, size[2] = {};
          AMP_gobj_update_string(0, kStampString, wide);
          if (AMP_gblend_draw(0, kStampObject, kStampFont, 0, 0, 0, w(planes), w(size)) != 0 || size[0] == 0 ||
              size[1] == 0)
            return;
          f.width = size[0];
          f.height = size[1];
          ++f.draws;
          // Every draw shows a new time: its luma must differ from the last.
          const auto* y = static_cast<const std::uint8_t*>(dram_span(planes[0], size[0] * size[1]));
          std::vector<std::uint8_t> now(y, y + size[0] * size[1]);
          if (now == last) ++f.unchanged;
          last.swap(now);
        }
        f.wall = Clock::now() - t0;
        f.ok = true;
      },
      o);
  chip.reset();
  std::remove(nand.c_str());
  f.ok = f.ok && r.body_finished;
  if (f.ok && f.unchanged != 0) {
    std::fprintf(stderr, "gui_bench: %d of %d stamp draws did not change the picture\n", f.unchanged, f.draws);
    f.ok = false;
  }
  if (!f.ok)
    std::fprintf(stderr, "gui_bench: the board part stopped at %s (%s)\n%s\n", f.step, r.detail.c_str(),
                 r.console.substr(r.console.size() > 2000 ? r.console.size() - 2000 : 0).c_str());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const bool count_given = argc > 1 && argv[1][0] >= '1' && argv[1][0] <= '9';
  const int planes = count_given ? std::atoi(argv[1]) : 300;
  const std::string dir = benchfiles::dir(count_given ? 1 : argc, argv);
  if (planes <= 0) {
    std::fprintf(stderr, "gui_bench: PLANES must be positive\n");
    return 1;
  }
  auto dram = std::make_unique<soc::Dram>();  // the scaler part runs off the board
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
  dram.reset();
  const StampFigures st = stamp_on_board(dir);
  if (!st.ok) return 1;
  const double a = planes / seconds(ours), b = planes / seconds(theirs);
  std::printf("planes            %d x %dx%d -> %dx%d\n", planes, kSrcW, kSrcH, kDstW, kDstH);
  std::printf("gobj_scale_plane  %.1f planes per wall second\n", a);
  std::printf("ffmpeg            %.1f planes per wall second\n", b);
  std::printf("ratio             %.2f\n", a / b);
  const double per_second = st.draws / seconds(st.wall);
  std::printf("stamp draws       %d x 19 characters at %d (%u x %u)\n", st.draws, kStampFont, st.width, st.height);
  std::printf("stamp            %.1f draws per wall second\n", per_second);
  std::printf("stamp ratio       %.1f of a recording's 30 per second (goal 10)\n", per_second / 30.0);
  std::printf("pool 1 held       %lld bytes by graphics and display after the start's set-up (goal under %d)\n",
              static_cast<long long>(st.pool_held), 4 << 20);
  return 0;
}
