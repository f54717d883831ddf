// The photo player on the board: JPEG/EXIF files on a card image opened
// through AMP_play_open, decoded by the DSP model and shown on the LCD
// output; each `vout snap` is compared with djpeg's decode of the same
// picture placed as the player fits it (luma PSNR).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "card_insert.h"
#include "clip_check.h"
#include "fw_harness.h"
#include "mw/amp.h"
#include "mw/impl_tables.h"
#include "mw/registry.h"
#include "soc/vout_snap.h"
#include "sys/hmi.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using tsup::run;
using tsup::temp_path;

const std::string kPsnr = std::string(PHOTO_TOOLS_DIR) + "/photo_psnr.py";

fwh::Options options() {
  fwh::Options o;
  o.bootopt = "app=disable";
  o.until = 600 * sim::kSec;
  return o;
}

// Application messages until `want` or `bad` arrives or `ms` pass.
std::vector<std::uint32_t> collect_until(std::uint32_t want, std::uint32_t bad, int ms) {
  std::vector<std::uint32_t> msgs;
  for (int waited = 0; waited < ms; waited += 10) {
    std::uint32_t code = 0;
    while (hmi_trcv_msg(&code, 0) == E_OK) msgs.push_back(code);
    if (std::find(msgs.begin(), msgs.end(), want) != msgs.end() ||
        std::find(msgs.begin(), msgs.end(), bad) != msgs.end())
      return msgs;
    dly_tsk(10);
  }
  return msgs;
}

std::string hex(const std::vector<std::uint32_t>& v) {
  std::ostringstream o;
  for (std::uint32_t x : v) o << std::hex << "0x" << x << ' ';
  return o.str();
}

// The photo (1280x720 4:2:2, smooth, levels inside video range so the output's
// conversion clips nothing) with a 160x120 EXIF thumbnail, and its half.
struct Files {
  std::string photo, thumb, cut;
};
Files make_files() {
  Files f;
  f.photo = temp_path("photo_full.jpg");
  f.thumb = temp_path("photo_thumb.jpg");
  f.cut = temp_path("photo_cut.jpg");
  for (const std::string& p : {f.photo, f.thumb, f.cut}) {
    std::remove(p.c_str());
    tsup::remove_after_test(p);
  }
  const std::string src = "-f lavfi -i testsrc2=s=1280x720 -vf gblur=sigma=2,lutyuv=y=val*0.75+24 -frames 1 ";
  // 4:2:2 with the standard Huffman tables, as the camera codes its pictures.
  rectest::tool("ffmpeg -v error -y " + src + "-pix_fmt yuvj422p -huffman default -q:v 2 " + f.photo);
  rectest::tool("ffmpeg -v error -y -f lavfi -i testsrc2=s=160x120 -vf gblur=sigma=1.5,lutyuv=y=val*0.75+24 -frames 1 -pix_fmt yuvj422p -huffman default -q:v 2 " + f.thumb);
  rectest::tool("exiftool -q -overwrite_original '-ThumbnailImage<=" + f.thumb + "' " + f.photo);
  rectest::tool("head -c $(( $(stat -c %s " + f.photo + ") / 2 )) " + f.photo + " > " + f.cut);
  return f;
}

std::string card_with(const Files& f) {
  const std::string img = rectest::ucode_card("photo_card", "PHOTOCARD");
  rectest::tool("mmd -i " + img + " ::DCIM");
  rectest::tool("mcopy -i " + img + " " + f.photo + " ::DCIM/P1.JPG");
  rectest::tool("mcopy -i " + img + " " + f.cut + " ::DCIM/CUT.JPG");
  return img;
}

// One open to its end message, then a snapshot (when snap is not empty).
struct Open {
  std::vector<std::uint32_t> msgs;
  std::string snap_err;
};
Open open_and_snap(const char16_t* name, int flags, const std::string& snap) {
  Open o;
  EXPECT_EQ(AMP_play_open(name, flags), 0);
  o.msgs = collect_until(0x40040008u, 0x40040009u, 20000);
  dly_tsk(100);
  if (!snap.empty() && !soc::vout_snap_png(fwh::board().soc().vout(), snap, &o.snap_err, false))
    ADD_FAILURE() << o.snap_err;
  return o;
}

bool has(const std::vector<std::uint32_t>& v, std::uint32_t m) { return std::find(v.begin(), v.end(), m) != v.end(); }

double psnr(const std::string& snap, const std::string& ref, int zoom, std::string* said) {
  int st = 0;
  *said = run(tsup::python3() + " " + kPsnr + " " + snap + " " + ref + " " + std::to_string(zoom) + " 2>&1", &st);
  EXPECT_EQ(st, 0) << *said;
  double v = 0;
  std::sscanf(said->c_str(), "psnr %lf", &v);
  return v;
}

// A djpeg decode of a JPEG file as PPM (the reference).
std::string djpeg(const std::string& jpg, const std::string& tag, const std::string& pre = "") {
  const std::string ppm = temp_path(tag + ".ppm");
  tsup::remove_after_test(ppm);
  rectest::tool(pre + "djpeg -pnm -outfile " + ppm + " " + jpg);
  return ppm;
}

}  // namespace

