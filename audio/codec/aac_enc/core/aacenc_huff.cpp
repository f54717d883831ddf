/*
 * Maps quantised values and scalefactor differences to entries of constant Huffman tables. A
 * spectral entry is found by reading the values as digits of one number, so each book's size is
 * its base to the power of its dimension, such as 9 x 9 = 81 for book 5.
 */
#include "aacenc_huff.h"

#include <algorithm>

namespace {
#include "huff_tables.inc"
}  // namespace

const aacenc_huff_book_t aacenc_huff_books[12] = {
    {nullptr, nullptr, 0, 0, 0, 0},
    {aacenc_hcb1_code, aacenc_hcb1_len, 81, 4, 1, 1},
    {aacenc_hcb2_code, aacenc_hcb2_len, 81, 4, 1, 1},
    {aacenc_hcb3_code, aacenc_hcb3_len, 81, 4, 2, 0},
    {aacenc_hcb4_code, aacenc_hcb4_len, 81, 4, 2, 0},
    {aacenc_hcb5_code, aacenc_hcb5_len, 81, 2, 4, 1},
    {aacenc_hcb6_code, aacenc_hcb6_len, 81, 2, 4, 1},
    {aacenc_hcb7_code, aacenc_hcb7_len, 64, 2, 7, 0},
    {aacenc_hcb8_code, aacenc_hcb8_len, 64, 2, 7, 0},
    {aacenc_hcb9_code, aacenc_hcb9_len, 169, 2, 12, 0},
    {aacenc_hcb10_code, aacenc_hcb10_len, 169, 2, 12, 0},
    {aacenc_hcb11_code, aacenc_hcb11_len, 289, 2, 16, 0},
};

const aacenc_huff_book_t aacenc_huff_sf_book = {aacenc_hcb_sf_code, aacenc_hcb_sf_len, 121, 1, 60, 0};

std::int32_t aacenc_huff_index(int book, const std::int16_t* values) {
  const aacenc_huff_book_t& b = aacenc_huff_books[book];
  const std::int32_t base = b.is_signed ? 2 * b.lav + 1 : b.lav + 1;
  std::int32_t index = 0;
  for (int i = 0; i < b.dim; ++i) {
    // In book 5 the pair (1, -2) becomes digits 5 and 2, index 5 x 9 + 2 = 47. Signed values are
    // not clipped, so the caller must keep them within lav.
    const std::int32_t x = values[i];
    const std::int32_t v = b.is_signed ? x + b.lav : std::min(x < 0 ? -x : x, b.lav);
    index = index * base + v;
  }
  return index;
}

// Differences outside the book are held to its ends rather than reading past it.
static std::size_t sf_entry(int diff) {
  return static_cast<std::size_t>(std::clamp(diff, -aacenc_sf_delta_max, aacenc_sf_delta_max) + aacenc_sf_delta_max);
}

std::uint32_t aacenc_scf_delta_code(int diff) { return aacenc_hcb_sf_code[sf_entry(diff)]; }

int aacenc_scf_delta_bits(int diff) { return aacenc_hcb_sf_len[sf_entry(diff)]; }
