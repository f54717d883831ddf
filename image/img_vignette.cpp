// Vignette gain tables: layouts and mirroring.
#include "image/img_vignette.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "dsp/cmd_params.h"
#include "image/img_aaa.h"
#include "image/img_dsp.h"
#include "image/img_dzoom.h"
#include "image/imgr.h"
#include "image/sensor.h"
#include "soc/dram.h"
#include "sys/printk.h"

namespace {

std::array<img_vig_comp_t, 2> g_kept{};  // video, still

img_vig_comp_t& slot(int mode) { return g_kept[mode == 4 ? 1 : 0]; }

bool fits(int direction, const img_vig_transfer_t& t) {
  if (direction == 1) return t.columns <= IMG_VIG_STRIDE && t.rows * IMG_VIG_STRIDE <= IMG_VIG_TABLE_BYTES;
  return t.columns * t.rows <= IMG_VIG_TABLE_BYTES;
}

bool tables_set(const img_vig_transfer_t& t) {
  return std::all_of(std::begin(t.table), std::end(t.table), [](const UB* p) { return p != nullptr; });
}

}  // namespace

int img_vig_pack_tables(int direction, const img_vig_transfer_t* in, img_vig_transfer_t* out) {
  if (in == nullptr || out == nullptr || (direction != 0 && direction != 1) || !tables_set(*in) || !tables_set(*out))
    return -1;
  out->a = in->a, out->b = in->b, out->columns = in->columns, out->rows = in->rows, out->c = in->c;
  if (in->columns > IMG_VIG_STRIDE) return 0;
  if (in->rows * IMG_VIG_STRIDE > IMG_VIG_TABLE_BYTES) return -1;
  const int cols = in->columns, rows = in->rows;
  for (int k = 0; k < 4; ++k) {
    if (direction == 0) {
      std::memset(out->table[k], 0, static_cast<std::size_t>(rows) * IMG_VIG_STRIDE);
      for (int r = 0; r < rows; ++r)
        std::memcpy(out->table[k] + r * IMG_VIG_STRIDE, in->table[k] + r * cols, static_cast<std::size_t>(cols));
    } else {
      for (int r = 0; r < rows; ++r)
        std::memcpy(out->table[k] + r * cols, in->table[k] + r * IMG_VIG_STRIDE, static_cast<std::size_t>(cols));
    }
  }
  return 0;
}

int img_vig_transform(int direction, img_vig_transfer_t* t, int mirror) {
  if (mirror == 0) return 0;
  if (t == nullptr || mirror < 0 || mirror > 3 || (direction != 0 && direction != 1) || !tables_set(*t) ||
      !fits(direction, *t))
    return -1;
  const int cols = t->columns, rows = t->rows;
  std::array<UB, IMG_VIG_TABLE_BYTES> compact{};
  for (int k = 0; k < 4; ++k) {
    if (direction == 0) {
      img_mirror_table(cols, rows, t->table[k], mirror);
      continue;
    }
    for (int r = 0; r < rows; ++r)
      std::memcpy(compact.data() + r * cols, t->table[k] + r * IMG_VIG_STRIDE, static_cast<std::size_t>(cols));
    img_mirror_table(cols, rows, compact.data(), mirror);
    std::memset(t->table[k], 0, static_cast<std::size_t>(rows) * IMG_VIG_STRIDE);
    for (int r = 0; r < rows; ++r)
      std::memcpy(t->table[k] + r * IMG_VIG_STRIDE, compact.data() + r * cols, static_cast<std::size_t>(cols));
  }
  if ((mirror & 1) != 0) {
    // Flipped rows put the green of the other row beside red.
    const std::size_t n = static_cast<std::size_t>(direction == 1 ? rows * IMG_VIG_STRIDE : cols * rows);
    std::swap_ranges(t->table[1], t->table[1] + n, t->table[2]);
  }
  return 0;
}

