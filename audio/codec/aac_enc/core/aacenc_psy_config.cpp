/*
 * Fills the psychoacoustic and TNS settings of one block length in integer arithmetic.
 * aacenc_psy_config_build clears the struct, loads the band borders and sets the lowpass line and
 * filter order. rebuild_rate_parts then turns the borders into Bark centres and derives the quiet
 * thresholds, spreading factors, minimum SNRs and TNS window from them and the bit rate. The TNS
 * band positions come last, from the rate values that step stored. aacenc_psy_config_rebuild
 * repeats only the middle step, so it needs a struct already built for the same rate and block
 * type.
 */
#include "aacenc_psy_config.h"

#include <algorithm>
#include <cstring>

#include "aacenc_fx.h"
#include "codec/aac_bands.h"
#include "codec/codec.h"

#include "psy_tables.inc"

namespace {

const aac_band_row_t* find_rate(std::int32_t rate) {
  for (const auto& r : aac_band_rows)
    if (r.rate == rate) return &r;
  return nullptr;
}

// In dB, indexed by whole Bark from 0 to 24.
constexpr std::int32_t kThrQuietDb[25] = {15, 10, 7, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0,  0,  0, 0, 0, 0, 0, 3, 5, 10, 20, 30};

struct TnsRateRow {
  std::int32_t from, to;
  std::int32_t v[4][4];  // long mono, short mono, long stereo, short stereo
};
// Q31 fractions: 1073741824 / 2^31 is 0.5, and 1288490240 / 2^31 is 0.6.
constexpr std::int32_t kW06 = 1288490240, kW05 = 1073741824, kW08 = 1717986944, kW03 = 644245120, kW01 = 214748368;
constexpr TnsRateRow kTnsRates[] = {
    {4000, 12000, {{120, 1800, 16000, kW06}, {120, 2500, 16000, kW06}, {120, 1800, 16000, kW06}, {120, 2500, 16000, kW06}}},
    {12001, 20000, {{120, 2000, 16000, kW06}, {120, 3750, 16000, kW06}, {141, 2500, 16000, kW06}, {141, 3750, 16000, kW06}}},
    {20001, 28000, {{141, 2500, 16000, kW05}, {141, 3750, 16000, kW05}, {141, 2500, 16000, kW05}, {141, 3750, 16000, kW05}}},
    {28001, 36000, {{141, 2500, 16000, kW08}, {141, 3750, 16000, kW03}, {141, 2500, 16000, kW05}, {141, 3750, 16000, kW03}}},
    {36001, 52000, {{141, 2500, 16000, kW05}, {141, 3750, 16000, kW01}, {141, 2500, 16000, kW05}, {141, 3750, 16000, kW01}}},
    {52001, 320000, {{141, 2500, 16000, kW03}, {141, 3750, 16000, kW01}, {141, 2500, 16000, kW03}, {141, 3750, 16000, kW01}}},
};

// Arctangent of y/1000, in thousandths of a radian, from one rational approximation on each side
// of 1. The divisions truncate, so the two meet only roughly there: y = 1000 gives 1571 - 780 =
// 791 against a true 785.
std::int32_t atan1000(std::int64_t y) {
  if (y < 1000) return static_cast<std::int32_t>(1000 * y / (1000 + y * y / 3560));
  return static_cast<std::int32_t>(1571 - 1000 * y / (281 + y * y / 1000));
}

int integer_bark(std::int32_t v) { return v >= 2400 ? 24 : std::max(0, v / 100); }

std::int32_t bits_118(std::int32_t x) { return static_cast<std::int32_t>(static_cast<std::int64_t>(x) * 118 / 100); }

void rebuild_rate_parts(aacenc_psy_config_t* c, std::int32_t block_type, std::int32_t rate, std::int32_t q,
                        std::int32_t channels) {
  const int lines = block_type == 2 ? 128 : 1024;
  const int n = c->band_count;
  aacenc_band_barks(n, c->band_offsets, lines, rate, c->barks);
  aacenc_band_thr_quiet(n, c->band_offsets, c->barks, c->thr_quiet);
  aacenc_band_spreading(n, c->barks, c, q, block_type);
  // Counts the bands that start below the lowpass line, so a band the line cuts through is still
  // active.
  int active = 0;
  while (active < n && c->band_offsets[active] < c->lowpass_line) ++active;
  c->active_bands = active;
  aacenc_band_min_snr(q, rate, lines, c->band_offsets, c->barks, n, c->min_snr);
  aacenc_tns_config_t& t = c->tns;
  aacenc_tns_rate_params(q, channels, block_type, t.rate_values);
  aacenc_tns_acf_window(t.acf_window, t.max_order + 1, rate, block_type, t.rate_values[3]);
}

}  // namespace

