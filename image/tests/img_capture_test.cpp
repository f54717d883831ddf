// Captures and their calibrations: the raw pitch, the names of a capture's
// files, the vignette cells and gains and the black level of raw frames
// against a python3/numpy reference written from the rules, and the VDSP
// monitor's counters.
#include <gtest/gtest.h>

#include <tuple>

#include "aaa/ae.h"
#include "aaa/awb.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fw_harness.h"
#include "image/img_capture.h"
#include "image/img_stat.h"
#include "image/pending_rest.h"
#include "image/imgr.h"
#include "mw/pending.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs the reference script and returns its output. Standard error is folded in, so after a failed
// run the returned text is the script's own message, which the callers print.
std::string ref(const std::string& args, int* status) {
  return tsup::run(tsup::python3() + " " + VIG_REF + " " + args + " 2>&1", status);
}

// The pitch counts samples, not bytes. raw holds pitch * h samples, so the padding at the right of
// each row is part of it.
struct Frame {
  UW w, h, pitch;
  std::vector<UH> raw;
};

// A shaded frame: each site's level falls off as 1 - k r^2 (r = 1 at the
// corners), noise on top; bit 15 set on some samples as the bad-pixel
// marks do.
Frame shaded(UW w, UW h, double k, UH level, unsigned seed, UH pad = 0x0abc) {
  // The padding columns get a value of their own, so a measure that reads past the width gives a
  // different result. Width 203 has pitch 208 and thus five padding samples a row; width 1920 has
  // none.
  Frame f{w, h, img_raw_pitch(w), {}};
  f.raw.assign(static_cast<std::size_t>(f.pitch) * h, pad);
  // A generator with wrap-around 32-bit arithmetic instead of a library one: the same seed gives
  // the same frame on every run, so a failing case can be repeated.
  std::uint32_t rng = seed * 2654435761u + 1;
  const auto next = [&rng] { return rng = rng * 1664525u + 1013904223u; };
  // The centre lies between samples when a side is even. The squared distance to a corner is the
  // divisor below, so a frame needs more than one sample.
  const float cx = (w - 1) / 2.0f, cy = (h - 1) / 2.0f, rmax2 = cx * cx + cy * cy;
  for (UW y = 0; y < h; ++y)
    for (UW x = 0; x < w; ++x) {
      const float r2 = ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / rmax2;
      // The four sites of a 2 x 2 block get factors 1.0, 1.1, 1.2 and 1.3, so that channels taken
      // from the wrong site show up as wrong values.
      const float site = 1.0f + 0.1f * static_cast<float>((x & 1) + 2 * (y & 1));
      // The top four bits give 0 to 15, so the noise runs from -8 to 7.
      const int noise = static_cast<int>(next() >> 28) - 8;
      const int v = static_cast<int>(static_cast<float>(level) * site * (1.0f - static_cast<float>(k) * r2)) + noise;
      // Both ends are reached. With k = 1.2 the corner factor is 1 - 1.2 = -0.2 and the sample
      // becomes 0; level 4000 on a 1.1 site gives 4400 and becomes 4095.
      UH s = static_cast<UH>(std::clamp(v, 0, 4095));
      // The mark is set after the clamp, so the level stays intact in the low 12 bits. A reader
      // that forgets to mask bit 15 sees 32768 too much.
      if (next() % 997 == 0) s |= 0x8000;
      f.raw[static_cast<std::size_t>(y) * f.pitch + x] = s;
    }
  return f;
}

// Writes the samples low byte first whatever the host's byte order, padding included, so the
// reference needs the pitch to find the rows. A failed write is reported, but the path is still
// returned.
std::string put(const std::string& name, const Frame& f) {
  Bytes b(f.raw.size() * 2);
  for (std::size_t i = 0; i < f.raw.size(); ++i) {
    b[2 * i] = static_cast<UB>(f.raw[i]);
    b[2 * i + 1] = static_cast<UB>(f.raw[i] >> 8);
  }
  const std::string p = tsup::temp_path(name);
  EXPECT_TRUE(tsup::write_file(p, b));
  return p;
}

}  // namespace

