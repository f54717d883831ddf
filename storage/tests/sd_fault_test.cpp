// Faults injected into the card models: command and data CRC errors,
// time-outs and end-bit errors are retried, recovered or reported with their
// codes and texts; a card pulled out during a transfer fails it at once;
// waits on the controller's registers end.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sd_util.h"
#include "stg_util.h"
#include "storage/scardmgr.h"
#include "storage/sdhost.h"
#include "storage/sdmmc.h"
#include "storage/sdsm.h"

using namespace sdtest;

namespace {

enum class Op { ReadSingle, ReadMulti, WriteMulti, Status };

struct FaultCase {
  const char* name;
  const char* fault;
  std::uint64_t times;
  Op op;
  INT part_type;          // partition type the card is known with
  int expect;             // result of the operation
  const char* log_text;   // newest entry of the error history, or null
  const char* console;    // a line the driver prints, or null
};

constexpr UW kSector = 1000;
constexpr UW kBlocks = 16;

int run_op(Op op, UB* buf) {
  switch (op) {
    case Op::ReadSingle: return sdmmc_read_single(host(), card(0), kSector, buf);
    case Op::ReadMulti: return sdmmc_read_multiple(host(), card(0), kSector, kBlocks, buf);
    case Op::WriteMulti: return sdmmc_write_multiple(host(), card(0), kSector, kBlocks, buf);
    case Op::Status: return sdmmc_send_status(host(), card(0), nullptr);
  }
  return 0;
}

}  // namespace

