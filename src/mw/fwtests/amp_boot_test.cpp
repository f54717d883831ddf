// The middleware start on the real firmware: main_task runs amp_init on the
// simulated board; every id word it keeps, the registry it fills and the
// tasks it starts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fw_harness.h"
#include "mw/dpof.h"
#include "mw/editor.h"
#include "mw/ext.h"
#include "mw/impl_tables.h"
#include "mw/monitor.h"
#include "mw/pending.h"
#include "mw/recorder.h"
#include "mw/registry.h"
#include "mw/resource.h"
#include "mw/stream.h"
#include "seams.h"
#include "sys/extdev.h"
#include "sys/hmi.h"
#include "sys/pending.h"
#include "sys/task_name.h"

namespace {

int tasks_named(const char* name) {
  int n = 0;
  for (ID id = 1; id <= 96; ++id) n += std::string(task_get_name(id)) == name;
  return n;
}

std::vector<std::int32_t> demuxers(int player) {
  std::int32_t ids[8] = {};
  int n = plyr_pending_formats(player, ids, 8);
  return n < 0 ? std::vector<std::int32_t>{} : std::vector<std::int32_t>(ids, ids + n);
}

TEST(AmpBoot, RegistersEverythingInOrderAndKeepsEveryId) {
  // The test reads the HMI queue itself: no Host Control Manager.
  fwh::Options o;
  o.bootopt = "app=disable";
  fwh::Run r = fwh::boot([] {
    const amp_ids_t& a = amp_ids;
    // Edit formats: tables lent back by the format class, ids 25-29; the
    // AVCHD editor instance id replaces the AVCHD edit-format id.
    const mw_format_ops* edit_tables[5] = {&fmt_isoedit, &fmt_avchd_file_edit, &fmt_tsmarkedit, &fmt_exifedit,
                                           &fmt_aviedit};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(a.edit_ops[i], edit_tables[i]) << i;
    EXPECT_EQ(a.edit_fmt[0], 25);
    EXPECT_EQ(a.edit_fmt[1], 1);
    EXPECT_EQ(a.edit_fmt[2], 27);
    EXPECT_EQ(a.edit_fmt[3], 28);
    EXPECT_EQ(a.edit_fmt[4], 29);
    // Streams in registration order: file, memory, asynchronous, external,
    // PC camera, buffer, USB, USB MJPEG.
    const std::int32_t streams[8] = {a.stream_fio,   a.stream_mio, a.stream_aio,   a.stream_ext,
                                     a.stream_pccam, a.stream_bio, a.stream_usbio, a.stream_usbmjpeg};
    const mw_stream_ops* stream_tables[8] = {&STREAM_FIO,   &STREAM_MIO, &STREAM_AIO,   &STREAM_EXTERNAL,
                                             &STREAM_PCCAM, &STREAM_BIO, &STREAM_USBIO, &STREAM_USBMJPEG};
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(streams[i], i);
      EXPECT_EQ(mw_registry.streams[i], stream_tables[i]) << i;
    }
    EXPECT_EQ(mw_registry.stream_count, 8);
    // Editor instances ISO, TS mark, EXIF, AVI.
    EXPECT_EQ(a.editor_iso, 0);
    EXPECT_EQ(a.editor_tsmark, 2);
    EXPECT_EQ(a.editor_exif, 3);
    EXPECT_EQ(a.editor_avi, 4);
    // Format ids 0-24 in registration order.
    const std::int32_t formats[25] = {a.dummymux,  a.avchdmux,      a.avchdthmmux, a.tsmux,    a.rttsmux,
                                      a.usbmux,    a.msmp4mux,      a.mp4mux,      a.movmux,   a._3gpmux,
                                      a.custommux, a.exifmux,       a.dngmux,      a.wavmux,   a.avimux,
                                      a.isodemux,  a.avchddemux,    a.avchdthmdemux, a.tsdemux, a.exifdemux,
                                      a.ac3demux,  a.aacdemux,      a.mp3demux,    a.wavdemux, a.avidemux};
    for (int i = 0; i < 25; ++i) EXPECT_EQ(formats[i], i);
    EXPECT_EQ(mw_registry.format_count, 30);
    EXPECT_EQ(mw_registry.formats[7], &fmt_mp4mux);
    EXPECT_EQ(mw_registry.formats[29], &fmt_aviedit);
    // Recorder kinds registered av, sound, photo, PC camera, playback
    // capture, one pipeline each (1 to 5).
    EXPECT_EQ(a.kind_av, 0);
    EXPECT_EQ(a.kind_sound, 1);
    EXPECT_EQ(a.kind_photo, 2);
    EXPECT_EQ(a.kind_pccam, 3);
    EXPECT_EQ(a.kind_pbcap, 4);
    EXPECT_EQ(a.rec_av, 1);
    EXPECT_EQ(a.rec_sound, 2);
    EXPECT_EQ(a.rec_photo, 3);
    EXPECT_EQ(a.rec_pccam, 4);
    EXPECT_EQ(a.rec_pbcap, 5);
    EXPECT_EQ(mw_registry.recorder_core, &rec_core_ops);
    EXPECT_EQ(mw_registry.recorder_count, 5);
    // Players video, photo, sound, thumbnail with their demuxers in order.
    EXPECT_EQ(a.player_video, 0);
    EXPECT_EQ(a.player_photo, 1);
    EXPECT_EQ(a.player_sound, 2);
    EXPECT_EQ(a.player_thumb, 3);
    EXPECT_EQ(demuxers(0), (std::vector<std::int32_t>{15, 18, 16, 24}));
    EXPECT_EQ(demuxers(1), (std::vector<std::int32_t>{19, 17}));
    EXPECT_EQ(demuxers(2), (std::vector<std::int32_t>{21, 20, 22, 23}));
    EXPECT_EQ(demuxers(3), (std::vector<std::int32_t>{18, 15, 16, 17, 24, 19}));
    // Monitors AVSYNC, storage, PCBR, VOUT, VOUT2, VDSP; the spares stay.
    const amp_mon_ids_t& m = amp_mon_ids;
    EXPECT_EQ(m.avsync, 0);
    EXPECT_EQ(m.storage, 1);
    EXPECT_EQ(m.pcbr, 2);
    EXPECT_EQ(m.vout, 3);
    EXPECT_EQ(m.vout2, 4);
    EXPECT_EQ(m.vdsp, 5);
    EXPECT_EQ(m.spare, 0xff);
    EXPECT_EQ(m.spare2, 0xff);
    EXPECT_EQ(m.cur_recorder, a.rec_av);
    EXPECT_EQ(mw_registry.monitor_count, 6);
    // The recorder got VDSP, spare, AVSYNC, storage, PCBR, spare.
    const std::int32_t handed[6] = {5, 0xff, 0, 1, 2, 0xff};
    rec_av_view_t av{};
    ASSERT_EQ(rec_av_view(0, &av), 0);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(av.monitors[k], handed[k]) << k;
    // The one-slot kinds and the services.
    EXPECT_EQ(mw_registry.dmf[0], &dmf_dcf_ops);
    EXPECT_EQ(mw_registry.dmf[1], &dmf_avchd_ops);
    EXPECT_EQ(mw_registry.dmf[2], &dmf_dcf_ops2);
    EXPECT_EQ(mw_registry.resource, &mw_resource_impl);
    EXPECT_EQ(mw_registry.display, &mw_display_d1);
    EXPECT_EQ(mw_registry.graphics, &mw_graphics_gobj);
    EXPECT_EQ(mw_registry.simgmgr, &VLTA_SENSOR_IMG);
    EXPECT_EQ(mw_registry.editor, &vlta_editor);
    EXPECT_EQ(mw_registry.ext, &vlta_ext);
    EXPECT_EQ(mw_registry.player, &plyr_core_ops);
    EXPECT_EQ(mw_registry.dpof, &vlta_dpof);
    EXPECT_EQ(mw_registry.playlist, nullptr);  // registered by the applications
    EXPECT_EQ(mw_registry.dbos, nullptr);
    EXPECT_EQ(mw_registry.yuvimgmgr, nullptr);
    EXPECT_EQ(mw_registry.variant_code, -1);
    EXPECT_GT(mw_registry.event_flag, 0);
    EXPECT_GT(mw_registry.vout_irq_flag, 0);
    EXPECT_GT(mw_registry.irq2_flag, 0);
    EXPECT_GT(mw_registry.vdsp_irq_flag, 0);
    // Tasks of the middleware start.
    for (const char* name : {"Async Operation Manager", "Framerate monitor (VDSP)", "Framerate monitor (AVSYNC)",
                             "Framerate monitor (VOUT)", "Framerate monitor (VOUT2)", "Storage monitor",
                             "PCBR monitor"})
      EXPECT_EQ(tasks_named(name), 1) << name;
    // Middleware results reach the HMI queue.
    ASSERT_EQ(mw_registry.app_msg_cb, &hmi_send_msg);
    EXPECT_EQ(AMP_system_cmd(0xb0000093u, 0x40060004, 0), 0);
    std::uint32_t code = 0;
    ASSERT_EQ(hmi_trcv_msg(&code, 100), E_OK);
    EXPECT_EQ(code, 0x40060004u);
  }, o);
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(r.console.find("iavbuf param"), std::string::npos) << r.console;
  EXPECT_EQ(r.console.find("Too many MW"), std::string::npos);
}

