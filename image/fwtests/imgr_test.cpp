// The sensor image manager on the booted firmware: its tasks, the video
// source selection, the command dispatcher's posting map as the task
// receives it, and the dispatcher's in-place answers.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "fw_harness.h"
#include "image/img_aaa.h"
#include "image/imgr.h"
#include "image/sensor.h"
#include "mw/impl_tables.h"
#include "mw/pending.h"
#include "mw/registry.h"
#include "soc/soc.h"
#include "sys/task_name.h"

namespace {

// What the task received: code, the two words, and each block's bytes.
struct Seen {
  UW code;
  VP_INT w1, w2;
  std::vector<UB> b1, b2;
};
std::vector<Seen> g_seen;
// Sizes of the blocks the spy copies, by the word that carries them.
std::size_t g_n1 = 0, g_n2 = 0;
// While set, the spy holds the task (its blocks stay taken).
ID g_hold = 0;
// While set, the only code the spy records: the system's start posts
// messages of its own (a digital-zoom stop), whose words are no blocks of
// the test's.
UW g_want = 0;

void spy(UW code, VP_INT w1, VP_INT w2) {
  if (g_want != 0 && code != g_want) return;
  Seen s{code, w1, w2, {}, {}};
  if (g_n1 != 0) s.b1.assign(reinterpret_cast<const UB*>(w1), reinterpret_cast<const UB*>(w1) + g_n1);
  if (g_n2 != 0) s.b2.assign(reinterpret_cast<const UB*>(w2), reinterpret_cast<const UB*>(w2) + g_n2);
  g_seen.push_back(std::move(s));
  if (g_hold != 0) {
    FLGPTN p = 0;
    wai_flg(g_hold, 1, TWF_ORW, &p);
  }
}

ID task_named(const char* name) {
  for (ID id = 1; id <= 96; ++id)
    if (std::string(task_get_name(id)) == name) return id;
  return 0;
}

SIZE pool_free() {
  T_RMPL r{};
  ref_mpl(imgr_ids.pool, &r);
  return r.fmplsz;
}

VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }

