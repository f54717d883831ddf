// Envelope decoding of a channel across frames: range check, concealment of
// bad frames and the re-timing after one, read through the previous-frame
// record the decoding keeps (integer values) and the packed results.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sbrdec_internal.h"

namespace {

struct Chan {
  sbr_common_t c{};
  sbr_prev_frame_t prev{};
  sbr_prev_frame_t other{};
  Chan() {
    sbrdec_header_defaults(&c, 22050, 1024);
    EXPECT_EQ(0, sbrdec_calc_freq_tables(&c));
    c.state = 2;
    c.amp_res = 1;
    prev.last_border = 16;
    other.last_border = 16;
    // As after a processed 3.0 dB frame: concealment steps by 1.
    prev.prev_amp_res = 1;
    other.prev_amp_res = 1;
  }
  int n_high() const { return c.freq_tables->n_high; }
  // One FIXFIX envelope at high resolution, 3.0 dB, coded across frequency
  // from absolute values (or across time from deltas).
  sbr_frame_data_t frame(const std::vector<int>& v, bool time_coded = false, int coupling = 0) const {
    sbr_frame_data_t f{};
    f.grid = sbr_grid_t{0, 1, {0, 16}, {1}, -1, 1, {0, 16}};
    f.dtdf_env[0] = time_coded ? 1 : 0;
    f.dtdf_noise[0] = 1;
    f.amp_res = 1;
    f.coupling = static_cast<std::uint8_t>(coupling);
    f.env_value_count = n_high();
    for (int k = 0; k < n_high(); ++k) {
      const int want = v[static_cast<std::size_t>(k < static_cast<int>(v.size()) ? k : v.size() - 1)];
      const int before = k == 0 ? 0 : v[static_cast<std::size_t>(k - 1 < static_cast<int>(v.size()) ? k - 1 : v.size() - 1)];
      f.env[k] = time_coded ? want : (k == 0 ? want : want - before);
    }
    return f;
  }
  // A frame: the parse's flag bookkeeping, then the decoding; the record
  // kept as the channel processing keeps it.
  void decode(sbr_frame_data_t* f, bool bad) {
    c.prev_frame_error = c.frame_error;
    if (bad)
      c.frame_error = 1;
    else if (f->dtdf_env[0] == 0)
      c.frame_error = 0;
    sbrdec_decode_channel_env(&c, f, &prev, &other);
    prev.prev_amp_res = static_cast<std::uint8_t>(f->amp_res);
    prev.last_border = f->grid.t_env[f->grid.num_env];
    prev.prev_coupling = f->coupling;
  }
};

TEST(SbrdecConceal, ValuesInRangeDecodeAndOneOutOfRangeConcealsTheChannel) {
  Chan ch;
  sbr_frame_data_t f = ch.frame({20, 35, 0});
  ch.decode(&f, false);
  EXPECT_EQ(0, ch.c.frame_error);
  EXPECT_EQ(20, ch.prev.prev_env[0]);
  EXPECT_EQ(35, ch.prev.prev_env[1]);
  // Packed: 64 x 2^v, mantissa 0x40000000 and exponent byte v + 23.
  EXPECT_EQ(static_cast<std::int32_t>(0x40000000 | (20 + 23)), f.env[0]);

  sbr_frame_data_t g = ch.frame({21, 36, 0});
  ch.decode(&g, false);
  EXPECT_EQ(1, ch.c.frame_error);
  // Concealed from the restored envelope: one step down where above 0, up at 0.
  EXPECT_EQ(19, ch.prev.prev_env[0]);
  EXPECT_EQ(34, ch.prev.prev_env[1]);
  EXPECT_EQ(1, ch.prev.prev_env[2]);
  EXPECT_EQ(1, g.grid.num_env);
  EXPECT_EQ(1, g.dtdf_env[0]);
  EXPECT_EQ(ch.n_high(), g.env_value_count);
}

TEST(SbrdecConceal, ThreeBadFramesFadeNineDecibelsAndBalanceMovesToTheCentre) {
  Chan ch;
  sbr_frame_data_t f = ch.frame({10, 3, 0});
  ch.decode(&f, false);
  const int want[][3] = {{9, 2, 1}, {8, 1, 0}, {7, 0, 1}};
  for (const auto& w : want) {
    sbr_frame_data_t b{};
    ch.decode(&b, true);
    EXPECT_EQ(w[0], ch.prev.prev_env[0]);
    EXPECT_EQ(w[1], ch.prev.prev_env[1]);
    EXPECT_EQ(w[2], ch.prev.prev_env[2]);
  }

  Chan bal;
  bal.prev.prev_coupling = 2;
  bal.prev.prev_amp_res = 1;
  for (int k = 0; k < 48; ++k) bal.prev.prev_env[k] = 10;
  const int steps[] = {11, 12, 13, 12, 13};
  for (int s : steps) {
    sbr_frame_data_t b{};
    bal.decode(&b, true);
    EXPECT_EQ(2, b.coupling);
    EXPECT_EQ(s, bal.prev.prev_env[0]);
  }
}

TEST(SbrdecConceal, MisalignedStartConcealsTimeCodedAndRetimesFrequencyCoded) {
  // The last frame ended at slot 18: this frame's data should start at 2.
  Chan t;
  t.prev.last_border = 18;
  for (int k = 0; k < 48; ++k) t.prev.prev_env[k] = 10;
  sbr_frame_data_t f = t.frame({0}, true);
  t.decode(&f, false);
  EXPECT_EQ(1, t.c.frame_error);
  EXPECT_EQ(9, t.prev.prev_env[0]);
  EXPECT_EQ(2, f.grid.t_env[0]);

  Chan q;
  q.prev.last_border = 18;
  sbr_frame_data_t g = q.frame({10});
  q.decode(&g, false);
  EXPECT_EQ(0, q.c.frame_error);
  EXPECT_EQ(2, g.grid.t_env[0]);
  EXPECT_EQ(2, g.grid.t_noise[0]);
  // 16 slots of energy now over 14: log2(16/14) = 0.19, integer part 0.
  EXPECT_EQ(10, q.prev.prev_env[0]);

  // Re-timing to a much shorter envelope raises the first value by the
  // integer part of log2(old length / new length).
  Chan r;
  r.prev.last_border = 19;
  sbr_frame_data_t h = r.frame({10});
  h.grid = sbr_grid_t{2, 2, {0, 4, 16}, {1, 1}, -1, 2, {0, 4, 16}};
  h.env_value_count = 2 * r.n_high();
  for (int k = 0; k < r.n_high(); ++k) h.env[r.n_high() + k] = 0;
  h.dtdf_env[1] = 1;
  r.c.prev_frame_error = 1;  // the last frame was bad
  r.decode(&h, false);
  EXPECT_EQ(0, r.c.frame_error);
  EXPECT_EQ(3, h.grid.t_env[0]);
  // log2(4 / 1) = 2 steps in every band: the start value raised, the
  // deltas across frequency kept.
  for (int k = 0; k < r.n_high(); ++k) EXPECT_EQ(12, r.prev.prev_env[k]) << k;
}

TEST(SbrdecConceal, SecondChannelFailingConcealsTheFirstAgain) {
  Chan ch;
  sbr_frame_data_t f0 = ch.frame({10});
  sbr_frame_data_t f1 = ch.frame({40});
  ch.c.prev_frame_error = 0;
  ch.c.frame_error = 0;
  for (int k = 0; k < 48; ++k) ch.prev.prev_env[k] = 5;
  sbrdec_decode_env_noise(&ch.c, &f0, &ch.prev, &f1, &ch.other);
  EXPECT_EQ(1, ch.c.frame_error);
  // Channel 0 decoded to 10, then concealed from there: 9.
  EXPECT_EQ(9, ch.prev.prev_env[0]);
  EXPECT_EQ(1, f0.dtdf_env[0]);
  EXPECT_EQ(1, ch.other.prev_env[0]);  // channel 1 concealed from 0
}

}  // namespace
