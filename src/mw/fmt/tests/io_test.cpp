// Byte, ring and stream routines: ring arithmetic and copies, endian writers
// and readers, memory cursors, sector-wise index writes, the byte reader and
// TIFF entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mw/fmt_io.h"
#include "mw_fixture.h"
#include "soc/dram.h"

namespace {

// A stream over a byte vector that notes the size of every call and may cut
// the n-th write short.
struct MemStream {
  // A write that starts past the end leaves a zero-filled gap, because the vector is grown before
  // the bytes are copied in.
  std::vector<std::uint8_t> data;
  // Reads and writes share this one cursor, so a test that writes and then reads back has to
  // rewind it itself.
  std::size_t pos = 0;
  std::vector<std::uint32_t> writes, reads;
  // Zero-based number of the write to cut in half; -1 matches no call.
  int short_write_at = -1;
  int reads_left = 1 << 30;
};
// The tests pass a null STREAM_CONTEXT, so the callbacks below can reach the stream only through
// this pointer. It must be set before the first call.
MemStream* g_s = nullptr;

// The size is noted as requested, before the cut: a write of 8 that is cut short shows as 8 in the
// log, while 4 bytes land and 4 is returned.
int s_write(STREAM_CONTEXT*, std::uint32_t n, const void* src) {
  int k = static_cast<int>(g_s->writes.size());
  g_s->writes.push_back(n);
  if (k == g_s->short_write_at) n = n / 2;
  if (g_s->data.size() < g_s->pos + n) g_s->data.resize(g_s->pos + n);
  // An empty vector may hand out a null data pointer, so a write of 0 bytes skips the copy; it
  // still counts as a call.
  if (n) std::memcpy(g_s->data.data() + g_s->pos, src, n);
  g_s->pos += n;
  return static_cast<int>(n);
}
int s_read(STREAM_CONTEXT*, std::uint32_t n, void* dst) {
  g_s->reads.push_back(n);
  if (g_s->reads_left-- <= 0) return 0;
  // The inner min keeps the unsigned subtraction from wrapping when the cursor lies past the end;
  // such a read gives 0 bytes.
  std::size_t k = std::min<std::size_t>(n, g_s->data.size() - std::min(g_s->pos, g_s->data.size()));
  if (k) std::memcpy(dst, g_s->data.data() + g_s->pos, k);
  g_s->pos += k;
  return static_cast<int>(k);
}
// The origin argument is ignored: each offset is taken as absolute.
int s_seek(STREAM_CONTEXT*, std::int64_t off, int) {
  g_s->pos = static_cast<std::size_t>(off);
  return 0;
}
std::int64_t s_getpos(STREAM_CONTEXT*) { return static_cast<std::int64_t>(g_s->pos); }
// The table is filled by position, and only read, write, seek and getpos are present. A routine
// tested through it can rely on no other entry.
const mw_stream_ops kStream{nullptr, nullptr, nullptr, nullptr, nullptr, s_read, s_write, s_seek,
                            nullptr, s_getpos, nullptr, nullptr};

constexpr std::uint32_t kBase = 0xc1000000u;
// Exclusive end of the 64-byte ring, 0xc1000040. It is not a valid position itself, so a pointer
// that reaches it has to become kBase.
constexpr std::uint32_t kLimit = kBase + 64;

// Gives each test an empty stream and memory behind the ring addresses. The ring's contents are
// not cleared here, so a test that depends on them fills the ring first.
class FmtIo : public mwtest::MwTest {
 protected:
  void SetUp() override {
    MwTest::SetUp();
    // Only made when no memory is there yet; the fixture then owns it for the length of the test.
    if (!soc::dram_present()) dram_ = std::make_unique<soc::Dram>();
    s_ = MemStream{};
    // Tests later reset the stream by assigning to s_, which keeps its address, so this pointer
    // stays good.
    g_s = &s_;
  }
  static std::uint8_t* at(std::uint32_t a) { return static_cast<std::uint8_t*>(dram_ptr(a)); }
  std::unique_ptr<soc::Dram> dram_;
  MemStream s_;
};

TEST_F(FmtIo, RingPointerArithmeticWraps) {
  // Landing exactly on the limit answers base, never the limit.
  EXPECT_EQ(fmt_ring_ptr_add(4, kLimit - 4, kBase, kLimit), kBase);
  EXPECT_EQ(fmt_ring_ptr_add(3, kLimit - 1, kBase, kLimit), kBase + 2);
  EXPECT_EQ(fmt_ring_ptr_add(3, kBase, kBase, kLimit), kBase + 3);
  // One byte back reaches base, the other two come off the top: base + 1 - 3 + 64 is limit - 2.
  EXPECT_EQ(fmt_ring_ptr_sub(3, kBase + 1, kBase, kLimit), kLimit - 2);
  EXPECT_EQ(fmt_ring_ptr_sub(1, kBase + 1, kBase, kLimit), kBase);
  // The start pointer is checked before any arithmetic, so the limit is refused even though adding
  // to it could be wrapped into the ring.
  EXPECT_EQ(fmt_ring_ptr_add(1, kLimit, kBase, kLimit), FMT_BAD_PTR);
  EXPECT_TRUE(fake::logged("FMT: ptr c1000040 out of (c1000000, c1000040)"));
  EXPECT_EQ(fmt_ring_ptr_sub(1, kBase - 1, kBase, kLimit), FMT_BAD_PTR);
  const std::uint8_t src[6] = {1, 2, 3, 4, 5, 6};
  // Two bytes fit in front of the limit and four go to base, so the next free position is base +
  // 4.
  EXPECT_EQ(fmt_ring_copy_in(src, 6, kLimit - 2, kBase, kLimit), kBase + 4);
  EXPECT_EQ(at(kLimit - 2)[0], 1);
  EXPECT_EQ(at(kLimit - 1)[0], 2);
  EXPECT_EQ(at(kBase)[0], 3);
  EXPECT_EQ(at(kBase + 3)[0], 6);
  // A copy that just fills the ring's end also answers base.
  EXPECT_EQ(fmt_ring_copy_in(src, 2, kLimit - 2, kBase, kLimit), kBase);
}

TEST_F(FmtIo, StreamCopiesOfARingSplitAtTheLimit) {
  // Each byte holds its own offset, so a copied value tells where it came from: limit - 8 holds
  // 56, base holds 0.
  for (std::uint32_t i = 0; i < 64; ++i) at(kBase + i)[0] = static_cast<std::uint8_t>(i);
  // Eight bytes end exactly at the limit and need one write; no empty second piece may follow.
  EXPECT_EQ(fmt_write_stream(&kStream, nullptr, 8, kLimit - 8, kBase, kLimit), 0);
  EXPECT_EQ(s_.writes, (std::vector<std::uint32_t>{8}));
  s_ = MemStream{};
  EXPECT_EQ(fmt_write_stream(&kStream, nullptr, 9, kLimit - 8, kBase, kLimit), 0);
  EXPECT_EQ(s_.writes, (std::vector<std::uint32_t>{8, 1}));
  EXPECT_EQ(s_.data[8], 0);  // the second piece starts at base
  s_ = MemStream{};
  s_.short_write_at = 0;
  // The first piece asks for 8 and gets 4, which fails the whole copy.
  EXPECT_EQ(fmt_write_stream(&kStream, nullptr, 9, kLimit - 8, kBase, kLimit), -1);
  EXPECT_EQ(s_.writes.size(), 1u);  // no second piece after a failed first
  EXPECT_TRUE(fake::logged("fmt_write_stream(): Detect writing error, size 8, r 4"));
  s_ = MemStream{};
  s_.short_write_at = 0;
  EXPECT_EQ(fmt_write_stream(&kStream, nullptr, 6, kBase, kBase, kLimit), -1);
  // A copy that needs no split logs "detect" in lower case, the split one "Detect", so the text
  // tells which path failed.
  EXPECT_TRUE(fake::logged("fmt_write_stream(): detect writing error, size 6, r 3"));
  // Reads: a read that fills up to limit answers base; a short read 0.
  s_ = MemStream{};
  s_.data = std::vector<std::uint8_t>(16, 0xab);
  EXPECT_EQ(fmt_read_stream(&kStream, nullptr, 4, kLimit - 4, kBase, kLimit), kBase);
  EXPECT_EQ(at(kLimit - 1)[0], 0xab);
  // Two bytes go up to the limit and four to base. With the 4 read before, 10 of the 16 stream
  // bytes are now used.
  EXPECT_EQ(fmt_read_stream(&kStream, nullptr, 6, kLimit - 2, kBase, kLimit), kBase + 4);
  EXPECT_EQ(fmt_read_stream(&kStream, nullptr, 16, kBase, kBase, kLimit), 0u);
  // The log prints in hexadecimal: size 10 is the 16 bytes asked for, and r 6 is what the stream
  // had left.
  EXPECT_TRUE(fake::logged("fmt_read_stream(): Detect reading error, size 10, r 6"));
  // A bad pointer has an answer of its own, so a caller can tell it from the 0 of a short read.
  EXPECT_EQ(fmt_read_stream(&kStream, nullptr, 1, kLimit, kBase, kLimit), FMT_BAD_PTR);
}

TEST_F(FmtIo, SeiSizeRunsToTheNextStartCodeAndStopsAfterOneTurn) {
  // The filler has no zero bytes, so it cannot form a start code by accident.
  std::memset(at(kBase), 0x55, 64);
  // SEI unit across the limit: 00 00 00 01 06 xx xx, then a start code.
  const std::uint8_t unit[] = {0, 0, 0, 1, 6, 0x05, 0x80, 0, 0, 0, 1, 0x65};
  // Only 00 00 00 01 06 fits in front of the limit; the payload and the next start code begin at
  // base.
  fmt_ring_copy_in(unit, sizeof unit, kLimit - 5, kBase, kLimit);
  // The size counts the unit's own start code: 4 bytes of it, then 06 05 80, make 7.
  EXPECT_EQ(fmt_ring_sei_size(kLimit - 5, kBase, kLimit), 7u);
  const std::uint8_t idr[] = {0, 0, 0, 1, 0x65};
  fmt_ring_copy_in(idr, sizeof idr, kBase + 20, kBase, kLimit);
  // The low five bits of 0x65 give NAL type 5, not the 6 of an SEI unit, so there is nothing to
  // measure.
  EXPECT_EQ(fmt_ring_sei_size(kBase + 20, kBase, kLimit), 0u);
  // No start code anywhere else in the ring: 0, not an endless walk.
  std::memset(at(kBase), 0x55, 64);
  const std::uint8_t lone[] = {0, 0, 0, 1, 6};
  fmt_ring_copy_in(lone, sizeof lone, kBase, kBase, kLimit);
  EXPECT_EQ(fmt_ring_sei_size(kBase, kBase, kLimit), 0u);
}

TEST_F(FmtIo, StreamWritersAndReaders) {
  // Only the low byte, 0xff, is kept.
  put_byte(&kStream, nullptr, 0x1ff);
  put_le16(&kStream, nullptr, 0x1234);
  put_be16(&kStream, nullptr, 0x1234);
  put_le32(&kStream, nullptr, 0x11223344);
  put_be32(&kStream, nullptr, 0x11223344);
  // The 64-bit writers get a 32-bit value here and fill the other half with zeros: behind the
  // value in little-endian order, in front of it in big-endian order.
  EXPECT_EQ(put_le64(&kStream, nullptr, 0xa1a2a3a4), 8);
  EXPECT_EQ(put_be64(&kStream, nullptr, 0xb1b2b3b4), 8);
  EXPECT_EQ(s_.data, (std::vector<std::uint8_t>{0xff, 0x34, 0x12, 0x12, 0x34, 0x44, 0x33, 0x22, 0x11, 0x11, 0x22,
                                                0x33, 0x44, 0xa4, 0xa3, 0xa2, 0xa1, 0, 0, 0, 0, 0, 0, 0, 0, 0xb1,
                                                0xb2, 0xb3, 0xb4}));
  s_.pos = 0;
  EXPECT_EQ(get_byte(&kStream, nullptr), 0xffu);
  EXPECT_EQ(get_le16(&kStream, nullptr), 0x1234u);
  EXPECT_EQ(get_be16(&kStream, nullptr), 0x1234u);
  EXPECT_EQ(get_le32(&kStream, nullptr), 0x11223344u);
  EXPECT_EQ(get_be32(&kStream, nullptr), 0x11223344u);
  EXPECT_EQ(get_le64(&kStream, nullptr), 0xa1a2a3a4u);
  EXPECT_EQ(get_be64(&kStream, nullptr), 0xb1b2b3b4u);
  // Padding: 0 bytes is one write of 0; 1025 bytes are 512, 512, 1.
  s_ = MemStream{};
  EXPECT_EQ(put_padding(&kStream, nullptr, 0), 0);
  EXPECT_EQ(s_.writes, (std::vector<std::uint32_t>{0}));
  s_ = MemStream{};
  EXPECT_EQ(put_padding(&kStream, nullptr, 1025), 1025);
  EXPECT_EQ(s_.writes, (std::vector<std::uint32_t>{512, 512, 1}));
  s_ = MemStream{};
  s_.short_write_at = 1;
  // The second block of 512 is cut to 256. The answer is -1, not the number of bytes that did get
  // out.
  EXPECT_EQ(put_padding(&kStream, nullptr, 1025), -1);
  s_ = MemStream{};
  const char text[] = "abc";
  EXPECT_EQ(put_buffer(&kStream, nullptr, text, 3), 3);
  EXPECT_EQ(std::string(s_.data.begin(), s_.data.end()), "abc");
}

TEST_F(FmtIo, MemoryWritersClampAtTheLimit) {
  std::uint8_t buf[8] = {};
  std::uint8_t* p = buf + 6;
  // Only two of the four bytes fit. Big-endian order puts the high bytes first, so a1 b2 are
  // stored and c3 d4 are dropped.
  EXPECT_EQ(memput_be32(&p, buf, buf + 8, 0xa1b2c3d4), 2);
  EXPECT_EQ(buf[6], 0xa1);
  EXPECT_EQ(buf[7], 0xb2);
  EXPECT_EQ(p, buf + 8);
  // With the cursor already at the limit there is no room at all, and that is an error rather than
  // a count of 0.
  EXPECT_EQ(memput_le16(&p, buf, buf + 8, 1), -1);
  EXPECT_TRUE(fake::logged("memput_le16: ptr "));
  p = buf;
  EXPECT_EQ(memput_le64(&p, buf, buf + 8, 0x01020304), 8);
  EXPECT_EQ(buf[0], 4);
  EXPECT_EQ(buf[4], 0);
  p = buf;
  EXPECT_EQ(memput_be64(&p, buf, buf + 8, 0x01020304), 8);
  EXPECT_EQ(buf[3], 0);
  EXPECT_EQ(buf[7], 4);
  p = buf + 5;
  EXPECT_EQ(memput_padding(&p, buf, buf + 8, 10), 3);
  p = buf;
  EXPECT_EQ(memput_buffer(&p, buf, buf + 8, 3, "xyz"), 3);
  EXPECT_EQ(buf[2], 'z');
  // Origin 0 counts from the start; 100 is past the end and is clamped to the limit.
  EXPECT_EQ(memput_seek(&p, buf, buf + 8, 100, 0), 0);
  EXPECT_EQ(p, buf + 8);
  // Origin 2 counts back from the end, so a positive 3 gives 8 - 3 = 5.
  memput_seek(&p, buf, buf + 8, 3, 2);
  EXPECT_EQ(p, buf + 5);
  // Origin 1 is relative to the cursor: 5 - 9 would be -4, which is clamped to the start.
  memput_seek(&p, buf, buf + 8, -9, 1);
  EXPECT_EQ(p, buf);
  memput_seek(&p, buf, buf + 8, 0, 7);
  EXPECT_EQ(p, buf);
  // The count picks the low bytes of the value, so 2 stores 0c 0d.
  memput_be_n(buf, 0x0a0b0c0d, 2);
  EXPECT_EQ(buf[0], 0x0c);
  memput_be_n(buf, 0, 3);
  EXPECT_TRUE(fake::logged("wrong size"));
  EXPECT_EQ(bswap32(0x11223344u), 0x44332211u);
}

// An index store of 512-byte sectors that notes each call.
std::vector<std::uint8_t> g_idx(4096, 0xee);
// Offsets and sizes are noted in decimal: 0x400 appears as 1024.
std::vector<std::string> g_idx_calls;
int g_idx_fail_write = -1;
int i_read(INDEX_CONTEXT*, std::uint32_t off, std::uint32_t n, void* buf) {
  g_idx_calls.push_back("r " + std::to_string(off) + " " + std::to_string(n));
  std::memcpy(buf, g_idx.data() + off, n);
  return 0;
}
int i_write(INDEX_CONTEXT*, std::uint32_t off, std::uint32_t n, const void* buf) {
  g_idx_calls.push_back("w " + std::to_string(off) + " " + std::to_string(n));
  // Counts down once per write and fails the one that finds 0. The call is noted first, so a
  // failed write still shows in the list.
  if (g_idx_fail_write-- == 0) return -1;
  std::memcpy(g_idx.data() + off, buf, n);
  return 0;
}
const mw_index_ops kIdx{nullptr, nullptr, nullptr, nullptr, nullptr, i_read, i_write, nullptr, nullptr};

TEST_F(FmtIo, IndexWritesPatchPartialSectors) {
  run([] {
    std::vector<std::uint8_t> d(1200);
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i + 1);
    struct Case {
      std::uint32_t off, n;
      std::vector<std::string> calls;
    };
    // Offset 0x3fe is 1022, two bytes before the end of the sector at 512. Of 600 bytes, 2 patch
    // that sector, 512 fill the one at 1024 without a read, and 86 patch the one at 1536. A write
    // that starts on a sector boundary and is shorter than a sector goes out as it is.
    const Case cases[] = {
        {0x400, 8, {"w 1024 8"}},
        // Its tail sector is read and patched so the bytes behind it stay.
        {0x3fe, 4, {"r 512 512", "w 512 512", "r 1024 512", "w 1024 512"}},
        {0x3fe, 1, {"r 512 512", "w 512 512"}},
        {0x3fe, 600, {"r 512 512", "w 512 512", "w 1024 512", "r 1536 512", "w 1536 512"}},
    };
    for (const Case& c : cases) {
      g_idx.assign(4096, 0xee);
      g_idx_calls.clear();
      EXPECT_EQ(fmt_idxfile_write(c.off, c.n, d.data(), nullptr, &kIdx), 0) << c.off << " " << c.n;
      EXPECT_EQ(g_idx_calls, c.calls) << c.off << " " << c.n;
      for (std::uint32_t i = 0; i < c.n; ++i) ASSERT_EQ(g_idx[c.off + i], d[i]) << i;
      // The neighbours on both sides must survive, which proves that the partial sectors were read
      // before they were written back.
      EXPECT_EQ(g_idx[c.off - 1], 0xee);
      EXPECT_EQ(g_idx[c.off + c.n], 0xee);
    }
    g_idx_calls.clear();
    g_idx_fail_write = 0;
    EXPECT_LT(fmt_idxfile_write(0x3fe, 4, d.data(), nullptr, &kIdx), 0);
    EXPECT_TRUE(fake::logged("fmt_idxfile_write(): Detect index write error"));
    // The read and the failed write of the first sector; the second sector is not touched.
    EXPECT_EQ(g_idx_calls.size(), 2u);
    g_idx_fail_write = -1;
  });
}

