// The SDIO card of slot 1 with the boot option sdio=enable: identification,
// direct and extended I/O, and its removal reaching the storage task on a
// board that wires the slot's card-detect switch to a GPIO line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sd_util.h"
#include "storage/scardmgr.h"
#include "storage/sdhost.h"
#include "storage/sdmmc.h"

using namespace sdtest;

namespace {

// Waits until the start-up has identified the SDIO card of slot 1.
void reach_sdio_card() {
  for (int i = 0; i < 3000 && !card(1)->initialised && card(1)->part_type != SDMMC_PT_INIT_FAILED; ++i) dly_tsk(10);
  ASSERT_TRUE(card(1)->initialised) << console();
}

// A board whose slot 1 has a card-detect switch on GPIO 40.
struct SlotOneDetect {
  explicit SlotOneDetect(int line) { sdmmc_board_gpio.cd_slot1 = line; }
  ~SlotOneDetect() { sdmmc_board_gpio.cd_slot1 = -1; }
};

}  // namespace

TEST(SdSdio, CardOfSlotOneIsIdentifiedAndReachedByDirectAndExtendedIo) {
  auto r = boot("sdio=enable", [&] {
    EXPECT_EQ(sdio_enable, 1);
    EXPECT_TRUE(host()->ops.get_cd(host(), card(1)));
    reach_sdio_card();
    sdmmc_card_t* k = card(1);
    EXPECT_EQ(k->initialised, 1);
    EXPECT_EQ(k->is_sdio, 1);
    EXPECT_EQ(k->is_sd, 0);
    EXPECT_NE(k->rca, 0);
    EXPECT_EQ(k->sdio_funcs, 1);
    EXPECT_EQ(k->sdio_mem, 0);
    EXPECT_EQ(k->sdio_cis[0], board::SdioCard::kCommonCis);
    EXPECT_EQ(k->sdio_cis[1], board::SdioCard::kFunc1Cis);
    EXPECT_EQ(k->clock, 25000u);
    EXPECT_EQ(k->ocr, board::SdioCard::kOcr);

    // CMD52 into function 1's RAM and back.
    UB v = 0x5a;
    ASSERT_EQ(sdmmc_io_rw_direct(host(), k, 1, 1, 0x10, 0, &v), 0);
    EXPECT_EQ(fwh::board().cards().sdio().peek(1, 0x10), 0x5a);
    UB back = 0;
    ASSERT_EQ(sdmmc_io_rw_direct(host(), k, 0, 1, 0x10, 0, &back), 0);
    EXPECT_EQ(back, 0x5a);
    // CMD53 in byte mode: 64 bytes out and in.
    DramWindow w;
    ASSERT_TRUE(w.ok());
    auto data = pattern(64, 8);
    std::memcpy(w.at(0), data.data(), 64);
    ASSERT_EQ(sdmmc_io_rw_extended(host(), k, 1, 1, 0x200, 1, 0, w.at(0), 64, 0), 0);
    for (unsigned i = 0; i < 64; ++i) EXPECT_EQ(fwh::board().cards().sdio().peek(1, 0x200 + i), data[i]) << i;
    std::memset(w.at(4096), 0, 64);
    ASSERT_EQ(sdmmc_io_rw_extended(host(), k, 0, 1, 0x200, 1, 0, w.at(4096), 64, 0), 0);
    EXPECT_EQ(std::memcmp(w.at(4096), data.data(), 64), 0);

    scardmgr_status_t st{};
    ASSERT_EQ(scardmgr_get_status(SCM_SLOT_SDIO, &st), 0);
    EXPECT_EQ(st.present, 1);
    EXPECT_EQ(st.flags & (SCM_ST_SDIO | SCM_ST_MEMORY), SCM_ST_SDIO);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(SdSdio, RemovalOfTheSdioCardReachesTheStorageTask) {
  constexpr int kDetect = 40;  // low while a card is in
  SlotOneDetect detect(kDetect);
  auto r = boot("sdio=enable", [&] {
    reach_sdio_card();
    watch_events();
    fwh::board().soc().sd_host().eject(1);
    fwh::board().soc().set_gpio_input(kDetect, true);
    EXPECT_FALSE(host()->ops.get_cd(host(), card(1)));
    // The debounce task's eject alarm (1500 ms) finds the card gone.
    ASSERT_TRUE(wait_event(SCM_SLOT_SDIO, SCM_EV_GONE, 3000)) << console();
    EXPECT_EQ(card(1)->initialised, 0);
    EXPECT_EQ(card(1)->present, 0);
    UB v = 0;
    EXPECT_EQ(sdmmc_io_rw_direct(host(), card(1), 0, 1, 0x10, 0, &v), SDMMC_ERR_NO_CARD);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}
