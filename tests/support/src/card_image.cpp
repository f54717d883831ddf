#include "test_support/card_image.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace tsup {

std::string temp_path(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  std::string base = dir && *dir ? dir : "/tmp";
  return base + "/lumora_" + std::to_string(::getpid()) + "_" + name;
}

bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string run(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

void require_tool(const char* tool) {
  int st = 0;
  run(std::string("command -v ") + tool + " >/dev/null", &st);
  ASSERT_EQ(st, 0) << tool << " is missing: run scripts/setup.sh (dosfstools, mtools, fdisk)";
}

std::string mtools(const std::string& args, const std::string& img, int* status) {
  const std::size_t space = args.find(' ');
  const std::string rest = space == std::string::npos ? "" : args.substr(space);
  return run("MTOOLS_SKIP_CHECK=1 " + args.substr(0, space) + " -i " + img + rest, status);
}

void expect_fsck_clean(const std::string& img) {
  int st = -1;
  std::string out = run("fsck.fat -n " + img, &st);
  EXPECT_EQ(st, 0) << out;
}

std::string fat_image(const std::string& name, unsigned mib, int fat_bits, const std::string& label) {
  std::string img = temp_path(name);
  std::remove(img.c_str());
  int st = 0;
  std::string out = run("mkfs.fat -C -F " + std::to_string(fat_bits) + " -n " + label + " " + img + " " +
                            std::to_string(mib * 1024),
                        &st);
  EXPECT_EQ(st, 0) << out;
  return img;
}

std::vector<std::uint8_t> make_volume(unsigned mib, int fat_bits, const std::string& fill_dir) {
  std::string img = fat_image("mkfs_" + std::to_string(mib) + "_" + std::to_string(fat_bits) + ".img", mib, fat_bits);
  if (!fill_dir.empty()) {
    int st = 0;
    std::string out = run("MTOOLS_SKIP_CHECK=1 mcopy -s -i " + img + " " + fill_dir + "/* ::/", &st);
    EXPECT_EQ(st, 0) << out;
  }
  auto bytes = read_file(img);
  std::remove(img.c_str());
  return bytes;
}

Image::Image(const std::string& name, std::uint64_t bytes) {
  path_ = temp_path(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" + name);
  std::remove(path_.c_str());
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0) << path_;
  if (fd >= 0) {
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
    ::close(fd);
  }
}

Image::~Image() { std::remove(path_.c_str()); }

std::vector<std::uint8_t> Image::read(std::uint64_t offset, std::size_t len) const {
  std::vector<std::uint8_t> v(len);
  int fd = ::open(path_.c_str(), O_RDONLY);
  if (fd >= 0) {
    ssize_t n = ::pread(fd, v.data(), len, static_cast<off_t>(offset));
    if (n < 0) n = 0;
    v.resize(static_cast<std::size_t>(n));
    ::close(fd);
  }
  return v;
}

void Image::write(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) const {
  int fd = ::open(path_.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

}  // namespace tsup
