// Common ground of the ISO demuxer's tests: the stream tests' run, a way
// back to power-on between the cases of one test, the log for failure
// messages, and the module started as the camera starts it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "mw/fmt_isodemux.h"
#include "mw/impl_tables.h"
#include "stream_fixture.h"

namespace isotest {

class DemuxTest : public st::StreamTest {
 protected:
  // Back to power-on between the cases of one test.
  void fresh() { SetUp(); }
  static std::string log() {
    std::string all;
    for (const std::string& l : fake::s().log) all += l + "\n";
    return all;
  }
  // What the camera registers for foreign clips of this kind: any size,
  // 1001 at 30000, M 1, N 15, IDR every GOP.
  static void udta_info() {
    const std::uint16_t info[10] = {0xffff, 0xffff, 1001, 0, 30000, 0, 1, 15, 0, 1};
    ASSERT_EQ(fmt_isodemux.set(nullptr, ISODEMUX_SET_UDTA_INFO, reinterpret_cast<VP_INT>(info)), 0);
  }
  // The module started, with that entry registered.
  static void init() {
    ASSERT_EQ(fmt_isodemux.init(), 0);
    udta_info();
  }
};

}  // namespace isotest
