// The ROM file system on the simulated NAND: an image built by the tests'
// own python builder is programmed into the rom partition and served as
// drive Z (finds, byte-exact reads across pages and a bad block, the file
// API's operations); corrupt images are refused with a clear error; the
// host builder in tools/ gives the same image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fw_harness.h"
#include "nand_util.h"
#include "storage/ff.h"
#include "storage/fwprog.h"
#include "storage/nand.h"
#include "storage/romfs.h"
#include "sys/romfs.h"
#include "test_support/card_image.h"
#include "test_support/python.h"
#include "test_support/pattern.h"

namespace {

namespace fs = std::filesystem;
using nandtest::chip;
using nandtest::has;
using nandtest::with;

// The files of the test image, by their names inside the file system.
std::map<std::string, std::vector<std::uint8_t>> rom_files() {
  return {
      {"fonts.bin", tsup::pattern(5000, 11)},
      {"logo.jpg", tsup::pattern(300000, 12)},  // spans three blocks
      {"img/a.jpg", tsup::pattern(100, 13)},
      {"img/b.txt", tsup::pattern(2048, 14)},
      {"img/deep/c.jpg", tsup::pattern(1, 15)},
      {"beep.wav", {}},
  };
}

std::string make_dir(const std::string& name) {
  const std::string dir = tsup::temp_path(name);
  fs::remove_all(dir);
  for (const auto& [n, data] : rom_files()) {
    fs::create_directories(fs::path(dir + "/" + n).parent_path());
    tsup::write_file(dir + "/" + n, data);
  }
  return dir;
}

std::vector<std::uint8_t> python_image(const std::string& dir) {
  tsup::require_tool(tsup::python3());
  const std::string out = tsup::temp_path("romfs_py.img");
  int st = -1;
  const std::string builder = tsup::python3_stdlib() + " " + std::string(CMAKE_SOURCE_DIR) + "/storage/tests/romfs_image.py ";
  std::string msg = tsup::run(builder + dir + " " + out, &st);
  EXPECT_EQ(st, 0) << msg;
  auto img = tsup::read_file(out);
  std::remove(out.c_str());
  return img;
}

std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Programs an image into the rom partition and mounts it again.
INT program_and_mount(const std::vector<std::uint8_t>& img) {
  const fw_pair_t r = fwprog_nand_pair(MP_ROM);
  EXPECT_EQ(fwprog_write_nand_image(img.data(), static_cast<UW>(img.size()), r.first, r.count, nullptr, nullptr), 0);
  return romfs_init();
}

// Names a find of this pattern lists, with the attribute of each.
std::map<std::string, int> find_all(const char* pattern) {
  std::map<std::string, int> out;
  FF_DTA d{};
  for (int r = ff_findfirst(pattern, 0x3f, &d); r == 0; r = ff_findnext(&d))
    out[reinterpret_cast<const char*>(d.kit.long_name)] = d.attr;
  return out;
}

TEST(RomFs, DriveZFindsAndReadsAcrossPagesAndABadBlock) {
  const auto files = rom_files();
  const auto img = python_image(make_dir("romfs_src"));
  ASSERT_GT(img.size(), 2u * 131072);  // logo.jpg lies in the first three blocks
  auto c = chip();
  c->set_bad(54);  // inside logo.jpg's blocks: the data moves on to 55
  auto r = fwh::boot(
      [&] {
        ASSERT_EQ(fwprog_nand_pair(MP_ROM), (fw_pair_t{53, 40}));
        ASSERT_EQ(program_and_mount(img), 0);
        EXPECT_EQ(romfs_is_init(), 1);
        EXPECT_EQ(romfs_get_count(), 6);
        // Whole files by name, through the system's whole-file calls too.
        for (const auto& [name, data] : files) {
          EXPECT_EQ(romfs_fsize(name.c_str()), static_cast<int>(data.size())) << name;
          std::vector<std::uint8_t> got(data.size() + 16, 0xee);
          EXPECT_EQ(romfs_read_file(name.c_str(), got.data(), static_cast<UW>(got.size()), 0),
                    static_cast<int>(data.size()))
              << name;
          got.resize(data.size());
          EXPECT_EQ(got, data) << name;
        }
        const auto& logo = files.at("logo.jpg");
        struct Piece {
          UW offset, length;
        };
        // 8 bytes of one page and 92 of the next; a piece across the bad
        // block; the tail of the file; at and beyond the end.
        for (Piece p : {Piece{2040, 100}, Piece{120000, 20000}, Piece{131072 - 5, 2048 + 10}, Piece{299990, 50},
                        Piece{300000, 10}, Piece{400000, 10}}) {
          std::vector<std::uint8_t> got(p.length, 0);
          const UW want = p.offset >= logo.size() ? 0 : std::min<UW>(p.length, static_cast<UW>(logo.size()) - p.offset);
          ASSERT_EQ(romfs_read_file("logo.jpg", got.data(), p.length, p.offset), static_cast<int>(want)) << p.offset;
          EXPECT_TRUE(std::equal(got.begin(), got.begin() + want, logo.begin() + p.offset)) << p.offset;
        }
        EXPECT_EQ(romfs_read_file("nothere.bin", nullptr, 1, 0), -1);
        EXPECT_EQ(romfs_exists("img/a.jpg"), 1);
        EXPECT_EQ(romfs_exists("img"), 0);
        char name[8];
        EXPECT_EQ(romfs_get_name(romfs_find_index("fonts.bin"), name, 5), 5);
        EXPECT_EQ(std::string(name, 5), "fonts");
        EXPECT_EQ(romfs_fsize_index(6), -1);

        // Finds: everything at the top, a regular expression, an exact name.
        EXPECT_EQ(find_all("Z:\\*.*"),
                  (std::map<std::string, int>{{"fonts.bin", 0x01}, {"logo.jpg", 0x01}, {"img", 0x11}, {"beep.wav", 0x01}}));
        EXPECT_EQ(find_all("Z:\\*.jpg"), (std::map<std::string, int>{{"logo.jpg", 0x01}}));
        EXPECT_EQ(find_all("Z:\\img\\*.jpg"), (std::map<std::string, int>{{"a.jpg", 0x01}}));
        EXPECT_EQ(find_all("Z:\\img\\?.txt"), (std::map<std::string, int>{{"b.txt", 0x01}}));
        EXPECT_EQ(find_all("Z:\\img\\b.txt"), (std::map<std::string, int>{{"b.txt", 0x01}}));
        EXPECT_TRUE(find_all("Z:\\nodir\\*.*").empty());
        FF_DTA d{};
        ASSERT_EQ(ff_findfirst("Z:\\img\\deep\\c.jpg", 0x3f, &d), 0);
        EXPECT_EQ(d.size, 1u);
        EXPECT_EQ(d.date, 0x0021);

        // The file API on drive Z.
        ff_file_t* f = ff_fopen("Z:\\img\\..\\fonts.bin", "r");
        ASSERT_NE(f, nullptr);
        const auto& fonts = files.at("fonts.bin");
        std::vector<std::uint8_t> got(3000);
        EXPECT_EQ(ff_fread(got.data(), 1, 3000, f), 3000u);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), fonts.begin()));
        EXPECT_EQ(ff_fwrite(got.data(), 1, 10, f), 0u);
        EXPECT_EQ(ff_fseek(f, -10, 2), 0);
        EXPECT_EQ(ff_ftell(f), 4990);
        EXPECT_EQ(ff_fread(got.data(), 1, 3000, f), 10u);
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + 10, fonts.end() - 10));
        EXPECT_EQ(ff_feof(f), 1);
        EXPECT_EQ(ff_fseek(f, 0, 7), -1);
        EXPECT_EQ(ff_fclose(f), 0);
        EXPECT_EQ(ff_fopen("Z:\\img\\nothere", "r"), nullptr);
        EXPECT_LT(ff_remove("Z:\\fonts.bin"), 0);
        ff_stat_t st{};
        ASSERT_EQ(ff_stat("Z:\\img\\b.txt", &st), 0);
        EXPECT_EQ(st.size, 2048u);
        // A relative open after a change of directory.
        ASSERT_EQ(ff_chdir("Z:\\img\\deep"), 0);
        EXPECT_STREQ(ff_get_cwd(), "Z:\\img\\deep\\");
        f = ff_fopen("..\\a.jpg", "r");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(ff_fread(got.data(), 1, 200, f), 100u);
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + 100, files.at("img/a.jpg").begin()));
        ff_fclose(f);
        EXPECT_EQ(find_all("*.jpg"), (std::map<std::string, int>{{"c.jpg", 0x01}}));
        EXPECT_NE(ff_chdir("Z:\\fonts.bin"), 0);
        ASSERT_EQ(ff_chdir("Z:\\"), 0);
        ff_dev_info_t dev{};
        ASSERT_EQ(ff_getdev('Z', &dev), 0);
        EXPECT_EQ(dev.total_clusters, 40u);
        EXPECT_EQ(dev.bytes_per_sector, 131072u);
        fwh::drain_log();
      },
      with(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_TRUE(has(r, "ROMFS: initialized"));
  EXPECT_TRUE(has(r, "Initial bad block. <block 54>"));
}

