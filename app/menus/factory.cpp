// The Factory application (58): the calibration list and the reset list,
// four rows a page, up and down wrapping, select running the row's script
// through the calibration manager.
#include "app/factory.h"

#include <array>
#include <cstdio>

#include "app/hmsg.h"
#include "app/keys.h"
#include "app/pref.h"
#include "app/sys_apps.h"
#include "app/sys_status.h"
#include "calib/calib.h"
#include "image/img_stat.h"
#include "mw/amp.h"
#include "mw/amp_img.h"
#include "storage/ff.h"
#include "sys/hmi.h"
#include "sys/printk.h"

namespace {

constexpr UW kStartedOnce = 0x02;
constexpr UW kTitles[] = {472, 487};
constexpr UW kRow0 = 492, kHighlight0 = 488, kRows = 4;
constexpr UW kProcedureObjects[] = {394, 397, 398};
constexpr UW kNoPage = 10;
constexpr UW kCalTimer = 1;
constexpr UW kBatchStart = 0xfffe7777u;
constexpr UW kUsbHost = 0x00030001u;
constexpr UW kUsbApp = 37;

constexpr std::array<UW, 9> kCalList = {644, 645, 646, 648, 647, 642, 643, 654, 661};
constexpr std::array<UW, 6> kResetList = {658, 659, 657, 655, 656, 660};
constexpr std::array<const char16_t*, 7> kScripts = {
    u"d:\\CAL\\shading.cal", u"d:\\CAL\\br_bpix.cal", u"d:\\CAL\\dk_bpix.cal", u"d:\\CAL\\ht_wb.cal",
    u"d:\\CAL\\lt_wb.cal",   u"d:\\CAL\\ff.cal",      u"d:\\CAL\\af.cal",
};
constexpr UW kRowFixFocus = 5, kRowClearData = 7, kRowBurnIn = 8;
constexpr char16_t kBatchFile[] = u"d:\\t_app_batch.txt";

enum Mode : UW { kRunning = 0, kFinished = 1, kMenu = 2 };

struct State {
  UW list = 0;       // 0 calibration, 1 reset
  UW reset_index = 0;
  UW cal_index = 0;
  UW page = kNoPage;
  UW mode = kMenu;
  UW* index = &cal_index;
  const UW* strings = kCalList.data();
  UW count = kCalList.size();
};
State g;

app_info_t& me() { return app_factory; }

bool file_with_data(const char16_t* path) {
  ff_stat_t st{};
  return ff_stat(path, &st) >= 0 && st.size > 0;
}

void hide_menu() {
  for (UW o : kTitles) AMP_gobj_hide(o);
  for (UW i = 0; i < kRows; ++i) {
    AMP_gobj_hide(kRow0 + i);
    AMP_gobj_hide(kHighlight0 + i);
  }
}

void use_list(UW list) {
  g.list = list;
  g.index = list == 0 ? &g.cal_index : &g.reset_index;
  g.strings = list == 0 ? kCalList.data() : kResetList.data();
  g.count = list == 0 ? kCalList.size() : kResetList.size();
  g.page = kNoPage;
}

void show_menu() {
  for (UW o : kProcedureObjects) AMP_gobj_hide(o);
  for (UW o : kTitles) AMP_gobj_show(o);
  g.page = kNoPage;
  factory_draw_list();
  g.mode = kMenu;
}

void move(int step) {
  AMP_gobj_hide(kHighlight0 + *g.index % kRows);
  if (step < 0) *g.index = *g.index == 0 ? g.count - 1 : *g.index - 1;
  else *g.index = *g.index + 1 >= g.count ? 0 : *g.index + 1;
  printk("CAL_ID=%d,RS_ID=%d", static_cast<int>(g.cal_index), static_cast<int>(g.reset_index));
  factory_draw_list();
}

void select() {
  if (g.list == 1) {
    hide_menu();
    app_timer_add(kCalTimer, calib_reset_timer_handler);
    return;
  }
  const UW row = g.cal_index;
  if (row == kRowClearData) {
    hide_menu();
    use_list(1);
    for (UW o : kTitles) AMP_gobj_show(o);
    factory_draw_list();
    return;
  }
  if (row == kRowBurnIn) {
    if (file_with_data(kBatchFile)) hmi_send_msg(kBatchStart);
    return;
  }
  // A missing or empty script, or one the manager refuses, keeps the menu.
  calib_result_shown = 0;
  if (!file_with_data(kScripts[row]) || calib_run_script(kScripts[row]) != 0) return;
  hide_menu();
  g.mode = kRunning;
  if (row == kRowFixFocus) {
    std::array<UB, 8> flags{};
    AMP_img_cmd_857(reinterpret_cast<VP_INT>(flags.data()));
    AMP_img_cmd_852(1);
    app_timer_add(kCalTimer, factory_fixed_focus_tick);
  } else {
    app_timer_add(kCalTimer, calib_timer_handler);
  }
}

INT back(UW msg) {
  if (g.mode == kRunning) {
    if (g.cal_index == kRowFixFocus && g.list == 0) {
      app_timer_remove(kCalTimer, factory_fixed_focus_tick);
      show_menu();
    }
    return 0;
  }
  if (g.mode == kFinished) {
    show_menu();
    return 0;
  }
  if (g.list == 1 && msg == HMSG_USER_LEFT) {
    hide_menu();
    use_list(0);
    for (UW o : kTitles) AMP_gobj_show(o);
    factory_draw_list();
    return 0;
  }
  hide_menu();
  return app_request(pref_get(pref_f::dsc_type) == 0 ? 17 : 16);
}

}  // namespace

