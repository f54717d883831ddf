// Placeholder of image control: the sensor image manager table keeps its
// running flag and knows no parameter or command yet; the encoder-size
// set-up of the image pipeline fails.
#include "mw/deps.h"
#include "mw/impl_tables.h"
#include "mw/pending.h"

namespace {

bool g_running = false;

int init() { return 0; }
int enable(VP_INT, VP_INT) {
  g_running = true;
  return 0;
}
int disable(VP_INT, VP_INT) {
  g_running = false;
  return 0;
}
int no_param(VP_INT id, VP_INT) {
  printk("VLTA_SENSOR_IMG didn't have parameter %d", static_cast<int>(id));
  return -1;
}
int func(std::uint32_t cmd, VP_INT p1, VP_INT p2) { return mw_pending_answer("simgmgr", cmd, p1, p2, -1); }
int op6() { return mw_pending_answer("simgmgr", 6, 0, 0, -1); }

}  // namespace

const mw_simgmgr_ops VLTA_SENSOR_IMG{init, enable, disable, no_param, no_param, func, op6};

int simg_pending_running(void) { return g_running ? 1 : 0; }

int img_setup_enc_size(const void* record) {
  return mw_pending_answer("img_setup_enc_size", 0, reinterpret_cast<VP_INT>(record), 0, -1);
}
int img_setup_enc_config(const void* record) {
  return mw_pending_answer("img_setup_enc_config", 0, reinterpret_cast<VP_INT>(record), 0, -1);
}
