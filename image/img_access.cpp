// Accessors of the image layer: kept records of the image context, the
// per-state colour records, lens pass-through accessors and the zoom table
// of the pipeline mode.
#include "image/img_access.h"

#include <cstring>

#include "flash_layout.h"
#include "image/img_aaa.h"
#include "image/img_tables.h"
#include "image/imgr.h"
#include "image/sensor.h"

namespace {

using flash_le::get16;
using flash_le::get32;
using flash_le::put16;
using flash_le::put32;

constexpr UB kStill = 4;
constexpr int kStates = 6;

// Only IMG_STATE_CURRENT is replaced, by the state the pipeline is in. The result is not range
// checked here, so a caller that indexes an array with it has to compare it with kStates first.
UB state_of(UB state) { return state == IMG_STATE_CURRENT ? img_ctx.pipeline_state : state; }

// Returns -1 for a null out and copies nothing; otherwise out has to have room for n bytes. The
// getters pass the size of the kept field, so a caller's buffer must follow that field.
int copy_out(UB* out, const void* src, std::size_t n) {
  if (out == nullptr) return -1;
  std::memcpy(out, src, n);
  return 0;
}

int copy_in(void* dst, const UB* src, std::size_t n) {
  if (src == nullptr) return -1;
  std::memcpy(dst, src, n);
  return 0;
}

// Stores signed values as their 16-bit patterns, two bytes each, so -2 goes out as 0xfffe and the
// reader has to sign-extend it.
void put_h(UB* out, const H* v, int n) {
  for (int i = 0; i < n; ++i) put16(out + 2 * i, static_cast<UH>(v[i]));
}

}  // namespace

// ------------------------------------------------------------ kept records

int img_set_record_n(const UB* rec) { return copy_in(img_ctx.record_n, rec, sizeof img_ctx.record_n); }
int img_get_record_n(UB* out) { return copy_out(out, img_ctx.record_n, sizeof img_ctx.record_n); }

int img_set_byte_i(UB v) {
  img_ctx.byte_i = v;
  return 0;
}

int img_set_record_j(const UB* rec) { return copy_in(img_ctx.record_j, rec, sizeof img_ctx.record_j); }

int img_set_value_d(H v) {
  img_ctx.value_d = v;
  return 0;
}
// The kept value is signed but leaves as its bit pattern: a stored -1 reads back as 0xffff.
int img_get_value_d(UH* out) {
  if (out == nullptr) return -1;
  *out = static_cast<UH>(img_ctx.value_d);
  return 0;
}

int img_set_record_m(const UB* rec) { return copy_in(img_ctx.record_m, rec, sizeof img_ctx.record_m); }
int img_get_record_m(UB* out) { return copy_out(out, img_ctx.record_m, sizeof img_ctx.record_m); }

int img_set_word_l(UW v) {
  img_ctx.word_l = v;
  return 0;
}

int img_set_byte_c(UB v) {
  img_ctx.byte_c = v;
  return 0;
}
int img_get_byte_c(UB* out) { return copy_out(out, &img_ctx.byte_c, 1); }

int img_set_manager_value(H v) {
  img_ctx.manager_value = v;
  return 0;
}
int img_get_manager_value(H* out) {
  if (out == nullptr) return -1;
  *out = img_ctx.manager_value;
  return 0;
}

int img_get_tone_params(UB* out) {
  if (out == nullptr) return -1;
  put_h(out, img_ctx.tone, 4);
  return 0;
}

// Six states have a record: a state past them is refused, never written.
int img_set_capture_record(UB state, const UB* rec) {
  // The state is resolved before the check, so the pipeline's own state is held to the limit of
  // six as well as a number given by the caller.
  const UB s = state_of(state);
  if (rec == nullptr || s >= kStates) return -1;
  // A record is five u16 values, so rec has to hold 10 bytes.
  for (int i = 0; i < 5; ++i) img_ctx.capture_rec[s][i] = get16(rec + 2 * i);
  return 0;
}

int img_get_capture_record(UB state, UB* out) {
  const UB s = state_of(state);
  if (out == nullptr || s >= kStates) return -1;
  for (int i = 0; i < 5; ++i) put16(out + 2 * i, img_ctx.capture_rec[s][i]);
  return 0;
}

// ------------------------------------------------------------ per state

int img_get_tone_curve(UB state, UB* out) {
  // Writes 1540 bytes: 768 curve values of two bytes, then a tail of four bytes.
  if (out == nullptr) return -1;
  // State 4 selects the still data and every other number the video data, so no state is refused
  // here, unlike in the capture records.
  const bool still = state_of(state) == kStill;
  const UH* curve = still ? img_ctx.curve_still : img_ctx.curve_video;
  for (int i = 0; i < 768; ++i) put16(out + 2 * i, curve[i]);
  std::memcpy(out + 1536, img_ctx.curve_tail[still ? 1 : 0], 4);
  return 0;
}

