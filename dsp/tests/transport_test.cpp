// The command transport driven by a software interrupt that stands in for
// the VDSP interrupt.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <cstring>
#include <random>

#include "dsp/cmd.h"
#include "dsp/transport.h"
#include "dsp_util.h"
#include "kernel/kit.h"
#include "sys/memmap.h"

namespace {

using dsptest::frames;
using dsptest::interrupt;
using dsptest::record;
using dsptest::word;

int write(std::uint32_t code, std::uint32_t size = 8, int reset = 0) {
  auto r = record(code, size);
  return dsp_cmd_ring_write(0, r.data(), size, reset);
}

// An interrupt source every 3 ms until `stop` is set.
void interrupt_every_3ms(const bool& stop) {
  fwh::spawn(20, [&stop] {
    while (!stop) {
      dly_tsk(3);
      interrupt();
    }
  });
}

std::vector<std::uint32_t> codes(const dsptest::Frame& f) {
  std::vector<std::uint32_t> out;
  for (auto& r : f.records) out.push_back(word(r, 0));
  return out;
}

bool waiting(ID task) {
  T_RTSK r{};
  return ref_tsk(task, &r) == E_OK && (r.tskstat & TTS_WAI) != 0;
}

// 31 records fill the ring (then commands are disabled when asked): a 32nd
// writer waits until the next delivery, and its record arrives in the one after.
void thirty_second_writer_waits_for_the_delivery(bool disable) {
  for (std::uint32_t i = 0; i < 31; ++i) ASSERT_EQ(write(0x2000 + i), 0);
  if (disable) dsp_cmd_disable(0);
  int result = 99;
  ID w = fwh::spawn(100, [&] { result = write(0x2100); });
  dly_tsk(5);
  EXPECT_TRUE(waiting(w));
  EXPECT_EQ(result, 99);
  interrupt();
  dly_tsk(2);
  EXPECT_EQ(result, 0);
  interrupt();
  ASSERT_EQ(frames().size(), 2u);
  EXPECT_EQ(frames()[0].records.size(), 31u);
  EXPECT_EQ(codes(frames()[1]), std::vector<std::uint32_t>{0x2100});
}

TEST(DspTransport, EveryDeliveryStampsASequenceAndSlotsAreZeroFilled) {
  auto r = dsptest::run([] {
    interrupt();
    ASSERT_EQ(write(0x1007, 4), 0);
    ASSERT_EQ(write(0x1009, 8), 0);
    interrupt();
    interrupt();
    ASSERT_EQ(frames().size(), 3u);
    EXPECT_EQ(frames()[0].sequence, 1u);
    EXPECT_TRUE(frames()[0].records.empty());
    EXPECT_EQ(frames()[1].sequence, 2u);
    ASSERT_EQ(frames()[1].records.size(), 2u);
    const auto& four = frames()[1].records[0];
    EXPECT_EQ(word(four, 0), 0x1007u);
    for (std::size_t i = 4; i < 128; ++i) EXPECT_EQ(four[i], 0) << i;
    EXPECT_EQ(word(frames()[1].records[1], 1), 0x100au);
    EXPECT_EQ(frames()[2].sequence, 3u);
    EXPECT_TRUE(frames()[2].records.empty());
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(DspTransport, AShortRecordZeroFillsASlotThatHeldALongOne) {
  auto r = dsptest::run([] {
    // Go once round the ring with full 128-byte records, then a 4-byte one
    // lands in a slot that held one.
    for (int round = 0; round < 2; ++round) {
      for (std::uint32_t i = 0; i < 16; ++i) ASSERT_EQ(write(0x7000 + i, 128), 0);
      interrupt();
    }
    ASSERT_EQ(write(0x1007, 4), 0);
    interrupt();
    const auto& four = frames().back().records.at(0);
    EXPECT_EQ(word(four, 0), 0x1007u);
    for (std::size_t i = 4; i < 128; ++i) EXPECT_EQ(four[i], 0) << i;
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// The trace lines of the transport, in the message ring and on the console.
TEST(DspTransport, TracesOfEveryPath) {
  auto r = dsptest::run([] {
    ASSERT_EQ(iav_msg_init(), 0);
    iav_set_cmd_echo(1);
    ASSERT_EQ(write(0x3001), 0);
    ASSERT_EQ(write(0x3002), 0);
    dsp_cmd_disable(0);  // not echoed: the vdsp echo is off
    ASSERT_EQ(write(0x3003), 0);
    interrupt();
    iav_set_vdsp_echo(1);
    dsp_cmd_disable(0);  // echoed: both switches on
    dsp_cmd_enable(0);
    iav_set_vdsp_echo(0);
    ASSERT_EQ(dsp_cmd_write_direct(record(0x1008).data(), 8), 0);
    // The area holds the 3 delivered records: 27 more fill it.
    for (std::uint32_t i = 0; i < 27; ++i) ASSERT_EQ(dsp_cmd_write_direct(record(0x1008).data(), 8), 0);
    ASSERT_EQ(dsp_cmd_write_direct(record(0x1018).data(), 8), 1);
    iav_set_cmd_echo(0);
    dsp_cmd_log_enable(1);
    ASSERT_EQ(write(0x3004), 0);
    dsp_cmd_log_enable(0);
    std::vector<std::uint8_t> ring(IAV_MSG_SIZE);
    ring.resize(iav_msg_snapshot(ring.data(), IAV_MSG_SIZE));
    std::string msgs(ring.begin(), ring.end());
    for (const char* t : {"wr to ring 0x3001, ", "wr to ring 0x3002, ", "CMD DISABLE ", "wr to tmp 0x3003, ",
                          "copy from ring to command area\n 0x3001 0x3002\n", "CMD ENABLE ",
                          "copy from tmp to ring\n 0x3003\n", "wr cmd directly 0x1008, ",
                          "buf full, 0x1018 wr to tmp\n", "wr to ring 0x1018, ", "wr to ring 0x3004, "})
      EXPECT_NE(msgs.find(t), std::string::npos) << t;
    std::string con = dsptest::log();
    EXPECT_NE(con.find("wr to ring 0x3001, "), std::string::npos);
    EXPECT_NE(con.find("copy from ring to command area"), std::string::npos);
    EXPECT_NE(con.find("copy from tmp to ring"), std::string::npos);
    EXPECT_NE(con.find("buf full, 0x1018 wr to tmp"), std::string::npos);
    // The first disable ran with only the command echo: never on the console.
    std::size_t first = con.find("CMD DISABLE");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(con.find("CMD DISABLE", first + 1), std::string::npos);
    EXPECT_GT(first, con.find("copy from tmp to ring"));
    EXPECT_NE(con.find("CMD ENABLE", first), std::string::npos);
    EXPECT_EQ(con.find("wr to ring 0x3004"), std::string::npos);  // echo off again
    EXPECT_NE(con.find("CMD: vdsp_isr_count = 1"), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// A second init (the suspend path) empties the rings and keeps the flags.
TEST(DspTransport, ASecondInitEmptiesTheRingsAndKeepsWorking) {
  auto r = dsptest::run([] {
    ASSERT_EQ(write(0x3001), 0);
    dsp_cmd_disable(0);
    ASSERT_EQ(write(0x3002), 0);
    dsp_cmd_buf_init(dsptest::area());
    dsp_cmd_ring_info_t info{};
    ASSERT_EQ(dsp_cmd_get_info(&info), 0);
    EXPECT_EQ(info.pending, 0u);
    EXPECT_EQ(info.tmp_count, 0u);
    EXPECT_EQ(info.wp, 0xfffu);
    EXPECT_EQ(info.rp, 0xfffu);
    EXPECT_EQ(info.tmp_wp, 0xf7fu);
    // A full ring still blocks a writer and the delivery still wakes it.
    thirty_second_writer_waits_for_the_delivery(false);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// A writer of `code` that is waiting when the transport is made again goes
// on with the new records: written, and delivered at the next interrupt.
void waiting_writer_goes_on_when_made_again(std::uint32_t code, const char* what) {
  struct Writer {
    std::uint32_t code;
    int result = 99;
  } w{code};
  // One pointer in the capture.
  ID task = fwh::spawn(100, [me = &w] { me->result = write(me->code); });
  dly_tsk(2);
  ASSERT_TRUE(waiting(task)) << what;
  dsp_cmd_buf_init(dsptest::area());
  dly_tsk(2);
  EXPECT_EQ(w.result, 0) << "left waiting " << what;
  interrupt();
  EXPECT_EQ(codes(frames().back()), std::vector<std::uint32_t>{code}) << what;
}

// Made again while tasks wait (the suspend path): a writer waiting for room
// in the old ring, one waiting for another task's batch and a batch still
// starting all go on with the new records, and deliveries are not held.
TEST(DspTransport, WaitersWhenTheTransportIsMadeAgainGoOnWithTheNewRecords) {
  auto r = dsptest::run([] {
    for (std::uint32_t i = 0; i < 31; ++i) ASSERT_EQ(write(0x2000 + i), 0);
    waiting_writer_goes_on_when_made_again(0x2100, "for room");

    int begun = 99;
    fwh::spawn(40, [&] {
      begun = dsp_cmd_batch_begin();
      slp_tsk();
    });
    dly_tsk(2);
    interrupt();
    dly_tsk(2);
    ASSERT_EQ(begun, 0);
    waiting_writer_goes_on_when_made_again(0x2200, "for the old batch");

    // A batch still waiting for its first interrupt belongs to the old records.
    int late = 99;
    fwh::spawn(40, [&] { late = dsp_cmd_batch_begin(); });
    dly_tsk(2);
    dsp_cmd_buf_init(dsptest::area());
    interrupt();
    dly_tsk(2);
    EXPECT_EQ(late, -1);
    ASSERT_EQ(write(0x2300), 0);
    interrupt();
    EXPECT_EQ(codes(frames().back()), std::vector<std::uint32_t>{0x2300}) << "deliveries held";
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// A task of higher priority waiting for heap memory gets the old ring the
// moment the transport is made again: a write it makes then must not land in
// that block.
TEST(DspTransport, AWriterHandedTheOldRingsMemoryDoesNotWriteIntoIt) {
  auto r = dsptest::run([] {
    ASSERT_EQ(write(0x2400), 0);
    std::vector<VP> held;
    for (std::uint32_t size : {1u << 20, 4096u, 16u})
      for (VP p = nullptr; pget_mpl(HEAP_MPLID, size, &p) == E_OK;) held.push_back(p);
    struct Waiter {
      bool served = false, intact = false;
      int result = 99;
    } w;
    // One pointer in the capture: the task never returns through it.
    fwh::spawn(50, [me = &w] {
      VP blk = nullptr;
      if (get_mpl(HEAP_MPLID, 4096, &blk) != E_OK) return;
      me->served = true;
      std::array<std::uint8_t, 4096> before{};
      std::memcpy(before.data(), blk, before.size());
      me->result = write(0x2401);
      me->intact = std::memcmp(before.data(), blk, before.size()) == 0;
      rel_mpl(HEAP_MPLID, blk);
    });
    dly_tsk(1);
    dsp_cmd_buf_init(dsptest::area());
    for (VP p : held) rel_mpl(HEAP_MPLID, p);
    EXPECT_TRUE(w.served);
    EXPECT_TRUE(w.intact) << "a write landed in freed memory";
    EXPECT_EQ(w.result, -1);
    EXPECT_NE(dsptest::log().find("ERR: no dsp command transport, cmd 0x2401 is dropped"), std::string::npos);
    ASSERT_EQ(write(0x2402), 0);
    interrupt();
    EXPECT_EQ(codes(frames().back()), std::vector<std::uint32_t>{0x2402});
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(DspTransport, ThirtyOneRecordsFitAFrameAndTheThirtySecondWriterWaitsForTheDelivery) {
  auto r = dsptest::run([] {
    thirty_second_writer_waits_for_the_delivery(false);
    std::string log = dsptest::log();
    EXPECT_NE(log.find("----iav wait flg----"), std::string::npos);
    EXPECT_NE(log.find("----iav get flg----"), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(DspTransport, AFullRingHoldsTheWriterEvenWhileCommandsAreDisabled) {
  auto r = dsptest::run([] {
    thirty_second_writer_waits_for_the_delivery(true);  // not dropped by the temporary queue
    EXPECT_EQ(dsptest::log().find("temp command buffer full"), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(DspTransport, DisabledWritesGoToTheTemporaryQueueAndArriveAfterTheRing) {
  auto r = dsptest::run([] {
    ASSERT_EQ(write(0x3001), 0);
    ASSERT_EQ(write(0x3002), 0);
    dsp_cmd_disable(0);
    ASSERT_EQ(write(0x3003), 0);
    dsp_cmd_ring_info_t info{};
    dsp_cmd_get_info(&info);
    EXPECT_EQ(info.pending, 2u);
    EXPECT_EQ(info.tmp_count, 1u);
    interrupt();
    EXPECT_EQ(codes(frames()[0]), (std::vector<std::uint32_t>{0x3001, 0x3002, 0x3003}));
    // With 20 in the ring the queue takes 11 (31 in all) and refuses the 12th.
    for (std::uint32_t i = 0; i < 20; ++i) ASSERT_EQ(write(0x4000 + i), 0);
    dsp_cmd_disable(0);
    for (std::uint32_t i = 0; i < 11; ++i) ASSERT_EQ(write(0x4100 + i), 0) << i;
    EXPECT_EQ(write(0x4200), -1);
    EXPECT_EQ(dsp_cmd_tmp_put(record(0x4201).data(), 8), -1);
    interrupt();
    ASSERT_EQ(frames()[1].records.size(), 31u);
    EXPECT_EQ(word(frames()[1].records[19], 0), 0x4013u);
    EXPECT_EQ(word(frames()[1].records[20], 0), 0x4100u);
    EXPECT_EQ(word(frames()[1].records[30], 0), 0x410au);
    EXPECT_NE(dsptest::log().find("ERR: temp command buffer full, cmd 0x4200 is skipped"), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// The reset command empties the ring and the temporary queue, goes out
// alone and closes the ring until the switch completes, whether or not
// commands are disabled when it is written.
TEST(DspTransport, AfterTheResetCommandWritesAreRejectedUntilTheSwitchCompletes) {
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "written while commands are disabled" : "written while enabled");
    auto r = dsptest::run([disabled] {
      ASSERT_EQ(write(0x5001), 0);
      if (disabled) {
        dsp_cmd_disable(0);
        ASSERT_EQ(write(0x5011), 0);  // into the temporary queue
      }
      ASSERT_EQ(write(0x1006, 4, 1), 0);
      dsp_cmd_ring_info_t info{};
      dsp_cmd_get_info(&info);
      EXPECT_EQ(info.pending, 1u);
      EXPECT_EQ(info.tmp_count, 0u);
      EXPECT_EQ(write(0x5002), -1);
      dsp_cmd_set_switch_hold(1);
      interrupt();
      EXPECT_EQ(codes(frames()[0]), std::vector<std::uint32_t>{0x1006});
      EXPECT_EQ(write(0x5003), -1);
      interrupt();
      EXPECT_EQ(write(0x5004), -1);
      dsp_cmd_set_switch_hold(0);
      interrupt();
      EXPECT_EQ(write(0x5005), 0);
      interrupt();
      ASSERT_EQ(frames().size(), 4u);
      EXPECT_EQ(codes(frames()[1]), std::vector<std::uint32_t>{});
      EXPECT_EQ(codes(frames()[3]), std::vector<std::uint32_t>{0x5005});
      std::string log = dsptest::log();
      for (const char* c : {"0x5002", "0x5003", "0x5004"})
        EXPECT_NE(log.find(std::string("Reject dsp command ") + c + " during switch mode"), std::string::npos) << c;
    });
    EXPECT_TRUE(r.body_finished) << r.detail;
  }
}

TEST(DspTransport, ABatchArrivesWholeAtOneInterruptAfterItEnds) {
  auto r = dsptest::run([] {
    // An interrupt source every 3 ms while the batch runs.
    bool stop = false;
    interrupt_every_3ms(stop);
    ASSERT_EQ(dsp_cmd_batch_begin(), 0);
    EXPECT_EQ(dsp_cmd_batch_begin(), -1);
    std::size_t at_begin = frames().size();
    int other = 99;
    ID w = fwh::spawn(100, [&] { other = write(0x6100); });
    for (std::uint32_t i = 0; i < 5; ++i) {
      ASSERT_EQ(write(0x6000 + i), 0);
      dly_tsk(4);
    }
    EXPECT_TRUE(waiting(w));
    std::size_t held = frames().size() - at_begin;
    EXPECT_GE(held, 4u);
    for (std::size_t i = at_begin; i < frames().size(); ++i) EXPECT_TRUE(frames()[i].records.empty());
    for (std::size_t i = at_begin + 1; i < frames().size(); ++i)
      EXPECT_EQ(frames()[i].sequence, frames()[i - 1].sequence + 1);
    std::size_t at_end = frames().size();
    ASSERT_EQ(dsp_cmd_batch_end(), 0);
    dly_tsk(10);
    stop = true;
    dly_tsk(5);
    EXPECT_EQ(other, 0);
    std::vector<std::uint32_t> got;
    for (std::size_t i = at_end; i < frames().size(); ++i)
      if (!frames()[i].records.empty()) {
        EXPECT_TRUE(got.empty()) << "the batch arrived in more than one delivery";
        got = codes(frames()[i]);
      }
    EXPECT_EQ(got, (std::vector<std::uint32_t>{0x6000, 0x6001, 0x6002, 0x6003, 0x6004, 0x6100}));
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// With no interrupt coming, a batch gives up after its bound and holds
// nothing: other writers and a later batch go on.
TEST(DspTransport, ABatchWithoutAnInterruptGivesUpAndHoldsNothing) {
  auto r = dsptest::run([] {
    SYSTIM t0{}, t1{};
    get_tim(&t0);
    EXPECT_EQ(dsp_cmd_batch_begin(), -1);
    get_tim(&t1);
    EXPECT_GE(t1.ltime - t0.ltime, 1000u);
    EXPECT_NE(fwh::console().find("ERR: dsp_cmd_batch_begin: no VDSP interrupt after 1000 ms"), std::string::npos);
    int other = 99;
    ID w = fwh::spawn(100, [&] { other = write(0x6400); });
    dly_tsk(2);
    EXPECT_FALSE(waiting(w));
    EXPECT_EQ(other, 0);
    bool stop = false;
    interrupt_every_3ms(stop);
    EXPECT_EQ(dsp_cmd_batch_begin(), 0);
    ASSERT_EQ(dsp_cmd_batch_end(), 0);
    stop = true;
    dly_tsk(5);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(DspTransport, ABatchNeverHoldsMoreThanTheAreaTakes) {
  auto r = dsptest::run([] {
    bool stop = false;
    interrupt_every_3ms(stop);
    ASSERT_EQ(dsp_cmd_batch_begin(), 0);
    for (std::uint32_t i = 0; i < 31; ++i) ASSERT_EQ(write(0x6200 + i), 0);
    EXPECT_EQ(write(0x6300), -1);  // a 32nd record would run past the 4096-byte area
    ASSERT_EQ(dsp_cmd_batch_end(), 0);
    dly_tsk(10);
    stop = true;
    dly_tsk(5);
    std::size_t delivered = 0;
    for (auto& f : frames()) delivered += f.records.size();
    EXPECT_EQ(delivered, 31u);
    EXPECT_NE(dsptest::log().find("sp_ring[0] buffer full"), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(DspTransport, RecordsAcrossTheRingsEndArriveWhole) {
  auto r = dsptest::run([] {
    for (std::uint32_t i = 0; i < 30; ++i) ASSERT_EQ(write(0x7000 + i), 0);
    interrupt();
    // The ring now starts at slot 30: these run across its end.
    for (std::uint32_t i = 0; i < 5; ++i) ASSERT_EQ(write(0x7100 + i, 128), 0);
    dsp_cmd_ring_info_t info{};
    dsp_cmd_get_info(&info);
    EXPECT_LT(info.wp, info.rp);
    interrupt();
    ASSERT_EQ(frames()[1].records.size(), 5u);
    for (std::uint32_t i = 0; i < 5; ++i) {
      const auto& rec = frames()[1].records[i];
      EXPECT_EQ(rec, record(0x7100 + i, 128)) << i;
    }
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(DspTransport, DirectWritesLandInTheAreaOrFallBackToTheRing) {
  auto r = dsptest::run([] {
    interrupt();
    for (std::uint32_t i = 0; i < 31; ++i) ASSERT_EQ(dsp_cmd_write_direct(record(0x1008 + (i << 16)).data(), 8), 0);
    std::uint32_t count = 0;
    std::memcpy(&count, dsptest::area() + 4, 4);
    EXPECT_EQ(count, 31u);
    EXPECT_EQ(dsp_cmd_write_direct(record(0x1008).data(), 8), 1);  // the area is full: via the ring
    dsp_cmd_disable(0);
    interrupt();
    EXPECT_EQ(codes(frames()[1]), std::vector<std::uint32_t>{0x1008});
    dsp_cmd_disable(0);
    EXPECT_EQ(dsp_cmd_write_direct(record(0x1018).data(), 8), 1);  // disabled: via the temporary queue
    interrupt();
    EXPECT_EQ(codes(frames()[2]), std::vector<std::uint32_t>{0x1018});
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(DspTransport, DefaultListTakesThirtyOneRecords) {
  auto r = dsptest::run([] {
    std::vector<std::uint8_t>* list = new std::vector<std::uint8_t>(DSP_DEFAULT_LIST_SIZE, 0xee);
    (*list)[0] = 7;  // the sequence word is left alone
    std::fill(list->begin(), list->begin() + 4, 0);
    (*list)[0] = 7;
    dsp_default_cmd_init(list->data(), 32);
    for (std::uint32_t i = 0; i < 31; ++i) ASSERT_EQ(dsp_default_cmd_add(record(0x2000 + i, 4).data(), 4), 0);
    EXPECT_EQ(dsp_default_cmd_add(record(0x2100, 4).data(), 4), -1);
    std::uint32_t count = 0;
    std::memcpy(&count, list->data() + 4, 4);
    EXPECT_EQ(count, 31u);
    EXPECT_EQ((*list)[0], 7);
    EXPECT_EQ((*list)[8 + 30 * 128], 0x1e);
    EXPECT_EQ((*list)[8 + 30 * 128 + 4], 0);
    // A larger maximum never runs past the 4096-byte list.
    dsp_default_cmd_init(list->data(), 40);
    for (std::uint32_t i = 0; i < 31; ++i) ASSERT_EQ(dsp_default_cmd_add(record(0x2000, 4).data(), 4), 0);
    EXPECT_EQ(dsp_default_cmd_add(record(0x2000, 4).data(), 4), -1);
    delete list;
    EXPECT_NE(dsptest::log().find("ERR: default command is over MAX command = 31, cmd 0x2100 is skipped"),
              std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(DspTransport, WritesWithoutATransportAreRefused) {
  // A transport made by an earlier run is gone with it.
  dsptest::run([] { EXPECT_EQ(write(0x1001), 0); });
  auto r = fwh::run_bare(fwh::kPools | fwh::kLog, [] {
    auto rec = record(0x1009);
    EXPECT_EQ(dsp_cmd_ring_write(0, rec.data(), 8, 0), -1);
    EXPECT_EQ(dsp_cmd_write_direct(rec.data(), 8), -1);
    EXPECT_EQ(dsp_cmd_tmp_put(rec.data(), 8), -1);
    EXPECT_EQ(dsp_cmd_batch_begin(), -1);
    dsp_cmd_deliver(0);  // nothing to deliver to
    fwh::drain_log();
    EXPECT_NE(fwh::console().find("ERR: no dsp command transport, cmd 0x1009 is dropped"), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// ---- Interleavings forced through the kernel's CPU-lock hooks: `at_lock`
// runs once when the given task next takes the CPU lock (as an interrupt
// arriving just before it would), `at_unlock` once when it next releases it.
struct LockHooks {
  ID task = 0;
  std::function<void()> at_lock, at_unlock;
};
LockHooks g_hooks;
bool hooked_task() {
  ID me = 0;
  return !sns_ctx() && iget_tid(&me) == E_OK && me == g_hooks.task;
}
void run_once(std::function<void()>& fn) {
  if (!fn || !hooked_task()) return;
  auto f = std::move(fn);
  fn = nullptr;
  f();
}
void on_lock(UW*, UW*) { run_once(g_hooks.at_lock); }
void on_unlock(UW) { run_once(g_hooks.at_unlock); }
void install_lock_hooks() {
  static const KIT_HOOKS hooks = [] {
    KIT_HOOKS h{};
    h.vic_save_disable = on_lock;
    h.vic_restore = on_unlock;
    return h;
  }();
  g_hooks = {};
  get_tid(&g_hooks.task);
  kit_set_hooks(&hooks);
}
void remove_lock_hooks() {
  kit_set_hooks(nullptr);
  g_hooks = {};
}

// A delivery just before the direct writer takes the lock fills the area:
// the writer must see the full area, not the count it had before.
TEST(DspTransport, ADeliveryJustBeforeADirectWriteKeepsTheDeliveredRecords) {
  auto r = dsptest::run([] {
    for (std::uint32_t i = 0; i < 31; ++i) ASSERT_EQ(write(0x9000 + i), 0);
    install_lock_hooks();
    g_hooks.at_lock = [] { dsp_cmd_deliver(0); };
    auto rec = record(0x1008, 8);
    EXPECT_EQ(dsp_cmd_write_direct(rec.data(), 8), 1);  // the area was full: through the ring
    remove_lock_hooks();
    ASSERT_EQ(word(std::vector<std::uint8_t>(dsptest::area() + 4, dsptest::area() + 8), 0), 31u);
    for (std::uint32_t i = 0; i < 31; ++i) {
      std::uint32_t code = 0;
      std::memcpy(&code, dsptest::area() + 8 + i * DSP_CMD_SLOT, 4);
      EXPECT_EQ(code, 0x9000 + i) << "slot " << i;
    }
    interrupt();
    EXPECT_EQ(codes(frames().back()), std::vector<std::uint32_t>{0x1008});
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// A delivery just after the writer found the ring full and released the lock,
// before it waits: the writer announced its wait in the same section, so the
// delivery releases it instead of leaving it waiting for ever.
TEST(DspTransport, ADeliveryBetweenTheRoomTestAndTheWaitReleasesTheWriter) {
  auto r = dsptest::run([] {
    for (std::uint32_t i = 0; i < 31; ++i) ASSERT_EQ(write(0x9100 + i), 0);
    install_lock_hooks();
    g_hooks.at_unlock = [] { dsp_cmd_deliver(0); };
    EXPECT_EQ(write(0x9200), 0);
    remove_lock_hooks();
    interrupt();
    EXPECT_EQ(codes(frames().back()), std::vector<std::uint32_t>{0x9200});
  }, 2 * sim::kSec);
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// A writer of higher priority that runs the moment batch_begin releases its
// lock finds the batch complete (owner set, flag cleared): it waits for the
// batch's end instead of spinning, and its record follows the batch's.
TEST(DspTransport, AWriterPreemptingBatchBeginWaitsForTheBatch) {
  auto r = dsptest::run(
      [] {
        bool stop = false;
        interrupt_every_3ms(stop);
        // A batch before leaves the batch flag set, as it is after every batch.
        ASSERT_EQ(dsp_cmd_batch_begin(), 0);
        ASSERT_EQ(dsp_cmd_batch_end(), 0);
        int result = 99;
        ID w = fwh::spawn(50, [&] {
          slp_tsk();
          result = write(0xa100);
        });
        dly_tsk(1);
        install_lock_hooks();
        g_hooks.at_unlock = [w] { iwup_tsk(w); };
        ASSERT_EQ(dsp_cmd_batch_begin(), 0);
        remove_lock_hooks();
        EXPECT_TRUE(waiting(w));
        ASSERT_EQ(write(0xa000), 0);
        ASSERT_EQ(dsp_cmd_batch_end(), 0);
        dly_tsk(10);
        stop = true;
        dly_tsk(5);
        EXPECT_EQ(result, 0);
        std::vector<std::uint32_t> got;
        for (auto& f : frames())
          for (auto c : codes(f)) got.push_back(c);
        EXPECT_EQ(got, (std::vector<std::uint32_t>{0xa000, 0xa100}));
      },
      5 * sim::kSec);
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// A task of higher priority waiting for memory gets the freed message ring
// the moment it is released: a log line written then must not land in it.
TEST(DspTransport, TheFreedMessageRingIsNoLongerWritten) {
  auto r = dsptest::run([] {
    ASSERT_EQ(iav_msg_init(), 0);
    iav_msg_log(1, 0, "before");
    // Nothing else in the uncached pool: only the ring's block can serve the waiter.
    std::vector<VP> held;
    for (VP p = nullptr; pget_mpl(NONHEAP_MPLID, 4096, &p) == E_OK;) held.push_back(p);
    for (VP p = nullptr; pget_mpl(NONHEAP_MPLID, 16, &p) == E_OK;) held.push_back(p);
    bool intact = false, served = false;
    fwh::spawn(50, [&] {
      VP blk = nullptr;
      if (get_mpl(NONHEAP_MPLID, IAV_MSG_SIZE, &blk) != E_OK) return;
      served = true;
      std::memset(blk, 0x5a, IAV_MSG_SIZE);
      iav_msg_log(1, 0, "a line from a handler");
      const auto* b = static_cast<const std::uint8_t*>(blk);
      intact = std::all_of(b, b + IAV_MSG_SIZE, [](std::uint8_t v) { return v == 0x5a; });
      rel_mpl(NONHEAP_MPLID, blk);
    });
    dly_tsk(1);
    iav_msg_init();  // its old ring goes to the waiter first
    EXPECT_TRUE(served);
    EXPECT_TRUE(intact) << "a log line was written into freed memory";
    for (VP p : held) rel_mpl(NONHEAP_MPLID, p);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// Writers against interrupts at random times: nobody is left waiting, every
// accepted record arrives exactly once and in each writer's order. With
// `disabling`, commands are also disabled at random points of each frame
// period (as the cyclic handler does), so records go through the temporary
// queue; a refusal of the full temporary queue is retried by the writer.
constexpr int kWriters = 3;
struct SeededOutcome {
  std::uint32_t sent = 0;
  std::uint32_t refused = 0;
};
SeededOutcome seeded_writers(int frames_n, bool disabling, std::uint32_t seed) {
  SeededOutcome out;
  auto r = dsptest::run(
      [&] {
        std::mt19937 rng(seed);
        struct Writer {
          int w;
          std::uint32_t seed;
          std::uint32_t sent;
          std::uint32_t refused;
          bool done;
          const bool* stop;
          bool may_refuse;
        };
        bool stop = false;
        std::array<Writer, kWriters> ws{};
        for (int w = 0; w < kWriters; ++w) {
          ws[w] = {w, static_cast<std::uint32_t>(rng()), 0, 0, false, &stop, disabling};
          // One pointer in the capture: the task never returns through it.
          fwh::spawn(30 + w, [me = &ws[w]] {
            std::mt19937 mine(me->seed);
            while (!*me->stop) {
              int burst = static_cast<int>(mine() % 24);
              for (int k = 0; k < burst && !*me->stop; ++k) {
                auto rec = record(0x8000u | static_cast<std::uint32_t>(me->w) << 12, 8);
                std::memcpy(rec.data() + 4, &me->sent, 4);
                if (dsp_cmd_ring_write(0, rec.data(), 8, 0) == 0) ++me->sent;
                else if (me->may_refuse) ++me->refused;
                else ADD_FAILURE() << "write refused";
              }
              dly_tsk(mine() % 3);
            }
            me->done = true;
          });
        }
        // The frame source stands in for the interrupt and cyclic handlers:
        // above every writer, so refused writers cannot hold it back.
        struct Source {
          std::mt19937* rng;
          int frames_n;
          bool disabling;
          bool* stop;
          bool done;
        } src{&rng, frames_n, disabling, &stop, false};
        // One pointer in the capture: the task never returns through it.
        fwh::spawn(10, [me = &src] {
          for (int f = 0; f < me->frames_n; ++f) {
            dly_tsk((*me->rng)() % 3);
            if (me->disabling && (*me->rng)() % 2 == 0) {
              dsp_cmd_disable(0);
              dly_tsk((*me->rng)() % 2);
            }
            interrupt();
          }
          *me->stop = true;
          for (int k = 0; k < 10; ++k) {
            dly_tsk(2);
            interrupt();
          }
          me->done = true;
        });
        while (!src.done) dly_tsk(10);
        for (int w = 0; w < kWriters; ++w) EXPECT_TRUE(ws[w].done) << "writer " << w << " left waiting";
        std::array<std::uint32_t, kWriters> next{};
        for (auto& fr : frames()) {
          EXPECT_LE(fr.records.size(), 31u);
          for (auto& rec : fr.records) {
            int w = static_cast<int>((word(rec, 0) >> 12) & 0x7);
            ASSERT_LT(w, kWriters);
            EXPECT_EQ(word(rec, 1), next[w]) << "writer " << w;
            next[w] = word(rec, 1) + 1;
          }
        }
        for (int w = 0; w < kWriters; ++w) {
          EXPECT_EQ(next[w], ws[w].sent);
          out.sent += ws[w].sent;
          out.refused += ws[w].refused;
        }
      },
      3600 * sim::kSec);
  EXPECT_TRUE(r.body_finished) << r.detail;
  return out;
}

TEST(DspTransport, SeededWritersAgainstRandomInterruptsLoseNothing) {
  EXPECT_GT(seeded_writers(10000, false, 20261212).sent, 100000u);
}

TEST(DspTransport, SeededWritersThroughTheTemporaryQueueLoseNothing) {
  SeededOutcome o = seeded_writers(5000, true, 977);
  EXPECT_GT(o.sent, 50000u);
  EXPECT_GT(o.refused, 0u) << "the temporary queue never filled";
}

}  // namespace
