// The thumbnail page of the browsers: the file lists, the page of six
// frames, the selection and the open of the selected file. Everything runs
// in the Host Control Manager task; the middleware answers by messages.
#include "app/thumb.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "app/audio.h"
#include "app/card.h"
#include "app/hcm.h"
#include "app/rec_config.h"
#include "app/rotation.h"
#include "app/status_osd.h"
#include "app/osd_text.h"
#include "app/sys_status.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/dmf.h"
#include "mw/registry.h"
#include "storage/scardmgr.h"
#include "sys/bootopt.h"
#include "sys/hmi.h"
#include "sys/printk.h"

// Keeps one record per list, with the selection, the page it falls on and the names in that page's
// slots; thumb_play_type picks the record that thumb_cur returns. Opening a list refreshes its
// count, takes the position from the middleware's current file, fills the slots by stepping that
// file cursor, starts the decodes and puts the cursor back on the selection. The keys move
// selected and focus together, and a step past an edge frame turns the page. thumb_draw_page sets
// the frame bounds the keys are compared with, so it has to run before row and file keys are
// handled on a page.
thumb_list_t thumb_lists[THUMB_LISTS] = {
    {0, {0x180, 0x182, 0x181}, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, {}, {}},
    {1, {0x193, 0x194, 0x195}, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, {}, {}},
    {2, {0x187, 0x189, 0x188}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, {}, {}},
    {3, {0x17e, 0x183, 0x17f}, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, {}, {}},
    {4, {0x184, 0x186, 0x185}, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, {}, {}},
    {5, {0x17b, 0x17d, 0x17c}, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, {}, {}},
    {6, {0x180, 0x182, 0x181}, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, {}, {}},
};
thumb_delete_counter_t thumb_delete_counter;
UW thumb_delete_finished = 1;

