/*
 * Draws popups on a fixed set of GUI objects, steers them by key messages and runs the callback of
 * the confirmed option. popup_open keeps a pointer to the caller's record, and
 * popup_msg_on_message then moves the selection, feeds the on-screen keyboard or closes the popup.
 * Closing goes through popup_hide_all, which also resets the keyboard and the entry, and comes
 * before any option callback. The password result is kept in sys_status, so it outlives the popup.
 * Busy popups share the frames, title and third button but are not recorded in the shared state;
 * their owner steps and closes them.
 */
#include "app/popup.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "app/app.h"
#include "app/keys.h"
#include "app/osd_text.h"
#include "app/pref.h"
#include "app/sys_status.h"
#include "mw/amp.h"
#include "sys/printk.h"

namespace {

// GUI objects of the popups.
constexpr UW kFrameA = 1, kFrameB = 5, kFrameLarge = 9;
constexpr UW kTitleLarge = 363, kTitle = 364, kButton0 = 365, kBusyOption = 368;
constexpr UW kDot0 = 369, kDots = 9;
constexpr UW kKeyboard = 534, kCursor = 535, kEntryField = 536, kPwTitle = 537;
constexpr UW kEntryString = 734;
constexpr UW kTitleDeleteFile = 342, kTitleDeleteAll = 343;
constexpr UW kBitmapCapitals = 0xf2, kBitmapSmall = 0xf3;
// Openers whose tab objects the popup covers: Menu, 4 and Desktop.
constexpr UW kTabObjects[2] = {182, 183};

constexpr VP_INT kButtonColour[2] = {0xed, 7};
constexpr VP_INT kSelectedColour[2] = {0xf, 1};

// The keyboard: 10 columns by 4 rows.
constexpr UW kColumns = 10, kKeys = 40, kEntryLen = 8;
constexpr UB kShift = 0x18, kClear = 0x7f, kBackspace = 0x08, kEnter = 0x0d;
// Indexed by row * 10 + column, the same split move_cursor uses, so the order here must match the
// keyboard picture. Letters are listed as capitals only.
constexpr std::array<UB, kKeys> kLayout = {
    '1', '2', '3', '4', '5', '6', '7', '8', '9', '0',             //
    'Q', 'W', 'E', 'R', 'T', 'Y', 'U', 'I', 'O', 'P',             //
    'A', 'S', 'D', 'F', 'G', 'H', 'J', 'K', 'L', kShift,          //
    'Z', 'X', 'C', 'V', 'B', 'N', 'M', kClear, kBackspace, kEnter};

// The build's master password: opens every password popup.
constexpr char kMasterPassword[kEntryLen + 1] = "73915604";

constexpr UW kNextKeys[3] = {0xfffe0001u, 0xfffe0003u, 0xfffe0006u};
constexpr UW kPrevKeys[3] = {0xfffe0000u, 0xfffe0002u, 0xfffe0007u};
constexpr UW kConfirm = 0xfffe0011u, kSkip = 0xfffe0010u, kSwallowed = 0xfffe0035u;
constexpr UW kCardGone = 0xf0010001u, kCardRemoved = 0xf0020004u, kLeave = 0xf0020001u;
constexpr UW kMenuPopupFlag = 0x800u;

constexpr std::array<char, kEntryLen + 1> kEmptyEntry = {'-', '-', '-', '-', '-', '-', '-', '-', 0};

// `cur` points at the opener's own record, which must stay valid while the popup is up. `entry`
// holds the characters to compare and `shown` what the field displays; `count` runs from 0 to 8
// and is the next position to fill.
struct State {
  UB shift = 0;  // 0 capitals, 0x20 small letters shown
  UW kb_sel = 0;
  UW count = 0;
  popup_t* cur = nullptr;
  UW opener = 0;
  std::array<char, kEntryLen + 1> entry = kEmptyEntry;
  std::array<char, kEntryLen + 1> shown = kEmptyEntry;
};
State g;

INT none_callback(void) { return 0; }

bool is_one_of(UW msg, const UW (&keys)[3]) { return std::find(std::begin(keys), std::end(keys), msg) != std::end(keys); }

void colour(UW obj, const VP_INT (&c)[2]) { AMP_gobj_set_color(static_cast<VP_INT>(obj), c[0], c[1]); }
void show(UW obj) { AMP_gobj_show(static_cast<VP_INT>(obj)); }
void hide(UW obj) { AMP_gobj_hide(static_cast<VP_INT>(obj)); }

void clear_entry() {
  g.entry = g.shown = kEmptyEntry;
  g.count = 0;
}

// The entry field shows text through string 734 of the current language.
void show_field(const char* text) {
  // Room for eight characters and the terminator, so longer text must not be passed in.
  std::array<char16_t, kEntryLen + 1> wide{};
  app_str_to_wstr(wide, text);
  AMP_gobj_update_string(static_cast<VP_INT>(pref_get(pref_f::language)), kEntryString, wide.data());
  AMP_gobj_set_string(kEntryField, kEntryString);
  show(kEntryField);
}

// Key 25 is row 2, column 5: x 160 and y 158 on the LCD, 320 and 316 on the other outputs.
void move_cursor() {
  const UW row = g.kb_sel / kColumns, column = g.kb_sel % kColumns;
  const bool lcd = sys_status.vout == 0;
  const std::int16_t x = static_cast<std::int16_t>(lcd ? 10 + 30 * column : 20 + 60 * column);
  const std::int16_t y = static_cast<std::int16_t>(lcd ? 76 + 41 * row : 152 + 82 * row);
  AMP_gobj_move(kCursor, &x, &y);
}

// The option a selection names: indices past the last slot take the last.
const popup_option_t* option_at(const popup_t* p, UW sel) {
  // An empty slot becomes the blank option, so drawing and confirming need no null check of their
  // own.
  const popup_option_t* o = p->options[std::min<UW>(sel, 2)];
  return o != nullptr ? o : &popup_option_none;
}

INT run_option(const popup_t* p, UW sel) {
  const popup_option_t* o = option_at(p, sel);
  return o->callback != nullptr ? o->callback() : 0;
}

// Compares the 8 characters entered with a password; the first differing
// position, or -1 when all match.
int first_difference(const char* password) {
  // Unfilled positions hold '-', so a short entry is compared as its characters followed by
  // dashes.
  for (UW i = 0; i < kEntryLen; ++i)
    if (g.entry[i] != password[i]) return static_cast<int>(i);
  return -1;
}

// A match holds for the power cycle: the skip byte keeps it after the
// mass-storage stop clears the verified byte.
void accept() {
  sys_status.password_verified = 1;
  sys_status.password_skip = 0xff;
}

void verify() {
  if (first_difference(kMasterPassword) < 0) {
    accept();
    return;
  }
  // A failed comparison withdraws an earlier verification, but leaves password_skip as it was.
  sys_status.password_verified = 0;
  printk("general_password verify failed!!!");
  char user[kEntryLen + 1] = {};
  // Eight bytes are copied and compared, so the stored password needs no terminator.
  std::memcpy(user, pref_bytes(&pref, pref_f::device_password), kEntryLen);
  const int at = first_difference(user);
  if (at < 0) {
    accept();
    return;
  }
  // Neither password is printed: the position alone.
  printk("input error:%d", at);
}

INT mask_tick(INT event);

void type_character(UB key) {
  // A full entry is finished, so the next character begins a new one at position 0 and never
  // writes past the eighth.
  if (g.count == kEntryLen) clear_entry();
  // Only the newest character stays readable; the timer masks that one too.
  if (g.count > 0) g.shown[g.count - 1] = '*';
  const bool letter = key >= 'A' && key <= 'Z';
  // Shift changes the display alone: with 0x20 set, 'Q' (0x51) is shown as 'q' (0x71) while the
  // entry still stores 'Q'.
  g.shown[g.count] = static_cast<char>(letter ? key | g.shift : key);
  g.entry[g.count] = static_cast<char>(key);
  ++g.count;
  // The eighth character triggers the check by itself, without the enter key.
  if (g.count == kEntryLen) verify();
  app_timer_add(1, mask_tick);
}

void press_key() {
  const UB key = kLayout[g.kb_sel];
  switch (key) {
    case kBackspace:
      if (g.count > 0) {
        --g.count;
        g.entry[g.count] = '-';
        g.shown[g.count] = '-';
      }
      break;
    case kEnter:
      // Enter checks whatever has been typed so far; a wrong entry is wiped, so typing starts
      // again from dashes.
      verify();
      g.count = 0;
      if (sys_status.password_verified != 1) clear_entry();
      break;
    case kShift:
      g.shift ^= 0x20;
      AMP_gobj_set_bitmap(kKeyboard, g.shift != 0 ? kBitmapSmall : kBitmapCapitals);
      break;
    case kClear: clear_entry(); break;
    default: type_character(key); break;
  }
}

// The keyboard's share of the password popup's messages; false when the
// message is not one of its keys.
bool keyboard(UW msg) {
  // Only two of the three next and previous keys move the cursor here, wrapping between keys 0 and
  // 39. The third of each set returns false and changes nothing.
  if (msg == 0xfffe0000u || msg == 0xfffe0002u) {
    g.kb_sel = g.kb_sel == 0 ? kKeys - 1 : g.kb_sel - 1;
    move_cursor();
  } else if (msg == 0xfffe0001u || msg == 0xfffe0003u) {
    g.kb_sel = g.kb_sel == kKeys - 1 ? 0 : g.kb_sel + 1;
    move_cursor();
  } else if (msg == kConfirm) {
    // Taken off before the key is handled, so that mask_tick's removal branch can clear a full
    // entry first and the key then acts on an empty one.
    app_timer_remove(1, mask_tick);
    press_key();
  } else {
    return false;
  }
  // Rewritten after cursor moves as well, which replaces an "error" left in the field.
  show_field(g.shown.data());
  return true;
}

// Timer 1: a second after a key the last character is hidden too; on its
// removal a full entry starts again, showing "error" when it did not match.
INT mask_tick(INT event) {
  if (event == APP_TIMER_REMOVED) {
    if (g.count == kEntryLen) {
      // The next character starts a new entry on an empty field.
      clear_entry();
      if (sys_status.password_verified != 1) show_field("error");
    }
    return 0;
  }
  if (g.count >= 1) {
    g.shown[g.count - 1] = '*';
    show_field(g.shown.data());
    // The removal event comes back into this function. For a full entry that did not match, the
    // masked text just shown then gives way to "error".
    app_timer_remove(1, mask_tick);
  }
  return 0;
}

void move_selection(popup_t* p, UW next) {
  // The old button is found from the selection before it changes. The clamp matches option_at;
  // `next` itself must be 0 to 2.
  colour(kButton0 + std::min<UW>(p->selection, 2), kButtonColour);
  p->selection = p->highlight = next;
  colour(kButton0 + next, kSelectedColour);
}

UW step_of(const popup_t* p) {
  // Kind 2 uses the outer slots 0 and 2, so its step jumps over the middle button. Kinds with step
  // 0 ignore the direction keys.
  if (p->kind == POPUP_KIND_TWO) return 2;
  if (p->kind == POPUP_KIND_THREE) return 1;
  return 0;
}

void draw(const popup_t* p) {
  // The password popup has its own objects and uses none of the frames or buttons below.
  if (p->kind == POPUP_KIND_PASSWORD) {
    AMP_gobj_set_color(kCursor, 0x49, 0xff);
    AMP_gobj_set_string(kPwTitle, static_cast<VP_INT>(p->title));
    for (UW obj : {kKeyboard, kCursor, kPwTitle, kEntryField}) show(obj);
    return;
  }
  show(kFrameA);
  show(kFrameB);
  // These two titles go on the large frame and a title object of their own.
  if (p->title == kTitleDeleteFile || p->title == kTitleDeleteAll) {
    show(kFrameLarge);
    AMP_gobj_set_string(kTitleLarge, static_cast<VP_INT>(p->title));
    show(kTitleLarge);
  } else {
    AMP_gobj_set_string(kTitle, static_cast<VP_INT>(p->title));
    show(kTitle);
  }
  for (UW i = 0; i < 3; ++i) {
    AMP_gobj_set_string(static_cast<VP_INT>(kButton0 + i), static_cast<VP_INT>(option_at(p, i)->label));
    colour(kButton0 + i, kButtonColour);
    show(kButton0 + i);
  }
  colour(kButton0 + std::min<UW>(p->highlight, 2), kSelectedColour);
  if (g.opener == 3 || g.opener == 4 || g.opener == 56)
    for (UW obj : kTabObjects) hide(obj);
}

// A framework message closed the popup: the application goes on with it.
INT closed_by_framework(UW msg) {
  AMP_gobj_cmd_16(0);
  popup_hide_all();
  // Cleared whichever application opened the popup.
  if (app_info_t* menu = app_lookup(3)) menu->flags &= ~kMenuPopupFlag;
  if (app_cur_id == APP_ID_FORMAT) return -1;
  const app_info_t* cur = app_lookup(app_cur_id);
  // The message goes on to the parent's handler, whose answer is returned. Without a parent other
  // than the root, or without a handler, the answer is -1.
  const app_info_t* parent = cur != nullptr && cur->parent != APP_ID_ROOT ? app_lookup(cur->parent) : nullptr;
  if (parent == nullptr || parent->on_message == nullptr) return -1;
  return parent->on_message(msg);
}

}  // namespace

