// CRC-32 of a stretch of an open file.
#include <algorithm>

#include "storage/ff.h"
#include "sys/crc32.h"
#include "sys/memmap.h"

// The result is 64 bits wide so that -1 stays distinct from every 32-bit CRC, 0xffffffff included.
std::int64_t crc32_file(ff_file_t* file, std::uint32_t offset, std::int64_t length) {
  if (length <= 0) return 0;
  void* buf = nullptr;
  void* raw = nullptr;
  // The aligned pointer is for reading; raw is the one that has to go back to rel_align_buf.
  if (get_align_buf(&buf, &raw, CRC32_FILE_CHUNK, 32, 1) != 0) return -1;
  std::int64_t result = -1;
  if (ff_fseek(file, offset, 0) >= 0) {
    UW crc = 0xffffffffu;
    std::int64_t left = length;
    bool ok = true;
    while (left > 0) {
      auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(left, CRC32_FILE_CHUNK));
      // A short read fails the whole call, so a file that ends early gives -1 and not the CRC of a
      // part.
      if (ff_fread(buf, 1, n, file) != n) {
        ok = false;
        break;
      }
      crc = crc32_update(buf, n, crc);
      left -= n;
    }
    if (ok) result = crc32_finish(crc);
  }
  rel_align_buf(raw, 1);
  return result;
}
