// Card images on the host for the tests that check what the firmware wrote
// with the PC tools (dosfstools, mtools): paths in the temporary directory,
// shell commands, images made by mkfs.fat and checked by fsck.fat. A missing
// tool fails the test, it never skips it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tsup {

// name in the temporary directory, unique to this process.
std::string temp_path(const std::string& name);
// Removes path (a file or a folder) when the running test ends, passed or
// failed (an ASSERT leaves the test before its own removal); outside a
// test, when the program ends. For the images a test makes for itself: in a
// whole run the program outlives the test by many others.
void remove_after_test(const std::string& path);
bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);
// The whole file, in one sized read.
std::vector<std::uint8_t> read_file(const std::string& path);
// The whole file as text (a log, a trace, a program's output), in one sized
// read; empty when it cannot be read.
std::string read_text(const std::string& path);
// len bytes at offset, fewer at the end of the file: a test reads only what
// it checks (a boot sector is 512 bytes, not the volume).
std::vector<std::uint8_t> read_file(const std::string& path, std::uint64_t offset, std::size_t len);
// A copy of a file from byte `offset` on (a partition of a card image), holes
// kept, without passing it through the test's memory: snapshots of images.
bool copy_file(const std::string& from, const std::string& to, std::uint64_t offset = 0);
// The two files hold the same bytes (a hole reads as zeros, so a hole and
// written zeros are alike), read over their data extents only: "nothing
// was written to the card" costs a sparse image's few extents. false with
// the first differing offset ("offset N", with both sizes when they differ:
// the shorter file's end when it is all alike up to there), or why they
// could not be compared, in *where.
bool same_content(const std::string& a, const std::string& b, std::string* where = nullptr);

// Turns every 4 KiB block of zeros of the file into a hole (its content
// reads the same): a card image filled by mcopy with files whose bytes do
// not matter, only their size, stops holding their space on the disk.
// false when a block could not be read or punched.
bool dig_holes(const std::string& path);

// Runs a shell command; its standard output and error, and its exit status.
std::string run(const std::string& cmd, int* status = nullptr);
// Fails the calling test when a tool is missing: a name looked up in PATH,
// or a path (python3(), the interpreter the tests run).
void require_tool(const std::string& tool);
// An mtools command on an image: "mcopy -n ::A B" runs mcopy -i img -n ::A B.
std::string mtools(const std::string& args, const std::string& img, int* status = nullptr);
// fsck.fat -n on the volume at byte `offset` of img (a sparse copy of it when
// offset is not 0): its exit status and what it said.
int fsck(const std::string& img, std::string* out = nullptr, std::uint64_t offset = 0);
// fsck.fat -n finds nothing to mend in the volume at byte `offset` of img.
void expect_fsck_clean(const std::string& img, std::uint64_t offset = 0);

// An image made by mkfs.fat at temp_path(name): mib MiB, FAT width
// fat_bits; its path.
std::string fat_image(const std::string& name, unsigned mib, int fat_bits = 32,
                      const std::string& label = "MKFSVOL");
// The bytes of such an image, optionally filled with the files of a host
// directory by mcopy.
std::vector<std::uint8_t> make_volume(unsigned mib, int fat_bits, const std::string& fill_dir = "");

// A sparse image of the given size in the temporary directory, named after
// the running test; removed at the end.
class Image {
 public:
  Image(const std::string& name, std::uint64_t bytes);
  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  const std::string& path() const { return path_; }
  std::vector<std::uint8_t> read(std::uint64_t offset, std::size_t len) const;
  void write(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) const;

 private:
  std::string path_;
};

}  // namespace tsup
