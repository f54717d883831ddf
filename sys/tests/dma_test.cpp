// DMA driver over the DMA controller model: transfers, waits, callbacks
// and the audio rings.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hw_harness.h"
#include "soc/dram.h"
#include "sys/dma.h"

namespace {

constexpr UW kSrc = 0xc1000000u;
constexpr UW kDst = 0xc1400000u;
// Source and destination lie 0x400000 bytes apart, so even the ring's 600000 bytes do not overlap.
// The 0x1000 bytes up to the report words leave room for 170 descriptors of 24 bytes.
constexpr UW kDesc = 0xc1800000u;  // descriptors and report words
constexpr UW kReport = 0xc1801000u;

// The i >> 8 term keeps the pattern from repeating every 256 bytes, so a copy displaced by 256 is
// noticed: with seed 1, byte 0 is 31 and byte 256 is 32.
void fill(UW addr, UW n, int seed) {
  auto* p = static_cast<std::uint8_t*>(dram_span(addr, n));
  for (UW i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + (i >> 8));
}
bool same(UW a, UW b, UW n) { return std::memcmp(dram_span(a, n), dram_span(b, n), n) == 0; }
// Descriptors are packed at a stride of 24 bytes, which is why the chain below links to kDesc + 24
// and then kDesc + 48.
dma_xfer_desc_t* desc(int i) { return static_cast<dma_xfer_desc_t*>(dram_span(kDesc + 24u * static_cast<UW>(i), 24)); }

TEST(Dma, SingleTransferCopiesAndTakesTimeForItsSize) {
  hwt::run([] {
    dma_init();
    fill(kSrc, 65536, 1);
    dma_xfer_desc_t x;  // a single transfer's record need not lie in DRAM
    dma_desc_fill(&x, kSrc, kDst, 0, 0, 65536, 0);
    sim::Time t0 = sim::now();
    ASSERT_EQ(dma_xfer(&x, 0), 0);
    EXPECT_TRUE(same(kSrc, kDst, 65536));
    // The lower bound is 5 ns a byte, 327680 ns for this size, so a copy that finishes in no
    // virtual time fails.
    EXPECT_GE(sim::now() - t0, 65536 * 5 * sim::kNs);
    EXPECT_LT(sim::now() - t0, 2 * sim::kMs);
    EXPECT_EQ(dma_last_status(0), 0x00400000u);
    // Too many bytes for one transfer.
    dma_desc_fill(&x, kSrc, kDst, 0, 0, 0x400000, 0);
    EXPECT_EQ(dma_start(&x, 0), -1);
    EXPECT_EQ(dma_start(&x, 5), -1);
    EXPECT_EQ(dma_start(nullptr, 0), -1);
  });
}

TEST(Dma, ChainedTransferEndsAfterItsLastDescriptor) {
  hwt::run([] {
    dma_init();
    fill(kSrc, 30000, 2);
    // The destination is zeroed first, so a match afterwards can only come from the copy.
    std::memset(dram_span(kDst, 30000), 0, 30000);
    dma_desc_fill(desc(0), kSrc, kDst, kDesc + 24, kReport, 10000, 0);
    dma_desc_fill(desc(1), kSrc + 10000, kDst + 10000, kDesc + 48, kReport + 4, 10000, 0);
    // A next address of 0 ends the chain here; the two descriptors before it each point 24 bytes
    // further on.
    dma_desc_fill(desc(2), kSrc + 20000, kDst + 20000, 0, kReport + 8, 10000, 0);
    ASSERT_EQ(dma_xfer(desc(0), 3), 0);
    EXPECT_TRUE(same(kSrc, kDst, 30000)) << "the wait lasts until the whole chain is done";
    // A report word joins status bits with the byte count, here 10000. The last descriptor's word
    // differs from this one by the extra bit 0x10000000.
    EXPECT_EQ(dma_report_get(kReport), 0x08400000u | 10000);
    EXPECT_EQ(dma_report_get(kReport + 8), 0x18400000u | 10000);
    UW st = dma_report_get(kReport + 8);
    // The last argument chooses whether the word must be that of a chain's final descriptor: the
    // final word passes with 1, and the middle word passes with 0 but fails with 1.
    EXPECT_EQ(dma_check_status(3, &st, 1), 0);
    st = dma_report_get(kReport);
    EXPECT_EQ(dma_check_status(3, &st, 0), 0);
    EXPECT_EQ(dma_check_status(3, &st, 1), -1);
    // A chain must lie in DRAM.
    dma_xfer_desc_t host;
    dma_desc_fill(&host, kSrc, kDst, kDesc, 0, 4, 0);
    EXPECT_EQ(dma_start(&host, 3), -1);
  });
}

TEST(Dma, ErrorStatusAndTimeOut) {
  hwt::run([] {
    dma_init();
    dma_xfer_desc_t x;
    dma_desc_fill(&x, kSrc, kDst, 0, 0, 512, 0);
    // The armed fault makes the transfer that follows end with an error status, which dma_xfer
    // turns into -1.
    hwt::world().faults().arm("dma.error");
    EXPECT_EQ(dma_xfer(&x, 1), -1);
    // Nothing was started on channel 4: the bounded wait gives up.
    sim::Time t0 = sim::now();
    EXPECT_EQ(dma_wait_xfer(4), E_TMOUT);
    // The wait gives up after 5 s of virtual time (5e9 ns), with 2 ms of tolerance.
    EXPECT_NEAR(static_cast<double>(sim::now() - t0), 5e9, 2e6);
  });
}

// The 16-byte transfer completes with no waiter. If that completion were kept, the wait for the
// 200000-byte transfer would return at once and the comparison at the end would find bytes not yet
// copied.
TEST(Dma, AnUnwaitedCompletionDoesNotEndTheNextWait) {
  hwt::run([] {
    dma_init();
    fill(kSrc, 200000, 3);
    dma_xfer_desc_t a, b;
    dma_desc_fill(&a, kSrc, kDst, 0, 0, 16, 0);
    dma_start(&a, 0);
    EXPECT_EQ(dma_start(&a, 0), -1) << "the channel is still busy";
    EXPECT_TRUE(hwt::logged("dma_start(): ERR: channel 0 is still busy"));
    dly_tsk(2);  // completes; nobody waits
    dma_desc_fill(&b, kSrc, kDst, 0, 0, 200000, 0);
    ASSERT_EQ(dma_xfer(&b, 0), 0);
    EXPECT_TRUE(same(kSrc, kDst, 200000));
  });
}

std::vector<std::string>& seen() {
  static std::vector<std::string> v;
  return v;
}
// sns_ctx() is true only outside task context, so this checks that completions are reported from
// the interrupt side. The argument is the name given at registration, which makes the call order
// readable in seen().
void cb(void* arg) {
  EXPECT_TRUE(sns_ctx());
  seen().push_back(static_cast<const char*>(arg));
}
// Enable, disable and remove identify a callback by its function pointer alone, so each slot under
// test needs a function of its own.
void cb1(void* a) { cb(a); }
void cb2(void* a) { cb(a); }
void cb3(void* a) { cb(a); }
void cb4(void* a) { cb(a); }
void cb5(void* a) { cb(a); }

TEST(Dma, CompletionCallbacks) {
  hwt::run([] {
    seen().clear();
    dma_init();
    char n1[] = "one", n2[] = "two", n3[] = "three", n4[] = "four";
    ASSERT_EQ(dma_register_cb(2, cb1, n1), 0);
    ASSERT_EQ(dma_register_cb(2, cb2, n2), 0);
    ASSERT_EQ(dma_register_cb(2, cb3, n3), 0);
    ASSERT_EQ(dma_register_cb(2, cb4, n4), 0);
    EXPECT_EQ(dma_register_cb(2, cb5, n4), -1) << "four slots";
    EXPECT_EQ(dma_enable_cb(2, cb5), -1);
    // cb4 stays registered but is not enabled, so its name must be missing from the calls.
    for (dma_cb_t f : {cb1, cb2, cb3}) dma_enable_cb(2, f);
    dma_xfer_desc_t x;
    dma_desc_fill(&x, kSrc, kDst, 0, 0, 64, 0);
    dma_xfer(&x, 2);
    EXPECT_EQ(seen(), (std::vector<std::string>{"one", "two", "three"})) << "registered disabled";
    seen().clear();
    EXPECT_EQ(dma_remove_cb(2, cb4), 0);
    EXPECT_EQ(dma_remove_cb(2, cb1), 0);
    EXPECT_EQ(dma_cb_count(2), 2);
    EXPECT_EQ(dma_remove_cb(2, cb1), -1);
    // Disabling keeps the slot: cb3 falls silent now and later runs again in its old place without
    // a new registration.
    dma_disable_cb(2, cb3);
    dma_xfer(&x, 2);
    EXPECT_EQ(seen(), (std::vector<std::string>{"two"}));
    // The freed slots take new callbacks after the others.
    EXPECT_EQ(dma_register_cb(2, cb5, n1), 0);
    dma_enable_cb(2, cb5);
    dma_enable_cb(2, cb3);
    seen().clear();
    dma_xfer(&x, 2);
    // Calls follow the order of registration, not of enabling: cb5 was enabled before cb3 yet runs
    // after it. It reports "one" because it was registered with n1.
    EXPECT_EQ(seen(), (std::vector<std::string>{"two", "three", "one"}));
  });
}

// Four descriptors of 150000 bytes in a circle, each with its report word.
void make_ring() {
  // The modulo links descriptor 3 back to descriptor 0, so no link is 0 and the controller keeps
  // going round until a stop bit ends it.
  for (int i = 0; i < 4; ++i)
    dma_desc_fill(desc(i), kSrc + 150000u * static_cast<UW>(i), kDst + 150000u * static_cast<UW>(i),
                  kDesc + 24u * static_cast<UW>((i + 1) % 4), kReport + 4u * static_cast<UW>(i), 150000, 0);
  // Cleared report words ensure that what is read later was written during this run.
  std::memset(dram_span(kReport, 16), 0, 16);
}

UW ring_count(int ring) {
  UW n = 0;
  dma_ring_get_count(ring, &n);
  return n;
}

// The ring starts at index 3, so its first completion already exercises the wrap. The test then
// marks the remaining descriptors to stop and follows the count, index and end flag to the halt.
TEST(DmaRing, StartedAtTheLastDescriptorWrapsToTheFirst) {
  hwt::run([] {
    dma_init();
    dma_ring_init();
    make_ring();
    static UW stamps[4];
    // The ring may stamp a slot with 0, so the slots start at 0xffffffff to tell a stamped entry
    // from an untouched one.
    for (auto& s : stamps) s = 0xffffffffu;
    ASSERT_EQ(dma_ring_start(0, desc(0), 2, 4, stamps, 3), 0);
    while (ring_count(0) < 1) dly_tsk(1);
    UW done = 0, index = 9, ended = 9;
    dma_ring_get_status(0, &done, &index, &ended);
    EXPECT_EQ(done, 1u);
    // Descriptor 3 has completed and (3 + 1) % 4 is 0: the index names the descriptor in progress,
    // not the one just done.
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(ended, 0u);
    EXPECT_EQ(stamps[3], 0u) << "stamped with the latest time stamp";
    EXPECT_EQ(stamps[0], 0xffffffffu);
    EXPECT_EQ(dma_report_get(kReport + 12), 0x00400000u | 150000u) << "done bit cleared by the ring";
    // Marking the next three makes the chain stop after the next one.
    dma_ring_mark_next(0);
    // Descriptor 0 is in progress at this point, so it stays unmarked and the stop bit goes on 1,
    // 2 and 3.
    for (int i = 1; i <= 3; ++i) EXPECT_NE(dma_desc_get(desc(i), DMA_D_CTRL) & DMA_CTRL_STOP, 0u);
    EXPECT_EQ(dma_desc_get(desc(0), DMA_D_CTRL) & DMA_CTRL_STOP, 0u);
    dly_tsk(10);
    dma_ring_get_status(0, &done, &index, &ended);
    // Descriptors 3, 0 and 1 have completed. The stop bit on 1 ended the chain there, which leaves
    // the index at 2 and raises the end flag.
    EXPECT_EQ(done, 3u);
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(ended, 1u);
    dma_ring_clear_end(0);
    // The status call accepts null for values the caller does not want.
    dma_ring_get_status(0, nullptr, nullptr, &ended);
    EXPECT_EQ(ended, 0u);
    EXPECT_EQ(dma_ring_start(2, desc(0), 2, 4, nullptr, 0), -1);
    // With four descriptors the start index may be 0 to 3, so 4 is refused.
    EXPECT_EQ(dma_ring_start(0, desc(0), 2, 4, nullptr, 4), -1);
  });
}

TEST(DmaRing, ExternalAudioRingCountsItsDescriptors) {
  hwt::run([] {
    dma_init();
    make_ring();
    // This ring counts through the ordinary channel callback, so the callback has to be registered
    // and enabled before the start or the first completions would be missed.
    dma_register_cb(1, dma_ext_ring_complete, nullptr);
    dma_enable_cb(1, dma_ext_ring_complete);
    ASSERT_EQ(dma_ext_ring_start(desc(0), 1, 4), 0);
    dly_tsk(2);
    UW done = 0, index = 0, ended = 0;
    dma_ext_ring_get_status(&done, &index, &ended);
    EXPECT_GE(done, 2u);
    // The ring begins at descriptor 0, so the index is the running count modulo 4; the count
    // itself goes on past 4 and depends on timing.
    EXPECT_EQ(index, done % 4);
    EXPECT_EQ(dma_ext_ring_mark_next(), 0);
    dly_tsk(5);
    dma_ext_ring_get_status(&done, &index, &ended);
    EXPECT_EQ(ended, 1u);
  });
}

}  // namespace
