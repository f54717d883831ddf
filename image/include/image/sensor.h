// The OV2710 sensor driver (modes, register tables, start-up, slow shutter,
// zoom-step reprogramming, gain and shutter) and the fixed-lens driver.
// Every operation runs in its caller's task; 0 or -1 unless stated.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kernel/itron.h"

// The part of a mode row that the image pipeline reads (16 bytes).
struct sensor_window_slot {
  UB rate_code;   // 0 the 30 fps rows, 1 the 60 fps rows, else frames per second
  UB shape_code;  // 2 the 1920/1280-wide rows, 1 the 960/640-wide rows
  UH capture_width;
  UH capture_height;
  UH window_x;
  UH window_y;
  UH window_width;
  UH window_height;
  UH tail;
};
static_assert(sizeof(sensor_window_slot) == 16);

struct sensor_mode_cfg {
  UB cfg0, cfg1, cfg2, cfg3, cfg4, cfg5, cfg6;
  UB still_cfg;
  UW interface_kind;
  UH full_width;
  UH full_height;
  UB reserved0[4];
  UB cfg_flag;
  UB reserved1;
  sensor_window_slot video_windows[13];  // modes 0..11, then mode 18
  sensor_window_slot reserved_windows[3];
  sensor_window_slot still_windows[4];
  sensor_window_slot mode12_window;
  sensor_window_slot mode16_window;
  UB reserved2[2];
};
static_assert(offsetof(sensor_mode_cfg, interface_kind) == 8);
static_assert(offsetof(sensor_mode_cfg, video_windows) == 22);
static_assert(offsetof(sensor_mode_cfg, still_windows) == 278);
static_assert(offsetof(sensor_mode_cfg, mode16_window) == 358);
static_assert(sizeof(sensor_mode_cfg) == 376);

struct sensor_zoom_row {
  UH zoom_x1000;
  UH window_width, window_height, window_x, window_y;
  UB one;
  UH sensor_x_start, sensor_y_start, sensor_out_width, sensor_out_height;
  UH hts, vts;
  UB binning;
  UB six;
  UB reg_column;  // 0: no register column (the row is not filled)
};

constexpr int SENSOR_ZOOM_STEPS = 41;

// The zoom set: the two step limits and 15 window tables, for modes 0, 1, 2,
// 3 (and 16), 10, 8, 4, 5, 6, 7, 11, 9, the two still entries (by
// still_cfg: not 1, 1) and mode 18.
constexpr int SENSOR_ZOOM_STILL_FIRST = 12, SENSOR_ZOOM_STILL_SECOND = 13;
struct sensor_zoom_set {
  UW max_step_a;
  UW max_step_b;
  const sensor_zoom_row* table[15];
};
// The zoom-set entry a sensor mode reads its windows from; -1 for a mode
// that keeps the last one.
int sensor_zoom_entry_of_mode(int mode);
// Copy the zoom set out, or replace it whole (-1 on a null record).
int sensor_get_zoom_tables(sensor_zoom_set* out);
int sensor_set_zoom_tables(const sensor_zoom_set* in);

// The status mode while no mode streams (after `sensor_stop`).
constexpr UB SENSOR_MODE_NONE = 0xff;

struct sensor_status_t {
  UW exp_num;
  UW exp_den;
  W tv_x1000;
  UW tv_den;
  UW gain_db_q10;
  UW reserved0;
  UH line_length;
  UH reserved1;
  UB mode;
  UB binning;
  UH base_fps;
  UH cur_fps;
  UH shutter_index;
  const sensor_zoom_row* window_table;
};

struct sensor_agc_limits {
  UH agc_first, row_count, rows_per_doubling, row_last, max_row;
  H max_db;
  UH max_agc, min_row;
  H min_db;
  UH min_agc;
};
static_assert(sizeof(sensor_agc_limits) == 20);

struct sensor_agc_entry {
  UH gain_q8;
  UH agc;
  UH reg_350a;
  UH reg_350b;
};

struct sensor_shutter_entry {
  UH time_code;
  H log2t_x1000;
};

