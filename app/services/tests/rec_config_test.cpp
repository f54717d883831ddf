// Recorder configuration: the rate-control record, GOP structures, clip size
// and split time as the recorder receives them (read from the records the
// commands point at), the space a loop clip needs, seconds from frames.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "app/pref.h"
#include "app/rec_config.h"
#include "app/sys_status.h"
#include "app/vout.h"
#include "svc_fixture.h"
#include "mw/amp.h"
#include "mw/pending.h"
#include "mw/recorder.h"
#include "sys/clk.h"
#include "sys/pending.h"
#include "soc/bus.h"

namespace {

struct Cmd {
  std::uint32_t cmd;
  std::vector<long> words;
};
std::vector<Cmd>& cmds() {
  static std::vector<Cmd> v;
  return v;
}

// Recorder commands as the recorder reads them: the encode-buffer record
// (four words), the GOP record (four bytes), plain values.
int hook(const mw_pending_call_t* c, int*) {
  if (std::strcmp(c->who, "recorder") != 0) return 0;
  switch (c->cmd) {
    case 0xba00200cu: {
      const auto* r = reinterpret_cast<const VP_INT*>(c->p2);
      cmds().push_back({c->cmd, {static_cast<long>(r[0]), static_cast<long>(r[1]), static_cast<long>(r[2]),
                                 static_cast<long>(r[3])}});
      break;
    }
    case 0xba002016u: {
      const auto* r = reinterpret_cast<const VP_INT*>(c->p2);
      cmds().push_back({c->cmd, {static_cast<long>(r[0]), static_cast<long>(r[1]), static_cast<long>(r[2]),
                                 static_cast<long>(r[3])}});
      break;
    }
    case 0xba00201eu: {
      const auto* r = reinterpret_cast<const std::uint8_t*>(c->p2);
      cmds().push_back({c->cmd, {r[0], r[1], r[2], r[3]}});
      break;
    }
    case 0xba00200fu: case 0xba002086u: case 0xba00201fu: case 0xba002095u: case 0xba002091u: case 0xba002092u:
    case 0xba002021u:
      cmds().push_back({c->cmd, {static_cast<long>(c->p2)}});
      break;
    default: break;
  }
  return 0;
}

std::vector<std::vector<long>> of(std::uint32_t cmd) {
  std::vector<std::vector<long>> v;
  for (const Cmd& c : cmds())
    if (c.cmd == cmd) v.push_back(c.words);
  return v;
}

void in_firmware(const std::function<void()>& body) { svc::in_firmware(body, hook); }

// The rate-control record {mode, bitrate, parameter word, last byte} and
// rec_bitrate by resolution, quality, drive and manual settings.
TEST(RecConfig, RateControlByResolutionQualityAndDrive) {
  struct Case {
    int mres, quality, act, manual, rc_mode;
    long mode, bitrate, param, last;
    int rec_bitrate;
    int manual_100k = 150;
  };
  const long manual_param = 50 | 50 << 8 | 50 << 16 | 96L << 23;
  const std::vector<Case> cases = {
      {1, 0, 4, 0, 0, 1, 15000000, 0, 50, 15},   {1, 0, 1, 0, 0, 1, 8000000, 0, 50, 8},
      {15, 2, 4, 0, 0, 1, 500000, 0, 50, 0},     {7, 1, 1, 0, 0, 1, 6750000, 0, 50, 6},
      {26, 0, 4, 0, 0, 1, 5000000, 0, 50, 5},    {40, 0, 4, 0, 0, 1, 4000000, 0, 50, 4},
      {1, 7, 4, 0, 0, 1, 10000000, 0, 50, 10},   {1, 0, 4, 1, 2, 2, 15000000, manual_param, 50, 15},
      {1, 0, 4, 1, 3, 3, 15000000, manual_param, 50, 15}, {1, 0, 4, 1, 1, 1, 15000000, 0, 50, 15},
      // The manual rate's 16 bits pass 2^32 bit/s from 42950 on: the word stops at its top, never wraps.
      {1, 0, 4, 1, 1, 1, 4294900000L, 0, 50, 255, 42949}, {1, 0, 4, 1, 1, 1, 0xffffffffL, 0, 50, 255, 42950},
      {1, 0, 4, 1, 1, 1, 0xffffffffL, 0, 50, 255, 65535},
  };
  in_firmware([&cases] {
    for (const Case& c : cases) {
      const std::string what = "mres " + std::to_string(c.mres) + " q " + std::to_string(c.quality) + " act " +
                               std::to_string(c.act) + " manual " + std::to_string(c.manual);
      pref_set(pref_f::mres, c.mres);
      pref_set(pref_f::video_quality, c.quality);
      pref_set(pref_f::rc_manual, c.manual);
      pref_set(pref_f::rc_mode, c.rc_mode);
      pref_set(pref_f::rc_bitrate_100k, c.manual_100k);
      for (unsigned i = 0; i < 5; ++i) pref_set(pref_f::rc_params, i == 3 ? 96 : 50, i);
      sys_status.card_act = static_cast<UB>(c.act);
      sys_status.rec_state = 1;
      cmds().clear();
      app_rc_qmode_selector();
      ASSERT_EQ(of(0xba00200cu).size(), 1u) << what;
      EXPECT_EQ(of(0xba00200cu)[0], (std::vector<long>{c.mode, c.bitrate, c.param, c.last})) << what;
      EXPECT_EQ(sys_status.rec_bitrate, c.rec_bitrate) << what;
    }
    // Not while pre-recording or recording.
    for (UB state : {2, 3}) {
      sys_status.rec_state = state;
      cmds().clear();
      app_rc_qmode_selector();
      EXPECT_TRUE(of(0xba00200cu).empty()) << int(state);
    }
  });
}

TEST(RecConfig, GopRows) {
  struct Case {
    int custom, gop_mode;
    std::array<int, 3> values;
    int cavlc, mres;
    std::vector<std::vector<long>> sent;
  };
  const std::vector<Case> cases = {
      {0, 0, {}, 0, 1, {{0, 4, 32, 128}}},
      {0, 1, {}, 0, 1, {{1, 3, 15, 60}}},
      {0, 2, {}, 0, 1, {}},
      {1, 5, {6, 7, 8}, 0, 1, {{5, 6, 7, 8}}},
      {0, 1, {}, 1, 11, {{1, 3, 15, 60}, {1, 1, 8, 32}}},
      {0, 1, {}, 0, 11, {{1, 3, 15, 60}}},
      {0, 0, {}, 0, 26, {{0, 4, 32, 128}, {1, 7, 49, 196}}},
      {0, 2, {}, 0, 27, {{1, 7, 49, 196}}},
      {0, 1, {}, 0, 2, {{1, 3, 15, 60}, {1, 1, 8, 32}}},
  };
  in_firmware([&cases] {
    for (const Case& c : cases) {
      sys_status.gop_custom = static_cast<UB>(c.custom);
      sys_status.cavlc_mode = static_cast<UB>(c.cavlc);
      pref_set(pref_f::gop_mode, c.gop_mode);
      for (unsigned i = 0; i < 3; ++i) pref_set(pref_f::gop_values, c.values[i], i);
      pref_set(pref_f::mres, c.mres);
      cmds().clear();
      app_set_high_fps_gop();
      EXPECT_EQ(of(0xba00201eu), c.sent) << "custom " << c.custom << " mode " << c.gop_mode << " mres " << c.mres;
    }
  });
}

// Clip size and split time: the space a loop clip needs is freed first and
// becomes the clip size; hours-long clips at high rates need more than 16
// bits.
TEST(RecConfig, SplitSizeAndTime) {
  struct Case {
    int bitrate, overwrite, select, split;
    long need;  // -1: nothing freed
    long seconds, size, loop_mode;
  };
  const std::vector<Case> cases = {
      {12, 5, 0, 0, 495, 300, 544, -1},
      {15, 10, 0, 0, 1237, 600, 1360, -1},
      {15, 60, 0, 0, 7425, 3600, 8167, -1},
      {4, 5, 1, 0, 165, 300, 181, -1},
      {4, 5, 1, 3, 99, 180, 108, -1},
      {1, 0, 0, 3, -1, 180, 1045, 1},
      {2, 0, 0, 0, -1, 0, 1900, 1},
      {3, 0, 0, 1, -1, 60, 4125, 1},
  };
  in_firmware([&cases] {
    for (const Case& c : cases) {
      const std::string what = "b " + std::to_string(c.bitrate) + " loop " + std::to_string(c.overwrite);
      sys_status.rec_bitrate = static_cast<UB>(c.bitrate);
      pref_set(pref_f::rec_overwrite, c.overwrite);
      pref_set(pref_f::split_select, c.select);
      pref_set(pref_f::split_time, c.split);
      cmds().clear();
      fwh::drain_log();
      const std::size_t from = fwh::console().size();
      app_rec_apply_split_config();
      // Without a card the clip walk finds nothing to delete and says so;
      // the size it was asked for is the one the configuration prints.
      fwh::drain_log();
      const std::string log = fwh::console().substr(from);
      EXPECT_EQ(log.find("No file on Card") != std::string::npos, c.need >= 0) << what << log;
      if (c.need >= 0) {
        EXPECT_NE(log.find("max file size=" + std::to_string(c.need) + ","), std::string::npos) << what << log;
      }
      EXPECT_EQ(of(0xba00200fu), (std::vector<std::vector<long>>{{2}})) << what;
      EXPECT_EQ(of(0xba002086u), (std::vector<std::vector<long>>{{c.seconds}})) << what;
      EXPECT_EQ(of(0xba00201fu), (std::vector<std::vector<long>>{{c.size}})) << what;
      EXPECT_EQ(of(0xba002091u), (std::vector<std::vector<long>>{{c.overwrite}})) << what;
      EXPECT_EQ(of(0xba002092u).size(), c.loop_mode < 0 ? 0u : 1u) << what;
      // The recorder's first sentence-file byte: every clip gets its hidden
      // .nmea beside it; the GPS and G-sensor bytes choose what goes in.
      rec_av_view_t v{};
      ASSERT_EQ(rec_av_view(0, &v), 0) << what;
      EXPECT_EQ(v.ff_tail[0], 1) << what;
    }
  });
  EXPECT_EQ(app_rec_loop_clip_need(12, 5), 495u);
  EXPECT_EQ(app_rec_loop_clip_need(255, 255), 255u * 255 * 60 / 8 * 110 / 100);
}

TEST(RecConfig, SecondsFromFramesAndBitmaskIndex) {
  struct Case {
    UB code;
    UW frames, seconds;
  };
  const std::vector<Case> cases = {
      {1, 1800, 60}, {25, 1800, 72}, {3, 3600, 60}, {50, 100, 2}, {0, 0, 0}, {1, 0xffffffffu, 143308885u},
  };
  in_firmware([&cases] {
    for (const Case& c : cases) {
      sys_status.frame_rate_code = c.code;
      EXPECT_EQ(app_rec_frames_to_seconds(c.frames), c.seconds) << int(c.code) << " " << c.frames;
      EXPECT_EQ(sys_status.rec_frames, c.frames);
    }
  });
  struct Bits {
    UW bit, mask;
    INT ret;
    UW bit_out, mask_out;
  };
  for (const Bits& b : std::vector<Bits>{{3, 0xa, 0, 3, 1},
                                         {1, 0xa, 0, 1, 0},
                                         {2, 0xa, 1, 1, 0},
                                         {40, 0xf0, 1, 4, 0},
                                         {0, 0, 1, 0, 0},
                                         {31, 0x80000001u, 0, 31, 1}}) {
    UW bit = b.bit, mask = b.mask;
    EXPECT_EQ(app_bitmask_index(&bit, &mask), b.ret) << b.bit << " " << b.mask;
    EXPECT_EQ(bit, b.bit_out) << b.bit << " " << b.mask;
    EXPECT_EQ(mask, b.mask_out) << b.bit << " " << b.mask;
  }
}

// The audio command {codec, 0, 48000 Hz, channels} of each container
// setter and the codec kind left for the recorder; AAC and LPCM take two
// channels only above a 162 MHz core clock, AC-3 and ADPCM always two.
TEST(RecConfig, ContainerAudioCommand) {
  struct Row {
    INT (*set)(void);
    long codec;
    bool stereo;
    UB kind;
  };
  const Row rows[] = {
      {app_rec_format_avchd_aac, 0x20, false, 0}, {app_rec_format_avchd_ac3, 0x50, true, 2},
      {app_rec_format_avchd_lpcm, 0x70, false, 3}, {app_rec_format_mp4_aac, 0x20, false, 0},
      {app_rec_format_mov_aac, 0x20, false, 0},   {app_rec_format_mov_adpcm, 0x60, true, 1},
      {app_rec_format_ts_aac, 0x20, false, 0},    {app_rec_format_ts_lpcm, 0x70, false, 3},
      {app_rec_format_ts_ac3, 0x50, true, 2},     {app_rec_format_avi_aac, 0x20, false, 0},
      {app_rec_format_avi_ac3, 0x50, true, 2},    {app_rec_format_avi_adpcm, 0x60, true, 1},
  };
  in_firmware([&] {
    const long clock_ch = get_core_freq() > 162000000u ? 2 : 1;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      cmds().clear();
      sys_status.audio_codec_kind = 0xff;
      EXPECT_EQ(rows[i].set(), 0) << i;
      const std::vector<long> want{rows[i].codec, 0, 48000, rows[i].stereo ? 2 : clock_ch};
      EXPECT_EQ(of(0xba002016u), std::vector<std::vector<long>>{want}) << i;
      EXPECT_EQ(sys_status.audio_codec_kind, rows[i].kind) << i;
    }
    for (UW mono : {1u, 0u, 2u}) {
      cmds().clear();
      EXPECT_EQ(app_rec_format_mov_aac_channels(mono), 0);
      const std::vector<long> want{0x20, 0, 48000, mono == 1 ? 1 : 2};
      EXPECT_EQ(of(0xba002016u), std::vector<std::vector<long>>{want}) << mono;
    }
  });
}

