// The output conditioning slots driven as the audio output drives them,
// against double-precision references of their arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "codec/postproc.h"

namespace {

using codec::pair_left;
using codec::pair_make;
using codec::pair_right;
using Pairs = std::vector<std::uint32_t>;
// Fills the room behind an output, so that a write past the reported end shows as a changed word.
constexpr std::uint32_t kGuard = 0xA5A55A5Au;

// References in doubles: a Q15 gain, the rounded-down mean, a weighted mix.
std::int16_t ref_scale(double x, double g) { return static_cast<std::int16_t>(std::floor(x * g / 32768.0)); }
// Two Q15 products are added, doubled, saturated to 32 bits and cut to the high half. The clamp
// has to come before the division: 32767 and 32767, both weighted 0x7FFF, double to 4294705156,
// are held at 2147483647 and give 32767, not a value that 16 bits cannot hold.
std::int16_t ref_mix(double a, double wa, double b, double wb) {
  const double twice = std::clamp(2.0 * (a * wa + b * wb), -2147483648.0, 2147483647.0);
  return static_cast<std::int16_t>(std::floor(twice / 65536.0));
}
std::uint32_t ref_pair(std::uint32_t w, double g) {
  return pair_make(ref_scale(pair_left(w), g), ref_scale(pair_right(w), g));
}
// The mean is floored first and the scaled result floored again, so the order of the two steps
// counts in the last bit. Left halves -7993 and -6993 have the mean -7493; a gain of 0x7000 makes
// that -6556.375, which ends as -6557.
std::uint32_t ref_avg(std::uint32_t a, std::uint32_t b, double g) {
  const auto m = [&](double x, double y) { return ref_scale(std::floor((x + y) / 2.0), g); };
  return pair_make(m(pair_left(a), pair_left(b)), m(pair_right(a), pair_right(b)));
}

// Neighbouring pairs lie 1000 apart and the right half is -v - 3, so a lost, repeated or swapped
// pair shows up in a comparison. ramp(24, -12000) begins with -11993 and 11990. Both halves must
// fit in 16 bits, which limits n and from together.
Pairs ramp(std::size_t n, int from) {
  Pairs p(n);
  for (std::size_t i = 0; i < n; ++i) {
    const int v = from + 1000 * static_cast<int>(i) + 7;
    p[i] = pair_make(static_cast<std::int16_t>(v), static_cast<std::int16_t>(-v - 3));
  }
  return p;
}

class Postproc : public ::testing::Test {
 protected:
  // The slots work on one global record, so whatever the previous test left there has to go first.
  void SetUp() override { audio_postproc_cfg = {}; }
  // The audio output's output set-up for slot 0, then its set-up run.
  void setup_trim(std::uint16_t mode, std::uint32_t period, std::uint16_t gain) {
    auto& p = audio_postproc_cfg;
    p.trim_mode = mode;
    p.period = p.active_period = period;
    p.gain = gain;
    p.enabled = 1;
    // Runs after the mode and period are stored, because init derives the countdown from them. The
    // two lines below then overwrite the countdown and drop a merge that an earlier set-up left
    // half done.
    audio_postproc_init();
    // Removal lets a whole period pass before its first merge; mode 1 starts at 0 and so inserts
    // at the very first pair.
    p.countdown = mode == 2 ? static_cast<std::int32_t>(period) : 0;
    p.merge_pending = 0;
  }
  // One block through slot 0; the output pairs it reports, the block cut to them.
  Pairs trim(const Pairs& in) {
    auto& p = audio_postproc_cfg;
    // Insertion can lengthen a block, hence the double room plus four guard words. Both vectors
    // end with this call while the record keeps their addresses, so the pointers must be set again
    // before every run.
    Pairs src = in, out(in.size() * 2 + 4, kGuard);
    p.input_block = src.data();
    p.output_block = out.data();
    p.input_pairs = static_cast<std::uint16_t>(in.size());
    audio_postproc_trim();
    // Starting at the count the slot reports catches an overrun and also a count that is smaller
    // than what was written.
    for (std::size_t i = p.output_pairs; i < out.size(); ++i) EXPECT_EQ(kGuard, out[i]) << "pair " << i;
    out.resize(p.output_pairs);
    return out;
  }
};

TEST_F(Postproc, InitFillsTheVersionAndPortsAndArmsTheCountdown) {
  audio_postproc_cfg.trim_mode = 2;
  audio_postproc_cfg.active_period = 9;
  audio_postproc_cfg.held_pair = 5;
  audio_postproc_init();
  EXPECT_EQ(0, std::memcmp(audio_postproc_cfg.version.revision, "1404\0\0\0\0", 8));
  EXPECT_TRUE(std::string(audio_postproc_cfg.version.repository_path).ends_with("/svn/audio/trunk/postprocess/ARM_9"));
  // The ports hold the addresses of the block pointer fields, not of the blocks, so a block set
  // later is reached without another init.
  EXPECT_EQ(&audio_postproc_cfg.input_block, audio_postproc_cfg.in_port[0]);
  EXPECT_EQ(nullptr, audio_postproc_cfg.in2_port[0]);
  EXPECT_EQ(&audio_postproc_cfg.output_block, audio_postproc_cfg.out_port[0]);
  EXPECT_EQ(9, audio_postproc_cfg.countdown);
  EXPECT_EQ(0u, audio_postproc_cfg.held_pair);
}

TEST_F(Postproc, GainWithoutTrimScalesEachHalfRoundingDown) {
  const std::int16_t xs[] = {32767, -32768, 100, -100, 1, -1, 0, 12345};
  // The smallest gains bring out the rounding: at gain 1 a sample of 100 becomes 0 but -100
  // becomes -1, while at gain 0 both become 0.
  for (const std::uint16_t gain : {0x7FFF, 0x4000, 0x0001, 0x0000}) {
    setup_trim(0, 0, gain);
    Pairs in;
    for (const auto x : xs) in.push_back(pair_make(x, static_cast<std::int16_t>(-x / 2)));
    const Pairs out = trim(in);
    ASSERT_EQ(in.size(), out.size());
    for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(ref_pair(in[i], gain), out[i]) << gain << " " << xs[i];
  }
  // Fixed values at the extremes, so that an error shared by the slot and the reference would
  // still show.
  setup_trim(0, 0, 0x7FFF);
  EXPECT_EQ(pair_make(32766, -32767), trim({pair_make(32767, -32768)})[0]);
}

TEST_F(Postproc, RemoveMergesTwoPairsEveryPeriodAcrossBlocks) {
  // With period 4, six input pairs become five: four pass and the next two merge. The first block
  // of 12 is two whole groups, so it leaves no merge open.
  setup_trim(2, 4, 0x7000);
  const Pairs in = ramp(24, -12000);
  // 12 pairs: 1-4 pass, 5+6 merge, 7-10 pass, 11+12 merge.
  const Pairs a = trim(Pairs(in.begin(), in.begin() + 12));
  Pairs want;
  for (int i : {0, 1, 2, 3}) want.push_back(ref_pair(in[i], 0x7000));
  want.push_back(ref_avg(in[4], in[5], 0x7000));
  for (int i : {6, 7, 8, 9}) want.push_back(ref_pair(in[i], 0x7000));
  want.push_back(ref_avg(in[10], in[11], 0x7000));
  EXPECT_EQ(want, a);
  // A block ending on the first pair of a merge: the next block's first
  // output is that pair averaged with its first pair.
  const Pairs b = trim(Pairs(in.begin() + 12, in.begin() + 17));  // 4 pass, the 5th held
  EXPECT_EQ(4u, b.size());
  EXPECT_EQ(1u, audio_postproc_cfg.merge_pending);
  // Seven pairs, in[17] to in[23]: the first completes the held merge, four pass, and the last two
  // merge inside the block. That makes six outputs and leaves nothing pending.
  const Pairs c = trim(Pairs(in.begin() + 17, in.end()));
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(ref_avg(in[16], in[17], 0x7000), c[0]);
  EXPECT_EQ(0u, audio_postproc_cfg.merge_pending);
  EXPECT_EQ(6u, c.size());  // 7 in: the merge's second, 4 pass, then a new merge's first held
}

TEST_F(Postproc, InsertAddsAnAveragedPairEveryPeriodUsingTheLastBlocksPair) {
  setup_trim(1, 3, 0x7FFF);
  const Pairs in = ramp(10, 500);
  // Countdown 0: the first pair is a trim point against the held pair (0).
  const Pairs a = trim(Pairs(in.begin(), in.begin() + 5));
  // Averages are taken over the input pairs before the gain. Against the held 0, in[0] has the
  // left half 507, whose mean 253.5 is floored to 253 and scaled to 252. The pair itself follows
  // its average, so four inputs give five outputs.
  Pairs want = {ref_avg(0, in[0], 0x7FFF), ref_pair(in[0], 0x7FFF)};
  for (int i : {1, 2, 3}) want.push_back(ref_pair(in[i], 0x7FFF));
  want.push_back(ref_avg(in[3], in[4], 0x7FFF));
  want.push_back(ref_pair(in[4], 0x7FFF));
  EXPECT_EQ(want, a);
  // The next block carries the countdown: 3 plain, then the insert.
  const Pairs b = trim(Pairs(in.begin() + 5, in.end()));
  want = {};
  for (int i : {5, 6, 7}) want.push_back(ref_pair(in[i], 0x7FFF));
  want.push_back(ref_avg(in[7], in[8], 0x7FFF));
  want.push_back(ref_pair(in[8], 0x7FFF));
  want.push_back(ref_pair(in[9], 0x7FFF));
  EXPECT_EQ(want, b);
  EXPECT_EQ(3u, audio_postproc_cfg.active_period);
}

// Slot 1 mixes with both members of the selected crossfade pair; an index
// past the table takes the last pair; no second stream copies the block.
TEST_F(Postproc, Mix2UsesBothCrossfadeWeightsClampsTheIndexAndCopiesWithoutASecondStream) {
  auto& p = audio_postproc_cfg;
  const Pairs a0 = ramp(6, -3000), b0 = ramp(6, 20000);
  struct Row {
    std::uint32_t index;
    int pair;
  };
  for (const Row r : {Row{0, 0}, Row{3, 3}, Row{7, 7}, Row{8, 7}, Row{1000, 7}}) {
    SCOPED_TRACE(r.index);
    p.param[1] = r.index;
    // The weights are loaded by the set-up, so it has to run again after each change of the index.
    audio_postproc_mix2_setup();
    // The second member of a table pair weights the output block and the first member the second
    // stream.
    const double w1 = postproc::kCrossfade[r.pair][1], w2 = postproc::kCrossfade[r.pair][0];
    EXPECT_EQ(w1, p.weight[0]);
    EXPECT_EQ(w2, p.weight[1]);
    // The mix writes over the output block, so the sources are kept in a0 and b0 for the
    // reference.
    Pairs a = a0, b = b0;
    p.output_block = a.data();
    p.second_stream = b.data();
    p.input_pairs = 6;
    audio_postproc_mix2();
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(ref_mix(pair_left(a0[i]), w1, pair_left(b0[i]), w2), pair_left(a[i])) << i;
      EXPECT_EQ(ref_mix(pair_right(a0[i]), w1, pair_right(b0[i]), w2), pair_right(a[i])) << i;
    }
  }
  Pairs a = a0, out(6, kGuard);
  // Without a second stream the block must stay bit for bit the same, without even the rounding
  // that a gain would add.
  p.second_stream = nullptr;
  p.output_block = a.data();
  audio_postproc_mix2();
  EXPECT_EQ(a0, a);
}

