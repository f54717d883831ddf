// External device registries.
#include "sys/extdev.h"

#include <algorithm>
#include <array>

#include "sys/vout_devices.h"
#include "../src/hw_internal.h"

namespace {

// Holds the registered records by value. A default record has empty operations, and that is how an
// absent device is recognised throughout.
struct Registries {
  sensor_dev sensor{};
  linein_dev_rec linein{};
  std::array<lcd_dev, LCD_DEV_SLOTS> lcd{};
  int lcd_count = 0;
  auxdev_rec aux{};
  gps_dev gps{};
};
Registries g;

// Answer of linein_dev_op5 when no line-in device is there to ask.
constexpr std::array<UW, 5> kDefaultLineinFormat = {2, 720, 480, 1, 30};

// The record is copied, so the caller's own need not outlive the call. A null pointer gives -1 and
// keeps the earlier registration.
template <typename T>
int copy_in(T& dst, const T* src) {
  if (src == nullptr) return -1;
  dst = *src;
  return 0;
}

}  // namespace

void hw::extdev_reset() { g = Registries{}; }

// ---------------------------------------------------------------- image sensor
int sensor_dev_register(const sensor_dev* rec) { return copy_in(g.sensor, rec); }
void sensor_dev_clear(void) { g.sensor = sensor_dev{}; }
// Not null even without a sensor: the caller then sees empty operations. The pointer leads to the
// live record, so a later register or clear changes what its holder reads.
const sensor_dev* sensor_dev_get(void) { return &g.sensor; }

// The applications start only after the sensor registered: an empty
// operation still answers -1 rather than jumping nowhere.
int sensor_dev_init_modes(void) { return g.sensor.init_modes ? g.sensor.init_modes() : -1; }
int sensor_dev_op2(void) { return g.sensor.query ? g.sensor.query() : -1; }
int sensor_dev_op3(int mode, UB* out) { return g.sensor.mode_info ? g.sensor.mode_info(mode, out) : -1; }
const UW* sensor_dev_op4(void) { return g.sensor.const_info ? g.sensor.const_info() : nullptr; }
int sensor_dev_op5(void) { return g.sensor.mode_names ? g.sensor.mode_names() : -1; }
// Rounds the sensor's value down to one of the steps 12, 20 and 27: 25 gives 20 and 40 gives 27.
// Values below 12, negative error codes among them, pass through unchanged.
int sensor_dev_op6_level(int mode) {
  if (!g.sensor.stamp_size) return -1;
  int v = g.sensor.stamp_size(mode);
  if (v >= 27) return 27;
  if (v >= 20) return 20;
  if (v >= 12) return 12;
  return v;
}
int sensor_dev_op7(int value) { return g.sensor.set_value ? g.sensor.set_value(value) : -1; }

// ---------------------------------------------------------------- line-in
int linein_dev_register(const linein_dev_rec* rec) { return copy_in(g.linein, rec); }
void linein_dev_clear(void) { g.linein = linein_dev_rec{}; }
void linein_board_init(void) {}
void linein_dev_op1(void) {
  if (g.linein.op1) g.linein.op1();
}
// Operations 2 to 4 answer 0 without a device, where the sensor's answer -1, so 0 does not prove
// that a device is there.
int linein_dev_op2(void) { return g.linein.op2 ? g.linein.op2() : 0; }
int linein_dev_op3(void) { return g.linein.op3 ? g.linein.op3() : 0; }
int linein_dev_op4(void) { return g.linein.op4 ? g.linein.op4() : 0; }
// The device is asked only if it has both op1 and op5. Otherwise the five default words are
// copied, so format needs room for five; null is accepted on that path.
int linein_dev_op5(UW* format) {
  if (g.linein.op1 && g.linein.op5) return g.linein.op5(format);
  if (format) std::copy(kDefaultLineinFormat.begin(), kDefaultLineinFormat.end(), format);
  return 0;
}

// ---------------------------------------------------------------- video devices
int lcd_dev_register(int index, const lcd_dev* rec) {
  if (rec == nullptr || index < 0 || index >= LCD_DEV_SLOTS) return -1;
  lcd_dev& slot = g.lcd[static_cast<std::size_t>(index)];
  slot = *rec;
  // The highest index used plus one, not the number of devices: registering only index 2 gives 3.
  g.lcd_count = std::max(g.lcd_count, index + 1);
  return 0;
}

int lcd_dev_clear(int index) {
  if (index < 0 || index >= LCD_DEV_SLOTS) return -1;
  // lcd_count stays as it was, so a loop up to lcd_dev_count can meet empty records.
  g.lcd[static_cast<std::size_t>(index)] = lcd_dev{};
  return 0;
}

