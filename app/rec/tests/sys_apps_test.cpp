// The system applications in the firmware, driven as the main loop drives
// them: the boot splash, the power-off, VIO's lists, the firmware update and
// the movie recovery. Middleware answers come from the real middleware and
// its placeholders; the calls of the services not built yet are read back
// from their placeholders.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/hcm.h"
#include "app/hmsg.h"
#include "app/keys.h"
#include "app/popup.h"
#include "app/pref.h"
#include "app/res_table.h"
#include "app/sys_apps.h"
#include "app/sys_status.h"
#include "card_insert.h"
#include "status_seen.h"
#include "fw_harness.h"
#include "dsp/vout.h"
#include "image/imgr.h"
#include "mw/amp.h"
#include "mw/async_op.h"
#include "mw/pending.h"
#include "mw/registry.h"
#include "storage/ff.h"
#include "storage/nvd.h"
#include "storage/scardmgr.h"
#include "kernel/itron.h"
#include "sys/hmi.h"
#include "sys/pending.h"
#include "sys/pending_app.h"
#include "test_support/card_image.h"
#include "test_support/pattern.h"
#include "test_support/python.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

bool has(const std::string& s, const std::string& t) { return s.find(t) != std::string::npos; }
std::size_t count_of(const std::string& s, const std::string& t) {
  std::size_t n = 0;
  for (std::size_t at = s.find(t); at != std::string::npos; at = s.find(t, at + 1)) ++n;
  return n;
}

constexpr std::array<UW, 5> kIds{1, 2, 13, 14, 15};

// A stand-in for the recorder the boot chooses: it only notes its start.
int g_rec_starts = 0, g_rec_stops = 0;
app_info_t g_rec16 = {16, 1, 0, 0, 0, 0, 0, [](UW) -> INT { return 0; }, app_request,
                      [] {
                        ++g_rec_starts;
                        g_rec16.flags |= APP_FLAG_STARTED | APP_FLAG_READY;
                        return INT{0};
                      },
                      [] {
                        ++g_rec_stops;
                        return INT{0};
                      }};

// The records back at power-on: only the root runs.
void reset_chain() {
  for (UW id : kIds) {
    app_info_t* a = app_lookup(id);
    a->flags = id == 2 ? APP_FLAG_COVERING : 0;
    a->attr = a->parent = a->child = a->previous = 0;
  }
  g_rec16.flags = 0;
  g_rec_starts = g_rec_stops = 0;
  app_root.child = 0;
  app_cur_id = 0;
  sys_status.pending_app = 0;
  std::uint32_t m = 0;
  while (hmi_trcv_msg(&m, 0) == E_OK) {
  }
}

// Hands the waiting messages to the current application, as the main loop
// does, until none comes for `quiet_ms`; the messages in order.
void pump_into(std::vector<UW>& seen, int quiet_ms = 300) {
  std::uint32_t m = 0;
  while (hmi_trcv_msg(&m, quiet_ms) == E_OK) {
    seen.push_back(m);
    app_info_t* cur = app_lookup(app_cur_id);
    if ((m & 0xffff0000u) == 0x000a0000u) app_timer_tick(m & 0xffffu);
    else if (cur && cur->on_message) cur->on_message(m);
  }
}
std::vector<UW> pump(int quiet_ms = 300) {
  std::vector<UW> seen;
  pump_into(seen, quiet_ms);
  return seen;
}

// The main loop for up to `ms` (or until `done` holds): ticks to their
// timer handlers, every other message to the current application; those
// other messages, in order.
std::string main_loop_for(UW ms, const std::function<bool()>& done = nullptr) {
  SYSTIM t0{}, t{};
  get_tim(&t0);
  std::string got;
  std::uint32_t m = 0;
  do {
    if (hmi_trcv_msg(&m, 100) == E_OK) {
      app_info_t* cur = app_lookup(app_cur_id);
      if ((m & 0xffff0000u) == 0x000a0000u) {
        app_timer_tick(m & 0xffffu);
      } else {
        got += std::to_string(m) + " ";
        if (cur && cur->on_message) cur->on_message(m);
      }
    }
    get_tim(&t);
  } while (!(done && done()) && t.ltime - t0.ltime < ms);
  return got;
}

std::vector<UW> drain() {
  std::vector<UW> v;
  std::uint32_t m = 0;
  while (hmi_trcv_msg(&m, 0) == E_OK) v.push_back(m);
  return v;
}

// The firmware up without the Host Control Manager: the test is the loop.
// Slot 16 holds the stand-in recorder while the body runs.
fwh::Run in_firmware(const std::function<void()>& body, fwh::Options o = {}) {
  o.bootopt = "app=disable" + (o.bootopt.empty() ? std::string() : " " + o.bootopt);
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_EQ(pref_load(), 0);
        pref_set(pref_f::battery_level, 4);  // as the start-up sets it on external power
        app_timer_init();
        app_info_t* saved16 = app_table[16];
        app_table[16] = &g_rec16;
        reset_chain();
        pending_reset();
        body();
        app_table[16] = saved16;
        fwh::drain_log();
      },
      o);
  return r;
}

// Makes app_select_boot_app choose 16.
void boot_to_16() {
  sys_status.sensor_mode = 1;
  pref_set(pref_f::dsc_type, 1);
  pref_set(pref_f::mode, 0);
  sys_status.usb_connect = 0;
}

// The file the photo player was asked about by the logo's open.
std::u16string g_opened;
int catch_open(const mw_pending_call_t* c, int*) {
  if (std::strcmp(c->who, "player") == 0 && c->cmd == 0xc000021bu && c->p1 == amp_ids.player_photo)
    g_opened = reinterpret_cast<const char16_t*>(reinterpret_cast<const VP_INT*>(c->p2)[0]);
  return 0;
}

// ------------------------------------------------------------------ boot splash

