// The sensor image manager: the implementation table of class 0xb6, its
// command dispatcher, the "Image Manager" task with its message switch, and
// the image manager start.
#pragma once

#include <cstdint>

#include "kernel/itron.h"
#include "mw/amp_img.h"

// What the dispatcher reaches the task through; -1 until the start has run.
struct imgr_ids_t {
  H queue;
  H pool;
};
extern imgr_ids_t imgr_ids;

// The image context (the fields that the manager and its tables use).
// The layout of a statistics grid (AE/AWB; AF with the same fields).
struct aaa_tile_cfg {
  UH col_start, row_start, tile_width, tile_height, num_col, num_row;
  UH pix_max, pix_min;  // AF: active width and height
  UB rgb_shift, y_shift, min_max_shift;
};
static_assert(sizeof(aaa_tile_cfg) == 20, "the 20-byte block of the tile messages");
constexpr int IMG_MAX_TILES = 96;
constexpr int IMG_STAT_BLOCK_SIZE = 2560;
// The AE zone table: a header, a zone mask per tile, a weight per zone.
struct img_ae_zone_cfg {
  UH header;
  UH mask[IMG_MAX_TILES];
  UB weight[16];
};
constexpr int IMG_MAX_AF_TILES = 40;
struct img_af_zone_cfg {
  UH header;
  UH mask[IMG_MAX_AF_TILES];
  UB weight[16];
};
constexpr int IMG_CAPTURE_WINDOW_SIZE = 60;

// The exposure record (14 bytes): shutter index, AGC row, iris, digital
// gain (Q10); byte 12 (the low byte of extra1) is a still's flash setting.
struct img_exposure_t {
  UH index, shutter, agc, iris, dgain, extra0, extra1;
};
static_assert(sizeof(img_exposure_t) == 14);

// Gain index -> AGC row and digital gain, shutter and iris tables.
struct img_exp_tables_t {
  UH agc[64], dgain[64], shutter[512], iris[2];
  UH gain_idx, shutter_idx, iris_idx, spare;
};
static_assert(sizeof(img_exp_tables_t) == 1292);

// The AE code's record: first the address of its exposure index table
// (u16 entries, read by a byte index), then the rest of its 20 bytes.
struct img_ae_record {
  const UH* index_table;
  UB rest[16];
};

