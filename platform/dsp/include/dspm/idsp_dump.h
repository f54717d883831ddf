// The image DSP's debug dump (command 0xff00 "dsp debug_0"): the DSP keeps
// the last record of each image command it ran and writes them, on the
// debug command, as 0x2000 bytes at the address the command gives.
#pragma once

#include <array>
#include <cstdint>
#include <map>

namespace dspm {

class IdspDump {
 public:
  static constexpr std::uint32_t kSize = 0x2000;
  static constexpr std::uint32_t kRecord = 0x80;
  static constexpr std::uint32_t kRecords = kSize / kRecord;
  // Image commands: the image kernel (0x2xxx) and the filters (0xf0xx);
  // the debug commands themselves are not kept.
  static bool is_image(std::uint32_t code) { return (code & 0xf000u) == 0x2000u || (code & 0xff00u) == 0xf000u; }
  void note(const std::uint8_t* rec);
  // The dump: records of kRecord bytes in ascending command code, the
  // first kRecords of them, zeros after the last. False when the address
  // is not DSP-visible DRAM.
  bool write(std::uint32_t phys) const;
  void clear() { last_.clear(); }

 private:
  std::map<std::uint32_t, std::array<std::uint8_t, kRecord>> last_;
};

}  // namespace dspm
