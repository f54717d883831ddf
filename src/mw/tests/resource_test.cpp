// Resource manager: groups, waits, owners, status changes, DSP mode door.
#include <gtest/gtest.h>

#include "mw/resource.h"
#include "mw_fixture.h"

namespace {

// The manager's own state is reset apart from the registry. It refuses to be initialised twice, so
// without the reset the registration that opens each test would depend on the tests before it.
class Resource : public mwtest::MwTest {
 protected:
  void SetUp() override {
    MwTest::SetUp();
    mw_resource_reset_for_test();
  }
};

TEST_F(Resource, SecondRequestOfAGroupWaitsUntilLiberatedOrTimesOut) {
  // Started directly, not through MwTest::run, so the body must call kit_stop itself at its end.
  kt::run([] {
    ASSERT_EQ(mw_resource_register(), 0);
    EXPECT_EQ(mw_resource_cmd(0xb8000005u, 0xb8008005u, 1000), 0);
    std::uint32_t id = 4;
    // The owner is the operation code of the request. It comes back as a signed int, so it is cast
    // before comparing with a code that has the top bit set.
    EXPECT_EQ(static_cast<std::uint32_t>(mw_res_get_owner(&id)), 0xb8008005u);
    // A second task times out while the first holds the group.
    kt::spawn(20, [] {
      std::uint64_t t0 = kt::now_ms();
      EXPECT_EQ(mw_resource_cmd(0xb8000005u, 0xb8008005u, 300), -1);
      // The clock is virtual, so the timeout can be checked to the exact millisecond.
      EXPECT_EQ(kt::now_ms() - t0, 300u);
      // Nothing of the group stays taken after the failed request.
      std::uint32_t id4 = 4;
      EXPECT_EQ(static_cast<std::uint32_t>(mw_res_get_owner(&id4)), 0xb8008005u);
      // A third request is served once the holder liberates.
      EXPECT_EQ(mw_resource_cmd(0xb8000005u, 0xb8008005u, -1), 0);
      kt::note("got it");
      EXPECT_EQ(mw_resource_cmd(0xb8000006u, 0xb8008005u, 0), 0);
    });
    // Longer than the 300 ms timeout, so by now the first attempt has failed and the second one,
    // which has no time limit, is waiting.
    dly_tsk(500);
    EXPECT_TRUE(fake::logged("mw_res_request: Request timeout"));
    EXPECT_EQ(mw_resource_cmd(0xb8000006u, 0xb8008005u, 0), 0);
    // Gives the waiting task time to take the group and leave its note before the check.
    dly_tsk(10);
    EXPECT_EQ(kt::joined().find("got it") != std::string::npos, true);
    kit_stop(sim::StopReason::ScriptEnd, "done");
  });
}

TEST_F(Resource, DependentOperationsNeedTheBaseGroupHeld) {
  kt::run([] {
    ASSERT_EQ(mw_resource_register(), 0);
    // With 0xb8008005 not held, both operations are refused. Once it is held, the same request for
    // 0xb8008007 succeeds and resource 12 shows it as owner.
    EXPECT_EQ(mw_resource_request_op(0xb8008007u, 10), -1);
    EXPECT_EQ(mw_resource_request_op(0xb8008008u, 10), -1);
    ASSERT_EQ(mw_resource_request_op(0xb8008005u, 10), 0);
    EXPECT_EQ(mw_resource_request_op(0xb8008007u, 10), 0);
    std::uint32_t id = 12;
    EXPECT_EQ(static_cast<std::uint32_t>(mw_res_get_owner(&id)), 0xb8008007u);
    EXPECT_EQ(mw_resource_liberate_op(0xb8008007u), 0);
    // An owner of 0 means the resource is free.
    EXPECT_EQ(mw_res_get_owner(&id), 0);
    kit_stop(sim::StopReason::ScriptEnd, "done");
  });
}

TEST_F(Resource, RefusalsAndTheirMessages) {
  kt::run([] {
    ASSERT_EQ(mw_resource_register(), 0);
    EXPECT_EQ(mw_resource_init(), -1);
    EXPECT_TRUE(fake::logged("mw_resource_init: Already initialized"));
    EXPECT_EQ(mw_resource_liberate_op(0xb8008000u), -1);
    EXPECT_TRUE(fake::logged("MW_RESOURCE_LIBERATE: b Not occupied yet"));
    // Resource 22 belongs to operation 0xb8008000, which is why the two are used together below.
    std::uint32_t id = 22;
    EXPECT_EQ(mw_resource_cmd(0xb8000003u, reinterpret_cast<VP_INT>(&id), 2), -1);
    EXPECT_TRUE(fake::logged("mw_resource_set_status: status 2 not allowed"));
    // A held resource cannot be disabled; a free one can, and then refuses.
    ASSERT_EQ(mw_resource_request_op(0xb8008000u, 10), 0);
    EXPECT_EQ(mw_resource_set_status(&id, 0), -1);
    EXPECT_TRUE(fake::logged("mw_resource_set_status: 22 is occupied. Release it first."));
    ASSERT_EQ(mw_resource_liberate_op(0xb8008000u), 0);
    EXPECT_EQ(mw_resource_set_status(&id, 0), 0);
    EXPECT_TRUE(fake::logged("mw_resource_set_status: status DISABLED"));
    // Preset to 9, so that the 0 read back is known to have been written.
    std::uint32_t st = 9;
    EXPECT_EQ(mw_resource_cmd(0xb8000002u, reinterpret_cast<VP_INT>(&id), reinterpret_cast<VP_INT>(&st)), 0);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(mw_resource_request_op(0xb8008000u, 10), -1);
    EXPECT_TRUE(fake::logged("mw_resource_request: resource disabled"));
    EXPECT_EQ(mw_resource_request_op(0xb8008009u, 10), -1);
    EXPECT_TRUE(fake::logged("MWRES REQUEST: Unknown Operation"));
    // No resource 40 is in the table, so the same query that succeeds for 22 fails for it.
    std::uint32_t word = 0, missing = 40;
    EXPECT_EQ(mw_resource_cmd(0xb8000004u, reinterpret_cast<VP_INT>(&id), reinterpret_cast<VP_INT>(&word)), 0);
    EXPECT_EQ(word, 1u);
    EXPECT_EQ(mw_resource_cmd(0xb8000004u, reinterpret_cast<VP_INT>(&missing), reinterpret_cast<VP_INT>(&word)), -1);
    // The table holds 32 at most; category 12 and above does not exist.
    mw_res_record_t bad{0x1a, 1, 1};
    EXPECT_EQ(mw_resource_add(&bad), -1);
    EXPECT_TRUE(fake::logged("mw_resource_add: No such resource category"));
    // Registration leaves 10 entries, and 10 + 22 = 32 fills the table. The ids run from 0x102 to
    // 0x1602, all different. The refused record above took no place, or the last of these would
    // fail.
    for (std::uint32_t i = 0; i < 22; ++i) {
      mw_res_record_t r{0x100u * (i + 1) + 2, 1, 1};
      EXPECT_EQ(mw_resource_add(&r), 0);
    }
    // Its low byte is the same 02 as in the accepted ids, so it is the full table that refuses it,
    // not the category.
    mw_res_record_t extra{0x9902, 1, 1};
    EXPECT_EQ(mw_resource_add(&extra), -1);
    EXPECT_TRUE(fake::logged("mw_resource_add: Too many resources"));
    kit_stop(sim::StopReason::ScriptEnd, "done");
  });
}

TEST_F(Resource, DspModeBootsOnceThenChangesMode) {
  kt::run([] {
    ASSERT_EQ(mw_resource_register(), 0);
    dsp_pending().mode = UNKNOWN_MODE;
    mw_resource_cmd(0xb8000007u, 1, 0);
    EXPECT_TRUE(fake::logged("================ Booting DSP start to decode"));
    EXPECT_EQ(fake::count_calls("dsp_boot", 1), 1);
    // The test moves the mode on by hand after the boot request. With a mode already set, the next
    // request becomes a mode change instead of another boot.
    dsp_pending().mode = DECODE_MODE;
    mw_resource_cmd(0xb8000007u, 0, 0);
    EXPECT_EQ(fake::count_calls("dsp_change_mode", 0), 1);
    EXPECT_EQ(mw_resource_cmd(0xb8000008u, 0, 0), 0);
    EXPECT_EQ(fake::count_calls("dsp_check_hang", 0), 1);
    kit_stop(sim::StopReason::ScriptEnd, "done");
  });
}

}  // namespace

