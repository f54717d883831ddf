// The DSP model's still view: a JPEG turned by 0x5003's rotation code (the
// already-decoded still turned again without its data), the decode count
// one up per still, the rescale window of 0x5005 reported and shown over the
// background, 0x5012 holding the output, and 0x1005's cross-fade with its
// alpha in the latest time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "dsp/core.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "dsp/mode_api.h"
#include "dsp/vout_dsp.h"
#include "dsp_util.h"
#include "soc/dram.h"
#include "sys/mqueue.h"
#include "test_support/card_image.h"

namespace {

constexpr int kW = 320, kH = 240;

// A 320x240 baseline JPEG (4:2:2, standard tables) that is not symmetric.
std::vector<std::uint8_t> still_file(const std::string& tag, const std::string& source) {
  const std::string jpg = tsup::temp_path(tag + ".jpg");
  int st = 0;
  const std::string out = tsup::run("ffmpeg -v error -y -f lavfi -i " + source + "=s=320x240 -frames 1 -pix_fmt "
                                    "yuvj422p -huffman default -q:v 2 " + jpg + " 2>&1", &st);
  EXPECT_EQ(st, 0) << out;
  std::vector<std::uint8_t> f = tsup::read_file(jpg);
  std::remove(jpg.c_str());
  return f;
}

struct Ring {
  int obj = 0;
  std::uint32_t base = 0;
};

// The decode record of 0x5003 for a file written at the ring's base.
void decode(const Ring& r, const std::vector<std::uint8_t>& file, std::uint8_t rotation, bool already) {
  std::memcpy(dram_ptr(r.base), file.data(), file.size());
  std::uint8_t rec[24] = {};
  const std::uint32_t end = r.base + static_cast<std::uint32_t>(file.size()) - 1;
  std::memcpy(rec, &r.base, 4);
  std::memcpy(rec + 4, &end, 4);
  rec[8] = rotation;
  rec[16] = 1;  // num_frame_decode
  rec[20] = already ? 1 : 0;
  ASSERT_EQ(start_jpeg_decode(rec), 0);
  dly_tsk(100);
}

void setup(const Ring& r, std::uint32_t alpha, std::uint32_t step, std::uint32_t frames) {
  dsp_jpeg_dec_setup_param_t js{};
  js.cross_fade_alpha_start = alpha;
  js.cross_fade_alpha_step = step;
  js.cross_fade_total_frames = frames;
  js.background_y = 0x10;
  js.background_cb = js.background_cr = 0x80;
  js.obj = static_cast<std::uint32_t>(r.obj);
  ASSERT_EQ(setup_jpeg_decode(&js), 0);
}

// The luma plane of the decoded still (pitch removed).
std::vector<std::uint8_t> luma(iav_jpeg_info_t* info) {
  EXPECT_EQ(iav_get_jpeg_picture_info(info), 0);
  std::vector<std::uint8_t> y;
  for (std::uint32_t r = 0; r < info->height; ++r) {
    const auto* row = static_cast<const std::uint8_t*>(dram_span(info->y + r * info->pitch, info->width));
    y.insert(y.end(), row, row + info->width);
  }
  return y;
}

std::vector<std::uint8_t> output_rgb() { return fwh::board().soc().vout().compose().rgb; }

}  // namespace