TEST(ImgCapture, RawPitchIsTheWidthRoundedUpToSixteen) {
  struct Case {
    UW w, pitch;
  };
  // 1905 is 119 * 16 + 1 and goes up to 120 * 16 = 1920, while 1904 = 119 * 16 stays. 0 stays 0,
  // and 65520 is the last multiple of 16 below 65536.
  for (Case c : {Case{1920, 1920}, Case{1918, 1920}, Case{1905, 1920}, Case{1904, 1904}, Case{1, 16}, Case{0, 0},
                 Case{4081, 4096}, Case{65520, 65520}})
    EXPECT_EQ(img_raw_pitch(c.w), c.pitch) << c.w;
}

TEST(ImgCapture, TheFilesOfACaptureShareItsNameUpToTheFirstDot) {
  struct Case {
    const char* name;
    std::u16string in;
    int cap;
    const char16_t* ext;
    bool ok;
    std::u16string out;
  };
  const std::u16string dcf = u"D:\\DCIM\\100MEDIA\\FILE0001.bin";
  // These two sit on either side of the limit on the dot's position. With 59 letters the new name
  // would take 59 + 4 + 1 = 64 places and still fit the room, so that refusal comes from the dot
  // alone.
  const std::u16string at58 = std::u16string(58, u'a') + u".bin";
  const std::u16string at59 = std::u16string(59, u'a') + u".bin";
  const Case cases[] = {
      {"raw", dcf, 64, u"raw", true, u"D:\\DCIM\\100MEDIA\\FILE0001.raw"},
      {"uv", dcf, 64, u"uv", true, u"D:\\DCIM\\100MEDIA\\FILE0001.uv"},
      {"blk after uv", u"D:\\X.uv", 64, u"blk", true, u"D:\\X.blk"},
      {"the first dot counts", u"D:\\A.B.bin", 64, u"y", true, u"D:\\A.y"},
      {"dot as the 59th character", at58, 64, u"raw", true, std::u16string(58, u'a') + u".raw"},
      {"dot as the 60th character", at59, 64, u"raw", false, at59},
      {"no dot", u"D:\\FILE0001", 64, u"raw", false, u"D:\\FILE0001"},
      {"the new name does not fit", u"D:\\A.y", 8, u"raw", false, u"D:\\A.y"},
      {"it just fits", u"D:\\A.y", 9, u"raw", true, u"D:\\A.raw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer is longer than any room given and filled with a marker, so a write beyond the
    // room can be seen. The room includes the ending zero: D:\A.raw has 8 characters and needs 9.
    std::vector<char16_t> buf(80, u'#');
    std::copy(c.in.begin(), c.in.end(), buf.begin());
    buf[c.in.size()] = 0;
    EXPECT_EQ(img_capture_rename(buf.data(), c.cap, c.ext), c.ok);
    // For the refused cases the expected text is the input itself: a refusal must leave the name
    // whole, not cut at the dot.
    EXPECT_EQ(std::u16string(buf.data()), c.out);
    EXPECT_EQ(buf[static_cast<std::size_t>(c.cap)], u'#');  // nothing past the room
  }
  EXPECT_FALSE(img_capture_rename(nullptr, 64, u"raw"));
}

// The same frame goes through the firmware functions in memory and through the script by way of a
// file. Medians, ratio and gains must then agree exactly, with no tolerance.
TEST(ImgCapture, VignetteCellsAndGainsMatchTheReference) {
  tsup::require_tool(tsup::python3());
  struct Case {
    const char* name;
    UW w, h;
    int cell, pattern;
    UH strength;
    UB kind;
    double k;
    UB across, down;
  };
  // The grid has one point more than the cells needed to cover each side. For 1920 x 1080 and 64
  // pixels that is 30 + 1 = 31 across and, as 1080 / 64 is rounded up to 17, 18 down.
  const Case cases[] = {
      {"1920x1080, 64-pixel cells", 1920, 1080, 64, 1, 1024, 1, 0.4, 31, 18},
      {"1920x1080, 128-pixel cells", 1920, 1080, 128, 0, 512, 0, 0.4, 16, 10},
      {"1918 wide, pattern 2", 1918, 1080, 64, 2, 300, 1, 0.6, 31, 18},
      {"small odd frame, pattern 3, strength over 1024", 203, 117, 64, 3, 5000, 0, 0.2, 5, 3},
      {"dark corners (medians of 0)", 640, 480, 64, 1, 1024, 1, 1.2, 11, 9},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame f = shaded(c.w, c.h, c.k, 1500, static_cast<unsigned>(7 + n));
    const std::string in = put("vig_raw_" + std::to_string(n), f), out = tsup::temp_path("vig_ref_" + std::to_string(n));
    ++n;
    auto cells = std::make_unique<img_vig_cells_t>();
    ASSERT_EQ(img_vig_measure(f.raw.data(), f.pitch, f.w, f.h, c.cell, c.pattern, cells.get()), 0);
    EXPECT_EQ(cells->across, c.across);
    EXPECT_EQ(cells->down, c.down);
    const int count = c.across * c.down;
    // Each table has one byte more than the grid needs; it must still hold 0xee after the gains
    // are written.
    std::vector<std::vector<UB>> gains(4, std::vector<UB>(static_cast<std::size_t>(count) + 1, 0xee));
    UB* g[4] = {gains[0].data(), gains[1].data(), gains[2].data(), gains[3].data()};
    img_vig_gains(cells.get(), c.strength, c.kind, g);
    for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(gains[static_cast<std::size_t>(ch)].back(), 0xee);  // one past

    int st = 0;
    std::ostringstream args;
    args << "vig " << in << ' ' << f.w << ' ' << f.h << ' ' << f.pitch << ' ' << c.cell << ' ' << c.pattern << ' '
         << c.strength << ' ' << int{c.kind} << ' ' << out;
    const std::string msg = ref(args.str(), &st);
    ASSERT_EQ(st, 0) << msg;
    const Bytes want = tsup::read_file(out);
    // The reference file starts with a text line, followed by binary data. Without a newline eol
    // equals the file size, which the next check catches before anything is read past it.
    const std::size_t eol = static_cast<std::size_t>(std::find(want.begin(), want.end(), '\n') - want.begin());
    ASSERT_LT(eol, want.size());
    std::istringstream head(std::string(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(eol)));
    int across = 0, down = 0;
    UW ratio = 0;
    head >> across >> down >> ratio;
    EXPECT_EQ(across, c.across);
    EXPECT_EQ(down, c.down);
    EXPECT_EQ(cells->ratio, ratio);
    // Each cell has, for each of four channels, a two-byte median and a one-byte gain. A 31 x 18
    // grid has 558 cells, so 558 * 4 * 3 = 6696 bytes must follow the newline.
    ASSERT_EQ(want.size(), eol + 1 + static_cast<std::size_t>(count) * 4 * 3);
    const UB* med = want.data() + eol + 1;
    // All medians come first, 4 channels * 2 bytes = 8 bytes a cell, then all gains, channel after
    // channel.
    const UB* gw = med + static_cast<std::size_t>(count) * 8;
    // Differences are counted and checked once at the end, so a wrong rule gives one failure
    // instead of one for every cell.
    int med_diff = 0, gain_diff = 0;
    for (int ch = 0; ch < 4; ++ch)
      for (int i = 0; i < count; ++i) {
        const std::size_t at = static_cast<std::size_t>(ch * count + i);
        med_diff += cells->value[ch][i] != (med[2 * at] | med[2 * at + 1] << 8);
        gain_diff += g[ch][i] != gw[at];
      }
    EXPECT_EQ(med_diff, 0);
    EXPECT_EQ(gain_diff, 0);
    if (c.k > 1.0) {
      for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(cells->min[ch], 1) << ch;  // a zero minimum is taken as 1
    }
  }
}

TEST(ImgCapture, CalibrationRecordPutsTheGainsInTheReadOutOrderOfThePattern) {
  const Frame f = shaded(640, 480, 0.5, 1200, 3);
  auto cells = std::make_unique<img_vig_cells_t>();
  std::vector<UB> crop(17);
  // Seventeen different bytes, 0xa0 to 0xb0, so that a shifted or shortened copy in the record is
  // noticed.
  for (int i = 0; i < 17; ++i) crop[static_cast<std::size_t>(i)] = static_cast<UB>(0xa0 + i);
  // Where each channel (R, B, G even row, G odd row) lands, by pattern.
  struct Case {
    int pattern, result;
    // Indexed by channel, giving the table number. For pattern 0, {3, 0, 1, 2} puts R in table 3,
    // B in table 0, G of the even rows in table 1 and G of the odd rows in table 2.
    std::array<int, 4> table;  // -1: left at 0x80
  };
  const Case cases[] = {{0, 0, {3, 0, 1, 2}}, {1, 0, {0, 3, 1, 2}}, {2, 0, {2, 1, 0, 3}},
                        {3, 0, {1, 2, 0, 3}}, {4, -1, {-1, -1, -1, -1}}};
  fwh::Run r = fwh::run_bare(fwh::kLog, [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.pattern);
      // The measure itself refuses pattern 4, so that case measures with pattern 1 and hands the
      // unknown pattern to the record function only.
      ASSERT_EQ(img_vig_measure(f.raw.data(), f.pitch, f.w, f.h, 64, c.pattern < 4 ? c.pattern : 1, cells.get()), 0);
      const int count = cells->across * cells->down;
      std::vector<std::vector<UB>> gains(4, std::vector<UB>(static_cast<std::size_t>(count)));
      UB* g[4] = {gains[0].data(), gains[1].data(), gains[2].data(), gains[3].data()};
      img_vig_gains(cells.get(), 700, 1, g);
      std::vector<UB> out(IMG_VIG_RECORD_SIZE + 1, 0xee);
      // The strength of 700 must match the img_vig_gains call above, or the tables could not be
      // compared with g. The unknown pattern returns -1, yet its head and crop are still filled in
      // and checked below.
      EXPECT_EQ(img_vig_cal_record(cells.get(), 0, 1, 700, 0x04030201u, crop.data(), c.pattern, out.data()), c.result);
      EXPECT_EQ(out.back(), 0xee);
      // The third and fourth bytes are the grid of the 640 x 480 frame, 11 by 9. The last four are
      // 0x04030201 stored low byte first.
      const std::vector<UB> head = {1, 0, 11, 9, 1, 1, 2, 3, 4};
      EXPECT_EQ(std::vector<UB>(out.begin(), out.begin() + 9), head);
      EXPECT_EQ(std::vector<UB>(out.begin() + 9, out.begin() + 26), crop);
      for (int t = 0; t < 4; ++t) {
        const UB* table = out.data() + IMG_VIG_TABLE_AT + t * IMG_VIG_MAX_CELLS;
        // Turns the case's list round to find the channel that belongs in table t. It stays -1 for
        // the unknown pattern, where the whole table must be 0x80.
        int ch = -1;
        for (int k = 0; k < 4; ++k)
          if (c.table[static_cast<std::size_t>(k)] == t) ch = k;
        int bad = 0;
        // Runs over the full table size, not just the 99 cells in use, because the unused rest
        // must hold 0x80 too.
        for (int i = 0; i < IMG_VIG_MAX_CELLS; ++i)
          bad += table[i] != (ch >= 0 && i < count ? gains[static_cast<std::size_t>(ch)][static_cast<std::size_t>(i)] : 0x80);
        EXPECT_EQ(bad, 0) << t;
      }
    }
    // The console text is searched after the run, so the log is emptied into it before the body
    // ends.
    fwh::drain_log();
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("Error: Unknown bayer pattern!"), std::string::npos);
}

