// AMP wrappers: what each passes to its class entry, AMP_config paths,
// format and system wrappers, the shared free-space value.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/dmf.h"
#include "mw/util.h"
#include "mw/stream.h"
#include "mw_fixture.h"

namespace {

struct Seen {
  std::uint32_t cmd;
  VP_INT p1;
  VP_INT p2;
  std::vector<VP_INT> rec;  // words of the record p1 or p2 pointed to
};
std::vector<Seen> g_seen;
int g_words = 0;  // how many record words to copy, and from which argument
bool g_rec_in_p1 = false;

int t_init() { return 0; }
int t_slot(VP_INT, VP_INT) { return 0; }
int t_func(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  Seen s{cmd, p1, p2, {}};
  auto* r = reinterpret_cast<const VP_INT*>(g_rec_in_p1 ? p1 : p2);
  for (int i = 0; i < g_words && r != nullptr; ++i) s.rec.push_back(r[i]);
  g_seen.push_back(s);
  return 0;
}
int t_op6() { return 0; }
const mw_impl_ops kTable{t_init, t_slot, t_slot, t_slot, t_slot, t_func, t_op6};

class Wrappers : public mwtest::MwTest {
 protected:
  void SetUp() override {
    mw_reset();  // before the fakes put their seams in
    MwTest::SetUp();
    g_seen.clear();
    g_words = 0;
    g_rec_in_p1 = false;
    mw_display_cmd(0xb7000001u, reinterpret_cast<VP_INT>(&kTable), 0);
    mw_graphics_cmd(0xb5000001u, reinterpret_cast<VP_INT>(&kTable), 0);
  }
};

TEST_F(Wrappers, DisplayWrappersShapeTheirRecords) {
  EXPECT_EQ(AMP_disp_cmd_e(1, 5), -1);
  EXPECT_EQ(AMP_disp_cmd_10(1, 5, 6), -1);
  EXPECT_EQ(AMP_disp_cmd_2a(1), 0);
  EXPECT_TRUE(g_seen.empty());
  g_words = 4;
  g_rec_in_p1 = true;
  AMP_disp_cmd_11(7, 1, 9);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].cmd, 0xb7000011u);
  EXPECT_EQ(g_seen[0].rec, (std::vector<VP_INT>{7, 0, 9, 1}));
  g_words = 3;
  AMP_disp_cmd_11(7, 2, 9);
  EXPECT_EQ(g_seen[1].cmd, 0xb7000013u);
  EXPECT_EQ(g_seen[1].rec, (std::vector<VP_INT>{7, 2, 9}));
  g_words = 0;
  std::uint32_t mode = 0;
  AMP_disp_get_mode(&mode);
  EXPECT_EQ(mode, 0xffu);
  AMP_disp_set_mode(3);
  AMP_disp_get_mode(&mode);
  EXPECT_EQ(mode, 3u);
}

// A display or stream registry that refuses is heard by the caller.
TEST_F(Wrappers, DisplayInfoAndStreamRegistrationPassFailuresThrough) {
  std::uint16_t out[4] = {7, 7, 7, 7};
  EXPECT_EQ(AMP_disp_get_info(out), 0);
  EXPECT_EQ(out[0], 0);
  mw_registry.display = nullptr;
  out[0] = 7;
  EXPECT_EQ(AMP_disp_get_info(out), -1);
  EXPECT_EQ(out[0], 7);  // nothing was filled
  std::int32_t id = 5;
  EXPECT_EQ(AMP_stream_register(nullptr, &id), -1);
  EXPECT_EQ(id, -1);
  // A kind whose init fails: the registry answers 0 and gives no id.
  mw_stream_reset_for_test();
  static const mw_stream_ops kFailingKind{[] { return -1; }};
  id = 5;
  EXPECT_EQ(AMP_stream_register(&kFailingKind, &id), -1);
  EXPECT_EQ(id, -1);
}

TEST_F(Wrappers, GraphicsMaskAndShow) {
  g_words = 3;
  g_rec_in_p1 = true;
  struct {
    std::uint32_t flags;
    std::vector<VP_INT> rec;
  } cases[] = {{0x2001, {0x2000, 3, 0}}, {0x0004, {0, 4, 0}}, {0x8002, {0x8000, 3, 0}}, {0x1007, {0x1000, 7, 0}}};
  for (const auto& c : cases) {
    g_seen.clear();
    AMP_gobj_cmd_7_mask(c.flags);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].rec, c.rec) << std::hex << c.flags;
  }
  g_words = 0;
  g_seen.clear();
  AMP_gobj_show(42);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].cmd, 0xb500000cu);
  EXPECT_EQ(g_seen[0].p1, 0);
  EXPECT_EQ(g_seen[0].p2, 42) << "the object id goes in p2";
}