namespace {

constexpr UW kStrBlank = 48, kStrNoFiles = 53;
constexpr UW kFrameLast = THUMB_OBJ_FRAME + THUMB_SLOTS - 1;
constexpr UW kLabels[THUMB_LISTS] = {410, 408, 407, 406, 409, 0, 411};
constexpr UW kKeyPrevFile = 0xfffe0002u, kKeyNextFile = 0xfffe0003u;
constexpr UW kAppVideoPlayer = 22, kAppMediaPlayer = 21, kAppImagePlayer = 23, kAppSoundPlayer = 24;

// Both paths are writable arrays because place_rom_pictures overwrites their first character with
// the real drive letter.
char16_t g_invalid_picture[] = u"Z:\\invalid.jpg";
char16_t g_sound_logo[] = u"Z:\\logo.jpg";

app_info_t& browser() { return thumb_movie_app; }
UW list_type() { return sys_status.thumb_play_type; }
bool dmf_list(UW list) { return list >= 1 && list <= 3; }
bool mixed_from_two_types() {
  return bootopt_has("3lapp", "dcf_type1") || bootopt_has("3lapp", "dcf_type3") || bootopt_has("3lapp", "dcf_type8");
}
void set_idle() { browser().attr |= THM_ST_IDLE; }
void frame_colour(UW obj, UW colour) {
  AMP_gobj_set_color(static_cast<VP_INT>(obj), static_cast<VP_INT>(colour), 0xff);
}
// The list's vrtype with the DMF index of a slot in its upper half.
int indexed(const thumb_list_t& l, UW slot) { return static_cast<int>(l.vrtype | (l.dmf_index[slot] << 16)); }

bool photo_or_video(const char16_t* name) {
  const int t = AMP_get_media_type(name);
  return t == 1 || t == 2;
}

// One step of the list's source cursor: 0 current, -1 back, +1 forward. The
// entry's name goes to `out` (64 units); the DMF index is the answer.
int source_step(thumb_list_t& l, int dir, char16_t* out) {
  const int vr = l.vrtype;
  auto move = [&](int d) {
    if (d == 0) return AMP_dmf_get_cur_file(vr, out, THUMB_NAME_UNITS);
    return d < 0 ? AMP_dmf_get_prev_file(vr, out, THUMB_NAME_UNITS)
                 : AMP_dmf_get_next_file(vr, out, THUMB_NAME_UNITS);
  };
  int r = move(dir);
  if (l.type == THUMB_LIST_MIXED && dir != 0) {
    // Only movies and photos: at most one pass over the card's files.
    for (INT n = 0; r >= 0 && !photo_or_video(out) && n < l.count + 1; ++n) r = move(dir);
  }
  out[THUMB_NAME_UNITS - 1] = 0;
  return r;
}

// The slot is wiped first, so a failed step cannot leave the previous page's name behind. A
// negative answer is stored as index 0, because indexed() shifts the value into the upper half and
// a negative one would set bits that belong to no file.
void put_slot(thumb_list_t& l, UW slot, int dir) {
  char16_t* name = l.names[slot];
  std::fill_n(name, THUMB_NAME_UNITS, 0);
  const int r = source_step(l, dir, name);
  l.dmf_index[slot] = r > 0 ? static_cast<UW>(r) : 0;
  l.item_index[slot] = 0;
}

// Clears the tail of a short page: with 5 entries only slot 5 is wiped, with 0 entries all of
// them. The icon and protect functions take an empty name to mean that the slot has no file.
void clear_slots_from(thumb_list_t& l, INT from) {
  for (INT s = std::max<INT>(from, 0); s < THUMB_SLOTS; ++s) {
    std::fill_n(l.names[s], THUMB_NAME_UNITS, 0);
    l.dmf_index[s] = l.item_index[s] = 0;
  }
}

void hide_page_objects() {
  for (UW s = 0; s < THUMB_SLOTS; ++s) {
    AMP_gobj_hide(THUMB_OBJ_MARK + s);
    AMP_gobj_hide(THUMB_OBJ_FRAME + s);
    AMP_gobj_hide(THUMB_OBJ_PROTECT + s);
  }
}

// The tab has three bitmaps: 2 while the keys are on the tab row, 1 for the current list while
// they are on the frames, and 0 for the list that switch_tab leaves. A tab_object of 0 means that
// the list has no tab, so nothing is drawn, but tab_focus is set all the same.
void show_tab_focus(thumb_list_t& l) {
  l.tab_focus = 1;
  if (l.tab_object != 0) {
    AMP_gobj_set_bitmap(static_cast<VP_INT>(l.tab_object), static_cast<VP_INT>(l.bitmaps[2]));
    AMP_gobj_show(static_cast<VP_INT>(l.tab_object));
  }
}
void show_tab_page(thumb_list_t& l) {
  if (l.tab_object != 0) AMP_gobj_set_bitmap(static_cast<VP_INT>(l.tab_object), static_cast<VP_INT>(l.bitmaps[1]));
}

// The list whose record `thumb_cur` answers: the list type, repaired.
UW cur_list() {
  const UW t = list_type();
  return t < THUMB_LISTS ? t : THUMB_LIST_MOVIE;
}

int open_cell(const char16_t* name, int mode) { return AMP_play_open(name, mode); }

// The ROM pictures on the drive of card-manager slot 25.
void place_rom_pictures() {
  scardmgr_slot_info_t info{};
  // When the slot has no drive letter the paths keep the letter they had.
  if (scardmgr_get_slot_info(25, &info) < 0 || info.letter == 0) return;
  g_invalid_picture[0] = g_sound_logo[0] = static_cast<char16_t>(info.letter);
}

// The open mode of one cell, or -1 for the invalid picture.
int cell_mode(const thumb_list_t& l, UW slot, int mode) {
  if (l.type == THUMB_LIST_SOUND) return -2;  // the sound logo
  media_info_t info{};
  if (AMP_get_media_info(l.names[slot], &info) < 0) return -1;
  switch (info.media_type) {
    case 1:
    case 4: return app_check_play_capability(&info) >= 0 ? mode : -1;
    case 2:
      switch (info.orientation) {
        case 3: return mode + 0x3000;
        case 6: return mode + 0x1000;
        case 8: return mode + 0x2000;
        default: return mode;
      }
    default: return mode;
  }
}

}  // namespace

thumb_list_t& thumb_cur(void) { return thumb_lists[cur_list()]; }

bool thumb_card_usable(void) { return sys_status.card_act > 0 && sys_status.card_act != 0xff && sys_status.card_format > 0; }