TEST_F(Postproc, BeepMixAtTheVolumeEnds) {
  auto& p = audio_postproc_cfg;
  audio_postproc_mix_setup();
  EXPECT_EQ(&p.beep_block, p.in2_port[15]);
  struct Row {
    std::uint32_t volume;
    std::int16_t main, beep, want;
  };
  // Volume 0 leaves only the main path, where 100 at 0x7FFF rounds down to 99 and -100 stays -100.
  // Volumes 9 and 200 act as 8, and sums beyond 16 bits saturate.
  const Row rows[] = {
      {0, 100, 30000, 99},        {0, -100, 30000, -100},  {8, 32767, 32767, 32767}, {8, -32768, -32768, -32768},
      {4, 1000, 2000, 1999},      {9, 32767, 32767, 32767}, {200, -32768, -1000, -32768},
      {1, 0, 8192, 1024},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.volume) + " " + std::to_string(r.main) + " " + std::to_string(r.beep));
    // Set after the one set-up call, so the mix has to read the volume on each run.
    p.param[15] = r.volume;
    // The beep's right half is 0, so the right output must be the scaled main sample alone.
    Pairs main = {pair_make(r.main, r.main)}, beep = {pair_make(r.beep, 0)};
    p.output_block = main.data();
    p.beep_block = beep.data();
    p.input_pairs = 1;
    audio_postproc_mix();
    EXPECT_EQ(r.want, pair_left(main[0]));
    EXPECT_EQ(ref_mix(r.main, 0x7FFF, r.beep, postproc::kBeepVolume[std::min<std::uint32_t>(r.volume, 8)]),
              pair_left(main[0]));
    EXPECT_EQ(ref_mix(r.main, 0x7FFF, 0, 0), pair_right(main[0]));
  }
}

