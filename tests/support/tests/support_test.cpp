// The helpers that decide test verdicts: file comparisons over data extents
// and the cache of tool-made inputs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/card_image.h"
#include "test_support/tool_cache.h"

namespace {

// A file of `size` bytes, holes but for `bytes` written at `at`.
void sparse(const std::string& path, off_t size, off_t at, const std::vector<std::uint8_t>& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, size), 0);
  if (!bytes.empty()) {
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  }
  ::close(fd);
}

// Holes read as zeros; a byte after a hole, on either side, and a size
// differ, each reported at its first differing offset.
TEST(SameContent, HolesAreZerosAndEveryOtherDifferenceShows) {
  const std::string a = tsup::temp_path("same_a"), b = tsup::temp_path("same_b");
  const off_t size = 3 << 20;
  const std::vector<std::uint8_t> data(4096, 0x5a);
  std::string where;
  sparse(a, size, 2 << 20, data);
  sparse(b, size, 2 << 20, data);
  EXPECT_TRUE(tsup::same_content(a, b, &where)) << where;
  // Zeros written where the other file has a hole.
  sparse(b, size, 2 << 20, data);
  {
    std::vector<std::uint8_t> zeros(1 << 20, 0);
    int fd = ::open(b.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), 4096), static_cast<ssize_t>(zeros.size()));
    ::close(fd);
  }
  EXPECT_TRUE(tsup::same_content(a, b, &where)) << where;
  EXPECT_TRUE(tsup::same_content(b, a, &where)) << where;
  struct Case {
    const char* name;
    off_t at;  // one byte of b changed there
  } cases[] = {{"in a's hole, before its data", 100}, {"in the shared data", (2 << 20) + 4000},
               {"after the data, in both holes", size - 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sparse(b, size, 2 << 20, data);
    int fd = ::open(b.c_str(), O_WRONLY);
    const std::uint8_t one = 1;
    ASSERT_EQ(::pwrite(fd, &one, 1, c.at), 1);
    ::close(fd);
    EXPECT_FALSE(tsup::same_content(a, b, &where));
    EXPECT_EQ(where, "offset " + std::to_string(c.at));
    EXPECT_FALSE(tsup::same_content(b, a, &where));
    EXPECT_EQ(where, "offset " + std::to_string(c.at));
  }
  // Sizes differ: the first difference in the common part, else the
  // shorter file's end.
  struct Sized {
    const char* name;
    off_t size;  // of b
    off_t at;    // one byte of b changed there, -1 none
    off_t first;
  } sized[] = {{"b one byte longer", size + 1, -1, size},
               {"b one byte shorter", size - 1, -1, size - 1},
               {"b shorter, its last byte differs", size - 1, size - 2, size - 2},
               {"b longer, a byte differs in the data", size + 4096, (2 << 20) + 7, (2 << 20) + 7}};
  for (const Sized& c : sized) {
    SCOPED_TRACE(c.name);
    sparse(b, c.size, 2 << 20, data);
    if (c.at >= 0) {
      int fd = ::open(b.c_str(), O_WRONLY);
      const std::uint8_t one = 1;
      ASSERT_EQ(::pwrite(fd, &one, 1, c.at), 1);
      ::close(fd);
    }
    EXPECT_FALSE(tsup::same_content(a, b, &where));
    EXPECT_EQ(where, "offset " + std::to_string(c.first) + " (sizes " + std::to_string(size) + " and " +
                         std::to_string(c.size) + ")");
    EXPECT_FALSE(tsup::same_content(b, a, &where));
    EXPECT_EQ(where, "offset " + std::to_string(c.first) + " (sizes " + std::to_string(c.size) + " and " +
                         std::to_string(size) + ")");
  }
  EXPECT_FALSE(tsup::same_content(a, a + ".missing", &where));
  std::remove(a.c_str());
  std::remove(b.c_str());
}

// The key names a file and its state: a path the shell quoting wraps
// (tsup::python3()) is the file's, and the file's change changes it.
TEST(ToolCache, AToolsIdentityFollowsItsFileQuotedOrNot) {
  const std::string tool = tsup::temp_path("tool");
  ASSERT_TRUE(tsup::write_file(tool, {1, 2, 3}));
  const std::string plain = tsup::tools_identity({tool});
  EXPECT_EQ(plain.find(" -\n"), std::string::npos) << plain;
  EXPECT_EQ(tsup::tools_identity({"'" + tool + "'"}), plain);
  ASSERT_TRUE(tsup::write_file(tool, {1, 2, 3, 4}));
  EXPECT_NE(tsup::tools_identity({tool}), plain);
  std::remove(tool.c_str());
}

