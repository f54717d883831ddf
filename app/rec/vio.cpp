// VIO (application 2): the two-page screen, opened over another application,
// that chooses the video input (the sensor or a YUV line input) and the
// video output (HDMI, component or composite TV, the LCD).
#include <array>

#include "app/app_pattern.h"
#include "app/hcm.h"
#include "app/hmsg.h"
#include "app/pref.h"
#include "app/services.h"
#include "app/sys_apps.h"
#include "app/sys_status.h"
#include "mw/amp.h"
#include "sys/printk.h"

namespace {

// Rows on screen, not entries in a page. Bars use objects 170 to 175 and row texts 176 to 181, so
// a larger value would make the two ranges overlap.
constexpr UW kRows = 6;
// The two page bits only add up to 3, so this value is never reached by OR alone. It is stored
// explicitly where vio_boot_choice is 1.
constexpr UW kConfirmedAll = 0x0f;
// OSD groups VIO hides while it is up (3 and 6 stay).
constexpr std::array<VP_INT, 5> kOsdGroups{0, 1, 2, 4, 5};
// GUI objects: page tabs, their labels, further frames, highlight bars, rows.
constexpr std::array<VP_INT, 2> kTab{160, 161};
constexpr std::array<VP_INT, 2> kTabLabel{164, 165};
constexpr std::array<VP_INT, 2> kFrame{168, 169};
constexpr VP_INT kBar0 = 170;
constexpr VP_INT kRow0 = 176;

struct Colours {
  VP_INT a, b;
};
constexpr Colours kTabOn{0x0f, 0x0f}, kTabLabelOn{0x0f, 1};
constexpr Colours kTabOff{7, 8}, kTabLabelOff{0xed, 7};
constexpr Colours kBarOpen{0x0f, 0x0f}, kRowOpen{0x0f, 1};
constexpr Colours kBarIdle{0xec, 0xec}, kRowIdle{0xed, 7};

void colour(VP_INT obj, Colours c) { AMP_gobj_set_color(obj, c.a, c.b); }

// Any number other than 2, including 0, means the input page.
vio_page_t* page_of(UW n) { return n == 2 ? &vio_output_page : &vio_input_page; }
vio_page_t* current_page() { return page_of(sys_status.vio_page); }
UW page_index(const vio_page_t* p) { return p == &vio_output_page ? 1 : 0; }

// Works on the screen row p->row, not on the entry index. Idle colours must therefore be set
// before row changes and open colours after it.
void highlight(const vio_page_t* p, Colours bar, Colours row) {
  colour(kBar0 + static_cast<VP_INT>(p->row), bar);
  colour(kRow0 + static_cast<VP_INT>(p->row), row);
}

void close_list(vio_page_t* p) {
  app_overlay_close(&app_vio, p->bit);
  highlight(p, kBarIdle, kRowIdle);
}

// Moves the selection by one within the list: the highlight moves, or the
// six rows scroll when it sits on the first or last row.
void step(vio_page_t* p, bool down) {
  app_beep(2);
  // At either end only the beep is heard. With 4 entries and selected 3, DOWN finds 4 >= 4 and
  // nothing moves.
  if (down ? p->selected + 1 >= p->count : p->selected == 0) return;  // the list ends here
  highlight(p, kBarIdle, kRowIdle);
  if (down) {
    ++p->selected;
    // Keeps selected equal to first + row. From first 0, row 5 in a longer list, DOWN gives
    // selected 6, first 1 and row still 5.
    if (p->row == kRows - 1) ++p->first;
    else ++p->row;
  } else {
    --p->selected;
    if (p->row == 0) --p->first;
    else --p->row;
  }
  vio_list_show(p);
  highlight(p, kBarOpen, kRowOpen);
}

void switch_page() {
  app_beep(2);
  vio_page_t* old = current_page();
  vio_page_t* nw = page_of(sys_status.vio_page == 2 ? 1 : 2);
  colour(kTab[page_index(nw)], kTabOn);
  colour(kTabLabel[page_index(nw)], kTabLabelOn);
  colour(kTab[page_index(old)], kTabOff);
  colour(kTabLabel[page_index(old)], kTabLabelOff);
  // Both pages draw into the same row and bar objects, so the old page has to be hidden before the
  // new one is shown.
  vio_list_hide(old);
  highlight(old, kBarIdle, kRowIdle);
  // Rebuilds the scroll position from the selection alone: selected 3 gives first 0, row 3, while
  // selected 7 would give first 2, row 5.
  nw->first = nw->selected >= kRows ? nw->selected - (kRows - 1) : 0;
  nw->row = nw->selected - nw->first;
  highlight(nw, kBarIdle, kRowIdle);
  vio_list_show(nw);
  // Stored last, because current_page() and the choice of the new page above still need the old
  // number.
  sys_status.vio_page = static_cast<UH>(nw == &vio_output_page ? 2 : 1);
}

void leave_to_parent() { app_back_to_parent(&app_vio); }

// The open list gets the messages first; once both pages are confirmed VIO
// hands over.
INT vio_overlay(UW msg) {
  const INT r = vio_list_on_message(current_page(), msg);
  // The list has already handled this OK, so vio_confirmed includes the page just confirmed.
  // Leaving also needs READY, which is tested after the pending requests have been handled.
  if (msg == HMSG_USER_OK && sys_status.vio_confirmed == kConfirmedAll) {
    app_vio.flags &= ~APP_FLAG_BUSY;
    app_handle_pending_requests();
    if (app_vio.flags & APP_FLAG_READY) leave_to_parent();
  }
  return r;
}

// Replaces only the texts of the first three input entries. What an index selects in
// vio_select_input stays the same.
INT vio_first_start() {
  if (sys_status.linein_force_start == 1) {
    vio_input_page.label[0] = 72;
    vio_input_page.label[1] = 73;
    vio_input_page.label[2] = 74;
  }
  return 0;
}

INT vio_fresh_start() {
  // With choice 1 both pages count as confirmed from the start, so an OK in either list is enough
  // for vio_overlay to hand over. Otherwise VIO is marked busy and begins on the input page.
  if (sys_status.vio_boot_choice == 1) {
    app_vio.flags |= APP_FLAG_READY;
    sys_status.vio_confirmed = kConfirmedAll;
  } else {
    app_vio.flags |= APP_FLAG_BUSY;
    sys_status.vio_page = 1;
    app_vout_change_gui_layout(app_vout_get_mode_id());
    AMP_config(STM_PLAY, STM_VIDEO_PLYR);
  }
  const UW parent = app_vio.parent;
  if (parent != 16 && parent != 17 && parent != 20) AMP_disp_cmd_19(0);
  sys_status.vout_saved = sys_status.vout;
  // vio_app_stop walks the same array with the opposite command, so a group added here is also
  // restored there.
  for (VP_INT g : kOsdGroups) AMP_gobj_cmd_15(g);
  AMP_gobj_reset_osd();
  for (VP_INT o : kTab) AMP_gobj_show(o);
  for (VP_INT o : kTabLabel) AMP_gobj_show(o);
  for (VP_INT o : kFrame) AMP_gobj_show(o);
  vio_list_show(&vio_input_page);
  colour(kTab[0], kTabOn);
  colour(kTabLabel[0], kTabLabelOn);
  return 0;
}

INT vio_dispatch(UW msg) {
  switch (msg) {
    // Sets the flag without which vio_overlay does not return to the parent.
    case 7: app_vio.flags |= APP_FLAG_READY; return 0;
    case HMSG_USER_LEFT:
    case HMSG_USER_RIGHT: switch_page(); return 0;
    // Either key only opens the list. Moving and confirming are then done by vio_list_on_message.
    case HMSG_USER_DOWN:
    case HMSG_USER_OK:
      app_beep(2);
      vio_list_open(current_page());
      return 0;
    // These are consumed with no effect. Returning 0 keeps them apart from unknown messages, which
    // give -1.
    case HMSG_USER_UP:
    case HMSG_USER_MENU:
    case 0xf0020004u: return 0;
    case 0xfffe0033u:
      if (sys_status.vio_boot_choice == 1) app_request(app_vio.parent);
      return 0;
    case 0xf0010001u: app_card_removed_during_io(); return 0;
    default: return -1;
  }
}

const app_pattern_t kVio = {.rec = &app_vio,
                            .name = "VIO",
                            .first_start = vio_first_start,
                            .fresh_start = vio_fresh_start,
                            .amp_mode = APP_PATTERN_NO_CONFIG,
                            .overlay = vio_overlay,
                            .dispatch = vio_dispatch};

}  // namespace