std::vector<std::pair<std::uint32_t, VP_INT>> calls_of(const char* who) {
  std::vector<std::pair<std::uint32_t, VP_INT>> out;
  for (const auto& c : fake::s().calls)
    if (c.who == who) out.emplace_back(c.cmd, c.p2);
  return out;
}

// The av recorder current and the four players, ids 0 to 3.
void set_player_ids() {
  fake::use_fake_player();
  amp_ids.rec_av = 10;
  amp_ids.player_video = 0;
  amp_ids.player_photo = 1;
  amp_ids.player_sound = 2;
  amp_ids.player_thumb = 3;
  amp_mon_ids.cur_recorder = 10;
}

TEST_F(Wrappers, ConfigStartsTheVideoPlayerAndMakesPlaybackCaptureCurrent) {
  set_player_ids();
  amp_ids.rec_pbcap = 14;
  // The recorder is busy; no player is active.
  fake::s().answer = [](const fake::Call& c) { return c.who == "recorder" && c.cmd == 0xba002003u ? 1 : 0; };
  AMP_config(STM_PLAY, STM_VIDEO_PLYR);
  EXPECT_EQ(fake::count_calls("recorder", 0xba010101u), 1);
  EXPECT_EQ(fake::count_calls("player", 0xc0000208u), 3);  // thumbnail, photo, sound
  EXPECT_EQ(fake::count_calls("player", 0xc0000102u), 1);
  EXPECT_EQ(amp_mon_ids.cur_recorder, 14);
  fake::s().calls.clear();
  AMP_config(STM_PLAY, 0);
  EXPECT_EQ(fake::count_calls("player", 0xc0000208u), 4);
  EXPECT_TRUE(fake::logged("The AMP_config(STM_PLAY, flag) has been modified."));
}

// A player that failed to stop is reported even when the players stopped
// after it (or found idle) answer 0.
TEST_F(Wrappers, ConfigKeepsTheFailureOfAStoppedPlayer) {
  set_player_ids();
  // Video and sound players are active; the video player fails to stop.
  fake::s().answer = [](const fake::Call& c) {
    if (c.who != "player") return 0;
    if (c.cmd == 0xc0000208u) return c.p1 == 0 || c.p1 == 2 ? 1 : 0;
    if (c.cmd == 0xc0000100u) return c.p1 == 0 ? -3 : 0;
    return 0;
  };
  EXPECT_EQ(AMP_config(5, 0x30000000u), -3);
  EXPECT_EQ(fake::count_calls("player", 0xc0000100u), 2);
  EXPECT_EQ(AMP_config(8, 0), -3);
  EXPECT_EQ(AMP_config(STM_PLAY, STM_PHOTO_PLYR), -3);
  // Without the failure the last answer counts.
  fake::s().answer = [](const fake::Call& c) {
    if (c.who == "player" && c.cmd == 0xc0000208u) return c.p1 == 0 ? 1 : 0;
    if (c.who == "player" && c.cmd == 0xc0000100u) return 4;
    return 0;
  };
  EXPECT_EQ(AMP_config(5, 0x30000000u), 4);
}

TEST_F(Wrappers, ConfigRecorderTransitions) {
  amp_ids.rec_av = 10;
  amp_mon_ids.cur_recorder = 10;
  AMP_config(1, 0x30000000u);
  EXPECT_EQ(fake::count_calls("recorder", 0xba010101u), 0);
  EXPECT_EQ(fake::count_calls("recorder", 0xba002030u), 0);
  EXPECT_EQ(fake::count_calls("recorder", 0xba002002u), 0);
  EXPECT_EQ(fake::count_calls("recorder", 0xba002045u), 0);
  EXPECT_EQ(calls_of("recorder").back().first, 0xba000102u);
  fake::s().calls.clear();
  fake::s().bootopts["mwaudio"] = "disable";
  AMP_config(5, 0x30000000u);
  auto rec = calls_of("recorder");
  ASSERT_EQ(rec.size(), 4u);
  EXPECT_EQ(rec[0], (std::pair<std::uint32_t, VP_INT>{0xba002001u, 1}));
  EXPECT_EQ(rec[1], (std::pair<std::uint32_t, VP_INT>{0xba002002u, 1}));
  EXPECT_EQ(rec[2], (std::pair<std::uint32_t, VP_INT>{0xba002045u, 0}));
  EXPECT_EQ(rec[3].first, 0xba000103u);
  fake::s().calls.clear();
  AMP_config(4, 0x30020002u);
  rec = calls_of("recorder");
  EXPECT_EQ(rec[0], (std::pair<std::uint32_t, VP_INT>{0xba002002u, 2}));
  EXPECT_EQ(rec[1], (std::pair<std::uint32_t, VP_INT>{0xba002045u, 0}));
  EXPECT_EQ(rec.back().first, 0xba040105u);
  fake::s().calls.clear();
  AMP_config(3, 0x30000000u);
  EXPECT_TRUE(fake::logged("mw_rec_transit: No such EXEC"));
  EXPECT_TRUE(calls_of("recorder").empty());
}

