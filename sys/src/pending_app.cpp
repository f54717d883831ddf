// Placeholders of the application framework's records and routine that the
// OV2710 operations use.
#include "sys/pending.h"
#include "sys/pending_app.h"

app_sensor_status app_status{};
app_resolution_menu app_res_menu{};
UW rec_size_settings[26] = {};
app_pref_sensor app_pref{};

int app_menu_sel_normalize(UW* selection, UW* mask) {
  pending_note("app_menu_sel_normalize", selection ? static_cast<std::intptr_t>(*selection) : -1,
               mask ? static_cast<std::intptr_t>(*mask) : -1);
  return 0;
}
