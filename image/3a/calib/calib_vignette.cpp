// The vignette procedure of the calibration script: the exposure is held on
// the script's target, then for each zoom step the image side measures the
// lens shading of a flat field and writes the step's compensation table into
// the store's vignette area (the manager saves the object after a success).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "aaa/ae.h"
#include "calib/calib.h"
#include "calib/calib_store.h"
#include "image/img_aaa.h"
#include "image/img_access.h"
#include "image/img_capture.h"
#include "image/imgr.h"
#include "soc/dram.h"
#include "sys/le.h"
#include "sys/memmap.h"
#include "sys/printk.h"

namespace {

constexpr int kMaxSteps = 5;
constexpr UH kThresholdMax = 0x1200, kThresholdMaxShifted = 0xa00;
constexpr int kVigTablesAt = 2;

void set_enables(std::initializer_list<UB> e) {
  UB rec[8] = {};
  std::copy(e.begin(), e.end(), rec);
  img_dispatch(0xb6000857u, reinterpret_cast<VP_INT>(rec), 0);
}

img_exposure_t exposure_now() {
  img_exposure_t e{};
  img_get_exposure(img_ctx.pipeline_state, &e);
  return e;
}

// The settled still exposure where the image side finds it: a pool block
// for the request to point at, and the still record of the context it
// captures with.
class SettledExposure {
 public:
  SettledExposure() {
    if (pget_mpl(HEAP_MPLID, sizeof(img_exposure_t), &block_) != E_OK) block_ = nullptr;
  }
  ~SettledExposure() {
    if (block_ != nullptr) rel_mpl(HEAP_MPLID, block_);
  }
  SettledExposure(const SettledExposure&) = delete;
  SettledExposure& operator=(const SettledExposure&) = delete;
  // The address for the request (0 without a block: the image side then
  // keeps its own exposure).
  UW set(const img_exposure_t& settled) {
    if (block_ == nullptr) return 0;
    img_exposure_t e{};
    img_dispatch(0xb600086fu, reinterpret_cast<VP_INT>(&e), 0);
    e.shutter = settled.shutter;
    e.agc = settled.agc;
    std::memcpy(block_, &e, sizeof e);
    img_ctx.exp_still = e;
    return dram_addr(block_);
  }

 private:
  void* block_ = nullptr;
};

// The zoom position of the lens state record (0 for a lens without zoom).
UW zoom_position() {
  UB st[IMG_LENS_INFO_A_SIZE] = {};
  img_dispatch(0xb6000895u, reinterpret_cast<VP_INT>(st), 0);
  return le::get32(st + 8);
}

}  // namespace

INT calib_proc_vignette(const UH* p, calib_result_t* r) {
  if (p == nullptr || r == nullptr) return -1;
  const int n = p[5] & 0xff;
  char text[96];
  if (n > kMaxSteps) {
    std::snprintf(text, sizeof text, "NG: NUM_CAL_STEPS(%d) exceed limit(%d)!!!", n, kMaxSteps);
    return calib_fail(r, 2, text, {static_cast<UW>(n), kMaxSteps});
  }
  for (int i = 1; i < n; ++i)
    if (p[6 + i] < p[6 + i - 1]) return calib_fail(r, 12, "NG: VIGNETTE CAL STEP MUST BE INCREASING", {});
  const bool shift = (p[2] & 0xff) != 0;
  printk("[VIG_CAL PARAM] ae_target: %d", p[0]);
  printk("[VIG_CAL PARAM] threshold: %d", p[1]);
  printk("[VIG_CAL PARAM] lookup_shift: %d", p[2] & 0xff);
  printk("[VIG_CAL PARAM] save_file_flag: %d", p[3] & 0xff);
  printk("[VIG_CAL PARAM] compensate_ratio: %d", p[4]);
  printk("[VIG_CAL PARAM] num_cal_steps: %d", n);
  for (int i = 1; i < n; ++i) printk("[VIG_CAL PARAM] ozoom_step[%d]: %d", i, p[6 + i]);
  UB* area = calib_site_data(CALIB_VIGNETTE);
  if (area == nullptr) return calib_fail(r, 1, "[NG]Unknown Error", {});
  const CalibKeptEnables enables;
  set_enables({1, 1});
  ae_calib_set(1, p[0]);
  img_exposure_t e{};
  for (int k = 0; k < 5; ++k) {
    dly_tsk(1000);
    e = exposure_now();
    printk("AE shutter index:%d agc index:%d", e.shutter, e.agc);
  }
  // This sensor describes no shutter-index limit for a too bright field:
  // the measurement's own ratio threshold judges the light instead.
  ae_calib_set(0, 0);
  dly_tsk(100);
  area[0] = 1;
  area[1] = static_cast<UB>(n);
  SettledExposure settled;
  const UW exposure = settled.set(e);
  const UB dzoom[8] = {1, 1, 30};  // the digital zoom record back to its start
  img_dispatch(0xb60008a3u, reinterpret_cast<VP_INT>(dzoom), 0);
  dly_tsk(1000);
  UW largest = 0;
  for (int i = 0; i < n; ++i) {
    // A lens without a zoom motor stays where it is: every step measures
    // the one position.
    const UW at = zoom_position();
    if (at != UW{p[6 + i]}) printk("[VIG_CAL] zoom step %d: lens at %u, no zoom motor to reach %u", i,
                               static_cast<unsigned>(at), static_cast<unsigned>(p[6 + i]));
    set_enables({});
    UB req[IMG_VIG_CAL_ARG_SIZE] = {};
    le::put16(req + 2, std::min<UH>(p[1], shift ? kThresholdMaxShifted : kThresholdMax));
    le::put32(req + 4, exposure);
    req[9] = static_cast<UB>(p[3]);
    req[10] = shift ? 1 : 0;
    le::put16(req + 12, p[4]);
    le::put32(req + 20, dram_addr(area + kVigTablesAt + CALIB_VIG_TABLE_SIZE * static_cast<UW>(i)));
    if (img_dispatch(0xb60008b4u, reinterpret_cast<VP_INT>(req), 0) != 0) {
      calib_result_set(r, 14, {});
      printk("[NG]Vignette Calibration: step %d failed", i);
      dly_tsk(4000);
      return -1;
    }
    largest = std::max<UW>(largest, le::get16(req + 14));
    r->b[0] = 1;
    calib_result_set(r, 0, {largest});
  }
  printk("[OK]Vignette Calibration");
  return 0;
}
