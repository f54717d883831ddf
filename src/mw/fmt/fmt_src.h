// The source reader shared by the ISO (big-endian) and AVI (little-endian)
// demuxers, and the movie's name narrowed for their messages.
#pragma once

#include <cstdint>

#include "mw/movie.h"

namespace fmtsrc {

// Reads of the source with the failure kept: a short read or a failing
// seek marks the reader bad and later reads answer 0.
class Reader {
 public:
  explicit Reader(const fmt_stream_ref_t* s) : s_(s) {}
  bool ok() const { return ok_; }
  bool read(void* dst, std::uint32_t n) {
    if (!ok_) return false;
    if (n != 0 && s_->ops->read(s_->handle, n, dst) != static_cast<int>(n)) ok_ = false;
    return ok_;
  }
  std::uint32_t le32() {
    std::uint8_t b[4] = {};
    read(b, 4);
    return static_cast<std::uint32_t>(b[3]) << 24 | static_cast<std::uint32_t>(b[2]) << 16 |
           static_cast<std::uint32_t>(b[1]) << 8 | b[0];
  }
  std::uint32_t le16() {
    std::uint8_t b[2] = {};
    read(b, 2);
    return static_cast<std::uint32_t>(b[1]) << 8 | b[0];
  }
  std::uint32_t be32() {
    std::uint8_t b[4] = {};
    read(b, 4);
    return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
           static_cast<std::uint32_t>(b[2]) << 8 | b[3];
  }
  std::uint32_t be16() {
    std::uint8_t b[2] = {};
    read(b, 2);
    return static_cast<std::uint32_t>(b[0]) << 8 | b[1];
  }
  std::uint32_t u8() {
    std::uint8_t b = 0;
    read(&b, 1);
    return b;
  }
  // Absolute seek; the answer of the stream when it fails.
  int seek(std::uint32_t pos) {
    if (!ok_) return -1;
    const int r = s_->ops->seek(s_->handle, pos, 0);
    if (r < 0) ok_ = false;
    return r;
  }
  std::uint32_t pos() const { return static_cast<std::uint32_t>(s_->ops->getpos(s_->handle)); }

 private:
  const fmt_stream_ref_t* s_;
  bool ok_ = true;
};

// The movie's name for a message (UTF-16 units narrowed).
struct NarrowName {
  explicit NarrowName(const fmt_movie_t* m) {
    for (int i = 0; i < 64 && m->name[i]; ++i) text[i] = static_cast<char>(m->name[i]);
  }
  char text[65] = {};
};

}  // namespace fmtsrc
