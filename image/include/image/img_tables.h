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
int img_set_black_level(const H* levels4);
int img_set_blc_cal(const UB* record);
int img_get_blc_cal(UB* record);
// The four tuning tables, each loaded once from a caller's block: -1 when
// already loaded, 0 without a block (nothing loaded), else copied.
enum class img_tuning { style = 0, adj = 1, aaa = 2, noise = 3 };
constexpr UW IMG_TUNING_SIZE[4] = {6768, 2520, 11355, 3785};
int img_load_style_presets(const UB* block);
int img_load_adj_params(const UB* block);
int img_load_aaa_params(const UB* block);
int img_load_noise_params(const UB* block);
const UB* img_tuning_table(img_tuning t);
void img_tables_reset(void);
