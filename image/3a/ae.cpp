// Auto exposure: the exposure program and its initialisation, the EV-index
// mapping and the per-frame control loop.
#include "aaa/ae.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image/img_aaa.h"
#include "image/img_access.h"
#include "image/sensor.h"
#include "aaa/flicker.h"
#include "sys/printk.h"

namespace {

// ------------------------------------------------------------ tables

template <typename T, int N, int E, int Sign>
struct Pow2 {
  // Entry i holds 1024 x 2^(Sign x i / N), rounded, so entry 0 is exactly 1024, entry N is 2048 on
  // an up table and 512 on a down table. The products that use an entry divide by 1024 again.
  std::array<T, E> v{};
  Pow2() {
    for (int i = 0; i < E; ++i) v[static_cast<std::size_t>(i)] = static_cast<T>(std::lround(1024.0 * std::exp2(Sign * i / double(N))));
  }
};
// The 16 and 128 step tables span 6 EV and end at 65536, one more than a UH can hold, so they need
// UW. The 32 and 64 step tables stop after 3 EV at 8192 and fit UH.
const Pow2<UW, 16, 97, 1> kUp16;
const Pow2<UW, 16, 97, -1> kDown16;
const Pow2<UH, 32, 97, 1> kUp32;
const Pow2<UH, 32, 97, -1> kDown32;
const Pow2<UH, 64, 193, 1> kUp64;
const Pow2<UH, 64, 193, -1> kDown64;
const Pow2<UW, 128, 769, 1> kUp128;
const Pow2<UW, 128, 769, -1> kDown128;

// Positions outside the table are held at its ends, so a large step count saturates rather than
// reading past the array. A step count per EV without a table gives 0, which turns any product
// built on it into 0.
UW up_at(int n, int i) {
  switch (n) {
    case 16: return kUp16.v[static_cast<std::size_t>(std::clamp(i, 0, 96))];
    case 32: return kUp32.v[static_cast<std::size_t>(std::clamp(i, 0, 96))];
    case 64: return kUp64.v[static_cast<std::size_t>(std::clamp(i, 0, 192))];
    case 128: return kUp128.v[static_cast<std::size_t>(std::clamp(i, 0, 768))];
    default: return 0;
  }
}
UW down_at(int n, int i) {
  switch (n) {
    case 16: return kDown16.v[static_cast<std::size_t>(std::clamp(i, 0, 96))];
    case 32: return kDown32.v[static_cast<std::size_t>(std::clamp(i, 0, 96))];
    case 64: return kDown64.v[static_cast<std::size_t>(std::clamp(i, 0, 192))];
    case 128: return kDown128.v[static_cast<std::size_t>(std::clamp(i, 0, 768))];
    default: return 0;
  }
}
// The last valid position for n steps per EV, in agreement with the clamps in up_at and down_at.
// The -1 tells ae_ratio_to_steps that there is no table.
int imax_of(int n) { return n == 16 || n == 32 ? 96 : n == 64 ? 192 : n == 128 ? 768 : -1; }

// Tuning record, AE part (the firmware's constant defaults).
struct AeTuning {
  // Falling AGC thresholds: a higher AGC index means less gain. iso_of interpolates between
  // neighbouring entries, so the order must stay descending.
  std::array<int, 10> iso{120, 102, 86, 70, 52, 36, 30, 14, 0, 0};
  UH scene5_scale = 384, scene6_scale = 2048;
  UH max_index_base = 1000;
  std::array<UH, 9> limits{512, 256, 2047, 160, 160, 240, 0, 0, 0};
  UB default_speed = 20;
  UH gain_limit = 176;
};
const AeTuning kTuning;

// Metering rows of the 12 x 8 tile grid: centre-bottom weighted, uniform,
// spot.
std::array<std::array<UB, 96>, 3> make_rows() {
  std::array<std::array<UB, 96>, 3> m{};
  constexpr UB kCentre[8][12] = {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1},
                                 {1, 2, 3, 3, 4, 4, 4, 4, 3, 3, 2, 1}, {2, 3, 3, 4, 5, 5, 5, 5, 4, 3, 3, 2},
                                 {2, 3, 3, 4, 5, 5, 5, 5, 4, 3, 3, 2}, {2, 3, 3, 4, 4, 4, 4, 4, 4, 3, 3, 2},
                                 {3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 3}, {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}};
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 12; ++c) {
      const std::size_t t = static_cast<std::size_t>(r * 12 + c);
      m[0][t] = kCentre[r][c];
      m[1][t] = 1;
      // The spot row gives the four middle tiles weight 3 and the twelve tiles around them weight
      // 1, 24 in total; the other tiles count 0.
      const bool centre = (r == 3 || r == 4) && (c == 5 || c == 6);
      const bool around = r >= 2 && r <= 5 && c >= 4 && c <= 7;
      m[2][t] = centre ? 3 : around ? 1 : 0;
    }
  return m;
}
const std::array<std::array<UB, 96>, 3> kRows = make_rows();

// Luma weight curves: flat, shadow, highlight.
struct Curves {
  std::array<int, 64> flat{}, shadow{}, high{};
  Curves() {
    for (int i = 0; i < 64; ++i) {
      flat[static_cast<std::size_t>(i)] = 32;
      // Starts at 255 for the darkest cell, falls to 32 at cell 8, stays there to cell 48 and ends
      // at 1 in cell 63. The pieces meet at 32, so the weight has no jump for luma_statistic to
      // pass on.
      shadow[static_cast<std::size_t>(i)] = i <= 8 ? 255 - (255 - 32) * i / 8 : i <= 48 ? 32 : 32 - 31 * (i - 48) / 15;
      // The counterpart for bright tiles: 1 at cell 0, 32 from cell 6 to cell 48, then up to 255
      // at cell 63.
      high[static_cast<std::size_t>(i)] = i <= 6 ? 1 + 31 * i / 6 : i <= 48 ? 32 : 32 + (255 - 32) * (i - 48) / 15;
    }
  }
};
const Curves kCurves;