int img_set_vignette_compensation(int mode, const img_vig_comp_t* rec) {
  UB crop[IMG_DZOOM_CROP_SIZE] = {};
  if (img_get_dzoom_crop(mode, crop) != 0) return -1;
  // A refused record leaves the kept one.
  const img_vig_comp_t r = rec != nullptr ? *rec : slot(mode);
  const UW cap_w = static_cast<UW>(crop[13] | crop[14] << 8), cap_h = static_cast<UW>(crop[15] | crop[16] << 8);
  const UW tile_w = (r.flags & 2) != 0 ? 128 : 64, tile_h = (r.flags & 1) != 0 ? 128 : 64;
  const UW cols = (cap_w + tile_w - 1) / tile_w + 1, rows = (cap_h + tile_h - 1) / tile_h + 1;
  // The DSP reads a byte a grid point from tables of 2048 bytes.
  if (cols * rows > IMG_VIG_TABLE_BYTES) return -1;
  dsp_vignette_param_t p{};
  p.enable = r.enable;
  p.tile_size = r.flags;
  p.num_tiles_horizontal = static_cast<std::uint8_t>(cols);
  p.num_tiles_vertical = static_cast<std::uint8_t>(rows);
  for (int k = 0; k < 4; ++k) {
    if (r.table[k] == nullptr) return -1;
    p.tables[k] = r.table[k];
  }
  p.lookup_shift = r.shift;
  slot(mode) = r;
  if (mode != img_ctx.pipeline_state) return 0;
  return img_dsp_vignette(&p);
}

void img_vig_kept(int mode, img_vig_comp_t* out) {
  if (out != nullptr) *out = slot(mode);
}

namespace {

img_vig_cal_t g_cal{};

// The calibrated tables of a mode and the record that describes them.
struct Calibrated {
  std::array<std::array<UB, IMG_VIG_TABLE_BYTES>, 4> t{};
  img_vig_transfer_t rec{};
};
std::array<Calibrated, 2> g_out{};  // video, still

int u16at(const UB* p, int at) { return p[at] | p[at + 1] << 8; }
int scale_of(int binning) { return (binning == 2 ? 3 : binning) + 1; }

// Where a capture starts on the sensor's full array: its binning scales
// the window start, the sensor's own start adds.
int start_of(const UB* desc, int axis) {
  return scale_of(desc[0]) * u16at(desc, 9 + 2 * axis) + u16at(desc, 1 + 2 * axis);
}

struct Pick {
  int level, tile_code;  // level 0 full, 1 half, 2 quarter; tile 0 = 64, 3 = 128
};

Pick video_pick(const UB* crop, int held) {
  const int bin = crop[0] == 2 ? 3 : crop[0], w = u16at(crop, 13);
  if (bin == 0 && ((w > 1216 && held > 1) || (w <= 1216 && held == 2))) return {1, 3};
  if (bin == 1) {
    if ((w <= 1216 && held == 1) || (w > 1216 && held != 0)) return {2, 3};
    if (w <= 1216 && held > 1) return {1, 3};
  }
  if (bin == 3 && held != 0) return {2, 3};
  return {0, 0};
}

Pick still_pick(const UB* crop, int held, Pick video) {
  if (crop[0] != 0) {
    printk("Error: Not support binning still capture vignette");
    return video;
  }
  const int h = u16at(crop, 15);
  if (h <= 1984 && held == 3) return {0, 0};
  if ((h <= 1984 && held == 2) || (h > 1984 && held > 1)) return {1, 3};
  return {0, 0};
}

// Lays the calibration level under a crop into out's four tables with the
// given row stride: the crop's grid of output tiles from the calibration
// grid point nearest its start. Reads stay inside the level's table (its
// last row and column repeat); columns at most 20.
void lay(const UB* crop, Pick pick, int stride_out, Calibrated& out, UB enable) {
  // Only levels the calibration holds.
  const int level = std::min(pick.level, std::max(g_cal.levels - 1, 0));
  const int cal_tile = 64 << level, out_tile = pick.tile_code != 0 ? 128 : 64;
  int offset[2];
  for (int axis = 0; axis < 2; ++axis) {
    int crop_start = start_of(crop, axis);
    const int cal_start = start_of(g_cal.mode, axis);
    // A crop starting just before the calibration starts with it.
    if (crop_start < cal_start && cal_start - crop_start < 33) crop_start = cal_start;
    offset[axis] = std::max(0, (crop_start - cal_start + cal_tile / 2) / cal_tile);
  }
  const int cols = std::min((u16at(crop, 13) + out_tile - 1) / out_tile + 1, IMG_VIG_STRIDE);
  const int rows = std::min((u16at(crop, 15) + out_tile - 1) / out_tile + 1, IMG_VIG_TABLE_BYTES / stride_out);
  const int lw = std::max<int>(g_cal.width[level], 1), lh = std::max<int>(g_cal.height[level], 1);
  for (int k = 0; k < 4; ++k) {
    out.t[static_cast<std::size_t>(k)].fill(0);
    const UB* src = g_cal.table[level][k];
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        const int sr = std::min(r + offset[1], lh - 1), sc = std::min(c + offset[0], lw - 1);
        out.t[static_cast<std::size_t>(k)][static_cast<std::size_t>(r * stride_out + c)] = src[sr * lw + sc];
      }
  }
  out.rec = {enable, static_cast<UB>(pick.tile_code), static_cast<UB>(cols), static_cast<UB>(rows), g_cal.enable,
             {out.t[0].data(), out.t[1].data(), out.t[2].data(), out.t[3].data()}};
}

