// The generated SBR/PS tables: each Huffman tree sound on its own (complete,
// prefix-free, every value once), the python codes the host tools write with
// decoded by the decoder's trees, and, when the data folder is beside the
// project, both equal to its files value by value, every codeword decoded by
// the decoder's own tree walk, and the committed files what the generator
// writes from it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "aacdec_bitreader.h"
#include "aacdec_test_util.h"
#include "sbr_tables.h"
#include "sbrdec_internal.h"
#include "test_support/card_image.h"
#include "test_support/python.h"
#include "test_support/tool_cache.h"

namespace {

// Folder of the data files: $SBR_PS_DATA_DIR, else ../shared/data/aac-sbr-ps
// beside the project's root.
std::string data_dir() { return aacdtest::sbr_data_dir(); }

bool have_data() { return std::ifstream(data_dir() + "/sbr_huffman.txt").good(); }

#define REQUIRE_DATA()                                                                                         \
  if (!have_data())                                                                                            \
  GTEST_SKIP() << "the SBR/PS data folder " << data_dir()                                                      \
               << " is not here (a clone builds from the committed tables; set SBR_PS_DATA_DIR to compare)"

std::vector<std::string> data_lines(const std::string& file) {
  std::ifstream in(data_dir() + "/" + file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') out.push_back(line);
  return out;
}

struct Code {
  int value;
  std::string bits;
};
// Tables in the data files' layout ("table NAME ..." then "VALUE LENGTH BITS").
std::map<std::string, std::vector<Code>> huffman_lines(const std::vector<std::string>& lines) {
  std::map<std::string, std::vector<Code>> tables;
  std::vector<Code>* cur = nullptr;
  for (const auto& line : lines) {
    std::istringstream is(line);
    std::string w;
    is >> w;
    if (w == "table") {
      is >> w;
      cur = &tables[w];
      continue;
    }
    int len = 0;
    Code c{std::stoi(w), {}};
    is >> len >> c.bits;
    EXPECT_EQ(static_cast<std::size_t>(len), c.bits.size()) << line;
    if (cur == nullptr) {
      ADD_FAILURE() << "a code before any table: " << line;
      break;
    }
    cur->push_back(c);
  }
  return tables;
}

std::map<std::string, std::vector<Code>> huffman_file(const std::string& file) {
  return huffman_lines(data_lines(file));
}

// tools/sbr_codes.py, the codes the stream writer and the payload reader
// use, printed by python in the data files' layout.
std::map<std::string, std::vector<Code>> python_codes() {
  int st = 0;
  const std::string out = tsup::run(
      tsup::python3_stdlib() + " -c \"import sys; sys.path.insert(0, '" + tsup::source_path("tools") +
          "'); import sbr_codes as c\n"
          "for n, t in c.HUFFMAN.items():\n"
          "    print('table', n, len(t), *c.RANGES[n])\n"
          "    for v, b in t.items(): print(v, len(b), b)\" 2>&1",
      &st);
  EXPECT_EQ(0, st) << out;
  std::vector<std::string> lines;
  std::istringstream is(out);
  for (std::string line; std::getline(is, line);) lines.push_back(line);
  return huffman_lines(lines);
}

std::map<std::string, std::vector<double>> list_file(const std::string& file) {
  std::map<std::string, std::vector<double>> out;
  for (const auto& line : data_lines(file)) {
    std::istringstream is(line);
    std::string name;
    is >> name;
    for (double v; is >> v;) out[name].push_back(v);
  }
  return out;
}

std::int32_t q31(double x) {
  const double v = std::nearbyint(x * 2147483648.0);
  return v >= 2147483647.0 ? 0x7FFFFFFF : static_cast<std::int32_t>(v);
}

// Decodes a bit string with the decoder's walk; returns the value and the
// bits it took.
std::pair<int, int> decode(const std::int8_t* tree, const std::string& bits) {
  std::vector<std::uint8_t> buf(16, 0);
  for (std::size_t i = 0; i < bits.size(); ++i)
    if (bits[i] == '1') buf[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  aacdec_bitreader_t br{};
  aacdec_br_init(&br, buf.data(), static_cast<std::int32_t>(buf.size() * 8));
  const int before = br.bits_left;
  const int v = sbrdec_huff_decode(tree, &br);
  return {v, before - br.bits_left};
}

const sbr_huff_tree_info_t& tree_named(const char* name) {
  for (const auto& t : sbr_huff_tree_info)
    if (std::strcmp(t.name, name) == 0) return t;
  ADD_FAILURE() << name;
  return sbr_huff_tree_info[0];
}

TEST(SbrTables, EveryTreeIsCompleteAndHoldsEachValueOnce) {
  const char* expected[] = {"t_huffman_env_1_5dB",   "f_huffman_env_1_5dB",     "t_huffman_env_bal_1_5dB",
                            "f_huffman_env_bal_1_5dB", "t_huffman_env_3_0dB",   "f_huffman_env_3_0dB",
                            "t_huffman_env_bal_3_0dB", "f_huffman_env_bal_3_0dB", "t_huffman_noise_3_0dB",
                            "t_huffman_noise_bal_3_0dB", "iid_coarse_df",       "iid_coarse_dt",
                            "iid_fine_df",           "iid_fine_dt",             "icc_df",
                            "icc_dt"};
  const int ranges[][2] = {{-60, 60}, {-60, 60}, {-24, 24}, {-24, 24}, {-31, 31}, {-31, 31}, {-12, 12}, {-12, 12},
                           {-31, 31}, {-12, 12}, {-14, 14}, {-14, 14}, {-30, 30}, {-30, 30}, {-7, 7},   {-7, 7}};
  ASSERT_EQ(16, kSbrHuffTreeCount);
  for (int t = 0; t < kSbrHuffTreeCount; ++t) {
    const auto& info = sbr_huff_tree_info[t];
    SCOPED_TRACE(info.name);
    EXPECT_STREQ(expected[t], info.name);
    EXPECT_EQ(ranges[t][0], info.min);
    EXPECT_EQ(ranges[t][1], info.max);
    ASSERT_EQ(info.max - info.min + 1, info.values);
    const int nodes = info.values - 1;
    // Every node but the root is the child of exactly one entry, further
    // down (so the walk ends); the leaves are the values, each once, and
    // their Kraft sum is 1 (no code left unused).
    std::vector<int> parents(static_cast<std::size_t>(nodes), 0);
    std::vector<int> depth(static_cast<std::size_t>(nodes), 0);
    std::map<int, int> seen;
    double kraft = 0;
    for (int n = 0; n < nodes; ++n) {
      if (n > 0) {
        ASSERT_EQ(1, parents[static_cast<std::size_t>(n)]) << "node " << n;
      }
      for (int b = 0; b < 2; ++b) {
        const int e = info.tree[2 * n + b];
        if (e >= 0) {
          ASSERT_GT(e, n);
          ASSERT_LT(e, nodes);
          ++parents[static_cast<std::size_t>(e)];
          depth[static_cast<std::size_t>(e)] = depth[static_cast<std::size_t>(n)] + 1;
        } else {
          ++seen[e + 64];
          kraft += std::ldexp(1.0, -(depth[static_cast<std::size_t>(n)] + 1));
        }
      }
    }
    EXPECT_EQ(1.0, kraft);
    ASSERT_EQ(static_cast<std::size_t>(info.values), seen.size());
    for (int v = info.min; v <= info.max; ++v) EXPECT_EQ(1, seen[v]) << "value " << v;
  }
}

// A few codewords of the tables, readable without the data folder.
TEST(SbrTables, KnownCodewordsDecode) {
  struct Row {
    const char* table;
    const char* bits;
    int value;
  } rows[] = {
      {"t_huffman_env_1_5dB", "111111111111010110", -60},
      {"t_huffman_env_1_5dB", "00", 0},
      {"f_huffman_env_1_5dB", "00", 0},
      {"t_huffman_env_bal_1_5dB", "0", 0},
      {"t_huffman_env_bal_3_0dB", "0", 0},
      {"t_huffman_env_bal_3_0dB", "10", 1},
      {"t_huffman_noise_bal_3_0dB", "0", 0},
      {"iid_coarse_df", "11111111111111011", -14},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.table) + " " + r.bits);
    const auto [v, used] = decode(tree_named(r.table).tree, r.bits);
    EXPECT_EQ(r.value, v);
    EXPECT_EQ(static_cast<int>(std::strlen(r.bits)), used);
  }
}

TEST(SbrTables, FixedConstantsOfTheDecoder) {
  // The noise table goes through single precision: only so its first pair
  // comes out as the decoder's.
  EXPECT_EQ(-2146370304, sbr_noise_table[0][0]);
  EXPECT_EQ(-1277396608, sbr_noise_table[0][1]);
  const std::int32_t angles[8] = {0,          0x0B6B5D40, 0x12485E40, 0x1DA2F8C0,
                                  0x2637EB40, 0x3243F600, 0x466B7680, 0x6487EC00};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(angles[i], ps_icc_angle[i]) << i;
  // IID 0 dB: c = sqrt(2 / 2) / 2 = 0.5, the middle of both grids.
  EXPECT_EQ(0x40000000, ps_iid_scale_coarse[7]);
  EXPECT_EQ(0x40000000, ps_iid_scale_fine[15]);
  // Prototypes are symmetric about tap 6, g2's odd taps off the centre zero.
  for (int n = 0; n < 13; ++n) {
    EXPECT_EQ(ps_hybrid_g8[n], ps_hybrid_g8[12 - n]);
    EXPECT_EQ(ps_hybrid_g2[n], ps_hybrid_g2[12 - n]);
  }
  EXPECT_EQ(0x40000000, ps_hybrid_g2[6]);
  EXPECT_EQ(0, ps_hybrid_g2[4]);
  EXPECT_EQ(0x10000000, ps_hybrid_g8[6]);
}

// Every codeword of the tables decodes through the decoder's tree to its
// value, taking exactly its own bits.
void expect_trees_decode(std::map<std::string, std::vector<Code>> tables) {
  int decoded = 0;
  for (const auto& info : sbr_huff_tree_info) {
    SCOPED_TRACE(info.name);
    const auto& codes = tables[info.name];
    ASSERT_EQ(static_cast<std::size_t>(info.values), codes.size());
    for (const auto& c : codes) {
      const auto [v, used] = decode(info.tree, c.bits);
      EXPECT_EQ(c.value, v) << c.bits;
      EXPECT_EQ(static_cast<int>(c.bits.size()), used) << c.bits;
      // The same codeword followed by ones still stops at its own end.
      const auto [v1, used1] = decode(info.tree, c.bits + "1111111111111111111");
      EXPECT_EQ(c.value, v1);
      EXPECT_EQ(static_cast<int>(c.bits.size()), used1);
      ++decoded;
    }
  }
  EXPECT_EQ(121 * 2 + 49 * 2 + 63 * 3 + 25 * 3 + 29 * 2 + 61 * 2 + 15 * 2, decoded);
}

TEST(SbrTables, EveryCodewordOfTheFilesDecodes) {
  REQUIRE_DATA();
  auto tables = huffman_file("sbr_huffman.txt");
  for (auto& [name, codes] : huffman_file("ps_huffman.txt")) tables[name] = codes;
  expect_trees_decode(tables);
}

// The host tools' codes (committed, read without the data folder) are the
// decoder's: every codeword decodes, and the IPD/OPD tables the trees leave
// out are whole prefix codes of 0..7.
TEST(SbrTables, TheToolsCodesAreTheDecodersTrees) {
  const auto tables = python_codes();
  ASSERT_EQ(20u, tables.size());
  expect_trees_decode(tables);
  for (const char* name : {"ipd_df", "ipd_dt", "opd_df", "opd_dt"}) {
    SCOPED_TRACE(name);
    const auto it = tables.find(name);
    ASSERT_NE(tables.end(), it);
    double kraft = 0;
    std::vector<int> values;
    for (const auto& c : it->second) {
      kraft += std::ldexp(1.0, -static_cast<int>(c.bits.size()));
      values.push_back(c.value);
      for (const auto& d : it->second) {
        if (&d != &c) {
          EXPECT_NE(0u, d.bits.rfind(c.bits, 0)) << c.bits << " prefixes " << d.bits;
        }
      }
    }
    EXPECT_EQ(1.0, kraft);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}), values);
  }
}

