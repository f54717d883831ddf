// The CAVLC coder's pieces, open to its tests: the bit writer over the
// output ring, the macroblock-record reader, the run-size (JPEG AC Huffman)
// decoders and the residual block coder with its H.264 code tables.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "../../common/jpeg_std_huffman.h"
#include "cavlc_tables.h"

namespace cavlc {

// T.81 Annex K tables K.5 (luminance AC) and K.6 (chrominance AC) as BITS
// and HUFFVAL lists.
inline constexpr const std::uint8_t (&kLumaBits)[16] = jpeg_std_ac_luma_bits;
inline constexpr const std::uint8_t (&kLumaVals)[162] = jpeg_std_ac_luma_vals;
inline constexpr const std::uint8_t (&kChromaBits)[16] = jpeg_std_ac_chroma_bits;
inline constexpr const std::uint8_t (&kChromaVals)[162] = jpeg_std_ac_chroma_vals;

// Appends bits to a ring of bytes, inserting emulation-prevention bytes as
// whole bytes leave the accumulator. Bits gather in a 64-bit accumulator and
// leave it four bytes at a time; whatever asks for the position or the count
// first lets every whole byte out, so counts are as if each byte left as soon
// as it was whole.
class BitWriter {
 public:
  void start(std::uint8_t* ring, std::uint32_t size, std::uint32_t pos);
  // The n low bits of v, n from 0 to 32.
  void put(unsigned n, std::uint32_t v) {
    acc_ = (acc_ << n) | (v & ((std::uint64_t{1} << n) - 1u));
    nacc_ += n;
    if (nacc_ >= 32) word();
  }
  void put_ue(std::uint32_t k) {
    const std::uint64_t v = static_cast<std::uint64_t>(k) + 1;
    const auto bits = static_cast<unsigned>(std::bit_width(v)) - 1;
    // bits zeros, then the bits + 1 bits of v.
    if (2 * bits + 1 <= 32) {
      put(2 * bits + 1, static_cast<std::uint32_t>(v));
    } else {
      put(bits, 0);
      put(1, 1);
      put(bits, static_cast<std::uint32_t>(v - (std::uint64_t{1} << bits)));
    }
  }
  void put_se(std::int32_t v) {
    put_ue(v > 0 ? 2u * static_cast<std::uint32_t>(v) - 1u
                 : 2u * static_cast<std::uint32_t>(-static_cast<std::int64_t>(v)));
  }
  // A byte copied as it is (already an escaped stream); the zero run it
  // ends with still guards the bytes that follow.
  void raw_byte(std::uint8_t b) {
    flush();
    store(b);
  }
  // rbsp stop bit and zero bits to the byte boundary.
  void trailing();
  // Bits appended so far, emulation-prevention bytes included.
  std::uint64_t bits() {
    flush();
    return bytes_ * 8u + nacc_;
  }
  std::uint32_t pos() {
    flush();
    return pos_;
  }

