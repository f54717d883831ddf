// The file IO, memory IO and buffer IO streams.
#include <algorithm>

#include "stream_fixture.h"

namespace {

using namespace st;

// Each test registers the kinds inside run() before it calls ops(), since the ids exist only after
// registration. A failed ASSERT leaves just the lambda, so the kernel still stops in the normal
// way.
class FileStreams : public StreamTest {};

// One seek on a memory stream; pos is what seek itself returns, which here is the resulting
// position, where the buffer stream answers 0.
struct SeekCase {
  std::int64_t offset;
  int origin;
  int pos;
};

TEST_F(FileStreams, MemoryStreamLooksLikeAFile) {
  run([] {
    register_all();
    const mw_stream_ops* o = ops(MIO);
    STREAM_CONTEXT w{}, r{};
    ASSERT_EQ(o->open(&w, nullptr, u"w"), 0);
    EXPECT_EQ(w.type, MW_STREAM_TAG_MIO);
    EXPECT_EQ(o->getlength(&w), 0);
    std::uint8_t buf[16];
    EXPECT_EQ(o->read(&w, sizeof buf, buf), 0);
    EXPECT_EQ(o->geteos(&w), 1);
    const auto d = pattern(0x90000, 1);
    // The stream holds 0x80000 bytes, so a write of 0x90000 is cut short and returns the part that
    // fitted.
    EXPECT_EQ(o->write(&w, static_cast<std::uint32_t>(d.size()), d.data()), 0x80000);
    EXPECT_EQ(o->getlength(&w), 0x80000);
    // The pending query takes the private context, not the handle; 0 names no stream and gives -1.
    EXPECT_EQ(o->func(MW_STREAM_GET_PENDING, reinterpret_cast<std::uintptr_t>(w.priv)), 0);
    EXPECT_EQ(o->func(MW_STREAM_GET_PENDING, 0), -1);

    // The rows run in order on one handle, starting at the end of the content. Results are clamped
    // to 0..0x80000, and a step from the current position builds on the row before: 100, then -40,
    // gives 60.
    const SeekCase cases[] = {
        {0, 2, 0x80000},           // from the end, offset taken away
        {16, 2, 0x80000 - 16},
        {-5, 0, 0},
        {0x80000 + 10, 0, 0x80000},
        {100, 0, 100},
        {-40, 1, 60},
        {7, 3, 0},  // unknown origin
    };
    for (const auto& tc : cases) EXPECT_EQ(o->seek(&w, tc.offset, tc.origin), tc.pos) << tc.offset << " " << tc.origin;
    // The unknown origin left the position at 0, so it is set again before the read; 16 bytes from
    // 100 end at 116.
    EXPECT_EQ(o->seek(&w, 100, 0), 100);
    EXPECT_EQ(o->read(&w, 16, buf), 16);
    EXPECT_TRUE(std::equal(buf, buf + 16, d.begin() + 100));
    EXPECT_EQ(o->getpos(&w), 116);

    // Opened for reading, the whole capacity is content.
    ASSERT_EQ(o->open(&r, nullptr, u"r"), 0);
    EXPECT_EQ(o->getlength(&r), 0x80000);
    EXPECT_EQ(o->func(MW_STREAM_GET_KIND, 0), 2);
    EXPECT_EQ(o->close(&w), 0);
    EXPECT_EQ(o->close(&r), 0);
    EXPECT_EQ(o->getlength(&r), -1);
    // The first check has a handle whose stream is closed and accepts either message; the next one
    // passes no handle at all and must log the first.
    EXPECT_TRUE(fake::logged("VLTA MEM IO stream context of stream has NULL in getlength") ||
                fake::logged("VLTA MEM IO stream peivate_context of stream has NULL in getlength"));
    EXPECT_EQ(o->getlength(nullptr), -1);
    EXPECT_TRUE(fake::logged("VLTA MEM IO stream context of stream has NULL in getlength"));
    // A null handle addresses the kind as a whole. The number of instances is fixed once the kind
    // is registered, so this is refused.
    EXPECT_EQ(o->set_param(nullptr, MW_STREAM_INSTANCE_NUM, 8), -1);
    EXPECT_TRUE(fake::logged("VLTA MEM IO stream set MW_STREAM_INSTANCE_NUM must before register"));
  });
}

TEST_F(FileStreams, FileStreamFlushesByBytesAndByCountedWrites) {
  struct FlushCase {
    std::uint32_t piece;
    std::uint32_t writes;
    int fsyncs;
  };
  // Either limit alone brings one fsync. 64 writes of 65536 make 4194304 bytes, and 63 fall one
  // piece short. 7680 writes of 129 bytes are only 990720 bytes, so there the number of writes
  // decides; at 128 bytes a write is too small to be counted.
  const FlushCase cases[] = {{65536, 64, 1}, {129, 7680, 1}, {128, 7680, 0}, {65536, 63, 0}};
  for (const auto& tc : cases) {
    // The fsync count is compared as an absolute number and register_all() expects an empty
    // registry, so each row needs a fresh start.
    SetUp();
    run([&] {
      register_all();
      const mw_stream_ops* o = ops(FIO);
      STREAM_CONTEXT h{};
      ASSERT_EQ(o->open(&h, u"D:\\F.BIN", u"w"), 0);
      EXPECT_EQ(h.type, MW_STREAM_TAG_FIO);
      std::vector<std::uint8_t> piece(tc.piece, 0x5a);
      for (std::uint32_t i = 0; i < tc.writes; ++i) ASSERT_EQ(o->write(&h, tc.piece, piece.data()), static_cast<int>(tc.piece));
      // Checked before the close, so that only flushes caused by the writes are counted.
      EXPECT_EQ(fake::s().fsyncs, tc.fsyncs) << tc.piece << " x " << tc.writes;
      EXPECT_EQ(o->close(&h), 0);
      EXPECT_EQ(file("D:\\F.BIN").size(), static_cast<std::size_t>(tc.piece) * tc.writes);
    });
  }
}

TEST_F(FileStreams, FileStreamLimitsErrorsAndLength) {
  run([] {
    register_all();
    const mw_stream_ops* o = ops(FIO);
    file("D:\\OLD.BIN") = pattern(1000, 2);
    STREAM_CONTEXT h[6]{};
    ASSERT_EQ(o->open(&h[0], u"D:\\OLD.BIN", u"r+"), 0);
    // The old file and these four take all five instances, which is why the next open is refused.
    // Several handles may have the same file open for writing.
    for (int i = 1; i < 5; ++i) ASSERT_EQ(o->open(&h[i], u"D:\\N.BIN", u"w"), 0);
    EXPECT_EQ(o->open(&h[5], u"D:\\X.BIN", u"w"), -1);
    EXPECT_TRUE(fake::logged("VLTA fio stream has too many instances"));
    EXPECT_EQ(o->open(&h[5], u"D:\\MISSING.BIN", u"r"), -1);

    // Reading past the end is a short count, not an error.
    std::vector<std::uint8_t> buf(4000);
    EXPECT_EQ(o->read(&h[0], 4000, buf.data()), 1000);
    EXPECT_EQ(o->func(MW_STREAM_GET_ERROR, reinterpret_cast<std::uintptr_t>(&h[0])), 0);
    EXPECT_EQ(o->geteos(&h[0]), 1);
    // The length is the size at open.
    EXPECT_EQ(o->write(&h[0], 4000, buf.data()), 4000);
    EXPECT_EQ(o->getlength(&h[0]), 1000);
    EXPECT_EQ(o->getpos(&h[0]), 5000);

    // A card that refuses a write: short count, write bit, recorder told once.
    fake::s().write_hook = [](std::uint32_t) { return -1; };
    // The second refused write shows that the error bit stays 4 and that the recorder is not
    // called again.
    EXPECT_EQ(o->write(&h[1], 100, buf.data()), 0);
    EXPECT_EQ(o->write(&h[1], 100, buf.data()), 0);
    EXPECT_TRUE(fake::logged("VLTA file stream can't write enough data pf_errnum= -99"));
    EXPECT_EQ(o->func(MW_STREAM_GET_ERROR, reinterpret_cast<std::uintptr_t>(&h[1])), 4);
    EXPECT_EQ(fake::count_calls("recorder", 0xba000087u), 1);
    fake::s().write_hook = nullptr;
    EXPECT_EQ(o->func(MW_STREAM_SYNC_ALL, 0), 0);
    // Releasing memory is a function of the buffered kinds; this one has no such function and
    // answers -1.
    EXPECT_EQ(o->func(MW_STREAM_RELEASE_MEM, 0), -1);
    EXPECT_TRUE(fake::logged("VLTA FILE IO stream special function ID unknown"));
    // The handle with the failed writes closes with 0 as well; the error is reported through its
    // error bits, not by close. A second close of the same handle is refused.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(o->close(&h[i]), 0);
    EXPECT_EQ(o->close(&h[0]), -1);
  });
}

TEST_F(FileStreams, FileStreamWarnsOnceWhenTheCardIsTooSlow) {
  run([] {
    register_all();
    const mw_stream_ops* o = ops(FIO);
    // 64 KB in 64 ms: 1 MB/s, below the 2.5 MB/s floor.
    fake::s().write_hook = [](std::uint32_t) {
      dly_tsk(64);
      return 0;
    };
    STREAM_CONTEXT h{};
    ASSERT_EQ(o->open(&h, u"D:\\SLOW.BIN", u"w"), 0);
    std::vector<std::uint8_t> piece(65536, 1);
    // Every fourth write is timed; 1500000 slow bytes need 23 timed writes.
    for (int i = 0; i < 4 * 22; ++i) o->write(&h, 65536, piece.data());
    EXPECT_EQ(messages(MW_STREAM_MSG_IO_SLOW), 0);
    // These add 50 timed writes, 3276800 bytes, enough to pass the limit twice more, so a single
    // message proves that the warning is not repeated.
    for (int i = 0; i < 200; ++i) o->write(&h, 65536, piece.data());
    EXPECT_EQ(messages(MW_STREAM_MSG_IO_SLOW), 1);
    EXPECT_TRUE(fake::logged("VLTA fileIO: IO speed"));
    EXPECT_EQ(o->close(&h), 0);
  });
}

TEST_F(FileStreams, BufferStreamGathersWritesUntilTheBufferOverflows) {
  run([] {
    register_all();
    const mw_stream_ops* o = ops(BIO);
    STREAM_CONTEXT h{};
    ASSERT_EQ(o->open(&h, u"D:\\B.BIN", u"w"), 0);
    EXPECT_EQ(h.type, MW_STREAM_TAG_BIO);
    const auto d = pattern(129 * 4096 + 0x100000 + 300, 3);
    std::size_t off = 0;
    // 128 pieces of 4096 are 0x80000 bytes and just fit the buffer, so nothing has reached the
    // file yet. They do not count as pending either.
    for (int i = 0; i < 128; ++i, off += 4096) ASSERT_EQ(o->write(&h, 4096, d.data() + off), 4096);
    EXPECT_TRUE(file("D:\\B.BIN").empty());
    EXPECT_EQ(o->func(MW_STREAM_GET_PENDING, reinterpret_cast<std::uintptr_t>(h.priv)), 0);
    // The piece that no longer fits pushes out the 128 before it and stays in the buffer itself,
    // so the file is one piece behind.
    ASSERT_EQ(o->write(&h, 4096, d.data() + off), 4096);
    off += 4096;
    EXPECT_EQ(file("D:\\B.BIN").size(), 128u * 4096);
    // A write larger than the buffer goes to the file behind the buffered bytes.
    ASSERT_EQ(o->write(&h, 0x100000, d.data() + off), 0x100000);
    off += 0x100000;
    EXPECT_EQ(file("D:\\B.BIN").size(), 129u * 4096 + 0x100000);
    // These 300 bytes stay in the buffer until close writes them; the address is taken now to
    // compare after the next open.
    ASSERT_EQ(o->write(&h, 300, d.data() + off), 300);
    std::uintptr_t addr = 0;
    EXPECT_EQ(o->get_param(&h, MW_STREAM_BUF_ADDR, &addr), 0);
    EXPECT_EQ(o->close(&h), 0);
    EXPECT_EQ(file("D:\\B.BIN"), d);

    // The next open reuses the kept buffer; seek writes the buffered bytes first.
    ASSERT_EQ(o->open(&h, u"D:\\B.BIN", u"r+"), 0);
    std::uintptr_t again = 0;
    EXPECT_EQ(o->get_param(&h, MW_STREAM_BUF_ADDR, &again), 0);
    EXPECT_EQ(again, addr);
    EXPECT_EQ(o->getlength(&h), static_cast<std::int64_t>(d.size()));
    const std::uint8_t mark[4] = {9, 9, 9, 9};
    // The mark covers bytes 0 to 3 and is still buffered until the seek. The read at 10 therefore
    // finds the first byte in the file and the old data behind it.
    ASSERT_EQ(o->write(&h, 4, mark), 4);
    EXPECT_EQ(o->seek(&h, 10, 0), 0);
    EXPECT_EQ(file("D:\\B.BIN")[0], 9);
    std::uint8_t back[4] = {};
    EXPECT_EQ(o->read(&h, 4, back), 4);
    EXPECT_TRUE(std::equal(back, back + 4, d.begin() + 10));
    EXPECT_EQ(o->close(&h), 0);
    EXPECT_EQ(o->func(MW_STREAM_RELEASE_MEM, 0), 0);
    EXPECT_TRUE(fake::logged("VLTA BUFFER IO stream release mem"));
    EXPECT_EQ(o->func(MW_STREAM_GET_KIND, 0), 1);
  });
}

TEST_F(FileStreams, BufferStreamWithoutCapacityLeavesNoFileOpen) {
  run([] {
    register_all();
    const mw_stream_ops* o = ops(BIO);
    // With a null handle this changes the setting that later opens use. Zero is accepted here and
    // only refused by open, which leaves the handle unusable, as the -1 from getlength shows.
    EXPECT_EQ(o->set_param(nullptr, MW_STREAM_BUF_SIZE, 0), 0);
    STREAM_CONTEXT h{};
    EXPECT_EQ(o->open(&h, u"D:\\Z.BIN", u"w"), -1);
    EXPECT_TRUE(fake::logged("VLTA BUFFER IO stream capacity is 0, pls set value"));
    EXPECT_EQ(o->getlength(&h), -1);
  });
}

}  // namespace
