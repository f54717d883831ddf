// The asynchronous file IO stream: writing behind the user in banks, the next
// file opened at once on the same handle, card failures, slow cards, seeks
// and reading ahead.
#include <algorithm>

#include "stream_fixture.h"

namespace {

using namespace st;

constexpr std::uint32_t kBank = 0x80000;

class AsyncIo : public StreamTest {
 protected:
  // Opens name for writing and writes d to it; false when either fails.
  static bool open_and_write(const mw_stream_ops* o, STREAM_CONTEXT* h, const char16_t* name,
                             const std::vector<std::uint8_t>& d) {
    return o->open(h, name, u"w") == 0 && write_all(o, h, d) == static_cast<int>(d.size());
  }
  static int write_all(const mw_stream_ops* o, STREAM_CONTEXT* h, const std::vector<std::uint8_t>& d,
                       std::size_t piece = 3000) {
    for (std::size_t off = 0; off < d.size(); off += piece) {
      auto n = static_cast<std::uint32_t>(std::min(piece, d.size() - off));
      int r = o->write(h, n, d.data() + off);
      if (r != static_cast<int>(n)) return r;
    }
    return static_cast<int>(d.size());
  }
};

TEST_F(AsyncIo, NextFileOpensAtOnceWhileTheWorkerDrainsThePrevious) {
  run([] {
    register_all();
    const mw_stream_ops* o = ops(AIO);
    const auto a = pattern(10u << 20, 1);
    const auto b = pattern(3 * kBank, 2);
    const auto c = pattern(3 * kBank + 1234, 3);
    // A slow card: the worker is still writing when the user moves on.
    bool b_before_a = false;
    fake::s().write_hook = [&](std::uint32_t) {
      if (!file("D:\\B.MP4").empty() && file("D:\\A.MP4").size() != a.size()) b_before_a = true;
      dly_tsk(20);
      return 0;
    };
    STREAM_CONTEXT* h = mw_stream_ctx_get();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(o->open(h, u"D:\\A.MP4", u"w"), 0);
    EXPECT_EQ(h->type, MW_STREAM_TAG_AIO);
    ASSERT_EQ(write_all(o, h, a), static_cast<int>(a.size()));
    EXPECT_EQ(o->getpos(h), static_cast<std::int64_t>(a.size()));
    ASSERT_EQ(o->close(h), 0);
    EXPECT_LT(file("D:\\A.MP4").size(), a.size()) << "the tail is still queued";

    ASSERT_EQ(o->open(h, u"D:\\B.MP4", u"w"), 0);
    // Waiting for A by name returns once A is complete.
    EXPECT_EQ(o->func(MW_STREAM_WAIT_FREE, reinterpret_cast<std::uintptr_t>(u"D:\\A.MP4")), 0);
    EXPECT_EQ(file("D:\\A.MP4"), a);
    ASSERT_EQ(write_all(o, h, b), static_cast<int>(b.size()));
    ASSERT_EQ(o->close(h), 0);
    // B's close bank is still queued behind three full banks of B.
    ASSERT_EQ(o->open(h, u"D:\\C.MP4", u"w"), 0);
    ASSERT_EQ(write_all(o, h, c), static_cast<int>(c.size()));
    ASSERT_EQ(o->close(h), 0);
    EXPECT_EQ(o->func(MW_STREAM_WAIT_FREE, 0), 0);
    EXPECT_EQ(file("D:\\B.MP4"), b);
    EXPECT_EQ(file("D:\\C.MP4"), c);
    EXPECT_FALSE(b_before_a);
    EXPECT_EQ(o->func(MW_STREAM_GET_PENDING, 0), 0);
    EXPECT_EQ(mw_stream_ctx_release(h), 0);
  });
}

TEST_F(AsyncIo, OpenRefusalsAndBanks) {
  run([] {
    register_all();
    const mw_stream_ops* o = ops(AIO);
    STREAM_CONTEXT h[3]{};
    ASSERT_EQ(o->open(&h[0], u"D:\\1.MP4", u"w"), 0);
    ASSERT_EQ(o->open(&h[1], u"D:\\2.MP4", u"w"), 0);
    int workers = 0;
    for (ID id = 1; id < 96; ++id) workers += std::string(task_get_name(id)) == "Async File IO Manager";
    EXPECT_EQ(workers, 2);
    EXPECT_EQ(o->open(&h[2], u"D:\\3.MP4", u"w"), -1);
    EXPECT_TRUE(fake::logged("VLTA asyncIO open: too many instances"));
    EXPECT_EQ(o->open(&h[0], u"D:\\4.MP4", u"w"), -1);
    EXPECT_TRUE(fake::logged("VLTA asyncIO open: Last file has not been closed yet."));

    std::uintptr_t v = 0;
    EXPECT_EQ(o->get_param(&h[0], MW_STREAM_BANK_NUM, &v), 0);
    EXPECT_EQ(v, 4u);
    EXPECT_EQ(o->get_param(&h[0], MW_STREAM_BUF_SIZE, &v), 0);
    EXPECT_EQ(v, 0x200000u);
    EXPECT_EQ(o->get_param(&h[0], MW_STREAM_BUF_ADDR, &v), 0);
    EXPECT_EQ(v % 1024, 0u);
    static const std::uint8_t bytes[100000] = {1};
    EXPECT_EQ(o->write(&h[0], sizeof bytes, bytes), static_cast<int>(sizeof bytes));
    EXPECT_EQ(o->func(MW_STREAM_GET_PENDING, 0), 100000);
    EXPECT_EQ(o->func(MW_STREAM_GET_PENDING, reinterpret_cast<std::uintptr_t>(h[1].priv)), 0);
    EXPECT_EQ(o->close(&h[0]), 0);
    EXPECT_EQ(o->close(&h[1]), 0);
    EXPECT_EQ(o->close(&h[1]), -1);
    EXPECT_TRUE(fake::logged("VLTA asyncIO close: used is 0, check open "));
    EXPECT_EQ(o->func(MW_STREAM_WAIT_FREE, 0), 0);
    EXPECT_EQ(file("D:\\1.MP4").size(), sizeof bytes);

    // The buffers went to the temporary pool; after a release the next open
    // allocates again and lays 3 requested banks out as 1.
    EXPECT_EQ(o->func(MW_STREAM_RELEASE_MEM, 0), 0);
    EXPECT_TRUE(fake::logged("VLTA async io release mem"));
    EXPECT_EQ(o->func(MW_STREAM_SET_BANK_NUM, 3), 0);
    ASSERT_EQ(o->open(&h[2], u"D:\\5.MP4", u"w"), 0);
    EXPECT_EQ(o->get_param(&h[2], MW_STREAM_BANK_NUM, &v), 0);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(o->close(&h[2]), 0);
    EXPECT_EQ(o->func(MW_STREAM_WAIT_FREE, 0), 0);
    EXPECT_EQ(o->func(MW_STREAM_WAIT_CLOSE, 0), -1);
  });
}

TEST_F(AsyncIo, FailedReopenLeavesThePreviousFileDraining) {
  run([] {
    register_all();
    const mw_stream_ops* o = ops(AIO);
    fake::s().write_hook = [](std::uint32_t) {
      dly_tsk(30);
      return 0;
    };
    const auto a = pattern(5 * kBank + 77, 8);
    STREAM_CONTEXT h{};
    ASSERT_EQ(o->open(&h, u"D:\\A.MP4", u"w"), 0);
    ASSERT_EQ(write_all(o, &h, a), static_cast<int>(a.size()));
    ASSERT_EQ(o->close(&h), 0);
    EXPECT_EQ(o->open(&h, u"D:\\NONE.MP4", u"r+"), -1);
    EXPECT_TRUE(fake::logged("VLTA asyncIO open: ff_fopen failedl"));
    EXPECT_EQ(o->open(&h, u"D:\\A.MP4", u"r"), -1);  // not while A is still being written
    EXPECT_EQ(o->func(MW_STREAM_WAIT_FREE, reinterpret_cast<std::uintptr_t>(u"D:\\A.MP4")), 0);
    EXPECT_EQ(file("D:\\A.MP4"), a);
    // Once A is finished the handle opens again, reading it back.
    ASSERT_EQ(o->open(&h, u"D:\\A.MP4", u"r"), 0);
    std::vector<std::uint8_t> back(a.size());
    EXPECT_EQ(o->read(&h, static_cast<std::uint32_t>(back.size()), back.data()), static_cast<int>(a.size()));
    EXPECT_EQ(back, a);
    EXPECT_EQ(o->close(&h), 0);
  });
}

struct MemCase {
  std::uint32_t pool;
  int open;
  std::uint32_t buf_size;
  const char* message;
};

TEST_F(AsyncIo, BufferShrinksToThePoolAndKeepsTheReserve) {
  const MemCase cases[] = {
      {24u << 20, 0, 0x200000, "VLTA ASYNC IO stream buffer mem allocate size = 2097152"},
      {3584u << 10, 0, 0x100000, "VLTA ASYNC IO stream buffer mem allocate size = 1048576"},
      {2048u << 10, -1, 0, "VLTA ASYNC IO stream buffer not enought mem size ="},
  };
  for (const auto& tc : cases) {
    SetUp();
    run(
        [&] {
          register_all();
          const mw_stream_ops* o = ops(AIO);
          STREAM_CONTEXT h{};
          EXPECT_EQ(o->open(&h, u"D:\\M.MP4", u"w"), tc.open) << tc.pool;
          EXPECT_TRUE(fake::logged(tc.message)) << tc.pool;
          if (tc.open == 0) {
            std::uintptr_t v = 0;
            EXPECT_EQ(o->get_param(&h, MW_STREAM_BUF_SIZE, &v), 0);
            EXPECT_EQ(v, tc.buf_size);
            const auto d = pattern(3 * tc.buf_size / 2, 9);
            EXPECT_EQ(write_all(o, &h, d), static_cast<int>(d.size()));
            EXPECT_EQ(o->close(&h), 0);
            EXPECT_EQ(o->func(MW_STREAM_WAIT_FREE, 0), 0);
            EXPECT_EQ(file("D:\\M.MP4"), d);
          } else {
            EXPECT_EQ(fake::s().files.count(fake::u("D:\\M.MP4")), 0u);
          }
        },
        tc.pool);
  }
}

TEST_F(AsyncIo, CardErrorReachesTheRecorderOnceAndStopsTheStream) {
  run([] {
    register_all();
    const mw_stream_ops* o = ops(AIO);
    int writes = 0;
    fake::s().write_hook = [&](std::uint32_t) { return ++writes == 3 ? -1 : 0; };
    STREAM_CONTEXT h{};
    ASSERT_EQ(o->open(&h, u"D:\\E.MP4", u"w"), 0);
    const auto d = pattern(8 * kBank, 4);
    EXPECT_EQ(write_all(o, &h, d), -1);
    EXPECT_TRUE(fake::logged("VLTA asyncIO: ff_fwrite failed. pf_errnum= -99"));
    EXPECT_EQ(o->write(&h, 10, d.data()), -1);
    EXPECT_TRUE(fake::logged("VLTA asyncIO write: error detected"));
    EXPECT_EQ(o->func(MW_STREAM_GET_ERROR, reinterpret_cast<std::uintptr_t>(&h)) & 4, 4);
    EXPECT_EQ(o->seek(&h, 0, 0), -1);
    EXPECT_EQ(o->close(&h), -1);
    EXPECT_EQ(fake::count_calls("recorder", 0xba000087u), 1);
    EXPECT_EQ(o->func(MW_STREAM_WAIT_FREE, 0), 0);

    // The instance and its buffer are free again for the next recording.
    fake::s().write_hook = nullptr;
    ASSERT_EQ(o->open(&h, u"D:\\F.MP4", u"w"), 0);
    EXPECT_EQ(o->func(MW_STREAM_GET_ERROR, reinterpret_cast<std::uintptr_t>(&h)), 0);
    EXPECT_EQ(write_all(o, &h, d), static_cast<int>(d.size()));
    EXPECT_EQ(o->close(&h), 0);
    EXPECT_EQ(o->func(MW_STREAM_WAIT_FREE, 0), 0);
    EXPECT_EQ(file("D:\\F.MP4"), d);
    EXPECT_EQ(fake::count_calls("recorder", 0xba000087u), 1);
  });
}

// A recording sets the bytes that force a flush to one second of its rate.
// At a low rate the part-filled bank goes to the card, flushed, as soon as
// those bytes are in; near one bank a second, or with the default, the banks
// stay whole. The file's bytes are the same either way.
TEST_F(AsyncIo, APartFilledBankIsWrittenOutOnceTheSyncSizeIsIn) {
  struct Case {
    std::uint32_t sync;
    std::size_t bytes;    // written in pieces of 3000
    std::size_t on_card;  // in the file before the close
    int fsyncs;
  };
  const Case cases[] = {
      {37500, 78000, 78000, 2},   // 0.3 Mbit/s: 13 pieces pass 37500, twice
      {37500, 36000, 0, 0},       // one piece short of it
      {500000, 501000, 0, 0},     // 4 Mbit/s: the bank fills 23288 bytes later anyway
      {0x400000, 501000, 0, 0},   // the default
  };
  run([&] {
    register_all();
    const mw_stream_ops* o = ops(AIO);
    for (const Case& tc : cases) {
      SCOPED_TRACE(testing::Message() << tc.sync << " / " << tc.bytes);
      const auto d = pattern(tc.bytes, 7);
      const int fsyncs0 = fake::s().fsyncs;
      STREAM_CONTEXT h{};
      ASSERT_EQ(o->open(&h, u"D:\\L.MP4", u"w"), 0);
      ASSERT_EQ(o->set_param(&h, MW_STREAM_SYNC_SIZE, tc.sync), 0);
      ASSERT_EQ(write_all(o, &h, d), static_cast<int>(d.size()));
      for (int i = 0; i < 100 && fake::s().fsyncs - fsyncs0 < tc.fsyncs; ++i) dly_tsk(10);
      dly_tsk(30);  // time for a wrong extra write-out to show
      EXPECT_EQ(file("D:\\L.MP4").size(), tc.on_card);
      EXPECT_EQ(fake::s().fsyncs - fsyncs0, tc.fsyncs);
      ASSERT_EQ(o->close(&h), 0);
      EXPECT_EQ(o->func(MW_STREAM_WAIT_FREE, 0), 0);
      EXPECT_EQ(file("D:\\L.MP4"), d);
    }
  });
}

struct SlowCase {
  int ms_per_bank;
  bool watch;
  int messages;
};

TEST_F(AsyncIo, SlowCardIsReportedOncePerFile) {
  const SlowCase cases[] = {{400, true, 1}, {50, true, 0}, {400, false, 0}};
  for (const auto& tc : cases) {
    SetUp();
    run([&] {
      register_all();
      const mw_stream_ops* o = ops(AIO);
      fake::s().write_hook = [&](std::uint32_t) {
        dly_tsk(static_cast<RELTIM>(tc.ms_per_bank));
        return 0;
      };
      STREAM_CONTEXT h{};
      ASSERT_EQ(o->open(&h, u"D:\\S.MP4", u"w"), 0);
      if (tc.watch) {
        EXPECT_EQ(o->func(MW_STREAM_SPEED_WATCH_ON, reinterpret_cast<std::uintptr_t>(&h)), 0);
      }
      const auto d = pattern(40 * kBank, 5);
      EXPECT_EQ(write_all(o, &h, d, 65536), static_cast<int>(d.size()));
      EXPECT_EQ(o->close(&h), 0);
      EXPECT_EQ(o->func(MW_STREAM_WAIT_FREE, 0), 0);
      EXPECT_EQ(messages(MW_STREAM_MSG_IO_SLOW), tc.messages) << tc.ms_per_bank << " " << tc.watch;
      EXPECT_EQ(fake::logged("VLTA asyncIO: IO speed"), tc.messages > 0);
      EXPECT_EQ(o->func(MW_STREAM_SPEED_WATCH_OFF, 0), 0);
      EXPECT_EQ(file("D:\\S.MP4").size(), d.size());
    });
  }
}

TEST_F(AsyncIo, SeekBackPutsTheHeaderAtTheStartAfterTheBanks) {
  run([] {
    register_all();
    const mw_stream_ops* o = ops(AIO);
    STREAM_CONTEXT h{};
    auto d = pattern(3 * kBank + 100, 6);
    ASSERT_TRUE(open_and_write(o, &h, u"D:\\H.MP4", d));
    EXPECT_EQ(o->seek(&h, 0, 0), 0);
    EXPECT_EQ(o->getpos(&h), 0);
    const std::uint8_t header[16] = {'f', 't', 'y', 'p', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(o->write(&h, sizeof header, header), 16);
    EXPECT_EQ(o->close(&h), 0);
    EXPECT_EQ(o->func(MW_STREAM_WAIT_FREE, 0), 0);
    std::copy(std::begin(header), std::end(header), d.begin());
    EXPECT_EQ(file("D:\\H.MP4"), d);
  });
}

// A muxer patches its header, then goes back to the end: the next bytes are
// appended, never written over the data.
TEST_F(AsyncIo, SeekFromTheEndAfterPatchingTheHeaderAppends) {
  run([] {
    register_all();
    const mw_stream_ops* o = ops(AIO);
    STREAM_CONTEXT h{};
    auto d = pattern(2 * kBank + 700, 8);
    ASSERT_TRUE(open_and_write(o, &h, u"D:\\E.MP4", d));
    EXPECT_EQ(o->seek(&h, 4, 0), 0);
    const std::uint8_t patch[8] = {'m', 'o', 'o', 'v', 9, 9, 9, 9};
    EXPECT_EQ(o->write(&h, sizeof patch, patch), 8);
    EXPECT_EQ(o->seek(&h, 0, 2), 0);
    EXPECT_EQ(o->getpos(&h), static_cast<std::int64_t>(d.size()));
    const auto tail = pattern(3000, 9);
    EXPECT_EQ(write_all(o, &h, tail), 3000);
    // Back from the end by a step, as a muxer fixing its last box does.
    EXPECT_EQ(o->seek(&h, -1000, 2), 0);
    EXPECT_EQ(o->getpos(&h), static_cast<std::int64_t>(d.size()) + 2000);
    const std::uint8_t last[4] = {1, 2, 3, 4};
    EXPECT_EQ(o->write(&h, sizeof last, last), 4);
    EXPECT_EQ(o->close(&h), 0);
    EXPECT_EQ(o->func(MW_STREAM_WAIT_FREE, 0), 0);
    std::copy(std::begin(patch), std::end(patch), d.begin() + 4);
    d.insert(d.end(), tail.begin(), tail.end());
    std::copy(std::begin(last), std::end(last), d.end() - 1000);
    EXPECT_EQ(file("D:\\E.MP4"), d);
  });
}

// Seeks with no write between them end where the user's position says: a
// step from the current position adds to the seek still pending, an absolute
// or end-relative one replaces it.
TEST_F(AsyncIo, ConsecutiveSeeksLandWhereThePositionSays) {
  struct Step {
    std::int64_t offset;
    int origin;
  };
  struct Chain {
    std::vector<Step> seeks;
    std::int64_t at;  // from the start, with size = 2 banks + 700
  };
  const std::int64_t size = 2 * kBank + 700;
  const Chain chains[] = {
      {{{100, 0}, {10, 1}}, 110},
      {{{100, 0}, {10, 1}, {-30, 1}, {7, 1}}, 87},
      {{{-500, 2}, {-20, 1}}, size - 520},
      {{{100, 0}, {-300, 2}}, size - 300},
      {{{-300, 2}, {40, 0}, {2, 1}}, 42},
      {{{-10, 1}, {-10, 1}}, size - 20},
  };
  run([&] {
    register_all();
    const mw_stream_ops* o = ops(AIO);
    STREAM_CONTEXT h{};
    char16_t n = u'0';
    for (const Chain& c : chains) {
      const std::u16string name = std::u16string(u"D:\\S") + n++ + u".MP4";
      auto d = pattern(static_cast<std::size_t>(size), 10);
      ASSERT_TRUE(open_and_write(o, &h, name.c_str(), d));
      for (const Step& s : c.seeks) EXPECT_EQ(o->seek(&h, s.offset, s.origin), 0);
      EXPECT_EQ(o->getpos(&h), c.at);
      const std::uint8_t mark[4] = {0xa1, 0xa2, 0xa3, 0xa4};
      EXPECT_EQ(o->write(&h, sizeof mark, mark), 4);
      EXPECT_EQ(o->close(&h), 0);
      EXPECT_EQ(o->func(MW_STREAM_WAIT_FREE, 0), 0);
      std::copy(std::begin(mark), std::end(mark), d.begin() + c.at);
      EXPECT_TRUE(file((std::string("D:\\S") + static_cast<char>(n - 1) + ".MP4").c_str()) == d) << "ends at " << c.at;
    }
  });
}

struct SeekCase {
  std::int64_t offset;
  int origin;
  std::int64_t target;
};

TEST_F(AsyncIo, ReadsAheadAndSeeksInsideAndOutsideTheBanks) {
  run([] {
    register_all();
    const mw_stream_ops* o = ops(AIO);
    const auto d = pattern(6 * kBank + 4321, 7);
    file("D:\\R.MP4") = d;
    STREAM_CONTEXT h{};
    ASSERT_EQ(o->open(&h, u"D:\\R.MP4", u"r"), 0);
    EXPECT_EQ(o->getlength(&h), static_cast<std::int64_t>(d.size()));
    std::vector<std::uint8_t> got(600000);
    ASSERT_EQ(o->read(&h, 600000, got.data()), 600000);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), d.begin()));

    const SeekCase cases[] = {
        {599000, 0, 599000},                  // back inside the bank being read
        {200000, 1, 804000},                  // forward inside the banks read ahead
        {3000000, 0, 3000000},                // beyond them: the file itself
        {-5000, 1, 3000000},                  // back over what was just read
        {-100, 2, static_cast<std::int64_t>(d.size()) - 100},
    };
    for (const auto& tc : cases) {
      EXPECT_EQ(o->seek(&h, tc.offset, tc.origin), 0) << tc.offset;
      EXPECT_EQ(o->getpos(&h), tc.target) << tc.offset;
      std::uint32_t n = static_cast<std::uint32_t>(std::min<std::int64_t>(5000, static_cast<std::int64_t>(d.size()) - tc.target));
      std::vector<std::uint8_t> part(n);
      ASSERT_EQ(o->read(&h, n, part.data()), static_cast<int>(n)) << tc.offset;
      EXPECT_TRUE(std::equal(part.begin(), part.end(), d.begin() + tc.target)) << tc.offset;
    }
    // At the end a read answers 0 instead of waiting for ever.
    EXPECT_EQ(o->read(&h, 10, got.data()), 0);
    EXPECT_EQ(o->close(&h), 0);

    // A whole read in odd pieces.
    ASSERT_EQ(o->open(&h, u"D:\\R.MP4", u"r"), 0);
    std::vector<std::uint8_t> all;
    std::vector<std::uint8_t> piece(7777);
    for (;;) {
      int n = o->read(&h, static_cast<std::uint32_t>(piece.size()), piece.data());
      ASSERT_GE(n, 0);
      if (n == 0) break;
      all.insert(all.end(), piece.begin(), piece.begin() + n);
    }
    EXPECT_EQ(all, d);
    EXPECT_EQ(o->close(&h), 0);
    EXPECT_EQ(o->func(MW_STREAM_WAIT_FREE, 0), 0);
  });
}

}  // namespace
