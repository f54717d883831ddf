// Statistics readers over the statistics block in use: the per-tile values
// of the AE/AWB grid, zone means and histograms. 0 or -1.
#pragma once

#include "image/imgr.h"
#include "kernel/itron.h"

struct img_tile_rgb {
  UH r, g, b, pad;
};

int img_set_aaa_stat_enable(const UB* en8);
int img_get_aaa_stat_enable(UB* out8);
// Lays the latest entry out in buf (2560 bytes; kept with no entry) and
// copies buf over the block in use.
int img_fetch_aaa_stat(UB* buf);
// Per-tile red, green, blue, luma, luma 709 and valid pixels from the block
// with the video AE/AWB grid and the last applied gains; -1 on a zero red or
// green gain or an empty grid.
int img_calc_tile_rgb(void);
int img_refresh_tile_stat(void);
// type 0 luma 709, 1 luma; one u16 per tile.
int img_get_tile_stat(UB type, UH* rows, UH* cols, UH* out);
int img_get_tile_rgb(UH* rows, UH* cols, img_tile_rgb* out);
int img_set_ae_zone_cfg(const UB* rec210);
int img_calc_ae_zone(UH* out);
int img_calc_ae_zone709(UH* out);
// Q12 shares of the 64 luma bins at out[4i]; zeros for an empty histogram.
int img_get_ae_histogram(UH* rows, UH* cols, UH* out256);
// 64 / n sums of n bins (n 1..64, else -1).
int img_get_y_histogram(UB n, UB* bins, UW* out);
int img_get_rgb_histogram(UB n, UB* bins, UW* r, UW* g, UW* b);

// Tile layouts. The setters check the grid against the capture window and
// reset what overflows it (in place, with a warning); an empty grid or one
// of more tiles than the statistics hold (96, AF 40) is refused (-1).
int img_get_capture_window(UB* out60);
// The capture window's width and height (kept in its record).
void img_set_capture_window_size(UH w, UH h);
int img_set_aeawb_tiles(UB state, aaa_tile_cfg* cfg);
// The default layouts (the DSP statistics set-up's start values): AE/AWB
// 12 x 8 tiles of 64 x 64 at 0, 0, pixel limits 100 and 16300, shifts 6, 6
// and 0; AF 8 x 5 tiles of 90 x 96 at 0, 0, active 90 x 96, focus value
// shift 7, y shift 12.
extern const aaa_tile_cfg img_default_aeawb_tiles;
extern const aaa_tile_cfg img_default_af_tiles;
int img_set_af_tiles(UB state, aaa_tile_cfg* cfg);
int img_set_af_tiles_nocheck(UB state, aaa_tile_cfg* cfg);
int img_get_ae_info(aaa_tile_cfg* out);
int img_get_af_cfg(UB state, aaa_tile_cfg* out);
int img_auto_set_tiles(UH w, UH h, UH full_w, UH full_h);

// Enable byte k (0..2) and its companion; a non-zero enable sets the
// any-enabled flag, a zero one leaves it.
int img_set_aaa_stat_slot(int k, UB en, UB v);
int img_set_aaa_stat_slot0(UB en, UB v);
int img_set_aaa_stat_slot1(UB en, UB v);
int img_disable_aaa_stat0(void);
int img_set_aaa_stat_ex(const UB* rec80);
int img_get_aaa_stat_ex(UB* out80);

// Per tile {luma, red, green, blue, luma 709, -} (12 bytes).
struct img_tile_all {
  UH y, r, g, b, y709, pad;
};
int img_get_tile_stat_all(img_tile_all* out);
int img_get_tile_y_range(UH* max, UH* min, UH* mean);
int img_get_tile_luma_range(UH* max, UH* min, UH* mean);
int img_set_af_zone_cfg(const UB* rec98);
int img_calc_af_zone_a(UW* out16);
int img_calc_af_zone_b(UW* out16);
int img_get_af_zone_avg_a(UW* out);
int img_get_af_zone_avg_b(UW* out);
// {tile width, tile height, columns, rows, count}, then values 1, 2 and 0
// of each AF tile (u16[40] each).
struct img_af_stat {
  UH tile_width, tile_height, num_col, num_row, count;
  UH v1[IMG_MAX_AF_TILES], v2[IMG_MAX_AF_TILES], v0[IMG_MAX_AF_TILES];
};
int img_get_af_stat(img_af_stat* out);
// Shares of the darkest and brightest seven luma bins in 1/10000.
int img_get_hist_tails(UH* bright, UH* dark);
// New gains from one tile (sel < tile count) or the centre window (10001).
int img_wb_from_tiles(UW sel);
int img_get_center_rgb(UB* out6);

// Test seams: the last applied white-balance gains and the video grid.
void img_set_applied_wb_gains(UH r, UH g, UH b);
int img_set_aeawb_video_cfg(const aaa_tile_cfg* cfg);

// The motion detector's luma grid of the preview picture (640 x 480 at the
// DSP's pitch): 12 x 7 regions of 53 x 60 bytes, each its mean, then 12
// zeros. -1 and "YUV VSYNC LOST" when no picture comes within 200 ms; -1
// for no preview or a pitch below 640.
constexpr int IMG_LUMA_GRID_W = 640, IMG_LUMA_GRID_H = 480;
constexpr int IMG_LUMA_GRID_REGIONS = 84, IMG_LUMA_GRID_OUT = 96;
int img_get_preview_luma_grid(UH* out96);
