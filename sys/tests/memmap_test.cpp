// Memory map, translation tables, aligned buffers, task names, CPU routines
// and the small utilities.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fw_harness.h"
#include "soc/dram.h"
#include "sys/cpu.h"
#include "sys/exception.h"
#include "sys/memmap.h"
#include "sys/printk.h"
#include "sys/task_name.h"

namespace {

// A test that checks console text passes `out` and looks after the run; its body drains the log
// first so that the lines have reached the console.
void run(unsigned services, const std::function<void()>& body, fwh::Run* out = nullptr) {
  fwh::Run r = fwh::run_bare(services, body);
  EXPECT_TRUE(r.body_finished) << r.detail;
  if (out) *out = r;
}

TEST(Memmap, TranslationTablesGiveEachRegionItsPolicy) {
  run(fwh::kPools, [] {
    struct Case {
      std::uint32_t va;
      std::uint32_t desc;
    };
    // Each expected word is the physical address plus attribute bits, and 0 is a fault. In the
    // page entries 0x8 is the cache bit and 0x4 the buffer bit: 0xffe has both (write-back), 0x00a
    // only the first (write-through), 0xff2 neither (uncached).
    const Case cases[] = {
        {0x00000000u, 0},                        // fault below the registers
        {0x5ff00000u, 0},
        {0x60003000u, 0x60000c12u},              // register sections
        {0x7ff00000u, 0x7ff00c12u},
        {0x80000000u, 0},
        {0xc0000000u, 0xc0000ff2u},              // fios/dma: uncached pages
        {0xc007f000u, 0xc007fff2u},
        {0xc0080000u, 0xc0080ffeu},              // log buffers: cached
        {0xc0100000u, 0xc010000au},              // code: read-only write-through
        {0xc0480000u, 0xc048000au},
        {0xc0481000u, 0xc0481ffeu},              // data after it: write-back
        {0xc0a40000u, 0xc0a40ffeu},              // cached heap
        {0xc34a0000u, 0xc34a0ff2u},              // non-cached heap
        {0xc34ff000u, 0xc34ffff2u},
        {0xc3500000u, 0xc3500c12u},              // dsp sections
        {0xc7f00000u, 0xc7f00c12u},
        {0xc8000000u, 0},
        {0xfff00000u, 0xc010000au},              // vector table onto the image
        {0xffff0000u, 0xc010000au},              // the high vectors: the image's first page
    };
    for (const Case& c : cases) EXPECT_EQ(mmu_lookup(c.va), c.desc) << std::hex << c.va;
    // First-level entries of the coarse tables point at consecutive 1 KB tables.
    const std::uint32_t* l1 = mmu_l1_table();
    EXPECT_EQ(l1[0xc00] & 0x3ffu, 0x11u);
    // A coarse table has 256 entries of 4 bytes, 1024 bytes in all, and maps the 1 MB of one
    // first-level entry.
    EXPECT_EQ(l1[0xc01] - l1[0xc00], 1024u);
    // The first-level table takes 16384 bytes and the coarse tables follow it. Entries 0xc00 to
    // 0xc34 use the first 53 of them, so 0xfff gets the one with index 53.
    EXPECT_EQ(l1[0xfff] & ~0x3ffu, MMU_TABLE_ADDR + 16384 + 53 * 1024);
    // The ARM MMU needs its first-level table on a 16 KB boundary.
    EXPECT_EQ(MMU_TABLE_ADDR % 16384, 0u);
    EXPECT_TRUE(mmu_enabled());
    EXPECT_EQ(memmap.total, 0x08000000u);
    // Adding a full 64 KB before the mask moves even an aligned end up: both 0xc0a30000 and
    // 0xc0a31234 would give 0xc0a40000.
    EXPECT_EQ(memmap.cached_heap.start, (IMAGE_END + 0x10000u) & 0xffff0000u);
    // The end of a region is its last byte, hence the + 1.
    EXPECT_EQ(memmap.cached_heap.end + 1, memmap.noncached_heap.start);
  });
}

TEST(Memmap, AlignedBuffersComeFromTheirPool) {
  fwh::Run r;
  run(
      fwh::kPools | fwh::kLog,
      [] {
        void *al = nullptr, *raw = nullptr;
        // The last argument picks the pool, 1 for cached and 0 for non-cached. `al` is the address
        // to use, `raw` the block to hand back on release.
        ASSERT_EQ(get_align_buf(&al, &raw, 100, 32, 1), 0);
        std::uint32_t a = dram_addr(raw);
        EXPECT_GE(a, memmap.cached_heap.start);
        EXPECT_LE(a, memmap.cached_heap.end);
        EXPECT_EQ(dram_addr(al) % 32, 0u);
        if (a % 32 == 0) {
          EXPECT_EQ(dram_addr(al), a + 32);  // an aligned block still moves up
        }
        // The aligned address is always above the raw one, by 1 to 32 bytes, so the block has to
        // be larger than the 100 bytes asked for.
        EXPECT_GT(dram_addr(al), a);
        EXPECT_LE(dram_addr(al), a + 32);
        std::memset(al, 0x5a, 100);  // the whole buffer is usable
        // A release to the wrong pool fails and leaves the block allocated, which is why the next
        // release still succeeds.
        EXPECT_EQ(rel_align_buf(raw, 0), -1);  // wrong pool
        EXPECT_EQ(rel_align_buf(raw, 1), 0);

        ASSERT_EQ(get_align_buf(&al, &raw, 4096, 2048, 0), 0);
        EXPECT_GE(dram_addr(raw), memmap.noncached_heap.start);
        EXPECT_EQ(dram_addr(al) % 2048, 0u);
        EXPECT_EQ(rel_align_buf(raw, 0), 0);

        EXPECT_EQ(get_align_buf(&al, &raw, 64, 24, 1), -1);
        // The non-cached heap spans 0x60000 bytes, so a request for 0x100000 can never be met.
        EXPECT_EQ(get_align_buf(&al, &raw, 0x100000, 32, 0), -1);  // bigger than NON-HEAP
        ASSERT_TRUE(fwh::drain_log());
      },
      &r);
  for (const char* line : {"rel_mpl() failed in rel_align_buf\r\n", "pget_mpl() failed in get_align_buf\r\n",
                           "get_align_buf(): alignment 24 is not a power of two\r\n"})
    EXPECT_NE(r.console.find(line), std::string::npos) << line;
}

TEST(Memmap, PoolMapAndMemoryUsage) {
  fwh::Run r;
  run(
      fwh::kPools | fwh::kLog,
      [] {
        print_memory_usage(&memmap);
        mpl_map_print();
        ASSERT_TRUE(fwh::drain_log());
      },
      &r);
  EXPECT_EQ(r.console.find("ramdisk"), std::string::npos);
  EXPECT_EQ(r.console.find("cached_heap2"), std::string::npos);
  EXPECT_NE(r.console.find("non-cached heap:    0xc34a0000 - 0xc34fffff [0x00060000]\r\n"), std::string::npos);
  EXPECT_NE(r.console.find(" ID      ADDR       SIZE\r\n==========================\r\n"), std::string::npos);
  // Pool 2 is the non-cached heap: 0xc3500000 - 0xc34a0000 = 0x60000. The leading line feed ties
  // the match to the start of a row.
  EXPECT_NE(r.console.find("\n00000002 0x00060000 0xc34a0000\r\n"), std::string::npos) << r.console;
  EXPECT_NE(r.console.find(" HOLES              00000001\r\n"), std::string::npos);
}

TEST(Utilities, ElapsedTimeAcrossTheLowWordWrap) {
  run(fwh::kIrq | fwh::kTick, [] {
    // Leaves 16 ms before the low word wraps. After 32 ms it stands at 0x10, and the unsigned
    // difference 0x10 - 0xfffffff0 is still 32.
    SYSTIM near_wrap{0, 0xfffffff0u};
    ASSERT_EQ(set_tim(&near_wrap), E_OK);
    SYSTIM s{}, e{};
    get_time_start(&s);
    dly_tsk(32);
    EXPECT_EQ(get_time_end(&s, &e), 32u);
    EXPECT_LT(e.ltime, s.ltime);  // the low word did wrap
  });
}

TEST(Utilities, PathsWildcardsAndReplacement) {
  EXPECT_EQ(drive_letter_to_index('D'), 3);
  EXPECT_EQ(drive_letter_to_index('z'), 25);
  EXPECT_EQ(drive_index_to_letter(0), 'a');
  EXPECT_EQ(str_find_wildcard("ab*c*"), 2);
  EXPECT_EQ(str_find_wildcard("abc"), -1);
  // Null gives 0, the same as a star in first place, and not the -1 of a string without one.
  EXPECT_EQ(str_find_wildcard(nullptr), 0);
  const std::uint16_t w[] = {'a', '*', 0};
  EXPECT_EQ(wcs_find_wildcard(w), 1);
  // The position is that of the character after the last backslash: 3 for "d:\", 5 for "DCIM\" and
  // 9 for "100MEDIA\" make 17.
  EXPECT_EQ(path_basename_pos("d:\\DCIM\\100MEDIA\\A.JPG"), 17);
  EXPECT_EQ(path_basename_pos("A.JPG"), 0);
  EXPECT_EQ(path_basename_pos(""), 0);
  const std::uint16_t wp[] = {'d', ':', '\\', 'x', 0};
  EXPECT_EQ(wpath_basename_pos(wp), 3);
  EXPECT_EQ(path_has_no_drive("d:\\x"), 0);
  EXPECT_EQ(path_has_no_drive("\\x"), 1);
  EXPECT_EQ(path_has_no_drive("d"), 1);
  EXPECT_EQ(path_has_no_drive(nullptr), 1);
  EXPECT_EQ(wpath_has_no_drive(wp), 0);

  // A wildcard pattern becomes a regular expression: dots first, then stars.
  char pat[64] = "IMG_*.J*";
  // With the stars first, the dots that ".*" brings in would be escaped too, and "IMG_*" would end
  // as "IMG_\.*".
  EXPECT_EQ(str_replace_char(pat, sizeof pat, ".", "\\."), 1);
  // Two stars are replaced but the result is 1: it says that something was replaced, not how
  // often.
  EXPECT_EQ(str_replace_char(pat, sizeof pat, "*", ".*"), 1);
  EXPECT_STREQ(pat, "IMG_.*\\.J.*");
  EXPECT_EQ(str_replace_char(pat, sizeof pat, "#", "x"), 0);
  // The caller's buffer bounds the result.
  char small[7] = "a.b.c";
  // The full result "a\.b\.c" needs 7 characters and a terminator. The buffer holds 7 bytes, so
  // the last "c" is dropped and the string stays terminated.
  EXPECT_EQ(str_replace_char(small, sizeof small, ".", "\\."), 1);
  EXPECT_STREQ(small, "a\\.b\\.");
  std::string longer(300, '*');
  std::vector<char> buf(longer.begin(), longer.end());
  buf.resize(600, '\0');
  EXPECT_EQ(str_replace_char(buf.data(), 600, "*", ".*"), 1);
  // The full result would be 600 characters. It stops at 255 although the buffer has room for
  // more, so long patterns are cut whatever size the caller gives.
  EXPECT_EQ(std::strlen(buf.data()), 255u);
}

TEST(Utilities, CompareReportsAndDumps) {
  fwh::Run r;
  run(
      fwh::kPools | fwh::kLog,
      [] {
        const std::uint8_t a[] = {1, 2, 3, 4};
        // Only the first and the last byte differ, so both reports have a neighbour outside the
        // range.
        const std::uint8_t b[] = {9, 2, 3, 8};
        EXPECT_EQ(mem_compare_report(a, a, 4), 0);
        EXPECT_EQ(mem_compare_report(a, b, 4), 2);
        EXPECT_EQ(mem_compare_dump(a, b, 4), 2);
        ASSERT_TRUE(fwh::drain_log());
      },
      &r);
  // Neighbours outside the range read as 0.
  EXPECT_NE(r.console.find("\nsrc 0x00: 0x00 [0x01] 0x02\r\ndst 0x00: 0x00 [0x09] 0x02\r\n"), std::string::npos)
      << r.console;
  EXPECT_NE(r.console.find("src 0x03: 0x03 [0x04] 0x00\r\n"), std::string::npos);
  EXPECT_NE(r.console.find("(data error byte counts 2)\r\n"), std::string::npos);
}

TEST(Utilities, RomCopyWithoutARomFileSystem) {
  run(fwh::kPools, [] {
    const std::uint16_t dest[] = {'d', ':', '\\', 'x', 0};
    EXPECT_EQ(romfs_copy_to_file(dest, "logo.jpg"), -1);
    EXPECT_EQ(romfs_copy_to_file(nullptr, "logo.jpg"), -1);
  });
}

TEST(TaskNames, TableOfNames) {
  run(fwh::kIrq | fwh::kTick, [] {
    EXPECT_STREQ(task_get_name(0), "?");  // the body is unnamed
    task_set_name(0, "body");
    // Id 0 stands for the calling task, and the body runs as task 1, so the name set through 0 is
    // read back through 1.
    EXPECT_STREQ(task_get_name(1), "body");
    static ID child = fwh::spawn(60, [] { task_set_name(0, "child"); });
    // There is no wait before this check, so the child has to run and name itself before the body
    // goes on.
    EXPECT_STREQ(task_get_name(child), "child");
    EXPECT_STREQ(task_get_name(97), "?");
    EXPECT_STREQ(task_get_name(-1), "?");
    EXPECT_STREQ(task_get_name(50), "?");
    // An id out of range and a null name are both ignored; neither call may disturb the table.
    task_set_name(97, "nope");
    task_set_name(5, nullptr);
    std::string longname(200, 'n');
    task_set_name(7, longname.c_str());
    // A name keeps at most 127 characters; the rest of the 200 is cut off.
    EXPECT_EQ(std::string(task_get_name(7)), std::string(127, 'n'));
    task_set_name(7, "short");
    // The shorter name must replace the long one completely, with none of its tail left.
    EXPECT_STREQ(task_get_name(7), "short");
    // From a handler, id 0 names nobody.
    T_CALM a{TA_HLNG, 0, [](VP_INT) { task_set_name(0, "handler"); }};
    ER_ID alm = acre_alm(&a);
    sta_alm(alm, 0);
    dly_tsk(2);
    // The alarm handler has no task of its own, and id 0 there must not rename the task it
    // interrupted.
    EXPECT_STREQ(task_get_name(1), "body");
  });
}

TEST(Cpu, BlockCopiesMoveWholeBlocksOnly) {
  std::vector<std::uint8_t> src(100);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i + 1);
  using Copy = void (*)(const void*, void*, std::uint32_t);
  // The first two routines take the source first, the other three the destination first. The
  // lambdas swap the arguments so that one loop can drive them all.
  const Copy copies[] = {
      blkcpy32_to_half,
      blkcpy32_to_bytes,
      [](const void* s, void* d, std::uint32_t n) { blkcpy_half_to_word(d, s, n); },
      [](const void* s, void* d, std::uint32_t n) { blkcpy_bytes_to_word(d, s, n); },
      [](const void* s, void* d, std::uint32_t n) { memcpy32_aligned(d, s, n); },
  };
  for (Copy copy : copies) {
    for (std::uint32_t count : {31u, 64u, 70u}) {
      // One spare byte in front catches a write before the destination, and the bytes past the
      // copied blocks must stay 0.
      std::vector<std::uint8_t> dst(101, 0);
      copy(src.data(), dst.data() + 1, count);  // destination off by one byte
      // Counts are rounded down to blocks of 32: 31 copies nothing, and 64 and 70 both copy 64
      // bytes.
      std::uint32_t whole = count / 32 * 32;
      for (std::uint32_t i = 0; i < 100; ++i)
        ASSERT_EQ(dst[i + 1], i < whole ? src[i] : 0) << count << " byte " << i;
      EXPECT_EQ(dst[0], 0);
    }
  }
  EXPECT_EQ(nop_return_zero(), 0);
}

