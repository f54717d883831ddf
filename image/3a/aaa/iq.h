// Image-quality tuning tables: the noise-related pipeline settings (CFA
// noise filter, luma sharpening, resampler, bad-pixel correction strength,
// black level) follow the sensor gain through the noise rows of four
// tables, three for video and one for stills.
#pragma once

#include "image/img_aaa.h"
#include "kernel/itron.h"

constexpr int IQ_TABLE_SIZE = 3785;
constexpr int IQ_VIDEO_TABLES = 3;
constexpr int IQ_STILL_TABLE = 3;  // the still table follows the video ones
constexpr int IQ_NOISE_ROWS = 10;
constexpr int IQ_ROW_BYTES = 16;
constexpr int IQ_ROW_STEP = 1024;  // AGC index of row i: i x 1024
// Byte offsets of a table: the row count, the rows, the EV row count.
constexpr int IQ_NOISE_COUNT_AT = 0, IQ_NOISE_ROWS_AT = 1, IQ_EV_COUNT_AT = 257;

// One noise row as read from its 16 bytes (little-endian, unaligned).
struct iq_noise_row {
  UB cfa[3];
  UH cfa_level;
  UB sharp[2];
  UH sharp_level;
  UB resampler[2];
  UB bpc;
  H black;
  UB colour[2];
};

// The live tables (0..2 video, 3 still); null for another index.
UB* iq_table(int i);
// Row of an AGC index: row 0 at or below 0, the last row from (N - 1) x
// 1024 on, else the blend of the two rows around it (the resampler bytes
// are the lower row's). A row count outside 1..10 is taken as the nearest.
void iq_row_interpolate(int agc_index, const UB* table, iq_noise_row* out);
// The video noise settings of a frame: every block whose values differ from
// the ones last requested (or all after a forced update or a change of
// table) is written into the result record with its request byte.
void iq_video_noise_update(int agc_index, int table, img_aaa_result_t* res);
// The still's noise settings for the sensor's AGC index, straight into the
// pipeline setters (mode 4); 0.
int adj_still_iq_setup(UH agc_index);
// The next video update sends every block (start, mode changes).
void iq_force_update(void);
// Back to power-on state: the default tables, nothing requested (tests).
void iq_reset(void);
