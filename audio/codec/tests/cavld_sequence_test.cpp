// CAVLD transcoder over a run of pictures as the player drives it: the
// player never clears the error flags between pictures, so a flag left by
// an earlier picture must not refuse the next.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cavld_fixture.h"
#include "cavld_internal.h"
#include "codec/cavld.h"
#include "soc/dram.h"
#include "test_support/card_image.h"

namespace {

using namespace cavldtest;

// Access units of an x264 baseline stream of testsrc2 (each: its units up
// to and including its last slice; a picture of several slices is one).
std::vector<Bytes> x264_access_units(const std::string& name, const std::string& params, int frames) {
  tsup::require_tool("ffmpeg");
  const std::string path = tsup::temp_path(name + ".264");
  int st = 0;
  tsup::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v " + std::to_string(frames) +
                " -pix_fmt yuv420p -c:v libx264 -profile:v baseline -x264-params " + params + " " + path,
            &st);
  EXPECT_EQ(st, 0);
  std::ifstream f(path, std::ios::binary);
  std::vector<Bytes> aus;
  Bytes au;
  bool in_picture = false;
  for (const Bytes& u : annexb::units(Bytes(std::istreambuf_iterator<char>(f), {}))) {
    const int type = u[0] & 0x1F;
    const bool slice = type == 1 || type == 5;
    // A slice whose first_mb_in_slice is 0 (first bit of the payload set)
    // starts a new picture.
    if (in_picture && (!slice || (u[1] & 0x80) != 0)) {
      aus.push_back(au);
      au.clear();
      in_picture = false;
    }
    append_unit(&au, u);
    in_picture = in_picture || slice;
  }
  if (in_picture) aus.push_back(au);
  return aus;
}

// A flag an earlier picture left in the record (the player clears the
// record only at its init) does not refuse the pictures after it: a cut
// picture (4), then an IDR picture with its parameter sets and a P picture
// decode; and after a picture with three references (8) the next IDR's
// parameter sets and slice decode too.
TEST(CavldSequence, FlagsLeftByEarlierPicturesDoNotRefuseTheNext) {
  const std::vector<Bytes> two = x264_access_units("cavld_seq_ref2", "ref=2:partitions=i4x4:cabac=0:keyint=4", 8);
  const std::vector<Bytes> three = x264_access_units("cavld_seq_ref3", "ref=3:partitions=i4x4:cabac=0:keyint=4", 8);
  ASSERT_EQ(two.size(), 8u);
  ASSERT_EQ(three.size(), 8u);
  struct Case {
    const char* what;
    const std::vector<Bytes>* aus;
    std::uint32_t left;  // the flag the first picture leaves
  } cases[] = {
      {"after a cut picture", &two, CAVLD_ERR_BOUNDS},
      {"after pictures with three references", &three, CAVLD_ERR_REFS},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Bench b;
    const std::vector<Bytes>& aus = *k.aus;
    if (k.left == CAVLD_ERR_BOUNDS) {
      const Bytes cut(aus[0].begin(), aus[0].end() - 40);
      b.decode(cut);
      ASSERT_EQ(cavld_cfg.errors, CAVLD_ERR_BOUNDS);
      ASSERT_EQ(cavld_cfg.slices, 0u);
    }
    // Pictures 0..7 (two IDR pictures with their sets at 0 and 4), never
    // clearing the flags: each decodes (a slice counted, out_pos moved, no
    // flag but the left one and 8).
    std::string decoded;
    for (const Bytes& au : aus) {
      cavld_cfg.out_pos = b.out;
      const std::uint32_t slices = cavld_cfg.slices;
      b.decode(au);
      const bool ok = cavld_cfg.slices == slices + 1 && cavld_cfg.out_pos > b.out &&
                      (cavld_cfg.errors & ~(k.left | CAVLD_ERR_REFS)) == 0;
      decoded += ok ? 'D' : 'r';
    }
    EXPECT_EQ(decoded, "DDDDDDDD") << "errors " << cavld_cfg.errors;
    EXPECT_NE(cavld_cfg.errors & k.left, 0u);
    EXPECT_TRUE(b.guards_intact());
  }
}

}  // namespace
