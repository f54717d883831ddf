/*
 * Copies output bytes into one ring in DSP memory and 16-byte descriptors into another, both with
 * inclusive limits. Nothing is written until set() accepts the ranges; neither ring checks for
 * unread data.
 */
#include "dspm/out_fifo.h"

#include <cstring>

#include "dspm/le.h"
#include "dspm/phys.h"

namespace dspm {

bool OutFifo::set(std::uint32_t bits_base, std::uint32_t bits_limit, std::uint32_t info_base,
                  std::uint32_t info_limit) {
  bits_base_ = bits_base;
  bits_limit_ = bits_limit;
  info_base_ = info_base;
  info_limit_ = info_limit;
  // The minimum of 15 guarantees one whole descriptor and keeps the subtraction in desc() from
  // underflowing.
  usable_ = bits_limit > bits_base && info_limit >= info_base && info_limit - info_base >= 15 &&
            phys_span(bits_base, std::uint64_t{bits_limit} - bits_base + 1) != nullptr &&
            phys_span(info_base, std::uint64_t{info_limit} - info_base + 1) != nullptr;
  rewind();
  return usable_;
}

void OutFifo::rewind() {
  wp_ = bits_base_;
  slot_ = info_base_;
}

std::uint32_t OutFifo::write(const std::vector<std::uint8_t>& bytes) {
  const std::uint32_t start = wp_;
  if (!usable_) return start;
  auto left = static_cast<std::uint32_t>(bytes.size());
  const std::uint8_t* src = bytes.data();
  while (left > 0) {
    // With base 0x100, limit 0x10f and wp_ 0x10c, six bytes split into four, then two at 0x100;
    // the caller gets 0x10c.
    const std::uint32_t room = bits_limit_ - wp_ + 1;
    const std::uint32_t n = left < room ? left : room;
    std::memcpy(phys_span(wp_, n), src, n);
    src += n;
    left -= n;
    wp_ += n;
    if (wp_ > bits_limit_) wp_ = bits_base_;
  }
  return start;
}

void OutFifo::desc(std::uint32_t w0, std::uint32_t w1, std::uint32_t w2, std::uint32_t w3) {
  if (!usable_) return;
  std::uint8_t* d = phys_span(slot_, 16);
  put32(d, w0);
  put32(d + 4, w1);
  put32(d + 8, w2);
  put32(d + 12, w3);
  slot_ += 16;
  // Wraps once a whole descriptor no longer fits: a 40-byte ring holds two.
  if (slot_ - info_base_ > info_limit_ - info_base_ - 15) slot_ = info_base_;
}

}  // namespace dspm
