// H.264 CAVLC code tables (coeff_token, total_zeros, run_before, Tables 9-5
// and 9-7 to 9-10 of the standard) and the coded_block_pattern mapping of
// me(v) (Table 9-4), as {length, code} pairs: the one copy that the CAVLC
// coder writes with and the CAVLD transcoder reads with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace cavlc {

// A {length, code} pair of a variable-length code.
struct Vlc {
  // Number of bits in the code. 0 marks an index that has no code, and this field has to be tested
  // for that, because some real codes have the value 0.
  std::uint8_t len;
  // The code's value, right-aligned: its leading zeros are implied by len. That is why codes of up
  // to 16 bits fit in a byte here, since no value in the tables exceeds 63.
  std::uint8_t code;
};

namespace tables {

// Pairs two parallel lists index by index. Both parameters share N, so lists of different lengths
// do not compile.
template <std::size_t N>
constexpr std::array<Vlc, N> zip(const std::uint8_t (&len)[N], const std::uint8_t (&code)[N]) {
  std::array<Vlc, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = {len[i], code[i]};
  return out;
}

// Index TotalCoeff * 4 + TrailingOnes.
inline constexpr std::uint8_t kCtLen[4][68] = {
    {1,  0,  0,  0,  6,  2,  0,  0,  8,  6,  3,  0,  9,  8,  7,  5,  10, 9,  8,  6,  11, 10, 9,
     7,  13, 11, 10, 8,  13, 13, 11, 9,  13, 13, 13, 10, 14, 14, 13, 11, 14, 14, 14, 13, 15, 15,
     14, 14, 15, 15, 15, 14, 16, 15, 15, 15, 16, 16, 16, 15, 16, 16, 16, 16, 16, 16, 16, 16},
    {2,  0,  0,  0,  6,  2,  0,  0,  6,  5,  3,  0,  7,  6,  6,  4,  8,  6,  6,  4,  8,  7,  7,
     5,  9,  8,  8,  6,  11, 9,  9,  6,  11, 11, 11, 7,  12, 11, 11, 9,  12, 12, 12, 11, 12, 12,
     12, 11, 13, 13, 13, 12, 13, 13, 13, 13, 13, 14, 13, 13, 14, 14, 14, 13, 14, 14, 14, 14},
    {4, 0, 0, 0, 6, 4, 0, 0, 6, 5, 4, 0, 6, 5, 5, 4, 7, 5, 5,  4, 7, 5, 5,  4,  7,  6,  6,  4,  7,  6,  6,  4,  8,  7,
     7, 5, 8, 8, 7, 6, 9, 8, 8, 7, 9, 9, 8, 8, 9, 9, 9, 8, 10, 9, 9, 9, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10},
    {6, 0, 0, 0, 6, 6, 0, 0, 6, 6, 6, 0, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
     6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6},
};
// Read together with kCtLen at the same class and index. In class 0, index 5 (TotalCoeff 1,
// TrailingOnes 1) has length 2 and code 1, so the bits are 01; index 4 has length 6 and code 5, so
// 000101. Index 1 would need more trailing ones than coefficients and has length 0.
inline constexpr std::uint8_t kCtCode[4][68] = {
    {1, 0,  0,  0,  5,  1,  0,  0, 7, 4,  1,  0,  7,  6,  5,  3,  7, 6,  5,  3,  7,  6,  5,
     4, 15, 6,  5,  4,  11, 14, 5, 4, 8,  10, 13, 4,  15, 14, 9,  4, 11, 10, 13, 12, 15, 14,
     9, 12, 11, 10, 13, 8,  15, 1, 9, 12, 11, 14, 13, 8,  7,  10, 9, 12, 4,  6,  5,  8},
    {3, 0, 0,  0,  11, 2,  0,  0,  7, 7,  3,  0,  7, 10, 9,  5, 7,  6,  5,  4,  4,  6, 5,
     6, 7, 6,  5,  8,  15, 6,  5,  4, 11, 14, 13, 4, 15, 10, 9, 4,  11, 14, 13, 12, 8, 10,
     9, 8, 15, 14, 13, 12, 11, 10, 9, 12, 7,  11, 6, 8,  9,  8, 10, 1,  7,  6,  5,  4},
    {15, 0,  0,  0,  15, 14, 0,  0, 11, 15, 13, 0,  8,  12, 14, 12, 15, 10, 11, 11, 11, 8,  9,
     10, 9,  14, 13, 9,  8,  10, 9, 8,  15, 14, 13, 13, 11, 14, 10, 12, 15, 10, 13, 12, 11, 14,
     9,  12, 8,  10, 13, 8,  13, 7, 9,  12, 9,  12, 11, 10, 5,  8,  7,  6,  1,  4,  3,  2},
    {3,  0,  0,  0,  0,  1,  0,  0,  4,  5,  6,  0,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18,
     19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41,
     42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63},
};
// Five groups of four, for TotalCoeff 0 to 4, as a 4:2:0 chroma DC block has four coefficients.
inline constexpr std::uint8_t kCtDcLen[20] = {2, 0, 0, 0, 6, 1, 0, 0, 6, 6, 3, 0, 6, 7, 7, 6, 6, 8, 8, 7};
// The last entry (TotalCoeff 4, TrailingOnes 3) is seven zero bits: a code of 0 with length 7, not
// an empty slot.
inline constexpr std::uint8_t kCtDcCode[20] = {1, 0, 0, 0, 7, 1, 0, 0, 4, 6, 1, 0, 3, 3, 2, 5, 2, 3, 2, 0};

// A block of 16 positions with TotalCoeff coefficients has at most 16 - TotalCoeff zeros, so each
// row is one entry shorter than the row above. The entries left out of a row are zero-filled and
// so read as length 0. TotalCoeff 16 leaves no zeros to code and needs no row.
inline constexpr std::uint8_t kTzLen[15][16] = {
    {1, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 9},
    {3, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 6, 6, 6, 6},
    {4, 3, 3, 3, 4, 4, 3, 3, 4, 5, 5, 6, 5, 6},
    {5, 3, 4, 4, 3, 3, 3, 4, 3, 4, 5, 5, 5},
    {4, 4, 4, 3, 3, 3, 3, 3, 4, 5, 4, 5},
    {6, 5, 3, 3, 3, 3, 3, 3, 4, 3, 6},
    {6, 5, 3, 3, 3, 2, 3, 4, 3, 6},
    {6, 4, 5, 3, 2, 2, 3, 3, 6},
    {6, 6, 4, 2, 2, 3, 2, 5},
    {5, 5, 3, 2, 2, 2, 4},
    {4, 4, 3, 3, 1, 3},
    {4, 4, 2, 1, 3},
    {3, 3, 1, 2},
    {2, 2, 1},
    {1, 1},
};
// TotalCoeff 3 with total_zeros 0 is row 2, column 0: length 4 and code 5, so the bits are 0101.
inline constexpr std::uint8_t kTzCode[15][16] = {
    {1, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 1},
    {7, 6, 5, 4, 3, 5, 4, 3, 2, 3, 2, 3, 2, 1, 0},
    {5, 7, 6, 5, 4, 3, 4, 3, 2, 3, 2, 1, 1, 0},
    {3, 7, 5, 4, 6, 5, 4, 3, 3, 2, 2, 1, 0},
    {5, 4, 3, 7, 6, 5, 4, 3, 2, 1, 1, 0},
    {1, 1, 7, 6, 5, 4, 3, 2, 1, 1, 0},
    {1, 1, 5, 4, 3, 3, 2, 1, 1, 0},
    {1, 1, 1, 3, 3, 2, 2, 1, 0},
    {1, 0, 1, 3, 2, 1, 1, 1},
    {1, 0, 1, 3, 2, 1, 1},
    {0, 1, 1, 2, 1, 3},
    {0, 1, 1, 1, 1},
    {0, 1, 1, 1},
    {0, 1, 1},
    {0, 1},
};
// The same scheme for four positions: TotalCoeff 1 to 3, with at most 4 - TotalCoeff zeros.
inline constexpr std::uint8_t kTzDcLen[3][4] = {{1, 2, 3, 3}, {1, 2, 2}, {1, 1}};
// In the first row, two zeros are 001 and three zeros are 000; only the length tells the latter
// from an unused entry.
inline constexpr std::uint8_t kTzDcCode[3][4] = {{1, 1, 1, 0}, {1, 1, 0}, {1, 0}};

// A run lies between 0 and zerosLeft, so the rows for zerosLeft 1 to 6 hold zerosLeft + 1 entries.
// The last row serves all larger values and reaches run 14.
inline constexpr std::uint8_t kRunLen[7][15] = {
    {1, 1},
    {1, 2, 2},
    {2, 2, 2, 2},
    {2, 2, 2, 3, 3},
    {2, 2, 3, 3, 3, 3},
    {2, 3, 3, 3, 3, 3, 3},
    {3, 3, 3, 3, 3, 3, 3, 4, 5, 6, 7, 8, 9, 10, 11},
};
// In the last row runs 0 to 6 are the three-bit values 7 down to 1. From run 7 on the value stays
// 1 and only the length grows: run 7 is 0001, run 8 is 00001. The row for zerosLeft 6 does not
// descend: run 1 is 000 and run 2 is 001.
inline constexpr std::uint8_t kRunCode[7][15] = {
    {1, 0},
    {1, 1, 0},
    {3, 2, 1, 0},
    {3, 2, 1, 1, 0},
    {3, 2, 3, 2, 1, 0},
    {3, 0, 1, 3, 2, 5, 4},
    {7, 6, 5, 4, 3, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1},
};

// codeNum -> coded_block_pattern (chroma_format_idc 1 or 2).
inline constexpr std::uint8_t kIntraCbp[48] = {47, 31, 15, 0,  23, 27, 29, 30, 7,  11, 13, 14, 39, 43, 45, 46,
                                               16, 3,  5,  10, 12, 19, 21, 26, 28, 35, 37, 42, 44, 1,  2,  4,
                                               8,  17, 18, 20, 24, 6,  9,  22, 25, 32, 33, 34, 36, 40, 38, 41};
// Like kIntraCbp, this holds each value from 0 to 47 once, which invert() depends on.
inline constexpr std::uint8_t kInterCbp[48] = {0,  16, 1,  2,  4,  8,  32, 3,  5,  10, 12, 15, 47, 7,  11, 13,
                                               14, 6,  9,  31, 35, 37, 42, 44, 33, 34, 36, 40, 39, 43, 45, 46,
                                               17, 18, 20, 24, 19, 21, 26, 28, 23, 27, 29, 30, 22, 25, 38, 41};

// Copies element by element, because a built-in array cannot initialise a std::array directly.
constexpr std::array<std::uint8_t, 48> to_array(const std::uint8_t (&m)[48]) {
  std::array<std::uint8_t, 48> out{};
  for (std::size_t i = 0; i < 48; ++i) out[i] = m[i];
  return out;
}

// Turns a codeNum-to-pattern list around. The list must be a permutation of 0 to 47: a repeated
// value would overwrite one slot and leave another at 0. For kIntraCbp, entry 0 is 47 and entry 3
// is 0, so the result has 0 at index 47 and 3 at index 0.
constexpr std::array<std::uint8_t, 48> invert(const std::uint8_t (&m)[48]) {
  std::array<std::uint8_t, 48> out{};
  for (std::uint8_t i = 0; i < 48; ++i) out[m[i]] = i;
  return out;
}

// The two-dimensional zip: R rows of C source columns become rows of W pairs. W appears only in
// the return type and cannot be deduced, so callers spell out the arguments.
template <std::size_t R, std::size_t C, std::size_t W>
constexpr std::array<std::array<Vlc, W>, R> zip2(const std::uint8_t (&len)[R][C], const std::uint8_t (&code)[R][C]) {
  // Zeroed first, so that columns past C, when W is larger, read as length 0.
  std::array<std::array<Vlc, W>, R> out{};
  for (std::size_t r = 0; r < R; ++r)
    for (std::size_t c = 0; c < C && c < W; ++c) out[r][c] = {len[r][c], code[r][c]};
  return out;
}

}  // namespace tables

