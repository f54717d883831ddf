// The asynchronous file stream on the real card path: drive D of the
// simulated board (SD card model, SD driver, FAT kit, file API). What the
// camera wrote is copied out of the card image with mtools and compared.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "board/board.h"
#include "card_insert.h"
#include "fw_harness.h"
#include "mw/kind_ops.h"
#include "mw/pending.h"
#include "mw/registry.h"
#include "mw/stream.h"
#include "storage/ff.h"
#include "storage/scardmgr.h"
#include "sys/hmi.h"
#include "test_support/card_image.h"
#include "test_support/pattern.h"

namespace {

// A recorder pipeline that is busy (so that messages for every busy
// pipeline reach it) and counts the mux errors its state handler receives.
std::atomic<int> g_mux_errors{0};
int rp_init() { return 0; }
int rp_create(int) { return 0; }
int rp_release(int) { return 0; }
int rp_set(int, std::uint32_t, std::uint32_t) { return -1; }
int rp_get(int, std::uint32_t, std::uint32_t*) { return -1; }
int rp_mux(std::uint32_t, std::uint32_t, mmgr_ctx_t*) { return 0; }
int rp_state(std::uint32_t code, std::uint32_t, int) {
  if (code == 0xba000087u) ++g_mux_errors;
  return 0;
}
int rp_flags(int, std::uint32_t) { return 0; }
int rp_func(std::uint32_t cmd, int, VP_INT) { return cmd == 0xba002003u ? 5 : 0; }
const mw_recorder_ops kRecProbe{rp_init, rp_create, rp_release, rp_set, rp_get, rp_mux, rp_state, rp_flags, rp_flags,
                                rp_func};
// Adds the probe pipeline to the recorder the firmware started.
void add_recorder_probe() {
  g_mux_errors = 0;
  std::int32_t kind = -1, pipe = -1;
  ASSERT_EQ(mw_recorder_cmd(0xba000002u, reinterpret_cast<VP_INT>(&kRecProbe), reinterpret_cast<VP_INT>(&kind)), 0);
  ASSERT_EQ(mw_recorder_cmd(0xba000003u, kind, reinterpret_cast<VP_INT>(&pipe)), 0);
}

using fwcard::insert_card;
using tsup::pattern;
using tsup::run;
using tsup::temp_path;

constexpr std::uint32_t kPiece = 3000;
constexpr std::uint32_t kFileBytes = 10u << 20;

// The test fails, never skips, without the tools of dosfstools and mtools.
void require_tools() {
  for (const char* tool : {"mkfs.fat", "fsck.fat", "mcopy", "cmp"}) tsup::require_tool(tool);
}

// A 64 MiB FAT32 card.
std::string fresh_card(const std::string& name) { return tsup::fat_image(name, 64, 32, "AIOCARD"); }

struct Aio {
  const mw_stream_ops* ops = nullptr;
  STREAM_CONTEXT* ctx = nullptr;
  bool get() {
    ctx = mw_stream_ctx_get();
    return ctx && mw_stream_cmd(MW_STREAM_GET_OPS, amp_ids.stream_aio, reinterpret_cast<VP_INT>(&ops)) == 0 && ops;
  }
  // Writes data in pieces; the count of bytes taken, stopping at a refusal.
  std::size_t write(const std::vector<std::uint8_t>& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(kPiece, data.size() - done));
      if (ops->write(ctx, n, data.data() + done) != static_cast<int>(n)) break;
      done += n;
    }
    return done;
  }
};

// HMI codes queued so far.
std::vector<std::uint32_t> drain_hmi() {
  std::vector<std::uint32_t> codes;
  std::uint32_t c = 0;
  while (hmi_trcv_msg(&c, 0) == E_OK) codes.push_back(c);
  return codes;
}

int count(const std::vector<std::uint32_t>& v, std::uint32_t code) {
  int n = 0;
  for (auto c : v) n += c == code;
  return n;
}

fwh::Options options() {
  fwh::Options o;
  // The test reads the middleware's HMI messages itself: no Host Control Manager.
  o.bootopt = "app=disable";
  o.until = 1200 * sim::kSec;
  return o;
}

