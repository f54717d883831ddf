// The sensor image manager on the booted firmware: its tasks, the video
// source selection, the command dispatcher's posting map as the task
// receives it, and the dispatcher's in-place answers.
#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <cstring>
#include <string>
#include <vector>

#include "fw_harness.h"
#include "dsp/iav.h"
#include "dsp/mode_api.h"
#include "dsp/core.h"
#include "record_util.h"
#include "dsp_util.h"
#include "image/img_eis.h"
#include "image/img_gyro.h"
#include "image/img_aaa.h"
#include "image/imgr.h"
#include "image/sensor.h"
#include "mw/impl_tables.h"
#include "mw/kind_ops.h"
#include "mw/pending.h"
#include "mw/recorder.h"
#include "mw/registry.h"
#include "soc/soc.h"
#include "sys/memmap.h"
#include "sys/mqueue.h"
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

// Holds the task inside the selection's mode switch (code 45), where the
// held-selection tests want it, after a digital-zoom stop (0xb6000891) has
// gone through.
void hold_the_task_at_the_mode_switch() {
  T_CFLG f{TA_WMUL | TA_CLR, 0};
  g_hold = acre_flg(&f);
  ASSERT_GT(g_hold, 0);
  g_want = 45;
  imgr_set_spy(spy);
  ASSERT_EQ(mw_simgmgr_cmd(0xb6000891u, 0, 0), 0);
  dly_tsk(1);
}

