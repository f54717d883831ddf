// The display as the middleware's unit tests see it (the firmware links d1,
// which needs the VOUT driver): a table that registers and notes every
// command and answers -1, as nothing is shown. The display names the plain
// video-output interrupt (0) as the one to wait for.
#include "mw/impl_tables.h"
#include "mw/pending.h"

namespace {

int init() { return 0; }
int d_op(VP_INT p1, VP_INT p2) { return mw_pending_answer("display", 0, p1, p2, -1); }
int d_func(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  return mw_pending_answer("display", cmd, p1, p2, cmd == 0xb7000008u ? 0 : -1);
}
int d_op6() { return mw_pending_answer("display", 6, 0, 0, -1); }

}  // namespace

const mw_display_ops mw_display_d1{init, d_op, d_op, d_op, d_op, d_func, d_op6};