int aacenc_band_offsets(std::int32_t rate, std::int32_t block_type, std::int32_t* offsets, std::int32_t* count) {
  const aac_band_row_t* r = find_rate(rate);
  if (r == nullptr) return 1;
  const bool is_short = block_type == 2;
  const std::int16_t* src = is_short ? r->shrt : r->lng;
  const int n = is_short ? r->n_short : r->n_long;
  for (int i = 0; i <= n; ++i) offsets[i] = src[i];
  *count = n;
  return 0;
}

// Frequency in Hz to hundredths of a Bark, by 13.3 atan(0.76 f/1000) + 3.5 atan(f/7500)^2. For
// 1000 Hz, a is 132 and b is 654, which gives 875, or 8.75 Bark.
std::int32_t aacenc_bark_of_freq(std::int32_t f) {
  const std::int64_t a = atan1000(2 * static_cast<std::int64_t>(f) / 15);
  const std::int64_t b = atan1000(76 * static_cast<std::int64_t>(f) / 100);
  return static_cast<std::int32_t>((7 * a * a + 26600 * b) / 20000);
}

void aacenc_band_barks(int n, const std::int32_t* offsets, int lines, std::int32_t rate, std::int32_t* out) {
  std::int32_t prev = 0;
  for (int i = 0; i < n; ++i) {
    const auto f = static_cast<std::int32_t>(static_cast<std::int64_t>(offsets[i + 1]) * rate / (2 * lines));
    const std::int32_t z = aacenc_bark_of_freq(f);
    // The centre is the mean of the two edges in Bark, not the Bark of the middle line; prev
    // carries the upper edge on as the next band's lower one, starting from 0.
    out[i] = (prev + z) >> 1;
    prev = z;
  }
}

void aacenc_band_thr_quiet(int n, const std::int32_t* offsets, const std::int32_t* barks, std::int32_t* out) {
  for (int i = 0; i < n; ++i) {
    // The band is taken to reach halfway to each neighbour's centre, and the quieter of the two
    // ends sets its threshold. The first band has no lower neighbour and uses half its own centre;
    // the last stops at its centre.
    const std::int32_t lo = i == 0 ? barks[0] >> 1 : (barks[i - 1] + barks[i]) >> 1;
    const std::int32_t hi = i == n - 1 ? barks[i] : (barks[i] + barks[i + 1]) >> 1;
    const std::int32_t t = std::min(kThrQuietDb[integer_bark(lo)], kThrQuietDb[integer_bark(hi)]);
    // 301 stands for the 3.01 dB of a doubling, in hundredths like 100 * t. The table value holds
    // per line, so it is multiplied by the lines in the band.
    out[i] = fx_pow2_frac(100 * t - 6816, 301) * (offsets[i + 1] - offsets[i]);
  }
}

void aacenc_band_spreading(int n, const std::int32_t* barks, aacenc_psy_config_t* cfg, std::int32_t q,
                           std::int32_t block_type) {
  const bool is_short = block_type == 2;
  const std::int32_t l = is_short ? 20 : 30;
  const std::int32_t h = is_short ? 15 : (q > 22000 ? 20 : 15);
  for (int i = 1; i < n; ++i) {
    const std::int32_t d = barks[i] - barks[i - 1];
    // Slopes are in dB per Bark and d in hundredths of a Bark: half a Bark gives -15 * 50 = -750,
    // a drop of 7.5 dB. Index i of the upward arrays is the step from band i - 1 into i, while
    // index i - 1 of the downward ones is the step back.
    cfg->spread_up[i] = fx_pow2_frac(-15 * d, 301);
    cfg->spread_down[i - 1] = fx_pow2_frac(-30 * d, 301);
    cfg->spread_up_energy[i] = fx_pow2_frac(-h * d, 301);
    cfg->spread_down_energy[i - 1] = fx_pow2_frac(-l * d, 301);
  }
  // The outermost bands have no neighbour to receive from.
  cfg->spread_up[0] = cfg->spread_up_energy[0] = 0;
  cfg->spread_down[n - 1] = cfg->spread_down_energy[n - 1] = 0;
}

