// Statistics readers: the block the DSP's latest entry is laid out in, the
// per-tile colour and luma values derived from it, zone means and
// histograms.
#include "image/img_stat.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "image/img_aaa.h"
#include "image/img_dsp.h"
#include "flash_layout.h"
#include "image/imgr.h"
#include "image/pending_rest.h"
#include "image/sensor.h"
#include "dsp/iav.h"
#include "mw/registry.h"
#include "soc/dram.h"
#include "sys/clk.h"
#include "sys/printk.h"

namespace {

using namespace flash_le;

// The readers take the block as tile entries of 12 bytes from offset 0, AF entries of 8 bytes from
// 0x480 and four histograms of 64 32-bit bins from 0x5c0.
UB* block() { return static_cast<UB*>(img_stat_block()); }
constexpr int kHistAt = 0x5c0;

// Capped at IMG_MAX_TILES because the count bounds the loops over the per-tile arrays and the
// block's entries.
int tile_count(const aaa_tile_cfg& c) { return std::min(int{c.num_col} * c.num_row, IMG_MAX_TILES); }

// Weighted mean of the 16 zone means with the zone weights; 0 without weight.
UW weighted(const UH* means, const UB* weight) {
  // Means 100 and 200 with weights 1 and 3, the rest 0, give 700 / 4 = 175. Sixteen products of an
  // 8-bit weight and a 16-bit mean fit the 32-bit sum.
  UW wsum = 0, acc = 0;
  for (int k = 0; k < 16; ++k) {
    acc += UW{weight[k]} * means[k];
    wsum += weight[k];
  }
  return wsum != 0 ? acc / wsum : 0;
}

// Means of the tiles of each zone (a tile counts in every zone its mask
// names); the weighted mean of them.
UW zone_average(int n, const UH* mask, const UB* weight, const UH* values, UH* means) {
  // The first pass sums and counts per zone, the second divides. The means are left in the
  // caller's array, so they can be weighted again later without the tiles.
  UW sum[16] = {}, cnt[16] = {};
  for (int t = 0; t < n; ++t)
    for (int k = 0; k < 16; ++k)
      if ((mask[t] >> k) & 1u) {
        sum[k] += values[t];
        ++cnt[k];
      }
  // A zone without tiles gets mean 0 instead of a division by zero; its weight still counts in the
  // weighted mean.
  for (int k = 0; k < 16; ++k) means[k] = static_cast<UH>(cnt[k] != 0 ? sum[k] / cnt[k] : 0);
  return weighted(means, weight);
}
// Works on the tile count left by the last successful img_calc_tile_rgb, so that has to run before
// the zone means are asked for.
UW ae_zone_average(const UH* values, UH* means) {
  return zone_average(img_ctx.tile_count, img_ctx.ae_zone.mask, img_ctx.ae_zone.weight, values, means);
}
int af_zone(const UH* values, UH* means, UW* out) {
  // The weighted mean from zone_average is not used here: out receives the 16 zone means, widened
  // to 32 bits, and the copy in means stays for the AF average getters.
  if (out == nullptr) return -1;
  const int n = std::min<int>(img_ctx.af_tile_count, IMG_MAX_AF_TILES);
  zone_average(n, img_ctx.af_zone.mask, img_ctx.af_zone.weight, values, means);
  for (int k = 0; k < 16; ++k) out[k] = means[k];
  return 0;
}

// The capture window the grids must fit: the kept record's size.
void window_size(UH* w, UH* h) {
  *w = get16(img_ctx.capture_window + 6);
  *h = get16(img_ctx.capture_window + 8);
}

// One axis of the window check: a grid wider than the window minus twice
// its start gets tiles two pixels narrower than an even share, centred.
bool fit(UH win, UH n, UH* size, UH* start) {
  // Window 1920 with 12 tiles of 170 from 0 needs 2040, so the share is 160, the size becomes 158
  // and the start (1920 - 1896) / 2 = 12. True means the axis was changed. n must not be 0.
  if (UW{win} >= UW{n} * *size + 2u * *start) return false;
  // A share below 2 would wrap when 2 is taken off, so the size becomes 0 then. The new grid is
  // never wider than the window, which keeps the start from wrapping too.
  const UW share = win / n;
  *size = static_cast<UH>(share >= 2 ? share - 2 : 0);
  *start = static_cast<UH>((win - UW{n} * *size) / 2);
  return true;
}

// Checks cfg against the capture window and resets what overflows it.
// -1 for an empty grid or more tiles than max.
// A grid the statistics can hold; its shifts scale 32-bit sums, so 32 or
// more is no shift at all (min_max_shift is the AE/AWB grid's only).
bool grid_ok(const aaa_tile_cfg* cfg, int max) {
  if (cfg == nullptr || cfg->num_col == 0 || cfg->num_row == 0 || int{cfg->num_col} * cfg->num_row > max) return false;
  // max also tells the grids apart: min_max_shift is looked at only when max is IMG_MAX_TILES.
  return cfg->rgb_shift < 32 && cfg->y_shift < 32 && (max != IMG_MAX_TILES || cfg->min_max_shift < 32);
}

int check_window(aaa_tile_cfg* cfg, int max, const char* kind) {
  // Has to come before fit, which divides by the column and row counts.
  if (!grid_ok(cfg, max)) return -1;
  UH w = 0, h = 0;
  window_size(&w, &h);
  // The reset is written into the caller's cfg and still counts as success, so the caller goes on
  // with the corrected grid and can read it back.
  if (fit(w, cfg->num_col, &cfg->tile_width, &cfg->col_start))
    printk("WARNING: %s HORIZONTAL TILE SETTINGS OUT OF CAPTURE WINDOW RANGE, RESET!!!", kind);
  if (fit(h, cfg->num_row, &cfg->tile_height, &cfg->row_start))
    printk("WARNING: %s VERTICAL TILE SETTINGS OUT OF CAPTURE WINDOW RANGE, RESET!!!", kind);
  return 0;
}

// pix_max goes before pix_min in this record, while the AE/AWB record built in img_set_aeawb_tiles
// takes them the other way round.
img_af_setup_t af_setup_of(const aaa_tile_cfg& c) {
  // The grid gives no tile strength: the DSP's default 1.
  return {c.num_col,   c.num_row, c.col_start, c.row_start, c.tile_width, c.tile_height, c.pix_max, c.pix_min,
          c.rgb_shift, c.y_shift, 1,           img_stat_fifo_obj()};
}

bool af_capable() {
  // Zeroed first, so a lens query that fills nothing in reads as a lens without the AF flag.
  lens_info_t lens{};
  lens_get_info(&lens);
  return (lens.flags & 0x04u) != 0;
}

// The AF part of a tile set-up, for the current state only.
void send_af(UB state, const aaa_tile_cfg& c) {
  // State 0xff stands for whichever state is current. For another state nothing is sent, and
  // set_af only stores the grid.
  if (state != img_ctx.pipeline_state && state != 0xff) return;
  const img_af_setup_t rec = af_setup_of(c);
  // The set-up is kept as raw bytes; the build stops if the record and its storage ever differ in
  // size.
  static_assert(sizeof rec == sizeof img_ctx.af_cur_setup);
  std::memcpy(img_ctx.af_cur_setup, &rec, sizeof rec);
  img_dsp_af_setup(&rec);
  // The tile set-up goes out before the enables. A lens without the AF flag gets 0 in place of the
  // common enable.
  img_dsp_aaa_stat_ex(img_ctx.stat_ex, af_capable() ? img_ctx.aaa_any_enabled : 0);
}

int set_af(UB state, aaa_tile_cfg* cfg, bool checked) {
  // The checked path may alter cfg to fit the window; the unchecked path takes the grid as given
  // but still refuses empty, oversized or badly shifted ones.
  if (checked ? check_window(cfg, IMG_MAX_AF_TILES, "AF") != 0 : !grid_ok(cfg, IMG_MAX_AF_TILES)) return -1;
  send_af(state, *cfg);
  (state == 2 ? img_ctx.af_state2 : img_ctx.af_video) = *cfg;
  // Only unchecked grids reach the copies. af_video_copy is the full-size layout that
  // img_auto_set_tiles scales from, so a grid already fitted to a window must not replace it.
  if (!checked) (state == 2 ? img_ctx.af_state2_copy : img_ctx.af_video_copy) = *cfg;
  return 0;
}

void range(int n, const UH* v, UH start_min, UH* max, UH* min, UH* mean) {
  // start_min is also the ceiling of the reported minimum: with no tiles, or with all values above
  // it, min comes back as start_min.
  UH hi = 0, lo = start_min;
  UW sum = 0;
  for (int i = 0; i < n; ++i) {
    hi = std::max(hi, v[i]);
    lo = std::min(lo, v[i]);
    sum += v[i];
  }
  *max = hi;
  *min = lo;
  *mean = static_cast<UH>(n != 0 ? sum / static_cast<UW>(n) : 0);
}

// k = 64 / n groups of n bins; -1 for n outside 1..64.
int bin(int n, const UB* hist, UW* out) {
  if (n < 1 || n > 64) return -1;
  // n is the group size, not the number of groups: n = 4 gives 16 sums, n = 3 gives 21 and leaves
  // bin 63 out. out needs room for 64 / n values, 64 at most.
  const int k = 64 / n;
  for (int i = 0; i < k; ++i) {
    UW s = 0;
    for (int j = 0; j < n; ++j) s += get32(hist + 4 * (i * n + j));
    out[i] = s;
  }
  return k;
}

}  // namespace