const popup_option_t popup_option_none = {POPUP_LABEL_BLANK, none_callback};

// The selection and highlight are taken as the caller left them; set them before opening to choose
// the first marked button.
INT popup_open(popup_t* p) {
  if (p == nullptr) return -1;
  g.cur = p;
  g.opener = app_cur_id;
  draw(p);
  return 0;
}

INT popup_redraw(void) {
  if (g.cur != nullptr) draw(g.cur);
  return 0;
}

INT popup_msg_on_message(popup_t* p, UW msg) {
  if (g.cur == nullptr || p == nullptr) return -1;
  // Redrawn on each message, but only while the opener is current, so the popup does not appear
  // over another application.
  if (app_cur_id == g.opener) draw(g.cur);
  printk("popup_msg_on_message=0x%x", static_cast<unsigned>(msg));
  const bool password = p->kind == POPUP_KIND_PASSWORD;
  const UW step = step_of(p);
  // Kind 3 goes 0, 1, 2, 0 and kind 2 goes 0, 2, 0. The sum is capped at 2, so a selection of 1
  // with step 2 lands on the last slot.
  if (is_one_of(msg, kNextKeys)) {
    if (password) keyboard(msg);
    else if (step > 0) move_selection(p, p->selection < 2 ? std::min<UW>(p->selection + step, 2) : 0);
    return 0;
  }
  // The reverse walk: kind 3 goes 0, 2, 1, 0. The comparison with the step keeps the unsigned
  // subtraction from wrapping.
  if (is_one_of(msg, kPrevKeys)) {
    if (password) keyboard(msg);
    else if (step > 0) move_selection(p, p->selection > 0 ? (p->selection > step ? p->selection - step : 0) : 2);
    return 0;
  }
  if (msg == kConfirm) {
    const UW sel = p->selection;
    if (password) {
      keyboard(msg);
      // Any key press may complete the entry, so the result is checked after each one; until it
      // matches the popup stays up.
      if (sys_status.password_verified != 1) return 0;
      popup_hide_all();
      run_option(p, sel);
      printk("PW VERIFY OK");
      return 0;
    }
    // Hidden before the callback runs: popup_hide_all clears the current popup, so in the other
    // order it would take down one the callback had just opened.
    popup_hide_all();
    run_option(p, sel);
    return 0;
  }
  if (msg == kSkip) {
    // Takes the third option without a confirm, whatever the kind, once a password has been
    // accepted or the skip byte is set. Otherwise the key is swallowed.
    if (sys_status.password_skip != 0 || sys_status.password_verified == 1) {
      p->selection = p->highlight = 2;
      popup_hide_all();
      run_option(p, 2);
    }
    return 0;
  }
  if (msg == kSwallowed) return 0;
  if (msg == kCardGone || msg == kCardRemoved) return closed_by_framework(msg);
  if (msg == kLeave) {
    const app_info_t* cur = app_lookup(app_cur_id);
    // Without the busy flag the message counts as handled and the popup stays up.
    if (cur == nullptr || (cur->flags & APP_FLAG_BUSY) == 0) return 0;
    AMP_gobj_cmd_16(0);
    popup_hide_all();
    return -1;
  }
  // Other messages are left to the caller, with the popup still up.
  AMP_gobj_cmd_16(0);
  return -1;
}

