/*
 * Puts a yes/no question over an application and tells whether the protected-file index has passed
 * its limit. Either answer closes the overlay on whichever application is current then, and Yes
 * records itself first.
 */
#include "app/protect_popup.h"

#include "app/app_pattern.h"
#include "app/loop_space.h"
#include "app/sys_status.h"

namespace {

constexpr UW kTitleDeleteFile = 342, kLabelYes = 60, kLabelNo = 61;
constexpr UW kNo = 2;

void close_routing() {
  if (app_info_t* a = app_lookup(app_cur_id)) app_overlay_close(a, APP_ST_PROTECT_POPUP);
}
INT yes() {
  y_n_app_yes_set();
  close_routing();
  return 0;
}
INT no() {
  close_routing();
  return 0;
}
const popup_option_t g_yes = {kLabelYes, yes};
const popup_option_t g_no = {kLabelNo, no};

}  // namespace

popup_t app_protect_popup = {2, kTitleDeleteFile, 2, kNo, kNo, {&g_yes, &popup_option_none, &g_no}};

void app_protect_popup_open(app_info_t* a) {
  app_overlay_open(a, APP_ST_PROTECT_POPUP);
  // The popup is one shared object, so each opening sets the choice back to No.
  app_protect_popup.selection = kNo;
  app_protect_popup.highlight = kNo;
  popup_open(&app_protect_popup);
}

bool app_protect_index_full(void) { return sys_status.dmf_video_last_protect_index > APP_PROTECT_INDEX_LIMIT; }