TEST(Exceptions, DumpAndBacktraceLines) {
  fwh::Run r;
  run(
      fwh::kPools | fwh::kLog,
      [] {
        // An APCS frame chain in DRAM: fp points at the saved pc.
        auto put = [](std::uint32_t addr, std::uint32_t v) { std::memcpy(dram_span(addr, 4), &v, 4); };
        const std::uint32_t f1 = 0xc00e0100u, f2 = 0xc00e0200u;
        // From the frame pointer down, the words are the saved pc, lr at -4, sp at -8 and the
        // caller's frame pointer at -12. A zero in the last one ends the chain.
        put(f1, 0xc0101000u);
        put(f1 - 4, 0xc0101004u);
        put(f1 - 8, 0xc0c000f0u);
        put(f1 - 12, f2);
        put(f2, 0xc0102000u);
        put(f2 - 4, 0xc0102004u);
        put(f2 - 8, 0xc0c001f0u);
        put(f2 - 12, 0);
        oops_backtrace_fp(f1, 0x13);
        // 0x33 is 0x13 with the Thumb bit 0x20 set; the walk is refused on that bit alone, as the
        // frames are the same.
        oops_backtrace_fp(f1, 0x33);  // Thumb
        put(f2 - 12, f1);             // a loop ends the walk
        oops_backtrace_fp(f1, 0x13);
        exc_regs_t regs{};
        // The top digit 6 is Z and C. The low byte 0xd7 is 0x80 (IRQs off), 0x40 (FIQs off) and
        // mode 0x17; set flags print as capitals, hence "nZCv".
        regs.cpsr = 0x600000d7;  // Z C, IRQs and FIQs off, abort mode
        oops_dump(&regs);
        EXPECT_STREQ(exc_mode_name(0x10), "USER_32");
        EXPECT_STREQ(exc_mode_name(0x1b), "UND_32");
        EXPECT_STREQ(exc_mode_name(0x05), "UK5_26");
        ASSERT_TRUE(fwh::drain_log());
      },
      &r);
  const char* lines[] = {
      "backtrace (ARM/ACPS):\r\n[pc : 0xc0101000] <lr : 0xc0101004> <sp : 0xc0c000f0> <fp : 0xc00e0200>\r\n"
      "[pc : 0xc0102000] <lr : 0xc0102004> <sp : 0xc0c001f0> <fp : 0x       0>\r\nbacktraced 2 stack frames\r\n",
      "backtrace (THUMB/ACPS): not supported!\r\n",
      "<fp : 0xc00e0100>\r\nbacktraced 2 stack frames\r\n",
      "Flags: nZCv\r\nIRQs off  FIQs off  Mode ABT_32\r\n",
  };
  for (const char* l : lines) EXPECT_NE(r.console.find(l), std::string::npos) << l << "\n" << r.console;
}