// Full view, thumbnail, a quarter turn and zoom 200 of one photo, each shown
// as djpeg decodes it placed by the fitting rule; a JPEG cut in half fails
// with 0x40040009 and the next good open shows again; a dozen opens give
// the HEAP back; a buffer too small fails an open, not the file.
TEST(PhotoCard, APhotoShowsAsDjpegDecodesItAndACutOneFailsWithoutHoldingUpTheNext) {
  for (const char* t : {"mkfs.fat", "fsck.fat", "mcopy", "mmd", "ffmpeg", "exiftool", "djpeg", "jpegtran"})
    tsup::require_tool(t);
  tsup::require_tool(tsup::python3());
  const Files f = make_files();
  const std::string img = card_with(f);
  const std::string snaps[4] = {temp_path("photo_full.png"), temp_path("photo_thumb.png"), temp_path("photo_rot.png"),
                                temp_path("photo_zoom.png")};
  for (const std::string& s : snaps) tsup::remove_after_test(s);
  Open full, thumb, rot, zoom, cut, again, tight, roomy_again;
  int heap_first = 0, heap_last = 0;
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_TRUE(fwcard::insert_card(img));
        std::uint32_t slot = 3;
        ASSERT_EQ(AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&slot), 0), 0);
        std::uint32_t code = 0;
        while (hmi_trcv_msg(&code, 0) == E_OK) {
        }
        ASSERT_GE(AMP_disp_vout_config(0, 0x26, 0, 0), 0);
        // The LCD's video layer: the photo player decodes for enabled outputs.
        ASSERT_GE(mw_display_cmd(0xb700000bu, 0, 1), 0);
        ASSERT_EQ(AMP_config(STM_PLAY, STM_PHOTO_PLYR), 0);
        collect_until(7, 7, 2000);
        full = open_and_snap(u"D:\\DCIM\\P1.JPG", 0, snaps[0]);
        thumb = open_and_snap(u"D:\\DCIM\\P1.JPG", 2 << 24, snaps[1]);
        rot = open_and_snap(u"D:\\DCIM\\P1.JPG", 1 << 12, snaps[2]);
        zoom = open_and_snap(u"D:\\DCIM\\P1.JPG", 200, snaps[3]);
        cut = open_and_snap(u"D:\\DCIM\\CUT.JPG", 0, "");
        again = open_and_snap(u"D:\\DCIM\\P1.JPG", 0, "");
        heap_first = AMP_system_cmd(0xb0000013u, 0xffff, 0);
        for (int i = 0; i < 12; ++i) open_and_snap(u"D:\\DCIM\\P1.JPG", i % 3 == 1 ? 2 << 24 : 0, "");
        heap_last = AMP_system_cmd(0xb0000013u, 0xffff, 0);
        // A decode buffer too small for the file: the open fails; with room
        // again the same file shows (the small buffer did not spoil it).
        const std::uint32_t minimum = 0x80000u + 1024u + 0xc0000u;
        std::uint32_t small[3] = {minimum + 0x6000u, 1, 0x80000u};
        EXPECT_EQ(AMP_play_ctrl(304, 0), 0);
        EXPECT_EQ(mw_player_cmd(0xc000021cu, amp_ids.player_photo, reinterpret_cast<VP_INT>(small)), 0);
        tight = open_and_snap(u"D:\\DCIM\\P1.JPG", 0, "");
        std::uint32_t roomy[3] = {0xffffffffu, 1, 0x80000u};
        EXPECT_EQ(AMP_play_ctrl(304, 0), 0);
        EXPECT_EQ(mw_player_cmd(0xc000021cu, amp_ids.player_photo, reinterpret_cast<VP_INT>(roomy)), 0);
        roomy_again = open_and_snap(u"D:\\DCIM\\P1.JPG", 0, "");
      },
      options());
  const std::string tail = r.console.substr(r.console.size() > 6000 ? r.console.size() - 6000 : 0);
  ASSERT_TRUE(r.body_finished) << r.detail << tail;
  EXPECT_TRUE(has(tight.msgs, 0x40040009u)) << hex(tight.msgs) << tail;
  for (const Open* o : {&full, &thumb, &rot, &zoom, &again, &roomy_again}) {
    EXPECT_TRUE(has(o->msgs, 0x40040008u)) << hex(o->msgs) << tail;
    EXPECT_FALSE(has(o->msgs, 0x40040009u)) << hex(o->msgs) << tail;
  }
  EXPECT_TRUE(has(cut.msgs, 0x40040009u)) << hex(cut.msgs) << tail;
  EXPECT_FALSE(has(cut.msgs, 0x40040008u)) << hex(cut.msgs);
  EXPECT_EQ(heap_last, heap_first) << "twelve opens leave the HEAP as it was";

  const std::string ref = djpeg(f.photo, "photo_ref");
  const std::string thumb_ref = temp_path("photo_exif_thumb.jpg");
  tsup::remove_after_test(thumb_ref);
  rectest::tool("exiftool -b -ThumbnailImage " + f.photo + " > " + thumb_ref);
  const std::string rotated = temp_path("photo_rot.jpg");
  tsup::remove_after_test(rotated);
  rectest::tool("jpegtran -rotate 90 -outfile " + rotated + " " + f.photo);
  struct Row {
    const std::string& snap;
    std::string ref;
    int zoom;
    double least;
  };
  const Row rows[] = {{snaps[0], ref, 100, 38.0},
                      {snaps[1], djpeg(thumb_ref, "photo_thumb_ref"), 100, 30.0},
                      {snaps[2], djpeg(rotated, "photo_rot_ref"), 100, 35.0},
                      {snaps[3], ref, 200, 38.0}};
  for (const Row& row : rows) {
    std::string said;
    EXPECT_GE(psnr(row.snap, row.ref, row.zoom, &said), row.least) << row.snap << ": " << said;
    std::printf("%s: %s", row.snap.c_str(), said.c_str());
  }
  tsup::expect_fsck_clean(img);
}
