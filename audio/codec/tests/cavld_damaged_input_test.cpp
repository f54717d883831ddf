// The CAVLD transcoder on damaged access units (bit flips, cuts, noise in
// the slice data) of an x264 baseline stream, under the sanitizers: every
// call ends, the output stays inside out_buf (guard bytes behind it kept), a
// refused picture leaves out_pos where it was, and an accepted one is a
// whole picture by the stream reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "annexb_split.h"
#include "cavld_fixture.h"
#include "codec/cavld.h"
#include "soc/dram.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The fixture's bench with the rings the tool gives: start() sets the
// record afresh for each round.
struct Board : cavldtest::Bench {
  void start() {
    std::memset(dram_span(work, 0xA000), 0, 0xA000);
    cavld_cfg = {};
    cavld_cfg.out_buf = out;
    cavld_cfg.work_mem = work;
    cavld_cfg.ring_base = cavld_cfg.out_ring_base = win;
    cavld_cfg.ring_limit = cavld_cfg.out_ring_limit = win + 0xFFFFF;
    cavld_setup();
    cavld_init();
  }
  // One call; the output bytes in stream order.
  Bytes decode(const Bytes& au) {
    place(au, 0);
    cavld_cfg.errors = 0;
    cavld_decode_slice();
    EXPECT_GE(cavld_cfg.out_pos, out);
    EXPECT_LE(cavld_cfg.out_pos, out + kCavldOutBufBytes);
    if (cavld_cfg.out_pos < out || cavld_cfg.out_pos > out + kCavldOutBufBytes) return {};
    return stream(out, cavld_cfg.out_pos);
  }
};

TEST(CavldDamagedInput, FlipsCutsAndNoiseEndInsideTheBuffersAndLeaveWholePictures) {
  tsup::require_tool("ffmpeg");
  tsup::require_tool(tsup::python3());
  const std::string path = tsup::temp_path("cavld_damaged.264");
  int st = 0;
  tsup::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=10 -frames:v 4 -pix_fmt yuv420p -c:v libx264 "
            "-profile:v baseline -x264-params ref=2:partitions=i4x4:cabac=0 " + path,
            &st);
  ASSERT_EQ(st, 0);
  const std::vector<Bytes> aus = annexb::access_units(tsup::read_file(path));
  ASSERT_EQ(aus.size(), 4u);
  Board b;
  auto* guard = static_cast<std::uint8_t*>(dram_span(b.out + kCavldOutBufBytes, 256));
  std::mt19937 rng(38);
  Bytes accepted;  // the stream of the accepted damaged pictures, behind a sound first one
  int refused = 0, taken = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    b.start();
    std::memset(guard, 0x5A, 256);
    const Bytes first = b.decode(aus[0]);
    ASSERT_EQ(cavld_cfg.errors, 0u);
    const std::size_t pick = 1 + rng() % 3;
    Bytes au = round % 4 == 0 ? aus[0] : aus[pick];
    const std::size_t body = round % 4 == 0 ? 40 : 8;  // past the sets, into the slice
    switch (round % 3) {
      case 0:  // flips
        for (unsigned n = 1 + rng() % 8; n > 0; --n) au[body + rng() % (au.size() - body)] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:  // cut
        au.resize(body + rng() % (au.size() - body));
        break;
      default: {  // noise over a stretch
        const std::size_t at = body + rng() % (au.size() - body);
        const std::size_t n = std::min<std::size_t>(au.size() - at, 1 + rng() % 64);
        for (std::size_t i = 0; i < n; ++i) au[at + i] = static_cast<std::uint8_t>(rng());
      }
    }
    const Bytes got = b.decode(au);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(guard[i], 0x5A) << "byte " << i << " behind out_buf";
    if ((cavld_cfg.errors & 7) != 0) {
      EXPECT_TRUE(got.empty()) << "a refused picture moved out_pos, errors " << cavld_cfg.errors;
      ++refused;
    } else if (accepted.size() < 4u << 20 && round % 4 != 0) {
      accepted.insert(accepted.end(), first.begin(), first.end());
      accepted.insert(accepted.end(), got.begin(), got.end());
      ++taken;
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(taken, 0);
  // Every accepted damaged picture is a whole one: framing, records, trailer.
  if (taken > 0) {
    const std::string out = tsup::temp_path("cavld_damaged.cavld");
    ASSERT_TRUE(tsup::write_file(out, accepted));
    const std::string said = tsup::run(tsup::python3() + " " + std::string(CODEC_TEST_DIR) + "/../../../tools/cavld_reader.py " + out +
                                           " 2>&1",
                                       &st);
    EXPECT_EQ(st, 0) << said.substr(said.size() > 2000 ? said.size() - 2000 : 0);
  }
}

}  // namespace
