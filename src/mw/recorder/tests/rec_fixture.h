// Common ground of the recorder tests: the recorder back to power-on with no
// core registered, the state words recorded, the body run with the real core.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "mw/impl_tables.h"
#include "storage/ff.h"
#include "mw/recorder.h"
#include "mw_fixture.h"
#include "test_support/card_image.h"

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

// The rate-control calibration's python3 reference: one answer (the 32-bit
// word, or "miss") per line "width height code rate M N idr" of `lines`.
// Empty when python3 or the reference cannot run.
inline std::vector<std::string> vbr_reference(const std::string& lines) {
  const std::string input = tsup::temp_path("rec_calib_in.txt");
  FILE* f = std::fopen(input.c_str(), "w");
  if (f == nullptr) return {};
  std::fputs(lines.c_str(), f);
  std::fclose(f);
  const std::string cmd = "python3 " + std::string(LUMORA_REC_TEST_TOOLS) + "/vbr_ref.py < " + input;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::vector<std::string> out;
  char buf[128];
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    std::string l(buf);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    out.push_back(l);
  }
  if (pclose(p) != 0) return {};
  return out;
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
  static void run_with_core(std::function<void()> body, sim::Time until = 60 * sim::kSec) {
    MwTest::run([body] {
      ASSERT_GE(mw_recorder_cmd(0xba000001u, w(&rec_core_ops), 0), 0);
      body();
    }, true, until);
  }
};

}  // namespace rectest
