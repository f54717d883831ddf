// Common ground of the recorder tests: the recorder back to power-on with no
// core registered, the state words recorded, the body run with the real core.
#pragma once

#include <functional>

#include "mw/impl_tables.h"
#include "storage/ff.h"
#include "mw/recorder.h"
#include "mw_fixture.h"

namespace rectest {

inline VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }

// A volume of the fakes with `kb` KB free (1 KB clusters).
inline ff_dev_info_t volume_kb(std::uint64_t kb) {
  ff_dev_info_t d{};
  d.bytes_per_sector = 1024;
  d.sectors_per_cluster = 1;
  d.free_clusters = kb;
  return d;
}

class RecTest : public mwtest::MwTest {
 protected:
  void SetUp() override {
    MwTest::SetUp();
    mw_recorder_reset_for_test();
    mw_registry.recorder_core = nullptr;
    mw_set_msg_callback(mwtest::record_msg);
  }
  // The body runs with the core registered.
  static void run_with_core(std::function<void()> body) {
    MwTest::run([body] {
      ASSERT_GE(mw_recorder_cmd(0xba000001u, w(&rec_core_ops), 0), 0);
      body();
    });
  }
};

}  // namespace rectest