TEST(SbrTables, TheToolsCodesEqualTheFiles) {
  REQUIRE_DATA();
  auto files = huffman_file("sbr_huffman.txt");
  for (auto& [name, codes] : huffman_file("ps_huffman.txt")) files[name] = codes;
  const auto tools = python_codes();
  ASSERT_EQ(files.size(), tools.size());
  for (const auto& [name, codes] : files) {
    SCOPED_TRACE(name);
    const auto it = tools.find(name);
    ASSERT_NE(tools.end(), it);
    ASSERT_EQ(codes.size(), it->second.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
      EXPECT_EQ(codes[i].value, it->second[i].value);
      EXPECT_EQ(codes[i].bits, it->second[i].bits);
    }
  }
}

// The committed C++ tables and python codes are what the generator writes
// from the data folder today, byte for byte.
TEST(SbrTables, CommittedFilesAreTheGeneratorsOutput) {
  REQUIRE_DATA();
  const std::string out = tsup::temp_path("sbr_tables_out");
  int st = 0;
  const std::string log = tsup::run("mkdir -p " + out + " && " + tsup::python3_stdlib() + " " +
                                        tsup::source_path("tools/sbr_tables.py") + " " + data_dir() + " " + out +
                                        " " + out + "/sbr_codes.py 2>&1",
                                    &st);
  ASSERT_EQ(0, st) << log;
  const std::pair<const char*, std::string> files[] = {{"sbr_tables.h", "audio/codec/common/sbr_tables.h"},
                                                       {"sbr_tables.cpp", "audio/codec/common/sbr_tables.cpp"},
                                                       {"sbr_codes.py", "tools/sbr_codes.py"}};
  for (const auto& [name, committed] : files) {
    SCOPED_TRACE(committed);
    const auto made = aacdtest::read_file(out + "/" + name);
    ASSERT_FALSE(made.empty());
    EXPECT_TRUE(made == aacdtest::read_file(tsup::source_path(committed.c_str()))) << "rerun tools/sbr_tables.py";
  }
}