struct sensor_shutter_info {
  UH index_count, index_per_ev, code_longest, code_shortest, info5;
  UH idx_1_120, idx_1_100, idx_1_60, idx_1_50, idx_1_30, idx_1_25, idx_1_15;
  UH unwritten;
  UH info14;
};

struct sensor_mode_info {
  UW info_a, info_b, info_c, info_d;
  UW capture_width, capture_height, window_width, window_height;
  UW kind, valid, info_e;
};

// 15 bytes: five {kind, gpio line, level}; 0xFF marks an absent line.
struct sensor_board_wiring {
  UB entry[5][3];
};
static_assert(sizeof(sensor_board_wiring) == 15);

// ------------------------------------------------------------ tables
extern const std::array<sensor_agc_entry, 97> sensor_agc_table;
extern const std::array<sensor_shutter_entry, 2048> sensor_shutter_table;
extern const std::array<UW, 2048> sensor_shutter_time;
constexpr int SENSOR_REG_ROWS = 39;
extern const UH sensor_reg_table[SENSOR_REG_ROWS][16];
extern const UH sensor_extra_reg_table[3][16];

// ------------------------------------------------------------ modes
int sensor_init(int mode);
// Stops the picture: the video input off and the sensor held in reset.
void sensor_stop(void);
int set_sensor_mode(int mode);
int sensor_apply_mode(int mode);
void sensor_select_window_table(int mode);
// The window table of a mode without touching status.mode or binning: modes
// 0..11 as sensor_select_window_table, mode 14 the first still entry for
// still kind 1 and the second for kind 3; every other mode (and kind)
// keeps the table. -1 for a negative mode.
int sensor_select_zoom_table(int mode, int still_kind);
void sensor_load_reg_column(int column);
int sensor_frame_rate_div(int mode, int fps, UH* out_hts, UH* out_vts);
int sensor_set_slow_shutter(int mode, int fps);
int sensor_set_binning(int step);
void sensor_update_binning(int still);
int sensor_set_zoom_step(int step, int flag);
// The zoom step last set.
int sensor_get_zoom_step(void);
// The window-table row of the current mode and zoom step (null before a mode).
const sensor_zoom_row* sensor_get_current_row(void);
void sensor_write_reg(UH reg, UB value);
// Software standby off and on (system control 0x3008).
void sensor_wake(void);
void sensor_sleep(void);
int sensor_read_reg(UH reg, UB* out);
int sensor_read_chip_id(UH* out);
void sensor_set_extra_regs(int flag);
int sensor_extra_regs_kind(void);
int sensor_cmd(UW code);
int sensor_unsupported(void);
void sensor_get_board_wiring(sensor_board_wiring* out);
// Test seam: another board's wiring (null: this board's, no lines).
void sensor_set_board_wiring(const sensor_board_wiring* w);
void sensor_strobe_config(int how);
void sensor_strobe_enable(int on);
// {enable, polarity, start, end}: into the video-input trigger of the
// strobe line (9 or 10) as start | enable << 29 | polarity << 28 | end << 16.
struct sensor_strobe_rec {
  UB enable, polarity;
  UH start, end;
};
int sensor_strobe_trigger(const sensor_strobe_rec* rec);
// A strobe timing record: two bytes and two words (the driver never writes
// them: zeros).
struct sensor_strobe_timing {
  UB a, b;
  UW c, d;
};
constexpr int SENSOR_STROBE_TIMINGS = 3;
// Copies record k (0..2) out; -1 past the records or without an output.
int sensor_get_strobe_timing(int k, sensor_strobe_timing* out);
// The flash calls of the still sequences: this sensor has no flash level
// (the message only) and its flash enable does nothing (0).
int sensor_flash_level(int level);
int sensor_flash_enable(int on, int how);
// The mechanical-shutter call of a still (shutter index, shutter delay in
// us): this sensor drives no shutter (0).
int sensor_mshutter_setup(int index, int delay_us);
// The still set-up and restore hooks: nothing on this sensor.
void sensor_still_setup_hook(void);
void sensor_still_restore_hook(void);

