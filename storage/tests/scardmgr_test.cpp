// Card manager, storage glue and flusher: the slot registry, mounts of
// absent or foreign media, error histories, the event queue and callbacks,
// the write-cache switching around FSInfo rewrites, and the flusher's idle
// write-back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fw_harness.h"
#include "kernel/kit.h"
#include "storage/scardmgr.h"
#include "storage/storage.h"
#include "sys/clk.h"
#include "soc/bus.h"
#include "soc/dram.h"
#include "storage_util.h"

using namespace stgtest;

namespace {

// A device whose status and cache a test sets.
struct FakeDev {
  scardmgr_status_t status{};
  int cache_on = 0;
  int cache_sets = 0;
  int writes = 0;
};
FakeDev g_fake;

INT fake_status(scardmgr_status_t* st) {
  *st = g_fake.status;
  return 0;
}
INT fake_cache_set(INT on) {
  ++g_fake.cache_sets;
  g_fake.cache_on = on;
  return 0;
}
INT fake_cache_state(void) { return g_fake.cache_on; }
INT fake_write(const UB*, UW, UW) {
  ++g_fake.writes;
  return 0;
}

scardmgr_dev_t make_fake(const char* name) {
  scardmgr_dev_t d{};
  std::strncpy(d.name, name, sizeof d.name - 1);
  d.get_status = fake_status;
  d.cache_set = fake_cache_set;
  d.cache_state = fake_cache_state;
  d.write = fake_write;
  d.locked_write = fake_write;
  return d;
}

std::vector<std::pair<INT, INT>> g_events;
void record_event(INT slot, INT event) { g_events.emplace_back(slot, event); }

std::vector<std::uint64_t> g_flushes;
INT record_flush(INT in_handler) {
  if (in_handler) g_flushes.push_back(kit_systim());
  return 0;
}

}  // namespace

