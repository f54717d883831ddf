// CAVLC encoder: code tables, residual blocks decoded back by a python
// reader written from H.264's tables, the emulation-prevention seam, and
// whole pictures from header bytes and macroblock records that ffmpeg
// decodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cavlc_internal.h"
#include "codec/cavlc.h"
#include "soc/dram.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using cavlc::Coeff;

// Bits most significant first, no escaping (records, headers before escaping).
struct Bits {
  std::vector<std::uint8_t> bytes;
  unsigned n = 0;
  void put(unsigned len, std::uint32_t v) {
    for (unsigned i = len; i-- > 0;) {
      if (n % 8 == 0) bytes.push_back(0);
      if ((v >> i) & 1u) bytes.back() |= static_cast<std::uint8_t>(0x80u >> (n % 8));
      ++n;
    }
  }
  void ue(std::uint32_t k) {
    unsigned len = 0;
    while (((k + 1) >> len) > 1) ++len;
    put(len, 0);
    put(len + 1, k + 1);
  }
  void se(std::int32_t v) { ue(v > 0 ? 2 * static_cast<std::uint32_t>(v) - 1 : 2 * static_cast<std::uint32_t>(-v)); }
  void trailing() {
    put(1, 1);
    while (n % 8 != 0) put(1, 0);
  }
  void pad32() {
    while (n % 32 != 0) put(1, 0);
  }
};

bool prefix_free(const std::vector<std::pair<unsigned, unsigned>>& codes, double* kraft) {
  *kraft = 0;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    *kraft += 1.0 / static_cast<double>(1u << codes[i].first);
    for (std::size_t j = 0; j < codes.size(); ++j) {
      if (i == j || codes[j].first < codes[i].first) continue;
      if ((codes[j].second >> (codes[j].first - codes[i].first)) == codes[i].second) return false;
    }
  }
  return true;
}

TEST(CavlcTables, EveryRowIsAPrefixCodeAndTheCbpMapsArePermutations) {
  auto check = [](const auto& row, const std::string& what) {
    std::vector<std::pair<unsigned, unsigned>> codes;
    for (const cavlc::Vlc& v : row)
      if (v.len != 0) codes.emplace_back(v.len, v.code);
    double kraft = 0;
    EXPECT_TRUE(prefix_free(codes, &kraft)) << what;
    EXPECT_LE(kraft, 1.0) << what;
  };
  for (std::size_t i = 0; i < 4; ++i) check(cavlc::kCoeffToken[i], "coeff_token " + std::to_string(i));
  check(cavlc::kCoeffTokenChromaDc, "coeff_token chroma DC");
  for (std::size_t i = 0; i < 15; ++i) check(cavlc::kTotalZeros[i], "total_zeros " + std::to_string(i + 1));
  for (std::size_t i = 0; i < 3; ++i) check(cavlc::kTotalZerosChromaDc[i], "chroma DC total_zeros");
  for (std::size_t i = 0; i < 7; ++i) check(cavlc::kRunBefore[i], "run_before " + std::to_string(i + 1));
  for (const auto* map : {&cavlc::kCbpIntraCode, &cavlc::kCbpInterCode}) {
    std::vector<bool> seen(48);
    for (std::uint8_t code : *map) seen.at(code) = true;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 48);
  }
  // Anchors of the two run-size tables: end of block and the (15, 0) escape.
  EXPECT_EQ(cavlc::kLumaVals[3], 0x00);   // the first 4-bit code, 1010
  EXPECT_EQ(cavlc::kChromaVals[0], 0x00);  // 00
}

// ---- run-size carriage of the DSP (T.81 K.5 / K.6 codes) ----

struct HuffCode {
  unsigned len = 0, code = 0;
};

std::vector<HuffCode> huff_codes(const std::uint8_t (&bits)[16], const std::uint8_t (&vals)[162]) {
  std::vector<HuffCode> out(256);
  unsigned code = 0, k = 0;
  for (unsigned len = 1; len <= 16; ++len, code <<= 1)
    for (unsigned i = 0; i < bits[len - 1]; ++i, ++code) out[vals[k++]] = {len, code};
  return out;
}

// One block's pairs; escape[i] forces the 16-bit escape for pair i.
void put_block(Bits& b, bool luma, const std::vector<Coeff>& list, int max_coeff, const std::vector<bool>& escape = {}) {
  static const auto luma_codes = huff_codes(cavlc::kLumaBits, cavlc::kLumaVals);
  static const auto chroma_codes = huff_codes(cavlc::kChromaBits, cavlc::kChromaVals);
  const auto& t = luma ? luma_codes : chroma_codes;
  int used = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::int32_t level = list[i].level;
    std::uint32_t mag = static_cast<std::uint32_t>(level < 0 ? -level : level);
    unsigned size = 0;
    while ((mag >> size) != 0) ++size;
    if ((i < escape.size() && escape[i]) || size > 10) {
      b.put(t[0xf0].len, t[0xf0].code);
      b.put(4, list[i].run);
      b.put(16, static_cast<std::uint16_t>(level));
    } else {
      const HuffCode& c = t[list[i].run << 4 | size];
      b.put(c.len, c.code);
      b.put(size, level > 0 ? static_cast<std::uint32_t>(level) : static_cast<std::uint32_t>(level + (1 << size) - 1));
    }
    used += static_cast<int>(list[i].run) + 1;
  }
  if (used < max_coeff) b.put(t[0].len, t[0].code);
}

