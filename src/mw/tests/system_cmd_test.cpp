// AMP_system_cmd services: time, interrupt waits, root drive, cluster link,
// memory pools, messages.
#include <gtest/gtest.h>

#include "mw/util.h"
#include "mw_fixture.h"

namespace {

using mwtest::record_msg;

// The root index is set back to -1, meaning no root drive, together with the state of the system
// routines, so that a test does not inherit the drive of an earlier one.
class SystemCmd : public mwtest::MwTest {
 protected:
  void SetUp() override {
    MwTest::SetUp();
    mw_system_reset_for_test();
    std::uint32_t none = static_cast<std::uint32_t>(-1);
    mw_set_root_index(&none);
  }
};

// With the clock reported as lost the command answers -1, but it still fills t with 1 January 2013
// (mon counts from 0) and sets the clock to that year. A working clock is read as it stands and
// answers 0.
TEST_F(SystemCmd, LostRtcTimeIsResetTo2013) {
  fake::s().rtc_ok = 0;
  sys_tm t{};
  t.year = 1999;
  EXPECT_EQ(AMP_system_cmd(0xb0000061u, reinterpret_cast<VP_INT>(&t), 0), -1);
  EXPECT_EQ(t.year, 2013);
  EXPECT_EQ(t.mday, 1);
  EXPECT_EQ(t.mon, 0);
  EXPECT_EQ(fake::s().last_set.year, 2013);
  fake::s().rtc_ok = 1;
  fake::s().now.year = 2020;
  EXPECT_EQ(AMP_system_cmd(0xb0000061u, reinterpret_cast<VP_INT>(&t), 0), 0);
  EXPECT_EQ(t.year, 2020);
}

TEST_F(SystemCmd, InterruptWaitsCountEventsAndTimeOut) {
  run([] {
    // The flags are set up before the waits, and before the task below sets
    // mw_registry.vdsp_irq_flag.
    mw_sys_flags_init();
    dsp_pending().mode = 3;
    EXPECT_EQ(AMP_system_cmd(0xb0000025u, 1, 10), -1);  // unknown DSP mode: no wait
    dsp_pending().mode = RESET_MODE;
    EXPECT_EQ(AMP_system_cmd(0xb0000025u, 1, 10), -1);
    dsp_pending().mode = ENCODE_MODE;
    // Three VDSP interrupts 5 ms apart satisfy a wait for three.
    kt::spawn(5, [] {
      for (int i = 0; i < 3; ++i) {
        dly_tsk(5);
        set_flg(mw_registry.vdsp_irq_flag, 1);
      }
    });
    std::uint64_t t0 = kt::now_ms();
    EXPECT_EQ(AMP_system_cmd(0xb0000025u, 3, 100), 0);
    // Three interrupts take about 15 ms, so an answer within 20 ms shows that the wait ended with
    // the third event and not at its timeout of 100 ms.
    EXPECT_LE(kt::now_ms() - t0, 20u);
    EXPECT_EQ(AMP_system_cmd(0xb0000022u, 1, 50), -1);  // no VOUT interrupt
    EXPECT_EQ(AMP_system_cmd(0xb0000024u, 0, 50), 0);
  });
}

TEST_F(SystemCmd, MemoryPoolRecordForms) {
  run([] {
    // Request record passed by address: the command reads size and the entry value of raw, and
    // writes the pointers back into it.
    struct {
      void* aligned;
      void* raw;
      std::uint32_t size;
    } req{nullptr, nullptr, 100};
    ASSERT_EQ(AMP_system_cmd(0xb0000011u, 1, reinterpret_cast<VP_INT>(&req)), 0);
    auto a = reinterpret_cast<std::uintptr_t>(req.aligned), r = reinterpret_cast<std::uintptr_t>(req.raw);
    EXPECT_EQ(a % 32, 0u);
    EXPECT_GE(a, r);
    EXPECT_LE(a, r + 31);
    // The release takes raw, the address the pool gave out, which may lie up to 31 bytes before
    // aligned.
    EXPECT_EQ(AMP_system_cmd(0xb0000012u, 1, reinterpret_cast<VP_INT>(req.raw)), 0);
    // A raw of -1 on entry asks for a block without a separate raw pointer, so both fields come
    // back equal.
    req = {nullptr, reinterpret_cast<void*>(static_cast<std::intptr_t>(-1)), 100};
    ASSERT_EQ(AMP_system_cmd(0xb0000011u, 1, reinterpret_cast<VP_INT>(&req)), 0);
    EXPECT_EQ(req.raw, req.aligned);
    EXPECT_EQ(AMP_system_cmd(0xb0000012u, 1, reinterpret_cast<VP_INT>(req.raw)), 0);
    req = {nullptr, nullptr, 64u << 20};
    EXPECT_EQ(AMP_system_cmd(0xb0000011u, 1, reinterpret_cast<VP_INT>(&req)), -1);
    EXPECT_TRUE(fake::logged("pget_mpl() failed in mw_mpl_get"));
  });
}

// A volume of 512-byte sectors.
ff_dev_info_t volume(std::uint32_t sectors_per_cluster, std::uint32_t clusters) {
  ff_dev_info_t d{};
  d.bytes_per_sector = 512;
  d.sectors_per_cluster = sectors_per_cluster;
  d.total_clusters = clusters;
  return d;
}

TEST_F(SystemCmd, ClusterLinkSlotsRunOutAtFive) {
  run([] {
    std::uint32_t root = 3;
    mw_set_root_index(&root);
    fake::s().devs['D'] = volume(64, 100000);
    // Just the addresses are used, as six distinct file handles.
    int files[6];
    for (int i = 0; i < 5; ++i)
      EXPECT_GE(AMP_system_cmd(0xb0000085u, reinterpret_cast<VP_INT>(&files[i]), 7), 0);
    EXPECT_TRUE(fake::logged("cluster link buffer size"));
    T_RMPL before{};
    ref_mpl(1, &before);
    EXPECT_EQ(AMP_system_cmd(0xb0000085u, reinterpret_cast<VP_INT>(&files[5]), 7), -1);
    T_RMPL after{};
    ref_mpl(1, &after);
    // The refused sixth request must not keep a buffer. Releasing the third handle then frees one
    // slot, which the sixth takes.
    EXPECT_EQ(after.fmplsz, before.fmplsz);
    EXPECT_EQ(AMP_system_cmd(0xb0000086u, reinterpret_cast<VP_INT>(&files[2]), 0), 0);
    EXPECT_GE(AMP_system_cmd(0xb0000085u, reinterpret_cast<VP_INT>(&files[5]), 7), 0);
  });
}

// The buffer is sized from the volume of the file, not of the root drive,
// and goes back to the heap when the kit refuses the link.
TEST_F(SystemCmd, ClusterLinkBufferFollowsTheFilesDriveAndIsReleasedOnFailure) {
  run([] {
    std::uint32_t root = 2;  // C: a small volume
    mw_set_root_index(&root);
    fake::s().devs['C'] = volume(8, 1000);
    fake::s().devs['E'] = volume(64, 100000);
    fake::s().files[u"E:\\M.MP4"] = {1};
    ff_file_t* f = ff_fopen(u"E:\\M.MP4", u"r");
    ASSERT_NE(f, nullptr);
    ASSERT_GE(AMP_system_cmd(0xb0000085u, reinterpret_cast<VP_INT>(f), 7), 0);
    // E: 100000 clusters of 32 KB, one entry for every eighth cluster.
    std::uint64_t q = (100000ull * 64 / 1024) * 512 / 4;
    // In numbers, 100000 x 64 / 1024 = 6250, and 6250 x 512 / 4 makes q 800,000; then 3,200,000 /
    // 32 / 8 = 12,500 entries. The root drive C, with 1000 clusters, would give far fewer.
    const auto entries = static_cast<VP_INT>(static_cast<std::uint32_t>(static_cast<float>(4 * q) / 32.0f) / 8);
    ASSERT_FALSE(fake::s().calls.empty());
    EXPECT_EQ(fake::s().calls.back().who, "clstlink");
    EXPECT_EQ(fake::s().calls.back().p1, entries);
    EXPECT_EQ(AMP_system_cmd(0xb0000086u, reinterpret_cast<VP_INT>(f), 0), 0);

    // Refuses just the link command, so the failure comes after the slot and the buffer have been
    // taken.
    fake::s().answer = [](const fake::Call& c) { return c.who == "clstlink" && c.cmd == 1 ? -1 : 0; };
    T_RMPL before{};
    ref_mpl(1, &before);
    // More refusals than slots: each one gives its slot and buffer back.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(AMP_system_cmd(0xb0000085u, reinterpret_cast<VP_INT>(f), 7), -99) << i;
    T_RMPL after{};
    ref_mpl(1, &after);
    // A slot kept by a refusal would have used up the five by the sixth try and turned -99 into
    // -1; a kept buffer would show here as less free memory.
    EXPECT_EQ(after.fmplsz, before.fmplsz);
    fake::s().answer = nullptr;
    EXPECT_GE(AMP_system_cmd(0xb0000085u, reinterpret_cast<VP_INT>(f), 7), 0);
    ff_fclose(f);
  });
}

TEST_F(SystemCmd, SetRootEncodesNeighbourFailures) {
  run([] {
    mw_set_msg_callback(record_msg);
    fake::use_fake_dmf();
    // No card: no root, answer 0.
    EXPECT_EQ(AMP_system_cmd(0xb0000082u, reinterpret_cast<VP_INT>(u"D:\\"), 0), 0);
    EXPECT_EQ(AMP_system_cmd(0xb0000084u, 0, 0), -1);
    fake::s().cards[3] = fake::card(1, 1, 0x0c);
    ff_dev_info_t d{};
    fake::s().devs['D'] = d;
    // No index store, DPOF, DBOS registered; the playlist fails too.
    fake::s().answer = [](const fake::Call& c) { return c.who == "playlist" ? -1 : 0; };
    // Failures add up as separate weights, 4 + 8 + 16 = 28, returned as a negative number. They do
    // not undo the change: the root query below answers 3.
    EXPECT_EQ(AMP_system_cmd(0xb0000082u, reinterpret_cast<VP_INT>(u"d:\\"), 0), -4 - 8 - 16);
    EXPECT_EQ(AMP_system_cmd(0xb0000084u, 0, 0), 3);
    EXPECT_EQ(fake::count_calls("ff_drive_setting", 'D'), 1);
    // A DMF that refuses the new root keeps the old one.
    std::uint32_t zero = 0;
    mw_set_root_index(&zero);
    fake::s().answer = [](const fake::Call& c) { return c.who == "dmf" && c.cmd == 0xbc000031u ? -1 : 0; };
    // Unlike the failures above, this one stops the change, so root 0, set a few lines earlier,
    // stays in place.
    EXPECT_EQ(AMP_system_cmd(0xb0000082u, reinterpret_cast<VP_INT>(u"D:\\"), 0), -2);
    EXPECT_EQ(AMP_system_cmd(0xb0000084u, 0, 0), 0);
  });
}

TEST_F(SystemCmd, SyncAllDrivesVisitsPresentSlotsInOrder) {
  fake::s().cards[0] = fake::card(1, 1, 0x0c);
  fake::s().cards[3] = fake::card(1, 1, 0x0c);
  fake::s().cards[11] = fake::card(0, 0, 0);
  EXPECT_EQ(AMP_system_cmd(0xb0000081u, 0, 0), 0);
  std::vector<std::uint32_t> letters;
  for (const auto& c : fake::s().calls)
    if (c.who == "ff_drive_sync") letters.push_back(c.cmd);
  // D goes first although A has the lower slot number, and slot 11, which has no card, is left
  // out.
  EXPECT_EQ(letters, (std::vector<std::uint32_t>{'D', 'A'}));
  EXPECT_EQ(AMP_system_cmd(0xb0000087u, reinterpret_cast<VP_INT>(u"D:\\NONE"), 0), 0);
  fake::s().cards[4] = fake::card(1, 1, 0x06);
  // The answer is 0 even though the volume was not synchronised; the log line is what tells the
  // difference.
  EXPECT_EQ(AMP_system_cmd(0xb0000088u, 4, 0), 0);
  EXPECT_TRUE(fake::logged("mw_fsi_sync(): NOT FAT32. fsi_sync() were not executed."));
}

}  // namespace