// The movie AAC preference turns every AAC setter's codec into the AAC mode
// the recorder's encoder rows know (0x21 HE-AAC, 0x22 HE-AAC v2, which needs
// two channels); other codecs, AVCHD and unknown values stay as they were.
TEST(RecConfig, MovieAacPreferenceChoosesTheAacMode) {
  struct Row {
    W pref;
    INT (*set)(void);
    long codec;  // -1: 0x22 with two channels, else 0x21
  };
  const Row rows[] = {
      {0, app_rec_format_mp4_aac, 0x20},    {1, app_rec_format_mp4_aac, 0x21},
      {2, app_rec_format_mp4_aac, -1},      {2, app_rec_format_mov_aac, -1},
      {1, app_rec_format_ts_aac, 0x21},     {2, app_rec_format_avi_aac, -1},
      {3, app_rec_format_mp4_aac, 0x20},    {255, app_rec_format_mp4_aac, 0x20},
      {1, app_rec_format_avchd_aac, 0x20},  {2, app_rec_format_avchd_aac, 0x20},
      {1, app_rec_format_ts_ac3, 0x50},     {2, app_rec_format_avi_adpcm, 0x60},
      {2, app_rec_format_ts_lpcm, 0x70},
  };
  in_firmware([&] {
    const long clock_ch = get_core_freq() > 162000000u ? 2 : 1;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      cmds().clear();
      pref_set(pref_f::movie_aac, rows[i].pref);
      EXPECT_EQ(rows[i].set(), 0) << i;
      const std::vector<std::vector<long>> got = of(0xba002016u);
      ASSERT_EQ(got.size(), 1u) << i;
      const long want = rows[i].codec >= 0 ? rows[i].codec : got[0][3] == 2 ? 0x22 : 0x21;
      EXPECT_EQ(got[0][0], want) << i;
      EXPECT_EQ(sys_status.audio_codec_kind, rows[i].codec == 0x50 ? 2 : rows[i].codec == 0x60 ? 1
                                                 : rows[i].codec == 0x70 ? 3 : 0) << i;
      if (rows[i].codec == -1) {
        EXPECT_EQ(got[0][3], clock_ch) << i;
      }
    }
    // A mono movie (one channel asked) cannot carry parametric stereo.
    for (UW mono : {1u, 0u}) {
      cmds().clear();
      pref_set(pref_f::movie_aac, 2);
      EXPECT_EQ(app_rec_format_mov_aac_channels(mono), 0);
      const std::vector<long> want{mono == 1 ? 0x21 : 0x22, 0, 48000, mono == 1 ? 1 : 2};
      EXPECT_EQ(of(0xba002016u), std::vector<std::vector<long>>{want}) << mono;
    }
    pref_set(pref_f::movie_aac, 0);
  });
}

