// Card identification and set-up on the simulated board: SD 2.0 SDHC, SD 1.x
// and MMC 4 cards in the SD slot, the bus width and speed the boot options
// allow, the fall-backs after a failed setting, and the SDIO card of slot 1.
#include <gtest/gtest.h>

#include <string>

#include "sd_util.h"
#include "storage/scardmgr.h"
#include "storage/sdhost.h"
#include "storage/sdmmc.h"
#include "sys/clk.h"

using namespace sdtest;

namespace {

struct InitCase {
  const char* name;
  board::CardKind kind;
  std::uint64_t bytes;
  const char* bootopt;
  bool sd;
  bool block_addr;
  UB hcs;
  UW width;
  UW clock_khz;
  bool high_speed;
};

}  // namespace

TEST(SdInit, CardsAreIdentifiedAndSetUpByKindAndBootOptions) {
  const InitCase cases[] = {
      {"sdhc", board::CardKind::Sdhc, 64 * kMiB, "", true, true, 1, 4, 25000, false},
      {"sdhc_high_speed", board::CardKind::Sdhc, 64 * kMiB, "sdspeed=high", true, true, 1, 4, 50000, true},
      {"sd1x", board::CardKind::Sdsc, 64 * kMiB, "", true, false, 0, 4, 25000, false},
      {"sd1x_high_speed_refused", board::CardKind::Sdsc, 64 * kMiB, "sdspeed=high", true, false, 0, 4, 25000, false},
      {"mmc4_default_options", board::CardKind::Mmc, 64 * kMiB, "mmc8=disable", false, false, 0, 4, 52000, true},
      {"mmc4_8bit", board::CardKind::Mmc, 64 * kMiB, "", false, false, 0, 8, 52000, true},
      {"mmc4_1bit", board::CardKind::Mmc, 64 * kMiB, "mmc4=disable", false, false, 0, 1, 52000, true},
      {"mmc4_sector_addressed", board::CardKind::Mmc, 3072 * kMiB, "mmc8=disable", false, true, 0, 4, 52000, true},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.name);
    Image img(c.name, c.bytes);
    auto r = boot(c.bootopt, [&] {
      ASSERT_TRUE(insert_and_wait(img.path(), c.kind)) << console();
      sdmmc_card_t* k = card(0);
      EXPECT_EQ(k->initialised, 1);
      EXPECT_EQ(k->is_sd, c.sd ? 1 : 0);
      EXPECT_EQ(k->is_mmc, c.sd ? 0 : 1);
      EXPECT_EQ(k->block_addr, c.block_addr ? 1 : 0);
      EXPECT_EQ(k->hcs, c.hcs);
      EXPECT_EQ(k->capacity, c.bytes);
      EXPECT_EQ(k->bus_width, c.width);
      EXPECT_EQ(k->clock, c.clock_khz);
      EXPECT_EQ(k->high_speed, c.high_speed ? 1u : 0u);
      EXPECT_NE(k->rca, 0);
      EXPECT_EQ(k->retry_count, 0u);
      // The card agrees, and the bus runs at the divided base clock.
      EXPECT_EQ(model()->bus_width(), static_cast<int>(c.width));
      EXPECT_EQ(model()->high_speed(), c.high_speed);
      UW base = rct_get_sd_clk();
      UW expect_hz = c.clock_khz * 1000u >= base ? base : base / 2;
      EXPECT_EQ(host()->ios.actual_clock, expect_hz);
      // A blank card: no partition, reported through the card manager.
      scardmgr_status_t st{};
      ASSERT_EQ(scardmgr_get_status(SCM_SLOT_SD, &st), 0);
      EXPECT_EQ(st.present, 1);
      EXPECT_EQ(st.part_type, 0);
      EXPECT_EQ(st.flags & (SCM_ST_MEMORY | SCM_ST_SD | SCM_ST_MMC),
                SCM_ST_MEMORY | (c.sd ? SCM_ST_SD : SCM_ST_MMC));
      EXPECT_EQ(st.sectors, c.bytes / 512);
      EXPECT_EQ(std::string(st.info), std::to_string(c.clock_khz * 1000u) + " Hz");
    });
    EXPECT_TRUE(r.body_finished) << r.detail;
  }
}

TEST(SdInit, FailedSettingsArePowerCycledAndRetriedSlower) {
  struct Case {
    const char* name;
    board::CardKind kind;
    const char* bootopt;
    const char* fault;
    std::uint64_t after;
    UW width;
    UW clock_khz;
    bool high_speed;
    UB hcs;
    const char* logged_text;
  };
  const Case cases[] = {
      // The switch to high speed finds function 1 busy: half the clock.
      {"switch_busy", board::CardKind::Sdhc, "sdspeed=high", "card.switch_busy", 1, 4, 12500, false, 1, nullptr},
      // The 4-bit bus test fails: the MMC card goes on at 1 bit.
      {"bus_test", board::CardKind::Mmc, "mmc8=disable", "card.bus_test", 0, 1, 26000, true, 0, nullptr},
      // A wrong CMD8 echo: unusable this time, fine after the power cycle.
      {"cmd8_echo", board::CardKind::Sdhc, "", "card.cmd8_echo", 0, 4, 25000, false, 1, "Unusable card."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image img(c.name, 64 * kMiB);
    auto r = boot(c.bootopt, [&] {
      sim::world().faults().arm(c.fault, c.after, 1);
      ASSERT_TRUE(insert_and_wait(img.path(), c.kind)) << console();
      sdmmc_card_t* k = card(0);
      EXPECT_EQ(k->initialised, 1);
      EXPECT_EQ(k->retry_count, 1u);
      EXPECT_EQ(k->bus_width, c.width);
      EXPECT_EQ(model()->bus_width(), static_cast<int>(c.width));
      EXPECT_EQ(k->clock, c.clock_khz);
      EXPECT_EQ(k->high_speed, c.high_speed ? 1u : 0u);
      EXPECT_EQ(model()->high_speed(), c.high_speed);
      EXPECT_EQ(k->hcs, c.hcs);
      if (c.logged_text) {
        EXPECT_TRUE(logged(SCM_SLOT_SD, c.logged_text));
      }
      if (c.width == 1) {
        EXPECT_EQ(k->bustest_failed, static_cast<UW>(SDMMC_BUSTEST_4BIT_FAILED));
      }
    });
    EXPECT_TRUE(r.body_finished) << r.detail;
  }
}

TEST(SdInit, CardThatStaysBusyFailsAfterItsRetriesAndIsReportedUnusable) {
  Image img("busy", 64 * kMiB);
  auto r = boot("", [&] {
    sim::world().faults().arm("card.init_busy", 0, 100000000);
    watch_events();
    sim::Time t0 = sim::now();
    ASSERT_TRUE(insert(img.path(), board::CardKind::Sdhc));
    ASSERT_TRUE(wait_event(SCM_SLOT_SD, SCM_EV_READY, 200000));
    // 21 attempts of 3000 ACMD41 one millisecond apart, each followed by
    // a 300 ms power cycle.
    EXPECT_GE(sim::now() - t0, 21 * 3300 * sim::kMs);
    EXPECT_EQ(card(0)->initialised, 0);
    scardmgr_status_t st{};
    ASSERT_EQ(scardmgr_get_status(SCM_SLOT_SD, &st), 0);
    EXPECT_EQ(st.part_type, SDMMC_PT_INIT_FAILED);
    EXPECT_EQ(st.flags & SCM_ST_MEMORY, 0u);
    EXPECT_NE(console().find("sdmmc_init_card - SD_CARD fail"), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}