TEST(AmpBoot, NoMiddlewareWithoutTheDspInterface) {
  for (const char* opt : {"mw=disable", "iav=disable"}) {
    fwh::Options o;
    o.bootopt = opt;
    fwh::Run r = fwh::boot(
        [] {
          EXPECT_EQ(mw_registry.stream_count, 0);
          EXPECT_EQ(mw_registry.app_msg_cb, nullptr);
          EXPECT_EQ(amp_mon_ids.vdsp, 0xff);
          EXPECT_EQ(tasks_named("Async Operation Manager"), 0);
        },
        o);
    EXPECT_TRUE(r.body_finished) << opt << ": " << r.detail;
  }
}

// The sensor driver's menu texts reach the graphics string command on the
// real firmware once the middleware has started, not the placeholder note.
struct SentText {
  VP_INT table, id;
  std::u16string text;
};
std::vector<SentText> g_sent;
// The graphics implementation's command slot, noting each string update
// before the implementation takes it.
const mw_graphics_ops* g_graphics = nullptr;
int capture_strings(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  if (cmd == 0xb5000011u) {
    const VP_INT* rec = reinterpret_cast<const VP_INT*>(p2);
    g_sent.push_back({p1, rec[0], reinterpret_cast<const char16_t*>(rec[1])});
  }
  return g_graphics->func(cmd, p1, p2);
}

TEST(AmpBoot, SensorMenuTextsReachTheGraphicsStringTables) {
  fwh::Run r = fwh::boot([] {
    g_sent.clear();
    g_graphics = mw_registry.graphics;
    ASSERT_NE(g_graphics, nullptr);
    mw_graphics_ops noting = *g_graphics;
    noting.func = capture_strings;
    mw_registry.graphics = &noting;
    unsigned notes = pending_count("AMP_gobj_update_string");
    sensor_dev_board_init();
    sensor_dev_op5();
    mw_registry.graphics = g_graphics;
    EXPECT_EQ(pending_count("AMP_gobj_update_string"), notes);
    ASSERT_GE(g_sent.size(), 10u);
    bool found = false;
    for (const SentText& t : g_sent) found |= t.id == 157 && t.text.find(u"16:9") != std::u16string::npos;
    EXPECT_TRUE(found) << "the first video resolution text, id 157";
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

}  // namespace
