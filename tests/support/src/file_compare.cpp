/*
 * Compares two files by walking their data extents with lseek, so stretches that are holes in both
 * are skipped unread. Sizes are settled first, which lets the loop use one end for both files.
 * Each return of false leaves its reason in the caller's string, or in a local sink when the
 * caller passed none, and the descriptors close themselves on all of these paths.
 */
#include "test_support/file_compare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tsup {

namespace {

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// The next offset at or after pos that may hold data (SEEK_DATA), or end.
off_t next_data(int fd, off_t pos, off_t end) {
  off_t d = ::lseek(fd, pos, SEEK_DATA);
  return d < 0 ? end : std::min(d, end);
}

// The end of the data extent at pos (pos itself in a hole), or end.
off_t next_hole(int fd, off_t pos, off_t end) {
  off_t h = ::lseek(fd, pos, SEEK_HOLE);
  return h < 0 ? end : std::min(h, end);
}

// Fills the whole buffer or fails: pread may return less than asked, so it goes on from done, and
// reaching the end of the file before len counts as failure.
bool read_at(int fd, std::uint8_t* out, std::size_t len, off_t at) {
  for (std::size_t done = 0; done < len;) {
    ssize_t n = ::pread(fd, out + done, len - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool same_content(const std::string& a, const std::string& b, std::string* where) {
  std::string sink;
  std::string& why = where ? *where : sink;
  Fd fa(::open(a.c_str(), O_RDONLY)), fb(::open(b.c_str(), O_RDONLY));
  struct stat sa {}, sb {};
  if (fa.fd < 0 || fb.fd < 0 || ::fstat(fa.fd, &sa) != 0 || ::fstat(fb.fd, &sb) != 0) {
    why = "cannot open " + a + " or " + b;
    return false;
  }
  if (sa.st_size != sb.st_size) {
    why = "sizes " + std::to_string(sa.st_size) + " and " + std::to_string(sb.st_size);
    return false;
  }
  const off_t end = sa.st_size;
  constexpr std::size_t kPiece = 1 << 20;
  std::vector<std::uint8_t> pa(kPiece), pb(kPiece);
  off_t pos = 0;
  while (pos < end) {
    // Up to the first data of either file both read as zeros.
    pos = std::min(next_data(fa.fd, pos, end), next_data(fb.fd, pos, end));
    if (pos >= end) break;
    // The farther end covers data in either file; where one has a hole, pread gives zeros to
    // compare with the other. With data at 0 to 4096 in a and 0 to 8192 in b, stop is 8192.
    const off_t stop = std::max(next_hole(fa.fd, pos, end), next_hole(fb.fd, pos, end));
    for (; pos < stop;) {
      const std::size_t n = static_cast<std::size_t>(std::min<off_t>(stop - pos, kPiece));
      if (!read_at(fa.fd, pa.data(), n, pos) || !read_at(fb.fd, pb.data(), n, pos)) {
        why = "short read at " + std::to_string(pos);
        return false;
      }
      if (std::memcmp(pa.data(), pb.data(), n) != 0) {
        std::size_t i = 0;
        while (pa[i] == pb[i]) ++i;
        why = "offset " + std::to_string(pos + static_cast<off_t>(i));
        return false;
      }
      pos += static_cast<off_t>(n);
    }
  }
  return true;
}

}  // namespace tsup