int img_set_aaa_stat_enable(const UB* en) {
  if (en == nullptr) return -1;
  // Only the context changes here; the DSP gets the common flag with the next send_af or
  // img_set_aaa_stat_ex. The first three bytes are the enables that decide the flag.
  std::memcpy(img_ctx.stat_enables, en, 8);
  img_ctx.aaa_any_enabled = static_cast<UB>(en[0] != 0 || en[1] != 0 || en[2] != 0 ? 1 : 0);
  return 0;
}

int img_get_aaa_stat_enable(UB* out) {
  if (out == nullptr) return -1;
  std::memcpy(out, img_ctx.stat_enables, 8);
  return 0;
}

int img_fetch_aaa_stat(UB* buf) {
  if (buf == nullptr) return -1;
  // With no entry buf keeps what it held, and so does the block.
  img_dsp_get_aaa_stat(buf);
  // buf must hold IMG_STAT_BLOCK_SIZE bytes. The tile, histogram and AF readers work from the
  // block, not from buf.
  std::memcpy(block(), buf, IMG_STAT_BLOCK_SIZE);
  return 0;
}

// Turns the block's raw tile sums into per-tile means and divides the applied white balance out of
// the colours. The zone, range and tile getters read what this leaves in the context. On -1 the
// earlier results stay.
int img_calc_tile_rgb(void) {
  const aaa_tile_cfg& c = img_ctx.aeawb_video;
  const UW R = img_ctx.wb_applied[0], G = img_ctx.wb_applied[1], B = img_ctx.wb_applied[2];
  if (R == 0 || G == 0 || c.num_col == 0 || c.num_row == 0) return -1;
  // Gains relative to green in 1/1024: R = 2048 with G = 1024 gives rn = 2048, and a red mean of
  // 300 is stored as 300 * 1024 / 2048 = 150.
  const UW rn = R * 1024 / G, bn = B * 1024 / G;
  // A zero blue gain, or one under 1/1024 of green, gives a ratio of 0, which the divisions at the
  // end of the loop cannot take.
  if (rn == 0 || bn == 0) return -1;
  const int n = tile_count(c);
  img_ctx.tile_count = static_cast<UB>(n);
  img_ctx.grid[0] = img_ctx.grid[2] = static_cast<UB>(c.num_row);
  img_ctx.grid[1] = img_ctx.grid[3] = static_cast<UB>(c.num_col);
  const UW p = UW{c.tile_width} * c.tile_height;
  const UB* blk = block();
  for (int i = 0; i < n; ++i) {
    // Six 16-bit values per tile: green, red, luma and blue sums, then two counts of out-of-range
    // pixels.
    const UB* e = blk + 12 * i;
    // Luma is averaged over every pixel of the tile, the colours below only over the valid ones.
    // For a 64 by 64 tile, a raw 6400 with shift 6 is 409600 / 4096 = 100.
    img_ctx.tile_y[i] = static_cast<UH>(p != 0 ? (UW{get16(e + 4)} << c.y_shift) / p : 0);
    // The counts are scaled by their own shift before being taken from the pixel count: 96 out of
    // range in a 4096-pixel tile leave 4000 valid.
    const UW out = (UW{get16(e + 8)} + get16(e + 10)) << c.min_max_shift;
    const UW valid = out < p ? p - out : 0;  // more out of range than there are pixels: none valid
    img_ctx.tile_valid[i] = static_cast<UH>(valid);
    if (valid == 0) {
      img_ctx.tile_r[i] = img_ctx.tile_g[i] = img_ctx.tile_b[i] = 0;
      continue;
    }
    const UW g = static_cast<UH>((UW{get16(e)} << c.rgb_shift) / valid);
    const UW r = static_cast<UH>((UW{get16(e + 2)} << c.rgb_shift) / valid);
    const UW b = static_cast<UH>((UW{get16(e + 6)} << c.rgb_shift) / valid);
    // Weights close to BT.709 in 1/1024, applied while the white balance is still in the colours.
    // They add up to 1019, so an even 1000 gives 995. The cap keeps the result within 14 bits.
    img_ctx.tile_y709[i] = static_cast<UH>(std::min<UW>((213 * r + 732 * g + 74 * b) >> 10, 16383));
    img_ctx.tile_r[i] = static_cast<UH>(r * 1024 / rn);
    img_ctx.tile_g[i] = static_cast<UH>(g);
    img_ctx.tile_b[i] = static_cast<UH>(b * 1024 / bn);
  }
  return 0;
}

