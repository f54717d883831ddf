// The stabilisation module of the 3A code is not in this build: its calls
// are recorded placeholders. Stabilisation is never active unless a test
// makes it so, and its steps answer 0.
#include "image/img_eis.h"

#include "mw/pending.h"

namespace {
bool g_active = false;
}  // namespace

int img_eis_is_active(void) { return g_active ? 1 : 0; }
int eis_step_a(FLGPTN pattern) { return mw_pending_answer("eis_step_a", 0, static_cast<VP_INT>(pattern), 0, 0); }
int eis_step_b(void) { return mw_pending_answer("eis_step_b", 0, 0, 0, 0); }
void img_eis_set_active(bool on) { g_active = on; }