// Lets the held task go on; the spy stays off.
void release_the_task() {
  imgr_set_spy(nullptr);
  g_want = 0;
  set_flg(g_hold, 1);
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
    // Exactly the 50 start-up writes and the 39 rows of column 1 (five of
    // them register 0), then the two ID reads.
    const std::vector<std::pair<std::uint16_t, std::uint8_t>> want = {
        {0x3103, 0x93}, {0x3008, 0x82}, {0x300e, 0x18}, {0x300f, 0x88}, {0x3010, 0x00}, {0x3011, 0x28}, {0x3012, 0x01},
        {0x3016, 0x00}, {0x3017, 0x7f}, {0x3018, 0xfc}, {0x301c, 0x00}, {0x301d, 0x00}, {0x301e, 0x00}, {0x302c, 0x42},
        {0x5000, 0x00}, {0x5001, 0x00}, {0x3503, 0x07}, {0x350c, 0x00}, {0x350d, 0x00}, {0x4000, 0x05}, {0x4006, 0x00},
        {0x4007, 0x20}, {0x302d, 0x90}, {0x3600, 0x04}, {0x3603, 0xa7}, {0x3604, 0x60}, {0x3605, 0x05}, {0x3606, 0x12},
        {0x3620, 0x37}, {0x3621, 0x04}, {0x3630, 0x6d}, {0x3631, 0x26}, {0x3702, 0x9e}, {0x3703, 0x74}, {0x3704, 0x10},
        {0x3706, 0x61}, {0x370b, 0x40}, {0x370d, 0x07}, {0x3710, 0x9e}, {0x3712, 0x0c}, {0x3713, 0x8b}, {0x3714, 0x74},
        {0x4301, 0xff}, {0x4303, 0x00}, {0x3a1a, 0x06}, {0x5688, 0x03}, {0x3200, 0x00}, {0x3201, 0x7f}, {0x3202, 0x7f},
        {0x3203, 0x7f},
        {0x3800, 0x01}, {0x3801, 0xc4}, {0x3802, 0x00}, {0x3803, 0x0a}, {0x3804, 0x07}, {0x3805, 0x80}, {0x3806, 0x04},
        {0x3807, 0x40}, {0x3808, 0x07}, {0x3809, 0x80}, {0x380a, 0x04}, {0x380b, 0x40}, {0x380c, 0x09}, {0x380d, 0x74},
        {0x380e, 0x04}, {0x380f, 0x50}, {0x3810, 0x10}, {0x3811, 0x02}, {0x3818, 0x80}, {0x381c, 0x21}, {0x381d, 0x50},
        {0x381e, 0x01}, {0x381f, 0x20}, {0x3820, 0x00}, {0x3821, 0x00}, {0x3621, 0x04}, {0x401c, 0x08}, {0x5688, 0x03},
        {0x5684, 0x07}, {0x5685, 0xa0}, {0x5686, 0x04}, {0x5687, 0x43}, {0x350c, 0x00}, {0x350d, 0x00},
        {0x0000, 0x00}, {0x0000, 0x00}, {0x0000, 0x00}, {0x0000, 0x00}, {0x0000, 0x00}};
    ASSERT_EQ(want.size(), 89u);
    EXPECT_EQ(chip.idc().sensor().writes(), want);
    EXPECT_EQ(chip.idc().sensor().reads(), (std::vector<std::uint16_t>{0x300a, 0x300b}));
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

// A selection of a camera source hands the first byte of the new mode's
// video-format record (0) to the DSP interface's set-up record; source 0
// (no camera mode) and a refused source leave the record as it was.
TEST(ImageManager, ASourceSelectionStoresTheFormatRecordsFirstByteInTheDspSetUpRecord) {
  fwh::Run r = fwh::boot([] {
    struct Case {
      const char* name;
      UW source;
      int result;
      std::uint8_t byte;  // the set-up record's source byte afterwards
    };
    const Case cases[] = {
        {"source 0: none", 0, 0, 0x5a},
        {"source 1", 1, 0, 0},
        {"source 7: refused", 7, -1, 0x5a},
        {"source 3", 3, 0, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      iav_set_src_byte(0x5a);
      EXPECT_EQ(mw_simgmgr_cmd(0xb6000849u, c.source, 0), c.result);
      EXPECT_EQ(iav_get_src_byte(), c.byte);
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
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
    // The lens record as the AMP wrapper builds it: two host words and a
    // 16-bit value.
    {0xb6000890, 44, kBlock1, 2 * sizeof(VP_INT) + 2, kNone, 0},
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

namespace {

// The poster of the released-send test: its records, its answer, its end.
std::array<UB, 1540> g_post_rec{};
int g_post_result = 1;
bool g_post_done = false;

void poster_task(VP_INT) {
  g_post_result = mw_simgmgr_cmd(0xb60008c7u, w(g_post_rec.data()), w(g_post_rec.data()));
  g_post_done = true;
  ext_tsk();
}

}  // namespace

// A post of two AAA records waits for room in the task's full queue, and
// its wait is released (rel_wai): the send fails, the post answers -1, and
// both blocks it took go back to the pool.
TEST(ImageManager, APostReleasedFromItsWaitOnAFullQueueGivesBothBlocksBack) {
  fwh::Run r = fwh::boot([] {
    const SIZE free0 = pool_free();
    // The task held inside a message that carries no block.
    T_CFLG f{TA_WMUL | TA_CLR, 0};
    g_hold = acre_flg(&f);
    ASSERT_GT(g_hold, 0);
    g_seen.clear();
    g_want = 64;
    imgr_set_spy(spy);
    ASSERT_EQ(mw_simgmgr_cmd(0xb60008a4u, 0, 0), 0);
    dly_tsk(1);
    ASSERT_EQ(g_seen.size(), 1u);
    // The queue filled up with a code the task ignores.
    int filled = 0;
    while (psnd_mqueue(imgr_ids.queue, 0x7fff, 0, 0) == 0) ++filled;
    ASSERT_GT(filled, 0);
    g_post_done = false;
    g_post_result = 1;
    T_CTSK c{TA_HLNG | TA_ACT, 0, poster_task, 20, 8192, nullptr};
    const ER_ID poster = acre_tsk(&c);
    ASSERT_GT(poster, 0);
    dly_tsk(5);
    ASSERT_FALSE(g_post_done);
    EXPECT_LT(pool_free(), free0) << "the records are taken while the send waits";
    EXPECT_EQ(rel_wai(poster), E_OK);
    dly_tsk(5);
    EXPECT_TRUE(g_post_done);
    EXPECT_EQ(g_post_result, -1);
    EXPECT_EQ(pool_free(), free0);
    // The task let go drains the queue; nothing of the failed post reaches it.
    imgr_set_spy(nullptr);
    g_want = 0;
    const ID hold = g_hold;
    g_hold = 0;
    set_flg(hold, 1);
    dly_tsk(5);
    g_seen.clear();
    EXPECT_EQ(pool_free(), free0);
    EXPECT_EQ(psnd_mqueue(imgr_ids.queue, 0x7fff, 0, 0), 0) << "the queue has room again";
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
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
    ASSERT_NO_FATAL_FAILURE(hold_the_task_at_the_mode_switch());
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(mw_simgmgr_cmd(0xb6000849u, 1, 0), -1);
    EXPECT_NE(img_get_cur_mode(), 1);
    release_the_task();
    g_hold = 0;
    g_seen.clear();
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("vlta_img_select_video_source: pipeline mode 1 not reached"), std::string::npos);
  EXPECT_EQ(r.console.find("vlta_img_select_video_source +++ > 4"), std::string::npos);
}

// A source selection that gave up (-1) leaves its mode switch queued; the
// task drops it when it gets there, so the refused mode never takes effect,
// and the sensor it started goes back to what fed the kept mode.
// Optionally selects `first` (and its slow-shutter rate) and accepts it; then
// holds the task, lets selections of the sources time out (each -1), and
// releases the task: the mode and the sensor stay the ones before.
struct SensorSeen {
  bool streaming;
  std::uint32_t out_w, out_h;
  sim::Time period;
  int mode, fps;
  bool operator==(const SensorSeen&) const = default;
};
std::ostream& operator<<(std::ostream& o, const SensorSeen& s) {
  return o << "{streaming " << s.streaming << ", " << s.out_w << "x" << s.out_h << ", period " << s.period << ", mode "
           << s.mode << ", fps " << s.fps << "}";
}
SensorSeen sensor_seen() {
  soc::Ov2710& m = fwh::board().soc().idc().sensor();
  sensor_status_t st{};
  sensor_get_status(&st);
  // The driver's mode and rate count only while the sensor streams.
  if (!m.streaming()) return {false, m.out_width(), m.out_height(), m.frame_period(), -1, -1};
  return {true, m.out_width(), m.out_height(), m.frame_period(), st.mode, st.cur_fps};
}

void timed_out_selections_keep_the_mode(std::initializer_list<VP_INT> sources, VP_INT first = 0, int slow_fps = 0) {
  // Without the application: its own start-up selection would race the
  // selections held here.
  fwh::Options o;
  o.bootopt = "app=disable";
  fwh::Run r = fwh::boot([&] {
    if (first != 0) {
      ASSERT_EQ(mw_simgmgr_cmd(0xb6000849u, first, 0), 0);
      if (slow_fps != 0) {
        ASSERT_EQ(sensor_set_slow_shutter(sensor_seen().mode, slow_fps), 0);
      }
      dly_tsk(100);  // a whole frame at the rate
    }
    const SensorSeen sensor_before = sensor_seen();
    EXPECT_EQ(sensor_before.streaming, first != 0);
    if (first == 1 && slow_fps == 15) {
      EXPECT_EQ(sensor_before.period, sim::Time(66792000));
    }
    ASSERT_NO_FATAL_FAILURE(hold_the_task_at_the_mode_switch());
    const int before = img_get_cur_mode();
    for (VP_INT source : sources) EXPECT_EQ(mw_simgmgr_cmd(0xb6000849u, source, 0), -1) << source;
    release_the_task();
    dly_tsk(100);
    EXPECT_EQ(img_get_cur_mode(), before);
    EXPECT_EQ(sensor_seen(), sensor_before);
    if (!sensor_before.streaming) {
      // Stopped, the driver names no mode rather than the refused one.
      sensor_status_t st{};
      sensor_get_status(&st);
      EXPECT_EQ(st.mode, SENSOR_MODE_NONE);
      EXPECT_EQ(st.cur_fps, 0u);
    }
    // The next accepted selection starts its mode as usual.
    ASSERT_EQ(mw_simgmgr_cmd(0xb6000849u, 3, 0), 0);
    EXPECT_EQ(img_get_cur_mode(), 3);
    const SensorSeen p720 = sensor_seen();
    EXPECT_TRUE(p720.streaming);
    EXPECT_EQ(p720.mode, 1);
    g_hold = 0;
    g_seen.clear();
  }, o);
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// A start that cannot create its queue answers the registration 0 after
// " Image Manager Init Fail!!" and still sets the start values; what needs
// the task then reports the failure: every posting command and the source
// selection answer -1, the sensor is not left started, and the start gives
// its pool block and queue back to the heap.
TEST(ImageManager, AFailedStartLeavesEveryCommandThatNeedsTheTaskRefused) {
  std::string console;
  fwh::Run r = fwh::boot([&] {
    fwh::drain_log();
    imgr_reset();
    std::vector<int> queues;
    for (int q; (q = cre_mqueue(1)) > 0;) queues.push_back(q);
    ASSERT_FALSE(queues.empty());
    // Each start in this process takes its once-a-run vignette grids afresh
    // (3200 bytes); a failed start keeps nothing beyond them, not its
    // 2048-byte pool block.
    auto heap_free = [] {
      T_RMPL heap{};
      ref_mpl(HEAP_MPLID, &heap);
      return heap.fmplsz;
    };
    EXPECT_EQ(VLTA_SENSOR_IMG.init(), 0);
    const SIZE free_before = heap_free();
    soc::Ov2710& sensor = fwh::board().soc().idc().sensor();
    sensor.clear_log();
    EXPECT_EQ(VLTA_SENSOR_IMG.init(), 0);
    const SIZE grids = 3200;  // 4 channels x the 31x18, 17x10 and 10x6 grids in 8-byte units
    EXPECT_EQ(free_before - heap_free(), grids) << "the pool block is given back";
    EXPECT_EQ(imgr_ids.queue, -1);
    EXPECT_EQ(imgr_ids.pool, -1);
    EXPECT_EQ(img_ctx.dgain, 0x400u) << "start values set";
    static UH gamma[770] = {};
    static UB rec[24] = {};
    struct Post {
      UW cmd;
      VP_INT p1, p2;
    };
    for (Post p : {Post{0xb6000891u, 0, 0}, Post{0xb600082cu, 0, w(gamma)}, Post{0xb6000858u, w(rec), 0},
                   Post{0xb600085cu, 0, 0}, Post{0xb60008e0u, 2, 0}, Post{0xb6000850u, 1, 0}})
      EXPECT_EQ(mw_simgmgr_cmd(p.cmd, p.p1, p.p2), -1) << std::hex << p.cmd;
    EXPECT_EQ(mw_simgmgr_cmd(0xb6000849u, 1, 0), -1);
    EXPECT_NE(img_get_cur_mode(), 1);
    EXPECT_FALSE(sensor.streaming()) << "the refused selection leaves no sensor started";
    for (int q : queues) del_mqueue(q);
    fwh::drain_log();
    console = fwh::console();
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(console.find(" Image Manager Init Fail!!"), std::string::npos);
  EXPECT_EQ(console.find("snd_mqueue IMGR_IMG_GAMMA"), std::string::npos);
}

TEST(ImageManager, ATimedOutSourceSelectionDoesNotSwitchLater) { timed_out_selections_keep_the_mode({1}); }

}  // namespace

namespace {

// Message 83 switches stabilisation by its word alone (no recorder check):
// 0 off, anything else on; the stabilisation module is not in this build,
// so the task notes the switch under the operation's own name.
TEST(ImageManager, MessageEightyThreeSwitchesStabilisationByItsWord) {
  fwh::Run r = fwh::boot([&] {
    struct Case {
      VP_INT word;
      unsigned enables, disables;
    };
    for (Case c : {Case{1, 1, 0}, Case{0, 0, 1}, Case{0x100, 1, 0}}) {
      mw_pending_reset();
      EXPECT_EQ(mw_simgmgr_cmd(0xb60008e0u, 83, c.word), 0) << c.word;
      dly_tsk(20);
      EXPECT_EQ(mw_pending_count("img_eis_enable", 0), c.enables) << c.word;
      EXPECT_EQ(mw_pending_count("img_eis_disable", 0), c.disables) << c.word;
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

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

// Audit finding: the colour tint, AWB mode and recorder colour setters and
// getters must run, not answer 0 from the recorded placeholder. Expected:
// each getter returns what its setter was given, no placeholder note.
// Seen: the getters leave their outputs untouched and every command is a
// placeholder note.
TEST(ImageManager, ColourTintAwbModeAndRecorderColourCommandsRunTheirSetters) {
  fwh::Run r = fwh::boot([] {
    const char* names[] = {"img_set_color_tint", "img_get_color_tint", "img_set_awb_mode",
                           "img_get_awb_mode",   "img_set_recorder_color", "img_get_recorder_color"};
    std::array<unsigned, 6> before{};
    for (std::size_t i = 0; i < before.size(); ++i) before[i] = mw_pending_count(names[i], 0);

    ASSERT_EQ(mw_simgmgr_cmd(0xb600086bu, 5, 0), 0);  // tint k = 5
    ASSERT_EQ(mw_simgmgr_cmd(0xb6000864u, 2, 0), 0);  // AWB mode 2
    alignas(4) std::array<UB, 6> colour{3, 1, 4, 1, 5, 9};
    ASSERT_EQ(mw_simgmgr_cmd(0xb6000847u, w(colour.data()), 0), 0);
    dly_tsk(5);

    UW tint = 0xeeeeeeeeu;
    EXPECT_EQ(mw_simgmgr_cmd(0xb600086cu, w(&tint), 0), 0);
    EXPECT_EQ(tint & 0xffu, 5u) << "0xb600086c img_get_color_tint";
    UB mode = 0xee;
    EXPECT_EQ(mw_simgmgr_cmd(0xb6000865u, w(&mode), 0), 0);
    EXPECT_EQ(mode, 2u) << "0xb6000865 img_get_awb_mode";
    std::array<UB, 6> back{};
    back.fill(0xee);
    EXPECT_EQ(mw_simgmgr_cmd(0xb6000848u, w(back.data()), 0), 0);
    EXPECT_EQ(back, colour) << "0xb6000848 img_get_recorder_color";

    for (std::size_t i = 0; i < before.size(); ++i)
      EXPECT_EQ(mw_pending_count(names[i], 0), before[i]) << names[i] << " answered by the placeholder";
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// A tint outside -102..102 is refused and not kept; a negative tint travels
// as its word. The recorder colour's first byte, at most five, reaches the
// recorder core's parameter and the burst total; an AWB mode re-initialises
// AWB only when it changes and AWB is on.
TEST(ImageManager, ColourTintRangeRecorderColourAndAwbModeReachTheirReceivers) {
  fwh::Run r = fwh::boot([] {
    ASSERT_EQ(mw_simgmgr_cmd(0xb600086bu, static_cast<VP_INT>(-102), 0), 0);
    dly_tsk(5);
    EXPECT_EQ(img_set_color_tint(103), -1);
    EXPECT_EQ(img_set_color_tint(-103), -1);
    UW k = 0;
    EXPECT_EQ(mw_simgmgr_cmd(0xb600086cu, w(&k), 0), 0);
    EXPECT_EQ(static_cast<W>(k), -102) << "a refused tint is not kept";

    // The first byte is a burst's picture count: the image side's burst
    // total and the recorder's count alike, at most five; the record is
    // kept as given.
    struct Count {
      UB given, used;
    };
    for (Count k : {Count{3, 3}, Count{0, 0}, Count{5, 5}, Count{6, 5}, Count{255, 5}}) {
      alignas(4) std::array<UB, 6> colour{k.given, 32, 0, 0xe0, 0, 0};
      ASSERT_EQ(mw_simgmgr_cmd(0xb6000847u, w(colour.data()), 0), 0);
      dly_tsk(5);
      EXPECT_EQ(rec_core()->param_8006, k.used) << int{k.given};
      EXPECT_EQ(img_ctx.burst_total, k.used) << int{k.given};
      std::array<UB, 6> back{};
      EXPECT_EQ(mw_simgmgr_cmd(0xb6000848u, w(back.data()), 0), 0);
      EXPECT_EQ(back, colour) << int{k.given};
    }

    img_ctx.aaa_enable[1] = 1;
    const unsigned inits = mw_pending_count("aaa_awb_init", 0);
    for (UB mode : {2, 2, 5}) {
      ASSERT_EQ(mw_simgmgr_cmd(0xb6000864u, mode, 0), 0);
      dly_tsk(5);
    }
    EXPECT_EQ(mw_pending_count("aaa_awb_init", 0), inits + 2) << "2 and 5 change the mode, the second 2 does not";
    img_ctx.aaa_enable[1] = 0;
    ASSERT_EQ(mw_simgmgr_cmd(0xb6000864u, 1, 0), 0);
    dly_tsk(5);
    EXPECT_EQ(mw_pending_count("aaa_awb_init", 0), inits + 2) << "AWB off: no re-initialisation";
    UB mode = 0xee;
    EXPECT_EQ(mw_simgmgr_cmd(0xb6000865u, w(&mode), 0), 0);
    EXPECT_EQ(mode, 1u);
    EXPECT_EQ(mw_simgmgr_cmd(0xb6000865u, 0, 0), -1) << "no out record";
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// The image manager keeps each pre-processing record the DSP is given.
TEST(ImageManager, ThePreprocessingRecordTheDspIsGivenIsKept) {
  fwh::Run r = fwh::boot([] {
    dsp_video_preproc_param_t pre{};
    std::memset(&pre, 0x3c, sizeof pre);
    pre.frame_rate = 30;
    // Before any encoder: the set-up goes to the DSP's default list.
    ASSERT_EQ(dsp_set_default_cmd_mode(1), 0);
    ASSERT_EQ(set_video_preproc(&pre), 0);
    dsp_set_default_cmd_mode(0);
    EXPECT_EQ(std::memcmp(img_kept_vpp_param(), &pre, sizeof pre), 0);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// A recorder kind whose pipelines report the state the test sets: the image
// manager's recorder check goes through the registry and the core as on the
// camera.
int g_rec_state = 0;
struct StateKind {
  static int init() { return 0; }
  static int create(int) { return 0; }
  static int release(int) { return 0; }
  static int set(int, std::uint32_t, std::uint32_t) { return -1; }
  static int get(int, std::uint32_t, std::uint32_t*) { return -1; }
  static int mux(std::uint32_t, std::uint32_t, mmgr_ctx_t*) { return 0; }
  static int state(std::uint32_t, std::uint32_t, int) { return 0; }
  static int wait(int, std::uint32_t) { return 0; }
  static int setf(int, std::uint32_t) { return 0; }
  static int func(std::uint32_t cmd, int, VP_INT) { return cmd == 0xba002003u ? g_rec_state : 0; }
};
const mw_recorder_ops kStateKind{StateKind::init, StateKind::create, StateKind::release, StateKind::set,
                                 StateKind::get,  StateKind::mux,    StateKind::state,   StateKind::wait,
                                 StateKind::setf, StateKind::func};
// Registers that kind, makes it a pipeline and the current recorder.
void use_state_recorder() {
  std::int32_t kind = -1, pipe = -1;
  ASSERT_EQ(mw_recorder_cmd(0xba000002u, reinterpret_cast<VP_INT>(&kStateKind), reinterpret_cast<VP_INT>(&kind)), 0);
  ASSERT_GE(kind, 0);
  ASSERT_EQ(mw_recorder_cmd(0xba000003u, kind, reinterpret_cast<VP_INT>(&pipe)), 0);
  amp_mon_ids.cur_recorder = pipe;
}

// The stabiliser as the test scripts it: whether it runs, its mode and
// parameter, whether it reports itself busy.
struct Eis {
  int active = 0;
  UB mode = 0;
  UW param = 0;
  UB busy = 0;
};
Eis g_eis;
int eis_hook(const mw_pending_call_t* c, int* answer) {
  const std::string who = c->who;
  if (who == "img_eis_get_mode") {
    *reinterpret_cast<UB*>(c->p1) = g_eis.mode;
    *reinterpret_cast<UW*>(c->p2) = g_eis.param;
    *answer = 0;
    return 1;
  }
  if (who == "img_eis_get_status") {
    reinterpret_cast<UB*>(c->p1)[0] = static_cast<UB>(g_eis.active);
    reinterpret_cast<UB*>(c->p1)[2] = g_eis.busy;
    *answer = 0;
    return 1;
  }
  return 0;
}

// A source switch turns stabilisation in its mode 1 on again (through the
// stabilisation switch: recorder check, busy waits) and keeps its mode and
// parameter; other modes, or a stabiliser that does not run, are left.
TEST(ImageManager, ASourceSwitchTurnsStabilisationInModeOneOnAgain) {
  fwh::Run r = fwh::boot([&] {
    const std::int32_t was = amp_mon_ids.cur_recorder;
    ASSERT_NO_FATAL_FAILURE(use_state_recorder());
    struct Case {
      const char* what;
      Eis eis;
      int rec_state;
      unsigned enables, set_modes;
    };
    const Case cases[] = {
        {"mode 1, recording", {1, 1, 0x12345678u, 0}, 5, 1, 1},
        {"mode 1, preview", {1, 1, 7, 0}, 1, 1, 1},
        {"mode 1, recorder idle", {1, 1, 7, 0}, 0, 0, 1},
        {"mode 1, recorder in state 8", {1, 1, 7, 0}, 8, 0, 1},
        {"mode 1, stabiliser busy", {1, 1, 7, 1}, 1, 0, 1},
        {"mode 2", {1, 2, 7, 0}, 1, 0, 0},
        {"mode 0", {1, 0, 7, 0}, 1, 0, 0},
        {"not running", {0, 1, 7, 0}, 1, 0, 0},
    };
    mw_pending_set_hook(eis_hook);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      g_eis = c.eis;
      img_eis_set_active(c.eis.active != 0);
      g_rec_state = c.rec_state;
      mw_pending_reset();
      ASSERT_EQ(mw_simgmgr_cmd(0xb6000849u, 1, 0), 0);
      EXPECT_EQ(mw_pending_count("img_eis_enable", 0), c.enables);
      EXPECT_EQ(mw_pending_count("img_eis_disable", 0), 0u);
      EXPECT_EQ(mw_pending_count("img_eis_set_mode", 0), c.set_modes);
      mw_pending_call_t last{};
      if (c.set_modes != 0) {
        ASSERT_EQ(mw_pending_last("img_eis_set_mode", 0, &last), 0);
        EXPECT_EQ(last.p1, 1);
        EXPECT_EQ(static_cast<UW>(last.p2), c.eis.param);
      }
    }
    img_eis_set_active(false);
    mw_pending_set_hook(nullptr);
    amp_mon_ids.cur_recorder = was;
    fwh::drain_log();
    EXPECT_NE(fwh::console().find("img_eis_switch: stabiliser still busy"), std::string::npos);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// On a board with a gyro the stabiliser has its flag: a busy stabiliser is
// waited for until it signals a step, and one that never signals ends the
// wait after its bound with the message and -1, nothing switched.
TEST(ImageManager, TheStabilisationWaitsEndAfterABound) {
  gyro_desc_t gyro{};
  gyro.present = 1;
  gyro.mult = gyro.div = 1;
  gyro_set_desc(gyro);
  static volatile bool signalling = false;
  fwh::Run r = fwh::boot([&] {
    ASSERT_NE(task_named("Image Stabilizer"), 0);
    ASSERT_GT(img_stab_flag(), 0);
    const std::int32_t was = amp_mon_ids.cur_recorder;
    ASSERT_NO_FATAL_FAILURE(use_state_recorder());
    g_rec_state = 1;
    g_eis = Eis{1, 1, 0, 1};  // busy
    mw_pending_set_hook(eis_hook);
    // A stabiliser that signals each 10 ms while the test wants it.
    T_CTSK c{TA_HLNG | TA_ACT, 0,
             [](VP_INT) {
               for (;;) {
                 if (signalling) set_flg(img_stab_flag(), 1);
                 dly_tsk(10);
               }
             },
             20, 4096, nullptr};
    const ER_ID steps = acre_tsk(&c);
    ASSERT_GT(steps, 0);
    struct Case {
      const char* what;
      bool signals;
      UB on;
      int result;
      unsigned enables, disables;
      bool waited_out;
    };
    const Case cases[] = {{"signalling, on", true, 1, 0, 1, 0, false},
                          {"signalling, off", true, 0, 0, 0, 1, false},
                          {"silent, on", false, 1, -1, 0, 0, true},
                          {"silent, off", false, 0, -1, 0, 0, true}};
    for (const Case& k : cases) {
      SCOPED_TRACE(k.what);
      mw_pending_reset();
      signalling = k.signals;
      SYSTIM t0{}, t1{};
      get_tim(&t0);
      EXPECT_EQ(mw_simgmgr_cmd(0xb60008d1u, k.on, 0), k.result);
      get_tim(&t1);
      const long ms = static_cast<long>(t1.ltime - t0.ltime);
      if (k.waited_out) {
        EXPECT_GE(ms, IMGR_EIS_WAIT_MAX_MS);
        EXPECT_LT(ms, IMGR_EIS_WAIT_MAX_MS + 100);
      } else {
        EXPECT_LT(ms, 100);
      }
      EXPECT_EQ(mw_pending_count("img_eis_enable", 0), k.enables);
      EXPECT_EQ(mw_pending_count("img_eis_disable", 0), k.disables);
    }
    signalling = false;
    ter_tsk(steps);
    mw_pending_set_hook(nullptr);
    amp_mon_ids.cur_recorder = was;
    fwh::drain_log();
    EXPECT_NE(fwh::console().find("img_eis_switch: stabiliser still busy"), std::string::npos);
    imgr_reset();  // the next board starts without the gyro
  });
  gyro_reset();
  ASSERT_TRUE(r.body_finished) << r.detail;
}

}  // namespace

namespace {

// The source arrives as a 32-bit word; only 0-16 name sources. A word above
// 16 whose low byte is a valid source (0x101) is refused like any other
// source past 16: -1, "select video source error", the mode kept.
TEST(ImageManager, ASourceWordPastSixteenIsNotCutToItsLowByte) {
  std::string console;
  fwh::Run r = fwh::boot([&] {
    const int before = img_get_cur_mode();
    ASSERT_NE(before, 1);
    EXPECT_EQ(mw_simgmgr_cmd(0xb6000849u, 0x101, 0), -1);
    EXPECT_EQ(img_get_cur_mode(), before);
    fwh::drain_log();
    console = fwh::console();
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(console.find("select video source error"), std::string::npos);
}

}  // namespace

namespace {

// Two selections time out while the task is held: both answered -1, so
// neither switches the mode when the task gets to their messages.
TEST(ImageManager, TwoTimedOutSourceSelectionsBothStayRefused) { timed_out_selections_keep_the_mode({1, 3}); }

// From 1080p30 at its 15 fps slow shutter: a timed-out 720p60 selection
// leaves the sensor in the 1080 mode at 15 fps (66.79 ms frames).
TEST(ImageManager, ATimedOutSelectionLeavesTheSensorInTheModeBefore) {
  timed_out_selections_keep_the_mode({3}, 1, 15);
}

// Holds the task, lets a 720p60 selection time out, then lets the task go.
void time_out_a_held_720p60() {
  ASSERT_NO_FATAL_FAILURE(hold_the_task_at_the_mode_switch());
  EXPECT_EQ(mw_simgmgr_cmd(0xb6000849u, 3, 0), -1);  // 720p60, times out
  release_the_task();
  dly_tsk(100);
}

// A timed-out selection puts the sensor back in the mode before, and the
// slow-shutter state with it: the frame-rate control works at the kept
// mode's rate, not the refused mode's.
TEST(ImageManager, ATimedOutSelectionLeavesTheSlowShutterStateOfTheModeBefore) {
  // Without the application: its own start-up selection would race the
  // selections made here.
  fwh::Options o;
  o.bootopt = "app=disable";
  fwh::Run r = fwh::boot([&] {
    ASSERT_EQ(mw_simgmgr_cmd(0xb6000849u, 1, 0), 0);  // 1080p30
    dly_tsk(100);
    img_slowshutter_state_t kept{};
    ASSERT_EQ(img_get_slowshutter_state(&kept), 0);
    ASSERT_NO_FATAL_FAILURE(time_out_a_held_720p60());
    EXPECT_EQ(img_get_cur_mode(), 1);
    sensor_status_t st{};
    sensor_get_status(&st);
    EXPECT_EQ(st.mode, 0) << "the sensor is back in the 1080p30 mode";
    img_slowshutter_state_t now{};
    ASSERT_EQ(img_get_slowshutter_state(&now), 0);
    EXPECT_EQ(now.target_fps, kept.target_fps) << "the rate control follows the sensor's kept rate " << st.cur_fps;
    g_hold = 0;
    g_seen.clear();
  }, o);
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// With a 15 fps slow shutter in force through the rate control, a
// timed-out selection puts the sensor back at 15 fps, and the rate control
// and the recorder's divider back at 15 fps and 2, not the mode's 30 and 1.
TEST(ImageManager, ATimedOutSelectionKeepsTheSlowShutterRateInForce) {
  fwh::Options o;
  o.bootopt = "app=disable";
  fwh::Run r = fwh::boot([&] {
    ASSERT_EQ(mw_simgmgr_cmd(0xb6000849u, 1, 0), 0);  // 1080p30
    dly_tsk(100);
    // 15 fps through the rate control, its change run to the end.
    ASSERT_EQ(img_set_slowshutter(0, 15), 0);
    for (int i = 0; i < 6; ++i) img_slowshutter_step();
    img_slowshutter_state_t kept{};
    ASSERT_EQ(img_get_slowshutter_state(&kept), 0);
    ASSERT_EQ(kept.target_fps, 15);
    ASSERT_EQ(kept.change_done, 1);
    ASSERT_EQ(img_slowshutter_divider(), 2);
    sensor_status_t st{};
    sensor_get_status(&st);
    ASSERT_EQ(st.cur_fps, 15u);
    ASSERT_NO_FATAL_FAILURE(time_out_a_held_720p60());
    sensor_get_status(&st);
    EXPECT_EQ(st.mode, 0);
    EXPECT_EQ(st.cur_fps, 15u) << "the sensor streams the kept 15 fps";
    img_slowshutter_state_t now{};
    ASSERT_EQ(img_get_slowshutter_state(&now), 0);
    EXPECT_EQ(now.target_fps, 15) << "the rate control follows the sensor's rate";
    EXPECT_EQ(img_slowshutter_divider(), 2);
    g_hold = 0;
    g_seen.clear();
  }, o);
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// Frame ticks: the VDSP interrupt posts one per frame in encode mode; with
// the task held the queue's 128 places fill and the next tick is lost with
// its warning; while the DSP decodes no tick is posted.
unsigned g_ticks = 0;
void tick_spy(UW code, VP_INT, VP_INT) {
  if (code != IMGR_MSG_TICK) return;
  ++g_ticks;
  if (g_hold != 0) {
    FLGPTN p = 0;
    wai_flg(g_hold, 1, TWF_ORW, &p);
  }
}

TEST(ImageManager, FrameTicksFillTheQueueAndStopInDecodeMode) {
  const std::string img = dsptest::test_card("imgr_ticks.img");
  ASSERT_FALSE(img.empty());
  fwh::Options o;
  o.bootopt = "app=disable ucode=disable";
  unsigned running = 0, after_release = 0, decoding = 0;
  std::string console;
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_EQ(dsprec::boot_dsp(img), "");
        ASSERT_EQ(mw_simgmgr_cmd(0xb6000849u, 1, 0), 0);
        ASSERT_EQ(dsptest::start_vout0(), 0);
        ASSERT_EQ(mw_simgmgr_cmd(0xb6000850u, 1, 0), 0);  // preview: the ticks keep coming
        g_ticks = 0;
        imgr_set_spy(tick_spy);
        dly_tsk(300);
        running = g_ticks;
        fwh::drain_log();
        ASSERT_EQ(fwh::console().find("Warning: more than 128 messages!"), std::string::npos);
        // Held at the next tick: 128 more fill the queue, then one is lost.
        T_CFLG f{TA_WMUL | TA_CLR, 0};
        g_hold = acre_flg(&f);
        ASSERT_GT(g_hold, 0);
        dly_tsk(140 * 34);
        const ID held = g_hold;
        g_hold = 0;
        set_flg(held, 1);
        dly_tsk(300);
        after_release = g_ticks;
        fwh::drain_log();
        console = fwh::console();
        ASSERT_EQ(dsp_change_mode(1), 0);
        dly_tsk(100);
        ASSERT_EQ(iav_get_dsp_op_mode(), 1);
        g_ticks = 0;
        dly_tsk(300);
        decoding = g_ticks;
        imgr_set_spy(nullptr);
      },
      o);
  std::remove(img.c_str());
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_GE(running, 5u);
  EXPECT_GE(after_release, running + 128u) << "the queued ticks are all taken";
  EXPECT_NE(console.find("Warning: more than 128 messages!"), std::string::npos);
  EXPECT_EQ(decoding, 0u);
}

}  // namespace
