// Back to power-on state for every placeholder (tests that run the
// middleware start more than once).
#include "mw/pending.h"
#include "seams.h"

void rec_pending_reset(void);
void plyr_pending_reset(void);

void mw_pending_reset_all(void) {
  mw_pending_reset();
  mw_pending_set_hook(nullptr);
  rec_pending_reset();
  plyr_pending_reset();
  nftl_pending_set_raw(nullptr);
}
