// Stand-ins for the Parts that the storage stack calls but this firmware
// does not carry yet (file-system monitor). Each answers as its device does
// when it is absent; each module deletes its entries when it lands.
#include <cstring>

#include "neighbours.h"

// ------------------------------------------------------------------ file-system monitor
INT ffmon_register_callback(void (*)(INT)) { return 0; }
INT ffmon_unregister_callback(void (*)(INT)) { return 0; }
INT ffmon_is_running(void) { return 0; }
INT ffmon_start(const ffmon_cfg_t*) { return -1; }
INT ffmon_stop(void) { return 0; }
INT ffmon_start_default(void) {
  static const ffmon_cfg_t cfg{0.3f, 10, 100, 100};
  return ffmon_start(&cfg);
}
