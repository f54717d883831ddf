// Gyro parameters for stabilisation. This board fits no gyro: the
// description says so until one is described.
#include "image/img_gyro.h"

#include <array>
#include <cstring>

#include "flash_layout.h"
#include "sys/printk.h"

namespace {

using namespace flash_le;

// Keeps one gyro descriptor and eight parameter words, and both start out in the no-gyro state. A
// descriptor has to be set before the parameters can be initialised, because initialisation turns
// down a presence byte of 0 or 0xff. Initialisation checks a calibration record, then fills the
// means or the sensitivities depending on the mode. The two getters copy the state out as bytes,
// and the reset returns both to their initial values.
constexpr gyro_desc_t kNone{0, 0xff, {}, 0, 0, 1, 1, 0, 0, 0};
gyro_desc_t g_desc = kNone;
std::array<UW, 8> g_params{};  // reserved, means, deviations, sensitivities, reserved

}  // namespace

int gyro_get_desc(UB* out) {
  if (out == nullptr) return -1;
  const gyro_desc_t& d = g_desc;
  // Clearing first leaves every descriptor byte not written below at zero.
  std::memset(out, 0, GYRO_DESC_SIZE);
  put16(out, d.reserved);
  out[2] = d.present;
  std::memcpy(out + 3, d.unused, 4);
  out[7] = d.sens_x;
  out[8] = d.sens_y;
  out[9] = d.mult;
  out[10] = d.div;
  put16(out + 11, d.window_high);
  put16(out + 13, d.window_low);
  out[15] = d.dev_limit;
  return 0;
}

int init_gyro_params(int mode, const gyro_cal_t* cal) {
  const gyro_desc_t& d = g_desc;
  // Both 0 and 0xff say no gyro; the record holds six values at most.
  if (d.present == 0 || d.present == 0xff || cal == nullptr || cal->count > 6) return -1;
  UW sum = 0;
  for (UW i = 0; i < cal->count; ++i) sum += cal->values[i];
  if (sum != cal->checksum) return -1;
  if (mode == 1) {
    // A zero divisor counts as 1, so the divisions below cannot trap.
    const std::uint64_t m = d.mult, dv = d.div != 0 ? d.div : 1;
    // With multiplier and divisor 1, a low window of 1000 gives 104857 and a high one of 1500
    // gives 157286. Means outside that open range are replaced by the midpoint, 131071.
    const std::uint64_t lo = ((std::uint64_t{d.window_low} << 18) * m / 2500) / dv;
    const std::uint64_t hi = ((std::uint64_t{d.window_high} << 18) * m / 2500) / dv;
    const auto t = static_cast<std::int32_t>((std::uint64_t{d.dev_limit} * (1u << 18) * m / 2500) / dv);
    const UW mx = cal->values[0], my = cal->values[1];
    const auto sx = static_cast<std::int32_t>(cal->values[2]), sy = static_cast<std::int32_t>(cal->values[3]);
    if (lo < mx && mx < hi && lo < my && my < hi && sx < t && sy < t) {
      g_params[1] = mx;
      g_params[2] = my;
    } else {
      g_params[1] = g_params[2] = static_cast<UW>((lo + hi) / 2);
    }
    // The deviations only decide whether the means are accepted; zeros are stored either way.
    g_params[3] = g_params[4] = 0;
    printk("init_gyro_params, MEAN_X:%d, MEAN_Y:%d, STD_X:%d, STD_Y:%d", static_cast<int>(g_params[1]),
           static_cast<int>(g_params[2]), static_cast<int>(g_params[3]), static_cast<int>(g_params[4]));
    return 0;
  }
  if (mode == 0) {
    // Both axes get one averaged value: 10 and 20 give (2560 + 5120) / 2 = 3840.
    const UW s = (UW{d.sens_x} * 256 + UW{d.sens_y} * 256) / 2;
    g_params[5] = g_params[6] = s;
    printk("init_gyro_params, SENSE_X:%d, SENSE_Y:%d", static_cast<int>(s), static_cast<int>(s));
  }
  return 0;
}

int gyro_get_params(UB* out) {
  if (out == nullptr) return -1;
  std::memcpy(out, g_params.data(), sizeof g_params);
  return 0;
}

void gyro_set_desc(const gyro_desc_t& d) { g_desc = d; }
void gyro_reset(void) {
  g_desc = kNone;
  g_params = {};
}