int img_get_rgb_to_yuv(UB state, UB* out) {
  if (out == nullptr) return -1;
  put_h(out, state_of(state) == kStill ? img_ctx.yuv_still : img_ctx.yuv_video, 12);
  return 0;
}

int img_get_color_matrix(UB state, UB* out) {
  // Both matrices are copied with the size of cc_video, so cc_still must not become shorter than
  // it.
  return copy_out(out, state_of(state) == kStill ? img_ctx.cc_still : img_ctx.cc_video, sizeof img_ctx.cc_video);
}

// ------------------------------------------------------------ lens

int img_get_lens_caps(UB* out) {
  if (out == nullptr) return -1;
  // Zeroed first, so a field that lens_get_info leaves alone reads as 0.
  lens_info_t d{};
  lens_get_info(&d);
  const bool zoom = (d.flags & 0x08) != 0;
  out[0] = zoom ? 1 : 0;
  // The second capability counts only together with zoom: flags 0x18 give the bytes 1 and 1, while
  // 0x10 alone gives 0 and 0.
  out[1] = zoom && (d.flags & 0x10) != 0 ? 1 : 0;
  for (int i = 0; i < 4; ++i) put16(out + 2 + 2 * i, d.h[i]);
  return 0;
}

// The lens layer writes straight into out, so the caller's buffer has to fit what
// lens_get_position stores; img_lens_move gives the same call 32 bytes.
int img_get_lens_position(UB* out) {
  if (out == nullptr) return -1;
  lens_get_position(out);
  return 0;
}

int img_get_lens_focal_length(UB* out) {
  if (out == nullptr) return -1;
  lens_get_focal_length(out);
  return 0;
}

int img_get_lens_aperture(UH* out) {
  if (out == nullptr) return -1;
  lens_get_aperture_info(out);
  return 0;
}

int img_lens_move(const UB* rec) {
  if (rec == nullptr) return -1;
  const UH motor = get16(rec + 2);
  // This word has two meanings: codes 1 and 2 pass it on as the amount to move, code 0 takes it as
  // the position to reach.
  const UW pos = get32(rec + 4);
  switch (rec[0]) {
    case 1: lens_move_back(motor, pos); break;
    case 2: lens_move_fwd(motor, pos); break;
    case 0: {
      UB p[32] = {};
      lens_get_position(p);
      // Positions are unsigned: the difference is taken without wrapping.
      const long long d = static_cast<long long>(get32(p)) - pos;
      // From position 500, a target of 300 gives d = 200 and a move back by 200; a target of 650
      // gives -150 and a move forward by 150.
      if (d > 0) lens_move_back(motor, static_cast<UW>(d));
      else lens_move_fwd(motor, static_cast<UW>(-d));
      break;
    }
    // An unknown code moves nothing, yet the call returns 0; only a null record gives -1.
    default: break;
  }
  return 0;
}

int img_lens_dir_op(const UB* rec) {
  if (rec == nullptr) return -1;
  const UH a = get16(rec + 2);
  const UW b = get32(rec + 4);
  if (rec[0] == 0) lens_focus_dir0(a, b);
  else if (rec[0] == 1) lens_focus_dir1(a, b);
  return 0;
}

int img_lens_op(UW cmd, UB arg) {
  // Just the low 16 bits select the operation, so 0x10890 runs the same one as 0x890. The first
  // four pass on the lens layer's result, the two that take arg report 0.
  switch (cmd & 0xffffu) {
    case 0x890: return lens_op_890();
    case 0x891: return lens_op_891();
    case 0x897: return lens_op_897();
    case 0x89e: return lens_op_89e();
    case 0x898: lens_op_898(arg); return 0;
    case 0x8a0: lens_op_8a0(arg); return 0;
    default: return -1;
  }
}

int img_get_lens_info_a(UB* out) {
  if (out == nullptr) return -1;
  lens_info_t d{};
  lens_get_info(&d);
  // Clears the gaps too: bytes 1, 6 and 7 are not written below and have to read as 0.
  std::memset(out, 0, IMG_LENS_INFO_A_SIZE);
  out[0] = (d.flags & 0x01) != 0 ? 1 : 0;
  put16(out + 2, d.t0);
  put16(out + 4, d.t1);
  for (int i = 0; i < 3; ++i) put32(out + 8 + 4 * i, d.words[i]);
  return 0;
}