TEST_F(Wrappers, FormatWrappers) {
  amp_ids.tsmux = 3;
  fake::install_format_recorder();
  char data[65] = {};
  EXPECT_EQ(AMP_fmt_set_ts_private_data(data, 65), -1);
  EXPECT_TRUE(fake::logged("out of private data length"));
  EXPECT_TRUE(fake::s().calls.empty());
  EXPECT_EQ(AMP_fmt_set_ts_private_data(data, 64), 0);
  EXPECT_EQ(fake::count_calls("fmt_set", 0xb3008020u), 1);
  EXPECT_EQ(fake::count_calls("fmt_set", 0xb300801fu), 1);
  fake::s().calls.clear();
  // An unknown kind reaches no format (id -1 names an empty slot).
  EXPECT_EQ(AMP_fmt_mux_func(4, 7), 0);
  EXPECT_TRUE(fake::logged("Recorder no support this mux_format"));
  EXPECT_TRUE(fake::s().calls.empty());
  amp_ids.mp4mux = 7;
  AMP_fmt_mux_func(3, 9);
  ASSERT_EQ(fake::s().calls.size(), 1u);
  EXPECT_EQ(fake::s().calls[0].who, "fmt_func");
  EXPECT_EQ(fake::s().calls[0].cmd, 0xb3000118u);
  EXPECT_EQ(fake::s().calls[0].p1, 9);
}

TEST_F(Wrappers, SystemWrappers) {
  fake::s().cards[2] = fake::card(1, 1, 0x0b);
  amp_card_status_t cs{};
  EXPECT_EQ(AMP_sys_get_card_status(u"c:\\", &cs), 0);
  EXPECT_EQ(cs.part_type, 0x0bu);
  EXPECT_EQ(AMP_sys_get_card_status(u"C:\\", &cs), 0);
  // Version number of the pri entry (offset 56).
  std::uint8_t ptb[2048] = {};
  ptb[56 + 4] = 0x02;
  ptb[56 + 6] = 0x01;
  set_ptb(ptb);
  EXPECT_EQ(AMP_sys_get_fw_version(1, 2), 0x00010002);
  EXPECT_TRUE(fake::logged(" Version number is 1.2"));
  EXPECT_EQ(AMP_sys_cmd_72(0), -1);
  // No card: free and total space are 0.
  EXPECT_EQ(AMP_sys_get_free_space(u"D:\\"), 0);
  EXPECT_EQ(AMP_sys_get_total_space(u"D:\\"), 0u);
}

TEST_F(Wrappers, FreeSpaceLatch) {
  kt::run([] {
    std::uint32_t v = 77;
    EXPECT_EQ(AMP_sem_unlock(&v), 0);
    EXPECT_EQ(v, 77u);
    AMP_sem_lock(1234);
    EXPECT_EQ(AMP_sem_unlock(&v), 1);
    EXPECT_EQ(v, 1234u);
    kit_stop(sim::StopReason::ScriptEnd, "done");
  });
}

}  // namespace

namespace {

// A vrtype configured as the dummy storage type gets "A:\DUMMY" only when the
// caller's buffer holds it; a smaller one gets an empty name and -1.
TEST_F(Wrappers, DmfDummyNameIsBoundedByTheCallersSize) {
  run([] {
    std::uint32_t root = 3;
    mw_set_root_index(&root);
    ASSERT_EQ(AMP_config_dmf(3, 0, 0), 0);
    char16_t out[16];
    std::fill(std::begin(out), std::end(out), u'?');
    EXPECT_EQ(AMP_dmf_get_first_file(0, out, 4), -1);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[4], u'?');
    EXPECT_EQ(AMP_dmf_get_first_file(0, out, 9), 0);
    EXPECT_EQ(std::u16string(out), u"A:\\DUMMY");
  });
}

}  // namespace