TEST(CavlcRunSize, PairsEscapesAndEndsComeBackAsCoded) {
  struct Case {
    const char* name;
    bool luma;
    int max_coeff;
    std::vector<Coeff> list;
    std::vector<bool> escape;
  };
  const std::vector<Case> cases = {
      {"end of block only", true, 16, {}, {}},
      {"all sixteen positions, no end code", true, 16, std::vector<Coeff>(16, Coeff{0, -1}), {}},
      {"escape with run 3 and -300", true, 16, {{3, -300}, {0, 1}}, {}},
      {"escaped +1 and -1", true, 15, {{2, 5}, {0, 1}, {1, -1}}, {false, true, true}},
      {"largest levels", true, 16, {{0, 32767}, {14, -32768}}, {}},
      {"chroma DC", false, 4, {{0, 3}, {1, -2}}, {}},
      {"chroma AC to the last position", false, 15, {{13, 1}, {0, -1023}}, {}},
  };
  for (const Case& c : cases) {
    Bits b;
    put_block(b, c.luma, c.list, c.max_coeff, c.escape);
    b.put(5, 0x15);  // the next block's bits must stay unread
    b.pad32();
    cavlc::MbReader r;
    r.start(b.bytes.data(), static_cast<std::uint32_t>(b.bytes.size()));
    r.reset(0);
    std::array<Coeff, 16> got{};
    int n = cavlc::read_block(r, c.luma ? cavlc::RunSize::kLuma : cavlc::RunSize::kChroma, c.max_coeff, got.data());
    ASSERT_EQ(n, static_cast<int>(c.list.size())) << c.name;
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(got[i].run, c.list[i].run) << c.name << " " << i;
      EXPECT_EQ(got[i].level, c.list[i].level) << c.name << " " << i;
    }
    EXPECT_EQ(r.get(5), 0x15u) << c.name;
  }
}

// ---- residual blocks through the python reader ----

std::string hex(const std::vector<std::uint8_t>& v) {
  std::string s;
  char buf[3];
  for (std::uint8_t b : v) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    s += buf;
  }
  return s;
}

std::string pairs_text(const std::vector<Coeff>& list) {
  std::string s;
  for (const Coeff& c : list) s += (s.empty() ? "" : " ") + std::to_string(c.run) + ":" + std::to_string(c.level);
  return s.empty() ? "-" : s;
}