TEST(AioCard, TwoFilesBackToBackOnOneHandleLandByteExact) {
  require_tools();
  const std::string img = fresh_card("two.img");
  const auto a = pattern(kFileBytes, 1);
  const auto b = pattern(kFileBytes, 2);
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_TRUE(insert_card(img)) << "drive D never became ready";
        add_recorder_probe();
        Aio s;
        ASSERT_TRUE(s.get());
        ASSERT_EQ(s.ops->open(s.ctx, u"D:\\CLIP0001.BIN", u"w"), 0);
        EXPECT_EQ(s.write(a), a.size());
        EXPECT_EQ(s.ops->getpos(s.ctx), static_cast<std::int64_t>(a.size()));
        ASSERT_EQ(s.ops->close(s.ctx), 0);
        // The tail of the first file is still queued when the next opens.
        EXPECT_GT(s.ops->func(MW_STREAM_GET_PENDING, 0), 0);
        ASSERT_EQ(s.ops->open(s.ctx, u"D:\\CLIP0002.BIN", u"w"), 0);
        EXPECT_EQ(s.write(b), b.size());
        ASSERT_EQ(s.ops->close(s.ctx), 0);
        EXPECT_EQ(s.ops->func(MW_STREAM_WAIT_FREE, 0), 0);
        EXPECT_EQ(s.ops->func(MW_STREAM_GET_ERROR, reinterpret_cast<std::uintptr_t>(s.ctx)), 0);
        EXPECT_EQ(mw_stream_ctx_release(s.ctx), 0);
        EXPECT_EQ(count(drain_hmi(), MW_STREAM_MSG_IO_SLOW), 0) << "a healthy card is not slow";
        EXPECT_EQ(g_mux_errors, 0);
      },
      options());
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  const std::vector<std::uint8_t>* want[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    std::string name = i == 0 ? "CLIP0001.BIN" : "CLIP0002.BIN";
    std::string copied = temp_path("copied_" + name), expected = temp_path("want_" + name);
    tsup::write_file(expected, *want[i]);
    int st = 0;
    std::string out = tsup::mtools("mcopy -n ::" + name + " " + copied, img, &st);
    EXPECT_EQ(st, 0) << out;
    out = run("cmp " + expected + " " + copied, &st);
    EXPECT_EQ(st, 0) << name << ": " << out;
    std::remove(copied.c_str());
    std::remove(expected.c_str());
  }
  std::remove(img.c_str());
}

TEST(AioCard, ASlowCardIsReportedOnce) {
  require_tools();
  const std::string img = fresh_card("slow.img");
  const auto data = pattern(24u << 20, 3);
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_TRUE(insert_card(img));
        add_recorder_probe();
        drain_hmi();
        // Every write command leaves the card busy for 100 ms: each bank
        // then takes well over the 200 ms that 2.6 MB/s allows, yet no
        // bank takes the producer's 5 s.
        fwh::board().cards().card()->set_long_busy(100 * sim::kMs);
        fwh::board().world().faults().arm("card.write_busy", 0, 1u << 30);
        Aio s;
        ASSERT_TRUE(s.get());
        ASSERT_EQ(s.ops->open(s.ctx, u"D:\\SLOW.BIN", u"w"), 0);
        ASSERT_EQ(s.ops->func(MW_STREAM_SPEED_WATCH_ON, reinterpret_cast<std::uintptr_t>(s.ctx)), 0);
        EXPECT_EQ(s.write(data), data.size());
        ASSERT_EQ(s.ops->close(s.ctx), 0);
        EXPECT_EQ(s.ops->func(MW_STREAM_WAIT_FREE, 0), 0);
        s.ops->func(MW_STREAM_SPEED_WATCH_OFF, 0);
        mw_stream_ctx_release(s.ctx);
        EXPECT_EQ(count(drain_hmi(), MW_STREAM_MSG_IO_SLOW), 1);
      },
      options());
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("VLTA asyncIO: IO speed "), std::string::npos) << r.console;
  EXPECT_NE(r.console.find("VLTA asyncIO: sent interrupt message"), std::string::npos);
  std::remove(img.c_str());
}

TEST(AioCard, AWriteErrorIsReportedOnceAndRefusesTheNextWrite) {
  require_tools();
  const std::string img = fresh_card("error.img");
  const auto data = pattern(4u << 20, 4);
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_TRUE(insert_card(img));
        add_recorder_probe();
        Aio s;
        ASSERT_TRUE(s.get());
        ASSERT_EQ(s.ops->open(s.ctx, u"D:\\BROKEN.BIN", u"w"), 0);
        // From the third bank on, no block the card receives lands.
        const std::vector<std::uint8_t> first(data.begin(), data.begin() + (1u << 20));
        EXPECT_EQ(s.write(first), first.size());
        dly_tsk(1000);
        fwh::board().world().faults().arm("card.data_crc", 0, 1u << 30);
        std::size_t taken = s.write(data);
        EXPECT_LT(taken, data.size()) << "a write after the failure was taken";
        EXPECT_EQ(s.ops->write(s.ctx, kPiece, data.data()), -1);
        EXPECT_NE(s.ops->func(MW_STREAM_GET_ERROR, reinterpret_cast<std::uintptr_t>(s.ctx)) & 4, 0);
        dly_tsk(1000);
        EXPECT_EQ(g_mux_errors, 1);
        fwh::board().world().faults().disarm("card.data_crc");
        mw_stream_ctx_release(s.ctx);
      },
      options());
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("VLTA asyncIO write: error detected"), std::string::npos) << r.console;
  std::remove(img.c_str());
}

}  // namespace
