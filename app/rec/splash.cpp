// The boot splash (application 1) and the power-off (application 13): a
// still logo through the photo player, the start and power-off beeps, and
// the decision between a normal start and an immediate power-off.
#include <array>

#include "app/app_pattern.h"
#include "app/card.h"
#include "app/hcm.h"
#include "app/indicators.h"
#include "app/keys.h"
#include "app/pref.h"
#include "app/services.h"
#include "app/sys_apps.h"
#include "app/sys_status.h"
#include "dsp/vout.h"
#include "mw/amp.h"
#include "mw/async_op.h"
#include "storage/ff.h"
#include "storage/scardmgr.h"
#include "sys/clk.h"
#include "sys/printk.h"

namespace {

constexpr UW kPlayState = 7;
constexpr UW kPlayStop = 0x130;
constexpr INT kSlotNandLogo = 6;  // the second NAND storage drive
constexpr INT kSlotRom = 25;      // the ROM file system

using Path = std::array<char16_t, 64>;

char slot_letter(INT slot) {
  scardmgr_slot_info_t info{};
  return scardmgr_get_slot_info(slot, &info) < 0 ? '?' : static_cast<char>(info.letter);
}

// The logo on the NAND drive when it is there and not empty, else the ROM's.
Path logo_path(const char* name, const char* found, const char* missing) {
  Path p = app_drive_path(slot_letter(kSlotNandLogo), name);
  ff_stat_t st{};
  if (ff_stat(p.data(), &st) == 0 && st.size > 0) {
    printk("%s", found);
    return p;
  }
  printk("%s", missing);
  return app_drive_path(slot_letter(kSlotRom), name);
}

bool no_power() {
  return pref_get(pref_f::battery_level) == 0 && sys_status.usb_connect != 1 && sys_status.car_power == 0;
}

bool lcd_out() { return sys_status.vout == 0; }

// The photo player is asked for; when it cannot start the application goes
// on as if it had (no missing player holds the camera up).
INT start_photo_player() {
  if (AMP_config(STM_PLAY, STM_PHOTO_PLYR) < 0) hmi_send_msg(kPlayState);
  return 0;
}

// ---------------------------------------------------------------- Boot Splash

Path g_start_logo{};

INT splash_fresh_start() {
  app_vout_change_gui_layout(app_vout_get_mode_id());
  return start_photo_player();
}

// The logo's show, by the output: how long it stays and whether the start
// beep sounds a second time (LCD: the backlight comes on in between).
void show_start_logo() {
  AMP_play_open(g_start_logo.data(), 0);
  app_beep(0);
  switch (sys_status.vout) {
    case 0:
      if (!sys_status.lcd_backlight_hold) {
        dly_tsk(200);
        printk("Boot splash: turn on LCD");
        app_lcd_backlight_set(1);
        dly_tsk(1200);
      }
      break;
    case 1:
      dly_tsk(500);
      app_beep(0);
      dly_tsk(1500);
      break;
    default:
      dly_tsk(2000);
      app_beep(0);
      dly_tsk(1500);
      break;
  }
}

INT splash_dispatch(UW msg) {
  if (msg != kPlayState) return -1;
  if (app_boot_splash.flags & APP_FLAG_READY) return 0;
  printk("boot_splash_on_message drive_letter=%c", static_cast<char>(g_start_logo[0]));
  app_boot_splash.flags |= APP_FLAG_READY;
  app_audio_dac_mute(sys_status.dac_mute);
  app_void_hook("AUD");  // the board's audio set-up before the logo
  if (no_power()) {
    printk(">>>>>> low power,..power off");
    if (lcd_out()) app_lcd_backlight_set(1);
    app_status_msg_show(15, 0);
    app_request(APP_ID_POWER_OFF);
    return 0;
  }
  if (pref_get(pref_f::start_logo) == 0) {
    app_beep(0);
    printk("Boot splash: turn on LCD");
    if (lcd_out()) app_lcd_backlight_set(1);
  } else if (app_check_vout_available()) {
    show_start_logo();
  } else {
    app_beep(0);  // no output: the start beep alone
  }
  AMP_play_ctrl(kPlayStop, 0);
  app_timer_reset();
  app_card_notify_insert(3);
  const INT id = app_select_boot_app();
  if (id >= 0) app_request(static_cast<UW>(id));
  return 0;
}

const app_pattern_t kSplash = {.rec = &app_boot_splash,
                               .name = "Boot Splash",
                               .fresh_start = splash_fresh_start,
                               .amp_mode = APP_PATTERN_NO_CONFIG,
                               .dispatch = splash_dispatch};

INT stop_nothing() { return 0; }

// ------------------------------------------------------------------- PowerOff

// The file-system shutdown is queued; only its answer switches the power off.
bool g_shutdown_queued = false;
std::uint32_t g_shutdown_op = 0;  // the shutdown's number in the manager's queue

INT poweroff_fresh_start() {
  app_poweroff.flags |= APP_FLAG_READY | APP_FLAG_BUSY;
  app_beep(1);
  return start_photo_player();
}

void power_down() {
  app_poweroff.flags &= ~(APP_FLAG_READY | APP_FLAG_BUSY);
  g_shutdown_queued = false;
  printk("@Shutdown System");
  printk_flush();  // the last lines reach the console before the power goes
  rct_power_off();
}

INT poweroff_dispatch(UW msg) {
  if (msg == kPlayState) {
    SYSTIM t{};
    get_tim(&t);
    const Path goodbye = logo_path("goodbye_logo.jpg", "G off logo exist", "No G off logo exist");
    app_set_indicator(1);
    app_void_hook("PWR");  // the board's power-down step
    if (pref_get(pref_f::battery_level) == 0) {
      dly_tsk(2000);
    } else if (app_check_vout_available() && pref_get(pref_f::start_logo) != 0) {
      AMP_play_open(goodbye.data(), 0);
      dly_tsk(2000);
      AMP_play_ctrl(kPlayStop, 0);
    }
    printk_close_log_file();
    dly_tsk(500);
    app_lcd_backlight_set(0);
    AMP_disp_cmd_c(0x10);  // the output layer off
    const bool queued = mw_async_op_cmd_numbered(MW_ASYNC_SYNC, 0, 0, &g_shutdown_op) >= 0;
    if (lcd_out()) vout_set_ctrl_bit4(0, 1);  // the panel's output stops before the power goes
    printk("=========================");
    printk("======= Power Off =======");
    printk("=========================");
    g_shutdown_queued = queued;
    // A shutdown that could not be queued never answers: off at once.
    if (!queued) power_down();
    return 0;
  }
  // The shutdown's answer, done or failed: the camera never stays on. A
  // result read while the shutdown has not answered is an earlier
  // operation's (a loop deletion, say): the drives are not synced yet.
  std::uint32_t answer = 0;
  if ((msg == MW_MSG_OP_DONE || msg == MW_MSG_OP_FAILED) && g_shutdown_queued &&
      (app_poweroff.flags & APP_FLAG_READY) && mw_async_op_answer(g_shutdown_op, &answer) == 0)
    power_down();
  return 0;
}

const app_pattern_t kPowerOff = {.rec = &app_poweroff,
                                 .name = "PowerOff",
                                 .fresh_start = poweroff_fresh_start,
                                 .amp_mode = APP_PATTERN_NO_CONFIG,
                                 .dispatch = poweroff_dispatch};

}  // namespace

app_info_t app_boot_splash = {1, 1, 0, 0, 0, 0, 0, boot_splash_on_message, app_request, boot_splash_start, stop_nothing};
app_info_t app_poweroff = {APP_ID_POWER_OFF, 1, 0, 0, 0, 0, 0, poweroff_app_on_message, app_request, poweroff_app_start,
                           stop_nothing};

INT boot_splash_start(void) { return app_pattern_start(&kSplash); }

INT boot_splash_on_message(UW msg) {
  g_start_logo = logo_path("logo.jpg", "G logo exist", "No G logo");
  return app_pattern_on_message(&kSplash, msg);
}

INT poweroff_app_start(void) {
  app_void_hook("OFF");
  app_pattern_start(&kPowerOff);
  if (pref_get(pref_f::dmf_cfg_flag) != 0) app_dmf_save_cur_ids();
  pref_save();
  return 0;
}

INT poweroff_app_on_message(UW msg) { return app_pattern_on_message(&kPowerOff, msg); }
