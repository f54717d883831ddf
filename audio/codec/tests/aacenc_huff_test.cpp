/*
 * Proves the Huffman tables in two ways. First the codewords are checked as sets: complete,
 * prefix-free and indexed by the expected rule. Then a mono ADTS stream is built that sends the
 * entries of the spectral books through the encoder's own writer, and ffmpeg's output is compared
 * with a double-precision decoder model. For a frame, lines and scalefactors are chosen, the gain
 * is fitted, the block is written and its bit count checked, and the overlapped reference grows in
 * step with the stream.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "aac_test_util.h"
#include "aacenc_core_bitstream.h"
#include "aacenc_huff.h"
#include "aacenc_psy_config.h"
#include "aacenc_sections.h"
#include "aacenc_transport.h"

namespace {

// lav is the largest absolute value a book codes directly. Signed books put the sign into the
// index, giving 2 * lav + 1 steps per value; the others have lav + 1, so book 9 has 13 * 13 = 169
// entries.
struct BookCase {
  int book;
  int count;
  int dim;
  int lav;
  bool is_signed;
};

constexpr BookCase kBooks[] = {
    {1, 81, 4, 1, true},    {2, 81, 4, 1, true},    {3, 81, 4, 2, false},   {4, 81, 4, 2, false},
    {5, 81, 2, 4, true},    {6, 81, 2, 4, true},    {7, 64, 2, 7, false},   {8, 64, 2, 7, false},
    {9, 169, 2, 12, false}, {10, 169, 2, 12, false}, {11, 289, 2, 16, false},
};

// Writes the highest bit first and keeps leading zeros, without which the prefix comparison would
// be wrong.
std::string bits_of(std::uint32_t code, int len) {
  std::string s;
  for (int i = len - 1; i >= 0; --i) s.push_back(((code >> i) & 1u) ? '1' : '0');
  return s;
}

// Prefix-free and complete: no codeword starts another, and the Kraft sum
// is exactly one (counted in units of 2^-19).
void expect_complete_prefix_code(const std::uint32_t* code, const std::uint8_t* len, int count, const char* what) {
  std::vector<std::string> words;
  std::uint64_t kraft = 0;
  for (int i = 0; i < count; ++i) {
    // The length bounds also protect the shifts below. A failed ASSERT leaves this helper but not
    // the test that called it.
    ASSERT_GE(len[i], 1) << what << " entry " << i;
    ASSERT_LE(len[i], aacenc_huff_max_len) << what << " entry " << i;
    ASSERT_LT(code[i], 1u << len[i]) << what << " entry " << i;
    words.push_back(bits_of(code[i], len[i]));
    kraft += 1ull << (aacenc_huff_max_len - len[i]);
  }
  EXPECT_EQ(1ull << aacenc_huff_max_len, kraft) << what;
  // After sorting, comparing neighbours is enough: if a word starts others, the one right behind
  // it starts with it too. rfind at position 0 returns 0 exactly when the word begins with the
  // given prefix.
  std::sort(words.begin(), words.end());
  for (std::size_t i = 1; i < words.size(); ++i)
    EXPECT_NE(0u, words[i].rfind(words[i - 1], 0)) << what << ": " << words[i - 1] << " prefixes " << words[i];
}

TEST(AacHuffman, SpectralBooksAreCompletePrefixCodes) {
  for (const auto& c : kBooks) {
    const auto& b = aacenc_huff_books[c.book];
    SCOPED_TRACE(c.book);
    EXPECT_EQ(c.count, b.count);
    EXPECT_EQ(c.dim, b.dim);
    EXPECT_EQ(c.lav, b.lav);
    EXPECT_EQ(c.is_signed, b.is_signed != 0);
    const int base = c.is_signed ? 2 * c.lav + 1 : c.lav + 1;
    EXPECT_EQ(c.count, c.dim == 4 ? base * base * base * base : base * base);
    expect_complete_prefix_code(b.code, b.len, b.count, "spectral book");
  }
}

TEST(AacHuffman, ScalefactorBookIsCompletePrefixCodeCentredOnZero) {
  std::vector<std::uint32_t> code;
  std::vector<std::uint8_t> len;
  for (int d = -60; d <= 60; ++d) {
    code.push_back(aacenc_scf_delta_code(d));
    len.push_back(static_cast<std::uint8_t>(aacenc_scf_delta_bits(d)));
  }
  expect_complete_prefix_code(code.data(), len.data(), 121, "scalefactor book");
  struct Known {
    int diff;
    const char* word;
  };
  for (const Known k : {Known{0, "0"}, Known{-1, "100"}, Known{1, "1010"}, Known{-60, "111111111111101000"},
                        Known{60, "1111111111111110011"}})
    EXPECT_EQ(k.word, bits_of(aacenc_scf_delta_code(k.diff), aacenc_scf_delta_bits(k.diff))) << k.diff;
}

TEST(AacHuffman, IndexRuleOfEachBookKind) {
  struct Case {
    int book;
    std::int16_t v[4];
    std::int32_t index;
  };
  // The values are digits of one number, first value highest. Book 1 adds 1 to each, so four zeros
  // give 27 + 9 + 3 + 1 = 40. Book 11 takes magnitudes capped at 16 in base 17: {16, 3} gives 16 *
  // 17 + 3 = 275, and {-8191, 20} gives 16 * 17 + 16 = 288.
  constexpr Case cases[] = {
      {1, {-1, -1, -1, -1}, 0}, {1, {0, 0, 0, 0}, 40}, {2, {1, 1, 1, 1}, 80}, {3, {0, 0, 0, 1}, 1},
      {4, {2, -2, 2, -2}, 80},  {5, {-4, -4}, 0},      {6, {4, 4}, 80},       {7, {-7, 7}, 63},
      {8, {1, 0}, 8},           {9, {12, -12}, 168},   {10, {0, 1}, 1},       {11, {16, 3}, 275},
      {11, {-8191, 20}, 288},   {11, {15, 15}, 270},
  };
  for (const auto& c : cases) EXPECT_EQ(c.index, aacenc_huff_index(c.book, c.v)) << c.book << " " << c.v[0];
}

// --- ffmpeg decodes a stream that uses every entry of every book ------------

constexpr int kLines = 1024;
// Per book: a lead-in frame, one with all scalefactors equal, one whose
// scalefactor differences run over 1..60 and back, one with wide escapes.
constexpr int kFramesPerBook = 4;
constexpr int kBands = 49;

struct Bits {
  std::vector<int> b;
  void put(int n, std::uint32_t v) {
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<int>((v >> i) & 1u));
  }
};

// The low bits of such a generator repeat after short periods, so the lowest 8 are dropped before
// callers take a remainder or a single bit.
std::uint32_t lcg(std::uint32_t* s) {
  *s = *s * 1664525u + 1013904223u;
  return *s >> 8;
}

// Quantised lines of one frame: the book's entries in turn from a start,
// random signs. Escapes of book 11 stay near 16 so that every entry weighs
// alike in the output, or (wide) cover 16 .. 8191.
std::vector<std::int16_t> frame_lines(const aacenc_huff_book_t& b, int start, bool wide, std::uint32_t* seed) {
  static constexpr std::int32_t kNear[] = {16, 17, 18, 19, 20, 21, 22, 23, 24, 25};
  static constexpr std::int32_t kWide[] = {16, 17, 31, 32, 63, 100, 255, 1000, 4095, 8191};
  const auto& escapes = wide ? kWide : kNear;
  std::vector<std::int16_t> q(kLines);
  const int base = b.is_signed ? 2 * b.lav + 1 : b.lav + 1;
  // There are 512 pairs or 256 quads in a frame, more than the 289 or 81 entries of the largest
  // book of that kind, so one frame already covers its whole book.
  for (int g = 0; g < kLines / b.dim; ++g) {
    int index = (start + g) % b.count;
    // Undoes the index rule from the last digit: 275 in base 17 gives 3, then 16. A digit of 16
    // occurs in book 11 alone and is replaced by an escape value, and zeros get no sign.
    for (int i = b.dim - 1; i >= 0; --i) {
      std::int32_t v = index % base;
      index /= base;
      if (b.is_signed) {
        v -= b.lav;
      } else {
        if (v == 16) v = escapes[lcg(seed) % 10];
        if (v != 0 && (lcg(seed) & 1u)) v = -v;
      }
      q[g * b.dim + i] = static_cast<std::int16_t>(v);
    }
  }
  return q;
}

// One SCE, long block, sine window, 49 bands covering all 1024 lines in one
// section of the book, every scalefactor equal to the global gain.
// *spectral_bits: the bits of spectral_data().
std::vector<int> sce_block(int book, const std::vector<int>& sf, const std::vector<std::int16_t>& q,
                           int* spectral_bits) {
  Bits w;
  w.put(3, 0);
  w.put(4, 0);
  w.put(8, static_cast<std::uint32_t>(sf[0]));
  w.put(1, 0);
  w.put(2, 0);
  w.put(1, 0);
  w.put(6, 49);
  w.put(1, 0);
  w.put(4, static_cast<std::uint32_t>(book));
  // A section length field of 31 means that another field follows and is added, so 49 bands are
  // sent as 31 and then 18.
  w.put(5, 31);
  w.put(5, 49 - 31);
  for (int sfb = 0; sfb < kBands; ++sfb) {
    // Scalefactors are sent as differences from the band before. The first band is compared with
    // itself and sends 0, since sf[0] already went out as the global gain. Differences must stay
    // within -60..60, the range of the book.
    const int d = sf[sfb] - sf[sfb > 0 ? sfb - 1 : 0];
    w.put(aacenc_scf_delta_bits(d), aacenc_scf_delta_code(d));
  }
  w.put(1, 0);
  w.put(1, 0);
  w.put(1, 0);
  const std::size_t spectral_start = w.b.size();
  // spectral_data() by the core's writer.
  std::vector<std::uint8_t> buf(8192, 0);
  bitbuf_t bb;
  bitbuf_init(buf.data(), &bb, static_cast<std::int32_t>(buf.size()), 0);
  aacenc_write_band_lines(q.data(), kLines, book, &bb);
  // The writer packs bytes from the high bit down, so its bits are unpacked in that order to join
  // the header bits, which need not end on a byte boundary.
  for (int i = 0; i < bb.bit_count; ++i) w.b.push_back((buf[i / 8] >> (7 - i % 8)) & 1);
  *spectral_bits = static_cast<int>(w.b.size() - spectral_start);
  w.put(3, 7);
  while (w.b.size() % 8) w.put(1, 0);
  return w.b;
}

// The decoder's reconstruction in double: inverse quantisation, inverse
// MDCT with the sine window, overlap-add.
std::vector<double> windowed_imdct(const std::vector<std::int16_t>& q, const std::vector<int>& sf) {
  std::int32_t offsets[kBands + 1];
  std::int32_t count = 0;
  aacenc_band_offsets(48000, 0, offsets, &count);
  EXPECT_EQ(kBands, count);
  // One full cosine period in 8192 steps, built once because the transform runs twice per frame.
  static const std::vector<double> cosines = [] {
    std::vector<double> c(4 * 2 * kLines);
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = std::cos(std::numbers::pi / (4 * kLines) * static_cast<double>(i));
    return c;
  }();
  std::vector<double> x(kLines);
  for (int k = 0; k < kLines; ++k)
    x[k] = (q[k] < 0 ? -1 : 1) * std::pow(std::abs(static_cast<double>(q[k])), 4.0 / 3.0);
  // A scalefactor of 100 means a gain of 1, and four steps double the amplitude.
  for (int b = 0; b < kBands; ++b)
    for (int k = offsets[b]; k < offsets[b + 1]; ++k) x[k] *= std::pow(2.0, 0.25 * (sf[b] - 100));
  constexpr int n = 2 * kLines;
  std::vector<double> z(n);
  for (int i = 0; i < n; ++i) {
    // cos(2 pi / n (i + n0)(k + 1/2)) with n0 = (n/2 + 1)/2, as a table step.
    const std::size_t a = static_cast<std::size_t>(2 * i + n / 2 + 1);
    double acc = 0;
    // The angle is (2i + 1025)(2k + 1) steps of pi / 4096, an exact integer, so the remainder by
    // the table size loses nothing. For i = k = 0 it is step 1025.
    for (int k = 0; k < kLines; ++k) acc += x[k] * cosines[a * static_cast<std::size_t>(2 * k + 1) % cosines.size()];
    z[i] = acc * 2.0 / n * std::sin(std::numbers::pi / n * (i + 0.5));
  }
  return z;
}

TEST(AacHuffman, FfmpegDecodesEveryEntryOfEveryBook) {
  aacenc_transport_t t{};
  aacenc_adts_cfg_t cfg;
  aacenc_adts_cfg_default(&cfg, 48000, 1);
  ASSERT_EQ(0, aacenc_tt_init_adts(&t, &cfg));
  std::vector<std::uint8_t> stream;
  std::vector<double> ref;
  std::vector<double> prev(kLines, 0.0);
  std::uint32_t seed = 12345;
  int frame_no = 0;
  for (const auto& c : kBooks) {
    const auto& b = aacenc_huff_books[c.book];
    for (int f = 0; f < kFramesPerBook; ++f) {
      const auto q = frame_lines(b, f * 37, f == 3, &seed);
      std::vector<int> sf(kBands, 0);
      if (f == 2)
        for (int band = 1; band < kBands; band += 2) sf[band] = 1 + (frame_no * 24 + band / 2) % 60;
      ++frame_no;
      // Largest gain that keeps the output well inside 16 bits.
      double peak = 0;
      for (const double v : windowed_imdct(q, sf)) peak = std::max(peak, std::abs(v));
      // Raising all scalefactors together scales the output by 2^(base / 4), so the peak at base 0
      // is enough to find the gain. The limit of 195 leaves room for the largest offset, 60,
      // within the 8-bit gain. Two overlapping blocks below 9000 stay below 18000.
      int base = 0;
      while (base < 255 - 60 && peak * std::pow(2.0, 0.25 * (base + 1)) < 9000) ++base;
      for (int& v : sf) v += base;
      const auto z = windowed_imdct(q, sf);
      int spectral_bits = 0;
      const auto block = sce_block(c.book, sf, q, &spectral_bits);
      // The bit counter prices the book at what the writer wrote, and refuses
      // the books that cannot carry the frame's largest value.
      std::int32_t largest = 0;
      for (const std::int32_t v : q) largest = std::max(largest, std::abs(v));
      std::int32_t counted[kAacencBooks];
      aacenc_band_book_bits(q.data(), kLines, largest, counted);
      EXPECT_EQ(spectral_bits, counted[c.book]) << "book " << c.book;
      for (int other = 0; other < kAacencBooks; ++other) {
        // Book 0 can carry nothing but zeros, and book 11 is left out because escapes let it take
        // larger values.
        if (other != 11 && largest > (other == 0 ? 0 : aacenc_huff_books[other].lav)) {
          EXPECT_EQ(kAacencInvalidBits, counted[other]) << "book " << c.book << " other " << other;
        }
      }
      int rc = 0;
      const auto fr = aactest::frame(&t, block, 0x7ff, &rc);
      ASSERT_EQ(0, rc);
      stream.insert(stream.end(), fr.begin(), fr.end());
      // The output is the second half of the block before plus the first half of this one, so prev
      // may be replaced only after this sum.
      for (int i = 0; i < kLines; ++i) ref.push_back(prev[i] + z[i]);
      prev.assign(z.begin() + kLines, z.end());
    }
  }
  const std::string path = aactest::temp_file("books.aac");
  aactest::write_file(path, stream);
  std::string log;
  const auto pcm = aactest::ffmpeg_decode(path, "", &log);
  EXPECT_EQ("", log);
  // Equal lengths are required before the loop below indexes both arrays with one counter.
  ASSERT_EQ(ref.size(), pcm.size());
  // Each output frame but the first of a book (which overlaps the book before).
  for (std::size_t fi = 0; fi < std::size(kBooks) * kFramesPerBook; ++fi) {
    if (fi % kFramesPerBook == 0) continue;
    double sig = 0, err = 0;
    for (std::size_t i = fi * kLines; i < (fi + 1) * kLines; ++i) {
      sig += ref[i] * ref[i];
      err += (pcm[i] - ref[i]) * (pcm[i] - ref[i]);
    }
    // The floor on err avoids a division by zero when both signals agree. 60 dB allows an error
    // energy of one millionth of the signal's.
    const double snr = 10 * std::log10(sig / std::max(err, 1e-9));
    EXPECT_GT(snr, 60.0) << "book " << kBooks[fi / kFramesPerBook].book << " frame " << fi % kFramesPerBook;
  }
}

}  // namespace
