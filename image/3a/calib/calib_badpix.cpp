// The bad pixel procedure of the calibration script: validates the request,
// runs the image side's detection on each sensor mode the sensor has, judges
// each count against the limit and packs the maps into the store's bad pixel
// area (the manager saves the object after a success).
#include <array>
#include <cstdio>
#include <cstring>

#include "calib/calib.h"
#include "calib/calib_store.h"
#include "flash_layout.h"
#include "image/img_aaa.h"
#include "image/img_badpix.h"
#include "image/img_tables.h"
#include "image/imgr.h"
#include "image/sensor.h"
#include "soc/dram.h"
#include "sys/printk.h"

namespace {

using flash_le::put16;
using flash_le::put32;

enum : UB { kBright = 0, kDark = 1, kGray = 2, kBrightVariant = 8, kDarkFixed = 9 };

struct Pass {
  int sensor_mode, page;
  UB dark_error, bright_error, gray_error;  // gray 0: mode 2 refused here
  const char* name;
};
constexpr std::array<Pass, 3> kPasses{{
    {1, 1, 6, 9, 0, "2xbin"},
    {0, IMG_MODE_STILL, 5, 8, 17, "1xbin"},
    {2, 1, 7, 10, 0, "4xbin"},
}};

constexpr UH kLevelMin = 24, kLevelMax = 160;

UH clamp_level(UH v) { return v < kLevelMin ? kLevelMin : v > kLevelMax ? kLevelMax : v; }

bool valid_params(const UH* p) {
  const UB mode = static_cast<UB>(p[0]);
  if (mode != kBright && mode != kDark && mode != kGray && mode != kBrightVariant && mode != kDarkFixed) return false;
  if (p[1] > (mode == kBrightVariant ? 50 : 1000) || p[2] > 1000) return false;
  if ((p[3] & 0xff) > 100 || (p[4] & 0xff) > 1) return false;
  const UB frames = static_cast<UB>(p[5]);
  return frames >= 1 && frames <= 30;
}

// The 17-byte detection request of a pass.
void fill_request(const UH* p, UH exposure, UB* rec) {
  const UB mode = static_cast<UB>(p[0]);
  std::memset(rec, 0, BPC_PARAMS_SIZE);
  rec[0] = static_cast<UB>(p[5]);
  rec[1] = mode == kGray ? 2 : (mode == kDark || mode == kDarkFixed) ? 1 : 0;
  rec[2] = 1;
  rec[3] = mode == kBright || mode == kBrightVariant ? 12 : 0;
  put16(rec + 4, exposure);
  if (mode == kBright || mode == kGray || mode == kBrightVariant) put16(rec + 6, p[1]);
  if (mode == kDark || mode == kGray || mode == kDarkFixed) put16(rec + 8, p[2]);
  rec[10] = (p[6] & 0xff) > 1 ? 1 : static_cast<UB>(p[6]);
  const UH level = mode == kGray ? clamp_level(p[7]) : mode == kDarkFixed ? clamp_level(p[8]) : kLevelMax;
  put16(rec + 11, level);
  put16(rec + 13, level);
  rec[16] = mode == kBrightVariant ? 1 : 0;
}

// The exposure of a pass: this sensor's mode rows carry no exposure word, so
// the AE's shutter index (the sensor's when AE has none; a detection leaves
// its own on the sensor) shortened by the request's gain, a larger index
// being a shorter exposure: a lit scene stays as far from saturation as the
// preview had it, and a defect stands above it.
UH pass_exposure(const UH* p) {
  UH now = img_aaa_result.exp_video.shutter;
  sensor_shutter_info si{};
  if (now == 0 && sensor_get_shutter_index(&now) != 0) return 0;
  if (now == 0 || sensor_get_shutter_info(&si) != 0) return 0;
  const UB mode = static_cast<UB>(p[0]);
  const UW db = mode == kBright || mode == kBrightVariant ? 12 : 0;
  const UW index = now + (si.index_per_ev & 0xff) * db / 6;
  return static_cast<UH>(index < si.index_count ? index : si.index_count - 1);
}

// Empties a pass's working map or brings the stored one back into it.
void prepare_map(const Pass& pass, const sensor_mode_info& info, bool fresh) {
  if (!fresh) {
    img_dispatch(0xb6000840u, pass.page, 0);
    return;
  }
  UW addr = 0;
  img_get_bad_pixel_map_addr(pass.page, &addr);
  const UW bytes = info.capture_height * bpc_pitch(info.capture_width);
  if (void* map = addr != 0 ? dram_span(addr, bytes) : nullptr) std::memset(map, 0, bytes);
}

// A pass's captures take the request's gain and exposure while it lives.
struct GivenExposure {
  GivenExposure() { bpc_use_given_exposure_on(); }
  ~GivenExposure() { bpc_use_given_exposure_off(); }
  GivenExposure(const GivenExposure&) = delete;
  GivenExposure& operator=(const GivenExposure&) = delete;
};

}  // namespace

