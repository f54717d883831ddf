// The USB library's kernel layer: results are 0, -1 or the new id; a flag
// wait consumes only the bits it waited for and found.
#include <gtest/gtest.h>

#include "fw_harness.h"
#include "usb/os.h"

namespace {

// Makes the USB library's kernel calls from inside a bare firmware run that has pools, interrupts
// and the tick. Each test hands its whole body to run, which also fails the test if the body never
// ends. One test compares return values, the other follows the bits of a single flag through waits
// and a poll.
void run(const std::function<void()>& body) {
  fwh::Run r = fwh::run_bare(fwh::kPools | fwh::kIrq | fwh::kTick, body);
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(UsbOs, EveryKernelErrorIsMinusOneAndCreationsAnswerTheirIds) {
  run([] {
    const T_CFLG cf{TA_WMUL, 0};
    const int flg = usb_os_acre_flg(&cf);
    ASSERT_GT(flg, 0);
    const T_CSEM cs{0, 1, 1};
    const int sem = usb_os_acre_sem(&cs);
    ASSERT_GT(sem, 0);
    EXPECT_EQ(usb_os_acre_flg(nullptr), -1);
    struct Case {
      const char* name;
      int got, want;
    };
    // The calls are made here, top to bottom, while the array is filled; the loop below only
    // compares. Order matters: the semaphore starts at 1 of at most 1, so wai_sem takes it to 0,
    // the first sig_sem restores 1 and the second has no room.
    const Case cases[] = {
        {"set_flg", usb_os_set_flg(static_cast<ID>(flg), 1), 0},
        {"set_flg of no flag", usb_os_set_flg(250, 1), -1},
        {"clr_flg", usb_os_clr_flg(static_cast<ID>(flg), ~1u), 0},
        {"wai_sem", usb_os_wai_sem(static_cast<ID>(sem)), 0},
        {"sig_sem", usb_os_sig_sem(static_cast<ID>(sem)), 0},
        {"sig_sem past the maximum", usb_os_sig_sem(static_cast<ID>(sem)), -1},
        {"twai_sem is not provided", usb_os_twai_sem(), -1},
        {"del_sem", usb_os_del_sem(static_cast<ID>(sem)), 0},
        {"del_sem again", usb_os_del_sem(static_cast<ID>(sem)), -1},
        {"wup_tsk of no task", usb_os_wup_tsk(200), -1},
        {"ena_int 192", usb_os_ena_int(192), -1},
        {"dly_tsk", usb_os_dly_tsk(5), 0},
        {"iwup_tsk of no task", usb_os_iwup_tsk(200), -1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
    EXPECT_GT(usb_os_get_tid(), 0);
    EXPECT_EQ(usb_os_del_flg(static_cast<ID>(flg)), 0);
  });
}

TEST(UsbOs, AFlagWaitConsumesTheWaitedBitsItFound) {
  run([] {
    const T_CFLG cf{TA_WMUL, 0};
    const ID flg = static_cast<ID>(usb_os_acre_flg(&cf));
    ASSERT_GT(flg, 0);
    ASSERT_EQ(usb_os_set_flg(flg, 0x16), 0);
    FLGPTN found = 0;
    // Of 0x3 only bit 1 is set in 0x16, and in mode 1 that is enough.
    usb_os_flg_wait_t w{&found, static_cast<std::uint16_t>(flg), 0x3, 1, 0};
    ASSERT_EQ(usb_os_wai_flg(&w), 0);
    EXPECT_EQ(found, 0x16u);
    T_RFLG r{};
    ASSERT_EQ(usb_os_ref_flg(flg, &r), 0);
    EXPECT_EQ(r.flgptn, 0x14u) << "bit 1 consumed, the others kept";
    // All of 0x5: found; a timed wait for a bit that never comes: -1.
    w.pattern = 0x14;
    // Mode 0 needs both bits of 0x14.
    w.mode = 0;
    ASSERT_EQ(usb_os_pol_flg(&w), 0);
    ASSERT_EQ(usb_os_ref_flg(flg, &r), 0);
    EXPECT_EQ(r.flgptn, 0x14u) << "a poll consumes nothing";
    ASSERT_EQ(usb_os_twai_flg(&w), 0);
    ASSERT_EQ(usb_os_ref_flg(flg, &r), 0);
    EXPECT_EQ(r.flgptn, 0u);
    w.pattern = 0x1;
    w.timeout = 30;
    // A marker: the failed wait must leave it untouched.
    found = 77;
    EXPECT_EQ(usb_os_twai_flg(&w), -1);
    EXPECT_EQ(found, 77u);
  });
}

}  // namespace
