// The video player on the board: a clip recorded onto a card image by the
// ISO muxer, opened and played through the AMP playback calls, decoded by
// the DSP model onto the video output; the pictures shown are compared
// with ffmpeg's decode of the same stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "card_insert.h"
#include "clip_check.h"
#include "dspm/decoder.h"
#include "fw_harness.h"
#include "iso_feeder.h"
#include "mw/amp.h"
#include "mw/impl_tables.h"
#include "mw/index.h"
#include "mw/registry.h"
#include "sys/hmi.h"
#include "test_support/card_image.h"
#include "test_support/python.h"
#include "test_support/tool_cache.h"

namespace {

using tsup::run;
using tsup::temp_path;

constexpr std::uint32_t kTick = 3003;  // 29.97 fps

void require_tools() {
  for (const char* tool : {"mkfs.fat", "fsck.fat", "ffmpeg", "ffprobe"}) tsup::require_tool(tool);
  tsup::require_tool(tsup::python3());
}

// The fixture with the MD5 of each picture ffmpeg decodes from its stream,
// in presentation order.
struct Clip {
  isofeed::Fixture fx;
  std::vector<std::string> md5;
};

const Clip& clip(double seconds) {
  static std::vector<std::pair<double, Clip>> made;
  for (const auto& [s, c] : made)
    if (s == seconds) return c;
  std::string err;
  const std::string dir = isofeed::cached_fixture(
      LUMORA_TOOLS_DIR, seconds, 30000, 1001, false,
      {"ffmpeg -v error -i src.h264 -map 0:v -pix_fmt yuv420p -f framemd5 src.framemd5"}, &err);
  Clip c;
  EXPECT_NE(dir, "") << err;
  EXPECT_TRUE(isofeed::load_fixture(dir, 30000, 1001, false, &c.fx)) << dir;
  std::ifstream in(dir + "/src.framemd5");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    c.md5.push_back(line.substr(line.rfind(',') + 1));
    c.md5.back().erase(0, c.md5.back().find_first_not_of(' '));
  }
  made.emplace_back(seconds, std::move(c));
  return made.back().second;
}

fwh::Options options() {
  fwh::Options o;
  o.bootopt = "app=disable";  // the test reads the middleware's messages itself
  o.until = 600 * sim::kSec;
  return o;
}

struct Shown {
  std::string md5;
  std::uint32_t pts;
};

// Collects the application's messages until `last` arrives or `ms` pass.
void collect(std::vector<std::uint32_t>& msgs, std::uint32_t last, int ms) {
  for (int waited = 0; waited < ms; waited += 10) {
    std::uint32_t code = 0;
    while (hmi_trcv_msg(&code, 0) == E_OK) msgs.push_back(code);
    if (std::find(msgs.begin(), msgs.end(), last) != msgs.end()) return;
    dly_tsk(10);
  }
}

std::string hex(const std::vector<std::uint32_t>& v) {
  std::ostringstream o;
  for (std::uint32_t x : v) o << std::hex << "0x" << x << ' ';
  return o.str();
}

}  // namespace

// Recorded, opened at 1x, played to its end: every picture of the clip is
// shown once, in order, each the picture ffmpeg decodes at that index, at
// its time; the end comes as 0x40040001 then 0x40040004 and the time
// reads as the clip's length; the card stays clean.
TEST(PlayerCard, ARecordedClipPlaysToItsEndPictureForPicture) {
  require_tools();
  const Clip& c = clip(3);
  ASSERT_GT(c.md5.size(), 60u);
  const std::string img = rectest::ucode_card("play_1x", "PLAYCARD");
  std::vector<Shown> shown;
  std::vector<std::uint32_t> msgs;
  int open = -2, cur_ms = -1, stop = -2;
  isofeed::Result rec;
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_TRUE(fwcard::insert_card(img));
        std::uint32_t slot = 3;
        ASSERT_EQ(AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&slot), 0), 0);
        ASSERT_EQ(AMP_index_setup(0), 0);
        isofeed::Options opt;
        opt.ops = &fmt_mp4mux;
        opt.audio = false;
        rec = isofeed::record(c.fx, opt);
        ASSERT_EQ(rec.open, 0);
        ASSERT_EQ(rec.close, 0);
        std::uint32_t code = 0;
        while (hmi_trcv_msg(&code, 0) == E_OK) {
        }
        fwh::board().dsp().set_picture_hook([&](const dspm::Picture& p, std::uint32_t pts, std::uint64_t) {
          shown.push_back({dspm::picture_md5(p), pts});
        });
        // The LCD's output (mode 0x26) runs: the DSP decodes on its frames.
        ASSERT_GE(AMP_disp_vout_config(0, 0x26, 0, 0), 0);
        ASSERT_EQ(AMP_config(STM_PLAY, STM_VIDEO_PLYR), 0);
        open = AMP_play_open(u"D:\\CLIP0001.MP4", 2);
        collect(msgs, 0x40040004u, 20000);
        cur_ms = AMP_play_get_cur_time();
        stop = AMP_play_ctrl(304, 0);
        fwh::board().dsp().set_picture_hook(nullptr);
      },
      options());
  const std::string tail = r.console.substr(r.console.size() > 6000 ? r.console.size() - 6000 : 0);
  ASSERT_TRUE(r.body_finished) << r.detail << tail;
  EXPECT_EQ(open, 0);
  EXPECT_EQ(stop, 0);
  EXPECT_EQ(rec.vcfno, c.md5.size());
  // The pipe in play, the first operation, then the end at the clip's end.
  auto at = [&](std::uint32_t m) { return std::find(msgs.begin(), msgs.end(), m) - msgs.begin(); };
  ASSERT_LT(at(7), at(0x40040003u)) << hex(msgs) << tail;
  ASSERT_LT(at(0x40040003u), at(0x40040001u)) << hex(msgs) << tail;
  ASSERT_EQ(at(0x40040001u) + 1, at(0x40040004u)) << hex(msgs) << tail;
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), 0x4004000du), 0) << hex(msgs) << tail;
  EXPECT_EQ(cur_ms, static_cast<int>(c.md5.size() * kTick / 90)) << "the time at the end is the clip's length";
  ASSERT_EQ(shown.size(), c.md5.size()) << tail;
  for (std::size_t k = 0; k < shown.size(); ++k) {
    EXPECT_EQ(shown[k].md5, c.md5[k]) << "picture " << k;
    EXPECT_EQ(shown[k].pts, (k + 1) * kTick) << "picture " << k;
  }
  tsup::expect_fsck_clean(img);
}
