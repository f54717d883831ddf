// Application 27, the thumbnail browser: which message moves the page, opens
// a popup or a player; the page itself is app/browse/thumb.cpp's.
#include <algorithm>

#include "app/app_pattern.h"
#include "app/audio.h"
#include "app/card.h"
#include "app/hcm.h"
#include "app/indicators.h"
#include "app/keys.h"
#include "app/hmsg.h"
#include "app/loop_space.h"
#include "app/menus.h"
#include "app/osd_text.h"
#include "app/pref.h"
#include "app/rotation.h"
#include "app/status_osd.h"
#include "app/sys_status.h"
#include "app/thumb.h"
#include "app/vout.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "sys/hmi.h"
#include "sys/printk.h"

namespace {

constexpr UW kMiddlewareThumb = 8;
// kTimerBlink is shared by two handlers, thm_msg_blink_tick and thm_refresh_blink_tick. Removal
// names the handler as well as the id, so thm_stop() has to remove both pairs.
constexpr UW kTimerBlink = 2, kTimerDelete = 3, kTimerBusy = 4;
constexpr UW kModeKey = 15;
constexpr UW kStrRefresh = 352, kStrCardProtected = 57, kStrDeleteFailed = 355, kStrAudioRefused = 381;
constexpr UW kStrProtect = 430, kStrUnprotect = 431, kStrProcessing = 351, kBusyTitleObject = 364;
constexpr UW kObjBox = 5, kObjBoxText = 4;
// The list's focus field holds one of these object ids, not a slot index; the code subtracts
// THUMB_OBJ_FRAME from it and checks the range before indexing names[].
constexpr UW kObjFrames[] = {93, 94, 95, 96, 97, 98};

constexpr UW kKeyPrevRow = 0xfffe0000u, kKeyNextRow = 0xfffe0001u, kKeyPrevFile = 0xfffe0002u,
             kKeyNextFile = 0xfffe0003u, kKeyOpen = 0xfffe0011u, kKeyMenu = 0xfffe0010u, kKeyBack = 0xfffe000bu,
             kKeyCloseOp = 0xfffe0015u, kKeyDelete = 0xfffe0026u, kKeyCopy = 0xfffe0056u,
             kKeyOperation = 0xfffe0057u, kKeyFlag193 = 0xfffe001du, kKeyLists = 0xfffe0035u;

app_info_t& self() { return thumb_movie_app; }
// Returns a reference, so assigning to st() changes the application record. The THM_ST_ bits
// decide in overlay() which popup gets the next message, so a popup and its bit must change
// together.
UW& st() { return self().attr; }
bool ready() { return (self().flags & APP_FLAG_READY) != 0; }
bool busy() { return (self().flags & APP_FLAG_BUSY) != 0; }
bool popup_up() { return (self().flags & APP_FLAG_FILE_OP) != 0; }
bool child_open() { return self().child != 0; }
void set_busy(bool on) {
  if (on) self().flags |= APP_FLAG_BUSY;
  else self().flags &= ~APP_FLAG_BUSY;
}
// Works on the current application, which need not be this one, and does nothing when the id has
// no record.
void clear_cur_busy() {
  if (app_info_t* a = app_lookup(app_cur_id)) a->flags &= ~APP_FLAG_BUSY;
}

const popup_option_t kYesOne{60, thm_delete_one_yes}, kNoOne{61, thm_delete_one_no}, kAll{354, thm_delete_one_all};
const popup_option_t kYesAll{60, thm_delete_all_yes}, kNoAll{61, thm_delete_all_no};
const popup_option_t kFailOk{64, thm_failure_ok};
const popup_option_t kProtectOk{64, thm_protect_ok}, kProtectNo{61, thm_protect_no};
const popup_option_t kCopyYes{60, thm_copy_yes}, kCopyNo{61, thm_copy_no};
const popup_option_t kOpCopy{745, thm_op_copy}, kOpDelete{746, thm_op_delete};
const UW kBusyTexts[4] = {48, 48, 48, 48};

// Sets the state bit that makes overlay() route messages to the popup. The selection is preset
// because the popup records are global and would otherwise keep the choice left from the last
// time. It is an index into the record's options: 1 in thm_popup_delete_one is YES.
void open_popup(popup_t& p, UW bit, UW selection) {
  app_overlay_open(&self(), bit);
  p.selection = p.highlight = selection;
  popup_open(&p);
}

void close_busy_popup() {
  app_timer_remove(kTimerBusy, app_busy_anim_tick);
  popup_close(&thm_popup_busy);
}

// Hides the page's pictures and frames.
void hide_page() {
  AMP_gobj_hide(THUMB_OBJ_INFO);
  for (UW o : kObjFrames) AMP_gobj_hide(o);
}

// The page rebuilt from the lists and drawn.
void rebuild_page() {
  // A negative result means there is no page to show, as for an empty list, so the frames of the
  // previous page are hidden rather than left standing.
  thumb_lists_enable_default();
  if (thumb_list_open(sys_status.thumb_play_type) < 0) hide_page();
}

void show_message(UW string_id) {
  AMP_gobj_set_string(THUMB_OBJ_MESSAGE, static_cast<VP_INT>(string_id));
  AMP_gobj_show(THUMB_OBJ_MESSAGE);
}

void refresh_wait() {
  show_message(kStrRefresh);
  app_timer_add(kTimerBlink, thm_refresh_blink_tick);
}

// Handles the messages that can end a running delete. Returns 0 when the message is used up, -1
// when dispatch() must see it as well, and 1 when it has nothing to do with the delete.
INT delete_progress(UW msg) {
  // The operation was cut short. Its state and busy popup are cleared here, and -1 then lets
  // dispatch() run abort_common() for the same message.
  if (msg == 0xf0010001u || msg == 0xf0020004u) {
    set_busy(false);
    st() &= ~THM_ST_DELETING;
    app_timer_remove(kTimerDelete, thm_msg_blink_tick);
    close_busy_popup();
    self().flags &= ~APP_FLAG_FILE_OP;
    return -1;
  }
  if (msg == 0x40060000u) {
    thumb_delete_counter_t& c = thumb_delete_counter;
    // The clamp keeps a total of 0 from going to -1. For a single file, total 1 and remaining 1
    // become remaining 0, and the progress shown is 1 - 0 = 1 of 1.
    c.remaining = std::max<INT>(c.remaining - 1, 0);
    app_osd_show_delete_progress(static_cast<UW>(c.total - c.remaining), static_cast<UW>(c.total));
    // The DMF lists delete in one operation: its one answer ends it.
    c.remaining = 0;
    set_busy(false);
    self().flags &= ~(APP_FLAG_FILE_OP | APP_FLAG_BUSY);
    st() &= ~THM_ST_DELETING;
    thumb_delete_finished = 1;
    sys_status.rec_state = 0;
    close_busy_popup();
    // Pending requests go first, and ready() is read after them, so the page is rebuilt only if
    // this application is still ready by then.
    app_handle_pending_requests();
    if (ready()) rebuild_page();
    return 0;
  }
  if (msg == 0x40060001u) {
    set_busy(false);
    // DELETING is exchanged for FAILURE in one step, so the next message goes to a failure popup
    // instead of being swallowed as a key during a delete.
    st() = (st() & ~THM_ST_DELETING) | THM_ST_FAILURE;
    close_busy_popup();
    if (st() & THM_ST_COPY) {
      st() &= ~THM_ST_COPY;
      popup_open(&thm_popup_copy_failure);
    } else {
      popup_open(&thm_popup_failure);
    }
    return 0;
  }
  return 1;
}

// The popup whose bit is set gets the message first; 0 consumes it.
INT overlay(UW msg) {
  if (st() & THM_ST_DELETING) {
    // A 0 or -1 is handed on as it is. A 1, meaning a message unrelated to the delete, becomes 0
    // and is dropped.
    const INT r = delete_progress(msg);
    if (r <= 0) return r;
    return 0;  // keys wait while a delete runs
  }
  const UW s = st();
  popup_t* p = nullptr;
  // FAILURE is tested before COPY because a copy that fails at once sets both bits: the pair
  // selects the copy failure popup, while COPY alone selects the question.
  if (s & THM_ST_FAILURE) p = (s & THM_ST_COPY) ? &thm_popup_copy_failure : &thm_popup_failure;
  else if (s & THM_ST_DELETE_ALL) p = &thm_popup_delete_all;
  else if (s & THM_ST_DELETE_ONE) p = &thm_popup_delete_one;
  else if (s & THM_ST_PROTECT) p = &thm_popup_protect;
  else if (s & THM_ST_COPY) p = &thm_popup_copy;
  else if (s & THM_ST_OPERATION) p = &thm_popup_operation;
  else if (s & THM_ST_PASSWORD) p = setup_password_popup();
  // With no popup bit set, -1 passes the message on, which is how the page keys reach dispatch()
  // and keys().
  if (p == nullptr) return -1;
  // The back key acts as a cancel here: the popup goes away and the file's mode is not touched.
  if ((s & THM_ST_PROTECT) && msg == kKeyBack) {
    popup_hide_all();
    app_overlay_close(&self(), THM_ST_PROTECT);
    return 0;
  }
  // The password popup has no option to back out: the mode and back keys
  // close it (nothing is deleted).
  if ((s & THM_ST_PASSWORD) && (msg == HMSG_USER_MODE || msg == kKeyBack)) {
    popup_hide_all();
    app_overlay_close(&self(), THM_ST_PASSWORD);
    return 0;
  }
  if ((s & THM_ST_OPERATION) && msg == kKeyCloseOp) {
    popup_hide_all();
    app_overlay_close(&self(), THM_ST_OPERATION);
    return 0;
  }
  return popup_msg_on_message(p, msg);
}

// Common end for a card pulled during an operation and for 0xf0020004. The popup bits are cleared
// directly, without running any option handler, so nothing is deleted or toggled on the way out.
void abort_common() {
  self().flags &= ~APP_FLAG_FILE_OP;
  st() &= ~(THM_ST_DELETE_ALL | THM_ST_DELETE_ONE | THM_ST_FAILURE | THM_ST_PROTECT | THM_ST_PASSWORD);
  clear_cur_busy();
  app_timer_remove(kTimerBlink, thm_msg_blink_tick);
  AMP_play_ctrl(304, 0);
  hide_page();
}

bool list_empty() { return thumb_cur().count <= 0; }

void delete_key() {
  // With the delete password switch on, a password first (once a power
  // cycle); the accepted password sends the delete key again.
  if (pref_get(pref_f::delete_password) == 1 && !popup_password_accepted()) {
    setup_password_open();
    return;
  }
  // This is the write protection of the whole card. A single read-only file is caught later, in
  // thm_delete_one_yes().
  if (app_card_write_protect()) {
    show_message(kStrCardProtected);
    // blink_step() ignores a count of 0, so the blink must start at 1. Being odd, it makes the
    // first tick hide the message that was just shown.
    thumb_delete_counter.blink = 1;
    app_timer_add(kTimerBlink, thm_msg_blink_tick);
    return;
  }
  open_popup(thm_popup_delete_one, THM_ST_DELETE_ONE, 1);
}

void protect_key() {
  // The key counts only on an idle page, with no player open over it and no popup up.
  if (!(st() & THM_ST_IDLE) || child_open() || popup_up()) return;
  thumb_list_t& l = thumb_cur();
  const INT slot = l.focus - static_cast<INT>(THUMB_OBJ_FRAME);
  if (slot < 0 || slot >= THUMB_SLOTS) return;
  VP_INT mode = 0;
  // Bit 0 of the mode is the read-only mark. If the mode cannot be read, the file is treated as
  // unprotected and the title offers to protect it.
  const bool ro = AMP_dmf_get_file_mode(l.vrtype, l.names[slot], &mode) >= 0 && (mode & 1) != 0;
  thm_popup_protect.title = ro ? kStrUnprotect : kStrProtect;
  open_popup(thm_popup_protect, THM_ST_PROTECT, 0);
}

// Steps to the next list, but with a popup up it only closes the popup and leaves the list as it
// is. From the mixed list it returns to the application that was open before.
void lists_key() {
  if (!(st() & THM_ST_IDLE)) return;
  if (popup_up()) {
    popup_hide_all();
    self().flags &= ~APP_FLAG_FILE_OP;
    st() &= ~(THM_ST_DELETE_ALL | THM_ST_DELETE_ONE | THM_ST_FAILURE | THM_ST_PROTECT | THM_ST_COPY |
              THM_ST_OPERATION | THM_ST_PASSWORD);
    return;
  }
  const UW t = sys_status.thumb_play_type;
  if (t == THUMB_LIST_MIXED) {
    app_request(self().previous);
    return;
  }
  // The round is movie, photo, audio, sound and back to movie. Audio and sound are skipped when
  // empty: from photo with no audio files and 3 sound files the next list is sound, and with
  // neither it is movie. Photo and movie are entered even when empty.
  UW to = THUMB_LIST_PHOTO;
  if (t == THUMB_LIST_SOUND) to = THUMB_LIST_MOVIE;
  else if (t == THUMB_LIST_PHOTO) to = thumb_lists[THUMB_LIST_AUDIO].count > 0   ? THUMB_LIST_AUDIO
                                       : thumb_lists[THUMB_LIST_SOUND].count > 0 ? THUMB_LIST_SOUND
                                                                                 : THUMB_LIST_MOVIE;
  else if (t == THUMB_LIST_AUDIO) to = thumb_lists[THUMB_LIST_SOUND].count > 0 ? THUMB_LIST_SOUND : THUMB_LIST_MOVIE;
  sys_status.thumb_play_type = static_cast<UH>(to);
  rebuild_page();
}

INT keys(UW msg) {
  // An empty list or an unusable card blocks the page keys but not the lists key, so the user can
  // still get away from an empty list. While busy, or before the page is ready, that key is
  // dropped too.
  if (busy() || !ready() || list_empty() || !thumb_card_usable()) {
    if (msg == kKeyLists && ready() && !busy()) lists_key();
    return 0;
  }
  switch (msg) {
    case kKeyPrevRow: thumb_prev_row(); return 0;
    case kKeyNextRow:
      // Moves down only if files follow this page or a frame exists three places on. With 4 files
      // on one page the last frame is 96: from 93, 93 + 3 = 96 is allowed, while from 94, 97 is
      // past the end and the key is ignored.
      if (thumb_cur().last < thumb_cur().count - 1 || thumb_cur().focus + 3 <= thumb_cur().last_frame)
        thumb_next_row();
      return 0;
    case kKeyPrevFile: thumb_prev_file(); return 0;
    case kKeyNextFile: thumb_next_file(); return 0;
    case kKeyOpen:
      if (thumb_open_player() == 1) {
        // The failure popup is shared, so its title is borrowed for the refusal; thm_failure_ok()
        // puts the delete text back. Selection 2 is the slot that holds its OK option.
        thm_popup_failure.title = kStrAudioRefused;
        open_popup(thm_popup_failure, THM_ST_FAILURE, 2);
      }
      return 0;
    case kKeyMenu: protect_key(); return 0;
    case kKeyDelete: delete_key(); return 0;
    case kKeyCopy: open_popup(thm_popup_copy, THM_ST_COPY, 0); return 0;
    case kKeyOperation: open_popup(thm_popup_operation, THM_ST_OPERATION, 0); return 0;
    case kKeyFlag193: pref_set(pref_f::calibration_flag, 1); return 0;
    case kKeyLists: lists_key(); return 0;
    default: return 0;
  }
}

// Runs on the first thumbnail message after a start. Until then keys are dropped and plug events
// are held in pending_msg. A pending request for this very application is cleared because it has
// now been met.
void first_thumb_state() {
  self().flags |= APP_FLAG_READY;
  if (sys_status.pending_app == sys_status.thumb_app_id) sys_status.pending_app = 0;
  AMP_disp_cmd_19(0);
}

INT dispatch(UW msg) {
  switch (msg) {
    case 0x00010202u:
    case 0x00010302u:
    case 0x00010402u:
    case 0x00010802u:
    case 0x00010b02u:
      for (UW s = 0; s < THUMB_SLOTS; ++s) AMP_gobj_hide(THUMB_OBJ_PROTECT + s);
      return 0;
    case 0x00030001u:
      if (ready() && (st() & THM_ST_IDLE)) app_usb_connect_select_app();
      return 0;
    case 0x40040006u:
    case 0x40040007u:
      if (thumb_card_usable()) {
        thumb_draw_page();
        app_set_indicator(2);
      }
      app_calc_record_time();
      clear_cur_busy();
      sys_status.pending_app = 0;
      if (ready()) app_handle_pending_requests();
      // IDLE opens the way for the protect key, the lists key and the USB selection, which are
      // ignored without it.
      st() |= THM_ST_IDLE;
      return 0;
    case 0x4006000du:
      // State 1 lasts until 0x4006000e sets 2. Busy is set even when a player covers the page, so
      // keys stay blocked throughout, and resume() checks the state to decide whether it must
      // still wait.
      sys_status.card_ready_state = 1;
      if (ready() && !child_open()) {
        AMP_gobj_hide(kObjBoxText);
        AMP_gobj_hide(kObjBox);
        AMP_gobj_reset_osd();
        refresh_wait();
      }
      set_busy(true);
      return 0;
    case 0x4006000eu:
      sys_status.card_ready_state = 2;
      set_busy(false);
      app_timer_remove(kTimerBlink, thm_refresh_blink_tick);
      app_handle_pending_requests();
      app_set_indicator(2);
      // With a player open the rebuild is left out; resume() asks for thumbnail mode again when
      // the page comes back.
      if (ready() && !child_open()) rebuild_page();
      return 0;
    case 0xf0030500u:
      app_vout_change_gui_layout(app_vout_get_mode_id());
      app_thumb_gui_place_frames();
      return 0;
    case 0xf0010001u:
      printk("Illegal operation: Remove card during IO/busy");
      app_osd_show_card_status();
      abort_common();
      return 0;
    case 0xf0020004u: abort_common(); return 0;
    case kMiddlewareThumb:
      if (!ready()) {
        first_thumb_state();
        if (sys_status.pending_msg != 0) {
          // The held message is copied and its slot cleared before it is posted, so it is replayed
          // once. It goes through the queue and is therefore handled after this message, with the
          // page already ready.
          const UW m = sys_status.pending_msg;
          sys_status.pending_msg = 0;
          hmi_send_msg(m);
        }
      }
      app_handle_pending_requests();
      if (ready() && !child_open()) {
        thumb_lists_enable_default();
        const INT r = thumb_list_open(sys_status.thumb_play_type);
        app_osd_show_card_status();
        if (r < 0 && thumb_card_usable()) hide_page();
      }
      return 0;
    default: break;
  }
  // The plug events this page accepts. There is one pending slot, so if several arrive before the
  // page is ready, the last one replaces the others.
  if ((msg >= 0x120000u && msg <= 0x120001u) || (msg >= 0x12000au && msg <= 0x120014u) || msg == 0x12001bu ||
      msg == 0x12001cu) {
    if (ready()) thm_plug_event(msg);
    else sys_status.pending_msg = msg;
    return 0;
  }
  if ((msg & 0xffff0000u) == 0xfffe0000u) return keys(msg);
  return 0;
}

INT first_start() {
  pref_set(pref_f::mode, 3);
  app_vout_change_gui_layout(app_vout_get_mode_id());
  return 0;
}

INT fresh_start() {
  // A list type up to 5 is kept, so the browser reopens on the list chosen before. Above 5 the
  // mode preference decides: mode 2 gives list 2, mode 6 gives list 1 and any other mode gives
  // list 3.
  if (sys_status.thumb_play_type > 5) {
    const W mode = pref_get(pref_f::mode);
    sys_status.thumb_play_type = mode == 2 ? 2 : mode == 6 ? 1 : 3;
  }
  // Only asks for thumbnail mode. The page itself is built when kMiddlewareThumb arrives in
  // dispatch().
  AMP_config(8, 0);
  return 0;
}

// Brings the page back, for instance after a player closes. It does nothing before the first
// thumbnail message, since dispatch() builds the page then.
INT resume() {
  if (!ready()) return 0;
  if (!thumb_card_usable()) {
    AMP_gobj_hide(THUMB_OBJ_MESSAGE);
    hide_page();
    app_osd_show_card_status();
    // No thumbnails will be drawn on an unusable card, so IDLE is set here; otherwise the lists
    // key and the USB selection would stay dead.
    st() |= THM_ST_IDLE;
    return 0;
  }
  if (sys_status.card_ready_state < 2) {
    // The card is still being read. The message blinks until 0x4006000e removes the timer and
    // rebuilds the page.
    refresh_wait();
    return 0;
  }
  // A player opened over the page took the middleware out of thumbnail
  // mode: back in it, its state message rebuilds the page.
  AMP_config(8, 0);
  return 0;
}

const app_pattern_t kPattern = {&thumb_movie_app, "Thumbnail Movie", first_start, fresh_start, resume,
                                APP_PATTERN_NO_CONFIG, 0, 0, nullptr, 0, overlay, nullptr, dispatch};

// The table is addressed by parameter and key number combined. Only the long press type also gets
// a link, the lower half of the delete key's message: 0xfffe0026 gives 0x0026.
void set_mode_key(UW type, UW time) {
  app_button_set_table(APP_BTN_P_TYPE | kModeKey, type);
  app_button_set_table(APP_BTN_P_TIME1 | kModeKey, time);
  if (type == APP_BTN_LONG) app_button_set_table(APP_BTN_P_LINK | kModeKey, kKeyDelete & 0xffffu);
}

}  // namespace