// The beep fill: a source of `frames` frames at volume 8 (0x7FFF).
struct BeepRig {
  std::vector<std::int16_t> src;
  Pairs block;
  beep_play_state_t s{};
  // Samples are 100, 200, 300 and so on, never 0 in these tests, so the zeros after the end of a
  // beep stand out. source_samples counts samples, not frames. The state points into this object's
  // own src, so a copied rig would still read the first one's samples.
  BeepRig(std::uint32_t frames, std::uint8_t channels, std::uint8_t mode, std::uint8_t factor, std::uint32_t n) {
    src.resize(frames * channels);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::int16_t>(100 * (i + 1));
    s.set = 1;
    s.entry = 5;
    s.source[1][5] = src.data();
    s.channels[1][5] = channels;
    s.source_samples = static_cast<std::uint32_t>(src.size());
    s.rate_mode = mode;
    s.factor = factor;
    s.block_frames = n;
    audio_postproc_cfg.param[15] = 8;
  }
  Pairs fill() {
    // Position and done stay in the state between calls, so a second fill goes on where the first
    // stopped. Only the block is new.
    block.assign(s.block_frames + 4, kGuard);
    s.block = block.data();
    audio_postproc_gain(&s);
    for (std::size_t i = s.block_frames; i < block.size(); ++i) EXPECT_EQ(kGuard, block[i]) << "frame " << i;
    return Pairs(block.begin(), block.begin() + s.block_frames);
  }
  std::uint32_t mono(std::size_t frame) const {
    const auto v = ref_scale(src[frame], 0x7FFF);
    return pair_make(v, v);
  }
};

