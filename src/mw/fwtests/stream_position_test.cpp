// Stream positions from 2 GiB to 4 GiB - 1 on the real card path: the file,
// buffer and asynchronous streams hand the file API the low 32 bits of the
// offset, which it reads as a position from the start and as a signed step
// otherwise; only a position past 4 GiB - 1 (or before 0) is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "card_insert.h"
#include "fw_harness.h"
#include "mw/registry.h"
#include "mw/stream.h"
#include "storage/ff.h"
#include "test_support/card_image.h"

namespace {

using fwcard::insert_card;

constexpr std::int64_t kGiB = 1ll << 30;

struct Step {
  std::int64_t offset;
  int origin;
  int result;        // 0 or refused (< 0)
  std::int64_t pos;  // position afterwards
};

// Seeks of a file of 100 bytes, in order; the refusal comes last (the
// asynchronous stream stops at its first failure).
const Step kSteps[] = {
    {3 * kGiB, 0, 0, 3 * kGiB},
    {-kGiB, 1, 0, 2 * kGiB},
    {2 * kGiB - 1, 1, 0, 4 * kGiB - 1},  // the last position there is
    {0, 0, 0, 0},
    {4 * kGiB - 1, 0, 0, 4 * kGiB - 1},  // low 32 bits all set: still a position
    {1, 1, -1, 4 * kGiB - 1},            // one past it
};

}  // namespace

TEST(StreamPosition, FileBufferAndAsyncStreamsSeekBetween2And4GiB) {
  tsup::require_tool("mkfs.fat");
  const std::string img = tsup::fat_image("pos.img", 64, 32, "POSCARD");
  fwh::Options o;
  o.until = 600 * sim::kSec;
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_TRUE(insert_card(img)) << "drive D never became ready";
        struct Kind {
          const char* name;
          std::int32_t id;
          const char16_t* mode;
        };
        const Kind kinds[] = {{"file", amp_ids.stream_fio, u"w"},
                              {"buffer", amp_ids.stream_bio, u"w"},
                              {"async read", amp_ids.stream_aio, u"r"}};
        // The async stream reads a file the file API wrote.
        ff_file_t* f = ff_fopen(u"D:\\POS.BIN", u"w");
        ASSERT_NE(f, nullptr);
        char hundred[100] = {};
        ASSERT_EQ(ff_fwrite(hundred, 1, 100, f), 100u);
        ASSERT_EQ(ff_fclose(f), 0);
        for (const Kind& k : kinds) {
          SCOPED_TRACE(k.name);
          const mw_stream_ops* ops = nullptr;
          STREAM_CONTEXT* ctx = mw_stream_ctx_get();
          ASSERT_NE(ctx, nullptr);
          ASSERT_EQ(mw_stream_cmd(MW_STREAM_GET_OPS, k.id, reinterpret_cast<VP_INT>(&ops)), 0);
          ASSERT_EQ(ops->open(ctx, u"D:\\POS.BIN", k.mode), 0);
          if (k.mode[0] == u'w') {
            ASSERT_EQ(ops->write(ctx, 100, hundred), 100);
          }
          for (const Step& s : kSteps) {
            int got = ops->seek(ctx, s.offset, s.origin);
            if (s.result == 0) {
              EXPECT_EQ(got, 0) << s.offset << " from " << s.origin;
              EXPECT_EQ(ops->getpos(ctx), s.pos) << s.offset << " from " << s.origin;
            } else {
              EXPECT_LT(got, 0) << s.offset << " from " << s.origin;
            }
          }
          ops->close(ctx);
          ops->func(MW_STREAM_WAIT_FREE, 0);
          mw_stream_ctx_release(ctx);
        }
      },
      o);
  ASSERT_TRUE(r.body_finished) << r.detail;
  std::remove(img.c_str());
}

