// The black-level procedure of the calibration script: the image side
// measures the sensor's black in its video and still captures (lens capped);
// levels within the script's tolerance of the tuning tables' defaults go
// into the live tables, the store's blc area and the pipeline.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "aaa/iq.h"
#include "calib/calib.h"
#include "calib/calib_store.h"
#include "image/imgr.h"
#include "sys/le.h"
#include "sys/printk.h"

namespace {

constexpr int kLevels = 10, kMeasured = 5, kRecord = 40;
constexpr int kBlackAt = 12;  // byte of the black level in a noise row

H row_black(const UB* table, int i) {
  return static_cast<H>(le::get16(table + IQ_NOISE_ROWS_AT + IQ_ROW_BYTES * i + kBlackAt));
}
void set_row_black(UB* table, int i, H v) {
  le::put16(table + IQ_NOISE_ROWS_AT + IQ_ROW_BYTES * i + kBlackAt, static_cast<UH>(v));
}

void log_levels(const H* v, const H* s) {
  printk("video: %d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d", v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]);
  printk("still: %d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d", s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9]);
}

}  // namespace

INT calib_proc_blc(const UH* p, calib_result_t* r) {
  if (p == nullptr || r == nullptr) return -1;
  const int tolerance = static_cast<H>(p[0]);
  // The measurement sets its own captures up on the source in use: the
  // pipeline is only given time to settle.
  dly_tsk(3000);
  H video[kLevels], still[kLevels];
  const UB* def_video = calib_default_tuning(0);
  const UB* def_still = calib_default_tuning(IQ_STILL_TABLE);
  if (def_video == nullptr || def_still == nullptr) {
    calib_result_set(r, 1, {});
    printk("[NG]Unknown Error");
    return -1;
  }
  for (int i = 0; i < kLevels; ++i) video[i] = row_black(def_video, i), still[i] = row_black(def_still, i);
  UB rec[kRecord] = {};
  for (int i = 0; i < kLevels; ++i) {
    le::put16(rec + 2 * i, static_cast<UH>(video[i]));
    le::put16(rec + 20 + 2 * i, static_cast<UH>(still[i]));
  }
  char text[64];
  INT result = 0;
  {
    const CalibKeptEnables flags;
    dly_tsk(300);
    const UB zero[8] = {};
    img_dispatch(0xb6000857u, reinterpret_cast<VP_INT>(zero), 0);
    dly_tsk(300);
    const INT measured = img_dispatch(0xb60008b6u, reinterpret_cast<VP_INT>(rec), 0);
    H mv[kLevels], ms[kLevels];
    for (int i = 0; i < kLevels; ++i) {
      mv[i] = static_cast<H>(le::get16(rec + 2 * i));
      ms[i] = static_cast<H>(le::get16(rec + 20 + 2 * i));
    }
    std::snprintf(text, sizeof text, "[OK]BLC Calibration");
    if (measured != 0) {
      std::snprintf(text, sizeof text, "[NG]Unknown Error");
      calib_result_set(r, 1, {});
      result = -1;
    }
    for (int i = 0; i < kMeasured && result == 0; ++i) {
      const int dv = std::abs(video[i] - mv[i]), ds = std::abs(still[i] - ms[i]);
      if (dv > tolerance) {
        std::snprintf(text, sizeof text, "[NG]BLC Calibration: Video[%d] BLC-Diff - %d", i, dv);
        calib_result_set(r, 16, {static_cast<UW>(dv), static_cast<UW>(tolerance)});
        result = -1;
      } else if (ds > tolerance) {
        std::snprintf(text, sizeof text, "[NG]BLC Calibration: Still[%d] BLC-Diff - %d", i, ds);
        calib_result_set(r, 16, {static_cast<UW>(ds), static_cast<UW>(tolerance)});
        result = -1;
      }
    }
    if (result == 0) {
      // The unmeasured rows follow the measured ones.
      for (int i : {5, 6, 7, 8}) mv[i] = mv[4];
      mv[9] = mv[0];
      for (int i : {5, 6, 7}) ms[i] = ms[4];
      ms[8] = ms[1];
      ms[9] = ms[0];
      for (int i = 0; i < kLevels; ++i) {
        for (int t = 0; t < IQ_VIDEO_TABLES; ++t) set_row_black(iq_table(t), i, mv[i]);
        set_row_black(iq_table(IQ_STILL_TABLE), i, ms[i]);
        le::put16(rec + 2 * i, static_cast<UH>(mv[i]));
        le::put16(rec + 20 + 2 * i, static_cast<UH>(ms[i]));
      }
      if (UB* area = calib_site_data(CALIB_BLC)) std::memcpy(area, rec, sizeof rec);
      img_dispatch(0xb600084fu, reinterpret_cast<VP_INT>(rec), 0);
      r->b[0] = 1;
      calib_result_set(r, 0, {});
    }
    std::memcpy(video, mv, sizeof video);
    std::memcpy(still, ms, sizeof still);
  }
  log_levels(video, still);
  printk("%s", text);
  return result;
}