int img_refresh_tile_stat(void) {
  // The result is dropped on purpose of the return value: when the calculation is refused, the
  // tiles keep their last values and the caller still gets 0.
  img_calc_tile_rgb();
  return 0;
}

int img_get_tile_stat(UB type, UH* rows, UH* cols, UH* out) {
  if (rows == nullptr || cols == nullptr || out == nullptr) return -1;
  *rows = img_ctx.aeawb_video.num_row;
  *cols = img_ctx.aeawb_video.num_col;
  // out needs room for tile_count values. A type other than 0 or 1 sets rows and cols, leaves out
  // untouched and returns 0.
  if (type == 0) std::memcpy(out, img_ctx.tile_y709, sizeof(UH) * img_ctx.tile_count);
  if (type == 1) std::memcpy(out, img_ctx.tile_y, sizeof(UH) * img_ctx.tile_count);
  return 0;
}

int img_get_tile_rgb(UH* rows, UH* cols, img_tile_rgb* out) {
  if (rows == nullptr || cols == nullptr || out == nullptr) return -1;
  *rows = img_ctx.aeawb_video.num_row;
  *cols = img_ctx.aeawb_video.num_col;
  for (int i = 0; i < img_ctx.tile_count; ++i) out[i] = {img_ctx.tile_r[i], img_ctx.tile_g[i], img_ctx.tile_b[i], 0};
  return 0;
}

