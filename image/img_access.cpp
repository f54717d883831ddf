// Accessors of the image layer: kept records of the image context, the
// per-state colour records, lens pass-through accessors and the zoom table
// of the pipeline mode.
#include "image/img_access.h"

#include <cstring>

#include "flash_layout.h"
#include "image/imgr.h"
#include "image/sensor.h"

namespace {

using flash_le::get16;
using flash_le::get32;
using flash_le::put16;

constexpr UB kStill = 4;
constexpr int kStates = 6;

UB state_of(UB state) { return state == IMG_STATE_CURRENT ? img_ctx.pipeline_state : state; }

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
  const UB s = state_of(state);
  if (rec == nullptr || s >= kStates) return -1;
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
  if (out == nullptr) return -1;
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
  return copy_out(out, state_of(state) == kStill ? img_ctx.cc_still : img_ctx.cc_video, sizeof img_ctx.cc_video);
}

// ------------------------------------------------------------ lens

int img_get_lens_caps(UB* out) {
  if (out == nullptr) return -1;
  lens_info_t d{};
  lens_get_info(&d);
  const bool zoom = (d.flags & 0x08) != 0;
  out[0] = zoom ? 1 : 0;
  out[1] = zoom && (d.flags & 0x10) != 0 ? 1 : 0;
  for (int i = 0; i < 4; ++i) put16(out + 2 + 2 * i, d.h[i]);
  return 0;
}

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
  const UW pos = get32(rec + 4);
  switch (rec[0]) {
    case 1: lens_move_back(motor, pos); break;
    case 2: lens_move_fwd(motor); break;
    case 0: {
      UB p[32] = {};
      lens_get_position(p);
      // Positions are unsigned: the difference is taken without wrapping.
      const long long d = static_cast<long long>(get32(p)) - pos;
      if (d > 0) lens_move_back(motor, static_cast<UW>(d));
      else lens_move_fwd(motor);
      break;
    }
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

// ------------------------------------------------------------ zoom table

int img_get_zoom_table_of_mode(const sensor_zoom_row** out) {
  if (out == nullptr) return -1;
  *out = nullptr;
  const int sensor_mode = img_video_source_sensor_mode(static_cast<UW>(img_get_cur_mode()));
  if (sensor_mode < 0) return 0;  // no mode, an auxiliary mode or a refused one
  const int entry = sensor_zoom_entry_of_mode(sensor_mode);
  if (entry < 0) return 0;
  sensor_zoom_set set{};
  sensor_get_zoom_tables(&set);
  *out = set.table[entry];
  return 0;
}