app_info_t thumb_movie_app = {27, 1, 0, 0, 0, 0, 0, thm_on_message, app_request, thm_start, thm_stop};

popup_t thm_popup_delete_one = {POPUP_KIND_THREE, 342, 3, 1, 1, {&kAll, &kYesOne, &kNoOne}};
// Two-choice popups keep their options at indexes 0 and 2 with popup_option_none between them.
// This one starts on 2, NO, so an unthinking confirm does not empty the list.
popup_t thm_popup_delete_all = {POPUP_KIND_TWO, 343, 2, 2, 2, {&kYesAll, &popup_option_none, &kNoAll}};
// The title changes at run time: a read-only file and a refused audio file each put their own text
// here. Whoever closes the popup must restore kStrDeleteFailed, or the next failed delete shows
// the wrong reason.
popup_t thm_popup_failure = {POPUP_KIND_ONE, kStrDeleteFailed, 3, 2, 2, {&popup_option_none, &popup_option_none, &kFailOk}};
popup_t thm_popup_protect = {POPUP_KIND_TWO, kStrProtect, 2, 0, 0, {&kProtectOk, &popup_option_none, &kProtectNo}};
popup_t thm_popup_copy = {POPUP_KIND_TWO, 740, 2, 0, 0, {&kCopyYes, &popup_option_none, &kCopyNo}};
popup_t thm_popup_copy_failure = {POPUP_KIND_ONE, 747, 3, 2, 2, {&popup_option_none, &popup_option_none, &kFailOk}};
popup_t thm_popup_copy_refused = {POPUP_KIND_ONE, 378, 3, 2, 2, {&popup_option_none, &popup_option_none, &kFailOk}};
popup_t thm_popup_operation = {POPUP_KIND_TWO, 744, 2, 0, 0, {&kOpCopy, &popup_option_none, &kOpDelete}};
popup_busy_t thm_popup_busy = {353, 9, 0, 4, 0, kBusyTexts};