// Speed tables: [speed][frame-rate code] steps 0..4, 7..12 and ramps.
struct SpeedRow {
  // Steps are in EV-index units. The up values raise the index, which cuts exposure, when the
  // picture is too bright; the down values lower it when it is too dark. rup and rdown limit how
  // much the applied step may change per run while it approaches the step chosen here.
  std::array<short, 5> up;
  std::array<short, 6> down;
  std::array<UB, 5> rup;
  std::array<UB, 6> rdown;
};
// Frame-rate codes: 0 = 6 and 7, 1 = 13 and 15, 2 = 25 and 30, 3 other.
constexpr SpeedRow kSpeed[7][4] = {
    {{{1, 4, 12, 24, 4}, {-1, -3, -6, -12, -24, -24}, {1, 2, 3, 4, 4}, {1, 2, 3, 4, 4, 4}},
     {{1, 4, 12, 24, 24}, {-1, -3, -6, -12, -24, -24}, {1, 2, 3, 4, 4}, {1, 2, 3, 4, 4, 4}},
     {{1, 4, 10, 20, 24}, {-1, -3, -6, -12, -24, -24}, {1, 2, 3, 4, 4}, {1, 2, 3, 4, 4, 4}},
     {{1, 3, 8, 16, 20}, {-1, -3, -8, -16, -32, -32}, {1, 2, 3, 3, 3}, {1, 2, 3, 3, 3, 3}}},
    {{{1, 4, 12, 24, 24}, {-1, -3, -6, -12, -24, -24}, {1, 2, 3, 3, 4}, {1, 2, 3, 3, 3, 4}},
     {{1, 4, 10, 20, 24}, {-1, -3, -6, -12, -24, -24}, {1, 2, 3, 4, 4}, {1, 2, 3, 4, 4, 4}},
     {{1, 3, 8, 16, 20}, {-1, -3, -6, -12, -24, -24}, {1, 2, 3, 3, 4}, {1, 2, 3, 3, 3, 4}},
     {{1, 3, 6, 12, 16}, {-1, -3, -6, -12, -24, -24}, {1, 1, 2, 3, 3}, {1, 1, 2, 3, 3, 3}}},
    {{{1, 4, 10, 20, 24}, {-1, -3, -6, -12, -24, -24}, {1, 2, 2, 3, 3}, {1, 2, 2, 3, 3, 3}},
     {{1, 3, 8, 16, 20}, {-1, -3, -6, -12, -24, -24}, {1, 2, 3, 3, 4}, {1, 2, 3, 3, 3, 4}},
     {{1, 3, 6, 12, 16}, {-1, -3, -6, -12, -24, -24}, {1, 2, 2, 3, 3}, {1, 2, 2, 3, 3, 3}},
     {{1, 2, 4, 8, 12}, {-1, -2, -4, -8, -16, -20}, {1, 1, 1, 2, 2}, {1, 1, 1, 2, 2, 2}}},
    {{{1, 3, 8, 16, 20}, {-1, -3, -6, -12, -24, -24}, {1, 1, 2, 2, 2}, {1, 1, 2, 2, 2, 2}},
     {{1, 3, 6, 12, 12}, {-1, -3, -6, -12, -24, -24}, {1, 2, 2, 3, 3}, {1, 2, 2, 3, 3, 3}},
     {{1, 2, 4, 8, 12}, {-1, -2, -4, -8, -16, -20}, {1, 1, 2, 2, 2}, {1, 1, 2, 2, 2, 2}},
     {{1, 2, 3, 4, 16}, {-1, -2, -3, -4, -8, -16}, {1, 1, 1, 1, 2}, {1, 1, 1, 1, 1, 2}}},
    {{{1, 3, 6, 12, 16}, {-1, -3, -6, -12, -24, -24}, {1, 1, 1, 1, 2}, {1, 1, 1, 1, 2, 2}},
     {{1, 2, 4, 8, 12}, {-1, -2, -4, -8, -16, -20}, {1, 1, 2, 2, 2}, {1, 1, 2, 2, 2, 2}},
     {{1, 2, 3, 5, 14}, {-1, -2, -3, -5, -10, -14}, {1, 1, 1, 1, 2}, {1, 1, 1, 1, 2, 2}},
     {{1, 1, 2, 3, 20}, {-1, -1, -2, -3, -6, -20}, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}}},
    {{{1, 2, 4, 8, 12}, {-1, -2, -4, -8, -16, -16}, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}},
     {{1, 2, 3, 5, 14}, {-1, -2, -3, -5, -10, -14}, {1, 1, 1, 1, 2}, {1, 1, 1, 1, 2, 2}},
     {{1, 1, 2, 3, 16}, {-1, -1, -2, -3, -6, -16}, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}},
     {{1, 1, 1, 2, 24}, {-1, -1, -1, -2, -3, -24}, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}}},
    {{{1, 2, 3, 5, 14}, {-1, -2, -3, -5, -10, -14}, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}},
     {{1, 1, 2, 3, 16}, {-1, -1, -2, -3, -6, -16}, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}},
     {{1, 1, 1, 2, 20}, {-1, -1, -1, -2, -3, -20}, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}},
     {{1, 1, 1, 1, 32}, {-1, -1, -1, -1, -1, -32}, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}}},
};

// ------------------------------------------------------------ state

constexpr int kEntries = 4000;

// One exposure line, indexed by EV index: a higher index means less light. A shutter of 0 marks an
// index the line does not cover, and ae_map_index then takes the other line.
struct Line {
  std::array<std::int16_t, kEntries> shutter{}, agc{}, dgain{};
};

// The built exposure program. Run 1 (r1 entries) trades gain at fixed shutters across two
// overlapping lines; run 2 (r2 entries) shortens the shutter at the least gain. s is the number of
// index steps per EV, n the gain position of least gain, and P the first gain position inside the
// span of each variant.
struct Program {
  bool built = false;
  int key = 0, rate_read = 0;
  Line line[2];
  std::array<std::int16_t, kEntries> iris{};
  int active = 0;
  int s = 128;
  int r1 = 0, r2 = 0;
  int region[3][2]{};
  int min_index = 0, min_low = 0, min_mid = 0, max_index = 0, last_index = 0;
  int n = 0, P[4]{};
  int dgain_start = 0, dgain_count = 0;
};
Program g_prog;

// Working state of the loop and the mapping. ae_map_index writes part of it as a side effect
// (at_floor, fresh, force_apply, skip, ramp), so even a mapping made for a still changes what the
// next video run sees.
struct AeState {
  UB debug = 0, speed_debug = 0, at_floor = 0, flicker_base = 0, below_min = 0, fresh = 0;
  UB frame_rate_read = 0, frame_rate = 0, skip = 0, fixed_target = 0, speed_hold = 0, still_done = 0;
  UB still_count = 0;
  UB wait_region[3]{}, wait_low = 0, wait_high = 0;
  H force_apply = 0;
  UH fixed_target_value = 0;
  H last_step = 0;
  UH gain_limit = 176, target_scale = 1024;
  std::array<UH, 12> limit_words{};
  int smoothed_target = 0;
  int accumulated_step = 0;
  UW target = 0, target_unbiased = 0, luma = 0, luma_peak = 0;
  int max_frame = 0;
  int ramp = 0;
  UB tol_move = 2, tol_hold = 8;
  std::array<H, 8> still_hist{};
  bool first_build = true;
};
AeState g_ae;

// Settings and what the last build was made from. The built_ fields start at values that match no
// accepted rate or setting, so the first ae_algo_init builds. step_mode is 0 for the ramped step,
// 1 from reset until the loop has acted, 2 for far too bright and 3 for far too dark.
struct AeStatus {
  UB settle = 1, step_mode = 1, flicker_state = 20, ae_trick = 1, curve_blend = 128, speed = 255, scene = 255,
     option = 255;
  UB built_setting = 255, built_rate = 255, built_mode = 20, built_base = 255;
  UB speed_mode = 20, tolerance = 3, loop_mode = 20, still_history = 1, roi_first = 1;
  H luma_stat_min = -1;
  H bias = 255;
  std::array<UH, 8> words{};
  UB sweep_mode = 0;
  H sweep_len = 0;
};
AeStatus g_st;

struct ShutterInfo {
  int S = 2048, s = 128, F120 = 1268, F100 = 1234, F60 = 1140, F50 = 1106, F30 = 1012, F25 = 978, F15 = 884;
  int F2 = 0;
};
// Reads the sensor's shutter indices afresh on each call. They count in 1/s EV and a larger index
// is a shorter shutter: with the defaults 1/60 s is 1140 and 1/30 s is 1012, exactly 128 steps or
// 1 EV apart.
ShutterInfo shutter_info() {
  sensor_shutter_info si{};
  sensor_get_shutter_info(&si);
  ShutterInfo r;
  r.S = si.index_count;
  r.s = si.index_per_ev & 0xff;
  r.F120 = si.idx_1_120, r.F100 = si.idx_1_100, r.F60 = si.idx_1_60, r.F50 = si.idx_1_50;
  r.F30 = si.idx_1_30, r.F25 = si.idx_1_25, r.F15 = si.idx_1_15, r.F2 = si.unwritten;
  return r;
}

struct GainRec {
  int steps = 16;  // gain steps per EV
  int limit = 96;  // AGC index of the least gain
};
GainRec gain_rec() {
  sensor_agc_limits l{};
  sensor_get_agc_range(&l);
  GainRec g;
  // A zero step count is replaced by 1 because it is used as a divisor later.
  g.steps = l.rows_per_doubling != 0 ? l.rows_per_doubling : 1;
  g.limit = l.row_last;
  return g;
}

// The current frame rate, or the low byte of the base rate while the sensor reports no current
// one.
int cur_rate_word() {
  sensor_status_t st{};
  sensor_get_status(&st);
  return st.cur_fps != 0 ? st.cur_fps : (st.base_fps & 0xff);
}

// Shutter steps per gain row, 128 / 16 = 8 with the defaults; at least 1 because ae_map_index
// divides by it.
int r_of(const ShutterInfo& si, const GainRec& g) { return std::max(1, si.s / std::max(1, g.steps)); }

// ------------------------------------------------------------ program