// Hides the objects of each popup kind without asking which one is up, so it can be called at any
// time, even with no popup open.
INT popup_hide_all(void) {
  for (UW obj : {kFrameA, kFrameB, kFrameLarge, kTitleLarge, kTitle, kButton0, kButton0 + 1, kButton0 + 2,
                 kBusyOption})
    hide(obj);
  for (UW i = 0; i < kDots; ++i) hide(kDot0 + i);
  for (UW obj : {kKeyboard, kCursor, kEntryField, kPwTitle}) hide(obj);
  g.kb_sel = 0;
  clear_entry();
  std::array<char16_t, kEntryLen + 1> wide{};
  app_str_to_wstr(wide, g.shown.data());
  // draw shows the entry field without setting its text, so the string must go back to dashes here
  // or the next password popup would open with the old entry.
  AMP_gobj_update_string(static_cast<VP_INT>(pref_get(pref_f::language)), kEntryString, wide.data());
  move_cursor();
  g.cur = nullptr;
  return 0;
}

INT popup_busy_open(popup_busy_t* b) {
  if (b == nullptr) return -1;
  b->dot_index = 0;
  for (UW obj : {kFrameA, kFrameB, kFrameLarge}) show(obj);
  AMP_gobj_set_string(kTitle, static_cast<VP_INT>(b->title));
  show(kTitle);
  show(kBusyOption);
  // The third button is the only one used and is drawn as selected. With a null label it keeps the
  // text it last had.
  if (b->option_label != nullptr) AMP_gobj_set_string(kButton0 + 2, static_cast<VP_INT>(*b->option_label));
  colour(kButton0 + 2, kSelectedColour);
  show(kButton0 + 2);
  return 0;
}