int img_set_ae_zone_cfg(const UB* rec) {
  if (rec == nullptr) return -1;
  img_ae_zone_cfg& z = img_ctx.ae_zone;
  z.header = get16(rec);
  // The record is a 16-bit header, one 16-bit zone mask for each of IMG_MAX_TILES tiles, then the
  // zone weights. All masks must be present even when the grid in use is smaller.
  for (int t = 0; t < IMG_MAX_TILES; ++t) z.mask[t] = get16(rec + 2 + 2 * t);
  std::memcpy(z.weight, rec + 2 + 2 * IMG_MAX_TILES, sizeof z.weight);
  return 0;
}

int img_calc_ae_zone(UH* out) {
  // Needs tile_y from an earlier img_calc_tile_rgb; the zone means stay in zone_y.
  if (out == nullptr) return -1;
  *out = static_cast<UH>(ae_zone_average(img_ctx.tile_y, img_ctx.zone_y));
  return 0;
}

int img_calc_ae_zone709(UH* out) {
  if (out == nullptr) return -1;
  *out = static_cast<UH>(ae_zone_average(img_ctx.tile_y709, img_ctx.zone_y709));
  return 0;
}

int img_get_ae_histogram(UH* rows, UH* cols, UH* out) {
  if (rows == nullptr || cols == nullptr || out == nullptr) return -1;
  *rows = img_ctx.aeawb_video.num_row;
  *cols = img_ctx.aeawb_video.num_col;
  // The 64 bins are spread over 256 entries, bin i at 4 * i, and the entries between stay 0. A
  // histogram without counts returns success with all zeros.
  std::memset(out, 0, 256 * sizeof(UH));
  const UB* h = block() + kHistAt;
  // 64 bins of 32 bits can add up to more than 32 bits hold.
  std::uint64_t total = 0;
  for (int i = 0; i < 64; ++i) total += get32(h + 4 * i);
  if (total == 0) return 0;  // an empty histogram has no shares
  // Shares are in 1/4096 of the total: a bin with a quarter of the counts gives 1024, and one with
  // all of them 4096.
  for (int i = 0; i < 64; ++i) out[4 * i] = static_cast<UH>(std::uint64_t{get32(h + 4 * i)} * 4096 / total);
  return 0;
}

int img_get_y_histogram(UB n, UB* bins, UW* out) {
  if (bins == nullptr || out == nullptr) return -1;
  const int k = bin(n, block() + kHistAt, out);
  if (k < 0) return -1;
  *bins = static_cast<UB>(k);
  return 0;
}

int img_get_rgb_histogram(UB n, UB* bins, UW* r, UW* g, UW* b) {
  // n is checked before any output is touched, so bin cannot fail in the loop and k is the same
  // for all three channels.
  if (bins == nullptr || r == nullptr || g == nullptr || b == nullptr || n < 1 || n > 64) return -1;
  UW* outs[3] = {r, g, b};
  int k = 0;
  // The colour histograms follow the luma one in steps of 256 bytes, that is 64 bins of 4: red at
  // 0x6c0, green at 0x7c0, blue at 0x8c0.
  for (int c = 0; c < 3; ++c) k = bin(n, block() + kHistAt + 256 * (c + 1), outs[c]);
  *bins = static_cast<UB>(k);
  return 0;
}

