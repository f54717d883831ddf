// The recorder configuration of the video encode set-up record: GOP and
// bit-rate setters with their clamps, frame-rate codes, fade lengths and the
// sample aspect of encode sizes.
#include <gtest/gtest.h>

#include "mw/rec_config.h"
#include "mw_fixture.h"

namespace {

class RecConfig : public mwtest::MwTest {};

// N drops to a whole multiple of M, then the IDR span is counted in GOPs of that lowered N, with
// the remainder dropped.
TEST_F(RecConfig, GopLowersNAndTheIdrSpanToWholeMultiples) {
  struct Case {
    rec_gop_req_t req;
    std::uint8_t N, idr_interval, quality;
    std::uint32_t rc;  // cpb_buf_idc .. fast_rc_idc
    std::uint32_t cpb_user;
  };
  // Fourth row: M 4 and N 30 give 28, and a span of 120 holds four GOPs of 28 (112), so
  // idr_interval is 4. Dividing before N is lowered happens to give 4 as well; the first row, 32
  // lowered to 30 and 100 / 30 = 3, shows the same order.
  const Case cases[] = {
      {{0, 3, 32, 100}, 30, 3, 0x04, rec_rc_word(1, 0, 1, 0, 0, 0), 0},
      {{0, 1, 15, 60}, 15, 4, 0x24, rec_rc_word(1, 0, 1, 0, 0, 0), 0},
      {{0, 16, 32, 64}, 32, 2, 0xa4, rec_rc_word(1, 0, 1, 0, 0, 0), 0},
      {{1, 4, 30, 120}, 28, 4, 0x00, rec_rc_word(1, 0, 1, 0, 0, 0), 0},
      {{2, 1, 30, 30}, 30, 1, 0x00, rec_rc_word(1, 0, 1, 1, 1, 2), 15000000},
  };
  for (const Case& c : cases) {
    dsp_h264_enc_setup_param_t cfg{};
    rec_venc_cfg_default(&cfg);
    // The setter writes the lowered N back into the request, so it gets a copy and the const table
    // stays intact.
    rec_gop_req_t req = c.req;
    rec_cfg_set_gop(&req, &cfg);
    SCOPED_TRACE(static_cast<int>(c.req.M));
    EXPECT_EQ(cfg.N, c.N);
    EXPECT_EQ(req.N, c.N);
    EXPECT_EQ(cfg.idr_interval, c.idr_interval);
    EXPECT_EQ(cfg.quality, c.quality);
    EXPECT_EQ(cfg.rc_word, c.rc);
    EXPECT_EQ(cfg.cpb_user_size, c.cpb_user);
  }
}

// The request reads mode, average, maximum, minimum. Modes 2 and 3 keep a range around the
// average; mode 1 sets both limits to the average and the CBP rate to 0, without a message.
TEST_F(RecConfig, BitRateClampsMaxThenMinToTheAverage) {
  struct Case {
    rec_brate_req_t req;
    std::uint32_t min, max, cbp;
    const char* message;
  };
  // The CBP rate follows the maximum as asked, not as clamped. In mode 3, 12000000 gives 13500,
  // and the first row's 8000000 gives 9000 in the same proportion although its maximum is raised
  // to 10000000.
  const Case cases[] = {
      {{3, 10000000, 8000000, 6000000}, 6000000, 10000000, 9000, "max_brate 8000000 < average_bitrate 10000000. be set equal"},
      {{3, 10000000, 12000000, 11000000}, 10000000, 12000000, 13500, "min_brate 11000000 > average_bitrate 10000000. be set equal"},
      {{3, 10000000, 12000000, 6000000}, 6000000, 12000000, 13500, nullptr},
      {{2, 10000000, 12000000, 6000000}, 6000000, 12000000, 11250, nullptr},
      {{1, 10000000, 12000000, 6000000}, 10000000, 10000000, 0, nullptr},
  };
  for (const Case& c : cases) {
    // The third row expects no clamp message after two rows that log one, so the fixture is set up
    // again to start each row with an empty log.
    SetUp();
    SCOPED_TRACE(c.req.min);
    dsp_h264_enc_setup_param_t cfg{};
    rec_venc_cfg_default(&cfg);
    rec_rate_rec_t rate{};
    // The patterned word has four different bytes, so a swapped or cut copy in vbr_cntl would
    // show.
    rec_cfg_set_bitrate(&rate, &cfg, &c.req, 0x11223344u, 0);
    EXPECT_EQ(rate.min_brate, c.min);
    EXPECT_EQ(rate.max_brate, c.max);
    EXPECT_EQ(rate.avg_brate, c.req.average);
    EXPECT_EQ(cfg.vbr_cbp_rate, c.cbp);
    EXPECT_EQ(cfg.rc_word & 0xff, c.req.mode);
    EXPECT_EQ(cfg.vbr_cntl, 0x11223344u);
    // A null message means that neither clamp may speak, so the text common to both is searched
    // for.
    if (c.message) {
      EXPECT_TRUE(fake::logged(c.message));
    } else {
      EXPECT_FALSE(fake::logged("be set equal"));
    }
  }
}

TEST_F(RecConfig, FrameRateCodesAndFadeLengths) {
  struct Case {
    std::uint32_t code;
    double fps;
    bool message;
  };
  // Codes 0, 3 and 120 stand for the 1001-based rates, while 25 and 127 are taken as plain frames
  // per second. 127 and 128 pin the boundary: from 128 on, the table falls back to 60000/1001 and
  // logs it.
  const Case cases[] = {{0, 30000.0 / 1001, false}, {3, 60000.0 / 1001, false}, {25, 25.0, false},
                        {120, 120000.0 / 1001, false}, {127, 127.0, false}, {128, 60000.0 / 1001, true},
                        {200, 60000.0 / 1001, true}};
  for (const Case& c : cases) {
    SetUp();
    EXPECT_DOUBLE_EQ(rec_frame_rate_lut(c.code), c.fps) << c.code;
    EXPECT_EQ(fake::logged("rec_frame_rate_lut: Unsupported frame rate"), c.message) << c.code;
  }
  dsp_h264_enc_setup_param_t cfg{};
  rec_venc_cfg_default(&cfg);  // code 3
  // The length is cut, not rounded: 1000 ms at 59.94 frames per second is 59.94 frames, expected
  // as 59.
  EXPECT_EQ(rec_cfg_fade_frames(&cfg, 1000), 59u);
  // A plain rate divides evenly, so one second is exactly 25 frames.
  cfg.vout_frame_rate = 25;
  EXPECT_EQ(rec_cfg_fade_frames(&cfg, 1000), 25u);
}

// Aspect 1 is a 4:3 picture and 2 a 16:9 one. The display size is the encode size with its width
// stretched by the sample ratio.
TEST_F(RecConfig, SampleAspectOfEncodeSizes) {
  struct Case {
    std::uint32_t aspect, w, h;
    rec_vui_sar_t want;
  };
  // An idc of 255 carries its ratio explicitly: 720 x 64 / 45 = 1024, while 720 x 32 / 27 = 853.3
  // is expected as the even 854. The other codes name a ratio in H.264's own table, so width and
  // height stay 0: code 3 is 10:11 (352 becomes 320), code 2 is 12:11 (352 becomes 384). The last
  // row, CIF at 16:9, gets square samples and keeps its size.
  const Case cases[] = {
      {2, 720, 576, {255, 64, 45, 1024, 576}}, {2, 720, 480, {255, 32, 27, 854, 480}},
      {2, 1440, 1088, {255, 4, 3, 1920, 1080}}, {1, 720, 480, {255, 8, 9, 640, 480}},
      {1, 720, 576, {255, 16, 15, 768, 576}},  {1, 352, 240, {3, 0, 0, 320, 240}},
      {1, 352, 288, {2, 0, 0, 384, 288}},      {2, 1920, 1088, {1, 0, 0, 1920, 1080}},
      {1, 640, 480, {1, 0, 0, 640, 480}},      {2, 352, 288, {1, 0, 0, 352, 288}},
  };
  for (const Case& c : cases) {
    rec_vui_sar_t got = rec_cfg_vui_sar(c.aspect, c.w, c.h);
    SCOPED_TRACE(std::to_string(c.aspect) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(got.idc, c.want.idc);
    EXPECT_EQ(got.sar_width, c.want.sar_width);
    EXPECT_EQ(got.sar_height, c.want.sar_height);
    EXPECT_EQ(got.display_width, c.want.display_width);
    EXPECT_EQ(got.display_height, c.want.display_height);
  }
}

// The start record's VUI by encode size: the sample aspect, the three
// size-dependent encoder values, colours of interlaced SD and the bottom
// crop of 1088- and 368-line encodes (frame or field line pairs).
TEST_F(RecConfig, VuiOfTheStartRecordFollowsTheEncodeSize) {
  struct Case {
    std::uint32_t aspect, w, h;
    bool interlaced, sony;
    std::uint8_t idc;
    std::uint16_t sar_w, sar_h;
    std::uint8_t x40;
    std::uint16_t x46;
    std::uint8_t colour, crop;
    std::uint16_t crop_bottom;
  };
  // H.264 counts the crop in chroma line pairs: hiding 8 of 1088 lines takes 4 units of 2 lines in
  // a progressive stream, but 2 units of 4 lines in an interlaced one. The colour codes are 1 for
  // BT.709, 5 for 625-line and 6 for 525-line video; the progressive 720 x 480 row stays at 1.
  const Case cases[] = {
      {2, 1920, 1088, false, false, 1, 0, 0, 0, 4, 1, 1, 4},
      {2, 1920, 1088, true, false, 1, 0, 0, 0, 4, 1, 1, 2},
      {2, 640, 368, false, false, 1, 0, 0, 2, 4, 1, 1, 4},
      {2, 1920, 1080, false, false, 1, 0, 0, 2, 4, 1, 0, 1080},
      {2, 1280, 720, false, false, 1, 0, 0, 0, 6, 1, 0, 1080},
      {2, 848, 480, false, true, 1, 0, 0, 0, 6, 1, 0, 1080},
      {2, 848, 480, false, false, 1, 0, 0, 0, 4, 1, 0, 1080},
      {2, 720, 576, true, false, 255, 64, 45, 2, 4, 5, 0, 1080},
      {1, 720, 480, true, true, 255, 8, 9, 2, 3, 6, 0, 1080},
      {1, 720, 480, false, false, 255, 8, 9, 2, 4, 1, 0, 1080},
      {1, 640, 480, false, false, 1, 0, 0, 2, 4, 1, 0, 1080},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.interlaced ? "i" : "p"));
    dsp_h264_encode_param_t s{};
    ASSERT_EQ(rec_venc_start_cfg_default(&s), 0);
    // This has to come after the defaults and before the VUI call, which reads it from the record:
    // the two 848 x 480 rows differ in this flag alone and expect x46 to be 6 and 4.
    s.sony_avc = c.sony;
    ASSERT_EQ(rec_cfg_set_vui(1, &s, c.aspect, c.w, c.h, c.interlaced), 0);
    EXPECT_EQ(s.vui_flags & 0xdu, 0xdu);  // VUI on, overscan flags kept
    EXPECT_EQ(s.aspect_ratio_idc, c.idc);
    EXPECT_EQ(s.sar_width, c.sar_w);
    EXPECT_EQ(s.sar_height, c.sar_h);
    EXPECT_EQ(s.x40, c.x40);
    EXPECT_EQ(s.x44, 1);
    EXPECT_EQ(s.x46, c.x46);
    EXPECT_EQ(s.colour_primaries, c.colour);
    EXPECT_EQ(s.transfer_characteristics, c.colour);
    EXPECT_EQ(s.matrix_coefficients, c.colour);
    EXPECT_EQ(s.frame_cropping_flag, c.crop);
    EXPECT_EQ(s.frame_crop_bottom_offset, c.crop_bottom);
    // With cropping off the offsets hold 1440 and 1080, which is harmless because H.264 writes
    // them to the stream only when the cropping flag is set.
    EXPECT_EQ(s.frame_crop_right_offset, c.crop ? 0 : 1440);
  }
}