void aacenc_band_min_snr(std::int32_t q, std::int32_t rate, int lines, const std::int32_t* offsets,
                         const std::int32_t* barks, int n, std::int32_t* out) {
  const std::int64_t b = bits_118(static_cast<std::int32_t>(static_cast<std::int64_t>(q) * lines / rate));
  const std::int64_t z_top = std::max<std::int32_t>(barks[n - 1], 1);
  std::int32_t prev_u = 0;
  for (int i = 0; i < n; ++i) {
    // Recovers the upper edge from the centre, as centre = (lower + upper) / 2, so w is the band's
    // width in Bark. The frame's bits are then shared out by w and divided by the band's m lines.
    const std::int32_t u = 2 * barks[i] - prev_u;
    const std::int64_t w = u - prev_u;
    prev_u = u;
    const std::int64_t m = offsets[i + 1] - offsets[i];
    const auto x = static_cast<std::int32_t>(std::clamp<std::int64_t>((576 * b * w) / (m * z_top), 1400, 8400));
    // Works out 1 / (2^(x/1000) - 1.5), with 0x8000 as 1.0 and 0xC000 as 1.5. The floor of 1400 on
    // x keeps the divisor positive, since 2^1.4 is about 2.64; the result is held between about
    // 0.003 and 0.8.
    const std::int32_t v = codec::sat32(static_cast<std::int64_t>(fx_pow2_frac(x - 16000, 1000)) - 0xC000);
    out[i] = std::clamp(fx_div(0x8000, v), 0x00624DD3, 0x66666680);
  }
}

std::int32_t aacenc_freq_to_band(std::int32_t f, std::int32_t rate, int n, const std::int32_t* offsets) {
  const auto l = static_cast<std::int32_t>((static_cast<std::int64_t>(f) * offsets[n] * 4 / rate + 1) / 2);
  if (l >= offsets[n]) return n;
  int b = 0;
  while (!(offsets[b] <= l && l < offsets[b + 1])) ++b;
  return (offsets[b + 1] - l) < (l - offsets[b]) ? b + 1 : b;
}

std::int32_t aacenc_tns_max_bands(std::int32_t rate, std::int32_t block_type) {
  const aac_band_row_t* r = find_rate(rate);
  if (r == nullptr) return -1;
  return block_type == 2 ? r->tns_short : r->tns_long;
}

// Picks the row by bits per second per channel and the column by channels and block type, so
// stereo short is (2 - 1) * 2 + 1 = 3. With no matching row or another channel count, out keeps
// what it held.
void aacenc_tns_rate_params(std::int32_t q, std::int32_t channels, std::int32_t block_type, std::int32_t* out) {
  if (channels != 1 && channels != 2) return;
  for (const auto& row : kTnsRates) {
    if (row.from <= q && q <= row.to) {
      const int col = (channels - 1) * 2 + (block_type == 2 ? 1 : 0);
      for (int i = 0; i < 4; ++i) out[i] = row.v[col][i];
      return;
    }
  }
}