// Must be set before img_calc_tile_rgb, which refuses to work with a zero gain.
void img_set_applied_wb_gains(UH r, UH g, UH b) {
  img_ctx.wb_applied[0] = r;
  img_ctx.wb_applied[1] = g;
  img_ctx.wb_applied[2] = b;
}

int img_set_aeawb_video_cfg(const aaa_tile_cfg* cfg) {
  // Only the grid itself is checked, not its fit in the capture window, and nothing is sent to the
  // DSP.
  if (!grid_ok(cfg, IMG_MAX_TILES)) return -1;
  img_ctx.aeawb_video = *cfg;
  return 0;
}

// ------------------------------------------------------------ tile layouts

int img_get_capture_window(UB* out) {
  if (out == nullptr) return -1;
  std::memcpy(out, img_ctx.capture_window, sizeof img_ctx.capture_window);
  return 0;
}

void img_set_capture_window_size(UH w, UH h) {
  UB* r = img_ctx.capture_window;
  // Low byte first, at the offsets window_size reads back: 1920 is stored as 0x80, 0x07.
  r[6] = static_cast<UB>(w);
  r[7] = static_cast<UB>(w >> 8);
  r[8] = static_cast<UB>(h);
  r[9] = static_cast<UB>(h >> 8);
}

// 12 by 8 tiles of 64 by 64 pixels, 96 in all.
const aaa_tile_cfg img_default_aeawb_tiles{0, 0, 64, 64, 12, 8, 16300, 100, 6, 6, 0};
// 8 by 5 tiles of 90 by 96 pixels, 40 in all.
const aaa_tile_cfg img_default_af_tiles{0, 0, 90, 96, 8, 5, 90, 96, 7, 12, 0};

int img_set_aeawb_tiles(UB state, aaa_tile_cfg* cfg) {
  // The check comes first because it may rewrite cfg; the DSP, the current record and the stored
  // grid then all get the same fitted values.
  if (check_window(cfg, IMG_MAX_TILES, "AEAWB") != 0) return -1;
  const aaa_tile_cfg& c = *cfg;
  const img_aeawb_setup_t rec{c.num_col,   c.num_row, c.col_start, c.row_start,     c.tile_width,       c.tile_height,
                              c.pix_min,   c.pix_max, c.rgb_shift, c.y_shift, c.min_max_shift, img_stat_fifo_obj()};
  img_dsp_aeawb_setup(&rec);
  // The set-up goes to the DSP for any state, but the current record follows only for the running
  // state or 0xff. State 4 is stored as the still grid, others as the video grid.
  if (state == img_ctx.pipeline_state || state == 0xff) img_ctx.aeawb_cur = c;
  (state == 4 ? img_ctx.aeawb_still : img_ctx.aeawb_video) = c;
  return 0;
}

int img_set_af_tiles(UB state, aaa_tile_cfg* cfg) { return set_af(state, cfg, true); }
int img_set_af_tiles_nocheck(UB state, aaa_tile_cfg* cfg) { return set_af(state, cfg, false); }

int img_get_ae_info(aaa_tile_cfg* out) {
  if (out == nullptr) return -1;
  *out = img_ctx.aeawb_video;
  return 0;
}

int img_get_af_cfg(UB state, aaa_tile_cfg* out) {
  if (out == nullptr) return -1;
  *out = state == 2 ? img_ctx.af_state2 : img_ctx.af_video;
  return 0;
}

