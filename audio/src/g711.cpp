// G.711: 8-bit logarithmic companding of 16-bit samples. A sample's
// segment (the position of its leading one) and four bits below it make
// the code; decoding gives the middle of the code's interval.
#include "audio/g711.h"

namespace {

constexpr int kSegEndA[8] = {0x1f, 0x3f, 0x7f, 0xff, 0x1ff, 0x3ff, 0x7ff, 0xfff};
constexpr int kSegEndU[8] = {0x3f, 0x7f, 0xff, 0x1ff, 0x3ff, 0x7ff, 0xfff, 0x1fff};
constexpr int kBias = 0x84;  // mu-law's offset: segments start at 33 (x4)
constexpr int kClipU = 8159;

int segment(int v, const int (&ends)[8]) {
  for (int s = 0; s < 8; ++s)
    if (v <= ends[s]) return s;
  return 8;
}

void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint8_t encode(int law, std::int16_t s) { return law == G711_LAW_A ? g711_alaw_encode(s) : g711_ulaw_encode(s); }
std::int16_t decode(int law, std::uint8_t c) { return law == G711_LAW_A ? g711_alaw_decode(c) : g711_ulaw_decode(c); }

// A 16-bit sample rounds to the coder's bits (the top stays in range).
int to_bits(std::int16_t pcm, int bits) {
  const int shift = 16 - bits;
  const int v = (pcm + (1 << (shift - 1))) >> shift;
  return v > (32767 >> shift) ? 32767 >> shift : v;
}

}  // namespace

// A-law works on 13 bits; even bits inverted on the line (0x55).
std::uint8_t g711_alaw_encode(std::int16_t pcm) {
  int v = to_bits(pcm, 13);
  int mask = 0xd5;
  if (v < 0) {
    mask = 0x55;
    v = -v - 1;
  }
  const int seg = segment(v, kSegEndA);
  if (seg >= 8) return static_cast<std::uint8_t>(0x7f ^ mask);
  int code = seg << 4;
  code |= (seg < 2 ? v >> 1 : v >> seg) & 0xf;
  return static_cast<std::uint8_t>(code ^ mask);
}

std::int16_t g711_alaw_decode(std::uint8_t code) {
  const int a = code ^ 0x55;
  int t = (a & 0xf) << 4;
  const int seg = (a & 0x70) >> 4;
  if (seg == 0) t += 8;
  else t = (t + 0x108) << (seg - 1);
  return static_cast<std::int16_t>((a & 0x80) ? t : -t);
}

// mu-law works on 14 bits, biased so every segment doubles; all bits
// inverted on the line.
std::uint8_t g711_ulaw_encode(std::int16_t pcm) {
  int v = to_bits(pcm, 14);
  int mask = 0xff;
  if (v < 0) {
    v = -v;
    mask = 0x7f;
  }
  if (v > kClipU) v = kClipU;
  v += kBias >> 2;
  const int seg = segment(v, kSegEndU);
  if (seg >= 8) return static_cast<std::uint8_t>(0x7f ^ mask);
  const int code = seg << 4 | ((v >> (seg + 1)) & 0xf);
  return static_cast<std::uint8_t>(code ^ mask);
}

std::int16_t g711_ulaw_decode(std::uint8_t code) {
  const int u = ~code & 0xff;
  int t = ((u & 0xf) << 3) + kBias;
  t <<= (u & 0x70) >> 4;
  return static_cast<std::int16_t>((u & 0x80) ? kBias - t : t - kBias);
}

std::uint32_t g711_encode_frame(int law, const std::uint8_t* words, std::uint32_t n, int channels, std::uint8_t* out) {
  const std::uint32_t per = channels == 1 ? 1 : 2;
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::uint8_t* w = words + 4 * k;
    out[per * k] = encode(law, static_cast<std::int16_t>(w[0] | w[1] << 8));
    if (per == 2) out[per * k + 1] = encode(law, static_cast<std::int16_t>(w[2] | w[3] << 8));
  }
  return per * n;
}

std::uint32_t g711_decode_frame(int law, const std::uint8_t* in, std::uint32_t bytes, std::uint32_t n, int channels,
                                std::uint8_t* words) {
  const std::uint32_t per = channels == 1 ? 1 : 2;
  const std::uint32_t frames = bytes / per < n ? bytes / per : n;
  for (std::uint32_t k = 0; k < frames; ++k) {
    const auto l = static_cast<std::uint16_t>(decode(law, in[per * k]));
    const auto r = per == 2 ? static_cast<std::uint16_t>(decode(law, in[per * k + 1])) : l;
    put32(words + 4 * k, std::uint32_t{l} | std::uint32_t{r} << 16);
  }
  return frames;
}