TEST(CavlcResidual, EdgeAndRandomBlocksDecodeBackInPython) {
  tsup::require_tool(tsup::python3());
  struct Case {
    int nc, max_coeff;
    std::vector<Coeff> list;
  };
  std::vector<Case> cases;
  for (int nc : {0, 1, 2, 3, 4, 7, 8, 16}) cases.push_back({nc, 16, {}});
  cases.push_back({-1, 4, {}});
  std::vector<Coeff> ones;
  for (int i = 0; i < 16; ++i) ones.push_back({0, i % 3 == 0 ? -1 : 1});
  for (int nc : {0, 2, 4, 8}) cases.push_back({nc, 16, ones});
  cases.push_back({0, 16, {{0, 5}, {1, -1}, {2, 1}, {0, 1}}});             // three trailing ones after a level
  cases.push_back({0, 16, {{0, 1}, {0, 1}, {0, 1}, {0, -1}}});             // a fourth one is a level
  cases.push_back({0, 16, {{0, 17}, {0, 1}, {0, -1}}});                    // 17 after two ones: prefix 15, suffix 0
  cases.push_back({0, 16, {{0, -17}, {0, 1}, {0, -1}}});                   // suffix 1
  cases.push_back({0, 16, {{0, 8}, {0, -15}, {0, 1}, {0, 1}, {0, 1}}});    // prefix 14 and its suffix
  cases.push_back({0, 16, {{2, 2064}, {0, 1}, {0, 1}, {0, 1}}});           // excess 2048: prefix 16
  cases.push_back({2, 16, {{0, 6000}, {0, -7000}, {3, 12300}}});           // prefix 17
  cases.push_back({4, 16, {{0, 20000}, {0, -30000}}});                     // prefix 18
  cases.push_back({8, 16, {{0, 32767}, {0, -32768}, {0, 2}}});             // prefix 19
  cases.push_back({0, 16, {{0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}, {0, 8}, {0, 9}, {0, 10}, {0, 11}, {0, 12}}});
  cases.push_back({0, 16, {{0, 30}, {0, 3}, {0, 7}, {0, 100}, {0, 4}, {0, -2}, {0, 40}, {0, 3}, {0, 3}, {0, 2}, {0, -1}}});
  cases.push_back({3, 15, std::vector<Coeff>(15, Coeff{0, 2})});           // a full 15-position block
  cases.push_back({3, 15, {{1, 2}, {0, -3}, {12, 1}}});                    // last position of 15
  cases.push_back({0, 16, {{0, 1}, {10, 2}}});                             // zerosLeft above 6
  cases.push_back({0, 16, {{14, -1}}});                                    // one coefficient at the last position
  cases.push_back({-1, 4, {{0, 3}, {0, -1}, {0, 1}, {0, 1}}});
  cases.push_back({-1, 4, {{3, 2}}});
  cases.push_back({-1, 4, {{1, 1}, {1, -9}}});
  std::mt19937 rng(38);
  const int ncs[] = {0, 1, 2, 3, 4, 6, 8, 12, -1};
  for (int i = 0; i < 600; ++i) {
    int nc = ncs[rng() % 9];
    int max_coeff = nc < 0 ? 4 : (rng() % 2 ? 16 : 15);
    std::vector<Coeff> list;
    int used = 0;
    while (used < max_coeff && rng() % 8 != 0) {
      auto run = static_cast<std::uint32_t>(rng() % 4 == 0 ? rng() % static_cast<unsigned>(max_coeff - used) : 0);
      std::int32_t mag = rng() % 3 != 0 ? 1 + static_cast<std::int32_t>(rng() % 3)
                        : rng() % 4 != 0 ? 1 + static_cast<std::int32_t>(rng() % 64) : 1 + static_cast<std::int32_t>(rng() % 32767);
      list.push_back({run, rng() % 2 ? mag : -mag});
      used += static_cast<int>(run) + 1;
    }
    cases.push_back({nc, max_coeff, list});
  }

  std::string input, expected;
  for (const Case& c : cases) {
    std::vector<std::uint8_t> ring(256);
    cavlc::BitWriter w;
    w.start(ring.data(), static_cast<std::uint32_t>(ring.size()), 0);
    cavlc::code_block(w, c.list.data(), static_cast<int>(c.list.size()), c.nc, c.max_coeff);
    w.trailing();
    ring.resize(w.pos());
    input += std::to_string(c.nc) + " " + std::to_string(c.max_coeff) + " " + hex(ring) + "\n";
    expected += pairs_text(c.list) + "\n";
  }
  std::string in_path = tsup::temp_path("cavlc_blocks.txt");
  ASSERT_TRUE(tsup::write_file(in_path, std::vector<std::uint8_t>(input.begin(), input.end())));
  int st = -1;
  std::string got =
      tsup::run(tsup::python3_stdlib() + " " CODEC_TEST_DIR "/cavlc_residual.py < " + in_path + " 2>&1", &st);
  std::remove(in_path.c_str());
  ASSERT_EQ(st, 0) << got;
  std::istringstream a(got), e(expected), in(input);
  std::string la, le, li;
  for (std::size_t i = 0; std::getline(e, le); ++i) {
    std::getline(a, la);
    std::getline(in, li);
    EXPECT_EQ(la, le) << "block " << i << ": " << li;
  }
}

// Emulation prevention: bytes the coder makes get 0x03 before a byte of 3
// or less after two zeros; so do slice bits after a header ending 00 00.
TEST(CavlcWriter, EmulationPreventionGuardsTheCodersBytesAndTheHeaderSeam) {
  std::vector<std::uint8_t> ring(8);
  cavlc::BitWriter w;
  w.start(ring.data(), 8, 5);
  w.raw_byte(0x00);
  w.raw_byte(0x00);
  w.put(4, 0x0);
  w.put(4, 0x1);  // 00 00 01 would be a start code
  w.put(16, 0x0000);
  w.put(8, 0x02);
  // Written from position 5 and wrapping: 00 00 03 01 00 00 03 02.
  EXPECT_EQ(ring, (std::vector<std::uint8_t>{0x01, 0x00, 0x00, 0x03, 0x02, 0x00, 0x00, 0x03}));
  EXPECT_EQ(w.bits(), 64u);
  EXPECT_EQ(w.pos(), 5u);
}

// ---- whole pictures ----

constexpr std::uint32_t kW = 11, kH = 9;  // 176 x 144