bool calibration_held() {
  if (g_cal.levels == 0) return false;
  const int n = std::min<int>(g_cal.levels, 3);
  for (int l = 0; l < n; ++l)
    for (const UB* t : g_cal.table[l])
      if (t == nullptr || g_cal.width[l] == 0 || g_cal.height[l] == 0) return false;
  return true;
}

}  // namespace

img_vig_cal_t& img_vig_cal(void) { return g_cal; }

int img_vig_extract_cal_crops(const UB* video_crop, const UB* still_crop) {
  if (video_crop == nullptr || still_crop == nullptr || !calibration_held()) return -1;
  if (g_cal.mode[0] != 0)
    printk("Warning: Vignette calibration data are extracted from downsample mode: %d", g_cal.mode[0]);
  const Pick video = video_pick(video_crop, g_cal.levels);
  lay(video_crop, video, IMG_VIG_STRIDE, g_out[0], img_ctx.vig_enable[0]);
  img_vig_transform(1, &g_out[0].rec, static_cast<int>(img_ctx.vig_mirror));
  const Pick still = still_pick(still_crop, g_cal.levels, video);
  // The still tables are compact: the row stride is the columns.
  const int out_tile = still.tile_code != 0 ? 128 : 64;
  const int cols = std::min((u16at(still_crop, 13) + out_tile - 1) / out_tile + 1, IMG_VIG_STRIDE);
  lay(still_crop, still, cols, g_out[1], img_ctx.vig_enable[1]);
  img_vig_transform(0, &g_out[1].rec, static_cast<int>(img_ctx.vig_mirror));
  return 0;
}

int img_vig_extract_cal(void) {
  UB video[IMG_DZOOM_CROP_SIZE] = {}, still[IMG_DZOOM_CROP_SIZE] = {};
  if (img_get_dzoom_crop(1, video) != 0) return -1;
  // This sensor's command entry reports no zoom ratio (it answers -1), so
  // the tables follow the crop's own grid.
  sensor_cmd(0x20001u);
  if (img_get_dzoom_crop(4, still) != 0) return -1;
  return img_vig_extract_cal_crops(video, still);
}

