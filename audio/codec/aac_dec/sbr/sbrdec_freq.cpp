// SBR frequency band tables, patches and limiter bands, rebuilt from the
// header whenever it changes the frequency layout. Integer procedure
// throughout (bisection for the band ratio, table logarithms): the borders
// must come out exactly as this decoder has always made them.
#include <algorithm>
#include <array>
#include <cstdint>

#include "codec/codec.h"
#include "sbrdec_internal.h"

namespace {

using codec::mul_q31;

// One row per supported output rate. The lookup needs an exact match, and its callers fail with -1
// for any other rate. k0 is indexed by start_freq, 0 to 15.
struct RateRow {
  std::uint16_t rate;
  std::uint8_t stop_min;
  std::uint8_t patch_goal;
  std::array<std::uint8_t, 16> k0;
};

constexpr std::array<RateRow, 6> kRates{{
    {16000, 48, 64, {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31}},
    {22050, 35, 64, {12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 26, 28, 30}},
    {24000, 32, 64, {11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 25, 27, 29, 32}},
    {32000, 32, 64, {10, 12, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 25, 27, 29, 32}},
    {44100, 23, 46, {8, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 21, 23, 25, 28, 32}},
    {48000, 21, 43, {7, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 20, 22, 24, 27, 31}},
}};

const RateRow* find_rate(int sbr_rate) {
  for (const RateRow& r : kRates)
    if (r.rate == sbr_rate) return &r;
  return nullptr;
}

// Limiter bands per octave for limiter_bands 1..3, Q29.
constexpr std::array<std::int32_t, 3> kLimBandsPerOctave{0x26666666, 0x40000000, 0x60000000};
constexpr std::int32_t kLimKeep = 0x1F5C28F;  // 0.49, Q26

constexpr std::array<std::int32_t, 5> kChirp{0, 0x4CCCCCCD, 0x60000000, 0x73333333, 0x7D70A3D7};

constexpr int kMaxBands = 48;  // k2 - k0 never exceeds it

// 2 x round(h x log2(hi/lo)) with the product in Q24 rounded half up;
// a Q31 warp applies to the product when given.
int region_bands(int h, int lo, int hi, std::int32_t warp) {
  // The logarithm is Q28, so the shift by 4 leaves Q24. One octave with h = 6 gives 12 bands;
  // rounding before the doubling keeps the count even.
  std::int64_t x = (static_cast<std::int64_t>(h) * sbrdec_log2_ratio(lo, hi)) >> 4;
  if (warp != 0) x = (x * warp) >> 31;
  return 2 * static_cast<int>((x + (1 << 23)) >> 24);
}

}  // namespace

void sbrdec_sort_bytes(std::uint8_t* x, int count) {
  for (int i = 1; i < count; ++i) {
    const std::uint8_t v = x[i];
    int j = i;
    for (; j > 0 && x[j - 1] > v; --j) x[j] = x[j - 1];
    x[j] = v;
  }
}

// Searches for the ratio d with stop x d^count = start, then steps down from stop and records the
// distances between rounded borders. For start 8, stop 32 and two bands, d comes out near 0.5, the
// borders are 16 and 8, and the widths 8 and 16. Rounding can leave the widths out of order, so
// callers sort them.
void sbrdec_calc_band_widths(std::uint8_t* widths, int start, int stop, int count) {
  if (count <= 0) return;
  const std::int32_t target = start << 24;
  std::int32_t d = 0x40000000;
  std::int32_t step = 0x20000000;
  int last_dir = 0;
  for (int it = 0; it < 100 && step != 0; ++it) {
    std::int32_t p = stop << 24;
    for (int i = 0; i < count; ++i) p = mul_q31(p, d);
    const int dir = p < target ? 1 : -1;
    if (last_dir != 0 && dir != last_dir) step >>= 1;
    d = codec::add_sat(d, dir * step);  // a ratio near 1 runs into the top, not past it
    last_dir = dir;
  }
  std::int32_t p = stop << 24;
  int prev = stop;
  for (int i = count - 1; i >= 0; --i) {
    p = mul_q31(p, d);
    // The added constant is just under a half in Q24, so a border at 10.5 becomes 10.
    const int border = (p + 0x7F0000) >> 24;
    widths[i] = static_cast<std::uint8_t>(prev - border);
    prev = border;
  }
}

