/*
 * Keeps the latest record for each image code and, on write(), clears a physical area and lays the
 * records in it back to back, up to kRecords of them.
 */
#include "dspm/idsp_dump.h"

#include <cstring>

#include "dspm/le.h"
#include "dspm/phys.h"

namespace dspm {

void IdspDump::note(const std::uint8_t* rec) {
  const std::uint32_t code = get32(rec) & 0xffffu;
  if (!is_image(code)) return;
  std::memcpy(last_[code].data(), rec, kRecord);
}

bool IdspDump::write(std::uint32_t phys) const {
  std::uint8_t* out = phys_span(phys, kSize);
  if (out == nullptr) return false;
  std::memset(out, 0, kSize);
  std::uint32_t i = 0;
  for (const auto& [code, rec] : last_) {
    if (i == kRecords) break;
    std::memcpy(out + i++ * kRecord, rec.data(), kRecord);
  }
  return true;
}

}  // namespace dspm
