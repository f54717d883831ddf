// Huffman codebooks of the AAC-LC noiseless coding: the eleven spectral
// books and the scalefactor book, with the index rule of each book.
#pragma once

#include <cstdint>

struct aacenc_huff_book_t {
  const std::uint32_t* code;
  const std::uint8_t* len;
  std::int32_t count;      // entries
  std::int32_t dim;        // lines per codeword: 4 or 2
  std::int32_t lav;        // largest value a codeword carries (16 = escape in book 11)
  std::int32_t is_signed;  // 1: values carry their sign; 0: magnitudes, sign bits follow
};

// Books 1..11 at their number; entry 0 is empty. The decoder builds its
// trees from the same books.
extern const aacenc_huff_book_t aacenc_huff_books[12];
// The scalefactor book: 121 entries, index = difference + 60.
extern const aacenc_huff_book_t aacenc_huff_sf_book;

constexpr int aacenc_huff_max_len = 19;
constexpr int aacenc_sf_delta_max = 60;

// Entry of a book for dim values (signed values for signed books, magnitudes
// else, clipped to lav in book 11).
std::int32_t aacenc_huff_index(int book, const std::int16_t* values);

// Codeword and length of a scalefactor difference -60..60.
std::uint32_t aacenc_scf_delta_code(int diff);
int aacenc_scf_delta_bits(int diff);
