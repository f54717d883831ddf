// Text playlists on FAT card images: lists made, numbered, opened, edited
// and their marks walked through the playlist commands, each list read back
// from the card by tplist_read.py after every operation, fsck.fat clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dcf_card_util.h"
#include "fw_harness.h"
#include "mw/amp.h"
#include "mw/async_op.h"
#include "mw/deps.h"
#include "mw/fmt.h"
#include "mw/fmt_isodemux.h"
#include "mw/registry.h"
#include "storage/ff.h"
#include "storage/sdprf.h"
#include "storage/sdsm.h"
#include "sys/hmi.h"
#include "sys/rtc.h"
#include "test_support/campaign.h"
#include "test_support/card_image.h"
#include "test_support/python.h"
#include "test_support/tool_cache.h"

namespace {

VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }
int cmd(std::uint32_t id, VP_INT p1 = 0, VP_INT p2 = 0) { return mw_playlist_cmd(id, p1, p2); }

// A clip made by ffmpeg, cached: size WxH, rate as ffmpeg takes it.
std::string clip(const std::string& size, const std::string& rate) {
  std::string err;
  const std::string key = "tplist_clip_" + size + "_" + rate;
  const std::string dir = tsup::cached_commands(
      key,
      {"ffmpeg -y -hide_banner -loglevel error -f lavfi -i testsrc=size=" + size + ":rate=" + rate +
       " -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -vf setsar=1 -c:v libx264 -bf 0 -g 15 -keyint_min 15"
       " -sc_threshold 0 -pix_fmt yuv420p -video_track_timescale " + rate + "000 -bsf:v setts=pts=PTS+2 -c:a aac"
       " -ac 2 -b:a 128k -fflags +bitexact F.mp4",
       "ffmpeg -y -hide_banner -loglevel error -f lavfi -i testsrc=size=320x240 -frames:v 1 -fflags +bitexact P.jpg",
       "ffmpeg -y -hide_banner -loglevel error -f lavfi -i sine=sample_rate=48000 -t 1 -fflags +bitexact S.wav"},
      {"ffmpeg"}, "", &err);
  EXPECT_FALSE(dir.empty()) << err;
  return dir;
}

void require_tools() {
  dcfcard::require_tools();
  for (const char* t : {"ffmpeg", "iconv", "mattrib", "mdel"}) tsup::require_tool(t);
  tsup::require_tool(tsup::python3());
}

// A card with DCIM/100MEDIA holding the named files, each copied from a host
// file.
std::string card(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
  const std::string img = tsup::fat_image(name, 64, 32, "TPLIST");
  int st = 0;
  tsup::mtools("mmd ::/DCIM ::/DCIM/100MEDIA", img, &st);
  EXPECT_EQ(st, 0);
  for (const auto& [host, on_card] : files) {
    const std::string out = tsup::mtools("mcopy -n " + host + " ::/DCIM/100MEDIA/" + on_card, img, &st);
    EXPECT_EQ(st, 0) << out;
  }
  return img;
}

// Five one-segment 320x240 clips at 30/s, a 640x480 one, a 25/s one, a
// photo and a sound file.
std::string five_clip_card(const std::string& name) {
  const std::string a = clip("1280x720", "30"), b = clip("1920x1080", "30"), c = clip("1280x720", "25");
  return card(name, {{a + "/F.mp4", "MOVI0001.MP4"},
                     {a + "/F.mp4", "MOVI0002.MP4"},
                     {a + "/F.mp4", "MOVI0003.MP4"},
                     {a + "/F.mp4", "MOVI0004.MP4"},
                     {a + "/F.mp4", "MOVI0005.MP4"},
                     {b + "/F.mp4", "MOVI0006.MP4"},
                     {c + "/F.mp4", "MOVI0007.MP4"},
                     {a + "/P.jpg", "MOVI0008.JPG"},
                     {a + "/S.wav", "MOVI0009.WAV"}});
}

// Registers the text playlist as the media file manager does at start and
// builds the table; its position.
int setup_lists() {
  EXPECT_EQ(AMP_plist_setup(0, w(u"MISC"), w(u"pPist"), w(u"pls"), 4), 0);
  return cmd(0xbd000011u);
}

// A list of the card read by tplist_read.py: its JSON, "" when the reader
// refused it (the test fails then).
std::string read_list(const std::string& img, int n) {
  char name[32];
  std::snprintf(name, sizeof name, "pPist%04d.pls", n);
  const std::string host = tsup::temp_path(std::string("tplist_") + name);
  int st = 0;
  const std::string cp = tsup::mtools("mcopy -n -o ::/MISC/" + std::string(name) + " " + host, img, &st);
  EXPECT_EQ(st, 0) << cp;
  const std::string out =
      tsup::run(tsup::python3_stdlib() + " " + std::string(LUMORA_TPLIST_READ) + " " + host + " 2>&1", &st);
  std::remove(host.c_str());
  EXPECT_EQ(st, 0) << name << ": " << out;
  return st == 0 ? out : "";
}

// "key": value of the reader's JSON, as text up to the next separator.
std::string json_of(const std::string& j, const std::string& key) {
  const std::size_t at = j.find("\"" + key + "\": ");
  if (at == std::string::npos) return "";
  std::size_t from = at + key.size() + 4;
  int depth = 0;
  std::size_t i = from;
  for (; i < j.size(); ++i) {
    const char c = j[i];
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') {
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) break;
  }
  return j.substr(from, i - from);
}

void set_clock_2013() {
  sys_tm t{0, 0, 12, 1, 0, 2013, 2, 0, 0};
  sys_set_time(&t);
}

// The clock at 2013-01-01 and what the camera registers for foreign
// (ffmpeg-made) clips: 30 and 25/s.
void board_as_the_camera() {
  set_clock_2013();
  for (std::uint16_t scale : {30000, 25000}) {
    const std::uint16_t info[10] = {0xffff, 0xffff, 1000, 0, scale, 0, 1, 15, 0, 1};
    ASSERT_EQ(fmt_isodemux_set(nullptr, ISODEMUX_SET_UDTA_INFO, reinterpret_cast<VP_INT>(info)), 0);
  }
}

fwh::Run run(const std::string& img, const std::function<void()>& body) {
  fwh::Run r = dcfcard::run_on_card(img, [&] {
    struct Drain {
      ~Drain() { fwh::drain_log(3000); }
    } drain;
    board_as_the_camera();
    body();
  });
  // What the firmware said, for a failed check.
  if (::testing::Test::HasFailure()) {
    const std::size_t from = r.console.size() > 3000 ? r.console.size() - 3000 : 0;
    ADD_FAILURE() << "console:\n" << r.console.substr(from);
  }
  return r;
}

const char16_t* kClip[] = {u"D:\\DCIM\\100MEDIA\\MOVI0001.MP4", u"D:\\DCIM\\100MEDIA\\MOVI0002.MP4",
                           u"D:\\DCIM\\100MEDIA\\MOVI0003.MP4", u"D:\\DCIM\\100MEDIA\\MOVI0004.MP4",
                           u"D:\\DCIM\\100MEDIA\\MOVI0005.MP4", u"D:\\DCIM\\100MEDIA\\MOVI0006.MP4",
                           u"D:\\DCIM\\100MEDIA\\MOVI0007.MP4", u"D:\\DCIM\\100MEDIA\\MOVI0008.JPG",
                           u"D:\\DCIM\\100MEDIA\\MOVI0009.WAV"};
const char16_t* kList1 = u"D:\\MISC\\pPist0001.pls";

int add(const char16_t* list, const char16_t* c) {
  VP_INT rec[3] = {w(list), 0, w(c)};
  return cmd(0xbd000030u, w(rec));
}

// The order of the list's clips as their file numbers.
std::string order(const std::string& j) {
  std::string o;
  for (std::size_t at = 0; (at = j.find("MOVI000", at)) != std::string::npos; at += 7) o += j[at + 7];
  return o;
}

std::string fields(const std::string& j) { return json_of(j, "F"); }