// Made once per key; a failed make leaves nothing to serve.
TEST(ToolCache, AnEntryIsMadeOnceAndAFailedMakeLeavesNone) {
  const char* had = std::getenv("LUMORA_BUILD_DIR");
  const std::string saved = had ? had : "";
  const std::string build = tsup::temp_path("cache_build");
  ::setenv("LUMORA_BUILD_DIR", build.c_str(), 1);
  int makes = 0;
  auto make = [&](bool ok) {
    return [&makes, ok](const std::string& dir, std::string*) {
      ++makes;
      tsup::write_file(dir + "/out", {7});
      return ok;
    };
  };
  std::string err;
  EXPECT_EQ(tsup::cached_dir("t", "key 1", make(false), &err), "");
  EXPECT_EQ(makes, 1);
  const std::string dir = tsup::cached_dir("t", "key 1", make(true), &err);
  ASSERT_NE(dir, "") << err;
  EXPECT_EQ(makes, 2);
  EXPECT_EQ(tsup::read_file(dir + "/out"), std::vector<std::uint8_t>{7});
  EXPECT_EQ(tsup::cached_dir("t", "key 1", make(true), &err), dir);
  EXPECT_EQ(makes, 2);
  const std::string other = tsup::cached_dir("t", "key 2", make(true), &err);
  EXPECT_NE(other, dir);
  EXPECT_EQ(makes, 3);
  // Nothing but the two entries and their locks: no half-made directory.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(build + "/tool-cache"))
    if (e.path().filename().string().rfind(".lock-", 0) != 0) names.push_back(e.path().string());
  EXPECT_EQ(names.size(), 2u);
  if (had) ::setenv("LUMORA_BUILD_DIR", saved.c_str(), 1);
  else ::unsetenv("LUMORA_BUILD_DIR");
}

// A test program killed before its sweep leaves its files; the next one
// removes them at its first temporary path, and leaves those of a program
// still running and names not of this form.
TEST(TempSweep, FilesOfAProgramThatDiedAreRemovedByTheNext) {
  const std::string dir = tsup::temp_path("sweep_dir");
  std::filesystem::create_directories(dir);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  const std::string gone = std::to_string(child), alive = std::to_string(::getpid());
  for (const std::string& name : {"lumora_" + gone + "_card.img", "lumora_" + gone + "_ucode/code.bin",
                                  "lumora_" + alive + "_card.img", std::string("lumora_x_card.img"), "other_" + gone + "_card.img"}) {
    std::filesystem::create_directories(std::filesystem::path(dir + "/" + name).parent_path());
    sparse(dir + "/" + name, 1 << 20, 0, {1, 2, 3});
  }
  // This program again, with that folder as its temporary directory.
  const std::string said = tsup::run("TMPDIR=" + dir + " /proc/" + alive + "/exe --gtest_filter=SameContent.*", &st);
  EXPECT_EQ(st, 0) << said;
  EXPECT_FALSE(std::filesystem::exists(dir + "/lumora_" + gone + "_card.img"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/lumora_" + gone + "_ucode"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/lumora_" + alive + "_card.img"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/lumora_x_card.img"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/other_" + gone + "_card.img"));
  std::filesystem::remove_all(dir);
}

// Zero blocks become holes and read as before; a block with one byte set,
// a partial last block and the size stay.
TEST(DigHoles, ZeroBlocksGoAndTheContentStays) {
  const std::string img = tsup::temp_path("dig.img"), copy = tsup::temp_path("dig_copy.img");
  const off_t size = (8 << 20) + 1000;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size), 0);
  bytes[4096 * 3 + 17] = 1;                 // one byte in the fourth block
  bytes[(5 << 20) + 4095] = 2;              // the last byte of a block
  bytes[static_cast<std::size_t>(size) - 1] = 3;  // the partial last block
  {
    FILE* f = std::fopen(img.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  }
  ASSERT_TRUE(tsup::copy_file(img, copy));
  struct stat before {}, after {};
  ASSERT_EQ(::stat(img.c_str(), &before), 0);
  ASSERT_TRUE(tsup::dig_holes(img));
  ASSERT_EQ(::stat(img.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, size);
  EXPECT_EQ(tsup::read_file(img), bytes);
  // Three blocks hold data: at most a few file-system blocks stay.
  EXPECT_LE(after.st_blocks * 512, 64 * 1024) << "was " << before.st_blocks * 512;
  // A second pass finds nothing more, and an image of holes alone is fine.
  EXPECT_TRUE(tsup::dig_holes(img));
  EXPECT_EQ(tsup::read_file(img), bytes);
  sparse(copy, size, 0, {});
  EXPECT_TRUE(tsup::dig_holes(copy));
  EXPECT_FALSE(tsup::dig_holes(tsup::temp_path("dig_missing.img")));
  std::remove(img.c_str());
  std::remove(copy.c_str());
}

}  // namespace
