// CRC-32 of file stretches and the load-and-run image, on a FAT volume
// served by a RAM card as drive D.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "fw_harness.h"
#include "storage/ff.h"
#include "storage_util.h"
#include "sys/crc32.h"
#include "sys/memmap.h"
#include "sys/morph.h"

using namespace stgtest;

namespace {

// A fixed seed makes the bytes depend on n alone, so a file's contents can be compared with a
// second call. Bits 16 to 23 are taken because the low bits of such a generator repeat quickly.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = 12345;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return v;
}

// A failed ASSERT_NE leaves only this helper; the calling test body carries on. Empty data still
// creates the file, with length zero.
void put(const char* path, const std::vector<std::uint8_t>& data) {
  ff_file_t* f = ff_fopen(path, "w");
  ASSERT_NE(f, nullptr) << path;
  if (!data.empty()) {
    EXPECT_EQ(ff_fwrite(data.data(), 1, static_cast<std::uint32_t>(data.size()), f), data.size());
  }
  EXPECT_EQ(ff_fclose(f), 0);
}

SIZE heap_free() {
  T_RMPL r{};
  ref_mpl(HEAP_MPLID, &r);
  return r.fmplsz;
}

// Each run gets a fresh card and volume, so no file survives from an earlier test.
fwh::Run on_card(const std::function<void()>& body) {
  ram_card() = RamCard{};
  ram_card().image = make_volume(40, 16);
  return fwh::run_bare(fwh::kAll, [&] {
    start_storage_on_ram_card();
    body();
  });
}

TEST(Crc32File, StretchesOfAFile) {
  require_tool("mkfs.fat");
  const auto data = pattern(150000);
  auto r = on_card([&] {
    put("D:\\data.bin", data);
    ff_file_t* f = ff_fopen("D:\\data.bin", "r");
    ASSERT_NE(f, nullptr);
    // Measured after the open, so that memory held for the open file does not count as a leak.
    SIZE before = heap_free();
    // 100000 bytes: one chunk of 65536 and one of 34464.
    EXPECT_EQ(crc32_file(f, 1234, 100000), crc32_calc(data.data() + 1234, 100000));
    // Two full chunks of 65536 and one of 18928, starting again from offset 0 after the earlier
    // read.
    EXPECT_EQ(crc32_file(f, 0, 150000), crc32_calc(data.data(), 150000));
    EXPECT_EQ(crc32_file(f, 0, 0), 0);
    EXPECT_EQ(crc32_file(f, 0, -5), 0);
    // 100000 + 50001 is one byte past the end of the 150000-byte file.
    EXPECT_EQ(crc32_file(f, 100000, 50001), -1) << "a read that comes back short";
    EXPECT_EQ(crc32_file(nullptr, 0, 10), -1) << "a seek that fails";
    EXPECT_EQ(heap_free(), before) << "the chunk buffer goes back on every path";
    ff_fclose(f);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(Morph, RefusesWhatItCannotRunAndChangesNothing) {
  require_tool("mkfs.fat");
  auto r = on_card([&] {
    SIZE before = heap_free();
    // The order of the three calls matters: the file is first missing, then empty, then 1000 bytes
    // long, so each call meets a different refusal.
    morph(MORPH_IMAGE_PATH, MORPH_LOAD_ADDR);
    put(MORPH_IMAGE_PATH, {});
    morph(MORPH_IMAGE_PATH, MORPH_LOAD_ADDR);
    put(MORPH_IMAGE_PATH, pattern(1000));
    // 1000 bytes from here would end at 0xc80002e8, across 0xc8000000.
    morph(MORPH_IMAGE_PATH, 0xc7ffff00u);
    EXPECT_EQ(heap_free(), before);
    fwh::drain_log();
    std::string c = fwh::console();
    EXPECT_NE(c.find("morph failed: unable to fstat 'D:\\lumora_release.bin'!"), std::string::npos) << c;
    EXPECT_NE(c.find("morph failed: 'D:\\lumora_release.bin' is not a valid image!"), std::string::npos);
    EXPECT_NE(c.find("morph failed: 0xc7ffff00 cannot hold 'D:\\lumora_release.bin'!"), std::string::npos);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(Morph, CopiesTheImageAndJumps) {
  require_tool("mkfs.fat");
  const auto image = pattern(1000);
  auto r = on_card([&] {
    put(MORPH_IMAGE_PATH, image);
    morph(MORPH_IMAGE_PATH, MORPH_LOAD_ADDR);
    ADD_FAILURE() << "morph returned";
  });
  // A successful jump ends the run by reset inside the body, so body_finished is not checked here.
  EXPECT_EQ(r.why, sim::StopReason::Reset);
  char want[200];
  std::snprintf(want, sizeof want, "morph: 'D:\\lumora_release.bin' (1000 bytes, CRC-32 0x%08x) started at 0xc0100000",
                crc32_calc(image.data(), 1000));
  EXPECT_EQ(r.detail, want);
  EXPECT_NE(r.console.find("Morphing...\r\n\r\n"), std::string::npos);
}

TEST(Morph, TrampolineIsSixtyFourBytesOfArmCode) {
  EXPECT_EQ(sizeof morph_trampoline, 64u);
  EXPECT_EQ(morph_trampoline[1], 0xe8b007f8u);  // ldmia r0!, {r3-r10}
  EXPECT_EQ(morph_trampoline[2], 0xe8a107f8u);  // stmia r1!, {r3-r10}
  // The offset field is -5 words and the ARM pc reads two words ahead: 4 + 2 - 5 = 1, the ldmia.
  EXPECT_EQ(morph_trampoline[4], 0x3afffffbu);  // blo back to the load
  for (int i = 6; i < 16; ++i) EXPECT_EQ(morph_trampoline[i], 0xe1a00000u);
}

}  // namespace
