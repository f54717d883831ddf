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

void img_vig_reset(void) { g_kept = {}; }
