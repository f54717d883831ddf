/*
 * Gives byte-addressed access to a disk image through one read-ahead buffer and one buffer of
 * held-back writes. Reads flush held-back bytes they are about to fetch, and writes patch the
 * read-ahead, so both views agree with the latest data. Zeroing and hole punching flush first and
 * then keep the read-ahead in step. Open images are also listed globally so that flush_all() can
 * reach them.
 */
#include "board/imagefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim/sim.h"

namespace board {

namespace {

// Open images, for flush_all(). Only the simulation thread touches them.
std::vector<ImageFile*>& open_images() {
  static std::vector<ImageFile*> images;
  return images;
}

// The overlap of [a, a + alen) and [b, b + blen); false when empty.
bool overlap(std::uint64_t a, std::uint64_t alen, std::uint64_t b, std::uint64_t blen, std::uint64_t* from,
             std::uint64_t* to) {
  *from = std::max(a, b);
  *to = std::min(a + alen, b + blen);
  // Ranges that merely touch do not overlap: [0, 4) and [4, 8) give from = to = 4.
  return *from < *to;
}

}  // namespace

// The list holds this address, so the object must not move while it lives.
ImageFile::ImageFile() { open_images().push_back(this); }

ImageFile::~ImageFile() {
  auto& all = open_images();
  all.erase(std::remove(all.begin(), all.end(), this), all.end());
  if (fd_ >= 0) {
    flush();
    ::close(fd_);
  }
}

void ImageFile::flush_all() {
  for (ImageFile* f : open_images())
    if (f->fd_ >= 0) f->flush();
}

bool ImageFile::open(const std::string& path, std::uint64_t create_size, std::string* error) {
  int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0 && errno == ENOENT) {
    // O_EXCL makes creation fail if the file has appeared meanwhile, so ftruncate() never resizes
    // an existing image. An existing file keeps its own size and create_size is ignored.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd >= 0 && ::ftruncate(fd, static_cast<off_t>(create_size)) != 0) {
      *error = "cannot size " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
  }
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *error = "cannot stat " + path + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  fd_ = fd;
  path_ = path;
  size_ = static_cast<std::uint64_t>(st.st_size);
  if (st.st_blksize > 0) grain_ = static_cast<std::uint64_t>(st.st_blksize);
  return true;
}

void ImageFile::set_buffered(bool on) {
  // Both buffers must be empty at the switch: unbuffered writes go straight to the file and would
  // later be overwritten by older held-back bytes.
  sync();
  buffered_ = on;
}