TEST_F(Postproc, BeepRepeatWritesEachFrameFactorTimesCutAtTheBlockEndThenZeros) {
  BeepRig rig(10, 1, 0, 3, 8);
  Pairs a = rig.fill();  // frames 0,0,0,1,1,1,2,2: the third repetition cut
  Pairs want = {rig.mono(0), rig.mono(0), rig.mono(0), rig.mono(1), rig.mono(1), rig.mono(1), rig.mono(2), rig.mono(2)};
  EXPECT_EQ(want, a);
  EXPECT_EQ(8, rig.s.frames_produced);
  // Frame 2 counts as read although only two of its three repetitions fitted; the next fill starts
  // at frame 3.
  EXPECT_EQ(3u, rig.s.position);
  EXPECT_EQ(0, rig.s.done);
  rig.s.block_frames = 32;
  a = rig.fill();  // 7 frames left: 21 written, then zeros
  // The count is that of the last fill, not a running total: 21, not 29.
  EXPECT_EQ(21, rig.s.frames_produced);
  EXPECT_EQ(rig.mono(3), a[0]);
  EXPECT_EQ(rig.mono(9), a[20]);
  for (std::size_t i = 21; i < 32; ++i) EXPECT_EQ(0u, a[i]) << i;
  EXPECT_EQ(1, rig.s.done);
  EXPECT_EQ(10u, rig.s.position);
}

TEST_F(Postproc, BeepStereoSourcePutsItsFirstSampleHigh) {
  BeepRig rig(4, 2, 0, 1, 4);
  const Pairs a = rig.fill();
  for (std::size_t f = 0; f < 4; ++f)
    EXPECT_EQ(pair_make(ref_scale(rig.src[2 * f + 1], 0x7FFF), ref_scale(rig.src[2 * f], 0x7FFF)), a[f]) << f;
  // Four frames fill the block of four exactly, and done is set at once, without a further empty
  // fill.
  EXPECT_EQ(1, rig.s.done);
}

// Decimation reads one frame of every f for each factor, including 3, and
// never past the source; a tail shorter than f ends the beep.
TEST_F(Postproc, BeepDecimateByEveryFactorStaysInsideTheSource) {
  struct Row {
    std::uint8_t factor;
    std::uint32_t step, produced;
  };
  // Of 10 frames, factor 3 takes frames 0, 3 and 6 and drops the last one; factor 4 takes 0 and 4
  // and drops two. Factors 0 and 5 read every frame, as 1 does.
  for (const Row r : {Row{2, 2, 5}, Row{3, 3, 3}, Row{4, 4, 2}, Row{1, 1, 8}, Row{5, 1, 8}, Row{0, 1, 8}}) {
    SCOPED_TRACE(static_cast<int>(r.factor));
    BeepRig rig(10, 1, 1, r.factor, 8);
    const Pairs a = rig.fill();
    EXPECT_EQ(r.produced, rig.s.frames_produced);
    for (std::uint32_t k = 0; k < r.produced; ++k) EXPECT_EQ(rig.mono(k * r.step), a[k]) << k;
    for (std::uint32_t k = r.produced; k < 8; ++k) EXPECT_EQ(0u, a[k]) << k;
    if (r.step == 1) {
      EXPECT_EQ(8u, rig.s.position);
      EXPECT_EQ(0, rig.s.done);
    } else {
      // The dropped tail counts as read, so the position reaches the end of the source.
      EXPECT_EQ(10u, rig.s.position);
      EXPECT_EQ(1, rig.s.done);
    }
  }
}

}  // namespace
