// Vignette gain tables: layouts and mirroring.
#include "image/img_vignette.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "image/img_aaa.h"

namespace {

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
