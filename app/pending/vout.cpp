// Placeholder of the output mode ids the display start-up gives: records
// the call and answers "none".
#include "app/services.h"
#include "sys/pending.h"

void app_vout_layout_ids(UB out[4]) {
  pending_note("app_vout_layout_ids");
  for (int i = 0; i < 4; ++i) out[i] = 0xff;  // no output mode known yet
}
