// EXT unit: periods, records produced into an IAV object, parse side,
// task lifecycle.
#include <gtest/gtest.h>

#include <cstring>

#include "mw/ext.h"
#include "mw_fixture.h"
#include "soc/dram.h"

namespace {

// Runs EXT tasks on the fake IAV objects 4 and 5, which SetUp empties along with the module's
// state. A test creates a task, gives it an object and a direction, starts it and uses dly_tsk to
// let it run, so the number of passes follows from the period. When producing, the text is read
// back through the descriptors with record; when parsing, the test fills the object first and
// deliver collects what the task hands out.
class Ext : public mwtest::MwTest {
 protected:
  void SetUp() override {
    MwTest::SetUp();
    mw_ext_reset_for_test();
    fake::iav(4) = fake::IavObj{};
    fake::iav(5) = fake::IavObj{};
  }
  // The body runs with EXT registered.
  static void run(std::function<void()> body) {
    MwTest::run([body] {
      ASSERT_EQ(mw_ext_cmd(0xc1000001u, reinterpret_cast<VP_INT>(&vlta_ext), 0), 0);
      body();
    });
  }
  static std::string record(int obj, std::size_t k) {
    auto& o = fake::iav(obj);
    if (k >= o.desc.size()) {
      ADD_FAILURE() << "object " << obj << " has no record " << k;
      return {};
    }
    const bits_info_t& d = o.desc[k];
    // The size sits above the low 8 bits: 4 << 8 stands for 4 bytes.
    std::uint32_t n = d.size_flags >> 8;
    return std::string(static_cast<const char*>(dram_span(d.start, n)), n);
  }
};

TEST_F(Ext, PeriodsAndInstanceLimit) {
  run([] {
    EXPECT_EQ(mw_ext_func(0xc1000011u, 0, 0), 0);
    EXPECT_EQ(mw_ext_func(0xc1000011u, 0, 0), 1);
    EXPECT_EQ(mw_ext_func(0xc1000011u, 0, 0), -1);
    EXPECT_TRUE(fake::logged("ext_task_create(): create task fail due to max task number."));
    mw_ext_view_t v{};
    mw_ext_view(0, &v);
    EXPECT_EQ(v.period, 100u);
    // The period is not kept as given: 150 becomes 200.
    mw_ext_func(0xc1000006u, 150, 0);
    mw_ext_view(0, &v);
    EXPECT_EQ(v.period, 200u);
    // Choosing this direction gives task 1 a period of 500 without any period command.
    mw_ext_func(0xc1000007u, 0, 1);
    mw_ext_view(1, &v);
    EXPECT_EQ(v.period, 500u);
    EXPECT_EQ(v.direction, 0);
    mw_ext_func(0xc1000012u, 0, 1);
    EXPECT_EQ(mw_ext_func(0xc1000011u, 0, 0), 1);
    EXPECT_EQ(mw_ext_cmd(0xc1000018u, 0, 0), -1);
  });
}

TEST_F(Ext, ProducesDummyRecordsWithTimesAndCounters) {
  run([] {
    int i = mw_ext_func(0xc1000011u, 0, 0);
    mw_ext_func(0xc100000du, 5, i);
    mw_ext_func(0xc1000006u, 200, i);
    mw_ext_func(0xc1000008u, 0, i);
    mw_ext_func(0xc100000au, 0, i);
    // At a period of 200 the records fall near 0, 200 and 400, so 450 leaves time for three.
    dly_tsk(450);
    auto& o = fake::iav(5);
    ASSERT_GE(o.wr_desc, 3u);
    EXPECT_EQ(o.desc[0].frame_num, 1u);
    EXPECT_EQ(o.desc[1].frame_num, 2u);
    EXPECT_EQ(o.desc[1].pts, 200u * 90);
    std::string r0 = record(5, 0);
    // 45 characters of text and two terminating zeros make 47.
    EXPECT_EQ(r0.size(), 47u);
    EXPECT_EQ(r0.substr(0, 24), "$BEGIN1:I am Dummy >_Ob ");
    EXPECT_EQ(std::string(r0.c_str()), "$BEGIN1:I am Dummy >_Ob ;$TIME:0000000000$END");
    EXPECT_EQ(r0[45], '\0');  // object 5 keeps the terminating zero
    // "$BEGIN" fills positions 0 to 5, so the counter starts at 6.
    EXPECT_EQ(record(5, 1).substr(6, 2), "2:");
    // Pause keeps the counter; stop and start counts from 1 again.
    mw_ext_func(0xc100000bu, 0, i);
    std::size_t n = o.wr_desc;
    // Three periods pass, in which a running task would have added records.
    dly_tsk(600);
    EXPECT_EQ(o.wr_desc, n);
    mw_ext_func(0xc100000au, 0, i);
    dly_tsk(50);
    // wr_desc is a running count, so the modulo finds the slot. With n records made before the
    // pause, the next is number n + 1.
    EXPECT_EQ(o.desc[n % o.desc.size()].frame_num, n + 1);
    mw_ext_func(0xc100000cu, 0, i);
    n = o.wr_desc;
    mw_ext_func(0xc100000au, 0, i);
    dly_tsk(250);
    ASSERT_GT(o.wr_desc, n);
    EXPECT_EQ(o.desc[n % o.desc.size()].frame_num, 1u);
  });
}

TEST_F(Ext, ObjectFourEndsTheRecordWithABlank) {
  run([] {
    int i = mw_ext_func(0xc1000011u, 0, 0);
    mw_ext_func(0xc100000du, 4, i);
    mw_ext_func(0xc1000008u, 0, i);
    mw_ext_func(0xc100000au, 0, i);
    dly_tsk(10);
    ASSERT_GE(fake::iav(4).wr_desc, 1u) << "no record produced";
    // The same record as object 5's, its terminating zero a blank; the size
    // still counts the source's two zeros.
    std::string r = record(4, 0);
    // The length is given because the literal contains a zero: 45 characters, the blank and one
    // zero make 47.
    EXPECT_EQ(r, std::string("$BEGIN1:I am Dummy >_Ob ;$TIME:0000000000$END \0", 47));
  });
}

std::vector<std::string> g_got;
void deliver(std::uint32_t size, const void* buf) { g_got.emplace_back(static_cast<const char*>(buf), size); }

TEST_F(Ext, ParseDeliversTheFirstFrameAfterTheDecoderTime) {
  run([] {
    g_got.clear();
    auto& o = fake::iav(5);
    // Three frames at 90 kHz times 100, 200 and 300.
    const char* texts[] = {"AAAA", "BBBB", "CCCC"};
    for (int k = 0; k < 3; ++k) {
      // Both write positions are read before the updates below move them on; after an update they
      // would point to the next frame's place.
      bits_info_t* d = dram_ptr_as<bits_info_t>(iavobj_get_desc_wp(5));
      d->pts = 100u * static_cast<std::uint32_t>(k + 1);
      d->start = iavobj_get_bits_wp(5);
      d->size_flags = 4u << 8;
      std::memcpy(dram_span(d->start, 4), texts[k], 4);
      iavobj_update_bits_wp(5, 4);
      iavobj_update_desc_wp(5);
    }
    dsp_pending().mode = DECODE_MODE;  // the decoder time is read only while decoding
    // A time of 150 lies between the first two frames: AAAA at 100 is too old and skipped, BBBB at
    // 200 is the first one due.
    dsp_pending().decode_pts = 150;
    int i = mw_ext_func(0xc1000011u, 0, 0);
    mw_ext_func(0xc100000du, 5, i);
    mw_ext_func(0xc1000010u, reinterpret_cast<VP_INT>(deliver), i);
    mw_ext_func(0xc1000007u, 0, i);
    mw_ext_func(0xc100000au, 0, i);
    dly_tsk(10);
    ASSERT_EQ(g_got.size(), 1u);  // at most one frame per pass
    EXPECT_EQ(g_got[0], "BBBB");
    // One more period of 500 brings the second pass, which delivers CCCC.
    dly_tsk(500);
    ASSERT_EQ(g_got.size(), 2u);
    EXPECT_EQ(g_got[1], "CCCC");
    // The skipped AAAA is used up too, so all three descriptors count as read.
    EXPECT_EQ(o.rd_desc, 3u);
  });
}

}  // namespace
