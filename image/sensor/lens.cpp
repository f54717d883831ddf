// Fixed-lens driver: no motors, iris or mechanical shutter. Fixed
// descriptions; every movement answers -1 (not supported).
#include <cstring>

#include "flash_layout.h"
#include "image/sensor.h"

namespace {
UH g_mshutter_time = 0;
UH g_mshutter_limit = 0;  // the fixed lens has none

// A test's lens in place of the fixed one: its description, zoom values
// and a motor that goes where it is moved.
struct Model {
  bool on = false;
  lens_info_t desc{};
  UH values[64] = {};
  int count = 0;
  lens_model_state_t motor{};
};
Model g_model;

using flash_le::put16;
using flash_le::put32;
}  // namespace

void lens_reset_driver(void) {
  g_mshutter_time = 0;
  g_mshutter_limit = 0;
  g_model = Model{};
}

void lens_set_model(const lens_info_t* desc, const UH* values, int count) {
  g_model = Model{};
  if (desc == nullptr) return;
  g_model.on = true;
  g_model.desc = *desc;
  g_model.count = count < 0 ? 0 : count > 64 ? 64 : count;
  if (values != nullptr) std::memcpy(g_model.values, values, sizeof(UH) * static_cast<unsigned>(g_model.count));
}

int lens_get_info(lens_info_t* out) {
  if (out == nullptr) return -1;
  if (g_model.on) {
    *out = g_model.desc;
    return 0;
  }
  out->flags = 2;
  out->b1 = 0;
  out->b2 = 1;
  out->b3 = 0x80;
  std::memset(out->words, 0, sizeof out->words);
  std::memset(out->h, 0, sizeof out->h);
  out->t0 = 0;
  out->t1 = 0;
  out->t2 = 1;
  out->t3 = 1;
  out->mshutter_time = g_mshutter_time;
  out->t5 = g_mshutter_limit;
  return 0;
}

// {16-bit focal length x 100, 32-bit 0, 16-bit 0, 16-bit 0, 8-bit 0}: the
// whole record lies in the 16 bytes its readers give.
int lens_get_focal_length(UB* record) {
  if (record == nullptr) return -1;
  put16(record, 500);
  put32(record + 4, 0);
  put16(record + 8, 0);
  put16(record + 10, 0);
  record[12] = 0;
  return 0;
}

int lens_get_position(UB* record) {
  if (record == nullptr) return -1;
  std::memset(record, 0, 5 * 4 + 2 * 2 + 1);
  if (g_model.on) put32(record, g_model.motor.position);
  return 0;
}

int lens_get_aperture_info(UH* record) {
  if (record == nullptr) return -1;
  const UH v[5] = {0, 0, 0, 360, 373};
  std::memcpy(record, v, sizeof v);
  return 0;
}

int lens_set_mshutter_time(UH t) {
  g_mshutter_time = t;
  return 0;
}

void lens_set_mshutter_limit(UH limit) { g_mshutter_limit = limit; }

namespace {
// A model lens's move: the motor's position goes by delta.
int model_move(UH motor, UW delta, bool back) {
  if (!g_model.on) return -1;
  lens_model_state_t& m = g_model.motor;
  m.position = back ? m.position - delta : m.position + delta;
  m.last_motor = motor;
  ++m.moves;
  return 0;
}
}  // namespace

int lens_move_back(UH motor, UW distance) { return model_move(motor, distance, true); }
int lens_move_fwd(UH motor, UW distance) { return model_move(motor, distance, false); }

void lens_model_set_position(UW position) { g_model.motor.position = position; }
lens_model_state_t lens_model_state(void) { return g_model.motor; }
int lens_focus_dir0(UH, UW) { return -1; }
int lens_focus_dir1(UH, UW) { return -1; }
int lens_lookup_focus(int, int, void*) { return -1; }
int lens_get_zoom_points(void*) { return -1; }
int lens_get_zoom_value(int point, UH* out) {
  if (!g_model.on || out == nullptr || point < 0 || point >= g_model.count) return -1;
  *out = g_model.values[point];
  return 0;
}
int lens_set_iris(UH) { return -1; }
int lens_mshutter_ctrl(int) { return -1; }
int lens_ctrl(int code, void*) { return code; }
void lens_nop_mode(void) {}
// The operations of the image commands: no lens to drive.
int lens_op_890(void) { return -1; }
int lens_op_891(void) { return -1; }
int lens_op_897(void) { return -1; }
int lens_op_89e(void) { return -1; }
void lens_op_898(UB) {}
void lens_op_8a0(UB) {}
int lens_op_misc(void) { return -1; }
int lens_op_info_a(UH, UW) { return -1; }
int lens_op_info_b(UH, UW) { return -1; }

int lens_load_calib(int kind, UH count, const UB* data) {
  // The fixed lens keeps no calibration; a test's lens has nothing to tune.
  if (kind < 0 || kind > 2 || (count != 0 && data == nullptr)) return -1;
  return 0;
}
