// Stand-ins for the Parts that the storage stack calls but this firmware
// does not carry yet (file-system monitor, object store, firmware partitions).
// Each answers as its
// device does when it is absent; each module deletes its entries when it
// lands.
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

// ------------------------------------------------------------------ object store (not yet)
INT nvd_init_lock(INT) { return 0; }
// No objects are kept: an instance starts and stops, holds nothing and
// takes nothing.
INT nvd_api_init(INT) { return 0; }
INT nvd_api_release(INT) { return 0; }
INT nvd_api_load(INT, INT, void*) { return -1; }
INT nvd_api_save(INT, INT, const void*, UW) { return -1; }
void nvd_api_get_info(INT, struct nvd_info* info) {
  if (info) std::memset(info, 0, 96);
}

// ------------------------------------------------------------------ firmware partitions
// No NAND stack yet: the camera answers as one without a DSP partition, so
// the microcode comes from a card.
#include "storage/fw_part.h"
int fw_part_check(int) { return -1; }
std::uint32_t fw_part_get_size(int) { return 0; }
int fw_part_read(void*, std::uint32_t, std::uint32_t) { return -1; }
int fw_part_bb_scan(int) { return 0; }