const img_vig_transfer_t* img_vig_calibrated(int mode) { return &g_out[mode == 4 ? 1 : 0].rec; }

int img_vig_apply_calibrated(void) {
  if (img_vig_extract_cal() != 0) return -1;
  const img_vig_transfer_t& v = g_out[0].rec;
  img_vig_comp_t rec{v.a, v.b, v.columns, v.rows, slot(1).shift, {v.table[0], v.table[1], v.table[2], v.table[3]}};
  return img_set_vignette_compensation(1, &rec);
}

int img_refresh_vignette(void) {
  // The sensor's mode configuration follows its binning first: the crops
  // the tables are laid over come from it.
  sensor_mode_cfg cfg{};
  sensor_get_mode_config(&cfg);
  const int mode = img_get_cur_mode();
  if (mode < 1 || mode > 19 || g_cal.enable == 0 || img_ctx.vig_enable[2] == 0) return 0;
  return img_vig_apply_calibrated();
}

void img_vig_reset(void) {
  g_kept = {};
  g_cal = img_vig_cal_t{};
  g_out = {};
}

namespace {

// The source rows (or columns) of output cell r of a level built from n
// source rows, span 2 or 4: the first cell from row 0, the last from the
// last rows, the others centred on 2r (span 2) or 4r (span 4); always
// inside the source.
int first_row(int r, int cells, int n, int span) {
  int f = 0;
  if (r == cells - 1 && r != 0) f = n - span;
  else if (r != 0) f = span == 2 ? 2 * r - 1 : 4 * r - 2;
  return std::clamp(f, 0, std::max(n - span, 0));
}

// Each cell the sum of a span x span block of src (w x h), shifted right.
void reduce(const UB* src, int w, int h, UB* dst, int cw, int ch, int span) {
  const int shift = span == 2 ? 2 : 4;
  for (int r = 0; r < ch; ++r) {
    const int y0 = first_row(r, ch, h, span);
    for (int c = 0; c < cw; ++c) {
      const int x0 = first_row(c, cw, w, span);
      UW sum = 0;
      for (int dy = 0; dy < span; ++dy)
        for (int dx = 0; dx < span; ++dx) {
          const int y = std::min(y0 + dy, h - 1), x = std::min(x0 + dx, w - 1);
          sum += src[y * w + x];
        }
      dst[r * cw + c] = static_cast<UB>(std::min<UW>(sum >> shift, 255));
    }
  }
}

int cells(int size, int per) { return (size + per - 1) / per + 1; }

}  // namespace

