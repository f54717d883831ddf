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
