// SBR header and time grid readers on bit strings written field by field
// from the syntax, and the grid check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "aacdec_bitreader.h"
#include "sbrdec_internal.h"

namespace {

// Fields (value, width) packed MSB first.
std::vector<std::uint8_t> pack(const std::vector<std::pair<int, int>>& fields, int* bits) {
  int total = 0;
  for (const auto& f : fields) total += f.second;
  // At least 64 bytes, with seven or more whole zero bytes after the last field, so a read past
  // the fields gets zeros.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(std::max(64, total / 8 + 8)), 0);
  int pos = 0;
  // Bits of v above its width are dropped. {0, 1} then {9, 4} gives 0 1001, so the first byte
  // begins as 0x48.
  for (const auto& [v, w] : fields)
    for (int b = w - 1; b >= 0; --b, ++pos)
      if ((v >> b) & 1) out[static_cast<std::size_t>(pos / 8)] |= static_cast<std::uint8_t>(0x80 >> (pos % 8));
  *bits = pos;
  return out;
}

struct Reader {
  // Owns the bytes br reads, so it must not be resized while br is in use.
  std::vector<std::uint8_t> buf;
  aacdec_bitreader_t br{};
  int bits = 0;
  std::int32_t start = 0;
  explicit Reader(const std::vector<std::pair<int, int>>& fields) : buf(pack(fields, &bits)) {
    // The reader gets the whole padded buffer, not just the fields. A parser that reads too much
    // therefore does not run dry, but shows up in used().
    aacdec_br_init(&br, buf.data(), static_cast<std::int32_t>(buf.size() * 8));
    start = br.bits_left;
  }
  // Measured against bits_left right after the init, so it counts only what the parser consumed.
  int used() const { return start - br.bits_left; }
};

sbr_common_t common() {
  sbr_common_t c{};
  sbrdec_header_defaults(&c, 22050, 1024);
  return c;
}

TEST(SbrdecBitstream, HeaderFieldsDefaultsAndReset) {
  sbr_common_t c = common();
  // amp_res 0, start 9, stop 3, xover 1, reserved, no extras.
  Reader r({{0, 1}, {9, 4}, {3, 4}, {1, 3}, {0, 2}, {0, 1}, {0, 1}});
  // The return value is 1 when the header calls for a reset, and 0 when the running setup can go
  // on.
  EXPECT_EQ(1, sbrdec_parse_header(&c, &r.br, 0));  // no SBR active yet
  EXPECT_EQ(16, r.used());
  EXPECT_EQ(0, c.amp_res);
  EXPECT_EQ(9, c.start_freq);
  EXPECT_EQ(3, c.stop_freq);
  EXPECT_EQ(1, c.xover_band);
  // The last argument of the parser plus one: 0 for a single channel gives 1, and 1 for a pair
  // gives 2 further down.
  EXPECT_EQ(1, c.elem_mode);
  // Both extra flags were 0, so this field and those checked after it take their defaults.
  EXPECT_EQ(2, c.freq_scale);
  EXPECT_EQ(1, c.alter_scale);
  EXPECT_EQ(2, c.noise_bands);
  EXPECT_EQ(2, c.limiter_bands);
  EXPECT_EQ(2, c.limiter_gains);
  EXPECT_EQ(1, c.interpol_freq);
  EXPECT_EQ(1, c.smoothing_mode);

  // Marks SBR as running; from here the result depends on whether the header changes the frequency
  // layout.
  c.state = 2;
  // Same layout, new amp_res and extra 2 fields: no reset; a channel pair.
  Reader same({{1, 1}, {9, 4}, {3, 4}, {1, 3}, {0, 2}, {0, 1}, {1, 1}, {3, 2}, {1, 2}, {0, 1}, {0, 1}});
  EXPECT_EQ(0, sbrdec_parse_header(&c, &same.br, 1));
  EXPECT_EQ(22, same.used());
  EXPECT_EQ(1, c.amp_res);
  EXPECT_EQ(2, c.elem_mode);
  // The second extra flag brings limiter bands, limiter gains, interpolation and smoothing, in
  // that order. They all change here, and amp_res too, yet none of them calls for a reset.
  EXPECT_EQ(3, c.limiter_bands);
  EXPECT_EQ(1, c.limiter_gains);
  EXPECT_EQ(0, c.interpol_freq);
  EXPECT_EQ(0, c.smoothing_mode);
  // Extra 1 changing the noise bands: reset.
  Reader changed({{1, 1}, {9, 4}, {3, 4}, {1, 3}, {0, 2}, {1, 1}, {0, 1}, {2, 2}, {1, 1}, {3, 2}});
  // freq_scale 2 and alter_scale 1 repeat the current values, so of the first extra group only
  // noise_bands changes, from 2 to 3.
  EXPECT_EQ(1, sbrdec_parse_header(&c, &changed.br, 0));
  EXPECT_EQ(21, changed.used());
  EXPECT_EQ(3, c.noise_bands);
}

TEST(SbrdecBitstream, FixFixGrids) {
  const sbr_common_t c = common();
  struct Case {
    // x is the log2 of the envelope count: x = 2 gives 4 envelopes of 16 / 4 = 4 slots, and x = 3
    // would give 8, which is refused. r is the one resolution bit shared by all envelopes.
    int x, r;
    int ok, num_env, num_noise;
    // Expected envelope and noise borders, each one longer than its count. They are empty for the
    // refused grid, so the loop must skip it before indexing.
    std::vector<int> te, tq;
  };
  const Case cases[] = {
      {0, 1, 1, 1, 1, {0, 16}, {0, 16}},
      {1, 0, 1, 2, 2, {0, 8, 16}, {0, 8, 16}},
      {2, 1, 1, 4, 2, {0, 4, 8, 12, 16}, {0, 8, 16}},
      {3, 1, 0, 0, 0, {}, {}},
  };
  for (const Case& k : cases) {
    sbr_frame_data_t f{};
    Reader r({{0, 2}, {k.x, 2}, {k.r, 1}});
    ASSERT_EQ(k.ok, sbrdec_parse_grid(&r.br, &c, &f)) << k.x;
    if (!k.ok) continue;
    EXPECT_EQ(k.num_env, f.grid.num_env);
    EXPECT_EQ(k.num_noise, f.grid.num_noise);
    EXPECT_EQ(-1, f.grid.l_a);
    for (int i = 0; i <= k.num_env; ++i) EXPECT_EQ(k.te[static_cast<std::size_t>(i)], f.grid.t_env[i]);
    for (int i = 0; i <= k.num_noise; ++i) EXPECT_EQ(k.tq[static_cast<std::size_t>(i)], f.grid.t_noise[i]);
    for (int i = 0; i < k.num_env; ++i) EXPECT_EQ(k.r, f.grid.freq_res[i]);
    EXPECT_EQ(1, sbrdec_check_grid(&f.grid, 16));
  }
}

TEST(SbrdecBitstream, VariableGrids) {
  const sbr_common_t c = common();
  {
    // FIXVAR: abs_bord 2, two relative borders (1, 0) building down from 18,
    // pointer 2 of n = 3.
    sbr_frame_data_t f{};
    // Fields: class, trailing border, number of relative borders, their codes, pointer, then one
    // resolution bit per envelope. A code v is a step of 2v + 2 slots, so from 16 + 2 = 18 the
    // codes 1 and 0 lead to 14 and then 12.
    Reader r({{1, 2}, {2, 2}, {2, 2}, {1, 2}, {0, 2}, {2, 2}, {1, 1}, {0, 1}, {1, 1}});
    ASSERT_EQ(1, sbrdec_parse_grid(&r.br, &c, &f));
    EXPECT_EQ(15, r.used());
    EXPECT_EQ(3, f.grid.num_env);
    EXPECT_EQ(0, f.grid.t_env[0]);
    EXPECT_EQ(12, f.grid.t_env[1]);
    EXPECT_EQ(14, f.grid.t_env[2]);
    EXPECT_EQ(18, f.grid.t_env[3]);
    EXPECT_EQ(2, f.grid.l_a);  // n + 1 - pointer
    EXPECT_EQ(1, f.grid.freq_res[2]);  // read from the last envelope down
    EXPECT_EQ(0, f.grid.freq_res[1]);
    EXPECT_EQ(1, f.grid.freq_res[0]);
    EXPECT_EQ(2, f.grid.num_noise);
    EXPECT_EQ(0, f.grid.t_noise[0]);
    EXPECT_EQ(14, f.grid.t_noise[1]);  // the transient envelope's start
    EXPECT_EQ(18, f.grid.t_noise[2]);
    EXPECT_EQ(1, sbrdec_check_grid(&f.grid, 16));
  }
  {
    // VARFIX: abs_bord 1, one relative border 3 (step 8), pointer 1: l_a none.
    sbr_frame_data_t f{};
    // Here the borders build up from the leading one: 1, then 1 + 8 = 9, and the end stays fixed
    // at 16.
    Reader r({{2, 2}, {1, 2}, {1, 2}, {3, 2}, {1, 2}, {0, 1}, {1, 1}});
    ASSERT_EQ(1, sbrdec_parse_grid(&r.br, &c, &f));
    EXPECT_EQ(2, f.grid.num_env);
    EXPECT_EQ(1, f.grid.t_env[0]);
    EXPECT_EQ(9, f.grid.t_env[1]);
    EXPECT_EQ(16, f.grid.t_env[2]);
    EXPECT_EQ(-1, f.grid.l_a);
    EXPECT_EQ(1, f.grid.t_noise[0]);
    // With two envelopes the only inner border is also where the second noise floor begins.
    EXPECT_EQ(9, f.grid.t_noise[1]);
    EXPECT_EQ(16, f.grid.t_noise[2]);
    EXPECT_EQ(1, sbrdec_check_grid(&f.grid, 16));
  }
  {
    // VARVAR with 3 + 2 relative borders: six envelopes fail.
    sbr_frame_data_t f{};
    Reader r({{3, 2}, {0, 2}, {0, 2}, {3, 2}, {2, 2}});
    EXPECT_EQ(0, sbrdec_parse_grid(&r.br, &c, &f));
  }
  {
    // A pointer above the envelope count fails (n = 2, pointer 3).
    sbr_frame_data_t f{};
    Reader r({{1, 2}, {0, 2}, {1, 2}, {0, 2}, {3, 2}});
    EXPECT_EQ(0, sbrdec_parse_grid(&r.br, &c, &f));
  }
  {
    // VARVAR, one envelope from 2 to 17.
    sbr_frame_data_t f{};
    // Both outer borders are coded: the start is 2 and the end 16 + 1 = 17. With no relative
    // borders there is a single envelope, and the pointer shrinks to one bit.
    Reader r({{3, 2}, {2, 2}, {1, 2}, {0, 2}, {0, 2}, {0, 1}, {1, 1}});
    ASSERT_EQ(1, sbrdec_parse_grid(&r.br, &c, &f));
    EXPECT_EQ(1, f.grid.num_env);
    EXPECT_EQ(2, f.grid.t_env[0]);
    EXPECT_EQ(17, f.grid.t_env[1]);
    EXPECT_EQ(1, f.grid.num_noise);
    EXPECT_EQ(2, f.grid.t_noise[0]);
    EXPECT_EQ(17, f.grid.t_noise[1]);
    EXPECT_EQ(1, sbrdec_check_grid(&f.grid, 16));
  }
}

TEST(SbrdecBitstream, GridCheck) {
  // Members in order: class, envelope count, envelope borders, resolutions, transient envelope,
  // noise count, noise borders. The outer noise borders match the envelope ones, and the inner one
  // is an envelope border.
  const sbr_grid_t good{3, 2, {1, 8, 18}, {1, 1}, -1, 2, {1, 8, 18}};
  EXPECT_EQ(1, sbrdec_check_grid(&good, 16));
  EXPECT_EQ(0, sbrdec_check_grid(&good, 15)) << "only 16 slots";
  struct Case {
    const char* what;
    sbr_grid_t g;
  };
  // Variations on the good grid. Where an outer envelope border moves out of range, the noise
  // border moves with it, so the range rule is what fails and not the match between the two lists.
  const Case bad[] = {
      {"first border past 3", {3, 2, {4, 8, 18}, {1, 1}, -1, 2, {4, 8, 18}}},
      {"last border past 19", {3, 2, {1, 8, 20}, {1, 1}, -1, 2, {1, 8, 20}}},
      {"last border before 16", {3, 2, {1, 8, 15}, {1, 1}, -1, 2, {1, 8, 15}}},
      {"borders not rising", {3, 2, {1, 1, 18}, {1, 1}, -1, 2, {1, 8, 18}}},
      {"transient past the envelopes", {3, 2, {1, 8, 18}, {1, 1}, 3, 2, {1, 8, 18}}},
      {"one envelope, two noise floors", {3, 1, {1, 18}, {1}, -1, 2, {1, 8, 18}}},
      {"noise border not an envelope border", {3, 2, {1, 8, 18}, {1, 1}, -1, 2, {1, 9, 18}}},
      {"noise start off the grid", {3, 2, {1, 8, 18}, {1, 1}, -1, 2, {0, 8, 18}}},
      {"no envelopes", {3, 0, {1, 18}, {1}, -1, 1, {1, 18}}},
      {"six envelopes", {3, 6, {0, 3, 6, 9, 12, 16}, {1, 1, 1, 1, 1}, -1, 2, {0, 9, 16}}},
  };
  for (const Case& k : bad) EXPECT_EQ(0, sbrdec_check_grid(&k.g, 16)) << k.what;
}

}  // namespace