// Bit 1, six entries, selection at the top. The label order must match vio_select_input, where
// index 0 is the sensor and 1 to 5 are line inputs.
vio_page_t vio_input_page = {1, 6, 0, 0, 0, vio_select_input, {66, 67, 68, 69, 70, 71}};
// Bit 2 and four entries. The last two label slots are padding that vio_list_show never reads,
// since it stops at count.
vio_page_t vio_output_page = {2, 4, 0, 0, 0, vio_select_output, {80, 81, 82, 83, 0, 0}};

app_info_t app_vio = {2, 4, 0, 0, 0, APP_FLAG_COVERING, 0, vio_app_on_message, app_request, vio_app_start, vio_app_stop};

INT vio_app_start(void) { return app_pattern_start(&kVio); }
INT vio_app_on_message(UW msg) { return app_pattern_on_message(&kVio, msg); }

INT vio_app_stop(void) {
  AMP_gobj_cmd_17(3);
  for (VP_INT g : kOsdGroups) AMP_gobj_cmd_16(g);
  vio_page_t* p = current_page();
  // VIO can be stopped while a list is open, so the overlay is closed here and its row goes back
  // to idle colours.
  if (app_vio.attr & p->bit) close_list(p);
  return 0;
}

INT vio_list_show(vio_page_t* p) {
  for (UW r = 0; r < kRows; ++r) {
    const VP_INT obj = kRow0 + static_cast<VP_INT>(r);
    // Entries beyond count hide their row: on the output page, with first 0, objects 176 to 179
    // are shown and 180 and 181 hidden.
    const UW idx = p->first + r;
    if (idx < p->count) {
      AMP_gobj_set_string(obj, static_cast<VP_INT>(p->label[idx]));
      AMP_gobj_show(obj);
    } else {
      AMP_gobj_hide(obj);
    }
  }
  AMP_gobj_show(kBar0 + static_cast<VP_INT>(p->row));
  return 0;
}

