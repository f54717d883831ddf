// The application records that fill the application table, one line each.
#pragma once

#include "app/app.h"

// Makes the applications' app_info_t records visible across source files. Each is only declared
// here; firmfl.cpp, for example, defines app_firmfl with its id and its message, start and stop
// functions.
extern app_info_t rec_dsc_app;  // 16
extern app_info_t rec_dv_app;   // 17
extern app_info_t rec_linein_app;  // 18
extern app_info_t rec_sound_app;  // 19
extern app_info_t photo_app;      // 20
extern app_info_t video_player_app;  // 22
extern app_info_t editor_video_pbar_app;  // 34
extern app_info_t app_boot_splash;  // 1
extern app_info_t app_vio;          // 2
extern app_info_t app_poweroff;     // 13
extern app_info_t app_firmfl;       // 14
extern app_info_t app_mvrecover;    // 15
extern app_info_t app_reboot;       // 57
extern app_info_t thumb_movie_app;  // 27