 private:
  // Lets the four oldest whole bytes out (nacc_ from 32 to 63).
  void word() {
    nacc_ -= 32;
    auto w = static_cast<std::uint32_t>(acc_ >> nacc_);
    // No zero byte inside the word and none of its bytes behind two zeros:
    // no emulation-prevention byte goes in, the four bytes go out at once.
    bool zero_byte = ((w - 0x01010101u) & ~w & 0x80808080u) != 0;
    if (!zero_byte && (zeros_ < 2 || (w >> 24) > 3) && size_ - pos_ >= 4) {
      std::uint8_t* d = ring_ + pos_;
      d[0] = static_cast<std::uint8_t>(w >> 24);
      d[1] = static_cast<std::uint8_t>(w >> 16);
      d[2] = static_cast<std::uint8_t>(w >> 8);
      d[3] = static_cast<std::uint8_t>(w);
      pos_ = pos_ + 4 == size_ ? 0 : pos_ + 4;
      bytes_ += 4;
      zeros_ = 0;
      return;
    }
    emit(static_cast<std::uint8_t>(w >> 24));
    emit(static_cast<std::uint8_t>(w >> 16));
    emit(static_cast<std::uint8_t>(w >> 8));
    emit(static_cast<std::uint8_t>(w));
  }
  // Lets every whole byte out.
  void flush() {
    while (nacc_ >= 8) {
      nacc_ -= 8;
      emit(static_cast<std::uint8_t>(acc_ >> nacc_));
    }
  }
  void store(std::uint8_t b) {
    ring_[pos_] = b;
    pos_ = pos_ + 1 == size_ ? 0 : pos_ + 1;
    ++bytes_;
    zeros_ = b == 0 ? zeros_ + 1 : 0;
  }
  void emit(std::uint8_t b) {
    if (zeros_ >= 2 && b <= 3) store(0x03);
    store(b);
  }
  std::uint8_t* ring_ = nullptr;
  std::uint32_t size_ = 0, pos_ = 0;
  std::uint64_t acc_ = 0;
  unsigned nacc_ = 0;
  unsigned zeros_ = 0;
  std::uint64_t bytes_ = 0;
};

// Reads a ring of bytes most significant bit first from a mark.
class MbReader {
 public:
  void start(const std::uint8_t* ring, std::uint32_t size) {
    ring_ = ring;
    size_ = size;
  }
  void reset(std::uint32_t mark) {
    mark_ = next_ = mark;
    cache_ = 0;
    have_ = 0;
    consumed_ = 0;
  }
  std::uint32_t peek(unsigned n) {
    if (have_ < n) fill();
    return n == 0 ? 0 : static_cast<std::uint32_t>(cache_ >> (64 - n));
  }
  void skip(unsigned n) {
    if (have_ < n) fill();
    cache_ = n == 64 ? 0 : cache_ << n;
    have_ -= n;
    consumed_ += n;
  }
  std::uint32_t get(unsigned n) {
    std::uint32_t v = peek(n);
    skip(n);
    return v;
  }
  std::uint32_t mark() const { return mark_; }
  // Bytes of the record read so far, rounded up to whole 32-bit words.
  std::uint32_t record_bytes() const { return (consumed_ + 31u) / 32u * 4u; }

 private:
  void fill() {
    if (have_ > 56) return;
    if (size_ - next_ >= 8) {
      // Eight bytes at once away from the ring's end; only the whole bytes
      // that fit behind the cached bits are taken.
      const std::uint8_t* s = ring_ + next_;
      std::uint64_t v = 0;
      for (int i = 0; i < 8; ++i) v = v << 8 | s[i];
      unsigned take = (64 - have_) >> 3;
      cache_ |= (v & (~std::uint64_t{0} << (64 - take * 8))) >> have_;
      have_ += take * 8;
      next_ = next_ + take == size_ ? 0 : next_ + take;
      return;
    }
    while (have_ <= 56) {
      cache_ |= static_cast<std::uint64_t>(ring_[next_]) << (56 - have_);
      have_ += 8;
      next_ = next_ + 1 == size_ ? 0 : next_ + 1;
    }
  }
  const std::uint8_t* ring_ = nullptr;
  std::uint32_t size_ = 0, mark_ = 0, next_ = 0;
  std::uint64_t cache_ = 0;
  unsigned have_ = 0;
  std::uint32_t consumed_ = 0;
};

// One coefficient of a block in scan order: the zeros before it and its
// non-zero level.
struct Coeff {
  std::uint32_t run;
  std::int32_t level;
};

enum class RunSize { kLuma, kChroma };

// Decodes one block's run-size codes: at most max_coeff positions. Answers
// TotalCoeff; list gets the coefficients, zeros (when given) their runs'
// total.
int read_block(MbReader& r, RunSize table, int max_coeff, Coeff* list, std::uint32_t* zeros = nullptr);
// Writes residual_block_cavlc of a list (nC -1 for 4:2:0 chroma DC).
void code_block(BitWriter& w, const Coeff* list, int total, int nc, int max_coeff);
// The same with the list's total of runs known.
void code_block(BitWriter& w, const Coeff* list, int total, std::uint32_t zeros, int nc, int max_coeff);

}  // namespace cavlc