TEST(Exceptions, FloatingPointTrapMask) {
  bool after_untrapped = false;
  fwh::Run r;
  run(
      0,
      [&] {
        EXPECT_EQ(fp_trap_mask() & FP_TRAP_MASK, 0u);
        fp_trap_init();
        EXPECT_EQ(fp_trap_mask() & FP_TRAP_MASK, FP_TRAP_DIVZERO);
        // Invalid operation, overflow, underflow and inexact are not trapped:
        // the run goes on, nothing is printed, the mask stays.
        for (std::uint32_t cause : {0x04000000u, 0x10000000u, 0x20000000u, 0x40000000u})
          fp_raise_exception(cause);
        // Reached only if none of the four raises above ended the body.
        after_untrapped = true;
        EXPECT_EQ(fp_trap_mask() & FP_TRAP_MASK, FP_TRAP_DIVZERO);
        // -7 / 2 is -3.5; rounding down would give -4.
        EXPECT_EQ(sys_idiv(-7, 2), -3);  // towards zero
        EXPECT_EQ(sys_idiv(7, -2), -3);
        // The one quotient that does not fit wraps as the ARM routine does.
        EXPECT_EQ(sys_idiv(INT32_MIN, -1), INT32_MIN);
        EXPECT_EQ(sys_idiv(INT32_MIN, 1), INT32_MIN);
        EXPECT_EQ(sys_udiv(7, 2), 3u);
        EXPECT_EQ(sys_udiv(0xffffffffu, 1), 0xffffffffu);
        EXPECT_EQ(sys_fdiv(1.0, 4.0), 0.25);
      },
      &r);
  EXPECT_TRUE(after_untrapped);
  EXPECT_EQ(r.console.find("SIGFPE"), std::string::npos) << r.console;
  EXPECT_EQ(r.console.find("Trapped"), std::string::npos) << r.console;
}

TEST(Exceptions, DivisionByZeroHalts) {
  fwh::Options above_daemon;
  above_daemon.body_pri = 50;
  // Called directly because the run() helper expects the body to finish, and here the trap must
  // stop the machine inside it.
  fwh::Run r = fwh::run_bare(
      fwh::kPools,
      [] {
        // This text has to appear ahead of the trap's own lines, so output already accepted must
        // not be lost in the halt.
        printk("before");
        sys_idiv(5, 0);
        ADD_FAILURE() << "the trap returned";
      },
      above_daemon);
  EXPECT_EQ(r.why, sim::StopReason::Halted);
  EXPECT_NE(r.console.find("before\r\n--- DIV0 Trapped! ---\r\nOops: CPU Exception!\r\n"), std::string::npos)
      << r.console;
  // The ARM calling convention passes the dividend in r0 and the divisor in r1, so the dump must
  // still show the 5 and the 0 of the failed call.
  EXPECT_NE(r.console.find("r1 : 00000000  r0 : 00000005\r\n"), std::string::npos);
}

}  // namespace