TEST_F(FmtIo, FileWritesAndReadsAtAnOffsetReportFailures) {
  fake::s().files[u"D:\\I.BIN"] = std::vector<std::uint8_t>(8, 0);
  ff_file_t* f = ff_fopen(u"D:\\I.BIN", u"r+");
  ASSERT_NE(f, nullptr);
  // The write starts inside the 8-byte file and grows it to 10.
  EXPECT_EQ(fmt_file_write_at(f, 4, 6, "abcdef"), 0);
  char got[6] = {};
  EXPECT_EQ(fmt_file_read_at(f, 4, 6, got), 0);
  EXPECT_EQ(std::string(got, 6), "abcdef");
  // Only 2 of the 6 bytes are left from offset 8, and a short read counts as a failure.
  EXPECT_EQ(fmt_file_read_at(f, 8, 6, got), -1);  // past the end
  ff_fclose(f);
  f = ff_fopen(u"D:\\I.BIN", u"r");
  EXPECT_EQ(fmt_file_write_at(f, 0, 2, "zz"), -1);  // read-only
  ff_fclose(f);
  EXPECT_EQ(fmt_file_write_at(nullptr, 0, 2, "zz"), -1);
}

TEST_F(FmtIo, ByteReaderOverMemoryAndThroughAPage) {
  std::uint8_t mem[6] = {'I', 'I', 42, 0, 9, 8};
  std::uintptr_t cell = reinterpret_cast<std::uintptr_t>(mem);
  // The reader keeps its position in the caller's cell, not in itself; the next two values are the
  // bounds. Reads move the cell on.
  fmt_bytestream_t bs{&cell, cell, cell + 6, nullptr, 0, 0, nullptr, nullptr};
  // 1 stands for little-endian "II", 0 for big-endian "MM" and -1 for a header without 42 in that
  // order.
  EXPECT_EQ(tiff_read_header(&bs), 1);
  EXPECT_EQ(fmt_bytestream_ops.tell(&bs), 4);
  std::uint8_t out[8] = {};
  // Four of the six bytes went to the header, so a read of 8 gives the last 2.
  EXPECT_EQ(fmt_bytestream_ops.read(&bs, 8, out), 2);
  EXPECT_EQ(fmt_bytestream_ops.size(&bs), 6);
  // Counted back from the end: 6 - 1 = 5.
  fmt_bytestream_ops.seek(&bs, 1, 2);
  EXPECT_EQ(fmt_bytestream_ops.tell(&bs), 5);
  std::uint8_t mm[4] = {'M', 'M', 0, 42};
  cell = reinterpret_cast<std::uintptr_t>(mm);
  fmt_bytestream_t bm{&cell, cell, cell + 4, nullptr, 0, 0, nullptr, nullptr};
  EXPECT_EQ(tiff_read_header(&bm), 0);
  mm[3] = 43;
  // The header read above moved the cell, so it has to be set back to the start.
  cell = reinterpret_cast<std::uintptr_t>(mm);
  EXPECT_EQ(tiff_read_header(&bm), -1);
  // Stream mode: one read per 256-byte page; the stream's position is kept.
  s_.data.resize(600);
  for (std::size_t i = 0; i < 600; ++i) s_.data[i] = static_cast<std::uint8_t>(i);
  s_.pos = 77;
  std::uint8_t page[256];
  // Bytes 250 to 261 cross the page boundary at 256, so both pages are needed.
  std::uintptr_t off = 250;
  fmt_bytestream_t st{&off, 0, 600, page, 0xffffffffu, 0, &kStream, nullptr};
  std::uint8_t got[12] = {};
  EXPECT_EQ(fmt_bytestream_ops.read(&st, 12, got), 12);
  EXPECT_EQ(got[0], 250);
  EXPECT_EQ(got[11], static_cast<std::uint8_t>(261));
  EXPECT_EQ(s_.reads, (std::vector<std::uint32_t>{256, 256}));
  EXPECT_EQ(s_.pos, 77u);
  // Offsets 262 and 263 hold 6 and 7, giving 0x0607. Their page is still in the buffer, so no
  // third read follows.
  EXPECT_EQ(bs_get_be16(&st), (262u & 0xff) << 8 | (263u & 0xff));
  EXPECT_EQ(s_.reads.size(), 2u);
}