// The core clock's PLL control word: multiplier p gives 13.5 MHz x (p + 1).
constexpr std::uint32_t kCorePll = 0x70170000u;
std::uint32_t core_pll(int p) { return static_cast<std::uint32_t>(p) << 24 | 0x00100100u; }
constexpr int kSlowCore = 12;  // 175.5 MHz
constexpr int kFastCore = 13;  // 189 MHz

// What a player may play, by the core clock, the camera's CAVLC coder and
// the file: every reason is printed, and any one refuses.
TEST(RecConfig, PlayCapabilityByCoreClockAndCoding) {
  struct Case {
    int pll;
    UB cavlc_mode, file_cavlc;
    std::uint32_t width;
    double fps;
    INT result;
    bool no_cavlc, no_1080, no_720p60;
  };
  const std::vector<Case> cases = {
      {kFastCore, 1, 0, 1920, 29.97, 0, false, false, false},
      {kSlowCore, 1, 0, 1920, 29.97, -1, false, true, false},
      {kSlowCore, 1, 1, 1440, 25.0, -1, false, true, false},
      {kSlowCore, 1, 0, 1280, 30.0, 0, false, false, false},
      {kSlowCore, 1, 0, 1280, 30.01, -1, false, false, true},
      {kFastCore, 1, 0, 1280, 59.94, 0, false, false, false},
      {kSlowCore, 1, 0, 848, 59.94, 0, false, false, false},
      {kFastCore, 0, 0, 640, 29.97, -1, true, false, false},
      {kFastCore, 0, 1, 640, 29.97, 0, false, false, false},
      {kSlowCore, 0, 0, 1920, 59.94, -1, true, true, false},
  };
  in_firmware([&cases] {
    const std::uint32_t pll = readl(kCorePll);
    const UB cavlc = sys_status.cavlc_mode;
    for (const Case& c : cases) {
      writel(kCorePll, core_pll(c.pll));
      sys_status.cavlc_mode = c.cavlc_mode;
      media_info_t info{};
      info.media_type = 1;
      info.width = c.width;
      info.height = c.width * 9 / 16;
      info.frame_rate = c.fps;
      info.cavlc = c.file_cavlc;
      fwh::drain_log();
      const std::size_t from = fwh::console().size();
      const INT r = app_check_play_capability(&info);
      fwh::drain_log();
      const std::string log = fwh::console().substr(from);
      const std::string what = std::to_string(get_core_freq()) + " Hz, " + std::to_string(c.width) + " at " +
                               std::to_string(c.fps) + ", cavlc " + std::to_string(c.cavlc_mode) + "/" +
                               std::to_string(c.file_cavlc);
      EXPECT_EQ(r, c.result) << what;
      EXPECT_EQ(log.find("Not support CAVLC. Cannot playback it") != std::string::npos, c.no_cavlc) << what << log;
      EXPECT_EQ(log.find("does not support 1080p/i decode") != std::string::npos, c.no_1080) << what << log;
      EXPECT_EQ(log.find("does not support 720p60 decode") != std::string::npos, c.no_720p60) << what << log;
    }
    EXPECT_EQ(app_check_play_capability(nullptr), -1);
    writel(kCorePll, pll);
    sys_status.cavlc_mode = cavlc;
  });
}

