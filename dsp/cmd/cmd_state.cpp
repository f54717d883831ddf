// State shared by every command builder.
#include "cmd_internal.h"

namespace dspcmd {
BuilderState& state() {
  static BuilderState s;
  return s;
}
}  // namespace dspcmd

void dsp_cmd_log_enable(int on) { dspcmd::state().cmd_log = on ? 1 : 0; }
void dsp_img_cmd_log_enable(int on) { dspcmd::state().img_cmd_log = on ? 1 : 0; }
int dsp_cmd_log_is_on(void) { return dspcmd::state().cmd_log || dspcmd::state().img_cmd_log ? 1 : 0; }
int dsp_cmd_last_result(void) { return dspcmd::state().last_result; }