// The preview window on a display device: no display gives 720 x 480; a
// 4:3 LCD of 960 x 240 showing 16:9 video keeps it inside with 216 lines
// at y 12; the device's own aspect fills the screen (fit not 1) or keeps
// the picture's shape; a 16:9 device pillar-boxes 4:3 video.
TEST_F(RecConfig, PreviewWindowFitsTheDisplayDevice) {
  struct Case {
    const char* what;
    rec_disp_dev_t dev;
    std::uint8_t video_aspect;
    std::uint32_t fit;
    std::uint16_t w, h, x, y;
    std::uint8_t scaler_ok;
  };
  // Bars are split evenly: (240 - 216) / 2 puts the picture at y 12, and 4:3 video on 1080 lines
  // is 1440 wide, so x is (1920 - 1440) / 2 = 240. With fit 1 the shape is worked out from the
  // width, 960 x 3 / 4 = 720, even though that panel has 240 lines.
  const Case cases[] = {
      {"no display", {0, 0, 1, 0, 0, 0, 0}, 3, 1, 720, 480, 0, 0, 1},
      {"4:3 LCD, 16:9 video", {0, 0, 1, 960, 240, 0, 0}, 3, 1, 960, 216, 0, 12, 1},
      {"4:3 LCD, its own aspect, fit 1", {0, 0, 1, 640, 480, 0, 0}, 1, 1, 640, 480, 0, 0, 1},
      {"4:3 LCD of narrow pixels, fit 1", {0, 0, 1, 960, 240, 0, 0}, 1, 1, 960, 720, 0, 0, 1},
      {"16:9 TV, its own aspect, full", {1, 0, 3, 1920, 1080, 2, 0}, 0, 0, 1920, 1080, 0, 0, 0},
      {"16:9 TV, 4:3 video", {1, 0, 3, 1920, 1080, 0, 0}, 1, 0, 1440, 1080, 240, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same record carries the request in and the fitted window out, so it starts zeroed for
    // each row.
    rec_preview_req_t req{};
    req.purpose = 1;
    req.video_aspect = c.video_aspect;
    const rec_preview_env_t env{5, c.fit, false, false, 640};
    rec_preview_window_fit(&req, -1, &c.dev, &env);
    EXPECT_EQ(req.preview_w, c.w);
    EXPECT_EQ(req.preview_h, c.h);
    EXPECT_EQ(req.offset_x, c.x);
    EXPECT_EQ(req.offset_y, c.y);
    EXPECT_EQ(req.out_scaler_ok, c.scaler_ok);
  }
}

}  // namespace