// Updates vrtype, count and pages of one list, which need not be the current one. Both early
// failures leave the old count in place, and only the missing card sets the idle state.
INT thumb_list_refresh(UW list) {
  if (list >= THUMB_LISTS) return -1;
  if (!thumb_card_usable()) {
    set_idle();
    return -1;
  }
  if (sys_status.card_ready_state < 2) return -1;
  thumb_list_t& l = thumb_lists[list];
  static constexpr UB kVrtype[THUMB_LISTS] = {4, 1, 0, 2, 1, 3, 4};
  l.vrtype = kVrtype[list];
  // The mixed list's source depends on the running application, so vrtype is set again on each
  // refresh instead of being kept from the table.
  if (list == THUMB_LIST_MIXED) l.vrtype = app_cur_id == 31 ? 2 : 3;
  INT count = 0;
  if (dmf_list(list)) {
    count = AMP_dmf_cmd_1d(l.vrtype);
  } else if (list == THUMB_LIST_MIXED) {
    // Each count is raised to at least 0 before the sum, so an error in one source does not reduce
    // the count of the other.
    count = mixed_from_two_types() ? std::max(AMP_dmf_cmd_1d(0), 0) + std::max(AMP_dmf_cmd_1d(2), 0)
                                   : AMP_dmf_cmd_1d(l.vrtype);
  }
  // An empty result never clears `present`, so a list enabled earlier keeps its tab with no files
  // in it. prev_count is also kept: going from 8 files to 0 and back to 8 does not set `changed`.
  if (count > 0) {
    l.count = count;
    l.present = 1;
    if (count != l.prev_count) {
      l.changed = 1;
      l.prev_count = count;
    }
  } else {
    l.count = 0;
  }
  // Rounds up: 13 files make 2 full pages and one page with a single file, so 3.
  l.pages = l.count / THUMB_SLOTS + (l.count % THUMB_SLOTS > 0 ? 1 : 0);
  return 0;
}

// Tab objects are handed out without gaps, so absent lists take no place in the row: with lists 1,
// 2 and 3 present they get THUMB_OBJ_TAB, +1 and +2. Run it again whenever `present` changes,
// since the numbers shift.
INT thumb_assign_tabs(void) {
  UW tab = THUMB_OBJ_TAB;
  INT highest = -1;
  for (UW i = 0; i < THUMB_LISTS; ++i) {
    thumb_lists[i].tab_object = 0;
    if (!thumb_lists[i].present) continue;
    thumb_lists[i].tab_object = tab++;
    highest = static_cast<INT>(i);
  }
  const UW t = list_type();
  // With no type chosen, the highest present list becomes current. A chosen list that is absent is
  // replaced in the same way, except type 6, which falls back to list 0.
  if (t == THUMB_LIST_NONE) {
    sys_status.thumb_play_type = static_cast<UH>(highest < 0 ? 0 : highest);
  } else if (t >= THUMB_LISTS || !thumb_lists[t].present) {
    sys_status.thumb_play_type = static_cast<UH>(t == 6 || highest < 0 ? 0 : highest);
  }
  return 0;
}

INT thumb_lists_enable_default(void) {
  for (thumb_list_t& l : thumb_lists) l.present = 0;
  thumb_lists[THUMB_LIST_PHOTO].present = 1;
  thumb_lists[THUMB_LIST_MOVIE].present = 1;
  thumb_lists[THUMB_LIST_SOUND].present = bootopt_has("3lapp", "rec_voice") ? 1 : 0;
  thumb_cur().tab_focus = 0;
  // The counts are refreshed before the tabs are assigned. A failed refresh does not take a list
  // out, so the tabs follow the flags set above even without a card.
  for (UW i = 0; i < THUMB_LISTS; ++i)
    if (thumb_lists[i].present) thumb_list_refresh(i);
  return thumb_assign_tabs();
}

