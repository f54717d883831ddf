// Common ground of the stream tests: a kernel run with middleware pool 1, the
// stream kinds registered as the middleware start registers them, and
// helpers to reach them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "mw/stream.h"
#include "mw_fixture.h"
#include "test_support/pattern.h"

namespace st {

// Stream ids in registration order.
enum Kind { FIO, MIO, AIO, EXT, PCCAM, BIO, USBIO, USBMJPEG, KINDS };

class StreamTest : public mwtest::MwTest {
 protected:
  void SetUp() override {
    MwTest::SetUp();
    mw_stream_reset_for_test();
    mw_set_msg_callback(mwtest::record_msg);
  }

  // Runs body as a task of the mux manager's priority, with pool 1 of
  // pool_bytes bytes.
  static void run(std::function<void()> body, std::uint32_t pool_bytes = 24u << 20) {
    bool finished = false;
    kt::Options o;
    o.main_pri = 71;
    o.until = 7200 * sim::kSec;
    kt::run(
        [&] {
          T_CMPL c{TA_TFIFO, pool_bytes, nullptr};
          if (cre_mpl(1, &c) == E_OK) {
            body();
            finished = true;
          }
          kit_stop(sim::StopReason::ScriptEnd, "done");
        },
        o);
    EXPECT_TRUE(finished) << "the test body did not finish";
  }

  // Registers every kind in the start-up order, with the start-up settings
  // of the asynchronous stream.
  static std::vector<std::int32_t> register_all() {
    static const mw_stream_ops* const kTables[KINDS] = {&STREAM_FIO,   &STREAM_MIO, &STREAM_AIO,   &STREAM_EXTERNAL,
                                                         &STREAM_PCCAM, &STREAM_BIO, &STREAM_USBIO, &STREAM_USBMJPEG};
    std::vector<std::int32_t> ids;
    for (int k = 0; k < KINDS; ++k) {
      std::int32_t id = -2;
      EXPECT_EQ(mw_stream_cmd(MW_STREAM_REGISTER, reinterpret_cast<VP_INT>(kTables[k]), reinterpret_cast<VP_INT>(&id)), 0);
      ids.push_back(id);
      if (k == AIO) {
        const mw_stream_ops* ops = nullptr;
        EXPECT_EQ(mw_stream_cmd(MW_STREAM_GET_OPS, id, reinterpret_cast<VP_INT>(&ops)), 0);
        EXPECT_EQ(ops->set_param(nullptr, MW_STREAM_SPEED_PERIOD, 2000), 0);
        EXPECT_EQ(ops->func(MW_STREAM_WAIT_FREE, 0), 0);
        EXPECT_EQ(ops->func(MW_STREAM_SET_BUF_SIZE, 0x200000), 0);
        EXPECT_EQ(ops->func(MW_STREAM_SET_BANK_NUM, 4), 0);
      }
    }
    return ids;
  }

  static const mw_stream_ops* ops(int id) {
    const mw_stream_ops* o = nullptr;
    mw_stream_cmd(MW_STREAM_GET_OPS, id, reinterpret_cast<VP_INT>(&o));
    return o;
  }

  static std::vector<std::uint8_t>& file(const char* name) { return fake::s().files[fake::u(name)]; }
  static int messages(std::uint32_t code) {
    int n = 0;
    for (auto m : fake::s().hmi) n += m == code;
    return n;
  }
};

using tsup::pattern;

}  // namespace st