INT thm_on_message(UW msg) { return app_pattern_on_message(&kPattern, msg); }

INT thm_start(void) {
  app_timer_remove(1, app_status_blink_tick);
  app_pattern_start(&kPattern);
  set_mode_key(APP_BTN_LONG, 1500);
  return 0;
}

// Undoes thm_start(): pictures, blink timers and the mode key's long press setting go before the
// common stop runs.
INT thm_stop(void) {
  AMP_gobj_hide_all();
  app_timer_remove(kTimerBlink, thm_refresh_blink_tick);
  app_timer_remove(kTimerBlink, thm_msg_blink_tick);
  // Left before the first thumbnail message came, so popup state is cleared here by hand.
  if (!ready()) {
    self().flags &= ~(APP_FLAG_FILE_OP | 0x02u);
    st() &= ~(THM_ST_DELETE_ALL | THM_ST_DELETE_ONE | THM_ST_FAILURE | THM_ST_PROTECT);
    popup_hide_all();
    AMP_play_ctrl(304, 0);
  }
  set_mode_key(APP_BTN_DEBOUNCE, 200);
  AMP_gobj_reset_osd();
  return app_pattern_stop(&kPattern);
}

// ---- popup options

namespace {

// Asked again when an option is chosen, because the card or the list may have changed while the
// popup was up.
bool op_allowed() { return !list_empty() && thumb_card_usable() && !child_open() && ready(); }

}  // namespace

