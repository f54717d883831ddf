// The application records that fill the application table, one line each.
#pragma once

#include "app/app.h"

extern app_info_t rec_dsc_app;  // 16
extern app_info_t rec_dv_app;   // 17
