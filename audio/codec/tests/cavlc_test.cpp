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
#include "cavlc_stream.h"
#include "codec/cavlc.h"
#include "soc/dram.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using cavlc::Coeff;
using namespace cavlctest;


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

TEST(CavlcReader, ReadsAcrossTheRingEndBitForBit) {
  // Odd ring sizes and every start mark: the bytes wrap at each offset of
  // the reader's eight-byte fills; widths 0..32 in a random mix.
  std::mt19937 rng(7);
  for (std::uint32_t size : {9u, 13u, 64u}) {
    std::vector<std::uint8_t> ring(size);
    for (auto& b : ring) b = static_cast<std::uint8_t>(rng());
    for (std::uint32_t mark = 0; mark < size; ++mark) {
      cavlc::MbReader r;
      r.start(ring.data(), size);
      r.reset(mark);
      std::uint64_t bit = 0;
      for (int step = 0; step < 200; ++step) {
        unsigned n = rng() % 33;
        std::uint32_t want = 0;
        for (unsigned i = 0; i < n; ++i, ++bit) {
          std::uint8_t byte = ring[(mark + bit / 8) % size];
          want = want << 1 | ((byte >> (7 - bit % 8)) & 1u);
        }
        ASSERT_EQ(r.get(n), want) << "size " << size << " mark " << mark << " step " << step;
      }
      EXPECT_EQ(r.record_bytes(), (bit + 31) / 32 * 4);
    }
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
  for (const Coeff& c : list) {
    if (!s.empty()) s += ' ';
    ((s += std::to_string(c.run)) += ':') += std::to_string(c.level);
  }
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
    (expected += pairs_text(c.list)) += '\n';
  }
  std::string in_path = tsup::temp_path("cavlc_blocks.txt");
  ASSERT_TRUE(tsup::write_file(in_path, std::vector<std::uint8_t>(input.begin(), input.end())));
  int st = -1;
  std::string got =
      tsup::run(tsup::python3_stdlib() + " " + std::string(CODEC_TEST_DIR) + "/cavlc_residual.py < " + in_path + " 2>&1", &st);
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

// A level of magnitude 1 that the DSP sent through the (15, 0) escape is a
// trailing one like a plain +-1: H.264's decoder takes TrailingOnes from the
// coefficients, so the block codes bit for bit as its plain carriage does and
// reads back to the same coefficients.
TEST(CavlcResidual, EscapedOnesCountAsTrailingOnes) {
  tsup::require_tool(tsup::python3());
  struct Case {
    const char* name;
    bool luma;
    int nc, max_coeff;
    std::vector<Coeff> list;
    std::vector<bool> escape;
  };
  const std::vector<Case> cases = {
      {"escaped +1 last", true, 0, 16, {{0, 5}, {0, 1}}, {false, true}},
      {"escaped -1 after plain ones", true, 2, 16, {{1, 7}, {0, 1}, {2, -1}, {0, -1}}, {false, false, false, true}},
      {"three escaped ones", true, 4, 16, {{0, 3}, {0, -1}, {0, 1}, {0, -1}}, {false, true, true, true}},
      {"fourth escaped one is a level", true, 0, 16, {{0, 1}, {0, -1}, {0, 1}, {0, 1}}, {true, false, false, true}},
      {"escaped one alone at the last position", true, 8, 15, {{14, -1}}, {true}},
      {"escaped one with run 15", true, 0, 16, {{15, 1}}, {true}},
      {"more than ten coefficients", true, 0, 16,
       {{0, 9}, {0, 8}, {0, 7}, {0, 6}, {0, 5}, {0, 4}, {0, 3}, {0, 2}, {0, 2}, {0, 1}, {0, -1}},
       {false, false, false, false, false, false, false, false, false, true, true}},
      {"chroma DC", false, -1, 4, {{0, 2}, {1, -1}}, {false, true}},
      {"chroma AC", false, 1, 15, {{2, -4}, {0, 1}, {3, 1}}, {false, true, true}},
  };
  std::string input, expected;
  for (const Case& c : cases) {
    std::vector<std::uint8_t> coded[2];
    for (int escaped = 0; escaped < 2; ++escaped) {
      Bits b;
      put_block(b, c.luma, c.list, c.max_coeff, escaped != 0 ? c.escape : std::vector<bool>{});
      b.pad32();
      cavlc::MbReader r;
      r.start(b.bytes.data(), static_cast<std::uint32_t>(b.bytes.size()));
      r.reset(0);
      std::array<Coeff, 16> got{};
      const int n =
          cavlc::read_block(r, c.luma ? cavlc::RunSize::kLuma : cavlc::RunSize::kChroma, c.max_coeff, got.data());
      ASSERT_EQ(n, static_cast<int>(c.list.size())) << c.name;
      std::vector<std::uint8_t> ring(256);
      cavlc::BitWriter w;
      w.start(ring.data(), static_cast<std::uint32_t>(ring.size()), 0);
      cavlc::code_block(w, got.data(), n, c.nc, c.max_coeff);
      w.trailing();
      ring.resize(w.pos());
      coded[escaped] = ring;
    }
    EXPECT_EQ(hex(coded[1]), hex(coded[0])) << c.name << ": the escaped carriage codes otherwise";
    input += std::to_string(c.nc) + " " + std::to_string(c.max_coeff) + " " + hex(coded[1]) + "\n";
    (expected += pairs_text(c.list)) += '\n';
  }
  const std::string in_path = tsup::temp_path("cavlc_escaped_ones.txt");
  ASSERT_TRUE(tsup::write_file(in_path, std::vector<std::uint8_t>(input.begin(), input.end())));
  int st = -1;
  const std::string got =
      tsup::run(tsup::python3_stdlib() + " " + std::string(CODEC_TEST_DIR) + "/cavlc_residual.py < " + in_path + " 2>&1", &st);
  std::remove(in_path.c_str());
  ASSERT_EQ(st, 0) << got;
  std::istringstream a(got), e(expected);
  std::string la, le;
  for (std::size_t i = 0; std::getline(e, le); ++i) {
    std::getline(a, la);
    EXPECT_EQ(la, le) << cases[i].name;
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

// A writer one bit at a time over an unbounded byte list, the model of the
// coder's bit writer: emulation prevention as each byte completes.
struct ModelWriter {
  std::vector<std::uint8_t> bytes;
  std::uint32_t acc = 0;
  unsigned nacc = 0, zeros = 0;
  void store(std::uint8_t b) {
    bytes.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  void put(unsigned n, std::uint32_t v) {
    for (unsigned i = n; i-- > 0;) {
      acc = acc << 1 | ((v >> i) & 1u);
      if (++nacc == 8) {
        auto b = static_cast<std::uint8_t>(acc);
        if (zeros >= 2 && b <= 3) store(0x03);
        store(b);
        acc = 0;
        nacc = 0;
      }
    }
  }
  std::uint64_t bits() const { return bytes.size() * 8u + nacc; }
};

TEST(CavlcWriter, ManyAppendsMatchABitAtATimeWriterAcrossTheRingEnd) {
  // Zero-heavy values (start-code-like runs), every length 0..32, raw bytes
  // and counts asked between appends; the ring is an odd size so words
  // straddle its end at every offset.
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    constexpr std::uint32_t kRing = 61;
    std::vector<std::uint8_t> ring(kRing, 0xEE);
    cavlc::BitWriter w;
    const std::uint32_t start = seed * 7 % kRing;
    w.start(ring.data(), kRing, start);
    ModelWriter m;
    for (int step = 0; step < 4000; ++step) {
      unsigned what = rng() % 16;
      if (what == 0 && m.nacc == 0) {
        auto b = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0 : rng() % 5);
        w.raw_byte(b);
        m.store(b);
        continue;
      }
      unsigned n = rng() % 33;
      std::uint32_t v = rng();
      switch (rng() % 4) {
        case 0: v = 0; break;
        case 1: v &= 3u; break;
        case 2: v = ~0u; break;
        default: break;
      }
      w.put(n, v);
      m.put(n, n == 32 ? v : v & ((1u << n) - 1u));
      if (rng() % 8 == 0) {
        ASSERT_EQ(w.bits(), m.bits()) << "step " << step;
      }
    }
    w.trailing();
    m.put(1, 1);
    if (m.nacc != 0) m.put(8 - m.nacc, 0);
    ASSERT_EQ(w.bits(), m.bits());
    std::vector<std::uint8_t> want(kRing, 0xEE);
    for (std::size_t i = 0; i < m.bytes.size(); ++i) want[(start + i) % kRing] = m.bytes[i];
    EXPECT_EQ(ring, want);
    EXPECT_EQ(w.pos(), (start + m.bytes.size()) % kRing);
  }
}

// ---- whole pictures ----

constexpr std::uint32_t kW = 11, kH = 9;  // 176 x 144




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
  // The coder's record cleared, its rings set, cavlc_init run.
  cavlc_cfg_t& setup() const {
    cavlc_cfg_t& c = cavlc_cfg;
    c = {};
    c.out_base = out_base;
    c.out_limit = out_base + out_len - 1;
    c.header_base = hdr_base;
    c.header_limit = hdr_base + hdr_len - 1;
    c.pjpeg_base = mb_base;
    c.pjpeg_limit = mb_base + mb_len - 1;
    cavlc_init();
    return c;
  }
  // Header bytes and records at the starts of their rings and out_wp at the
  // output ring's start: the record ready for cavlc_encode.
  void load(cavlc_cfg_t& c, const std::vector<std::uint8_t>& hdr, const std::vector<std::uint8_t>& records) const {
    put(hdr_base, hdr_len, hdr_base, hdr);
    put(mb_base, mb_len, mb_base, records);
    c.src = hdr_base;
    c.src_size = static_cast<std::uint32_t>(hdr.size());
    c.out_wp = out_base;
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
  cavlc_cfg_t& c = rings.setup();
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
    std::vector<std::uint8_t> ps = parameter_sets(kW, kH);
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
    {
      std::string types = "|", got = "|";
      (types += want_types[i][mb]) += '|';
      (got += map.substr(2 * mb, 2)) += '|';
      EXPECT_NE(types.find(got), std::string::npos)
          << "picture " << i << " macroblock " << mb << ": " << map.substr(2 * mb, 2);
    }
    EXPECT_EQ(qps[qps.size() - 4 + i], want_qps[i]) << "picture " << i;
  }
  EXPECT_EQ(st, 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(std::stoi(frames), 4);
  EXPECT_EQ(kinds, "frame,176,144,I\nframe,176,144,P\nframe,176,144,P\nframe,176,144,B\n");
}

// A P picture of skips only: one mb_skip_run of the macroblock count; a
// header stream without a slice: status 1, the walked bytes copied; records
// ending on a 32-byte boundary: no padding.
TEST(CavlcEncode, SkipsOnlyNoSliceAndRecordsEndingOnA32ByteBoundary) {
  Rings rings;
  cavlc_cfg_t& c = rings.setup();
  std::vector<std::uint8_t> hdr = parameter_sets(kW, kH);
  std::vector<std::uint8_t> sh = slice_header(Slice::kP, 1, 1);
  hdr.insert(hdr.end(), sh.begin(), sh.end());
  Bits records;
  for (std::uint32_t mb = 0; mb < kW * kH; ++mb) records.put(32, RecordMaker::header(true, false, false, 0, 0, 3, 0));
  rings.load(c, hdr, records.bytes);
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
  std::vector<std::uint8_t> only_ps = parameter_sets(kW + 4, kH);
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

  // Records that total a multiple of 32 bytes (94 skips of 4 bytes, five
  // P_L0_16x16 of 8): the next picture's records start right behind them.
  Bits exact;
  for (std::uint32_t mb = 0; mb < kW * kH; ++mb) {
    bool moved = mb >= 10 && mb < 15;
    exact.put(32, RecordMaker::header(!moved, moved, false, 0, 0, 2, 0));
    if (moved) exact.put(32, 0x00040002u);  // mvd (4, 2)
  }
  ASSERT_EQ(exact.bytes.size(), 416u);
  rp = c.pjpeg_rp;
  Rings::put(rings.mb_base, rings.mb_len, rp, exact.bytes);
  Rings::put(rings.hdr_base, rings.hdr_len, rings.hdr_base, hdr);
  c.src = rings.hdr_base;
  c.src_size = static_cast<std::uint32_t>(hdr.size());
  cavlc_encode();
  EXPECT_EQ(c.cavlc_error, 0u);
  EXPECT_EQ(c.spare, 416u);
  EXPECT_EQ(c.pjpeg_rp, rings.mb_base + (rp - rings.mb_base + 416) % rings.mb_len);
}

// The six per-picture counters and the caller's totals after them, filled
// with a pattern: index 5 counts into its own row only; an index past the
// rows (the one after, 2^31, 2^32 - 1) codes the same picture and writes no
// counter, neither a row nor the field behind them.
TEST(CavlcEncode, PictureIndexPastTheSixCountersWritesNoCounter) {
  std::vector<std::uint8_t> coded_at5;
  for (std::uint32_t index : {5u, 6u, 7u, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(index);
    Rings rings;
    cavlc_cfg_t& c = rings.setup();
    std::vector<std::uint8_t> hdr = parameter_sets(kW, kH);
    std::vector<std::uint8_t> sh = slice_header(Slice::kP, 1, 1);
    hdr.insert(hdr.end(), sh.begin(), sh.end());
    Bits records;  // moved macroblocks in classes 1 and 2, the rest skipped
    for (std::uint32_t mb = 0; mb < kW * kH; ++mb) {
      const bool moved = mb % 10 == 3;
      records.put(32, RecordMaker::header(!moved, moved, false, 0, 0, moved ? 1 + mb / 10 % 2 : 3, 0));
      if (moved) records.put(32, 0x00050ffdu);  // mvd (5, -3)
    }
    std::uint32_t fill = 0xA5000000u;
    for (auto& row : c.results)
      for (std::uint32_t& v : row) v = fill++;
    for (std::uint32_t& v : c.total_bits) v = fill++;
    cavlc_cfg_t before = c;
    rings.load(c, hdr, records.bytes);
    c.result_count = index;
    cavlc_encode();
    EXPECT_EQ(c.cavlc_error, 0u);
    const std::vector<std::uint8_t> coded = Rings::get(rings.out_base, rings.out_len, rings.out_base, c.out_size);
    for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(c.total_bits[k], before.total_bits[k]) << "total " << k;
    const std::size_t rows = index == 5 ? 5 : 6;
    for (std::size_t row = 0; row < rows; ++row)
      for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(c.results[row][k], before.results[row][k]) << row << "/" << k;
    if (index == 5) {
      coded_at5 = coded;
      EXPECT_EQ(c.results[5][0], 0u);
      EXPECT_GT(c.results[5][1], 0u);
      EXPECT_GT(c.results[5][2], 0u);
      EXPECT_EQ(c.results[5][3], 5u) << "the last macroblock's class takes the final skip run, ue(5)";
    } else {
      EXPECT_EQ(coded, coded_at5);
    }
  }
}

// One picture's records placed so the record ring's end falls inside them:
// right after a record, inside a record and right before one. The coded
// bytes, the record total and the next read position are those of the same
// records read from the ring's start.
TEST(CavlcEncode, RecordsAcrossTheRecordRingEndCodeAsFromItsStart) {
  RecordMaker maker;
  maker.next_picture();
  Bits records;
  std::vector<std::uint32_t> ends;  // byte offset after each record
  std::uint32_t total = 0;
  for (std::uint32_t mb = 0; mb < kW * kH; ++mb) {
    total += maker.record(records, false, 1, mb);
    ends.push_back(total);
  }
  std::vector<std::uint8_t> hdr = parameter_sets(kW, kH);
  std::vector<std::uint8_t> sh = slice_header(Slice::kIdr, 0, 0);
  hdr.insert(hdr.end(), sh.begin(), sh.end());
  const std::uint32_t padded = (total + 31) & ~31u;
  const std::uint32_t mid = ends[ends.size() / 2];
  Rings rings;
  auto code_from = [&](std::uint32_t offset, std::uint32_t* spare, std::uint32_t* rp_after) {
    cavlc_cfg_t& c = rings.setup();
    Rings::put(rings.hdr_base, rings.hdr_len, rings.hdr_base, hdr);
    Rings::put(rings.mb_base, rings.mb_len, rings.mb_base + offset, records.bytes);
    c.pjpeg_rp = rings.mb_base + offset;
    c.src = rings.hdr_base;
    c.src_size = static_cast<std::uint32_t>(hdr.size());
    c.out_wp = rings.out_base;
    cavlc_encode();
    EXPECT_EQ(c.cavlc_error, 0u);
    *spare = c.spare;
    *rp_after = c.pjpeg_rp - rings.mb_base;
    return Rings::get(rings.out_base, rings.out_len, rings.out_base, c.out_size);
  };
  std::uint32_t spare = 0, rp = 0;
  const std::vector<std::uint8_t> want = code_from(0, &spare, &rp);
  ASSERT_EQ(spare, total);
  ASSERT_EQ(rp, padded);
  const std::uint32_t len = rings.mb_len;
  ASSERT_LT(padded, len);
  for (std::uint32_t offset : {len - mid, len - mid + 4, len - mid - 4, len - 4}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(code_from(offset, &spare, &rp), want);
    EXPECT_EQ(spare, total);
    EXPECT_EQ(rp, (offset + padded) % len);
  }
}

// A P_8x8 record whose four list-0 indexes are 0 is P_8x8ref0 (mb_type 4)
// and carries no ref_idx, with three active references (ue indexes) as with
// two (one-bit indexes); an index above 0 makes it P_8x8 (mb_type 3) with
// all four. The slice data is checked bit by bit in the standard's order:
// skip run, mb_type, sub_mb_types 1111, indexes, four mvd pairs,
// coded_block_pattern 0, and the final skip run of the other 98
// macroblocks.
TEST(CavlcEncode, EightByEightOnReferenceZeroSendsNoIndexes) {
  struct Case {
    const char* what;
    int refs;
    std::uint32_t block_refs[4];
  } cases[] = {
      {"three references, all 0", 3, {0, 0, 0, 0}},
      {"three references, block 3 on 2", 3, {0, 0, 0, 2}},
      {"two references, all 0", 2, {0, 0, 0, 0}},
      {"two references, block 1 on 1", 2, {0, 1, 0, 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Rings rings;
    cavlc_cfg_t& c = rings.setup();
    std::vector<std::uint8_t> hdr = parameter_sets(kW, kH);
    const std::size_t sets = hdr.size();
    std::vector<std::uint8_t> sh = slice_header(Slice::kP, 1, k.refs);
    hdr.insert(hdr.end(), sh.begin(), sh.end());
    const std::int32_t mvd[4][2] = {{1, -1}, {-2, 0}, {0, 3}, {4, -4}};
    Bits records;
    records.put(32, RecordMaker::header(false, false, false, 0, 0, 2, k.block_refs[0]));
    records.put(32, k.block_refs[1] << 24 | k.block_refs[2] << 20 | k.block_refs[3] << 16);
    for (const auto& m : mvd)
      records.put(32, (static_cast<std::uint32_t>(m[0]) & 0x7fffu) << 16 | (static_cast<std::uint32_t>(m[1]) & 0xfffu));
    for (std::uint32_t mb = 1; mb < kW * kH; ++mb) records.put(32, RecordMaker::header(true, false, false, 0, 0, 3, 0));
    rings.load(c, hdr, records.bytes);
    cavlc_encode();
    ASSERT_EQ(c.cavlc_error, 0u);
    // The slice RBSP as the standard writes it: slice_header's fields, then
    // the slice data.
    Bits rbsp;
    rbsp.ue(0);
    rbsp.ue(5);
    rbsp.ue(0);
    rbsp.put(16, 1);
    rbsp.put(1, 1);
    rbsp.ue(static_cast<std::uint32_t>(k.refs - 1));
    rbsp.put(1, 0);
    rbsp.put(1, 0);
    rbsp.se(0);
    rbsp.ue(0);
    rbsp.se(0);
    rbsp.se(0);
    const bool ref0 = k.block_refs[0] == 0 && k.block_refs[1] == 0 && k.block_refs[2] == 0 && k.block_refs[3] == 0;
    rbsp.ue(0);  // mb_skip_run
    rbsp.ue(ref0 ? 4 : 3);
    rbsp.put(4, 0xf);  // sub_mb_type 0 four times, ahead of the indexes
    if (!ref0)
      for (std::uint32_t r : k.block_refs) {
        if (k.refs == 2) rbsp.put(1, r == 0 ? 1 : 0);
        else rbsp.ue(r);
      }
    for (const auto& m : mvd) rbsp.se(m[0]), rbsp.se(m[1]);
    rbsp.ue(0);  // inter coded_block_pattern 0
    rbsp.ue(kW * kH - 1);
    rbsp.trailing();
    std::vector<std::uint8_t> expect(hdr.begin(), hdr.begin() + static_cast<std::ptrdiff_t>(sets));
    for (std::uint8_t b : {0, 0, 0, 1, 0x41}) expect.push_back(b);
    const std::vector<std::uint8_t> e = escape_nal(rbsp.bytes);
    expect.insert(expect.end(), e.begin(), e.end());
    EXPECT_EQ(Rings::get(rings.out_base, rings.out_len, rings.out_base, c.out_size), expect);
  }
}

// A slice header whose copied bytes end in two zero bytes (its last
// element, slice_beta_offset_div2 32768, ends in 16 zero bits on a byte
// boundary), then slice data whose first byte is 0x03 (a P picture of
// skips: ue(99)). The coder's first byte follows the copied zeros, so it
// gets an emulation-prevention byte: the picture is the escaped header
// and slice data as one NAL unit.
TEST(CavlcEncode, CopiedHeaderZerosGuardTheFirstCodedByte) {
  Rings rings;
  cavlc_cfg_t& c = rings.setup();
  Bits sh;
  sh.ue(0);
  sh.ue(5);  // P
  sh.ue(0);
  sh.put(16, 1);  // frame_num
  sh.put(1, 0);   // no override
  sh.put(1, 0);   // no reordering
  sh.put(1, 0);   // sliding window
  sh.se(1);       // slice_qp_delta
  sh.ue(0);       // deblocking on
  sh.se(0);
  sh.se(32768);  // 16 zeros, 1, 16 zeros
  ASSERT_EQ(sh.n % 8, 0u);
  ASSERT_EQ(sh.bytes[sh.bytes.size() - 2], 0);
  ASSERT_EQ(sh.bytes.back(), 0);
  std::vector<std::uint8_t> hdr = parameter_sets(kW, kH);
  const std::size_t ps_size = hdr.size();
  add_nal(hdr, 0x41, sh);
  Bits records;
  for (std::uint32_t mb = 0; mb < kW * kH; ++mb) records.put(32, RecordMaker::header(true, false, false, 0, 0, 3, 0));
  rings.load(c, hdr, records.bytes);
  cavlc_encode();
  ASSERT_EQ(c.cavlc_error, 0u);
  Bits rbsp = sh;
  rbsp.ue(kW * kH);  // mb_skip_run
  rbsp.trailing();
  ASSERT_EQ(rbsp.bytes[sh.bytes.size()], 0x03);
  std::vector<std::uint8_t> expect(hdr.begin(), hdr.begin() + static_cast<std::ptrdiff_t>(ps_size));
  add_nal(expect, 0x41, rbsp);
  const std::vector<std::uint8_t> got = Rings::get(rings.out_base, rings.out_len, rings.out_base, c.out_size);
  // From the slice NAL unit on, as hex.
  EXPECT_EQ(hex(std::vector<std::uint8_t>(got.begin() + static_cast<std::ptrdiff_t>(std::min(ps_size, got.size())), got.end())),
            hex(std::vector<std::uint8_t>(expect.begin() + static_cast<std::ptrdiff_t>(ps_size), expect.end())));
  EXPECT_EQ(got, expect);
}

// The coder writes chroma DC as 4:2:0's two 2x2 blocks (coeff_token nC
// -1, four positions each): a sequence of High profile with 4:2:0 chroma or
// none (monochrome) is coded; one with 4:2:2 chroma (whose DC blocks are
// 2x4) is refused as a slice without parameter sets it reads (error 2),
// nothing of the slice data written and no record read.
TEST(CavlcEncode, OnlyA420SequenceIsCoded) {
  struct Case {
    std::uint32_t profile, chroma_format_idc, error;
  };
  for (const Case k : {Case{100, 1, 0}, Case{100, 0, 0}, Case{122, 2, 2}}) {
    SCOPED_TRACE("profile " + std::to_string(k.profile) + " chroma_format_idc " + std::to_string(k.chroma_format_idc));
    Rings rings;
    cavlc_cfg_t& c = rings.setup();
    Bits sps;
    sps.put(8, k.profile);
    sps.put(8, 0);
    sps.put(8, 30);
    sps.ue(0);
    sps.ue(k.chroma_format_idc);
    sps.ue(0);  // bit_depth_luma_minus8
    sps.ue(0);  // bit_depth_chroma_minus8
    sps.put(1, 0);
    sps.put(1, 0);  // no scaling matrices
    sps.ue(12);
    sps.ue(2);
    sps.ue(2);
    sps.put(1, 0);
    sps.ue(kW - 1);
    sps.ue(kH - 1);
    sps.put(1, 1);
    sps.put(1, 1);
    sps.put(1, 0);
    sps.put(1, 0);
    sps.trailing();
    std::vector<std::uint8_t> hdr;
    add_nal(hdr, 0x67, sps);
    // The PPS and SEI of the main-profile sets, then an IDR slice.
    const std::vector<std::uint8_t> sets = parameter_sets(kW, kH);
    std::size_t pps = 0;
    while (!(sets[pps] == 0 && sets[pps + 1] == 0 && sets[pps + 2] == 1 && sets[pps + 3] == 0x68)) ++pps;
    hdr.insert(hdr.end(), sets.begin() + static_cast<std::ptrdiff_t>(pps), sets.end());
    const std::vector<std::uint8_t> sh = slice_header(Slice::kIdr, 0, 0);
    hdr.insert(hdr.end(), sh.begin(), sh.end());
    // Intra 16x16 macroblocks, DC prediction, no residual but the DC block.
    Bits records;
    for (std::uint32_t mb = 0; mb < kW * kH; ++mb) {
      records.put(32, RecordMaker::header(false, true, true, 2u << 2, 0, 0, 0));
      records.put(4, 0xa);  // the DC block's end of block
      records.pad32();
    }
    rings.load(c, hdr, records.bytes);
    cavlc_encode();
    EXPECT_EQ(c.cavlc_error, k.error);
    if (k.error != 0) {
      EXPECT_EQ(c.spare, 0u) << "no records read";
      EXPECT_LE(c.out_size, hdr.size() + 1) << "no slice data";
    } else {
      EXPECT_GT(c.out_size, hdr.size() + kW * kH / 8);
    }
  }
}

}  // namespace