TEST_F(FmtIo, TiffEntriesInBothByteOrders) {
  std::uint8_t buf[24] = {};
  std::uint8_t* p = buf;
  // The byte order is chosen by storing functions in this global table, which the entry routines
  // call through.
  fmt_tiff_ops.mem_put16 = memput_le16;
  fmt_tiff_ops.mem_put32 = memput_le32;
  // An entry takes 12 bytes: tag, type, count and value. For type 7 the value is laid down high
  // byte first, 11 22 33 44, even with the little-endian writers in place.
  tiff_memput_entry(&p, buf, buf + 24, 0x010f, 7, 4, 0x11223344);
  tiff_memput_entry(&p, buf, buf + 24, 0x0112, 3, 1, 6);
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 24),
            (std::vector<std::uint8_t>{0x0f, 1, 7, 0, 4, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x12, 1, 3, 0, 1, 0, 0, 0,
                                       6, 0, 0, 0}));
  std::uintptr_t cell = reinterpret_cast<std::uintptr_t>(buf);
  fmt_bytestream_t bs{&cell, cell, cell + 24, nullptr, 0, 0, nullptr, nullptr};
  fmt_tiff_ops.get16 = bs_get_le16;
  fmt_tiff_ops.get32 = bs_get_le32;
  std::uint32_t tag, type, count, value;
  tiff_get_entry(&bs, &tag, &type, &count, &value);
  EXPECT_EQ(value, 0x44332211u);  // only BYTE entries are read byte by byte
  tiff_get_entry(&bs, &tag, &type, &count, &value);
  EXPECT_EQ(tag, 0x0112u);
  EXPECT_EQ(value, 6u);
  fmt_tiff_ops.put16 = put_be16;
  fmt_tiff_ops.put32 = put_be32;
  // The two 16-bit values share the entry's four value bytes, 00 02 00 01.
  tiff_put_entry_2x16(&kStream, nullptr, 0x0212, 3, 2, 2, 1);
  // The caller gives no type; the entry comes out with type 3.
  tiff_put_entry_off(&kStream, nullptr, 0x8769, 1, 0x1a);
  EXPECT_EQ(s_.data, (std::vector<std::uint8_t>{2, 0x12, 0, 3, 0, 0, 0, 2, 0, 2, 0, 1, 0x87, 0x69, 0, 3, 0, 0, 0, 1,
                                                0, 0, 0, 0x1a}));
  // The table outlives the test, so a consistent big-endian set is left behind instead of the mix
  // used above.
  fmt_tiff_ops = fmt_tiff_ops_t{memput_be16, memput_be32, put_be16, put_be32, bs_get_be16, bs_get_be32};
}

}  // namespace