// Sensor gain table of kind 27: position T - j is j/128 EV above the least
// gain: the sensor's row every 8 positions (16 rows per EV), the eighths of
// a row in digital gain, so each position is 1/128 EV of the picture.
struct GainEntry {
  int agc, dgain;
};
std::vector<GainEntry> sensor_gain_table(int kind, const GainRec& g, int s) {
  std::vector<GainEntry> t;
  if (kind == 27) {
    const int per_row = std::max(1, s / std::max(1, g.steps));
    const int T = 767;
    t.resize(T + 1);
    for (int j = 0; j <= T; ++j) {
      // With 128 steps and 16 rows per EV, per_row is 8. For j = 13 the row is limit - 1 and the 5
      // remaining eighths become a digital gain of 1052, so analog and digital gain together move
      // in even 1/128 EV steps.
      const int row = std::max(0, g.limit - j / per_row);
      t[static_cast<std::size_t>(T - j)] = {row, static_cast<int>(up_at(128, (j % per_row) * 128 / s))};
    }
  } else {
    if (kind != 13 && kind != 14) printk("----- Use deafult AE parameters ----");
    // Identity over the sensor's AGC range.
    t.resize(static_cast<std::size_t>(g.limit + 1));
    for (int i = 0; i <= g.limit; ++i) t[static_cast<std::size_t>(i)] = {i, 1024};
  }
  return t;
}

struct Variant {
  std::vector<int> agc, dgain;
};