TEST(ImageManager, StartCreatesItsTasksAndSourceOneStartsTheSensor) {
  std::string console;
  fwh::Run r = fwh::boot([&] {
    ASSERT_EQ(mw_registry.simgmgr, &VLTA_SENSOR_IMG);
    EXPECT_GT(imgr_ids.queue, 0);
    EXPECT_GT(imgr_ids.pool, 0);
    struct Task {
      const char* name;
      PRI pri;
    };
    for (Task t : {Task{"Image Manager", 32}, Task{"Digital Zoom", 13}}) {
      ID id = task_named(t.name);
      ASSERT_NE(id, 0) << t.name;
      T_RTSK st{};
      ref_tsk(id, &st);
      EXPECT_EQ(st.tskpri, t.pri) << t.name;
    }
    EXPECT_EQ(task_named("Image Stabilizer"), 0);

    soc::Soc& chip = fwh::board().soc();
    chip.idc().sensor().clear_log();
    ASSERT_EQ(mw_simgmgr_cmd(0xb6000849u, 1, 0), 0);
    EXPECT_EQ(img_get_cur_mode(), 1);
    // 50 start-up writes and the 39 rows of column 1.
    EXPECT_EQ(chip.idc().sensor().writes().size(), 89u);
    EXPECT_EQ(chip.vin().peek(0x28), 9u);
    EXPECT_TRUE(chip.idc().sensor().streaming());
    img_vig_window_t rec{};
    std::memset(&rec, 0xee, sizeof rec);
    ASSERT_EQ(mw_simgmgr_cmd(0xb6000812u, w(&rec), 0), 0);
    EXPECT_EQ(rec.rate_code, 0u);
    EXPECT_EQ(rec.shape_code, 2u);
    EXPECT_EQ(rec.cfg1, 27u);
    EXPECT_EQ(rec.cfg6, 1u);
    EXPECT_EQ(rec.window_width, 1920u);
    EXPECT_EQ(rec.window_height, 1080u);
    EXPECT_EQ(rec.still_rate_code, 30u);
    EXPECT_EQ(rec.tail, 9u);
    EXPECT_EQ(rec.keep[0], 0xeeu);  // left as the caller had it
    EXPECT_EQ(rec.interface_kind, 0u);
    EXPECT_EQ(rec.pipeline_mode, 1u);
    // Source 3 runs the 720p60 mode.
    ASSERT_EQ(mw_simgmgr_cmd(0xb6000849u, 3, 0), 0);
    ASSERT_EQ(mw_simgmgr_cmd(0xb6000812u, w(&rec), 0), 0);
    EXPECT_EQ(rec.rate_code, 1u);
    EXPECT_EQ(rec.window_width, 1280u);
    EXPECT_EQ(rec.window_height, 720u);
    EXPECT_EQ(rec.pipeline_mode, 3u);
    // Source 7 has no sensor mode: refused after its message, mode kept.
    EXPECT_EQ(mw_simgmgr_cmd(0xb6000849u, 7, 0), -1);
    EXPECT_EQ(img_get_cur_mode(), 3);
    fwh::drain_log();
    console = fwh::console();
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  for (const char* line : {"vlta_img_select_video_source +++ > start", "vlta_img_select_video_source +++ > sensor_init 1",
                           "[OV2710]:Sensor Driver Version #2710", "vlta_img_select_video_source +++ > 4",
                           "vlta_img_select_video_source +++ > byebye", "select video source error"})
    EXPECT_NE(console.find(line), std::string::npos) << line;
}

// How a word of a posted message is formed: a value of p1 or p2 cut to a
// width, or a block of N bytes copied from the record at p1 or p2.
enum Form { kNone, kByte1, kU16, kS16, kWord1, kByte2, kU16_2, kBlock1, kBlock2, kLowBytes };
struct PostRow {
  UW cmd;
  UW code;
  Form f1;
  std::size_t n1;
  Form f2;
  std::size_t n2;
};

// The posting map: command, message code, and the forms of w1 and w2.
const PostRow kPostMap[] = {
    {0xb6000810, 3, kByte1, 0, kNone, 0},     {0xb6000824, 4, kBlock1, 8, kNone, 0},
    {0xb6000825, 5, kByte1, 0, kBlock2, 9},   {0xb6000829, 6, kByte1, 0, kBlock2, 24},
    {0xb600082a, 7, kByte1, 0, kNone, 0},     {0xb600082b, 9, kByte1, 0, kBlock2, 18},
    {0xb600082c, 10, kByte1, 0, kBlock2, 1540}, {0xb600082d, 11, kByte1, 0, kBlock2, 24},
    {0xb600082e, 12, kBlock1, 8, kNone, 0},   {0xb600082f, 13, kS16, 0, kNone, 0},
    {0xb6000830, 14, kU16, 0, kNone, 0},      {0xb6000831, 15, kU16, 0, kNone, 0},
    {0xb6000832, 16, kS16, 0, kNone, 0},      {0xb6000833, 17, kByte1, 0, kNone, 0},
    {0xb6000834, 19, kBlock1, 11, kNone, 0},  {0xb6000835, 20, kBlock1, 10, kNone, 0},
    {0xb6000836, 21, kU16, 0, kNone, 0},      {0xb6000837, 22, kByte1, 0, kNone, 0},
    {0xb6000838, 23, kByte1, 0, kNone, 0},    {0xb6000839, 70, kLowBytes, 2, kNone, 0},
    {0xb600083a, 71, kBlock1, 9, kNone, 0},   {0xb600083b, 18, kBlock1, 20, kNone, 0},
    {0xb6000847, 76, kBlock1, 6, kNone, 0},   {0xb600084a, 86, kBlock1, 24, kBlock2, 17},
    {0xb6000850, 24, kByte1, 0, kU16_2, 0},   {0xb6000852, 25, kByte1, 0, kNone, 0},
    {0xb6000855, 26, kLowBytes, 1, kNone, 0}, {0xb6000857, 27, kBlock1, 8, kNone, 0},
    {0xb6000858, 31, kBlock1, 24, kNone, 0},  {0xb600085a, 50, kByte1, 0, kBlock2, 14},
    {0xb600085d, 66, kU16, 0, kNone, 0},      {0xb600085f, 52, kU16, 0, kNone, 0},
    {0xb6000861, 36, kS16, 0, kNone, 0},      {0xb6000863, 30, kBlock1, 1120, kNone, 0},
    {0xb6000864, 38, kByte1, 0, kNone, 0},    {0xb6000866, 39, kByte1, 0, kBlock2, 6},
    {0xb600086b, 40, kWord1, 0, kNone, 0},    {0xb600086d, 37, kBlock1, 772, kNone, 0},
    {0xb6000871, 28, kByte1, 0, kBlock2, 20}, {0xb6000872, 34, kBlock1, 210, kNone, 0},
    {0xb6000879, 42, kBlock1, 14, kNone, 0},  {0xb600087b, 29, kByte1, 0, kBlock2, 20},
    {0xb600087c, 43, kBlock1, 98, kNone, 0},  {0xb6000883, 72, kBlock1, 80, kNone, 0},
    {0xb6000891, 45, kNone, 0, kNone, 0},     {0xb6000893, 51, kWord1, 0, kNone, 0},
    {0xb6000896, 46, kBlock1, 8, kNone, 0},   {0xb6000897, 47, kNone, 0, kNone, 0},
    {0xb6000898, 77, kByte1, 0, kNone, 0},    {0xb600089d, 48, kBlock1, 8, kNone, 0},
    {0xb600089e, 49, kNone, 0, kNone, 0},     {0xb60008a0, 78, kByte1, 0, kNone, 0},
    {0xb60008a1, 53, kByte1, 0, kNone, 0},    {0xb60008a4, 64, kNone, 0, kNone, 0},
    {0xb60008aa, 85, kWord1, 0, kNone, 0},    {0xb60008b0, 67, kByte1, 0, kByte2, 0},
    {0xb60008b1, 74, kNone, 0, kNone, 0},     {0xb60008b2, 75, kNone, 0, kNone, 0},
    {0xb60008c6, 89, kBlock1, 764, kNone, 0}, {0xb60008c7, 90, kBlock1, 764, kBlock2, 764},
};

VP_INT expected_value(Form f, VP_INT p1, VP_INT p2) {
  switch (f) {
    case kByte1: return static_cast<UB>(p1);
    case kU16: return static_cast<UH>(p1);
    case kS16: return static_cast<H>(p1);
    case kWord1: return p1;
    case kByte2: return static_cast<UB>(p2);
    case kU16_2: return static_cast<UH>(p2);
    default: return 0;
  }
}
bool is_block(Form f) { return f == kBlock1 || f == kBlock2 || f == kLowBytes; }

TEST(ImageManager, PostingMapCodesWordsBlocksAndFrees) {
  fwh::Run r = fwh::boot([] {
    imgr_set_spy(spy);
    const SIZE free0 = pool_free();
    // Records whose bytes differ from each other; value words with the sign
    // bit of a byte and of a 16-bit value set above their width.
    std::array<UB, 1540> rec1{}, rec2{};
    for (std::size_t i = 0; i < rec1.size(); ++i) {
      rec1[i] = static_cast<UB>(i * 7 + 1);
      rec2[i] = static_cast<UB>(i * 13 + 5);
    }
    for (const PostRow& row : kPostMap) {
      VP_INT p1 = is_block(row.f1) && row.f1 != kLowBytes ? w(rec1.data()) : static_cast<VP_INT>(0x1234f9c1);
      VP_INT p2 = row.f2 == kBlock2 ? w(rec2.data()) : static_cast<VP_INT>(0x5678a3e4);
      if (row.f1 == kBlock2) p2 = w(rec2.data());
      g_seen.clear();
      g_want = row.code;
      g_n1 = is_block(row.f1) ? row.n1 : 0;
      g_n2 = is_block(row.f2) ? row.n2 : 0;
      ASSERT_EQ(mw_simgmgr_cmd(row.cmd, p1, p2), 0) << std::hex << row.cmd;
      dly_tsk(1);
      ASSERT_EQ(g_seen.size(), 1u) << std::hex << row.cmd;
      const Seen& s = g_seen[0];
      EXPECT_EQ(s.code, row.code) << std::hex << row.cmd;
      if (row.f1 == kBlock1) {
        EXPECT_EQ(s.b1, std::vector<UB>(rec1.begin(), rec1.begin() + static_cast<long>(row.n1))) << std::hex << row.cmd;
      } else if (row.f1 == kLowBytes) {
        std::vector<UB> want = {0xc1, 0xf9};
        want.resize(row.n1);
        EXPECT_EQ(std::vector<UB>(s.b1.begin(), s.b1.begin() + static_cast<long>(row.n1)), want) << std::hex << row.cmd;
      } else {
        EXPECT_EQ(s.w1, expected_value(row.f1, p1, p2)) << std::hex << row.cmd;
      }
      if (row.f2 == kBlock2) {
        EXPECT_EQ(s.b2, std::vector<UB>(rec2.begin(), rec2.begin() + static_cast<long>(row.n2))) << std::hex << row.cmd;
        EXPECT_NE(s.w2, p2) << std::hex << row.cmd;  // a copy, not the caller's record
      } else {
        EXPECT_EQ(s.w2, expected_value(row.f2, p1, p2)) << std::hex << row.cmd;
      }
      // Every block is back in the pool after the handler.
      EXPECT_EQ(pool_free(), free0) << std::hex << row.cmd;
    }
    g_n1 = g_n2 = 0;
    // The digital-zoom step: -4..4 travel as 0..8, others are refused.
    struct Step {
      W p1;
      int result;
      VP_INT word;
    };
    g_want = 57;
    for (Step st : {Step{-4, 0, 0}, Step{4, 0, 8}, Step{0, 0, 4}, Step{5, -1, 0}, Step{-5, -1, 0}}) {
      g_seen.clear();
      EXPECT_EQ(mw_simgmgr_cmd(0xb600085cu, static_cast<VP_INT>(st.p1), 0), st.result) << st.p1;
      dly_tsk(1);
      ASSERT_EQ(g_seen.size(), st.result == 0 ? 1u : 0u) << st.p1;
      if (st.result == 0) {
        EXPECT_EQ(g_seen[0].code, 57u);
        EXPECT_EQ(g_seen[0].w1, st.word);
      }
    }
    // Any code with its word through 0xb60008e0, but none whose message
    // carries a block; unknown codes reach no handler.
    struct Raw {
      VP_INT code;
      int result;
      std::size_t seen;
    };
    for (Raw raw : {Raw{55, 0, 1}, Raw{7, 0, 1}, Raw{31, -1, 0}, Raw{90, -1, 0}, Raw{50, -1, 0}, Raw{32, 0, 0},
                    Raw{92, 0, 0}}) {
      g_seen.clear();
      g_want = static_cast<UW>(raw.code);
      EXPECT_EQ(mw_simgmgr_cmd(0xb60008e0u, raw.code, 9), raw.result) << raw.code;
      dly_tsk(1);
      EXPECT_EQ(g_seen.size(), raw.seen) << raw.code;
      EXPECT_EQ(pool_free(), free0) << raw.code;
    }
    g_want = 0;
    imgr_set_spy(nullptr);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(ImageManager, PoolHoldsTwoAaaRecordsNeverTwoGammaTablesAndFailedPostsGiveBlocksBack) {
  std::string console;
  fwh::Run r = fwh::boot([&] {
    std::array<UB, 1540> rec{};
    const SIZE free0 = pool_free();
    T_CFLG f{TA_WMUL | TA_CLR, 0};
    g_hold = acre_flg(&f);
    ASSERT_GT(g_hold, 0);
    imgr_set_spy(spy);
    // A gamma table held by the task: a second one does not fit, and the
    // refused command prints nothing.
    ASSERT_EQ(mw_simgmgr_cmd(0xb600082cu, 1, w(rec.data())), 0);
    dly_tsk(1);
    EXPECT_EQ(mw_simgmgr_cmd(0xb600082cu, 1, w(rec.data())), -1);
    set_flg(g_hold, 1);
    dly_tsk(1);
    EXPECT_EQ(pool_free(), free0);
    // One AAA record held: a pair fits no more, and the first block of the
    // refused pair comes back.
    ASSERT_EQ(mw_simgmgr_cmd(0xb60008c6u, w(rec.data()), 0), 0);
    dly_tsk(1);
    const SIZE held = pool_free();
    EXPECT_EQ(mw_simgmgr_cmd(0xb60008c7u, w(rec.data()), w(rec.data())), -1);
    EXPECT_EQ(pool_free(), held);
    // A second single record does fit beside it.
    ASSERT_EQ(mw_simgmgr_cmd(0xb60008c6u, w(rec.data()), 0), 0);
    set_flg(g_hold, 1);
    dly_tsk(1);
    set_flg(g_hold, 1);
    dly_tsk(1);
    EXPECT_EQ(pool_free(), free0);
    // A null record is refused with nothing taken or posted.
    g_seen.clear();
    EXPECT_EQ(mw_simgmgr_cmd(0xb6000824u, 0, 0), -1);
    EXPECT_EQ(mw_simgmgr_cmd(0xb6000825u, 1, 0), -1);
    dly_tsk(1);
    EXPECT_TRUE(g_seen.empty());
    EXPECT_EQ(pool_free(), free0);
    imgr_set_spy(nullptr);
    g_hold = 0;
    fwh::drain_log();
    console = fwh::console();
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  // One print for the one gamma table that was posted.
  std::size_t at = console.find("snd_mqueue IMGR_IMG_GAMMA");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(console.find("snd_mqueue IMGR_IMG_GAMMA", at + 1), std::string::npos);
}

TEST(ImageManager, InPlaceCommands) {
  std::string console;
  fwh::Run r = fwh::boot([&] {
    struct MinCase {
      VP_INT p1;
      UW stored;
    };
    for (MinCase c : {MinCase{0, 4}, MinCase{3, 4}, MinCase{4, 4}, MinCase{5, 5},
                      MinCase{static_cast<VP_INT>(0xffffffffu), 0xffffffffu}}) {
      EXPECT_EQ(mw_simgmgr_cmd(0xb600084du, c.p1, 0), 0);
      UW got = 0;
      EXPECT_EQ(mw_simgmgr_cmd(0xb600084eu, w(&got), 0), 0);
      EXPECT_EQ(got, c.stored) << c.p1;
    }
    EXPECT_EQ(mw_simgmgr_cmd(0xb6000811u, 0, 0), -1);
    EXPECT_EQ(mw_simgmgr_cmd(0xb600089fu, 0, 0), -1);
    // White-balance calibration record in and out.
    std::array<UB, 24> wb{}, back{};
    for (std::size_t i = 0; i < wb.size(); ++i) wb[i] = static_cast<UB>(0xa0 + i);
    EXPECT_EQ(mw_simgmgr_cmd(0xb6000869u, w(wb.data()), 0), 0);
    EXPECT_EQ(mw_simgmgr_cmd(0xb600086au, w(back.data()), 0), 0);
    EXPECT_EQ(back, wb);
    // The hooks are replaced once; the AAA enables need function ids first.
    VP_INT hooks[5] = {};
    EXPECT_EQ(mw_simgmgr_cmd(0xb6000856u, w(hooks), 0), 0);
    EXPECT_EQ(mw_simgmgr_cmd(0xb6000856u, w(hooks), 0), -1);
    img_aaa_param[0][0] = 1;
    EXPECT_EQ(mw_simgmgr_cmd(0xb60008c1u, 1, 0), 0);
    EXPECT_EQ(img_aaa_param[0][0], 0u);
    VP_INT ids[4] = {11, 12, 0, 0};
    EXPECT_EQ(mw_simgmgr_cmd(0xb60008c8u, w(ids), 0), 0);
    EXPECT_EQ(mw_simgmgr_cmd(0xb60008c2u, 1, 0), 0);
    EXPECT_EQ(img_aaa_param[0][0], 1u);
    EXPECT_EQ(img_aaa_param[1][0], 1u);
    // Slots of the table.
    EXPECT_EQ(mw_simgmgr_cmd(0xb6000804u, 0x11, 0), -1);
    EXPECT_EQ(mw_simgmgr_cmd(0xb6000806u, 0, 0), -1);
    fwh::drain_log();
    console = fwh::console();
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  for (const char* line : {"VLTA_SENSOR_IMG: unknown command B6000811", "\tno function id.\n",
                           "VLTA_SENSOR_IMG didn't have parameter 17", "VLTA_SENSOR_IMG didn't implement status()"})
    EXPECT_NE(console.find(line), std::string::npos) << line;
}

// The source selection waits a bounded time for the task to switch the
// pipeline mode: with the task held, it answers -1 with its message.
TEST(ImageManager, ASourceSelectionTheTaskNeverServesEndsWithItsMessage) {
  fwh::Run r = fwh::boot([&] {
    T_CFLG f{TA_WMUL | TA_CLR, 0};
    g_hold = acre_flg(&f);
    ASSERT_GT(g_hold, 0);
    g_want = 45;
    imgr_set_spy(spy);
    ASSERT_EQ(mw_simgmgr_cmd(0xb6000891u, 0, 0), 0);
    dly_tsk(1);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(mw_simgmgr_cmd(0xb6000849u, 1, 0), -1);
    EXPECT_NE(img_get_cur_mode(), 1);
    imgr_set_spy(nullptr);
    g_want = 0;
    set_flg(g_hold, 1);
    g_hold = 0;
    g_seen.clear();
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("vlta_img_select_video_source: pipeline mode 1 not reached"), std::string::npos);
  EXPECT_EQ(r.console.find("vlta_img_select_video_source +++ > 4"), std::string::npos);
}

// A source selection that gave up (-1) leaves its mode switch queued; the
// task drops it when it gets there, so the refused mode never takes effect.
TEST(ImageManager, ATimedOutSourceSelectionDoesNotSwitchLater) {
  fwh::Run r = fwh::boot([&] {
    T_CFLG f{TA_WMUL | TA_CLR, 0};
    g_hold = acre_flg(&f);
    ASSERT_GT(g_hold, 0);
    g_want = 45;
    imgr_set_spy(spy);
    ASSERT_EQ(mw_simgmgr_cmd(0xb6000891u, 0, 0), 0);
    dly_tsk(1);
    const int before = img_get_cur_mode();
    EXPECT_EQ(mw_simgmgr_cmd(0xb6000849u, 1, 0), -1);
    imgr_set_spy(nullptr);
    g_want = 0;
    set_flg(g_hold, 1);
    dly_tsk(100);
    EXPECT_EQ(img_get_cur_mode(), before);
    g_hold = 0;
    g_seen.clear();
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

}  // namespace

namespace {

// The stabilisation switch asks the recorder first: an idle recorder (state
// 0, as at boot) refuses it and nothing is switched; on this board's
// absent stabiliser the status is never busy, so an accepted switch never
// waits.
TEST(ImageManager, TheStabilisationSwitchAsksTheRecorderFirst) {
  fwh::Run r = fwh::boot([&] {
    mw_pending_reset();
    const int st = mw_recorder_cmd(0xba002003u, static_cast<VP_INT>(amp_mon_ids.cur_recorder), 0);
    ASSERT_EQ(st, 0);
    for (VP_INT on : {VP_INT{1}, VP_INT{0}}) {
      EXPECT_EQ(mw_simgmgr_cmd(0xb60008d1u, on, 0), -1) << on;
    }
    EXPECT_EQ(mw_pending_count("img_eis_enable", 0), 0u);
    EXPECT_EQ(mw_pending_count("img_eis_disable", 0), 0u);
    EXPECT_EQ(mw_pending_count("img_eis_get_status", 0), 0u);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// 0xb6000866 (message 39) applies the gains through the white-balance
// setter: kept as the last applied gains, no placeholder call noted.
TEST(ImageManager, WhiteBalanceGainCommandReachesTheRealSetter) {
  fwh::Run r = fwh::boot([] {
    img_ctx.dgain = 1024;
    img_set_wb_scale(1024);
    const unsigned before = mw_pending_count("img_set_wb_gain", 0);
    std::array<UH, 3> g{2000, 1024, 900};
    ASSERT_EQ(mw_simgmgr_cmd(0xb6000866u, 1, w(g.data())), 0);
    dly_tsk(2);
    EXPECT_EQ(mw_pending_count("img_set_wb_gain", 0), before);
    std::array<UH, 3> applied{};
    img_get_wb_gain(applied.data());
    EXPECT_EQ(applied, g);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

}  // namespace
