// SBR frequency band tables, patches and limiter bands: every header value at
// the six SBR rates against a python3 model of the integer procedure, and the
// edge cases of the construction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "aac_test_util.h"
#include "sbrdec_internal.h"
#include "test_support/python.h"

namespace {

// Builds SBR frequency tables from header values and checks them against a Python model, fixed
// tables and edge cases. A header is turned into a common block, from which the master, high, low
// and noise tables are computed; patches are then derived from those tables, and limiter borders
// from the low table and the patches. That order matters because each stage reads the output of
// the one before. The rate is the SBR output rate, twice the core rate, and the fields stand in
// the order in which the model prints them.
struct Header {
  int rate, start, stop, scale, alter, xover, noise, limiter;
};

sbr_common_t make_common(const Header& h) {
  sbr_common_t c{};
  // Defaults come first because they set up the table pointer that callers dereference; the header
  // fields are then overwritten with the case under test.
  sbrdec_header_defaults(&c, h.rate / 2, 1024);
  c.sbr_rate = static_cast<std::uint16_t>(h.rate);
  c.start_freq = static_cast<std::uint8_t>(h.start);
  c.stop_freq = static_cast<std::uint8_t>(h.stop);
  c.freq_scale = static_cast<std::uint8_t>(h.scale);
  c.alter_scale = static_cast<std::uint8_t>(h.alter);
  c.xover_band = static_cast<std::uint8_t>(h.xover);
  c.noise_bands = static_cast<std::uint8_t>(h.noise);
  c.limiter_bands = static_cast<std::uint8_t>(h.limiter);
  return c;
}

// Callers pass the band count plus one, since n bands have n + 1 borders. to_string promotes each
// byte to int, so borders come out as numbers, not characters.
std::string join(const std::uint8_t* x, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i != 0) s += ',';
    s += std::to_string(x[i]);
  }
  return s;
}

// The same line the model prints: each stage's tables, or where it failed.
std::string describe(const Header& h) {
  std::ostringstream out;
  out << h.rate << ' ' << h.start << ' ' << h.stop << ' ' << h.scale << ' ' << h.alter << ' ' << h.xover << ' '
      << h.noise << ' ' << h.limiter;
  sbr_common_t c = make_common(h);
  // The reference is bound before the tables are built; the builder fills the same object through
  // the pointer, so later reads see the finished tables.
  const sbr_freq_tables_t& t = *c.freq_tables;
  // A failing stage ends the line with its own marker and keeps the output of the stages before
  // it, so the comparison also checks where a header is rejected.
  if (sbrdec_calc_freq_tables(&c) != 0) return out.str() + " tables=-1";
  out << " m=" << join(t.f_master, t.n_master + 1) << " hi=" << join(t.f_high, t.n_high + 1)
      << " lo=" << join(t.f_low, t.n_low + 1) << " q=" << join(t.f_noise, t.n_q + 1);
  sbr_patch_t p{};
  if (sbrdec_calc_patches(&p, t.kx, t.f_master, t.n_master, t.f_noise, t.n_q, t.k_end, h.rate) != 0)
    return out.str() + " patches=-1";
  out << " p=";
  for (int i = 0; i < p.num_patches; ++i) {
    const sbr_patch_entry_t& e = p.patch[i];
    // Brace conversion prints byte-sized fields as numbers and does not compile if a field's type
    // could hold values that int cannot.
    out << (i ? ";" : "") << int{e.src_start} << ',' << int{e.src_end} << ',' << int{e.target_start} << ','
        << int{e.shift} << ',' << int{e.width};
  }
  // The tables are only readable through t, so the limiter result goes into a copy while the low
  // borders are still read from the original.
  sbr_freq_tables_t lim = t;
  if (sbrdec_calc_limiter_table(lim.lim_table, &lim.n_lim, t.f_low, t.n_low, &p, h.limiter) != 0)
    return out.str() + " lim=-1";
  out << " lim=" << join(lim.lim_table, lim.n_lim + 1);
  return out.str();
}

