// The LUN table over storage operations of drives held in memory: unit
// status and its changed bit, capacity, busy marks, and the disk signature
// of a fixed write-protected drive.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "fw_harness.h"
#include "sys/printk.h"
#include "sys/rtc.h"
#include "usb/msc.h"

namespace {

// Checks the LUN table by giving it storage operations that work on byte vectors instead of cards.
// run() empties the disks, starts a bare firmware run and resets the table to kOps before the test
// body. The body adds drives to make units, then changes Disk fields to act out removal, return or
// protection of a medium. The table meets such a change only through the d_ operations, so each
// check asks it for status or data afterwards. The counters in Disk show which calls reached a
// drive.
constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog;

struct Disk {
  bool present = true;
  bool ready = true;
  std::uint8_t wp = 0;
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(64 * 512);
  int writes = 0;
  int locks = 0;
};
// Indexing with [] creates a missing entry, so a drive a test never touched is present, ready,
// writable and holds 64 zeroed sectors.
std::map<int, Disk> g_disks;

// The range check is against the vector: sector 63 with count 1 ends at 64 * 512 = 32768 and
// passes, count 2 would need 33280 and fails.
int d_read(int drive, std::uint8_t* buf, std::uint32_t sector, std::uint32_t count) {
  Disk& d = g_disks[drive];
  if (!d.present || (sector + count) * 512 > d.bytes.size()) return -1;
  std::copy_n(d.bytes.begin() + sector * 512, count * 512, buf);
  return 0;
}
// Only a write that succeeds is counted, so the count equals the changes made to the disk.
int d_write(int drive, const std::uint8_t* buf, std::uint32_t sector, std::uint32_t count) {
  Disk& d = g_disks[drive];
  if (!d.present || (sector + count) * 512 > d.bytes.size()) return -1;
  std::copy_n(buf, count * 512, d.bytes.begin() + sector * 512);
  ++d.writes;
  return 0;
}
// Ignores the ready flag, so a test can have a medium that is in the slot yet not ready for the
// host.
int d_info(int drive, scardmgr_status_t* st) {
  Disk& d = g_disks[drive];
  if (!d.present) return -1;
  st->present = 1;
  st->sectors = static_cast<UW>(d.bytes.size() / 512);
  st->sector_size = 512;
  st->write_protect = d.wp;
  st->part_type = 0x0c;
  return 0;
}
int d_ready(int drive) { return g_disks[drive].present && g_disks[drive].ready ? 1 : 0; }
// Answers the new lock count, 1 after the first lock.
int d_lock(int drive) { return ++g_disks[drive].locks; }
int d_unlock(int drive) { return --g_disks[drive].locks; }
const msc_storage_ops_t kOps{d_read, d_write, d_info, d_ready, d_lock, d_unlock};

void run(const std::function<void()>& body) {
  g_disks.clear();
  fwh::Run r = fwh::run_bare(kServices, [&] {
    msc_lun_reset(&kOps);
    body();
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// Reads the four signature bytes as a little-endian word. The top byte is widened before its
// shift, because 0x80 or more shifted by 24 would land in the sign bit of an int.
std::uint32_t signature(int drive) {
  const auto& b = g_disks[drive].bytes;
  return static_cast<std::uint32_t>(b[440] | b[441] << 8 | b[442] << 16 | static_cast<std::uint32_t>(b[443]) << 24);
}

TEST(MscLun, UnitsFollowMountOrderAndStatusCarriesTheChangedBit) {
  run([] {
    EXPECT_EQ(usb_msc_media_ready(), 0);
    // The drives are added as 3, then 2, so a table that sorted by drive number would fail: LUN 0
    // must be drive 3.
    for (int drive : {3, 2}) {
      ASSERT_EQ(msc_lun_set_attributes(drive, 1, 0), 0);
      ASSERT_EQ(msc_lun_add(drive), 0);
    }
    EXPECT_EQ(usb_msc_lun_count(), 2);
    EXPECT_EQ(usb_msc_lun_record(0)->lun, 0);
    EXPECT_EQ(usb_msc_lun_record(1)->lun, 1);
    EXPECT_EQ(usb_msc_lun_record(2), nullptr) << "one past the last unit";
    g_disks[2].present = false;
    // The first command after a start: every unit with a medium is changed.
    EXPECT_EQ(usb_msc_lun_refresh_all(), 1) << "drive 2 has no medium";
    EXPECT_EQ(usb_msc_lun_record(0)->status, MSC_ST_PRESENT | MSC_ST_CHANGED);
    EXPECT_EQ(usb_msc_lun_record(1)->status, 0u);
    // The changed bit stays until it is cleared, so it is taken here to let the next status call
    // prove that nothing new happened.
    ASSERT_EQ(msc_lun_clear_status(0, MSC_ST_CHANGED), 0);
    EXPECT_EQ(usb_msc_lun_status(0), MSC_ST_PRESENT) << "no change while it stays";
    // The medium goes, then comes back write-protected.
    g_disks[3].present = false;
    // Losing the medium counts as a change too, and the present bit goes with it.
    EXPECT_EQ(usb_msc_lun_status(0), MSC_ST_CHANGED);
    EXPECT_EQ(usb_msc_lun_record(0)->capacity, 0u);
    msc_lun_clear_status(0, MSC_ST_CHANGED);
    g_disks[3].present = true;
    g_disks[3].wp = 1;
    EXPECT_EQ(usb_msc_lun_status(0), MSC_ST_PRESENT | MSC_ST_CHANGED | MSC_ST_WP);
    g_disks[3].wp = 0;
    // The attribute is set by drive number, not LUN. The disk itself is writable again, so the bit
    // below can only come from the attribute.
    ASSERT_EQ(msc_lun_set_write_protect(3, 1), 0);
    EXPECT_NE(usb_msc_lun_status(0) & MSC_ST_WP, 0u) << "the drive's attribute protects too";
    // A medium not ready for the host (the camera owns it): absent.
    g_disks[3].ready = false;
    EXPECT_EQ(usb_msc_lun_status(0) & MSC_ST_PRESENT, 0u);
    // Null result pointers are accepted here, where the unit has no medium to describe.
    EXPECT_EQ(usb_msc_lun_info(0, nullptr, nullptr, nullptr), 0);
    g_disks[3].ready = true;
    std::uint32_t capacity = 0, type = 0;
    std::uint16_t block = 0;
    EXPECT_EQ(usb_msc_lun_info(0, &capacity, &block, &type), 1);
    EXPECT_EQ(capacity, 64u);
    EXPECT_EQ(block, 512);
    EXPECT_EQ(type, 0x0cu);
    EXPECT_EQ(usb_msc_lun_info(2, &capacity, &block, &type), 0);
    EXPECT_EQ(usb_msc_lun_status(-1), 0u);
    msc_lun_remove_last();
    EXPECT_EQ(usb_msc_lun_count(), 1);
    msc_lun_reset(nullptr);
    EXPECT_EQ(usb_msc_media_ready(), -1);
    EXPECT_EQ(usb_msc_lun_count(), 0);
  });
}

TEST(MscLun, BusyMarksReadWriteAndBadDrives) {
  run([] {
    ASSERT_EQ(msc_lun_add(0), 0);
    // Lets the clock run so that a recorded access time can be told from an initial zero.
    dly_tsk(25);
    ASSERT_EQ(msc_lun_set_busy(0, 0x28), 0);
    std::uint32_t busy = 0;
    std::uint64_t at = 0;
    ASSERT_EQ(msc_lun_get_busy(0, &busy), 0);
    EXPECT_EQ(busy, MSC_BUSY_ANY | 1u);
    ASSERT_EQ(msc_lun_get_access_time(0, &at), 0);
    EXPECT_GE(at, 25u);
    ASSERT_EQ(msc_lun_set_busy(0, 0x12), 0);  // INQUIRY: bit 31 only, no time
    // The marks are flags, not counts: INQUIRY set bit 31 again, yet this one clear takes it away.
    ASSERT_EQ(msc_lun_clear_busy(0, 0x28), 0);
    msc_lun_get_busy(0, &busy);
    EXPECT_EQ(busy, 0u) << "clearing takes bit 31 with the opcode's bit";
    ASSERT_EQ(msc_lun_set_busy(0, 0x2f), 0);
    msc_lun_get_busy(0, &busy);
    EXPECT_EQ(busy, MSC_BUSY_ANY | 4u);
    // Unit 1 does not exist. The failure value differs by function: -1 here, 0 from
    // msc_lun_mark_ejected() and the read and write calls.
    EXPECT_EQ(msc_lun_set_busy(1, 0x28), -1);
    EXPECT_EQ(msc_lun_mark_ejected(1), 0);
    EXPECT_EQ(msc_lun_mark_ejected(0), 1);
    EXPECT_NE(usb_msc_lun_record(0)->status & MSC_ST_EJECTED, 0u);

    std::array<std::uint8_t, 1024> buf{};
    buf.fill(0x5a);
    EXPECT_EQ(msc_lun_write(0, buf.data(), 63, 1), 1);
    EXPECT_EQ(msc_lun_write(0, buf.data(), 63, 2), 0) << "past the last sector";
    // Wiped first, so that 0x5a found below must have come from the disk.
    buf.fill(0);
    EXPECT_EQ(msc_lun_read(0, buf.data(), 63, 1), 1);
    EXPECT_EQ(buf[511], 0x5a);
    EXPECT_EQ(msc_lun_read(1, buf.data(), 0, 1), 0);
    EXPECT_EQ(msc_lun_lock(0), 1);
    EXPECT_EQ(g_disks[0].locks, 1);
    // d_unlock() itself answers 0 here, as the count falls from 1 to 0, so the 1 is the table's
    // own word for success.
    EXPECT_EQ(msc_lun_unlock(0), 1);
    EXPECT_EQ(g_disks[0].locks, 0);

    EXPECT_EQ(msc_lun_add(14), -1);
    EXPECT_EQ(msc_lun_set_name(14, 'O', "x"), -1);
    EXPECT_EQ(msc_lun_set_name(13, 'Z', std::string(80, 'n').c_str()), 0);
    printk_flush();
    EXPECT_NE(fwh::console().find("[msc] invalid drive: 14"), std::string::npos);
  });
}

TEST(MscLun, AFixedWriteProtectedDriveGetsADiskSignatureSeededByTheClock) {
  struct Case {
    const char* name;
    int removable, wp;
    std::uint32_t before;
    bool signed_now;
  };
  const Case cases[] = {
      {"fixed, write-protected, no signature", 0, 1, 0, true},
      {"fixed, write-protected, signed", 0, 1, 0x12345678u, false},
      {"removable, write-protected", 1, 1, 0, false},
      {"fixed, writable", 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    // A run for each case gives it a fresh disk and a write count of zero.
    run([&] {
      // The reference stays good through msc_lun_add(), since d_write() copies into the vector in
      // place.
      auto& b = g_disks[5].bytes;
      for (int i = 0; i < 4; ++i) b[440 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(c.before >> (8 * i));
      b[510] = 0x55;
      b[511] = 0xaa;
      ASSERT_EQ(msc_lun_set_attributes(5, c.removable, c.wp), 0);
      ASSERT_EQ(msc_lun_add(5), 0);
      if (c.signed_now) {
        EXPECT_NE(signature(5), 0u) << c.name;
        EXPECT_EQ(g_disks[5].writes, 1) << c.name;
        EXPECT_EQ(b[510], 0x55) << "the rest of sector 0 is kept";
      } else {
        EXPECT_EQ(signature(5), c.before) << c.name;
        EXPECT_EQ(g_disks[5].writes, 0) << c.name;
      }
    });
  }
  // One clock, one value; another calendar time, another value.
  auto sign_at = [](std::uint32_t sec) {
    std::uint32_t sig = 0;
    run([&] {
      sys_tm tm{};
      rtc_sec_to_time(&sec, 0, &tm);
      // The clock must be set before msc_lun_add(), which is where the signature is made.
      sys_set_time(&tm);
      msc_lun_set_attributes(6, 0, 1);
      msc_lun_add(6);
      sig = signature(6);
    });
    return sig;
  };
  const std::uint32_t a = sign_at(1000000000u);
  EXPECT_EQ(sign_at(1000000000u), a);
  EXPECT_NE(sign_at(1300000000u), a);
}

}  // namespace