// ------------------------------------------------------------ gain, shutter
int sensor_set_agc_row(int row);
int sensor_set_agc(int agc);
int sensor_set_gain_db(int db);
int sensor_ev_index_to_agc(int index, UH* out);
void sensor_get_agc_range(sensor_agc_limits* out);
int sensor_get_agc_row(UH* out);
int sensor_get_agc(UH* out);
int sensor_get_gain_db(H* out);
int sensor_get_shutter_index(UH* out);
int sensor_get_exposure_fraction(int index, UW* num, UW* den);
int sensor_get_shutter_time(int index, UW* out);
int sensor_set_shutter(int extend, int index);
int sensor_set_shutter_time(int extend, UW t);
int sensor_reapply_shutter(void);
void sensor_update_line_time(void);
int sensor_get_shutter_info(sensor_shutter_info* rec);
int sensor_get_status(sensor_status_t* out);
int sensor_get_mode_config(sensor_mode_cfg* out);
UW sensor_interface_kind(int binning);
int sensor_set_mode_config(const sensor_mode_cfg* in);
int sensor_get_mode_info(int k, sensor_mode_info* out);
int sensor_select_still_config(int k);
// Still configuration 0 or 1, whichever still slot has the shape code of
// byte 4 of rec (the later match wins); -1 without a record.
int sensor_select_still_config_by_shape(const UB* rec);
// The calibration capture window of calibration configuration 0: flag 0,
// its x and y against the window of still configuration 1 (16-bit), its
// capture size. -1 for a null output.
int sensor_get_calib_window(UB* flag, UH* x, UH* y, UH* width, UH* height);
int sensor_use_calib_config(int n);
// Nearest shutter index for a time in 1/512000000 s.
int sensor_nearest_shutter_index(UW t);

// Back to the state before the first sensor_init (tests, a new board).
void sensor_reset_driver(void);

// ------------------------------------------------------------ fixed lens
struct lens_info_t {
  UB flags, b1, b2, b3;
  UB keep0[4];
  UW words[8];
  UH h[4];
  UB keep1[6];
  UH t0, t1, t2, t3;
  UH mshutter_time;
  UH t5;
};
int lens_get_info(lens_info_t* out);
int lens_get_focal_length(UB* record);
int lens_get_position(UB* record);
int lens_get_aperture_info(UH* record);
int lens_set_mshutter_time(UH t);
// The mechanical-shutter limit lens_get_info reports (0 on the fixed lens;
// a lens with a shutter, for tests).
void lens_set_mshutter_limit(UH limit);
// Motor moves by a distance: -1 on the fixed lens.
int lens_move_back(UH motor, UW distance);
int lens_move_fwd(UH motor, UW distance);
int lens_focus_dir0(UH a, UW b);
int lens_focus_dir1(UH a, UW b);
int lens_lookup_focus(int zoom_point, int index, void* out);
int lens_get_zoom_points(void* out);
int lens_get_zoom_value(int which, UH* out);
int lens_set_iris(UH iris);
int lens_mshutter_ctrl(int state);
int lens_ctrl(int code, void* arg);
// Stored calibration data for the driver (kind 0 focus, 1 iris, 2
// mechanical shutter): count entries from data; -1 for another kind.
int lens_load_calib(int kind, UH count, const UB* data);
void lens_nop_mode(void);
// The image commands' lens operations: -1 (no argument), nothing (byte).
int lens_op_890(void);
int lens_op_891(void);
int lens_op_897(void);
int lens_op_89e(void);
void lens_op_898(UB arg);
void lens_op_8a0(UB arg);
int lens_op_misc(void);
// The lens-information operations (a value and a lens word): -1.
int lens_op_info_a(UH value, UW word);
int lens_op_info_b(UH value, UW word);
// Test seam: another lens, its description and the zoom value of each point
// (lens_get_zoom_value (p) answers values[p] for p below count); null: the
// fixed lens again.
void lens_set_model(const lens_info_t* desc, const UH* values, int count);
// A model lens's motor: its position (the first word of the position
// record), the moves it made and the motor word of the last one. A move
// answers 0 and takes the position back or forward by its distance.
struct lens_model_state_t {
  UW position;
  int moves;
  UH last_motor;
};
void lens_model_set_position(UW position);
lens_model_state_t lens_model_state(void);
void lens_reset_driver(void);