INT thumb_show_list_label(UW list) {
  UW label = kStrBlank;
  if (list < THUMB_LISTS) label = kLabels[list];
  // In the mixed list the label follows the type of the current file, so the cursor has to be on
  // the selected file before this call.
  if (list == THUMB_LIST_MIXED) {
    char16_t name[THUMB_NAME_UNITS] = {};
    AMP_dmf_get_cur_file(thumb_lists[list].vrtype, name, THUMB_NAME_UNITS);
    const int t = AMP_get_media_type(name);
    label = t == 1 ? 406 : t == 2 ? 407 : t == 4 ? 410 : kStrBlank;
  }
  // A list without a label of its own shows the blank string, which also wipes the text of the
  // list shown before.
  if (label == 0) label = kStrBlank;
  AMP_gobj_set_string(THUMB_OBJ_LABEL, static_cast<VP_INT>(label));
  AMP_gobj_show(THUMB_OBJ_LABEL);
  return 0;
}

// Derives the page bounds from selected and count alone. With 11 files and selected 8, page is 1,
// first 6, entries 5 and last 10. An empty list gives entries 0 and last one below first.
INT thumb_page_compute(void) {
  thumb_list_t& l = thumb_cur();
  l.page = l.selected / THUMB_SLOTS;
  l.first = l.page * THUMB_SLOTS;
  l.entries = std::clamp<INT>(l.count - l.first, 0, THUMB_SLOTS);
  l.last = l.first + l.entries - 1;
  // Computing a page also takes the keys off the tab row, so each fill or page turn returns them
  // to the frames.
  l.tab_focus = 0;
  return 0;
}

// Needs the middleware's cursor on the selected file. For selected 8 of 11, slot 2 takes the
// current file, slots 1 and 0 are read backwards, then slots 1 to 4 forwards. The second walk
// starts from slot 0 because that is where the first one left the cursor, which ends on the last
// entry.
INT thumb_fill_page(void) {
  thumb_page_compute();
  thumb_list_t& l = thumb_cur();
  const INT s = l.selected % THUMB_SLOTS;
  if (l.entries > 0) {
    put_slot(l, static_cast<UW>(s), 0);
    for (INT k = s - 1; k >= 0; --k) put_slot(l, static_cast<UW>(k), -1);
    for (INT k = 1; k < l.entries; ++k) put_slot(l, static_cast<UW>(k), +1);
  }
  clear_slots_from(l, l.entries);
  return 0;
}

// Expects the cursor on the page's last entry, where thumb_fill_page leaves it, and uses the
// entries computed there. It ends with the cursor on slot 0.
INT thumb_fill_page_backward(void) {
  thumb_list_t& l = thumb_cur();
  if (l.entries > 0) {
    put_slot(l, static_cast<UW>(l.entries - 1), 0);
    for (INT k = l.entries - 2; k >= 0; --k) put_slot(l, static_cast<UW>(k), -1);
  }
  clear_slots_from(l, l.entries);
  return 0;
}

namespace {

void wrap_to(thumb_list_t& l, bool first, UW slot) {
  char16_t* name = l.names[slot];
  std::fill_n(name, THUMB_NAME_UNITS, 0);
  const int r = first ? AMP_dmf_get_first_file(l.vrtype, name, THUMB_NAME_UNITS)
                      : AMP_dmf_get_last_file(l.vrtype, name, THUMB_NAME_UNITS);
  name[THUMB_NAME_UNITS - 1] = 0;
  l.dmf_index[slot] = r > 0 ? static_cast<UW>(r) : 0;
  l.item_index[slot] = 0;
}

// The page turn: the edge entry made current, the page recomputed and the
// new page filled from it.
INT turn_page(bool next) {
  thumb_list_t& l = thumb_cur();
  // The edge comes from the old page's entries, so it must be read before thumb_page_compute
  // replaces them. The caller has already moved `selected` to the new page.
  const UW edge = next ? static_cast<UW>(std::max<INT>(l.entries - 1, 0)) : 0;
  AMP_dmf_set_cur_file(indexed(l, edge), l.names[edge]);
  const INT old_page = l.page;
  thumb_page_compute();
  if (l.page != old_page) {
    hide_page_objects();
    AMP_gobj_reset_osd();
  }
  if (l.entries <= 0) return 0;
  // Past the list's end the selection wrapped: the page starts at the list's
  // first (or ends at its last) file.
  const bool wrapped = next ? l.page < old_page : l.page > old_page;
  if (next) {
    if (wrapped) wrap_to(l, true, 0);
    for (INT k = wrapped ? 1 : 0; k < l.entries; ++k) put_slot(l, static_cast<UW>(k), +1);
  } else {
    if (wrapped) wrap_to(l, false, static_cast<UW>(l.entries - 1));
    for (INT k = l.entries - 1 - (wrapped ? 1 : 0); k >= 0; --k) put_slot(l, static_cast<UW>(k), -1);
  }
  clear_slots_from(l, l.entries);
  return 0;
}

}  // namespace