int img_get_lens_info_b(UB* out) {
  if (out == nullptr) return -1;
  lens_info_t d{};
  lens_get_info(&d);
  std::memset(out, 0, IMG_LENS_INFO_B_SIZE);
  // Without flag 0x02 the call succeeds with an all-zero record, so a result of 0 does not tell
  // that there are values.
  if ((d.flags & 0x02) == 0) return 0;
  for (int i = 0; i < 3; ++i) put32(out + 4 * i, d.words[3 + i]);
  put16(out + 12, d.t2);
  put16(out + 14, d.t3);
  return 0;
}

int img_lens_info_b_op(UH value) {
  UB b[IMG_LENS_INFO_B_SIZE] = {};
  // The result is not needed, since b is not null. The word passed on is the record's first,
  // d.words[3], or 0 when flag 0x02 is clear.
  img_get_lens_info_b(b);
  return lens_op_info_b(value, get32(b));
}

int img_lens_find_zoom(UH req, UH* val, UW* pos) {
  if (val == nullptr || pos == nullptr) return -1;
  lens_info_t d{};
  lens_get_info(&d);
  const UH count = d.h[0], start = d.h[1], end = d.h[2];
  // Reads the zoom value at a point; true only when the lens layer reports 0, and v is to be used
  // only then.
  auto value_at = [](int p, UH* v) { return lens_get_zoom_value(p, v) == 0; };
  // A lens without the zoom flag has one fixed value, d.h[3], whatever was requested.
  if ((d.flags & 0x08) == 0) {
    *pos = 0;
    *val = d.h[3];
    return 0;
  }
  UH v = 0;
  // No points: position 0 and the value at point 1, unless an end is asked
  // for (an empty range has no nearer point).
  if (count == 0) {
    *val = value_at(1, &v) ? v : 0;
    *pos = 0;
  }
  // 0 and 0xffff are not values to search for but ask for the start and the end point. A point
  // that cannot be read gives value 0 and the call still returns 0.
  if (req == 0 || req == 0xffff) {
    const UH p = req == 0 ? start : end;
    *pos = p;
    *val = value_at(p, &v) ? v : 0;
    return 0;
  }
  if (count == 0) return 0;
  // The first point whose value is nearest; a point the lens cannot read
  // is no candidate.
  bool found = false;
  // Stays the answer, with value 0, when none of the points can be read.
  UW best_pos = start;
  UH best_val = 0;
  int best_diff = 0;
  for (int i = 0; i < count; ++i) {
    const int p = start + i;
    if (!value_at(p, &v)) continue;
    const int diff = req > v ? req - v : v - req;
    // The strict comparison keeps the earlier point on a tie: for a request of 15 and values 10
    // and 20, the 10 wins. The found flag is needed because best_diff starts at 0, which no
    // difference can beat.
    if (!found || diff < best_diff) {
      found = true;
      best_diff = diff;
      best_pos = static_cast<UW>(p);
      best_val = v;
    }
  }
  *pos = best_pos;
  *val = best_val;
  return 0;
}

int img_get_lens_info(lens_info_t* out) {
  if (out == nullptr) return -1;
  lens_get_info(out);
  return 0;
}

// ------------------------------------------------------------ sensor

int img_get_sensor_mode_cfg(UB* out) {
  if (out == nullptr) return -1;
  sensor_mode_cfg c{};
  sensor_get_mode_config(&c);
  out[0] = c.cfg0;
  out[1] = 0;
  put16(out + 2, c.full_width);
  put16(out + 4, c.full_height);
  put16(out + 6, 0);
  out[8] = c.cfg5;
  out[9] = c.cfg6;
  put16(out + 10, c.cfg2);
  put16(out + 12, c.cfg3);
  return 0;
}

// ------------------------------------------------------------ exposure

namespace {

// The sensor's exposure-time conversion: a shutter index into numerator and
// denominator of seconds, each kept as a u16.
int conversion(int index, UH* first, UH* second) {
  UW num = 0, den = 0;
  // The outputs are set only on success, so callers have to leave on -1 before using them.
  if (sensor_get_exposure_fraction(index, &num, &den) != 0) return -1;
  *first = static_cast<UH>(num);
  *second = static_cast<UH>(den);
  return 0;
}

}  // namespace

int img_get_shutter_gain(UB ev, UH* a) {
  if (a == nullptr) return -1;
  UH first = 0, second = 0;
  if (conversion(ev, &first, &second) != 0) return -1;
  *a = first;
  return 0;
}

// Only the pointer is kept, so the record has to outlive its use in img_get_state_exposure. A null
// makes that call return -1.
void img_set_ae_record(const img_ae_record* rec) { img_ctx.ae_record = rec; }

