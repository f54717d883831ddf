// The records that carry 3A between the algorithms and the pipeline: the
// exposure record, the 3A result record the per-frame algorithm fills, the
// image-control hook table, and the exposure and white-balance setters
// with the latency-aligned exposure writer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/itron.h"
#include "image/imgr.h"

// The histogram part of a statistics block (1024 bytes at its offset
// 0x5c0): 64 bins each of luma, red, green and blue.
constexpr int AAA_HISTOGRAM_OFFSET = 0x5c0;
struct aaa_histogram {
  UW y[64], r[64], g[64], b[64];
};
static_assert(sizeof(aaa_histogram) == 1024);

// 3A result record: the per-frame algorithm (hook slot 1) sets a request
// byte to 1 for each setting it wants applied; the statistics step clears
// them at the start of every frame.
struct img_aaa_result_t {
  UB new_result;
  UB wb_req;
  UH wb_video[3];
  UH wb_still[3];
  UB exp_req;
  img_exposure_t exp_video;
  img_exposure_t exp_still[5];
  UB lens_req;
  UW lens_pos;  // the absolute motor position to move to
  UB tone_req;
  UB tone[1540];
  UB cc_req;
  H cc[9];
  UB adj_req;
  H adj[12];
  UB aeawb_req;
  aaa_tile_cfg aeawb;
  UB af_req;
  aaa_tile_cfg af;
  UB af_data[16];
  UB blc_req;
  H blc[4];
  UB bpc_req;
  UB bpc_strength;
  UB cfa_noise_req;
  UB cfa_noise[10];
  UB dgain_sat_req;
  UH dgain_sat;
  UB chroma_median_req;
  UB chroma_median;
  UB luma_dir_req;
  UB luma_dir;
  UB luma_sharp_req;
  UB luma_sharp[11];
  UB resampler_req;
  UB resampler[2];
  UB final_req;
};
extern img_aaa_result_t img_aaa_result;

// The image-control hook table: 0 AE/AWB initialisation (0 when a mode
// starts), 1 the per-frame AE/AWB algorithm, 2 still-capture set-up, 3 the
// still-capture step (answers capture finished), 4 a still routine.
struct img_hook_table_t {
  int (*aaa_init)(int);
  int (*aaa_run)(img_ctx_t*, img_aaa_result_t*);
  int (*still_init)(void);
  int (*still_step)(img_ctx_t*, img_aaa_result_t*);
  int (*still_misc)(void);
};
extern img_hook_table_t img_hooks;
void img_hooks_set_defaults(void);

// The 3A parameter copies the algorithms read (video and still copies of
// the gains and exposure, the white-balance scale and the AWB mode).
struct img_aaa_params_t {
  UH wb_video[3], wb_still[3];
  img_exposure_t exp_video, exp_still;
  UH wb_scale;          // Q10
  UB awb_mode;          // 0xff none accepted
  UH exp_index_limit;   // beyond it the slow-shutter level is 0xff
  const void* ae_table_addr;  // the AE code's active exposure line; null none
  UB awb_param[772];    // the AWB parameter block; byte 4 the AWB mode
};
extern img_aaa_params_t img_aaa_params;

// Slow shutter. The state the exposure writers read: the target rate,
// change in progress and done, the frame count since a rate change and the
// change code (the frame the sensor is reprogrammed on).
struct img_slowshutter_state_t {
  UB target_fps, in_progress, change_done, reserved;
  UH count, code;
};
int img_get_slowshutter_state(img_slowshutter_state_t* out);
// 0 started, 1 nothing to do or kept for after the change, -1 refused
// (nothing changed).
int img_set_slowshutter(int mode, int rate);
int img_slowshutter_step(void);
// Back to the sensor's current rate, divider 1; the recorder hears {1, 1}
// and the end of any change (0xba00202d).
int img_init_slowshutter(void);
// A new sensor mode: its rate becomes the one in force.
void img_slowshutter_set_mode(int mode);
// The sensor put back at a rate it ran before: the rate control, its
// divider and the recorder follow that rate.
void img_slowshutter_resume(int mode);
UB img_slowshutter_divider(void);
// Test seam: a change counting frames; back to power-on.
void img_slowshutter_set_frame(UH count, UH code);
void img_slowshutter_reset(void);

// ------------------------------------------------------------ writer
// Latencies in frames (AGC, shutter, iris, digital gain) and the last values
// written; 0xffff not yet written.
struct img_exp_latency_t {
  UB agc, shutter, iris, dgain;
  UH last_agc, last_shutter, last_iris, last_dgain;
};
extern img_exp_latency_t img_exp_latency;
// kind 1 starts a new exposure when nothing is pending; any kind continues
// pending writes. The number of values written in this call.
int img_write_exposure_aligned(int kind, const img_exposure_t* e);
int img_mirror_table(int width, int height, UB* table, int mode);
constexpr int IMG_MIRROR_MAX = 4096;
int img_keep_vpp_param(const void* rec60);
int img_keep_enc_config(const void* rec20);
int img_get_enc_config(void* out20);
// Whether a recorder configuration was kept since start (a capture restores
// only a kept one).
bool img_enc_config_kept(void);
// The recorder's encoder set-up of kind 2: the 6-byte size record {16-bit
// width, 16-bit height, rate, stream} is kept; the whole record is the kept
// encoder configuration. Both answer 0.
int img_setup_enc_size(const void* rec6);
int img_setup_enc_config(const void* rec20);
void img_get_enc_size(UB* out6);
const UB* img_kept_vpp_param(void);

