// Byte order helpers and the staged stream writer shared by the ISO
// (big-endian) and AVI (little-endian) muxers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "mw/movie.h"

namespace fmtout {

inline void le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline std::uint32_t rle32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[3]) << 24 | static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}
inline void be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline std::uint32_t rbe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

enum class Order { little, big };

// A writer over a stream through a 2 KB staging buffer, numbers in byte
// order `O`; the first failing write's code sticks and later writes are
// dropped.
template <Order O>
class StagedOut {
 public:
  explicit StagedOut(const fmt_stream_ref_t* s) : s_(s) {}
  ~StagedOut() { flush(); }
  StagedOut(const StagedOut&) = delete;
  StagedOut& operator=(const StagedOut&) = delete;
  void u8(std::uint32_t v) {
    if (n_ == sizeof buf_) flush();
    buf_[n_++] = static_cast<std::uint8_t>(v);
  }
  void u16(std::uint32_t v) {
    if constexpr (O == Order::little) {
      u8(v);
      u8(v >> 8);
    } else {
      u8(v >> 8);
      u8(v);
    }
  }
  void u32(std::uint32_t v) {
    if constexpr (O == Order::little) {
      u16(v & 0xffff);
      u16(v >> 16);
    } else {
      u16(v >> 16);
      u16(v & 0xffff);
    }
  }
  void bytes(const void* p, std::uint32_t len) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    while (len > 0) {
      if (n_ == sizeof buf_) flush();
      std::uint32_t k = std::min<std::uint32_t>(len, sizeof buf_ - n_);
      std::memcpy(buf_ + n_, b, k);
      n_ += k, b += k, len -= k;
    }
  }
  void zeros(std::uint32_t len) {
    while (len > 0) {
      if (n_ == sizeof buf_) flush();
      std::uint32_t k = std::min<std::uint32_t>(len, sizeof buf_ - n_);
      std::memset(buf_ + n_, 0, k);
      n_ += k, len -= k;
    }
  }
  // Writes what is staged; the sticky result (0 or the failing code).
  int flush() {
    if (n_ > 0 && err_ == 0) {
      int r = s_->ops->write(s_->handle, n_, buf_);
      if (r < 0 || static_cast<std::uint32_t>(r) != n_) err_ = r < 0 ? r : -1;
    }
    n_ = 0;
    return err_;
  }
  int error() const { return err_; }
  // Fails the writer with a code found outside it (an index read).
  void fail(int code) {
    if (err_ == 0) err_ = code;
  }

 private:
  const fmt_stream_ref_t* s_;
  std::uint8_t buf_[2048];
  std::uint32_t n_ = 0;
  int err_ = 0;
};

}  // namespace fmtout