// The output mode a player uses for each picture width, scan mode and frame
// rate; the modes hold distinct ids here so that each answer names its mode.
TEST(RecConfig, DecodeParameterByWidthScanAndRate) {
  struct Case {
    int pll;
    UW width, mode, fps;
    const UW* want;  // null: play_vout_default
  };
  const std::vector<Case> cases = {
      {kFastCore, 848, 1, 30, &vout_720p},    {kSlowCore, 848, 1, 30, &vout_480p},
      {kSlowCore, 848, 2, 30, &vout_720p},    {kSlowCore, 320, 1, 30, &vout_480p},
      {kFastCore, 352, 1, 25, &vout_480p},    {kFastCore, 640, 2, 30, &vout_sd},
      {kFastCore, 720, 1, 30, &vout_480p},    {kFastCore, 720, 2, 30, &vout_sd},
      {kSlowCore, 1280, 2, 60, &vout_720p},   {kFastCore, 1920, 1, 60, &vout_1080p},
      {kFastCore, 1920, 1, 31, &vout_1080p},  {kFastCore, 1920, 1, 30, &vout_1080p_half},
      {kFastCore, 1440, 1, 25, &vout_1080p_half}, {kFastCore, 1920, 2, 30, &vout_1080i},
      {kFastCore, 1440, 0, 60, &vout_1080i},  {kFastCore, 1000, 1, 30, nullptr},
      {kFastCore, 0, 1, 30, nullptr},
  };
  in_firmware([&cases] {
    const std::uint32_t pll = readl(kCorePll);
    UW* const modes[] = {&vout_1080p, &vout_1080i, &vout_1080p_half, &vout_720p, &vout_480p, &vout_sd};
    UW kept[std::size(modes)];
    for (std::size_t i = 0; i < std::size(modes); ++i) kept[i] = *modes[i], *modes[i] = 101 + static_cast<UW>(i);
    const UB play_default = sys_status.play_vout_default;
    sys_status.play_vout_default = 77;
    for (const Case& c : cases) {
      writel(kCorePll, core_pll(c.pll));
      EXPECT_EQ(app_play_decode_param(c.width, c.mode, c.fps), c.want ? *c.want : 77u)
          << c.width << " mode " << c.mode << " at " << c.fps << ", " << get_core_freq() << " Hz";
    }
    for (std::size_t i = 0; i < std::size(modes); ++i) *modes[i] = kept[i];
    sys_status.play_vout_default = play_default;
    writel(kCorePll, pll);
  });
}

// Leaving time-lapse recording: recorder command 0xba002021 with 0 only
// when `time_lapse` is 0.
TEST(RecConfig, TimeLapseOffTellsTheRecorder) {
  in_firmware([] {
    for (int lapse : {0, 1, 3}) {
      pref_set(pref_f::time_lapse, lapse);
      cmds().clear();
      EXPECT_EQ(app_rec_apply_time_lapse(), 0);
      EXPECT_EQ(of(0xba002021u), lapse == 0 ? std::vector<std::vector<long>>{{0}} : std::vector<std::vector<long>>{})
          << lapse;
    }
  });
}

}  // namespace
