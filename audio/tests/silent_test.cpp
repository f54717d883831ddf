// Silent frames from the ROM file system, on a ROM back end of the test's
// files.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "audio/silent.h"
#include "fw_harness.h"
#include "rom_files.h"
#include "sys/romfs.h"

namespace {

using rom_files::files;
using rom_files::fread_rom;
using rom_files::fsize;

// Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15 and so on. Seeds 1 to 6 differ at
// every position, so bytes loaded from the wrong file cannot match.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

TEST(AudioSilent, FramesByCodecRateAndSlot) {
  files() = {{"2_44k.aac", pattern(372, 1)}, {"1_48k.aac", pattern(171, 2)}, {"6_32k.ac3", pattern(1536, 3)},
             {"2_48k.ac3", pattern(2049, 4)}, {"null.aac", pattern(10, 5)}, {"null.ac3", pattern(10, 6)}};
  fwh::Run r = fwh::boot([] {
    sys_set_romfs_backend(fsize, fread_rom);
    // The same codec, slot and rate as the first case below, which loads 372 bytes. Its file is
    // already in the back end here, so the -1 comes from the missing block and not from a failed
    // lookup.
    audio_silent_req_t q{nullptr, 0x20, 1, 44100};
    EXPECT_EQ(audio_silent_bs_load(&q), -1) << "no block yet";
    ASSERT_EQ(audio_silent_bs_alloc(), 0);
    void* block = audio_get_ctrl()->silent_bs_block;
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(audio_silent_bs_alloc(), 0);
    EXPECT_EQ(audio_get_ctrl()->silent_bs_block, block) << "the first block is kept";
    struct Case {
      UB codec, slot;
      UW rate;
      int want;
      const char* file;  // whose bytes the block holds
    };
    // A want of -1 is a refusal, such as codec 0x20, slot 0 at 44100, for which the map holds no
    // file. Rows with a positive want and no file expect that many zero bytes: 0x400 for slot 0
    // and 0x800 for slot 1 of codec 0x60.
    const Case cases[] = {
        {0x20, 1, 44100, 372, "2_44k.aac"}, {0x20, 0, 48000, 171, "1_48k.aac"}, {0x50, 2, 32000, 1536, "6_32k.ac3"},
        {0x20, 2, 48000, -1, nullptr},      {0x50, 0, 48000, -1, nullptr},      {0x20, 1, 22050, -1, nullptr},
        {0x20, 3, 48000, -1, nullptr},      {0x70, 0, 48000, -1, nullptr},      {0x20, 0, 44100, -1, nullptr},
        {0x50, 1, 48000, -1, nullptr},  // 2049 bytes do not fit the block
        {0x60, 0, 48000, 0x400, nullptr},   {0x60, 1, 32000, 0x800, nullptr},   {0x60, 2, 48000, -1, nullptr},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << int{k.codec} << " slot " << int{k.slot} << std::dec << " " << k.rate);
      audio_silent_req_t req{nullptr, k.codec, k.slot, k.rate};
      ASSERT_EQ(audio_silent_bs_load(&req), k.want);
      if (k.want < 0) continue;
      EXPECT_EQ(req.frame, block);
      const auto* b = static_cast<const std::uint8_t*>(block);
      if (k.file != nullptr) {
        EXPECT_EQ(std::vector<std::uint8_t>(b, b + k.want), files()[k.file]);
      } else {
        // All cases share one block, and the 1536-byte load came earlier, so zeros here mean its
        // old pattern was overwritten, not just left untouched.
        EXPECT_EQ(std::vector<std::uint8_t>(b, b + k.want), std::vector<std::uint8_t>(static_cast<std::size_t>(k.want)));
      }
    }
    audio_silent_bs_free();
    EXPECT_EQ(audio_get_ctrl()->silent_bs_allocated, 0);
    // A second free, with the allocated flag already 0, must be harmless.
    audio_silent_bs_free();
    sys_set_romfs_backend(nullptr, nullptr);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("audio silent bs mem had been allocated"), std::string::npos);
  EXPECT_NE(r.console.find("audio silent bs mem had been released"), std::string::npos);
}

}  // namespace