INT thm_op_copy(void) {
  if (!op_allowed()) return 0;
  st() = (st() & ~THM_ST_OPERATION) | THM_ST_COPY;
  thm_popup_copy.selection = thm_popup_copy.highlight = 0;
  popup_open(&thm_popup_copy);
  return 0;
}

// The operation popup's DELETE is the delete key's road on this board (the
// held mode key gives the operation popup): the same checks come first.
INT thm_op_delete(void) {
  if (!op_allowed()) return 0;
  // Closed before delete_key(), which may open the password popup, open the delete question or
  // merely show a message. A leftover OPERATION bit would outrank PASSWORD in overlay() and send
  // the digits to the wrong popup.
  app_overlay_close(&self(), THM_ST_OPERATION);
  delete_key();
  return 0;
}

// ALL deletes nothing yet: it exchanges the question for a second one, with NO selected.
INT thm_delete_one_all(void) {
  st() = (st() & ~THM_ST_DELETE_ONE) | THM_ST_DELETE_ALL;
  thm_popup_delete_all.selection = thm_popup_delete_all.highlight = 2;
  popup_open(&thm_popup_delete_all);
  return 0;
}

namespace {

// Puts the page into the deleting state. Callers do this before asking the DMF to delete, so that
// the answer finds DELETING set and is taken by delete_progress().
void start_delete(UW from_bit) {
  st() = (st() & ~from_bit) | THM_ST_DELETING;
  set_busy(true);
  app_timer_add(kTimerBusy, app_busy_anim_tick);
  thumb_delete_finished = 0;
}

}  // namespace

