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
  std::uint32_t pos() const { return pos_; }
  void seek(std::uint32_t bit) { pos_ = bit; }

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

// ---- layer III

struct GranuleChannel {
  int part2_3_length = 0;
  int big_values = 0;  // pairs, at most 288
  int global_gain = 0;
  int scalefac_compress = 0;
  int window_switching = 0;
  int block_type = 0;
  int mixed = 0;
  int table_select[3] = {};
  int subblock_gain[3] = {};
  int region0_count = 0;
  int region1_count = 0;
  int preflag = 0;
  int scalefac_scale = 0;
  int count1table_select = 0;
};

struct SideInfo {
  int main_data_begin = 0;
  int granules = 0;  // 2 MPEG-1, 1 lower sampling frequencies
  int scfsi[2][4] = {};
  GranuleChannel gr[2][2];
};

// What layer III carries from granule to granule.
struct Layer3State {
  std::int32_t overlap[2][32][18];
  int scf_long[2][22];  // granule 0's, for scale factor reuse
};

// Side information of a frame (CRC word already skipped); the main data
// bits it adds: the part2_3 lengths less 8 x main_data_begin.
int layer3_side_info(const Header& h, BitReader& br, SideInfo& si);
void layer3_tables_init();
void layer3_reset(Layer3State& st);
// Decode the granules whose main data starts at the reader's position into
// PCM pairs at out; the PCM bytes written (2304 per granule synthesised).
std::uint32_t layer3(const Header& h, const SideInfo& si, BitReader& br, Layer3State& st, Synth& syn,
                     std::uint32_t* out);

// Huffman table n (1..31 without 4 and 14): its codes and their lengths in
// x-major order of a side x side square, and its escape bits.
struct HuffTable {
  const std::uint16_t* code;
  const std::uint8_t* len;
  int side;
  int linbits;
};
HuffTable huffman_table(int n);
// Scale factor band starts (23 long, 14 short) of sampling index 0..8.
const std::uint16_t* sfb_long(int sampling_index);
const std::uint16_t* sfb_short(int sampling_index);

}  // namespace mpegdec