std::vector<std::uint8_t> escape_nal(const std::vector<std::uint8_t>& rbsp) {
  std::vector<std::uint8_t> out;
  unsigned zeros = 0;
  for (std::uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

void add_nal(std::vector<std::uint8_t>& out, std::uint8_t header, const Bits& b, bool four = true) {
  if (four) out.push_back(0);
  out.insert(out.end(), {0, 0, 1, header});
  std::vector<std::uint8_t> e = escape_nal(b.bytes);
  out.insert(out.end(), e.begin(), e.end());
}

// SPS (main, POC type 2, two reference frames) and PPS (two list-0
// references by default, deblocking control present), then an SEI.
std::vector<std::uint8_t> parameter_sets(std::uint32_t width) {
  std::vector<std::uint8_t> out;
  Bits sps;
  sps.put(8, 77);  // main: B slices
  sps.put(8, 0x40);
  sps.put(8, 30);
  sps.ue(0);
  sps.ue(12);  // log2_max_frame_num_minus4: 16-bit frame_num
  sps.ue(2);  // pic_order_cnt_type
  sps.ue(2);  // num_ref_frames
  sps.put(1, 0);
  sps.ue(width - 1);
  sps.ue(kH - 1);
  sps.put(1, 1);  // frame_mbs_only_flag
  sps.put(1, 1);  // direct_8x8_inference_flag
  sps.put(1, 0);
  sps.put(1, 0);
  sps.trailing();
  add_nal(out, 0x67, sps);
  Bits pps;
  pps.ue(0);
  pps.ue(0);
  pps.put(1, 0);
  pps.put(1, 0);
  pps.ue(0);
  pps.ue(1);  // two list-0 references by default
  pps.ue(0);
  pps.put(1, 0);
  pps.put(2, 0);
  pps.se(0);
  pps.se(0);
  pps.se(0);
  pps.put(1, 1);  // deblocking_filter_control_present_flag
  pps.put(1, 0);
  pps.put(1, 0);
  pps.trailing();
  add_nal(out, 0x68, pps, false);
  Bits sei;  // a user-data payload the walk steps over
  sei.put(8, 5);
  sei.put(8, 17);
  for (int i = 0; i < 17; ++i) sei.put(8, i < 16 ? 0x11 * i : 0);
  sei.trailing();
  add_nal(out, 0x06, sei);
  return out;
}

// The slice NAL unit header and slice header, unterminated (the coder
// continues it with the slice data).
enum class Slice { kIdr, kP, kB };

std::vector<std::uint8_t> slice_header(Slice type, std::uint32_t frame_num, int refs_override) {
  const bool idr = type == Slice::kIdr;
  Bits s;
  s.ue(0);
  s.ue(idr ? 7 : type == Slice::kP ? 5 : 6);
  s.ue(0);
  s.put(16, frame_num);
  // frame_num 0 and idr_pic_id 65535 make zero bytes that need 00 00 03.
  if (idr) s.ue(65535);
  if (type == Slice::kB) s.put(1, 1);  // direct_spatial_mv_pred_flag
  if (!idr) {
    s.put(1, refs_override > 0 ? 1 : 0);
    if (refs_override > 0) s.ue(static_cast<std::uint32_t>(refs_override - 1));
    if (refs_override > 0 && type == Slice::kB) s.ue(0);
    s.put(1, 0);  // no reordering
    if (type == Slice::kB) s.put(1, 0);
  }
  if (idr) s.put(2, 0);
  else s.put(1, 0);
  s.se(0);   // slice_qp_delta
  s.ue(0);   // deblocking on
  s.se(0);
  s.se(0);
  // Escape the whole bytes only: the last partial byte stays as it is.
  std::vector<std::uint8_t> whole(s.bytes.begin(), s.bytes.begin() + s.n / 8);
  std::vector<std::uint8_t> out = {0, 0, 0, 1, static_cast<std::uint8_t>(idr ? 0x65 : 0x41)};
  std::vector<std::uint8_t> e = escape_nal(whole);
  out.insert(out.end(), e.begin(), e.end());
  if (s.n % 8 != 0) out.push_back(s.bytes.back());
  return out;
}

struct Picture {
  std::vector<std::uint8_t> header;
  std::uint32_t header_bits = 0;  // up to the slice header's last bit
  Bits records;
  std::vector<std::uint32_t> record_bytes;
  std::uint32_t stat_bits_expected_nonzero = 0;
};

// Random records of every kind a P or I slice takes, with valid prediction
// choices (DC for macroblock-edge intra blocks).
struct RecordMaker {
  std::mt19937 rng{1338};
  int qp = 26;
  // What ffmpeg's macroblock-type map may show for each macroblock (two
  // characters, choices split by '|') and each macroblock's QP.
  std::vector<std::string> types;
  std::vector<int> qps;
  void next_picture() {
    qp = 26;
    types.clear();
    qps.clear();
  }
  void expect(const char* type) {
    types.emplace_back(type);
    qps.push_back(qp);
  }

  std::int32_t qp_delta(bool coded) {
    if (!coded) return 0;
    int d = static_cast<int>(rng() % 7) - 3;
    if (qp + d < 16 || qp + d > 40) d = -d;
    qp += d;
    return d;
  }
  std::vector<Coeff> block(int max_coeff, bool small = false) {
    std::vector<Coeff> list;
    int used = 0;
    while (used < max_coeff && rng() % 4 != 0) {
      auto run = static_cast<std::uint32_t>(rng() % 3 == 0 ? rng() % static_cast<unsigned>(max_coeff - used) : 0);
      std::int32_t mag = small || rng() % 8 != 0 ? 1 + static_cast<std::int32_t>(rng() % 2)
                                                 : 1 + static_cast<std::int32_t>(rng() % 3000);
      list.push_back({run, rng() % 2 ? mag : -mag});
      used += static_cast<int>(run) + 1;
    }
    return list;
  }
  void residual(Bits& b, bool i16, std::uint32_t cbp) {
    if (i16) {
      put_block(b, true, block(16), 16);
      if ((cbp & 3u) != 0)
        for (int i = 0; i < 16; ++i) put_block(b, true, block(15, true), 15, {true});
    } else {
      for (int i = 0; i < 16; ++i)
        if ((cbp >> (i / 4)) & 1u) put_block(b, true, block(16, true), 16);
    }
    std::uint32_t chroma = (cbp >> 4) & 3u;
    if (chroma >= 1)
      for (int i = 0; i < 2; ++i) put_block(b, false, block(4), 4);
    if (chroma == 2)
      for (int i = 0; i < 8; ++i) put_block(b, false, block(15, true), 15);
  }
  std::uint32_t motion() {
    auto x = static_cast<std::int32_t>(rng() % 33) - 16, y = static_cast<std::int32_t>(rng() % 17) - 8;
    if (rng() % 32 == 0) x = rng() % 2 ? 8000 : -8000;  // past 12 bits of the 15-bit field
    if (rng() % 32 == 0) y = rng() % 2 ? 1500 : -1500;  // the 12-bit field
    return (static_cast<std::uint32_t>(x) & 0x7fffu) << 16 | (static_cast<std::uint32_t>(y) & 0xfffu);
  }
  static std::uint32_t header(bool skip, bool whole, bool intra, std::uint32_t cbp, std::int32_t qpd,
                              std::uint32_t stat, std::uint32_t ref0, std::uint32_t ref1 = 7,
                              bool direct0 = false) {
    return (skip ? 1u << 31 : 0) | (whole ? 1u << 30 : 0) | (intra ? 1u << 29 : 0) | cbp << 22 |
           (static_cast<std::uint32_t>(qpd) & 63u) << 16 | stat << 8 | (direct0 ? 1u << 7 : 0) | ref0 << 4 | ref1;
  }
  // B records: skip, direct 16x16 with residual, 16x16 on either or both
  // lists, 8x8 of direct and list blocks, intra.
  std::uint32_t b_record(Bits& b, std::uint32_t mb) {
    unsigned start = b.n;
    auto kind = static_cast<unsigned>(rng() % 6);
    if (mb == kW * kH - 1) kind = 0;
    auto cbp = static_cast<std::uint32_t>(rng() % 48);
    if (kind == 0) {
      b.put(32, header(true, false, false, 0, 0, 3, 0));
      expect("d ");
    } else if (kind == 1) {
      if (cbp == 0) cbp = 33;
      b.put(32, header(true, false, false, cbp, qp_delta(true), 2, 0));
      residual(b, false, cbp);
      expect("D ");
    } else if (kind == 2) {
      auto lists = static_cast<unsigned>(1 + rng() % 3);
      std::uint32_t r0 = (lists & 1u) != 0 ? static_cast<std::uint32_t>(rng() % 2) : 6 + static_cast<std::uint32_t>(rng() % 2);
      std::uint32_t r1 = (lists & 2u) != 0 ? 0u : 7u;
      b.put(32, header(false, true, false, cbp, qp_delta(cbp != 0), 2, r0, r1));
      if ((lists & 1u) != 0) b.put(32, motion());
      if ((lists & 2u) != 0) b.put(32, motion());
      residual(b, false, cbp);
      expect(lists == 1 ? "> " : lists == 2 ? "< " : "X ");
    } else if (kind == 3 || kind == 4) {
      std::array<bool, 4> direct{};
      std::array<std::uint32_t, 4> r0{}, r1{};
      for (int i = 0; i < 4; ++i) {
        auto use = static_cast<unsigned>(rng() % 4);  // 0 direct, 1 list 0, 2 list 1, 3 both
        direct[i] = use == 0;
        r0[i] = (use & 1u) != 0 ? static_cast<std::uint32_t>(rng() % 2) : 6;
        r1[i] = (use & 2u) != 0 ? 0u : 7u;
        if (direct[i]) r0[i] = static_cast<std::uint32_t>(rng() % 2), r1[i] = 0;  // ignored when direct
      }
      b.put(32, header(false, false, false, cbp, qp_delta(cbp != 0), 2, r0[0], r1[0], direct[0]));
      b.put(32, (direct[1] ? 1u << 27 : 0) | r0[1] << 24 | (direct[2] ? 1u << 23 : 0) | r0[2] << 20 |
                    (direct[3] ? 1u << 19 : 0) | r0[3] << 16 | r1[1] << 8 | r1[2] << 4 | r1[3]);
      for (int i = 0; i < 4; ++i)
        if (!direct[i] && r0[i] < 6) b.put(32, motion());
      for (int i = 0; i < 4; ++i)
        if (!direct[i] && r1[i] < 6) b.put(32, motion());
      residual(b, false, cbp);
      expect("X+|D+|<+|>+");
    } else {
      b.put(32, header(false, true, true, 2u << 2 | 1u << 4, qp_delta(true), 0, 0));
      residual(b, true, 1u << 4);
      expect("I ");
    }
    b.pad32();
    return (b.n - start) / 8;
  }
  // One record; answers its length in bytes.
  std::uint32_t record(Bits& b, bool p_slice, std::uint32_t refs, std::uint32_t mb) {
    unsigned start = b.n;
    unsigned kind = p_slice ? rng() % 7 : rng() % 2;
    if (p_slice && mb == kW * kH - 1) kind = 2;  // the last macroblock skipped
    std::uint32_t cbp = rng() % 48;
    if (kind == 0) {  // intra 16x16, DC prediction
      std::uint32_t ac = rng() % 2, chroma = rng() % 3;
      b.put(32, header(false, true, true, (ac ? 3u : 0u) | 2u << 2 | chroma << 4, qp_delta(true), 0, 0));
      residual(b, true, (ac ? 3u : 0u) | chroma << 4);
      expect("I ");
    } else if (kind == 1) {  // intra 4x4: predicted modes at the edges, any inside
      b.put(32, header(false, false, true, cbp, qp_delta(cbp != 0), 1, 0));
      for (int i = 0; i < 16; ++i) {
        int x = ((i / 4) % 2) * 2 + i % 2, y = (i / 8) * 2 + (i % 4) / 2;
        b.put(4, x > 0 && y > 0 ? rng() % 8 : 8);
      }
      residual(b, false, cbp);
      expect("i ");
    } else if (kind == 2 || kind == 3) {  // P_Skip
      b.put(32, header(true, false, false, 0, 0, 3, 0));
      expect("S ");
    } else if (kind == 4) {  // skip flag with residual: P_L0_16x16
      if (cbp == 0) cbp = 1;
      b.put(32, header(true, false, false, cbp, qp_delta(true), 2, rng() % refs));
      b.put(32, motion());
      residual(b, false, cbp);
      expect("> ");
    } else if (kind == 5) {  // P_L0_16x16
      b.put(32, header(false, true, false, cbp, qp_delta(cbp != 0), 2, rng() % refs));
      b.put(32, motion());
      residual(b, false, cbp);
      expect("> ");
    } else {  // P_8x8, sometimes all references 0
      bool zero = rng() % 2 == 0;
      std::uint32_t r[4];
      for (std::uint32_t& x : r) x = zero ? 0 : rng() % refs;
      b.put(32, header(false, false, false, cbp, qp_delta(cbp != 0), 2, r[0]));
      b.put(32, r[1] << 24 | r[2] << 20 | r[3] << 16);
      for (int i = 0; i < 4; ++i) b.put(32, motion());
      residual(b, false, cbp);
      expect(">+");
    }
    b.pad32();
    return (b.n - start) / 8;
  }
};

// ffmpeg's per-picture macroblock maps (-debug mb_type or qp): each map's
// rows joined, each macroblock's cell cut to `keep` of its `cell` characters.
std::vector<std::string> debug_maps(const std::string& log, std::size_t cell, std::size_t keep) {
  std::vector<std::string> maps;
  std::istringstream in(log);
  std::string line;
  std::size_t rows = 0;
  while (std::getline(in, line)) {
    if (line.find("New frame, type:") != std::string::npos) {
      maps.emplace_back();
      rows = kH;
      continue;
    }
    std::size_t at = line.find("] ");
    if (rows == 0 || at == std::string::npos) continue;
    --rows;
    std::string cells = line.substr(at + 2);
    for (std::size_t i = 0; i + keep <= cells.size() && i / cell < kW; i += cell) maps.back() += cells.substr(i, keep);
  }
  return maps;
}

struct Rings {
  std::unique_ptr<soc::Dram> dram;
  std::uint32_t out_base = soc::kDramBase + 0x100000, out_len = 0x10000;
  std::uint32_t hdr_base = soc::kDramBase + 0x200000, hdr_len = 0x1000;
  std::uint32_t mb_base = soc::kDramBase + 0x300000, mb_len = 0x4000;
  Rings() {
    if (!soc::dram_present()) dram = std::make_unique<soc::Dram>();
  }
  static void put(std::uint32_t base, std::uint32_t len, std::uint32_t at, const std::vector<std::uint8_t>& v) {
    auto* p = static_cast<std::uint8_t*>(dram_span(base, len));
    for (std::size_t i = 0; i < v.size(); ++i) p[(at - base + i) % len] = v[i];
  }
  static std::vector<std::uint8_t> get(std::uint32_t base, std::uint32_t len, std::uint32_t at, std::uint32_t n) {
    const auto* p = static_cast<const std::uint8_t*>(dram_span(base, len));
    std::vector<std::uint8_t> out(n);
    for (std::uint32_t i = 0; i < n; ++i) out[i] = p[(at - base + i) % len];
    return out;
  }
};

// I, P with one reference, P with two (te as one bit), B (two list-0
// references, one list-1), each picture's rings wrapping: ffmpeg decodes the
// four pictures without a complaint.
TEST(CavlcEncode, PicturesFromRecordsDecodeInFfmpegAcrossRingWraps) {
  tsup::require_tool("ffmpeg");
  Rings rings;
  cavlc_cfg_t& c = cavlc_cfg;
  c = {};
  c.out_base = rings.out_base;
  c.out_limit = rings.out_base + rings.out_len - 1;
  c.header_base = rings.hdr_base;
  c.header_limit = rings.hdr_base + rings.hdr_len - 1;
  c.pjpeg_base = rings.mb_base;
  c.pjpeg_limit = rings.mb_base + rings.mb_len - 1;
  cavlc_init();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.versions)), "1399");
  EXPECT_EQ(c.pjpeg_rp, c.pjpeg_base);

  RecordMaker maker;
  std::vector<std::uint8_t> stream;
  std::vector<std::vector<std::string>> want_types;
  std::vector<std::string> want_qps;
  std::uint32_t out_wp = c.out_limit + 1 - 96;     // the first picture wraps
  std::uint32_t hdr_at = c.header_limit + 1 - 20;  // so does its SPS
  std::uint32_t mb_wp = c.pjpeg_base;
  const int refs[4] = {1, 1, 2, 2};
  const Slice types[4] = {Slice::kIdr, Slice::kP, Slice::kP, Slice::kB};
  for (int pic = 0; pic < 4; ++pic) {
    std::vector<std::uint8_t> hdr = {0, 0, 0, 1, 9, 0x10};  // delimiter
    std::vector<std::uint8_t> ps = parameter_sets(kW);
    hdr.insert(hdr.end(), ps.begin(), ps.end());
    std::vector<std::uint8_t> sh = slice_header(types[pic], static_cast<std::uint32_t>(pic), pic == 1 ? 1 : 0);
    const std::uint8_t escaped[3] = {0, 0, 3};
    if (pic == 0) {
      ASSERT_NE(std::search(sh.begin() + 4, sh.end(), escaped, escaped + 3), sh.end());
    }
    hdr.insert(hdr.end(), sh.begin(), sh.end());
    Rings::put(rings.hdr_base, rings.hdr_len, hdr_at, hdr);

    Bits records;
    std::uint32_t total = 0;
    maker.next_picture();
    for (std::uint32_t mb = 0; mb < kW * kH; ++mb)
      total += types[pic] == Slice::kB ? maker.b_record(records, mb)
                                        : maker.record(records, pic > 0, static_cast<std::uint32_t>(refs[pic]), mb);
    ASSERT_LT(records.bytes.size() + 32, rings.mb_len);
    want_types.push_back(maker.types);
    std::string q;
    for (int v : maker.qps) q += std::to_string(v);
    want_qps.push_back(q);
    Rings::put(rings.mb_base, rings.mb_len, mb_wp, records.bytes);
    mb_wp = rings.mb_base + (mb_wp - rings.mb_base + ((total + 31) & ~31u)) % rings.mb_len;

    c.src = hdr_at;
    c.src_size = static_cast<std::uint32_t>(hdr.size()) + 8;  // a few bytes the DSP rounded up
    c.out_wp = out_wp;
    c.result_count = static_cast<std::uint32_t>(pic);
    cavlc_encode();
    EXPECT_EQ(c.cavlc_error, 0u);
    EXPECT_EQ(c.pjpeg_error, 0u);
    EXPECT_EQ(c.slice_type, types[pic] == Slice::kIdr ? 2u : types[pic] == Slice::kP ? 0u : 1u);
    EXPECT_EQ(c.spare, total) << pic;
    EXPECT_EQ(c.pjpeg_rp, mb_wp) << pic;
    EXPECT_EQ(c.src_size, hdr.size()) << "header bytes up to the slice header's last (partial) byte";
    std::uint32_t counted = c.results[pic][0] + c.results[pic][1] + c.results[pic][2] + c.results[pic][3];
    EXPECT_GT(counted, 0u);
    std::vector<std::uint8_t> coded = Rings::get(rings.out_base, rings.out_len, out_wp, c.out_size);
    // The header bytes lead the picture as they were (the partial last byte aside).
    EXPECT_TRUE(std::equal(hdr.begin(), hdr.end() - 1, coded.begin())) << pic;
    EXPECT_LT(counted, c.out_size * 8) << "slice data bits, not the header";
    stream.insert(stream.end(), coded.begin(), coded.end());
    out_wp = rings.out_base + (out_wp - rings.out_base + ((c.out_size + 31) & ~31u)) % rings.out_len;
    hdr_at = rings.hdr_base + (hdr_at - rings.hdr_base + ((static_cast<std::uint32_t>(hdr.size()) + 31) & ~31u)) % rings.hdr_len;
  }
  std::string file = tsup::temp_path("cavlc_pictures.h264");
  ASSERT_TRUE(tsup::write_file(file, stream));
  int st = -1;
  std::string err = tsup::run("ffmpeg -nostdin -v error -err_detect explode -xerror -i " + file +
                                  " -f framemd5 - 2>&1 >/dev/null",
                              &st);
  std::string frames = tsup::run("ffmpeg -nostdin -v quiet -i " + file + " -f framemd5 - | grep -vc '^#'");
  std::string kinds = tsup::run("ffprobe -v error -show_frames -show_entries frame=pict_type,width,height -of csv " + file +
                                " | grep -o '^frame,[0-9]*,[0-9]*,[IPB]'");
  // Every macroblock's type and QP as the records gave them.
  std::vector<std::string> maps =
      debug_maps(tsup::run("ffmpeg -nostdin -threads 1 -debug mb_type -i " + file + " -f null - 2>&1"), 3, 2);
  std::vector<std::string> qps = debug_maps(tsup::run("ffmpeg -nostdin -threads 1 -debug qp -i " + file + " -f null - 2>&1"), 2, 2);
  std::remove(file.c_str());
  ASSERT_GE(maps.size(), 4u);
  ASSERT_GE(qps.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string& map = maps[maps.size() - 4 + i];
    ASSERT_EQ(map.size(), 2 * want_types[i].size());
    for (std::size_t mb = 0; mb < want_types[i].size(); ++mb)
      EXPECT_NE(("|" + want_types[i][mb] + "|").find("|" + map.substr(2 * mb, 2) + "|"), std::string::npos)
          << "picture " << i << " macroblock " << mb << ": " << map.substr(2 * mb, 2);
    EXPECT_EQ(qps[qps.size() - 4 + i], want_qps[i]) << "picture " << i;
  }
  EXPECT_EQ(st, 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(std::stoi(frames), 4);
  EXPECT_EQ(kinds, "frame,176,144,I\nframe,176,144,P\nframe,176,144,P\nframe,176,144,B\n");
}

