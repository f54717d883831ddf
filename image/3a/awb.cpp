// Auto white balance: white-region estimate, colour-temperature bias,
// adaptive smoothing of the video gains and the still gains.
#include "aaa/awb.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "image/img_aaa.h"
#include "image/imgr.h"
#include "image/sensor.h"
#include "sys/le.h"
#include "sys/printk.h"

namespace {

// The parameter block, made by tools/awb_tuning.py for the board's sensor.
constexpr UB kParamBlock[AWB_PARAM_SIZE] = {
#include "awb_tuning.inc"
};

// Gains and ratios are Q10, so 1024 means 1.0. Presets hold R, G, B triples. A ranges row is
// {first region, count}: {2, 5} covers regions 2 to 6. A speed_mode of 128 selects the adaptive
// weight, while another value is taken directly as the weight out of 64.
struct Tuning {
  UB method = 2, speed_mode = 128, interval = 20, interval_fast = 4, preset_sel = 0;
  UB ranges[14][2] = {{0, 11}, {0, 1}, {1, 1}, {2, 1}, {2, 2}, {3, 2}, {5, 1},
                      {6, 1},  {7, 1}, {8, 1}, {9, 1}, {10, 1}, {11, 1}, {2, 5}};
  UH presets[15][3] = {{1750, 1024, 1400}, {1000, 1024, 2175}, {1250, 1024, 1825}, {1500, 1024, 1600},
                       {1750, 1024, 1400}, {1825, 1024, 1250}, {1250, 1024, 1825}, {1500, 1024, 1600},
                       {1750, 1024, 1400}, {1250, 1024, 1825}, {1750, 1024, 1400}, {1600, 1024, 1380},
                       {1600, 1024, 1380}, {0, 0, 0},          {0, 0, 0}};
  UH flash[8][3] = {{1024, 1024, 1024}, {1024, 1024, 1024}, {1024, 1024, 1024}, {1024, 1024, 1024},
                    {1024, 1024, 1024}, {1024, 1024, 1024}, {1024, 1024, 1024}, {1024, 1024, 1024}};
  // Per-region weights, written over the block's positive weight bytes at init. Zero and negative
  // weights in the block survive, since they switch a region off or mark it as rejecting.
  signed char pref[20] = {1, 1, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
};
Tuning g_tune;

// Regions start after a 2-byte header and take 26 bytes each. The last 64 bytes of the block
// weight a tile by its luma.
constexpr int kRegionAt = 2, kRegionSize = 26, kLumaWeightAt = AWB_PARAM_SIZE - 64;

int s16(const UB* p) { return static_cast<std::int16_t>(p[0] | p[1] << 8); }
int u16(const UB* p) { return p[0] | p[1] << 8; }

// Bounds are on the calibrated Q10 ratios G/R (rg) and G/B (bg). The four sloping lines cut the
// rectangle down further.
struct Region {
  int rg_min, rg_max, bg_min, bg_max;
  int slope[4], offset[4];  // two lower, then two upper limits of G/B
  int weight;
};

// Record layout: four unsigned bounds at bytes 0 to 7, four signed slope and offset pairs at 8 to
// 23, and a signed weight at 24. The weight's sign has a meaning, so the cast to signed char must
// stay.
Region region(const UB* blk, int j) {
  const UB* r = blk + kRegionAt + kRegionSize * j;
  Region g{u16(r), u16(r + 2), u16(r + 4), u16(r + 6), {}, {}, static_cast<signed char>(r[24])};
  for (int k = 0; k < 4; ++k) g.slope[k] = s16(r + 8 + 4 * k), g.offset[k] = s16(r + 10 + 4 * k);
  return g;
}

// Index 0 is light 1 and index 1 is light 2. The unit_ and ref_ fields are Q10 ratios, and the f_
// fields are the Q10 factors that map this unit's ratio onto the reference unit's.
struct Calib {
  UH unit_rg[2], unit_bg[2], ref_rg[2], ref_bg[2];
  UH f_rg[2], f_bg[2];
};

struct State {
  // The 0xff preset differs from the tuning's selection, so the first init loads the preset gains.
  // skip counts frames left to pass over; first counts start-up updates and reaches 12 when
  // start-up is over.
  UB debug = 0, still_done = 0, still_count = 0, preset = 0xff, skip = 0, first = 0;
  UH fail_count = 0, push_index = 0;
  std::int32_t counter = 0;
  UW growth_limit = 0, equal_count = 0;
  UH ct_points[4][3] = {};
  Calib cal{{0, 0}, {0, 0}, {0, 0}, {0, 0}, {1024, 1024}, {1024, 1024}};  // no correction until calibrated
  UB white[IMG_MAX_TILES] = {};
  UW rg[IMG_MAX_TILES] = {}, bg[IMG_MAX_TILES] = {};
  UH still_hist[4][3] = {};
  UH one_push[5][3] = {};
  UW pushes = 0;  // one-push entries stored since power-on
  UB change_flag = 0;  // a big estimate change was seen and not yet calmed
  UB last_sub = 0;
  UB block[AWB_PARAM_SIZE] = {};
};
State g_s;

// Kept across re-initialisations.
struct Record {
  // w is the smoothing weight out of 64, and last_est holds the previous estimate after the colour
  // bias. awb_algo_init leaves both alone, so smoothing carries on through a mode switch.
  UB first_estimate = 1, reinit = 1, hist_len = 1;
  std::int16_t w = 1;
  UW t_big = 0, t_mid = 0, last_diff = 0;
  UH last_est[3] = {};
  UW est_change = 0;
  UB scene = 0, mode = 0xff;
  UH bias_r = 1064, bias_b = 1044;  // scenes 4 and 7
};
Record g_r;

UW absdiff(int a, int b) { return static_cast<UW>(std::abs(a - b)); }

// Falls back from the current rate to the low byte of the base rate, then to 30, so the skip
// interval is not scaled by zero.
int frame_rate_word() {
  sensor_status_t st{};
  sensor_get_status(&st);
  const int v = st.cur_fps != 0 ? st.cur_fps : (st.base_fps & 0xff);
  return v != 0 ? v : 30;
}

// The 12 calibration words as the white-balance calibration writes them:
// this unit's R, G, B under light 1 (low colour temperature) and light 2,
// then the reference unit's under both. Any 0 voids the correction.
void calibrate() {
  UH w[12];
  for (int i = 0; i < 12; ++i) w[i] = static_cast<UH>(u16(img_ctx.wb_cal + 2 * i));
  Calib& c = g_s.cal;
  bool zero = false;
  for (UH v : w) zero = zero || v == 0;
  if (zero) {
    // Factors of 1024 leave the ratios unchanged, and clearing the unit points drops what an
    // earlier valid calibration had set.
    c = Calib{{0, 0}, {0, 0}, {0, 0}, {0, 0}, {1024, 1024}, {1024, 1024}};
    printk("----*****---- WB calibration value error ----*****----");
    return;
  }
  for (int l = 0; l < 2; ++l) {
    const UH* u = w + 3 * l;
    const UH* r = w + 6 + 3 * l;
    // Example: a unit with R 800 and G 1000 gives 1280. A reference with R 750 and G 1000 gives
    // 1365, so the factor is 1365 * 1024 / 1280 = 1092, which raises this unit's G/R by about 7%.
    c.unit_rg[l] = static_cast<UH>(UW{u[1]} * 1024 / u[0]);
    c.unit_bg[l] = static_cast<UH>(UW{u[1]} * 1024 / u[2]);
    c.ref_rg[l] = static_cast<UH>(UW{r[1]} * 1024 / r[0]);
    c.ref_bg[l] = static_cast<UH>(UW{r[1]} * 1024 / r[2]);
    c.f_rg[l] = static_cast<UH>(c.unit_rg[l] != 0 ? UW{c.ref_rg[l]} * 1024 / c.unit_rg[l] : 1024);
    c.f_bg[l] = static_cast<UH>(c.unit_bg[l] != 0 ? UW{c.ref_bg[l]} * 1024 / c.unit_bg[l] : 1024);
  }
}

// Factor for a ratio v between the unit points a (factor fa) and b (fb).
int factor_between(UW v, int a, int fa, int b, int fb) {
  // Outside the two points the nearer factor holds; between them it is interpolated. With a =
  // 1000, fa = 1024, b = 1200, fb = 1064, a ratio of 1100 gives 1044. If b is not above a, one of
  // these two returns catches the value before the division.
  if (static_cast<int>(v) <= a) return fa;
  if (static_cast<int>(v) >= b) return fb;
  return fa + (fb - fa) * (static_cast<int>(v) - a) / std::max(1, b - a);
}

void set_gains_from_preset(UH* dst, int p) { std::memcpy(dst, g_tune.presets[p], 6); }

}  // namespace

// Sorts tiles into regions s up to but not including e, then blends the regions' mean ratios into
// gains. Returns 1 and leaves out untouched when no tile counts as white. Needs the block loaded
// by awb_algo_init; before that the luma weights are 0 and the estimate fails.
int awb_estimate(int s, int e, UH* out) {
  const int n = std::min<int>(img_ctx.tile_count, IMG_MAX_TILES);
  const Calib& c = g_s.cal;
  s = std::clamp(s, 0, AWB_REGIONS), e = std::clamp(e, 0, AWB_REGIONS);
  std::array<Region, AWB_REGIONS> reg{};
  for (int j = s; j < e; ++j) reg[static_cast<std::size_t>(j)] = region(g_s.block, j);
  struct Sum {
    std::uint64_t rg = 0, bg = 0, lw = 0, n = 0;
  };
  std::array<Sum, AWB_REGIONS> sum{};
  for (int t = 0; t < n; ++t) {
    // Cleared before the early exits below, so a skipped tile does not keep its mark from the
    // previous frame.
    g_s.white[t] = 0;
    const UW R = img_ctx.tile_r[t], G = img_ctx.tile_g[t], B = img_ctx.tile_b[t];
    if (R == 0 || G == 0 || B == 0) continue;  // a zero colour sum is never white
    const UW rg = G * 1024 / R, bg = G * 1024 / B;
    // These are the raw ratios; the calibrated ones exist only as locals and are what the region
    // tests use.
    g_s.rg[t] = rg, g_s.bg[t] = bg;
    // G/R rises toward light 2, G/B falls: the light order is reversed for bg.
    const int frg = factor_between(rg, c.unit_rg[0], c.f_rg[0], c.unit_rg[1], c.f_rg[1]);
    const int fbg = factor_between(bg, c.unit_bg[1], c.f_bg[1], c.unit_bg[0], c.f_bg[0]);
    const std::int64_t rgc = std::int64_t{rg} * frg / 1024, bgc = std::int64_t{bg} * fbg / 1024;
    // AWB tile lumas are the 8-bit tile mean; the weight table goes by luma / 4.
    const int lw = g_s.block[kLumaWeightAt + std::min(63, img_ctx.tile_y[t] / 4)];
    if (lw == 0) continue;
    int best = -1, best_w = 0;
    bool reject = false;
    for (int j = s; j < e; ++j) {
      const Region& g = reg[static_cast<std::size_t>(j)];
      // Weight 0 disables a region. A negative weight marks a rejecting region, which takes part
      // only while luma_check is below 0.
      if (g.weight == 0 || (g.weight < 0 && img_ctx.luma_check >= 0)) continue;
      if (rgc < g.rg_min || rgc > g.rg_max || bgc < g.bg_min || bgc > g.bg_max) continue;
      bool inside = true;
      for (int k = 0; k < 4 && inside; ++k) {
        // The G/B limit at this tile's G/R. With slope -512, offset 2000 and rgc 1400 the line is
        // at 1300: the first two lines need bgc at or above it, the last two at or below.
        const std::int64_t line = g.offset[k] + std::int64_t{g.slope[k]} * rgc / 1024;
        inside = k < 2 ? bgc >= line : bgc <= line;
      }
      if (!inside) continue;
      // The loop runs on after a match, because a rejecting region discards the tile wherever it
      // stands in the order. Among matches the highest weight wins, and a tie keeps the lower
      // index.
      if (g.weight < 0) reject = true;
      else if (g.weight > best_w) best = j, best_w = g.weight;
    }
    if (reject || best < 0) continue;
    // Stored as index + 1 so that 0 can mean not white.
    g_s.white[t] = static_cast<UB>(best + 1);
    Sum& m = sum[static_cast<std::size_t>(best)];
    ++m.n;
    m.rg += static_cast<std::uint64_t>(lw * rgc);
    m.bg += static_cast<std::uint64_t>(lw * bgc);
    m.lw += static_cast<std::uint64_t>(lw);
  }
  std::uint64_t sw = 0, sr = 0, sb = 0;
  for (int k = s; k < e; ++k) {
    const Sum& m = sum[static_cast<std::size_t>(k)];
    if (m.n == 0 || m.lw == 0) continue;
    const std::uint64_t mrg = m.rg / m.lw, mbg = m.bg / m.lw, mlw = m.lw / m.n;
    // The tile count is squared so that large groups dominate: at equal weight and luma, 10 tiles
    // count four times as much as 5. Weights here are positive, since a tile is assigned only to a
    // region with a weight above 0.
    const std::uint64_t W = m.n * m.n * static_cast<std::uint64_t>(reg[static_cast<std::size_t>(k)].weight) * std::max<std::uint64_t>(1, mlw);
    sw += W, sr += W * mrg, sb += W * mbg;
  }
  if (sw == 0) return 1;
  out[0] = static_cast<UH>(std::min<std::uint64_t>(sr / sw, 0xffff));
  out[1] = 1024;
  out[2] = static_cast<UH>(std::min<std::uint64_t>(sb / sw, 0xffff));
  return 0;
}

// Reloads the block and derives the thresholds from the presets. The smoothing state is kept, and
// the output gains are rewritten only if the preset selection has changed.
void awb_algo_init(void) {
  std::memcpy(g_s.block, kParamBlock, sizeof g_s.block);
  for (int j = 0; j < AWB_REGIONS; ++j) {
    UB* wb = g_s.block + kRegionAt + kRegionSize * j + 24;
    if (static_cast<signed char>(*wb) > 0) *wb = static_cast<UB>(g_tune.pref[j]);
  }
  const auto& P = g_tune.presets;
  for (int k = 0; k < 3; ++k) {
    // Breakpoints on the R gain for the colour bias. The default presets give 1100, 1150, 1787 and
    // 1825; bias() relies on their rising order.
    g_s.ct_points[0][k] = static_cast<UH>((3 * P[1][k] + 2 * P[2][k]) / 5);
    g_s.ct_points[1][k] = static_cast<UH>((3 * P[2][k] + 2 * P[1][k]) / 5);
    g_s.ct_points[2][k] = static_cast<UH>((P[4][k] + P[5][k]) / 2);
    g_s.ct_points[3][k] = P[5][k];
  }
  if (g_tune.preset_sel != g_s.preset) {
    g_s.still_done = 0;
    g_s.preset = g_tune.preset_sel;
    set_gains_from_preset(img_aaa_result.wb_video, g_s.preset);
    set_gains_from_preset(img_aaa_result.wb_still, g_s.preset);
    // Before the pipeline's digital gain is set the setter refuses: the
    // gains are then kept for the first frame to send.
    if (img_ctx.dgain == 0 || img_aaa_params.wb_scale == 0 || img_set_wb_gain(0, img_aaa_result.wb_video) != 0)
      std::memcpy(img_ctx.wb_video, img_aaa_result.wb_video, 6);
    std::memcpy(img_ctx.wb_still, img_aaa_result.wb_still, 6);
  }
  const int mode = img_get_cur_mode();
  // Makes the next awb_algo_run spend a call on settling instead of estimating.
  if (mode != g_r.mode) g_r.reinit = 1;
  // Change thresholds taken from the distance between presets. The defaults give (500 + 575) * 2 /
  // 3 = 716 for t_big and (250 + 350) * 2 / 3 = 400 for t_mid.
  g_r.t_big = (absdiff(P[3][0], P[1][0]) + absdiff(P[1][2], P[3][2])) * 2 / 3;
  g_r.t_mid = (absdiff(P[2][0], P[1][0]) + absdiff(P[1][2], P[2][2])) * 2 / 3;
  std::memset(g_s.white, 0, sizeof g_s.white);
}

namespace {

// Steps 9 on: bias by colour temperature, note the estimate's change.
void bias(UH* est) {
  const bool warm_scene = img_ctx.scene_code == 4 || img_ctx.scene_code == 7;
  const int br = warm_scene ? g_r.bias_r : 1024, bb = warm_scene ? g_r.bias_b : 1024;
  const UB* a = img_ctx.ae_setting;  // pairs (a, b) Q7
  const int R = est[0];
  const int p0 = g_s.ct_points[0][0], p1 = g_s.ct_points[1][0], p2 = g_s.ct_points[2][0], p3 = g_s.ct_points[3][0];
  auto lerp = [](int x, int x0, int x1, int y0, int y1) { return x1 == x0 ? y0 : y0 + (y1 - y0) * (x - x0) / (x1 - x0); };
  int fa = 0, fb = 0;
  // The factors are flat below p0, between p1 and p2, and from p3 up, with linear ramps in between
  // so that the bias does not jump. With p0 = 1100, p1 = 1150, a[0] = 128 and a[2] = 140, R = 1125
  // gives 134.
  if (R < p0) fa = a[0], fb = a[1];
  else if (R < p1) fa = lerp(R, p0, p1, a[0], a[2]), fb = lerp(R, p0, p1, a[1], a[3]);
  else if (R < p2) fa = a[2], fb = a[3];
  else if (R < p3) fa = lerp(R, p2, p3, a[2], a[4]), fb = lerp(R, p2, p3, a[3], a[5]);
  else fa = a[4], fb = a[5];
  // The Q7 factor times the Q10 scene factor stays Q7, hence the division by 128. For fa = 128 and
  // br = 1064 the product is 133, so 1500 becomes 1558. Green is left as the reference.
  est[0] = static_cast<UH>(std::min<std::int64_t>(std::int64_t{est[0]} * (fa * br / 1024) / 128, 0xffff));
  est[2] = static_cast<UH>(std::min<std::int64_t>(std::int64_t{est[2]} * (fb * bb / 1024) / 128, 0xffff));
}

// Moves cur towards the estimate by w / 64, after scaling the estimate to the green gain g. With w
// = 16, g = 1024, est = 1600 and cur = 1400 the result is 1450. The floor of 1 matters because
// awb_algo_run resets the three video gains when one of them is 0.
UH weigh(int w, int g, int est, int cur) {
  const std::int64_t v = (std::int64_t{w} * (std::int64_t{g} * est / 1024) + std::int64_t{64 - w} * cur) / 64;
  return static_cast<UH>(std::clamp<std::int64_t>(v, 1, 0xffff));
}

}  // namespace

// One call per frame: settle or count down skip, estimate, apply the bias, then take the
// precapture, capture or preview path. Precapture and capture set still gains; preview smooths the
// video gains. io->update tells whether the video gains are to be applied.
void awb_algo_run(awb_io_t* io) {
  if (io == nullptr) return;
  io->update = 0;
  io->awb_state = g_s.still_done;
  const int mode = img_ctx.pipeline_state, sub = img_ctx.pipeline_substate;
  const int ipm = img_get_cur_mode();
  const int prev_sub = g_s.last_sub;
  // Saved before the early returns, so that entry into precapture is judged against the frame just
  // before.
  g_s.last_sub = static_cast<UB>(sub);
  const bool precapture = sub == 4 || sub == 2;
  const bool capture = mode == 3 && sub == 3;
  // Step 2: settle after a pipeline mode change.
  if (ipm != g_r.mode || g_r.reinit != 0) {
    g_r.reinit = 0;
    g_r.mode = static_cast<UB>(ipm);
    io->update = 1;
    // No estimate is made on this call. During start-up the next frame estimates at once; later,
    // five frames are passed over first.
    g_s.skip = g_s.first < 12 ? 0 : 5;
    return;
  }
  if (mode == 4 || mode == 2) return;
  // A capture, or the first frame of precapture, must not wait for a countdown left over from
  // preview.
  if (capture) g_s.skip = 0;
  else if (precapture && prev_sub != 4 && prev_sub != 2) g_s.skip = 0;
  else if (g_s.skip > 0) {
    --g_s.skip;
    return;
  }
  // A zero gain makes the set unusable, and green is a divisor further down, so the three restart
  // from 1.0 together.
  if (io->video[0] == 0 || io->video[1] == 0 || io->video[2] == 0) io->video[0] = io->video[1] = io->video[2] = 1024;
  calibrate();
  UH est[3] = {0, 1024, 0};
  bool failed = false;
  switch (g_tune.method) {
    // Plain average of the tiles' G/R and G/B, with no regions and no calibration factors.
    case 1: {
      std::uint64_t sr = 0, sb = 0, n = 0;
      for (int t = 0; t < img_ctx.tile_count && t < IMG_MAX_TILES; ++t) {
        if (img_ctx.tile_r[t] == 0 || img_ctx.tile_b[t] == 0) continue;
        sr += UW{img_ctx.tile_g[t]} * 1024 / img_ctx.tile_r[t];
        sb += UW{img_ctx.tile_g[t]} * 1024 / img_ctx.tile_b[t];
        ++n;
      }
      if (n == 0) failed = true;
      else est[0] = static_cast<UH>(sr / n), est[2] = static_cast<UH>(sb / n);
      break;
    }
    case 2: {
      int pair = g_s.preset < 14 ? g_s.preset : 0;
      // With automatic preset 0, a capture whose counter is 1 to 199 looks at region 7 alone
      // instead of regions 0 to 10.
      if (g_s.preset == 0 && capture && img_ctx.capture_counter >= 1 && img_ctx.capture_counter <= 199) pair = 8;
      const int s = g_tune.ranges[pair][0], e = s + g_tune.ranges[pair][1];
      failed = awb_estimate(s, e, est) != 0;
      break;
    }
    case 3: failed = true; break;
    case 4: {
      // One-push: the centre 24 tiles (rows 2..5, columns 3..8).
      std::uint64_t r = 0, g = 0, b = 0, n = 0;
      const int cols = img_ctx.grid[1] != 0 ? img_ctx.grid[1] : 12;
      for (int row = 2; row <= 5; ++row)
        for (int col = 3; col <= 8; ++col) {
          const int t = row * cols + col;
          if (t >= IMG_MAX_TILES || img_ctx.tile_r[t] == 0 || img_ctx.tile_g[t] == 0 || img_ctx.tile_b[t] == 0) continue;
          r += img_ctx.tile_r[t], g += img_ctx.tile_g[t], b += img_ctx.tile_b[t], ++n;
        }
      UH* slot = g_s.one_push[g_s.push_index];
      // A push with no usable tile still takes a slot and counts as a push; its zeros pull the
      // history average down.
      if (n == 0 || g == 0) slot[0] = slot[1] = slot[2] = 0;
      else {
        slot[0] = static_cast<UH>(std::min<std::uint64_t>(r * 1024 / g, 0xffff));
        slot[1] = 1024;
        slot[2] = static_cast<UH>(std::min<std::uint64_t>(b * 1024 / g, 0xffff));
      }
      g_s.push_index = static_cast<UH>((g_s.push_index + 1) % 5);
      ++g_s.pushes;
      g_s.skip = 4;
      io->update = 0;
      return;
    }
    default: return;
  }
  const int interval = (ipm == 11 || ipm == 12) ? g_tune.interval_fast : g_tune.interval;
  // Scales the pause with the frame rate so that it lasts about as long in time: an interval of 20
  // gives 20 frames at 30 fps and 40 at 60 fps. The cap fits the byte counter.
  g_s.skip = static_cast<UB>(std::min(255, interval * frame_rate_word() / 30));
  if (failed) {
    if (capture) {
      set_gains_from_preset(est, 8);
    } else if (precapture) {
      // Retries on the next frame. Once the count passes 3 the current video gains become the
      // still gains, so precapture ends even if no white is found. The count is shared with
      // preview, so failures there shorten the wait.
      g_s.skip = 0;
      io->update = 0;
      if (++g_s.fail_count > 3) {
        std::memcpy(io->still, io->video, 6);
        g_s.still_done = 1;
        io->awb_state = 1;
      }
      return;
    } else {
      g_s.skip = 4;
      io->awb_state = 0;
      if (g_s.first < 3) {
        // Decided: during the first updates the preset stands for this
        // frame, as it does from the 61st failed frame on; smoothing the
        // current gains back over it would undo it at once.
        set_gains_from_preset(io->video, g_s.preset < 15 ? g_s.preset : 0);
        io->update = 1;
        g_s.fail_count = 0;
        ++g_s.first;
        return;
      }
      // Counting from 0, 61 failures leave the gains as they are. The next one uses the preset as
      // the estimate, so it still goes through the bias and the smoothing.
      if (g_s.fail_count < 61) {
        ++g_s.fail_count;
        io->update = 0;
        return;
      }
      g_s.fail_count = 0;
      io->update = 1;
      set_gains_from_preset(est, g_s.preset < 15 ? g_s.preset : 0);
    }
  } else {
    g_s.fail_count = 0;
  }
  bias(est);
  // Step 10: how far the estimate moved since the last one.
  const UW dr = absdiff(est[0], g_r.last_est[0]), db = absdiff(est[2], g_r.last_est[2]);
  const UW c = dr + db;
  if (c > g_r.est_change) g_r.first_estimate = 0;
  std::memcpy(g_r.last_est, est, 6);
  g_r.est_change = c;
  // A move of more than 30, about 3% of 1.0, restarts the slow-to-fast counter used in the preview
  // path.
  if ((dr > 30 || db > 30) && g_r.first_estimate == 0) g_s.counter = 0;
  const int G = io->video[1];
  if (precapture) {
    g_s.counter = 0, g_s.skip = 0, io->update = 0;
    // Still gains wait for ae_state 1. With skip at 0, an estimate is made on each precapture
    // frame until then.
    if (io->ae_state != 1) return;
    if (g_s.still_done == 0) {
      UH gains[3] = {static_cast<UH>(UW{est[0]} * G / 1024), static_cast<UH>(G), static_cast<UH>(UW{est[2]} * G / 1024)};
      const int cc = img_ctx.capture_counter;
      if (cc == 0 || cc > 200) {
        const int len = std::clamp<int>(g_r.hist_len, 1, 4);
        // Still gains are the mean of len estimates, one per frame, and still_done is set only
        // when the last is in. The index is capped at len - 1 to stay inside the history.
        std::memcpy(g_s.still_hist[std::min<int>(g_s.still_count, len - 1)], gains, 6);
        if (++g_s.still_count >= len) {
          for (int k = 0; k < 3; ++k) {
            UW s = 0;
            for (int i = 0; i < len; ++i) s += g_s.still_hist[i][k];
            io->still[k] = static_cast<UH>(s / static_cast<UW>(len));
          }
          g_s.still_done = 1;
          printk("----------- AWB : %d,%d,%d", io->still[0], io->still[1], io->still[2]);
        }
      } else {
        const UH* p8 = g_tune.presets[8];
        // For counters 1 to 200 preset 8 stands in for the estimate. Below the first breakpoint a
        // third of the estimate is mixed in: preset 1750 with a measured 1000 gives 1500.
        for (int k = 0; k < 3; ++k)
          io->still[k] = est[0] < g_s.ct_points[0][0] ? static_cast<UH>((2 * p8[k] + gains[k]) / 3) : p8[k];
        g_s.still_done = 1;
      }
    }
    io->awb_state = g_s.still_done;
    return;
  }
  if (capture) {
    g_s.still_done = 1;
    io->update = 0;
    const int cc = img_ctx.capture_counter;
    // Other counter values keep the still gains found in precapture. Here cc / 13 picks the row: 1
    // to 12 use row 0, and 91 to 99 use row 7. After a failed estimate the flash row is not
    // applied.
    if (cc >= 1 && cc <= 99) {
      // The flash row: one per capture counter band of its eight.
      const UH* f = g_tune.flash[std::min(7, cc / 13)];
      for (int k = 0; k < 3; ++k) {
        const UW base = k == 1 ? UW(G) : UW{est[k]} * G / 1024;
        io->still[k] = static_cast<UH>(failed ? base : base * f[k] / 1024);
      }
      printk("-------FLASH : %d, AWB : %d,%d,%d", cc, io->still[0], io->still[1], io->still[2]);
    }
    io->awb_state = 1;
    return;
  }
  // Preview and video.
  g_s.still_done = 0, g_s.still_count = 0;
  // Video gains are brought to green = 1024 so that they compare directly with the estimate.
  const int rn = io->video[0] * 1024 / G, bn = io->video[2] * 1024 / G;
  const UW d = absdiff(rn, est[0]) + absdiff(bn, est[2]);
  // Must be computed before last_diff is overwritten: the limit is 120% of the previous distance,
  // so 100 allows 120.
  g_s.growth_limit = g_r.last_diff * 120 / 100;
  g_r.last_diff = d;
  bool smooth_only = false;
  if (img_ctx.scene_code == g_r.scene) {
    // Close to the target the weight climbs by 3 per update. At 64 the gains land on the estimate,
    // and from then on updates stop until the distance exceeds 79 or the scene changes.
    if (d <= 79) {
      g_s.counter = 0;
      if (g_r.w > 63) {
        io->update = 0;
        io->awb_state = 0;
        return;
      }
      g_r.w = static_cast<std::int16_t>(std::min(64, g_r.w + 3));
      g_s.first = 12;
      io->update = 1;
      smooth_only = true;
    }
  } else {
    // A new scene starts the start-up phase over; 200 gives the next growth limit a neutral base
    // of 240.
    g_r.last_diff = 200;
    g_s.first = 0;
    g_r.scene = img_ctx.scene_code;
  }
  if (!smooth_only) {
    io->update = 1;
    int w = g_r.w;
    if (g_tune.speed_mode != 128) {
      w = g_tune.speed_mode;
    } else {
      struct Tier {
        UW above;
        int counter, w_first, w_then;
      };
      // Checked from the largest threshold down, and the first match decides. With the default
      // 716, 400, 300 and 200, a change of 350 picks the third row: weight 4 at first, then 2
      // while changes go on.
      const Tier tiers[4] = {{g_r.t_big, 100, 9, 4},
                             {g_r.t_mid, 70, 6, 3},
                             {3 * g_r.t_mid / 4, 40, 4, 2},
                             {g_r.t_mid / 2, 20, 3, 2}};
      bool hit = false;
      for (const Tier& t : tiers) {
        if (c <= t.above) continue;
        hit = true;
        if (g_s.change_flag == 0) {
          g_s.counter = t.counter, g_s.change_flag = 1, w = t.w_first, g_s.skip = 4;
        } else {
          w = t.w_then;
        }
        break;
      }
      if (!hit) {
        g_s.change_flag = 0;
        // Growth beyond the limit restarts the counter, otherwise it gains 1. Meeting the limit
        // exactly for the eleventh time adds 41 instead; those hits need not be consecutive.
        if (d > g_s.growth_limit) {
          g_s.counter = 0;
        } else if (d == g_s.growth_limit && ++g_s.equal_count >= 11) {
          g_s.equal_count = 0;
          g_s.counter += 41;
        } else {
          ++g_s.counter;
        }
        // The longer the distance stays under control, the larger the step. From 140 the counter
        // jumps to 180 with weight 5, and the next steady update reaches 200 with weight 8.
        if (g_s.counter < 60) w = 2;
        else if (g_s.counter < 100) w = 3;
        else if (g_s.counter < 140) w = 4;
        else if (g_s.counter < 180) g_s.counter = 180, w = 5;
        else g_s.counter = 200, w = 8;
      }
    }
    if (d < 120 && w < 64) ++w;
    if (g_s.first < 12) {
      // The first three updates go half way, 32 / 64. Then the extra weight fades: for w = 2 it
      // gives 32 at first = 3, 17 at 7 and 2 at 11.
      w = g_s.first < 3 ? 32 : w + (11 - g_s.first) * (32 - w) / 8;
      // Left at the top, so that smoothing after start-up goes on at weight 8 while the estimate
      // stays steady.
      g_s.counter = 200;
      ++g_s.first;
      g_s.skip = 4;
    }
    // weigh() needs 64 - w to stay non-negative, and at least 1 keeps the gains moving.
    g_r.w = static_cast<std::int16_t>(std::clamp(w, 1, 64));
  }
  const int w = g_r.w;
  io->video[0] = weigh(w, G, est[0], io->video[0]);
  io->video[2] = weigh(w, G, est[2], io->video[2]);
  if (g_s.debug == 1)
    printk("----awb_first_flg:%d, new_speed:%d, awb:%d,%d,%d", g_r.first_estimate, w, io->video[0], io->video[1],
           io->video[2]);
  io->awb_state = g_s.still_done;
}

awb_view awb_state_view(void) {
  awb_view v{};
  v.preset = g_s.preset, v.skip = g_s.skip, v.first = g_s.first, v.still_done = g_s.still_done;
  v.fail_count = g_s.fail_count, v.counter = g_s.counter, v.w = g_r.w;
  v.t_big = g_r.t_big, v.t_mid = g_r.t_mid, v.last_diff = g_r.last_diff;
  for (int i = 0; i < 4; ++i) v.ct_points[i] = g_s.ct_points[i][0];
  std::memcpy(v.white, g_s.white, sizeof v.white);
  return v;
}

void awb_toggle_debug(void) { g_s.debug = static_cast<UB>(g_s.debug ^ 1); }

// Returns the previous method so that a caller can restore it. The choice outlives awb_reset,
// which does not touch the tuning. A value outside 1 to 4 makes awb_algo_run return before it
// changes the gains of a valid set.
UB awb_set_method(UB method) {
  const UB was = g_tune.method;
  g_tune.method = method;
  return was;
}

// Writes three little-endian 16-bit averages, so out6 must have room for 6 bytes.
void aaa_get_history_avg(UB* out6) {
  if (out6 == nullptr) return;
  // Always over the five entries: an entry not yet pushed counts as 0.
  for (int c = 0; c < 3; ++c) {
    UW sum = 0;
    for (const auto& e : g_s.one_push) sum += e[c];
    le::put16(out6 + 2 * c, sum / 5);
  }
}

UW awb_history_pushes(void) { return g_s.pushes; }

// Overwrites a slot in place without moving push_index or the push count, so a later one-push can
// replace it.
void awb_set_history(int entry, const UH* rgb3) {
  if (entry < 0 || entry >= 5 || rgb3 == nullptr) return;
  std::memcpy(g_s.one_push[entry], rgb3, sizeof g_s.one_push[entry]);
}
// Points into the live state: awb_algo_init refills the contents and awb_reset zeroes them.
const UB* awb_params(void) { return g_s.block; }

// Clears the parameter block and the kept record too, so awb_algo_init must run before estimates
// work again. The preset returns to 0xff, which makes that init reload the preset gains.
void awb_reset(void) {
  g_s = State{};
  g_r = Record{};
}
