// What the OV2710 sensor operations read and fill of the application
// framework's records (status record, resolution menu tables, recorder
// size settings, preferences), and its menu-selection routine, until the
// application framework lands; placeholders in sys/src/pending_app.cpp.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

typedef struct app_menu_pair {
  UW string_id;
  UW mode;
} app_menu_pair;

typedef struct app_sensor_status {
  UW word27;
  UB flag;
  UW video_mode;
  UW word30;
  UB mode_count;
  UB rate_level;
} app_sensor_status;

typedef struct app_resolution_menu {
  app_menu_pair video[16];
  UW video_count;
  app_menu_pair photo[4];
  UW photo_value[4];
  UW photo_count;
} app_resolution_menu;

typedef struct app_pref_sensor {
  UB video_standard;  // non-zero: PAL
  UB osd_layer;       // graphics table of the resolution menu texts
} app_pref_sensor;

extern app_sensor_status app_status;
extern app_resolution_menu app_res_menu;
extern UW rec_size_settings[26];
extern app_pref_sensor app_pref;
int app_menu_sel_normalize(UW* selection, UW* mask);
