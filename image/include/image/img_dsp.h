// The image code's only path to the DSP's image-pipeline commands: each
// wrapper checks that the DSP takes an image command now and the ranges of
// its arguments, then hands the parameters to the command builder. -1 for a
// closed gate or a value out of range, else the builder's result.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

// AE/AWB (or AF) statistics set-up, in the order of the DSP command's
// fields, then the statistics FIFO object.
struct img_aeawb_setup_t {
  UH num_col, num_row, col_start, row_start, tile_width, tile_height;
  UW pix_min, pix_max;
  UH rgb_shift, y_shift, min_max_shift;
  int fifo_obj;
};
struct img_af_setup_t {
  UH num_col, num_row, col_start, row_start, tile_width, tile_height, active_width, active_height;
  UH focus_value_shift, y_shift, tile_strength;
  int fifo_obj;
};

// Nine signed 16-bit coefficients, then the y, u and v offsets.
struct img_rgb_to_yuv_t {
  H matrix[9];
  H y_offset, u_offset, v_offset;
};

void img_dsp_aaa_init(void);
// The DSP's encode side runs in timer mode (between preview and a still).
bool img_dsp_timer_mode(void);
int img_dsp_rgb_to_yuv(const img_rgb_to_yuv_t* rec);
int img_dsp_rgb_to_yuv_direct(const img_rgb_to_yuv_t* rec);
int img_dsp_rgb_to_rgb(const void* matrix18);
// Vignette compensation: four tables of 2048 bytes each (-1 without one).
struct dsp_vignette_param;
int img_dsp_vignette(const dsp_vignette_param* rec);
// Three curves of 256 16-bit entries.
int img_dsp_gamma(const UH* curves768);
int img_dsp_noise_filter(int strength);
int img_dsp_luma_sharpen(int strength);
int img_dsp_aaa_stat_enable(int ae_awb, int af, int hist);
// Red, green on even rows, green on odd rows, blue (u32 each).
int img_dsp_rgb_gain(const UW* gains4);
int img_dsp_wb_gain_nodelay(const UW* gains4);
int img_dsp_nodelay_enable(UW kinds);
int img_dsp_nodelay_disable(UW kinds);
// The filter records as the image context keeps them.
int img_dsp_cfa_noise(const UB* rec10);
int img_dsp_dgain_sat_level(const UB* rec2);
int img_dsp_chroma_median(const UB* rec1);
int img_dsp_luma_direction(const UB* rec1);
int img_dsp_luma_sharpness(const UB* rec11);
int img_dsp_main_resampler(int luma, int chroma);
int img_dsp_cfa_leakage(const UB* rec9);
int img_dsp_aeawb_setup(const img_aeawb_setup_t* rec);
int img_dsp_af_setup(const img_af_setup_t* rec);
// Gated: the bad-pixel mask crop {enable, -, u16 horizontal, u16 vertical
// offset}, the slow-shutter upsampling rate, the CFA resampler strength
// (0..20, else "Legal value is 0 - 20" and -1).
int img_dsp_bad_pixel_crop(const UB* rec6);
int img_dsp_slow_shutter_rate(UB rate);
int img_dsp_cfa_resampler(int strength);
// Ungated: the two debug commands (a DRAM address) and the special command.
int img_dsp_debug0(UW addr);
int img_dsp_debug1(UW addr);
int img_dsp_special(const UW* words3);
// No-delay commands, only while the DSP encodes (operating mode 0).
int img_dsp_bayer_pattern_nodelay(UW pattern);
int img_dsp_eis_crop_nodelay(const UW* words6);
int img_dsp_bad_pixel_nodelay(const UW* words4);
// Gated: "Fast AAA capture" of a width x height input (the record's start
// id and start/stop stay as they are); always to the command ring.
int img_dsp_fast_aaa_capture(UH width, UH height);
// "vout switch in eis": only while the DSP runs in operating mode 0 or 5,
// never into the boot-time default list.
int img_dsp_eis_vout_switch(UB v);
// One word of the image-kernel state for 1 (the AE/AWB set-up mark), -1
// for any other argument.
int img_dsp_state_query(int which);
// The wrappers of commands this chip does not have (IMG_DSP_UNSUPPORTED of
// them): -1, nothing sent.
constexpr int IMG_DSP_UNSUPPORTED = 34;
int img_dsp_unsupported(int which);
// Gate 0; the extended statistics record (80 bytes) with the stored tile
// set-up as "AAA statistics debug1": its first AF filter, fv1 and first
// horizontal threshold are sent, the second filter's fields are not.
int img_dsp_aaa_stat_ex(const UB* rec80, int af_enable);
// Lays the latest statistics entry out as the 2560-byte block: AE/AWB
// tiles at 0, AF tiles at 0x480 (when AF is enabled), histograms at 0x5c0.
// -1 with no entry or one not wholly inside the statistics FIFO.
int img_dsp_get_aaa_stat(UB* blk);
// The sensor-input set-up (12 bytes: sensor id, field format, resolution,
// Bayer pattern, first lines of fields 0..7); no gate.
int img_dsp_sensor_input(const UB* rec12);
// The 72-byte bad-pixel correction record ("bad pixel correct setup").
int img_dsp_bad_pixel_setup(const UB* rec72);

// The statistics FIFO object the manager made at start (0 before).
int img_stat_fifo_obj(void);
void img_set_stat_fifo_obj(int id);
// AE/AWB enabled, AF enabled, histogram enabled, AE/AWB set up, AF set up.
struct img_dsp_stat_marks {
  UW aeawb_enabled, af_enabled, hist_enabled, aeawb_set_up, af_set_up;
  UW aeawb_tiles, af_tiles;
};
img_dsp_stat_marks img_dsp_get_marks(void);
// The statistics switch: the any-enabled flag and the enables.
int img_set_aaa_stat_on(int on);
