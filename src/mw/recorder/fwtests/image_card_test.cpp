// The image contexts on the simulated board: the mux manager's dispatch has
// the real EXIF muxer write the pictures a test lays in an IAV object as the
// DSP does, onto a FAT card image named by the DCF; the files are checked
// with exiftool, jpeginfo, djpeg, mtools and fsck.fat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../../dmf/dcf.h"
#include "clip_check.h"
#include "dcf_card_util.h"
#include "dsp/iavobj.h"
#include "fw_harness.h"
#include "iso_feeder.h"
#include "mw/amp.h"
#include "mw/rec_mux.h"
#include "rec_side.h"
#include "mw/registry.h"
#include "test_support/card_image.h"
#include "test_support/python.h"
#include "test_support/tool_cache.h"

namespace {

using tsup::run;
using tsup::temp_path;

using recside::g_rec;
using recside::kRecOps;
using recside::RecSide;

void require_tools() {
  for (const char* tool : {"mkfs.fat", "fsck.fat", "mcopy", "mdir", "cjpeg", "djpeg", "jpeginfo", "exiftool"})
    tsup::require_tool(tool);
  tsup::require_tool(tsup::python3());
}

// cjpeg pictures with its default tables (the DSP's head), made once per
// build tree.
std::vector<std::uint8_t> fixture(const std::string& name) {
  static std::string dir;
  if (dir.empty()) {
    const std::string script = LUMORA_JPEG_FIXTURE;
    std::string err;
    dir = tsup::cached_commands("jpeg_fixture",
                                {tsup::python3() + " " + script +
                                 " . main:1920x1080:-quality,90 thm:160x120:-quality,90"},
                                {tsup::python3(), "cjpeg"}, tsup::file_digest(script), &err);
    EXPECT_NE(dir, "") << err;
  }
  std::vector<std::uint8_t> b = tsup::read_file(dir + "/" + name + ".jpg");
  EXPECT_FALSE(b.empty()) << name;
  return b;
}

std::string tool(const std::string& cmd) {
  int st = 0;
  std::string out = run(cmd + " 2>&1", &st);
  EXPECT_EQ(st, 0) << cmd << ": " << out;
  return out;
}

std::string card(const std::string& name) {
  std::string img = temp_path(name);
  std::remove(img.c_str());
  int st = 0;
  std::string out = run("mkfs.fat -C -F 16 -S 512 -s 8 -n IMGCARD " + img + " 131072", &st);
  EXPECT_EQ(st, 0) << out;
  return img;
}

mux_image_req_t request(int obj, std::uint8_t mode) {
  mux_image_req_t r{};
  r.object = static_cast<std::uint32_t>(obj);
  r.width = 1920, r.height = 1080, r.thm_width = 160, r.thm_height = 120;
  r.format_id = static_cast<std::uint16_t>(amp_ids.exifmux);
  r.stream_type = static_cast<std::uint8_t>(amp_ids.stream_fio);
  r.mode = mode;
  r.pictures = 1;
  std::memcpy(r.extension, u"JPG", 8);
  return r;
}

// In the firmware body: the card ready and scanned, the mux manager on the
// recorder side `side` (its handler from `ops`, its pool, the pipeline its
// state messages name) and a JPEG object `q` the pictures are laid in.
void set_up(const std::string& img, const mmgr_recorder_ops_t* ops, std::uint8_t target, RecSide* side,
            isofeed::Queue* q) {
  ASSERT_NO_FATAL_FAILURE(dcfcard::ready(img, true));
  dcf_wait_refresh(50);
  g_rec = side;
  mmgr_set_recorder_ops(ops);
  ASSERT_EQ(mw_mmgr_init(), 0);
  if (iav_mpl_ref() == 0) {
    ASSERT_EQ(iav_mpl_init(8u << 20), 0);
  }
  ASSERT_TRUE(q->create(IAV_ROLE_JPEG_ENC, 4u << 20, 32));
  side->av.pool = mux_pool_create_av();
  ASSERT_NE(side->av.pool, nullptr);
  side->av.stm_target = target;
}

struct Shot {
  std::vector<int> results;
  std::vector<std::uint32_t> video_pts_after;  // the clip's descriptors after the picture
  std::vector<std::uint32_t> stm;              // what the state manager heard
  std::string console;
  bool context_free = false;
};

// What a shot's picture context is given: the format it writes with (null:
// exifmux; read once the board has registered the formats) and the main
// picture's bytes (empty: the cjpeg fixture).
struct Given {
  const std::int32_t* format = nullptr;
  std::vector<std::uint8_t> main;
};

// One picture through an image context of the audio-video kind. piv: the
// picture lies among a recording's video frames (stream 2).
Shot shoot(const std::string& img, bool piv, const Given& given = {}) {
  Shot shot;
  const auto main = given.main.empty() ? fixture("main") : given.main, thm = fixture("thm");
  fwh::Options o = dcfcard::options();
  o.until = 600 * sim::kSec;
  fwh::Run r = fwh::boot(
      [&] {
        RecSide side;
        isofeed::Queue q;
        ASSERT_NO_FATAL_FAILURE(set_up(img, &kRecOps, 1, &side, &q));
        mux_image_req_t req = request(q.id, MUX_IMG_NORMAL);
        if (given.format != nullptr) req.format_id = static_cast<std::uint16_t>(*given.format);
        if (piv) {
          ASSERT_EQ(mmgr_init_piv(&req, 0), 0);
          shot.results.push_back(mmgr_dispatch(MMGR_MSG_PIV, 0, 1));
          const std::uint8_t frame[64] = {0, 0, 0, 1, 0x09, 0x10};
          ASSERT_TRUE(q.put(frame, sizeof frame, 1, 3003, IAV_PIC_IDR));
          ASSERT_TRUE(q.put(main.data(), static_cast<std::uint32_t>(main.size()), 2, 0, 5));
          ASSERT_TRUE(q.put(frame, sizeof frame, 2, 6006, IAV_PIC_P));
        } else {
          ASSERT_EQ(mmgr_init_photo(&req, 0), 0);
          shot.results.push_back(mmgr_dispatch(MMGR_MSG_CAPTURE, 0, 1));
          ASSERT_TRUE(q.put(main.data(), static_cast<std::uint32_t>(main.size()), 1, 0, 5));
          ASSERT_TRUE(q.put(thm.data(), static_cast<std::uint32_t>(thm.size()), 2, 0, 6));
        }
        shot.results.push_back(mmgr_dispatch(MMGR_MSG_JPEG, 2, 1));
        for (int i = 1; i <= iavobj_check_avail_desc(q.id); ++i) {
          const auto* d = static_cast<const std::uint8_t*>(dram_span(iavobj_peek_next_frame(q.id, i), 16));
          if ((d[12] & 7) != 5) shot.video_pts_after.push_back(d[4] | d[5] << 8 | d[6] << 16 | d[7] << 24);
        }
        if (piv) {
          q.put(nullptr, IAV_SIZE_EOS, 0xffffffffu, 0, 0);
          shot.results.push_back(mmgr_dispatch(MMGR_MSG_JPEG, 1, 1));
        }
        shot.context_free = side.av.pool->contexts[0].used == 0;
        shot.stm = side.stm;
        dly_tsk(1000);  // the card's cache written back
        g_rec = nullptr;
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail << r.console.substr(r.console.size() > 4000 ? r.console.size() - 4000 : 0);
  shot.console = r.console.substr(r.console.size() > 3000 ? r.console.size() - 3000 : 0);
  return shot;
}

// The one JPG the shot left on the card (a DCF name under DCIM), copied out.
std::string the_picture(const std::string& img) {
  std::vector<std::string> jpgs;
  for (const std::string& f : dcfcard::card_files(img, "DCIM"))
    if (f.size() > 4 && f.substr(f.size() - 4) == ".JPG") jpgs.push_back(f);
  EXPECT_EQ(jpgs.size(), 1u);
  if (jpgs.size() != 1) return "";
  std::string path = jpgs[0].substr(jpgs[0].find("DCIM/"));
  EXPECT_NE(path.find("DCIM/101MEDIA/MOVI0001.JPG"), std::string::npos) << path;
  return rectest::copy_out(img, path);
}

TEST(ImageCard, APhotoIsAValidDcfNamedJpegWithItsThumbnail) {
  require_tools();
  const std::string img = card("image_photo.img");
  Shot shot = shoot(img, false);
  EXPECT_EQ(shot.results, (std::vector<int>{0, 0}));
  EXPECT_TRUE(shot.context_free);
  tsup::expect_fsck_clean(img);
  const std::string file = the_picture(img);
  ASSERT_NE(file, "");
  EXPECT_EQ(tool("exiftool -validate -warning -a " + file), "Validate                        : OK\n");
  EXPECT_NE(tool("jpeginfo -c " + file).find(" OK"), std::string::npos);
  EXPECT_NE(tool("exiftool -s3 -ThumbnailLength " + file), "\n");
  EXPECT_EQ(tool("exiftool -s3 -ExifImageWidth -ExifImageHeight " + file), "1920\n1080\n");
  std::remove(file.c_str());
  std::remove(img.c_str());
}

TEST(ImageCard, APictureWhileRecordingHasNoThumbnailAndLeavesTheClipFrames) {
  require_tools();
  const std::string img = card("image_piv.img");
  Shot shot = shoot(img, true);
  EXPECT_EQ(shot.results, (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(shot.video_pts_after, (std::vector<std::uint32_t>{3003, 6006}));
  EXPECT_TRUE(shot.context_free);
  tsup::expect_fsck_clean(img);
  const std::string file = the_picture(img);
  ASSERT_NE(file, "");
  EXPECT_EQ(tool("exiftool -validate -warning -a " + file), "Validate                        : OK\n");
  EXPECT_NE(tool("jpeginfo -c " + file).find(" OK"), std::string::npos);
  EXPECT_EQ(tool("exiftool -s3 -ThumbnailLength " + file), "");  // no IFD1
  std::remove(file.c_str());
  std::remove(img.c_str());
}

// A picture whose format refuses it (a format that cannot open, a main
// picture shorter than the DSP's head) leaves no file on the card: the
// picture's file goes again, the context is given back and the failure
// reaches the state manager.
TEST(ImageCard, APictureTheFormatRefusesLeavesNoFile) {
  require_tools();
  const auto main = fixture("main");
  struct Case {
    const char* name;
    bool piv;
    const std::int32_t* format;
    std::size_t main_bytes;  // 0: the whole picture
    int result;
  };
  const Case cases[] = {
      {"photo, format open refused", false, &amp_ids.custommux, 0, MUX_ERR_OPEN},
      {"photo, picture refused", false, nullptr, 500, MUX_ERR_OPEN},
      {"piv, format open refused", true, &amp_ids.custommux, 0, MUX_ERR_OPEN},
      {"piv, picture refused", true, nullptr, 500, MUX_ERR_OPEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string img = card("image_refused.img");
    Given given;
    given.format = c.format;
    if (c.main_bytes != 0) given.main.assign(main.begin(), main.begin() + static_cast<std::ptrdiff_t>(c.main_bytes));
    Shot shot = shoot(img, c.piv, given);
    ASSERT_GE(shot.results.size(), 2u);
    EXPECT_EQ(shot.results[1], c.result) << shot.console;
    EXPECT_TRUE(shot.context_free);
    EXPECT_NE(std::find(shot.stm.begin(), shot.stm.end(), REC_STM_MUX_ERROR), shot.stm.end());
    tsup::expect_fsck_clean(img);
    // Every file of the card, by mdir.
    int st = 0;
    const std::string listing = tsup::mtools("mdir -/ -b ::", img, &st);
    EXPECT_EQ(st, 0) << listing;
    EXPECT_EQ(listing.find(".JPG"), std::string::npos) << listing << shot.console;
    std::remove(img.c_str());
  }
}

// The playback capture's picture context: quiet (no instance flag), the
// file under the name the kind gives it, the request's information block
// kept; the kind hears of the last picture once, the context and its object
// go back. The kind's handler arms only after the last context came back.
int capvpic_mux(int, std::uint32_t code, std::uint32_t param, mmgr_ctx_t* slot) {
  return recmux_capvpic_func(code, param, slot);
}
const mmgr_recorder_ops_t kCapvpicOps{recside::rs_wait, recside::rs_set, recside::rs_inst, recside::rs_stm,
                                      capvpic_mux, recside::rs_av};

TEST(ImageCard, APlaybackCaptureWritesTheFileItIsGivenQuietly) {
  require_tools();
  const std::string img = card("image_capvpic.img");
  const auto main = fixture("main"), thm = fixture("thm");
  std::vector<int> results;
  std::vector<std::uint32_t> stm, inst;
  bool info_kept = false, context_free = false, object_gone = false;
  int without_owner = 0, third = 0;
  std::uint32_t flags_at_arm = 0;
  fwh::Options o = dcfcard::options();
  fwh::Run r = fwh::boot(
      [&] {
        RecSide side;
        isofeed::Queue q;
        ASSERT_NO_FATAL_FAILURE(set_up(img, &kCapvpicOps, 3, &side, &q));
        mux_image_req_t req = request(q.id, MUX_IMG_NORMAL);
        std::uint8_t info[136];
        for (int k = 0; k < 136; ++k) info[k] = static_cast<std::uint8_t>(k * 3 + 1);
        req.info = info;
        without_owner = mmgr_init_capvpic(&req, u"D:\\PBCAP001.JPG", nullptr, nullptr);
        ASSERT_EQ(mmgr_init_capvpic(&req, u"D:\\PBCAP001.JPG", &side.av, nullptr), 0);
        const auto* ri = static_cast<const mux_image_t*>(side.av.pool->contexts[0].priv);
        info_kept = ri->info_present == 1 && std::memcmp(ri->info, info, sizeof info) == 0;
        side.flags &= ~0x10000u;  // a context before this one still busy
        results.push_back(mmgr_dispatch(MMGR_MSG_CAPTURE, 0, 3));
        flags_at_arm = side.flags;
        ASSERT_TRUE(q.put(main.data(), static_cast<std::uint32_t>(main.size()), 1, 0, 5));
        ASSERT_TRUE(q.put(thm.data(), static_cast<std::uint32_t>(thm.size()), 2, 0, 6));
        results.push_back(mmgr_dispatch(MMGR_MSG_JPEG, 2, 3));
        context_free = side.av.pool->contexts[0].used == 0;
        object_gone = iavobj_check_avail_desc(q.id) < 0;
        // Two contexts in the pool, not three.
        mmgr_init_capvpic(&req, u"D:\\A.JPG", &side.av, nullptr);
        mmgr_init_capvpic(&req, u"D:\\B.JPG", &side.av, nullptr);
        third = mmgr_init_capvpic(&req, u"D:\\C.JPG", &side.av, nullptr);
        stm = side.stm;
        inst = side.inst_flags;
        g_rec = nullptr;
        dly_tsk(1000);  // the card's cache written back
      },
      o);
  ASSERT_TRUE(r.body_finished) << r.detail << r.console.substr(r.console.size() > 4000 ? r.console.size() - 4000 : 0);
  EXPECT_EQ(without_owner, -1);
  EXPECT_EQ(third, -1);
  EXPECT_NE(r.console.find("mmgr_init_capvpic_start"), std::string::npos);
  EXPECT_NE(r.console.find("mmgr_init_capvpic_end"), std::string::npos);
  EXPECT_NE(r.console.find("mmgr_init_capvpic: unable to get context"), std::string::npos);
  EXPECT_EQ(results, (std::vector<int>{0, 0}));
  EXPECT_TRUE(info_kept);
  EXPECT_TRUE(context_free);
  EXPECT_TRUE(object_gone);
  EXPECT_EQ(flags_at_arm & 0x10000u, 0u) << "the arm waited for the context before";
  EXPECT_EQ(stm, (std::vector<std::uint32_t>{REC_STM_CAPTURE_DONE}));
  EXPECT_EQ(inst, std::vector<std::uint32_t>{});
  tsup::expect_fsck_clean(img);
  int st = 0;
  const std::string listing = tsup::mtools("mdir -/ -b ::", img, &st);
  EXPECT_NE(listing.find("::/PBCAP001.JPG"), std::string::npos) << listing;
  const std::string file = temp_path("capvpic.jpg");
  tsup::mtools("mcopy -n ::PBCAP001.JPG " + file, img, &st);
  ASSERT_EQ(st, 0);
  EXPECT_EQ(tool("exiftool -validate -warning -a " + file), "Validate                        : OK\n");
  EXPECT_NE(tool("jpeginfo -c " + file).find(" OK"), std::string::npos);
  EXPECT_EQ(tool("exiftool -s3 -ExifImageWidth -ExifImageHeight " + file), "1920\n1080\n");
  std::remove(file.c_str());
  std::remove(img.c_str());
}

}  // namespace
