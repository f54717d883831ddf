/*
 * Checks how a channel's bands are split into Huffman sections and what each part of that plan
 * costs in bits. Channel holds the quantized lines, scalefactors, band maxima and offsets that the
 * planner reads; count() runs the planner and leaves its result in sd, while books() prices one
 * band under each codebook, so a test can work out the expected plan independently. The fixture
 * runs aacenc_sect_bits_init() before each test. The scalefactor test bypasses Channel and fills
 * in the section list by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "aacenc_huff.h"
#include "aacenc_qc_budget.h"
#include "aacenc_sections.h"

namespace {

constexpr std::int32_t kLong = 0;
constexpr std::int32_t kShort = kAacencBlockShort;

class AacSections : public ::testing::Test {
 protected:
  void SetUp() override { aacenc_sect_bits_init(); }
};

TEST_F(AacSections, SideBitsGrowByALengthFieldAtTheEscapeLength) {
  struct Case {
    std::int32_t block, n, bits;
  };
  // A section costs a 4-bit codebook number plus length fields of 5 bits (long) or 3 bits (short).
  // An all-ones field means another follows, so 31 long bands take 4 + 5 + 5 = 14 bits, and 14
  // short bands take 4 + 3 + 3 + 3 = 13, the last field being 0.
  constexpr Case cases[] = {{kLong, 1, 9},   {kLong, 30, 9},   {kLong, 31, 14},  {kLong, 49, 14},
                            {kShort, 1, 7},  {kShort, 6, 7},   {kShort, 7, 10},  {kShort, 14, 13}};
  for (const auto& c : cases) EXPECT_EQ(c.bits, aacenc_section_side_bits(c.block, c.n)) << c.block << " " << c.n;
}

// A channel of equal-width bands; the lines of band b are set by the caller.
struct Channel {
  std::vector<std::int16_t> q, sf;
  std::vector<std::uint16_t> max_value;
  std::vector<std::int32_t> offsets;
  std::unique_ptr<aacenc_section_data_t> sd = std::make_unique<aacenc_section_data_t>();
  // Lines and maxima both start at zero, so a new channel is consistent without refresh(). Equal
  // scalefactors make every difference 0.
  Channel(int bands, int width) : q(static_cast<std::size_t>(bands * width)), sf(bands, 100), max_value(bands) {
    for (int b = 0; b <= bands; ++b) offsets.push_back(b * width);
  }
  // The lines must fit in the band, since a longer vector would run into the next one. Writing q
  // directly requires a refresh() afterwards, because the maxima are passed separately from the
  // lines.
  void set(int band, std::vector<std::int16_t> lines) {
    std::copy(lines.begin(), lines.end(), q.begin() + offsets[band]);
    refresh();
  }
  void refresh() {
    for (std::size_t b = 0; b < max_value.size(); ++b) {
      max_value[b] = 0;
      for (int i = offsets[b]; i < offsets[b + 1]; ++i)
        max_value[b] = std::max<std::uint16_t>(max_value[b], static_cast<std::uint16_t>(std::abs(q[i])));
    }
  }
  std::int32_t count(std::int32_t block, int bands, int max_sfb, int sfb_per_group) {
    return aacenc_channel_code_bits(q.data(), max_value.data(), sf.data(), block, bands, max_sfb, sfb_per_group,
                                    offsets.data(), sd.get());
  }
  std::vector<std::int32_t> books(int band) {
    std::vector<std::int32_t> v(kAacencBooks);
    aacenc_band_book_bits(&q[offsets[band]], offsets[band + 1] - offsets[band], max_value[band], v.data());
    return v;
  }
};

TEST_F(AacSections, SilentChannels) {
  // With max_sfb 0 not even a section header is spent, whereas 20 silent bands below still need
  // one section of book 0.
  Channel none(49, 4);
  EXPECT_EQ(0, none.count(kLong, 49, 0, 49));
  EXPECT_EQ(0, none.sd->section_count);

  Channel zeros(20, 4);
  EXPECT_EQ(9, zeros.count(kLong, 20, 20, 20));
  ASSERT_EQ(1, zeros.sd->section_count);
  EXPECT_EQ(0, zeros.sd->sections[0].codebook);
  EXPECT_EQ(20, zeros.sd->sections[0].band_count);
  EXPECT_EQ(0, zeros.sd->scalefactor_bits);
  EXPECT_EQ(0, zeros.sd->first_scf_band);

  Channel groups(3 * 14, 4);  // three window groups of 14 bands, 5 coded in each
  // Sections stop at group borders, so the silent groups stay three sections of 7 bits, starting
  // at bands 0, 14 and 28; the 9 uncoded bands between them belong to no section.
  EXPECT_EQ(3 * 7, groups.count(kShort, 42, 5, 14));
  ASSERT_EQ(3, groups.sd->section_count);
  for (int g = 0; g < 3; ++g) {
    EXPECT_EQ(0, groups.sd->sections[g].codebook);
    EXPECT_EQ(14 * g, groups.sd->sections[g].first_band);
    EXPECT_EQ(5, groups.sd->sections[g].band_count);
  }
}

TEST_F(AacSections, BookLimitsByLargestValue) {
  struct Case {
    std::vector<std::int16_t> lines;
    int lowest_valid;
  };
  // The largest magnitude decides: 2 rules out books 1 and 2, 12 still fits book 9, and 15 leaves
  // only the escape book 11.
  const Case cases[] = {{{0, 1, -1, 0}, 1}, {{2, 0, 0, -1}, 3}, {{0, -4, 0, 0}, 5}, {{7, 0, 0, 0}, 7},
                        {{0, 12, 0, 0}, 9}, {{15, 0, 0, 1}, 11}, {{-16, 0, 0, 0}, 11}, {{0, 0, 8191, 0}, 11}};
  for (const auto& c : cases) {
    Channel ch(1, 4);
    ch.set(0, c.lines);
    const auto v = ch.books(0);
    EXPECT_EQ(kAacencInvalidBits, v[0]);
    for (int b = 1; b < kAacencBooks; ++b)
      EXPECT_EQ(b < c.lowest_valid, v[b] == kAacencInvalidBits) << c.lines[0] << " book " << b;
  }
  // Escapes: 16 costs 5 bits beyond its sign, 8191 costs 21.
  Channel e(1, 2);
  e.set(0, {16, 0});
  const std::int32_t base = e.books(0)[11];
  e.set(0, {8191, 0});
  // Both values use the same codeword and sign, so only the escape lengths differ: 21 - 5 = 16.
  EXPECT_EQ(base + 16, e.books(0)[11]);
}

// Two bands: the plan is the cheaper of two sections (each its best book)
// and one section (the best book of both), split on a tie.
TEST_F(AacSections, TwoBandsMergeOnlyWhenThatSavesABit) {
  std::uint32_t seed = 7;
  const auto rnd = [&seed](int m) {
    // The fixed seed makes the trials repeatable. The remainder lies in 0..2m, so the result lies
    // in -m..m, and m = 0 gives a silent band.
    seed = seed * 1664525u + 1013904223u;
    return static_cast<std::int32_t>((seed >> 8) % static_cast<std::uint32_t>(2 * m + 1)) - m;
  };
  int merged_seen = 0, split_seen = 0;
  for (int trial = 0; trial < 400; ++trial) {
    Channel ch(2, 8);
    const int m0 = 1 + trial % 5, m1 = trial % 13;
    std::vector<std::int16_t> a(8), b(8);
    for (auto& v : a) v = static_cast<std::int16_t>(rnd(m0));
    for (auto& v : b) v = static_cast<std::int16_t>(rnd(m1));
    ch.set(0, a);
    ch.set(1, b);
    const auto va = ch.books(0), vb = ch.books(1);
    // The 18 is two long section headers of 9 bits each; a merged section pays for one.
    const std::int32_t split = *std::min_element(va.begin(), va.end()) + *std::min_element(vb.begin(), vb.end()) + 18;
    std::int32_t merged = kAacencInvalidBits;
    for (int k = 0; k < kAacencBooks; ++k) merged = std::min(merged, va[k] + vb[k] + 9);
    const std::int32_t total = ch.count(kLong, 2, 2, 2) - ch.sd->scalefactor_bits;
    EXPECT_EQ(std::min(split, merged), total) << trial;
    EXPECT_EQ(merged < split ? 1 : 2, ch.sd->section_count) << trial;
    (ch.sd->section_count == 1 ? merged_seen : split_seen)++;
  }
  // Both outcomes must occur, or the trials would have tested only one side of the choice.
  EXPECT_GT(merged_seen, 0);
  EXPECT_GT(split_seen, 0);
}

// Eight groups of 14 short bands that alternate silence and escapes would
// want 112 sections; the list holds 60 and must cover every band in order.
TEST_F(AacSections, SectionListNeverOverflows) {
  Channel ch(8 * 14, 4);
  // Odd bands reach 300 and need book 11, which can also code the silent bands, so neighbours can
  // merge within a group.
  for (int band = 0; band < 8 * 14; ++band)
    if (band % 2) ch.set(band, {100, -20, 17, 300});
  const std::int32_t bits = ch.count(kShort, 112, 14, 14);
  const auto& sd = *ch.sd;
  ASSERT_LE(sd.section_count, kAacencMaxSections);
  std::int32_t next = 0, sum = 0;
  for (int s = 0; s < sd.section_count; ++s) {
    EXPECT_EQ(next, sd.sections[s].first_band) << s;
    next += sd.sections[s].band_count;
    sum += sd.sections[s].bits;
    // The remainder is the section's position in its group: one starting at band 20 is at position
    // 6 and may span at most 8 bands.
    EXPECT_LE(sd.sections[s].band_count + sd.sections[s].first_band % 14, 14) << "section crosses a group " << s;
    EXPECT_NE(kAacencInvalidBits, sd.sections[s].bits);
  }
  EXPECT_EQ(112, next);
  EXPECT_EQ(sum, sd.side_info_bits + sd.huffman_bits);
  EXPECT_EQ(bits, sum + sd.scalefactor_bits);
}

TEST_F(AacSections, ScalefactorBitsFollowTheDifferences) {
  struct Case {
    std::vector<std::int16_t> sf;
    std::vector<std::uint16_t> max_value;
    std::int32_t bits;
  };
  const auto len = [](int d) { return aacenc_scf_delta_bits(d); };
  // Differences run previous minus current: 100 to 98 is +2, and 98 to 101 is -3, skipping the
  // zero band's 50. The leading 1 in each sum is the first coded band, with difference 0.
  const Case cases[] = {
      // first band 0; then +2, a zero band at 0, -3, 0
      {{100, 98, 50, 101, 101}, {1, 1, 0, 1, 1}, 1 + len(2) + 1 + len(-3) + 1},
      // a jump of 60 over a zero band: the zero band takes its own value
      {{100, 100, 70, 40, 40}, {1, 1, 0, 1, 1}, 1 + 1 + len(30) + len(30) + 1},
      // two zero bands before a small step: both cost a bit
      {{90, 10, 10, 91, 91}, {1, 0, 0, 1, 1}, 1 + 1 + 1 + len(-1) + 1},
  };
  for (const auto& c : cases) {
    aacenc_section_data_t sd{};
    sd.section_count = 2;
    sd.sections[0] = {0, 0, 1, 0};  // a silent band ahead of the coded ones
    sd.sections[1] = {1, 1, 5, 0};
    // The silent section's band has scalefactor 0, far from the others, so counting it would
    // change the sum.
    std::vector<std::int16_t> sf{0};
    std::vector<std::uint16_t> mv{0};
    sf.insert(sf.end(), c.sf.begin(), c.sf.end());
    mv.insert(mv.end(), c.max_value.begin(), c.max_value.end());
    aacenc_scf_bits(sf.data(), mv.data(), &sd);
    EXPECT_EQ(1, sd.first_scf_band);
    EXPECT_EQ(c.bits, sd.scalefactor_bits) << c.sf[1];
  }
}

}  // namespace
