// A host file that holds a storage device's contents (a card or NAND image),
// read and written at the pace of the host disk.
//
// Writes that continue one another are held back in a write-behind buffer
// and reach the file as one write; a read may fetch more than it returns
// into a read-ahead buffer that serves the reads that follow. Both hold at
// most kBufferSize bytes. The device model calls sync() at the end of each
// of its commands, so that between commands the file holds exactly what an
// unbuffered image would, and a power cut or a stop leaves the same bytes:
// sync() (or the destructor, or flush_all() on a fatal stop) writes out
// everything written before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace board {

class ImageFile {
 public:
  static constexpr std::size_t kBufferSize = 1u << 20;
  // Writes of this size or more go straight to the file.
  static constexpr std::size_t kDirectWrite = 64u << 10;

  ImageFile();
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;
  ~ImageFile();

  // Opens the file read-write; a missing file is created as a sparse file
  // of create_size bytes.
  bool open(const std::string& path, std::uint64_t create_size, std::string* error);
  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  std::uint64_t size() const { return size_; }

  // Bytes past the end of the file read as zeros. `ahead`: bytes the caller
  // expects to read from offset on (up to kBufferSize are fetched at once).
  void read(std::uint64_t offset, std::uint8_t* buf, std::size_t len, std::uint64_t ahead = 0);
  void write(std::uint64_t offset, const std::uint8_t* buf, std::size_t len);
  // Makes the range read as zeros (holes where the file system allows).
  void zero(std::uint64_t offset, std::uint64_t len);
  // Makes whole file-system blocks (offset and len multiples of grain()) a
  // hole; false, the file as it was, where the file system cannot.
  bool punch_hole(std::uint64_t offset, std::uint64_t len);
  // The file system's block: a write into a hole makes a block of data.
  std::uint64_t grain() const { return grain_; }

  // Writes out what is held back and forgets the read-ahead: the file and
  // the device agree, and changes made to the file from outside are seen.
  void sync();
  // Writes out what is held back.
  void flush();
  // flush() on every open image (a fatal stop ends the process at once).
  static void flush_all();

  // Off: every read and write goes straight to the file (the reference the
  // buffered path is checked against).
  void set_buffered(bool on);

 private:
  void pread_all(std::uint64_t offset, std::uint8_t* buf, std::size_t len) const;
  void pwrite_all(std::uint64_t offset, const std::uint8_t* buf, std::size_t len);
  void patch_read_ahead(std::uint64_t offset, const std::uint8_t* buf, std::size_t len);

  int fd_ = -1;
  std::string path_;
  std::uint64_t size_ = 0;
  std::uint64_t grain_ = 4096;  // the file system's block
  bool buffered_ = true;
  // Held back: bytes for [w_off_, w_off_ + w_len_).
  std::vector<std::uint8_t> wbuf_;
  std::uint64_t w_off_ = 0;
  std::size_t w_len_ = 0;
  // Read ahead: the file's bytes of [r_off_, r_off_ + r_len_).
  std::vector<std::uint8_t> rbuf_;
  std::uint64_t r_off_ = 0;
  std::size_t r_len_ = 0;
};

}  // namespace board
