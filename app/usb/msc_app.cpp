// The mass-storage application (37). Its start offers the card to the
// computer and waits on timer 4 (100 ms ticks) for the host to configure
// the device: 100 ticks, then back to the preview while 10 more ticks still
// accept a late host; no host by then is a charger.
#include "app/msc_app.h"

#include <cstdint>

#include "app/hcm.h"
#include "app/hmsg.h"
#include "app/indicators.h"
#include "app/keys.h"
#include "app/plug_event.h"
#include "app/pref.h"
#include "app/sys_apps.h"
#include "app/sys_status.h"
#include "app/vout.h"
#include "app/card.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/amp_usb.h"
#include "storage/scardmgr.h"
#include "sys/bootopt.h"
#include "sys/bsp.h"
#include "sys/printk.h"

namespace {

constexpr UW kInitialised = 0x02;
constexpr UW kOverlay = 0x40;
constexpr UW kBusyBits = APP_FLAG_BUSY | kOverlay | APP_FLAG_BUSY2;  // busy, overlay, writing
constexpr UW kWaitTimer = 4;
constexpr W kHostWaitTicks = 100;  // 10 s for the host to configure the device
constexpr W kChargerTicks = 10;    // 1 s more once back in the preview
constexpr UW kUsbObject = 388;     // "USB" picture while the card is the computer's
constexpr UW kPasswordTitle = 678;
constexpr UW kPlayStop = 304;
constexpr UW kWebcamApp = 44;
constexpr UW kMscClass = 1;
// The drives the computer may get: the card (D), and drive I when the board
// has it. Mask of the 14 mass-storage drives for the host-access flags.
constexpr int kCardDrive = SCM_SLOT_SD;
constexpr int kExtraDrive = 8;
constexpr int kDrives = 14;

// USB connection state (sys_status.usb_connect) and mass-storage state
// (sys_status.usb_status).
constexpr UB kPcAttached = 1, kNoPc = 2;
constexpr UB kMscOff = 0, kDrivesWithCamera = 1, kDrivesWithPc = 2;

const popup_option_t kConfirm = {POPUP_LABEL_BLANK, msc_connect_confirmed};
popup_t g_password = {POPUP_KIND_PASSWORD, kPasswordTitle, 3, 2, 2,
                      {&popup_option_none, &popup_option_none, &kConfirm}};

struct Counts {
  W host_wait = kHostWaitTicks;
  W charger = kChargerTicks;
  // Back in the preview while the charger decision runs: the class stays up
  // for a late host.
  bool deciding = false;
};
Counts g;

app_info_t& me() { return app_msc; }
UW& word() { return app_msc.attr; }
bool ready() { return (me().flags & APP_FLAG_READY) != 0; }
bool is_current() { return app_cur_id == APP_ID_MSC; }

// Host-access flag of every drive offered: 1 the camera owns it (the host
// is refused), 0 the host may use it.
void set_host_refused(bool refused) {
  const std::uint32_t mounted = mw_msc_get_mounted_mask();
  for (int d = 0; d < kDrives; ++d) {
    if (!(mounted & (1u << d))) continue;
    if (refused) mw_msc_enable_host_access(d);
    else mw_msc_set_host_access(d);
  }
}

bool medium(int drive, std::uint64_t* bytes) {
  scardmgr_status_t st{};
  if (scardmgr_get_status(drive, &st) != 0 || st.present != 1) return false;
  if (bytes != nullptr) *bytes = static_cast<std::uint64_t>(st.sectors) * st.sector_size;
  return true;
}

// The card is offered only when larger than 32 MiB; the product is taken
// in 64 bits so that a card of 4 GiB or more is not read as empty.
void list_drives() {
  mw_msc_unmount_all();
  std::uint64_t bytes = 0;
  if (medium(kCardDrive, &bytes) && bytes > MSC_APP_MIN_CARD_BYTES) mw_msc_mount(kCardDrive);
  else printk("msc: card not offered (%u KiB)", static_cast<unsigned>(bytes >> 10));
  if (medium(kExtraDrive, nullptr)) mw_msc_mount(kExtraDrive);
}

void start_class() {
  const int running = mw_usb_get_class();
  if (running != 0 && running != static_cast<int>(kMscClass)) mw_usb_stop_class();
  if (running != static_cast<int>(kMscClass)) mw_usb_start_msc_class();
}

void stop_class() {
  mw_usb_stop_class();
  sys_status.usb_status = kMscOff;
}

void add_wait(app_timer_handler_t h) {
  if (h == msc_msg_handler) g.host_wait = kHostWaitTicks;
  else g.charger = kChargerTicks;
  app_timer_add(kWaitTimer, h);
}

void to_current(UW msg) {
  const app_info_t* cur = app_lookup(app_cur_id);
  if (cur != nullptr && cur->on_message != nullptr) cur->on_message(msg);
}

// The home application of the camera mode, as the 0x30000 leave asks.
void return_home() {
  const W mode = pref_get(pref_f::mode);
  const UW sensor = sys_status.sensor_mode;
  const UW still_or_video = pref_get(pref_f::dsc_type) == 1 ? 16 : 17;
  UW id = still_or_video;
  if (mode == 3 && app_check_vout_available()) {
    AMP_gobj_hide_all();
    AMP_gobj_reset_osd();
    AMP_play_ctrl(kPlayStop, 0);
    id = sys_status.thumb_app_id;
  } else if (sensor >= 100 && sensor <= 131) {
    id = 18;
  } else if (!(sensor >= 1 && sensor <= 19) && bootopt_has("3lapp", "rec_voice") && bsp_get_jack_state(13)) {
    id = 19;
  }
  app_request(id);
}

INT leave() {
  me().flags &= ~(APP_FLAG_BUSY | APP_FLAG_BUSY2);
  if (sys_status.pending_app == APP_ID_MSC) sys_status.pending_app = 0;
  else if (sys_status.pending_app != 0) return 0;
  app_timer_reset();
  sys_status.rec_state = 0;
  AMP_clear_saved_movie_file();
  return_home();
  return 0;
}

// The card comes back to the camera: its insertion runs again (a
// failed internal-drive check drops the card error instead).
void hand_back() {
  if (app_card_check_nand_storage() == 0) app_card_notify_insert(kCardDrive);
  else sys_status.card_error = 0;
}

INT password_message(UW msg) {
  switch (msg) {
    case 0xfffe0011u:
    case 0xfffe0002u:
    case 0xfffe0003u:
    case 0xfffe0001u:
    case 0xfffe0000u: popup_msg_on_message(&g_password, msg); return 0;
    case 0xfffe000cu:
      popup_hide_all();
      word() &= ~MSC_APP_PASSWORD_UP;
      hmi_send_msg(HMSG_USB_REMOVED);
      return 0;
    default: return 0;
  }
}

bool is_plug(UW msg) {
  return msg == 0x120000u || msg == 0x120001u || (msg >= 0x12000au && msg <= 0x12000fu) || msg == 0x120012u ||
         msg == 0x120013u || (msg >= 0x120019u && msg <= 0x12001cu);
}

}  // namespace