// A P picture of skips only: one mb_skip_run of the macroblock count; and a
// header stream without a slice: status 1, the walked bytes copied.
TEST(CavlcEncode, AllSkipsAndAHeaderWithoutASlice) {
  Rings rings;
  cavlc_cfg_t& c = cavlc_cfg;
  c = {};
  c.out_base = rings.out_base;
  c.out_limit = rings.out_base + rings.out_len - 1;
  c.header_base = rings.hdr_base;
  c.header_limit = rings.hdr_base + rings.hdr_len - 1;
  c.pjpeg_base = rings.mb_base;
  c.pjpeg_limit = rings.mb_base + rings.mb_len - 1;
  cavlc_init();
  std::vector<std::uint8_t> hdr = parameter_sets(kW);
  std::vector<std::uint8_t> sh = slice_header(Slice::kP, 1, 1);
  hdr.insert(hdr.end(), sh.begin(), sh.end());
  Rings::put(rings.hdr_base, rings.hdr_len, rings.hdr_base, hdr);
  Bits records;
  for (std::uint32_t mb = 0; mb < kW * kH; ++mb) records.put(32, RecordMaker::header(true, false, false, 0, 0, 3, 0));
  Rings::put(rings.mb_base, rings.mb_len, rings.mb_base, records.bytes);
  c.src = rings.hdr_base;
  c.src_size = static_cast<std::uint32_t>(hdr.size());
  c.out_wp = rings.out_base;
  c.result_count = 6;  // past the six counters: nothing counted
  cavlc_encode();
  EXPECT_EQ(c.cavlc_error, 0u);
  EXPECT_EQ(c.spare, kW * kH * 4);
  EXPECT_EQ(c.pjpeg_rp, rings.mb_base + ((kW * kH * 4 + 31) & ~31u));
  // After the slice header (31 bits: three bytes and seven): ue(99) =
  // 0000001 100100, then the stop bit.
  std::vector<std::uint8_t> coded = Rings::get(rings.out_base, rings.out_len, rings.out_base, c.out_size);
  Bits tail;
  tail.put(7, static_cast<std::uint32_t>(hdr.back() >> 1));
  tail.put(13, 0x64);
  tail.trailing();
  std::vector<std::uint8_t> expect(hdr.begin(), hdr.end() - 1);
  std::vector<std::uint8_t> t = escape_nal(tail.bytes);
  expect.insert(expect.end(), t.begin(), t.end());
  EXPECT_EQ(coded, expect);
  for (std::uint32_t k = 0; k < 4; ++k) EXPECT_EQ(c.results[5][k], 0u);

  // No slice within the budget: status 1, the bytes walked copied. Its SPS
  // names another width, but the first one stays in force.
  std::vector<std::uint8_t> only_ps = parameter_sets(kW + 4);
  Rings::put(rings.hdr_base, rings.hdr_len, rings.hdr_base, only_ps);
  c.src = rings.hdr_base;
  c.src_size = static_cast<std::uint32_t>(only_ps.size());
  c.out_wp = rings.out_base;
  std::uint32_t rp = c.pjpeg_rp;
  Rings::put(rings.mb_base, rings.mb_len, rp, records.bytes);
  c.result_count = 0;
  cavlc_encode();
  EXPECT_EQ(c.cavlc_error, 1u);
  EXPECT_EQ(c.src_size, 0u);
  std::vector<std::uint8_t> copied = Rings::get(rings.out_base, rings.out_len, rings.out_base, static_cast<std::uint32_t>(only_ps.size()));
  EXPECT_EQ(copied, only_ps);
  EXPECT_EQ(c.pjpeg_rp, rings.mb_base + (rp - rings.mb_base + ((kW * kH * 4 + 31) & ~31u)) % rings.mb_len)
      << "the picture's records are consumed all the same";
}

}  // namespace