TEST(SbrdecFreqTables, EveryHeaderMatchesThePythonModel) {
  // Only the presence of the variable counts, so even an empty value selects the long run.
  const int samples = std::getenv("LUMORA_CAMPAIGN") ? 200000 : 4000;
  int status = 0;
  const std::string text = aactest::run(tsup::python3_stdlib() + " " + std::string(CODEC_TEST_DIR) + "/sbrdec_freq_model.py " +
                                            std::to_string(samples) + " 37",
                                        &status);
  ASSERT_EQ(0, status) << text;
  std::istringstream lines(text);
  std::string line;
  int compared = 0, failures = 0, built = 0;
  while (std::getline(lines, line)) {
    Header h{};
    std::istringstream words(line);
    // Only the eight leading header numbers are parsed; the rest of the line stays as text and is
    // compared whole with the rebuilt one.
    words >> h.rate >> h.start >> h.stop >> h.scale >> h.alter >> h.xover >> h.noise >> h.limiter;
    ASSERT_TRUE(words) << line;
    const std::string mine = describe(h);
    // Every mismatch is counted, but only the first ten are printed, which keeps a systematic
    // error readable.
    if (mine != line && ++failures <= 10) ADD_FAILURE() << "model: " << line << "\n  ours: " << mine;
    // A line without a limiter field stopped at an earlier stage, so both conditions are needed to
    // count a header as fully built.
    if (line.find(" lim=") != std::string::npos && line.find("lim=-1") == std::string::npos) ++built;
    ++compared;
  }
  EXPECT_EQ(0, failures);
  // The exact count catches a model that stops early, which would otherwise pass with no
  // mismatches. The full grid is 6 rates x 16 starts x 16 stops x 4 scales x 2 alter values =
  // 12288 headers, so the short run compares 16288 lines.
  EXPECT_EQ(6 * 16 * 16 * 4 * 2 + samples, compared);
  // Most headers build: the comparison is of tables, not of failures.
  EXPECT_GT(built, compared / 2);
}

TEST(SbrdecFreqTables, DefaultHeaderAt44100) {
  sbr_common_t c{};
  sbrdec_header_defaults(&c, 22050, 1024);
  EXPECT_EQ(44100, c.sbr_rate);
  EXPECT_EQ(16, c.num_time_slots);
  EXPECT_EQ(2, c.rate);
  EXPECT_EQ(5, c.start_freq);
  EXPECT_EQ(0, c.stop_freq);
  EXPECT_EQ(2, c.freq_scale);
  EXPECT_EQ(1, c.alter_scale);
  EXPECT_EQ(2, c.noise_bands);
  ASSERT_NE(nullptr, c.freq_tables);
  // These pointers aim at the struct's own tables, so a plain copy of the struct keeps pointing
  // into the source.
  EXPECT_EQ(c.freq_tables->f_low, c.freq_tables->f_low_ptr);
  EXPECT_EQ(c.freq_tables->f_high, c.freq_tables->f_high_ptr);
  ASSERT_EQ(0, sbrdec_calc_freq_tables(&c));
  const sbr_freq_tables_t& t = *c.freq_tables;
  EXPECT_EQ(8, t.n_master);
  EXPECT_EQ(14, t.f_master[0]);
  EXPECT_EQ(23, t.f_master[8]);
  EXPECT_EQ(14, t.kx);
  EXPECT_EQ(23, t.k_end);
  EXPECT_EQ(4, t.n_low);
  EXPECT_EQ(1, t.n_q);  // 2 x log2(23/14) = 1.43
  EXPECT_EQ(t.n_q, t.n_q_invf);
}