app_info_t app_msc = {APP_ID_MSC, 1, 0, 0, 0, 0, 0, msc_app_on_message, app_request, msc_app_start, msc_app_stop};

const popup_t* msc_app_password_popup(void) { return &g_password; }

INT msc_app_start(void) {
  me().flags |= kInitialised;
  if (!(me().flags & APP_FLAG_STARTED)) {
    me().flags |= APP_FLAG_STARTED | APP_FLAG_READY;
    AMP_config(7, 0x10000000u);
  }
  me().flags |= kBusyBits;
  app_vout_windows_osd_remove();
  app_void_hook(pref_get(pref_f::language) == 1 ? "\xc1\xac\xbd\xd3\xb5\xe7\xc4\xd4" : "Connect to PC");
  // A password accepted once in this power cycle is not asked again.
  if (pref_get(pref_f::card_password) == 1 && !popup_password_accepted()) {
    word() |= MSC_APP_PASSWORD_UP;
    sys_status.password_skip = 0;
    popup_open(&g_password);
    return 0;
  }
  AMP_gobj_cmd_1a(4);
  return msc_connect();
}

INT msc_connect(void) {
  g.deciding = false;
  if (sys_status.usb_status == kDrivesWithCamera && mw_usb_get_class() == static_cast<int>(kMscClass)) {
    // The class kept running for a late host: the camera's file system
    // leaves the drives before the host may write them.
    const std::uint32_t mounted = mw_msc_get_mounted_mask();
    for (int d = 0; d < kDrives; ++d)
      if (mounted & (1u << d)) scardmgr_unmount(d);
    set_host_refused(false);
  } else {
    app_void_hook("MSC");  // the board's own step before the drives go
    list_drives();
    start_class();
    add_wait(msc_msg_handler);
  }
  sys_status.usb_status = kDrivesWithPc;
  AMP_gobj_show(kUsbObject);
  AMP_gobj_reset_osd();
  return 0;
}

INT msc_connect_confirmed(void) {
  word() &= ~MSC_APP_PASSWORD_UP;
  sys_status.password_skip = 0xff;
  AMP_gobj_cmd_1a(4);
  return msc_connect();
}