// Clears all six rows and bars whichever page is passed, because the pages share them.
INT vio_list_hide(vio_page_t* p) {
  for (UW r = 0; r < kRows; ++r) {
    AMP_gobj_hide(kRow0 + static_cast<VP_INT>(r));
    AMP_gobj_hide(kBar0 + static_cast<VP_INT>(r));
  }
  (void)p;
  return 0;
}

INT vio_list_open(vio_page_t* p) {
  app_overlay_open(&app_vio, p->bit);
  highlight(p, kBarOpen, kRowOpen);
  return 0;
}

INT vio_list_on_message(vio_page_t* p, UW msg) {
  switch (msg) {
    case HMSG_USER_DOWN: step(p, true); return 0;
    case HMSG_USER_UP: step(p, false); return 0;
    case HMSG_USER_OK:
      app_beep(2);
      p->select(p, p->selected);
      // Set after the selection has been applied. Input gives 1 and output 2, so 3 means both
      // pages were confirmed, in either order.
      sys_status.vio_confirmed = static_cast<UB>(sys_status.vio_confirmed | p->bit);
      if (sys_status.vio_confirmed == 3 && sys_status.vio_boot_choice == 1) sys_status.vio_confirmed = kConfirmedAll;
      close_list(p);
      return 0;
    // Consumed so that the page cannot change under an open list.
    case HMSG_USER_LEFT:
    case HMSG_USER_RIGHT: return 0;
    default: return -1;
  }
}

INT vio_select_input(vio_page_t* p, UW index) {
  if (index == 0) {
    // The mode the recorder's resolution table gives the size, so the page
    // never picks a read-out the image manager refuses.
    sys_status.sensor_mode = app_res_sensor_mode_id(static_cast<UW>(pref_get(pref_f::mres)));
    sys_status.linein_kind = 0;
  } else {
    // YUV 1080I, 720P, 480P and 480I component are line inputs of kind 1,
    // 480I composite of kind 3.
    sys_status.sensor_mode = app_linein_mode_id(index - 1);
    sys_status.linein_kind = index == 5 ? 3 : 1;
  }
  p->selected = index;
  if (sys_status.vio_boot_choice == 1 && pref_get(pref_f::mode) == 1) {
    // The new input is applied at once only if both busy searches return 0. Otherwise the
    // resolution is left in mres_pending, although sensor_mode and linein_kind have already
    // changed.
    if (app_find_busy1() == 0 && app_find_busy80() == 0) {
      app_vout_change_gui_layout(app_vout_get_mode_id());
      app_linein_check_signal();
      app_vout_change_apply();
      AMP_disp_cmd_09(2);
    } else {
      sys_status.mres_pending = static_cast<UB>(pref_get(pref_f::mres));
    }
  } else {
    app_linein_check_signal();
  }
  return 0;
}

INT vio_select_output(vio_page_t* p, UW index) {
  // Clearing all requests first leaves at most one set, the one for index.
  for (UB& b : sys_status.vout_request) b = 0;
  if (index < 3) AMP_disp_cmd_19(0);
  if (index < 4) sys_status.vout_request[index] = 1;
  p->selected = index;
  sys_status.vout_saved = sys_status.vout;
  app_vout_change(0);
  // output_route() reads sys_status.vout, so the audio route is worked out again after the output
  // change.
  app_audio_route_update();
  return 0;
}