// coeff_token by nC class (0: 0-1, 1: 2-3, 2: 4-7, 3: 8 and up), indexed by
// TotalCoeff * 4 + TrailingOnes; chroma DC (nC -1) likewise.
inline constexpr std::array<std::array<Vlc, 68>, 4> kCoeffToken =
    tables::zip2<4, 68, 68>(tables::kCtLen, tables::kCtCode);
// Index 10 (TotalCoeff 2, TrailingOnes 2) gives length 3 and code 1, the bits 001.
inline constexpr std::array<Vlc, 20> kCoeffTokenChromaDc = tables::zip(tables::kCtDcLen, tables::kCtDcCode);
// total_zeros by TotalCoeff - 1, then total_zeros; chroma DC (4:2:0) alike.
inline constexpr std::array<std::array<Vlc, 16>, 15> kTotalZeros =
    tables::zip2<15, 16, 16>(tables::kTzLen, tables::kTzCode);
inline constexpr std::array<std::array<Vlc, 4>, 3> kTotalZerosChromaDc =
    tables::zip2<3, 4, 4>(tables::kTzDcLen, tables::kTzDcCode);
// run_before by min(zerosLeft, 7) - 1, then run_before.
inline constexpr std::array<std::array<Vlc, 15>, 7> kRunBefore =
    tables::zip2<7, 15, 15>(tables::kRunLen, tables::kRunCode);
// me(v) codeNum -> coded_block_pattern (chroma_format_idc 1 or 2), intra and inter.
inline constexpr std::array<std::uint8_t, 48> kCbpIntraByCode = tables::to_array(tables::kIntraCbp);
inline constexpr std::array<std::uint8_t, 48> kCbpInterByCode = tables::to_array(tables::kInterCbp);
// coded_block_pattern -> codeNum of me(v), intra and inter.
inline constexpr std::array<std::uint8_t, 48> kCbpIntraCode = tables::invert(tables::kIntraCbp);
// Pattern 15 stands at codeNum 11 in kInterCbp, so index 15 here gives 11.
inline constexpr std::array<std::uint8_t, 48> kCbpInterCode = tables::invert(tables::kInterCbp);

}  // namespace cavlc
