// The steps every application's slots share.
#include "app/app_pattern.h"

#include "app/popup.h"
#include "app/services.h"
#include "mw/amp.h"
#include "sys/printk.h"

namespace {
// Runs an application's start, message and stop slots from its app_pattern_t, keeping their shared
// state in the record's flags. Messages are refused until the started flag is set. Opening an
// overlay sets another flag that puts the overlay ahead of dispatch.
constexpr VP_INT kOsdGroups = 7;
}  // namespace

INT app_pattern_start(const app_pattern_t* p) {
  app_info_t* a = p->rec;
  if (!(a->flags & APP_FLAG_INITIALISED)) {
    a->flags |= APP_FLAG_INITIALISED;
    if (p->first_start) p->first_start();
  }
  // app_pattern_stop leaves this flag set, so a later start that still finds it runs resume
  // instead.
  if (!(a->flags & APP_FLAG_STARTED)) {
    a->flags |= APP_FLAG_STARTED;
    if (p->fresh_start) {
      p->fresh_start();
    } else {
      app_vout_change_gui_layout(app_vout_get_mode_id());
      if (p->amp_mode != APP_PATTERN_NO_CONFIG) AMP_config(p->amp_mode, p->amp_flags);
    }
  } else if (p->resume) {
    p->resume();
  }
  a->flags |= p->start_flags;
  for (UW i = 0; i < p->timer_count; ++i) app_timer_add(p->timers[i].timer, p->timers[i].handler);
  return 0;
}

INT app_pattern_on_message(const app_pattern_t* p, UW msg) {
  const app_info_t* a = p->rec;
  if (!(a->flags & APP_FLAG_STARTED)) {
    printk("%s handles message for other application!", p->name);
    return -1;
  }
  if (a->flags & APP_FLAG_FILE_OP) {
    // A nonzero answer, such as firmfl_overlay's -1 once its question is gone, falls through to
    // dispatch.
    const INT r = p->overlay ? p->overlay(msg) : popup_msg_on_message(p->popup, msg);
    if (r == 0) return 0;
  }
  return p->dispatch ? p->dispatch(msg) : -1;
}

INT app_pattern_stop(const app_pattern_t* p) {
  for (UW i = 0; i < p->timer_count; ++i) app_timer_remove(p->timers[i].timer, p->timers[i].handler);
  popup_hide_all();
  return 0;
}

void app_overlay_open(app_info_t* a, UW state_bit) {
  a->flags |= APP_FLAG_FILE_OP;
  a->attr |= state_bit;
  for (VP_INT g = 0; g < kOsdGroups; ++g) AMP_gobj_cmd_16(g);
}

void app_overlay_close(app_info_t* a, UW state_bit) {
  // One flag serves every state bit, so this ends overlay routing even if another bit remains set.
  a->flags &= ~APP_FLAG_FILE_OP;
  a->attr &= ~state_bit;
}
