/*
 * Checks how scalefactors are chosen and how the element rate loop spends its bits, mostly by
 * recomputing the stored results through the encoder's own helpers. The first tests build bands of
 * chosen energy and threshold, run the root sums and then the choice, and read each gain back as
 * global gain minus scalefactor. The later ones pass noise through the psychoacoustic rig, code
 * one element against a bit budget, then requantise and recount what was stored. Both fixtures
 * give the encoder pointers into their own arrays, so results are read straight from the fixture
 * after a call.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "aacenc_fx.h"
#include "aacenc_qc.h"
#include "aacenc_quant.h"
#include "aacenc_scf.h"
#include "codec_log_util.h"
#include "psy_rig.h"

namespace {

// One long-block channel of hand-made bands of 8 lines each.
struct Chan {
  // A copied Chan still points at the source's arrays through out and coded. The per-band arrays
  // hold 60 entries, so bands must not exceed 60.
  explicit Chan(int bands) : n(bands) {
    out.band_count = bands;
    out.bands_per_group = bands;
    out.max_sfb = bands;
    // The loop runs to bands inclusive because the last band needs an end offset: 10 bands give 0,
    // 8, up to 80.
    for (int b = 0; b <= bands; ++b) out.band_offsets[b] = 8 * b;
    out.energy = energy.data();
    out.thr = thr.data();
    out.spectrum = spectrum.data();
    out.spread = energy.data();
    coded.quantized = q.data();
    coded.max_value = maxv.data();
    coded.scalefactors = sf.data();
  }
  // Band b: lines of amplitude amp (alternating sign), threshold at
  // energy times ratio.
  void band(int b, std::int32_t amp, double ratio) {
    double e = 0;
    for (int i = 8 * b; i < 8 * b + 8; ++i) {
      // Magnitudes climb from 0.60 to 0.95 of amp within a band, so the squares of its eight lines
      // sum to about 4.91 times amp squared.
      const std::int32_t v = static_cast<std::int32_t>(amp * (0.6 + 0.05 * (i % 8)));
      spectrum[i] = (i & 1) != 0 ? -v : v;
      e += std::pow(v / 2147483648.0, 2);
    }
    // Energy is a fraction of full scale, 2^31. Amplitude 1 << 20 gives about 2513, while 1 << 30
    // sums to about 1.23 and needs the cap to stay within 32 bits.
    energy[b] = static_cast<std::int32_t>(std::min(e, 0.999) * 2147483648.0);
    thr[b] = static_cast<std::int32_t>(energy[b] * ratio);
  }
  // The root sums have to be computed first because the choice takes them as input. The choice
  // also zeroes the lines of masked bands, so a test that needs the original spectrum must copy it
  // beforehand.
  void choose(std::int32_t effort) {
    aacenc_band_root_sums(root, lines, &out, 1);
    aacenc_choose_scalefactors(&out, &coded, root, lines, 1, effort);
  }
  // Scalefactors count down from the global gain: a global gain of 40 with scalefactor 15 means
  // the band is quantised at 25.
  std::int32_t gain(int b) const { return coded.global_gain - sf[b]; }
  std::int32_t distortion_at(int b, std::int32_t g) const {
    std::array<std::int32_t, 8> m{};
    for (int i = 0; i < 8; ++i) m[i] = std::abs(spectrum[8 * b + i]);
    return aacenc_band_distortion(m.data(), 8, g);
  }
  int n;
  aacenc_psy_channel_result_t out{};
  aacenc_coded_channel_t coded{};
  std::array<std::int32_t, 60> energy{}, thr{};
  std::array<std::int32_t, 1024> spectrum{};
  std::array<std::int16_t, 1024> q{};
  std::array<std::uint16_t, 60> maxv{};
  std::array<std::int16_t, 60> sf{};
  std::int32_t root[2][60] = {}, lines[2][60] = {};
};

TEST(AacScalefactors, SilentChannelHasNoGainsAndNoLines) {
  for (const std::int32_t effort : {0, 1, 2}) {
    Chan c(10);
    for (int b = 0; b < 10; ++b) c.band(b, 1 << 20, 1.0);  // threshold reaches the energy
    // Stale values are planted so that the zeros checked below must have been written by the call.
    c.sf.fill(7);
    c.coded.global_gain = 99;
    c.choose(effort);
    EXPECT_EQ(0, c.coded.global_gain) << effort;
    for (int b = 0; b < 10; ++b) EXPECT_EQ(0, c.sf[b]) << b;
    for (int i = 0; i < 80; ++i) ASSERT_EQ(0, c.spectrum[i]) << i;
  }
}

TEST(AacScalefactors, MaskedBandRepeatsThePreviousDifferenceAndLosesItsLines) {
  Chan c(5);
  c.band(0, 1 << 24, 0.001);
  c.band(1, 1 << 28, 0.001);
  c.band(2, 1 << 26, 1.0);  // masked
  c.band(3, 1 << 22, 0.001);
  c.band(4, 1 << 26, 2.0);  // masked, last
  c.choose(1);
  EXPECT_EQ(c.sf[1], c.sf[2]);
  EXPECT_EQ(c.sf[3], c.sf[4]);
  for (int i = 16; i < 24; ++i) EXPECT_EQ(0, c.spectrum[i]);
  for (int i = 32; i < 40; ++i) EXPECT_EQ(0, c.spectrum[i]);
  // Band 1 is audible, so its lines must survive; this catches clearing that reaches beyond the
  // masked bands.
  EXPECT_NE(0, c.spectrum[8]);
  // The loudest band has the largest gain: the global gain, difference 0.
  EXPECT_EQ(0, c.sf[1]);
  // Bands 0 and 3 share one threshold ratio, so the quieter band 3 gets the lower gain and hence
  // the larger scalefactor.
  EXPECT_GT(c.sf[3], c.sf[0]);
}

// Quiet bands with low thresholds next to loud ones with high thresholds:
// their gains lie more than 60 apart; the loud ones are pulled down so no
// difference exceeds 60.
TEST(AacScalefactors, GainsMoreThanSixtyAboveTheSmallestAreClamped) {
  for (const std::int32_t effort : {0, 1, 2}) {
    Chan c(4);
    // At this amplitude the energy truncates to 9 and a tenth of it to a threshold of 0, while the
    // loud bands have capped energy and a threshold at 0.9 of it.
    c.band(0, 1 << 16, 0.1);
    c.band(1, 1 << 30, 0.9);
    c.band(2, 1 << 30, 0.9);
    c.band(3, 1 << 16, 0.1);
    c.choose(effort);
    // The quiet bands keep the smallest gain and the global gain settles exactly 60 above it,
    // which leaves the loud bands at difference 0.
    EXPECT_EQ(60, c.sf[0]) << effort;
    EXPECT_EQ(0, c.sf[1]) << effort;
    EXPECT_EQ(60, c.sf[3]) << effort;
    for (int b = 0; b < 4; ++b) {
      EXPECT_GE(c.sf[b], 0);
      EXPECT_LE(c.sf[b], 60);
    }
  }
}

// Effort 0 keeps the first estimate: from the threshold and the root sum,
// never below the gain at which the largest line still quantises.
TEST(AacScalefactors, EffortZeroTakesTheEstimateAndHigherEffortsOnlyImproveIt) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 20; ++trial) {
    Chan c0(12), c1(12), c2(12);
    for (int b = 0; b < 12; ++b) {
      const std::int32_t amp = static_cast<std::int32_t>(1u << (17 + rng() % 13));
      // The ratio spans 10^-0.5 down to 10^-3.4, so the threshold stays below the energy and no
      // band drops out as masked.
      const double ratio = std::pow(10.0, -0.5 - (rng() % 30) / 10.0);
      for (Chan* c : {&c0, &c1, &c2}) c->band(b, amp, ratio);
    }
    // Keeps the input as it was before the choice. Only the arrays of this copy may be used, since
    // its struct pointers still lead into c0.
    const Chan ref = c0;
    c0.choose(0);
    c1.choose(1);
    c2.choose(2);
    std::int64_t sum1 = 0, sum2 = 0;
    for (int b = 0; b < 12; ++b) {
      std::int32_t m = 0;
      for (int i = 8 * b; i < 8 * b + 8; ++i) m = std::max(m, std::abs(ref.spectrum[i]));
      // This must follow c0.choose(0), which fills the root sums used here.
      const std::int32_t est = std::max((8 * (fx_log2_quarter(ref.thr[b]) - fx_log2_quarter(c0.root[0][b]) - 21)) / 12,
                                        fx_log2_quarter(m) - 68);
      ASSERT_GT(ref.energy[b], ref.thr[b]);
      if (c0.coded.global_gain - est <= 60) {
        EXPECT_EQ(est, c0.gain(b)) << trial << " " << b;
      }
      // The refinement keeps the trial with the least distortion.
      EXPECT_LE(c1.distortion_at(b, c1.gain(b)), c1.distortion_at(b, est) + 0) << trial << " " << b;
      EXPECT_LE(c2.gain(b), c1.gain(b)) << "smoothing only lowers gains";
      sum1 += c1.distortion_at(b, c1.gain(b));
      sum2 += c2.distortion_at(b, c2.gain(b));
    }
    // Effort 2 is held to the distortion summed over the bands, not to each band on its own.
    EXPECT_LE(sum2, sum1) << trial;
  }
}

// The element's rate loop on the psychoacoustic output of real input.
struct Element {
  explicit Element(int channels) : rig(channels) {
    qc.quant_effort = 1;
    qc.max_bit_factor = 395;
    budget.element_rate = 64000 * channels;
    budget.mean_bits = 1365 * channels;
    budget.bits_cap = 6144 * channels;
    // The reservoir holds what the cap leaves above the mean, 6144 - 1365 = 4779 bits a channel,
    // and starts full.
    budget.reservoir_size = budget.bits_cap - 1365 * channels;
    budget.reservoir_fill = budget.reservoir_size;
    // The budget has to be complete before this call, which receives it to set up the threshold
    // control.
    aacenc_thr_ctrl_init(&qc.thr, 6528, &budget, 1, &pe);
    for (int c = 0; c < 2; ++c) {
      coded[c].quantized = q[c].data();
      coded[c].max_value = maxv[c].data();
      coded[c].scalefactors = sf[c].data();
    }
  }
  // Codes whatever the rig's last run left in out and el, so rig.run must come first.
  int code(std::int32_t anc = 0) {
    return aacenc_code_element(&qc, rig.n, &budget, &qc.thr.element[0], rig.out, &rig.el, coded, &ce, anc);
  }
  PsyRig rig;
  aacenc_rate_ctrl_t qc{};
  aacenc_element_budget_t budget{};
  aacenc_element_pe_t pe{};
  aacenc_coded_channel_t coded[2]{};
  aacenc_coded_element_t ce{};
  std::array<std::int16_t, 1024> q[2]{};
  std::array<std::uint16_t, 60> maxv[2]{};
  std::array<std::int16_t, 60> sf[2]{};
};

// Channel c's spectrum quantised again at `gain` with its scalefactors;
// returns the largest line.
std::int32_t requantize(const Element& e, int c, std::int32_t gain, std::array<std::int16_t, 1024>* lines) {
  // The band maxima go to a local array, so the element's stored ones stay available for
  // comparison.
  const aacenc_psy_channel_result_t& o = e.rig.out[c];
  std::array<std::uint16_t, 60> mv{};
  return aacenc_quantize_spectrum(o.band_count, o.max_sfb, o.bands_per_group, o.band_offsets, o.spectrum, gain,
                                  e.sf[c].data(), lines->data(), mv.data());
}

// Values are uniform in [-amp, amp], so amp may be at most 32767. The generator is passed by
// reference so that successive frames differ.
std::vector<std::int16_t> noise(std::mt19937& rng, int amp) {
  std::vector<std::int16_t> p(2048);
  for (auto& v : p) v = static_cast<std::int16_t>(static_cast<int>(rng() % (2u * amp + 1)) - amp);
  return p;
}

TEST(AacCodeElement, RateLoopFitsEachChannelAndCountsItsBits) {
  struct Case {
    int channels;
    std::int32_t fill;
    std::int32_t anc;
    std::int32_t effort;
  };
  // A fill of -1 keeps the constructor's full reservoir; the other values replace it.
  for (const Case k : {Case{2, -1, 0, 1}, Case{2, 0, 0, 1}, Case{1, 0, 14, 2}, Case{2, 2000, 15, 0}}) {
    Element e(k.channels);
    e.qc.quant_effort = k.effort;
    std::mt19937 rng(9);
    for (int i = 0; i < 3; ++i) e.rig.run(noise(rng, 12000));
    if (k.fill >= 0) e.budget.reservoir_fill = k.fill;
    ASSERT_EQ(0, e.code(k.anc));
    const std::int32_t side = aacenc_side_info_bits(e.rig.out, &e.rig.el, k.channels);
    EXPECT_EQ(side, e.ce.static_bits);
    // 14 bytes cost 7 + 8 * 14 = 119 bits; at 15 bytes the overhead grows by 8, giving 15 + 8 * 15
    // = 135.
    EXPECT_EQ(k.anc == 0 ? 0 : (k.anc == 14 ? 119 : 135), e.ce.anc_bits);
    std::int32_t dyn = 0;
    for (int c = 0; c < k.channels; ++c) {
      const aacenc_psy_channel_result_t& o = e.rig.out[c];
      std::array<std::int16_t, 1024> again{};
      const std::int32_t m = requantize(e, c, e.coded[c].global_gain, &again);
      // AAC's largest quantised magnitude is 8191.
      EXPECT_LT(m, 8192);
      EXPECT_GT(m, 0) << "noise keeps coded lines";
      EXPECT_EQ(again, e.q[c]) << "the stored lines are those at the final global gain";
      aacenc_section_data_t sd{};
      const std::int32_t bits =
          aacenc_channel_code_bits(e.q[c].data(), e.maxv[c].data(), e.sf[c].data(), o.window_sequence, o.band_count,
                                   o.max_sfb, o.bands_per_group, o.band_offsets, &sd);
      dyn += bits;
      const std::int32_t max_dyn = static_cast<std::int32_t>(
          (e.budget.mean_bits + e.budget.reservoir_fill - side - e.ce.anc_bits - 7));
      EXPECT_LT(bits, max_dyn);
      EXPECT_EQ(o.scale, e.coded[c].spectrum_scale);
      EXPECT_EQ(o.window_sequence, e.coded[c].section.block_type);
    }
    EXPECT_EQ(dyn, e.ce.dynamic_bits);
    // Fill bits are the surplus the reservoir cannot take. With a full stereo reservoir, side and
    // dynamic bits of 2500 against the mean of 2730 leave 230 to pad; with an empty one the result
    // is 0.
    EXPECT_EQ(std::max(0, e.budget.mean_bits + e.budget.reservoir_fill - side - dyn - e.ce.anc_bits -
                              e.budget.reservoir_size),
              e.ce.fill_bits);
    EXPECT_EQ(dyn, e.qc.thr.element[0].last_used_bits);
  }
}

// The global_gain field the writer puts in 8 bits for a channel.
std::int32_t written_gain(const aacenc_coded_channel_t& q) {
  // The spectrum scale shifts the field by 4 a step: at scale 30 the offset is 4 * 46 + 100 = 284,
  // so the field reaches 255 at a band gain of -29.
  return q.global_gain - q.scalefactors[q.section.first_scf_band] + 4 * (q.spectrum_scale + 16) + 100;
}

// A failed ASSERT here leaves only this helper; the calling test carries on.
void expect_silent(const Element& e, int channels, const char* what) {
  for (int c = 0; c < channels; ++c) {
    for (const std::int16_t v : e.q[c]) ASSERT_EQ(0, v) << what << " channel " << c;
    for (const std::uint16_t v : e.maxv[c]) ASSERT_EQ(0, v) << what << " channel " << c;
    EXPECT_GE(written_gain(e.coded[c]), 0) << what;
    EXPECT_LE(written_gain(e.coded[c]), 255) << what;
  }
}

// A reservoir outside [0, size] is a broken budget: the element is coded
// silent (not left holding the last frame's lines) and the fault is logged.
TEST(AacCodeElement, ReservoirOutOfRangeCodesTheElementSilent) {
  for (const int delta : {-1, 1}) {
    Element e(2);
    std::mt19937 rng(4);
    for (int i = 0; i < 2; ++i) e.rig.run(noise(rng, 8000));
    ASSERT_EQ(0, e.code()) << "a good frame first, so stale lines are there";
    e.rig.run(noise(rng, 8000));
    // Both cases miss the valid range by one, just below 0 and just above the size.
    e.budget.reservoir_fill = delta < 0 ? -1 : e.budget.reservoir_size + 1;
    // Cleared after the good frame so that the single line expected below belongs to the failing
    // call.
    codec_test::log_lines().clear();
    EXPECT_EQ(-1, e.code());
    expect_silent(e, 2, delta < 0 ? "below 0" : "above size");
    EXPECT_EQ(1u, codec_test::log_lines().size());
    std::int32_t bits = 0;
    for (int c = 0; c < 2; ++c) bits += e.coded[c].section.side_info_bits;
    EXPECT_EQ(bits, e.ce.dynamic_bits) << "only the section bits of empty channels";
    EXPECT_EQ(0, e.ce.fill_bits);
  }
}

// More ancillary bytes than the element has bits: the rate loop cannot fit,
// and stops where the written global_gain would pass 255 with the channel all
// zero, instead of looping on or writing a gain that does not fit 8 bits.
TEST(AacCodeElement, AncillaryBytesBeyondTheBudgetEndWithSilentChannels) {
  struct Case {
    int channels;
    int amp;
    std::int32_t anc;
    int scale;  // spectrum scale: how near 255 the written gain starts
    int at_limit;  // channels whose lines outlast written gain 255
  };
  // Even the smallest request exceeds its budget once the reservoir is emptied: 400 bytes are 3200
  // bits against a stereo mean of 2730.
  for (const Case k : {Case{2, 12000, 400, -1, 0}, Case{1, 32000, 700, -1, 0}, Case{2, 32767, 1000, 26, 1},
                       Case{1, 20000, 700, 30, 1}}) {
    Element e(k.channels);
    std::mt19937 rng(7);
    for (int i = 0; i < 2; ++i) e.rig.run(noise(rng, k.amp));
    e.budget.reservoir_fill = 0;
    if (k.scale >= 0)
      for (int c = 0; c < k.channels; ++c) e.rig.out[c].scale = k.scale;
    // Running out of bits this way still returns 0, unlike the broken reservoir, which returns -1.
    ASSERT_EQ(0, e.code(k.anc));
    expect_silent(e, k.channels, "ancillary");
    int at_limit = 0;
    for (int c = 0; c < k.channels; ++c) {
      const std::int32_t w = written_gain(e.coded[c]);
      if (w == 255) {
        ++at_limit;
        continue;
      }
      // Below the limit, the loop must have stopped at the first gain that silences the channel,
      // so one step lower still leaves a nonzero line.
      std::array<std::int16_t, 1024> lines{};
      EXPECT_GT(requantize(e, c, e.coded[c].global_gain - 1, &lines), 0)
          << "channel " << c << " stopped at written gain " << w << " before its lines were gone";
    }
    EXPECT_EQ(k.at_limit, at_limit) << "channels stopped at the last gain the field carries";
  }
}

}  // namespace
