// The decoder's bit reader: circular reads and skips, the refetch of bytes a
// producer writes after they were cached, byte alignment, the Huffman trees
// and the codebook-11 escape, and the writer, rewind, peek and copy.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "aacdec_bitreader.h"
#include "aacdec_internal.h"
#include "aacenc_huff.h"

namespace {

struct Reader {
  std::vector<std::uint8_t> buf;
  aacdec_bitreader_t br{};
  explicit Reader(std::vector<std::uint8_t> bytes, std::int32_t valid_bits = -1) : buf(std::move(bytes)) {
    aacdec_br_init(&br, buf.data(), static_cast<std::int32_t>(buf.size() * 8));
    br.bits_left = valid_bits < 0 ? static_cast<std::int32_t>(buf.size() * 8) : valid_bits;
  }
};

TEST(AacdecBitreader, ReadsMostSignificantFirstAndWrapsAtTheEnd) {
  Reader r({0xA5, 0x3C, 0xF0});
  EXPECT_EQ(aacdec_br_read(&r.br, 4), 0xAu);
  EXPECT_EQ(aacdec_br_read(&r.br, 0), 0u);
  EXPECT_EQ(aacdec_br_read(&r.br, 12), 0x53Cu);
  EXPECT_EQ(aacdec_br_read(&r.br, 4), 0xFu);
  // The rest of the last byte, then the buffer's start again.
  EXPECT_EQ(aacdec_br_read(&r.br, 12), 0x0A5u);
  EXPECT_EQ(r.br.bits_read, 32);
  EXPECT_EQ(r.br.bits_left, -8);
}

TEST(AacdecBitreader, ThirtyTwoBitReadsAcrossTheWrap) {
  Reader r({0x12, 0x34, 0x56, 0x78, 0x9A});
  aacdec_br_read(&r.br, 24);
  EXPECT_EQ(aacdec_br_read(&r.br, 32), 0x789A1234u);
}

TEST(AacdecBitreader, SkipsMoveAnyDistanceModuloTheBuffer) {
  struct Case {
    std::int32_t first, skip;
    std::uint32_t expect;  // next 8 bits
  };
  // Buffer bytes 0..9 hold their index.
  const Case cases[] = {
      {0, 8, 0x01},         {4, 4, 0x01},    {3, 13, 0x02}, {0, 80, 0x00},
      {0, 8 * 8191, 0x01},  {8, -8, 0x00},   {0, -8, 0x09}, {5, -13, 0x09},
      {0, -8 * 8191, 0x09}, {12, -3, 0x02},  {0, 79, 0x80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skip);
    std::vector<std::uint8_t> b(10);
    for (int i = 0; i < 10; ++i) b[i] = static_cast<std::uint8_t>(i);
    Reader r(b);
    aacdec_br_read(&r.br, c.first);
    const std::int32_t left = r.br.bits_left;
    aacdec_br_skip(&r.br, c.skip);
    EXPECT_EQ(r.br.bits_left, left - c.skip);
    EXPECT_EQ(aacdec_br_read(&r.br, 8), c.expect);
  }
}

// A producer adds bytes after the reader cached the buffer's tail: the next
// read sees the new bytes.
TEST(AacdecBitreader, BytesWrittenAfterAReadAreReadAfresh) {
  std::vector<std::uint8_t> buf = {0xAB, 0x00, 0x00, 0x00};
  aacdec_bitreader_t br{};
  aacdec_br_init(&br, buf.data(), 32);
  br.bits_left = 8;
  EXPECT_EQ(aacdec_br_read(&br, 4), 0xAu);
  EXPECT_EQ(aacdec_br_read(&br, 4), 0xBu);
  EXPECT_EQ(aacdec_br_read(&br, 1), 0u);  // past the valid data: a stale zero
  buf[1] = 0xFF;
  buf[2] = 0x5A;
  br.bits_left += 24;
  EXPECT_EQ(aacdec_br_read(&br, 7), 0x7Fu);
  EXPECT_EQ(aacdec_br_read(&br, 8), 0x5Au);
}

TEST(AacdecBitreader, ByteAlignIsRelativeToTheReference) {
  Reader r({0xFF, 0x80, 0x00});
  std::int32_t ref = r.br.bits_left;
  aacdec_br_byte_align(&r.br, &ref);  // on a boundary: nothing read
  EXPECT_EQ(r.br.bits_read, 0);
  aacdec_br_read(&r.br, 3);
  ref = r.br.bits_left;  // reference 3 bits in
  aacdec_br_read(&r.br, 2);
  aacdec_br_byte_align(&r.br, &ref);
  EXPECT_EQ(r.br.bits_read, 11);
  EXPECT_EQ(ref, r.br.bits_left);
}

// Every code word of every book decodes to its entry, also when it ends on
// the first of a step's two bits, and leaves the reader just after it.
TEST(AacdecBitreader, TreesDecodeEveryCodeWordOfTheBooks) {
  for (int book = 1; book <= 12; ++book) {
    SCOPED_TRACE(book);
    const aacenc_huff_book_t& hb = book == 12 ? aacenc_huff_sf_book : aacenc_huff_books[book];
    for (int idx = 0; idx < hb.count; ++idx) {
      aacdec_bitreader_t w{};
      std::vector<std::uint8_t> buf(8);
      aacdec_bw_init(&w, buf.data(), 64);
      aacdec_bw_put(&w, hb.code[idx], hb.len[idx]);
      aacdec_bw_put(&w, 0x2D, 6);  // what follows
      aacdec_bw_flush(&w);
      Reader r(buf);
      const int leaf = aacdec_huff_decode(&r.br, aacdec_tree(book));
      ASSERT_EQ(r.br.bits_read, hb.len[idx]) << idx;
      ASSERT_EQ(aacdec_br_read(&r.br, 6), 0x2Du) << idx;
      if (book == 12) {
        ASSERT_EQ(leaf, idx);
        continue;
      }
      int v[4];
      aacdec_unpack_codeword(leaf, book, v);
      const auto values = [&](int i) { return static_cast<std::int16_t>(v[i]); };
      std::int16_t q[4] = {values(0), values(1), hb.dim == 4 ? values(2) : std::int16_t{0},
                           hb.dim == 4 ? values(3) : std::int16_t{0}};
      ASSERT_EQ(aacenc_huff_index(book, q), idx);
    }
  }
}

TEST(AacdecBitreader, ShortCodeWordsOfTheStandard) {
  struct Case {
    int book;
    std::uint32_t bits;
    int len;
    std::vector<int> values;
  };
  const Case cases[] = {
      {12, 0x0, 1, {60}}, {12, 0x4, 3, {59}}, {12, 0xA, 4, {61}}, {1, 0x0, 1, {0, 0, 0, 0}}, {5, 0x0, 1, {0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> buf(4);
    aacdec_bitreader_t w{};
    aacdec_bw_init(&w, buf.data(), 32);
    aacdec_bw_put(&w, c.bits, c.len);
    aacdec_bw_flush(&w);
    Reader r(buf);
    const int leaf = aacdec_huff_decode(&r.br, aacdec_tree(c.book));
    EXPECT_EQ(r.br.bits_read, c.len);
    if (c.book == 12) {
      EXPECT_EQ(leaf, c.values[0]);
    } else {
      int v[4];
      aacdec_unpack_codeword(leaf, c.book, v);
      for (std::size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(v[i], c.values[i]);
    }
  }
}

TEST(AacdecBitreader, EscapeOfCodebookEleven) {
  struct Case {
    int value;
    std::uint32_t bits;
    int len;
    int expect;
  };
  const Case cases[] = {
      {15, 0, 0, 15},      // not an escape
      {16, 0x05, 5, 21},   // prefix 0, four bits w = 5: 16 + 5
      {-16, 0x05, 5, -21},
      {16, 0x5F, 7, 63},   // prefix 10, five bits 31: 32 + 31
      {16, 0x1FF, 9, 8192},  // nine ones: out of range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    std::vector<std::uint8_t> buf(8);
    aacdec_bitreader_t w{};
    aacdec_bw_init(&w, buf.data(), 64);
    aacdec_bw_put(&w, c.bits, c.len);
    aacdec_bw_flush(&w);
    Reader r(buf);
    EXPECT_EQ(aacdec_huff_escape(&r.br, c.value), c.expect);
  }
}

// A buffer of ones: the escape stops after nine instead of running round it.
TEST(AacdecBitreader, EscapeStopsOnARunOfOnes) {
  Reader r(std::vector<std::uint8_t>(4, 0xFF));
  EXPECT_EQ(aacdec_huff_escape(&r.br, -16), -8192);
  EXPECT_LE(r.br.bits_read, 9);
}

TEST(AacdecBitreader, WriterRewindPeekAndCopy) {
  std::vector<std::uint8_t> buf(6);
  aacdec_bitreader_t w{};
  aacdec_bw_init(&w, buf.data(), 48);
  aacdec_bw_put(&w, 0x5, 3);
  aacdec_bw_put(&w, 0xDEADBEEF, 32);
  aacdec_bw_put(&w, 0x1, 5);
  aacdec_bw_flush(&w);
  EXPECT_EQ(buf[0], 0xBB);  // 101 11011
  aacdec_bitreader_t r{};
  aacdec_br_init(&r, buf.data(), 48);
  r.bits_left = 48;
  EXPECT_EQ(aacdec_br_read(&r, 3), 0x5u);
  EXPECT_EQ(aacdec_br_peek(&r, 3, 32), 0xDEADBEEFu);
  EXPECT_EQ(aacdec_br_position(&r), 3);
  std::vector<std::uint8_t> other(6);
  aacdec_bitreader_t c{};
  aacdec_br_copy_with_bytes(&r, &c, other.data());
  buf.assign(6, 0);  // the copy keeps its own bytes
  EXPECT_EQ(aacdec_br_read(&c, 32), 0xDEADBEEFu);
  EXPECT_EQ(aacdec_br_read(&c, 5), 0x1u);
  aacdec_br_rewind(&c);
  EXPECT_EQ(c.bits_read, 0);
  EXPECT_EQ(c.bits_left, 48);
  EXPECT_EQ(aacdec_br_read(&c, 3), 0x5u);
}

}  // namespace

namespace {

// A PCE whose coupling list counts 15 (two channels, so the channel count
// alone would accept it): every entry is read, at most 8 are stored, the
// fields after the list keep their values, and the configuration is refused.
TEST(AacdecPce, ListsOverEightAreReadNotStoredAndRefused) {
  std::vector<std::uint8_t> buf(64);
  aacdec_bitreader_t w{};
  aacdec_bw_init(&w, buf.data(), 64 * 8);
  aacdec_bw_put(&w, 3, 4);   // tag
  aacdec_bw_put(&w, 1, 2);   // object type
  aacdec_bw_put(&w, 3, 4);   // 48000
  aacdec_bw_put(&w, 1, 4);   // one front element
  aacdec_bw_put(&w, 0, 4);
  aacdec_bw_put(&w, 0, 4);
  aacdec_bw_put(&w, 0, 2);
  aacdec_bw_put(&w, 0, 3);
  aacdec_bw_put(&w, 15, 4);  // fifteen coupling elements
  aacdec_bw_put(&w, 0, 3);   // no mixdowns
  aacdec_bw_put(&w, 1, 1);   // front: a pair, tag 2
  aacdec_bw_put(&w, 2, 4);
  for (int i = 0; i < 15; ++i) {
    aacdec_bw_put(&w, 1, 1);                 // is_ind_sw
    aacdec_bw_put(&w, static_cast<std::uint32_t>(i), 4);  // tag
  }
  const int used = 4 + 2 + 4 + 4 * 3 + 2 + 3 + 4 + 3 + 5 + 15 * 5;
  aacdec_bw_put(&w, 0, (8 - used % 8) % 8);
  aacdec_bw_put(&w, 2, 8);  // comment
  aacdec_bw_put(&w, 'h', 8);
  aacdec_bw_put(&w, 'i', 8);
  aacdec_bw_flush(&w);
  aacdec_bitreader_t r{};
  aacdec_br_init(&r, buf.data(), 64 * 8);
  r.bits_left = 64 * 8;
  aacdec_pce_t pce{};
  std::int32_t ref = r.bits_left;
  EXPECT_EQ(aacdec_parse_pce(&r, &pce, &ref), -1);
  EXPECT_EQ(pce.channel_count, -1);
  EXPECT_LE(pce.num_cc, 8);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(pce.cc_tag[i], i);
    EXPECT_EQ(pce.cc_ind_sw[i], 1);
  }
  EXPECT_EQ(pce.front_tag[0], 2);
  EXPECT_EQ(pce.comment_bytes, 2);
  EXPECT_EQ(pce.comment[0], 'h');
  EXPECT_EQ(pce.comment[1], 'i');
  EXPECT_EQ(r.bits_read, used + (8 - used % 8) % 8 + 24);
}

}  // namespace