INT thumb_next_page(void) { return turn_page(true); }
INT thumb_prev_page(void) { return turn_page(false); }

INT thumb_decode_page(void) {
  // Idle is cleared and the application marked busy before the first open, so the state is already
  // right when answers begin to arrive.
  browser().attr &= ~THM_ST_IDLE;
  place_rom_pictures();
  if (app_info_t* cur = app_lookup(app_cur_id)) cur->flags |= APP_FLAG_BUSY;
  thumb_list_t& l = thumb_cur();
  // The open mode carries the number of cells on the page, the same for each slot.
  const int mode = l.entries;
  for (INT s = 0; s < l.entries; ++s) {
    const int m = cell_mode(l, static_cast<UW>(s), mode);
    if (m == -2) open_cell(g_sound_logo, mode);
    else if (m < 0) open_cell(g_invalid_picture, mode);
    else if (open_cell(l.names[s], m) < 0) open_cell(g_invalid_picture, mode);
  }
  return 0;
}

INT thumb_draw_page(void) {
  thumb_list_t& l = thumb_cur();
  l.page = l.selected / THUMB_SLOTS;
  if (app_osd_show_card_status() == 0 || sys_status.card_ready_state < 2) return -1;
  if (l.count <= 0) {
    AMP_gobj_set_string(THUMB_OBJ_MESSAGE, kStrNoFiles);
    AMP_gobj_show(THUMB_OBJ_MESSAGE);
    show_tab_focus(l);
    set_idle();
    return -1;
  }
  thumb_page_compute();
  l.first_frame = THUMB_OBJ_FRAME;
  // With 5 entries the last frame is THUMB_OBJ_FRAME + 4; the row and file keys use this bound to
  // tell when to turn the page.
  l.last_frame = static_cast<INT>(THUMB_OBJ_FRAME) - 1 + l.entries;
  app_thumb_gui_place_frames();
  const INT sel_slot = l.selected - l.first;
  for (INT s = 0; s < THUMB_SLOTS; ++s) {
    const UW slot = static_cast<UW>(s);
    if (s < l.entries) {
      frame_colour(THUMB_OBJ_FRAME + slot, s == sel_slot && !l.tab_focus ? THUMB_COLOUR_SELECTED : THUMB_COLOUR_OTHER);
      thumb_show_protect_icon(slot, 1);
    } else {
      frame_colour(THUMB_OBJ_FRAME + slot, THUMB_COLOUR_EMPTY);
      AMP_gobj_hide(THUMB_OBJ_PROTECT + slot);
    }
    AMP_gobj_show(THUMB_OBJ_FRAME + slot);
    AMP_gobj_hide(THUMB_OBJ_MARK + slot);
  }
  // Focus and previous focus are made equal, so thumb_focus_recolour has nothing to change until a
  // key moves the focus.
  l.focus = l.prev_focus = static_cast<INT>(THUMB_OBJ_FRAME) + sel_slot;
  return 0;
}

// The icon is shown only if all bits of the mask are set in the file's mode. An empty slot or a
// failed read hides it and gives a negative answer.
INT thumb_show_protect_icon(UW slot, UW mask) {
  if (slot >= THUMB_SLOTS) return -1;
  const thumb_list_t& l = thumb_cur();
  VP_INT mode = 0;
  const int r = l.names[slot][0] == 0 ? -1 : AMP_dmf_get_file_mode(l.vrtype, l.names[slot], &mode);
  if (r >= 0 && (static_cast<UW>(mode) & mask) == mask) AMP_gobj_show(THUMB_OBJ_PROTECT + slot);
  else AMP_gobj_hide(THUMB_OBJ_PROTECT + slot);
  return r;
}