// The audio track of a recording by the encoder type: HE-AAC types describe
// their core (half the rate; one channel with parametric stereo), the frame
// length is the coder's.
TEST(RecConfigTracks, AudioTrackByEncoderType) {
  struct Row {
    std::uint8_t codec;
    std::uint32_t rate, channels;
    rec_audio_track_t want;
  };
  // The input gives the rate before the channels, the expected track gives channels first. Type
  // 0x21 halves the rate and keeps the channels (44100 mono becomes 22050 mono); 0x22 also turns
  // two channels into one.
  const Row rows[] = {
      {0x20, 48000, 2, {2, 48000, 1024}}, {0x21, 48000, 2, {2, 24000, 1024}}, {0x22, 48000, 2, {1, 24000, 1024}},
      {0x21, 44100, 1, {1, 22050, 1024}}, {0x50, 48000, 2, {2, 48000, 1536}}, {0x60, 32000, 1, {1, 32000, 2041}},
      {0x70, 48000, 2, {2, 48000, 240}},  {0x00, 16000, 1, {1, 16000, 1024}},
  };
  for (const Row& r : rows) {
    const rec_audio_track_t t = rec_cfg_audio_track(r.codec, r.rate, r.channels);
    // The cast makes the codec print as a hexadecimal number; a uint8_t would be streamed as a
    // character.
    SCOPED_TRACE(testing::Message() << std::hex << int{r.codec});
    EXPECT_EQ(r.want.channels, t.channels);
    EXPECT_EQ(r.want.sample_rate, t.sample_rate);
    EXPECT_EQ(r.want.frame_samples, t.frame_samples);
  }
}
