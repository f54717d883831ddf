// Tables of the AAC decoder core: the standard's band tables (shared with the
// encoder), Huffman trees built from the encoder's codebooks, and the derived
// tables of inverse quantisation, TNS, windows and transform, computed once
// from their definitions.
#include <cmath>

#include "aacdec_internal.h"
#include "codec/codec.h"
#include "aacenc_huff.h"

// Builds the Huffman trees and the fixed-point tables on first use and afterwards returns the same
// static storage. Both aacdec_tables and aacdec_tree pass through the g_built check, so neither
// hands out an unfilled table. The trees take two code bits at a step and end in leaves that pack
// the values of a codeword; aacdec_unpack_codeword splits a leaf with the same layout table that
// packed it. The constant arrays at the top need no build.
const std::int32_t aacdec_rates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                       16000, 12000, 11025, 8000,  7350,  0,     0,     0};

// Entry i is 2^27 x 2^(i/4), the fractional part of an energy in quarter powers of two. The whole
// part goes into a shift in aacdec_pns_channel.
const std::int32_t aacdec_pns_gain[4] = {134217728, 159612677, 189812531, 225726413};

// TNS_MAX_BANDS by sampling-frequency index: long, short, long SSR, short SSR.
const std::int8_t aacdec_tns_max_bands[12][4] = {
    {31, 9, 28, 7},  {31, 9, 28, 7},  {34, 10, 27, 7}, {40, 14, 26, 6}, {42, 14, 26, 6}, {51, 14, 26, 6},
    {46, 14, 29, 7}, {46, 14, 29, 7}, {42, 14, 23, 8}, {42, 14, 23, 8}, {42, 14, 23, 8}, {39, 14, 19, 7}};

const aac_band_row_t* aacdec_band_row(int sf_index) {
  return sf_index >= 0 && sf_index < 12 ? &aac_band_rows[sf_index] : nullptr;
}