// Picks the range k0 to k2, divides it into band widths in w, and sums them into borders at the
// end. master is written last, so a return of -1 leaves the old table alone.
int sbrdec_calc_master_table(std::uint8_t* master, std::uint8_t* n_master, const sbr_common_t* c) {
  const RateRow* row = find_rate(c->sbr_rate);
  if (row == nullptr || c->start_freq > 15 || c->stop_freq > 15) return -1;
  const int k0 = row->k0[c->start_freq];
  int k2;
  if (c->stop_freq == 14) {
    k2 = 2 * k0;
  } else if (c->stop_freq == 15) {
    k2 = 3 * k0;
  } else {
    std::array<std::uint8_t, 13> w{};
    sbrdec_calc_band_widths(w.data(), row->stop_min, 64, 13);
    sbrdec_sort_bytes(w.data(), 13);
    k2 = row->stop_min;
    for (int i = 0; i < c->stop_freq; ++i) k2 += w[static_cast<std::size_t>(i)];
  }
  k2 = std::min(k2, 64);
  if (k2 <= k0 || k2 - k0 > kMaxBands) return -1;
  if ((row->rate == 44100 && k2 - k0 > 35) || (row->rate == 48000 && k2 - k0 > 32)) return -1;

  std::array<std::uint8_t, 64> w{};
  int count = 0;
  if (c->freq_scale == 0) {
    const int dk = c->alter_scale ? 2 : 1;
    // Keeps the band count even and leaves the remainder to diff. A span of 21 with alter_scale
    // gives 10 bands of 2 and diff = 1, so the top band becomes 3; a span of 23 gives 12 bands and
    // diff = -1, so the lowest becomes 1.
    count = c->alter_scale ? (((k2 - k0) / 2 + 1) & ~1) : ((k2 - k0) & ~1);
    if (count <= 0) return -1;
    for (int i = 0; i < count; ++i) w[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(dk);
    // Bring the top border to k2: too wide takes subbands from the lowest
    // bands upward, too narrow gives them to the highest bands downward.
    int diff = k2 - (k0 + count * dk);
    for (int i = 0; diff < 0 && i < count; ++i, ++diff) --w[static_cast<std::size_t>(i)];
    for (int i = count - 1; diff > 0 && i >= 0; --i, --diff) ++w[static_cast<std::size_t>(i)];
    if (diff != 0) return -1;
  } else {
    if (c->freq_scale > 3) return -1;
    const int half = 7 - c->freq_scale;  // half the bands per octave: 6, 5, 4
    // Above a ratio of 2.245 the range splits one octave over k0, and the warp can give the upper
    // part fewer bands. For k0 = 10 it splits at k2 = 23 but not at 22.
    if (1000 * k2 > 2245 * k0) {
      const int k1 = 2 * k0;
      const int n0 = region_bands(half, k0, k1, 0);
      const int n1 = region_bands(half, k1, k2, c->alter_scale ? 0x62700000 : 0);
      if (n0 < 1 || n1 < 1 || n0 + n1 > kMaxBands) return -1;
      std::uint8_t* r0 = w.data();
      std::uint8_t* r1 = w.data() + n0;
      sbrdec_calc_band_widths(r0, k0, k1, n0);
      sbrdec_sort_bytes(r0, n0);
      if (r0[0] == 0) return -1;
      sbrdec_calc_band_widths(r1, k1, k2, n1);
      sbrdec_sort_bytes(r1, n1);
      // The upper region should not begin with a band narrower than the widest below it. Width
      // moves from its widest band to its narrowest, so the sum, and with it k2, stays put: with 4
      // below and 3 to 7 above, one subband moves and those two become 4 and 6.
      if (r1[0] < r0[n0 - 1]) {
        const int change = std::min(r0[n0 - 1] - r1[0], (r1[n1 - 1] - r1[0]) / 2);
        r1[0] = static_cast<std::uint8_t>(r1[0] + change);
        r1[n1 - 1] = static_cast<std::uint8_t>(r1[n1 - 1] - change);
        sbrdec_sort_bytes(r1, n1);
      }
      count = n0 + n1;
    } else {
      count = region_bands(half, k0, k2, 0);
      if (count < 1 || count > kMaxBands) return -1;
      sbrdec_calc_band_widths(w.data(), k0, k2, count);
      sbrdec_sort_bytes(w.data(), count);
      if (w[0] == 0) return -1;
    }
  }
  master[0] = static_cast<std::uint8_t>(k0);
  for (int i = 0; i < count; ++i) master[i + 1] = static_cast<std::uint8_t>(master[i] + w[static_cast<std::size_t>(i)]);
  *n_master = static_cast<std::uint8_t>(count);
  return 0;
}

// Derives the tables in a fixed order, since they build on one another: the high table drops the
// lowest xover_band master bands, the low table takes every second high border, and the noise
// table groups low bands.
int sbrdec_calc_freq_tables(sbr_common_t* c) {
  sbr_freq_tables_t* t = c->freq_tables;
  if (sbrdec_calc_master_table(t->f_master, &t->n_master, c) != 0) return -1;
  if (c->xover_band > t->n_master) return -1;
  const int n_high = t->n_master - c->xover_band;
  for (int i = 0; i <= n_high; ++i) t->f_high[i] = t->f_master[c->xover_band + i];
  t->n_high = static_cast<std::uint8_t>(n_high);
  const int n_low = (n_high + 1) / 2;
  if (n_low == 0 || n_low > 24) return -1;
  t->n_low = static_cast<std::uint8_t>(n_low);
  t->f_low[0] = t->f_high[0];
  // An odd n_high leaves low band 0 one high band wide: for 5 the borders are high 0, 1, 3 and 5.
  // sbrdec_delta_env relies on this layout.
  for (int i = 1; i <= n_low; ++i) t->f_low[i] = t->f_high[(n_high & 1) ? 2 * i - 1 : 2 * i];
  t->kx = t->f_low[0];
  t->k_end = t->f_low[n_low];
  if (t->kx > 32 || t->kx >= t->k_end) return -1;

  int n_q = 1;
  if (c->noise_bands != 0) {
    const std::int64_t x = static_cast<std::int64_t>(c->noise_bands) * (sbrdec_log2_ratio(t->f_high[0], t->f_high[n_high]) >> 2);
    n_q = std::max(1, static_cast<int>((x + (1 << 25)) >> 26));
  }
  if (n_q > 5) return -1;
  t->n_q = static_cast<std::uint8_t>(n_q);
  t->n_q_invf = t->n_q;
  int i = 0;
  for (int k = 0; k < n_q; ++k) {
    t->f_noise[k] = t->f_low[i];
    // Divides the remaining low bands among the remaining noise bands, so the wider groups come
    // last: 7 into 3 gives 2, 2 and 3.
    i += (n_low - i) / (n_q - k);
  }
  t->f_noise[n_q] = t->f_low[n_low];
  return 0;
}

// Covers the range from kx up to k_end with copies of low subbands, choosing master borders as
// patch ends where it can. g is an intermediate target, moved to k_end once usb comes within three
// subbands of it.
int sbrdec_calc_patches(sbr_patch_t* p, int kx, const std::uint8_t* master, int n_master, const std::uint8_t* noise,
                        int n_q, int k_end, int sbr_rate) {
  const int k0 = master[0];
  const RateRow* row = find_rate(sbr_rate);
  if (k0 < 5 || row == nullptr || n_q < 1 || n_q > 5) return -1;
  const int goal = row->patch_goal;
  int g;
  if (k0 >= goal) {
    g = k0;
  } else if (master[n_master] <= goal) {
    g = master[n_master];
  } else {
    int j = 0;
    while (master[j] < goal) ++j;
    g = master[j];
  }

  int usb = kx;
  int guard = kx - k0 + 1;
  int count = 0;
  bool first = true;
  while (usb < k_end) {
    // One patch beyond kSbrMaxPatches is let through, as a narrow last one is dropped after the
    // loop; p->patch needs room for it.
    if (count > kSbrMaxPatches) return -1;
    sbr_patch_entry_t& e = p->patch[count];
    e.target_start = static_cast<std::uint8_t>(usb);
    e.target_start2 = static_cast<std::uint8_t>(usb);
    int width;
    if (k0 - guard > g - usb) {
      width = g - usb;
    } else {
      // The farthest end whose source still starts at or above guard. guard falls to 1 after the
      // first pass, so later patches may reach lower, though not to subband 0.
      const int limit = k0 + ((usb - guard) & ~1);
      int border;
      if (k0 >= limit) {
        border = k0;
      } else if (master[n_master] <= limit) {
        border = master[n_master];
      } else {
        int j = n_master;
        while (master[j] > limit) --j;
        border = master[j];
      }
      width = border - usb;
    }
    // An even shift keeps the parity of the subbands and puts the source end at k0 or one below
    // it: usb 16, width 8 and k0 12 give shift 12 and source 4 to 12.
    const int shift = (usb + width - k0 + 1) & ~1;
    if (width > 0) {
      e.src_start = static_cast<std::uint8_t>(usb - shift);
      e.src_end = static_cast<std::uint8_t>(usb - shift + width);
      e.shift = static_cast<std::uint8_t>(shift);
      e.width = static_cast<std::uint8_t>(width);
      usb += width;
      ++count;
    } else if (!first) {
      return -1;  // nothing to copy even with the whole low band: it would never end
    }
    first = false;
    guard = 1;
    if (g - usb < 3) g = k_end;
  }
  if (count >= 2 && p->patch[count - 1].width < 3) --count;
  if (count > kSbrMaxPatches || count == 0) return -1;

  p->num_patches = static_cast<std::uint8_t>(count);
  int lo = 64, hi = 0;
  for (int i = 0; i < count; ++i) {
    lo = std::min<int>(lo, p->patch[i].src_start);
    hi = std::max<int>(hi, p->patch[i].src_end);
  }
  p->src_low = static_cast<std::uint8_t>(lo);
  p->src_high = static_cast<std::uint8_t>(hi);
  for (int i = 0; i < 5; ++i) p->noise_borders[i] = i < n_q ? noise[i + 1] : 0;
  for (int i = 0; i < 5; ++i) p->chirp[i] = kChirp[static_cast<std::size_t>(i)];
  return 0;
}

// Merges the low borders with the patch starts, then thins them from the bottom up. A removed
// border is set to k_end, which is larger than the real ones because those are relative to kx, so
// the second sort moves it past the bands + 1 entries that are kept.
int sbrdec_calc_limiter_table(std::uint8_t* lim_table, std::uint8_t* n_lim, const std::uint8_t* f_low, int n_low,
                              const sbr_patch_t* p, int limiter_bands) {
  const int kx = f_low[0];
  const int k_end = f_low[n_low];
  if (limiter_bands == 0) {
    lim_table[0] = 0;
    lim_table[1] = static_cast<std::uint8_t>(k_end - kx);
    *n_lim = 1;
    return 0;
  }
  if (limiter_bands > 3 || n_low < 1 || n_low > 24) return -1;
  // Borders gather in scratch: the low table and the patch starts together
  // outnumber the limiter table.
  std::array<std::uint8_t, 25 + kSbrMaxPatches> b{};
  int n = 0;
  for (int i = 0; i <= n_low; ++i) b[static_cast<std::size_t>(n++)] = static_cast<std::uint8_t>(f_low[i] - kx);
  for (int i = 1; i < p->num_patches; ++i)
    b[static_cast<std::size_t>(n++)] = static_cast<std::uint8_t>(p->patch[i].target_start - kx);
  sbrdec_sort_bytes(b.data(), n);

  auto patch_border = [&](int rel) {
    if (rel == k_end - kx) return true;
    for (int i = 0; i < p->num_patches; ++i)
      if (p->patch[i].target_start - kx == rel) return true;
    return false;
  };
  const std::int32_t per_octave = kLimBandsPerOctave[static_cast<std::size_t>(limiter_bands - 1)];
  int bands = n - 1;
  int last = 0;
  for (int k = 1; k < n; ++k) {
    const int bk = b[static_cast<std::size_t>(k)];
    const int bp = b[static_cast<std::size_t>(last)];
    // At 2 bands per octave, subbands 20 to 24 give 0.53 and the border stays; 20 to 23 give 0.40,
    // which is too close.
    const std::int32_t octaves = mul_q31(sbrdec_log2_ratio(bp + kx, bk + kx), per_octave);
    if (octaves >= kLimKeep) {
      last = k;
    } else if (bk == bp) {
      b[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(k_end);
      --bands;
    } else if (patch_border(bk)) {
      // Of two close borders a patch border wins over a plain one, and two patch borders both
      // stay.
      if (!patch_border(bp)) {
        b[static_cast<std::size_t>(last)] = static_cast<std::uint8_t>(k_end);
        --bands;
      }
      last = k;
    } else {
      b[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(k_end);
      --bands;
    }
  }
  sbrdec_sort_bytes(b.data(), n);
  if (bands > 12 || bands < 1) return -1;
  for (int i = 0; i <= bands; ++i) lim_table[i] = b[static_cast<std::size_t>(i)];
  *n_lim = static_cast<std::uint8_t>(bands);
  return 0;
}

// Headers set up here share the one static table set, so rebuilding it for one changes it for the
// others. The template must be copied before num_time_slots is computed, since rate comes from it:
// with rate 2, a frame_len of 1024 gives 16.
void sbrdec_header_defaults(sbr_common_t* c, std::int32_t core_rate, std::int32_t frame_len) {
  static sbr_freq_tables_t tables;
  static constexpr sbr_common_t kTemplate{0, 0, 0, 16, 2, 0, 1024, 44100, 2, 0, 1, 5, 0, 0, 2, 1, 2, 2, 2, 1, 1,
                                          nullptr};
  *c = kTemplate;
  c->freq_tables = &tables;
  tables.f_low_ptr = tables.f_low;
  tables.f_high_ptr = tables.f_high;
  c->frame_len = static_cast<std::uint16_t>(frame_len);
  c->bank_param = 2;
  c->sbr_rate = static_cast<std::uint16_t>(2 * core_rate);
  c->num_time_slots = static_cast<std::uint8_t>(frame_len >> (c->rate + 4));
}
