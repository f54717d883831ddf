// The input conditioning steps driven as the audio input drives them,
// against double-precision references.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "aac_test_util.h"
#include "codec/preproc.h"

namespace {

using Words = std::vector<std::uint32_t>;  // frames of two words
// Marks the words behind an output; a step that writes too far changes one of them.
constexpr std::uint32_t kGuard = 0xA5A55A5Au;

// Reads the low half as a signed sample, whatever the high half holds.
std::int16_t lo(std::uint32_t w) { return static_cast<std::int16_t>(w & 0xFFFFu); }
// A frame with garbage in the high halves, which every step must ignore.
void push(Words& w, std::int32_t l, std::int32_t r) {
  // The cast to 16 bits keeps the sign of a negative sample from spreading into the high half and
  // replacing the garbage there.
  w.push_back(0xDEAD0000u | static_cast<std::uint16_t>(l));
  w.push_back(0xBEEF0000u | static_cast<std::uint16_t>(r));
}

class Preproc : public ::testing::Test {
 protected:
  // The record is cleared first, since the set-ups fill in the version and ports that clearing
  // would wipe. The filter set-up also empties the filter's history, which would otherwise carry
  // over from the previous test.
  void SetUp() override {
    audio_preproc_cfg = {};
    audio_preproc_init();
    audio_preproc_reset();
    audio_preproc_lpf_setup();
  }
  // One block through a step, in a separate output with a guard after it.
  Words run(void (*step)(), const Words& in, std::size_t out_words) {
    // The caller gives the output size in words, two for each frame. The record keeps pointers to
    // these locals after the return, so a test that calls a step directly must set both blocks
    // itself.
    Words src = in, out(out_words + 4, kGuard);
    audio_preproc_cfg.input_block = src.data();
    audio_preproc_cfg.output_block = out.data();
    step();
    for (std::size_t i = out_words; i < out.size(); ++i) EXPECT_EQ(kGuard, out[i]) << "word " << i;
    out.resize(out_words);
    return out;
  }
};

TEST_F(Preproc, SetupsFillTheVersionAndPointTheirSlotsPorts) {
  auto& p = audio_preproc_cfg;
  EXPECT_EQ(0, std::memcmp(p.version.revision, "1403\0\0\0\0", 8));
  EXPECT_TRUE(std::string(p.version.repository_path).ends_with("/svn/audio/trunk/preprocess/ARM_9"));
  for (int slot : {0, 1, 12}) {
    EXPECT_EQ(&p.input_block, p.in_port[slot]) << slot;
    EXPECT_EQ(nullptr, p.in2_port[slot]) << slot;
    EXPECT_EQ(&p.output_block, p.out_port[slot]) << slot;
  }
  // A slot that none of the set-ups above claims keeps the null from the cleared record.
  EXPECT_EQ(nullptr, p.in_port[2]);
}

TEST_F(Preproc, AttenuateAndBoostIgnoreHighHalvesAndWriteThemZero) {
  const std::int32_t xs[] = {32767, -32768, 101, -101, 1, -1, 0, 20000};
  Words in;
  for (std::size_t i = 0; i < std::size(xs); i += 2) push(in, xs[i], xs[i + 1]);
  // 0xFFFF checks that the gain is taken as unsigned: 101 becomes 201, nearly double, where a
  // signed reading would make the gain -1.
  for (const std::uint16_t gain : {0x7FFF, 0x4000, 0x0001, 0x0000, 0xFFFF}) {
    SCOPED_TRACE(gain);
    audio_preproc_cfg.gain = gain;
    // Here count is in words, two for each frame; the filter and the resize below count frames.
    audio_preproc_cfg.count = static_cast<std::uint16_t>(in.size());
    const Words out = run(audio_preproc_attenuate, in, in.size());
    EXPECT_EQ(in.size(), audio_preproc_cfg.other_count);
    for (std::size_t i = 0; i < in.size(); ++i) {
      // The doubled product saturates before its high half is taken. 20000 at gain 0xFFFF doubles
      // to 2621400000, is held at 2147483647 and gives 32767.
      const double twice = std::clamp(2.0 * xs[i] * gain, -2147483648.0, 2147483647.0);
      EXPECT_EQ(static_cast<std::uint16_t>(std::floor(twice / 65536.0)), out[i]) << xs[i];
    }
  }
  audio_preproc_cfg.gain = 0x7FFF;
  const Words edge = run(audio_preproc_attenuate, in, in.size());
  // Even the largest gain below 0x8000 is not quite one, so both extremes lose a step: 32767 gives
  // 32766 and -32768 gives -32767.
  EXPECT_EQ(32766, lo(edge[0]));
  EXPECT_EQ(-32767, lo(edge[1]));
  audio_preproc_cfg.count = static_cast<std::uint16_t>(in.size());
  const Words boosted = run(audio_preproc_boost, in, in.size());
  // Doubling saturates at both ends: 101 gives 202, while 20000 gives 32767.
  for (std::size_t i = 0; i < in.size(); ++i)
    EXPECT_EQ(static_cast<std::uint16_t>(std::clamp(2 * xs[i], -32768, 32767)), boosted[i]) << xs[i];
}

// The coefficients are Q31 integers; dividing by 2^31 turns them into plain factors.
double taps(int k) { return preproc::lowpass(k) / 2147483648.0; }

TEST(PreprocFilter, CoefficientsPassToATenthAndStopFromAFifthOfTheRate) {
  // The pass band is judged by the absolute value, so a gain above or below 0 dB counts alike. The
  // stop band starts from -1000 dB, far below the limit, so that the first measured value replaces
  // it.
  double worst_pass = 0, worst_stop = -1000;
  for (int i = 0; i <= 1000; ++i) {
    const double f = 0.5 * i / 1000.0;
    std::complex<double> h = 0;
    // The response is summed directly from the 64 taps, with f in cycles per sample, so 0.5 is
    // half the sample rate. Between 0.1 and 0.2 the response is free and goes unchecked.
    for (int k = 0; k < 64; ++k) h += taps(k) * std::polar(1.0, -2.0 * std::numbers::pi * f * k);
    const double db = 20.0 * std::log10(std::abs(h));
    if (f <= 0.1) worst_pass = std::max(worst_pass, std::abs(db));
    if (f >= 0.2) worst_stop = std::max(worst_stop, db);
  }
  EXPECT_LE(worst_pass, 0.1);
  EXPECT_LE(worst_stop, -55.0);
}

TEST_F(Preproc, FilterFollowsTheDoubleFirOnASweepAcrossBlocksAndIgnoresTheRight) {
  constexpr int kFrames = 3000;
  std::vector<double> x(kFrames);
  Words in;
  for (int n = 0; n < kFrames; ++n) {
    const double t = static_cast<double>(n) / kFrames;
    // The phase grows with the square of n, so the step from one sample to the next rises evenly
    // from 0 to pi, which is half the sample rate at the last frame.
    x[n] = std::round(30000.0 * std::sin(std::numbers::pi * 0.5 * kFrames * t * t));  // 0 to fs/2
    // The right channel gets large values that jump from frame to frame, so any share of it in the
    // output would break the tolerance below.
    push(in, static_cast<std::int32_t>(x[n]), (n * 7919) % 65536 - 32768);
  }
  Words out;
  for (int at = 0; at < kFrames; at += 1000) {  // three blocks: the history carries over
    // The filter counts frames, so 1000 of them fill 2000 output words.
    audio_preproc_cfg.count = 1000;
    const Words part = run(audio_preproc_lpf, Words(in.begin() + 2 * at, in.begin() + 2 * (at + 1000)), 2000);
    EXPECT_EQ(1000, audio_preproc_cfg.other_count);
    out.insert(out.end(), part.begin(), part.end());
  }
  int worst = 0;
  for (int n = 0; n < kFrames; ++n) {
    double y = 0;
    // Samples before the first count as 0, which matches the emptied history. Later sums reach
    // back across the block borders at 1000 and 2000.
    for (int k = 0; k < 64 && k <= n; ++k) y += taps(k) * x[n - k];
    // The filtered left channel goes to both words of a frame, with the high halves zero.
    ASSERT_EQ(out[2 * n], out[2 * n + 1]) << n;
    ASSERT_EQ(0u, out[2 * n] >> 16) << n;
    // One step of difference is allowed, because the integer filter may round differently from the
    // floored double sum.
    worst = std::max(worst, static_cast<int>(std::abs(lo(out[2 * n]) - std::floor(y))));
  }
  EXPECT_LE(worst, 1);
  // A constant settles at the DC gain; lpf_setup restarts from silence.
  Words dc;
  // After 63 frames the 64 taps see nothing but the constant, so frame 69 is well settled.
  for (int n = 0; n < 70; ++n) push(dc, 10000, -7);
  audio_preproc_lpf_setup();
  audio_preproc_cfg.count = 70;
  const Words settled = run(audio_preproc_lpf, dc, 140);
  double sum = 0;
  for (int k = 0; k < 64; ++k) sum += taps(k);
  EXPECT_NEAR(10000.0 * sum, lo(settled[2 * 69]), 1.0);
  // The taps add up to about 1.0064, which is some 0.06 dB and inside the pass band limit of 0.1
  // dB.
  EXPECT_NEAR(10064.0, lo(settled[2 * 69]), 2.0);
  // With an empty history only tap 0 acts on the first frame. Samples left from the sweep would
  // change this value.
  EXPECT_EQ(static_cast<std::int16_t>(std::floor(10000.0 * taps(0))), lo(settled[0]));
}

// One measurement over `frames` frames of constant samples.
struct MeasureRow {
  const char* what;
  std::uint32_t segments;
  std::int32_t left, right;
  std::uint32_t frames;
};

// Reference of one measurement in doubles: the segment sums, then weights.
void ref_measure(const MeasureRow& r, bool level, double* mean_l, double* peak_l, double* mean_r) {
  // Counts above 8 are treated as 8, and a count of 0 skips the table, where segs - 1 would wrap.
  const std::uint32_t segs = std::min<std::uint32_t>(r.segments, 8);
  const double w = segs == 0 ? 0 : preproc::kSegmentWeight[segs - 1];
  // Twice the square reaches 2^31 only for -32768, so that one sample is held at 2147483647.
  const auto e = [](double x) { return std::min(2.0 * x * x, 2147483647.0); };
  const auto mean = [&](double x) {
    const double s = std::min(512.0 * std::floor(e(x) / 512.0), 2147483647.0);
    const double part = std::floor(s * w / 65536.0);
    return segs * (level ? std::min(2.0 * part, 2147483647.0) : part);
  };
  *mean_l = mean(r.left);
  *mean_r = mean(r.right);
  *peak_l = segs == 0 ? 0 : e(r.left);
}

TEST(PreprocMeasure, MeansAndPeaksAtTheEdgesAndSegmentCountsOutsideTheTable) {
  // The row with nine segments supplies only the frames of eight, so a measurement that took the
  // count as given would read past the input.
  const MeasureRow rows[] = {
      {"silence", 1, 0, 0, 512},          {"-32768 saturates", 1, -32768, 5, 512},
      {"32767", 1, 32767, -32767, 512},   {"two segments", 2, 1000, 3000, 1024},
      {"three segments", 3, 1000, 3000, 1536}, {"eight", 8, -20000, 20000, 4096},
      {"nine counts eight", 9, -20000, 20000, 4096}, {"zero measures nothing", 0, 30000, 30000, 512},
  };
  for (const auto& r : rows) {
    for (const bool level : {true, false}) {
      SCOPED_TRACE(std::string(r.what) + (level ? " level" : " noise"));
      Words in;
      for (std::uint32_t f = 0; f < r.frames; ++f) push(in, r.left, r.right);
      auto& m = level ? audio_preproc_level : audio_preproc_noise;
      m = {};
      // Stale values that the measurement has to replace even with zero segments, where both
      // results must be 0.
      m.mean_left = m.peak_left = 77;
      m.segments = r.segments;
      m.input = in.data();
      m.channels = 2;
      level ? audio_preproc_measure_level() : audio_preproc_measure_noise();
      double ml = 0, pl = 0, mr = 0;
      ref_measure(r, level, &ml, &pl, &mr);
      EXPECT_EQ(ml, m.mean_left);
      EXPECT_EQ(pl, m.peak_left);
      EXPECT_EQ(mr, m.mean_right);
    }
  }
  // The peaks the reference gives, as constants.
  Words in;
  // One extreme sample in each channel and silence elsewhere: the peak has to come from a single
  // frame, not from the segment's mean. 32767 gives 2147352578, which is 0x7FFE0002, and -32768
  // saturates.
  for (int f = 0; f < 512; ++f) push(in, f == 3 ? -32768 : 0, f == 9 ? 32767 : 0);
  audio_preproc_level = {1, in.data(), 2, 0, 0, 0, 0, 0};
  audio_preproc_measure_level();
  EXPECT_EQ(0x7FFFFFFF, audio_preproc_level.peak_left);
  EXPECT_EQ(0x7FFE0002, audio_preproc_level.peak_right);
}

// The gain control, set up with these parameters and driven by a noise
// record whose energy the row gives.
audio_agc_t agc_params() {
  // The index starts on its target, 10, between the limits 1 and 20. The energy thresholds split
  // the range at 1000, 5000 and 9000, and a hold of 1 makes the control sit out one block after
  // each block it acts on.
  audio_agc_t a{};
  a.up_step = 2;
  a.down_step = 3;
  a.hold_reload = 1;
  a.high_threshold = 9000;
  a.band_threshold = 5000;
  a.loud_limit = 2;
  a.quiet_limit = 3;
  a.gate_threshold = 1000;
  a.floor_index = 2;
  a.target_index = 10;
  a.index = 10;
  a.min_index = 1;
  a.max_index = 20;
  return a;
}

// The two means differ, so the energy tells which one was used. With two channels 2e and 0 average
// to e; with one channel the result is e + 1 from the right mean or 2e from the left.
void noise_energy(std::int32_t e, std::uint32_t channels = 2, std::uint8_t select = 0) {
  audio_preproc_noise = {};
  audio_preproc_noise.channels = channels;
  audio_preproc_noise.channel_select = select;
  audio_preproc_noise.mean_left = 2 * e;
  audio_preproc_noise.mean_right = channels == 2 ? 0 : e + 1;
}

TEST(PreprocAgc, EnergyFromTheNoiseRecordPerChannelMode) {
  // The energy is worked out even while the control is off; only the index stays where it is.
  audio_preproc_agc_setup(nullptr);
  noise_energy(4000);
  audio_preproc_agc_level();
  EXPECT_EQ(4000u, audio_preproc_agc.energy);
  noise_energy(4000, 1, 0);
  audio_preproc_agc_level();
  EXPECT_EQ(4001u, audio_preproc_agc.energy);  // the right mean
  noise_energy(4000, 1, 1);
  audio_preproc_agc_level();
  EXPECT_EQ(8000u, audio_preproc_agc.energy);  // the left mean
  EXPECT_EQ(0u, audio_preproc_agc.index);      // off: nothing moves
}

// A control that was armed and moving is turned off by a null set-up: every
// field 0, and neither step moves the index afterwards, loud or quiet.
TEST(PreprocAgc, NullSetUpTurnsAnArmedControlOff) {
  audio_agc_t a = agc_params();
  audio_preproc_agc_setup(&a);
  noise_energy(20000);
  audio_preproc_agc_level();
  // Makes sure the control was really moving before it is turned off: 10 less the down step of 3.
  ASSERT_EQ(7u, audio_preproc_agc.index) << "armed: a loud block steps down";
  audio_preproc_agc_setup(nullptr);
  const audio_agc_t off{};
  EXPECT_EQ(0, std::memcmp(&off, &audio_preproc_agc, sizeof off));
  // One energy for each range: loud, inside the band, between gate and band, and below the gate.
  for (std::int32_t e : {20000, 6000, 3000, 500}) {
    SCOPED_TRACE(e);
    noise_energy(e);
    // Several rounds, so that a hold left over from before could not hide a later step.
    for (int i = 0; i < 4; ++i) {
      audio_preproc_agc_quiet();
      audio_preproc_agc_level();
    }
    EXPECT_EQ(0u, audio_preproc_agc.index);
    EXPECT_EQ(0u, audio_preproc_agc.quiet);
    EXPECT_EQ(0u, audio_preproc_agc.hold);
  }
}

struct LevelRow {
  const char* what;
  std::uint32_t index, hold, quiet;
  std::int32_t energy;
  std::uint32_t want_index, want_hold;
};

// Steps are cut at whichever bound they would cross. Index 11 at energy 9000 would go down 3 to 8
// but stops at the target 10; index 9 at 5000 would go up 2 to 11 and stops there too. From 2, a
// loud block must end at the minimum 1, since 2 - 3 would wrap in unsigned arithmetic.
TEST(PreprocAgc, LevelStepsByBandHoldsAndStaysInBounds) {
  const LevelRow rows[] = {
      {"loud steps down", 10, 0, 0, 9001, 7, 1},
      {"loud stops at the minimum", 3, 0, 0, 20000, 1, 1},
      {"loud below a step above 0 does not wrap", 2, 0, 0, 20000, 1, 1},
      {"band above the target comes down without passing", 11, 0, 0, 9000, 10, 1},
      {"band below the target goes up without passing", 9, 0, 0, 5000, 10, 1},
      {"band at the target: no change, hold reloaded", 10, 0, 0, 7000, 10, 1},
      {"between gate and band steps up", 19, 0, 0, 4999, 20, 1},
      {"up stops at the maximum", 20, 0, 0, 1001, 20, 1},
      {"at the gate no change", 10, 0, 0, 1000, 10, 1},
      {"hold counts down first", 10, 1, 0, 20000, 10, 0},
      {"quiet state only reloads the hold", 10, 0, 1, 20000, 10, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    audio_agc_t a = agc_params();
    // Each row starts from a fresh set-up. The state under test is then written straight into the
    // live record, because the set-up would overwrite it.
    audio_preproc_agc_setup(&a);
    audio_preproc_agc.index = r.index;
    audio_preproc_agc.hold = r.hold;
    audio_preproc_agc.quiet = r.quiet;
    noise_energy(r.energy);
    audio_preproc_agc_level();
    EXPECT_EQ(r.want_index, audio_preproc_agc.index);
    EXPECT_EQ(r.want_hold, audio_preproc_agc.hold);
  }
}

TEST(PreprocAgc, QuietStepsDownToTheFloorAndLoudnessClimbsBackToTheTarget) {
  audio_agc_t a = agc_params();
  a.index = 4;
  audio_preproc_agc_setup(&a);
  // 999 is just below the gate and counts as quiet, while the 1000 used later counts as loud. Only
  // the quiet step is called here, so it must take the energy from the noise record itself.
  noise_energy(999);
  std::vector<std::uint32_t> trail;
  for (int i = 0; i < 9; ++i) {
    audio_preproc_agc_quiet();
    trail.push_back(audio_preproc_agc.index);
  }
  // Every third quiet block lowers the index by one, from 4 to 3 and then to 2. The ninth would
  // lower it again, but the floor of 2 holds it.
  EXPECT_EQ((std::vector<std::uint32_t>{4, 4, 3, 3, 3, 2, 2, 2, 2}), trail);
  EXPECT_EQ(1u, audio_preproc_agc.quiet);
  noise_energy(1000);
  trail.clear();
  for (int i = 0; i < 20; ++i) {
    audio_preproc_agc_quiet();
    trail.push_back(audio_preproc_agc.index);
  }
  // Every second loud block one step up; at the target the quiet state ends.
  EXPECT_EQ(3u, trail[1]);
  // Eight steps of two blocks each lead from 2 to 10, so the target is reached by the sixteenth
  // call and the index must then stay there.
  EXPECT_EQ(10u, trail[17]);
  EXPECT_EQ(0u, audio_preproc_agc.quiet);
  EXPECT_EQ(10u, trail.back());
}

// The left rises by 13 from frame to frame and the right falls by 1, so a result taken from a
// neighbouring frame or from the other channel can be told apart.
Words frames(std::uint32_t n) {
  Words w;
  for (std::uint32_t f = 0; f < n; ++f) push(w, static_cast<std::int32_t>(f * 13 % 30000) - 15000, -static_cast<std::int32_t>(f % 20000));
  return w;
}

// Each sample is weighted 32767 of 65536, a little under a half, and the sum is floored. Two
// samples of 100 therefore average to 99, which a plain mean would not give.
std::uint32_t avg_word(std::uint32_t a, std::uint32_t b) {
  const double s = std::clamp(32767.0 * lo(a) + 32767.0 * lo(b), -2147483648.0, 2147483647.0);
  return static_cast<std::uint16_t>(std::floor(s / 65536.0));
}

// Resize: where the output frames come from, given n in and m out.
TEST_F(Preproc, ResizeShrinksForwardAndStretchesBackwardInPlace) {
  auto& p = audio_preproc_cfg;
  // 1026 to 1024, period 512: merges at output frames 1 and 513.
  const Words in = frames(1026);
  // other_count is the number of frames coming in and count the number wanted, both in frames.
  p.other_count = 1026;
  p.count = 1024;
  p.period = 512;
  const Words out = run(audio_preproc_resize, in, 2048);
  EXPECT_EQ(1024u, p.frames_written);
  for (std::uint32_t o = 0; o < 1024; ++o) {
    // Each merge uses up one extra input frame, so the source runs one frame ahead after output 1
    // and two after output 513. Output 513 joins inputs 514 and 515, and output 1023 is input
    // 1025, the last.
    const std::uint32_t i = o <= 1 ? o : (o <= 513 ? o + 1 : o + 2);
    for (std::uint32_t c = 0; c < 2; ++c) {
      const std::uint32_t want = (o == 1 || o == 513) ? avg_word(in[2 * i + c], in[2 * i + 2 + c]) : in[2 * i + c] & 0xFFFFu;
      ASSERT_EQ(want, out[2 * o + c]) << o << " " << c;
    }
  }
  // In place gives the same frames.
  Words block = in;
  // Shrinking can run forward over its own input, because the write position never passes the read
  // position.
  p.input_block = p.output_block = block.data();
  audio_preproc_resize();
  EXPECT_TRUE(std::equal(out.begin(), out.end(), block.begin()));

  // Stretch 1022 to 1024 backwards: the last frame copied, an average of a
  // frame and its successor every period, in place as out of place.
  const Words short_in = frames(1022);
  p.other_count = 1022;
  p.count = 1024;
  p.period = 300;
  const Words stretched = run(audio_preproc_resize, short_in, 2048);
  EXPECT_EQ(1024u, p.frames_written);
  EXPECT_EQ(short_in[2 * 1021] & 0xFFFFu, stretched[2 * 1023]);
  // Counted from the end, the averages fall on outputs 1022 and 722, a period of 300 apart. After
  // each one the source lags one frame less behind the output, until output 0 is input 0 again.
  EXPECT_EQ(avg_word(short_in[2 * 1020], short_in[2 * 1021]), stretched[2 * 1022]);
  EXPECT_EQ(short_in[2 * 1020] & 0xFFFFu, stretched[2 * 1021]);
  EXPECT_EQ(avg_word(short_in[2 * 721], short_in[2 * 722]), stretched[2 * 722]);
  EXPECT_EQ(short_in[0] & 0xFFFFu, stretched[0]);
  Words grown = short_in;
  // The block needs room for the two added frames before it is stretched in place. Working from
  // the end keeps frames that are still to be read from being overwritten.
  grown.resize(2048);
  p.input_block = p.output_block = grown.data();
  audio_preproc_resize();
  EXPECT_EQ(stretched, grown);
}

struct CopyRow {
  const char* what;
  std::uint16_t n, m;
  std::uint32_t period;
};

// Equal counts, a period of 0 or one that cannot fit every change: the
// frames both sides hold are copied, nothing more.
TEST_F(Preproc, ResizeCopiesWhenTheChangeCannotBePlaced) {
  auto& p = audio_preproc_cfg;
  // In the last row the averages fall on outputs 10 and 1, which just fits. Shrinking 10 to 6 with
  // period 3 would need merges at outputs 1, 4, 7 and 10, and only two of these exist.
  const CopyRow rows[] = {
      {"equal", 100, 100, 7},         {"period 0 shrink", 100, 98, 0}, {"period 0 stretch", 98, 100, 0},
      {"shrink too tight", 10, 6, 3}, {"stretch too tight", 6, 10, 3}, {"stretch just fits", 10, 12, 9},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const Words in = frames(r.n);
    p.other_count = r.n;
    p.count = r.m;
    p.period = r.period;
    const bool fits = std::string(r.what) == "stretch just fits";
    const std::uint32_t k = fits ? r.m : std::min(r.n, r.m);
    // The guard starts right after the k frames, so a step that wrote up to the requested count
    // after falling back to a copy would be caught.
    const Words out = run(audio_preproc_resize, in, 2u * k);
    EXPECT_EQ(k, p.frames_written);
    if (!fits) {
      for (std::uint32_t w = 0; w < 2u * k; ++w) ASSERT_EQ(in[w] & 0xFFFFu, out[w]) << w;
    }
  }
  // Equal counts in place: nothing written, the high halves stay.
  Words block = frames(64);
  const Words before = block;
  p.other_count = p.count = 64;
  p.input_block = p.output_block = block.data();
  audio_preproc_resize();
  EXPECT_EQ(before, block);
  EXPECT_EQ(64u, p.frames_written);
}

// codec_tool over WAV files: the filter passes a tone at a fiftieth of the
// rate and stops one at a quarter; slot 0's removal turns every period + 2
// frames into period + 1.
std::vector<std::int16_t> tool_left(const std::string& args, const std::string& tone_hz, const std::string& name) {
  const std::string src = aactest::temp_file(name + "_src.wav"), out = aactest::temp_file(name + "_out.wav");
  int status = 0;
  aactest::run("ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=" + tone_hz +
                   ":sample_rate=48000:duration=1' -ac 2 -c:a pcm_s16le " + src,
               &status);
  EXPECT_EQ(0, status);
  aactest::run(std::string(CODEC_TOOL_BIN) + " " + args.substr(0, args.find(' ')) + " " + src + " " + out +
                   args.substr(args.find(' ')),
               &status);
  EXPECT_EQ(0, status) << args;
  const std::string raw = aactest::run("sox " + out + " -t s16 -", &status);
  EXPECT_EQ(0, status);
  std::vector<std::int16_t> left;
  // A frame is four bytes, two samples with the low byte first, and only the left one is kept. The
  // casts to unsigned stop a negative low byte from filling the upper bits.
  for (std::size_t at = 0; at + 4 <= raw.size(); at += 4)
    left.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(raw[at]) | static_cast<std::uint8_t>(raw[at + 1]) << 8));
  return left;
}

