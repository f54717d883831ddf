// What the stream layer, the layer I/II decoders and the synthesis of
// MPEG_DEC share: the frame header, the bit reader over the reservoir and
// the synthesis state.
#pragma once

#include <array>
#include <cstdint>

namespace mpegdec {

struct Header {
  int channels = 0;   // 1 or 2
  int bound = 32;     // joint-stereo bound (subbands coded per channel below it)
  int lsf = 0;        // lower sampling frequency (MPEG-2 or 2.5)
  int mpeg25 = 0;
  int layer = 0;      // 1..3
  int protection = 0; // CRC word after the header
  int bitrate_index = 0;
  int sampling_index = 0;  // 0..8
  int padding = 0;
  int private_bit = 0;
  int mode = 0;
  int mode_ext = 0;
  int copyright = 0;
  int original = 0;
  int emphasis = 0;
  int frame_length = 0;  // bytes after the 4-byte header
  int sblimit = 32;
  bool known = false;    // a header was accepted: the stream's kind is fixed
};

// Most significant bit first over a byte buffer.
class BitReader {
 public:
  void reset(const std::uint8_t* data, std::uint32_t bytes) {
    data_ = data;
    bits_ = bytes * 8u;
    pos_ = 0;
  }
  // n = 0..24 bits; bits past the end read as 0.
  std::uint32_t get(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos_) {
      const std::uint32_t bit = pos_ < bits_ ? (data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u : 0u;
      v = v << 1 | bit;
    }
    return v;
  }
  void skip(int n) { pos_ += static_cast<std::uint32_t>(n); }

 private:
  const std::uint8_t* data_ = nullptr;
  std::uint32_t bits_ = 0;
  std::uint32_t pos_ = 0;
};

// Subband samples of one slot: 1.0 = 2^29.
using Slot = std::array<std::int32_t, 32>;

// The polyphase synthesis: 16 matrixed vectors of 64 per channel, rotated
// by a shared offset.
struct Synth {
  std::int32_t v[2][16][64];
  int offset;
};

void synth_tables_init();
void synth_reset(Synth& s);
// 32 samples of `ch` into the pairs at out (low half channel 0, high half
// channel 1); `mono` writes both halves.
void synth_slot(Synth& s, const Slot& in, int ch, std::uint32_t* out, bool mono);

void layer2_tables_init();
// Decode the frame whose bits the reader holds (CRC skipped) into PCM
// pairs at out; the PCM bytes written.
std::uint32_t layer1(const Header& h, BitReader& br, Synth& s, std::uint32_t* out);
std::uint32_t layer2(const Header& h, BitReader& br, Synth& s, std::uint32_t* out);

}  // namespace mpegdec