namespace {
// The operation needs all three resources or none. If it kept 2 and 4 after failing on 10, other
// requests for them would be blocked by an activity that never started.
TEST_F(Resource, FailedGroupRequestGivesBackWhatItTook) {
  kt::run([] {
    ASSERT_EQ(mw_resource_register(), 0);
    // Another activity holds resource 10 alone; 0xb8008005 wants 2, 4, 10.
    std::uint32_t id10 = 10, id2 = 2, id4 = 4;
    ASSERT_EQ(mw_resource_request(&id10, 10, 0xb8008004u), 0);
    EXPECT_EQ(mw_resource_request_op(0xb8008005u, 50), -1);
    EXPECT_EQ(mw_res_get_owner(&id2), 0);
    EXPECT_EQ(mw_res_get_owner(&id4), 0);
    // The failed request must give back only what it took itself, so the other holder of 10 is
    // left alone.
    EXPECT_EQ(static_cast<std::uint32_t>(mw_res_get_owner(&id10)), 0xb8008004u);
    // 2 and 4 are free again: a request of them alone succeeds at once.
    EXPECT_EQ(mw_resource_request(&id2, 0, 1), 0);
    EXPECT_EQ(mw_resource_request(&id4, 0, 1), 0);
    kit_stop(sim::StopReason::ScriptEnd, "done");
  });
}
}  // namespace
