// Placeholder of the AVCHD implementation of media file management: it
// takes id 1 and manages no files yet, so every command answers -1.
#include "mw/dmf.h"
#include "mw/impl_tables.h"
#include "mw/pending.h"

namespace {

int avchd_init(std::int32_t* id) {
  if (id == nullptr) return -1;
  if (*id == 0xff) *id = DMF_STYPE_AVCHD;
  return 0;
}
int avchd_create(const dmf_instance_cfg*) { return 0; }
int avchd_op3(void) { return 0; }
int avchd_op(VP_INT, VP_INT) { return 0; }
int avchd_cmd(std::uint32_t cmd, VP_INT arg) { return mw_pending_answer("avchd", cmd, arg, 0, -1); }

}  // namespace

const mw_dmf_ops dmf_avchd_ops{avchd_init, avchd_create, avchd_op3, avchd_op, avchd_op, avchd_cmd};