TEST(SbrTables, WindowNoiseAndPrototypesEqualTheFiles) {
  REQUIRE_DATA();
  const auto window = data_lines("qmf_window.txt");
  ASSERT_EQ(640u, window.size());
  for (int i = 0; i < 640; ++i) EXPECT_EQ(q31(std::stod(window[static_cast<std::size_t>(i)])), sbr_qmf_window[i]) << i;

  const auto noise = data_lines("noise_table.txt");
  ASSERT_EQ(512u, noise.size());
  for (int i = 0; i < 512; ++i) {
    std::istringstream is(noise[static_cast<std::size_t>(i)]);
    double re = 0, im = 0;
    is >> re >> im;
    EXPECT_EQ(q31(static_cast<float>(re)), sbr_noise_table[i][0]) << i;
    EXPECT_EQ(q31(static_cast<float>(im)), sbr_noise_table[i][1]) << i;
    // Single precision moves a value by at most 2^-25 of full scale.
    EXPECT_NEAR(re, sbr_noise_table[i][0] / 2147483648.0, 4e-8);
  }

  auto protos = list_file("hybrid_prototypes.txt");
  const std::pair<const char*, const std::int32_t*> filters[] = {{"g8", ps_hybrid_g8}, {"g2", ps_hybrid_g2}};
  for (const auto& [name, table] : filters) {
    const auto& g = protos[name];
    ASSERT_EQ(7u, g.size()) << name;
    for (int n = 0; n < 13; ++n)
      EXPECT_EQ(q31(g[static_cast<std::size_t>(n < 7 ? n : 12 - n)]), table[n]) << name << " " << n;
  }
}