TEST(RomFs, TheErrorTextIsOneFixedText) {
  for (INT code : {0, -1, -6, 42}) EXPECT_STREQ(romfs_error_text(code), "unknown romfs error") << code;
}

TEST(RomFs, CorruptImagesAreRefusedWithAClearError) {
  const auto good = python_image(make_dir("romfs_src_bad"));
  const std::size_t e0 = kRomfsHeaderBytes;  // first entry
  struct Case {
    const char* what;
    void (*spoil)(std::vector<std::uint8_t>&, std::size_t);
    const char* line;  // besides "ROMFS: failed to initialize!"
  };
  const Case cases[] = {
      {"magic", [](auto& b, std::size_t) { put32(b, 4, 0x12345678); }, nullptr},
      {"count", [](auto& b, std::size_t) { put32(b, 0, 0x7fffffff); }, "entries do not fit the partition"},
      {"name", [](auto& b, std::size_t e) { std::fill(b.begin() + e, b.begin() + e + 116, 'x'); },
       "ROMFS: entry 0: name not terminated"},
      {"offset", [](auto& b, std::size_t e) { put32(b, e + 116, get32(b, e + 116) + 1); }, "ROMFS: entry 0: bad offset"},
      {"into the directory", [](auto& b, std::size_t e) { put32(b, e + 116, 0); }, "ROMFS: entry 0: bad offset"},
      {"size", [](auto& b, std::size_t e) { put32(b, e + 116 + 4, 0xfffff000u); },
       "ROMFS: entry 0: file beyond the partition"},
  };
  // One run: each spoilt image is refused, then the good one mounts again.
  auto r = fwh::boot(
      [&] {
        for (const Case& k : cases) {
          auto img = good;
          k.spoil(img, e0);
          const std::size_t before = fwh::console().size();
          EXPECT_EQ(program_and_mount(img), -1) << k.what;
          EXPECT_EQ(romfs_is_init(), 0) << k.what;
          EXPECT_EQ(romfs_exists("fonts.bin"), 0);
          EXPECT_EQ(romfs_fsize("fonts.bin"), -1);
          EXPECT_EQ(ff_fopen("Z:\\fonts.bin", "r"), nullptr);
          FF_DTA d{};
          EXPECT_NE(ff_findfirst("Z:\\*.*", 0x3f, &d), 0);
          fwh::drain_log();
          const std::string said = fwh::console().substr(before);
          EXPECT_NE(said.find("ROMFS: failed to initialize!"), std::string::npos) << k.what;
          if (k.line) {
            EXPECT_NE(said.find(k.line), std::string::npos) << k.what << said;
          }
          EXPECT_EQ(program_and_mount(good), 0) << k.what;
          EXPECT_EQ(romfs_fsize("fonts.bin"), 5000);
        }
      },
      with(chip()));
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(RomFs, HostBuilderMatchesThePythonBuilder) {
  const std::string dir = make_dir("romfs_src_tool");
  const std::string out = tsup::temp_path("romfs_tool.img");
  int st = -1;
  std::string msg = tsup::run((std::string(TOOLS_DIR) + "/mkromfs ") + dir + " " + out, &st);
  ASSERT_EQ(st, 0) << msg;
  EXPECT_EQ(tsup::read_file(out), python_image(dir));
  std::remove(out.c_str());
}

}  // namespace
