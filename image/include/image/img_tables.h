// Table-driven picture settings: tone curves with their dark/bright blend,
// the RGB-to-YUV matrix with brightness, contrast, saturation, hue and the
// colour effects, and the black level with its calibration offsets.
#pragma once

#include <array>

#include "kernel/itron.h"

// Hue tables, index hue + 15: round(2048 x cos/sin (2 (k - 15) degrees)).
extern const std::array<H, 31> img_cos_tab;
extern const std::array<H, 31> img_sin_tab;

constexpr int IMG_TONE_CURVE_BYTES = 1540;  // 768 entries and 4 bytes
constexpr int IMG_MODE_STILL = 4;

int img_set_tone_curve(int mode, const void* curve1540);
int img_apply_color_adjust(int mode, const H* matrix12);
int img_set_rgb_to_yuv(int mode, const H* record12);
// Keeps the matrix as given; in the auxiliary device's modes (above 19) it
// is also the current one and goes to the DSP without the range checks.
int img_set_rgb_to_yuv_raw(const H* record12);
int img_apply_tone_params(const H* params4);
// One tone parameter (0 brightness, 1 contrast x64, 2 saturation x64,
// 3 hue in 2 degree steps), then matrix and curve of the current mode again.
int img_set_tone_param(int i, H v);
int img_set_tone_param0(H brightness);
int img_set_tone_param1(UH contrast);
int img_set_tone_param2(UH saturation);
int img_set_tone_param3(H hue);
// The colour effect (0 none, 1 posterize, 2 sepia, 3 negative, 4 black and
// white, 5 vivid); a still takes the style table's still set, video its
// kept tables. Another value: -1, nothing changed.
constexpr UB IMG_EFFECT_MAX = 5;
int img_set_color_select(UB effect);
int img_get_color_select(UB* out);
int img_set_black_level(const H* levels4);
int img_set_blc_cal(const UB* record);
int img_get_blc_cal(UB* record);
// The four tuning tables, each loaded once from a caller's block: -1 when
// already loaded or without a block (nothing loaded), else copied (0).
enum class img_tuning { style = 0, adj = 1, aaa = 2, noise = 3 };
constexpr UW IMG_TUNING_SIZE[4] = {6768, 2520, 11355, 3785};
int img_load_style_presets(const UB* block);
int img_load_adj_params(const UB* block);
int img_load_aaa_params(const UB* block);
int img_load_noise_params(const UB* block);
const UB* img_tuning_table(img_tuning t);
// Copy a style-preset table's records into the image context: always the
// AE records of the current pipeline mode, the rest unless keep is 1.
int img_apply_style_presets(const UB* table, int keep);
// Copy an adjustment-parameter table's records (record J, the AE and AF
// zone tables among them) into the image context.
int img_apply_adj_params(const UB* table);
// Where the style table holds its sets (index 0..2 the picture styles, 3
// the still's): colour-correction records, tone curves, RGB-to-YUV records.
constexpr UW IMG_STYLE_CC = 0x38, IMG_STYLE_CURVE = 0x80, IMG_STYLE_YUV = 0x1890;
constexpr int IMG_CC_BYTES = 18;
// Picture style 0..2 (others 0): its colour correction everywhere, its
// curve and matrix for video, adjusted and sent.
int img_select_style(int k);
int img_get_style(UB* out);
int img_set_color_correction(int mode, const UB* record18);
// Noise level 1..5 (factor 16, 24, 32, 48, 64; another level is the factor
// itself): scales the sharpening of the noise table's ten rows from their
// loaded values. 0: -1.
int img_set_noise_level(int level);
int img_set_noise_filter(UB strength);
// The noise table's rows: row i's byte k is at 16 i + k (byte 0 the count).
constexpr int IMG_NOISE_ROWS = 10, IMG_NOISE_ROW_BYTES = 16;
void img_tables_reset(void);
// The statistics FIFO object of the image manager start (two statistics
// entries); -1 when it cannot be made (the object stays 0).
int img_tables_alloc(void);

// Writes a u16 (little-endian) at byte `at` of a tuning table's area; -1
// past its end.
int img_set_tuning_u16(img_tuning t, int at, UH v);