TEST(ImgCapture, MeasuresRefuseFramesTheyCannotCover) {
  auto cells = std::make_unique<img_vig_cells_t>();
  // Large enough for the tallest case, 3009 rows at pitch 4096, so that a measure which wrongly
  // accepts it still reads inside the buffer.
  std::vector<UH> raw(static_cast<std::size_t>(4096) * 3010, 100);
  struct Case {
    const char* name;
    UW pitch, w, h;
    int cell, pattern, result;
  };
  // The limits follow from the extra grid point: 63 * 64 by 47 * 64 pixels give 64 x 48 = 3072
  // points, and a single row more gives 64 x 49 = 3136. Likewise 254 cells across make 255 points,
  // the most that one byte can hold.
  const Case cases[] = {
      {"64 x 48 = 3072 cells", 4096, 63 * 64, 47 * 64, 64, 1, 0},
      {"64 x 49 cells", 4096, 63 * 64, 47 * 64 + 1, 64, 1, -1},
      {"255 across", 16256, 254 * 64, 2, 64, 1, 0},
      {"256 across", 16320, 255 * 64, 2, 64, 1, -1},
      {"over 3072 cells", 8192, 8192, 8, 1, 1, -1},
      {"pitch below the width", 100, 200, 8, 64, 1, -1},
      {"empty", 16, 0, 0, 64, 1, -1},
      {"one column", 16, 1, 8, 64, 1, -1},
      {"unknown pattern", 16, 16, 8, 64, 4, -1},
      {"no cell size", 16, 16, 8, 0, 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(img_vig_measure(raw.data(), c.pitch, c.w, c.h, c.cell, c.pattern, cells.get()), c.result);
  }
  // These are the values of the last accepted case, 255 across and 2 down. The refused cases after
  // it must not have touched the cells.
  EXPECT_EQ(cells->across, 255);
  EXPECT_EQ(cells->down, 2);
  EXPECT_EQ(img_vig_measure(nullptr, 16, 16, 8, 64, 1, cells.get()), -1);
  EXPECT_EQ(img_blc_measure(raw.data(), 4, 8, 8), -1);
  EXPECT_EQ(img_blc_measure(raw.data(), 16, 4, 8), -1);
}

// The three frames cover a flat one, one with shading and padding columns, and one so bright that
// some sites are clipped at 4095.
TEST(ImgCapture, BlackLevelIsTheLargestSiteMeanOfTheCentreAsTheReferenceGives) {
  tsup::require_tool(tsup::python3());
  struct Case {
    UW w, h;
    double k;
    UH level;
  };
  int n = 0;
  for (Case c : {Case{1920, 1080, 0.0, 64}, Case{1918, 1082, 0.3, 200}, Case{64, 32, 0.0, 4000}}) {
    const Frame f = shaded(c.w, c.h, c.k, c.level, static_cast<unsigned>(40 + n));
    const std::string in = put("blc_raw_" + std::to_string(n++), f);
    int st = 0;
    std::ostringstream args;
    args << "blc " << in << ' ' << f.w << ' ' << f.h << ' ' << f.pitch;
    const std::string out = ref(args.str(), &st);
    ASSERT_EQ(st, 0) << out;
    // The script prints the level as text. Its exit status is checked first because atoi turns an
    // error message into 0, which would look like a level.
    EXPECT_EQ(img_blc_measure(f.raw.data(), f.pitch, f.w, f.h), std::atoi(out.c_str())) << c.w;
  }
  // A flat 64 with bad-pixel marks: 64.
  Frame flat{32, 16, 32, std::vector<UH>(32 * 16, 0x8040)};
  // All samples carry the mark, so bit 15 has to be masked off rather than the samples left out.
  // Unmasked, the mean would be 0x8040 = 32832.
  EXPECT_EQ(img_blc_measure(flat.raw.data(), flat.pitch, flat.w, flat.h), 64);
}

TEST(ImgCapture, VdspMonitorCallbacksCountTheirReasons) {
  fwh::Run r = fwh::run_bare(fwh::kLog, [] {
    img_scan_counters_clear();
    // Six events give only 3 + 1 = 4 counts. The other two are counted nowhere and only bring the
    // line about an undefined callback.
    for (int reason : {2, 3, 3, 4, 9, 0}) img_vdsp_monitor_event(reason);
    img_vdsp_monitor_value(17);
    // The second value shows that last_offset is replaced, not summed, and kept as an unsigned
    // word, while offset_sync counts the calls.
    img_vdsp_monitor_value(0xfffffffeu);
    img_scan_counters_t c{};
    img_scan_counters(&c);
    EXPECT_EQ(c.vin_a, 0u);
    EXPECT_EQ(c.vin_b, 0u);
    EXPECT_EQ(c.late_early, 3u);
    EXPECT_EQ(c.lost, 1u);
    EXPECT_EQ(c.offset_sync, 2u);
    EXPECT_EQ(c.last_offset, 0xfffffffeu);
    img_scan_counters_clear();
    img_scan_counters(&c);
    EXPECT_EQ(c.late_early + c.lost + c.offset_sync + c.last_offset, 0u);
    fwh::drain_log();
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  for (const char* m : {"vdsp_late callback", "vdsp_eraly callback", "vdsp_lost callback",
                        "Undefined callback in vdsp monitor!!"})
    EXPECT_NE(r.console.find(m), std::string::npos) << m;
}

TEST(ImgCapture, AeTrickSetByTheLowByteReadBackThroughTheWord) {
  fwh::Run r = fwh::run_bare(fwh::kLog, [] {
    ae_reset();
    // Neither 0 nor 1, so a read that stores nothing fails at once.
    UB got = 0x5a;
    // Set (low byte non-zero): the word is the value; read (low byte 0):
    // the word is where it goes.
    for (auto [p1, value, want] : {std::tuple{0x1201, VP_INT{0}, 0}, std::tuple{0xff, VP_INT{-1}, 1},
                                   std::tuple{0x101, VP_INT{77}, 1}, std::tuple{0x7701, VP_INT{0}, 0}}) {
      // One command code both sets and reads. -1 and 77 both read back as 1, so the value is
      // reduced to off or on; 0x1201 and 0x7701 show that the upper bytes of the first word do not
      // matter.
      EXPECT_EQ(img_dispatch(0xb6000827u, p1, value), 0);
      // 0x100 is not zero but its low byte is, so this must be a read. Testing the whole word
      // against 0 would take it for a set and store the address as the value.
      EXPECT_EQ(img_dispatch(0xb6000827u, 0x100, reinterpret_cast<VP_INT>(&got)), 0);
      EXPECT_EQ(got, want) << std::hex << p1;
    }
    fwh::drain_log();
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("--------------vlta_img_config_ae_trick------------"), std::string::npos);
}

// Each mode of the white-balance calibration step on one starting record:
// the argument it leaves, the calibration record it stores, its lines, and
// the statistics enables and AE speed as they were.
TEST(ImgCapture, WhiteBalanceCalibrationStepByMode) {
  struct Case {
    const char* name;
    UB mode;
    std::array<UH, 3> ref;
    int result;
    std::array<UH, 6> arg;    // the argument's six values afterwards
    std::array<UH, 12> rec;   // the calibration record afterwards
    const char* line;         // one line it prints
  };
  // Twelve different values, so that each entry a mode should leave alone can be told from one it
  // wrote.
  constexpr std::array<UH, 12> kStart = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Low writes entries 0 to 2 (measured) and 6 to 8 (reference), high writes 3 to 5 and 9 to 11.
  // The stored reference is scaled to green 1024: {512, 512, 1024} becomes {1024, 1024, 2048}, and
  // 65535 * 1024 / 1 is held at 65535. Green 0 cannot be scaled and is refused with the record
  // unchanged. The argument keeps the reference as it was given.
  const Case cases[] = {
      {"measure", 0, {512, 512, 1024}, 0, {700, 1024, 900, 512, 512, 1024}, kStart, "\tBavg : 900"},
      {"low, reference to green 1024", 1, {512, 512, 1024}, 0, {700, 1024, 900, 512, 512, 1024},
       {700, 1024, 900, 4, 5, 6, 1024, 1024, 2048, 10, 11, 12}, "LCT Ref Bavg : 2048"},
      {"high, green already 1024", 2, {1300, 1024, 800}, 0, {700, 1024, 900, 1300, 1024, 800},
       {1, 2, 3, 700, 1024, 900, 7, 8, 9, 1300, 1024, 800}, "HCT Tgt Ravg : 700"},
      {"high, 16-bit ceiling", 2, {65535, 1, 3}, 0, {700, 1024, 900, 65535, 1, 3},
       {1, 2, 3, 700, 1024, 900, 7, 8, 9, 65535, 1024, 3072}, "HCT Ref Ravg : 65535"},
      {"unity", 3, {0, 0, 0}, 0, {0, 0, 0, 0, 0, 0}, {1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024,
       1024, 1024}, nullptr},
      {"print", 4, {0, 0, 0}, 0, {0, 0, 0, 0, 0, 0}, kStart, "HCT Ref Ravg: 10, Ref Gavg: 11, Ref Bavg: 12"},
      {"unknown mode", 5, {0, 0, 0}, -1, {0, 0, 0, 0, 0, 0}, kStart, "AMP_detect_wb Fail!"},
      {"low, reference green 0", 1, {512, 0, 1024}, -1, {0, 0, 0, 512, 0, 1024}, kStart, "AMP_detect_wb Fail!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<UH, 12> rec{};
    std::array<UH, 6> arg{};
    UB enables[8] = {};
    UB speed = 0, method = 0;
    int result = 0;
    fwh::Run r = fwh::run_bare(fwh::kLog | fwh::kIrq | fwh::kTick, [&] {
      mw_pending_reset_all();
      for (int i = 0; i < 12; ++i) img_ctx.wb_cal[2 * i] = static_cast<UB>(kStart[i]), img_ctx.wb_cal[2 * i + 1] = 0;
      // An uneven set of enables, so that putting back a fixed default instead of the saved values
      // would fail.
      const UB start_enables[8] = {0, 0, 1, 0, 3, 4, 5, 6};
      img_set_aaa_stat_enable(start_enables);
      img_set_ae_speed(2);
      // The AWB's one-push history: R/G 700 and B/G 900 around G = 1024.
      const UH history[3] = {700, 1024, 900};
      // All five entries are the same, so the measured result is exactly this triple.
      for (int e = 0; e < 5; ++e) awb_set_history(e, history);
      UB a[IMG_WB_CAL_ARG_SIZE] = {c.mode};
      // The argument is packed bytes: the mode at 0, three measured values from 1 and three
      // reference values from 7, low byte first. 1300 = 0x0514 is stored as 0x14, 0x05.
      for (int i = 0; i < 3; ++i) a[7 + 2 * i] = static_cast<UB>(c.ref[i]), a[8 + 2 * i] = static_cast<UB>(c.ref[i] >> 8);
      result = img_dispatch(0xb6000828u, reinterpret_cast<VP_INT>(a), 0);
      for (int i = 0; i < 6; ++i) arg[i] = static_cast<UH>(a[1 + 2 * i] | a[2 + 2 * i] << 8);
      for (int i = 0; i < 12; ++i) rec[i] = static_cast<UH>(img_ctx.wb_cal[2 * i] | img_ctx.wb_cal[2 * i + 1] << 8);
      img_get_aaa_stat_enable(enables);
      speed = img_get_ae_speed();
      // The returned value is taken as the method in force before the call, so the state is read
      // by setting it.
      method = awb_set_method(2);
      fwh::drain_log();
    });
    ASSERT_TRUE(r.body_finished) << r.detail << r.console;
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(arg, c.arg);
    EXPECT_EQ(rec, c.rec);
    EXPECT_EQ((std::array<UB, 8>{enables[0], enables[1], enables[2], enables[3], enables[4], enables[5], enables[6],
                                 enables[7]}),
              (std::array<UB, 8>{0, 0, 1, 0, 3, 4, 5, 6}))
        << "statistics enables restored";
    EXPECT_EQ(speed, 2) << "AE speed restored";
    EXPECT_EQ(method, 2) << "the AWB's own method again";
    // The unity case names no line to look for, so its console text is not searched.
    if (c.line != nullptr) {
      EXPECT_NE(r.console.find(c.line), std::string::npos) << r.console;
    }
  }
}
