// SBR channel element syntax and the PS block: bit strings written field by
// field from the syntax, Huffman codes taken from the generated trees (the
// tree test proves them against the data files).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "aacdec_bitreader.h"
#include "psdec_internal.h"
#include "sbr_tables.h"
#include "sbrdec_internal.h"

namespace {

// The codeword of a value: the path to its leaf.
bool path_to(const std::int8_t* tree, int node, int value, std::string* bits) {
  for (int b = 0; b < 2; ++b) {
    const int e = tree[2 * node + b];
    bits->push_back(static_cast<char>('0' + b));
    if (e < 0 ? e + 64 == value : path_to(tree, e, value, bits)) return true;
    bits->pop_back();
  }
  return false;
}

struct Bits {
  std::string s;
  Bits& put(int v, int width) {
    for (int b = width - 1; b >= 0; --b) s.push_back(static_cast<char>('0' + ((v >> b) & 1)));
    return *this;
  }
  Bits& code(const std::int8_t* tree, int value) {
    std::string p;
    EXPECT_TRUE(path_to(tree, 0, value, &p)) << value;
    s += p;
    return *this;
  }
  int size() const { return static_cast<int>(s.size()); }
};

struct Reader {
  std::vector<std::uint8_t> buf;
  aacdec_bitreader_t br{};
  int start = 0;
  // The budget is the string's length rounded up to whole bytes, as a payload.
  explicit Reader(const Bits& b, int budget = -1) : buf(static_cast<std::size_t>(b.size() / 8 + 8), 0) {
    for (std::size_t i = 0; i < b.s.size(); ++i)
      if (b.s[i] == '1') buf[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    sbrdec_br_init(&br, buf.data(), budget >= 0 ? budget : (b.size() + 7) / 8 * 8);
    start = br.bits_left;
  }
  int used() const { return start - br.bits_left; }
};

struct Header {
  sbr_common_t c{};
  Header(int elem_mode, int amp_res) {
    sbrdec_header_defaults(&c, 22050, 1024);
    EXPECT_EQ(0, sbrdec_calc_freq_tables(&c));
    c.elem_mode = static_cast<std::uint8_t>(elem_mode);
    c.amp_res = static_cast<std::uint8_t>(amp_res);
    c.state = 2;
  }
  const sbr_freq_tables_t& t() const { return *c.freq_tables; }
};

// An SCE with one FIXFIX envelope at high resolution, frequency coded: start
// value 7 bits whatever the header's resolution, then 1.5 dB deltas.
Bits fixfix_sce(const Header& h, int first, int delta, bool harmonics, int ext_bits = -1) {
  Bits b;
  b.put(0, 1);                        // no extra data
  b.put(0, 2).put(0, 2).put(1, 1);    // FIXFIX, one envelope, high resolution
  b.put(0, 1).put(0, 1);              // dtdf: envelope and noise across frequency
  for (int k = 0; k < h.t().n_q; ++k) b.put(k % 4, 2);
  b.put(first, 7);
  for (int k = 1; k < h.t().n_high; ++k) b.code(sbr_huff_f_env_1_5db, delta);
  b.put(20, 5);
  for (int k = 1; k < h.t().n_q; ++k) b.code(sbr_huff_f_env_3_0db, -1);
  b.put(harmonics ? 1 : 0, 1);
  if (harmonics)
    for (int k = 0; k < h.t().n_high; ++k) b.put(k & 1, 1);
  if (ext_bits < 0) b.put(0, 1);
  return b;
}

TEST(SbrdecSyntax, SingleChannelElementStoresTheValuesAsCarried) {
  Header h(1, 1);  // 3.0 dB in the header; a one-envelope FIXFIX frame reads 1.5 dB
  h.c.frame_error = 1;
  const Bits b = fixfix_sce(h, 50, -3, true);
  Reader r(b);
  sbr_frame_data_t f{};
  f.coupling = 1;
  ASSERT_EQ(1, sbrdec_parse_sce(&h.c, &f, nullptr, &r.br));
  EXPECT_EQ(b.size(), r.used());
  EXPECT_EQ(0, h.c.frame_error);  // frequency-coded first envelope: no lost history
  EXPECT_EQ(0, f.coupling);
  EXPECT_EQ(0, f.amp_res);
  ASSERT_EQ(h.t().n_high, f.env_value_count);
  EXPECT_EQ(50, f.env[0]);
  for (int k = 1; k < h.t().n_high; ++k) EXPECT_EQ(-3, f.env[k]) << k;
  EXPECT_EQ(20, f.noise[0]);
  for (int k = 1; k < h.t().n_q; ++k) EXPECT_EQ(-1, f.noise[k]);
  for (int k = 0; k < h.t().n_q; ++k) EXPECT_EQ(k % 4, f.invf_mode[k]);
  for (int k = 0; k < h.t().n_high; ++k) EXPECT_EQ(k & 1, f.add_harmonic[k]);
  for (int k = h.t().n_high; k < 48; ++k) EXPECT_EQ(0, f.add_harmonic[k]);
}

TEST(SbrdecSyntax, TimeCodedEnvelopesKeepTheFrameErrorAndUseTheHeadersResolution) {
  Header h(1, 1);
  h.c.frame_error = 1;
  Bits b;
  b.put(1, 1).put(0, 4);            // extra data: 4 reserved bits
  b.put(0, 2).put(1, 2).put(0, 1);  // FIXFIX, two envelopes, low resolution
  b.put(1, 1).put(1, 1).put(1, 1).put(1, 1);
  for (int k = 0; k < h.t().n_q; ++k) b.put(3, 2);
  for (int e = 0; e < 2; ++e)
    for (int k = 0; k < h.t().n_low; ++k) b.code(sbr_huff_t_env_3_0db, e == 0 ? 2 : -2);
  for (int q = 0; q < 2; ++q)
    for (int k = 0; k < h.t().n_q; ++k) b.code(sbr_huff_t_noise_3_0db, q + 1);
  b.put(0, 1).put(0, 1);
  Reader r(b);
  sbr_frame_data_t f{};
  std::memset(f.add_harmonic, 1, sizeof f.add_harmonic);
  ASSERT_EQ(1, sbrdec_parse_sce(&h.c, &f, nullptr, &r.br));
  EXPECT_EQ(b.size(), r.used());
  EXPECT_EQ(1, h.c.frame_error);
  EXPECT_EQ(1, f.amp_res);
  ASSERT_EQ(2 * h.t().n_low, f.env_value_count);
  for (int k = 0; k < f.env_value_count; ++k) EXPECT_EQ(k < h.t().n_low ? 2 : -2, f.env[k]);
  for (int i = 0; i < 2 * h.t().n_q; ++i) EXPECT_EQ(i < h.t().n_q ? 1 : 2, f.noise[i]);
  for (int k = 0; k < 48; ++k) EXPECT_EQ(0, f.add_harmonic[k]);
}

TEST(SbrdecSyntax, CoupledPairSharesGridAndInvfAndDoublesBalance) {
  Header h(2, 1);
  const int n_low = h.t().n_low, n_q = h.t().n_q;
  Bits b;
  b.put(0, 1).put(1, 1);  // no extra data, coupled
  b.put(0, 2).put(0, 2).put(0, 1);  // FIXFIX, one envelope, low resolution (7/6-bit starts)
  b.put(0, 1).put(0, 1).put(0, 1).put(0, 1);  // dtdf of both: across frequency
  for (int k = 0; k < n_q; ++k) b.put(2, 2);
  // Level: envelope then noise; balance: envelope (6-bit start) then noise.
  b.put(40, 7);
  for (int k = 1; k < n_low; ++k) b.code(sbr_huff_f_env_1_5db, 1);
  b.put(10, 5);
  for (int k = 1; k < n_q; ++k) b.code(sbr_huff_f_env_3_0db, 0);
  b.put(12, 6);
  for (int k = 1; k < n_low; ++k) b.code(sbr_huff_f_env_bal_1_5db, -1);
  b.put(6, 5);
  for (int k = 1; k < n_q; ++k) b.code(sbr_huff_f_env_bal_3_0db, 2);
  b.put(0, 1).put(0, 1).put(0, 1);
  Reader r(b);
  sbr_frame_data_t f0{}, f1{};
  ASSERT_EQ(1, sbrdec_parse_cpe(&h.c, &f0, &f1, &r.br));
  EXPECT_EQ(b.size(), r.used());
  EXPECT_EQ(1, f0.coupling);
  EXPECT_EQ(2, f1.coupling);
  EXPECT_EQ(0, std::memcmp(&f0.grid, &f1.grid, sizeof f0.grid));
  EXPECT_EQ(0, std::memcmp(f0.invf_mode, f1.invf_mode, sizeof f0.invf_mode));
  EXPECT_EQ(40, f0.env[0]);
  EXPECT_EQ(1, f0.env[n_low - 1]);
  EXPECT_EQ(10, f0.noise[0]);
  EXPECT_EQ(24, f1.env[0]);
  EXPECT_EQ(-2, f1.env[n_low - 1]);
  EXPECT_EQ(12, f1.noise[0]);
  for (int k = 1; k < n_q; ++k) EXPECT_EQ(4, f1.noise[k]);
}

TEST(SbrdecSyntax, PairAfterASingleChannelHeaderTurnsToPlainUpsampling) {
  Header h(1, 1);
  Bits b;
  b.put(0, 1).put(0, 1).put(0, 2).put(0, 2).put(1, 1);
  Reader r(b);
  sbr_frame_data_t f0{}, f1{};
  EXPECT_EQ(0, sbrdec_parse_cpe(&h.c, &f0, &f1, &r.br));
  EXPECT_EQ(1, h.c.state);
}

// A minimal PS block: header with IID 20 bands coarse, ICC off, no
// extension; fixed borders, one envelope, IID across frequency all 0.
Bits ps_block() {
  Bits b;
  b.put(1, 1).put(1, 1).put(1, 3).put(0, 1).put(0, 1);
  b.put(0, 1).put(1, 2);
  b.put(0, 1);
  for (int k = 0; k < 20; ++k) b.code(ps_huff_iid_coarse_df, k == 0 ? 3 : 0);
  return b;
}

// The extension field around blocks of the given identifiers, one after the
// other (a PS block, or 6 zero bits for another), padded to whole bytes.
Bits extension(const std::vector<int>& ids, int declared_extra_bytes = 0) {
  Bits body;
  for (int id : ids) {
    body.put(id, 2);
    if (id == 2) {
      const Bits p = ps_block();
      body.s += p.s;
    } else {
      body.put(0, 6);
    }
  }
  while (body.size() % 8) body.put(0, 1);
  Bits b;
  const int bytes = body.size() / 8 + declared_extra_bytes;
  b.put(1, 1);
  if (bytes >= 15)
    b.put(15, 4).put(bytes - 15, 8);
  else
    b.put(bytes, 4);
  b.s += body.s;
  b.put(0, declared_extra_bytes > 0 ? 8 * declared_extra_bytes : 0);
  return b;
}

TEST(SbrdecSyntax, ExtensionRows) {
  struct Row {
    const char* what;
    int elem_mode;
    bool with_ps;
    int skip;
    std::vector<int> ids;
    int shrink_bits;  // declared size smaller than the data by this much
    int ok;
    int elem_mode_after;
    int ps_read;  // data_available after
    int frame_error;
  } rows[] = {
      {"PS in a single channel element", 1, true, 0, {2}, 0, 1, 4, 1, 0},
      {"other identifiers passed over", 1, true, 0, {0, 1, 3}, 0, 1, 1, 0, 0},
      {"PS skipped for a mono output", 1, true, 1, {2}, 0, 1, 1, 0, 0},
      {"PS without a record", 1, false, 0, {2}, 0, 1, 1, 0, 0},
      {"a second decoded PS block", 1, true, 0, {2, 2}, 0, 0, 4, 1, 0},
      {"two skipped PS blocks", 1, true, 1, {2, 2}, 0, 1, 1, 0, 0},
      {"PS in a channel pair", 2, true, 0, {2}, 0, 0, 2, 0, 0},
      {"PS longer than declared", 1, true, 0, {2}, 8, 0, 4, 1, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Header h(row.elem_mode, 1);
    Bits b = extension(row.ids);
    if (row.shrink_bits) {
      // Declare one byte less than the block takes.
      Bits body;
      body.s = b.s.substr(5);
      b = Bits();
      b.put(1, 1).put(body.size() / 8 - 1, 4);
      b.s += body.s;
    }
    Reader r(b);
    ps_dec_t ps{};
    ps.skip = row.skip;
    EXPECT_EQ(row.ok, sbrdec_parse_extension(&r.br, &h.c, row.with_ps ? &ps : nullptr));
    EXPECT_EQ(row.elem_mode_after, h.c.elem_mode);
    EXPECT_EQ(row.ps_read, ps.data_available);
    EXPECT_EQ(row.frame_error, h.c.frame_error);
    if (row.ok) {
      EXPECT_EQ(b.size(), r.used());
    }
  }
}

TEST(PsdecParams, ParsedBlockDecodesIntoTwentyBands) {
  ps_dec_t ps{};
  const Bits b = ps_block();
  Reader r(b, 200);
  EXPECT_EQ(b.size(), psdec_parse(&ps, &r.br, 200));
  EXPECT_EQ(1, ps.data_available);
  EXPECT_EQ(1, psdec_decode_params(&ps));
  for (int k = 0; k < 20; ++k) EXPECT_EQ(3, ps.iid[0][k]) << k;
  EXPECT_EQ(0, ps.icc[0][0]);
  EXPECT_EQ(0, ps.border[0]);
  EXPECT_EQ(32, ps.border[1]);
  EXPECT_EQ(0, ps.data_available);
  // No new data next frame: the last parameters held over the whole frame.
  EXPECT_EQ(1, psdec_decode_params(&ps));
  EXPECT_EQ(3, ps.iid[0][19]);
  EXPECT_EQ(32, ps.border[1]);
  EXPECT_EQ(0, psdec_parse(nullptr, &r.br, 100));
}

TEST(PsdecParams, FineTenBandIidClampsAndWidens) {
  ps_dec_t ps{};
  Bits b;
  b.put(1, 1).put(1, 1).put(3, 3).put(0, 1).put(0, 1);  // IID mode 3: fine, 10 bands
  b.put(0, 1).put(1, 2).put(0, 1);
  for (int k = 0; k < 10; ++k) b.code(ps_huff_iid_fine_df, k == 0 ? 14 : (k < 5 ? 1 : -30));
  Reader r(b, 200);
  EXPECT_EQ(b.size(), psdec_parse(&ps, &r.br, 200));
  EXPECT_EQ(1, ps.iid_fine);
  EXPECT_EQ(0, ps.iid_mode);
  psdec_decode_params(&ps);
  const int want[10] = {14, 15, 15, 15, 15, -15, -15, -15, -15, -15};
  for (int j = 0; j < 20; ++j) EXPECT_EQ(want[j / 2], ps.iid[0][j]) << j;
}

TEST(PsdecParams, VariableBordersAreCompletedAndRaised) {
  ps_dec_t ps{};
  ps.data_available = 1;
  ps.enable_iid = 1;
  ps.iid_mode = 1;
  ps.frame_class = 1;
  ps.num_env = 3;
  ps.border[1] = 5;
  ps.border[2] = 5;
  ps.border[3] = 20;
  ps.iid[2][0] = 4;  // across frequency: row 2 is 4 in every band
  EXPECT_EQ(4, psdec_decode_params(&ps));
  const int want[5] = {0, 5, 6, 20, 32};
  for (int e = 0; e <= 4; ++e) EXPECT_EQ(want[e], ps.border[e]) << e;
  for (int k = 0; k < 20; ++k) EXPECT_EQ(4, ps.iid[3][k]);
  EXPECT_EQ(4, ps.prev_iid[0]);
}

TEST(PsdecParams, ThirtyFourBandsMapToTwenty) {
  std::int8_t row[34] = {2, 1};
  psdec_map_34_to_20(row);
  EXPECT_EQ(1, row[0]);  // (4 + 1) / 3
  std::int8_t neg[34];
  for (int k = 0; k < 34; ++k) neg[k] = static_cast<std::int8_t>(-(k % 8));
  psdec_map_34_to_20(neg);
  EXPECT_EQ(0, neg[0]);                  // -(0 + 1)/3 toward zero
  EXPECT_EQ(-1, neg[1]);                 // -(1 + 4)/3
  EXPECT_EQ(-6, neg[4]);                 // -(6 + 7)/2 toward zero
  EXPECT_EQ(-((4 + 5 + 6 + 7) / 2 / 2), neg[18]);
  EXPECT_EQ(-7, psdec_half(-15));
}

TEST(PsdecParams, ReservedModesPassTheBlockOverAndZeroEnvelopesHold) {
  ps_dec_t ps{};
  ps.prev_iid[0] = 5;
  Bits b;
  b.put(1, 1).put(1, 1).put(6, 3).put(0, 1).put(0, 1);
  Reader r(b, 40);
  EXPECT_EQ(40, psdec_parse(&ps, &r.br, 40));
  EXPECT_EQ(0, ps.data_available);
  EXPECT_EQ(1, psdec_decode_params(&ps));
  EXPECT_EQ(5, ps.iid[0][0]);  // the last parameters stay in force
  // Fixed borders with the code for no envelope keep the last parameters.
  ps_dec_t q{};
  q.prev_iid[3] = -2;
  q.prev_icc[3] = 6;
  Bits c;
  c.put(1, 1).put(1, 1).put(1, 3).put(1, 1).put(1, 3).put(0, 1);
  c.put(0, 1).put(0, 2);
  Reader rc(c, 100);
  EXPECT_EQ(c.size(), psdec_parse(&q, &rc.br, 100));
  EXPECT_EQ(1, psdec_decode_params(&q));
  EXPECT_EQ(-2, q.iid[0][3]);
  EXPECT_EQ(6, q.icc[0][3]);
  EXPECT_EQ(32, q.border[1]);
}

}  // namespace

namespace {

// Random payloads through the readers and, where they accept, the decoding
// that follows (envelopes, noise, PS parameters, the mono merge): under
// ASan/UBSan nothing reads or writes out of place whatever the bits say.
TEST(SbrdecSyntax, RandomPayloadsReadAndDecodeSafely) {
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  int accepted = 0;
  for (int run = 0; run < 3000; ++run) {
    const int bytes = 1 + static_cast<int>(next() % 64);
    Bits b;
    for (int i = 0; i < bytes; ++i) b.put(static_cast<int>(next() & 0xFF), 8);
    const int pair = run & 1;
    Header h(pair ? 2 : 1, static_cast<int>(next() & 1));
    h.c.frame_error = static_cast<std::uint8_t>(next() & 1);
    h.c.prev_frame_error = static_cast<std::uint8_t>(next() & 1);
    Reader r(b);
    sbr_frame_data_t f0{}, f1{};
    ps_dec_t ps{};
    const int ok = pair ? sbrdec_parse_cpe(&h.c, &f0, &f1, &r.br) : sbrdec_parse_sce(&h.c, &f0, &ps, &r.br);
    if (!ok) continue;
    ++accepted;
    sbr_prev_frame_t p0{}, p1{};
    p0.last_border = p1.last_border = static_cast<std::uint8_t>(16 + next() % 4);
    for (int k = 0; k < 48; ++k) {
      p0.prev_env[k] = static_cast<std::int32_t>(next() % 80) - 5;
      p1.prev_env[k] = static_cast<std::int32_t>(next() % 80) - 5;
    }
    p0.prev_coupling = static_cast<std::uint8_t>(next() % 3);
    sbrdec_decode_env_noise(&h.c, &f0, &p0, pair ? &f1 : nullptr, pair ? &p1 : nullptr);
    if (pair) sbrdec_merge_channels(&f0, &f1, &h.c);
    if (ps.data_available) psdec_decode_params(&ps);
  }
  EXPECT_GT(accepted, 100);
}

}  // namespace