// ------------------------------------------------------------ setters
int img_set_exposure(int state, const img_exposure_t* e);
int img_set_exposure_staged(int state, const img_exposure_t* e);
int img_update_slow_shutter_level(int state, const img_exposure_t* e);
int img_set_exposure_pending(int state, const img_exposure_t* e);
int img_get_exposure(int state, img_exposure_t* out);
// The pending still exposure and still gains (R, G, B) as the next
// capture will apply them; null outputs are skipped.
int img_get_still_pending(img_exposure_t* e, UH* gains3);
int img_set_gain_idx(int idx);
int img_set_shutter_idx(int idx);
int img_set_iris_idx(int idx);
int img_set_shutter(int v);
int img_set_agc(int v);
int img_set_iris(int v);
UH img_ev_scale(int n, UH v);
int img_set_wb_gain(int state, const UH* gains3);
int img_set_dgain(UH v);
int img_set_wb_gain_pending(int state, const UH* gains3);
int img_get_wb_gain(UH* out3);
int img_set_wb_scale(UH v);
int img_get_wb_scale(UH* out);
int img_get_black_level(UB* out8);
int img_set_aaa_enable(UW packed);
int img_set_ae_ctrl(const UB* rec24);
int img_get_ae_ctrl(UB* out24);
// The AWB parameter block (772 bytes) and its mode byte: a mode that
// differs from the last accepted one re-initialises AWB while AWB is on.
constexpr int IMG_AWB_PARAM_SIZE = 772;
int img_set_awb_param(const UB* rec772);
int img_set_awb_mode(UB mode);
int img_get_awb_mode(UB* out);
// Colour tint k (-102..102): red and blue columns of the current colour
// correction scaled by (1024 +/- 10 k) / 1024 and sent; the kept record is
// not changed, so tints never compound. Outside the range: -1, nothing kept.
constexpr int IMG_TINT_MAX = 102;
int img_set_color_tint(W k);
int img_get_color_tint(UB* out4);
// The recorder's colour record (6 bytes: the burst's picture count, then
// the signed exposure offsets of its shots), kept whole. Its count, at most
// five, becomes the image side's burst total and the recorder's picture
// count of a still request with the burst bit (core parameter 0xba008006).
int img_set_recorder_color(const UB* rec6);
int img_get_recorder_color(UB* out6);

// The pipeline filters: the value is kept even when the DSP refuses it.
int img_set_luma_sharpening(const UB* rec11);
int img_get_luma_sharpening(UB* out11);
int img_set_cfa_noise_filter(const UB* rec10);
int img_get_cfa_noise_filter(UB* out10);
int img_set_dgain_sat_level(UH level);
int img_get_dgain_sat_level(UH* out);
int img_set_chroma_median(UB enable);
int img_get_chroma_median(UB* out);
int img_set_luma_direction(UB strength);
int img_get_luma_direction(UB* out);
int img_set_resampler_strength(UB luma, UB chroma);
int img_get_resampler_strength(UB* out2);
int img_set_cfa_leakage(const UB* rec9);
int img_get_cfa_leakage(UB* out9);
// Re-sends every kept filter (mode entry, video state start).
void img_resend_filters(void);

// ------------------------------------------------------------ buffers
// The vignette gain grids of a calibration window: columns and rows of the
// full, half and quarter grids.
struct img_vig_grids_t {
  UH cols[3], rows[3];
};
img_vig_grids_t img_vig_grid_sizes(UH width, UH height);
// At the image manager start: the statistics block in use, eight unity gain
// buffers of 2048 bytes and the twelve grid tables (pool 1; a table the pool
// cannot give stays on its unity buffer).
int img_stat_buffers_init(void);
void* img_stat_block(void);
// The grid table of a channel (0..3) and size (0 full, 1 half, 2 quarter).
const UB* img_vig_grid_table(int size, int channel);
// The same buffer to fill, with the bytes it holds (0: a unity buffer).
UB* img_vig_grid_buffer(int size, int channel, int* bytes);
constexpr int IMG_VIG_GAIN_BYTES = 2048;

// ------------------------------------------------------------ frame
int img_stat_step(void);
// Prints the AE tile luma sums (a byte each) and the four 64-bin histograms
// of a statistics block; the step does so each frame while switched on.
int img_dump_aaa_stat(const UB* blk);
void img_set_hist_dump(int on);
int img_frame_step(UW tag);
int img_commit_state(void);
// Waits for the next frame release: 1, or 0 when called again within 5 ms
// or when no release comes within 100 ms.
int img_wait_vdsp_sync(void);
constexpr int IMG_VDSP_SYNC_MAX_MS = 100;

// Test seams: the scripted 3A, a slot-1 hook the image tests install
// (img_hooks.aaa_run = img_aaa_script_run), hands out the queued records one
// a frame; the exposure state back to power-on.
int img_aaa_script_run(img_ctx_t* ctx, img_aaa_result_t* r);
void img_aaa_script_push(const img_aaa_result_t& r);
void img_aaa_script_clear(void);
void img_exposure_reset(void);
void img_frame_reset(void);