struct img_ctx_t {
  UB pipeline_state;     // 0..5; 4 still capture
  UB pipeline_substate;
  UH capture_flags;
  UB color_select;
  UB wb_cal[24];         // white-balance calibration record
  UB ext_params[10];
  UB vig_enable[3];      // video, still, calibration flag
  UW vig_mirror;         // 0..3
  UB style;
  UB aaa_any_enabled;   // any statistics enabled
  UB stat_enables[8];   // bytes 0..3 the kinds, 4..7 their companions
  UB blend;             // tone-blend factor, 128 neutral
  UB sat_factor;        // saturation factor (x/64) while blending
  UB bayer;             // Bayer pattern of the sensor read-out
  H tone[4];            // brightness, contrast x64, saturation x64, hue (2 degree steps)
  UH curve_video[768], curve_still[768], curve_cur[768], curve_dark[768], curve_bright[768];
  UB curve_tail[3][4];  // the 4 bytes that travel with each kept curve
  H yuv_src_video[12], yuv_src_still[12];  // RGB-to-YUV sources
  H yuv_video[12], yuv_still[12], yuv_cur[12];
  H yuv_raw[12];        // the matrix of the auxiliary device's modes
  H black_level[4];     // the caller's levels, R, Gr, Gb, B
  // Records the tuning tables bring in (style presets, adjustment
  // parameters): the nine-value gain record, the per-mode AE records (the
  // record, its copy and two of the mode's second record), the fixed AE
  // records, record J and the adjustment table's single values.
  UH gain_rec[9];
  UB ae_mode_rec[4][20];
  UB ae_fixed_rec[6][20];
  UB presets_applied, preset_state[2];
  UB record_j[1120];
  // Kept records the image commands set (and some read back): record N,
  // byte I, value D, record M, word L, byte c and the manager's value.
  UB record_n[20];
  UB byte_i;
  H value_d;
  UB record_m[14];
  UW word_l;
  UB byte_c;
  H manager_value;
  struct {
    UB head[9];  // byte 0 and the 8 bytes after it
    UH w53e, w540;
    UW d544;
    UH w548;
    UB b72, b73, b846;
    UH w848, w84a, w84c, w70;
    UB rec446[24];
  } adj;
  UB frame_rate;  // 15 after an adjustment load on a 15 fps sensor mode
  // Statistics: the grid, the last applied gains and the per-tile values
  // of the last post-processing.
  aaa_tile_cfg aeawb_video;
  UH wb_applied[3];      // R, G, B
  UB grid[4];            // rows, columns, rows, columns
  UB tile_count;
  UH tile_r[IMG_MAX_TILES], tile_g[IMG_MAX_TILES], tile_b[IMG_MAX_TILES];
  UH tile_y[IMG_MAX_TILES], tile_y709[IMG_MAX_TILES], tile_valid[IMG_MAX_TILES];
  img_ae_zone_cfg ae_zone;
  UH zone_y[16], zone_y709[16];
  // Exposure and white balance as last applied and per state.
  UB aaa_enable[3];     // AE, AWB, AF algorithms
  img_exposure_t exp_video, exp_still, exp_applied;
  img_exp_tables_t exp_tables;
  UH shutter_idx, state_shutter_idx[6];
  UH dgain;             // Q10, folded into the white-balance gains
  UH wb_video[3], wb_still[3];
  H slow_level;         // -2 holds it
  UB ae_ctrl[24];
  // Pipeline filters as last asked for.
  UB luma_sharp[11], cfa_noise[10], cfa_leak[9], resampler[2];
  UB chroma_median, luma_dir;
  UH dgain_sat;
  // Frame driver: the still step counter counts processed frames of the
  // state; a tick whose tag is not the frame tag is stale.
  UW step_counter, frame_tag, pictures_taken;
  UB preflash_req, preflash_state, still_detect, strobe_sel;
  UB burst_total, burst_flag, pics_left, burst_idx;
  // Tile layouts: the AE/AWB grid of the current state, the still and
  // full-size grids, the AF grids (video, state 2) with the copies the
  // unchecked setter keeps, and the AF set-up last sent (28 bytes).
  aaa_tile_cfg aeawb_cur, aeawb_still, aeawb_full;
  aaa_tile_cfg af_video, af_state2, af_video_copy, af_state2_copy;
  UB af_cur_setup[28];
  UH af_tile_count;
  UH af_a[IMG_MAX_AF_TILES], af_mid[IMG_MAX_AF_TILES], af_b[IMG_MAX_AF_TILES];
  img_af_zone_cfg af_zone;
  UH af_zone_a[16], af_zone_b[16];
  UB stat_ex[80];        // extended statistics set-up
  UH capture_rec[6][5];  // per state {u16, u16, width, height, u16}
  UB capture_window[IMG_CAPTURE_WINDOW_SIZE];  // width at byte 6, height at 8
  // Bad pixels: the correction record of each map {strength, 4 bytes,
  // u32 map address} and the last correction command sent.
  UB bpc_corr[3][9];
  UB bpc_cmd[72];
  // Colour correction (18-byte records) for video, still and as current;
  // the noise level's factor and the noise filter's strength (twice).
  UB cc_video[18], cc_still[18], cc_cur[18];
  UH noise_factor;
  UB noise_strength[2];
  // The sensor-input set-up a mode entry sends (sensor id, field format,
  // resolution, Bayer pattern, first lines of fields 0..7), the sensor kind
  // and the two sensor bytes (resolution, pattern) of the mode
  // configuration, and the photo path's raw-seen mark of a raw encode.
  UB sensor_input[12];
  UB sensor_kind, sensor_bytes[2];
  UB sensor_clk_mode;  // 2: the sensor clock is gated with the sensor asleep
  UB raw_seen;
  // Kept records read back whole: the exposure block of the video and the
  // still state, pipeline values B, the still-capture code's record, and
  // the AE code's record (none until the AE code gives it).
  UB exp_block[2][24];
  UH values_b[2];
  UB still_record[402];
  const img_ae_record* ae_record;
  // The 3A values without another home. AE settings: bytes 0..5 the AWB
  // colour-temperature bias pairs (Q7), byte 6 the AE luma target (the
  // metered mean of the linear picture x 4), byte 9 the luma weight curve
  // blend (128 flat).
  UB ae_setting[14] = {128, 128, 128, 128, 128, 128, 184, 0, 0, 128, 0, 0, 0, 0};
  UB flicker_base;   // 0 none yet, 1 60 Hz, 2 50 Hz
  UB aaa_option;     // rebuild/option byte: a change makes AE settle again
  UB low_rate;       // low-rate flag
  UB exp_saturated;  // written by AE: 0xFF saturated, 0xFE flash
  UH max_ev_index;   // of the frame, written by AE
  UH flash_mode;     // 0 off, 1 and 2 the flash modes
  UB gain_pref;      // 0..10
  UB roi_enable[2];  // AE, AWB region metering
  UB scene_code;     // 4 and 7 bias the white balance warm
  UB capture_counter;  // still flash captures 1..199; 0 none
  B luma_check;      // negative: AWB reject regions apply
};
extern img_ctx_t img_ctx;