// Lays out the AE/AWB grid for a w by h capture, then scales the AF grid from the fw by fh full
// size. Only the context changes; sending the grids is left to the caller.
int img_auto_set_tiles(UH w, UH h, UH fw, UH fh) {
  aaa_tile_cfg c = img_ctx.aeawb_video;
  if (c.num_col == 0 || c.num_row == 0 || fw == 0 || fh == 0) return -1;
  const int mode = img_get_cur_mode();
  const bool tall = mode == 3 || mode == 13;  // grids kept within 490 lines
  // Percent of the capture's width and height the grid covers, by mode.
  UW wp = 90, hp = 80;
  if (mode == 5 || mode == 16) wp = 80, hp = 80;
  if (tall) wp = 90, hp = 75;
  if (mode == 11) wp = 90, hp = 70;
  if (mode == 1) wp = 97, hp = 96;
  // 1920 by 1080 at 90 and 80 percent with 12 by 8 tiles gives 1728 / 12 = 144 by 864 / 8 = 108
  // pixels, starting at (96, 108).
  UW tw = (w * wp / 100) / c.num_col, th = (h * hp / 100) / c.num_row;
  if (tall && th * c.num_row > 490) th = 480u / c.num_row;
  // Tiles of 16 pixels or less on either side are not taken: the earlier AE/AWB grid stays, and
  // the AF part still runs.
  if (tw > 16 && th > 16) {
    const UW gh = th * c.num_row;
    c.tile_width = static_cast<UH>(tw);
    c.tile_height = static_cast<UH>(th);
    c.col_start = static_cast<UH>((w - tw * c.num_col) / 2);
    c.row_start = static_cast<UH>((h - gh) / 2);
    if (tall && c.row_start + gh > 490) c.row_start = static_cast<UH>(gh <= 498 ? (500 - gh) / 2 : 0);
    const UW px = tw * th;
    // The shift becomes the whole part of log2 of the tile's pixels: 144 * 108 = 15552 gives 13,
    // as 8192 <= 15552 < 16384. Outside 2..65535 pixels it stays 0.
    UB shift = 0;
    if (px >= 2 && px <= 65535)
      while ((px >> (shift + 1)) != 0) ++shift;
    c.rgb_shift = shift;
    c.y_shift = 6;
    c.min_max_shift = 0;
    if (w == fw && h == fh) img_ctx.aeawb_full = c;
    img_ctx.aeawb_video = c;
  }
  // AF: the full-size layout scaled to the capture.
  const aaa_tile_cfg& f = img_ctx.af_video_copy;
  const auto sx = [&](UH v) { return static_cast<UH>(static_cast<W>(w) * v / fw); };
  const auto sy = [&](UH v) { return static_cast<UH>(static_cast<W>(h) * v / fh); };
  // Scaled from the stored copy, not from af_video, so repeated calls do not pile up rounding. At
  // half the full width a 90-pixel tile becomes 45.
  const UH atw = sx(f.tile_width), ath = sy(f.tile_height);
  if (atw > 16 && ath > 16)
    img_ctx.af_video = {sx(f.col_start), sy(f.row_start), atw, ath, f.num_col, f.num_row, sx(f.pix_max), sy(f.pix_min),
                        0, 7, 0};
  return 0;
}

// ------------------------------------------------------------ enables

int img_set_aaa_stat_slot(int k, UB en, UB v) {
  if (k < 0 || k > 2) return -1;
  img_ctx.stat_enables[k] = en;
  img_ctx.stat_enables[k + 4] = v;
  // Only raises the common flag; switching a slot off here leaves it as it was.
  // img_disable_aaa_stat0 and img_set_aaa_stat_enable work it out anew.
  if (en != 0) img_ctx.aaa_any_enabled = 1;
  return 0;
}
int img_set_aaa_stat_slot0(UB en, UB v) { return img_set_aaa_stat_slot(0, en, v); }
int img_set_aaa_stat_slot1(UB en, UB v) { return img_set_aaa_stat_slot(1, en, v); }

int img_disable_aaa_stat0(void) {
  img_ctx.stat_enables[0] = 0;
  const UB* e = img_ctx.stat_enables;
  // Slots 1 and 2 may still be on, so the flag is taken from all three rather than cleared.
  img_ctx.aaa_any_enabled = static_cast<UB>(e[0] != 0 || e[1] != 0 || e[2] != 0 ? 1 : 0);
  return 0;
}

int img_set_aaa_stat_ex(const UB* rec) {
  if (rec == nullptr) return -1;
  std::memcpy(img_ctx.stat_ex, rec, sizeof img_ctx.stat_ex);
  // Unlike the enable setters, this one reaches the DSP at once, together with the current common
  // flag.
  img_dsp_aaa_stat_ex(img_ctx.stat_ex, img_ctx.aaa_any_enabled);
  return 0;
}

int img_get_aaa_stat_ex(UB* out) {
  if (out == nullptr) return -1;
  std::memcpy(out, img_ctx.stat_ex, sizeof img_ctx.stat_ex);
  return 0;
}

// ------------------------------------------------------------ more readers

int img_get_tile_stat_all(img_tile_all* out) {
  if (out == nullptr) return -1;
  // out needs room for tile_count entries, as left by the last tile calculation.
  for (int i = 0; i < img_ctx.tile_count; ++i) {
    out[i].y = img_ctx.tile_y[i];
    out[i].r = img_ctx.tile_r[i];
    out[i].g = img_ctx.tile_g[i];
    out[i].b = img_ctx.tile_b[i];
    out[i].y709 = img_ctx.tile_y709[i];
  }
  return 0;
}

int img_get_tile_y_range(UH* max, UH* min, UH* mean) {
  if (max == nullptr || min == nullptr || mean == nullptr) return -1;
  range(img_ctx.tile_count, img_ctx.tile_y, 32767, max, min, mean);
  return 0;
}

int img_get_tile_luma_range(UH* max, UH* min, UH* mean) {
  if (max == nullptr || min == nullptr || mean == nullptr) return -1;
  range(img_ctx.tile_count, img_ctx.tile_y709, 65535, max, min, mean);
  return 0;
}

