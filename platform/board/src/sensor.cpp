#include "board/sensor.h"

#include <cstring>
#include <vector>

namespace board {

namespace {

constexpr std::uint8_t kOne = 235;
constexpr std::uint8_t kZero = 16;

// Seven segments a-g of the digits 0-9 (bit 0 = a).
constexpr std::uint8_t kSegments[10] = {0x3f, 0x06, 0x5b, 0x4f, 0x66, 0x6d, 0x7d, 0x07, 0x7f, 0x6f};

void fill(std::uint8_t* y, int stride, int x0, int y0, int w, int h, std::uint8_t v) {
  for (int r = y0; r < y0 + h; ++r) std::memset(y + r * stride + x0, v, static_cast<std::size_t>(w));
}

// One digit in a box of 2s x 3s at (x0, y0), segments s/4 thick.
void digit(std::uint8_t* y, int stride, int x0, int y0, int s, int d) {
  int t = s / 4 > 0 ? s / 4 : 1;
  int w = 2 * s, h = 3 * s, mid = y0 + h / 2 - t / 2;
  std::uint8_t m = kSegments[d];
  fill(y, stride, x0, y0, w, h, kZero);
  if (m & 0x01) fill(y, stride, x0, y0, w, t, kOne);               // a
  if (m & 0x02) fill(y, stride, x0 + w - t, y0, t, h / 2, kOne);   // b
  if (m & 0x04) fill(y, stride, x0 + w - t, mid, t, h / 2, kOne);  // c
  if (m & 0x08) fill(y, stride, x0, y0 + h - t, w, t, kOne);       // d
  if (m & 0x10) fill(y, stride, x0, mid, t, h / 2, kOne);          // e
  if (m & 0x20) fill(y, stride, x0, y0, t, h / 2, kOne);           // f
  if (m & 0x40) fill(y, stride, x0, mid, w, t, kOne);              // g
}

}  // namespace

void sensor_picture(std::uint32_t frame, int width, int height, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
  const std::uint32_t n = frame & 0xffffu;
  // Diagonal stripes moving left by 4 pixels a frame, luma 16-235: each
  // row is a window of one ramp, copied rather than worked out per pixel
  // (the model makes a picture every frame).
  if (width > 0) {
    std::vector<std::uint8_t> ramp(static_cast<std::size_t>(width) + 220);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint8_t>(16 + i % 220);
    for (int r = 0; r < height; ++r) {
      const std::uint32_t val = (2u * static_cast<std::uint32_t>(r) + 4u * frame) % 220u;
      std::memcpy(y + static_cast<std::ptrdiff_t>(r) * width, ramp.data() + val, static_cast<std::size_t>(width));
    }
  }
  const int cw = width / 2, ch = height / 2;
  for (int r = 0; r < ch; ++r) {
    std::uint8_t cb = static_cast<std::uint8_t>(96 + (r * 64 / (ch > 0 ? ch : 1)));
    std::uint8_t cr = static_cast<std::uint8_t>(160 - ((r + static_cast<int>(frame)) % 64));
    std::memset(u + static_cast<std::ptrdiff_t>(r) * cw, cb, static_cast<std::size_t>(cw));
    std::memset(v + static_cast<std::ptrdiff_t>(r) * cw, cr, static_cast<std::size_t>(cw));
  }
  // The bar code and the digits sit on neutral chroma.
  const int s = width / 32;
  if (s < 2) return;
  for (int i = 0; i < 16; ++i) fill(y, width, i * s, 0, s, s, ((n >> (15 - i)) & 1u) ? kOne : kZero);
  int digits_h = 3 * s / 2 + s;
  for (int r = 0; r < (s + digits_h) / 2 + 1 && r < ch; ++r) {
    std::memset(u + static_cast<std::ptrdiff_t>(r) * cw, 128, static_cast<std::size_t>(16 * s / 2));
    std::memset(v + static_cast<std::ptrdiff_t>(r) * cw, 128, static_cast<std::size_t>(16 * s / 2));
  }
  int ds = s / 2;
  std::uint32_t rest = n;
  for (int i = 4; i >= 0; --i) {
    if (s + 3 * ds <= height) digit(y, width, i * (2 * ds + ds / 2), s + ds / 2, ds, static_cast<int>(rest % 10));
    rest /= 10;
  }
}

}  // namespace board