void ImageFile::pread_all(std::uint64_t offset, std::uint8_t* buf, std::size_t len) const {
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd_, buf + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) sim::fatal("image %s: read failed: %s", path_.c_str(), std::strerror(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Past the end of the file the image reads as zeros.
  if (done < len) std::memset(buf + done, 0, len - done);
}

void ImageFile::pwrite_all(std::uint64_t offset, const std::uint8_t* buf, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::pwrite(fd_, buf + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, or the loop would never advance.
    if (n <= 0) sim::fatal("image %s: write failed: %s", path_.c_str(), std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
}

void ImageFile::flush() {
  if (w_len_ == 0) return;
  std::size_t n = w_len_;
  // Cleared before writing, so a flush reached during the write finds nothing left to do.
  w_len_ = 0;
  pwrite_all(w_off_, wbuf_.data(), n);
}

// Also drops the read-ahead, so the next read goes to the file. It issues no fsync.
void ImageFile::sync() {
  flush();
  r_len_ = 0;
}

void ImageFile::patch_read_ahead(std::uint64_t offset, const std::uint8_t* buf, std::size_t len) {
  std::uint64_t from, to;
  if (r_len_ == 0 || !overlap(offset, len, r_off_, r_len_, &from, &to)) return;
  // With read-ahead at 4096, 1024 bytes written at 3584 overlap from 4096 to 4608: 512 bytes go
  // from buf + 512 to the buffer's start.
  std::memcpy(rbuf_.data() + (from - r_off_), buf + (from - offset), to - from);
}

void ImageFile::read(std::uint64_t offset, std::uint8_t* buf, std::size_t len, std::uint64_t ahead) {
  // A request wholly inside the read-ahead needs no flush, since write() has patched it already.
  if (r_len_ == 0 || offset < r_off_ || offset + len > r_off_ + r_len_) {
    std::size_t fetch = !buffered_ ? len
                                   : static_cast<std::size_t>(std::min<std::uint64_t>(
                                         std::max<std::uint64_t>(ahead, len), kBufferSize));
    // What the file is to give must hold every byte written before.
    std::uint64_t from, to;
    if (w_len_ != 0 && overlap(offset, std::max(fetch, len), w_off_, w_len_, &from, &to)) flush();
    // Nothing extra to fetch, or a request of at least the buffer's size: read straight to the
    // caller and leave the old read-ahead valid.
    if (fetch <= len) {
      pread_all(offset, buf, len);
      return;
    }
    if (rbuf_.size() < kBufferSize) rbuf_.resize(kBufferSize);
    pread_all(offset, rbuf_.data(), fetch);
    r_off_ = offset;
    r_len_ = fetch;
  }
  std::memcpy(buf, rbuf_.data() + (offset - r_off_), len);
}

void ImageFile::write(std::uint64_t offset, const std::uint8_t* buf, std::size_t len) {
  if (len == 0) return;
  patch_read_ahead(offset, buf, len);
  if (!buffered_) {
    pwrite_all(offset, buf, len);
    return;
  }
  // Continues the held-back bytes, or rewrites some of them. A big write
  // (a run of blocks) goes to the file at once, without a copy.
  if (w_len_ != 0 && offset >= w_off_ && offset <= w_off_ + w_len_ && offset + len <= w_off_ + kBufferSize &&
      len < kDirectWrite) {
    std::memcpy(wbuf_.data() + (offset - w_off_), buf, len);
    // A rewrite inside the range must not shorten it: 512 bytes at 1024 into 8192 held leave 8192.
    w_len_ = std::max<std::size_t>(w_len_, static_cast<std::size_t>(offset + len - w_off_));
    return;
  }
  // Older bytes go out first, or they could later land on top of this write.
  flush();
  if (len >= kDirectWrite) {
    pwrite_all(offset, buf, len);
    return;
  }
  if (wbuf_.size() < kBufferSize) wbuf_.resize(kBufferSize);
  std::memcpy(wbuf_.data(), buf, len);
  w_off_ = offset;
  w_len_ = len;
}

void ImageFile::zero(std::uint64_t offset, std::uint64_t len) {
  if (len == 0) return;
  // Held-back bytes flushed afterwards would overwrite the zeros.
  flush();
  std::uint64_t from, to;
  if (r_len_ != 0 && overlap(offset, len, r_off_, r_len_, &from, &to))
    std::memset(rbuf_.data() + (from - r_off_), 0, to - from);
  // The partial file-system blocks of a hole read as zeros as well.
  if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(len)) == 0)
    return;
  // Fallback when no hole can be punched: 150000 bytes go out as 65536, 65536 and 18928.
  static const std::uint8_t zeros[64 * 1024] = {};
  while (len > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, sizeof zeros));
    pwrite_all(offset, zeros, n);
    offset += n;
    len -= n;
  }
}

bool ImageFile::punch_hole(std::uint64_t offset, std::uint64_t len) {
  if (len == 0) return true;
  flush();
  // Only whole file-system blocks are accepted: with a grain of 4096, a length of 6144 is refused.
  // Unlike zero(), there is no fallback, so false means the caller's range was not cleared.
  if (offset % grain_ != 0 || len % grain_ != 0) return false;
  if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(len)) != 0)
    return false;
  // Touched only after success, so on failure the read-ahead still matches the file.
  std::uint64_t from, to;
  if (r_len_ != 0 && overlap(offset, len, r_off_, r_len_, &from, &to))
    std::memset(rbuf_.data() + (from - r_off_), 0, to - from);
  return true;
}

}  // namespace board