INT thm_delete_one_yes(void) {
  thumb_list_t& l = thumb_cur();
  const INT slot = l.focus - static_cast<INT>(THUMB_OBJ_FRAME);
  // A focus outside the six frames, or a slot without a name, has no file to delete; the popup
  // just closes.
  if (slot < 0 || slot >= THUMB_SLOTS || l.names[slot][0] == 0) {
    app_overlay_close(&self(), THM_ST_DELETE_ONE);
    return 0;
  }
  VP_INT mode = 0;
  // A read-only file is refused before any state changes. If its mode cannot be read, the delete
  // is still tried and the DMF's own result decides.
  if (AMP_dmf_get_file_mode(l.vrtype, l.names[slot], &mode) >= 0 && (mode & 1) != 0) {
    thm_popup_failure.title = 356;
    st() = (st() & ~THM_ST_DELETE_ONE) | THM_ST_FAILURE;
    popup_open(&thm_popup_failure);
    return 0;
  }
  start_delete(THM_ST_DELETE_ONE);
  thumb_delete_counter.remaining = thumb_delete_counter.total = 1;
  popup_busy_open(&thm_popup_busy);
  app_osd_show_delete_progress(1, 1);
  // A request refused at once is turned into the same message as a later failure, so
  // delete_progress() does the cleanup for both.
  if (AMP_dmf_del_file(l.vrtype, l.names[slot]) < 0) hmi_send_msg(0x40060001u);
  return 0;
}