// Builds both lines for a program key in three stages: gain variants from g_st.words, shutter
// stretches on the two lines, then the merge of both into p.line. The words must be in g_st before
// the call. rate_read is the sensor's own rate and decides which variant applies, while key
// decides the shutters.
void build_program(int key, int rate_read, int kind) {
  Program& p = g_prog;
  const ShutterInfo si = shutter_info();
  const GainRec g = gain_rec();
  const int s = std::max(1, si.s);
  p.s = s;
  const std::vector<GainEntry> table = sensor_gain_table(kind, g, s);
  const int T = static_cast<int>(table.size()) - 1;
  // 1. Gain variants from the program words (the AE's copy kept in range).
  int sp[4], dp[4];
  for (int v = 0; v < 4; ++v) {
    // Words 0 to 3 give the sensor-gain span and words 4 to 7 the extra digital span, both in
    // thirds of an EV. An out-of-range sensor span becomes 36, the widest, instead of the nearest
    // bound.
    int a = g_st.words[static_cast<std::size_t>(v)], b = g_st.words[static_cast<std::size_t>(v + 4)];
    if (a < 9 || a > 36) a = 36;
    if (b > 24) b = 24;
    // A span past the sensor table is cut to the gain the table has.
    sp[v] = std::min(a, 3 * T / s);
    dp[v] = b;
  }
  int M = 0;
  for (int v = 0; v < 4; ++v) M = std::max(M, sp[v] + dp[v]);
  // The variants share one length, set by the widest span, and are aligned at the top: position n
  // is the least gain in each of them. That lets a gain position be used with whichever variant
  // the shutter calls for.
  const int n = s * M / 3 + 1;
  p.n = n;
  Variant var[4];
  for (int v = 0; v < 4; ++v) {
    var[v].agc.assign(static_cast<std::size_t>(n + 1), 0);
    var[v].dgain.assign(static_cast<std::size_t>(n + 1), 1024);
    // The top of the variant comes straight from the sensor table. A span of 17 thirds copies
    // positions n - 725 to n, since 128 x 17 / 3 = 725.
    const int copied = s * sp[v] / 3;
    for (int j = 0; j <= copied; ++j) {
      var[v].agc[static_cast<std::size_t>(n - j)] = table[static_cast<std::size_t>(T - j)].agc;
      var[v].dgain[static_cast<std::size_t>(n - j)] = table[static_cast<std::size_t>(T - j)].dgain;
    }
    const GainEntry low = table[static_cast<std::size_t>(T - copied)];
    // Below the copied part the AGC index stays at the highest gain reached and digital gain grows
    // by 1/s EV per position downwards. The multiplier stops rising at 768 table steps, 64 times.
    for (int j = 0, pos = n - copied - 1; pos >= 0; ++j, --pos) {
      var[v].agc[static_cast<std::size_t>(pos)] = low.agc;
      var[v].dgain[static_cast<std::size_t>(pos)] =
          static_cast<int>(std::int64_t{low.dgain} * up_at(128, std::min(j * 128 / s, 768)) / 1024);
    }
    // Where this variant's own span starts; the widest variant gets 0. The shutter stretches begin
    // at these positions, so a narrow span lifts the starting gain position.
    p.P[v] = std::max(0, n - 1 - s * (sp[v] + dp[v]) / 3);
  }
  const int P1 = p.P[0], P2 = p.P[1], P3 = p.P[2], P4 = p.P[3];
  // 2. Shutter runs: per line the shutter and the gain position of run 1.
  std::array<std::vector<int>, 2> sh, gp;
  for (int l = 0; l < 2; ++l) {
    sh[static_cast<std::size_t>(l)].assign(3000, 0);
    gp[static_cast<std::size_t>(l)].assign(3000, 0);
  }
  // Lays a fixed shutter F over count indices while the gain position climbs by one per index, so
  // the light falls by one step per index. Entries outside the array are dropped and the gain
  // position is held within 0 to n.
  auto stretch = [&](int l, int F, int at, int from, int count) {
    for (int k = 0; k < count; ++k) {
      const int i = at + k;
      if (i < 0 || i >= 3000) continue;
      sh[static_cast<std::size_t>(l)][static_cast<std::size_t>(i)] = F;
      gp[static_cast<std::size_t>(l)][static_cast<std::size_t>(i)] = std::clamp(from + k, 0, n);
    }
  };
  int R1 = 0, R2 = 0, run2_from = 0;
  bool run2_line[2] = {false, false};
  int min_index = 0, min_mid = 0;
  const int h = s / 2, h3 = 3 * s / 2;
  switch (key) {
    case 30: case 25: case 50: {
      const int a = std::min(P2, P3), z = P2 + s - a, L = n - P2;
      if (key == 30 || key == 25) {
        const int Ff = key == 30 ? si.F30 : si.F25, Fq = key == 30 ? si.F120 : si.F100;
        const int Fl = key == 30 ? si.F15 : si.F25 - s, Fh = key == 30 ? si.F60 : si.F50;
        stretch(0, Ff, z, P2, L + 1);
        stretch(0, Fq, z + L + h + 1, n - h3 + 1, h3);
        stretch(1, Fl, 0, a, z + h);
        stretch(1, Fh, z + L - h + 2, n - h3 + 1, h3 - 1);
        // One past the end of the short stretch: it starts at z + L + h + 1 and is h3 long, and h
        // + h3 is 2s. Run 2 then goes on from the next shorter shutter at the least gain, without
        // a gap.
        R1 = z + L + 2 * s + 1;
        run2_line[0] = true;
        run2_from = Fq + 1;
        // Run 2 reaches the shortest shutter from its own start (for key 25
        // too, which starts at 1/100 s).
        R2 = si.S - Fq - 1;
      } else {
        stretch(0, si.F50, z, P2, L + 1);
        stretch(1, si.F25, 0, a, z + h);
        stretch(1, si.F100, z + L - h + 1, n - h3 + 1, h3);
        R1 = z + L + s + 1;
        run2_line[1] = true;
        run2_from = si.F100 + 1;
        R2 = si.S - si.F100 - 1;
      }
      min_index = min_mid = z;
      break;
    }
    case 60: case 100: {
      // Three shutters 1 EV apart are chained here: z is where the middle one starts and y + z
      // where the shortest frame-rate shutter starts. Neighbouring shutters sit on opposite lines,
      // so their overlaps never compete for one entry.
      const int a = std::min(P1, P2), b = std::min(P3, a), y = P1 + s - a, z = a + s - b, L = n - P1;
      if (key == 60) {
        stretch(0, si.F15, 0, b, z + h);
        stretch(0, si.F60, y + z, P1, L + 1);
        stretch(1, si.F30, z, a, y + h);
        stretch(1, si.F120, y + z + L - h + 1, n - h3 + 1, h3);
        R1 = y + z + L + s + 1;
        run2_line[1] = true;
        run2_from = si.F120 + 1;
        R2 = si.S - si.F120 - 1;
      } else {
        stretch(0, si.F25, 0, b, z + h);
        stretch(0, si.F100, y + z, P1, L + 1);
        stretch(1, si.F50, z, a, y + h);
        R1 = y + z + L + 1;
        run2_line[0] = true;
        run2_from = si.F100 + 1;
        R2 = si.S - si.F100 - 1;
      }
      // Three floors result: y + z for the fast shutter, z for the middle one, and 0, set further
      // down as min_low, for the slow one.
      min_index = y + z;
      min_mid = z;
      break;
    }
    case 120:
      // Both lines are the same at 120 frames per second, so it makes no difference which one is
      // active. The gain starts at P4, the span of the fourth variant.
      stretch(0, si.F120, 0, P4, n - P4 + 1);
      stretch(1, si.F120, 0, P4, n - P4 + 1);
      R1 = n - P4 + 1;
      run2_line[0] = run2_line[1] = true;
      run2_from = si.F120 + 1;
      R2 = si.S - si.F120 - 1;
      break;
    default: {
      const int base = key % 1000, fam = key / 1000;
      int F = 0, gpos = 0;
      switch (base) {
        case 15: F = si.F15, gpos = P3; break;
        case 25: F = si.F25, gpos = P3; break;
        case 30: F = si.F30, gpos = P2; break;
        case 50: F = si.F50, gpos = P2; break;
        case 60: F = si.F60, gpos = P1; break;
        case 100: F = si.F100, gpos = P1; break;
        default: return;
      }
      if (fam == 1) {
        stretch(0, F, 0, gpos, n - gpos + 1);
        stretch(1, F, 0, gpos, n - gpos + 1);
        R1 = n - gpos + 1;
      } else if (fam == 2) {
        run2_line[0] = run2_line[1] = true;
        run2_from = F;
        R2 = si.S - F - 1;
      } else {
        return;
      }
      break;
    }
  }
  R1 = std::clamp(R1, 0, 3000);
  // Run 2 is cut to the room left behind run 1, since both share the fixed arrays.
  R2 = std::clamp(R2, 0, kEntries - R1);
  // 3. Composition.
  for (int l = 0; l < 2; ++l) {
    Line& ln = p.line[l];
    ln.shutter.fill(0);
    ln.agc.fill(0);
    ln.dgain.fill(0);
    for (int i = 0; i < R1; ++i) {
      const int F = sh[static_cast<std::size_t>(l)][static_cast<std::size_t>(i)];
      // The entry stays 0, the mark of an uncovered index that ae_map_index tests for.
      if (F == 0) continue;
      const int pos = gp[static_cast<std::size_t>(l)][static_cast<std::size_t>(i)];
      int v;
      if (rate_read == 120) v = 3;
      else if (rate_read == 60 && F >= si.F60) v = 0;
      else if (F >= si.F30) v = 1;
      else v = 2;  // 1/30 s and longer; beyond 1/15 s too (the longest variant)
      ln.shutter[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(F);
      ln.agc[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(var[v].agc[static_cast<std::size_t>(pos)]);
      ln.dgain[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(var[v].dgain[static_cast<std::size_t>(pos)]);
    }
    if (!run2_line[l]) continue;
    for (int k = 0; k < R2; ++k) {
      const std::size_t i = static_cast<std::size_t>(R1 + k);
      // Only the shutter moves in run 2, one step per index, while the gain rests at position n,
      // the least gain. The limit keeps the shutter inside the sensor's table.
      ln.shutter[i] = static_cast<std::int16_t>(std::min(run2_from + k, si.S - 1));
      ln.agc[i] = static_cast<std::int16_t>(var[0].agc[static_cast<std::size_t>(n)]);
      ln.dgain[i] = static_cast<std::int16_t>(var[0].dgain[static_cast<std::size_t>(n)]);
    }
  }
  p.r1 = R1;
  p.r2 = R2;
  p.region[0][0] = 0, p.region[0][1] = R1;
  p.region[1][0] = R1 + 1, p.region[1][1] = R1 + 1 + R2;
  p.region[2][0] = p.region[2][1] = R1 + R2 + 2;
  p.last_index = std::max(0, R1 + R2 - 1);
  // Video stops 2 EV before the end of the program when run 2 is longer than that; last_index
  // keeps the full length for the mappings of another kind than 0.
  p.max_index = std::max(0, R1 + R2 - 1 - (R2 > 2 * s ? 2 * s : 0));
  p.min_index = min_index;
  p.min_mid = min_mid;
  p.min_low = 0;
  // 4. Iris: this board's lens has no iris control.
  p.iris.fill(0);
  p.key = key;
  p.rate_read = rate_read;
  p.built = true;
  // 5. Default tolerance until the loop's speed selection.
  g_ae.tol_move = s == 128 ? 4 : 2;
  g_ae.tol_hold = s == 128 ? 32 : 8;
  for (auto& w : g_ae.wait_region) w = 0;
  g_ae.wait_low = g_ae.wait_high = 0;
}

// Linear between two thresholds: AGC index 96 lies between 86 (ISO 200) and 102 (ISO 100) and
// gives 200 - 10 x 100 / 16 = 138. From 120 on the answer is 50, and below 14 it is 0.
int iso_of(int a) {
  const auto& t = kTuning.iso;
  if (a >= t[0]) return 50;
  static constexpr int kHigh[7] = {100, 200, 400, 800, 1600, 3200, 6400}, kLow[7] = {50, 100, 200, 400, 800, 1600, 3200};
  for (int k = 0; k < 7; ++k) {
    const int hi = t[static_cast<std::size_t>(k)], lo = t[static_cast<std::size_t>(k + 1)];
    if (lo <= a && a < hi) return kHigh[k] - (a - lo) * kLow[k] / std::max(1, hi - lo);
  }
  return 0;
}

// The lowest EV index the mapping may use now. Later tests override earlier ones, so their order
// is part of the rule: flicker state 1 under the automatic setting wins over mode 11, which wins
// over the 15 frames per second case and the low-rate setting.
int choose_min() {
  const Program& p = g_prog;
  int m = p.min_index;
  const int rate = g_ae.frame_rate_read;
  if (img_ctx.low_rate == 1) {
    m = p.min_low;
    if (rate == 60 || rate == 50) m = p.min_index;
    if (rate == 30 || rate == 25) m = p.min_mid;
  }
  // Tests the rate as read from the sensor. ae_algo_init builds the 30 program for 15 frames per
  // second, and this opens that program's slow-shutter part.
  if (rate == 15) m = p.min_low;
  if (img_get_cur_mode() == 11) m = p.min_mid;
  if (img_ctx.ae_ctrl[0] == 0 && g_st.flicker_state == 1) m = p.min_index;
  return m;
}

// Image control reads the active line: its slow-shutter control asks the
// sensor for the frame rate each video shutter of the line needs, and its
// state exposure queries read the line's shutter table.
img_ae_record g_line_rec{};
// Hands out a pointer into g_prog, not a copy, so readers see the active line's current contents.
// It has to run after a change of the active line or of the built flag; without a program it
// withdraws the pointers so that no stale table is read.
void publish_active_line() {
  if (!g_prog.built) {
    img_aaa_params.ae_table_addr = nullptr;
    img_set_ae_record(nullptr);
    return;
  }
  const std::int16_t* sh = g_prog.line[g_prog.active].shutter.data();
  g_line_rec.index_table = reinterpret_cast<const UH*>(sh);
  img_aaa_params.ae_table_addr = sh;
  img_set_ae_record(&g_line_rec);
}

}  // namespace

// ------------------------------------------------------------ interfaces

const UW* ae_up16() { return kUp16.v.data(); }
const UW* ae_down16() { return kDown16.v.data(); }
const UH* ae_up32() { return kUp32.v.data(); }
const UH* ae_down32() { return kDown32.v.data(); }
const UH* ae_up64() { return kUp64.v.data(); }
const UH* ae_down64() { return kDown64.v.data(); }
const UW* ae_up128() { return kUp128.v.data(); }
const UW* ae_down128() { return kDown128.v.data(); }

// How many 1/n EV steps ref lies above (positive) or below (negative) cur. With n = 128, cur 100
// and ref 200 give 128; the reverse gives -128. The loop passes the target as cur and the luma as
// ref, so a picture that is too bright gives a positive step and a higher index. The result
// saturates at the table's end; a cur of 0 gives the full positive count.
int ae_ratio_to_steps(int n, UW cur, UW ref) {
  const int imax = imax_of(n);
  if (imax < 0) return 0;
  if (ref < cur) {
    int best = 0;
    for (int i = 0; i <= imax; ++i)
      if (std::uint64_t{ref} * up_at(n, i) / 1024 <= cur) best = i;
      else break;
    return -best;
  }
  int best = 0;
  for (int i = 0; i <= imax; ++i)
    if (cur <= std::uint64_t{ref} * down_at(n, i) / 1024) best = i;
    else break;
  return best;
}

// Turns an EV index into an exposure record, or returns -1 without a program or an output. Kind 0
// is the loop's mapping: it favours the line in use, stops at max_index and arms the re-send
// counters. Another kind may go up to last_index, and kind 1 picks the line afresh.
int ae_map_index(int kind, int index, img_exposure_t* out) {
  Program& p = g_prog;
  if (!p.built || out == nullptr) return -1;
  const ShutterInfo si = shutter_info();
  const GainRec g = gain_rec();
  const int minimum = choose_min();
  g_ae.at_floor = 0;
  int i = std::min(index, p.max_index);
  if (kind != 0) i = std::min(index, p.last_index);
  if (i <= minimum) {
    i = minimum;
    g_ae.at_floor = 1;
  }
  const std::size_t at = static_cast<std::size_t>(std::clamp(i, 0, kEntries - 1));
  const Line& A = p.line[0];
  const Line& B = p.line[1];
  // Starts from the kept video exposure, also for stills, so fields not set below keep their
  // values, among them the upper byte of extra1 and the flash byte that the hysteresis at the end
  // relies on.
  img_exposure_t e = img_ctx.exp_video;
  if (kind == 1) {
    // Takes the line with the shorter shutter. An uncovered index reads 0 and therefore loses to a
    // covered one.
    p.active = A.shutter[at] > B.shutter[at] ? 0 : 1;
  } else {
    // The active line is kept as long as it covers the index, which stops the exposure from
    // flipping between two shutters in an overlap.
    if (p.line[p.active].shutter[at] == 0) p.active = A.shutter[at] != 0 ? 0 : 1;
    if (i < p.min_index + p.s) {
      g_ae.skip = g_ae.wait_low;
      g_ae.force_apply = 6;
    } else {
      g_ae.skip = g_ae.wait_high;
    }
    g_ae.fresh = 1;
    const std::size_t mi = static_cast<std::size_t>(std::clamp(p.min_index, 0, kEntries - 1));
    // The shutter the program has at min_index. A line still on a longer shutter than this is left
    // for the one with the shorter shutter, so the slow shutter ends as soon as the other line can
    // take over.
    const int at_min = std::max(A.shutter[mi], B.shutter[mi]);
    if (p.line[p.active].shutter[at] != 0 && p.line[p.active].shutter[at] < at_min)
      p.active = A.shutter[at] > B.shutter[at] ? 0 : 1;
  }
  const Line& L = p.line[p.active];
  e.index = static_cast<UH>(i);
  e.shutter = static_cast<UH>(L.shutter[at]);
  int agc = L.agc[at];
  e.iris = static_cast<UH>(p.iris[at]);
  e.dgain = static_cast<UH>(L.dgain[at]);
  if (kind == 0 && g_st.ae_trick == 0) {
    // Low-light gain ramp: at the floor with a very dark peak, more gain.
    const int m = g_st.luma_stat_min >= 0 ? g_st.luma_stat_min : static_cast<int>(g_ae.target_unbiased / 10);
    const int step = std::max(1, g.steps / 8);
    if (i == minimum && static_cast<int>(g_ae.luma_peak) <= m) {
      // Adding to the AGC index moves it towards g.limit, the least gain, and a darker peak allows
      // a longer way. With limit 96 and agc 20 the bounds are 58, 45 and 39. The ramp grows by
      // steps / 8 per call until the bound is reached, and shrinks at the same pace once the
      // condition is gone, so the gain does not jump.
      const int lim = static_cast<int>(g_ae.luma_peak) <= m / 3       ? (g.limit + agc) / 2
                      : static_cast<int>(g_ae.luma_peak) <= 2 * m / 3 ? (g.limit + 2 * agc) / 3
                                                                       : (g.limit + 3 * agc) / 4;
      agc += g_ae.ramp;
      if (agc < lim) g_ae.ramp += step;
    } else if (g_ae.ramp > 0) {
      agc += g_ae.ramp;
      g_ae.ramp = std::max(0, g_ae.ramp - step);
    }
    agc = std::min(agc, g.limit);
  }
  e.agc = static_cast<UH>(agc);
  e.extra0 = static_cast<UH>(iso_of(agc));
  if (g_ae.debug == 1)
    printk("ae_luma_stat=%5d,ae_target=%5d,agc=%5d,shutter=%5d,iris=%5d,dgain=%5d", static_cast<int>(g_ae.luma),
           static_cast<int>(g_ae.target), agc, e.shutter, e.iris, e.dgain);
  if (index > g_ae.max_frame) img_ctx.exp_saturated = 0xFF;
  // Flash byte: whether the total gain stays within the limit without flash.
  const int r = r_of(si, g);
  // Shutter and gain on one scale of gain rows: 1/60 s at AGC index 96 is (1140 - 1012) / 8 + 96 =
  // 112, which is within 176 and sets the byte. It is cleared only above 176 + s; between the two
  // bounds the previous value stays.
  const int total = (static_cast<int>(e.shutter) - si.F30) / r + agc;
  UB flash = static_cast<UB>(e.extra1 & 0xff);
  if (total <= g_ae.gain_limit) flash = 1;
  else if (total > g_ae.gain_limit + p.s) flash = 0;
  e.extra1 = static_cast<UH>((e.extra1 & 0xff00u) | flash);
  *out = e;
  g_ae.below_min = static_cast<UB>(i < p.min_index);
  publish_active_line();
  return 0;
}

// Rebuilds the program when the setting, rate, mode, flicker base or control words changed, or
// when a rebuild is forced, then maps the kept exposures into it. A rate outside the list returns
// early and leaves the earlier program in place.
void ae_algo_init(void) {
  sensor_status_t st{};
  sensor_get_status(&st);
  int rate = st.base_fps & 0xff;
  const int read = rate;
  if (rate == 15) rate = 30;
  if (rate != 25 && rate != 30 && rate != 50 && rate != 60 && rate != 120 && rate != 240) {
    printk("------------------- ae algorithm initial error !! -------------------");
    return;
  }
  const int setting = img_ctx.ae_ctrl[0];
  if (setting == 0 && g_st.flicker_state == 11) g_ae.flicker_base = (rate == 50 || rate == 25) ? 2 : 1;
  std::array<UH, 8> words{};
  // Eight little-endian words from control bytes 4 to 19: the gain spans that build_program reads.
  for (std::size_t i = 0; i < 8; ++i)
    words[i] = static_cast<UH>(img_ctx.ae_ctrl[4 + 2 * i] | img_ctx.ae_ctrl[5 + 2 * i] << 8);
  const int mode = img_get_cur_mode();
  const bool forced = img_ctx.byte_c == 1 || g_st.flicker_state == 1 || g_st.step_mode == 1;
  const bool same = setting == g_st.built_setting && rate == g_st.built_rate && mode == g_st.built_mode &&
                    g_ae.flicker_base == g_st.built_base && words == g_st.words && g_prog.built;
  if (!same || forced) {
    const int prev_rate = g_st.built_rate;
    const int prev_base = g_st.built_base;
    g_st.scene = 255;
    // Stored before build_program, which takes the words from here. The rates below must likewise
    // be set before ae_map_index, because choose_min reads them.
    g_st.words = words;
    g_st.built_setting = static_cast<UB>(setting);
    g_st.built_rate = static_cast<UB>(rate);
    g_st.built_mode = static_cast<UB>(mode);
    g_ae.frame_rate_read = static_cast<UB>(read);
    g_ae.frame_rate = static_cast<UB>(rate);
    int key = rate;
    int base = setting == 1 ? 1 : setting == 2 ? 2 : g_ae.flicker_base;
    if (setting == 0 && g_ae.flicker_base == 0) {
      base = (rate == 50 || rate == 25) ? 2 : 1;
      printk(base == 2 ? "\n----------- Flicker rate : 50Hz.-----------" : "\n----------- Flicker rate : 60Hz.-----------");
    } else if (base == 1) {
      // Picks shutters that are whole multiples of the lamp's flicker period, which is 1/120 s on
      // 60 Hz mains. A 25 frames per second sensor thus gets the 30 program.
      key = rate == 50 ? 60 : rate == 25 ? 30 : rate;
      printk("\n-----------Flicker rate : 60Hz.-----------");
    } else {
      // On 50 Hz mains the period is 1/100 s: 30 frames per second uses the 50 program (1/25, 1/50
      // and 1/100 s) and 60 uses the 100 program.
      key = rate == 60 ? 100 : rate == 30 ? 50 : rate;
      printk("\n-----------Flicker rate : 50Hz.-----------");
    }
    g_ae.flicker_base = static_cast<UB>(base);
    img_ctx.flicker_base = static_cast<UB>(base);
    printk("-------------Frame rate : %3d.------------\n", key);
    sensor_mode_cfg cfg{};
    sensor_get_mode_config(&cfg);
    if (key == 240) {
      // No program at 240 frames per second: AE maps nothing and the kept
      // exposure stays.
      g_prog.built = false;
      printk("----- No AE program at 240 frames per second ----");
    } else {
      build_program(key, read, cfg.cfg1);
      // The board's sensor has no digital-gain correction run fitted.
      g_prog.dgain_start = g_prog.dgain_count = 0;
    }
    if (g_prog.built) {
      if (rate != prev_rate && (g_st.step_mode == 1 || prev_rate == 120 || prev_rate == 240))
        img_ctx.exp_still.index = static_cast<UH>(std::max(0, g_prog.r1 - 1));
      const ShutterInfo si = shutter_info();
      int still = img_ctx.exp_still.index;
      if (base == 1 && prev_base == 2) still += si.F60 - si.F50;
      if (base == 2 && prev_base == 1) still -= si.F60 - si.F50;
      still = std::max(still, g_prog.min_index);
      img_exposure_t e{};
      ae_map_index(1, still, &e);
      img_ctx.exp_still = e;
      // The video exposure too is one of the program from now on: image
      // control applies it when the pipeline starts, and the kept record (no
      // shutter yet on a first start) would ask the sensor for a frame longer
      // than the rate's. A first start begins where the gain is least and
      // the shutter starts to shorten; the loop moves it from there.
      const int kept = img_ctx.exp_video.shutter != 0 ? img_ctx.exp_video.index : g_prog.r1;
      const int video = std::max<int>(kept, g_prog.min_index);
      // Mapped after the still on purpose: each mapping may change the active line, and the one
      // left active is published to image control, so it has to be the video's.
      ae_map_index(1, video, &e);
      img_ctx.exp_video = e;
      img_aaa_params.exp_video = e;
    }
    publish_active_line();
    g_st.built_base = static_cast<UB>(base);
    // Makes ae_algo_run send the mapped exposure again for the next runs before it starts to
    // regulate. While step_mode is 1 it cuts this to a single run.
    g_st.settle = 6;
  }
  if (img_ctx.aaa_option != g_st.option) {
    g_st.option = img_ctx.aaa_option;
    g_st.settle = 6;
    g_ae.fresh = 1;
  }
  g_ae.gain_limit = kTuning.gain_limit;
  g_ae.target_scale = 1024;
  for (int grp = 0; grp < 3; ++grp) {
    for (int k = 0; k < 3; ++k)
      g_ae.limit_words[static_cast<std::size_t>(grp * 4 + k)] = kTuning.limits[static_cast<std::size_t>(grp * 3 + k)];
    g_ae.limit_words[static_cast<std::size_t>(grp * 4 + 3)] = kTuning.limits[static_cast<std::size_t>(grp * 3)];
  }
  g_ae.fresh = 1;
}

// The table pointers in the view refer to the live program, so a later rebuild changes what they
// show; the numbers are copies.
ae_program_view ae_program(void) {
  const Program& p = g_prog;
  ae_program_view v{};
  v.built = p.built;
  v.rate_key = p.key;
  v.r1 = p.r1, v.r2 = p.r2;
  v.min_index = p.min_index, v.min_low = p.min_low, v.min_mid = p.min_mid, v.max_index = p.max_index;
  for (int i = 0; i < 3; ++i) v.region[i][0] = p.region[i][0], v.region[i][1] = p.region[i][1];
  v.n = p.n;
  for (int i = 0; i < 4; ++i) v.p[i] = p.P[i];
  for (int l = 0; l < 2; ++l) {
    v.shutter[l] = p.line[l].shutter.data();
    v.agc[l] = p.line[l].agc.data();
    v.dgain[l] = p.line[l].dgain.data();
  }
  v.iris = p.iris.data();
  v.active = p.active;
  v.dgain_start = p.dgain_start, v.dgain_count = p.dgain_count;
  return v;
}

// ------------------------------------------------------------ loop

namespace {

// AE tile lumas: the 8-bit tile mean x 64 (the 268-wide curve cells below
// assume that scale).
int tile_luma64(const UB* blk, int t) {
  // A tile's luma sum is the 16-bit little-endian value at bytes 4 and 5 of its 12-byte record,
  // scaled down by y_shift. For a 160 x 135 tile with shift 7, a sum of 21600 gives 21600 x 128 x
  // 64 / 21600 = 8192, a mean of 128. An empty tile size or absent statistics count as 0.
  const aaa_tile_cfg& c = img_ctx.aeawb_video;
  const UW pix = UW{c.tile_width} * c.tile_height;
  if (pix == 0 || blk == nullptr) return 0;
  const UW sum = UW{blk[12 * t + 4]} | UW{blk[12 * t + 5]} << 8;
  return static_cast<int>((std::uint64_t{sum} << c.y_shift) * 64 / pix);
}

// Mean tile luma, weighted by the metering row and by a curve over the tile's own brightness. The
// result keeps the x 64 scale of the tiles. luma_peak only grows here, so the caller has to clear
// it first.
int luma_statistic(int row) {
  std::array<int, 64> curve{};
  const int c = g_st.curve_blend;
  for (int i = 0; i < 64; ++i) {
    const std::size_t k = static_cast<std::size_t>(i);
    // Blend 0 is the shadow curve, 128 flat and 255 highlight, with linear mixes between. At 64
    // cell 0 weighs (64 x 32 + 64 x 255) / 128 = 143.
    if (c == 0) curve[k] = kCurves.shadow[k];
    else if (c == 128) curve[k] = kCurves.flat[k];
    else if (c == 255) curve[k] = kCurves.high[k];
    else if (c < 128) curve[k] = (c * kCurves.flat[k] + (128 - c) * kCurves.shadow[k]) / 128;
    else curve[k] = ((c - 128) * kCurves.high[k] + (256 - c) * kCurves.flat[k]) / 128;
  }
  const aaa_tile_cfg& cfg = img_ctx.aeawb_video;
  const int n = std::min(int{cfg.num_col} * cfg.num_row, IMG_MAX_TILES);
  const UB* blk = static_cast<const UB*>(img_stat_block());
  const auto& w = kRows[static_cast<std::size_t>(std::clamp(row, 0, 2))];
  std::int64_t sum = 0, weight = 0;
  for (int t = 0; t < n; ++t) {
    const int v = tile_luma64(blk, t);
    g_ae.luma_peak = std::max<UW>(g_ae.luma_peak, static_cast<UW>(v / 16));
    const int p = v / 268;
    int cw;
    if (p >= 63) cw = curve[63];
    else if (v == 0) cw = curve[0];
    else cw = (curve[static_cast<std::size_t>(p + 1)] * (v - 268 * p) + (268 * (p + 1) - v) * curve[static_cast<std::size_t>(p)]) / 268;
    sum += std::int64_t{w[static_cast<std::size_t>(t)]} * cw * v;
    weight += std::int64_t{w[static_cast<std::size_t>(t)]} * cw;
  }
  return weight == 0 ? 0 : static_cast<int>(sum / weight);
}

// Lets the target drift instead of jump, in steps that shrink with the distance so it lands
// without overshoot. From 0 to 200 it climbs by 6 up to about 80, by 4 to 140, by 2 to 170 and
// then by 1. The state advances once per call, so a second call in a frame would double the speed.
int smooth(int target) {
  int& R = g_ae.smoothed_target;
  if (target + 120 < R) R -= 8;
  else if (target + 60 < R) R -= 4;
  else if (target + 30 < R) R -= 2;
  else if (target < R) R -= 1;
  else if (R < target - 120) R += 6;
  else if (R < target - 60) R += 4;
  else if (R < target - 30) R += 2;
  else if (R < target) R += 1;
  R = std::max(R, 0);
  return R;
}

int rate_code(int f) {
  if (f == 6 || f == 7) return 0;
  if (f == 13 || f == 15) return 1;
  if (f == 25 || f == 30) return 2;
  return 3;
}

}  // namespace

// One control run: re-send or settle, measure, compute the target, step the flicker detection,
// then solve a still in one jump or move the video index by a limited step. The early returns
// depend on the outputs being set first, and the caller keeps its exposure unless update is 1.
void ae_algo_run(ae_io_t* io) {
  if (io == nullptr) return;
  io->update = 0;
  io->ae_state = g_ae.still_done;
  if (!g_prog.built) return;  // no program: the kept exposure stays
  int ev = io->video.index;
  const int mode = img_ctx.pipeline_state, sub = img_ctx.pipeline_substate;
  const int ipm = img_get_cur_mode();
  const int fr = std::max(1, cur_rate_word());
  // ae_map_index sets the counter back to 6 while the index is less than 1 EV above min_index, so
  // the exposure is sent on each of these runs and for a few more after leaving that range.
  if (g_ae.force_apply > 0) {
    io->update = 1;
    ae_map_index(0, ev, &io->video);
    --g_ae.force_apply;
  }
  if (ipm != g_st.loop_mode || g_st.settle != 0) {
    io->update = 1;
    g_st.loop_mode = static_cast<UB>(ipm);
    // A mode change with settle already 0 counts from 0: settle stays 0.
    if (g_st.settle > 0) --g_st.settle;
    // Settling holds the index, lifted to the program's floor, and clears the ramp so that
    // regulation restarts from rest.
    ev = std::max(ev, g_prog.min_index);
    ae_map_index(1, ev, &io->video);
    g_ae.last_step = 0;
    g_ae.accumulated_step = 0;
    io->still[0].extra1 = static_cast<UH>(io->still[0].extra1 & 0xff00u);
    if (g_st.step_mode == 1) g_st.settle = 0;
    return;
  }
  if (mode == 4 || mode == 2) return;
  if ((mode == 3 && sub == 3) || sub == 4 || sub == 2) {
    g_ae.skip = 0;
  } else if (g_ae.skip > 0) {
    --g_ae.skip;
    return;
  }
  g_st.curve_blend = img_ctx.ae_setting[9];
  int target;
  int row;
  if (g_ae.fixed_target == 1) {
    target = g_ae.fixed_target_value;
    row = 2;
  } else {
    target = smooth(static_cast<int>(g_ae.target_scale * img_ctx.ae_setting[6] / 1024));
    row = img_ctx.ae_ctrl[2];
  }
  // luma_statistic keeps a running maximum, so without this the peak of an earlier frame would
  // survive.
  g_ae.luma_peak = 0;
  // Leaves the 8-bit mean x 4, the scale the target is compared in.
  const int luma = luma_statistic(row) / 16;
  g_ae.luma = static_cast<UW>(luma);
  g_ae.target_unbiased = static_cast<UW>(target);
  // EV bias in 1/16 EV.
  const int b = img_ctx.value_d;
  if (b > 0) {
    H t = static_cast<H>(target);
    for (int k = 0; k < b / 16; ++k) t = static_cast<H>(t * 2);
    // Whole EVs are doublings, the rest comes from the table; 64 / 65536 undoes its factor of
    // 1024. A bias of 24 (1.5 EV) on a target of 200 gives 400, then 1448 x 400 / 1024 = 565.
    target = static_cast<int>(std::int64_t{kUp16.v[static_cast<std::size_t>(b % 16)]} * t * 64 / 65536);
  } else if (b < 0) {
    H t = static_cast<H>(target);
    for (int k = 0; k < (-b) / 16; ++k) t = static_cast<H>(t / 2);
    target = static_cast<int>(std::int64_t{kDown16.v[static_cast<std::size_t>((-b) % 16)]} * t * 64 / 65536);
  }
  g_ae.target = static_cast<UW>(std::max(target, 0));
  // The bias moves the limit with the target: at 128 steps per EV each sixteenth adds 8 indices to
  // the base of 1000. ae_map_index compares requests with it to flag saturation.
  g_ae.max_frame = std::clamp(kTuning.max_index_base + b * g_prog.s / 16, 0, g_prog.max_index);
  img_ctx.max_ev_index = static_cast<UH>(g_ae.max_frame);
  if (b != g_st.bias) {
    // Narrows the dead band at once; otherwise a small bias change could fall inside the wider
    // holding band and have no effect.
    g_st.tolerance = g_ae.tol_move;
    g_st.bias = static_cast<H>(b);
  }
  const bool auto_flicker = img_ctx.ae_ctrl[0] == 0;
  if (auto_flicker) {
    g_st.flicker_state = static_cast<UB>(flicker_detect_step(g_st.flicker_state));
    // The exposure is not regulated while the detection runs or its verdict is being applied.
    if (g_st.flicker_state == 11 || g_st.flicker_state == 22) return;
  }
  const int T = static_cast<int>(g_ae.target), L = luma;
  const int s = g_prog.s;
  if (sub == 4 || sub == 2 || sub == 3) {
    // Still exposure: the settled index and the step to the target.
    const int step = ae_ratio_to_steps(s, static_cast<UW>(T), static_cast<UW>(L));
    for (auto& e : io->still) e = io->video;
    // A still takes the whole step at once, with no ramp. The video index is unchanged and no
    // update is requested, though the mapping can still move the active line.
    ae_map_index(0, ev + step, &io->still[0]);
    io->update = 0;
    g_ae.skip = 0;
    g_ae.still_done = 1;
    io->ae_state = 1;
    g_st.step_mode = 0;
    return;
  }
  g_ae.still_done = 0;
  g_ae.still_count = 0;
  const int step = ae_ratio_to_steps(s, static_cast<UW>(T), static_cast<UW>(L));
  int hi1, lo1, hi2, lo2;
  const int tol = g_st.tolerance;
  if (g_ae.fixed_target == 1) {
    hi1 = T * 105 / 100, lo1 = T * 95 / 100, hi2 = T * 150 / 100, lo2 = T * 75 / 100;
  } else {
    // The dead band has hysteresis. With a target of 200 and s = 128, a settled loop (tolerance 8)
    // rests from 191 to 208; once outside, tolerance 2 makes it continue until the luma is within
    // 197 to 202.
    hi1 = static_cast<int>(std::int64_t{T} * up_at(s, tol) / 1024);
    lo1 = static_cast<int>(std::int64_t{T} * down_at(s, tol) / 1024);
    hi2 = static_cast<int>(std::int64_t{T} * up_at(s, s / 2) / 1024);
    lo2 = static_cast<int>(std::int64_t{T} * down_at(s, s / 2) / 1024);
  }
  // Speed selection.
  int speed = g_st.speed == 255 ? kTuning.default_speed : g_st.speed;
  if (ipm != g_st.speed_mode) {
    g_st.speed_mode = static_cast<UB>(ipm);
    // After a mode change the fastest table is used for twice the frame rate in regulating runs,
    // about two seconds.
    g_ae.speed_hold = static_cast<UB>(2 * g_ae.frame_rate_read);
  }
  if (g_ae.speed_hold > 0) {
    --g_ae.speed_hold;
    speed = 0;
  }
  // Keeps the value inside the seven tables. The built-in default of 20 also ends up as 3 here.
  if (speed > 6) speed = 3;
  if (g_ae.speed_debug == 1) printk("--- speed : %d", speed);
  const SpeedRow& tab = kSpeed[speed][rate_code(fr)];
  g_ae.tol_move = 2, g_ae.tol_hold = 8;
  // Zone.
  int zs = 0, zr = 1;
  bool converged = false;
  // Beyond a factor of 6 the zone tables are bypassed and the step is taken from the measured
  // error.
  if (L > 6 * T) g_st.step_mode = 2;
  else if (L < T / 6) g_st.step_mode = 3;
  else if (lo1 <= L && L <= hi1) converged = true;
  else {
    int z;
    if (L > hi1 && L <= hi2) z = 0;
    else if (L > hi2 && L <= 2 * T) z = 1;
    else if (L <= 3 * T && L > 2 * T) z = 2;
    else if (L <= 4 * T && L > 3 * T) z = 3;
    else if (L > 4 * T) z = 4;
    else if (L >= lo2) z = 7;
    else if (L >= T / 2) z = 8;
    else if (L >= T / 3) z = 9;
    else if (L >= T / 4) z = 10;
    else if (L >= T / 5) z = 11;
    else z = 12;
    // Zones 0 to 4 are too bright and 7 to 12 too dark, hence the offset of 7 for the second
    // table. For target 200, luma 500, speed 3 and 30 frames per second, the zone is 2, the step 4
    // and the ramp 2.
    if (z <= 4) zs = tab.up[static_cast<std::size_t>(z)], zr = tab.rup[static_cast<std::size_t>(z)];
    else zs = tab.down[static_cast<std::size_t>(z - 7)], zr = tab.rdown[static_cast<std::size_t>(z - 7)];
  }
  if (converged) {
    g_ae.accumulated_step = 0;
    g_st.step_mode = 0;
    g_st.tolerance = g_ae.tol_hold;
    if (g_st.flicker_state > 19) g_ae.skip = static_cast<UB>(fr * 10 / 30);
    io->ae_state = g_ae.still_done;
    // Read before the mapping below, which sets fresh again; the flag is then cleared so a settled
    // loop does not ask for an update on each run.
    io->update = g_ae.fresh;
    ae_map_index(0, ev, &io->video);
    if (auto_flicker && g_st.flicker_state == 10) {
      printk("\n-----------Enable anti flicker detection -----------\n");
      // Detection starts from a converged run only, when the exposure is no longer being moved.
      flicker_start_detection();
    }
    g_ae.fresh = 0;
    return;
  }
  g_st.tolerance = g_ae.tol_move;
  g_ae.fresh = 0;
  int delta;
  if (g_st.step_mode == 0) {
    int& acc = g_ae.accumulated_step;
    // A reversal drops the accumulated step, so this run does not move; the next ones ramp up the
    // other way. Otherwise the step approaches zs by at most zr: with zs 4 and zr 2 the index
    // moves by 2, then by 4 per run.
    if (g_ae.last_step * zs < 0) acc = 0;
    else if (acc > zs) acc = std::max(acc - zr, zs);
    else if (acc < zs) acc = std::min(acc + zr, zs);
    g_ae.last_step = static_cast<H>(zs);
    delta = acc;
  } else {
    // A proportional step, larger towards more light: target 800 against luma 100 is -384 steps
    // and moves the index by -64, half an EV. Too bright, and the first regulation after a reset,
    // use a sixteenth.
    delta = g_st.step_mode == 3 ? step / 6 : step / 16;
    g_ae.accumulated_step = 0;
  }
  const int next = ev + delta;
  if (next >= g_prog.min_index && ev >= g_prog.min_index) {
    auto in = [](int i, int r) { return i >= g_prog.region[r][0] && i <= g_prog.region[r][1]; };
    if (in(next, 1) || in(ev, 1)) g_ae.skip = g_ae.wait_region[1];
    else if (in(next, 2) || in(ev, 2)) g_ae.skip = g_ae.wait_region[2];
    else if (in(next, 0)) g_ae.skip = g_ae.wait_region[0];
  } else {
    g_ae.skip = g_ae.wait_region[0];
  }
  ae_map_index(0, next, &io->video);
  io->ae_state = g_ae.still_done;
  io->update = 1;
  // The proportional mode lasts one run and is chosen again if the error is still large.
  g_st.step_mode = 0;
}

// Mode 1 fixes the target at value: the loop then skips the smoothing, meters with the spot row
// and uses percentage bands. Another mode returns it to normal regulation.
void ae_calib_set(int mode, int value) {
  g_st.sweep_mode = static_cast<UB>(mode);
  g_st.sweep_len = static_cast<H>(value);
  g_ae.fixed_target = static_cast<UB>(mode == 1);
  g_ae.fixed_target_value = static_cast<UH>(value);
}

ae_view ae_state_view(void) {
  ae_view v{};
  v.luma = g_ae.luma;
  v.target = g_ae.target;
  v.target_unbiased = g_ae.target_unbiased;
  v.luma_peak = g_ae.luma_peak;
  v.max_index = g_ae.max_frame;
  v.at_floor = g_ae.at_floor;
  v.settle = g_st.settle;
  v.flicker_state = g_st.flicker_state;
  v.step_mode = g_st.step_mode;
  v.skip = g_ae.skip;
  v.flicker_base = g_ae.flicker_base;
  v.tolerance = g_st.tolerance;
  v.ae_trick = g_st.ae_trick;
  v.luma_stat_min = g_st.luma_stat_min;
  v.speed = g_st.speed;
  v.frame_rate = g_ae.frame_rate;
  return v;
}

// A base other than 1 or 2 leaves the current one. The new base takes effect at the next
// ae_algo_init, which sees it differ from the built one and rebuilds.
void ae_set_flicker(int state, int base) {
  g_st.flicker_state = static_cast<UB>(state);
  if (base == 1 || base == 2) g_ae.flicker_base = static_cast<UB>(base);
}

int ae_tile_luma(int t) {
  if (t < 0 || t >= IMG_MAX_TILES) return 0;
  return tile_luma64(static_cast<const UB*>(img_stat_block()), t);
}

// 255 selects the tuning default; other values above 6 are treated as 3 by the loop.
void ae_set_speed(UB speed) { g_st.speed = speed; }

void ae_toggle_debug(int which) {
  UB& f = which == 0 ? g_ae.debug : g_ae.speed_debug;
  f = static_cast<UB>(f ^ 1);
}

int ae_debug_on(int which) { return which == 0 ? g_ae.debug : g_ae.speed_debug; }

// Publishing comes last, so that with the built flag cleared it withdraws the table pointers. The
// loop does nothing more until ae_algo_init has built a program.
void ae_reset(void) {
  flicker_detector_reset();
  g_prog.built = false;
  g_ae = AeState{};
  g_st = AeStatus{};
  publish_active_line();
}

const std::array<std::array<UB, 96>, 3>& ae_metering_rows(void) { return kRows; }

// A nonzero set writes the switch, reduced to 0 or 1; a zero set reads it. 0 enables the low-light
// ramp in ae_map_index, and the initial 1 keeps it off.
void ae_config_trick(int set, UW value, UB* out) {
  if (set != 0) g_st.ae_trick = static_cast<UB>(value != 0);
  else if (out != nullptr) *out = g_st.ae_trick;
}

// A negative value makes ae_map_index use a tenth of the target before bias instead.
void ae_set_luma_stat_min(H v) { g_st.luma_stat_min = v; }

void ae_get_ev_idx(UH* index, UH* base) {
  if (index != nullptr) *index = img_ctx.exp_still.index;
  if (base != nullptr) *base = kTuning.max_index_base;
}

int aaa_get_ver_info(UW* out4) {
  if (out4 == nullptr) return -1;
  // No focus engine starts for this board's lens: its version word stays 0.
  const UW v[4] = {0, 6, 0, 0};
  std::memcpy(out4, v, sizeof v);
  return 0;
}