namespace {

// The largest book has 17 x 17 = 289 codewords. A complete prefix code of that size has 288 inner
// nodes, so 400 four-way nodes are enough.
constexpr int kTreeNodes = 400;
// Each node has four entries, one for each pair of bits. The low two bits tag the entry: 0 for a
// child node, 1 for a leaf that uses both bits, 3 for a leaf that uses just the first. The rest is
// the node number or the leaf.
std::uint16_t g_trees[13][kTreeNodes * 4];
aacdec_tables_t g_tables;

// Field layout of a book's leaf: values per word, bits per value, offset.
struct Layout {
  int dim, bits, offset, base;
};
constexpr Layout kLayout[13] = {{0, 0, 0, 0}, {4, 2, 1, 3},  {4, 2, 1, 3},  {4, 2, 0, 3}, {4, 2, 0, 3},
                                {2, 4, 4, 9}, {2, 4, 4, 9},  {2, 4, 0, 8},  {2, 4, 0, 8}, {2, 4, 0, 13},
                                {2, 4, 0, 13}, {2, 5, 0, 17}, {1, 8, 60, 121}};

// The last value of a codeword is the lowest digit of its index but takes the highest bits of the
// leaf. In book 5, index 41 is 4 x 9 + 5 and becomes 0x54, which unpacks to (0, 1).
int leaf_of_index(int book, int idx) {
  const Layout& l = kLayout[book];
  if (book == 12) return idx;
  int leaf = 0;
  for (int i = l.dim - 1; i >= 0; --i) {
    leaf |= (idx % l.base) << (i * l.bits);
    idx /= l.base;
  }
  return leaf;
}

void build_tree(int book, const aacenc_huff_book_t& hb) {
  std::uint16_t* t = g_trees[book];
  int nodes = 1;
  for (int idx = 0; idx < hb.count; ++idx) {
    const int len = hb.len[idx];
    const std::uint32_t code = hb.code[idx];
    const auto leaf = static_cast<std::uint16_t>(leaf_of_index(book, idx) << 2);
    int node = 0;
    int used = 0;
    while (len - used > 2) {
      const int two = static_cast<int>((code >> (len - used - 2)) & 3u);
      std::uint16_t& e = t[node * 4 + two];
      // Zero can stand for an empty slot because node 0 is the root and is never a child.
      if (e == 0) {
        e = static_cast<std::uint16_t>(nodes << 2);
        ++nodes;
      }
      node = e >> 2;
      used += 2;
    }
    if (len - used == 2) {
      t[node * 4 + static_cast<int>(code & 3u)] = static_cast<std::uint16_t>(leaf | 1u);
    } else {
      // One bit is left, so the leaf goes into both slots that begin with it. For code 101, the
      // pair 10 leads to a child node whose entries 2 and 3 both get the leaf.
      const int first = static_cast<int>(code & 1u) << 1;
      t[node * 4 + first] = static_cast<std::uint16_t>(leaf | 3u);
      t[node * 4 + first + 1] = static_cast<std::uint16_t>(leaf | 3u);
    }
  }
}

std::int32_t q31(double v) {
  // Plus one has no Q31 form, so values such as cos 0 saturate to 2147483647.
  const double s = std::round(v * 2147483648.0);
  return s >= 2147483647.0 ? 2147483647 : (s <= -2147483648.0 ? INT32_MIN : static_cast<std::int32_t>(s));
}

// The power and multiplier tables hold single-precision values of their
// definitions, as the reference mantissas (2^30 + 4 for q = 1) show.
std::int32_t q31_single(double v) {
  const double f = static_cast<double>(static_cast<float>(v * 2147483648.0));
  return f >= 2147483647.0 ? 2147483647 : static_cast<std::int32_t>(f);
}


void kbd(std::int32_t* out, int half, double alpha) {
  const int n = 2 * half;
  double total = 0.0;
  // The total includes the middle term at j = half, which the running sum below leaves out. As the
  // terms are symmetric, the squares of out[j] and out[half - 1 - j] then add up to one.
  for (int j = 0; j <= half; ++j) {
    const double r = (j - n / 4.0) / (n / 4.0);
    total += codec::bessel_i0(M_PI * alpha * std::sqrt(1.0 - r * r));
  }
  double acc = 0.0;
  for (int j = 0; j < half; ++j) {
    const double r = (j - n / 4.0) / (n / 4.0);
    acc += codec::bessel_i0(M_PI * alpha * std::sqrt(1.0 - r * r));
    out[j] = q31(std::sqrt(acc / total));
  }
}

void build_all() {
  for (int b = 1; b <= 11; ++b) build_tree(b, aacenc_huff_books[b]);
  build_tree(12, aacenc_huff_sf_book);
  aacdec_tables_t& t = g_tables;
  for (int i = 0; i <= 256; ++i) t.power[i] = q31_single(std::pow((1.0 + i / 256.0) / 2.0, 4.0 / 3.0));
  for (int f = 0; f < 4; ++f) {
    for (int n = 0; n < 14; ++n) {
      // Multiplier x 2^exponent equals 2^(f/4 + 4n/3). For f = 3, n = 2, x is 2.67 and is halved,
      // giving 0.667 with exponent 4, or 10.68 = 2^3.417.
      double x = std::pow(2.0, f / 4.0 + (n % 3) / 3.0);
      int e = n * 4 / 3 + 1;
      if (x >= 2.0) {
        x /= 2.0;
        ++e;
      }
      t.multiplier[f][n] = q31_single(x / 2.0);
      t.exponent[f][n] = static_cast<std::int8_t>(e);
    }
  }
  for (int q = -4; q < 4; ++q)
    t.tns3[q + 4] = q31(std::sin(q / ((4 + (q < 0 ? 0.5 : -0.5)) / (M_PI / 2))));
  for (int q = -8; q < 8; ++q)
    t.tns4[q + 8] = q31(std::sin(q / ((8 + (q < 0 ? 0.5 : -0.5)) / (M_PI / 2))));
  // Starts at 257 because 2^39 / 256 is 2^31, which does not fit; the divider skips the product in
  // that case.
  for (int i = 0; i < 256; ++i) t.recip[i] = static_cast<std::int32_t>((std::int64_t{1} << 39) / (257 + i));
  for (int n = 0; n < 1024; ++n) t.long_sine[n] = q31(std::sin(M_PI * (n + 0.5) / 2048.0));
  for (int n = 0; n < 128; ++n) t.short_sine[n] = q31(std::sin(M_PI * (n + 0.5) / 256.0));
  kbd(t.long_kbd, 1024, 4.0);
  kbd(t.short_kbd, 128, 6.0);
  for (int j = 0; j <= 256; ++j) {
    t.rot[j][0] = q31(std::sin(2.0 * M_PI * j / 2048.0));
    t.rot[j][1] = q31(std::cos(2.0 * M_PI * j / 2048.0));
  }
  for (int k = 0; k < 256; ++k) {
    t.twiddle[k][0] = q31(std::cos(2.0 * M_PI * k / 512.0));
    t.twiddle[k][1] = q31(std::sin(2.0 * M_PI * k / 512.0));
  }
  for (int j = 0; j < 256; ++j) {
    std::uint32_t c = static_cast<std::uint32_t>(j) << 8;
    // High bits pile up above bit 15 and are masked off afterwards; entry 1 comes out as 0x8005.
    for (int b = 0; b < 8; ++b) c = (c & 0x8000u) ? ((c << 1) ^ 0x8005u) : (c << 1);
    t.crc[j] = static_cast<std::uint16_t>(c & 0xFFFFu);
  }
}

bool g_built = false;

}  // namespace

// Built at the first set-up (or the first table use of a test); the module
// has one caller, so no guard is needed.
const aacdec_tables_t& aacdec_tables() {
  if (!g_built) {
    build_all();
    g_built = true;
  }
  return g_tables;
}

// The book number is not checked and must be 1 to 12.
const std::uint16_t* aacdec_tree(int book) {
  aacdec_tables();
  return g_trees[book];
}

// Expects the leaf with its two tag bits already shifted out, and room in values for one, two or
// four numbers depending on the book.
void aacdec_unpack_codeword(int leaf, int book, int* values) {
  const Layout& l = kLayout[book];
  for (int i = 0; i < l.dim; ++i) values[i] = ((leaf >> (i * l.bits)) & ((1 << l.bits) - 1)) - l.offset;
}
