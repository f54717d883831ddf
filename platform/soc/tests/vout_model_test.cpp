// Video-output block model: reset, frame and field interrupts at the period
// of the frame-size registers, the field bits and the register trace.
#include <gtest/gtest.h>

#include "soc/soc.h"

namespace {

constexpr std::uint32_t kVout = 0x60008000u;
constexpr std::uint32_t kCtrl = kVout + 0x400, kStatus = kVout + 0x404, kFrameSize = kVout + 0x408;
constexpr std::uint32_t kWinStart = kVout + 0x420, kField2 = kVout + 0x49c, kVinField = 0x60009008u;
constexpr std::uint32_t kVic = 0x60003000u;
constexpr std::uint32_t kRun = (1u << 24) | (1u << 25) | (1u << 30);

struct VoutModel : ::testing::Test {
  sim::World world;
  soc::Soc chip;

  void reset_block() {
    writel(kCtrl, 0x80000000u);
    world.advance(soc::Vout::kResetTime);
  }
  // Lines 1 and 2 as rising edges; how many of each were latched since.
  std::uint32_t latched() {
    std::uint32_t v = readl(kVic + 0x08) & 0x6u;
    writel(kVic + 0x38, 0x6u);
    return v;
  }
};

TEST_F(VoutModel, ResetCompletesUnlessFaulted) {
  writel(kCtrl, 0x12345678u);
  writel(kCtrl, 0x80000000u);
  EXPECT_EQ(readl(kCtrl) & (1u << 30), 0u) << "in reset";
  world.advance(soc::Vout::kResetTime);
  EXPECT_EQ(readl(kCtrl), 0x40000000u);
  EXPECT_EQ(readl(kVout + 0x42c), 0xff000000u) << "blend colour after reset";
  EXPECT_NE(readl(kStatus) & (1u << 5), 0u) << "look-up table free";

  world.faults().arm("vout.reset");
  writel(kCtrl, 0x80000000u);
  world.advance(sim::kMs);
  EXPECT_EQ(readl(kCtrl) & (1u << 30), 0u);
  world.faults().arm("vout.lut_busy");
  EXPECT_EQ(readl(kStatus) & (1u << 5), 0u);
}

TEST_F(VoutModel, ProgressiveFramesAtThePixelClock) {
  writel(kVic + 0x24, 0);        // edges
  writel(kVic + 0x2c, 0x6u);     // rising
  reset_block();
  chip.vout().set_clock_hz(74250000);
  writel(kFrameSize, (2200u - 1) << 16 | (1125u - 1));  // 1080p30
  writel(kField2, 1125u - 1);
  world.advance(100 * sim::kMs);
  EXPECT_EQ(chip.vout().frames(), 0u) << "not running without bits 24, 25 and 30";
  writel(kCtrl, readl(kCtrl) | kRun);
  world.advance(sim::kSec + sim::kMs);
  EXPECT_EQ(chip.vout().frames(), 30u);
  EXPECT_EQ(chip.vout().fields(), 30u);
  EXPECT_EQ(latched(), 0x6u);
  EXPECT_NE(readl(kStatus) & (1u << 4), 0u) << "progressive: always the first field";
  EXPECT_NE(readl(kVinField) & (1u << 6), 0u);
  // Clearing bit 30 stops the interrupts.
  writel(kCtrl, readl(kCtrl) & ~(1u << 30));
  world.advance(200 * sim::kMs);
  EXPECT_EQ(chip.vout().frames(), 30u);
  EXPECT_EQ(latched(), 0u);
}

TEST_F(VoutModel, InterlacedFieldsAlternateAndLineOneMarksFrames) {
  writel(kVic + 0x24, 0);
  writel(kVic + 0x2c, 0x6u);
  reset_block();
  chip.vout().set_clock_hz(27000000);
  writel(kFrameSize, (858u - 1) << 16 | (263u - 1));  // 525 lines, 59.94 fields
  writel(kField2, 262u - 1);
  writel(kWinStart, 1u << 15);  // the layer flag alone keeps it progressive
  writel(kCtrl, readl(kCtrl) | kRun);
  EXPECT_FALSE(chip.vout().interlaced());
  writel(kCtrl, readl(kCtrl) | 1u << 21);  // the interlaced timing
  std::vector<int> fields, frame_lines;
  for (int i = 0; i < 6; ++i) {
    sim::Time next = chip.vout().field_time(chip.vout().first_field() ? 1 : 0);
    world.advance(next);
    fields.push_back((readl(kStatus) >> 4) & 1);
    EXPECT_EQ((readl(kVinField) >> 6) & 1, (readl(kStatus) >> 4) & 1);
    frame_lines.push_back(static_cast<int>(latched()));
  }
  EXPECT_EQ(fields, (std::vector<int>{1, 0, 1, 0, 1, 0}));
  EXPECT_EQ(frame_lines, (std::vector<int>{6, 4, 6, 4, 6, 4}));
  EXPECT_EQ(chip.vout().field_time(0), 858u * 263u * sim::kSec / 27000000);
}

// The frame an interlaced timing makes: two unequal field counts add up,
// two equal ones are two half-line fields (the HDMI 480i and 576i set-ups
// write 263/263 and 313/313, 1080i 563/563); the frames counted over 100
// seconds give the rate (a line too many makes 29.91, 2991 frames).
TEST_F(VoutModel, InterlacedFieldCountsMakeTheStandardsFrames) {
  const struct {
    std::uint32_t pixels, first, second;
    std::uint64_t hz;
    int lines;
    std::uint64_t frames;  // whole frames in 100 seconds
  } cases[] = {
      {1716, 263, 262, 27000000, 525, 2997},  // 29.97
      {1716, 263, 263, 27000000, 525, 2997},
      {858, 262, 263, 13500000, 525, 2997},
      {1728, 313, 313, 27000000, 625, 2500},  // 25
      {1728, 313, 312, 27000000, 625, 2500},
      {2200, 563, 563, 74250000, 1125, 3000},  // 30
      {2640, 563, 563, 74250000, 1125, 2500},  // 25
      {2, 1, 1, 27000000, 2, 0},              // one line each: nothing to halve
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pixels) + " x " + std::to_string(c.first) + "/" + std::to_string(c.second));
    reset_block();
    chip.vout().set_clock_hz(c.hz);
    writel(kFrameSize, (c.pixels - 1) << 16 | (c.first - 1));
    writel(kField2, c.second - 1);
    writel(kCtrl, readl(kCtrl) | 1u << 21);
    EXPECT_EQ(chip.vout().frame_lines(), c.lines);
    if (c.frames == 0) continue;
    EXPECT_EQ(chip.vout().field_time(0) + chip.vout().field_time(1),
              static_cast<sim::Time>(std::uint64_t{c.pixels} * c.first * sim::kSec / c.hz) +
                  static_cast<sim::Time>(std::uint64_t{c.pixels} * (c.lines - c.first) * sim::kSec / c.hz));
    const std::uint64_t before = chip.vout().frames();
    writel(kCtrl, readl(kCtrl) | kRun);
    world.advance(100 * sim::kSec);
    const std::uint64_t n = chip.vout().frames() - before;
    EXPECT_GE(n, c.frames);
    EXPECT_LE(n, c.frames + 1);
  }
  // Progressive: the second field register is not read.
  reset_block();
  writel(kFrameSize, (2200u - 1) << 16 | (1125u - 1));
  writel(kField2, 1125u - 1);
  EXPECT_EQ(chip.vout().frame_lines(), 1125);
}

TEST_F(VoutModel, WritesAreTracedInOrder) {
  writel(kVout + 0x428, 0x108080u);
  writel(kVout + 0x800, 0xabcdu);
  writel(0x60009000u, 0x400u);
  const auto& t = chip.vout().trace();
  ASSERT_EQ(t.size(), 2u) << "the video-input word is not the output's";
  EXPECT_EQ(t[0].offset, 0x428u);
  EXPECT_EQ(t[0].value, 0x108080u);
  EXPECT_EQ(t[1].offset, 0x800u);
  EXPECT_EQ(readl(kVout + 0x800), 0xabcdu);
  EXPECT_EQ(readl(0x60009000u), 0x400u);
}

}  // namespace