// Filling a page leaves the cursor on some other entry, so this puts it back on the selection.
// That has to come first: the mixed list's label reads the current file, and so does
// thumb_open_player.
INT thumb_select_current(void) {
  thumb_list_t& l = thumb_cur();
  const INT slot = l.selected - l.first;
  if (slot >= 0 && slot < THUMB_SLOTS) AMP_dmf_set_cur_file(indexed(l, static_cast<UW>(slot)), l.names[slot]);
  thumb_show_list_label(cur_list());
  app_osd_show_file_info(l.vrtype);
  AMP_gobj_show(THUMB_OBJ_INFO);
  return 0;
}

INT thumb_focus_recolour(void) {
  const thumb_list_t& l = thumb_cur();
  if (l.prev_focus == l.focus) return 0;
  // A previous focus below the first frame, such as the initial 0, is no frame and is not
  // coloured.
  if (l.prev_focus >= static_cast<INT>(THUMB_OBJ_FRAME)) frame_colour(static_cast<UW>(l.prev_focus), THUMB_COLOUR_OTHER);
  frame_colour(static_cast<UW>(l.focus), THUMB_COLOUR_SELECTED);
  return 0;
}

// The list must already be the current type, because the fill, decode and select steps work
// through thumb_cur and not on the argument. switch_tab sets thumb_play_type before calling here
// for that reason.
INT thumb_list_open(UW list) {
  if (list >= THUMB_LISTS) return -1;
  thumb_list_t& l = thumb_lists[list];
  if (!thumb_card_usable()) {
    thumb_show_list_label(list);
    set_idle();
    return -1;
  }
  thumb_list_refresh(list);
  thumb_show_list_label(list);
  if (l.count <= 0) {
    AMP_gobj_hide_all();
    thumb_assign_tabs();
    // Hiding all objects took the label away too, so it is shown again; the tabs are assigned
    // first because show_tab_focus needs tab_object.
    thumb_show_list_label(list);
    show_tab_focus(l);
    AMP_play_ctrl(304, 0);
    AMP_gobj_set_string(THUMB_OBJ_MESSAGE, kStrNoFiles);
    AMP_gobj_show(THUMB_OBJ_MESSAGE);
    set_idle();
    return -1;
  }
  AMP_gobj_set_string(THUMB_OBJ_MESSAGE, kStrBlank);
  AMP_gobj_hide(THUMB_OBJ_MESSAGE);
  AMP_gobj_reset_osd();
  char16_t name[THUMB_NAME_UNITS] = {};
  INT pos = -1;
  if (list == THUMB_LIST_MIXED) {
    int r = AMP_dmf_get_cur_file(l.vrtype, name, THUMB_NAME_UNITS);
    // The cursor may rest on a file this list does not show, so it moves on to the next movie or
    // photo, giving up after count steps. If none is found, the last position is used.
    for (INT n = 0; r >= 0 && !photo_or_video(name) && n < l.count; ++n)
      r = AMP_dmf_get_next_file(l.vrtype, name, THUMB_NAME_UNITS);
    pos = r >= 0 && photo_or_video(name) ? AMP_dmf_get_file_pos(l.vrtype, name) : l.count - 1;
  } else if (dmf_list(list)) {
    int r = AMP_dmf_get_cur_file(l.vrtype, name, THUMB_NAME_UNITS);
    if (r < 0) {
      UW slot = 0;
      if (AMP_system_cmd(0xb0000084u, reinterpret_cast<VP_INT>(&slot), 0) >= 0) {
        // With no current file, the drive is made active from the slot number, so slot 2 gives
        // "C:", and the read is tried once more.
        const char16_t drive[3] = {static_cast<char16_t>(u'A' + slot), u':', 0};
        dmf_set_active_drive(drive);
      }
      r = AMP_dmf_get_cur_file(l.vrtype, name, THUMB_NAME_UNITS);
    }
    if (r >= 0) pos = AMP_dmf_get_file_pos(l.vrtype, name);
  }
  l.selected = pos;
  // An unknown position falls back to the first file, but only if the card's format check passes.
  if (l.selected < 0) {
    l.selected = 0;
    if (app_card_check_format() < 0) return -1;
  }
  l.selected = std::min(l.selected, l.count - 1);
  thumb_fill_page();
  if (l.changed) {
    l.changed = 0;
    // After a change in the number of files the page is read a second time, backwards from its
    // last entry, where the fill above left the cursor.
    thumb_fill_page_backward();
  }
  thumb_decode_page();
  thumb_select_current();
  l.focus = l.prev_focus != 0 ? l.prev_focus : static_cast<INT>(THUMB_OBJ_FRAME);
  return 0;
}