TEST(SbrdecFreqTables, RatesAndRangeLimits) {
  struct Case {
    const char* what;
    Header h;
    int rc;
    int top;  // last master border when built
  };
  // Several cases come in pairs around a limit: a span of 64 - 28 = 36 subbands is accepted at
  // 22050 but refused at 44100, and two octaves allow 4 noise bands but not 6. A crossover of 8
  // with 8 master bands leaves nothing above it, so it fails as well.
  const Case cases[] = {
      {"core 8000 Hz", {16000, 0, 0, 2, 1, 0, 2, 2}, 0, 48},
      {"core 11025 Hz", {22050, 0, 0, 2, 1, 0, 2, 2}, 0, 35},
      {"core 12000 Hz", {24000, 0, 0, 2, 1, 0, 2, 2}, 0, 32},
      {"core 7350 Hz", {14700, 0, 0, 2, 1, 0, 2, 2}, -1, 0},
      {"core 48000 Hz", {96000, 0, 0, 2, 1, 0, 2, 2}, -1, 0},
      {"stop 15 with k0 28 is capped at 64", {22050, 14, 15, 1, 0, 0, 2, 2}, 0, 64},
      {"stop 15 with k0 28 spans 36 at 44100", {44100, 14, 15, 1, 0, 0, 2, 2}, -1, 0},
      {"a span of 57 at 48000", {48000, 0, 13, 1, 0, 0, 2, 2}, -1, 0},
      {"k2 not above k0", {24000, 15, 0, 1, 0, 0, 2, 2}, -1, 0},
      {"stop 14 doubles k0", {16000, 15, 14, 1, 0, 0, 2, 2}, 0, 62},
      {"noise bands 3 over two octaves make 6", {16000, 0, 13, 0, 0, 0, 3, 2}, -1, 0},
      {"noise bands 2 over two octaves make 4", {16000, 0, 13, 0, 0, 0, 2, 2}, 0, 64},
      {"crossover past the master table", {44100, 5, 0, 2, 1, 9, 2, 2}, -1, 0},
      {"crossover at the last band", {44100, 5, 0, 2, 1, 8, 2, 2}, -1, 0},
  };
  for (const Case& k : cases) {
    sbr_common_t c = make_common(k.h);
    EXPECT_EQ(k.rc, sbrdec_calc_freq_tables(&c)) << k.what;
    if (k.rc == 0) {
      EXPECT_EQ(k.top, c.freq_tables->f_master[c.freq_tables->n_master]) << k.what;
    }
  }
  sbr_common_t c = make_common({16000, 0, 13, 0, 0, 0, 2, 2});
  ASSERT_EQ(0, sbrdec_calc_freq_tables(&c));
  EXPECT_EQ(4, c.freq_tables->n_q);
}

