// Placeholder of the image pipeline's encoder-size set-up: it fails.
#include "mw/deps.h"
#include "mw/impl_tables.h"
#include "mw/pending.h"

int img_setup_enc_size(const void* record) {
  return mw_pending_answer("img_setup_enc_size", 0, reinterpret_cast<VP_INT>(record), 0, -1);
}
int img_setup_enc_config(const void* record) {
  return mw_pending_answer("img_setup_enc_config", 0, reinterpret_cast<VP_INT>(record), 0, -1);
}