INT thm_delete_one_no(void) {
  app_overlay_close(&self(), THM_ST_DELETE_ONE);
  return 0;
}

INT thm_delete_all_yes(void) {
  thumb_list_t& l = thumb_cur();
  set_busy(true);
  start_delete(THM_ST_DELETE_ALL);
  // For the mixed list this counts the DMF lists that hold files, not the files: with files in
  // both it is 2. For a single list it is the file count, with a negative answer taken as 0.
  thumb_delete_counter.remaining = l.type == THUMB_LIST_MIXED
                                       ? (AMP_dmf_cmd_1d(0) > 0 ? 1 : 0) + (AMP_dmf_cmd_1d(2) > 0 ? 1 : 0)
                                       : std::max(AMP_dmf_cmd_1d(l.vrtype), 0);
  thumb_delete_counter.total = thumb_delete_counter.remaining;
  popup_busy_open(&thm_popup_busy);
  AMP_gobj_set_string(kBusyTitleObject, kStrProcessing);
  INT r = 0;
  if (l.type == THUMB_LIST_MIXED) {
    // Results are joined with OR because a negative value keeps its sign bit: 0 | -1 is still
    // negative, so one failed list is enough to report a failure. Empty lists are not asked to
    // delete.
    if (AMP_dmf_cmd_1d(0) > 0) r |= AMP_dmf_del_all_files(0, 0);
    if (AMP_dmf_cmd_1d(2) > 0) r |= AMP_dmf_del_all_files(2, 0);
  } else {
    r = AMP_dmf_del_all_files(l.vrtype, 0);
  }
  if (r < 0) hmi_send_msg(0x40060001u);
  thumb_delete_finished = 0;
  return 0;
}

