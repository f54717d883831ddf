// Double of the sensor image manager for the middleware's own tests: a
// table that starts and knows no command (the image control is not linked).
#include "mw/impl_tables.h"
#include "mw/pending.h"

namespace {
int init() { return 0; }
int slot(VP_INT, VP_INT) { return 0; }
int func(std::uint32_t cmd, VP_INT p1, VP_INT p2) { return mw_pending_answer("simgmgr", cmd, p1, p2, -1); }
int op6() { return -1; }
}  // namespace

const mw_simgmgr_ops VLTA_SENSOR_IMG{init, slot, slot, slot, slot, func, op6};

// The pipeline's encoder set-up lives in image control: recorded here.
int img_setup_enc_size(const void* record) {
  return mw_pending_answer("img_setup_enc_size", 0, reinterpret_cast<VP_INT>(record), 0, 0);
}
int img_setup_enc_config(const void* record) {
  return mw_pending_answer("img_setup_enc_config", 0, reinterpret_cast<VP_INT>(record), 0, 0);
}
