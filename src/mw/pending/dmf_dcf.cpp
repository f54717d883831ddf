// Placeholder of the DCF implementation of media file management: its two
// tables take ids 0 and 2 and manage no files yet.
#include "mw/dmf.h"
#include "mw/impl_tables.h"
#include "mw/pending.h"

std::int32_t dmf_dcf_id = 0xff;
std::int32_t dmf_dcf_id2 = 0xff;

namespace {

int dcf_init(std::int32_t* id) {
  if (id == &dmf_dcf_id) *id = 0;
  else if (id == &dmf_dcf_id2) *id = 2;
  else return -1;
  return 0;
}
int dcf_create(const dmf_instance_cfg*) { return 0; }
int dcf_op3(void) { return 0; }
int dcf_op(VP_INT, VP_INT) { return 0; }
int dcf_cmd(std::uint32_t cmd, VP_INT arg) { return mw_pending_answer("dcf", cmd, arg, 0, -1); }

}  // namespace

const mw_dmf_ops dmf_dcf_ops{dcf_init, dcf_create, dcf_op3, dcf_op, dcf_op, dcf_cmd};
const mw_dmf_ops dmf_dcf_ops2{dcf_init, dcf_create, dcf_op3, dcf_op, dcf_op, dcf_cmd};
void dmf_dcf_reset(void) { dmf_dcf_id = dmf_dcf_id2 = 0xff; }
const char16_t* dcf_get_cur_recording_file(void) { return nullptr; }
