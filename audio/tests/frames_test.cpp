// Frame tables and rates.
#include <gtest/gtest.h>

#include "audio/frames.h"
#include "audio/rate.h"
#include "fw_harness.h"

namespace {

// Checks the audio lookup tables row by row: sampling rate to group, code, ratio and sync limit,
// then codec type to samples and bytes per frame for encoding and decoding.
TEST(AudioFrames, RatesGroupsAndSyncLimits) {
  struct {
    UW rate;
    UB group, code, ratio;
    int type;
    // In 90 kHz ticks: a frame's rounded ticks at the group's base rate, times ratio. For 12000
    // and 0x60, 2041 samples at 48000 give 3827, times 4 is 15308.
    UW limit;
  } const cases[] = {
      {48000, 0, 0, 1, 0x20, 1920}, {44100, 1, 1, 1, 0x20, 2090}, {32000, 2, 2, 1, 0x50, 4320},
      {24000, 0, 3, 2, 0x20, 3840}, {22050, 1, 4, 2, 0x20, 4180}, {16000, 2, 5, 2, 0x70, 1350},
      {12000, 0, 6, 4, 0x60, 15308}, {11025, 1, 7, 4, 0x30, 9404}, {8000, 2, 8, 4, 0x00, 11520},
      // not in the table: group 0, code 0, 48000 / rate
      {96000, 0, 0, 1, 0x20, 1920}, {9600, 0, 0, 5, 0x20, 9600}, {0, 0, 0, 1, 0x20, 1920},
  };
  fwh::Run r = fwh::run_bare(fwh::kLog, [&cases] {
    for (const auto& c : cases) {
      audio_rate_entry_t e = audio_rate_lookup(c.rate);
      EXPECT_EQ(e.group, c.group) << c.rate;
      EXPECT_EQ(e.code, c.code) << c.rate;
      EXPECT_EQ(e.ratio, c.ratio) << c.rate;
      EXPECT_EQ(audio_sync_limit(c.rate, c.type), c.limit) << c.rate;
    }
  });
  // The expectations sit inside the body, so one that ended early would leave rows unchecked.
  EXPECT_TRUE(r.body_finished);
  EXPECT_NE(r.console.find("Error !! Not Support this Sampling Rate !!"), std::string::npos);
}

TEST(AudioFrames, FrameSizesByCodecRow) {
  struct {
    int type;
    // The high nibble picks the row: 0x70 and 0x7f agree, while 0x80 and 0xff match 0x00.
    std::uint32_t enc_samples, enc_bytes, dec_samples, dec_bytes;
  } const cases[] = {
      {0x00, 1024, 4096, 1024, 4096}, {0x20, 1024, 1536, 2048, 2048}, {0x22, 1024, 1536, 2048, 2048},
      {0x50, 1536, 1536, 1536, 2560}, {0x60, 2041, 2048, 2041, 2048}, {0x70, 240, 960, 240, 960},
      {0x7f, 240, 960, 240, 960},     {0x80, 1024, 4096, 1024, 4096}, {0xff, 1024, 4096, 1024, 4096},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audio_enc_frame_info(c.type).samples, c.enc_samples) << c.type;
    EXPECT_EQ(audio_enc_frame_bs_size(c.type), c.enc_bytes) << c.type;
    EXPECT_EQ(audio_dec_frame_info(c.type).samples, c.dec_samples) << c.type;
    EXPECT_EQ(audio_dec_frame_bs_size(c.type, 0), c.dec_bytes) << c.type;
    EXPECT_EQ(audio_dec_frame_bs_size(c.type, 1), 4096u) << c.type;
  }
  // 1024 samples x 90000 / 48000 = 1920, so ticks follow the encoder's 1024 samples, not the
  // decoder's 2048.
  EXPECT_EQ(audio_frame_ticks(7, 0x20), 1920u) << "a group out of range is 48 kHz's";
}

}  // namespace