// Focus and selected move by the same 3, which keeps the frame number in step with the file
// number. Leaving the tab row is the exception: the focus returns to the frame it had and the
// selection does not move.
INT thumb_next_row(void) {
  thumb_list_t& l = thumb_cur();
  l.prev_focus = l.focus;
  l.focus += 3;
  if (!l.tab_focus) {
    if (l.focus > l.last_frame) {
      frame_colour(static_cast<UW>(l.prev_focus), THUMB_COLOUR_OTHER);
      // Past the last frame, focus and selected are set to the page's last entry and a next-file
      // key is sent. From slot 4 of a full first page that means slot 5, and the key then selects
      // file 6 and turns the page.
      l.focus = l.last_frame;
      l.selected = l.last;
      hmi_send_msg(kKeyNextFile);
      return 0;
    }
    l.selected += 3;
  } else {
    l.tab_focus = 0;
    show_tab_page(l);
    l.focus = l.prev_focus;
    frame_colour(static_cast<UW>(l.focus), THUMB_COLOUR_BACK);
  }
  thumb_select_current();
  thumb_focus_recolour();
  return 0;
}

INT thumb_prev_row(void) {
  thumb_list_t& l = thumb_cur();
  l.prev_focus = l.focus;
  l.focus -= 3;
  // The same scheme upwards: the first entry is taken and the previous-file key turns the page
  // from there.
  if (l.focus < l.first_frame) {
    frame_colour(static_cast<UW>(l.prev_focus), THUMB_COLOUR_OTHER);
    l.focus = l.first_frame;
    l.selected = l.first;
    hmi_send_msg(kKeyPrevFile);
    return 0;
  }
  l.selected -= 3;
  l.tab_focus = 0;
  show_tab_page(l);
  thumb_select_current();
  thumb_focus_recolour();
  return 0;
}

namespace {

// On the tab row: the next present list in the given order.
INT switch_tab(int dir) {
  hide_page_objects();
  AMP_gobj_reset_osd();
  const UW from = cur_list();
  UW to = from;
  for (UW k = 1; k < THUMB_LISTS; ++k) {
    // Adding THUMB_LISTS keeps the sum positive before the remainder: from list 0 going down, (0 -
    // 1 + 7) % 7 is 6.
    const UW c = static_cast<UW>((static_cast<int>(from) + dir * static_cast<int>(k) + THUMB_LISTS) % THUMB_LISTS);
    if (thumb_lists[c].present) {
      to = c;
      break;
    }
  }
  if (to == from) return 0;
  thumb_list_t& old = thumb_lists[from];
  old.tab_focus = 0;
  if (old.tab_object != 0)
    AMP_gobj_set_bitmap(static_cast<VP_INT>(old.tab_object), static_cast<VP_INT>(old.bitmaps[0]));
  if (old.focus != 0) AMP_gobj_set_color(old.focus, 0xff, 0xff);
  sys_status.thumb_play_type = static_cast<UH>(to);
  show_tab_focus(thumb_lists[to]);
  return thumb_list_open(to);
}

// A step of the selection by one file; the page turns at its edges.
INT step_file(bool next) {
  thumb_list_t& l = thumb_cur();
  // On the tab row, next goes towards lower list numbers and previous towards higher ones.
  if (l.tab_focus) return switch_tab(next ? -1 : 1);
  if (sys_status.card_ready_state < 2 || l.count <= 0) return -1;
  // The selection wraps at both ends: with 13 files, next from 12 gives 0 and previous from 0
  // gives 12. It has to be updated before the page turn, which derives the new page from it.
  l.selected = next ? (l.selected + 1 > l.count - 1 ? 0 : l.selected + 1) : (l.selected - 1 < 0 ? l.count - 1 : l.selected - 1);
  const INT edge = next ? l.last_frame : l.first_frame;
  if (l.focus != edge) {
    l.prev_focus = l.focus;
    l.focus += next ? 1 : -1;
    thumb_select_current();
    thumb_focus_recolour();
    return 0;
  }
  if (next) thumb_next_page();
  else thumb_prev_page();
  // With a single page the focus jumps to the opposite edge and no new decode is started. With
  // more pages the new cells are decoded, and thumb_draw_page sets the focus.
  if (l.pages <= 1) {
    l.prev_focus = l.focus;
    l.focus = next ? l.first_frame : l.last_frame;
    thumb_focus_recolour();
  } else {
    thumb_decode_page();
  }
  thumb_select_current();
  return 0;
}

}  // namespace

