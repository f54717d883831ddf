// Vignette gain tables: the compact layout (columns x rows bytes) and the
// 20-column layout the compensation keeps (2048 bytes a channel), their
// conversion and their mirroring for the sensor's read-out.
#pragma once

#include "kernel/itron.h"

constexpr int IMG_VIG_STRIDE = 20;
constexpr int IMG_VIG_TABLE_BYTES = 2048;

// A set of four tables (R, Gr, Gb, B) with its five header bytes.
struct img_vig_transfer_t {
  UB a, b, columns, rows, c;
  UB* table[4];
};

// Direction 0: compact tables to the 20-column layout with zero fill;
// 1: back. Copies the header; tables wider than 20 columns are left alone
// (0). -1 for null records or a set that overflows its tables.
int img_vig_pack_tables(int direction, const img_vig_transfer_t* in, img_vig_transfer_t* out);
// Mirrors a set (mirror bit 0 reverses the rows and exchanges Gr and Gb,
// bit 1 reverses each row): direction 1 for the 20-column layout, 0 for
// compact tables. Mirror 0 does nothing; above 3, or a set that does not
// fit its tables, -1 with nothing changed.
int img_vig_transform(int direction, img_vig_transfer_t* t, int mirror);

// The compensation record a mode keeps: enable, flags (bit 1 tiles 128
// pixels wide, bit 0 128 high, else 64), table width and height (not
// used), lookup shift, the R, Gr, Gb and B tables of 2048 bytes.
struct img_vig_comp_t {
  UB enable, flags, width, height, shift;
  const UB* table[4];
};
// Keeps the record for the still (4) or a video mode (null: the kept one
// again; a refused record leaves the kept one) and lays it over the mode's zoom crop: columns and rows are the
// crop's capture size in tiles, rounded up, plus 1. Sent when the mode is
// the pipeline state. -1, nothing sent, for a mode without a crop, a
// missing table or a grid past the tables.
int img_set_vignette_compensation(int mode, const img_vig_comp_t* rec);
void img_vig_kept(int mode, img_vig_comp_t* out);
// The same from the 24-byte record of the image command: enable, flags,
// width, height, lookup shift, three pad bytes, the four tables' DRAM
// addresses (u32, little endian). A table outside DRAM is refused (-1).
constexpr int IMG_VIG_COMP_REC_SIZE = 24;
int img_set_vignette_compensation_rec(int mode, const UB* rec24);

// The calibration's vignette data as the vignette-table request keeps
// them: up to three levels (full, half, quarter) of R, Gr, Gb and B tables
// with each level's width and height in grid points, and the sensor-mode
// description of the calibration capture (binning code at 0, sensor x and y
// at 1 and 3, capture start x and y at 9 and 11, capture width and height
// at 13 and 15).
constexpr int IMG_VIG_MODE_DESC = 17;
struct img_vig_cal_t {
  UB enable, kind;
  UB width[3], height[3];
  UB option;
  UB mode[IMG_VIG_MODE_DESC];
  UB levels;  // 0, 2 or 3 held
  const UB* table[3][4];
};
img_vig_cal_t& img_vig_cal(void);

// A vignette-table request: enable, kind (3: one level coarser), the
// tables' width and height, option, the R, Gr, Gb and B tables (width x
// height bytes each).
struct img_vig_table_req_t {
  UB enable, kind, width, height, option;
  const UB* table[4];
};
// Keeps the request's tables as the calibration levels: the full level
// with its half and quarter built by 2 x 2 and 4 x 4 sums, a half level
// with its quarter, or a quarter level alone, by the description's binning
// (byte 0; 2 counts as 3) and the kind. -1, nothing changed, for a missing
// record or table, a level past its buffer or past 255 grid points.
int img_set_vignette_table(const img_vig_table_req_t* req, const UB* mode_desc17);
// The same from the message's 24-byte record (four 32-bit DRAM addresses
// at byte 8).
int img_set_vignette_table_rec(const UB* rec24, const UB* mode_desc17);

// Builds the video and still compensation tables from the calibration:
// each mode's zoom crop picks the level and the output tile, its start the
// calibration grid's offset; the tables (20-column layout for video,
// compact for still) are mirrored for the read-out. -1 without calibration
// levels or a crop, nothing changed.
int img_vig_extract_cal(void);
// The same with the video and still crops given (zoom-crop records).
int img_vig_extract_cal_crops(const UB* video_crop, const UB* still_crop);
// What the extraction left for video (1) or still (4): {enable, output tile
// code, columns, rows, the calibration's enable} and the four tables.
const img_vig_transfer_t* img_vig_calibrated(int mode);
// Extracts the calibrated tables and makes the video ones the video
// compensation (the kept record's lookup shift); -1 when nothing could be
// extracted.
int img_vig_apply_calibrated(void);
// After the sensor's mode changed: its mode configuration refreshed, then,
// in a pipeline mode 1..19 with the vignette tables enabled and calibrated
// data on, the calibrated compensation taken again and applied. 0 when
// nothing was to be done, else the application's result.
int img_refresh_vignette(void);
void img_vig_reset(void);
