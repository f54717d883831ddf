// The middleware start: registration order, ids kept, variant latch.
#include <gtest/gtest.h>

#include "mw/amp.h"
#include "mw/dpof.h"
#include "mw/editor.h"
#include "mw/ext.h"
#include "mw/impl_tables.h"
#include "mw/recorder.h"
#include "mw/resource.h"
#include "mw_fixture.h"
#include "../pending/seams.h"

namespace {

// The photo player refuses its IAV buffer settings.
int answer(const fake::Call& c) {
  if (c.who == "player" && c.cmd == 0xc000021cu) return c.p1 == 1 ? -1 : 0;
  return 0;
}

class AmpInit : public mwtest::MwTest {
 protected:
  void SetUp() override {
    mw_reset();  // before the fakes put their seams in
    MwTest::SetUp();
    fake::s().answer = answer;
  }
};

TEST_F(AmpInit, RegistersInOrderAndKeepsTheIds) {
  run([] {
    ASSERT_EQ(AMP_system_cmd(0xb0000001u, 0x302, 0), 0);
    amp_init();
    std::uint32_t v = 0;
    AMP_system_cmd(0xb0000002u, reinterpret_cast<VP_INT>(&v), 0);
    EXPECT_EQ(v, 0x302u);
    EXPECT_EQ(AMP_system_cmd(0xb0000001u, 0x303, 0), -1);
    AMP_system_cmd(0xb0000002u, reinterpret_cast<VP_INT>(&v), 0);
    EXPECT_EQ(v, 0x302u);
    // Monitors in the order AVSYNC, storage, PCBR, VOUT, VOUT2, VDSP.
    EXPECT_EQ(amp_mon_ids.avsync, 0);
    EXPECT_EQ(amp_mon_ids.storage, 1);
    EXPECT_EQ(amp_mon_ids.pcbr, 2);
    EXPECT_EQ(amp_mon_ids.vout, 3);
    EXPECT_EQ(amp_mon_ids.vout2, 4);
    EXPECT_EQ(amp_mon_ids.vdsp, 5);
    EXPECT_EQ(amp_mon_ids.spare, 0xff);
    EXPECT_EQ(amp_mon_ids.cur_recorder, amp_ids.rec_av);
    // Kinds 0 to 4 on pipelines 1 to 5, in the order av, sound, photo, PC camera, playback capture.
    const std::int32_t kinds[] = {amp_ids.kind_av, amp_ids.kind_sound, amp_ids.kind_photo, amp_ids.kind_pccam,
                                  amp_ids.kind_pbcap};
    const std::int32_t pipes[] = {amp_ids.rec_av, amp_ids.rec_sound, amp_ids.rec_photo, amp_ids.rec_pccam,
                                  amp_ids.rec_pbcap};
    for (int k = 0; k < 5; ++k) {
      EXPECT_EQ(kinds[k], k);
      EXPECT_EQ(pipes[k], k + 1);
    }
    EXPECT_EQ(mw_registry.recorders[0], &rec_av_ops);
    EXPECT_EQ(mw_registry.recorders[4], &rec_pbcap_ops);
    // Format ids follow the registration order; editors are 25 to 29.
    EXPECT_EQ(amp_ids.dummymux, 0);
    EXPECT_EQ(amp_ids.mp4mux, 7);
    EXPECT_EQ(amp_ids.avimux, 14);
    EXPECT_EQ(amp_ids.avidemux, 24);
    EXPECT_EQ(amp_ids.edit_fmt[0], 25);
    EXPECT_EQ(amp_ids.edit_fmt[4], 29);
    EXPECT_EQ(mw_registry.format_count, 30);
    EXPECT_EQ(mw_registry.formats[7], &fmt_mp4mux);
    EXPECT_EQ(amp_ids.edit_ops[0], &fmt_isoedit);
    // The AVCHD editor instance id replaces its edit-format id.
    EXPECT_EQ(amp_ids.editor_iso, 0);
    EXPECT_EQ(amp_ids.edit_fmt[1], 1);
    EXPECT_EQ(amp_ids.editor_avi, 4);
    // The one-slot kinds and the services are in the registry.
    EXPECT_EQ(mw_registry.display, &mw_display_d1);
    EXPECT_EQ(mw_registry.simgmgr, &VLTA_SENSOR_IMG);
    EXPECT_EQ(mw_registry.editor, &vlta_editor);
    EXPECT_EQ(mw_registry.ext, &vlta_ext);
    EXPECT_EQ(mw_registry.dpof, &vlta_dpof);
    EXPECT_EQ(mw_registry.resource, &mw_resource_impl);
    EXPECT_EQ(mw_registry.app_msg_cb, &hmi_send_msg);
    // Monitor ids handed to the recorder: VDSP, spare, AVSYNC, storage, PCBR, spare.
    rec_av_view_t av{};
    ASSERT_EQ(rec_av_view(0, &av), 0);
    EXPECT_EQ(std::vector<std::int32_t>(av.monitors, av.monitors + 6),
              (std::vector<std::int32_t>{5, 0xff, 0, 1, 2, 0xff}));
    // The photo player takes its iavbuf settings (no limit, the transcoding
    // reserve, 512 KB more).
    EXPECT_FALSE(fake::logged("Set iavbuf param to photo player fail. Use default settings"));
    // Formats handed to the players: the video player keeps its four, the
    // photo player its two and the thumbnail player its own; the sound
    // pipe, still a placeholder, notes its four.
    EXPECT_EQ(fake::count_calls("player", 0xc0000219u), 4);
    EXPECT_EQ(plyr_pending_formats(amp_ids.player_video, nullptr, 0), 4);
    EXPECT_EQ(plyr_pending_formats(amp_ids.player_photo, nullptr, 0), 2);
    EXPECT_EQ(amp_ids.player_thumb, 3);
  });
}

// The free-space value's semaphore exists once the middleware has started,
// so the first reader already reads under it.
TEST_F(AmpInit, FreeSpaceLatchIsCreatedAtStartUp) {
  run([] {
    amp_init();
    std::uint32_t v = 77;
    EXPECT_EQ(AMP_sem_unlock(&v), 0);
    EXPECT_EQ(v, 0u);
  });
}

// The sensor driver's menu texts reach the graphics string tables once the
// middleware has started.
TEST_F(AmpInit, InstallsTheGraphicsStringUpdaterForTheSensorDriver) {
  run([] {
    EXPECT_EQ(fake::s().string_updater, nullptr);
    amp_init();
    EXPECT_EQ(fake::s().string_updater, &AMP_gobj_update_string);
  });
}

TEST_F(AmpInit, FailingRecorderCoreLeavesNoKinds) {
  run([] {
    // A core that was started before refuses to start again.
    ASSERT_GE(mw_recorder_init(), 0);
    amp_init();
    EXPECT_TRUE(fake::logged("mw_recorder_init: Already initialized"));
    EXPECT_EQ(mw_registry.recorder_count, 0);
    EXPECT_EQ(amp_ids.rec_av, 0);
    EXPECT_EQ(amp_ids.kind_av, 0);
    EXPECT_EQ(amp_mon_ids.cur_recorder, -1);
    EXPECT_EQ(fake::count_calls("recorder", 0xba000002u), 0);
    std::uint32_t v = 0;
    AMP_system_cmd(0xb0000002u, reinterpret_cast<VP_INT>(&v), 0);
    EXPECT_EQ(v, 0xffffffffu);
  });
}

}  // namespace
