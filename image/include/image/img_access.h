// Accessors of the image layer: the kept records of `img_ctx` that image
// commands set and read, the per-state colour records, the lens
// pass-through accessors and the zoom table of the pipeline mode. 0 or -1
// (a missing record, a state without a record).
#pragma once

#include "kernel/itron.h"

struct sensor_zoom_row;

// State 4 is still capture, any other the video copy; 0xff the current one.
constexpr UB IMG_STATE_CURRENT = 0xff;

// Kept records (copies only). Record N (20 bytes), byte I, record J (1120
// bytes) and word L are set only; value D, record M (14 bytes), byte c and
// the manager's value are set and read.
int img_set_record_n(const UB* rec20);
int img_get_record_n(UB* out20);
int img_set_byte_i(UB v);
int img_set_record_j(const UB* rec1120);
int img_set_value_d(H v);
int img_get_value_d(UH* out);
int img_set_record_m(const UB* rec14);
int img_get_record_m(UB* out14);
int img_set_word_l(UW v);
int img_set_byte_c(UB v);
int img_get_byte_c(UB* out);
int img_set_manager_value(H v);
int img_get_manager_value(H* out);
// The four tone parameters as 8 little-endian bytes.
int img_get_tone_params(UB* out8);
// The capture record of a state (0..5, 0xff current): {u16, u16, width,
// height, u16}, 10 little-endian bytes; -1 for a state past 5.
constexpr int IMG_CAPTURE_REC_SIZE = 10;
int img_set_capture_record(UB state, const UB* rec10);
int img_get_capture_record(UB state, UB* out10);

// Per state: the tone curve (three curves of 256 u16 and the 4 bytes that
// travel with it), the RGB-to-YUV record and the colour-correction record.
constexpr int IMG_TONE_CURVE_SIZE = 1540;
int img_get_tone_curve(UB state, UB* out1540);
int img_get_rgb_to_yuv(UB state, UB* out24);
int img_get_color_matrix(UB state, UB* out18);

// Lens pass-through accessors. Capabilities: {zoom (flag bit 0x08), zoom
// and focus (also 0x10), four u16 of the description}, 10 bytes.
constexpr int IMG_LENS_CAPS_SIZE = 10;
int img_get_lens_caps(UB* out10);
int img_get_lens_position(UB* out);
// The lens optics record, 16 bytes.
int img_get_lens_focal_length(UB* out16);
// The aperture record: five u16.
int img_get_lens_aperture(UH* out5);
// {byte kind, -, u16 motor, u32 position}: kind 1 back, 2 forward, 0 to
// the absolute position from the current one. 0.
int img_lens_move(const UB* rec8);
// {byte direction, -, u16 a, u32 b}: direction 0 or 1 selects one of the
// two focus operations; other directions do nothing. 0.
int img_lens_dir_op(const UB* rec8);
// The lens operations of image commands 0xb6000890, 0xb6000891,
// 0xb6000897, 0xb600089e (no argument) and 0xb6000898, 0xb60008a0 (byte).
int img_lens_op(UW cmd, UB arg);

// The whole lens description.
struct lens_info_t;
int img_get_lens_info(lens_info_t* out);
// Of the sensor's mode configuration, 14 little-endian bytes: byte 0, -,
// the u16 at 12 and at 14, u16 0, bytes 5 and 6, bytes 2 and 3 as u16.
constexpr int IMG_SENSOR_MODE_CFG_SIZE = 14;
int img_get_sensor_mode_cfg(UB* out14);

// The zoom table of the current pipeline mode, null for modes without one.
int img_get_zoom_table_of_mode(const sensor_zoom_row** out);