int img_set_af_zone_cfg(const UB* rec) {
  if (rec == nullptr) return -1;
  img_af_zone_cfg& z = img_ctx.af_zone;
  z.header = get16(rec);
  // Same layout as the AE zone record, but with IMG_MAX_AF_TILES masks, so the weights start at a
  // different offset.
  for (int t = 0; t < IMG_MAX_AF_TILES; ++t) z.mask[t] = get16(rec + 2 + 2 * t);
  std::memcpy(z.weight, rec + 2 + 2 * IMG_MAX_AF_TILES, sizeof z.weight);
  return 0;
}

// Leaves the zone means in af_zone_a, which img_get_af_zone_avg_a weighs; run it first, or that
// average comes from older means.
int img_calc_af_zone_a(UW* out) { return af_zone(img_ctx.af_a, img_ctx.af_zone_a, out); }
int img_calc_af_zone_b(UW* out) { return af_zone(img_ctx.af_b, img_ctx.af_zone_b, out); }

int img_get_af_zone_avg_a(UW* out) {
  if (out == nullptr) return -1;
  *out = weighted(img_ctx.af_zone_a, img_ctx.af_zone.weight);
  return 0;
}

int img_get_af_zone_avg_b(UW* out) {
  if (out == nullptr) return -1;
  *out = weighted(img_ctx.af_zone_b, img_ctx.af_zone.weight);
  return 0;
}

int img_get_af_stat(img_af_stat* out) {
  if (out == nullptr) return -1;
  const aaa_tile_cfg& c = img_ctx.pipeline_state == 2 ? img_ctx.af_state2 : img_ctx.af_video;
  // The cap keeps the loop within the AF entries and the output arrays. Entries past count stay 0,
  // as out is cleared first.
  const int n = std::min((int{c.num_col} * c.num_row) & 0xff, IMG_MAX_AF_TILES);
  *out = img_af_stat{};
  out->tile_width = c.tile_width;
  out->tile_height = c.tile_height;
  out->num_col = c.num_col;
  out->num_row = c.num_row;
  out->count = static_cast<UH>(n);
  // Each AF entry is 8 bytes, of which the first three 16-bit values are read.
  const UB* af = block() + 0x480;
  for (int i = 0; i < n; ++i) {
    out->v0[i] = get16(af + 8 * i);
    out->v1[i] = get16(af + 8 * i + 2);
    out->v2[i] = get16(af + 8 * i + 4);
  }
  return 0;
}

int img_get_hist_tails(UH* bright, UH* dark) {
  if (bright == nullptr || dark == nullptr) return -1;
  const UB* h = block() + kHistAt;
  std::uint64_t d = 0, b = 0;
  // The seven lowest bins, 0 to 6, make the dark tail and the seven highest, 57 to 63, the bright
  // one.
  for (int i = 0; i < 7; ++i) {
    d += get32(h + 4 * i);
    b += get32(h + 4 * (57 + i));
  }
  // States above 5 share the last record, which keeps the index inside the table.
  const UH* rec = img_ctx.capture_rec[std::min<int>(img_ctx.pipeline_state, 5)];
  const std::uint64_t p = std::uint64_t{rec[2]} * rec[3];
  const auto share = [p](std::uint64_t sum) -> UH {
    if (p == 0) return 0;  // no capture size: no shares
    // Shares are in 1/10000 of the capture's pixels: at 1920 by 1080, p / 1000 is 2073, and 20736
    // counts give 207360 / 2073 = 100, one percent.
    const std::uint64_t v = p > 10000 ? 10 * sum / (p / 1000) : 10000 * sum / p;
    return static_cast<UH>(std::min<std::uint64_t>(v, 0xffff));
  };
  *bright = share(b);
  *dark = share(d);
  return 0;
}