TEST(SbrTables, ParametricStereoConstantsFollowTheFiles) {
  REQUIRE_DATA();
  auto c = list_file("ps_constants.txt");
  const std::pair<const char*, const std::int32_t*> grids[] = {{"iid_default_db", ps_iid_scale_coarse},
                                                              {"iid_fine_db", ps_iid_scale_fine}};
  for (const auto& [name, table] : grids) {
    const auto& db = c[name];
    for (std::size_t i = 0; i < db.size(); ++i) {
      const double v = std::sqrt(2.0 / (1.0 + std::pow(10.0, db[i] / 10.0))) / 2.0;
      EXPECT_NEAR(v, table[i] / 2147483648.0, 1e-9) << name << " " << i;
    }
  }
  ASSERT_EQ(15u, c["iid_default_db"].size());
  ASSERT_EQ(31u, c["iid_fine_db"].size());
  const auto& rho = c["icc_rho"];
  ASSERT_EQ(8u, rho.size());
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(std::acos(rho[static_cast<std::size_t>(i)]), ps_icc_angle[i] / 536870912.0, 2e-6);

  const auto& delays = c["allpass_fractional_delays"];
  ASSERT_EQ(3u, delays.size());
  const double q[4] = {0.39, delays[0], delays[1], delays[2]};
  const auto& centres = c["f_center_20"];
  ASSERT_EQ(10u, centres.size());
  for (int m = 0; m < 4; ++m) {
    for (int h = 0; h < 10; ++h) {
      const double a = -M_PI * q[m] * centres[static_cast<std::size_t>(h)] / 8.0;
      EXPECT_NEAR(std::cos(a), ps_phase_hybrid[h][m][0] / 2147483648.0, 1e-9) << h << " " << m;
      EXPECT_NEAR(std::sin(a), ps_phase_hybrid[h][m][1] / 2147483648.0, 1e-9) << h << " " << m;
    }
    for (int k = 3; k < 23; ++k) {
      const double a = -M_PI * q[m] * (k + 0.5);
      EXPECT_NEAR(std::cos(a), ps_phase_qmf[k - 3][m][0] / 2147483648.0, 1e-9) << k << " " << m;
      EXPECT_NEAR(std::sin(a), ps_phase_qmf[k - 3][m][1] / 2147483648.0, 1e-9) << k << " " << m;
    }
  }
}

}  // namespace
