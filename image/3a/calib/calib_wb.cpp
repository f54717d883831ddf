// The white-balance procedure of the calibration script: the image side
// measures the grey card under the chosen flicker setting; a low or high
// colour-temperature run within the tolerances keeps the compensation the
// measurement set in the store's wb area, anything else puts it back.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "calib/calib.h"
#include "calib/calib_store.h"
#include "flash_layout.h"
#include "image/imgr.h"
#include "sys/printk.h"

namespace {

using flash_le::get16;
using flash_le::put16;

constexpr int kAeCtrl = 24, kComp = 24, kRequest = 13;
constexpr UB kLct = 1, kHct = 2;

}  // namespace

INT calib_proc_wb(const UH* p, calib_result_t* r) {
  if (p == nullptr || r == nullptr) return -1;
  const UB kind = static_cast<UB>(p[0]);
  UB ae[kAeCtrl] = {}, ae_saved[kAeCtrl] = {};
  img_dispatch(0xb6000859u, reinterpret_cast<VP_INT>(ae), 0);
  std::memcpy(ae_saved, ae, sizeof ae);
  ae[0] = (p[5] & 0xff) == 50 ? 2 : 1;
  img_dispatch(0xb6000858u, reinterpret_cast<VP_INT>(ae), 0);
  const auto restore_ae = [&] { img_dispatch(0xb6000858u, reinterpret_cast<VP_INT>(ae_saved), 0); };
  UB comp_saved[kComp] = {};
  img_dispatch(0xb600086au, reinterpret_cast<VP_INT>(comp_saved), 0);
  dly_tsk(1000);
  // {kind, R out, G out, B out, reference R, reference G 1024, reference B}
  UB req[kRequest] = {};
  req[0] = kind;
  put16(req + 7, p[1]);
  put16(req + 9, 1024);
  put16(req + 11, p[2]);
  const INT measured = img_dispatch(0xb6000828u, reinterpret_cast<VP_INT>(req), 0);
  dly_tsk(1000);
  const UW rg = get16(req + 1), bg = get16(req + 5);
  const char* tag = kind == kLct ? "LCT" : kind == kHct ? "HCT" : "Test";
  char text[80];
  if (measured != 0) {
    // Nothing measured: the compensation as it was.
    img_dispatch(0xb6000869u, reinterpret_cast<VP_INT>(comp_saved), 0);
    restore_ae();
    calib_result_set(r, 1, {});
    printk("[NG]WB Calibration: (%s) measurement failed", tag);
    return -1;
  }
  if (kind != kLct && kind != kHct) {
    std::snprintf(text, sizeof text, "[OK]WB Calibration: (Test)RGain/BGain:%u/%u", static_cast<unsigned>(rg),
                  static_cast<unsigned>(bg));
    printk("%s", text);
    calib_result_set(r, 0, {kind, rg, bg});
    restore_ae();
    return 0;
  }
  const UW dr = static_cast<UH>(std::abs(static_cast<int>(rg) - static_cast<int>(p[1])));
  const UW db = static_cast<UH>(std::abs(static_cast<int>(bg) - static_cast<int>(p[2])));
  if (dr > p[3] || db > p[4]) {
    std::snprintf(text, sizeof text, "[NG]WB Calibration: (%s)RGain/BGain:%u/%u", tag, static_cast<unsigned>(rg),
                  static_cast<unsigned>(bg));
    printk("%s", text);
    img_dispatch(0xb6000869u, reinterpret_cast<VP_INT>(comp_saved), 0);
    calib_result_set(r, 15, {kind, rg, bg});
    restore_ae();
    return -1;
  }
  UB comp[kComp] = {};
  img_dispatch(0xb600086au, reinterpret_cast<VP_INT>(comp), 0);
  if (UB* area = calib_site_data(CALIB_WB)) std::memcpy(area, comp, kComp);
  UB st = 0;
  calib_get_site(CALIB_WB, &st, nullptr);
  if (st != 1) st = static_cast<UB>(st | (kind == kLct ? 0x04 : 0x02));
  if (st == 0x06) st = 1;
  r->b[0] = st;
  std::snprintf(text, sizeof text, "[OK]WB Calibration: (%s)RGain/BGain:%u/%u", tag, static_cast<unsigned>(rg),
                static_cast<unsigned>(bg));
  printk("%s", text);
  calib_result_set(r, 0, {kind, rg, bg});
  restore_ae();
  return 0;
}
