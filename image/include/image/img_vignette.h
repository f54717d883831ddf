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
void img_vig_reset(void);