// Null means an index out of range; an unused slot gives a pointer to an empty record.
const lcd_dev* lcd_dev_get(int index) {
  return index >= 0 && index < LCD_DEV_SLOTS ? &g.lcd[static_cast<std::size_t>(index)] : nullptr;
}

int lcd_dev_count(void) { return g.lcd_count; }

int lcd_init(void) {
  // Zeroed before the registration so that the count is built up anew; the records themselves are
  // not erased.
  g.lcd_count = 0;
  lcd_t15p00_register();
  return 0;
}

namespace {
lcd_dev* lcd_rec(int id) { return id >= 0 && id < LCD_DEV_SLOTS ? &g.lcd[static_cast<std::size_t>(id)] : nullptr; }

// Calls slot `op` of the record: `empty` when there is no record or slot,
// else the slot's result (keep_result) or 0.
template <typename Op, typename... Args>
int lcd_call(int id, Op lcd_dev::*op, int empty, bool keep_result, Args... args) {
  lcd_dev* d = lcd_rec(id);
  if (d == nullptr || d->*op == nullptr) return empty;
  // The operation gets its own record as first argument, so one function can serve several slots.
  int r = (d->*op)(d, args...);
  return keep_result ? r : 0;
}
}  // namespace

int lcd_call_slot0(int id) { return lcd_call(id, &lcd_dev::reserved0, -1, true); }
// Passes on the driver's own result, unlike the setters below: their 0 says only that the
// operation exists and was called.
int lcd_set_mode(int id, int mode, int aspect) { return lcd_call(id, &lcd_dev::config, -1, true, mode, aspect); }
int lcd_set_brightness(int id, int value) { return lcd_call(id, &lcd_dev::brightness, -1, false, value); }
int lcd_set_param2(int id, int value) { return lcd_call(id, &lcd_dev::param2, -1, false, value); }
int lcd_set_param3(int id, int value) { return lcd_call(id, &lcd_dev::param3, -1, false, value); }
int lcd_call_slot5(int id) { return lcd_call(id, &lcd_dev::layer_hook, -1, false); }
int lcd_set_rotate(int id, int value) { return lcd_call(id, &lcd_dev::rotate, -1, false, value); }
int lcd_call_slot7(int id) { return lcd_call(id, &lcd_dev::reserved7, -1, false); }
int lcd_call_slot8(int id) { return lcd_call(id, &lcd_dev::reserved8, -1, false); }
int lcd_write_reg(int id, UH word) { return lcd_call(id, &lcd_dev::write_reg, -1, false, word); }
// An absent operation gives 0xff here instead of -1.
int lcd_call_slot10(int id, UW* out) { return lcd_call(id, &lcd_dev::reserved10, 0xff, true, out); }

// ---------------------------------------------------------------- auxiliary device
int auxdev_register(const auxdev_rec* rec) { return copy_in(g.aux, rec); }
void auxdev_clear(void) { g.aux = auxdev_rec{}; }
int auxdev_init(void) { return 0; }
int auxdev_op1(void) { return g.aux.op1 ? g.aux.op1() : -1; }
int auxdev_op2(int a, int b) { return g.aux.op2 ? g.aux.op2(a, b) : -1; }
// 0 means that the operation was called; it reports no result of its own.
int auxdev_op3(int a) {
  if (!g.aux.op3) return -1;
  g.aux.op3(a);
  return 0;
}
int auxdev_op4(UB* out) { return g.aux.op4 ? g.aux.op4(out) : -1; }
int auxdev_op5(void) { return g.aux.op5 ? g.aux.op5() : -1; }
// Without a device the answer is 0x80, so callers cannot test for a negative value here.
int auxdev_op6(void) { return g.aux.op6 ? g.aux.op6() : 0x80; }

// ---------------------------------------------------------------- GPS
int gps_dev_register(const gps_dev* rec) { return copy_in(g.gps, rec); }
void gps_dev_clear(void) { g.gps = gps_dev{}; }
const gps_dev* gps_dev_get(void) { return &g.gps; }
// Goes to the record that gps_init registers; before that it answers -1.
int gps_dev_ctrl(int cmd) { return g.gps.ctrl ? g.gps.ctrl(cmd) : -1; }
int gps_dev_state(void) { return g.gps.state ? g.gps.state() : -1; }
int gps_dev_get_info(void* out) { return g.gps.get_info ? g.gps.get_info(out) : -1; }
