// The DSP image-kernel wrappers on a booted DSP model: the command records
// the model runs, against the wrappers' rules.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/cmd.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "dsp/core.h"
#include "dsp/transport.h"
#include "dsp/ucld.h"
#include "soc/dram.h"
#include "sys/mqueue.h"
#include "dsp_util.h"
#include "dspm/dsp_model.h"
#include "fw_harness.h"
#include "image/img_aaa.h"
#include "image/img_badpix.h"
#include "image/img_capture.h"
#include "image/img_dsp.h"
#include "image/img_stat.h"
#include "image/img_tables.h"
#include "image/img_vignette.h"
#include "image/pending_rest.h"
#include "image/imgr.h"
#include "mw/registry.h"
#include "record_util.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using Record = std::array<std::uint8_t, 128>;

std::uint32_t u32(const Record& r, int at) {
  return static_cast<std::uint32_t>(r[at] | r[at + 1] << 8 | r[at + 2] << 16 | r[at + 3] << 24);
}
std::uint16_t u16(const Record& r, int at) { return static_cast<std::uint16_t>(r[at] | r[at + 1] << 8); }

std::vector<Record> g_seen;
std::vector<Record> of_code(std::uint32_t code) {
  std::vector<Record> out;
  for (const Record& c : g_seen)
    if (u32(c, 0) == code) out.push_back(c);
  return out;
}

// Keeps every command record the DSP runs from now on.
void watch_commands() {
  g_seen.clear();
  fwh::board().dsp().set_command_hook([](const std::uint8_t* rec) {
    Record c{};
    std::memcpy(c.data(), rec, c.size());
    g_seen.push_back(c);
  });
}

// Boots the DSP and keeps every command record it runs.
bool boot_and_watch() {
  mqueue_init();
  if (dsp_boot(0) != 0) return false;
  watch_commands();
  return true;
}