int img_set_vignette_table(const img_vig_table_req_t* req, const UB* desc) {
  if (req == nullptr || desc == nullptr) return -1;
  for (const UB* t : req->table)
    if (t == nullptr) return -1;
  std::array<UB, IMG_VIG_MODE_DESC> mode{};
  std::memcpy(mode.data(), desc, mode.size());
  if (mode[0] == 2) mode[0] = 3;
  const int f = mode[0] + 1;
  const int wq = f * u16at(mode.data(), 13), hq = f * u16at(mode.data(), 15);
  const int w = req->width, h = req->height;
  int k = mode[0] == 1 ? 1 : mode[0] == 3 ? 2 : 0;
  if (req->kind == 3) ++k;
  // Sizes of the levels held, and where the given tables go.
  std::array<int, 3> lw{}, lh{};
  int levels = 0, given = 0;
  if (k == 0) {
    levels = 3;
    lw = {w, cells(wq, 128), cells(wq, 256)};
    lh = {h, cells(hq, 128), cells(hq, 256)};
  } else if (k == 1) {
    levels = 2;
    given = 1;
    lw = {0, w, cells(wq, 256)};
    lh = {0, h, cells(hq, 256)};
  } else if (k == 2) {
    levels = 2;
    given = 1;  // the quarter tables sit in the half-level buffers
    lw = {0, 0, w};
    lh = {0, 0, h};
  }
  if (levels != 0 && (w == 0 || h == 0)) return -1;
  // Every level must fit its buffers before anything changes.
  for (int l = 0; l < 3 && levels != 0; ++l) {
    if (lw[l] == 0) continue;
    if (lw[l] > 255 || lh[l] > 255) return -1;
    int bytes = 0;
    const int buf = k == 2 && l == 2 ? 1 : l;
    img_vig_grid_buffer(buf, 0, &bytes);
    if (lw[l] * lh[l] > bytes) return -1;
  }
  img_vig_cal_t& cal = g_cal;
  cal.enable = req->enable;
  cal.kind = req->kind;
  cal.option = req->option;
  std::memcpy(cal.mode, mode.data(), mode.size());
  cal.levels = static_cast<UB>(levels);
  for (int l = 0; l < 3; ++l) {
    cal.width[l] = static_cast<UB>(levels != 0 ? lw[l] : 0);
    cal.height[l] = static_cast<UB>(levels != 0 ? lh[l] : 0);
    for (auto& t : cal.table[l]) t = nullptr;
  }
  if (levels == 0) return 0;
  for (int ch = 0; ch < 4; ++ch) {
    UB* dst = img_vig_grid_buffer(given, ch, nullptr);
    std::memcpy(dst, req->table[ch], static_cast<std::size_t>(w * h));
    if (k == 2) {
      cal.table[2][ch] = dst;
      continue;
    }
    cal.table[given][ch] = dst;
    if (k == 0) {
      UB* half = img_vig_grid_buffer(1, ch, nullptr);
      reduce(dst, w, h, half, lw[1], lh[1], 2);
      cal.table[1][ch] = half;
      UB* quarter = img_vig_grid_buffer(2, ch, nullptr);
      reduce(dst, w, h, quarter, lw[2], lh[2], 4);
      cal.table[2][ch] = quarter;
    } else {
      UB* quarter = img_vig_grid_buffer(2, ch, nullptr);
      reduce(dst, w, h, quarter, lw[2], lh[2], 2);
      cal.table[2][ch] = quarter;
    }
  }
  return 0;
}

int img_set_vignette_table_rec(const UB* rec, const UB* desc) {
  if (rec == nullptr) return -1;
  img_vig_table_req_t req{rec[0], rec[1], rec[2], rec[3], rec[4], {}};
  const std::uint32_t n = std::uint32_t{rec[2]} * rec[3];
  for (int ch = 0; ch < 4; ++ch) {
    const UB* a = rec + 8 + 4 * ch;
    const std::uint32_t addr = a[0] | a[1] << 8 | a[2] << 16 | static_cast<std::uint32_t>(a[3]) << 24;
    // A table outside DRAM is refused, not followed.
    if (n == 0 || addr < soc::kDramBase || addr - soc::kDramBase > soc::kDramSize - n) return -1;
    req.table[ch] = static_cast<const UB*>(dram_span(addr, n));
  }
  return img_set_vignette_table(&req, desc);
}

int img_set_vignette_compensation_rec(int mode, const UB* rec) {
  if (rec == nullptr) return -1;
  img_vig_comp_t r{rec[0], rec[1], rec[2], rec[3], rec[4], {}};
  for (int ch = 0; ch < 4; ++ch) {
    const UB* a = rec + 8 + 4 * ch;
    const std::uint32_t addr = a[0] | a[1] << 8 | a[2] << 16 | static_cast<std::uint32_t>(a[3]) << 24;
    // A gain table outside DRAM is refused, not followed.
    if (addr < soc::kDramBase || addr - soc::kDramBase > soc::kDramSize - IMG_VIG_TABLE_BYTES) return -1;
    r.table[ch] = static_cast<const UB*>(dram_span(addr, IMG_VIG_TABLE_BYTES));
  }
  return img_set_vignette_compensation(mode, &r);
}
