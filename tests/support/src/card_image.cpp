#include "test_support/card_image.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace tsup {

namespace {

// Everything named after temp_path's prefix (images, their copies and
// derived files, directories) goes when the test program ends, passed or
// failed, so a suite run leaves the temporary directory as it found it. Only
// the process that made them sweeps: a forked child leaves them alone.
class TempSweep {
 public:
  TempSweep() : owner_(::getpid()) {
    const char* dir = std::getenv("TMPDIR");
    base_ = dir && *dir ? dir : "/tmp";
    prefix_ = "lumora_" + std::to_string(owner_) + "_";
    sweep_dead_owners();
  }
  ~TempSweep() {
    if (::getpid() != owner_) return;
    std::error_code ec;
    std::vector<std::filesystem::path> mine;
    for (const auto& e : std::filesystem::directory_iterator(base_, ec))
      if (e.path().filename().string().rfind(prefix_, 0) == 0) mine.push_back(e.path());
    for (const auto& p : mine) std::filesystem::remove_all(p, ec);
  }
  TempSweep(const TempSweep&) = delete;
  TempSweep& operator=(const TempSweep&) = delete;
  std::string path(const std::string& name) const { return base_ + "/" + prefix_ + name; }

 private:
  // A test program that was killed or crashed (a sanitizer's abort, a
  // signal, an out-of-memory kill) never ran its sweep: the first temporary
  // path of each later program removes the files of owners no longer
  // running, so a suite run after such a one does not start on a disk
  // that the dead left full.
  void sweep_dead_owners() const {
    std::error_code ec;
    std::vector<std::filesystem::path> dead;
    for (const auto& e : std::filesystem::directory_iterator(base_, ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("lumora_", 0) != 0) continue;
      const std::size_t end = name.find('_', 7);
      if (end == std::string::npos || end == 7) continue;
      const std::string digits = name.substr(7, end - 7);
      if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(digits));
      // Only a process that is gone for certain (EPERM: running, as
      // another user).
      if (pid > 0 && pid != owner_ && ::kill(pid, 0) != 0 && errno == ESRCH) dead.push_back(e.path());
    }
    for (const auto& p : dead) std::filesystem::remove_all(p, ec);
  }

  pid_t owner_;
  std::string base_, prefix_;
};

}  // namespace

std::string temp_path(const std::string& name) {
  static TempSweep sweep;
  return sweep.path(name);
}

namespace {

// The paths of the running test to remove at its end.
class AfterTest : public ::testing::EmptyTestEventListener {
 public:
  void add(const std::string& path) { paths_.push_back(path); }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::error_code ec;
    for (const auto& p : paths_) std::filesystem::remove_all(p, ec);
    paths_.clear();
  }

 private:
  std::vector<std::string> paths_;
};

}  // namespace

void remove_after_test(const std::string& path) {
  if (::testing::UnitTest::GetInstance()->current_test_info() == nullptr) return;  // the program's sweep takes it
  static AfterTest* after = [] {
    auto* a = new AfterTest;
    ::testing::UnitTest::GetInstance()->listeners().Append(a);  // owned by gtest from here
    return a;
  }();
  after->add(path);
}

namespace {

// Reads up to len bytes at offset into out; the count read.
std::size_t pread_all(int fd, std::uint8_t* out, std::size_t len, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, out + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

}  // namespace

bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (f.fd < 0 || ::ftruncate(f.fd, static_cast<off_t>(bytes.size())) != 0) return false;
  // Pieces of zeros stay holes: card images are mostly empty, and the tools
  // and copies after this skip them.
  constexpr std::size_t kPiece = 64 * 1024;
  static const std::uint8_t kZeros[kPiece] = {};
  for (std::size_t off = 0; off < bytes.size(); off += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - off);
    if (std::memcmp(bytes.data() + off, kZeros, n) == 0) continue;
    for (std::size_t done = 0; done < n;) {
      ssize_t w = ::pwrite(f.fd, bytes.data() + off + done, n - done, static_cast<off_t>(off + done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += static_cast<std::size_t>(w);
    }
  }
  return true;
}


std::vector<std::uint8_t> read_file(const std::string& path) {
  Fd f(::open(path.c_str(), O_RDONLY));
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0) return {};
  std::vector<std::uint8_t> v(static_cast<std::size_t>(st.st_size));
  v.resize(pread_all(f.fd, v.data(), v.size(), 0));
  return v;
}

std::string read_text(const std::string& path) {
  Fd f(::open(path.c_str(), O_RDONLY));
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0) return {};
  std::string s(static_cast<std::size_t>(st.st_size), '\0');
  s.resize(pread_all(f.fd, reinterpret_cast<std::uint8_t*>(s.data()), s.size(), 0));
  return s;
}

std::vector<std::uint8_t> read_file(const std::string& path, std::uint64_t offset, std::size_t len) {
  Fd f(::open(path.c_str(), O_RDONLY));
  if (f.fd < 0) return {};
  std::vector<std::uint8_t> v(len);
  v.resize(pread_all(f.fd, v.data(), len, offset));
  return v;
}

bool copy_file(const std::string& from, const std::string& to, std::uint64_t offset) {
  Fd in(::open(from.c_str(), O_RDONLY));
  struct stat st {};
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0) return false;
  const off_t start = static_cast<off_t>(offset), end = st.st_size;
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (out.fd < 0 || ::ftruncate(out.fd, std::max<off_t>(end - start, 0)) != 0) return false;
  // Only the data extents are copied: the holes stay holes.
  off_t pos = start;
  while (pos < end) {
    off_t data = ::lseek(in.fd, pos, SEEK_DATA);
    if (data < 0) break;  // nothing but a hole up to the end
    off_t hole = ::lseek(in.fd, data, SEEK_HOLE);
    if (hole < 0) hole = end;
    off_t src = data, dst = data - start;
    while (src < hole) {
      ssize_t n = ::copy_file_range(in.fd, &src, out.fd, &dst, static_cast<std::size_t>(hole - src), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
    }
    pos = hole;
  }
  return true;
}