// The AAA parameter records (764 bytes each, first byte the enable).
constexpr int IMG_AAA_PARAM_SIZE = 764;
extern UB img_aaa_param[2][IMG_AAA_PARAM_SIZE];

// Message codes of the task that the manager itself posts.
constexpr UW IMGR_MSG_TICK = 0xfffe;
constexpr UW IMGR_MSG_SET_CUR_MODE = 56;

// The image manager start (slot init): creates the pool, the queue and the
// tasks; reports failure only by its message.
void img_manager_start(void);
// The command dispatcher (slot func).
int img_dispatch(UW cmd, VP_INT p1, VP_INT p2);
// The sensor mode a video source starts (-1: source 0, none), or -2 for a
// source the manager refuses.
int img_video_source_sensor_mode(UW source);
// 0xb6000849: starts the sensor for a video source and waits until the
// task has switched the pipeline mode.
int vlta_img_select_video_source(UW source, UB arg);
// 0xb60008d1: stabilisation on (non-zero) or off; -1 when the recorder is
// idle (state 0, 7 or 8) or the stabiliser stays busy past its bound.
int img_eis_switch(UB on);
constexpr int IMGR_EIS_WAIT_MAX_MS = 1000;
// The stabiliser's flag (bit 0: a stabiliser step ended); 0 on a board
// without a stabiliser.
ID img_stab_flag(void);
// 0xb6000812: the window record of the current pipeline mode.
int img_get_vig_window(img_vig_window_t* rec);
// The mode the pipeline runs in (0 none selected).
int img_get_cur_mode(void);

// Test seams. The spy sees every message the task takes, before its
// handler runs (blocks still valid); null removes it.
using imgr_spy_fn = void (*)(UW code, VP_INT w1, VP_INT w2);
void imgr_set_spy(imgr_spy_fn fn);
// With the sensor clock mode 2: the sensor out of standby, (60 / target
// rate) x 20 ms, the sensor clock configuration 1; off: configuration 0,
// 1 ms, standby. Other modes: nothing. 0.
int img_sensor_clk_on(void);
int img_sensor_clk_off(void);
// The 3A code's five hook slots, once a run (a zero word keeps the slot);
// -1 for a second call or no record.
int img_register_aaa_hooks(const VP_INT* words5);
// The same for the three 3A callbacks.
int img_register_aaa_cb(const VP_INT* words3);
// Back to power-on state (a new board in the same process).
void imgr_reset(void);
// Longest wait of the video-source selection for the pipeline mode.
constexpr int IMGR_SOURCE_POLL_MAX_MS = 2000;