// Sets the white balance that would make the chosen tiles grey. sel is a tile index, or 10001 for
// the middle of the grid. The tiles are recalculated first, so the gains follow the block as last
// fetched.
int img_wb_from_tiles(UW sel) {
  img_calc_tile_rgb();
  const aaa_tile_cfg& c = img_ctx.pipeline_state == 4 ? img_ctx.aeawb_still : img_ctx.aeawb_video;
  // Bounded by the calculated tile count as well, since the still grid may have more tiles than
  // the video grid the values were made from.
  const int n = std::min((int{c.num_col} * c.num_row) & 0xff, int{img_ctx.tile_count});
  UW r = 0, g = 0, b = 0;
  if (sel != 10001) {
    if (sel >= static_cast<UW>(n)) return -1;
    r = img_ctx.tile_r[sel];
    g = img_ctx.tile_g[sel];
    b = img_ctx.tile_b[sel];
  } else {
    // The centre window, kept inside the grid.
    const int r0 = std::max(c.num_row / 2 - 1, 0), r1 = std::min(c.num_row / 2 + 1, c.num_row - 1);
    // The column bound is exclusive while the row bound is inclusive: a 12 by 8 grid sums columns
    // 5 and 6 of rows 3 to 5, six tiles.
    const int c0 = std::max(c.num_col / 2 - 1, 0), c1 = std::min(c.num_col / 2 + 1, int{c.num_col});
    int tiles = 0;
    for (int y = r0; y <= r1; ++y)
      for (int x = c0; x < c1; ++x) {
        const int t = (y * c.num_col + x) & 0xff;
        if (t >= n) continue;
        // Sums are enough, as only the ratios to green are used below.
        r += img_ctx.tile_r[t];
        g += img_ctx.tile_g[t];
        b += img_ctx.tile_b[t];
        ++tiles;
      }
    if (tiles == 0) return -1;
  }
  if (r == 0 || b == 0) return -1;  // no gain for a channel without light
  // Green stays at 1024, which is a gain of 1: r = 500 with g = 1000 gives 2048. The cap keeps a
  // very weak channel from wrapping in 16 bits.
  UH gains[3] = {static_cast<UH>(std::min<UW>(g * 1024 / r, 0xffff)), 1024,
                 static_cast<UH>(std::min<UW>(g * 1024 / b, 0xffff))};
  img_set_wb_gain(img_ctx.pipeline_state, gains);
  return 0;
}

int img_get_center_rgb(UB* out) {
  if (out == nullptr) return -1;
  UW rs = 0, bs = 0;
  // On a 12-column grid these are columns 5 and 6 of rows 3 and 4, since 3 * 12 + 5 = 41; with
  // another column count the indexes fall elsewhere.
  for (int t : {41, 42, 53, 54}) {
    const UW r = img_ctx.tile_r[t], g = img_ctx.tile_g[t], b = img_ctx.tile_b[t];
    if (r == 0 || g == 0 || b == 0) continue;
    rs += g * 1024 / r;
    bs += g * 1024 / b;
  }
  const UH v[3] = {static_cast<UH>(rs / 4), 1024, static_cast<UH>(bs / 4)};
  for (int i = 0; i < 3; ++i) {
    out[2 * i] = static_cast<UB>(v[i]);
    out[2 * i + 1] = static_cast<UB>(v[i] >> 8);
  }
  return 0;
}

int img_get_preview_luma_grid(UH* out) {
  if (out == nullptr) return -1;
  // A nonzero result ends the call before the picture is looked up, and out is left untouched.
  if (AMP_system_cmd(0xb0000024u, 1, 200) != 0) {
    printk("YUV VSYNC LOST");
    return -1;
  }
  std::uint32_t y = 0, uv = 0, pitch = 0;
  iav_get_preview_pic_info(&y, &uv, &pitch);
  // The DSP's own pitch; a row shorter than the picture is no preview.
  constexpr std::uint32_t kW = IMG_LUMA_GRID_W, kH = IMG_LUMA_GRID_H;
  if (y == 0 || pitch < kW) return -1;
  // The span ends with the last row's pixels, not with its full pitch, so no padding past the
  // picture is asked for.
  const UB* p = static_cast<const UB*>(dram_span(y, pitch * (kH - 1) + kW));
  for (int r = 0; r < IMG_LUMA_GRID_REGIONS; ++r) {
    const UW left = static_cast<UW>(r % 12) * kW / 12, top = static_cast<UW>(r / 12) * 60;
    UW sum = 0;
    for (UW row = top; row < top + 60; ++row)
      for (UW col = left; col < left + 53; ++col) sum += p[row * pitch + col];
    // 3180 is 53 * 60, the pixels summed per region; the two loop bounds and this divisor have to
    // change together.
    out[r] = static_cast<UH>(sum / 3180);
  }
  // Entries past the measured regions are cleared so that the caller's grid is complete.
  for (int r = IMG_LUMA_GRID_REGIONS; r < IMG_LUMA_GRID_OUT; ++r) out[r] = 0;
  return 0;
}

// The line input has no 3A statistics: its tiles are the preview picture's
// luma grid, 12 columns by 8 rows of which the last is empty.
int img_get_linein_tile_stat(UH* rows, UH* cols, UH* out) {
  // Asked before the pointers are checked. 1 means go on with the preview picture; any other
  // result is returned as it is.
  const int scripted = img_pending_linein_tiles(rows, cols, out);
  if (scripted != 1) return scripted;
  if (rows == nullptr || cols == nullptr || out == nullptr) return -1;
  if (img_get_preview_luma_grid(out) != 0) return -1;
  *rows = IMG_LUMA_GRID_OUT / 12;
  *cols = 12;
  return 0;
}
