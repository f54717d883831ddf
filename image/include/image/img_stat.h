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

// Test seams: the last applied white-balance gains and the video grid.
void img_set_applied_wb_gains(UH r, UH g, UH b);
int img_set_aeawb_video_cfg(const aaa_tile_cfg* cfg);
