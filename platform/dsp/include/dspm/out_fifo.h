// The two rings a DSP coder fills for the ARM: the bits fifo, pictures back
// to back and wrapping at its end, and the info fifo of 16-byte descriptors
// (limits are the rings' last bytes).
#pragma once

#include <cstdint>
#include <vector>

namespace dspm {

class OutFifo {
 public:
  // Takes the rings of a set-up; false (and nothing usable) unless both lie
  // in DRAM and the info ring holds a descriptor.
  bool set(std::uint32_t bits_base, std::uint32_t bits_limit, std::uint32_t info_base, std::uint32_t info_limit);
  bool usable() const { return usable_; }
  std::uint32_t bits_base() const { return bits_base_; }
  std::uint32_t bits_size() const { return bits_limit_ - bits_base_ + 1; }
  // Both rings from their bases again.
  void rewind();
  // Copies bytes in at the write position; where they start.
  std::uint32_t write(const std::vector<std::uint8_t>& bytes);
  // The next descriptor, four little-endian words.
  void desc(std::uint32_t w0, std::uint32_t w1, std::uint32_t w2, std::uint32_t w3);

 private:
  std::uint32_t bits_base_ = 0, bits_limit_ = 0, info_base_ = 0, info_limit_ = 0;
  std::uint32_t wp_ = 0, slot_ = 0;
  bool usable_ = false;
};

}  // namespace dspm
