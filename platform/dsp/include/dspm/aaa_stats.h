// The 3A statistics the DSP writes for each frame once the "AAA statistics
// setup" command (0x2004) enables any: one packed entry of AE/AWB tiles
// {G, R, Y, B sums, below, above} (12 bytes each), AF tiles {four values}
// (8 bytes each, when AF is enabled), then the 64-bin Y, R, G and B
// histograms (u32 each), little-endian.
//
// Tiles are placed in the video input's capture window; the picture the DSP
// holds (its own size) stands for that window. Values are 8-bit (RGB from
// YCbCr by BT.601); sums are shifted right by their shift and saturate at
// 0xffff; a pixel is below or above the limits when its luma << 6 is under
// the minimum or over the maximum, and those counts are shifted by the
// min/max shift.
#pragma once

#include <array>
#include <cstdint>

namespace dspm {

struct AaaSetup {
  bool ae_awb = false, hist = false, af = false;
  std::uint32_t fifo_base = 0, fifo_limit = 0;
  // The command's tile fields from +0x10 (48 bytes).
  std::array<std::uint8_t, 48> tiles{};
  bool any() const { return ae_awb || hist || af; }
};

// The command record (128 bytes) as the DSP reads it.
AaaSetup aaa_setup_of(const std::uint8_t* rec);

struct AaaPicture {
  const std::uint8_t *y, *u, *v;  // I420
  int w, h;                       // the picture
  int win_w, win_h;               // the capture window it shows
  // When set: the picture's linear 12-bit R, G, B (interleaved), which the
  // AE/AWB tiles and histograms take instead (8 bits: the sample / 16).
  const std::uint16_t* rgb12 = nullptr;
};

inline constexpr std::uint32_t kAaaEntrySize = 2560;
inline constexpr int kAaaMaxTiles = 96, kAaaMaxAfTiles = 40;

// Writes one entry (at most kAaaEntrySize bytes) to out; its length.
std::uint32_t aaa_entry(const AaaSetup& s, const AaaPicture& p, std::uint8_t* out);

}  // namespace dspm