namespace {

// The next offset at or after pos that may hold data (SEEK_DATA), or end.
// Only ENXIO says nothing but a hole follows; any other failure counts pos
// as data, so that a compare never passes without reading.
off_t next_data(int fd, off_t pos, off_t end) {
  off_t d = ::lseek(fd, pos, SEEK_DATA);
  if (d < 0) return errno == ENXIO ? end : pos;
  return std::min(d, end);
}

// The end of the data extent at pos (pos itself in a hole), or end.
off_t next_hole(int fd, off_t pos, off_t end) {
  off_t h = ::lseek(fd, pos, SEEK_HOLE);
  return h < 0 ? end : std::min(h, end);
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
  // Files of different sizes first differ in their common part or where
  // the shorter one ends.
  const off_t end = std::min(sa.st_size, sb.st_size);
  const std::string sizes = sa.st_size == sb.st_size ? ""
                            : " (sizes " + std::to_string(sa.st_size) + " and " + std::to_string(sb.st_size) + ")";
  constexpr std::size_t kPiece = 1 << 20;
  std::vector<std::uint8_t> pa(kPiece), pb(kPiece);
  off_t pos = 0;
  while (pos < end) {
    // Up to the first data of either file both read as zeros.
    pos = std::min(next_data(fa.fd, pos, end), next_data(fb.fd, pos, end));
    if (pos >= end) break;
    const off_t stop = std::max(next_hole(fa.fd, pos, end), next_hole(fb.fd, pos, end));
    for (; pos < stop;) {
      const std::size_t n = static_cast<std::size_t>(std::min<off_t>(stop - pos, kPiece));
      if (pread_all(fa.fd, pa.data(), n, static_cast<std::uint64_t>(pos)) != n ||
          pread_all(fb.fd, pb.data(), n, static_cast<std::uint64_t>(pos)) != n) {
        why = "short read at " + std::to_string(pos);
        return false;
      }
      if (std::memcmp(pa.data(), pb.data(), n) != 0) {
        std::size_t i = 0;
        while (pa[i] == pb[i]) ++i;
        why = "offset " + std::to_string(pos + static_cast<off_t>(i)) + sizes;
        return false;
      }
      pos += static_cast<off_t>(n);
    }
  }
  if (!sizes.empty()) {
    why = "offset " + std::to_string(end) + sizes;
    return false;
  }
  return true;
}

bool dig_holes(const std::string& path) {
  Fd f(::open(path.c_str(), O_RDWR));
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0) return false;
  constexpr off_t kBlock = 4096;
  constexpr std::size_t kPiece = 1 << 20;
  static const std::uint8_t kZeros[kBlock] = {};
  std::vector<std::uint8_t> buf(kPiece);
  const off_t end = st.st_size;
  // Only the data extents are read; a run of zero blocks is punched at once.
  off_t run_at = -1, run_end = -1;
  auto flush = [&]() {
    bool ok = run_at < 0 ||
              ::fallocate(f.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, run_at, run_end - run_at) == 0;
    run_at = -1;
    return ok;
  };
  for (off_t pos = next_data(f.fd, 0, end); pos < end; pos = next_data(f.fd, pos, end)) {
    const off_t stop = std::max(next_hole(f.fd, pos, end), pos + 1);
    pos -= pos % kBlock;
    while (pos < stop) {
      const std::size_t n = static_cast<std::size_t>(std::min<off_t>(stop - pos, kPiece));
      if (pread_all(f.fd, buf.data(), n, static_cast<std::uint64_t>(pos)) != n) return false;
      for (std::size_t b = 0; b < n; b += kBlock) {
        const std::size_t len = std::min<std::size_t>(kBlock, n - b);
        const off_t at = pos + static_cast<off_t>(b);
        if (len == kBlock && std::memcmp(buf.data() + b, kZeros, kBlock) == 0) {
          if (run_at < 0) run_at = at;
          run_end = at + kBlock;
        } else if (!flush()) {
          return false;
        }
      }
      pos += static_cast<off_t>(n);
    }
    if (!flush()) return false;
  }
  return flush();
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

void require_tool(const std::string& tool) {
  int st = 0;
  run("command -v " + tool + " >/dev/null", &st);
  ASSERT_EQ(st, 0) << tool << " is missing: run scripts/setup.sh (dosfstools, mtools, fdisk)";
}

std::string mtools(const std::string& args, const std::string& img, int* status) {
  const std::size_t space = args.find(' ');
  const std::string rest = space == std::string::npos ? "" : args.substr(space);
  return run("MTOOLS_SKIP_CHECK=1 " + args.substr(0, space) + " -i " + img + rest, status);
}

int fsck(const std::string& img, std::string* out, std::uint64_t offset) {
  std::string target = img;
  if (offset) {
    target = img + ".part";
    if (!copy_file(img, target, offset)) {
      if (out) *out = "cannot copy the volume out of " + img;
      return -1;
    }
  }
  int st = -1;
  std::string text = run("fsck.fat -n '" + target + "'", &st);
  if (offset) std::remove(target.c_str());
  if (out) *out = text;
  return st;
}

void expect_fsck_clean(const std::string& img, std::uint64_t offset) {
  std::string out;
  EXPECT_EQ(fsck(img, &out, offset), 0) << out;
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
  return read_file(path_, offset, len);
}

void Image::write(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) const {
  int fd = ::open(path_.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

}  // namespace tsup