TEST(StillView, AStillTurnsIsHeldByAFreezeAndFadesInOverItsFrames) {
  tsup::require_tool("ffmpeg");
  const std::vector<std::uint8_t> a = still_file("still_a", "testsrc2");
  const std::vector<std::uint8_t> b = still_file("still_b", "smptebars");
  auto r = dsptest::boot_run([&] {
    mqueue_init();
    ASSERT_EQ(dsptest::start_vout0(), 0);
    ASSERT_EQ(dsp_boot(1), 0);
    vout_dsp_set_size(640, 480, 0, 0, 0, 0);
    iav_jpeg_info_t none{};
    EXPECT_EQ(iav_get_jpeg_picture_info(&none), -1) << "no still yet";
    Ring ring;
    ring.obj = iavobj_create(0x40000, 1024);
    ASSERT_GT(ring.obj, 0);
    ring.base = iavobj_get_bits_base(ring.obj);
    setup(ring, 0, 0, 0);

    // Each rotation code against the plain still; 1 is a quarter turn
    // clockwise. Already decoded: the ring is not read again.
    decode(ring, a, 0, false);
    iav_jpeg_info_t plain{};
    const std::vector<std::uint8_t> y0 = luma(&plain);
    ASSERT_EQ(plain.width, static_cast<std::uint32_t>(kW));
    const int n0 = iav_get_decoded_pic_number();
    std::memset(dram_ptr(ring.base), 0, a.size());
    struct Turn {
      std::uint8_t code;
      std::uint32_t w, h;
      int (*from)(int r, int c);  // index into the plain still of (r, c)
    };
    const Turn turns[] = {
        {1, kH, kW, [](int r, int c) { return (kH - 1 - c) * kW + r; }},
        {2, kH, kW, [](int r, int c) { return c * kW + (kW - 1 - r); }},
        {3, kW, kH, [](int r, int c) { return (kH - 1 - r) * kW + (kW - 1 - c); }},
        {4, kW, kH, [](int r, int c) { return r * kW + (kW - 1 - c); }},
    };
    int n = n0;
    for (const Turn& t : turns) {
      decode(ring, a, t.code, true);
      EXPECT_EQ(iav_get_decoded_pic_number(), ++n) << "code " << int{t.code};
      iav_jpeg_info_t info{};
      const std::vector<std::uint8_t> y = luma(&info);
      ASSERT_EQ(info.width, t.w);
      ASSERT_EQ(info.height, t.h);
      int wrong = 0;
      for (int rr = 0; rr < static_cast<int>(t.h); ++rr)
        for (int cc = 0; cc < static_cast<int>(t.w); ++cc)
          wrong += y[static_cast<std::size_t>(rr) * t.w + static_cast<std::size_t>(cc)] !=
                   y0[static_cast<std::size_t>(t.from(rr, cc))];
      EXPECT_EQ(wrong, 0) << "code " << int{t.code};
    }

    // A rescale window of half the still at (80, 60) over the background.
    std::uint8_t rs[32] = {};
    const std::uint16_t rsw[6] = {kW / 2, kH / 2, 80, 60, kW / 2, kH / 2};
    std::memcpy(rs, rsw, sizeof rsw);
    const std::uint32_t half = 0x8000;
    std::memcpy(rs + 12, &half, 4);
    std::memcpy(rs + 16, &half, 4);
    rs[20] = 1;
    ASSERT_EQ(set_rescale_postproc(rs), 0);
    decode(ring, a, 0, true);
    iav_rescale_info_t info{-1, 0, 0, 0, 0};
    ASSERT_EQ(iav_get_jpeg_rescale_info(&info), 0);
    EXPECT_EQ(info.width, kW / 2);
    EXPECT_EQ(info.height, kH / 2);
    EXPECT_GE(info.pitch, kW / 2);
    const std::vector<std::uint8_t> shown = output_rgb();
    ASSERT_EQ(shown.size(), 640u * 480u * 3u);
    // The output (640x480) shows the 320x240 picture at twice its size: a
    // corner is the background (black), the window's middle is the still.
    EXPECT_LT(shown[0] + shown[1] + shown[2], 10);
    const std::size_t mid = (120u * 640u + 160u) * 3u;
    EXPECT_GT(shown[mid] + shown[mid + 1] + shown[mid + 2], 30) << "the window's middle shows the still";

    // Freeze 1 holds the output while a new still decodes; 3 shows it.
    ASSERT_EQ(set_jpeg_decode_freeze(1), 0);
    const int before_b = iav_get_decoded_pic_number();
    decode(ring, b, 0, false);
    EXPECT_EQ(iav_get_decoded_pic_number(), before_b + 1) << iav_get_total_error_count();
    EXPECT_EQ(output_rgb(), shown) << "held";
    ASSERT_EQ(set_jpeg_decode_freeze(3), 0);
    dly_tsk(100);
    EXPECT_NE(output_rgb(), shown) << "shown after freeze 3";
    ASSERT_EQ(set_jpeg_decode_freeze(0), 0);

    // 255 over 29 frames in steps of 8: the alpha falls by 8 a frame and is
    // 0 at the 29th.
    setup(ring, 255, 8, 29);
    decode(ring, a, 0, false);
    std::vector<std::uint32_t> alphas;
    std::uint32_t last_frame = 0xffffffffu;
    for (int i = 0; i < 2000 && (alphas.empty() || alphas.back() != 0); ++i) {
      const std::uint32_t t = get_latest_pts();
      if ((t >> 8) != 0 && t != last_frame) alphas.push_back(t & 0xffu), last_frame = t;
      dly_tsk(1);
    }
    ASSERT_FALSE(alphas.empty());
    EXPECT_EQ(alphas.back(), 0u);
    EXPECT_LE(alphas.size(), 31u) << "alpha 0 within the fade's frames";
    for (std::size_t i = 1; i + 1 < alphas.size(); ++i) EXPECT_EQ(alphas[i - 1] - alphas[i], 8u) << i;
    EXPECT_TRUE(fwh::board().dsp().reports().empty()) << fwh::board().dsp().reports().front();
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}
