// Accessors of the image layer: the kept records of `img_ctx` that image
// commands set and read, the per-state colour records, the lens
// pass-through accessors and the zoom table of the pipeline mode. 0 or -1
// (a missing record, a state without a record).
#pragma once

#include "kernel/itron.h"

struct img_ae_record;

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

// Lens information A, 22 little-endian bytes: byte 0 = 1 when the
// description's flag 0x01 is set (else 0), byte 1 = 0, u16 at 2 and 4 (the
// first two of the four u16 after its six kept bytes: t0, t1),
// bytes 6-7 = 0, u32 at 8, 12 and 16 (its words 0..2), bytes 20-21 = 0.
// Lens information B, 16 bytes, its first word a lens word: with flag 0x02
// set its words 3..5 at 0, 4 and 8 and t2, t3 at 12 and 14; with the flag
// clear 16 zero bytes. -1 for a null output.
constexpr int IMG_LENS_INFO_A_SIZE = 22;
constexpr int IMG_LENS_INFO_B_SIZE = 16;
int img_get_lens_info_a(UB* out22);
int img_get_lens_info_b(UB* out16);
// 0xb60008a7: lens information B's first word and value to the lens
// driver's info-B operation; its answer.
int img_lens_info_b_op(UH value);
// The zoom point nearest to a requested value: req 0 the zoom start, 0xffff
// the zoom end, otherwise the first point of the zoom range whose value is
// nearest. A lens without zoom (flag 0x08) gives position 0 and its default
// value (the u16 after the zoom end); a lens with no zoom points gives
// position 0 and the value at point 1 for any request but the two ends.
// -1 for null outputs.
int img_lens_find_zoom(UH req, UH* val, UW* pos);

// The whole lens description.
struct lens_info_t;
int img_get_lens_info(lens_info_t* out);
// Of the sensor's mode configuration, 14 little-endian bytes: byte 0, -,
// the u16 at 12 and at 14, u16 0, bytes 5 and 6, bytes 2 and 3 as u16.
constexpr int IMG_SENSOR_MODE_CFG_SIZE = 14;
int img_get_sensor_mode_cfg(UB* out14);

// Exposure read-outs through the sensor's exposure-time conversion (a
// shutter index to numerator and denominator of seconds): the shutter
// gain of an index (the numerator); a state's exposure (0xff current): idx =
// low byte of the state's shutter index, then the numerator of the AE
// code's index table at idx (its low byte). -1 for null outputs, a state
// past 5, no AE record, or the conversion's refusal.
int img_get_shutter_gain(UB ev, UH* a);
int img_get_state_exposure(UB state, UB* idx, UH* out);
int img_get_cur_exposure(UB* idx, UH* a);
// The AE code's record (null: none; the AE code is not in this build).
void img_set_ae_record(const img_ae_record* rec);
// The pending still exposure, 18 little-endian bytes: u16 numerator and
// u16 denominator of its shutter (the exposure record's second field), u16
// field 5, u16 0, byte field 6 (low byte), byte 0, the pending still gains
// R, G, B (u16 each), u16 0. -1 (nothing written) when the shutter has no
// exposure time or the output is null.
constexpr int IMG_STILL_INFO_SIZE = 18;
int img_get_still_info(UB* out18);
// 0xb60008b3: the byte to the sensor driver's command entry; its answer.
int img_sensor_op(UB arg);

// Kept records read back whole. The exposure block of a state (4 still,
// any other video, 0xff current), 24 bytes; the exposure table record, 1292
// little-endian bytes: u16 spare, u16 gain index, u16[64] gain to AGC,
// u16[64] gain to digital gain, u16 shutter index, u16[512] shutter table,
// u16 iris index, u16[2] iris table; pipeline values B as two u16; the
// still-capture code's 402-byte record; the adjustment table's value at
// byte 112 (read; set into the table and its copy).
constexpr int IMG_EXPOSURE_BLOCK_SIZE = 24;
constexpr int IMG_EXPOSURE_TABLE_SIZE = 1292;
constexpr int IMG_STILL_RECORD_SIZE = 402;
int img_set_exposure_block(UB state, const UB* rec24);
int img_get_exposure_block(UB state, UB* out24);
int img_get_exposure_table(UB* out1292);
int img_set_values_b(UH first, UH second);
int img_get_values_b(UB* out4);
int img_set_still_record(const UB* rec402);
int img_get_still_record(UB* out402);
int img_get_table_value(UB* out2);
int img_set_table_value(UH v);

// The zoom table of the current pipeline mode, null for modes without one.
int img_get_zoom_table_of_mode(const sensor_zoom_row** out);