// A linear master table ends at k2 with no empty band: a surplus is taken
// from the lowest bands, a shortfall given to the highest.
TEST(SbrdecFreqTables, LinearMasterTableEndsAtStopBand) {
  struct Case {
    Header h;
    std::vector<int> master;
  };
  // In the first case k0 is 10 and k2 is 20. Six bands of 2 need 12 subbands, two too many, so the
  // two lowest bands shrink to 1 and the borders begin 10, 11, 12 before rising by 2.
  const Case cases[] = {
      {{32000, 0, 14, 0, 1, 0, 2, 2}, {10, 11, 12, 14, 16, 18, 20}},  // 6 bands of 2 exceed 10 subbands
      {{44100, 0, 14, 0, 0, 0, 2, 2}, {8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {{22050, 13, 14, 0, 0, 0, 2, 2}, {26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52}},
      {{48000, 0, 0, 0, 1, 0, 2, 2}, {7, 8, 9, 11, 13, 15, 17, 19, 21}},
  };
  for (const Case& k : cases) {
    sbr_common_t c = make_common(k.h);
    ASSERT_EQ(0, sbrdec_calc_freq_tables(&c)) << k.h.rate << " " << k.h.start;
    const sbr_freq_tables_t& t = *c.freq_tables;
    // Comparing whole vectors checks the band count along with the borders.
    EXPECT_EQ(k.master, std::vector<int>(t.f_master, t.f_master + t.n_master + 1)) << k.h.rate << " " << k.h.start;
  }
  // Over every linear header that builds: borders strictly rise.
  for (int rate : {16000, 22050, 24000, 32000, 44100, 48000})
    for (int start = 0; start < 16; ++start)
      for (int stop = 0; stop < 16; ++stop)
        for (int alter = 0; alter < 2; ++alter) {
          sbr_common_t c = make_common({rate, start, stop, 0, alter, 0, 2, 2});
          // Headers that cannot be built are skipped, because only the shape of finished tables
          // matters here.
          if (sbrdec_calc_freq_tables(&c) != 0) continue;
          const sbr_freq_tables_t& t = *c.freq_tables;
          for (int i = 0; i < t.n_master; ++i)
            ASSERT_LT(t.f_master[i], t.f_master[i + 1]) << rate << " " << start << " " << stop << " " << alter;
        }
}

TEST(SbrdecFreqTables, PatchesAndLimiterEdges) {
  // Default header: one patch of 9 from subband 4, limiter bands 0 gives one band.
  sbr_common_t c = make_common({44100, 5, 0, 2, 1, 0, 2, 0});
  ASSERT_EQ(0, sbrdec_calc_freq_tables(&c));
  const sbr_freq_tables_t& t = *c.freq_tables;
  sbr_patch_t p{};
  ASSERT_EQ(0, sbrdec_calc_patches(&p, t.kx, t.f_master, t.n_master, t.f_noise, t.n_q, t.k_end, 44100));
  ASSERT_EQ(1, p.num_patches);
  EXPECT_EQ(4, p.patch[0].src_start);
  EXPECT_EQ(13, p.patch[0].src_end);
  EXPECT_EQ(14, p.patch[0].target_start);
  EXPECT_EQ(14, p.patch[0].target_start2);
  // The shift is target minus source, 14 - 4 = 10, and source ends are exclusive: 13 - 4 = 9
  // subbands.
  EXPECT_EQ(10, p.patch[0].shift);
  EXPECT_EQ(9, p.patch[0].width);
  EXPECT_EQ(4, p.src_low);
  EXPECT_EQ(13, p.src_high);
  EXPECT_EQ(23, p.noise_borders[0]);
  // Read as word / 2^31, these factors are 0, 0.6, 0.75, 0.9 and 0.98.
  const std::int32_t chirp[] = {0, 0x4CCCCCCD, 0x60000000, 0x73333333, 0x7D70A3D7};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(chirp[i], p.chirp[i]);
  std::uint8_t lim[13] = {};
  std::uint8_t n_lim = 0;
  ASSERT_EQ(0, sbrdec_calc_limiter_table(lim, &n_lim, t.f_low, t.n_low, &p, 0));
  EXPECT_EQ(1, n_lim);
  EXPECT_EQ(0, lim[0]);
  // Limiter borders count from the first SBR subband, so 23 is stored as 23 - 14 = 9.
  EXPECT_EQ(9, lim[1]);

  // Any rate outside the six fails.
  EXPECT_EQ(-1, sbrdec_calc_patches(&p, t.kx, t.f_master, t.n_master, t.f_noise, t.n_q, t.k_end, 14700));

  // A master gap wider than the low band can feed: no patch can be made;
  // the construction fails instead of looping.
  const std::uint8_t gap[] = {7, 20, 40};
  // The single step from 20 to 40 needs 20 subbands at once, but only the 13 from 7 to 20 lie
  // below it.
  const std::uint8_t noise[] = {20, 40};
  EXPECT_EQ(-1, sbrdec_calc_patches(&p, 20, gap, 2, noise, 1, 40, 48000));

  // Three bands per octave over these borders keep more than 12.
  const std::uint8_t f_low[] = {4, 5, 6, 7, 8, 9, 11, 13, 15, 17, 19, 22, 25, 29, 33, 38, 43, 49, 56, 64};
  sbr_patch_t one{};
  one.num_patches = 1;
  one.patch[0].target_start = 4;
  EXPECT_EQ(-1, sbrdec_calc_limiter_table(lim, &n_lim, f_low, 19, &one, 3));
  // With 1.2 bands per octave they thin out to 7 bands, and the 13-entry
  // table is never written past its count.
  std::uint8_t guarded[14];
  std::fill(std::begin(guarded), std::end(guarded), 0xEE);
  ASSERT_EQ(0, sbrdec_calc_limiter_table(guarded, &n_lim, f_low, 19, &one, 1));
  // These are the low borders minus 4, so 60 stands for 64. The narrowest step kept is 6 to 8, a
  // ratio of 1.33; 49 to 64 is only 1.31, and 49 is missing.
  const std::uint8_t thinned[] = {0, 2, 4, 7, 11, 18, 29, 60};
  ASSERT_EQ(7, n_lim);
  for (int i = 0; i <= 7; ++i) EXPECT_EQ(thinned[i], guarded[i]) << i;
  for (int i = n_lim + 1; i < 14; ++i) EXPECT_EQ(0xEE, guarded[i]) << i;
}

TEST(SbrdecFreqTables, BandWidthsAndSort) {
  // 13 widths from 23 to 64 at 44100 Hz: geometric, summing to the span.
  std::uint8_t w[13] = {};
  sbrdec_calc_band_widths(w, 23, 64, 13);
  int sum = 0;
  for (std::uint8_t x : w) sum += x;
  EXPECT_EQ(41, sum);
  // Each border within rounding of the geometric series from 23 to 64.
  int border = 23;
  for (int i = 0; i < 13; ++i) {
    // Each band's lower border is tested before its width is added; the top border 64 is covered
    // by the sum above.
    EXPECT_NEAR(23 * std::pow(64.0 / 23, i / 13.0), border, 0.55) << i;
    border += w[i];
  }
  // The input has a duplicate and both byte extremes; a signed comparison would put 255 first.
  std::uint8_t s[] = {5, 1, 4, 1, 255, 0, 3};
  sbrdec_sort_bytes(s, 7);
  const std::uint8_t sorted[] = {0, 1, 1, 3, 4, 5, 255};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(sorted[i], s[i]);
}

}  // namespace