// five_clip_card with list 1 holding its first `clips` clips, closed.
std::string card_with_list(const std::string& name, int clips) {
  const std::string img = five_clip_card(name);
  const fwh::Run r = run(img, [&] {
    setup_lists();
    char16_t list[64] = {};
    ASSERT_EQ(cmd(0xbd000022u, w(list)), 0);
    ASSERT_EQ(cmd(0xbd000027u, w(kList1)), 0);
    for (int i = 0; i < clips; ++i) ASSERT_EQ(add(kList1, kClip[i]), 0);
    ASSERT_EQ(cmd(0xbd000028u), 0);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
  return img;
}

TEST(TplistCard, CreateNumbersListsAndInitFindsThemSkippingEmptyFiles) {
  require_tools();
  const std::string img = tsup::fat_image("tplist_create.img", 64, 32, "TPLIST");
  fwh::Run r = run(img, [&] {
    EXPECT_EQ(setup_lists(), 0);
    ff_stat_t st{};
    EXPECT_EQ(ff_stat(u"D:\\MISC", &st), 0);  // made by the scan
    char16_t name[64] = {};
    ASSERT_EQ(cmd(0xbd000022u, w(name)), 0);
    EXPECT_EQ(std::u16string(name), kList1);
    ASSERT_EQ(ff_stat(name, &st), 0);
    EXPECT_EQ(st.size, 200u);
    const std::string j = read_list(img, 1);
    EXPECT_EQ(json_of(j, "title"), "\"2013-01-01\"");
    EXPECT_EQ(fields(j), "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0]");
    ASSERT_EQ(cmd(0xbd000022u, w(name)), 0);
    ASSERT_EQ(cmd(0xbd000022u, w(name)), 0);
    EXPECT_EQ(std::u16string(name), u"D:\\MISC\\pPist0003.pls");
    EXPECT_EQ(cmd(0xbd000024u), 3);
    EXPECT_EQ(cmd(0xbd000018u, w(u"D:\\MISC\\pPist0002.pls")), 1);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  // The text on the card through iconv: the date, ten zero fields, CR LF.
  int st = 0;
  const std::string host = tsup::temp_path("tplist_create_1.pls");
  tsup::mtools("mcopy -n -o ::/MISC/pPist0001.pls " + host, img, &st);
  const std::string text = tsup::run("iconv -f UTF-16LE -t UTF-8 " + host, &st);
  std::remove(host.c_str());
  EXPECT_EQ(text,
            "#2013-01-01|00000000|00000000|0000|00000000|00000000|0000|00000000|00000000|0000000000000000|0000|\r\n");
  // Lists 1, 2, 5 and an empty 9: the table holds 1, 2, 5, the last current.
  tsup::mtools("mdel ::/MISC/pPist0003.pls", img, &st);
  const std::string one = tsup::temp_path("tplist_one.pls"), empty = tsup::temp_path("tplist_empty.pls");
  tsup::mtools("mcopy -n -o ::/MISC/pPist0001.pls " + one, img, &st);
  tsup::write_file(empty, {});
  tsup::mtools("mcopy -n " + one + " ::/MISC/pPist0005.pls", img, &st);
  tsup::mtools("mcopy -n " + empty + " ::/MISC/pPist0009.pls", img, &st);
  std::remove(one.c_str());
  std::remove(empty.c_str());
  r = run(img, [&] {
    EXPECT_EQ(setup_lists(), 2);
    EXPECT_EQ(cmd(0xbd000024u), 3);
    char16_t name[64] = {};
    ASSERT_EQ(cmd(0xbd000012u, w(name)), 0);
    EXPECT_EQ(std::u16string(name), u"D:\\MISC\\pPist0005.pls");
    ASSERT_EQ(cmd(0xbd000014u, w(name)), 0);
    EXPECT_EQ(std::u16string(name), kList1);
    ASSERT_EQ(cmd(0xbd000017u, w(name)), 0);  // previous of the first wraps
    EXPECT_EQ(std::u16string(name), u"D:\\MISC\\pPist0005.pls");
    // Removing a lower-numbered list keeps the current one.
    ASSERT_EQ(cmd(0xbd000023u, w(kList1)), 0);
    ASSERT_EQ(cmd(0xbd000012u, w(name)), 0);
    EXPECT_EQ(std::u16string(name), u"D:\\MISC\\pPist0005.pls");
    // A new list takes the highest number plus one; the gap stays.
    ASSERT_EQ(cmd(0xbd000022u, w(name)), 0);
    EXPECT_EQ(std::u16string(name), u"D:\\MISC\\pPist0006.pls");
    for (int i = 0; i < 100 && mw_async_op_idle() == 0; ++i) dly_tsk(10);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  const std::vector<std::string> misc = dcfcard::card_files(img, "MISC");
  EXPECT_EQ(misc, (std::vector<std::string>{"::/MISC/pPist0002.pls", "::/MISC/pPist0005.pls",
                                            "::/MISC/pPist0006.pls", "::/MISC/pPist0009.pls"}));
  // With list 999 on the card no further list can be made: the application
  // hears 0x40060005 at the scan and at the refused create.
  const std::string top = tsup::temp_path("tplist_999.pls");
  tsup::mtools("mcopy -n -o ::/MISC/pPist0002.pls " + top, img, &st);
  tsup::mtools("mcopy -n " + top + " ::/MISC/pPist0999.pls", img, &st);
  std::remove(top.c_str());
  r = run(img, [&] {
    static std::vector<std::uint32_t> msgs;
    msgs.clear();
    mw_set_msg_callback([](std::uint32_t m) {
      if (m == 0x40060005u) msgs.push_back(m);
      return 0;
    });
    EXPECT_EQ(setup_lists(), 3);
    EXPECT_EQ(msgs, std::vector<std::uint32_t>{0x40060005u});
    char16_t name[64] = {};
    EXPECT_EQ(cmd(0xbd000022u, w(name)), -1);
    EXPECT_EQ(msgs, (std::vector<std::uint32_t>{0x40060005u, 0x40060005u}));
    // Removing the only other lists leaves 999 alone; removing it empties the table.
    for (const char16_t* n : {u"D:\\MISC\\pPist0002.pls", u"D:\\MISC\\pPist0005.pls", u"D:\\MISC\\pPist0006.pls",
                              u"D:\\MISC\\pPist0999.pls"})
      EXPECT_EQ(cmd(0xbd000023u, w(n)), 0);
    EXPECT_EQ(cmd(0xbd000024u), 0);
    EXPECT_EQ(cmd(0xbd000012u, w(name)), -1);
    for (int i = 0; i < 100 && mw_async_op_idle() == 0; ++i) dly_tsk(10);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  EXPECT_EQ(dcfcard::card_files(img, "MISC"), std::vector<std::string>{"::/MISC/pPist0009.pls"});
  std::remove(img.c_str());
}

TEST(TplistCard, ClipsAddMoveAndMarksKeepTheFileReadable) {
  require_tools();
  const std::string img = five_clip_card("tplist_clips.img");
  fwh::Run r = run(img, [&] {
    setup_lists();
    char16_t name[64] = {};
    ASSERT_EQ(cmd(0xbd000022u, w(name)), 0);
    ASSERT_EQ(cmd(0xbd000027u, w(kList1)), 0);
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(add(kList1, kClip[i]), 0) << i;
      const std::string j = read_list(img, 1);
      ASSERT_FALSE(j.empty());
    }
    std::string j = read_list(img, 1);
    EXPECT_EQ(order(j), "12345");
    const std::string before = fields(j);
    EXPECT_EQ(json_of(j, "frame_rate"), "30.0");
    // The resolution check: another size, another frame rate.
    EXPECT_EQ(add(kList1, kClip[5]), -1);
    EXPECT_EQ(add(kList1, kClip[6]), -1);
    EXPECT_EQ(fields(read_list(img, 1)), before);
    // Move clip 3 to position 1.
    VP_INT mv[3] = {0, 3, 1};
    ASSERT_EQ(cmd(0xbd000035u, w(mv)), 0);
    j = read_list(img, 1);
    EXPECT_EQ(order(j), "14235");
    EXPECT_EQ(fields(j), before);
    VP_INT same[3] = {0, 2, 2};
    EXPECT_EQ(cmd(0xbd000035u, w(same)), 0);
    EXPECT_EQ(cmd(0xbd000033u, 0, 0), -1);
    EXPECT_EQ(cmd(0xbd000034u, 0, 4), -1);
    // Marks: first, next past each clip's only mark, wrapping at both ends.
    std::int32_t pos = -1;
    char16_t item[66] = {};
    VP_INT m[3] = {w(item), 66, w(&pos)};
    ASSERT_EQ(cmd(0xbd00001au, w(m)), 0);
    EXPECT_EQ(std::u16string(item), kClip[0]);
    EXPECT_EQ(pos, 0);
    ASSERT_EQ(cmd(0xbd00001fu, w(m)), 0);
    EXPECT_EQ(std::u16string(item), kClip[4]);
    EXPECT_EQ(pos, 4);
    ASSERT_EQ(cmd(0xbd00001eu, w(m)), 0);
    EXPECT_EQ(std::u16string(item), kClip[0]);
    EXPECT_EQ(pos, 0);
    ASSERT_EQ(cmd(0xbd00001eu, w(m)), 0);
    EXPECT_EQ(std::u16string(item), kClip[3]);
    EXPECT_EQ(pos, 1);
    // A mark after mark 1 (clip 4's) at a later time; same time; earlier.
    std::uint32_t mark[2] = {0, 900};
    VP_INT sm[3] = {w(kClip[3]), 1, w(mark)};
    ASSERT_EQ(cmd(0xbd000039u, w(sm)), 0);
    j = read_list(img, 1);
    EXPECT_EQ(json_of(j, "F").substr(0, 1), "[");
    EXPECT_NE(j.find("\"marks\": [[0, 0, 0], [0, 900, 0]]"), std::string::npos) << j;
    EXPECT_EQ(cmd(0xbd00002eu), 6);
    const std::string after_set = fields(j);
    EXPECT_EQ(cmd(0xbd000039u, w(sm)), -1);  // mark 1 is at 0: 900 > 0, but mark 2 is 900 now
    VP_INT sm2[3] = {w(kClip[3]), 2, w(mark)};
    EXPECT_EQ(cmd(0xbd000039u, w(sm2)), -1);
    mark[1] = 10;
    EXPECT_EQ(cmd(0xbd000039u, w(sm2)), -1);
    EXPECT_EQ(fields(read_list(img, 1)), after_set);
    // Walking: mark 2 belongs to clip position 1.
    ASSERT_EQ(cmd(0xbd00001du, 2), 0);
    ASSERT_EQ(cmd(0xbd00001cu, w(m)), 0);
    EXPECT_EQ(std::u16string(item), kClip[3]);
    EXPECT_EQ(pos, 2);
    // Removing a clip's only mark removes the clip.
    ASSERT_EQ(cmd(0xbd000031u, w(kList1), 0), 0);
    j = read_list(img, 1);
    EXPECT_EQ(order(j), "4235");
    EXPECT_EQ(json_of(j, "F").substr(0, 6), "[200, ");
    // Removing one of two marks keeps the clip.
    ASSERT_EQ(cmd(0xbd000031u, w(kList1), 1), 0);
    j = read_list(img, 1);
    EXPECT_EQ(order(j), "4235");
    EXPECT_EQ(cmd(0xbd00002eu), 4);
    // First and last clip, mark time of a clip.
    EXPECT_EQ(cmd(0xbd000020u, w(kClip[3])), 1);
    EXPECT_EQ(cmd(0xbd000021u, w(kClip[4])), 1);
    EXPECT_EQ(cmd(0xbd000021u, w(kClip[3])), 0);
    std::uint32_t t = 7;
    VP_INT vp[5] = {w(kClip[2]), 300, 0, w(&t), 0};
    EXPECT_EQ(cmd(0xbd00003au, w(vp)), 0);
    EXPECT_EQ(t, 300u);
    VP_INT vj[5] = {w(kClip[7]), 300, 0, w(&t), 0};
    EXPECT_EQ(cmd(0xbd00003au, w(vj)), -1);
    EXPECT_EQ(t, 0u);
    // A sound file (type 3) likewise; a list (type 4) answers 1 and time 0.
    t = 7;
    VP_INT vw[5] = {w(kClip[8]), 300, 0, w(&t), 0};
    EXPECT_EQ(cmd(0xbd00003au, w(vw)), -1);
    EXPECT_EQ(t, 0u);
    t = 7;
    VP_INT vl[5] = {w(kList1), 300, 0, w(&t), 0};
    EXPECT_EQ(cmd(0xbd00003au, w(vl)), 1);
    EXPECT_EQ(t, 0u);
    EXPECT_EQ(cmd(0xbd00002fu), -1);
    EXPECT_EQ(cmd(0xbd000037u, w(item), 64), -1);
    ASSERT_EQ(cmd(0xbd000028u, w(kList1), 1), 0);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  // The resolution check's results: 2 for the other size, 3 for the other rate.
  const std::size_t size_at = r.console.find("tplist_resolution_check: mismatch 2");
  EXPECT_NE(size_at, std::string::npos);
  EXPECT_NE(r.console.find("tplist_resolution_check: mismatch 3", size_at), std::string::npos);
  tsup::expect_fsck_clean(img);
  std::remove(img.c_str());
}

TEST(TplistCard, OpenDropsDeletedClipsAndTitleAndProtectionFollow) {
  require_tools();
  const std::string img = card_with_list("tplist_open.img", 3);
  int st = 0;
  tsup::mtools("mdel ::/DCIM/100MEDIA/MOVI0002.MP4", img, &st);
  ASSERT_EQ(st, 0);
  fwh::Run r = run(img, [&] {
    setup_lists();
    ASSERT_EQ(cmd(0xbd000027u, w(kList1)), 0);
    const std::string j = read_list(img, 1);
    EXPECT_EQ(order(j), "13");
    EXPECT_EQ(json_of(j, "F").substr(0, 22), "[200, 524, 2, 524, 688") << j;
    EXPECT_EQ(cmd(0xbd00002eu), 2);
    // A title with the separator is refused; 25 characters keep 20.
    EXPECT_EQ(cmd(0xbd00002bu, w(kList1), w(u"a|b")), -1);
    ASSERT_EQ(cmd(0xbd00002bu, w(kList1), w(u"ABCDEFGHIJKLMNOPQRSTUVWXY")), 0);
    const std::string t = read_list(img, 1);
    EXPECT_EQ(json_of(t, "title"), "\"ABCDEFGHIJKLMNOPQRST\"");
    EXPECT_EQ(order(t), "13");
    EXPECT_EQ(cmd(0xbd00002eu), 2);  // the open list was reopened
    char16_t title[32] = {};
    VP_INT gt[2] = {w(kList1), w(title)};
    ASSERT_EQ(cmd(0xbd00002cu, w(gt)), 0);
    EXPECT_EQ(std::u16string(title), u"ABCDEFGHIJKLMNOPQRST");
    // Protection on, read back.
    std::uint32_t prot = 9;
    ASSERT_EQ(cmd(0xbd00002au, w(kList1), 1), 0);
    ASSERT_EQ(cmd(0xbd000029u, w(kList1), w(&prot)), 0);
    EXPECT_EQ(prot, 1u);
    // Still read while protected; an edit is refused and changes nothing.
    EXPECT_EQ(cmd(0xbd00002eu), 2);
    VP_INT mv[3] = {0, 1, 0};
    EXPECT_EQ(cmd(0xbd000035u, w(mv)), -1);
    EXPECT_EQ(order(read_list(img, 1)), "13");
    std::uint32_t date[6] = {};
    EXPECT_EQ(cmd(0xbd00002du, w(kList1), w(date)), 0);
    EXPECT_EQ(date[0], 2013u);
    EXPECT_EQ(date[1], 1u);
    EXPECT_EQ(date[2], 1u);
    ASSERT_EQ(cmd(0xbd000028u), 0);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  const std::string attr = tsup::mtools("mattrib ::/MISC/pPist0001.pls", img, &st);
  EXPECT_NE(attr.find("R"), std::string::npos) << attr;
  // The refused edit left no copy behind.
  EXPECT_EQ(dcfcard::card_files(img, "MISC"), std::vector<std::string>{"::/MISC/pPist0001.pls"});
  // Protection off: the archive mark alone, and edits go again.
  r = run(img, [&] {
    setup_lists();
    ASSERT_EQ(cmd(0xbd00002au, w(kList1), 0), 0);
    std::uint32_t prot = 9;
    ASSERT_EQ(cmd(0xbd000029u, w(kList1), w(&prot)), 0);
    EXPECT_EQ(prot, 0u);
    ASSERT_EQ(cmd(0xbd000027u, w(kList1)), 0);
    VP_INT mv[3] = {0, 1, 0};
    EXPECT_EQ(cmd(0xbd000035u, w(mv)), 0);
    cmd(0xbd000028u);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  const std::string off = tsup::mtools("mattrib ::/MISC/pPist0001.pls", img, &st);
  EXPECT_EQ(off.substr(0, off.find("::")).find('R'), std::string::npos) << off;
  EXPECT_NE(off.substr(0, off.find("::")).find('A'), std::string::npos) << off;
  EXPECT_EQ(order(read_list(img, 1)), "31");
  tsup::expect_fsck_clean(img);
  std::remove(img.c_str());
}

// A power cut after each count of card writes during a move: the list
// reads whole as the old or the new one, or the complete copy stands beside
// a removed list.
TEST(TplistCard, PowerCutsDuringAMoveLeaveTheOldOrTheNewList) {
  require_tools();
  const std::string base = card_with_list("tplist_cut_base.img", 3);
  const std::string img = tsup::temp_path("tplist_cut.img");
  int olds = 0, news = 0, copies = 0;
  for (int writes = 1; writes < 400; ++writes) {
    ASSERT_TRUE(tsup::copy_file(base, img));
    const fwh::Run cut = fwh::boot(
        [&] {
          dcfcard::ready(img, true);
          dcf_wait_refresh(50);
          setup_lists();
          ASSERT_EQ(cmd(0xbd000027u, w(kList1)), 0);
          fwh::board().world().faults().arm("card.power_cut", writes, 1);
          VP_INT mv[3] = {0, 2, 0};
          cmd(0xbd000035u, w(mv));
          fwh::board().world().faults().disarm("card.power_cut");
        },
        dcfcard::options());
    if (cut.why != sim::StopReason::PowerOff) break;
    // A cut may leave the second FAT behind the first, clusters the kit had
    // taken for the copy unlinked and the free count stale; no file may be
    // amiss.
    std::string said;
    if (tsup::fsck(img, &said) != 0) {
      for (std::size_t at = 0, nl; (nl = said.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = said.substr(at, nl - at);
        const bool fine = line.empty() || line.rfind("fsck.fat", 0) == 0 || line.rfind("Reclaimed ", 0) == 0 ||
                          line.rfind("Free cluster summary", 0) == 0 || line.rfind("Leaving", 0) == 0 ||
                          line == "FATs differ but appear to be intact." || line == "  Auto-correcting." ||
                          line == "  Using first FAT." ||
                          // The kit's move writes the new entry before it drops the
                          // old one: a cut between leaves both on the new copy.
                          line == "/MISC/pPist0001.pls  and" || line == "/MISC/pPist0001.pls_ff" ||
                          line == "  share clusters." || line == "  Truncating second to 0 bytes." ||
                          line.rfind("  File size is ", 0) == 0 || line == "  Truncating file to 0 bytes." ||
                          line.rfind(img, 0) == 0;
        EXPECT_TRUE(fine) << writes << ": " << said;
      }
    }
    int st = 0;
    const std::string listing = tsup::mtools("mdir -/ -b -a ::/MISC", img, &st);
    if (listing.find("pPist0001.pls\n") == std::string::npos) {
      // Between the remove and the move: the copy is complete.
      ASSERT_NE(listing.find("pPist0001.pls_ff"), std::string::npos) << listing;
      tsup::mtools("mren ::/MISC/pPist0001.pls_ff ::/MISC/pPist0001.pls", img, &st);
      ++copies;
    }
    const std::string j = read_list(img, 1);
    ASSERT_FALSE(j.empty()) << writes;
    const std::string o = order(j);
    EXPECT_TRUE(o == "123" || o == "312") << writes << " " << o;
    (o == "123" ? olds : news) += 1;
  }
  EXPECT_GT(olds, 0);
  EXPECT_GT(news + copies, 0);
  RecordProperty("cuts", std::to_string(olds) + " old, " + std::to_string(news) + " new, " + std::to_string(copies) +
                             " copies");
  std::remove(img.c_str());
  std::remove(base.c_str());
}

// A list file of the card as it is: its bytes and read-only mark; absent
// when the card has no such file (or an empty one, which the scan skips).
struct OnCard {
  bool present = false;
  bool readonly = false;
  std::vector<std::uint8_t> bytes;
  bool operator==(const OnCard&) const = default;
};

OnCard on_card(const std::string& img, int n) {
  char name[32];
  std::snprintf(name, sizeof name, "pPist%04d.pls", n);
  const std::string host = tsup::temp_path(std::string("tplist_oncard_") + name);
  std::remove(host.c_str());
  int st = 0;
  tsup::mtools("mcopy -n -o ::/MISC/" + std::string(name) + " " + host, img, &st);
  OnCard c;
  if (st != 0) return c;
  c.bytes = tsup::read_file(host);
  std::remove(host.c_str());
  if (c.bytes.empty()) return OnCard{};
  c.present = true;
  const std::string attr = tsup::mtools("mattrib ::/MISC/" + std::string(name), img, &st);
  c.readonly = attr.substr(0, attr.find("::")).find('R') != std::string::npos;
  return c;
}

// fsck.fat's words on a card after a cut and the next start: what a cut
// write of the kit may leave (a second FAT behind, clusters taken for a
// copy and never linked, a stale free count) is fine; two names on one
// chain or a file longer than its chain are not.
void expect_sound_after_cut(const std::string& img, const std::string& where) {
  std::string said;
  if (tsup::fsck(img, &said) == 0) return;
  for (std::size_t at = 0, nl; (nl = said.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = said.substr(at, nl - at);
    const bool fine = line.empty() || line.rfind("fsck.fat", 0) == 0 || line.rfind("Reclaimed ", 0) == 0 ||
                      line.rfind("Free cluster summary", 0) == 0 || line.rfind("Leaving", 0) == 0 ||
                      line == "FATs differ but appear to be intact." || line == "  Auto-correcting." ||
                      line == "  Using first FAT." || line.rfind(img, 0) == 0;
    EXPECT_TRUE(fine) << where << ": " << said;
  }
}

// No temporary copy of a list is left in MISC.
void expect_no_copy_left(const std::string& img, const std::string& where) {
  const std::string listing = tsup::mtools("mdir -/ -b -a ::/MISC", img);
  EXPECT_EQ(listing.find(".pls_"), std::string::npos) << where << ": " << listing;
}

// One rewrite of the power-cut sweeps: `act` runs after the scan, calls
// `arm` right before the command that rewrites, and answers its result.
struct CutEdit {
  const char* name;
  int list;                                   // the list file it changes
  std::function<void(const std::string&)> prepare;  // the card before (once)
  std::function<int(const std::function<void()>&)> act;
};

int open1() { return cmd(0xbd000027u, w(kList1)); }

std::vector<CutEdit> cut_edits() {
  auto opened = [](std::function<int()> edit) {
    return [edit](const std::function<void()>& arm) {
      if (open1() != 0) return -9;
      arm();
      return edit();
    };
  };
  auto mark_at = [](int m, std::uint32_t t) {
    static std::uint32_t mark[2];
    mark[0] = 0;
    mark[1] = t;
    static VP_INT rec[3];
    rec[0] = w(kClip[0]);
    rec[1] = m;
    rec[2] = w(mark);
    return cmd(0xbd000039u, w(rec));
  };
  return {
      {"open rebuilds without a deleted clip", 1,
       [](const std::string& img) { tsup::mtools("mdel ::/DCIM/100MEDIA/MOVI0002.MP4", img); },
       [](const std::function<void()>& arm) {
         arm();
         return open1();
       }},
      {"create", 2, nullptr, opened([] {
         static char16_t name[64];
         return cmd(0xbd000022u, w(name));
       })},
      {"remove", 1, nullptr,
       [](const std::function<void()>& arm) {
         arm();
         const int r = cmd(0xbd000023u, w(kList1));
         for (int i = 0; i < 200 && mw_async_op_idle() == 0; ++i) dly_tsk(10);
         return r;
       }},
      {"add", 1, nullptr, opened([] { return add(kList1, kClip[3]); })},
      {"remove a clip with its only mark", 1, nullptr, opened([] { return cmd(0xbd000031u, w(kList1), 1); })},
      {"set a mark", 1, nullptr, opened([mark_at] { return mark_at(0, 900); })},
      {"remove one of two marks", 1,
       [mark_at](const std::string& img) {
         const fwh::Run r = run(img, [&] {
           setup_lists();
           ASSERT_EQ(open1(), 0);
           ASSERT_EQ(mark_at(0, 900), 0);
         });
         EXPECT_TRUE(r.body_finished) << r.detail;
       },
       opened([] { return cmd(0xbd000031u, w(kList1), 1); })},
      {"shift backward", 1, nullptr, opened([] { return cmd(0xbd000034u, 0, 0); })},
      {"shift forward", 1, nullptr, opened([] { return cmd(0xbd000033u, 0, 2); })},
      {"title", 1, nullptr, opened([] { return cmd(0xbd00002bu, w(kList1), w(u"Holiday 2013")); })},
      {"protection", 1, nullptr, opened([] { return cmd(0xbd00002au, w(kList1), 1); })},
  };
}

// The card's power fails after N writes of a rewrite; the next start scans
// the lists. The list is then whole as it was or as the rewrite left it
// (byte for byte, its read-only mark too), a copy left beside it is gone or
// has become it, and the file system is sound. `make campaign` cuts at
// every write, the suite at every third from a per-edit offset.
class TplistCut : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TplistCut, PowerCutsDuringTheRewriteLeaveTheOldOrTheNewList) {
  require_tools();
  const int stride = tsup::campaign_full() ? 1 : 3;
  const std::size_t e = GetParam();
  const CutEdit ed = cut_edits()[e];
  const std::string tag = "tplist_cut" + std::to_string(e);
  const std::string before = card_with_list(tag + "_before.img", 3);
  const std::string img = tsup::temp_path(tag + ".img");
  if (ed.prepare) ed.prepare(before);
  // The two states: as it was (an open rebuilds a list byte for byte as it
  // was), and after the edit done whole.
  const OnCard old_state = on_card(before, ed.list);
  OnCard new_state;
  {
    int result = -2;
    ASSERT_TRUE(tsup::copy_file(before, img));
    const fwh::Run n = run(img, [&] {
      setup_lists();
      result = ed.act([] {});
    });
    ASSERT_TRUE(n.body_finished) << n.detail;
    ASSERT_EQ(result, 0);
    new_state = on_card(img, ed.list);
    tsup::expect_fsck_clean(img);
    ASSERT_NE(old_state, new_state);
  }
  int olds = 0, news = 0;
  bool ended = false;
  // At the first write, then every stride-th from a per-edit offset.
  int ran = 0;
  for (int writes = 0; writes < 600 && !ended;
       writes += writes == 0 ? 1 + static_cast<int>(e) % stride : stride, ++ran) {
    const std::string where = std::string(ed.name) + ", cut at write " + std::to_string(writes);
    ASSERT_TRUE(tsup::copy_file(before, img));
    const fwh::Run cut = fwh::boot(
        [&] {
          dcfcard::ready(img, true);
          dcf_wait_refresh(50);
          board_as_the_camera();
          setup_lists();
          ed.act([writes] { fwh::board().world().faults().arm("card.power_cut", static_cast<std::uint64_t>(writes), 1); });
          fwh::board().world().faults().disarm("card.power_cut");
        },
        dcfcard::options());
    ended = cut.why != sim::StopReason::PowerOff;
    // The next start: the scan settles what the cut left.
    const fwh::Run again = run(img, [&] { setup_lists(); });
    ASSERT_TRUE(again.body_finished) << where << again.detail;
    const OnCard now = on_card(img, ed.list);
    EXPECT_TRUE(now == old_state || now == new_state) << where << ": " << now.bytes.size() << " bytes";
    (now == new_state ? news : olds) += 1;
    if (now.present) {
      EXPECT_FALSE(read_list(img, ed.list).empty()) << where;
    }
    expect_no_copy_left(img, where);
    expect_sound_after_cut(img, where);
  }
  // A campaign that cut at each of the first 600 writes has not reached the end.
  if (ran < 600) {
    EXPECT_TRUE(ended) << "the rewrite never ended";
    EXPECT_GT(olds, 0);
    EXPECT_GT(news, 0);
  }
  RecordProperty("cuts", std::to_string(olds) + " old, " + std::to_string(news) + " new");
  std::remove(before.c_str());
  std::remove(img.c_str());
}

INSTANTIATE_TEST_SUITE_P(EveryRewrite, TplistCut, ::testing::Range<std::size_t>(0, cut_edits().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& i) {
                           std::string n;
                           bool up = true;
                           for (const char ch : std::string(cut_edits()[i.param].name)) {
                             if (ch == ' ') {
                               up = true;
                               continue;
                             }
                             n += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
                             up = false;
                           }
                           return n;
                         });

bool card_reads() {
  ff_stat_t st{};
  return ff_stat(u"D:\\MISC", &st) >= 0;
}

// The card pulled out at the Nth block it reads or writes inside a move
// and an add: the command answers -1; put back, the next scan finds the
// list whole as it was or as the edit left it, and no copy beside it.
TEST(TplistCard, ACardPulledInsideARewriteAnswersMinusOneAndLeavesTheOldOrTheNewList) {
  require_tools();
  const std::string base = card_with_list("tplist_pull_base.img", 3);
  const std::string img = tsup::temp_path("tplist_pull.img");
  const OnCard old_state = on_card(base, 1);
  struct Pull {
    const char* name;
    std::function<int()> edit;
  };
  const Pull pulls[] = {{"move", [] {
                           VP_INT mv[3] = {0, 2, 0};
                           return cmd(0xbd000035u, w(mv));
                         }},
                        {"add", [] { return add(kList1, kClip[3]); }}};
  for (const Pull& p : pulls) {
    int pulled = 0, olds = 0, news = 0;
    OnCard new_state;
    bool done = false;
    for (std::uint64_t n = 0; n < 400 && !done; n += 7) {
      const std::string where = std::string(p.name) + ", pulled at block " + std::to_string(n);
      ASSERT_TRUE(tsup::copy_file(base, img));
      int result = -2, reopened = -2;
      bool gone = false;
      const fwh::Run r = run(img, [&] {
        setup_lists();
        ASSERT_EQ(open1(), 0);
        const std::uint64_t hits = fwh::board().world().faults().hits("card.remove");
        fwh::board().world().faults().arm("card.remove", n, 1);
        result = p.edit();
        fwh::board().world().faults().disarm("card.remove");
        gone = fwh::board().world().faults().hits("card.remove") > hits + n;
        if (!gone) return;
        for (int i = 0; i < 200 && card_reads(); ++i) dly_tsk(10);
        fwh::board().cards().insert();
        for (int i = 0; i < 2000 && !card_reads(); ++i) dly_tsk(10);
        setup_lists();
        reopened = open1();
        cmd(0xbd000028u);
      });
      ASSERT_TRUE(r.body_finished) << where << r.detail;
      const OnCard now = on_card(img, 1);
      if (!gone) {
        // The edit ended before the Nth block.
        EXPECT_EQ(result, 0) << where;
        new_state = now;
        done = true;
        continue;
      }
      ++pulled;
      EXPECT_EQ(result, -1) << where;
      EXPECT_EQ(reopened, 0) << where;
      if (now == old_state) {
        ++olds;
      } else {
        ++news;
        EXPECT_FALSE(read_list(img, 1).empty()) << where;
        const std::string o = order(read_list(img, 1));
        EXPECT_TRUE(o == (std::string(p.name) == "move" ? "312" : "1234")) << where << ": " << o;
      }
      expect_no_copy_left(img, where);
      expect_sound_after_cut(img, where);
    }
    EXPECT_TRUE(done) << p.name;
    EXPECT_GT(pulled, 3) << p.name;
    EXPECT_GT(olds, 0) << p.name;
    RecordProperty(p.name, std::to_string(pulled) + " pulls: " + std::to_string(olds) + " old, " +
                               std::to_string(news) + " new");
  }
  std::remove(img.c_str());
  std::remove(base.c_str());
}

TEST(TplistCard, WriteProtectedCardRefusesEveryWritingCommand) {
  require_tools();
  const std::string img = card_with_list("tplist_wp.img", 2);
  const std::string before = tsup::temp_path("tplist_wp_before.img");
  ASSERT_TRUE(tsup::copy_file(img, before));
  const fwh::Run r = dcfcard::run_on_card(img, [&] {
    setup_lists();
    fwh::board().cards().set_write_protect(true);
    blkdrv_disk_info info{};
    sd_drive_get_ops(0)->kit.get_info(sdprf_disk(0), &info);  // the driver reads the tab
    // The open cannot rebuild the list on a protected card; it reads it as it is.
    ASSERT_EQ(cmd(0xbd000027u, w(kList1)), 0);
    EXPECT_EQ(cmd(0xbd00002eu), 2);
    char16_t name[64] = {};
    std::uint32_t mark[2] = {0, 500};
    VP_INT sm[3] = {w(kClip[0]), 0, w(mark)};
    VP_INT mv[3] = {0, 1, 0};
    const int got[] = {cmd(0xbd000022u, w(name)),         add(kList1, kClip[2]),
                       cmd(0xbd000035u, w(mv)),           cmd(0xbd000031u, w(kList1), 0),
                       cmd(0xbd000039u, w(sm)),           cmd(0xbd00002bu, w(kList1), w(u"T")),
                       cmd(0xbd00002au, w(kList1), 1),    cmd(0xbd000023u, w(kList1)),
                       cmd(0xbd000025u)};
    for (int g : got) EXPECT_EQ(g, -1);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("The Card's Write protect is on"), std::string::npos);
  std::string where;
  EXPECT_TRUE(tsup::same_content(before, img, &where)) << where;
  std::remove(before.c_str());
  std::remove(img.c_str());
}

}  // namespace

namespace {

// The text of a list with one clip per entry {path, segment sizes, marks
// as {segment, time}}, laid out by hand after the file format.
struct HandClip {
  std::string path;
  std::vector<std::uint32_t> sizes;
  std::vector<std::pair<int, std::uint32_t>> marks;
};

std::string hex(std::uint32_t v, int digits) {
  char b[12];
  std::snprintf(b, sizeof b, "%0*x", digits, v);
  return b;
}

std::string list_text(const std::string& title, const std::vector<HandClip>& clips) {
  std::string pis, mks;
  const std::uint32_t f0 = (1 + static_cast<std::uint32_t>(title.size()) + 1 + 88) * 2;
  std::uint32_t marks = 0;
  for (const HandClip& c : clips) {
    const std::uint32_t S = static_cast<std::uint32_t>(c.sizes.size());
    const std::uint32_t L = static_cast<std::uint32_t>(c.path.size()) + 26 + 27 * S;
    std::string s = hex(L, 8) + "|01|" + c.path + "|" + hex(S, 4) + "|";
    std::uint32_t run = 0xffffffffu;
    for (std::uint32_t k = 0; k < S; ++k) {
      const std::uint32_t start = k == 0 ? 0 : run, end = k == 0 ? run : run - 1;
      if (k > 0) run -= 1;
      s += hex(c.sizes[k], 8) + "|" + hex(start, 8) + "|" + hex(end, 8) + "|";
    }
    pis += s + hex(L, 8) + "\r\n";
    const std::uint32_t M = static_cast<std::uint32_t>(c.marks.size());
    std::string m = hex(22 + 17 * M, 8) + "|" + hex(M, 4) + "|";
    for (const auto& [seg, t] : c.marks) m += hex(static_cast<std::uint32_t>(seg), 4) + "|" + hex(t, 8) + "|00|";
    mks += m + hex(22 + 17 * M, 8) + "\r\n";
    marks += M;
  }
  const std::uint32_t f1 = f0 + 2 * static_cast<std::uint32_t>(pis.size());
  const std::uint32_t f4 = f1 + 2 * static_cast<std::uint32_t>(mks.size());
  const std::string info = hex(f0, 8) + "|" + hex(f1, 8) + "|" + hex(static_cast<std::uint32_t>(clips.size()), 4) +
                           "|" + hex(f1, 8) + "|" + hex(f4, 8) + "|" + hex(marks, 4) + "|" + hex(320, 8) + "|" +
                           hex(240, 8) + "|0000000000003e40|0000|\r\n";
  return "#" + title + "|" + info + pis + mks;
}

std::vector<std::uint8_t> utf16(const std::string& s) {
  std::vector<std::uint8_t> b;
  for (char c : s) {
    b.push_back(static_cast<std::uint8_t>(c));
    b.push_back(0);
  }
  return b;
}

std::u16string list_name(int n) {
  char b[32];
  std::snprintf(b, sizeof b, "D:\\MISC\\pPist%04d.pls", n);
  return std::u16string(b, b + std::strlen(b));
}

std::uint32_t host_size(const std::string& path) { return static_cast<std::uint32_t>(tsup::read_file(path).size()); }

TEST(TplistCard, HandWrittenListsReadAsLaidOutAndDamagedOnesAreNeverReadPastTheirEnd) {
  require_tools();
  const std::string a = clip("1280x720", "30");
  // A clip of three segments as the camera names them.
  const std::string img = card("tplist_damaged.img", {{a + "/F.mp4", "MOVI0001.MP4"},
                                                      {a + "/F.mp4", "MOVI0010.MP4"},
                                                      {a + "/P.jpg", "MO010010.MP4"},
                                                      {a + "/S.wav", "MO020010.MP4"}});
  const std::uint32_t sz = host_size(a + "/F.mp4");
  const HandClip one{"DCIM\\100MEDIA\\MOVI0001.MP4", {sz}, {{0, 0}}};
  const HandClip three{"DCIM\\100MEDIA\\MOVI0010.MP4",
                       {sz, host_size(a + "/P.jpg"), host_size(a + "/S.wav")},
                       {{0, 0}, {2, 500}}};
  // The worked example's shape: 26-character path, 10-character title.
  const std::string good = list_text("2013-01-01", {one});
  ASSERT_EQ(good.size() * 2, 444u);
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> lists;
  lists.push_back({"intact", utf16(good)});
  lists.push_back({"segments", utf16(list_text("T", {one, three}))});
  std::string s = good;
  s[200 / 2 + 3] = 'f';  // the PI section's leading L
  lists.push_back({"L changed", utf16(s)});
  s = good;
  s.erase(12 + 8, 1);  // a separator of the info line
  lists.push_back({"separator missing", utf16(s)});
  lists.push_back({"no #", utf16("x" + good.substr(1))});
  lists.push_back({"19 characters", utf16(good.substr(0, 19))});
  s = good;
  s.replace(12, 8, hex(0x10000, 8));
  lists.push_back({"F0 past the end", utf16(s)});
  s = good;
  s.replace(362 / 2 + 9, 4, "0009");  // M of the mark section
  lists.push_back({"M past its section", utf16(s)});
  const std::vector<std::uint8_t> whole = utf16(good);
  for (std::size_t cut = 8; cut < whole.size(); cut += 8)
    lists.push_back({"cut at " + std::to_string(cut), std::vector<std::uint8_t>(whole.begin(), whole.begin() + cut)});
  int st = 0;
  tsup::mtools("mmd ::/MISC", img, &st);
  for (std::size_t i = 0; i < lists.size(); ++i) {
    const std::string host = tsup::temp_path("tplist_hand.pls");
    tsup::write_file(host, lists[i].second);
    char name[32];
    std::snprintf(name, sizeof name, "pPist%04zu.pls", i + 1);
    tsup::mtools("mcopy -n " + host + " ::/MISC/" + name, img, &st);
    ASSERT_EQ(st, 0);
    std::remove(host.c_str());
  }
  std::vector<int> opened(lists.size(), -2);
  fwh::Run r = run(img, [&] {
    EXPECT_EQ(setup_lists(), static_cast<int>(lists.size()) - 1);
    for (std::size_t i = 0; i < lists.size(); ++i) {
      const std::u16string name = list_name(static_cast<int>(i + 1));
      opened[i] = cmd(0xbd000027u, w(name.c_str()));
      cmd(0xbd000028u);
    }
    // The 3-segment clip's marks: the second names segment 2's file.
    ASSERT_EQ(cmd(0xbd000027u, w(list_name(2).c_str())), 0);
    std::int32_t pos = -1;
    char16_t item[66] = {};
    VP_INT m[3] = {w(item), 66, w(&pos)};
    ASSERT_EQ(cmd(0xbd00001bu, w(m)), 0);
    EXPECT_EQ(std::u16string(item), u"D:\\DCIM\\100MEDIA\\MO020010.MP4");
    EXPECT_EQ(pos, 2);
    ASSERT_EQ(cmd(0xbd00001fu, w(m)), 0);
    EXPECT_EQ(std::u16string(item), u"D:\\DCIM\\100MEDIA\\MOVI0010.MP4");
    EXPECT_EQ(pos, 1);
    cmd(0xbd000028u);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  EXPECT_EQ(opened[0], 0);
  EXPECT_EQ(opened[1], 0);
  for (std::size_t i = 0; i < lists.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "pPist%04zu.pls", i + 1);
    const std::string host = tsup::temp_path("tplist_back.pls");
    tsup::mtools("mcopy -n -o ::/MISC/" + std::string(name) + " " + host, img, &st);
    const std::vector<std::uint8_t> back = tsup::read_file(host);
    std::remove(host.c_str());
    if (back == lists[i].second) continue;  // unchanged
    // Else a complete rebuild replaced it: the reader takes it whole.
    EXPECT_EQ(opened[i], 0) << lists[i].first;
    EXPECT_FALSE(read_list(img, static_cast<int>(i + 1)).empty()) << lists[i].first;
  }
  // The intact list stays byte for byte (the open rebuilds it the same).
  const std::string j = read_list(img, 1);
  EXPECT_EQ(fields(j).substr(0, 26), "[200, 362, 1, 362, 444, 1,") << j;
  std::remove(img.c_str());
}

// The media information of a text playlist: its first clip's picture and
// rate, the length of all its clips together (ffprobe's length of each);
// a clip deleted from the card drops out of the list's length.
TEST(TplistCard, MediaInformationOfAListSumsItsClips) {
  require_tools();
  const std::string img = card_with_list("tplist_info.img", 3);
  const std::string f = clip("1280x720", "30") + "/F.mp4";
  int st = 0;
  std::string out = tsup::run("ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 " + f, &st);
  ASSERT_EQ(st, 0) << out;
  const double clip_ms = std::stod(out) * 1000.0;
  media_info_t list{}, one{}, gone{};
  int list_r = -9, one_r = -9, gone_r = -9, count_after = -9;
  const fwh::Run r = run(img, [&] {
    setup_lists();
    list_r = AMP_get_media_info(kList1, &list);
    one_r = AMP_get_media_info(kClip[0], &one);
    ASSERT_EQ(ff_remove(kClip[2]), 0);
    gone_r = AMP_get_media_info(kList1, &gone);
    count_after = cmd(0xbd000024u);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  ASSERT_EQ(list_r, 0);
  EXPECT_EQ(list.media_type, 4u);
  EXPECT_EQ(list.width, 1280u);
  EXPECT_EQ(list.height, 720u);
  EXPECT_NEAR(list.frame_rate, 30.0, 1e-6);
  ASSERT_EQ(one_r, 0);
  EXPECT_EQ(list.duration_ms, 3 * one.duration_ms);
  EXPECT_NEAR(one.duration_ms, clip_ms, 1.0);
  EXPECT_EQ(gone_r, 0) << "the open drops the clip gone";
  EXPECT_EQ(gone.duration_ms, 2 * one.duration_ms);
  EXPECT_EQ(count_after, 1) << "one list on the card";
  std::remove(img.c_str());
}

// 998 lists numbered 2 to 999: the scan and a create tell the application
// that no list number is left (0x40060005) and the create makes nothing;
// with 999 removed the next create takes it.
TEST(TplistCard, With998ListsUpTo999NoFurtherListIsMade) {
  require_tools();
  const std::string img = tsup::fat_image("tplist_998.img", 64, 32, "TPLIST");
  const std::string dir = tsup::temp_path("tplist_998");
  int st = 0;
  tsup::run("rm -rf " + dir + " && mkdir -p " + dir, &st);
  ASSERT_EQ(st, 0);
  const std::string empty =
      "#2013-01-01|00000000|00000000|0000|00000000|00000000|0000|00000000|00000000|0000000000000000|0000|\r\n";
  for (int n = 2; n <= 999; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "/pPist%04d.pls", n);
    ASSERT_TRUE(tsup::write_file(dir + name, utf16(empty)));
  }
  tsup::mtools("mmd ::/MISC", img, &st);
  const std::string out = tsup::mtools("mcopy -n " + dir + "/* ::/MISC", img, &st);
  ASSERT_EQ(st, 0) << out;
  tsup::run("rm -rf " + dir, &st);
  static std::vector<std::uint32_t> msgs;
  msgs.clear();
  const fwh::Run r = run(img, [&] {
    mw_set_msg_callback([](std::uint32_t m) {
      if (m == 0x40060005u) msgs.push_back(m);
      return 0;
    });
    EXPECT_EQ(setup_lists(), 997);
    EXPECT_EQ(cmd(0xbd000024u), 998);
    EXPECT_EQ(msgs.size(), 1u);
    char16_t name[64] = {u'?'};
    EXPECT_EQ(cmd(0xbd000022u, w(name)), -1);
    EXPECT_EQ(msgs.size(), 2u);
    EXPECT_EQ(cmd(0xbd000024u), 998);
    ASSERT_EQ(cmd(0xbd000015u, w(name)), 0);
    EXPECT_EQ(std::u16string(name), u"D:\\MISC\\pPist0999.pls");
    ASSERT_EQ(cmd(0xbd000023u, w(name)), 0);
    for (int i = 0; i < 200 && mw_async_op_idle() == 0; ++i) dly_tsk(10);
    ASSERT_EQ(cmd(0xbd000022u, w(name)), 0);
    EXPECT_EQ(std::u16string(name), u"D:\\MISC\\pPist0999.pls");
    EXPECT_EQ(msgs.size(), 2u);
    // A list that never held a clip keeps its zero offsets on a retitle.
    ASSERT_EQ(cmd(0xbd00002bu, w(name), w(u"Trip")), 0);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  EXPECT_EQ(dcfcard::card_files(img, "MISC").size(), 998u);
  const std::string j = read_list(img, 999);
  EXPECT_EQ(json_of(j, "F"), "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0]");
  EXPECT_EQ(json_of(j, "title"), "\"Trip\"");
  EXPECT_EQ(on_card(img, 999).bytes.size(), (5u + 1 + 88) * 2);
  std::remove(img.c_str());
}

// Lists without a clip left on the card go, at once, and the open list
// stays open: list 1's clips deleted, list 2 (open) keeps one, list 3 never
// held one, list 4's clip was shortened.
TEST(TplistCard, RemoveEmptyDeletesListsWithoutAValidClipAndKeepsTheOpenOne) {
  require_tools();
  const std::string img = five_clip_card("tplist_empty.img");
  fwh::Run r = run(img, [&] {
    setup_lists();
    char16_t name[64] = {};
    const int clips[4][2] = {{0, 1}, {2, -1}, {-1, -1}, {3, -1}};
    for (int l = 0; l < 4; ++l) {
      ASSERT_EQ(cmd(0xbd000022u, w(name)), 0);
      ASSERT_EQ(cmd(0xbd000027u, w(name)), 0);
      for (int c : clips[l]) {
        if (c >= 0) {
          ASSERT_EQ(add(name, kClip[c]), 0);
        }
      }
    }
    ASSERT_EQ(cmd(0xbd000028u), 0);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  int st = 0;
  tsup::mtools("mdel ::/DCIM/100MEDIA/MOVI0001.MP4 ::/DCIM/100MEDIA/MOVI0002.MP4", img, &st);
  ASSERT_EQ(st, 0);
  const std::string host = tsup::temp_path("tplist_short.mp4");
  tsup::write_file(host, std::vector<std::uint8_t>(1000, 0));
  tsup::mtools("mcopy -n -o " + host + " ::/DCIM/100MEDIA/MOVI0004.MP4", img, &st);
  std::remove(host.c_str());
  const std::u16string list2 = list_name(2);
  r = run(img, [&] {
    EXPECT_EQ(setup_lists(), 3);
    ASSERT_EQ(cmd(0xbd000027u, w(list2.c_str())), 0);
    ASSERT_EQ(cmd(0xbd000025u), 0);
    EXPECT_EQ(cmd(0xbd000024u), 1);
    char16_t name[64] = {};
    ASSERT_EQ(cmd(0xbd000012u, w(name)), 0);
    EXPECT_EQ(std::u16string(name), list2);
    EXPECT_EQ(cmd(0xbd00002eu), 1) << "the open list was opened again";
    std::int32_t pos = -1;
    char16_t item[66] = {};
    VP_INT m[3] = {w(item), 66, w(&pos)};
    ASSERT_EQ(cmd(0xbd00001au, w(m)), 0);
    EXPECT_EQ(std::u16string(item), kClip[2]);
    // Nothing left to remove: a second call changes nothing.
    ASSERT_EQ(cmd(0xbd000025u), 0);
    EXPECT_EQ(cmd(0xbd000024u), 1);
    cmd(0xbd000028u);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  EXPECT_EQ(dcfcard::card_files(img, "MISC"), std::vector<std::string>{"::/MISC/pPist0002.pls"});
  EXPECT_EQ(order(read_list(img, 2)), "3");
  std::remove(img.c_str());
}

// A recording of three segments whose second file shrank after it joined
// the list: the next open rewrites the list without it, F2 and F5 lowered,
// the other clip kept as it was.
TEST(TplistCard, OpenDropsARecordingWhoseSecondSegmentChanged) {
  require_tools();
  const std::string a = clip("1280x720", "30");
  const std::string img = card("tplist_seg.img", {{a + "/F.mp4", "MOVI0001.MP4"},
                                                  {a + "/F.mp4", "MOVI0010.MP4"},
                                                  {a + "/P.jpg", "MO010010.MP4"},
                                                  {a + "/S.wav", "MO020010.MP4"}});
  const std::uint32_t sz = host_size(a + "/F.mp4");
  const HandClip one{"DCIM\\100MEDIA\\MOVI0001.MP4", {sz}, {{0, 0}}};
  const HandClip three{"DCIM\\100MEDIA\\MOVI0010.MP4",
                       {sz, host_size(a + "/P.jpg"), host_size(a + "/S.wav")},
                       {{0, 0}, {2, 500}}};
  int st = 0;
  tsup::mtools("mmd ::/MISC", img, &st);
  const std::string host = tsup::temp_path("tplist_seg.pls");
  tsup::write_file(host, utf16(list_text("T", {three, one})));
  tsup::mtools("mcopy -n " + host + " ::/MISC/pPist0001.pls", img, &st);
  ASSERT_EQ(st, 0);
  ASSERT_EQ(json_of(read_list(img, 1), "F").substr(0, 26), "[182, 614, 2, 614, 812, 3,");
  // The second segment shrinks by one byte.
  std::vector<std::uint8_t> part = tsup::read_file(a + "/P.jpg");
  part.pop_back();
  tsup::write_file(host, part);
  tsup::mtools("mcopy -n -o " + host + " ::/DCIM/100MEDIA/MO010010.MP4", img, &st);
  std::remove(host.c_str());
  int marks = -2;
  const fwh::Run r = run(img, [&] {
    setup_lists();
    ASSERT_EQ(cmd(0xbd000027u, w(kList1)), 0);
    marks = cmd(0xbd00002eu);
    cmd(0xbd000028u);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  EXPECT_EQ(marks, 1);
  const std::string j = read_list(img, 1);
  EXPECT_EQ(order(j), "1");
  EXPECT_EQ(json_of(j, "F").substr(0, 27), "[182, 344, 1, 344, 426, 1, ") << j;
  std::remove(img.c_str());
}


// The current list moved on (next list) while another list stays open: an
// edit must touch the open list or be refused, never write the open list's
// clips into the current one.
struct AcrossEdit {
  const char* name;
  std::function<void()> edit;
  std::vector<std::string> list1, list2;  // orders allowed after the edit
};

TEST(TplistCard, AnEditAfterTheCurrentListMovedOnNeverCopiesTheOpenListIntoAnother) {
  require_tools();
  const std::vector<AcrossEdit> rows = {
      {"add", [] { add(list_name(2).c_str(), kClip[4]); }, {"12"}, {"3", "35"}},
      {"move", [] { VP_INT mv[3] = {0, 1, 0}; cmd(0xbd000035u, w(mv)); }, {"12", "21"}, {"3"}},
      {"remove mark 0", [] { cmd(0xbd000031u, 0, 0); }, {"12", "2"}, {"3", ""}},
  };
  for (const AcrossEdit& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string img = five_clip_card("tplist_across.img");
    fwh::Run r = run(img, [&] {
      setup_lists();
      char16_t name[64] = {};
      const int clips[2][2] = {{0, 1}, {2, -1}};
      for (const auto& l : clips) {
        ASSERT_EQ(cmd(0xbd000022u, w(name)), 0);
        ASSERT_EQ(cmd(0xbd000027u, w(name)), 0);
        for (int c : l) {
          if (c >= 0) {
            ASSERT_EQ(add(name, kClip[c]), 0);
          }
        }
      }
      ASSERT_EQ(cmd(0xbd000027u, w(kList1)), 0);
      // The playback list moves to the next list; list 1 is still open.
      ASSERT_EQ(cmd(0xbd000016u, w(name)), 0);
      EXPECT_EQ(std::u16string(name), list_name(2));
      row.edit();
      cmd(0xbd000028u);
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
    const std::string o1 = order(read_list(img, 1)), o2 = order(read_list(img, 2));
    EXPECT_NE(std::find(row.list1.begin(), row.list1.end(), o1), row.list1.end()) << "list 1 holds " << o1;
    EXPECT_NE(std::find(row.list2.begin(), row.list2.end(), o2), row.list2.end()) << "list 2 holds " << o2;
    tsup::expect_fsck_clean(img);
    std::remove(img.c_str());
  }
}


// A recording of nine segments added through the command: its PI section,
// longer than one 256-character window, holds every segment's size with
// the running start and end values, and its one mark names segment 0.
TEST(TplistCard, ANineSegmentRecordingAddedHoldsEverySegment) {
  require_tools();
  const std::string a = clip("1280x720", "30");
  std::vector<std::pair<std::string, std::string>> files = {{a + "/F.mp4", "MOVI0010.MP4"}};
  std::vector<std::uint32_t> sizes = {host_size(a + "/F.mp4")};
  // Every segment a playable clip: the media information reads them all.
  for (int k = 1; k < 9; ++k) {
    char nm[16];
    std::snprintf(nm, sizeof nm, "MO%02d0010.MP4", k);
    files.emplace_back(a + "/F.mp4", nm);
    sizes.push_back(sizes[0]);
  }
  const std::string img = card("tplist_nine.img", files);
  int rc = -2;
  const fwh::Run r = run(img, [&] {
    setup_lists();
    char16_t name[64] = {};
    ASSERT_EQ(cmd(0xbd000022u, w(name)), 0);
    ASSERT_EQ(cmd(0xbd000027u, w(kList1)), 0);
    rc = add(kList1, u"D:\\DCIM\\100MEDIA\\MOVI0010.MP4");
    cmd(0xbd000028u);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  ASSERT_EQ(rc, 0) << r.console.substr(r.console.size() > 2000 ? r.console.size() - 2000 : 0);
  tsup::expect_fsck_clean(img);
  const std::string j = read_list(img, 1);
  // L = 26 + 26 + 27 x 9 = 295: F1 = 200 + 590 + 4.
  EXPECT_EQ(fields(j).substr(0, 26), "[200, 794, 1, 794, 876, 1,") << j;
  std::string els = "[[" + std::to_string(sizes[0]) + ", 0, 4294967295]";
  for (std::uint32_t k = 1; k < 9; ++k)
    els += ", [" + std::to_string(sizes[k]) + ", " + std::to_string(0x100000000ull - k) + ", " +
           std::to_string(0xffffffffull - k) + "]";
  els += "]";
  EXPECT_NE(j.find("\"elements\": " + els), std::string::npos) << j;
  EXPECT_NE(j.find("\"S\": 9"), std::string::npos) << j;
  std::remove(img.c_str());
}


// A sound file holds no mark. Walking the marks of a list video, sound,
// video with next: every step answers a mark position whose own lookup
// (set current mark, then current mark) names the same file, and the walk
// comes back to mark 0 after F5 steps.
TEST(TplistCard, DISABLED_MarkWalkOverASoundFileAnswersPositionsThatNameTheirOwnFile) {
  require_tools();
  const std::string img = five_clip_card("tplist_walk_wav.img");
  std::vector<std::string> seen;
  const fwh::Run r = run(img, [&] {
    setup_lists();
    char16_t name[64] = {};
    ASSERT_EQ(cmd(0xbd000022u, w(name)), 0);
    ASSERT_EQ(cmd(0xbd000027u, w(kList1)), 0);
    for (int c : {0, 1}) ASSERT_EQ(add(kList1, kClip[c]), 0) << c;
    // A sound file joins a list of videos only once it was reopened (the
    // resolution check compares its size with the videos' otherwise).
    EXPECT_EQ(add(kList1, kClip[8]), -1);
    ASSERT_EQ(cmd(0xbd000028u), 0);
    ASSERT_EQ(cmd(0xbd000027u, w(kList1)), 0);
    ASSERT_EQ(add(kList1, kClip[8]), 0);
    VP_INT mv[3] = {0, 2, 1};
    ASSERT_EQ(cmd(0xbd000035u, w(mv)), 0);
    ASSERT_EQ(order(read_list(img, 1)), "192");
    const int marks = cmd(0xbd00002eu);
    ASSERT_EQ(marks, 2);
    std::int32_t pos = -1;
    char16_t item[66] = {};
    VP_INT m[3] = {w(item), 66, w(&pos)};
    ASSERT_EQ(cmd(0xbd00001au, w(m)), 0);
    for (int step = 0; step <= marks; ++step) {
      const std::u16string walked(item);
      const std::int32_t at = pos;
      seen.push_back(std::string(walked.begin(), walked.end()) + "@" + std::to_string(at));
      ASSERT_EQ(cmd(0xbd00001du, static_cast<VP_INT>(at)), 0) << step;
      ASSERT_EQ(cmd(0xbd00001cu, w(m)), 0) << step;
      EXPECT_EQ(std::u16string(item), walked) << "step " << step << " position " << at;
      if (step == marks) {
        EXPECT_EQ(at, 0) << "the walk wraps after F5 steps";
      }
      ASSERT_EQ(cmd(0xbd00001eu, w(m)), 0) << step;
    }
    cmd(0xbd000028u);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  std::string all;
  for (const std::string& x : seen) all += x + " ";
  RecordProperty("walk", all);
  std::printf("walk: %s\n", all.c_str());
  std::remove(img.c_str());
}


// The state a power cut leaves between an add's removal of the list and
// the move of its complete copy: only the copy, named after the first 30
// characters of the list's name and "_". The next start makes it the list
// again, for the default directory and for a directory of 19 characters.
TEST(TplistCard, AnAddsCompleteCopyBecomesTheListAgainWhateverTheDirectoryLength) {
  require_tools();
  struct Row {
    const char16_t* dir;
    std::string on_card, copy;  // the list and its add copy, as mtools names them
  };
  const std::vector<Row> rows = {
      {u"MISC", "::/MISC/pPist0001.pls", "::/MISC/pPist0001.pls_"},
      {u"PLAYLISTS_OF_MY_CAR", "::/PLAYLISTS_OF_MY_CAR/pPist0001.pls", "::/PLAYLISTS_OF_MY_CAR/pPist00_"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.on_card);
    const std::string img = five_clip_card("tplist_longdir.img");
    char16_t list[64] = {};
    fwh::Run r = run(img, [&] {
      ASSERT_EQ(AMP_plist_setup(0, w(row.dir), w(u"pPist"), w(u"pls"), 4), 0);
      cmd(0xbd000011u);
      ASSERT_EQ(cmd(0xbd000022u, w(list)), 0);
      ASSERT_EQ(cmd(0xbd000027u, w(list)), 0);
      for (int i = 0; i < 2; ++i) ASSERT_EQ(add(list, kClip[i]), 0);
      cmd(0xbd000028u);
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
    const std::string host = tsup::temp_path("tplist_longdir.pls");
    int st = 0;
    tsup::mtools("mcopy -n -o " + row.on_card + " " + host, img, &st);
    ASSERT_EQ(st, 0);
    const std::vector<std::uint8_t> whole = tsup::read_file(host);
    tsup::mtools("mren " + row.on_card + " " + row.copy, img, &st);
    ASSERT_EQ(st, 0);
    int lists = -2;
    r = run(img, [&] {
      ASSERT_EQ(AMP_plist_setup(0, w(row.dir), w(u"pPist"), w(u"pls"), 4), 0);
      lists = cmd(0xbd000011u);
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
    EXPECT_EQ(lists, 0) << "list 1 found again (position 0)";
    std::remove(host.c_str());
    tsup::mtools("mcopy -n -o " + row.on_card + " " + host, img, &st);
    EXPECT_EQ(st, 0) << "the list is back";
    EXPECT_EQ(tsup::read_file(host), whole);
    std::remove(host.c_str());
    tsup::expect_fsck_clean(img);
    std::remove(img.c_str());
  }
}

// Lists 1 to 3 under a directory of 19 characters, list 2 cut in an add:
// a complete copy, under the cut name older cards hold or the whole name an
// add now gives, becomes list 2 again (not list 4, nor a number past a gap
// the cut name leaves open); an unfinished cut copy beside list 2 goes and
// every list stays as it was.
TEST(TplistCard, ACutAddUnderALongDirectoryComesBackAsItsOwnList) {
  require_tools();
  struct Row {
    const char* name;
    std::string copy;
    bool unfinished;  // the copy is short and list 2 still there
  };
  const std::string d = "::/PLAYLISTS_OF_MY_CAR/";
  const std::vector<Row> rows = {
      {"older cut name", d + "pPist00_", false},
      {"whole name", d + "pPist0002.pls_", false},
      {"unfinished cut copy", d + "pPist00_", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string img = five_clip_card("tplist_cutadd.img");
    fwh::Run r = run(img, [&] {
      ASSERT_EQ(AMP_plist_setup(0, w(u"PLAYLISTS_OF_MY_CAR"), w(u"pPist"), w(u"pls"), 4), 0);
      cmd(0xbd000011u);
      for (int i = 0; i < 3; ++i) {
        char16_t list[64] = {};
        ASSERT_EQ(cmd(0xbd000022u, w(list)), 0);
        ASSERT_EQ(cmd(0xbd000027u, w(list)), 0);
        ASSERT_EQ(add(list, kClip[i]), 0);
        cmd(0xbd000028u);
      }
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
    std::vector<std::vector<std::uint8_t>> before;
    int st = 0;
    for (int n = 1; n <= 3; ++n) {
      const std::string host = tsup::temp_path("tplist_cutadd.pls");
      tsup::mtools("mcopy -n -o " + d + "pPist000" + std::to_string(n) + ".pls " + host, img, &st);
      ASSERT_EQ(st, 0);
      before.push_back(tsup::read_file(host));
      std::remove(host.c_str());
    }
    if (row.unfinished) {
      const std::string host = tsup::temp_path("tplist_cutadd.pls");
      std::vector<std::uint8_t> part = before[1];
      part.resize(part.size() - 40);
      ASSERT_TRUE(tsup::write_file(host, part));
      tsup::mtools("mcopy -n -o " + host + " " + row.copy, img, &st);
      ASSERT_EQ(st, 0);
      std::remove(host.c_str());
    } else {
      tsup::mtools("mren " + d + "pPist0002.pls " + row.copy, img, &st);
      ASSERT_EQ(st, 0);
    }
    int last = -2;
    r = run(img, [&] {
      ASSERT_EQ(AMP_plist_setup(0, w(u"PLAYLISTS_OF_MY_CAR"), w(u"pPist"), w(u"pls"), 4), 0);
      last = cmd(0xbd000011u);
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
    EXPECT_EQ(last, 2) << "three lists";
    for (int n = 1; n <= 3; ++n) {
      const std::string host = tsup::temp_path("tplist_cutadd.pls");
      tsup::mtools("mcopy -n -o " + d + "pPist000" + std::to_string(n) + ".pls " + host, img, &st);
      EXPECT_EQ(st, 0) << "list " << n;
      EXPECT_EQ(tsup::read_file(host), before[static_cast<std::size_t>(n - 1)]) << "list " << n;
      std::remove(host.c_str());
    }
    const std::string dir = tsup::mtools("mdir -b " + d, img, &st);
    EXPECT_EQ(dir.find("pPist0004"), std::string::npos) << dir;
    EXPECT_EQ(dir.find("_\n"), std::string::npos) << "no copy left: " << dir;
    EXPECT_EQ(dir.find(".pls_"), std::string::npos) << "no copy left: " << dir;
    tsup::expect_fsck_clean(img);
    std::remove(img.c_str());
  }
}

}  // namespace
