// Bad pixel maps: up to three one-bit-per-pixel masks (still, video 1,
// video 2) kept unpacked in eight phase-shifted pages so that the mask of a
// window starting at any pixel begins on a byte, their run-length packed
// form in the calibration data, the DSP's correction command, and the
// detection of pixels that stand out from their block's mean.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

constexpr int BPC_MAPS = 3;
constexpr int BPC_PAGES = 8;
constexpr int BPC_CALIB_SIZE = 74;
constexpr int BPC_CMD_SIZE = 72;
constexpr int BPC_PARAMS_SIZE = 17;
constexpr int BPC_STRENGTHS = 5;
constexpr int BPC_STRENGTH_ENTRY_SIZE = 771;

// A map: width in mask bits per row (pitch x 8), rows, the current mode's
// window offsets within it, and the DRAM addresses of its pages (page k:
// every row shifted left by k bits; 0 when not allocated).
struct bpc_map_desc {
  UH width, height, x_off, y_off;
  UW page[BPC_PAGES];
};

// The DSP's mask pitch for a map width: (width / 8 + 31) rounded down to 32.
constexpr UW bpc_pitch(UW width) { return ((width / 8) + 31) & 0xffe0u; }

// Run-length packing (one byte per run: v < 255 is v clear bits and one set
// bit, 255 is 255 clear bits; the last byte the clear bits after the last
// set bit), least significant bit first. Both answer the bad pixels counted
// and leave in *capacity the bytes produced (0 when the output would not
// fit its capacity).
int bpc_rle_unpack(const UB* packed, UW packed_size, UB* out, UW* capacity);
int bpc_rle_pack(const UB* mask, UW bits, UB* out, UW* capacity);

// Pages 1..7 of a map from page 0.
void img_build_bad_pixel_pages(bpc_map_desc* d);
// The same on plain memory: rows x row_bytes of page 0 into seven pages.
void bpc_build_pages(const UB* page0, UW row_bytes, UW rows, UB* const* pages7);

// Detection parameters (the 17-byte record, decoded).
struct bpc_detect_params {
  UB captures, rule, method, agc_db;
  UH shutter, upper, lower;  // per mille
  UB save;
  UH block_w, block_h;
  UB distance;
};
bpc_detect_params bpc_decode_params(const UB* rec17);
// Marks the pixels of a raw frame (12-bit samples in 16-bit words, rows of
// raw_pitch samples) that stand out from their block's channel mean in the
// mask (rows of mask_pitch bytes). Answers the pixels whose mark (or the
// mark two rows above) is set, -1 for an unknown rule; *new_count gets the
// bad decisions.
int bpc_detect_on(const UH* raw, UW raw_pitch, UW width, UW height, UB* mask, UW mask_pitch,
                  const bpc_detect_params& p, UW* new_count);
// On the kept map geometry (the last correction command's mask).
int bpc_detect_blocks(const UH* raw, const UB* rec17);

// The per-frame raw captures of a detection, frame n of pipeline state 4
// (capture flags 0x21 still, 0x20 video): 1 when the capture is finished.
// A picture that never arrives ends the capture after IMG_STILL_HOLD_FRAMES
// polls, restored as a finished one.
int bpc_still_raw_step(UW n);
int bpc_video_raw_step(UW n, int stop_checked);

// Maps and correction.
int img_bad_pixel_alloc(void);
int img_bad_pixel_map_select(int mode);
int img_get_bad_pixel_map_offset(int mode, int x, int y, UW* addr);
int img_bad_pixel_update_offsets(int mode);
int img_bad_correction(int mode, const UB* rec9);
int img_set_bad_pixel_correction_strength(int mode, UB strength);
int img_get_bad_pixel_map_addr(int sel, UW* out);
int img_unpack_bad_pixel_map(int mode);
int img_save_bad_pixel(int mode);
int bpc_get_calib_record(UB* out74);
int bpc_set_calib_record(const UB* in74);
void bpc_use_given_exposure_on(void);
void bpc_use_given_exposure_off(void);
bool bpc_use_given_exposure(void);
// Captures n raw frames of the target map (0 still, 1 video) through the
// recorder and marks the pixels the rule finds in the kept command's mask,
// averaged (method 0, 32-bit sums) or frame by frame (method 1); with the
// save flag the raw frame and the mask go to drive D. The marked total, or
// -1 for n = 0, an unknown method or rule, no mask, no buffer or a capture
// that fails 20 times (statistics, black levels and encoder configuration
// restored, the pages not rebuilt).
int img_bad_pixel_detect(int target, const UB* rec17);
// One raw capture (0 still, 1 video): the raw frame and the "x,y" list of
// the sites the DSP marks (bit 15) that the mask holds to drive D, then
// "count=N". 0 when the last site examined was listed, else -1.
int bpc_dump_coordinates(int kind);

// Test seams: a map's descriptor, the kept DSP command, the strength
// table, and a fresh state (maps forgotten, flags set).
const bpc_map_desc* bpc_map(int sel);
const UB* bpc_kept_command(void);
const UB* bpc_strength_entry(int strength);
const UB* bpc_kept_params(void);
// Keeps a detection's parameters (block sizes clamped to 24..160): the
// per-frame captures read their gain and shutter from them.
void bpc_keep_params(const UB* rec17);
void bpc_reset(void);

// A map of rows x cols 16-bit entries (bit 15: bad) against its packed form
// (rows of pitch bytes): 0 when every entry agrees, -1 at the first
// difference. The bit of an entry is the next one of a mask counted over the
// whole map, so the columns line up only for a multiple of 8.
int img_check_bad_pixel_map(const UH* map, const UB* bits, UW rows, UW cols, UW pitch);