namespace {

// Remainder of M(x) x^10 divided by x^10 + x^9 + x^5 + x^4 + x + 1, by long
// division over the message bits.
std::uint32_t crc10_by_division(const std::vector<int>& bits) {
  std::vector<int> r(bits);
  // Ten zeros multiply the message by x^10 and leave room for the remainder.
  r.insert(r.end(), 10, 0);
  const int g[11] = {1, 1, 0, 0, 0, 1, 1, 0, 0, 1, 1};  // x^10 down to x^0
  // Stops after the last message bit, which keeps r[i + 10] in range. For the one-bit message 1, a
  // single subtraction leaves 1000110011, so the CRC is 0x233.
  for (std::size_t i = 0; i + 10 < r.size(); ++i)
    if (r[i])
      for (int j = 0; j < 11; ++j) r[i + static_cast<std::size_t>(j)] ^= g[j];
  std::uint32_t crc = 0;
  for (std::size_t i = r.size() - 10; i < r.size(); ++i) crc = (crc << 1) | static_cast<std::uint32_t>(r[i]);
  return crc;
}

TEST(SbrdecBitstream, Crc10OverThePayload) {
  // The fixed seed makes messages and flipped bits the same on every run.
  std::mt19937 rng(14);
  // Covers a single bit, both sides of 16 bits, and a long payload.
  for (int len : {1, 15, 16, 17, 100, 2130}) {
    std::vector<int> msg(static_cast<std::size_t>(len));
    for (int& b : msg) b = static_cast<int>(rng() & 1);
    // The CRC goes in front of the bits it covers.
    std::vector<std::pair<int, int>> fields{{static_cast<int>(crc10_by_division(msg)), 10}};
    for (int b : msg) fields.push_back({b, 1});
    int bits = 0;
    auto buf = pack(fields, &bits);
    aacdec_bitreader_t br{};
    // Unlike Reader, this passes the exact bit count, so the padding does not count as payload.
    sbrdec_br_init(&br, buf.data(), bits);
    EXPECT_EQ(1, sbrdec_crc_check(&br, len)) << len;
    EXPECT_EQ(bits - 10, br.bits_left) << "only the CRC bits are consumed";
    // The next read must return the first message bit: the check looks at the payload without
    // moving past it.
    EXPECT_EQ(msg[0], static_cast<int>(aacdec_br_read(&br, 1)));
    // A flipped covered bit fails.
    const int flip = 10 + static_cast<int>(rng() % static_cast<unsigned>(len));
    buf[static_cast<std::size_t>(flip / 8)] ^= static_cast<std::uint8_t>(0x80 >> (flip % 8));
    // The reader has already moved 11 bits on, so it must start again at the CRC.
    sbrdec_br_init(&br, buf.data(), bits);
    EXPECT_EQ(0, sbrdec_crc_check(&br, len)) << len;
  }
  // Nothing left to check after the CRC bits: bad, not good.
  std::vector<std::uint8_t> empty(4, 0);
  aacdec_bitreader_t br{};
  // Only the ten CRC bits exist, and they are zero, as is the remainder of an empty message. A
  // bare comparison would match, so the check has to fail on the missing payload.
  sbrdec_br_init(&br, empty.data(), 10);
  EXPECT_EQ(0, sbrdec_crc_check(&br, 50));
}

}  // namespace