INT msc_msg_handler(INT event) {
  if (event == APP_TIMER_REMOVED) {
    g.host_wait = kHostWaitTicks;
    return 0;
  }
  --g.host_wait;
  if (mw_usb_class_status() == 1) {
    app_timer_remove(kWaitTimer, msc_msg_handler);
    app_set_indicator(0x18);
    sys_status.usb_connect = kPcAttached;
    return 0;
  }
  if (g.host_wait > 0) return 0;
  printk("msc_msg_handler: back to preview and start msc_charger_detection_handler...");
  app_timer_remove(kWaitTimer, msc_msg_handler);
  sys_status.usb_connect = kNoPc;
  set_host_refused(true);
  sys_status.usb_status = kDrivesWithCamera;
  g.deciding = true;
  if (ready()) to_current(HMSG_USB_REMOVED);
  add_wait(msc_charger_detection_handler);
  return 0;
}

INT msc_charger_detection_handler(INT event) {
  if (event == APP_TIMER_REMOVED) {
    g.charger = kChargerTicks;
    return 0;
  }
  --g.charger;
  if (mw_usb_class_status() == 1) {
    printk("msc_charger_detection_handler: connect to PC");
    app_timer_remove(kWaitTimer, msc_charger_detection_handler);
    g.deciding = false;
    sys_status.usb_connect = kPcAttached;
    if (is_current()) set_host_refused(false);
    else to_current(HMSG_USB_DETECT_CONNECT);
    return 0;
  }
  if (g.charger > 0) return 0;
  app_timer_remove(kWaitTimer, msc_charger_detection_handler);
  g.deciding = false;
  if (sys_status.usb_connect != kNoPc) {
    // The cable went during the wait: nothing is left to decide, and the
    // class kept up for a late host ends with it.
    if (sys_status.usb_connect == 0 && !is_current()) stop_class();
    return 0;
  }
  printk("msc_charger_detection_handler: Time out. It's Charger");
  if (is_current() && (word() & MSC_APP_PASSWORD_UP)) {
    popup_hide_all();
    word() &= ~MSC_APP_PASSWORD_UP;
  }
  sys_status.usb_connect = kNoPc;
  if (!is_current()) stop_class();
  else if (ready()) to_current(HMSG_USB_REMOVED);
  return 0;
}

INT msc_app_on_message(UW msg) {
  if (!is_current()) {
    printk("MSC handles message for other application!");
    return -1;
  }
  if ((word() & MSC_APP_PASSWORD_UP) && msg != HMSG_USB_REMOVED) return password_message(msg);
  if (is_plug(msg)) {
    if (ready()) return app_plug_event(msg, APP_PLUG_MSC);
    sys_status.pending_msg = msg;
    return 0;
  }
  switch (msg) {
    case HMSG_USB_REMOVED: return leave();
    case 0x30002u:
      mw_usb_stop_class();
      mw_usb_start_msc_class();
      return 0;
    case 7:
      if (!ready()) return 0;
      sys_status.vout_change_pending = 1;
      AMP_disp_cmd_19(0);
      return 0;
    case 0xf0010001u: printk("Illegal operation: Remove card during IO/busy"); return 0;
    case 0xf0020001u: sys_status.pending_app = 0; return 0;
    case 0xfffe0010u:
    case 0xfffe0f0cu:
      if (sys_status.usb_connect != kPcAttached) return 0;
      printk("User exit msc and enter WEBCAM mode");
      me().flags &= ~(APP_FLAG_BUSY | APP_FLAG_BUSY2);
      sys_status.rec_state = 0;
      app_timer_reset();
      app_request(kWebcamApp);
      return 0;
    default: return -1;
  }
}

INT msc_app_stop(void) {
  me().flags &= ~kOverlay;
  // Left with the password popup up (the cable went): nothing of it stays
  // for the next start.
  if (word() & MSC_APP_PASSWORD_UP) {
    popup_hide_all();
    word() &= ~MSC_APP_PASSWORD_UP;
  }
  AMP_gobj_cmd_1a(0);
  AMP_gobj_hide_all();
  // Each output mode's own OSD size again: one size for all would show a
  // 480- or 576-line output only the middle of its layout.
  app_osd_sizes_restore();
  const UB state = sys_status.usb_status;
  const UB uc = sys_status.usb_connect;
  if (state == kDrivesWithCamera && uc == kPcAttached) {
    // Leaving for another USB application: it takes the class over.
    sys_status.rec_state = 0;
  } else if (state == kDrivesWithCamera && g.deciding) {
    // A late host may still configure the device while the charger
    // decision runs (the camera owns the drives meanwhile): its handler
    // stops the class when none does.
  } else {
    // The class ends before the camera takes the card again: the host's
    // writes are on the card and it is the camera's alone.
    app_timer_remove(kWaitTimer, msc_msg_handler);
    stop_class();
    sys_status.rec_state = 0;
  }
  hand_back();
  sys_status.password_verified = 0;
  app_void_hook(pref_get(pref_f::language) == 1 ? "\xb6\xcf\xbf\xaa\xb5\xe7\xc4\xd4" : "Disconnect to PC");
  return 0;
}
