// Picture fitting against a python3 reference written from the rules, the
// colour matrix's fields, the media kind of a path and format probing.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "dsp_double.h"
#include "mw/fmt.h"
#include "mw/player.h"
#include "mw_fixture.h"

namespace {

// Checks the player's helper functions mostly by table: inputs and expected values stand side by
// side, and each row runs through the real function. Picture fitting is covered twice, by
// hand-worked cases and by a sweep whose inputs are piped to a Python script and whose answers are
// compared line by line. The other tests cover the packing of the colour matrix, the media kind
// found from a path, and the search for a format that accepts a file. Fitting also depends on the
// core clock, which fit() sets in the fake before each call.
struct FitCase {
  std::uint32_t mode;
  std::uint8_t sa, wa;
  std::uint16_t sw, sh, ww, wh;
  std::uint32_t rotation;
  int alternate, fill;
  std::uint32_t core_hz;
  // expected
  std::uint16_t rw, rh, rx, ry;
  std::uint32_t zoom;
};

// Works on a local record whose four result fields start at 0 and returns it by value, so cases do
// not affect each other. The clock must be set before the call because a filled picture is zoomed
// on the faster core and widened on the slower one.
plyr_aspect_rec fit(const FitCase& c, std::uint32_t* zoom) {
  fake::s().core_hz = c.core_hz;
  plyr_aspect_rec r{c.mode, c.sa, c.wa, c.sw, c.sh, c.ww, c.wh, 0, 0, 0, 0};
  plyr_fit_aspect(&r, c.rotation, c.alternate, c.fill, zoom);
  return r;
}

class PlayerUtil : public mwtest::MwTest {};

TEST_F(PlayerUtil, FitsPicturesIntoWindows) {
  // Codes 1 and 2 mean 4:3 and 16:9, and 3 takes the ratio from the sizes. Zoom 0x100 is unscaled;
  // 0x155 is 341, or 256 x 4/3 cut down. For the 722 wide window, 722 x 3/4 is 541, rounded up to
  // 544, and (722 - 544) / 2 gives x 89. For 720 x 480 into 640, the height is 640 x 480 / 720 =
  // 426 and y is 54 / 2 = 27.
  const FitCase cases[] = {
      // 16:9 into 4:3: letterbox 720 x 360 at y 60.
      {0, 2, 1, 1280, 720, 720, 480, 0, 0, 0, 162000000, 720, 360, 0, 60, 0x100},
      // The same filled on a 216 MHz core: the window, zoomed 0x155.
      {0, 2, 1, 1280, 720, 720, 480, 0, 0, 1, 216000000, 720, 480, 0, 0, 0x155},
      // Filled at 162 MHz: widened picture rounded up to 16, zoom 0x100.
      {0, 2, 1, 1280, 720, 720, 480, 0, 0, 1, 162000000, 960, 480, 0, 0, 0x100},
      // Fill refused when mode is not 0: letterbox.
      {1, 2, 1, 1280, 720, 720, 480, 0, 0, 1, 216000000, 720, 360, 0, 60, 0x100},
      // 4:3 into 16:9: pillarbox width x 3/4 rounded up to 4, centred.
      {0, 1, 2, 640, 480, 960, 540, 0, 0, 0, 162000000, 720, 540, 120, 0, 0x100},
      {0, 1, 2, 640, 480, 722, 540, 0, 0, 0, 162000000, 544, 540, 89, 0, 0x100},
      // Same aspect: the window.
      {0, 2, 2, 1920, 1080, 1280, 720, 0, 0, 0, 162000000, 1280, 720, 0, 0, 0x100},
      // From the sizes (code 3): 720 x 480 source into a 4:3 window.
      {0, 3, 1, 720, 480, 640, 480, 0, 0, 0, 162000000, 640, 426, 0, 27, 0x100},
      // Source code 0 takes the window's value.
      {0, 0, 2, 0, 0, 1280, 720, 0, 0, 0, 162000000, 1280, 720, 0, 0, 0x100},
      // Aligned (rotated): sizes rounded to 16.
      {0, 2, 1, 1280, 720, 720, 480, 0x1000, 0, 0, 162000000, 304, 480, 208, 0, 0x100},
      {0, 1, 1, 640, 480, 725, 487, 0, 1, 0, 162000000, 720, 272, 0, 107, 0x100},
      // Zero sizes never divide: the window, offsets 0, zoom 0x100.
      {0, 3, 1, 1280, 0, 720, 480, 0, 0, 0, 162000000, 720, 480, 0, 0, 0x100},
      {0, 3, 3, 0, 720, 720, 480, 0, 0, 1, 216000000, 720, 480, 0, 0, 0x100},
      {0, 2, 3, 1280, 720, 0, 480, 0, 0, 1, 216000000, 0, 480, 0, 0, 0x100},
      {0, 3, 3, 1280, 720, 720, 0, 0, 0, 1, 216000000, 720, 0, 0, 0, 0x100},
  };
  for (const FitCase& c : cases) {
    std::uint32_t zoom = 0;
    const plyr_aspect_rec r = fit(c, &zoom);
    // Names the row in a failure message, since all cases share the same expectations.
    const std::string at = std::to_string(c.sw) + "x" + std::to_string(c.sh) + " in " + std::to_string(c.ww) +
                           "x" + std::to_string(c.wh) + " codes " + std::to_string(c.sa) + "/" +
                           std::to_string(c.wa);
    EXPECT_EQ(r.res_w, c.rw) << at;
    EXPECT_EQ(r.res_h, c.rh) << at;
    EXPECT_EQ(r.res_x, c.rx) << at;
    EXPECT_EQ(r.res_y, c.ry) << at;
    EXPECT_EQ(zoom, c.zoom) << at;
  }
}

// A sweep of sizes and codes against tests/tools/fit_ref.py.
TEST_F(PlayerUtil, FitMatchesThePythonReference) {
  // Collects one input line for each combination: 6 sources, 6 windows, 5 x 5 codes and 2 each of
  // rotation, fill and clock make 7200. Results are stored in the same order, so output line i
  // belongs to got[i] and zooms[i].
  std::ostringstream in;
  const std::uint16_t sizes[][2] = {{1280, 720}, {720, 480}, {640, 480}, {1920, 1080}, {320, 240}, {480, 272}};
  int n = 0;
  std::vector<plyr_aspect_rec> got;
  std::vector<std::uint32_t> zooms;
  for (auto s : sizes)
    for (auto win : sizes)
      for (int sa : {0, 1, 2, 3, 4})
        for (int wa : {0, 1, 2, 3, 4})
          for (std::uint32_t rot : {0u, 0x1000u})
            for (int fill : {0, 1})
              for (std::uint32_t hz : {162000000u, 216000000u}) {
                // Mode and the alternate flag stay 0 throughout. The expected fields are unused
                // here, since the script supplies those values.
                FitCase c{0, static_cast<std::uint8_t>(sa), static_cast<std::uint8_t>(wa), s[0], s[1], win[0], win[1],
                          rot, 0, fill, hz, 0, 0, 0, 0, 0};
                std::uint32_t zoom = 0;
                got.push_back(fit(c, &zoom));
                zooms.push_back(zoom);
                in << 0 << ' ' << sa << ' ' << wa << ' ' << s[0] << ' ' << s[1] << ' ' << win[0] << ' ' << win[1]
                   << ' ' << rot << ' ' << 0 << ' ' << fill << ' ' << hz << '\n';
                ++n;
              }
  // The process id keeps test processes running at the same time from overwriting each other's
  // input.
  const std::string input = "/tmp/plyr_fit_in_" + std::to_string(getpid());
  {
    FILE* f = std::fopen(input.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(in.str().c_str(), f);
    // Closing flushes the text to disk; the script started below would otherwise read an
    // incomplete file.
    std::fclose(f);
  }
  const std::string cmd = std::string("python3 ") + LUMORA_PLAYER_TEST_TOOLS + "/fit_ref.py < " + input;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  int i = 0;
  unsigned rw, rh, rx, ry, z;
  // Stops at the end of the output or at the first line without five numbers. Neither is an error
  // by itself, which is why the count is compared at the end.
  while (std::fscanf(p, "%u %u %u %u %u", &rw, &rh, &rx, &ry, &z) == 5) {
    // Guards the indexing below in case the script prints more lines than it was given.
    ASSERT_LT(i, n);
    const plyr_aspect_rec& r = got[i];
    EXPECT_EQ(r.res_w, rw) << "line " << i;
    EXPECT_EQ(r.res_h, rh) << "line " << i;
    EXPECT_EQ(r.res_x, rx) << "line " << i;
    EXPECT_EQ(r.res_y, ry) << "line " << i;
    EXPECT_EQ(zooms[i], z) << "line " << i;
    ++i;
  }
  // Waits for the script to end and gives its exit status, so a script that prints good lines and
  // then fails is still noticed.
  EXPECT_EQ(pclose(p), 0);
  std::remove(input.c_str());
  // Catches output that is too short, including none at all, when the loop would have compared
  // nothing.
  EXPECT_EQ(i, n);
}

TEST_F(PlayerUtil, ColourMatrixFieldsAndMediaKinds) {
  plyr_csc_rec m{{-1, 0x1000, -0x1000, 0, 1, 2, 3, 4, -0x2000}, {-16, -1, 0x1ff}};
  std::uint16_t f[12];
  plyr_csc_fields(&m, f);
  // The nine coefficients keep 13 bits in two's complement: -1 becomes 0x1fff, -0x1000 becomes
  // 0x1000, and -0x2000 loses its only set bit and becomes 0. The first offset keeps 11 bits, so
  // -16 is 0x7f0, and the other two keep 9, so -1 is 0x1ff.
  const std::uint16_t want[12] = {0x1fff, 0x1000, 0x1000, 0, 1, 2, 3, 4, 0, 0x7f0, 0x1ff, 0x1ff};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(f[i], want[i]) << i;
  EXPECT_EQ(plyr_set_csc(&m), 0);
  // The same fields must reach the DSP double, which shows that setting the matrix uses this
  // packing.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(dsp_pending().csc_fields[i], want[i]) << i;

  struct Kind {
    const char16_t* path;
    int kind;
  };
  // Upper and lower case count alike, and the last dot decides, as in a.b.ac3. The match is not on
  // whole extensions: x.M, a bare dot and x.tsx all give 1, while x.jpeg gives 0. A path without a
  // dot gives 0.
  const Kind kinds[] = {{u"D:\\clip.m2ts", 1}, {u"a.JPG", 2},       {u"song.wav", 3},   {u"list.pls", 4},
                        {u"D:\\DCIM\\noext", 0}, {u"x.MP4", 1},   {u"x.mts", 1},      {u"x.MPL", 4},
                        {u"x.M", 1},           {u"x.", 1},          {u"x.doc", 0},      {u"a.b.ac3", 3},
                        {u"x.jpeg", 0},        {u"x.tsx", 1}};
  for (const Kind& k : kinds) EXPECT_EQ(plyr_media_kind(k.path), k.kind) << fake::narrow(k.path);
  EXPECT_EQ(plyr_media_kind(nullptr), 0);
}

// Formats that accept only one extension each.
int probe_mp4(std::uint32_t sub, VP_INT arg) {
  // Any other probe is refused, so a format can be found here only through the extension. 0 means
  // accepted and -1 refused.
  if (sub != MW_FMT_PROBE_EXTENSION) return -1;
  return fake::narrow(reinterpret_cast<const char16_t*>(arg)).ends_with(".MP4") ? 0 : -1;
}
int probe_jpg(std::uint32_t sub, VP_INT arg) {
  if (sub != MW_FMT_PROBE_EXTENSION) return -1;
  return fake::narrow(reinterpret_cast<const char16_t*>(arg)).ends_with(".JPG") ? 0 : -1;
}
int ok_init() { return 0; }

TEST_F(PlayerUtil, FindsTheFirstAcceptingFormat) {
  // Static because the format registry refers to the tables by address after registration.
  static const mw_format_ops mp4{ok_init, nullptr, nullptr, nullptr, nullptr, nullptr, probe_mp4};
  static const mw_format_ops jpg{ok_init, nullptr, nullptr, nullptr, nullptr, nullptr, probe_jpg};
  std::int32_t id_dummy = -1, id_mp4 = -1, id_jpg = -1;
  // Uses up id 0 with a format that would accept a JPG, which makes the skipping of that id
  // testable below.
  ASSERT_EQ(mw_format_cmd(MW_FMT_REGISTER, reinterpret_cast<VP_INT>(&jpg), reinterpret_cast<VP_INT>(&id_dummy)), 0);
  ASSERT_EQ(mw_format_cmd(MW_FMT_REGISTER, reinterpret_cast<VP_INT>(&mp4), reinterpret_cast<VP_INT>(&id_mp4)), 0);
  ASSERT_EQ(mw_format_cmd(MW_FMT_REGISTER, reinterpret_cast<VP_INT>(&jpg), reinterpret_cast<VP_INT>(&id_jpg)), 0);
  ASSERT_EQ(id_dummy, 0);
  const mw_format_ops* out = &jpg;
  // Id 0 is skipped: it stands for no format in the lists.
  const std::int32_t ids[] = {0, id_mp4, id_jpg};
  EXPECT_EQ(plyr_find_format(u"D:\\A.JPG", 3, ids, &out), 1);
  EXPECT_EQ(out, &jpg);
  EXPECT_EQ(plyr_find_format(u"D:\\A.MP4", 3, ids, &out), 1);
  EXPECT_EQ(out, &mp4);
  EXPECT_EQ(plyr_find_format(u"D:\\A.WAV", 3, ids, &out), 0);
  EXPECT_EQ(out, nullptr);
  const std::int32_t only_zero[] = {0};
  // Set to a non-null table first, so the check below shows that a failed search clears the
  // pointer. The format at id 0 would accept this file, so the answer 0 comes from skipping it.
  out = &mp4;
  EXPECT_EQ(plyr_find_format(u"D:\\A.JPG", 1, only_zero, &out), 0);
  EXPECT_EQ(out, nullptr);
  // This variant takes the tables themselves instead of ids; a null entry is passed over and the
  // search goes on behind it.
  const mw_format_ops* tables[] = {nullptr, &mp4, &jpg};
  EXPECT_EQ(plyr_find_format_ops(u"D:\\A.JPG", 3, tables, &out), 1);
  EXPECT_EQ(out, &jpg);
  EXPECT_EQ(plyr_find_format_ops(u"D:\\A.AVI", 3, tables, &out), 0);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