// from must be smaller than the number of samples, or the mean divides by zero. The small constant
// keeps silence at -120 dB instead of minus infinity. The level has no reference, so only
// differences between two results mean something.
double rms_db(const std::vector<std::int16_t>& x, std::size_t from) {
  double e = 0;
  for (std::size_t i = from; i < x.size(); ++i) e += static_cast<double>(x[i]) * x[i];
  return 10.0 * std::log10(e / static_cast<double>(x.size() - from) + 1e-12);
}

TEST(PreprocTool, FilterAndTrimOverFiles) {
  // A gain of almost one leaves the tone as it was, which gives the level that both filtered tones
  // are compared with.
  const auto in_pass = tool_left("pre --gain 0x7fff", "960", "pass_ref");
  const auto pass = tool_left("pre --lpf", "960", "pass");
  const auto stop = tool_left("pre --lpf", "12000", "stop");
  ASSERT_EQ(48000u, pass.size());
  ASSERT_EQ(48000u, stop.size());
  // The first 64 samples are left out, since the filter's history is still filling during them.
  EXPECT_NEAR(rms_db(in_pass, 64), rms_db(pass, 64), 0.1);
  EXPECT_LE(rms_db(stop, 64) - rms_db(in_pass, 64), -55.0);
  // Period 98 takes 100 frames to 99, so 48000 frames lose 480.
  EXPECT_EQ(47520u, tool_left("post --trim 2 --period 98", "960", "trim").size());
  // The countdown starts at 0: an insertion at the first pair, then one per 100.
  EXPECT_EQ(48000u + 480u, tool_left("post --trim 1 --period 99 --block 1000", "960", "insert").size());
}

}  // namespace