TEST(BootSplash, RefusesBeforeStartThenHandlesTheFirstPlayStateOnly) {
  fwh::Run r = in_firmware([] {
    EXPECT_EQ(app_boot_splash.on_message(7), -1);
    app_request(1);
    ASSERT_EQ(app_cur_id, 1u);
    // No recorder fits (no sensor mode): the splash stays, ready.
    const std::vector<UW> seen = pump();
    EXPECT_EQ(seen, std::vector<UW>{7u}) << "the photo player answers with its play state";
    EXPECT_TRUE(app_boot_splash.flags & APP_FLAG_READY);
    // The stop reaches the busy photo player as its close.
    const unsigned stops = mw_pending_count("player", 0xc0010433u);
    EXPECT_EQ(stops, 1u);
    EXPECT_EQ(app_boot_splash.on_message(7), 0);
    EXPECT_EQ(mw_pending_count("player", 0xc0010433u), stops) << "a second 7 does nothing";
    EXPECT_EQ(app_boot_splash.on_message(0xfffe0001u), -1);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_TRUE(has(r.console, "Boot Splash handles message for other application!\r\n"));
  EXPECT_EQ(count_of(r.console, "boot_splash_on_message drive_letter="), 1u) << r.console;
  EXPECT_TRUE(has(r.console, "---> bootup to app: -1"));
}

TEST(BootSplash, NoPowerGoesToPowerOffElseToTheBootApplication) {
  struct Case {
    const char* name;
    W battery;
    UB usb, car;
    bool off;
  };
  const Case cases[] = {
      {"nothing", 0, 0, 0, true},      {"battery level", 4, 0, 0, false}, {"battery level 1", 1, 0, 0, false},
      {"car power", 0, 0, 1, false},   {"USB host", 0, 1, 0, false},       {"USB not a host", 0, 2, 0, true},
  };
  std::vector<std::string> got;
  fwh::Run r = in_firmware([&] {
    for (const Case& c : cases) {
      reset_chain();
      pending_reset();
      boot_to_16();
      status_msg_clear();
      pref_set(pref_f::battery_level, c.battery);
      sys_status.car_power = c.car;
      app_request(1);
      sys_status.usb_connect = c.usb;  // after the start: the boot choice reads it too
      // The USB case before starts the mass-storage application, whose
      // leftover messages may come first: the splash waits for its own.
      std::uint32_t m = 0;
      for (int k = 0; k < 8 && m != 7u; ++k) ASSERT_EQ(hmi_trcv_msg(&m, 1000), E_OK) << c.name;
      ASSERT_EQ(m, 7u) << c.name;
      app_boot_splash.on_message(m);
      drain();  // the power-off's own play state is not fed: it would switch off
      std::intptr_t id = -1, blink = -1;
      const bool no_power = status_msg_last(&id, &blink) == 0 && id == 15 && blink == 0;
      got.push_back(std::string(c.name) + (app_cur_id == 13 ? " off" : " on") + (no_power ? " NO POWER" : ""));
      EXPECT_EQ(app_cur_id == 13, c.off) << c.name;
      EXPECT_EQ(no_power, c.off) << c.name;
      if (!c.off && c.usb == 0) {
        EXPECT_EQ(g_rec_starts, 1) << c.name;
      }
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(count_of(r.console, ">>>>>> low power,..power off"), 2u);
}

bool drive_g_ready() { return fwcard::nand_drive_ready(SCM_SLOT_NAND2, u"G:\\PROBE.TXT"); }
bool nand_drives_ready() { return fwcard::nand_drive_ready(SCM_SLOT_NAND, u"A:\\PROBE.TXT") && drive_g_ready(); }

TEST(BootSplash, StartLogoOfDriveGWhenItIsNotEmptyElseOfTheRom) {
  struct Case {
    const char* name;
    int bytes;  // -1: no file
    char16_t letter;
    const char* line;
  };
  const Case cases[] = {{"no file", -1, u'Z', "No G logo"},
                        {"empty file", 0, u'Z', "No G logo"},
                        {"three bytes", 3, u'G', "G logo exist"}};
  std::vector<std::u16string> opened;
  fwh::Options o;
  o.nand = fwcard::chip_with_drive_g();
  o.until = 300 * sim::kSec;
  fwh::Run r = in_firmware([&] {
    ASSERT_TRUE(drive_g_ready());
    mw_pending_set_hook(catch_open);
    for (const Case& c : cases) {
      reset_chain();
      ff_remove(u"G:\\logo.jpg");
      if (c.bytes >= 0) {
        ff_file_t* f = ff_fopen(u"G:\\logo.jpg", u"w");
        ASSERT_NE(f, nullptr);
        const char bytes[3] = {1, 2, 3};
        if (c.bytes > 0) {
          ASSERT_EQ(ff_fwrite(bytes, 1, static_cast<std::uint32_t>(c.bytes), f), 3u);
        }
        ff_fclose(f);
      }
      g_opened.clear();
      app_request(1);
      pump();
      opened.push_back(g_opened);
    }
    mw_pending_set_hook(nullptr);
  }, o);
  ASSERT_TRUE(r.body_finished) << r.detail;
  ASSERT_EQ(opened.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::u16string want = std::u16string(1, cases[i].letter) + u":\\logo.jpg";
    EXPECT_EQ(opened[i], want) << cases[i].name;
  }
  EXPECT_TRUE(has(r.console, "No G logo\r\nboot_splash_on_message drive_letter=Z"));
  EXPECT_TRUE(has(r.console, "G logo exist\r\nboot_splash_on_message drive_letter=G"));
}

TEST(BootSplash, AMissingPhotoPlayerDoesNotHoldTheCamera) {
  fwh::Run r = in_firmware([] {
    const std::int32_t photo = amp_ids.player_photo;
    amp_ids.player_photo = 77;  // no such player: the play state never comes from it
    boot_to_16();
    pref_set(pref_f::battery_level, 4);
    app_request(1);
    const std::vector<UW> seen = pump();
    amp_ids.player_photo = photo;
    EXPECT_EQ(seen, std::vector<UW>{7u}) << "the splash goes on as on 7";
    EXPECT_EQ(g_rec_starts, 1);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// ------------------------------------------------------------------ power-off

// The power-off from its start to the power cut; `early` is handed to it
// before its play state, `answer` (when not 0) is handed in place of the
// shutdown's own answer;
// without a photo player its play state never comes from the player.
fwh::Run power_off_run(UW early, UW answer, bool no_player = false) {
  return in_firmware([=] {
    if (no_player) amp_ids.player_photo = 77;
    app_request(13);
    ASSERT_EQ(app_cur_id, 13u);
    EXPECT_EQ(app_poweroff.flags & 0x105u, 0x105u);
    app_poweroff.on_message(early);
    fwh::drain_log();
    EXPECT_FALSE(has(fwh::console(), "@Shutdown System")) << "nothing was queued yet";
    std::uint32_t m = 0;
    ASSERT_EQ(hmi_trcv_msg(&m, 1000), E_OK);
    ASSERT_EQ(m, 7u);
    app_poweroff.on_message(m);
    // The main loop, without the heap: the run ends inside it. With an
    // answer of the test's, it is handed in place of the shutdown's own
    // once the shutdown answered: that answer alone, done or failed, must
    // switch the power off.
    while (hmi_trcv_msg(&m, 1000) == E_OK) app_poweroff.on_message(answer != 0 && m == 0x40060000u ? answer : m);
    ADD_FAILURE() << "the power-off came back";
  });
}

TEST(PowerOff, OnlyTheShutdownItQueuedSwitchesThePowerOffDoneOrFailed) {
  for (UW answer : {0u, 0x40060001u, 0x40060000u}) {
    // The last: the photo player is missing, the power-off goes on as on 7.
    const std::int32_t photo = amp_ids.player_photo;
    const fwh::Run r = power_off_run(0x40060000u, answer, answer == 0x40060000u);
    amp_ids.player_photo = photo;
    EXPECT_EQ(r.why, sim::StopReason::PowerOff) << r.detail;
    const std::size_t banner = r.console.find("=========================\r\n======= Power Off =======\r\n");
    ASSERT_NE(banner, std::string::npos) << r.console;
    EXPECT_LT(banner, r.console.find("@Shutdown System"));
    EXPECT_EQ(count_of(r.console, "@Shutdown System"), 1u);
    EXPECT_TRUE(has(r.console, "No G off logo exist"));
  }
}

// At the Host Control Manager's priority the power-off runs above the
// asynchronous manager, which takes the shutdown up only once the
// application waits. A result that arrives before that (an earlier
// operation's, done or failed) is not the shutdown's answer: the power goes
// only after the drives were synced. With the LCD as output, the panel's
// bit of the output control is cleared on the way.
TEST(PowerOff, AnEarlierOperationsResultDoesNotSwitchThePowerOffBeforeTheSync) {
  bool survived = false;
  fwh::Options o;
  o.body_pri = 55;
  const fwh::Run r = in_firmware(
      [&] {
        app_request(13);
        ASSERT_EQ(app_cur_id, 13u);
        std::uint32_t m = 0;
        ASSERT_EQ(hmi_trcv_msg(&m, 1000), E_OK);
        ASSERT_EQ(m, 7u);
        ASSERT_EQ(sys_status.vout, 0u) << "the LCD is the output";
        vout_set_ctrl_bit4(0, 0);  // as the panel's start leaves it
        ASSERT_NE(vout_get_ctrl_shadow(0) & 0x10u, 0u) << "the panel's output bit before";
        app_poweroff.on_message(m);
        EXPECT_EQ(vout_get_ctrl_shadow(0) & 0x10u, 0u) << "the panel's output bit after";
        EXPECT_LT(static_cast<std::int32_t>(mw_async_op_begun() - mw_async_op_queued()), 0)
            << "the shutdown was taken up already";
        for (UW earlier : {0x40060000u, 0x40060001u}) app_poweroff.on_message(earlier);
        survived = true;
        while (hmi_trcv_msg(&m, 1000) == E_OK) app_poweroff.on_message(m);
        ADD_FAILURE() << "the power-off came back";
      },
      o);
  EXPECT_TRUE(survived) << "an earlier operation's result switched the power off";
  EXPECT_EQ(r.why, sim::StopReason::PowerOff) << r.detail;
  EXPECT_EQ(count_of(r.console, "@Shutdown System"), 1u);
}

// An earlier operation's result may still wait in the queue after the
// manager took the shutdown up (the power-off's own waits let both run):
// read then, it is not the shutdown's answer either; the power goes only
// once the drives were synced.
TEST(PowerOff, AnEarlierResultReadAfterTheSyncWasTakenUpDoesNotSwitchThePowerOff) {
  bool survived = false;
  fwh::Options o;
  o.body_pri = 55;
  const fwh::Run r = in_firmware(
      [&] {
        ASSERT_TRUE(nand_drives_ready());
        ff_file_t* f = ff_fopen(u"A:\\OLD.TXT", u"w");
        ASSERT_NE(f, nullptr);
        ff_fclose(f);
        app_request(13);
        ASSERT_EQ(app_cur_id, 13u);
        std::uint32_t m = 0;
        ASSERT_EQ(hmi_trcv_msg(&m, 1000), E_OK);
        ASSERT_EQ(m, 7u);
        ASSERT_EQ(mw_async_op_cmd(MW_ASYNC_DELETE, reinterpret_cast<VP_INT>(u"A:\\OLD.TXT"), 0), 0);
        app_poweroff.on_message(m);  // the deletion ends during its waits
        dly_tsk(20);                 // the manager takes the sync up
        ASSERT_EQ(mw_async_op_begun(), mw_async_op_queued()) << "the sync was not taken up";
        ASSERT_EQ(hmi_trcv_msg(&m, 0), E_OK);
        ASSERT_EQ(m, 0x40060000u) << "the deletion's result";
        app_poweroff.on_message(m);
        survived = true;
        while (hmi_trcv_msg(&m, 1000) == E_OK) app_poweroff.on_message(m);
        ADD_FAILURE() << "the power-off came back";
      },
      o);
  EXPECT_TRUE(survived) << "the deletion's result switched the power off before the sync answered";
  EXPECT_EQ(r.why, sim::StopReason::PowerOff) << r.detail;
  EXPECT_EQ(count_of(r.console, "@Shutdown System"), 1u);
}

// ------------------------------------------------------------------ VIO

TEST(Vio, ListsStopAtTheirFirstAndLastItem) {
  fwh::Run r = in_firmware([] {
    for (vio_page_t* p : {&vio_input_page, &vio_output_page}) {
      p->selected = p->first = p->row = 0;
      for (UW i = 0; i < p->count + 2; ++i) EXPECT_EQ(vio_list_on_message(p, 0xfffe0001u), 0);
      EXPECT_EQ(p->selected, p->count - 1) << p->bit;
      EXPECT_EQ(p->row, p->count - 1) << p->bit;
      EXPECT_EQ(p->first, 0u) << p->bit;
      for (UW i = 0; i < p->count + 2; ++i) EXPECT_EQ(vio_list_on_message(p, 0xfffe0000u), 0);
      EXPECT_EQ(p->selected, 0u) << p->bit;
      EXPECT_EQ(p->row, 0u) << p->bit;
      EXPECT_EQ(vio_list_on_message(p, 0xfffe000cu), -1) << "not a list message";
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// SENSOR on the input page takes, for every size of the resolution table,
// the sensor mode the recorder's own configuration gives that size, and one
// the image manager starts (1080p30/25 once took 2 and 7, which it refuses,
// and the camera recorded the board's test pattern).
TEST(Vio, SensorChoiceTakesTheTablesModeOfEverySizeAndTheImageManagerAcceptsIt) {
  fwh::Run r = in_firmware([] {
    for (W video_system : {0, 1}) {
      pref_set(pref_f::video_system, video_system);
      app_load_mode_tables();
      for (UW mres = 0; app_res_frame_code(static_cast<UW>(video_system), mres) >= 0; ++mres) {
        SCOPED_TRACE(testing::Message() << "video system " << video_system << " mres " << mres);
        pref_set(pref_f::mres, static_cast<W>(mres));
        sys_status.vio_boot_choice = 0;
        sys_status.vio_confirmed = 0;
        sys_status.sensor_mode = 0xee;
        sys_status.linein_kind = 9;
        vio_input_page.selected = vio_input_page.first = vio_input_page.row = 0;
        EXPECT_EQ(vio_list_on_message(&vio_input_page, HMSG_USER_OK), 0);
        const UB mode = sys_status.sensor_mode;
        EXPECT_EQ(sys_status.linein_kind, 0u);
        EXPECT_EQ(mode, app_res_sensor_mode_id(mres)) << "the resolution table's mode";
        if (mres < std::size(rec_size_settings)) {
          EXPECT_EQ(mode, rec_size_settings[mres]) << "the mode the sensor reports for the size";
        }
        EXPECT_GE(img_video_source_sensor_mode(mode), 0) << "source " << int{mode} << " refused";
        if (mres == 2 || mres == 5) {  // 1080 lines at 30/25 frames: the 1080-line read-out
          EXPECT_EQ(mode, video_system == 0 ? 1u : 6u);
        }
      }
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(Vio, ConfirmingBothPagesAtBootHandsOver) {
  fwh::Run r = in_firmware([] {
    boot_to_16();
    app_request(16);
    ASSERT_EQ(app_cur_id, 16u);
    sys_status.vio_boot_choice = 0;
    sys_status.vio_confirmed = 0;
    app_request(2);
    ASSERT_EQ(app_cur_id, 2u);
    EXPECT_EQ(g_rec_stops, 1) << "VIO covers its parent";
    pump();  // the video player's play state: ready
    EXPECT_TRUE(app_vio.flags & APP_FLAG_READY);
    sys_status.vio_boot_choice = 1;
    // Input page: open, two down, confirm (YUV 720P).
    for (UW m : {0xfffe0011u, 0xfffe0001u, 0xfffe0001u, 0xfffe0011u}) app_vio.on_message(m);
    EXPECT_EQ(vio_input_page.selected, 2u);
    EXPECT_EQ(sys_status.linein_kind, 1u);
    EXPECT_EQ(sys_status.vio_confirmed, 1u);
    EXPECT_EQ(app_cur_id, 2u);
    // Output page: switch, open, down to TV COMPOSITE, confirm.
    for (UW m : {0xfffe0003u, 0xfffe0011u, 0xfffe0001u, 0xfffe0001u, 0xfffe0011u}) app_vio.on_message(m);
    EXPECT_EQ(sys_status.vout_request[2], 1u);
    EXPECT_EQ(sys_status.vout_request[3], 0u);
    EXPECT_EQ(sys_status.vio_confirmed, 0x0fu);
    EXPECT_EQ(app_cur_id, 16u) << "back to the recorder";
    EXPECT_EQ(g_rec_starts, 2) << "started again when VIO closed";
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// ------------------------------------------------------------------ firmware update

const std::string kStorageScripts = std::string(CMAKE_SOURCE_DIR) + "/storage/tests/";

std::string python(const std::string& args) {
  tsup::require_tool(tsup::python3());
  int st = -1;
  std::string out = tsup::run(tsup::python3_stdlib() + " " + args, &st);
  EXPECT_EQ(st, 0) << args << "\n" << out;
  return out;
}

// A firmware file made by mkfwfile that keeps the media partitions where the
// camera has them (pba takes two blocks from pri).
std::string fw_file() {
  const std::string dir = tsup::temp_path("sysapp_fw");
  const std::string pri = dir + "_pri.bin", rom = dir + "_rom.bin", dsp = dir + "_dsp.bin", bld = dir + "_bld.bin",
                    pba = dir + "_pba.bin", out = dir + ".bin";
  tsup::write_file(pri, tsup::pattern(300000, 51));
  tsup::write_file(rom, tsup::pattern(4096, 52));
  tsup::write_file(dsp, tsup::pattern(100000, 53));
  tsup::write_file(bld, tsup::pattern(5000, 54));
  tsup::write_file(pba, tsup::pattern(3000, 55));
  int st = -1;
  const std::string said = tsup::run((std::string(TOOLS_DIR) + "/mkfwfile ") + out + " pri=" + pri + " rom=" + rom +
                                         " dsp=" + dsp + " bld=" + bld + " pba=" + pba +
                                         " nand.3=262144 nand.4=6029312",
                                     &st);
  EXPECT_EQ(st, 0) << said;
  return out;
}

// A FAT32 card holding the file as zozaz.bin (none when empty).
std::string card_with(const std::string& name, const std::string& host) {
  tsup::require_tool("mkfs.fat");
  tsup::require_tool("mcopy");
  const std::string img = tsup::fat_image(name, 64, 32);
  if (!host.empty()) {
    int st = -1;
    const std::string out = tsup::mtools("mcopy -o " + host + " ::/zozaz.bin", img, &st);
    EXPECT_EQ(st, 0) << out;
  }
  return img;
}

struct FwSeen {
  std::vector<UW> msgs;
  bool file_left = false;
  W default_reset = -1;
  UB request = 0xff;
  UW app = 0;
  bool asked = false;
  bool busy_mid = false;  // still busy and current after a card event during the update
  std::intptr_t status_id = -1, status_blink = -1;  // the last status message shown
};

// Firmfl started over the boot application with the card's zozaz.bin; with
// an output the popup's YES is chosen with the keys. `during` runs while the
// update runs.
// `before` runs just before Firmfl starts; `pri` is the body's priority.
FwSeen run_update(const std::string& card, bool output, bool active_card, fwh::Run* run,
                  const std::function<void()>& during = nullptr, std::shared_ptr<board::NandChip> nand = nullptr,
                  const std::function<void()>& before = nullptr, PRI pri = 120, bool ok_on_reboot = false) {
  FwSeen s;
  fwh::Options o;
  o.body_pri = pri;
  o.until = 900 * sim::kSec;
  o.nand = std::move(nand);
  if (!output) o.bootopt = "lcd=off";
  *run = in_firmware(
      [&] {
        ASSERT_TRUE(nand_drives_ready());
        ASSERT_TRUE(fwcard::insert_card(card));
        sys_status.card_act = active_card ? 4 : 0;  // slot 3, drive D
        boot_to_16();
        status_msg_clear();
        if (before) before();
        app_request(14);
        ASSERT_EQ(app_cur_id, 14u);
        // With an output the question is up, NO standing selected: the user
        // steps back to YES and confirms (keys 0 and 17).
        s.asked = popup_current() != nullptr && popup_current()->title == 341 && (app_firmfl.attr & 0x01u);
        if (s.asked) {
          app_firmfl.on_message(0xfffe0000u);
          app_firmfl.on_message(0xfffe0011u);
        }
        if (during) {
          during();
          s.busy_mid = (app_firmfl.flags & APP_FLAG_BUSY) != 0 && app_cur_id == 14;
        }
        for (int waited = 0; waited < 600000; waited += 1000) {
          // Into the caller's record: a run that ends by the reset in here leaks nothing.
          pump_into(s.msgs, 1000);
          if (!(app_firmfl.flags & APP_FLAG_BUSY)) break;
        }
        ff_stat_t st{};
        s.file_left = ff_stat(u"D:\\zozaz.bin", &st) == 0;
        s.default_reset = pref_get(pref_f::default_reset);
        s.request = sys_status.fw_update_pending;
        s.app = app_cur_id;
        status_msg_last(&s.status_id, &s.status_blink);
        if (ok_on_reboot && std::find(s.msgs.begin(), s.msgs.end(), 0xfffe0f15u) != s.msgs.end()) {
          // As the main loop would: the framework takes the posted command,
          // then the user's OK on the Reboot notice restarts the board.
          app_sys_msg(0xfffe0f15u);
          s.app = app_cur_id;
          if (app_cur_id == 57u) app_reboot.on_message(HMSG_USER_OK);
        }
      },
      o);
  return s;
}

bool posted(const FwSeen& s, UW m) { return std::find(s.msgs.begin(), s.msgs.end(), m) != s.msgs.end(); }

// The preference record as stored on the chip (a boot that does not load it).
Bytes stored_pref(std::shared_ptr<board::NandChip> chip) {
  Bytes b(PREF_SIZE);
  fwh::Options o;
  o.nand = std::move(chip);
  o.bootopt = "app=disable iav=disable";
  const fwh::Run r = fwh::boot(
      [&] {
        ASSERT_EQ(nvd_api_init(PREF_NVD_INSTANCE), 0);
        ASSERT_EQ(nvd_api_load(PREF_NVD_INSTANCE, PREF_NVD_OBJECT, b.data()), 0);
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  return b;
}

// The restart after an update on the same chip: drives A and G come back
// by the storage task's start-up alone (nothing here mounts them) and take
// a file that reads back.
void drives_take_files_after_restart(std::shared_ptr<board::NandChip> chip) {
  fwh::Options o;
  o.nand = std::move(chip);
  o.bootopt = "app=disable iav=disable";
  o.until = 300 * sim::kSec;
  const fwh::Run r = fwh::boot(
      [&] {
        for (const char16_t* name : {u"A:\\AFTERFW.TXT", u"G:\\AFTERFW.TXT"}) {
          ff_file_t* f = nullptr;
          for (int waited = 0; f == nullptr && waited < 120000; waited += 100) {
            f = ff_fopen(name, u"w");
            if (f == nullptr) dly_tsk(100);
          }
          ASSERT_NE(f, nullptr) << "no file on drive " << static_cast<char>(name[0]) << " after the restart";
          const char text[] = "after update";
          EXPECT_EQ(ff_fwrite(text, 1, sizeof text, f), sizeof text);
          EXPECT_EQ(ff_fclose(f), 0);
          char back[sizeof text] = {};
          f = ff_fopen(name, u"r");
          ASSERT_NE(f, nullptr);
          EXPECT_EQ(ff_fread(back, 1, sizeof back, f), sizeof back);
          ff_fclose(f);
          EXPECT_STREQ(back, text);
        }
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(Firmfl, UpdatesWithAndWithoutAnOutputAndTheNandHoldsTheNewPartitions) {
  const std::string file = fw_file();
  for (bool output : {true, false}) {
    const std::string card = card_with(output ? "sysapp_fw_out.img" : "sysapp_fw_noout.img", file);
    const std::string dump = tsup::temp_path(output ? "sysapp_fw_out.nand" : "sysapp_fw_noout.nand");
    std::remove(dump.c_str());
    board::NandGeometry g;
    std::string err;
    ASSERT_TRUE(board::nand_chip_by_id("ecdc1095", &g, &err)) << err;
    auto chip = std::make_shared<board::NandChip>(g);
    ASSERT_TRUE(chip->attach_file(dump, &err)) << err;
    fwh::Run r;
    const FwSeen s = run_update(card, output, true, &r, nullptr, chip, nullptr, 120, true);
    if (output) {
      // The update's end posts the debug-setting command, which brings up
      // the Reboot notice; its OK syncs the drives and resets.
      EXPECT_EQ(r.why, sim::StopReason::Reset) << r.detail;
      EXPECT_TRUE(s.asked) << "with an output the popup asks first";
      EXPECT_FALSE(s.file_left);
      EXPECT_EQ(s.default_reset, 1);
      EXPECT_EQ(s.request, 0u);
      EXPECT_TRUE(posted(s, 0xfffe0f15u));
      EXPECT_EQ(s.app, 57u) << "the Reboot notice";
      EXPECT_TRUE(has(r.console, "======= Reboot System ======="));
    } else {
      // Without one the system command syncs the drives and resets at once.
      EXPECT_EQ(r.why, sim::StopReason::Reset) << r.detail;
      EXPECT_FALSE(s.asked) << "without an output nothing asks";
      int st = -1;
      tsup::mtools("mdir -b ::/zozaz.bin", card, &st);
      EXPECT_NE(st, 0) << "zozaz.bin is gone from the card";
    }
    const Bytes pref = stored_pref(chip);
    EXPECT_EQ(pref[pref_f::default_reset.off], 1u) << output;
    drives_take_files_after_restart(chip);
    chip.reset();
    EXPECT_EQ(python(kStorageScripts + "fwfile_check.py " + dump + " " + file).substr(0, 44),
              "bld ok\npba ok\npri ok\nrom ok\ndsp ok\ntable ok\n");
    std::remove(dump.c_str());
    std::remove(card.c_str());
  }
}

TEST(Firmfl, AFailedOrImpossibleUpdateKeepsTheFileAndShowsMessage22) {
  const std::string bad = tsup::temp_path("sysapp_fw_bad.bin");
  tsup::write_file(bad, tsup::pattern(5000, 61));
  struct Case {
    const char* name;
    bool active;
  };
  for (const Case& c : {Case{"wrong file", true}, Case{"no active card", false}}) {
    const std::string card = card_with("sysapp_fw_bad.img", bad);
    fwh::Run r;
    const FwSeen s = run_update(card, false, c.active, &r);
    ASSERT_TRUE(r.body_finished) << r.detail;
    EXPECT_EQ(s.status_id, 22) << c.name;
    EXPECT_EQ(s.status_blink, 1) << c.name;
    EXPECT_TRUE(s.file_left) << c.name;
    EXPECT_EQ(s.default_reset, 0) << c.name;
    EXPECT_EQ(s.request, 0u) << c.name;
    EXPECT_EQ(s.app, 16u) << c.name << ": back to the boot application";
    std::remove(card.c_str());
  }
}

TEST(Firmfl, ACardEventDoesNotLeaveTheRunningUpdate) {
  const std::string file = fw_file();
  for (UW event : {0xf0010001u, 0xf0020003u, 0xf0020004u}) {
    const std::string card = card_with("sysapp_fw_wait.img", file);
    fwh::Run r;
    const FwSeen s = run_update(card, true, true, &r, [event] {
      // Before the update's own answer: another operation's end, or the
      // card sequence's messages.
      app_firmfl.on_message(event);
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
    EXPECT_TRUE(s.busy_mid) << std::hex << event;
    EXPECT_FALSE(s.file_left) << std::hex << event << ": the update went on to its end";
    EXPECT_EQ(s.default_reset, 1) << std::hex << event;
    std::remove(card.c_str());
  }
}

// At the Host Control Manager's priority, above the asynchronous manager.
// An earlier operation's result still waiting in the queue when the update
// was taken up, or ended, is not the update's answer: a failed update is not
// taken for a success. Results read before the manager took the update up
// leave it running to its own answer.
TEST(Firmfl, OnlyTheUpdatesOwnAnswerEndsIt) {
  const std::string good = fw_file();
  const std::string bad = tsup::temp_path("sysapp_fw_stale_bad.bin");
  tsup::write_file(bad, tsup::pattern(5000, 62));
  struct Case {
    const char* name;
    bool good_file;
  };
  for (const Case& c : {Case{"an earlier deletion's success read after a failed update", false},
                        Case{"results read before the update was taken up", true}}) {
    SCOPED_TRACE(c.name);
    const std::string card = card_with("sysapp_fw_stale.img", c.good_file ? good : bad);
    bool mid_busy = false, mid_file = false;
    const auto earlier_deletion = [] {
      ff_file_t* f = ff_fopen(u"D:\\OLD.TXT", u"w");
      ASSERT_NE(f, nullptr);
      ff_fclose(f);
      ASSERT_EQ(mw_async_op_cmd(MW_ASYNC_DELETE, reinterpret_cast<VP_INT>(u"D:\\OLD.TXT"), 0), 0);
    };
    const auto during = [&] {
      if (!c.good_file) {
        dly_tsk(3000);  // the deletion and the update both end while nobody reads
        return;
      }
      for (UW m : {0x40060000u, 0x40060001u}) app_firmfl.on_message(m);
      ff_stat_t st{};
      mid_file = ff_stat(u"D:\\zozaz.bin", &st) == 0;
      mid_busy = (app_firmfl.flags & APP_FLAG_BUSY) != 0;
    };
    fwh::Run r;
    const FwSeen s = run_update(card, true, true, &r, during, nullptr,
                                c.good_file ? std::function<void()>() : std::function<void()>(earlier_deletion), 55);
    ASSERT_TRUE(r.body_finished) << r.detail;
    if (c.good_file) {
      EXPECT_TRUE(mid_busy) << "the update still runs";
      EXPECT_TRUE(mid_file) << "nothing deleted the file before the update's answer";
      EXPECT_FALSE(s.file_left);
      EXPECT_EQ(s.default_reset, 1);
      EXPECT_TRUE(posted(s, 0xfffe0f15u));
    } else {
      EXPECT_TRUE(posted(s, 0x40060000u)) << "the deletion's result was read";
      EXPECT_EQ(s.status_id, 22) << "the update's failure is shown";
      EXPECT_TRUE(s.file_left);
      EXPECT_EQ(s.default_reset, 0);
      EXPECT_FALSE(posted(s, 0xfffe0f15u));
    }
    EXPECT_EQ(s.request, 0u);
    std::remove(card.c_str());
  }
}

TEST(Firmfl, AnotherOperationsEndIsNotTheUpdatesWhileItAsks) {
  const std::string card = card_with("sysapp_fw_ask.img", fw_file());
  const fwh::Run r = in_firmware([&] {
    ASSERT_TRUE(fwcard::insert_card(card));
    sys_status.card_act = 4;
    boot_to_16();
    status_msg_clear();
    app_request(14);
    ASSERT_NE(popup_current(), nullptr);
    EXPECT_EQ(popup_current()->title, 341u);
    app_firmfl.on_message(0x40060000u);
    app_firmfl.on_message(0x40060001u);
    EXPECT_EQ(app_cur_id, 14u);
    EXPECT_EQ(app_firmfl.attr, 0x01u) << "the question stays";
    EXPECT_EQ(pref_get(pref_f::default_reset), 0);
    std::intptr_t id = -1, blink = -1;
    EXPECT_EQ(status_msg_last(&id, &blink), -1) << id;
    EXPECT_TRUE(drain().empty());
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  std::remove(card.c_str());
}

// ------------------------------------------------------------------ movie recovery

int g_recovers = 0, g_discards = 0;
INT count_recover(void) { return ++g_recovers, 0; }
INT count_discard(void) { return ++g_discards, 0; }

// The recovery over the boot application, asking (an output, no automatic
// recovery), with the movie operations counted.
void start_recovery() {
  g_recovers = g_discards = 0;
  mvrecover_set_movie_ops(count_recover, count_discard);
  boot_to_16();
  sys_status.card_act = 4;
  sys_status.mv_recover_pending = 1;
  sys_status.mv_recover_auto = sys_status.mv_recover_followup = sys_status.car_power = 0;
  app_request(15);
}

std::intptr_t popup_up() { return popup_current() != nullptr ? static_cast<std::intptr_t>(popup_current()->title) : -1; }

TEST(Mvrecover, OnlyNoDeletesTheMovieLeavingOrStoppingKeepsIt) {
  struct Case {
    const char* name;
    std::function<void()> act;
    int discards;
    UW app;
  };
  const Case cases[] = {
      {"NO (next, confirm)",
       [] {
         app_mvrecover.on_message(0xfffe0001u);
         app_mvrecover.on_message(0xfffe0011u);
       },
       1, 16},
      {"leave request", [] { app_mvrecover.on_message(0xf0020001u); }, 0, 16},
      {"power key", [] { app_request(13); }, 0, 13},
  };
  std::vector<std::string> got;
  const fwh::Run r = in_firmware([&] {
    for (const Case& c : cases) {
      reset_chain();
      pending_reset();
      start_recovery();
      ASSERT_EQ(app_cur_id, 15u);
      EXPECT_EQ(popup_up(), 363) << "the question";
      EXPECT_EQ(app_mvrecover.attr, 0x02u);
      c.act();
      EXPECT_EQ(g_discards, c.discards) << c.name;
      EXPECT_EQ(g_recovers, 0) << c.name;
      EXPECT_EQ(app_cur_id, c.app) << c.name;
      EXPECT_EQ(sys_status.mv_recover_pending, 0u) << c.name << ": not offered again in this run";
      drain();
    }
    mvrecover_set_movie_ops(nullptr, nullptr);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(count_of(r.console, "### MV recover finished"), 3u);
}

TEST(Mvrecover, YesRepairsAndTheResultSaysHowItEnded) {
  struct Case {
    const char* name;
    UW answer;
    UB card_act;
    std::intptr_t title;
  };
  const Case cases[] = {
      {"failed", 0x40090001u, 4, 365},
      {"finished, movie unreadable", 0x40090000u, 4, 365},
      {"card removed", 0xf0010001u, 4, 59},
      {"no card", 0, 0, 59},
  };
  const fwh::Run r = in_firmware([&] {
    for (const Case& c : cases) {
      reset_chain();
      pending_reset();
      start_recovery();
      sys_status.card_act = c.card_act;
      app_mvrecover.on_message(0xfffe0011u);  // YES stands selected
      if (c.card_act != 0) {
        EXPECT_EQ(g_recovers, 1) << c.name;
        EXPECT_EQ(app_mvrecover.attr, 0x01u) << c.name;
        EXPECT_TRUE(app_mvrecover.flags & APP_FLAG_BUSY) << c.name;
        app_mvrecover.on_message(c.answer);
      } else {
        EXPECT_EQ(g_recovers, 0) << c.name;
      }
      EXPECT_EQ(popup_up(), c.title) << c.name;
      EXPECT_EQ(app_mvrecover.attr, 0x04u) << c.name << ": the result is up";
      EXPECT_FALSE(app_mvrecover.flags & APP_FLAG_BUSY) << c.name;
      EXPECT_EQ(sys_status.mv_recover_pending, 0u) << c.name;
      app_mvrecover.on_message(0xfffe0011u);  // SET
      EXPECT_EQ(app_cur_id, 16u) << c.name;
      EXPECT_EQ(g_discards, 0) << c.name;
      drain();
    }
    mvrecover_set_movie_ops(nullptr, nullptr);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(Mvrecover, WithoutAskingWhenTheRecoveryRunsByItself) {
  const fwh::Run r = in_firmware([] {
    for (int which = 0; which < 3; ++which) {
      reset_chain();
      pending_reset();
      g_recovers = g_discards = 0;
      mvrecover_set_movie_ops(count_recover, count_discard);
      boot_to_16();
      sys_status.card_act = 4;
      sys_status.mv_recover_pending = 1;
      sys_status.mv_recover_auto = which == 0;
      sys_status.mv_recover_followup = which == 1;
      sys_status.car_power = which == 2;
      app_request(15);
      EXPECT_EQ(popup_up(), -1) << which << ": nothing asks";
      EXPECT_EQ(sys_status.mv_recover_auto, 1u) << which;
      EXPECT_EQ(sys_status.mv_recover_followup + sys_status.car_power, 0) << which;
      std::uint32_t m = 0;
      ASSERT_EQ(hmi_trcv_msg(&m, 1000), E_OK);
      EXPECT_EQ(m, 7u);
      app_mvrecover.on_message(m);  // the first message (the player's play state) confirms
      EXPECT_EQ(g_recovers, 1) << which;
      EXPECT_EQ(app_mvrecover.attr, 0x01u) << which;
      // Nobody is there to answer the failure: it is answered at once.
      app_mvrecover.on_message(0x40090001u);
      EXPECT_EQ(popup_up(), -1) << which;
      EXPECT_EQ(app_cur_id, 16u) << which;
      EXPECT_EQ(g_discards, 0) << which;
      EXPECT_EQ(sys_status.mv_recover_followup, 1u) << which << ": the recorder records afterwards";
    }
    mvrecover_set_movie_ops(nullptr, nullptr);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_TRUE(has(r.console, "auto_mvrecovery_enable=1"));
}

}  // namespace

namespace {

// The card pulled while the question is up: the question goes, the result
// says the card is absent, and its SET leaves without a recovery.
TEST(Mvrecover, ACardRemovedWhileItAsksLeavesThroughTheResultOnly) {
  const fwh::Run r = in_firmware([&] {
    reset_chain();
    pending_reset();
    start_recovery();
    ASSERT_EQ(popup_up(), 363);
    app_mvrecover.on_message(0xf0010001u);
    EXPECT_EQ(popup_up(), 59);
    EXPECT_EQ(app_mvrecover.attr, 0x04u) << "the question's mark stays";
    app_mvrecover.on_message(0xfffe0011u);  // SET
    EXPECT_EQ(app_cur_id, 16u);
    EXPECT_EQ(g_recovers, 0) << "the hidden question's YES ran";
    EXPECT_EQ(g_discards, 0);
    drain();
    mvrecover_set_movie_ops(nullptr, nullptr);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

}  // namespace

namespace {

// YES with the real repair when nothing on the card can be repaired (no
// unfinished movie of a known container): the application must not stay on
// its busy popup for ever; within a few seconds a result (364/365) or a
// return to the boot application.
TEST(Mvrecover, YesWithNothingToRepairDoesNotStayBusy) {
  const fwh::Run r = in_firmware([&] {
    reset_chain();
    pending_reset();
    mvrecover_set_movie_ops(nullptr, nullptr);  // the real repair
    boot_to_16();
    sys_status.card_act = 4;
    sys_status.mv_recover_pending = 1;
    sys_status.mv_recover_auto = sys_status.mv_recover_followup = sys_status.car_power = 0;
    app_request(15);
    ASSERT_EQ(popup_up(), 363);
    drain();
    app_mvrecover.on_message(0xfffe0011u);  // YES
    // Three seconds of the main loop (the busy animation's ticks keep the
    // queue from going quiet), noting every message that is not a tick.
    const std::string got = main_loop_for(3000);
    EXPECT_FALSE(app_mvrecover.attr & 0x01u) << "still recovering; messages: " << got;
    EXPECT_FALSE(app_cur_id == 15u && (app_mvrecover.flags & APP_FLAG_BUSY)) << "still busy";
    EXPECT_TRUE(app_cur_id != 15u || popup_up() == 364 || popup_up() == 365)
        << "popup " << popup_up() << " app " << app_cur_id;
    drain();
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

}  // namespace

namespace {

// The recovery of a pending movie on the real repair, over the boot
// application, asked or (on car power) by itself.
void request_real_recovery(bool car_power) {
  mvrecover_set_movie_ops(nullptr, nullptr);
  boot_to_16();
  sys_status.card_act = 4;
  sys_status.mv_recover_pending = 1;
  sys_status.mv_recover_auto = sys_status.mv_recover_followup = 0;
  sys_status.car_power = car_power ? 1 : 0;
  app_request(15);
}

// The recovery without a screen, with nothing to repair, on the real repair:
// on its own (car power) or with no output, it ends in the boot
// application's recorder, whose recording follows, and not on application 15.
TEST(Mvrecover, WithoutAScreenNothingToRepairStillReachesTheRecorder) {
  for (bool car_power : {true, false}) {
    fwh::Options o;
    o.bootopt = "lcd=off";
    std::string got;
    const fwh::Run r = in_firmware(
        [&] {
          reset_chain();
          pending_reset();
          popup_hide_all();
          sys_status.cs_plugin_flag = sys_status.hdmi_plugin_flag = 0;
          sys_status.cp_plugin_flag = sys_status.ext_plugin_flag = 0;
          ASSERT_EQ(app_check_vout_available(), 0);
          request_real_recovery(car_power);
          got = main_loop_for(3000, [] { return app_cur_id != 15u; });
          EXPECT_EQ(app_cur_id, 16u) << car_power << "; messages: " << got;
          EXPECT_FALSE(app_mvrecover.flags & APP_FLAG_BUSY) << car_power;
          EXPECT_EQ(sys_status.mv_recover_pending, 0u) << car_power;
          EXPECT_EQ(popup_up(), -1) << car_power << ": no result without a screen";
          drain();
        },
        o);
    ASSERT_TRUE(r.body_finished) << r.detail;
    EXPECT_TRUE(has(r.console, "### mv recover failed")) << car_power;
  }
}

}  // namespace

namespace {

// A failed repair with a screen, on the real repair with nothing to repair.
// On car power the recovery runs by itself and nobody answers its failure
// message: it is answered at once and the camera goes on to the boot
// application's recorder. Asked (YES by the user), the message waits for
// the user's key, which then leads to the recorder.
TEST(Mvrecover, OnCarPowerAFailedRepairWithAScreenStillReachesTheRecorder) {
  for (bool car_power : {true, false}) {
    std::string got;
    const fwh::Run r = in_firmware([&] {
      reset_chain();
      pending_reset();
      popup_hide_all();
      ASSERT_NE(app_check_vout_available(), 0) << "the LCD is the output";
      request_real_recovery(car_power);
      if (car_power) {
        EXPECT_EQ(popup_up(), -1) << "on car power nothing asks";
      } else {
        ASSERT_EQ(popup_up(), 363) << "asked";
        drain();
        app_mvrecover.on_message(HMSG_USER_OK);  // YES
      }
      got = main_loop_for(car_power ? 5000 : 3000, [] { return app_cur_id != 15u; });
      if (!car_power) {
        ASSERT_EQ(app_cur_id, 15u) << "the failure waits for the user; messages: " << got;
        EXPECT_EQ(popup_up(), 365);
        app_mvrecover.on_message(HMSG_USER_OK);  // SET on the failure message
      }
      EXPECT_EQ(app_cur_id, 16u) << car_power << ": popup " << popup_up() << "; messages: " << got;
      EXPECT_EQ(popup_up(), -1) << car_power;
      EXPECT_FALSE(app_mvrecover.flags & APP_FLAG_BUSY) << car_power;
      EXPECT_EQ(sys_status.mv_recover_pending, 0u) << car_power;
      drain();
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
    EXPECT_TRUE(has(r.console, "### mv recover failed")) << car_power;
  }
}

}  // namespace

namespace {

// After a successful update with a screen Firmfl posts 0xfffe0f15, which
// the framework turns into a request of the Reboot application (57): its
// notice replaces Firmfl, other messages leave it waiting, and the user's
// OK restarts the board through the system's reboot.
TEST(Firmfl, TheDebugSettingPostedAfterASuccessfulUpdateReachesTheReboot) {
  bool reached = false;
  const fwh::Run r = in_firmware([&] {
    boot_to_16();
    sys_status.card_act = 4;
    app_request(14);
    ASSERT_EQ(app_cur_id, 14u);
    app_firmfl.on_message(0xfffe0011u);  // NO: back to 16
    app_request(14);
    ASSERT_NE(app_lookup(57), nullptr) << "no Reboot application";
    app_sys_msg(0xfffe0f15u);
    ASSERT_EQ(app_cur_id, 57u);
    EXPECT_EQ(app_reboot.flags & 0x107u, 0x107u) << std::hex << app_reboot.flags;
    for (UW m : {0xfffe0000u, 0xfffe000cu, 0x40060003u}) EXPECT_EQ(app_reboot.on_message(m), 0) << std::hex << m;
    EXPECT_EQ(app_cur_id, 57u);
    reached = true;
    app_reboot.on_message(HMSG_USER_OK);
    ADD_FAILURE() << "the OK came back without a restart";
  });
  EXPECT_TRUE(reached) << r.detail;
  // (The console lines are checked on the update's own run, which lives
  // long enough for them to come out before the reset.)
  EXPECT_EQ(r.why, sim::StopReason::Reset) << r.detail;
}

// Not active, the Reboot application refuses every message, its OK
// included. Once up it stays busy: nothing switches away from it.
TEST(Firmfl, TheRebootApplicationRefusesMessagesWhileNotActive) {
  const fwh::Run r = in_firmware([&] {
    boot_to_16();
    app_reboot.flags = 0;
    EXPECT_EQ(app_reboot.on_message(HMSG_USER_OK), -1);
    app_request(57);
    ASSERT_EQ(app_cur_id, 57u);
    app_request(16);
    EXPECT_EQ(app_cur_id, 57u) << "the notice is busy";
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_TRUE(has(r.console, "Reboot handles message for other application!"));
  EXPECT_FALSE(has(r.console, "Reboot System"));
}

}  // namespace