INT thm_delete_all_no(void) {
  app_overlay_close(&self(), THM_ST_DELETE_ALL);
  return 0;
}

INT thm_failure_ok(void) {
  // Restores the shared title, which a read-only file or a refused audio file may have replaced.
  thm_popup_failure.title = kStrDeleteFailed;
  app_overlay_close(&self(), THM_ST_FAILURE);
  app_handle_pending_requests();
  if (ready()) {
    thumb_cur().changed = 1;
    thumb_list_open(sys_status.thumb_play_type);
  }
  return 0;
}

INT thm_protect_ok(void) {
  // The popup is closed first; the toggle then acts on the focused slot, and writes nothing if
  // that slot has no file.
  app_overlay_close(&self(), THM_ST_PROTECT);
  thumb_toggle_protect(1);
  return 0;
}

INT thm_protect_no(void) {
  app_overlay_close(&self(), THM_ST_PROTECT);
  return 0;
}

INT thm_copy_yes(void) {
  thumb_list_t& l = thumb_cur();
  const INT slot = l.focus - static_cast<INT>(THUMB_OBJ_FRAME);
  // DELETING stands for a running copy too: overlay() holds the keys back until 0x40060000 or
  // 0x40060001 reports the end.
  st() = (st() & ~THM_ST_COPY) | THM_ST_DELETING;
  set_busy(true);
  // A focus outside the frames counts as a failed copy. A result of 0 leaves the state in place
  // for the later answer, -2 opens the refused popup and other values the failure popup.
  const INT r = slot >= 0 && slot < THUMB_SLOTS ? app_copy_file_to_other_drive(l.names[slot]) : -1;
  if (r != 0) {
    st() = (st() & ~THM_ST_DELETING) | THM_ST_FAILURE | THM_ST_COPY;
    set_busy(false);
    popup_open(r == -2 ? &thm_popup_copy_refused : &thm_popup_copy_failure);
  }
  return 0;
}

