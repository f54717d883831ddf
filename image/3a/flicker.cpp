// Anti-flicker detection. The detector follows the mean of the top AE tile
// row: mains flicker beats with the frame rate into a slow swing of that
// row's brightness (100 Hz light at 30 frames per second swings at 10 Hz),
// which one of two fixed band-pass filters passes. The state machine starts
// it once AE has settled on a usable scene and rebuilds the exposure program
// for the verdict.
#include "aaa/flicker.h"

#include <array>
#include <cmath>

#include "aaa/ae.h"
#include "image/sensor.h"
#include "sys/printk.h"

namespace {

constexpr int kTaps = 7, kEnergy = 9;
using Taps = std::array<double, kTaps>;

// Band-pass filters for the beat of 120 Hz (filter 1) and 100 Hz (filter 2)
// light; denominators scaled by 65536.
constexpr Taps kDen1{65536, 305404, 654963, 806950, 602279, 258246, 50963};
constexpr Taps kNum1{14, 0, -43, 0, 43, 0, -14};
constexpr Taps kDen2{65536, 190009, 366630, 413202, 341903, 165231, 53147};
constexpr Taps kNum2{8, 0, -25, 0, 25, 0, -8};
constexpr double kThreshold = 70;

struct Detector {
  UB result = 0;
  UW frame = 0, pass = 0;
  Taps x{}, y1{}, y2{};
  std::array<double, kEnergy> e1{}, e2{};
  double sum1 = 0, sum2 = 0;
};

flicker_ctrl_t g_ctrl{};
Detector g_det;
int g_counter = 0;

// One output of a filter over x (oldest first) and its past outputs y.
double filter(const Taps& num, const Taps& den, const Taps& x, const Taps& y) {
  double acc = 0;
  for (int k = 0; k < kTaps; ++k) acc += num[static_cast<std::size_t>(k)] * x[static_cast<std::size_t>(6 - k)];
  for (int k = 1; k < kTaps; ++k) acc -= den[static_cast<std::size_t>(k)] * y[static_cast<std::size_t>(6 - k)];
  return acc / 65536.0;
}

template <std::size_t N>
void push(std::array<double, N>& a, double v) {
  for (std::size_t i = 0; i + 1 < N; ++i) a[i] = a[i + 1];
  a[N - 1] = v;
}

int sensor_rate() {
  sensor_status_t st{};
  sensor_get_status(&st);
  return st.base_fps & 0xff;
}

UB verdict(double E1, double E2, int f) {
  const UB fallback = (f == 30 || f == 60) ? 60 : 50;
  if (f == 25) {
    if (E1 == 0 || E2 == 0) return fallback;
    if (E1 / E2 >= 1.1) return 60;
    if (E2 / E1 >= 1.1) return 50;
    return fallback;
  }
  if (E1 > kThreshold && E2 < kThreshold) return 60;
  if (E1 < kThreshold && E2 > kThreshold) return 50;
  return fallback;
}

}  // namespace

void flicker_set_enable(int on) {
  if (on == 1) {
    g_ctrl.enable = 1;
    g_ctrl.running = 1;
    return;
  }
  g_ctrl.enable = 0;
  g_ctrl.running = 0;
  g_ctrl.result = 0;
  flicker_detector_run(0, 1);
}

void flicker_get_status(UB out[4]) {
  if (out == nullptr) return;
  out[0] = g_ctrl.enable;
  out[1] = g_ctrl.running;
  out[2] = g_ctrl.result;
  out[3] = g_ctrl.spare;
}

void flicker_detector_reset(void) {
  g_ctrl = {};
  flicker_detector_run(0, 1);
}

void flicker_start_detection(void) {
  flicker_set_enable(1);
  g_counter = 0;
}

void flicker_detector_run(int run, int reset) {
  Detector& d = g_det;
  if (reset == 1) d = Detector{};
  if (run == 0 || g_ctrl.running != 1) return;
  // The top tile row (AE tile lumas are the 8-bit tile mean x 64).
  double m = 0;
  for (int t = 0; t < 12; ++t) m += ae_tile_luma(t);
  m /= 12;
  if (d.frame < 6) {
    d.x[d.frame] = m;
    d.y1[d.frame] = d.y2[d.frame] = 0;
  } else {
    d.x[6] = m;
    d.y1[6] = filter(kNum1, kDen1, d.x, d.y1);
    d.y2[6] = filter(kNum2, kDen2, d.x, d.y2);
    push(d.e1, d.y1[6]);
    push(d.e2, d.y2[6]);
    // Drop the oldest: slot 6 is refilled by the next frame.
    for (int i = 0; i + 1 < kTaps; ++i) {
      const std::size_t k = static_cast<std::size_t>(i);
      d.x[k] = d.x[k + 1];
      d.y1[k] = d.y1[k + 1];
      d.y2[k] = d.y2[k + 1];
    }
  }
  if (d.frame + 1 >= 26 && (d.frame + 1) % 25 == 1) {
    ++d.pass;
    d.sum1 = d.sum2 = 0;
    for (double v : d.e1) d.sum1 += std::fabs(v);
    for (double v : d.e2) d.sum2 += std::fabs(v);
    if (d.pass >= 4) {
      d.result = verdict(d.sum1, d.sum2, sensor_rate());
      g_ctrl.result = d.result;
      g_ctrl.running = 0;
    }
  }
  ++d.frame;
}

int flicker_detect_step(int s) {
  const int sub = img_ctx.pipeline_substate;
  if (sub == 4 || sub == 2 || img_ctx.pipeline_state == 3) {
    if (g_ctrl.enable == 1 || s < 20) {
      img_ctx.byte_c = 1;
      flicker_set_enable(0);
      printk("\n-----------Disable anti flicker detection -----------\n");
    }
    return 20;
  }
  const ae_view v = ae_state_view();
  if (img_ctx.byte_c == 1) {
    img_ctx.byte_c = 0;
    if (v.frame_rate == 120 || v.frame_rate == 240) return 20;
    ae_set_flicker(11, 0);
    ae_algo_init();
    return 11;
  }
  if (s >= 20) return 20;
  ++g_counter;
  const int fr = v.frame_rate;
  if (g_ctrl.enable == 1 && g_ctrl.running == 1) {
    if (g_counter > 10 * fr) {
      flicker_set_enable(0);
      printk("\n-----------Anti flicker detection error!-----------\n");
      return 20;
    }
    return 11;
  }
  if (g_ctrl.enable == 1) {
    const int hz = g_ctrl.result;
    printk("\n-----------Anti flicker : %dHz.-----------\n", hz);
    const int base = hz == 60 ? 1 : hz == 50 ? 2 : 0;
    if (base != 0) img_ctx.flicker_base = static_cast<UB>(base);
    flicker_set_enable(0);
    ae_set_flicker(22, base);
    ae_algo_init();
    return 22;
  }
  if (v.luma > v.target / 3 && v.luma < 3 * v.target) {
    printk("\n-----------Enable anti flicker detection -----------");
    flicker_start_detection();
    return 11;
  }
  if (g_counter <= 5 * fr) return 10;
  printk("\n-----------Can't do anti flicker detection !-----------\n");
  return 20;
}

flicker_view flicker_state_view(void) {
  flicker_view v{};
  v.result = g_det.result;
  v.frame = g_det.frame;
  v.pass = g_det.pass;
  v.e1 = g_det.sum1;
  v.e2 = g_det.sum2;
  v.y1 = g_det.e1[kEnergy - 1];
  v.y2 = g_det.e2[kEnergy - 1];
  v.counter = g_counter;
  return v;
}
