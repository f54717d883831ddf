// The model's reader of the CAVLD stream on parameter sets a damaged card
// file can carry: field widths a set declares are read from the slice
// header, so a width past what H.264 allows must be refused, never shifted.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "dspm/cavld_stream.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// MSB-first bit writer with Exp-Golomb codes; the RBSP stop bit at the end.
struct Rbsp {
  Bytes b;
  int n = 0;
  void bit(int v) {
    if (n % 8 == 0) b.push_back(0);
    if (v != 0) b.back() = static_cast<std::uint8_t>(b.back() | 0x80 >> n % 8);
    ++n;
  }
  void bits(int len, std::uint32_t v) {
    for (int i = len - 1; i >= 0; --i) bit(static_cast<int>(v >> i & 1u));
  }
  void ue(std::uint32_t v) {
    const std::uint64_t x = std::uint64_t{v} + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    bits(len, 0);
    bits(len + 1, static_cast<std::uint32_t>(x));
  }
  Bytes done() {
    bit(1);
    return b;
  }
};

// A syntax element: an Exp-Golomb code, or a field of `bits` bits.
struct Field {
  int bits;  // 0: ue(v)
  std::uint32_t v;
};
constexpr int kUe = 0;

Bytes unit(Bytes head, std::initializer_list<Field> fields) {
  Rbsp r;
  r.b = std::move(head);
  r.n = static_cast<int>(r.b.size()) * 8;
  for (const Field& f : fields) f.bits == kUe ? r.ue(f.v) : r.bits(f.bits, f.v);
  return r.done();
}

// A Baseline 320x240 SPS whose frame_num and order-count widths are
// log2_max_frame_num_minus4 + 4 and log2_max_poc_lsb_minus4 + 4
// (pic_order_cnt_type 0, one reference, frame coding, no cropping or VUI).
Bytes sps(std::uint32_t frame_num_minus4, std::uint32_t poc_lsb_minus4) {
  return unit({0x67, 66, 0, 30}, {{kUe, 0}, {kUe, frame_num_minus4}, {kUe, 0}, {kUe, poc_lsb_minus4}, {kUe, 1},
                                  {1, 0}, {kUe, 19}, {kUe, 14}, {3, 0b110}, {1, 0}});
}

// CAVLC, one slice group and reference, no weighting or deblocking control.
Bytes pps() {
  return unit({0x68}, {{kUe, 0}, {kUe, 0}, {2, 0}, {kUe, 0}, {kUe, 0}, {kUe, 0}, {3, 0}, {kUe, 0}, {kUe, 0},
                       {kUe, 0}, {3, 0}});
}

// An IDR I slice's first header fields, then plenty of bits (the stop bit
// and the filler are read as frame_num and what follows).
Bytes idr_slice() {
  Bytes b = unit({0x65}, {{kUe, 0}, {kUe, 7}, {kUe, 0}});
  b.insert(b.end(), 40, 0xa5);
  return b;
}

// Units behind four-byte start codes, each zero-filled to a word as the
// transcoder passes them through.
Bytes stream(const std::vector<Bytes>& units) {
  Bytes s;
  for (const Bytes& u : units) {
    s.insert(s.end(), {0, 0, 0, 1});
    s.insert(s.end(), u.begin(), u.end());
    while (s.size() % 4 != 0) s.push_back(0);
  }
  return s;
}

// Widths past 16 bits (H.264 allows log2_max_frame_num_minus4 and
// log2_max_pic_order_cnt_lsb_minus4 up to 12): the sets are not kept, or a
// picture using them is not a picture; the reader must not shift by more
// than a word (UBSan aborts on it).
TEST(CavldModelSets, FieldWidthsPastTheStandardsAreRefusedNotShifted) {
  struct Row {
    const char* what;
    std::uint32_t frame_num_minus4, poc_lsb_minus4;
  };
  const Row rows[] = {
      {"frame_num of 74 bits", 70, 0},
      {"pic_order_cnt_lsb of 74 bits", 0, 70},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Bytes s = stream({sps(row.frame_num_minus4, row.poc_lsb_minus4), pps(), idr_slice()});
    dspm::CavldReader reader;
    const dspm::CavldReader::Result res = reader.read(s.data(), s.size(), s.size());
    EXPECT_NE(res.kind, dspm::CavldReader::Kind::Picture);
    dspm::CavldReader::SliceOrder order;
    reader.take_set(sps(row.frame_num_minus4, row.poc_lsb_minus4));
    reader.take_set(pps());
    const Bytes slice = idr_slice();
    reader.slice_order(slice, &order);
    EXPECT_TRUE(reader.cavlc_slice(slice));
  }
}

// A damaged set replaces one of its id kept before: pictures naming it are
// not read with the old set's geometry and widths.
TEST(CavldModelSets, ADamagedSetDropsTheSetOfItsIdKeptBefore) {
  dspm::CavldReader reader;
  reader.take_set(sps(0, 0));
  reader.take_set(pps());
  dspm::CavldReader::SliceOrder order;
  ASSERT_TRUE(reader.slice_order(idr_slice(), &order));
  reader.take_set(sps(13, 0));
  EXPECT_FALSE(reader.slice_order(idr_slice(), &order));
  reader.take_set(sps(0, 0));
  EXPECT_TRUE(reader.slice_order(idr_slice(), &order)) << "a sound set of the id is kept again";
}

// The standard's widest fields (16 bits each) still read.
TEST(CavldModelSets, TheWidestStandardFieldsStillRead) {
  dspm::CavldReader reader;
  reader.take_set(sps(12, 12));
  reader.take_set(pps());
  dspm::CavldReader::SliceOrder order;
  ASSERT_TRUE(reader.slice_order(idr_slice(), &order));
  EXPECT_TRUE(order.intra);
  EXPECT_EQ(order.log2_max_poc_lsb, 16);
  EXPECT_GE(order.poc_lsb, 0);
  EXPECT_LT(order.poc_lsb, 1 << 16);
}

}  // namespace