UW popup_busy_step_dots(popup_busy_t* b) {
  if (b == nullptr) return 0;
  // Each call shows one more dot; the call after the last one hides them all. With a count of 3
  // the results run 1, 2, 3, 0.
  if (b->dot_index + 1 <= b->dot_count) {
    show(kDot0 + b->dot_index);
    ++b->dot_index;
  } else {
    for (UW i = 0; i < b->dot_count; ++i) hide(kDot0 + i);
    b->dot_index = 0;
  }
  return b->dot_index;
}

INT popup_busy_step_text(popup_busy_t* b) {
  if (b == nullptr) return -1;
  static constexpr UW kTexts[4] = {479, 480, 481, 351};  // "PROCESSING" with 0 to 3 dots
  // A count of 4 steps through 0, 1, 2, 3 and back to 0. The test for at least 2 keeps the
  // unsigned subtraction from wrapping for counts 0 and 1, which stay at index 0.
  b->text_index = b->text_count >= 2 && b->text_index <= b->text_count - 2 ? b->text_index + 1 : 0;
  AMP_gobj_set_string(kTitle, static_cast<VP_INT>(kTexts[std::min<UW>(b->text_index, 3)]));
  show(kTitle);
  return 0;
}

// Accepts null: the shared objects are hidden all the same, and only the counter reset is left
// out.
INT popup_close(popup_busy_t* b) {
  for (UW obj : {kFrameA, kFrameLarge, kFrameB, kTitle, kTitleLarge, kBusyOption}) hide(obj);
  // The dots 369 .. 369 + count: one object past the last dot as well.
  const UW count = b != nullptr ? b->dot_count : 0;
  for (UW i = 0; i <= count; ++i) hide(kDot0 + i);
  for (UW i = 0; i < 3; ++i) hide(kButton0 + i);
  if (b != nullptr) b->dot_index = b->text_index = 0;
  return 0;
}

INT popup_password_accepted(void) {
  return sys_status.password_verified == 1 || sys_status.password_skip != 0 ? 1 : 0;
}

const popup_t* popup_current(void) { return g.cur; }
UW popup_keyboard_selection(void) { return g.kb_sel; }
// Points into the live state, so the text changes with the next key or when the popup closes.
const char* popup_entry_display(void) { return g.shown.data(); }
