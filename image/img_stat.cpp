// Statistics readers: the block the DSP's latest entry is laid out in, the
// per-tile colour and luma values derived from it, zone means and
// histograms.
#include "image/img_stat.h"

#include <algorithm>
#include <cstring>

#include "image/img_aaa.h"
#include "image/img_dsp.h"
#include "image/imgr.h"
#include "image/pending_rest.h"

namespace {

UB* block() { return static_cast<UB*>(img_stat_block()); }
UH u16(const UB* p) { return static_cast<UH>(p[0] | p[1] << 8); }
UW u32(const UB* p) { return u16(p) | static_cast<UW>(u16(p + 2)) << 16; }
constexpr int kHistAt = 0x5c0;

int tile_count(const aaa_tile_cfg& c) { return std::min(int{c.num_col} * c.num_row, IMG_MAX_TILES); }

// Weighted mean of zone means over the AE zone table; fills means.
UW zone_average(const UH* values, UH* means) {
  const img_ae_zone_cfg& z = img_ctx.ae_zone;
  UW sum[16] = {}, cnt[16] = {};
  for (int t = 0; t < img_ctx.tile_count; ++t)
    for (int k = 0; k < 16; ++k)
      if ((z.mask[t] >> k) & 1u) {
        sum[k] += values[t];
        ++cnt[k];
      }
  UW wsum = 0, acc = 0;
  for (int k = 0; k < 16; ++k) {
    means[k] = static_cast<UH>(cnt[k] != 0 ? sum[k] / cnt[k] : 0);
    acc += UW{z.weight[k]} * means[k];
    wsum += z.weight[k];
  }
  return wsum != 0 ? acc / wsum : 0;
}

// k = 64 / n groups of n bins; -1 for n outside 1..64.
int bin(int n, const UB* hist, UW* out) {
  if (n < 1 || n > 64) return -1;
  const int k = 64 / n;
  for (int i = 0; i < k; ++i) {
    UW s = 0;
    for (int j = 0; j < n; ++j) s += u32(hist + 4 * (i * n + j));
    out[i] = s;
  }
  return k;
}

}  // namespace

int img_set_aaa_stat_enable(const UB* en) {
  if (en == nullptr) return -1;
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
  std::memcpy(block(), buf, IMG_STAT_BLOCK_SIZE);
  return 0;
}

int img_calc_tile_rgb(void) {
  const aaa_tile_cfg& c = img_ctx.aeawb_video;
  const UW R = img_ctx.wb_applied[0], G = img_ctx.wb_applied[1], B = img_ctx.wb_applied[2];
  if (R == 0 || G == 0 || c.num_col == 0 || c.num_row == 0) return -1;
  const UW rn = R * 1024 / G, bn = B * 1024 / G;
  if (rn == 0 || bn == 0) return -1;
  const int n = tile_count(c);
  img_ctx.tile_count = static_cast<UB>(n);
  img_ctx.grid[0] = img_ctx.grid[2] = static_cast<UB>(c.num_row);
  img_ctx.grid[1] = img_ctx.grid[3] = static_cast<UB>(c.num_col);
  const UW p = UW{c.tile_width} * c.tile_height;
  const UB* blk = block();
  for (int i = 0; i < n; ++i) {
    const UB* e = blk + 12 * i;
    img_ctx.tile_y[i] = static_cast<UH>(p != 0 ? (UW{u16(e + 4)} << c.y_shift) / p : 0);
    const UW out = (UW{u16(e + 8)} + u16(e + 10)) << c.min_max_shift;
    const UW valid = out < p ? p - out : 0;  // more out of range than there are pixels: none valid
    img_ctx.tile_valid[i] = static_cast<UH>(valid);
    if (valid == 0) {
      img_ctx.tile_r[i] = img_ctx.tile_g[i] = img_ctx.tile_b[i] = 0;
      continue;
    }
    const UW g = static_cast<UH>((UW{u16(e)} << c.rgb_shift) / valid);
    const UW r = static_cast<UH>((UW{u16(e + 2)} << c.rgb_shift) / valid);
    const UW b = static_cast<UH>((UW{u16(e + 6)} << c.rgb_shift) / valid);
    img_ctx.tile_y709[i] = static_cast<UH>(std::min<UW>((213 * r + 732 * g + 74 * b) >> 10, 16383));
    img_ctx.tile_r[i] = static_cast<UH>(r * 1024 / rn);
    img_ctx.tile_g[i] = static_cast<UH>(g);
    img_ctx.tile_b[i] = static_cast<UH>(b * 1024 / bn);
  }
  return 0;
}

int img_refresh_tile_stat(void) {
  img_calc_tile_rgb();
  return 0;
}

int img_get_tile_stat(UB type, UH* rows, UH* cols, UH* out) {
  if (rows == nullptr || cols == nullptr || out == nullptr) return -1;
  *rows = img_ctx.aeawb_video.num_row;
  *cols = img_ctx.aeawb_video.num_col;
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
  z.header = u16(rec);
  for (int t = 0; t < IMG_MAX_TILES; ++t) z.mask[t] = u16(rec + 2 + 2 * t);
  std::memcpy(z.weight, rec + 2 + 2 * IMG_MAX_TILES, sizeof z.weight);
  return 0;
}

int img_calc_ae_zone(UH* out) {
  if (out == nullptr) return -1;
  *out = static_cast<UH>(zone_average(img_ctx.tile_y, img_ctx.zone_y));
  return 0;
}

int img_calc_ae_zone709(UH* out) {
  if (out == nullptr) return -1;
  *out = static_cast<UH>(zone_average(img_ctx.tile_y709, img_ctx.zone_y709));
  return 0;
}

int img_get_ae_histogram(UH* rows, UH* cols, UH* out) {
  if (rows == nullptr || cols == nullptr || out == nullptr) return -1;
  *rows = img_ctx.aeawb_video.num_row;
  *cols = img_ctx.aeawb_video.num_col;
  std::memset(out, 0, 256 * sizeof(UH));
  const UB* h = block() + kHistAt;
  std::uint64_t total = 0;
  for (int i = 0; i < 64; ++i) total += u32(h + 4 * i);
  if (total == 0) return 0;  // an empty histogram has no shares
  for (int i = 0; i < 64; ++i) out[4 * i] = static_cast<UH>(std::uint64_t{u32(h + 4 * i)} * 4096 / total);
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
  if (bins == nullptr || r == nullptr || g == nullptr || b == nullptr || n < 1 || n > 64) return -1;
  UW* outs[3] = {r, g, b};
  int k = 0;
  for (int c = 0; c < 3; ++c) k = bin(n, block() + kHistAt + 256 * (c + 1), outs[c]);
  *bins = static_cast<UB>(k);
  return 0;
}

void img_set_applied_wb_gains(UH r, UH g, UH b) {
  img_ctx.wb_applied[0] = r;
  img_ctx.wb_applied[1] = g;
  img_ctx.wb_applied[2] = b;
}

int img_set_aeawb_video_cfg(const aaa_tile_cfg* cfg) {
  if (cfg == nullptr || cfg->num_col == 0 || cfg->num_row == 0) return -1;
  img_ctx.aeawb_video = *cfg;
  return 0;
}