app_info_t app_factory = {58, 1, 0, 0, 0, 0, 0, factory_on_message, app_request, factory_start, factory_stop};

void factory_reset(void) {
  g = State{};
  g.index = &g.cal_index;  // the copy's pointer named the temporary's field
}

factory_view_t factory_view(void) { return {g.list, *g.index, g.mode, g.count}; }
UW factory_reset_id(void) { return g.reset_index; }

void factory_draw_list(void) {
  const UW index = *g.index;
  AMP_gobj_show(kHighlight0 + index % kRows);
  const UW page = index / kRows;
  if (page != g.page) {
    g.page = page;
    for (UW i = 0; i < kRows; ++i) {
      const UW row = page * kRows + i;
      if (row < g.count) {
        AMP_gobj_set_string(kRow0 + i, g.strings[row]);
        AMP_gobj_show(kRow0 + i);
      } else {
        AMP_gobj_hide(kRow0 + i);
      }
    }
  } else {
    AMP_gobj_set_string(kRow0 + index % kRows, g.strings[index]);
    AMP_gobj_show(kRow0 + index % kRows);
  }
}

INT factory_start(void) {
  printk("factory_start");
  use_list(0);
  me().flags |= kStartedOnce;
  if (!(me().flags & APP_FLAG_READY)) {
    me().flags |= APP_FLAG_STARTED | APP_FLAG_READY;
    printk("AMP_gobj_hide_all()");
    AMP_gobj_hide_all();
    for (UW o : kTitles) AMP_gobj_show(o);
    g.page = kNoPage;
    factory_draw_list();
    g.mode = kMenu;
  }
  return 0;
}

INT factory_stop(void) {
  printk("factory_stop");
  hide_menu();
  me().flags &= ~APP_FLAG_STARTED;
  return 0;
}

INT factory_fixed_focus_tick(INT event) {
  if (event != 1) return 0;
  img_af_stat stat{};
  if (AMP_img_cmd_87d(reinterpret_cast<VP_INT>(&stat)) < 0) return 0;
  UW sum = 0;
  const UW n = stat.count <= IMG_MAX_AF_TILES ? stat.count : IMG_MAX_AF_TILES;
  for (UW i = 0; i < n; ++i) sum += stat.v2[i];
  std::array<char, 40> text{};
  std::snprintf(text.data(), text.size(), "Fixed lens value: %d", static_cast<int>(n != 0 ? sum / n : 0));
  calib_osd_text(0, text.data());
  return 0;
}

INT factory_on_message(UW msg) {
  if (!(me().flags & APP_FLAG_STARTED)) {
    printk("Factory handles message for other application!");
    return -1;
  }
  if ((msg >= 0x00120000u && msg <= 0x00120001u) || (msg >= 0x0012000au && msg <= 0x0012000fu) ||
      msg == 0x00120012u || msg == 0x00120013u) {
    if (!(me().flags & APP_FLAG_READY)) {
      sys_status.pending_msg = msg;
      return 0;
    }
    return firmfl_plug_event(msg);
  }
  switch (msg) {
    case HMSG_USER_UP:
    case 0xfffe0008u:
    case HMSG_USER_DOWN:
    case 0xfffe0009u:
      if (g.mode == kRunning) return 0;
      if (g.mode == kFinished) {
        show_menu();
        return 0;
      }
      move(msg == HMSG_USER_UP || msg == 0xfffe0008u ? -1 : 1);
      return 0;
    case HMSG_USER_LEFT:
    case HMSG_USER_MODE:
    case 0xfffe0010u:
      return back(msg);
    case HMSG_USER_OK:
      if (g.mode == kRunning) return 0;
      if (g.mode == kFinished) {
        show_menu();
        return 0;
      }
      select();
      return 0;
    case FACTORY_MSG_DONE:
      g.mode = kFinished;
      return 0;
    case kUsbHost:
      return app_request(kUsbApp);
    default:
      return 0;
  }
}
