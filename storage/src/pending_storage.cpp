// Stand-ins for the Parts that the storage stack calls but this firmware
// does not carry yet (file-system monitor, ROM file system).
// Each answers as its
// device does when it is absent; each module deletes its entries when it
// lands.
#include "neighbours.h"
#include "rom_backend.h"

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

// ------------------------------------------------------------------ ROM file system (no image)
INT romfs_init(void) { return -1; }
INT romfs_is_init(void) { return 0; }
INT romfs_open(ff_romfs_file_t*, const char*, const char*) { return -1; }
INT romfs_close(ff_romfs_file_t* h) {
  if (h) *h = ff_romfs_file_t{};
  return 0;
}
UW romfs_fread(void*, UW, UW, ff_romfs_file_t*) { return 0; }
INT romfs_fseek(ff_romfs_file_t*, std::int64_t, INT) { return -1; }
std::int64_t romfs_ftell(ff_romfs_file_t*) { return -1; }
INT romfs_feof(ff_romfs_file_t*) { return -1; }
INT romfs_findfirst(const char*, pf_dta_t*) { return -1; }
INT romfs_findnext(pf_dta_t*) { return -1; }
INT romfs_chdir(const char*) { return -1; }
INT romfs_stat(const char*, ff_stat_t*) { return -1; }
INT romfs_status(INT, romfs_status_t* out) {
  if (out) *out = romfs_status_t{};
  return -1;
}
