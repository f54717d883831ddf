// The car recorder's items of the setup page: REC LED, STORAGE SELECT, CAR
// ID, DRIVER FATIGUE and CAR LAMP OPEN, the set of GPS OSD, and the short
// "NO CARD" message of a storage choice without an SD card.
#include <array>

#include "app/hcm.h"
#include "app/keys.h"
#include "app/menus.h"
#include "app/pref.h"
#include "app/status_osd.h"
#include "app/sys_status.h"
#include "mw/amp.h"
#include "storage/scardmgr.h"
#include "sys/bsp.h"
#include "sys/printk.h"

namespace {

constexpr INT kSdSlot = 3;
constexpr UW kMsgObject = 4, kNoCard = 13;

W pf(pref_field f) { return pref_get(f); }
UW step1(UW) { return 1; }
// An index above 1 becomes 0, so the setters that call this can index their tables and test for 1
// without further checks.
UW in_range(UW i) { return i <= 1 ? i : 0; }

// ---- REC LED: index = value, 0 on
UW rec_led_init() { return static_cast<UW>(pf(pref_f::rec_led)); }
UW rec_led_get(UW i) { return i == 0 ? 595 : i == 1 ? 593 : 0; }
INT rec_led_set(menu_item_t* it, UW i) {
  pref_set(pref_f::rec_led, static_cast<W>(i));
  // The indicator state is the inverse of the stored value: index 0 stores 0 and passes 1.
  bsp_change_indicator_state(1, i == 0 ? 1 : 0);
  it->cur = i;
  return 0;
}

// ---- STORAGE SELECT: index = value, 0 internal card, 1 SD card
UW storage_init() {
  const B act = static_cast<B>(sys_status.card_act);
  // card_act holds the slot number plus one, so 1 and 12 are slots 0 and 11, and 4 is slot 3. With
  // another value, such as 0 or 0xff, the stored choice stands.
  if (act == 1 || act == 12) pref_set(pref_f::storage_select, 0);
  else if (act == 4) pref_set(pref_f::storage_select, 1);
  return static_cast<UW>(pf(pref_f::storage_select));
}
UW storage_get(UW i) { return i == 0 ? 742 : i == 1 ? 743 : 0; }

void no_card_message() {
  AMP_gobj_set_string(static_cast<VP_INT>(kMsgObject), static_cast<VP_INT>(kNoCard));
  app_osd_show_msgbox();
  app_timer_add(1, app_nocard_msg_tick);
}

INT storage_set(menu_item_t* it, UW i) {
  scardmgr_status_t st{};
  scardmgr_get_status(kSdSlot, &st);
  printk("SCARDMGR_SLOT_SD card_present=%d", static_cast<int>(st.present));
  sys_status.slot3_card = st.present;
  // Picking the stored choice again neither saves nor reinserts; it just repeats the message when
  // the SD card is chosen but absent.
  if (static_cast<W>(i) == pf(pref_f::storage_select)) {
    if (st.present == 0 && pf(pref_f::storage_select) == 1) no_card_message();
  } else {
    // The choice is stored even when the slot is empty; the missing card then brings up the
    // message instead of a reinsertion.
    pref_set(pref_f::storage_select, static_cast<W>(i));
    pref_save();
    sys_status.card_event_skip = 1;
    if (i == 0) app_card_reinsert(0);
    else if (st.present) app_card_reinsert(kSdSlot);
    else no_card_message();
  }
  it->cur = i;
  return 0;
}

// ---- CAR ID: values 0 off, 2 on
constexpr std::array<W, 2> kCarId = {0, 2};
// A stored value other than 2 shows as index 0, a value of 1 included.
UW car_id_init() {
  const W v = pf(pref_f::string_logo);
  return v == 2 ? 1 : 0;
}
UW off_on(UW i) { return in_range(i) == 1 ? 595 : 593; }
INT car_id_set(menu_item_t* it, UW i) {
  i = in_range(i);
  pref_set(pref_f::string_logo, kCarId[i]);
  it->cur = i;
  return 0;
}

// ---- DRIVER FATIGUE (bit 1) and CAR LAMP OPEN (bit 0) of car_alert_flags
UW fatigue_init() { return (pf(pref_f::car_alert_flags) >> 1) & 1 ? 1 : 0; }
INT fatigue_set(menu_item_t* it, UW i) {
  i = in_range(i);
  W f = pf(pref_f::car_alert_flags);
  // Switching on keeps the lamp bit: 1 becomes 3. Switching off keeps bit 0 alone: 3 becomes 1,
  // and higher bits are dropped as well.
  f = i == 1 ? (f | 2) : (f & 1);
  pref_set(pref_f::car_alert_flags, f);
  printk("driver_tired_set=%d", static_cast<int>(f));
  it->cur = i;
  return 0;
}
UW lamp_init() { return pf(pref_f::car_alert_flags) & 1 ? 1 : 0; }
INT lamp_set(menu_item_t* it, UW i) {
  i = in_range(i);
  W f = pf(pref_f::car_alert_flags);
  // The mirror of fatigue_set: off turns 3 into 2, so the fatigue bit survives.
  f = i == 1 ? (f | 1) : (f & 2);
  pref_set(pref_f::car_alert_flags, f);
  printk("car_lamp_set=%d", static_cast<int>(f));
  it->cur = i;
  return 0;
}

constexpr menu_item_t item(UW title, UW (*init)(), UW (*get)(UW), INT (*set)(menu_item_t*, UW)) {
  return menu_item_t{0, {0, 0, 0}, title, 0, 2, 0, 0, 0, 0, init, get, set, step1};
}

}  // namespace

menu_item_t car_rec_led = item(760, rec_led_init, rec_led_get, rec_led_set);
menu_item_t car_storage_select = item(741, storage_init, storage_get, storage_set);
menu_item_t car_id = item(763, car_id_init, off_on, car_id_set);
menu_item_t car_driver_fatigue = item(766, fatigue_init, off_on, fatigue_set);
menu_item_t car_lamp_open = item(767, lamp_init, off_on, lamp_set);

INT car_gps_osd_set(menu_item_t* item, UW index) {
  static constexpr std::array<W, 4> kValues = {0, 8, 14, 11};
  // The index is bounded before the table is read; index 2 stores 14, while index 4 falls back to
  // 0.
  if (index > 3) index = 0;
  pref_set(pref_f::gps_osd, kValues[index]);
  item->cur = index;
  return 0;
}

// Event 2 hides the message, and another event takes the timer away. The removal names the same
// pair, 1 and this function, that no_card_message registered.
INT app_nocard_msg_tick(INT event) {
  if (event == 2) app_osd_hide_obj4_obj5();
  else app_timer_remove(1, app_nocard_msg_tick);
  return 0;
}