INT thumb_prev_file(void) { return step_file(false); }
INT thumb_next_file(void) { return step_file(true); }

// Answers -1 when the file cannot be played or read, 0 for a media type with no player and 1 for a
// sound rate the current output kind does not take, for example 22050 with out_kind 2. Otherwise
// the answer is that of the application request. The mixed list sends movies and photos to one
// player.
INT thumb_open_player(void) {
  const UW list = cur_list();
  const thumb_list_t& l = thumb_lists[list];
  char16_t name[THUMB_NAME_UNITS] = {};
  if (!dmf_list(list) && list != THUMB_LIST_MIXED) return -1;
  if (AMP_dmf_get_cur_file(l.vrtype, name, THUMB_NAME_UNITS) < 0) return -1;
  media_info_t info{};
  if (AMP_get_media_info(name, &info) < 0) return -1;
  app_info_t* cur = app_lookup(app_cur_id);
  // The players sit on the browser's tier: the switch is sideways, so the
  // player's previous application is this browser and its end leads back.
  auto request = [&](UW id) { return cur != nullptr && cur->request != nullptr ? cur->request(id) : app_request(id); };
  switch (info.media_type) {
    case 1:
      if (app_check_play_capability(&info) < 0) return -1;
      return request(list == THUMB_LIST_MIXED ? kAppMediaPlayer : kAppVideoPlayer);
    case 2: return request(list == THUMB_LIST_MIXED ? kAppMediaPlayer : kAppImagePlayer);
    case 3: {
      if (app_check_pcm_file(name) < 0) return -1;
      // For a sound file the information's duration word holds its rate.
      const UW rate = info.duration_ms;
      if (sys_status.out_kind == 2 && rate != 32000 && rate != 44100 && rate != 48000) return 1;
      return request(kAppSoundPlayer);
    }
    default: return 0;
  }
}

// Works on the focused frame's file. The mark counts as set only if all mask bits are set, and the
// other mode bits are kept: mode 0x21 with mask 1 becomes 0x20, and the next call restores 0x21.
INT thumb_toggle_protect(UW mask) {
  thumb_list_t& l = thumb_cur();
  const INT slot = l.focus - static_cast<INT>(THUMB_OBJ_FRAME);
  if (slot < 0 || slot >= THUMB_SLOTS || l.names[slot][0] == 0) return -1;
  VP_INT mode = 0;
  if (AMP_dmf_get_file_mode(l.vrtype, l.names[slot], &mode) < 0) return -1;
  const bool was_set = (static_cast<UW>(mode) & mask) == mask;
  const VP_INT next = was_set ? (mode & ~static_cast<VP_INT>(mask)) : (mode | static_cast<VP_INT>(mask));
  sys_status.protect_changed = 1;
  const INT r = AMP_dmf_set_file_mode(l.vrtype, l.names[slot], next);
  // Only a mark the card took moves the count.
  if (r >= 0) {
    // The check for a count above 0 keeps it from going below zero when a file was already marked
    // without being counted.
    if (was_set && sys_status.locked_files_number > 0) --sys_status.locked_files_number;
    else if (!was_set) ++sys_status.locked_files_number;
  }
  // The icon is drawn from a fresh read of the file's mode, so after a failed write it still shows
  // what the card holds.
  thumb_show_protect_icon(static_cast<UW>(slot), mask);
  return r;
}