namespace {

// Write-mode seeks of the asynchronous stream, in order, after 100 bytes; a
// write of `len` bytes of `fill` follows each accepted seek that has one.
struct WriteStep {
  std::int64_t offset;
  int origin;
  bool accepted;
  std::int64_t pos;  // position afterwards
  std::uint32_t len;
  char fill;
};

const WriteStep kWriteSteps[] = {
    {-200, 1, false, 100, 0, 0},            // before the start: refused, never wrapped
    {-101, 2, false, 100, 0, 0},            // before the start from the end
    {-1, 0, false, 100, 0, 0},              // a negative position
    {4 * kGiB, 0, false, 100, 0, 0},        // past 4 GiB - 1 (its low 32 bits are 0)
    {3 * kGiB, 1, true, 3 * kGiB + 100, 0, 0},    // a step of more than 2 GiB
    {-3 * kGiB + 10, 1, true, 110, 0, 0},   // and back by one (stacked on the last)
    {2 * kGiB, 2, true, 2 * kGiB + 100, 0, 0},
    {2 * kGiB, 1, false, 2 * kGiB + 100, 0, 0},   // 4 GiB + 100
    {4 * kGiB - 1, 0, true, 4 * kGiB - 1, 0, 0},  // the last position there is
    {10, 0, true, 10, 5, 'a'},
    {0, 2, true, 100, 3, 'b'},              // from the end: appends
    {-13, 1, true, 90, 4, 'c'},
    {-1, 2, true, 102, 2, 'd'},             // over the last byte and one more
    {-105, 1, false, 104, 0, 0},            // and a refusal at the end changes nothing
};

}  // namespace

TEST(StreamPosition, AsyncWriteSeeksRefuseTargetsOutsideTheFileRangeAndLandElsewhere) {
  tsup::require_tool("mkfs.fat");
  tsup::require_tool("fsck.fat");
  const std::string img = tsup::fat_image("aiopos.img", 64, 32, "POSCARD");
  std::string expect(100, 'x');
  fwh::Options o;
  o.until = 600 * sim::kSec;
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_TRUE(insert_card(img)) << "drive D never became ready";
        const mw_stream_ops* ops = nullptr;
        STREAM_CONTEXT* ctx = mw_stream_ctx_get();
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(mw_stream_cmd(MW_STREAM_GET_OPS, amp_ids.stream_aio, reinterpret_cast<VP_INT>(&ops)), 0);
        ASSERT_EQ(ops->open(ctx, u"D:\\W.BIN", u"w"), 0);
        ASSERT_EQ(ops->write(ctx, 100, expect.data()), 100);
        for (const WriteStep& s : kWriteSteps) {
          const std::string at = std::to_string(s.offset) + " from " + std::to_string(s.origin);
          const int got = ops->seek(ctx, s.offset, s.origin);
          if (s.accepted) {
            EXPECT_EQ(got, 0) << at;
          } else {
            EXPECT_LT(got, 0) << at;
          }
          EXPECT_EQ(ops->getpos(ctx), s.pos) << at;
          if (s.len) {
            const std::string piece(s.len, s.fill);
            EXPECT_EQ(ops->write(ctx, s.len, piece.data()), static_cast<int>(s.len)) << at;
            const auto p = static_cast<std::size_t>(s.pos);
            if (expect.size() < p + s.len) expect.resize(p + s.len);
            expect.replace(p, s.len, piece);
          }
        }
        EXPECT_EQ(ops->func(MW_STREAM_GET_ERROR, reinterpret_cast<std::uintptr_t>(ctx)), 0);
        EXPECT_EQ(ops->close(ctx), 0);
        EXPECT_EQ(ops->func(MW_STREAM_WAIT_FREE, 0), 0);
        mw_stream_ctx_release(ctx);
        ff_file_t* f = ff_fopen(u"D:\\W.BIN", u"r");
        ASSERT_NE(f, nullptr);
        std::string back(200, '\0');
        back.resize(ff_fread(back.data(), 1, 200, f));
        ff_fclose(f);
        EXPECT_EQ(back, expect);
      },
      o);
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(expect.size(), 104u);
  EXPECT_EQ(std::system(("fsck.fat -n " + img + " >/dev/null").c_str()), 0);
  std::remove(img.c_str());
}
