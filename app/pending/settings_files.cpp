// Placeholder of the desktop's settings-file loader until it lands: no
// D:\sys\default.ini is read, as when the card has none. Weak, so that the
// loader's own definition takes its place.
#include "app/menus.h"
#include "sys/pending.h"

__attribute__((weak)) INT app_load_default_ini(pref_record_t*) {
  pending_note("app_load_default_ini");
  return -1;
}
