// The code tables the DSP model's CAVLC parts share: H.264's CAVLC tables
// (clause 9.2, Tables 9-5 and 9-7 to 9-10), the coded_block_pattern mapping
// (Table 9-4) and T.81's AC tables K.5 and K.6 that carry coefficients in
// macroblock records.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <utility>

namespace dspm::cavlc_tables {

// A prefix code: (length, code) -> value.
using Vlc = std::map<std::pair<int, std::uint32_t>, int>;

struct Tables {
  std::array<Vlc, 4> coeff_token;  // nC 0-1, 2-3, 4-7, -1; value TrailingOnes << 8 | TotalCoeff
  std::array<Vlc, 15> total_zeros;
  std::array<Vlc, 3> total_zeros_dc;
  std::array<Vlc, 7> run_before;
  Tables();
};
const Tables& tables();

struct Huff {
  std::array<std::pair<int, std::uint32_t>, 256> code{};  // by symbol (run << 4 | size)
};
const Huff& luma_huff();
const Huff& chroma_huff();

// Table 9-4, 4:2:0: codeNum -> coded_block_pattern (intra, inter).
constexpr std::array<std::array<std::uint8_t, 2>, 48> kCbp = {{
    {47, 0},  {31, 16}, {15, 1},  {0, 2},   {23, 4},  {27, 8},  {29, 32}, {30, 3},  {7, 5},   {11, 10}, {13, 12},
    {14, 15}, {39, 47}, {43, 7},  {45, 11}, {46, 13}, {16, 14}, {3, 6},   {5, 9},   {10, 31}, {12, 35}, {19, 37},
    {21, 42}, {26, 44}, {28, 33}, {35, 34}, {37, 36}, {42, 40}, {44, 39}, {1, 43},  {2, 45},  {4, 46},  {8, 17},
    {17, 18}, {18, 20}, {20, 24}, {24, 19}, {6, 21},  {9, 26},  {22, 28}, {25, 23}, {32, 27}, {33, 29}, {34, 30},
    {36, 22}, {40, 25}, {38, 38}, {41, 41},
}};

}  // namespace dspm::cavlc_tables
