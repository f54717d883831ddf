// Common ground of the middleware tests: the fakes and the registry back to
// power-on before each test, and a test body run as a kernel task.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "fakes.h"
#include "harness.h"
#include "mw/dmf.h"
#include "mw/impl_tables.h"
#include "mw/registry.h"

namespace mwtest {

// The application's message callback: into the HMI queue the fakes record.
inline int record_msg(std::uint32_t m) { return hmi_send_msg(m); }

class MwTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    mw_registry = mw_registry_t{};
    fake::use_fake_recorder();
    dmf_front_reset();
    // The AVCHD database's record lives in a pool of the test before.
    dmf_avchd_reset();
    tplist_reset();
  }

  // Runs body as a kernel task, with the fakes' pool 1 when heap is set,
  // for at most `until` of virtual time.
  static void run(std::function<void()> body, bool heap = true, sim::Time until = 60 * sim::kSec) {
    bool finished = false;
    kt::Options opt;
    opt.until = until;
    kt::run([body, heap, &finished] {
      if (heap) fake::make_heap();
      body();
      finished = true;
      kit_stop(sim::StopReason::ScriptEnd, "done");
    }, opt);
    EXPECT_TRUE(finished) << "the test body blocked";
  }
};

}  // namespace mwtest
