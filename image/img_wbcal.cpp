// The white-balance calibration step: the averaged 3A history measured at
// a fixed AE speed, kept as the target and reference of a colour
// temperature in the image context's calibration record.
#include <cstring>
#include <initializer_list>

#include "aaa/awb.h"
#include "image/img_capture.h"
#include "flash_layout.h"
#include "image/img_stat.h"
#include "image/imgr.h"
#include "kernel/itron.h"
#include "sys/printk.h"

namespace {

using namespace flash_le;

constexpr UB kMeasureSpeed = 4;
constexpr UB kOnePush = 4;  // the AWB method that keeps the history
constexpr UW kRing = 5;     // its entries
constexpr RELTIM kRingWaitMs = 8000, kPollMs = 100;
constexpr RELTIM kSettleMs = 2000;
constexpr UH kUnity = 1024;
// Calibration record: twelve Q10 values in this order.
constexpr int kLctTarget = 0, kHctTarget = 3, kLctRef = 6, kHctRef = 9;

UB g_ae_speed = 0;

UH cal(const UB* rec, int i) { return get16(rec + 2 * i); }
void set_cal(UB* rec, int at, const UH v[3]) {
  for (int i = 0; i < 3; ++i) put16(rec + 2 * (at + i), v[i]);
}

UH scaled(UH v, UH g) {
  const UW r = UW{v} * kUnity / g;
  return static_cast<UH>(r > 0xffffu ? 0xffffu : r);
}

// The restored statistics enables, whatever way the step ends.
class StatEnables {
 public:
  StatEnables() { img_get_aaa_stat_enable(saved_); }
  ~StatEnables() { img_set_aaa_stat_enable(saved_); }
  StatEnables(const StatEnables&) = delete;
  StatEnables& operator=(const StatEnables&) = delete;

 private:
  UB saved_[8] = {};
};

// The averaged history at the measuring speed: {R, 1024, B}. The AWB keeps
// its gain history only while it runs one-push: it does for the settling
// time, then takes up its own method again.
void measure(UH out[3]) {
  const UB speed = g_ae_speed;
  g_ae_speed = kMeasureSpeed;
  const UB method = awb_set_method(kOnePush);
  const UW first = awb_history_pushes();
  dly_tsk(kSettleMs);
  // A mains change just before (the procedure's flicker setting) holds the
  // frames back a while: the average is only taken over a ring of entries
  // pushed since the start, as entries not yet pushed would count as 0.
  for (RELTIM waited = 0; awb_history_pushes() - first < kRing && waited < kRingWaitMs; waited += kPollMs)
    dly_tsk(kPollMs);
  UB hist[6] = {};
  aaa_get_history_avg(hist);
  awb_set_method(method);
  g_ae_speed = speed;
  out[0] = static_cast<UH>(get16(hist)), out[1] = kUnity, out[2] = static_cast<UH>(get16(hist + 4));
}

void print_pair(const char* tag, const UH tgt[3], const UH ref[3]) {
  printk("%s Tgt Ravg : %d", tag, tgt[0]);
  printk("%s Tgt Gavg : %d", tag, tgt[1]);
  printk("%s Tgt Bavg : %d", tag, tgt[2]);
  printk("%s Ref Ravg : %d", tag, ref[0]);
  printk("%s Ref Gavg : %d", tag, ref[1]);
  printk("%s Ref Bavg : %d", tag, ref[2]);
}

}  // namespace

UB img_get_ae_speed(void) { return g_ae_speed; }
void img_set_ae_speed(UB speed) { g_ae_speed = speed; }

int img_wb_calibration_step(UB* arg) {
  if (arg == nullptr) return -1;
  const UB mode = arg[0];
  UH ref[3] = {get16(arg + 7), get16(arg + 9), get16(arg + 11)};
  if (mode == 1 || mode == 2) {
    // A reference without green cannot be brought to green = 1024.
    if (ref[1] == 0) {
      printk("AMP_detect_wb Fail!");
      return -1;
    }
    if (ref[1] != kUnity) {
      ref[0] = scaled(ref[0], ref[1]);
      ref[2] = scaled(ref[2], ref[1]);
      ref[1] = kUnity;
    }
  }
  UB rec[sizeof img_ctx.wb_cal];
  std::memcpy(rec, img_ctx.wb_cal, sizeof rec);
  const StatEnables enables;
  img_set_aaa_stat_slot0(1, img_ctx.stat_enables[4]);
  img_set_aaa_stat_slot1(1, img_ctx.stat_enables[5]);
  switch (mode) {
    case 0:
    case 1:
    case 2: {
      UH v[3];
      measure(v);
      for (int i = 0; i < 3; ++i) put16(arg + 1 + 2 * i, v[i]);
      if (mode == 0) {
        printk("\tRavg : %d", v[0]);
        printk("\tGavg : %d", v[1]);
        printk("\tBavg : %d", v[2]);
        return 0;
      }
      set_cal(rec, mode == 1 ? kLctTarget : kHctTarget, v);
      set_cal(rec, mode == 1 ? kLctRef : kHctRef, ref);
      print_pair(mode == 1 ? "LCT" : "HCT", v, ref);
      std::memcpy(img_ctx.wb_cal, rec, sizeof rec);
      return 0;
    }
    case 3: {
      const UH unity[3] = {kUnity, kUnity, kUnity};
      for (int at : {kLctTarget, kHctTarget, kLctRef, kHctRef}) set_cal(rec, at, unity);
      std::memcpy(img_ctx.wb_cal, rec, sizeof rec);
      return 0;
    }
    case 4: {
      const auto line = [&](const char* fmt, int at) { printk(fmt, cal(rec, at), cal(rec, at + 1), cal(rec, at + 2)); };
      line("LCT Tgt Ravg: %d, Tgt Gavg: %d, Tgt Bavg: %d", kLctTarget);
      line("HCT Tgt Ravg: %d, Tgt Gavg: %d, Tgt Bavg: %d", kHctTarget);
      line("LCT Ref Ravg: %d, Ref Gavg: %d, Ref Bavg: %d", kLctRef);
      line("HCT Ref Ravg: %d, Ref Gavg: %d, Ref Bavg: %d", kHctRef);
      return 0;
    }
    default: printk("AMP_detect_wb Fail!"); return -1;
  }
}