UW calib_result_value(const calib_result_t* r, int n) { return flash_le::get32(r->b + 3 + 4 * n); }

INT calib_fail(calib_result_t* r, UB error, const char* text, std::initializer_list<UW> values) {
  calib_result_set(r, error, values);
  printk("%s", text);
  return -1;
}

CalibKeptEnables::CalibKeptEnables() { img_dispatch(0xb6000885u, reinterpret_cast<VP_INT>(saved_), 0); }
CalibKeptEnables::~CalibKeptEnables() { img_dispatch(0xb6000857u, reinterpret_cast<VP_INT>(saved_), 0); }

void calib_result_set(calib_result_t* r, UB error, std::initializer_list<UW> values) {
  r->b[1] = error;
  r->b[2] = static_cast<UB>(values.size());
  int n = 0;
  for (UW v : values)
    if (n < 4) put32(r->b + 3 + 4 * n++, v);
}

INT calib_proc_badpixel(const UH* p, calib_result_t* r) {
  if (p == nullptr || r == nullptr) return -1;
  dly_tsk(100);
  if (!valid_params(p)) return calib_fail(r, 2, "[NG]Invalid Parameter", {});
  const UB mode = static_cast<UB>(p[0]);
  if (mode == kDarkFixed) {
    // The fixed-exposure variant needs the AE's shutter limit of the
    // sensor's constants, which this board's sensor does not describe.
    return calib_fail(r, 3, "[NG]Bad Pixel Calibration: fixed exposure not supported", {});
  }
  const bool fresh = (p[4] & 0xff) == 1;
  UW counts[3] = {};  // 1x, 2x, 4x
  UW gray = 0;
  for (const Pass& pass : kPasses) {
    sensor_mode_info info{};
    if (sensor_get_mode_info(pass.sensor_mode, &info) != 0 || info.valid == 0) continue;
    if (mode == kGray && pass.gray_error == 0) return calib_fail(r, 2, "[NG]Invalid Parameter", {});
    prepare_map(pass, info, fresh);
    UB rec[BPC_PARAMS_SIZE];
    fill_request(p, pass_exposure(p), rec);
    const GivenExposure given;
    const UW limit = static_cast<UW>((p[3] & 0xff) * static_cast<std::uint64_t>(info.capture_width) *
                                     info.capture_height / 100);
    const int found = img_bad_pixel_detect(pass.sensor_mode, rec);
    if (found < 0) return calib_fail(r, 1, "[NG]Unknown Error", {});
    const UW n = static_cast<UW>(found);
    if (n > limit) {
      const UB e = mode == kGray ? pass.gray_error : rec[1] == 1 ? pass.dark_error : pass.bright_error;
      char text[96];
      std::snprintf(text, sizeof text, "[NG]Bad Pixel Calibration: (%s)# of %s pixel/Thd: %u/%u",
                    mode == kGray ? "still" : pass.name,
                    mode == kGray ? "gray" : rec[1] == 1 ? "dark" : "bright", static_cast<unsigned>(n),
                    static_cast<unsigned>(limit));
      return calib_fail(r, e, text, {n, limit});
    }
    if (img_dispatch(0xb6000841u, pass.page, 0) != 0) return calib_fail(r, 11, "[NG]Bad Pixel Map Compression Failure", {});
    if (mode == kGray) gray = n;
    else counts[pass.sensor_mode] = n;  // modes 0, 1, 2: 1x, 2x, 4x
  }
  UB st = 0;
  calib_get_site(CALIB_BADPIXEL, &st, nullptr);
  if (fresh) st = 0;
  const UB bit = mode == kBright ? 0x04 : mode == kDark ? 0x02 : mode == kGray ? 0x08 : 0;
  if (st != 1) st = static_cast<UB>(st | bit);
  if (st == 0x0e) st = 1;
  r->b[0] = st;
  calib_result_set(r, 0, {counts[0], counts[1], counts[2], gray});
  char text[200];
  std::snprintf(text, sizeof text,
                "[OK]Bad Pixel Calibration (1xbin)# of bad pixels:%u (2xbin)# of bad pixels:%u (4xbin)# of bad "
                "pixels:%u (still)# of bad gray pixels:%u",
                static_cast<unsigned>(counts[0]), static_cast<unsigned>(counts[1]), static_cast<unsigned>(counts[2]),
                static_cast<unsigned>(gray));
  printk("%s", text);
  return 0;
}
