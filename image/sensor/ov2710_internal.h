// The OV2710 driver's record and mode tables, shared by its two halves.
#pragma once

#include <array>

#include "image/sensor.h"

struct sensor_mode_row {
  UB valid;
  UB kind;
  UH info_a, info_b;
  H info_c, info_d;
  UB unused[2];
  UW info_e;
  UW clock_hz;
  UW reg_column;
  W fps;
  sensor_window_slot slot;
};

constexpr int SENSOR_MODE_ROWS = 37;

struct sensor_drv_t {
  UB extra_regs;
  UB calib_capture;
  UB agc_limits_set;
  UB mode_cfg_set;
  UB loop_index;
  UB zoom_flag;
  UB saved_still_cfg;
  UH zoom_step;
  UH shutter_index;
  UH agc;
  H gain_db;
  UH agc_row;
  UH vts_extended;
  UH reg_380c, reg_380d, reg_380e, reg_380f;
  UW mode_cfg_got;
  UW line_time_ns;
  UW initialised;
  sensor_strobe_timing strobe_timing[3];
  sensor_mode_cfg mode_cfg;
  sensor_status_t status;
  sensor_agc_limits agc_limits;
};

extern sensor_drv_t sensor_drv;
extern std::array<sensor_mode_row, SENSOR_MODE_ROWS> sensor_mode_table;

using sensor_zoom_table = std::array<sensor_zoom_row, SENSOR_ZOOM_STEPS>;
extern sensor_zoom_set sensor_zoom;

// Restores the writable tables and the record to their start values.
void sensor_tables_reset(void);
void sensor_mode_cfg_defaults(void);
void sensor_fill_agc_limits(void);
UH sensor_frame_length(void);
UH sensor_line_length(void);