TEST(SdFaults, InjectedErrorsAreRetriedRecoveredOrReportedWithTheirCodes) {
  const FaultCase cases[] = {
      {"command_crc_retried", "card.cmd_crc", 1, Op::ReadSingle, -1, 0, nullptr, nullptr},
      {"data_crc_retried", "card.data_crc", 2, Op::ReadMulti, -1, 0, nullptr, nullptr},
      {"data_crc_unknown_card", "card.data_crc", 3, Op::ReadMulti, -1, SDMMC_ERR_CRC, "CRC error in SD I/O.", nullptr},
      {"data_crc_recovered", "card.data_crc", 3, Op::ReadMulti, 11, 0, nullptr, "sdmmc recovery...success"},
      {"write_crc", "card.data_crc", 3, Op::WriteMulti, -1, SDMMC_ERR_CRC, "CRC error in SD I/O.", nullptr},
      {"data_timeout", "card.data_timeout", 3, Op::ReadSingle, -1, SDMMC_ERR_TIMEOUT, "Timeout in SD I/O.", nullptr},
      {"data_end_bit", "card.data_end_bit", 3, Op::ReadMulti, -1, SDMMC_ERR_FAILED, "Command failure in SD I/O.",
       nullptr},
      {"command_timeout", "card.cmd_timeout", 1, Op::Status, -1, SDMMC_ERR_TIMEOUT, "Timeout in SD I/O.", nullptr},
      // The card model's answer with another index also fails its CRC: the
      // CRC error comes first.
      {"command_index", "card.cmd_index", 1, Op::Status, -1, SDMMC_ERR_CRC, "CRC error in SD I/O.", nullptr},
      {"command_end_bit", "card.cmd_end_bit", 1, Op::Status, -1, SDMMC_ERR_FAILED, "Command failure in SD I/O.",
       nullptr},
      // Recovery fails too: the card is left uninitialised, so the status
      // cannot be refreshed either.
      {"data_crc_recovery_fails", "card.data_crc", 9, Op::ReadSingle, 11, SDMMC_ERR_STATUS_UPDATE,
       "Update SD/MMC status error", "sdmmc recovery...fail(-2)"},
  };
  Image img("faults", 64 * kMiB);
  const auto data = pattern(kBlocks * 512, 3);
  img.write(std::uint64_t{kSector} * 512, data);
  auto r = boot("", [&] {
    ASSERT_TRUE(insert_and_wait(img.path(), board::CardKind::Sdhc)) << console();
    DramWindow w;
    ASSERT_TRUE(w.ok());
    for (const FaultCase& c : cases) {
      SCOPED_TRACE(c.name);
      card(0)->part_type = c.part_type;
      UB* buf = w.at(0);
      if (c.op == Op::WriteMulti) std::memcpy(buf, data.data(), data.size());
      else std::memset(buf, 0, data.size());
      std::size_t before = console().size();
      sim::world().faults().arm(c.fault, 0, c.times);
      EXPECT_EQ(run_op(c.op, buf), c.expect);
      sim::world().faults().clear();
      if (c.log_text) {
        std::vector<std::string> log = error_texts(SCM_SLOT_SD);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log[0], std::string(c.log_text).substr(0, SCM_ERR_TEXT - 1));
      }
      if (c.console) {
        EXPECT_NE(console().find(c.console, before), std::string::npos);
      }
      if (c.expect == 0 && c.op != Op::Status && c.op != Op::WriteMulti) {
        std::size_t n = c.op == Op::ReadSingle ? 512 : data.size();
        EXPECT_EQ(std::memcmp(buf, data.data(), n), 0);
      }
      if (card(0)->initialised == 0) {
        EXPECT_EQ(card(0)->part_type, -1);
        continue;
      }
      // The card works again afterwards.
      EXPECT_EQ(sdmmc_read_multiple(host(), card(0), kSector, kBlocks, w.at(8192)), 0);
      EXPECT_EQ(std::memcmp(w.at(8192), data.data(), data.size()), 0);
    }
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(SdFaults, CompletionThatNeverComesTimesOutAndResetsTheController) {
  Image img("isr_timeout", 64 * kMiB);
  const auto data = pattern(kBlocks * 512, 4);
  img.write(std::uint64_t{kSector} * 512, data);
  auto r = boot("", [&] {
    ASSERT_TRUE(insert_and_wait(img.path(), board::CardKind::Sdhc)) << console();
    DramWindow w;
    ASSERT_TRUE(w.ok());
    // 16 blocks at 100 kHz take far longer than a 50 ms data time-out.
    UW clock = card(0)->clock;
    card(0)->clock = 100;
    host()->io_owner = 0;
    ASSERT_EQ(sdmmc_set_timeout(0, SDMMC_TMO_DATA, 50), 0);
    sim::Time t0 = sim::now();
    EXPECT_EQ(sdmmc_read_multiple(host(), card(0), kSector, kBlocks, w.at(0)), SDMMC_ERR_ISR_TIMEOUT);
    EXPECT_LT(sim::now() - t0, 1 * sim::kSec);
    EXPECT_TRUE(logged(SCM_SLOT_SD, "Can't wait SD/MMC ISR and timeout in SD driver."));
    // Back at its own clock and time-out the card reads fine.
    ASSERT_EQ(sdmmc_set_timeout(0, SDMMC_TMO_DATA, 5000), 0);
    card(0)->clock = clock;
    host()->io_owner = 0;
    EXPECT_EQ(sdmmc_read_multiple(host(), card(0), kSector, kBlocks, w.at(0)), 0);
    EXPECT_EQ(std::memcmp(w.at(0), data.data(), data.size()), 0);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(SdFaults, CardPulledOutDuringAWriteFailsItAtOnceAndIsReportedGone) {
  Image img("removal", 64 * kMiB);
  auto r = boot("", [&] {
    ASSERT_TRUE(insert_and_wait(img.path(), board::CardKind::Sdhc)) << console();
    DramWindow w;
    ASSERT_TRUE(w.ok());
    auto data = pattern(128 * 512, 9);
    std::memcpy(w.at(0), data.data(), data.size());
    sim::world().faults().arm("card.remove", 20, 1);
    sim::Time t0 = sim::now();
    EXPECT_EQ(sdmmc_write_multiple(host(), card(0), 5000, 128, w.at(0)), SDMMC_ERR_NO_CARD);
    // Woken by the removal, not by the 5 s time-out.
    EXPECT_LT(sim::now() - t0, 200 * sim::kMs);
    EXPECT_TRUE(logged(SCM_SLOT_SD, "No card."));
    EXPECT_FALSE(host()->ops.get_cd(host(), card(0)));
    ASSERT_TRUE(wait_event(SCM_SLOT_SD, SCM_EV_GONE, 10000));
    EXPECT_EQ(card(0)->initialised, 0);
    // Transfers of the absent card fail at once.
    EXPECT_EQ(sdmmc_read_single(host(), card(0), 0, w.at(0)), SDMMC_ERR_NO_CARD);
    UB b[512];
    EXPECT_EQ(sd_drive_get_ops(0)->raw_read(b, 0, 1), -1);
    EXPECT_NE(console().find("sd_pread() called when card is absent"), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(SdFaults, RegisterWaitsEndWithATimeOut) {
  auto r = boot("", [&] {
    // A bit that never comes: the wait gives up after its bound, in a task
    // (sleeping between looks) and under the CPU lock (spinning).
    sim::Time t0 = sim::now();
    EXPECT_EQ(sdvlt_wait_reg(SDVLT_BASE + SD_PRESENT, 1u << 31, 4, 0, 1u << 31), -1);
    sim::Time slept = sim::now() - t0;
    EXPECT_GE(slept, SDVLT_WAIT_MS * sim::kMs);
    EXPECT_LT(slept, 2 * SDVLT_WAIT_MS * sim::kMs);
    int locked = 0;
    {
      stg::CpuLock lock;
      locked = sdvlt_wait_reg(SDVLT_BASE + SD_CLK_CTL, 0x8000, 2, 0, 0x8000);
    }
    EXPECT_EQ(locked, -1);
    EXPECT_NE(console().find("sdvlt_wait_reg() timed out"), std::string::npos);
    // A bit that is there already answers at once.
    EXPECT_EQ(sdvlt_wait_reg(SDVLT_BASE + SD_PRESENT, 1u << 31, 4, 1, 1u << 31), 0);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}