TEST(CardManager, RegistryMountsAndErrorHistory) {
  auto r = fwh::run_bare(fwh::kAll, [&] {
    scardmgr_init();
    static scardmgr_dev_t dev = make_fake("Test device");
    g_fake = FakeDev{};
    EXPECT_EQ(scardmgr_register_slot(5, &dev), 0);
    EXPECT_EQ(scardmgr_get_slot_dev(5), &dev);
    EXPECT_EQ(scardmgr_get_slot_dev(26), nullptr);
    EXPECT_EQ(scardmgr_get_slot_dev(4), nullptr);
    scardmgr_slot_info_t info{};
    ASSERT_EQ(scardmgr_get_slot_info(5, &info), 0);
    EXPECT_EQ(info.letter, 'F');
    EXPECT_STREQ(info.name, "Test device");
    EXPECT_EQ(scardmgr_get_slot_info(26, &info), -1);
    EXPECT_EQ(scardmgr_count_slots(), 1);
    EXPECT_EQ(scardmgr_read_sectors(5, nullptr, 0, 1), -1);  // no read operation

    // Mounts: the kit is not running here, so a request sent would answer
    // -1; these answer without one.
    g_fake.status.present = 0;
    EXPECT_EQ(scardmgr_mount(5), -99);
    g_fake.status.present = 1;
    g_fake.status.part_type = 0x83;  // not FAT
    EXPECT_EQ(scardmgr_mount(5), -1);
    EXPECT_EQ(scardmgr_mount(9), -1);

    // Error history: five entries, newest first, texts cut to 31 characters.
    for (int i = 1; i <= 6; ++i) scardmgr_log_error(5, -i, ("error " + std::to_string(i)).c_str());
    scardmgr_log_error(5, -7, "123456789012345678901234567890123");
    scardmgr_err_t log[10] = {};
    ASSERT_EQ(scardmgr_read_error_log(5, log, 10), 0);
    EXPECT_EQ(log[0].code, -7);
    EXPECT_STREQ(log[0].text, "1234567890123456789012345678901");
    EXPECT_EQ(log[1].code, -6);
    EXPECT_EQ(log[4].code, -3);
    EXPECT_EQ(log[5].code, 0);  // only five are kept
    EXPECT_EQ(scardmgr_read_error_log(5, log, -3), -3);
    EXPECT_EQ(scardmgr_read_error_log(7, log, 1), -1);

    EXPECT_EQ(fio_dma_result(1u << 26 | 1u << 24), -2);
    EXPECT_EQ(fio_dma_result(1u << 25), -3);
    EXPECT_EQ(fio_dma_result(1u << 24), 0);
    EXPECT_EQ(fio_dma_result(0), -1);
    scardmgr_unregister_slot(5);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(CardManager, EventsReachCallbacksInOrderAndAFullQueueDropsTheOldest) {
  fwh::Options o;
  o.body_pri = 90;  // above the card manager's task: events stay queued
  auto r = fwh::run_bare(
      fwh::kAll,
      [&] {
        scardmgr_init();
        g_events.clear();
        ASSERT_EQ(scardmgr_register_callback(record_event), 0);
        for (int i = 0; i < 11; ++i) scardmgr_post_event(3, i + 1);
        dly_tsk(10);
        ASSERT_EQ(g_events.size(), 10u);
        EXPECT_EQ(g_events.front(), std::make_pair(3, 2));  // event 1 was dropped
        EXPECT_EQ(g_events.back(), std::make_pair(3, 11));
        EXPECT_EQ(scardmgr_unregister_callback(record_event), 0);
        scardmgr_post_event(3, 1);
        dly_tsk(10);
        EXPECT_EQ(g_events.size(), 10u);
      },
      o);
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(StorageGlue, CacheIsRestoredOnEveryPathOfAnFsInfoRewrite) {
  auto r = fwh::run_bare(fwh::kAll, [&] {
    scardmgr_init();
    static scardmgr_dev_t dev = make_fake("Cache device");
    scardmgr_register_slot(7, &dev);
    struct Case {
      const char* what;
      INT part_type;
      UW flags;
      int cache_on;
      INT mode;
      INT want_cache_set;  // scardmgr_set_dev_cache result
    };
    // set_dev_cache: mode 1 asks for a mechanical drive, mode 2 for FAT32 only.
    const Case cases[] = {
        {"mode 1 without the mechanical flag", 11, SCM_ST_MEMORY, 0, 1, -2},
        {"mode 1 on FAT16", 6, SCM_ST_MECHANICAL, 0, 1, -3},
        {"mode 2 on FAT32", 12, SCM_ST_MEMORY, 0, 2, 0},
        {"mode 0", 11, SCM_ST_MEMORY, 1, 0, 0},
    };
    for (const Case& c : cases) {
      g_fake = FakeDev{};
      g_fake.status.present = 1;
      g_fake.status.part_type = c.part_type;
      g_fake.status.flags = c.flags;
      g_fake.cache_on = c.cache_on;
      EXPECT_EQ(scardmgr_set_dev_cache(7, c.mode), c.want_cache_set) << c.what;
      if (c.want_cache_set != 0) {
        EXPECT_EQ(g_fake.cache_sets, 0) << c.what;
      }
    }
    // A FAT16 volume has no FSInfo: refused, and the cache is on again.
    g_fake = FakeDev{};
    g_fake.status.present = 1;
    g_fake.status.part_type = 6;
    g_fake.cache_on = 1;
    EXPECT_EQ(fsi_sync(7), -1);
    EXPECT_EQ(g_fake.cache_on, 1);
    // FAT32 whose FSInfo set-up fails (no kit): -1, cache on again.
    g_fake.status.part_type = 11;
    g_fake.cache_on = 1;
    EXPECT_EQ(fsi_sync(7), -1);
    EXPECT_EQ(g_fake.cache_on, 1);
    EXPECT_EQ(fsi_sync(8), -1);  // empty slot

    // The flusher's write goes through the locked write.
    EXPECT_EQ(scardmgr_flush_slot(7, 0, 1, 1), 0);
    EXPECT_EQ(g_fake.writes, 1);
    EXPECT_EQ(scardmgr_flush_slot(8, 0, 1, 1), -1);
    EXPECT_EQ(stk_set_volume_label("CAMERA"), 0);
    EXPECT_STREQ(stk_get_volume_label()->label, "CAMERA");
    EXPECT_EQ(stk_get_volume_label()->label_set, 1);
    fwh::drain_log();
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("pf_setupfsi failed"), std::string::npos);
  EXPECT_NE(r.console.find("volume label:CAMERA"), std::string::npos);
}

// The prepared DMA chains: a new base readdresses every descriptor in the
// chain's step, a new length moves the end marker. The descriptors are in
// DRAM, where the controller can reach them.
TEST(StorageGlue, DmaChainsTakeABaseAndMoveTheirEndMarker) {
  auto r = fwh::run_bare(fwh::kAll, [&] {
    auto ctl = [](int chain, int dst, int i) { return stg_get32(fio_dma_chain_desc(chain, dst, i) + 4); };
    auto addr = [](int chain, int dst, int i) { return stg_get32(fio_dma_chain_desc(chain, dst, i)); };
    const UW steps[FIO_DMA_CHAINS] = {512, 64, 16};
    for (int chain = 0; chain < FIO_DMA_CHAINS; ++chain) {
      const UW step = steps[chain];
      for (int dst = 0; dst < 2; ++dst) {
        const UW bus = dram_addr(fio_dma_chain_desc(chain, dst, 0));
        EXPECT_GE(bus, 0xc0000000u);
        EXPECT_EQ(bus % 32, 0u);
      }
      EXPECT_EQ(ctl(chain, 0, FIO_DMA_CHAIN_DESCS - 1), FIO_DMA_DESC_END);
      ASSERT_EQ(fio_dma_chain_set_src(chain, 0xc1000000u, 3 * step), 0);
      for (int i = 0; i < FIO_DMA_CHAIN_DESCS; ++i) {
        EXPECT_EQ(addr(chain, 0, i), 0xc1000000u + static_cast<UW>(i) * step) << chain << " " << i;
        EXPECT_EQ(ctl(chain, 0, i), i == 2 ? FIO_DMA_DESC_END : 0u) << chain << " " << i;
      }
      // The destination list is a list of its own.
      EXPECT_EQ(addr(chain, 1, 1), 0u);
      ASSERT_EQ(fio_dma_chain_set_dst(chain, 0xc2000000u, FIO_DMA_CHAIN_DESCS * step), 0);
      EXPECT_EQ(addr(chain, 1, 1), 0xc2000000u + step);
      EXPECT_EQ(ctl(chain, 1, FIO_DMA_CHAIN_DESCS - 1), FIO_DMA_DESC_END);
      EXPECT_EQ(ctl(chain, 0, 2), FIO_DMA_DESC_END);
      // Lengths that are no whole number of steps within the list are refused.
      EXPECT_EQ(fio_dma_chain_set_src(chain, 0, step + 1), -1);
      EXPECT_EQ(fio_dma_chain_set_src(chain, 0, 0), -1);
      EXPECT_EQ(fio_dma_chain_set_src(chain, 0, (FIO_DMA_CHAIN_DESCS + 1) * step), -1);
      EXPECT_EQ(addr(chain, 0, 1), 0xc1000000u + step);
    }
    EXPECT_EQ(fio_dma_chain_set_src(3, 0, 512), -1);
    EXPECT_EQ(fio_dma_chain_desc(0, 0, FIO_DMA_CHAIN_DESCS), nullptr);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// The start-up routines nothing calls yet: the second SD controller's clock
// and the flash I/O control bit.
TEST(StorageStart, SecondSdClockAndFioControlRoutines) {
  auto r = fwh::run_bare(fwh::kAll, [&] {
    writel(0x701701d0u, 0x5a5a);
    stk_sd2_clock_setup();
    EXPECT_EQ(readl(0x701701d4u), 1u);
    EXPECT_EQ(readl(0x701701c8u), 27000u);
    EXPECT_EQ(readl(0x701701d0u), 0x5a5au);
    const UW core = get_core_freq();
    const UW div = core >= 243000000u ? 24 : core >= 216000000u ? 22 : core >= 135000000u ? 11 : 16;
    EXPECT_EQ(readl(0x701701ccu) & 0xffffu, div);
    EXPECT_EQ(rct_get_sd2_clk(), static_cast<UW>(std::uint64_t{core} * 2 / div));
    writel(FIO_CTR_REG, 0x7u);
    stk_fio_ctr_clear();
    EXPECT_EQ(readl(FIO_CTR_REG), 0x5u);
    stk_board_nop();
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(Flusher, WritesBackOnlyAfterASecondOfIdleAndNeverUnderATransfer) {
  auto r = fwh::run_bare(fwh::kAll, [&] {
    scardmgr_init();
    g_flushes.clear();
    flusher_set_callback(5, record_flush);
    flusher_set_callback(8, record_flush);
    dly_tsk(100);
    std::uint64_t t0 = kit_systim();
    flusher_set_busy(5, 0);  // a transfer on slot 5 ended now
    flusher_set_busy(8, 1);  // slot 8 is in the middle of one
    dly_tsk(5000);
    ASSERT_EQ(g_flushes.size(), 1u);
    EXPECT_GT(g_flushes[0] - t0, 1000u);
    EXPECT_LE(g_flushes[0] - t0, 2000u);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}