int img_get_state_exposure(UB state, UB* idx, UH* out) {
  const UB s = state_of(state);
  if (idx == nullptr || out == nullptr || s >= kStates) return -1;
  // Handed out before the table is looked up, so the caller has the index even when the call then
  // returns -1 for a missing table.
  const UB i = static_cast<UB>(img_ctx.state_shutter_idx[s]);
  *idx = i;
  // The index table is the AE code's: without its record there is none.
  if (img_ctx.ae_record == nullptr || img_ctx.ae_record->index_table == nullptr) return -1;
  UH first = 0, second = 0;
  // The low byte of the table entry is the shutter index: an entry of 0x0312 selects index 18.
  if (conversion(img_ctx.ae_record->index_table[i] & 0xff, &first, &second) != 0) return -1;
  *out = first;
  return 0;
}

int img_get_cur_exposure(UB* idx, UH* a) { return img_get_state_exposure(IMG_STATE_CURRENT, idx, a); }

int img_get_still_info(UB* out) {
  if (out == nullptr) return -1;
  img_exposure_t e{};
  UH gains[3] = {};
  img_get_still_pending(&e, gains);
  UH num = 0, den = 0;
  // Converted before out is touched, so a refused shutter index leaves the caller's record as it
  // was.
  if (conversion(e.shutter, &num, &den) != 0) return -1;
  std::memset(out, 0, IMG_STILL_INFO_SIZE);
  put16(out + 0, num);
  put16(out + 2, den);
  put16(out + 4, e.extra0);
  out[8] = static_cast<UB>(e.extra1);
  for (int i = 0; i < 3; ++i) put16(out + 10 + 2 * i, gains[i]);
  return 0;
}

int img_sensor_op(UB arg) { return sensor_cmd(arg); }

// ------------------------------------------------------------ kept records read whole

int img_set_exposure_block(UB state, const UB* rec) {
  // There are two blocks, number 1 for the still state and 0 for every other state, so no state
  // number can index past them.
  return copy_in(img_ctx.exp_block[state_of(state) == kStill ? 1 : 0], rec, IMG_EXPOSURE_BLOCK_SIZE);
}
int img_get_exposure_block(UB state, UB* out) {
  return copy_out(out, img_ctx.exp_block[state_of(state) == kStill ? 1 : 0], IMG_EXPOSURE_BLOCK_SIZE);
}

int img_get_exposure_table(UB* out) {
  if (out == nullptr) return -1;
  const img_exp_tables_t& t = img_ctx.exp_tables;
  UB* p = out;
  // Appends one u16 and moves on. The order of the calls below is the layout of the output, so a
  // field added between them shifts all that follow.
  auto put = [&p](UH v) {
    put16(p, v);
    p += 2;
  };
  put(t.spare);
  put(t.gain_idx);
  for (UH v : t.agc) put(v);
  for (UH v : t.dgain) put(v);
  put(t.shutter_idx);
  for (UH v : t.shutter) put(v);
  put(t.iris_idx);
  for (UH v : t.iris) put(v);
  return 0;
}

int img_set_values_b(UH first, UH second) {
  img_ctx.values_b[0] = first;
  img_ctx.values_b[1] = second;
  return 0;
}
int img_get_values_b(UB* out) {
  if (out == nullptr) return -1;
  put16(out, img_ctx.values_b[0]);
  put16(out + 2, img_ctx.values_b[1]);
  return 0;
}

int img_set_still_record(const UB* rec) { return copy_in(img_ctx.still_record, rec, IMG_STILL_RECORD_SIZE); }
int img_get_still_record(UB* out) { return copy_out(out, img_ctx.still_record, IMG_STILL_RECORD_SIZE); }

namespace {
// Byte offset of the u16 in the adj table, shared by the getter and the setter so that both reach
// the same value.
constexpr int kTableValueAt = 112;
}  // namespace

int img_get_table_value(UB* out) {
  if (out == nullptr) return -1;
  put16(out, get16(img_tuning_table(img_tuning::adj) + kTableValueAt));
  return 0;
}
int img_set_table_value(UH v) {
  img_set_tuning_u16(img_tuning::adj, kTableValueAt, v);
  // The value lives twice, in the tuning table and in the context. The getter reads the table, so
  // both have to be written together or they drift apart.
  img_ctx.adj.w70 = v;
  return 0;
}

// ------------------------------------------------------------ zoom table

int img_get_zoom_table_of_mode(const sensor_zoom_row** out) {
  if (out == nullptr) return -1;
  *out = nullptr;
  const int sensor_mode = img_video_source_sensor_mode(static_cast<UW>(img_get_cur_mode()));
  // Finding no table is not an error: the result is 0 with *out null, so the caller has to test
  // the pointer as well as the return value.
  if (sensor_mode < 0) return 0;  // no mode, an auxiliary mode or a refused one
  const int entry = sensor_zoom_entry_of_mode(sensor_mode);
  if (entry < 0) return 0;
  sensor_zoom_set set{};
  sensor_get_zoom_tables(&set);
  *out = set.table[entry];
  return 0;
}