// Gaussian lag window: out[j] is 2^(r * (j + 1/2)^2) in Q31, with r zero or negative and growing
// with the square of rate * p.
void aacenc_tns_acf_window(std::int32_t* out, int count, std::int32_t rate, std::int32_t block_type, std::int32_t p) {
  using codec::double_sat;
  using codec::mul_hi;
  std::int32_t t = double_sat(mul_hi(rate, p));
  const int s = codec::norm32(t);
  t = static_cast<std::int32_t>(static_cast<std::uint32_t>(t) << s);
  t = double_sat(mul_hi(t, 0x7BA5E2FA));
  std::int32_t g = double_sat(mul_hi(t, t));
  g = g == codec::kMin32 ? codec::kMax32 : -g;
  // Takes back the normalising shift, doubled because t was squared. The short form shifts 6 bits
  // less: one of 128 lines spans eight times the frequency of one of 1024, and 8 squared is 64.
  const int e = 2 * s - (block_type == 2 ? 31 : 25);
  const std::int32_t r = e > 0 ? (e > 31 ? (g < 0 ? -1 : 0) : g >> e)
                               : static_cast<std::int32_t>(static_cast<std::uint32_t>(g) << std::min(-e, 31));
  std::int64_t x = static_cast<std::int64_t>(codec::sat32(static_cast<std::int64_t>(r >> 2) + 0x80000000LL));
  const std::int64_t step = 2 * static_cast<std::int64_t>(r);
  int h = 0;
  for (int j = 0; j < count; ++j) {
    // Lag j adds j more steps of 2r to the r/4 at the start. By lag 2 that is 3 steps, 6r + r/4 =
    // 6.25r, or r * 2.5^2. Each time x falls below zero it borrows 1.0 and h counts one more
    // halving.
    for (int i = 0; i < j; ++i) {
      x = codec::sat32(x + step);
      while (x < 0) {
        x = codec::sat32(x + 0x80000000LL);
        ++h;
      }
    }
    std::int32_t w = h >= 31 ? 0 : 0x40000000 >> h;
    auto y = static_cast<std::int32_t>(x);
    // Raises 2 to the fraction left in y by shift and add: each table entry taken off y multiplies
    // w by 1 + 2^-k.
    for (int k = 1; k <= 31; ++k) {
      while (y >= aacenc_log2_1p_table[k]) {
        y = codec::sat32(static_cast<std::int64_t>(y) - aacenc_log2_1p_table[k]);
        w = codec::add_sat(w, w >> k);
      }
    }
    out[j] = w;
  }
}

int aacenc_psy_config_build(aacenc_psy_config_t* c, std::int32_t block_type, std::int32_t rate,
                            std::int32_t bit_rate, std::int32_t channels, std::int32_t tns_enabled,
                            std::int32_t bandwidth) {
  std::memset(c, 0, sizeof *c);
  const bool is_short = block_type == 2;
  if (aacenc_band_offsets(rate, block_type, c->band_offsets, &c->band_count) != 0) return 1;
  c->pre_echo_rise = 2;
  c->pre_echo_floor = 0x147AE14;
  c->lowpass_line = static_cast<std::int32_t>(static_cast<std::int64_t>(bandwidth) * (is_short ? 256 : 2048) / rate);
  c->energy_ceiling = is_short ? 31250000 : 2000000000;
  c->ratio = 2703521;
  aacenc_tns_config_t& t = c->tns;
  t.max_order = is_short ? 5 : 12;
  t.start_freq = is_short ? 2750 : 1275;
  t.coef_res = is_short ? 3 : 4;
  const std::int32_t q = bit_rate / channels;
  rebuild_rate_parts(c, block_type, rate, q, channels);
  t.max_tns_bands = aacenc_tns_max_bands(rate, block_type);
  t.enabled = tns_enabled;
  const int n = c->band_count;
  const std::int32_t* off = c->band_offsets;
  t.start_band = aacenc_freq_to_band(t.start_freq, rate, n, off);
  t.start_line = off[t.start_band];
  t.max_band = std::min(n, t.max_tns_bands);
  t.max_line = off[t.max_band];
  t.lpc_start_band = aacenc_freq_to_band(t.rate_values[1], rate, n, off);
  t.lpc_start_line = off[t.lpc_start_band];
  // The filter analysis must not run past the bands that the lowpass leaves active.
  t.lpc_stop_band = std::min(aacenc_freq_to_band(t.rate_values[2], rate, n, off), c->active_bands);
  t.lpc_stop_line = off[t.lpc_stop_band];
  t.thr_reduce_start_band = aacenc_freq_to_band(380, rate, n, off);
  t.thr_reduce_stop_band = aacenc_freq_to_band(2600, rate, n, off);
  t.pred_gain_threshold = t.rate_values[0];
  return 0;
}

int aacenc_psy_config_rebuild(aacenc_psy_config_t* c, std::int32_t block_type, std::int32_t rate,
                              std::int32_t bit_rate, std::int32_t channels) {
  if (find_rate(rate) == nullptr) return 1;
  rebuild_rate_parts(c, block_type, rate, bit_rate / channels, channels);
  return 0;
}
