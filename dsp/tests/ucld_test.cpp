// The microcode loader reading the DSP partition through a test double of
// the firmware-partition calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/ucld.h"
#include "dsp_util.h"
#include "fw_harness.h"
#include "soc/dram.h"
#include "sys/crc32.h"
#include "sys/task_name.h"
#include "test_support/card_image.h"

namespace {

// A non-zero start lets part_read tell absolute addresses from offsets into the partition: an
// address below this one fails instead of reading the wrong bytes.
constexpr std::uint32_t kStart = 0x00300000;  // where the partition sits on the medium

std::vector<std::uint8_t> g_part;
// Counts calls of part_read, failed ones too, so a test can show that a refusal came before the
// medium was touched.
int g_reads = 0;
// A read from this address takes 20 ms (0: none is slow); set once it began.
std::uint32_t g_slow_addr = 0;
bool g_slow_began = false;

int part_check(int) { return 0; }
std::uint32_t part_start(int) { return kStart; }
// Serves g_part at kStart like a medium that ends: a read reaching past the end returns the
// shorter count, one starting exactly at the end returns 0, and one outside returns -1. With only
// 0x50 + 0x1000 bytes in the partition, asking for 0x18000 bytes at kStart + 0x50 gives 0x1000.
int part_read(void* buf, std::uint32_t addr, std::uint32_t len) {
  ++g_reads;
  if (g_slow_addr != 0 && addr == g_slow_addr) {
    g_slow_began = true;
    dly_tsk(20);
  }
  // The lower bound is tested first because the subtraction is unsigned: an address under kStart
  // would wrap to a huge offset. The upper bound keeps g_part.size() - (addr - kStart) from
  // wrapping in the next step.
  if (addr < kStart || addr - kStart > g_part.size()) return -1;
  std::size_t n = std::min<std::size_t>(len, g_part.size() - (addr - kStart));
  std::memcpy(buf, g_part.data() + (addr - kStart), n);
  return static_cast<int>(n);
}
int part_scan(int) { return 0; }
const ucld_flash_t kDouble{part_check, part_start, part_read, part_scan};

using Images = dsptest::UcodeImages;
const Images& images() { return dsptest::ucode_images(); }

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Runs body with the loader started on a copy of part, so the caller's vector stays as it was.
// g_slow_addr is an input set before the call, which is why it is cleared at the end and not here
// with the counters. A smaller body_pri is a higher priority: the default of 120 puts the body
// low, 5 puts it high.
fwh::Run boot_loader(const std::vector<std::uint8_t>& part, const std::function<void()>& body, PRI body_pri = 120) {
  g_part = part;
  g_reads = 0;
  g_slow_began = false;
  fwh::Options opt;
  opt.body_pri = body_pri;
  auto r = fwh::run_bare(fwh::kBootopt | fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog, [&] {
    // The double has to be installed before ucld_init starts the task that reads through it. If
    // init fails, the ASSERT leaves this lambda and body does not run.
    ucld_set_flash(&kDouble);
    ASSERT_EQ(ucld_init(), 0);
    body();
    ucld_set_flash(nullptr);
  }, opt);
  g_slow_addr = 0;
  return r;
}

bool dram_holds_bytes(std::uint32_t addr, const std::vector<std::uint8_t>& b) {
  return std::memcmp(dram_span(addr, static_cast<std::uint32_t>(b.size())), b.data(), b.size()) == 0;
}

// A task named "UCLD" still exists (running or ended, not deleted).
bool loader_task_exists() {
  // A name match alone does not count: ref_tsk must also answer E_OK for that id.
  for (ID id = 1; id <= 96; ++id) {
    T_RTSK st{};
    if (std::string(task_get_name(id)) == "UCLD" && ref_tsk(id, &st) == E_OK) return true;
  }
  return false;
}

std::string log_text() {
  fwh::drain_log();
  return fwh::console();
}

TEST(Ucld, PartitionImagesLandByteExactAtTheLayoutAddresses) {
  const Images& im = images();
  ASSERT_EQ(im.part.size(), 0x50 + im.code.size() + im.memd.size() + im.def.size());
  auto r = boot_loader(im.part, [&] {
    // Guard bytes right after the default binary's image.
    std::memset(dram_span(0xc7eb9c00u + static_cast<std::uint32_t>(im.def.size()), 16), 0x5a, 16);
    EXPECT_EQ(wait_load_ucode_done(1), 0);
    EXPECT_TRUE(dram_holds_bytes(0xc7e00000u, im.code));
    EXPECT_TRUE(dram_holds_bytes(0xc7f00000u, im.memd));
    EXPECT_TRUE(dram_holds_bytes(0xc7eb9c00u, im.def));
    EXPECT_EQ(*static_cast<std::uint8_t*>(dram_ptr(0xc7eb9c00u + static_cast<std::uint32_t>(im.def.size()))), 0x5a);
    std::uint32_t layout[5];
    ucld_get_layout(layout);
    EXPECT_EQ(layout[0], 0xc7e00000u);
    EXPECT_EQ(layout[1], 0xc7f00000u);
    EXPECT_EQ(layout[4], 0xc7eb9c00u);
    // The second wait answers at once; the task is gone.
    SYSTIM t0{}, t1{};
    get_tim(&t0);
    EXPECT_EQ(wait_load_ucode_done(1), 0);
    get_tim(&t1);
    EXPECT_LT(t1.ltime - t0.ltime, 10u);  // no wait on the flag
    EXPECT_EQ(ucld_status() & UCLD_TASK_EXISTS, 0u);
    // Part 3 has no entry in the partition.
    int reads = g_reads;
    // The call answers 0 although it loads nothing; the zero size shows up in the log, and the
    // unchanged read count proves the size was tested before any read.
    EXPECT_EQ(ucld_load_from_partition(3, 0, 0, 0), 0);
    EXPECT_EQ(g_reads, reads);
    std::string log = log_text();
    EXPECT_NE(log.find("UCLD: ERR ucode id 3 size is zero"), std::string::npos);
    EXPECT_NE(log.find("Load main(code) ucode to 0xc7e00000 successful, size = 98304"), std::string::npos);
    EXPECT_NE(log.find("Load sub0(me) ucode to 0xc7f00000 successful, size = 65536"), std::string::npos);
    EXPECT_NE(log.find("Load default binary ucode to 0xc7eb9c00 successful, size = 16384"), std::string::npos);
    EXPECT_NE(log.find("**** UCODE DONE"), std::string::npos);
    EXPECT_NE(log.find("del UCLD task"), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// Builds the value byte by byte, so the result does not depend on the host. Each byte is widened
// to 32 unsigned bits before its shift, since a top byte of 0x80 or more shifted as int would run
// into the sign bit.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

// The DSP model checks these bytes at the layout addresses.
TEST(Ucld, StandInImagesCarryTheirHeaderTableAndVersion) {
  const Images& im = images();
  const std::vector<std::uint8_t>* parts[] = {&im.code, &im.memd, &im.def};
  // Walks the expected image offsets: 0x50, then 0x18050 after code, then 0x28050 after memd.
  std::uint32_t offset = 0x50;
  for (std::uint32_t n = 0; n < 3; ++n) {
    const auto& b = *parts[n];
    SCOPED_TRACE(n);
    // Guards the header reads below, and keeps b.size() - 32 from wrapping.
    ASSERT_GE(b.size(), 0x28u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "UCOD");
    EXPECT_EQ(le32(b, 4), n);
    EXPECT_EQ(le32(b, 8), b.size());
    // This CRC leaves out the 32 header bytes, while the one in the partition table covers the
    // whole image.
    EXPECT_EQ(le32(b, 12), crc32_calc(b.data() + 32, static_cast<UW>(b.size() - 32)));
    for (std::size_t i = 16; i < 32; ++i) EXPECT_EQ(b[i], 0) << i;
    // The partition table: {offset, length, CRC-32 of the image, 0}, then the image there.
    EXPECT_EQ(le32(im.part, 16 * n), offset);
    EXPECT_EQ(le32(im.part, 16 * n + 4), b.size());
    EXPECT_EQ(le32(im.part, 16 * n + 8), crc32_calc(b.data(), static_cast<UW>(b.size())));
    EXPECT_EQ(le32(im.part, 16 * n + 12), 0u);
    EXPECT_TRUE(std::equal(b.begin(), b.end(), im.part.begin() + offset));
    offset += static_cast<std::uint32_t>(b.size());
  }
  // Entries 3 and 4 of the table are zero, which is why loading part 3 finds a size of zero.
  for (std::size_t i = 48; i < 0x50; ++i) EXPECT_EQ(im.part[i], 0) << i;
  EXPECT_EQ(le32(im.code, 0x20), 1u << 16 | 0u);                  // version 1.0
  EXPECT_EQ(le32(im.code, 0x24), 2010u << 16 | 10u << 8 | 7u);    // 2010-10-07
}

// A waiter of higher priority than the loader may come before it ran.
TEST(Ucld, AWaitBeforeTheTaskRanStillWaits) {
  auto r = boot_loader(images().part, [&] {
    EXPECT_EQ(ucld_status() & 0x38u, 0x38u);  // armed although the task has not run
    EXPECT_EQ(wait_load_ucode_done(1), 0);
    EXPECT_NE(log_text().find("**** UCODE DONE"), std::string::npos);
  }, 5);
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// A failed part does not let a waiter stop the task in the middle of the
// next read: the rest loads, then the waits answer -1.
TEST(Ucld, AFailedPartLetsTheTaskFinishBeforeTheWaitsFail) {
  std::vector<std::uint8_t> part = images().part;
  part[0x50 + 100] ^= 1;  // code's CRC fails
  // The slow read is the one starting at memd's first byte, so the body wakes while the task is
  // inside it, with code already failed.
  g_slow_addr = kStart + 0x50 + static_cast<std::uint32_t>(images().code.size());  // memd
  auto r = boot_loader(part, [&] {
    while (!g_slow_began) dly_tsk(1);
    EXPECT_EQ(ucld_query(1), 0);  // still loading
    EXPECT_EQ(wait_load_ucode_done(1), -1);
    EXPECT_TRUE(dram_holds_bytes(0xc7f00000u, images().memd));
    EXPECT_TRUE(dram_holds_bytes(0xc7eb9c00u, images().def));
    EXPECT_EQ(ucld_status() & UCLD_ERROR, UCLD_ERROR);
    std::string log = log_text();
    EXPECT_NE(log.find("UCLD: ERR ucode id 0 crc mismatch"), std::string::npos);
    EXPECT_NE(log.find("Load default binary ucode to 0xc7eb9c00 successful"), std::string::npos);
    EXPECT_EQ(log.find("**** UCODE DONE"), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(Ucld, QueryAndMarkDone) {
  auto r = boot_loader(images().part, [&] {
    EXPECT_EQ(ucld_query(4), 0);  // loaded, never marked, the task still there
    EXPECT_EQ(wait_load_ucode_done(1), 0);
    EXPECT_EQ(ucld_query(1), static_cast<int>(UCLD_MAIN_DONE));
    // With the task gone nothing will finish an unmarked type, so the answer changes from 0
    // (pending) to -1.
    EXPECT_EQ(ucld_query(4), -1);  // the task is gone
    EXPECT_EQ(ucld_raise_priority(9), -1);
    EXPECT_EQ(ucld_mark_done(4), 0);
    EXPECT_EQ(ucld_query(4), static_cast<int>(UCLD_TYPE4_DONE));
    EXPECT_EQ(wait_load_ucode_done(4), 0);
    EXPECT_EQ(ucld_load_part(5), -1);
    EXPECT_EQ(ucld_load_part(2), 0);
    EXPECT_NE(log_text().find("chgnge UCLD pri ERR"), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// Tables the loader refuses: nothing is loaded outside a part's room and
// the waits answer -1 without "UCODE DONE".
struct Refusal {
  const char* what;
  // Edits the copy of the partition in place before it is booted. Entry n of the table sits at 16
  // * n, with the offset at + 0 and the length at + 4.
  void (*spoil)(std::vector<std::uint8_t>& part);
  const char* message;
  // Set where the whole table is refused. In the other cases parts with good entries may still be
  // loaded, so their areas are not required to be untouched.
  bool loads_nothing = false;
};
const Refusal kRefusals[] = {
    {"header offset 0x40", [](std::vector<std::uint8_t>& p) { put32(p, 0, 0x40); }, "ERR: main offset ERR", true},
    {"memd over its room (the end of DRAM)",
     [](std::vector<std::uint8_t>& p) {
       put32(p, 16 + 4, 0x100001);
       // The partition grows with the length, so the size check and not a short read is what
       // refuses the part.
       p.resize(p.size() + 0x100001, 0xee);
     },
     "UCLD: ERR ucode id 1 size 1048577 is over its room 1048576"},
    {"memd of length 0", [](std::vector<std::uint8_t>& p) { put32(p, 16 + 4, 0); }, "UCLD: ERR ucode id 1 size is zero"},
    {"default binary over its room",
     [](std::vector<std::uint8_t>& p) {
       put32(p, 32 + 4, 0x40001);
       p.resize(p.size() + 0x40001, 0xee);
     },
     "UCLD: ERR ucode id 2 size 262145 is over its room 262144"},
    {"code over its room",
     [](std::vector<std::uint8_t>& p) {
       // Code's room is the gap up to the default binary: 0xc7eb9c00 - 0xc7e00000 = 0xb9c00, or
       // 760832 bytes. This length is one more.
       put32(p, 4, 0xb9c01);
       p.resize(0x50 + 0xb9c01 + 0x20000, 0xee);
     },
     "UCLD: ERR ucode id 0 size 760833 is over its room 760832"},
    {"memd crc",
     [](std::vector<std::uint8_t>& p) { p[0x50 + 0x18000 + 100] ^= 1; },
     "UCLD: ERR ucode id 1 crc mismatch"},
    {"short partition", [](std::vector<std::uint8_t>& p) { p.resize(0x50 + 0x1000); }, "UCLD: ERR ucode id 0 read"},
};

TEST(Ucld, BadTablesLoadNothingAndTheWaitsFail) {
  for (const Refusal& k : kRefusals) {
    SCOPED_TRACE(k.what);
    std::vector<std::uint8_t> part = images().part;
    k.spoil(part);
    auto r = boot_loader(part, [&] {
      std::memset(dram_span(0xc7eb9c00u + 0x40000, 16), 0x5a, 16);  // the VIN shadow area
      for (std::uint32_t a : {0xc7e00000u, 0xc7f00000u, 0xc7eb9c00u}) std::memset(dram_span(a, 16), 0xa5, 16);
      EXPECT_EQ(wait_load_ucode_done(1), -1);
      EXPECT_EQ(wait_load_ucode_done(2), -1);
      EXPECT_FALSE(loader_task_exists()) << "the ended task was left behind";
      EXPECT_EQ(*static_cast<std::uint8_t*>(dram_ptr(0xc7eb9c00u + 0x40000)), 0x5a);
      if (k.loads_nothing) {
        for (std::uint32_t a : {0xc7e00000u, 0xc7f00000u, 0xc7eb9c00u})
          EXPECT_EQ(*static_cast<std::uint8_t*>(dram_ptr(a)), 0xa5) << std::hex << a;
      }
      std::string log = log_text();
      EXPECT_NE(log.find(k.message), std::string::npos) << log;
      EXPECT_EQ(log.find("**** UCODE DONE"), std::string::npos);
    });
    EXPECT_TRUE(r.body_finished) << r.detail;
  }
}

}  // namespace
