// Exposure and white balance: the latency-aligned writer against the OV2710
// model's registers, the exposure setters and their frame-rate request, the
// EV scale, table mirroring, black level order and the AE control record.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fw_harness.h"
#include "image_bare.h"
#include "image/img_aaa.h"
#include "image/imgr.h"
#include "image/pending_rest.h"
#include "image/sensor.h"
#include "ov2710_internal.h"
#include "mw/amp_rec.h"
#include "mw/kind_ops.h"
#include "mw/registry.h"
#include "mw/pending.h"
#include "soc/soc.h"
#include "sys/idc.h"
#include "sys/pending.h"
#include "sys/memmap.h"
#include "sys/vin.h"

namespace {

constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog;
using Writes = std::vector<std::pair<std::uint16_t, std::uint8_t>>;

soc::Ov2710& sensor() { return fwh::board().soc().idc().sensor(); }

// A bare board with the sensor started in mode 0 and the image layer at its
// power-on state.
fwh::Run on_sensor(const std::function<void()>& body) {
  return image_on_bare(kServices, [&] {
    ASSERT_EQ(sensor_init(0), 0);
    sensor().clear_log();
    body();
  });
}

// Which sensor values a list of register writes changed.
struct Touched {
  bool shutter = false, gain = false;
};
Touched touched(const Writes& w) {
  Touched t;
  for (auto [reg, v] : w) {
    if (reg >= 0x3500 && reg <= 0x3502) t.shutter = true;
    if (reg == 0x350a || reg == 0x350b) t.gain = true;
  }
  return t;
}

TEST(ImgEvScale, EverySixteenthOfAStopForNFromMinus31To31) {
  for (int n = -31; n <= 31; ++n) {
    const int m = n < 0 ? -n : n;
    const double step = std::round(1024.0 * std::pow(2.0, (n < 0 ? -(m % 16) : m % 16) / 16.0));
    const unsigned base = n < 0 ? 1024u >> (m / 16) : 1024u << (m / 16);
    EXPECT_EQ(img_ev_scale(n, 1024), static_cast<UH>(base * step / 1024)) << n;
  }
  // Results and shifts are kept to 16 bits.
  EXPECT_EQ(img_ev_scale(15, 60000), static_cast<UH>(60000u * 1961u / 1024u));
  EXPECT_EQ(img_ev_scale(16, 0xffff), 0xfffeu);
  EXPECT_EQ(img_ev_scale(-16, 1), 0u);
  EXPECT_EQ(img_ev_scale(0, 12345), 12345u);
}

TEST(ImgMirrorTable, RowsColumnsBothAndRefusals) {
  struct Case {
    int mode;
    int result;
    std::array<UB, 6> out;
  };
  const Case cases[] = {{0, 0, {1, 2, 3, 4, 5, 6}}, {1, 0, {4, 5, 6, 1, 2, 3}}, {2, 0, {3, 2, 1, 6, 5, 4}},
                        {3, 0, {6, 5, 4, 3, 2, 1}}, {4, -1, {1, 2, 3, 4, 5, 6}}, {-1, -1, {1, 2, 3, 4, 5, 6}}};
  for (const Case& c : cases) {
    std::array<UB, 6> t{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(img_mirror_table(3, 2, t.data(), c.mode), c.result) << c.mode;
    EXPECT_EQ(t, c.out) << c.mode;
  }
  // A table past the scratch area is refused untouched.
  std::vector<UB> big(IMG_MIRROR_MAX + 1, 7);
  big[0] = 1;
  EXPECT_EQ(img_mirror_table(IMG_MIRROR_MAX + 1, 1, big.data(), 2), -1);
  EXPECT_EQ(big[0], 1u);
  std::vector<UB> fits(IMG_MIRROR_MAX);
  fits.front() = 1;
  EXPECT_EQ(img_mirror_table(IMG_MIRROR_MAX, 1, fits.data(), 2), 0);
  EXPECT_EQ(fits.back(), 1u);
}

TEST(ImgKeptRecords, EncoderConfigurationAndPreprocessingRoundTrip) {
  imgr_reset();
  std::array<UB, 20> enc{};
  for (int i = 0; i < 20; ++i) enc[i] = static_cast<UB>(i + 1);
  EXPECT_EQ(img_keep_enc_config(enc.data()), 0);
  std::array<UB, 24> out{};
  out.fill(0xee);
  EXPECT_EQ(img_get_enc_config(out.data()), 0);
  EXPECT_EQ(std::memcmp(out.data(), enc.data(), 20), 0);
  EXPECT_EQ(out[20], 0xeeu);  // 20 bytes, no more
  std::array<UB, 60> vpp{};
  vpp[59] = 9;
  EXPECT_EQ(img_keep_vpp_param(vpp.data()), 0);
  EXPECT_EQ(img_kept_vpp_param()[59], 9u);
}

// The recorder's encoder set-up reaches image control through the real AMP
// call: kind 2 keeps the size record and the whole configuration; other
// kinds leave the kept ones alone.
TEST(ImgKeptRecords, RecorderEncoderConfigKeepsSizeAndRecordForKindTwoOnly) {
  fwh::Run r = on_sensor([] {
    amp_encoder_config_t rec{};
    for (std::size_t i = 0; i < AMP_ENCODER_CONFIG_SIZE; ++i) rec.bytes[i] = static_cast<UB>(0x40 + i);
    rec.bytes[AMP_ENC_KIND] = 1;
    EXPECT_FALSE(img_enc_config_kept());
    AMP_rec_set_encoder_config(&rec);
    EXPECT_FALSE(img_enc_config_kept());
    rec.bytes[AMP_ENC_KIND] = 2;
    rec.bytes[4] = 0x80, rec.bytes[5] = 0x07, rec.bytes[6] = 0, rec.bytes[7] = 0;
    rec.bytes[8] = 0x38, rec.bytes[9] = 0x04, rec.bytes[10] = 0, rec.bytes[11] = 0;
    rec.bytes[AMP_ENC_FRAME_RATE] = 30, rec.bytes[AMP_ENC_STREAM] = 1;
    AMP_rec_set_encoder_config(&rec);
    EXPECT_TRUE(img_enc_config_kept());
    std::array<UB, 6> size{};
    img_get_enc_size(size.data());
    EXPECT_EQ(size, (std::array<UB, 6>{0x80, 0x07, 0x38, 0x04, 30, 1}));
    std::array<UB, 20> kept{};
    img_get_enc_config(kept.data());
    EXPECT_EQ(std::memcmp(kept.data(), rec.bytes, 20), 0);
    EXPECT_EQ(img_setup_enc_size(nullptr), 0);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// One call of the writer, what it answered and what reached the sensor.
struct Step {
  int kind;
  img_exposure_t e;
  int written;
  bool shutter, gain;
};

TEST(ImgExposureWriter, ShutterFirstGainOneFrameLaterAndNothingTwice) {
  const img_exposure_t a{10, 1012, 20, 0, 1024, 0, 0};
  const img_exposure_t b{11, 1106, 30, 0, 1024, 0, 0};
  const img_exposure_t dg{11, 1106, 30, 0, 2048, 0, 0};
  struct Seq {
    const char* name;
    std::vector<Step> steps;
  };
  const Seq seqs[] = {
      // The first exposure writes all four (nothing written yet): the
      // shutter at latency 2, AGC, iris and digital gain one call later.
      {"first", {{1, a, 1, true, false}, {0, a, 3, false, true}, {0, a, 0, false, false}}},
      // The same exposure again writes nothing.
      {"repeat", {{1, a, 1, true, false}, {1, a, 3, false, true}, {1, a, 0, false, false}, {1, a, 0, false, false}}},
      // A new shutter and AGC: shutter at frame k, AGC at k + 1; a record
      // arriving while they are pending does not replace them.
      {"new", {{1, a, 1, true, false}, {0, a, 3, false, true}, {1, b, 1, true, false}, {1, a, 1, false, true},
               {0, a, 0, false, false}}},
      // Only the digital gain: written in its own call, nothing pending.
      {"dgain", {{1, b, 1, true, false}, {0, b, 3, false, true}, {1, dg, 1, false, false}, {0, dg, 0, false, false}}},
      // Kind 0 never starts an exposure; kind 2 only continues.
      {"kinds", {{0, a, 0, false, false}, {2, a, 0, false, false}, {1, a, 1, true, false}, {2, b, 3, false, true}}},
  };
  for (const Seq& s : seqs) {
    SCOPED_TRACE(s.name);
    fwh::Run r = on_sensor([&] {
      int i = 0;
      for (const Step& st : s.steps) {
        sensor().clear_log();
        EXPECT_EQ(img_write_exposure_aligned(st.kind, &st.e), st.written) << "call " << i;
        Touched t = touched(sensor().writes());
        EXPECT_EQ(t.shutter, st.shutter) << "call " << i;
        EXPECT_EQ(t.gain, st.gain) << "call " << i;
        ++i;
      }
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
  }
}

TEST(ImgExposureWriter, WritesReachTheSensorAndTheContext) {
  fwh::Run r = on_sensor([] {
    const img_exposure_t e{5, 1012, 3, 0, 1536, 0, 0};
    img_write_exposure_aligned(1, &e);
    img_write_exposure_aligned(0, &e);
    EXPECT_EQ(sensor().exposure_x16(), (1101u - 3u) * 16u);
    UH row = 0;
    sensor_get_agc_row(&row);
    EXPECT_EQ(row, 3u);
    EXPECT_EQ(img_ctx.dgain, 1536u);
    EXPECT_EQ(img_ctx.exp_video.shutter, 1012u);
    EXPECT_EQ(img_exp_latency.last_shutter, 1012u);
    EXPECT_EQ(img_exp_latency.last_agc, 3u);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(ImgExposureWriter, ARateChangeWritesInItsFixedOrder) {
  // Sensor kind 27: the shutter when the count reaches the change code, AGC
  // and digital gain from one frame later.
  struct Case {
    UH count;
    bool shutter, gain;
  };
  const Case cases[] = {{1, false, false}, {2, true, false}, {3, false, true}, {4, false, true}};
  for (const Case& c : cases) {
    fwh::Run r = on_sensor([&] {
      img_slowshutter_set_frame(c.count, 2);
      const img_exposure_t e{5, 1012, 3, 0, 2048, 0, 0};
      sensor().clear_log();
      EXPECT_EQ(img_write_exposure_aligned(0, &e), 1) << c.count;
      Touched t = touched(sensor().writes());
      EXPECT_EQ(t.shutter, c.shutter) << c.count;
      EXPECT_EQ(t.gain, c.gain) << c.count;
      EXPECT_EQ(img_ctx.dgain, c.gain ? 2048u : 0u) << c.count;
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
  }
}

TEST(ImgSetExposure, NeedsAeAndAsksTheFrameRateTheShutterNeeds) {
  struct Case {
    UH shutter;
    int rate;  // 0: AE off, nothing asked or written
  };
  // Mode 0 runs 30 fps; 1/30 s is index 1012.
  const Case cases[] = {{1011, 15}, {1012, 30}, {1200, 30}, {1000, 0}};
  for (const Case& c : cases) {
    fwh::Run r = on_sensor([&] {
      img_set_aaa_enable(c.rate != 0 ? 1 : 0);
      const img_exposure_t e{7, c.shutter, 4, 0, 1024, 0, 0};
      sensor().clear_log();
      EXPECT_EQ(img_set_exposure(1, &e), c.rate != 0 ? 0 : -1);
      img_slowshutter_state_t ss{};
      img_get_slowshutter_state(&ss);
      if (c.rate == 0) {
        EXPECT_TRUE(sensor().writes().empty());
        EXPECT_EQ(ss.in_progress, 0u);
        return;
      }
      // 30 is the rate in force: nothing to change; 15 starts a change.
      EXPECT_EQ(ss.in_progress, c.rate == 15 ? 1u : 0u) << c.shutter;
      EXPECT_EQ(img_slowshutter_divider(), c.rate == 15 ? 2u : 1u) << c.shutter;
      if (c.rate == 15) {
        EXPECT_EQ(ss.target_fps, 15u);
      }
      EXPECT_TRUE(touched(sensor().writes()).shutter);
      EXPECT_TRUE(touched(sensor().writes()).gain);
      EXPECT_EQ(img_ctx.exp_video.shutter, c.shutter);
      EXPECT_EQ(img_ctx.exp_applied.shutter, c.shutter);
      EXPECT_EQ(img_ctx.shutter_idx, 7u);
      EXPECT_EQ(img_ctx.state_shutter_idx[1], 7u);
      // A still keeps its own record and asks no rate.
      const img_exposure_t s{8, c.shutter, 4, 0, 1024, 0, 0};
      img_slowshutter_reset();
      EXPECT_EQ(img_set_exposure(4, &s), 0);
      img_get_slowshutter_state(&ss);
      EXPECT_EQ(ss.in_progress, 0u);
      EXPECT_EQ(img_ctx.exp_still.index, 8u);
      EXPECT_EQ(img_ctx.exp_video.index, 7u);
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
  }
}

TEST(ImgSetExposure, ShutterIndexMovesAtMostEightAndTablesBoundIndexes) {
  fwh::Run r = on_sensor([] {
    img_exp_tables_t& t = img_ctx.exp_tables;
    for (int i = 0; i < 512; ++i) t.shutter[i] = static_cast<UH>(900 + i);
    t.shutter_idx = 100;
    EXPECT_EQ(img_set_shutter_idx(120), 0);
    EXPECT_EQ(t.shutter_idx, 108u);
    EXPECT_EQ(img_ctx.exp_video.shutter, 1008u);
    EXPECT_EQ(img_ctx.exp_still.shutter, 1008u);
    EXPECT_EQ(img_set_shutter_idx(0), 0);
    EXPECT_EQ(t.shutter_idx, 100u);
    t.shutter_idx = 5;  // below 8: no lower limit
    EXPECT_EQ(img_set_shutter_idx(0), 0);
    EXPECT_EQ(t.shutter_idx, 0u);
    t.shutter_idx = 511;
    EXPECT_EQ(img_set_shutter_idx(515), -1);  // past the table
    EXPECT_EQ(t.shutter_idx, 511u);
    for (int idx : {-1, 64}) EXPECT_EQ(img_set_gain_idx(idx), -1) << idx;
    for (int idx : {-1, 2}) EXPECT_EQ(img_set_iris_idx(idx), -1) << idx;
    t.agc[63] = 5;
    t.dgain[63] = 2048;
    sensor().clear_log();
    EXPECT_EQ(img_set_gain_idx(63), 0);
    UH row = 0;
    sensor_get_agc_row(&row);
    EXPECT_EQ(row, 5u);
    EXPECT_EQ(img_ctx.dgain, 2048u);
    EXPECT_EQ(img_ctx.exp_applied.agc, 5u);
    EXPECT_EQ(img_ctx.exp_still.dgain, 2048u);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(ImgBlackLevel, PositionsInRGrGbBOrderByBayerPattern) {
  struct Case {
    UB bayer;
    std::array<UH, 4> out;
  };
  const Case cases[] = {{0, {4, 3, 2, 1}}, {1, {1, 2, 3, 4}}, {2, {3, 4, 1, 2}}, {3, {2, 1, 4, 3}}, {5, {0, 0, 0, 0}}};
  for (const Case& c : cases) {
    fwh::Run r = on_sensor([&] {
      vin_set_black_level(1, 2, 3, 4);
      img_ctx.bayer = c.bayer;
      std::array<UB, 9> out{};
      out.fill(0xee);
      EXPECT_EQ(img_get_black_level(out.data() + 1), 0);  // any alignment
      for (int i = 0; i < 4; ++i) EXPECT_EQ(out[1 + 2 * i] | out[2 + 2 * i] << 8, c.out[i]) << int{c.bayer} << " " << i;
      EXPECT_EQ(out[0], 0xeeu);
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
  }
}

int g_aaa_inits = 0;

TEST(ImgAeCtrl, LimitsTheKeptCopyAndComparesTheRecordAsPassed) {
  imgr_reset();
  img_set_aaa_enable(1);
  // Slot 0 counted: each re-initialisation the record asks for.
  g_aaa_inits = 0;
  img_hooks.aaa_init = [](int) { return ++g_aaa_inits, 0; };
  std::array<UB, 24> rec{};
  auto put = [&rec](int i, UH v) {
    rec[4 + 2 * i] = static_cast<UB>(v);
    rec[5 + 2 * i] = static_cast<UB>(v >> 8);
  };
  put(0, 40);  // L0 above 36
  put(1, 10);
  put(2, 9);
  put(3, 8);   // below 9
  put(4, 30);  // M0 above 24
  EXPECT_EQ(img_set_ae_ctrl(rec.data()), 0);
  EXPECT_EQ(g_aaa_inits, 1);
  std::array<UB, 24> kept{};
  img_get_ae_ctrl(kept.data());
  auto get = [&kept](int i) { return kept[4 + 2 * i] | kept[5 + 2 * i] << 8; };
  EXPECT_EQ(get(0), 36);
  EXPECT_EQ(get(1), 36);  // raised to L0
  EXPECT_EQ(get(2), 36);  // raised to L1
  EXPECT_EQ(get(3), 9);
  EXPECT_EQ(get(4), 24);
  // The same record again: no re-initialisation.
  EXPECT_EQ(img_set_ae_ctrl(rec.data()), 0);
  EXPECT_EQ(g_aaa_inits, 1);
  // The limited copy differs from the record as passed: re-initialises.
  EXPECT_EQ(img_set_ae_ctrl(kept.data()), 0);
  EXPECT_EQ(g_aaa_inits, 2);
  img_hooks_set_defaults();
}

}  // namespace

namespace {

// The console lines between two markers (exclusive).
std::vector<std::string> lines_between(const std::string& text, const std::string& from, const std::string& to) {
  std::vector<std::string> out;
  std::size_t at = text.find(from);
  if (at == std::string::npos) return out;
  at = text.find('\n', at);
  const std::size_t end = text.find(to, at);
  while (at != std::string::npos && at + 1 < end) {
    std::size_t nl = text.find('\n', at + 1);
    std::string line = text.substr(at + 1, nl - at - 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (!line.empty()) out.push_back(line);  // the headings end in a line feed of their own
    at = nl;
  }
  return out;
}

TEST(ImgStatDump, TileLumaLinesOfEightThenSinglesThenFourHistograms) {
  struct Case {
    UH cols, rows;
    std::size_t full, singles;
  };
  for (Case c : {Case{12, 8, 12, 0}, Case{5, 3, 1, 7}}) {
    std::vector<UB> blk(IMG_STAT_BLOCK_SIZE);
    for (int t = 0; t < 96; ++t) blk[12 * t + 4] = static_cast<UB>(t + 1);
    for (int b = 0; b < 64; ++b) blk[0x5c0 + 4 * b] = static_cast<UB>(b);  // luma bins
    fwh::Run r = on_sensor([&] {
      img_ctx.aeawb_video = aaa_tile_cfg{0, 0, 160, 135, c.cols, c.rows, 0, 0, 6, 8, 0};
      EXPECT_EQ(img_dump_aaa_stat(blk.data()), 0);
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
    const std::string head = "width = 160, height = 135, rows = " + std::to_string(c.rows) +
                             ", columns = " + std::to_string(c.cols) + " y-shift=8";
    EXPECT_NE(r.console.find(head), std::string::npos) << r.console;
    std::vector<std::string> sums = lines_between(r.console, "y sum", "y_histogram");
    ASSERT_EQ(sums.size(), c.full + c.singles) << c.cols << "x" << c.rows;
    EXPECT_EQ(sums[0], "   1    2    3    4    5    6    7    8");
    for (std::size_t i = c.full; i < sums.size(); ++i) EXPECT_EQ(sums[i].size(), 5u) << sums[i];
    if (c.singles != 0) {
      EXPECT_EQ(sums.back(), "   f ");
    }
    std::vector<std::string> y = lines_between(r.console, "y_histogram", "r_histogram");
    ASSERT_EQ(y.size(), 8u);
    EXPECT_EQ(y[0], "       0        1        2        3        4        5        6        7");
    for (const char* h : {"g_histogram", "b_histogram"}) EXPECT_NE(r.console.find(h), std::string::npos) << h;
  }
}

}  // namespace

namespace {

TEST(ImgPipelineMode, RefusedValuesStayStoredAndStatesWaitForTheFrameOnCameraModes) {
  struct Case {
    int mode, result;
  };
  const Case cases[] = {{1, 0}, {7, -1}, {16, 0}, {17, -1}, {100, 0}, {131, 0}, {132, -1}, {0, 0}};
  fwh::Run r = on_sensor([&] {
    for (Case c : cases) {
      EXPECT_EQ(img_set_cur_mode(c.mode), c.result) << c.mode;
      EXPECT_EQ(img_get_cur_mode(), c.mode);
    }
    // Outside the camera's modes a state goes at once; on mode 1 only the
    // first state out of 0 does, the rest wait for the frame step.
    img_set_cur_mode(0);
    EXPECT_EQ(img_set_pipeline_state(2, 0), 0);
    EXPECT_EQ(img_ctx.pipeline_state, 2u);
    img_set_cur_mode(1);
    img_ctx.pipeline_state = 0;
    EXPECT_EQ(img_set_pipeline_state(1, 0), 0);
    EXPECT_EQ(img_ctx.pipeline_state, 1u);
    EXPECT_EQ(img_set_pipeline_state(5, 0), 0);
    EXPECT_EQ(img_ctx.pipeline_state, 1u);
    EXPECT_EQ(img_ctx.pipeline_substate, 5u);
    // A still from preview takes state 4 at once and keeps its flags.
    EXPECT_EQ(img_set_pipeline_state(4, 0x9), 0);
    EXPECT_EQ(img_ctx.pipeline_state, 4u);
    EXPECT_EQ(img_ctx.capture_flags, 0x9u);
    EXPECT_EQ(img_ctx.step_counter, 0u);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

}  // namespace

namespace {

// Frame-rate records {active, divider} the recorder got, with the frame
// step each came in.
struct RateRecord {
  int frame;
  std::array<UW, 2> words;
};
std::vector<RateRecord> g_rates;
int g_rate_frame = 0;
int g_still_ends = 0;  // 0xba00202d, with the rates in g_rates' order
int rate_core_init() { return 0; }
int rate_core_cmd(std::uint32_t cmd, VP_INT, VP_INT p2) {
  if (cmd == 0xba00202eu) {
    const auto* rec = reinterpret_cast<const std::uint32_t*>(p2);
    g_rates.push_back({g_rate_frame, {rec[0], rec[1]}});
  }
  if (cmd == 0xba00202du) {
    ++g_still_ends;
    g_rates.push_back({g_rate_frame, {0x202d, static_cast<UW>(p2)}});
  }
  return 0;
}
const rec_core_ops_t kRateCore{rate_core_init, nullptr, nullptr, nullptr, nullptr, rate_core_cmd};

TEST(ImgSlowShutter, HalfRateOnThe30FpsModeReprogramsTheSensorAtFrameTwoAndEndsAtSix) {
  g_rates.clear();
  g_rate_frame = 0;
  fwh::Run r = on_sensor([] {
    ASSERT_EQ(mw_recorder_cmd(0xba000001u, reinterpret_cast<VP_INT>(&kRateCore), 0), 0);
    const sim::Time full = sensor().frame_period();
    EXPECT_EQ(img_set_slowshutter(0, 15), 0);
    EXPECT_EQ(img_slowshutter_divider(), 2u);
    img_slowshutter_state_t ss{};
    img_get_slowshutter_state(&ss);
    EXPECT_EQ(ss.in_progress, 1u);
    EXPECT_EQ(ss.change_done, 0u);
    EXPECT_EQ(ss.code, 2u);  // the OV2710 keeps its line length
    // A second request during the change is kept for after it.
    EXPECT_EQ(img_set_slowshutter(0, 8), 1);
    for (int frame = 1; frame <= 6; ++frame) {
      sensor().clear_log();
      g_rate_frame = frame;
      img_slowshutter_step();
      img_get_slowshutter_state(&ss);
      bool extra = false;
      for (auto [reg, v] : sensor().writes()) extra = extra || reg == 0x350c || reg == 0x350d;
      EXPECT_EQ(extra, frame == 2) << frame;
      if (frame == 2) {
        EXPECT_EQ(sensor().reg(0x350c), 0x04u);
        EXPECT_EQ(sensor().reg(0x350d), 0x50u);
      }
      EXPECT_EQ(ss.in_progress, frame < 6 ? 1u : 0u) << frame;
    }
    dly_tsk(100);
    EXPECT_EQ(sensor().frame_period(), sim::Time(66792000));  // 2420 x (1104 + 1104) / 80 MHz
    EXPECT_EQ(2 * full, sensor().frame_period());
    // The kept request starts at the next frame.
    g_rate_frame = 7;
    img_slowshutter_step();
    img_get_slowshutter_state(&ss);
    EXPECT_EQ(ss.target_fps, 8u);
    EXPECT_EQ(img_slowshutter_divider(), 4u);
    EXPECT_EQ(ss.count, 1u);
    mw_registry.recorder_core = nullptr;
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  // The recorder hears the halved rate once, at the first frame of the change.
  ASSERT_GE(g_rates.size(), 1u);
  EXPECT_EQ(g_rates[0].frame, 1);
  EXPECT_EQ(g_rates[0].words, (std::array<UW, 2>{1, 2}));
  // Then the kept 8 fps request: a quarter of the rate.
  ASSERT_EQ(g_rates.size(), 2u);
  EXPECT_EQ(g_rates[1].frame, 7);
  EXPECT_EQ(g_rates[1].words, (std::array<UW, 2>{1, 4}));
}

// A new sensor mode resets the state to that mode's own rate: a rate in
// force of the last mode neither blocks nor starts a change.
TEST(ImgSlowShutter, ANewSensorModeStartsFromItsOwnRateAndTellsTheRecorderOneToOne) {
  g_rates.clear();
  g_rate_frame = 0;
  g_still_ends = 0;
  fwh::Run r = on_sensor([] {
    ASSERT_EQ(mw_recorder_cmd(0xba000001u, reinterpret_cast<VP_INT>(&kRateCore), 0), 0);
    ASSERT_EQ(img_set_slowshutter(0, 15), 0);
    for (int frame = 1; frame <= 6; ++frame) img_slowshutter_step();
    g_rates.clear();
    g_still_ends = 0;
    // The source selection's step: 720p60, then the slow-shutter state.
    ASSERT_EQ(sensor_init(1), 0);
    img_slowshutter_set_mode(1);
    img_slowshutter_state_t ss{};
    img_get_slowshutter_state(&ss);
    EXPECT_EQ(ss.target_fps, 60u);
    EXPECT_EQ(ss.in_progress, 0u);
    EXPECT_EQ(ss.change_done, 1u);
    EXPECT_EQ(img_slowshutter_divider(), 1u);
    // 60 is now the rate in force; 30 on the 60 fps base halves it.
    EXPECT_EQ(img_set_slowshutter(1, 60), 1);
    EXPECT_EQ(img_set_slowshutter(1, 30), 0);
    EXPECT_EQ(img_slowshutter_divider(), 2u);
    // A repeat while idle gives the same state and the same two commands.
    for (int frame = 1; frame <= 6; ++frame) img_slowshutter_step();
    ASSERT_EQ(img_init_slowshutter(), 0);
    img_get_slowshutter_state(&ss);
    EXPECT_EQ(ss.target_fps, 30u);  // the sensor now runs at 30
    EXPECT_EQ(img_slowshutter_divider(), 1u);
    mw_registry.recorder_core = nullptr;
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  // {1, 1}, then the end of the change, at the mode switch; the 30 fps
  // change's {1, 2}; the second reset's pair again.
  const std::vector<std::array<UW, 2>> want = {{1, 1}, {0x202d, 0}, {1, 2}, {1, 1}, {0x202d, 0}};
  ASSERT_EQ(g_rates.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(g_rates[i].words, want[i]) << i;
  EXPECT_EQ(g_still_ends, 2);
  EXPECT_NE(r.console.find("----- Enering img_init_slowshutter  TIME:"), std::string::npos);
  EXPECT_NE(r.console.find("----- Leaving img_init_slow_shutter TIME:"), std::string::npos);
}

// The divider by the sensor's base rate, and the recorder's {active,
// divider} record at the first frame of the change (not before): 720p60
// and 1080p30, a rate above the 30 fps base is accepted with divider 1.
TEST(ImgSlowShutter, TheRecorderHearsTheDividerOfTheBaseRateAtTheNextFrame) {
  struct Case {
    int mode, fps;
    UB divider;
  };
  const Case cases[] = {{1, 15, 4}, {1, 30, 2}, {1, 4, 16}, {0, 60, 1}, {0, 15, 2}, {0, 8, 4}, {0, 4, 8}};
  for (Case c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " at " + std::to_string(c.fps));
    g_rates.clear();
    g_rate_frame = 0;
    fwh::Run r = on_sensor([&] {
      ASSERT_EQ(mw_recorder_cmd(0xba000001u, reinterpret_cast<VP_INT>(&kRateCore), 0), 0);
      ASSERT_EQ(sensor_init(c.mode), 0);
      ASSERT_EQ(img_init_slowshutter(), 0);
      g_rates.clear();
      EXPECT_EQ(img_set_slowshutter(c.mode, c.fps), 0);
      EXPECT_EQ(img_slowshutter_divider(), c.divider);
      EXPECT_TRUE(g_rates.empty());
      g_rate_frame = 1;
      img_slowshutter_step();
      g_rate_frame = 2;
      img_slowshutter_step();
      mw_registry.recorder_core = nullptr;
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
    ASSERT_EQ(g_rates.size(), 1u);
    EXPECT_EQ(g_rates[0].frame, 1);
    EXPECT_EQ(g_rates[0].words, (std::array<UW, 2>{1, c.divider}));
  }
}

TEST(ImgSlowShutter, ARateTheBaseLacksIsRefusedAndChangesNothing) {
  fwh::Run r = on_sensor([] {
    ASSERT_EQ(sensor_init(1), 0);  // 720p60
    EXPECT_EQ(img_set_slowshutter(1, 20), -1);
    img_slowshutter_state_t ss{};
    img_get_slowshutter_state(&ss);
    EXPECT_EQ(ss.in_progress, 0u);
    EXPECT_EQ(ss.change_done, 1u);
    EXPECT_EQ(ss.target_fps, 60u);
    EXPECT_EQ(img_slowshutter_divider(), 1u);
    sensor().clear_log();
    img_slowshutter_step();
    img_slowshutter_step();
    EXPECT_TRUE(sensor().writes().empty());
    // 60 is the rate in force: nothing to do.
    EXPECT_EQ(img_set_slowshutter(1, 60), 1);
    EXPECT_EQ(img_set_slowshutter(1, 15), 0);
    EXPECT_EQ(img_slowshutter_divider(), 4u);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("60 Not support the frame rate"), std::string::npos);
}

}  // namespace

namespace {

TEST(ImgWbGain, ZeroFactorsAreRefusedWithTheMessageButBlueMayBeZero) {
  struct Case {
    const char* name;
    std::array<UH, 3> g;
    UH dgain, scale;
    int result;
  };
  const Case cases[] = {{"unity", {1750, 1024, 1400}, 1024, 1024, 0},
                        {"blue zero", {1750, 1024, 0}, 1024, 1024, 0},
                        {"red zero", {0, 1024, 1400}, 1024, 1024, -1},
                        {"green zero", {1750, 0, 1400}, 1024, 1024, -1},
                        {"digital gain zero", {1750, 1024, 1400}, 0, 1024, -1},
                        {"scale zero", {1750, 1024, 1400}, 1024, 0, -1},
                        {"largest", {0xffff, 0xffff, 0xffff}, 0xffff, 0xffff, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fwh::Run r = on_sensor([&] {
      img_ctx.dgain = c.dgain;
      img_set_wb_scale(c.scale);
      EXPECT_EQ(img_set_wb_gain(1, c.g.data()), c.result);
      std::array<UH, 3> applied{};
      img_get_wb_gain(applied.data());
      EXPECT_EQ(applied, c.result == 0 ? c.g : (std::array<UH, 3>{0, 0, 0}));
      EXPECT_EQ(img_ctx.wb_video[2], c.result == 0 ? c.g[2] : 0);
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
    EXPECT_EQ(r.console.find("------Set wb gain zero!!-------") != std::string::npos, c.result != 0);
  }
}

// Audit finding: the AMP commands whose setters and getters exist must run
// them, not the recorded placeholder that answers 0 and does nothing.
// Expected: each row's effect and no placeholder note. Seen: every row's
// effect missing (gain index 0, scale 1024, records left at their pattern)
// and one "img_..." placeholder note per command.
TEST(ImgAmpCommands, InPlaceExposureAndWhiteBalanceCommandsRunTheRealCalls) {
  fwh::Run r = on_sensor([] {
    img_exp_tables_t& t = img_ctx.exp_tables;
    t.agc[63] = 5;
    t.dgain[63] = 2048;
    img_ctx.dgain = 1024;
    img_set_wb_scale(1024);
    const UH gains[3] = {1750, 1024, 1400};
    ASSERT_EQ(img_set_wb_gain(1, gains), 0);
    img_ctx.exp_video = img_exposure_t{7, 1000, 24, 1, 1024, 0, 0};
    img_ctx.exp_still = img_exposure_t{9, 2000, 40, 1, 1024, 0, 0};

    // 0xb6000870: the gain index (a 16-bit value in p1).
    EXPECT_EQ(img_dispatch(0xb6000870u, 63, 0), 0);
    EXPECT_EQ(t.gain_idx, 63u) << "0xb6000870 img_set_gain_idx";
    EXPECT_EQ(img_ctx.dgain, 2048u) << "0xb6000870 img_set_gain_idx";

    // 0xb60008b7: the scale from the record p1 points at; 0xb60008b8 reads it.
    const UH half = 512;
    EXPECT_EQ(img_dispatch(0xb60008b7u, reinterpret_cast<VP_INT>(&half), 0), 0);
    UH scale = 0;
    img_get_wb_scale(&scale);
    EXPECT_EQ(scale, 512u) << "0xb60008b7 img_set_wb_scale";
    UH read_scale = 0xeeee;
    EXPECT_EQ(img_dispatch(0xb60008b8u, reinterpret_cast<VP_INT>(&read_scale), 0), 0);
    EXPECT_EQ(read_scale, scale) << "0xb60008b8 img_get_wb_scale";

    // 0xb6000867: the applied gains into the record in the second word.
    std::array<UH, 3> got{0xeeee, 0xeeee, 0xeeee};
    EXPECT_EQ(img_dispatch(0xb6000867u, 0, reinterpret_cast<VP_INT>(got.data())), 0);
    EXPECT_EQ(got, (std::array<UH, 3>{1750, 1024, 1400})) << "0xb6000867 img_get_wb_gain";

    // 0xb600086e / 0xb600086f: the video (state 1) and still exposure records.
    img_ctx.pipeline_state = 1;
    img_exposure_t e{};
    std::memset(&e, 0xee, sizeof e);
    EXPECT_EQ(img_dispatch(0xb600086eu, reinterpret_cast<VP_INT>(&e), 0), 0);
    EXPECT_EQ(e.shutter, 1000u) << "0xb600086e img_get_exposure (current state)";
    std::memset(&e, 0xee, sizeof e);
    EXPECT_EQ(img_dispatch(0xb600086fu, reinterpret_cast<VP_INT>(&e), 0), 0);
    EXPECT_EQ(e.shutter, 2000u) << "0xb600086f img_get_exposure (still)";

    // 0xb6000859: the AE control record.
    std::array<UB, 24> ae{};
    ae.fill(0xee);
    std::array<UB, 24> want{};
    img_get_ae_ctrl(want.data());
    EXPECT_EQ(img_dispatch(0xb6000859u, reinterpret_cast<VP_INT>(ae.data()), 0), 0);
    EXPECT_EQ(ae, want) << "0xb6000859 img_get_ae_ctrl";

    for (const char* name : {"img_set_gain_idx", "img_set_wb_scale", "img_get_wb_scale", "img_get_wb_gain",
                             "img_get_exposure", "img_get_ae_ctrl"})
      EXPECT_EQ(mw_pending_count(name, 0), 0u) << name << " answered by the placeholder";
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// A command without its record, or a gain index one past the tables, is
// refused and changes nothing.
TEST(ImgAmpCommands, InPlaceCommandsRefuseAMissingRecordAndAGainIndexPastTheTables) {
  fwh::Run r = on_sensor([] {
    img_exp_tables_t& t = img_ctx.exp_tables;
    t.gain_idx = 7;
    img_set_wb_scale(1024);
    for (UW cmd : {0xb6000859u, 0xb600086eu, 0xb600086fu, 0xb60008b7u, 0xb60008b8u})
      EXPECT_EQ(img_dispatch(cmd, 0, 0), -1) << std::hex << cmd;
    EXPECT_EQ(img_dispatch(0xb6000867u, 0, 0), -1);
    EXPECT_EQ(img_dispatch(0xb6000870u, 64, 0), -1);
    EXPECT_EQ(img_dispatch(0xb6000870u, 0xffff, 0), -1);
    EXPECT_EQ(t.gain_idx, 7u);
    UH scale = 0;
    img_get_wb_scale(&scale);
    EXPECT_EQ(scale, 1024u);
    // The scale record need not be aligned: read and written bytewise.
    alignas(4) std::array<UB, 4> rec{0xee, 0x00, 0x02, 0xee};
    EXPECT_EQ(img_dispatch(0xb60008b7u, reinterpret_cast<VP_INT>(rec.data() + 1), 0), 0);
    rec.fill(0xee);
    EXPECT_EQ(img_dispatch(0xb60008b8u, reinterpret_cast<VP_INT>(rec.data() + 1), 0), 0);
    EXPECT_EQ(rec, (std::array<UB, 4>{0xee, 0x00, 0x02, 0xee}));
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

}  // namespace

namespace {

TEST(ImgStatBuffers, GridSizesOfTheCalibrationWindow) {
  struct Case {
    UH w, h;
    std::array<UH, 3> cols, rows;
  };
  const Case cases[] = {{1920, 1080, {31, 17, 10}, {18, 10, 6}},
                        {1920, 1088, {31, 17, 10}, {18, 10, 6}},
                        {1984, 1024, {32, 17, 10}, {17, 10, 6}},
                        {64, 1, {2, 2, 2}, {2, 2, 2}}};
  for (const Case& c : cases) {
    img_vig_grids_t g = img_vig_grid_sizes(c.w, c.h);
    EXPECT_EQ((std::array<UH, 3>{g.cols[0], g.cols[1], g.cols[2]}), c.cols) << c.w;
    EXPECT_EQ((std::array<UH, 3>{g.rows[0], g.rows[1], g.rows[2]}), c.rows) << c.h;
  }
}

TEST(ImgStatBuffers, TablesFromPoolOneAtUnityAndUnityBuffersWhenThePoolIsDry) {
  for (bool dry : {false, true}) {
    SCOPED_TRACE(dry ? "pool dry" : "pool");
    std::array<bool, 12> in_pool{};
    std::array<bool, 12> unity{};
    fwh::Run r = on_sensor([&] {
      std::vector<VP> taken;
      if (dry) {
        for (UW size : {65536u, 1024u, 16u}) {
          VP b = nullptr;
          while (pget_mpl(HEAP_MPLID, size, &b) == E_OK && b != nullptr) taken.push_back(b);
        }
      }
      ASSERT_EQ(img_stat_buffers_init(), 0);
      sensor_mode_info cal{};
      sensor_get_mode_info(0, &cal);
      const img_vig_grids_t g = img_vig_grid_sizes(static_cast<UH>(cal.window_width), static_cast<UH>(cal.window_height));
      for (int k = 0; k < 3; ++k)
        for (int ch = 0; ch < 4; ++ch) {
          const UB* t = img_vig_grid_table(k, ch);
          ASSERT_NE(t, nullptr);
          const int n = g.cols[k] * g.rows[k];
          unity[4 * k + ch] = std::all_of(t, t + n, [](UB v) { return v == 0x80; });
          in_pool[4 * k + ch] = t != img_vig_grid_table(k, ch ^ 1);
        }
      // Dry, every table sits on the unity buffer of its channel.
      if (dry) {
        EXPECT_EQ(img_vig_grid_table(0, 1), img_vig_grid_table(2, 1));
      }
      for (VP b : taken) rel_mpl(HEAP_MPLID, b);
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
    for (int i = 0; i < 12; ++i) {
      EXPECT_TRUE(unity[i]) << i;
      EXPECT_TRUE(in_pool[i]) << i;  // each channel its own table either way
    }
  }
}

}  // namespace

namespace {

// The sensor clock switch: only in clock mode 2, the sensor out of standby
// two frames of the target rate before its clock configuration turns 1,
// and back: configuration 0, 1 ms, standby.
TEST(ImgSensorClock, GatedOnlyInModeTwoWithTwoFramesOfTheTargetRate) {
  struct Case {
    const char* name;
    UB mode;
    int fps;  // slow-shutter target (0: the sensor's own 30)
    long wait_ms;
    bool gated;
  };
  const Case cases[] = {
      {"mode 0: nothing", 0, 0, 0, false},
      {"mode 1: nothing", 1, 0, 0, false},
      {"mode 2 at 30 fps", 2, 0, 40, true},
      {"mode 2 at 15 fps", 2, 15, 80, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fwh::Run r = on_sensor([&c] {
      ASSERT_EQ(img_init_slowshutter(), 0);
      if (c.fps != 0) {
        ASSERT_EQ(img_set_slowshutter(0, c.fps), 0);
        for (int f = 0; f < 6; ++f) img_slowshutter_step();
      }
      img_ctx.sensor_clk_mode = c.mode;
      auto cfg = [] { return fwh::board().soc().rct().peek(0xbc) & 0xffu; };
      sensor().clear_log();
      SYSTIM t0{}, t1{};
      get_tim(&t0);
      EXPECT_EQ(img_sensor_clk_on(), 0);
      get_tim(&t1);
      const long on_ms = static_cast<long>(t1.ltime - t0.ltime);
      if (c.gated) {
        EXPECT_GE(on_ms, c.wait_ms);
        EXPECT_LE(on_ms, c.wait_ms + 1);
        EXPECT_EQ(cfg(), 1u);
        EXPECT_EQ(sensor().reg(0x3008), 0x02u);
      } else {
        EXPECT_LE(on_ms, 1);
        EXPECT_TRUE(sensor().writes().empty());
      }
      const UW before = cfg();
      EXPECT_EQ(img_sensor_clk_off(), 0);
      if (c.gated) {
        EXPECT_EQ(cfg(), 0u);
        EXPECT_EQ(sensor().reg(0x3008), 0x42u);
      } else {
        EXPECT_EQ(cfg(), before);
        EXPECT_TRUE(sensor().writes().empty());
      }
      img_ctx.sensor_clk_mode = 0;
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
  }
}

}  // namespace

namespace {

// A slow-shutter change that also changes the line length lowers the gain
// row by a doubling per level of the longer shutter; past the gain table
// the row stops at the last one the sensor takes (row 0 it refuses).
TEST(ImgSlowShutter, ALineLengthChangeClampsTheGainRowToTheTable) {
  struct Case {
    int start_row, level, want;
  } cases[] = {
      {96, 5, 16},   // inside the table
      {17, 1, 1},    // the last row the sensor takes
      {16, 1, 1},    // one past it
      {16, 40, 1},   // far past
  };
  for (const Case& c : cases) {
    fwh::Run r = on_sensor([&c] {
      img_slowshutter_reset();
      // The shutter constants: limit 512, eight indexes a level.
      ASSERT_EQ(sensor_set_shutter(0, 512 - 8 * c.level), 0);
      ASSERT_EQ(sensor_set_agc_row(c.start_row), 0);
      // The driver's line length no longer the status's: the change
      // reprograms the shutter and the gain.
      sensor_drv.status.line_length = static_cast<UH>(sensor_line_length() + 1);
      ASSERT_EQ(img_set_slowshutter(0, 15), 0);
      for (int frame = 1; frame <= 6; ++frame) img_slowshutter_step();
      UH row = 0;
      sensor_get_agc_row(&row);
      EXPECT_EQ(row, c.want) << c.start_row << " less " << c.level << " doublings";
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
  }
}

}  // namespace