TEST(ImageDsp, StatisticsSetUpAndRgbToYuvRecords) {
  std::string log;
  fwh::Run r = dsptest::boot_run([&] {
    ASSERT_TRUE(boot_and_watch());
    int fifo = iavobj_create(0x1400, 0);
    ASSERT_GT(fifo, 0);
    img_set_stat_fifo_obj(fifo);
    img_dsp_aaa_init();
    // Before any set-up: AE/AWB counts as off and AF cannot be enabled.
    ASSERT_EQ(img_dsp_aaa_stat_enable(1, 1, 1), 0);
    dly_tsk(100);
    std::vector<Record> stat = of_code(0x2004);
    ASSERT_EQ(stat.size(), 1u);
    EXPECT_EQ(stat[0][4], 0u);  // ae_awb_enb
    EXPECT_EQ(stat[0][5], 1u);  // histogram_enb
    EXPECT_EQ(stat[0][6], 0u);  // af_enb
    const std::uint16_t tiles[6] = {12, 8, 0, 0, 64, 64};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(u16(stat[0], 0x10 + 2 * i), tiles[i]) << i;
    EXPECT_EQ(u32(stat[0], 0x1c), 100u);
    EXPECT_EQ(u32(stat[0], 0x20), 16300u);
    EXPECT_NE(u32(stat[0], 8), 0u);  // the statistics FIFO goes with it

    // Set-ups check every range before storing anything.
    img_aeawb_setup_t ae{13, 8, 0, 0, 64, 64, 100, 16300, 6, 6, 0, fifo};
    EXPECT_EQ(img_dsp_aeawb_setup(&ae), -1);
    ae.num_col = 0;
    EXPECT_EQ(img_dsp_aeawb_setup(&ae), -1);
    EXPECT_EQ(img_dsp_get_marks().aeawb_set_up, 0u);
    EXPECT_EQ(img_dsp_get_marks().aeawb_tiles, 96u);
    int odd = iavobj_create(0x1000, 0);  // not a multiple of 2560
    ae = {10, 6, 0, 0, 64, 64, 100, 16300, 6, 6, 0, odd};
    EXPECT_EQ(img_dsp_aeawb_setup(&ae), -1);

    struct Yuv {
      H value;
      int result;
      std::uint16_t sent;
    };
    for (Yuv y : {Yuv{-4095, 0, 4097}, Yuv{4095, 0, 4095}, Yuv{4096, -1, 0}, Yuv{-4096, -1, 0}}) {
      g_seen.clear();
      img_rgb_to_yuv_t rec{{y.value, 150, 29, -43, -85, 128, 128, -107, -21}, -16, 128, -128};
      const img_rgb_to_yuv_t before = rec;
      EXPECT_EQ(img_dsp_rgb_to_yuv(&rec), y.result) << y.value;
      dly_tsk(100);
      std::vector<Record> sent = of_code(0x2007);
      EXPECT_EQ(std::memcmp(&rec, &before, sizeof rec), 0);  // the caller's record stays
      if (y.result != 0) {
        EXPECT_TRUE(sent.empty()) << y.value;
        continue;
      }
      ASSERT_EQ(sent.size(), 1u) << y.value;
      EXPECT_EQ(u16(sent[0], 4), y.sent);
      EXPECT_EQ(u16(sent[0], 4 + 2 * 3), 8192 - 43);
      EXPECT_EQ(u16(sent[0], 0x16), 2048 - 16);
      EXPECT_EQ(u16(sent[0], 0x18), 128);
      EXPECT_EQ(u16(sent[0], 0x1a), 512 - 128);
    }
    // The auxiliary device's matrix is kept in every mode and sent as
    // given, unchecked, only in its modes (above 19).
    const H raw[12] = {4096, 150, 29, -43, -85, 128, 128, -107, -21, -16, 128, -128};
    struct Mode {
      int mode;
      bool sent;
    };
    for (Mode m : {Mode{1, false}, Mode{19, false}, Mode{20, true}, Mode{100, true}}) {
      imgr_reset();
      g_seen.clear();
      img_set_cur_mode(m.mode);
      EXPECT_EQ(img_set_rgb_to_yuv_raw(raw), 0) << m.mode;
      dly_tsk(100);
      EXPECT_EQ(std::memcmp(img_ctx.yuv_raw, raw, sizeof raw), 0) << m.mode;
      EXPECT_EQ(std::memcmp(img_ctx.yuv_cur, raw, sizeof raw) == 0, m.sent) << m.mode;
      std::vector<Record> sent = of_code(0x2007);
      ASSERT_EQ(sent.size(), m.sent ? 1u : 0u) << m.mode;
      if (!m.sent) continue;
      for (int i = 0; i < 12; ++i) EXPECT_EQ(u16(sent[0], 4 + 2 * i), static_cast<std::uint16_t>(raw[i])) << i;
    }
    EXPECT_EQ(img_set_rgb_to_yuv_raw(nullptr), -1);
    img_set_cur_mode(1);
    log = dsptest::log();
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(log.find("ERR: af statistics info is not setup, so af can not be enabled"), std::string::npos);
  EXPECT_NE(log.find("Exceed rgb to yuv matrix_value range, please check it's value"), std::string::npos);
}

// The extended statistics set-up goes as "AAA statistics debug1" (0xff04):
// the enables, the stored tile set-up, then at the DSP's offsets the first
// AF filter (+0x3e), the fv1 fields (+0x5c) and the first horizontal
// threshold (+0x64); the second filter's fields are not sent. An AF tile
// set-up sends it only for the running state.
TEST(ImageDsp, ExtendedStatisticsGoAsTheDebugCommand) {
  fwh::Run r = dsptest::boot_run([&] {
    ASSERT_TRUE(boot_and_watch());
    int fifo = iavobj_create(0x1400, 0);
    ASSERT_GT(fifo, 0);
    img_set_stat_fifo_obj(fifo);
    img_dsp_aaa_init();
    ASSERT_EQ(img_dsp_aaa_stat_enable(0, 0, 1), 0);
    std::array<UB, 80> ex{};
    for (int i = 0; i < 80; ++i) ex[static_cast<std::size_t>(i)] = static_cast<UB>(i + 1);
    g_seen.clear();
    ASSERT_EQ(img_dsp_aaa_stat_ex(ex.data(), 1), 0);
    EXPECT_EQ(img_dsp_aaa_stat_ex(nullptr, 1), -1);
    dly_tsk(100);
    std::vector<Record> sent = of_code(0xff04);
    ASSERT_EQ(sent.size(), 1u);
    const Record& c = sent[0];
    EXPECT_EQ(c[4], 0u);  // AE/AWB never set up
    EXPECT_EQ(c[5], 1u);
    EXPECT_EQ(c[6], 1u);
    EXPECT_NE(u32(c, 8), 0u);  // the statistics FIFO
    const std::uint16_t ae[6] = {12, 8, 0, 0, 64, 64};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(u16(c, 0x10 + 2 * i), ae[i]) << i;
    EXPECT_EQ(u32(c, 0x20), 16300u);
    EXPECT_EQ(u16(c, 0x2a), 8u);     // af_tile_num_col
    EXPECT_EQ(u16(c, 0x3a), 7u);     // af_tile_focus_value_shift
    EXPECT_EQ(u16(c, 0x3c), 12u);    // af_tile_y_shift
    EXPECT_EQ(c[0x3e], 1u);          // af_horizontal_filter1_mode
    EXPECT_EQ(c[0x3f], 2u);          // af_horizontal_filter1_stage1_enb
    for (int i = 0; i < 30; ++i) EXPECT_EQ(c[static_cast<std::size_t>(0x3e + i)], i + 1) << i;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(c[static_cast<std::size_t>(0x5c + i)], 61 + i) << i;
    EXPECT_EQ(u16(c, 0x64), 77u | 78u << 8);
    EXPECT_EQ(u16(c, 0x66), 0u);

    // Through the AF tile set-up: a state that does not run sends nothing.
    imgr_reset();
    img_set_stat_fifo_obj(fifo);
    img_dsp_aaa_init();
    img_set_capture_window_size(1920, 1080);
    for (UB state : {UB{2}, UB{0}}) {
      g_seen.clear();
      aaa_tile_cfg f{0, 0, 90, 96, 8, 5, 720, 480, 7, 12, 0};
      ASSERT_EQ(img_set_af_tiles(state, &f), 0);
      dly_tsk(100);
      EXPECT_EQ(of_code(0xff04).size(), state == 0 ? 1u : 0u) << int{state};
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// The colour tint as the DSP model runs it: the red column of the current
// colour correction x (1024 + 10 k) >> 10, the blue column x (1024 - 10 k)
// >> 10 (arithmetic), the green column as kept; the kept record stays, so
// tints never compound.
TEST(ImageDsp, AColourTintScalesTheRedAndBlueColumnsOfTheKeptCorrection) {
  fwh::Run r = dsptest::boot_run([&] {
    ASSERT_TRUE(boot_and_watch());
    const std::array<H, 9> m{1000, 100, -200, -300, 900, 50, 20, -40, 1100};
    std::array<UB, 18> cc{};
    for (std::size_t i = 0; i < m.size(); ++i) {
      cc[2 * i] = static_cast<UB>(m[i]);
      cc[2 * i + 1] = static_cast<UB>(static_cast<UH>(m[i]) >> 8);
    }
    std::memcpy(img_ctx.cc_cur, cc.data(), cc.size());
    dspm::DspModel& dsp = fwh::board().dsp();
    struct Case {
      W k;
      std::array<std::int16_t, 9> want;
    } cases[] = {{10, {1097, 100, -181, -330, 900, 45, 21, -40, 992}},
                 {0, {1000, 100, -200, -300, 900, 50, 20, -40, 1100}},
                 {-102, {3, 100, -400, -2, 900, 99, 0, -40, 2195}},
                 {102, {1996, 100, -1, -599, 900, 0, 39, -40, 4}}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.k);
      EXPECT_EQ(img_set_color_tint(c.k), 0);
      dly_tsk(100);
      EXPECT_TRUE(dsp.rgb_to_rgb().seen);
      EXPECT_EQ(dsp.rgb_to_rgb().matrix, c.want);
      EXPECT_EQ(std::memcmp(img_ctx.cc_cur, cc.data(), cc.size()), 0) << "the kept record stays";
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// The plain wrappers' records as the DSP model runs them, and the no-delay
// words where the DSP reads them in its no-delay buffer.
TEST(ImageDsp, DebugCropResamplerSpecialAndNoDelayWrappers) {
  std::string log;
  fwh::Run r = dsptest::boot_run([&] {
    ASSERT_TRUE(boot_and_watch());
    struct Case {
      const char* what;
      int (*call)();
      int result;
      std::uint32_t code;  // 0: nothing sent
      int at;
      std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"crop", [] { static const UB rec[6] = {1, 0, 16, 0, 32, 1}; return img_dsp_bad_pixel_crop(rec); }, 0, 0xff06, 4,
         {1, 0, 16, 0, 32, 1}},
        {"crop null", [] { return img_dsp_bad_pixel_crop(nullptr); }, -1, 0, 0, {}},
        {"slow shutter", [] { return img_dsp_slow_shutter_rate(2); }, 0, 0x200e, 4, {2}},
        {"cfa resampler 20", [] { return img_dsp_cfa_resampler(20); }, 0, 0xf007, 4, {20}},
        {"cfa resampler 21", [] { return img_dsp_cfa_resampler(21); }, -1, 0, 0, {}},
        {"cfa resampler -1", [] { return img_dsp_cfa_resampler(-1); }, -1, 0, 0, {}},
        {"special", [] { static const UW w[3] = {0x11223344, 5, 0xffffffff}; return img_dsp_special(w); }, 0, 0xff03, 4,
         {0x44, 0x33, 0x22, 0x11, 5, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}},
        {"debug1", [] { return img_dsp_debug1(0); }, 0, 0xff01, 0, {0x01, 0xff}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      g_seen.clear();
      EXPECT_EQ(c.call(), c.result);
      dly_tsk(100);
      if (c.code == 0) {
        EXPECT_TRUE(of_code(0xff06).empty() && of_code(0xf007).empty());
        continue;
      }
      std::vector<Record> sent = of_code(c.code);
      ASSERT_EQ(sent.size(), 1u);
      for (std::size_t i = 0; i < c.bytes.size(); ++i)
        EXPECT_EQ(sent[0][static_cast<std::size_t>(c.at) + i], c.bytes[i]) << i;
    }
    // No-delay words land in their sections once the kinds are enabled.
    const UW bpc[4] = {1, 2, 3, 4};
    EXPECT_EQ(img_dsp_bad_pixel_nodelay(bpc), -1);  // not enabled
    ASSERT_EQ(img_dsp_nodelay_enable(DSP_NODELAY_BAYER | DSP_NODELAY_EIS | DSP_NODELAY_BPC), 0);
    const UW eis[6] = {10, 20, 30, 40, 50, 60};
    EXPECT_EQ(img_dsp_bayer_pattern_nodelay(3), 0);
    EXPECT_EQ(img_dsp_eis_crop_nodelay(eis), 0);
    EXPECT_EQ(img_dsp_bad_pixel_nodelay(bpc), 0);
    EXPECT_EQ(img_dsp_eis_crop_nodelay(nullptr), -1);
    const UW buf = dsp_get_nodelay_buf();
    ASSERT_NE(buf, 0u);
    const auto* b = static_cast<const UB*>(dram_span(buf, dsp_nodelay_buf::size));
    ASSERT_NE(b, nullptr);
    auto word = [&](std::uint32_t at) {
      return static_cast<UW>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) | static_cast<UW>(b[at + 3]) << 24;
    };
    EXPECT_EQ(word(dsp_nodelay_buf::bayer), 3u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(word(dsp_nodelay_buf::eis + 4 * i), eis[i]) << i;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(word(dsp_nodelay_buf::bpc + 4 * i), bpc[i]) << i;
    log = dsptest::log();
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(log.find("Legal value is 0 - 20"), std::string::npos);
}

TEST(ImageDsp, BadPixelCorrectionCommandByStrength) {
  fwh::Run r = dsptest::boot_run([&] {
    ASSERT_TRUE(boot_and_watch());
    ASSERT_EQ(img_bad_pixel_alloc(), 0);
    const bpc_map_desc* m = bpc_map(0);
    ASSERT_NE(m->page[0], 0u);
    struct Case {
      UB strength;
      std::uint8_t enable, mode;
      std::uint16_t threshold;
    };
    for (Case c : {Case{3, 3, 3, 12873}, Case{0, 0, 1, 9353}, Case{6, 0, 0, 0}}) {
      SCOPED_TRACE(int(c.strength));
      g_seen.clear();
      img_set_bad_pixel_correction_strength(4, c.strength);
      dly_tsk(100);
      std::vector<Record> sent = of_code(0x200a);
      if (c.strength > 5) {
        EXPECT_TRUE(sent.empty());
        continue;
      }
      ASSERT_EQ(sent.size(), 1u);
      const Record& k = sent[0];
      // The record behind the command word: the still window (0, 4) of
      // 1920 x 1080 on the 256-byte rows of the map.
      EXPECT_EQ(k[4], c.enable);
      EXPECT_EQ(u32(k, 8), (m->page[0] + 4 * 256) & 0x0fffffffu);
      EXPECT_EQ(u32(k, 12), 1080u * 256);
      EXPECT_EQ(u32(k, 16), 256u);
      EXPECT_EQ(u32(k, 20), 0u);
      EXPECT_EQ(u32(k, 24), 0u);
      EXPECT_EQ(u32(k, 28), 1920u);
      EXPECT_EQ(u32(k, 32), 1080u);
      EXPECT_EQ(u16(k, 0x48), c.threshold);
      EXPECT_EQ(k[0x4a], 3u);
      EXPECT_EQ(k[0x4b], c.mode);
      EXPECT_NE(u32(k, 0x44), 0u);
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

}  // namespace

// Vignette compensation over the still crop (1920 x 1080 at step 0): the
// grid in tiles of the flags, sent only in the mode's own state, nothing
// without its tables.
TEST(ImageDsp, VignetteCompensationGridFollowsTheZoomCrop) {
  fwh::Run r = dsptest::boot_run([&] {
    ASSERT_TRUE(boot_and_watch());
    imgr_reset();
    static std::array<std::array<UB, 2048>, 4> tables{};
    for (int k = 0; k < 4; ++k) tables[static_cast<std::size_t>(k)].fill(static_cast<UB>(0x80 + k));
    struct Case {
      const char* name;
      int mode, state;
      UB flags;
      bool tables;
      int result;
      int cols, rows;  // 0: nothing sent
    };
    const Case cases[] = {
        {"64-pixel tiles", 4, 4, 0, true, 0, 31, 18},
        {"128-pixel tiles", 4, 4, 3, true, 0, 16, 10},
        {"128 wide, 64 high", 4, 4, 2, true, 0, 16, 18},
        {"kept, another state", 4, 1, 0, true, 0, 0, 0},
        {"a mode without a crop", 2, 2, 0, true, -1, 0, 0},
        {"a table missing", 4, 4, 0, false, -1, 0, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      img_ctx.pipeline_state = static_cast<UB>(c.state);
      img_vig_comp_t rec{1, c.flags, 0, 0, 5, {tables[0].data(), tables[1].data(), tables[2].data(), tables[3].data()}};
      if (!c.tables) rec.table[2] = nullptr;
      g_seen.clear();
      EXPECT_EQ(img_set_vignette_compensation(c.mode, &rec), c.result);
      dly_tsk(100);
      std::vector<Record> sent = of_code(0x2003);
      ASSERT_EQ(sent.size(), c.cols != 0 ? 1u : 0u);
      if (c.cols == 0) continue;
      EXPECT_EQ(sent[0][4], 1);
      EXPECT_EQ(sent[0][5], c.flags);
      EXPECT_EQ(sent[0][6], c.cols);
      EXPECT_EQ(sent[0][7], c.rows);
      EXPECT_EQ(sent[0][24], 5);
      for (int k = 0; k < 4; ++k) EXPECT_NE(u32(sent[0], 8 + 4 * k), 0u) << k;
    }
    // A refused record leaves the kept one (flags 0 of the other state's
    // case): a null record sends it again.
    img_vig_comp_t kept{};
    img_vig_kept(4, &kept);
    EXPECT_EQ(kept.table[2], tables[2].data());
    EXPECT_EQ(kept.flags, 0);
    img_ctx.pipeline_state = 4;
    g_seen.clear();
    EXPECT_EQ(img_set_vignette_compensation(4, nullptr), 0);
    dly_tsk(100);
    std::vector<Record> again = of_code(0x2003);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0][6], 31);
    img_ctx.pipeline_state = 0;
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

namespace {

// A DSP whose microcode never starts takes no image commands: after its
// failed boot the picture-style selections a recording start repeats must
// neither queue records nobody reads nor wait for ring room that never
// comes.
TEST(ImageDsp, ASilentDspTakesNoStyleCommandsAndNobodyWaitsForIt) {
  fwh::Run r = dsptest::boot_run([] {
    ASSERT_EQ(wait_load_ucode_done(1), 0);
    *static_cast<std::uint8_t*>(dram_ptr(0xc7e00000u)) ^= 0x01;  // code image header
    mqueue_init();
    ASSERT_EQ(dsp_boot(0), -1);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(img_dispatch(0xb6000889u, i % 3, 0), 0) << i;
    const std::array<std::int16_t, 18> matrix{};
    EXPECT_EQ(img_dsp_rgb_to_rgb(matrix.data()), -1);
    dsp_cmd_ring_info_t info{};
    ASSERT_EQ(dsp_cmd_get_info(&info), 0);
    EXPECT_EQ(info.pending, 0u);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(r.console.find("----iav wait flg----"), std::string::npos);
}

// The fast 3A capture and the stabilisation's vout switch as the DSP model
// reads them; the capture always goes to the ring (the model runs it at once
// even while set-ups collect in the default list), the vout switch only to
// a DSP in encode mode. The state query and the entries of commands this
// chip lacks.
TEST(ImageDsp, FastCaptureVoutSwitchStateQueryAndRefusedEntries) {
  fwh::Run r = dsptest::boot_run([&] {
    ASSERT_EQ(dsptest::start_vout0(), 0);  // the decode side answers on the vout line
    ASSERT_TRUE(boot_and_watch());
    int fifo = iavobj_create(0x1400, 0);
    ASSERT_GT(fifo, 0);
    img_set_stat_fifo_obj(fifo);
    img_dsp_aaa_init();
    dspm::DspModel& dsp = fwh::board().dsp();
    ASSERT_EQ(iav_get_dsp_op_mode(), 0);

    ASSERT_EQ(img_dsp_fast_aaa_capture(1920, 1080), 0);
    ASSERT_EQ(img_dsp_eis_vout_switch(1), 0);
    dly_tsk(100);
    std::vector<Record> fast = of_code(0x3002);
    ASSERT_EQ(fast.size(), 1u);
    for (std::size_t i = 13; i < fast[0].size(); ++i) EXPECT_EQ(fast[0][i], 0u) << i;
    EXPECT_TRUE(dsp.fast_aaa_capture().seen);
    EXPECT_EQ(dsp.fast_aaa_capture().width, 1920u);
    EXPECT_EQ(dsp.fast_aaa_capture().height, 1080u);
    EXPECT_EQ(dsp.fast_aaa_capture().start_record_id, 0u);
    EXPECT_EQ(dsp.fast_aaa_capture().start_stop, 0u);
    ASSERT_EQ(of_code(0x100c).size(), 1u);
    EXPECT_TRUE(dsp.eis_vout_switch().seen);
    EXPECT_EQ(dsp.eis_vout_switch().enable, 1u);

    // Sizes at their field's limit; the ring even in default-command mode.
    g_seen.clear();
    ASSERT_EQ(dsp_set_default_cmd_mode(1), 0);
    EXPECT_EQ(img_dsp_fast_aaa_capture(0xffff, 1), 0);
    dsp_set_default_cmd_mode(0);
    dly_tsk(100);
    ASSERT_EQ(of_code(0x3002).size(), 1u);
    EXPECT_EQ(dsp.fast_aaa_capture().width, 0xffffu);
    EXPECT_EQ(dsp.fast_aaa_capture().height, 1u);

    // The state query: the AE/AWB set-up mark for 1, -1 otherwise.
    EXPECT_EQ(img_dsp_state_query(1), 0);
    img_aeawb_setup_t ae{12, 8, 0, 0, 64, 64, 100, 16300, 6, 6, 0, fifo};
    ASSERT_EQ(img_dsp_aeawb_setup(&ae), 0);
    EXPECT_EQ(img_dsp_state_query(1), 1);
    for (int which : {0, 2, -1}) EXPECT_EQ(img_dsp_state_query(which), -1) << which;

    // Commands this chip does not have: refused, nothing sent.
    g_seen.clear();
    for (int i = 0; i < IMG_DSP_UNSUPPORTED; ++i) EXPECT_EQ(img_dsp_unsupported(i), -1) << i;

    // Decode mode: both refused, nothing sent.
    ASSERT_EQ(dsp_change_mode(1), 0);
    dly_tsk(100);
    ASSERT_EQ(dsp.mode(), 1u);
    ASSERT_EQ(iav_get_dsp_op_mode(), 1);
    g_seen.clear();
    EXPECT_EQ(img_dsp_fast_aaa_capture(640, 480), -1);
    EXPECT_EQ(img_dsp_eis_vout_switch(0), -1);
    dly_tsk(100);
    EXPECT_TRUE(g_seen.empty());
    EXPECT_EQ(dsp.fast_aaa_capture().width, 0xffffu);
    EXPECT_EQ(dsp.eis_vout_switch().enable, 1u);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// The hex record the python3 reference of the wrappers expects, or
// "refused".
std::string reference(const std::string& args) {
  int st = 0;
  std::string out = tsup::run(tsup::python3() + " " + IMAGE_TEST_TOOLS + "/img_dsp_ref.py " + args, &st);
  EXPECT_EQ(st, 0) << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}
std::string hex(const Record& r, std::size_t n) {
  std::string s;
  char b[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", r[i]);
    s += b;
  }
  return s;
}

// Commands of the dispatcher through the Image Manager task to the DSP, on
// the booted firmware, against the python3 reference: 0xb600082d as "RGB to
// YUV setup" (negatives as value + 8192, + 2048, + 512; a value out of range
// sends nothing), 0xb6000852 (1) as "AAA statistics setup" with the start
// tiles and the enables of a camera that has set up no tiles yet.
TEST(ImageDsp, DispatcherCommandsReachTheDspAsTheReferenceSays) {
  tsup::require_tool(tsup::python3());
  const std::string img = dsptest::test_card("img_cmdlog.img");
  ASSERT_FALSE(img.empty());
  struct Case {
    std::array<H, 12> rec;
  };
  const Case cases[] = {{{77, 150, 29, -43, -85, 128, 128, -107, -21, 16, 128, 128}},
                        {{-4095, 4095, 0, 1, -1, 2, -2, 3, -3, -1023, -255, -1}},
                        {{4096, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                        {{0, 0, 0, 0, 0, 0, 0, 0, -4096, 0, 0, 0}},
                        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 1024, 0, 0}},
                        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -256, 0}},
                        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 256}}};
  std::vector<std::vector<Record>> sent;
  std::vector<Record> stat;
  fwh::Options o;
  o.bootopt = "app=disable ucode=disable";
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_EQ(dsprec::boot_dsp(img), "");
        watch_commands();
        for (const Case& c : cases) {
          g_seen.clear();
          UB rec[24];
          for (int i = 0; i < 12; ++i) {
            rec[2 * i] = static_cast<UB>(c.rec[i]);
            rec[2 * i + 1] = static_cast<UB>(static_cast<UH>(c.rec[i]) >> 8);
          }
          ASSERT_EQ(mw_simgmgr_cmd(0xb600082du, 1, reinterpret_cast<VP_INT>(rec)), 0);
          dly_tsk(100);
          sent.push_back(of_code(0x2007));
        }
        g_seen.clear();
        ASSERT_EQ(mw_simgmgr_cmd(0xb6000852u, 1, 0), 0);
        dly_tsk(100);
        stat = of_code(0x2004);
      },
      o);
  std::remove(img.c_str());
  ASSERT_TRUE(r.body_finished) << r.detail << r.console;
  ASSERT_EQ(sent.size(), std::size(cases));
  for (std::size_t k = 0; k < sent.size(); ++k) {
    std::string args = "rgb2yuv";
    for (H v : cases[k].rec) (args += ' ') += std::to_string(v);
    const std::string want = reference(args);
    SCOPED_TRACE(args);
    if (want == "refused") {
      EXPECT_TRUE(sent[k].empty());
    } else {
      ASSERT_EQ(sent[k].size(), 1u);
      EXPECT_EQ(hex(sent[k][0], 28), want);
    }
  }
  ASSERT_EQ(stat.size(), 1u);
  Record s = stat[0];
  EXPECT_NE(u32(s, 8), 0u);  // the statistics FIFO
  EXPECT_GT(u32(s, 12), u32(s, 8));
  for (int i = 8; i < 16; ++i) s[static_cast<std::size_t>(i)] = 0;
  EXPECT_EQ(hex(s, 64), reference("statsetup 1 1 1 0 0"));
}

// With the DSP decoding and commands going to the ring, every gated wrapper
// answers -1 and sends nothing; while set-ups collect in the default list
// the gated ones send, the no-delay ones and the vout switch still do not.
TEST(ImageDsp, InDecodeModeTheGatedWrappersSendNothing) {
  fwh::Run r = dsptest::boot_run([&] {
    ASSERT_EQ(dsptest::start_vout0(), 0);
    ASSERT_TRUE(boot_and_watch());
    const int fifo = iavobj_create(0x1400, 0);
    ASSERT_GT(fifo, 0);
    img_set_stat_fifo_obj(fifo);
    img_dsp_aaa_init();
    ASSERT_EQ(img_dsp_nodelay_enable(DSP_NODELAY_BAYER | DSP_NODELAY_EIS | DSP_NODELAY_WB | DSP_NODELAY_BPC), 0);
    ASSERT_EQ(dsp_change_mode(1), 0);
    dly_tsk(100);
    ASSERT_EQ(iav_get_dsp_op_mode(), 1);
    static int fifo_obj = 0;
    fifo_obj = fifo;
    struct Case {
      const char* what;
      int (*call)();
      bool default_list;  // sent while set-ups collect in the default list
    };
    static const UB rec[80] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    static const UB no_map[72] = {1};  // no map address
    static const UW words[6] = {1, 2, 3, 4, 5, 6};
    static const UH curves[768] = {};
    const Case cases[] = {
        {"bad pixel setup", [] { return img_dsp_bad_pixel_setup(no_map); }, true},
        {"bad pixel crop", [] { return img_dsp_bad_pixel_crop(rec); }, true},
        {"rgb gain", [] { return img_dsp_rgb_gain(words); }, true},
        {"rgb to rgb", [] { return img_dsp_rgb_to_rgb(rec); }, true},
        {"rgb to yuv", [] { static const img_rgb_to_yuv_t m{{77, 150, 29, 0, 0, 0, 0, 0, 0}, 16, 0, 0}; return img_dsp_rgb_to_yuv(&m); }, true},
        {"gamma", [] { return img_dsp_gamma(curves); }, true},
        {"noise filter", [] { return img_dsp_noise_filter(3); }, true},
        {"luma sharpen", [] { return img_dsp_luma_sharpen(2); }, true},
        {"cfa leakage", [] { return img_dsp_cfa_leakage(rec); }, true},
        {"slow shutter", [] { return img_dsp_slow_shutter_rate(2); }, true},
        {"cfa noise", [] { return img_dsp_cfa_noise(rec); }, true},
        {"dgain sat", [] { return img_dsp_dgain_sat_level(rec); }, true},
        {"chroma median", [] { return img_dsp_chroma_median(rec); }, true},
        {"luma direction", [] { return img_dsp_luma_direction(rec); }, true},
        {"luma sharpness", [] { return img_dsp_luma_sharpness(rec); }, true},
        {"main resampler", [] { return img_dsp_main_resampler(3, 4); }, true},
        {"cfa resampler", [] { return img_dsp_cfa_resampler(5); }, true},
        {"aeawb setup", [] { img_aeawb_setup_t a{12, 8, 0, 0, 64, 64, 100, 16300, 6, 6, 0, fifo_obj}; return img_dsp_aeawb_setup(&a); }, true},
        {"af setup", [] { img_af_setup_t a{8, 5, 0, 0, 90, 96, 90, 96, 7, 12, 1, fifo_obj}; return img_dsp_af_setup(&a); }, true},
        {"stat ex", [] { return img_dsp_aaa_stat_ex(rec, 1); }, true},
        {"nodelay enable", [] { return img_dsp_nodelay_enable(DSP_NODELAY_WB); }, true},
        {"nodelay disable", [] { return img_dsp_nodelay_disable(DSP_NODELAY_WB); }, true},
        {"fast capture", [] { return img_dsp_fast_aaa_capture(1920, 1080); }, true},
        {"vignette", [] {
           static const UB table[2048] = {128};
           dsp_vignette_param_t v{1, 0, 31, 18, {table, table, table, table}, 7};
           return img_dsp_vignette(&v);
         }, true},
        {"bayer no delay", [] { return img_dsp_bayer_pattern_nodelay(1); }, false},
        {"eis crop no delay", [] { return img_dsp_eis_crop_nodelay(words); }, false},
        {"wb no delay", [] { return img_dsp_wb_gain_nodelay(words); }, false},
        {"bad pixel no delay", [] { return img_dsp_bad_pixel_nodelay(words); }, false},
        {"eis vout switch", [] { return img_dsp_eis_vout_switch(1); }, false},
    };
    const std::uint32_t nodelay = dsp_get_nodelay_buf();
    ASSERT_NE(nodelay, 0u);
    const auto* buf = static_cast<const UB*>(dram_span(nodelay, dsp_nodelay_buf::size));
    const std::vector<UB> before(buf, buf + 0x80);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      g_seen.clear();
      EXPECT_EQ(c.call(), -1);
      dly_tsk(20);
      EXPECT_TRUE(g_seen.empty());
    }
    EXPECT_EQ(std::vector<UB>(buf, buf + 0x80), before) << "no no-delay section written";
    ASSERT_EQ(dsp_set_default_cmd_mode(1), 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const int res = c.call();
      if (c.default_list) EXPECT_GE(res, 0);
      else EXPECT_EQ(res, -1);
    }
    dsp_set_default_cmd_mode(0);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

}  // namespace

namespace {

// The image DSP's dump: the address word (top bits cleared) is printed and
// sent, the DSP writes its kept image records there, and 100 ms later the
// word goes back to all ones and is sent again. Address 0, or a dump that
// would run past DRAM's end, sends nothing.
TEST(ImageDsp, TheDumpWritesTheImageRecordsAtItsAddressThenClearsTheWord) {
  std::uint32_t printed = 0;
  fwh::Run r = dsptest::boot_run([&] {
    ASSERT_TRUE(boot_and_watch());
    const img_rgb_to_yuv_t m{{77, 150, 29, -43, -85, 128, 128, -107, -21}, 16, 128, 128};
    ASSERT_EQ(img_dsp_rgb_to_yuv(&m), 0);
    dly_tsk(100);
    const std::vector<Record> yuv = of_code(0x2007);
    ASSERT_EQ(yuv.size(), 1u);
    void* buf = nullptr;
    void* raw = nullptr;
    ASSERT_EQ(iav_mpl_alloc(&buf, &raw, IMG_IDSP_DUMP_SIZE), 0);
    const std::uint32_t phys = dram_addr(buf) & 0x0fffffffu;
    printed = phys;
    struct Case {
      const char* what;
      UW addr;
      int result;
      bool sent;
    };
    const Case cases[] = {{"DRAM address", dram_addr(buf), 0, true},
                          {"its physical alias", phys, 0, true},
                          {"zero", 0, -1, false},
                          {"one byte past the last dump that fits", 0x08000000u - IMG_IDSP_DUMP_SIZE + 1, -1, false},
                          {"past DRAM", 0xcffff000u, -1, false}};
    for (const Case& k : cases) {
      SCOPED_TRACE(k.what);
      std::memset(buf, 0xa5, IMG_IDSP_DUMP_SIZE);
      g_seen.clear();
      SYSTIM t0{}, t1{};
      get_tim(&t0);
      EXPECT_EQ(img_dump_idsp(k.addr), k.result);
      get_tim(&t1);
      dly_tsk(200);  // the second command's turn in the ring
      EXPECT_EQ(img_idsp_addr_word(), 0xffffffffu);
      const std::vector<Record> dumps = of_code(0xff00);
      if (!k.sent) {
        EXPECT_TRUE(dumps.empty());
        EXPECT_EQ(static_cast<const UB*>(buf)[0], 0xa5);
        continue;
      }
      EXPECT_GE(t1.ltime - t0.ltime, 100u);
      ASSERT_EQ(dumps.size(), 2u);
      EXPECT_EQ(u32(dumps[0], 4), phys);
      EXPECT_EQ(u32(dumps[1], 4), 0x0fffffffu) << "all ones, as the DSP sees it";
      // Records of 128 bytes in ascending code; the rgb-to-yuv one as sent.
      const auto* b = static_cast<const UB*>(buf);
      int found = -1;
      std::uint32_t last = 0;
      for (int i = 0; i < 64; ++i) {
        Record rec{};
        std::memcpy(rec.data(), b + i * 128, 128);
        const std::uint32_t code = u32(rec, 0);
        if (code == 0) break;
        EXPECT_GT(code, last) << i;
        last = code;
        if (code == 0x2007) {
          found = i;
          EXPECT_EQ(rec, yuv[0]);
        }
      }
      EXPECT_GE(found, 0) << "the rgb-to-yuv record in the dump";
    }
    iav_mpl_free(raw);
    EXPECT_TRUE(fwh::board().dsp().reports().empty()) << fwh::board().dsp().reports().front();
  });
  ASSERT_TRUE(r.body_finished) << r.detail << r.console;
  char line[64];
  std::snprintf(line, sizeof line, "The idsp memory address is %x", 0u);
  EXPECT_EQ(r.console.find(line), std::string::npos) << "nothing printed for address 0";
  std::snprintf(line, sizeof line, "The idsp memory address is %x", printed);
  EXPECT_NE(r.console.find(line), std::string::npos);
  EXPECT_NE(r.console.find("idsp dump: address 7ffe001 is outside DRAM"), std::string::npos);
}

}  // namespace

namespace {

// The AF set-up checks its ranges before storing anything, as the AE/AWB
// one does: a refused grid leaves no set-up mark and the tile count of the
// start.
TEST(ImageDsp, ARefusedAfSetUpStoresNothing) {
  fwh::Run r = dsptest::boot_run([&] {
    ASSERT_TRUE(boot_and_watch());
    int fifo = iavobj_create(0x1400, 0);
    ASSERT_GT(fifo, 0);
    img_set_stat_fifo_obj(fifo);
    img_dsp_aaa_init();
    const UW tiles0 = img_dsp_get_marks().af_tiles;
    struct Grid {
      UH cols, rows;
    };
    for (Grid g : {Grid{9, 5}, Grid{8, 6}, Grid{0, 5}, Grid{8, 0}}) {
      img_af_setup_t af{g.cols, g.rows, 0, 0, 90, 96, 90, 96, 7, 12, 1, fifo};
      EXPECT_EQ(img_dsp_af_setup(&af), -1) << g.cols << "x" << g.rows;
      EXPECT_EQ(img_dsp_get_marks().af_set_up, 0u) << g.cols << "x" << g.rows;
      EXPECT_EQ(img_dsp_get_marks().af_tiles, tiles0) << g.cols << "x" << g.rows;
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

}  // namespace

namespace {

// The white-balance words the DSP is given: f = (digital gain x scale) >> 10
// kept to 16 bits, each channel (f x gain) / 1024 kept to 16 bits, six
// bits up. Rows where the products pass 2^16 and 2^31 (as 32-bit signed
// values they would overflow), and one where f itself wraps to 0. The still
// state sends them as the RGB gain command, the video state through the
// no-delay section; both carry the same words.
TEST(ImageDsp, WhiteBalanceWordsKeepEachProductToSixteenBits) {
  struct Case {
    const char* name;
    UH dgain, scale;
    std::array<UH, 3> g;
  };
  const Case cases[] = {{"unity", 1024, 1024, {1750, 1024, 1400}},
                        {"channel past 2^16", 2048, 1024, {40000, 1024, 65535}},
                        {"f past 2^16", 0xffff, 0x2000, {1024, 1, 2}},
                        {"products past 2^31", 0xffff, 0xffff, {0xffff, 0xfffe, 0x8001}},
                        {"f wraps to 0", 4096, 16384, {1750, 1024, 1400}}};
  // The words as the formula gives them, in 64 bits.
  const auto want = [](const Case& c) {
    const std::uint64_t f = ((std::uint64_t{c.dgain} * c.scale) >> 10) & 0xffffu;
    const auto q = [f](UH v) { return static_cast<std::uint32_t>(((f * v) / 1024) & 0xffffu) << 6; };
    return std::array<std::uint32_t, 4>{q(c.g[0]), q(c.g[1]), q(c.g[1]), q(c.g[2])};
  };
  std::vector<std::array<std::uint32_t, 4>> still, video;
  fwh::Run r = dsptest::boot_run([&] {
    ASSERT_TRUE(boot_and_watch());
    ASSERT_EQ(img_dsp_nodelay_enable(DSP_NODELAY_WB), 0);
    const std::uint32_t nodelay = dsp_get_nodelay_buf();
    ASSERT_NE(nodelay, 0u);
    const auto* buf = static_cast<const UB*>(dram_span(nodelay, dsp_nodelay_buf::size));
    for (const Case& c : cases) {
      img_ctx.dgain = c.dgain;
      img_set_wb_scale(c.scale);
      g_seen.clear();
      ASSERT_EQ(img_set_wb_gain(4, c.g.data()), 0) << c.name;
      dly_tsk(100);
      const std::vector<Record> sent = of_code(0x2002);
      std::array<std::uint32_t, 4> w{};
      if (sent.size() == 1)
        for (int i = 0; i < 4; ++i) w[static_cast<std::size_t>(i)] = u32(sent[0], 4 + 4 * i);
      still.push_back(w);
      ASSERT_EQ(img_set_wb_gain(1, c.g.data()), 0) << c.name;
      std::memcpy(w.data(), buf + dsp_nodelay_buf::wb, 16);
      video.push_back(w);
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  ASSERT_EQ(still.size(), std::size(cases));
  ASSERT_EQ(video.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(still[i], want(cases[i])) << "the RGB gain command";
    EXPECT_EQ(video[i], want(cases[i])) << "the no-delay section";
  }
  // The formula's own values for two rows, by hand.
  EXPECT_EQ(want(cases[0]), (std::array<std::uint32_t, 4>{112000, 65536, 65536, 89600}));
  EXPECT_EQ(want(cases[3])[0], (((65535u * 65535u) >> 10 & 0xffffu) * 65535u / 1024 & 0xffffu) << 6);
}

}  // namespace
