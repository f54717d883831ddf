// Shared middleware routines: free space, pools, wide strings, JPEG tables,
// the plane scaler, window fitting, sensor encode size, recorder words.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mw/util.h"
#include "mw_fixture.h"
#include "test_support/card_image.h"
#include "soc/dram.h"

namespace {

class Util : public mwtest::MwTest {};

// Every cluster of the volume is free, so the expected answer follows from the arguments: 2048
// clusters of 8 sectors are 2048 x 4096 / 1024 = 8192 KB.
ff_dev_info_t volume(std::uint64_t free_clusters, std::uint32_t sectors_per_cluster) {
  ff_dev_info_t d{};
  d.bytes_per_sector = 512;
  d.sectors_per_cluster = sectors_per_cluster;
  d.free_clusters = free_clusters;
  d.total_clusters = free_clusters;
  return d;
}

// ------------------------------------------------------------ free space

TEST_F(Util, FreeSpaceOfDriveLetters) {
  fake::s().devs['Z'] = volume(2048, 8);  // 2048 x 4 KB
  struct Row {
    int letter;
    int kb;
  } rows[] = {
      {'z', 8192}, {'Z', 8192},
      {'A' + 27, -1}, {'a' + 27, -1}, {'@', -1}, {0, -1},  // index 27 or more
      {'Y', -1},                                           // no such drive
  };
  for (const auto& r : rows) EXPECT_EQ(mw_get_free_space(r.letter), r.kb) << r.letter;
}

TEST_F(Util, FreeSpaceFromTheCardManagerMultipliesIn64Bits) {
  // 10,000,000 clusters of 64 sectors: free clusters x bytes per sector
  // passes 2^32 before the shift.
  fake::s().devs['D'] = volume(1, 64);
  fake::s().slot_free_clusters[3] = 10000000;
  // Halving the clusters turns 512-byte sectors into kilobytes, and 64 is the sectors per cluster:
  // 5,000,000 x 64 = 320,000,000 KB.
  EXPECT_EQ(mw_get_free_space('D'), 10000000 / 2 * 64);
  EXPECT_EQ(mw_get_free_space('d'), 10000000 / 2 * 64);
  // The card manager's count of the slot wins over the file system's.
  fake::s().slot_free_clusters[3] = 4;
  // Four clusters give 128 KB; the single free cluster in devs would have given 32.
  EXPECT_EQ(mw_get_free_space('D'), 4 / 2 * 64);
  // No boot-sector figures: -1 with the message; a failed count: -1.
  fake::s().slot_free_clusters[4] = 100;
  EXPECT_EQ(mw_get_free_space('E'), -1);
  EXPECT_TRUE(fake::logged("@@@@@@@ mw_get_free_space: scardmgr_get_fs_info return -1 @@@@@@@"));
  fake::s().devs['E'] = volume(1, 64);
  fake::s().slot_free_clusters[4] = -1;
  EXPECT_EQ(mw_get_free_space('E'), -1);
}

TEST_F(Util, FreeSpaceBeyondAnIntAnswerIsTheLargestAnswer) {
  // 2^32 clusters of 32 KB: 2^37 KB would wrap to 0 in 32 bits.
  fake::s().devs['D'] = volume(std::uint64_t{1} << 32, 64);
  EXPECT_EQ(mw_get_free_space('D'), 0x7fffffff);
  fake::s().devs['D'] = volume((std::uint64_t{1} << 32) + 3, 1);  // (2^41 + 1536) >> 10
  // 2^31 + 1 KB is two more than the largest int, so a plain conversion would turn negative; the
  // answer is capped instead.
  EXPECT_EQ(mw_get_free_space('D'), 0x7fffffff);
}

// Without a root the answer is 0, not the -1 that mw_get_free_space gives for an unknown drive.
// With root 0, drive A, 100 clusters of 2 sectors are 100 KB.
TEST_F(Util, RootFreeSpaceWithoutARootIsZero) {
  std::uint32_t none = static_cast<std::uint32_t>(-1);
  mw_set_root_index(&none);
  fake::s().devs['A'] = volume(100, 2);
  EXPECT_EQ(mw_get_root_free_space(), 0);
  std::uint32_t a = 0;
  mw_set_root_index(&a);
  EXPECT_EQ(mw_get_root_free_space(), 100);
}

// ------------------------------------------------------------ pools

TEST_F(Util, AlignedRequestTakes32MoreBytesThanAPlainOne) {
  run([] {
    // Returns the free bytes of pool 1, despite its name. What a request took is therefore start
    // minus the current value.
    auto used = [] {
      T_RMPL r{};
      ref_mpl(1, &r);
      return r.fmplsz;
    };
    const auto start = used();
    void *aligned = nullptr, *raw = nullptr;
    ASSERT_EQ(mw_mpl_get(1, &aligned, &raw, 100), 0);
    const auto with_raw = start - used();
    auto a = reinterpret_cast<std::uintptr_t>(aligned), r = reinterpret_cast<std::uintptr_t>(raw);
    EXPECT_EQ(a % 32, 0u);
    EXPECT_GE(a, r);
    EXPECT_LE(a, r + 31);
    // The pool knows its block by raw; aligned may lie up to 31 bytes into it.
    ASSERT_EQ(mw_mpl_rel(1, raw), 0);
    EXPECT_EQ(used(), start);

    void* plain = nullptr;
    ASSERT_EQ(mw_mpl_get(1, &plain, MW_MPL_NO_RAW, 100), 0);
    // A plain request goes without the 32 extra bytes that leave room to move the start up to a
    // multiple of 32.
    EXPECT_EQ(start - used(), with_raw - 32);
    ASSERT_EQ(mw_mpl_rel(1, plain), 0);
    EXPECT_EQ(used(), start);
  });
}

// A pool that cannot give the block: -1 at once with the largest free block
// and the size asked of the pool (32 more for an aligned request).
TEST_F(Util, AnExhaustedPoolAnswersAtOnceWithWhatWasAsked) {
  run([] {
    const std::uint32_t big = 1u << 30;
    void *aligned = nullptr, *raw = nullptr;
    // Read before the requests, since the message has to report the largest free block at the time
    // of the failure.
    const std::string largest = std::to_string(mw_mpl_chk(1));
    EXPECT_EQ(mw_mpl_get(1, &aligned, &raw, big), -1);
    EXPECT_TRUE(fake::logged("pget_mpl() failed in mw_mpl_get, available " + largest + " required " +
                             std::to_string(big + 32) + " Ercd = "));
    EXPECT_EQ(mw_mpl_get(1, &aligned, MW_MPL_NO_RAW, big), -1);
    EXPECT_TRUE(fake::logged("available " + largest + " required " + std::to_string(big) + " Ercd = "));
  });
}

// ------------------------------------------------------------ wide strings

std::vector<std::u16string> tokens(std::u16string text, const char16_t* delim) {
  std::vector<std::u16string> out;
  // mw_wcstok keeps its place between calls, so the text is passed once and NULL after that. The
  // text is this function's own copy, which leaves the caller's string untouched by the cutting.
  for (char16_t* t = mw_wcstok(text.data(), delim); t != nullptr; t = mw_wcstok(nullptr, delim)) out.emplace_back(t);
  return out;
}

TEST_F(Util, WcstokCutsAtWholeDelimitersAndKeepsTheLastPiece) {
  using V = std::vector<std::u16string>;
  // The delimiter is matched as a whole string, unlike the character set that the standard wcstok
  // takes. A delimiter at the end adds no empty piece, and an empty text gives no piece at all.
  struct Row {
    std::u16string text;
    const char16_t* delim;
    V want;
  } rows[] = {
      {u"a,b", u",", V{u"a", u"b"}},
      {u"a,b,", u",", V{u"a", u"b"}},
      {u"abc", u",", V{u"abc"}},
      {u"", u",", V{}},
      {u"x\r\ny\r\n", u"\r\n", V{u"x", u"y"}},
      {u"x\r\ny\r\nlast", u"\r\n", V{u"x", u"y", u"last"}},
      {u"one\r\n", u"\r\n", V{u"one"}},
      {u"a\rb\r\nc", u"\r\n", V{u"a\rb", u"c"}},  // only the whole pair cuts
  };
  for (const auto& r : rows) EXPECT_EQ(tokens(r.text, r.delim), r.want) << fake::narrow(r.text.c_str());
  // Nothing saved: NULL.
  EXPECT_EQ(mw_wcstok(nullptr, u","), nullptr);
}

TEST_F(Util, WcscatNumberWidths) {
  // A width fixes the number of digits: 7 at width 3 is padded to 007, and 12345 loses its high
  // digits and becomes 345. A width of 0 writes the number at its natural length. The smallest int
  // is a case of its own because its positive value does not fit an int.
  struct Row {
    const char16_t* start;
    int number, width;
    const char16_t* want;
  } rows[] = {
      {u"", 7, 3, u"007"},     {u"", 12345, 3, u"345"}, {u"", -5, 0, u"-5"},
      {u"F", 7, 3, u"F007"},   {u"", 0, 0, u"0"},       {u"N", 42, 2, u"N42"},
      {u"", -2147483647 - 1, 0, u"-2147483648"},        {u"", 5, 8, u"00000005"},
  };
  for (const auto& r : rows) {
    std::array<char16_t, 32> buf{};
    mw_wcscpy(buf.data(), r.start);
    std::u16string want = r.want;
    // The answer is the length of the whole string, prefix included: F followed by 007 gives 4.
    EXPECT_EQ(mw_wcscat_number(buf.data(), r.number, r.width), static_cast<int>(want.size())) << r.number;
    EXPECT_EQ(std::u16string(buf.data()), want) << r.number;
  }
}

TEST_F(Util, WcstoulReadsLeadingDigitsAndSaturates) {
  // Digits are read from the very first character, with no skipping of spaces or signs, up to the
  // first character that is not a digit. From 4294967296 upwards the answer stays at 0xffffffff.
  struct Row {
    const char16_t* s;
    std::uint32_t v;
  } rows[] = {
      {u"123abc", 123},       {u"abc", 0},           {u"-1", 0},   {u" 1", 0},          {u"", 0},
      {u"0042", 42},          {u"4294967295", 0xffffffffu},        {u"4294967296", 0xffffffffu},
      {u"99999999999999999999", 0xffffffffu},        {u"4294967294x", 0xfffffffeu},
  };
  for (const auto& r : rows) EXPECT_EQ(mw_wcstoul(r.s), r.v) << fake::narrow(r.s);
}

// The numbering place of a DCF path: both naming schemes, a companion's
// suffix, and paths that carry no number.
TEST_F(Util, DcfNameIndexReadsTheDirectoryAndTheFileNumber) {
  // The index holds the directory number from bit 17 up and the file number below it: 101 << 17 |
  // 2 is 13,238,274. A four-digit file number fits easily, as 17 bits reach 131,071. The answer is
  // 0 when either number is missing.
  struct Case {
    const char16_t* path;
    std::uint32_t want;
  };
  const Case cases[] = {
      {u"D:\\DCIM\\101MEDIA\\MOVI0002.MP4", 101u << 17 | 2u},
      {u"D:\\DCIM\\101MEDIA\\20121231-2340_0050.MP4", 101u << 17 | 50u},
      {u"D:\\DCIM\\101MEDIA\\MOVI0001_SMALL.MP4", 101u << 17 | 1u},
      {u"D:\\DCIM\\100MEDIA\\MOVI9999.nmea", 100u << 17 | 9999u},
      {u"D:\\DCIM\\999MEDIA\\MOVI0001", 999u << 17 | 1u},
      {u"D:\\DCIM\\MEDIA\\MOVI0002.MP4", 0},
      {u"D:\\DCIM\\101MEDIA\\MOVIE.MP4", 0},
      {u"D:\\DCIM\\101MEDIA\\A_B.MP4", 0},
      {u"MOVI0002.MP4", 0},
  };
  for (const Case& c : cases) {
    char narrow[64];
    mw_wcs_to_str(c.path, narrow);
    EXPECT_EQ(mw_dcf_name_index(c.path), c.want) << narrow;
  }
}

TEST_F(Util, StrToUpperAndCaseFoldedCompares) {
  char out[32];
  // The neighbours of the range a to z, the backquote below it and the brace above it, must pass
  // unchanged.
  EXPECT_EQ(mw_strtoupper("abz AZ_{09`", out), 0);
  EXPECT_STREQ(out, "ABZ AZ_{09`");
  // The prefix compare ends with its first argument, while the full compare ranks the shorter
  // string lower.
  EXPECT_EQ(mw_wcsicmp_prefix(u"ABC", u"abcdef"), 0);
  EXPECT_EQ(mw_wcsicmp(u"ABC", u"abcdef"), -1);
}

// Copy with a count: the terminator counts towards n, none is added when n
// runs out, and the answer points at the copied terminator.
TEST_F(Util, WcsncpyCountsTheTerminator) {
  struct Row {
    const char16_t* src;
    int n;
    const char16_t* want;  // dst afterwards (prefilled with x)
    int advanced;
  } rows[] = {
      {u"ab", 3, u"ab", 2}, {u"ab", 5, u"ab", 2}, {u"abc", 2, u"abxxx", 2},
      {u"abc", 0, u"xxxxx", 0}, {u"abc", -1, u"xxxxx", 0}, {u"", 1, u"", 0},
  };
  for (const auto& r : rows) {
    // Five x and a terminator, so that a copy which adds no terminator still leaves a readable
    // string: abc with n of 2 gives abxxx.
    char16_t dst[6] = {u'x', u'x', u'x', u'x', u'x', 0};
    EXPECT_EQ(mw_wcsncpy(dst, r.src, r.n) - dst, r.advanced) << r.n;
    EXPECT_EQ(std::u16string(dst), std::u16string(r.want)) << r.n;
  }
}

TEST_F(Util, WideSearchesAndCompares) {
  const char16_t* s = u"a_b_c";
  EXPECT_EQ(mw_wcschr(s, u'_'), s + 1);
  EXPECT_EQ(mw_wcschr(s, 0), nullptr);  // the terminator is not found
  EXPECT_EQ(mw_wcsrchr(s, u'_'), s + 3);
  EXPECT_EQ(mw_wcsrchr(u"", u'_'), nullptr);
  EXPECT_EQ(mw_wcsstr(s, u"b_c"), s + 2);
  EXPECT_EQ(mw_wcsstr(s, u"c_"), nullptr);
  struct Row {
    const char16_t *a, *b;
    int n;
    // Expected answers of the whole compare, the compare of n units, and the same two with case
    // folded. They are exactly -1, 0 or 1, not the difference between the units.
    int cmp, ncmp, icmp, nicmp;
  } rows[] = {
      {u"abc", u"abd", 2, -1, 0, -1, 0},
      {u"abd", u"abc", 0, 1, 1, 1, 1},            // n of 0: whole strings
      {u"ABC", u"abc", 3, -1, -1, 0, 0},          // upper below lower, folded equal
      {u"_", u"?", 1, 1, 1, 0, 0},                // '_' folds onto '?'
      {u"", u"", 1, 0, 0, 0, 0},
      {u"", u"a", 1, -1, -1, -1, -1},
      {u"a", u"", 1, 1, 1, 1, 1},
      {u"\xffff", u"\x0001", 1, 1, 1, 1, 1},  // units compare unsigned
  };
  // The underscore and the question mark are equal when folded because they lie 0x20 apart, 0x5f
  // and 0x3f, just like the two cases of a letter.
  for (const auto& r : rows) {
    const std::string what = fake::narrow(r.a) + " / " + fake::narrow(r.b);
    EXPECT_EQ(mw_wcscmp(r.a, r.b), r.cmp) << what;
    EXPECT_EQ(mw_wcsncmp(r.a, r.b, r.n), r.ncmp) << what;
    EXPECT_EQ(mw_wcsicmp(r.a, r.b), r.icmp) << what;
    EXPECT_EQ(mw_wcsnicmp(r.a, r.b, r.n), r.nicmp) << what;
  }
}

// ------------------------------------------------------------ JPEG tables

// Annex K tables in zig-zag order.
constexpr std::array<int, 64> kLumaZ = {16, 11, 12, 14, 12, 10, 16, 14, 13, 14, 18, 17, 16, 19, 24, 40,
                                        26, 24, 22, 22, 24, 49, 35, 37, 29, 40, 58, 51, 61, 60, 57, 51,
                                        56, 55, 64, 72, 92, 78, 64, 68, 87, 69, 55, 56, 80, 109, 81, 87,
                                        95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};
constexpr std::array<int, 64> kChromaZ = {17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99, 99,
                                          99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                          99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                          99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Builds both tables for one quality: 64 luma entries first, then 64 chroma entries, in the
// zig-zag order of the constants above.
std::array<std::uint8_t, 128> quality(int q) {
  std::array<std::uint8_t, 128> t{};
  mw_jpeg_quality_tables(t.data(), q);
  return t;
}

// The expected values follow the usual JPEG scaling in percent, 5000 / q below 50 and 200 - 2q
// from 50 on. Quality 50 gives 100 percent, the plain tables; quality 100 gives 0 percent, raised
// to 1 because a quantiser of 0 is not allowed.
TEST_F(Util, QualityTablesAtTheEnds) {
  auto q100 = quality(100);
  for (auto v : q100) EXPECT_EQ(v, 1);
  auto q50 = quality(50);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(q50[i], kLumaZ[i]) << i;
    EXPECT_EQ(q50[64 + i], kChromaZ[i]) << i;
  }
  for (int q : {0, -7}) {
    auto t = quality(q);
    for (int i = 0; i < 64; ++i) {
      // Qualities of 0 and below count as 1, a factor of 50. Even the smallest entry, 10, becomes
      // 500, so the cap of 255 applies throughout both tables.
      EXPECT_EQ(t[i], std::min(50 * kLumaZ[i], 255)) << q << " " << i;
      EXPECT_EQ(t[64 + i], std::min(50 * kChromaZ[i], 255)) << q << " " << i;
    }
  }
  EXPECT_EQ(quality(150), q100);
}

// Runs a shell command and collects its standard output. If the pipe cannot be opened the text is
// empty and the caller fails on the missing numbers; a nonzero exit is reported here, but the
// output is still returned.
std::string run_cmd(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

// cjpeg's own tables for -quality Q -baseline, read from the DQT segments of
// the file it writes.
TEST_F(Util, QualityTablesMatchTheDqtOfCjpeg) {
  const std::string ppm = tsup::temp_path("mw_util_q.ppm");
  {
    // The content of the picture does not matter, because the quality option alone decides the
    // tables. The file has to be closed before cjpeg opens it, or buffered bytes could be missing.
    FILE* f = std::fopen(ppm.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "P6\n16 16\n255\n");
    for (int i = 0; i < 16 * 16 * 3; ++i) std::fputc((i * 37) & 0xff, f);
    std::fclose(f);
  }
  // 49, 50 and 51 lie around the point where the scaling formula changes: 102, 100 and 98 percent.
  const int qs[] = {1, 10, 49, 50, 51, 95, 100};
  std::string make, files;
  for (int q : qs) {
    const std::string jpg = tsup::temp_path("mw_util_q" + std::to_string(q) + ".jpg");
    make += "cjpeg -quality " + std::to_string(q) + " -baseline -outfile " + jpg + " " + ppm + " && ";
    files += " " + jpg;
  }
  // The loops below expect two tables per file, in the order of qs, each as its table number
  // followed by 64 entries.
  std::istringstream lines(run_cmd(make + "python3 " + std::string(LUMORA_MW_TEST_TOOLS) + "/jpeg_dqt.py" + files));
  for (int q : qs) {
    auto ours = quality(q);
    for (int want_tq = 0; want_tq < 2; ++want_tq) {
      int tq = -1;
      ASSERT_TRUE(lines >> tq) << "quality " << q;
      ASSERT_EQ(tq, want_tq) << "quality " << q;
      for (int k = 0; k < 64; ++k) {
        int v = -1;
        lines >> v;
        EXPECT_EQ(ours[tq * 64 + k], v) << "quality " << q << " table " << tq << " entry " << k;
      }
    }
  }
  int extra = -1;
  EXPECT_FALSE(lines >> extra) << "more tables than asked for";
}

// ------------------------------------------------------------ scaler

std::vector<std::int32_t> steps(std::uint32_t s, std::uint32_t t) {
  std::vector<std::int32_t> v(s);
  EXPECT_EQ(mw_resize_steps(s, t, v.data()), 0);
  return v;
}

// Entry i tells how many target samples source sample i fills: 2, 1, 2, 1 adds up to 6. A 0 drops
// the sample, which happens twice in going from 6 to 4.
TEST_F(Util, ResizeStepTables) {
  using V = std::vector<std::int32_t>;
  EXPECT_EQ(steps(4, 6), (V{2, 1, 2, 1}));
  EXPECT_EQ(steps(6, 4), (V{0, 1, 1, 0, 1, 1}));
  EXPECT_EQ(steps(5, 5), (V{1, 1, 1, 1, 1}));
  EXPECT_EQ(steps(2, 8), (V{4, 4}));
  // 5 to 8: periods 2 then 5; the halving overshoots by one.
  EXPECT_EQ(steps(5, 8), (V{3, 1, 2, 1, 2}));
  std::int32_t one[1];
  EXPECT_EQ(mw_resize_steps(1, 4, one), -1);
  // Common picture sizes land on the target or near it.
  for (auto [s, t] : {std::pair{720u, 960u}, {1920u, 960u}, {480u, 540u}, {1088u, 480u}, {640u, 1920u}}) {
    auto v = steps(s, t);
    std::int64_t sum = 0;
    for (auto e : v) {
      EXPECT_GE(e, 0);
      sum += e;
    }
    // The halving can miss the target, so the sum may be off by 2 percent, 19.2 samples for a
    // target of 960.
    EXPECT_NEAR(static_cast<double>(sum), t, t / 50.0) << s << " -> " << t;
  }
}

// Two planes in DRAM for the scaler.
class Resize : public Util {
 protected:
  // The two addresses are 8 MB apart, so the 4096-byte areas used here do not overlap.
  static constexpr std::uint32_t kSrc = 0xc6000000u, kDst = 0xc6800000u;
  void SetUp() override {
    Util::SetUp();
    // Static, so memory made for one test stays for the later ones; it is made just when no DRAM
    // is present yet.
    static std::unique_ptr<soc::Dram> dram;
    if (!soc::dram_present()) dram = std::make_unique<soc::Dram>();
    std::memset(dram_span(kSrc, 4096), 0, 4096);
    // The fill value marks bytes that the scaler did not write.
    std::memset(dram_span(kDst, 4096), 0xee, 4096);
  }
  static std::uint8_t* src() { return static_cast<std::uint8_t*>(dram_span(kSrc, 4096)); }
  static std::uint8_t* dst() { return static_cast<std::uint8_t*>(dram_span(kDst, 4096)); }
  // A record with the source plane of pitch x height and samples 1, 2, ...
  static mw_resize_rec_t rec(std::uint32_t pitch, std::uint32_t height, std::uint32_t dpitch, std::uint32_t dheight) {
    // A sample's value tells its place, y x pitch + x + 1, so expected rows can be read back to
    // their source. The windows and the mode stay 0 in the record and are filled in by the test.
    for (std::uint32_t i = 0; i < pitch * height; ++i) src()[i] = static_cast<std::uint8_t>(i + 1);
    mw_resize_rec_t r{};
    r.src_base = kSrc;
    r.src_pitch = pitch;
    r.src_height = height;
    r.dst_base = kDst;
    r.dst_pitch = dpitch;
    r.dst_height = dheight;
    return r;
  }
  static std::vector<int> row(std::uint32_t y, std::uint32_t pitch) {
    return std::vector<int>(dst() + y * pitch, dst() + (y + 1) * pitch);
  }
};

TEST_F(Resize, Mode2RowsAtTheOrigin) {
  run([] {
    // Four samples to six, two rows kept.
    auto r = rec(4, 2, 6, 2);
    r.src_w = 4, r.src_h = 2, r.dst_w = 6, r.dst_h = 2, r.mode = 2;
    ASSERT_EQ(AMP_system_cmd(0xb0000091u, reinterpret_cast<VP_INT>(&r), 0), 0);
    // The steps for 4 to 6 are 2, 1, 2, 1, so the first and third samples are doubled.
    EXPECT_EQ(row(0, 6), (std::vector<int>{1, 1, 2, 3, 3, 4}));
    EXPECT_EQ(row(1, 6), (std::vector<int>{5, 5, 6, 7, 7, 8}));
    // Six samples to four.
    std::memset(dst(), 0xee, 64);
    r = rec(6, 2, 4, 2);
    r.src_w = 6, r.src_h = 2, r.dst_w = 4, r.dst_h = 2, r.mode = 2;
    ASSERT_EQ(mw_image_resize(&r), 0);
    EXPECT_EQ(row(0, 4), (std::vector<int>{2, 3, 5, 6}));
  });
}

TEST_F(Resize, WindowsOffTheOrigin) {
  run([] {
    // Source window columns 2-4 of rows 1-2 of a 5 x 3 plane; target window
    // ends at column 8 and row 4 of a 10 x 5 plane. The horizontal table
    // over 5 -> 8 is 3, 1, 2, 1, 2 (start 3 + 1 = 4); the vertical one over
    // 3 -> 4 is 2, 1, 1 (start 2).
    auto r = rec(5, 3, 10, 5);
    // The tables run from the origin to the far edge of a window: 2 + 3 = 5 and 3 + 5 = 8 columns,
    // 1 + 2 = 3 and 1 + 3 = 4 rows. Output begins after the steps of the samples before the source
    // window, not at the target position asked for.
    r.src_x = 2, r.src_y = 1, r.src_w = 3, r.src_h = 2;
    r.dst_x = 3, r.dst_y = 1, r.dst_w = 5, r.dst_h = 3;
    r.mode = 2, r.report = 1;
    ASSERT_EQ(mw_image_resize(&r), 0);
    const int u = 0xee;
    for (std::uint32_t y : {0u, 1u, 4u}) EXPECT_EQ(row(y, 10), std::vector<int>(10, u)) << y;
    // Row 1 of the source is 6..10: columns 2-4 are 8, 9, 10.
    EXPECT_EQ(row(2, 10), (std::vector<int>{u, u, u, u, 8, 8, 9, 10, 10, u}));
    EXPECT_EQ(row(3, 10), (std::vector<int>{u, u, u, u, 13, 13, 14, 15, 15, u}));
    // With report set, the record comes back with the area really written: position 3, 1 and size
    // 5 x 3 were asked for, position 4, 2 and size 5 x 2 were filled.
    EXPECT_EQ(r.dst_x, 4u);
    EXPECT_EQ(r.dst_y, 2u);
    EXPECT_EQ(r.dst_w, 5u);
    EXPECT_EQ(r.dst_h, 2u);
  });
}

TEST_F(Resize, Mode0PairsAndMode1Components) {
  run([] {
    // Luma: two pairs to four, each byte of a pair repeated.
    auto r = rec(4, 2, 8, 2);
    r.src_w = 4, r.src_h = 2, r.dst_w = 8, r.dst_h = 2, r.mode = 0;
    ASSERT_EQ(mw_image_resize(&r), 0);
    EXPECT_EQ(row(0, 8), (std::vector<int>{1, 1, 2, 2, 3, 3, 4, 4}));
    // Chroma: four U V pairs to six, the pairs kept together.
    r = rec(8, 2, 12, 2);
    r.src_w = 8, r.src_h = 2, r.dst_w = 12, r.dst_h = 2, r.mode = 1;
    ASSERT_EQ(mw_image_resize(&r), 0);
    // The steps 2, 1, 2, 1 count pairs here, so 1 2 and 5 6 are doubled as units and U never lands
    // in a V place.
    EXPECT_EQ(row(0, 12), (std::vector<int>{1, 2, 1, 2, 3, 4, 5, 6, 5, 6, 7, 8}));
    EXPECT_EQ(row(1, 12), (std::vector<int>{9, 10, 9, 10, 11, 12, 13, 14, 13, 14, 15, 16}));
  });
}

TEST_F(Resize, RefusalsWriteNothing) {
  // Each case breaks one rule of an otherwise valid 8 x 4 copy. The huge target x plus a width of
  // 8 wraps to 4 in 32 bits and would pass a check on the plain sum. A width of 3 holds one whole
  // pair.
  struct Row {
    const char* what;
    std::uint32_t sx, sy, sw, sh, tx, ty, tw, th, mode;
  } rows[] = {
      {"source width 1", 0, 0, 1, 4, 0, 0, 8, 4, 2},
      {"source height 1", 0, 0, 8, 1, 0, 0, 8, 4, 2},
      {"source window one past the pitch", 1, 0, 8, 4, 0, 0, 8, 4, 2},
      {"source window one past the height", 0, 1, 8, 4, 0, 0, 8, 4, 2},
      {"target window one past the pitch", 0, 0, 8, 4, 1, 0, 8, 4, 2},
      {"target window one past the height", 0, 0, 8, 4, 0, 1, 8, 4, 2},
      {"huge target x", 0, 0, 8, 4, 0xfffffffcu, 0, 8, 4, 2},
      {"mode 1 with one pair", 0, 0, 3, 4, 0, 0, 8, 4, 1},
      {"mode 3", 0, 0, 8, 4, 0, 0, 8, 4, 3},
  };
  for (const auto& c : rows) {
    run([&c] {
      // Filled again for each case, so that a write by an earlier one is not blamed on this one.
      std::memset(dst(), 0xee, 4096);
      auto r = rec(8, 4, 8, 4);
      r.src_x = c.sx, r.src_y = c.sy, r.src_w = c.sw, r.src_h = c.sh;
      r.dst_x = c.tx, r.dst_y = c.ty, r.dst_w = c.tw, r.dst_h = c.th, r.mode = c.mode;
      EXPECT_EQ(mw_image_resize(&r), -1) << c.what;
      for (int i = 0; i < 4096; ++i)
        if (dst()[i] != 0xee) {
          ADD_FAILURE() << c.what << ": byte " << i << " written";
          break;
        }
    });
  }
}

// ------------------------------------------------------------ windows, sensor, recorder words

TEST_F(Util, FitWindow) {
  // With align set, sizes go up to the next multiple of 16: 100 becomes 112 and 50 becomes 64.
  // Centring subtracts half of the final size: 240 - 64 / 2 = 208 and 320 - 100 / 2 = 270. The
  // axis that is not centred gets 0.
  struct Row {
    std::uint8_t align, cur, target;
    std::uint16_t w, h;
    std::uint16_t want_w, want_h, want_x, want_y;
  } rows[] = {
      {1, 1, 1, 100, 50, 112, 64, 0, 0},     // same kind: at the origin
      {1, 1, 2, 100, 50, 112, 64, 0, 208},   // kind 2: centred vertically
      {0, 2, 1, 100, 50, 100, 50, 270, 0},   // others: centred horizontally
      {1, 0, 3, 96, 48, 96, 48, 272, 0},     // multiples of 16 stay
  };
  for (const auto& r : rows) {
    mw_fit_window_t w{};
    w.align = r.align, w.cur_kind = r.cur, w.target_kind = r.target, w.width = r.w, w.height = r.h;
    w.x = w.y = 77;
    // The centre is in 16.16 fixed point. The added 0x8000 is half a pixel and is dropped: 320.5 -
    // 50 gives 270.
    w.centre_x = (320u << 16) | 0x8000u;
    w.centre_y = 240u << 16;
    w.scale_x = w.scale_y = 3;
    EXPECT_EQ(mw_fit_window(&w), 0);
    EXPECT_EQ(w.width, r.want_w);
    EXPECT_EQ(w.height, r.want_h);
    EXPECT_EQ(w.x, r.want_x) << int(r.target);
    EXPECT_EQ(w.y, r.want_y) << int(r.target);
    EXPECT_EQ(w.width_copy, r.want_w);
    EXPECT_EQ(w.height_copy, r.want_h);
    EXPECT_EQ(w.scale_x, 0x10000u);
    EXPECT_EQ(w.scale_y, 0x10000u);
  }
}

TEST_F(Util, SensorEncodeSize) {
  // Modes 4 and 6 need a core clock strictly above 135 and 180 MHz; exactly at the limit they fall
  // back to 640 x 480. Modes 0, 5 and 34 pass the given 333 x 222 through.
  struct Row {
    std::uint32_t mode, core_hz;
    std::uint16_t w, h;
  } rows[] = {
      {4, 135000001, 1280, 720},  {4, 135000000, 640, 480},  {33, 216000000, 1280, 720},
      {23, 100000000, 640, 480},  {6, 180000001, 1440, 1088}, {6, 180000000, 640, 480},
      {7, 1, 1280, 720},          {12, 1, 1280, 720},         {15, 1, 1280, 720},
      {10, 1, 1920, 1088},        {17, 1, 848, 480},          {5, 216000000, 333, 222},
      {34, 216000000, 333, 222},  {0, 216000000, 333, 222},
  };
  for (const auto& r : rows) {
    std::uint16_t w = 0, h = 0;
    mw_sensor_encode_size(r.mode, 333, 222, r.core_hz, &w, &h);
    EXPECT_EQ(w, r.w) << r.mode << " " << r.core_hz;
    EXPECT_EQ(h, r.h) << r.mode << " " << r.core_hz;
  }
}

TEST_F(Util, RecorderSharedWordsAndFrameLimit) {
  mw_util_reset();
  mw_rec_set_shared_info(1, 0x80000000u, 3);
  struct Row {
    std::uint32_t n, stored;
  } rows[] = {{0, 0}, {15, 15}, {16, 16}, {17, 16}, {0xffffffffu, 16}};
  for (const auto& r : rows) {
    mw_rec_set_frame_limit(r.n);
    EXPECT_EQ(mw_rec_get_shared().frame_limit, r.stored) << r.n;
  }
  // The three info words were set before the loop and must survive the changes of the frame limit.
  auto s = mw_rec_get_shared();
  EXPECT_EQ(s.info[0], 1u);
  EXPECT_EQ(s.info[1], 0x80000000u);
  EXPECT_EQ(s.info[2], 3u);
}

}  // namespace