INT thm_copy_no(void) {
  app_overlay_close(&self(), THM_ST_COPY);
  return 0;
}

// ---- blink handlers

namespace {

// Does one blink step and tells whether it hid the message. An odd count hides and an even one
// shows; events other than 1 and a count of 0 or less change nothing.
bool blink_step(INT event) {
  INT& n = thumb_delete_counter.blink;
  if (event != 1 || n <= 0) return false;
  const bool hide = (n & 1) != 0;
  if (hide) AMP_gobj_hide(THUMB_OBJ_MESSAGE);
  else AMP_gobj_show(THUMB_OBJ_MESSAGE);
  ++n;
  return hide;
}

}  // namespace

INT thm_msg_blink_tick(INT event) {
  if (event == 2) {
    thumb_delete_counter.blink = 0;
    AMP_gobj_hide(THUMB_OBJ_MESSAGE);
    // Once the blinking ends over an empty list, the standing message takes its place, and IDLE is
    // set so that the lists key works.
    if (ready() && list_empty() && thumb_card_usable() && !child_open()) {
      show_message(53);
      st() |= THM_ST_IDLE;
    }
    return 0;
  }
  const INT before = thumb_delete_counter.blink;
  // The step runs first, whatever the count. From 1 the ticks hide, show, hide, show, hide; on the
  // fifth the count before the step is 5, above 4, and the message is hidden, so the timer is
  // removed.
  if (blink_step(event) && before > 4) app_timer_remove(kTimerBlink, thm_msg_blink_tick);
  return 0;
}

INT thm_refresh_blink_tick(INT event) {
  if (event == 2) {
    thumb_delete_counter.blink = 0;
    AMP_gobj_hide(THUMB_OBJ_MESSAGE);
    return 0;
  }
  // Unlike the other blink this one starts its own count and sets no limit, so it goes on until
  // the timer is removed.
  if (thumb_delete_counter.blink <= 0) thumb_delete_counter.blink = 1;
  blink_step(event);
  return 0;
}

// Follows plug changes with the video output, the audio route and, where needed, the places of the
// frames. dispatch() calls it once the page is ready.
INT thm_plug_event(UW msg) {
  switch (msg) {
    case 0x12000au:
    case 0x12000cu:
      AMP_disp_cmd_19(0);
      app_vout_change(0);
      app_audio_route_update();
      app_vout_change_gui_layout(app_vout_get_mode_id());
      app_thumb_gui_place_frames();
      return 0;
    case 0x12000bu:
      app_vout_change(0);
      app_audio_route_update();
      // Only the audio refusal is withdrawn after the route changes; a failure popup with another
      // title stays up. The steps mirror thm_failure_ok(), including the restored title.
      if ((st() & THM_ST_FAILURE) && thm_popup_failure.title == kStrAudioRefused) {
        popup_hide_all();
        thm_popup_failure.title = kStrDeleteFailed;
        app_overlay_close(&self(), THM_ST_FAILURE);
        thumb_cur().changed = 1;
        thumb_list_open(sys_status.thumb_play_type);
      }
      return 0;
    case 0x12000du:
    case 0x12000fu:
      app_vout_change(0);
      app_audio_route_update();
      return 0;
    case 0x12000eu:
      AMP_disp_cmd_19(0);
      app_vout_change(0);
      app_audio_route_update();
      app_thumb_gui_place_frames();
      return 0;
    case 0x120010u: app_request(45); return 0;
    case 0x120012u:
    case 0x120013u: app_audio_route_update(); return 0;
    default: return 0;
  }
}
