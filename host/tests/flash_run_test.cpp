// Runs of the board program with --flash: the programmer writes a NAND image
// file that an independent python3 reader checks against the flashing image.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "board/nand.h"
#include "camera_run.h"
#include "test_support/python.h"

namespace {

using camtest::run_camera;
using camtest::flashing_bin;
using camtest::temp_path;

std::uint32_t flash_le_get(const std::vector<std::uint8_t>& v, std::size_t at) {
  return static_cast<std::uint32_t>(v[at]) | static_cast<std::uint32_t>(v[at + 1]) << 8 |
         static_cast<std::uint32_t>(v[at + 2]) << 16 | static_cast<std::uint32_t>(v[at + 3]) << 24;
}

std::vector<std::uint8_t> slurp(const std::string& path) { return tsup::read_file(path); }

std::string check(const std::string& flashing, const std::string& nand, const std::string& report, int* status) {
  std::string cmd = tsup::python3() + " " + std::string(CHECK_FLASH_PY) + " " + flashing + " " + nand + " " + report +
                    " 2048 64 64 2048 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  *status = p == nullptr ? -1 : pclose(p);
  return out;
}

TEST(FlashRun, ProgramsTheNandAnIndependentReaderAgrees) {
  std::string script = temp_path("script");
  {
    std::ofstream s(script);
    s << "0s nand bad 6\n0s nand fault program 53 0\n";
  }
  for (int run = 0; run < 2; ++run) {
    std::string nand = temp_path("nand"), report = temp_path("report");
    std::string args = "--nand " + nand + " --nand-chip adda1095 --flash " + flashing_bin() + " --until 60s --dump 0xc00a0000:36:" +
                       report + (run == 0 ? " --script " + script : "");
    auto r = run_camera(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\r\nprogram ok\r\n"), std::string::npos);
    EXPECT_NE(r.out.find("------ Report ------\r\nBST:\tsuccess\r\nBLD:\tsuccess\r\nPRI:\tsuccess\r\nROM:\tsuccess\r\n"
                         "DSP:\tsuccess\r\n"),
              std::string::npos)
        << r.out;
    if (run == 0) {
      EXPECT_NE(r.out.find("initial bad block. <block 6>"), std::string::npos);
      EXPECT_NE(r.out.find("program failed. <block 53, page 0>"), std::string::npos);
    }
    int st = -1;
    std::string out = check(flashing_bin(), nand, report, &st);
    EXPECT_EQ(st, 0) << out;
    if (run == 0) {
      EXPECT_NE(out.find("pri: "), std::string::npos) << out;
      EXPECT_NE(out.find("[5, 7, 8,"), std::string::npos) << out;  // pri skips the bad block
      // The ROM file system of the build (the OSD resources) after the bad block.
      struct stat rom {};
      ASSERT_EQ(::stat(ROM_IMG, &rom), 0) << ROM_IMG;
      EXPECT_GT(rom.st_size, 2048);
      EXPECT_NE(out.find("rom: " + std::to_string(rom.st_size) + " bytes in blocks [54, 55,"), std::string::npos) << out;
      EXPECT_NE(out.find("rom: blocks marked bad by the programmer [53]"), std::string::npos) << out;
    }
    std::remove(report.c_str());
    if (run == 1) {
      // A second run on a fresh file gives the same cells.
      const std::string again_nand = temp_path("nand_again");
      std::remove(again_nand.c_str());
      auto again = run_camera("--nand " + again_nand + " --nand-chip adda1095 --flash " + flashing_bin() + " --until 60s");
      ASSERT_EQ(again.status, 0);
      std::string where;
      EXPECT_TRUE(board::same_nand_image(nand, again_nand, &where)) << where;
      std::remove(again_nand.c_str());
    }
    std::remove(nand.c_str());
  }
  std::remove(script.c_str());
}

TEST(FlashRun, GzipPriIsProgrammedAsItsCompressedBytes) {
  // The build's image of `mkflash --for camera --gzip pri`.
  const std::string img = FLASHING_GZIP_BIN;
  std::string nand = temp_path("nand"), report = temp_path("report");
  auto r = run_camera("--nand " + nand + " --nand-chip adda1095 --flash " + img + " --dump 0xc00a0000:36:" + report);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\tflag:\t\t0x00000002\r\n"), std::string::npos);
  int st = 0;
  std::string out = check(img, nand, report, &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(out.find("pri: gzip of 3145728 bytes"), std::string::npos) << out;
  // A missing file is named, with no traceback, and status 2.
  out = check(img, nand, report + ".missing", &st);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << st << ": " << out;
  EXPECT_EQ(out, "check_flash.py: cannot read " + report + ".missing: No such file or directory\n");
  for (const auto& f : {nand, report}) std::remove(f.c_str());
}

// Header cases made by a python script from the build's image: the spoilt
// partition gets its code in the report, the others are still programmed.
void header_cases(const std::vector<std::pair<std::string, std::pair<int, int>>>& cases) {
  for (const auto& [name, want] : cases) {
    std::string img = temp_path("case"), nand = temp_path("nand"), report = temp_path("report");
    std::string cmd = tsup::python3() + " " + std::string(FLASH_CASES_PY) + " " + name + " " + flashing_bin() + " " + img;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << name;
    auto r = run_camera("--nand " + nand + " --nand-chip adda1095 --flash " + img + " --dump 0xc00a0000:36:" + report);
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    auto rep = tsup::read_file(report);
    ASSERT_EQ(rep.size(), 36u);
    for (int w : {0, 1, 2, 3, 6, 7}) {
      std::uint32_t code = flash_le_get(rep, static_cast<std::size_t>(4 * w)) >> 24;
      EXPECT_EQ(code, w == want.first ? static_cast<std::uint32_t>(want.second) : 0u) << name << " word " << w;
    }
    EXPECT_EQ(flash_le_get(rep, 32), 0xb0329ac3u);
    EXPECT_NE(r.out.find("*** FAILED! ***"), std::string::npos) << name;
    if (name == "pba") {
      EXPECT_NE(r.out.find("\r\nPBA code found in firmware!\r\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("pba length is bigger than pba partition\r\n"), std::string::npos) << r.out;
    }
    for (const auto& f : {img, nand, report}) std::remove(f.c_str());
  }
}

TEST(FlashRun, HeaderCasesOfMagicVersionAndDate) {
  header_cases({{"magic", {1, 1}}, {"version", {1, 4}}, {"date", {3, 5}}});
}

TEST(FlashRun, HeaderCasesOfCrcBootstrapLengthAndExtent) {
  header_cases({{"crc", {6, 3}}, {"bst2049", {0, 2}}, {"extent", {7, 2}}, {"pba", {2, 2}}});
}

TEST(FlashRun, RefusesAFlashingImageOfAnotherBuild) {
  auto img = slurp(flashing_bin());
  ASSERT_GT(img.size(), 0x100u);
  struct Case {
    const char* name;
    std::size_t at;
    const char* why;
  };
  // The programmer image's own bytes count too: its word at 0x40 says where
  // the layout header lies.
  for (Case c : {Case{"build-id", 0x48, "made for build"}, Case{"payload", 0x1000, "CRC-32"}, Case{"kind", 0x44, "no flash programmer"},
                 Case{"layout word", 0x41, "CRC-32"}}) {
    auto bad = img;
    bad[c.at] = static_cast<std::uint8_t>(bad[c.at] ^ 0x5a);
    std::string path = temp_path("flashing");
    ASSERT_TRUE(tsup::write_file(path, bad));
    std::string nand = temp_path("nand");
    auto r = run_camera("--nand " + nand + " --flash " + path);
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << c.name << ": " << r.err;
    std::ifstream probe(nand);
    EXPECT_FALSE(probe.good()) << c.name << ": the run must not start";
    std::remove(path.c_str());
    std::remove(nand.c_str());
  }
  // Boot options mean nothing to the programmer: refused, not ignored.
  {
    std::string nand = temp_path("nand");
    auto r = run_camera("--nand " + nand + " --flash " + flashing_bin() + " --bootopt x");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--bootopt with --flash"), std::string::npos) << r.err;
    std::remove(nand.c_str());
  }
  // A well-stamped image whose layout word points past its end.
  std::string img2 = temp_path("flashing"), nand = temp_path("nand");
  std::string cmd = tsup::python3() + " " + std::string(FLASH_CASES_PY) + " layoutword " + flashing_bin() + " " + img2;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto r = run_camera("--nand " + nand + " --flash " + img2);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("layout header at 0x"), std::string::npos) << r.err;
  std::remove(img2.c_str());
  std::remove(nand.c_str());
}

// The identity in the build's flashing image is the camera's GNU build-id as
// binutils reads it.
TEST(FlashRun, TheImageCarriesTheCamerasBuildId) {
  tsup::require_tool("readelf");
  int st = -1;
  const std::string notes = tsup::run(std::string("readelf -n ") + CAMERA_BIN, &st);
  ASSERT_EQ(st, 0) << notes;
  const std::size_t at = notes.find("Build ID: ");
  ASSERT_NE(at, std::string::npos) << notes;
  const std::string want = notes.substr(at + 10, 40);
  auto id = tsup::read_file(flashing_bin(), 0x48, 20);
  ASSERT_EQ(id.size(), 20u);
  std::string got;
  char hex[3];
  for (std::uint8_t b : id) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    got += hex;
  }
  EXPECT_EQ(got, want);
}

// Flashes a fresh NAND file of a chip; its path.
std::string flashed(const std::string& chip) {
  std::string nand = temp_path("nand");
  std::remove(nand.c_str());
  auto r = run_camera("--nand " + nand + " --nand-chip " + chip + " --flash " + flashing_bin());
  EXPECT_EQ(r.status, 0) << r.err;
  return nand;
}

void overwrite(const std::string& path, std::uint64_t off, const std::vector<std::uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fseek(f, static_cast<long>(off), SEEK_SET), 0);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

// The source tree's tools directory (python3 readers of the board's files).
std::string tools_dir() {
  const std::string run_sh = RUN_SH;
  return run_sh.substr(0, run_sh.rfind("/scripts/")) + "/tools";
}

std::string run_py(const std::string& cmd, int* status) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[512];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  *status = p == nullptr ? -1 : pclose(p);
  return out;
}

TEST(PowerOn, BootsThroughBootstrapAndBootLoaderToTheMainFirmware) {
  struct Case {
    const char* name;
    const char* chip;
    bool gzip;
    bool bad_block_1;
  };
  const Case cases[] = {
      {"2 KB pages", "adda1095", false, false},
      {"512-byte pages", "ad750000", false, false},
      {"gzip pri", "adda1095", true, false},
      {"factory-bad block 1", "adda1095", false, true},
  };
  for (const Case& c : cases) {
    const std::string image = c.gzip ? FLASHING_GZIP_BIN : flashing_bin();
    std::string nand = temp_path("nand");
    std::remove(nand.c_str());
    if (c.bad_block_1) {
      // An erased chip whose block 1 carries the factory marker.
      constexpr std::uint64_t kPage = 2112, kBlock = 64 * kPage, kSize = 2048 * kBlock;
      std::vector<std::uint8_t> blank(kBlock, 0xff);
      FILE* f = std::fopen(nand.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      for (std::uint64_t at = 0; at < kSize; at += kBlock) ASSERT_EQ(std::fwrite(blank.data(), 1, kBlock, f), kBlock);
      std::fclose(f);
      overwrite(nand, kBlock + 2048, {0x00});
    }
    auto r = run_camera("--nand " + nand + " --nand-chip " + c.chip + " --flash " + image);
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    // The compressed main firmware went to the NAND as it is: the jump
    // check below passes only on the bytes inflated on the camera.
    const std::size_t pri = r.out.find("kernel image found in firmware!");
    ASSERT_NE(pri, std::string::npos) << c.name;
    EXPECT_EQ(r.out.find("\tflag:\t\t0x00000002\r\n", pri) != std::string::npos, c.gzip) << c.name;
    std::string hand = temp_path("handover");
    r = run_camera("--until 1s --nand " + nand + " --nand-chip " + c.chip + " --handover " + hand);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_NE(r.out.find("|_____|"), std::string::npos) << c.name << ": the main firmware's banner";
    EXPECT_NE(r.out.find("Memory Usage:"), std::string::npos) << c.name;
    int st = 0;
    std::string parsed = run_py(tsup::python3() + " " + std::string(CHECK_HANDOVER_PY) + " " + hand, &st);
    EXPECT_EQ(st, 0) << c.name << ": " << parsed;
    // r2 in the boot loader's data area, above its image and below its
    // translation tables at 0xc0094000.
    const std::string cmdline = "mmc8=disable prf2=mixedvol 320x240=enable 3lapp=dsc_type 3lapp=dcf_mp4 3lapp=dcf_type9";
    EXPECT_EQ(parsed,
              "regs 0x0 0x4c7 0xc0090000\n"
              "CORE 0x1 0x1000 0x0\n"
              "MEM 0x8000000 0xc0000000\n"
              "CMDLINE " + std::to_string(cmdline.size() + 3) + " \"" + cmdline + "\"\n"
              "NONE " + std::to_string(36 + 4 * (cmdline.size() + 3)) + "\n")
        << c.name;
    std::remove(nand.c_str());
    std::remove(hand.c_str());
  }
}

TEST(PowerOn, RefusedStartsAndTheBootstrapsLoop) {
  // A missing image (a mistyped path) could only power on a blank chip: it
  // is refused before the run, no file made, with the way to flash one.
  std::string blank = temp_path("blank");
  std::remove(blank.c_str());
  auto r = run_camera("--nand " + blank + " --nand-chip adda1095");
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("camera: no NAND image " + blank + " to power on from; flash it first: scripts/run.sh BUILD_DIR " +
                       blank + " (what make run does), or camera --nand " + blank + " --flash BUILD_DIR/flashing.bin"),
            std::string::npos)
      << r.err;
  EXPECT_NE(::access(blank.c_str(), F_OK), 0) << "no image is made";
  // A blank image (all holes: erased) runs, and stops at the boot ROM with
  // the same way out.
  {
    std::FILE* f = std::fopen(blank.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(::ftruncate(fileno(f), 2048ll * 64 * 2112), 0);
    std::fclose(f);
  }
  r = run_camera("--nand " + blank + " --nand-chip adda1095");
  EXPECT_EQ(r.status, 5);
  EXPECT_NE(r.err.find("boot ROM: no bootstrap of this build in NAND block 0 (bst: kind 0xffffffff"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("; block 0 is erased, flash it first: scripts/run.sh BUILD_DIR " + blank), std::string::npos)
      << r.err;
  r = run_camera("--nand " + blank + " --nand-chip adda1095 --bootopt x");
  EXPECT_EQ(r.status, 2);
  std::remove(blank.c_str());

  constexpr std::uint64_t kPage = 2112, kBlock = 64 * kPage;
  std::string nand = flashed("adda1095");
  // One spoilt byte in the main firmware's first block: the jump to it is
  // refused.
  overwrite(nand, 5 * kBlock + kPage + 100, {0x00});
  r = run_camera("--nand " + nand + " --nand-chip adda1095");
  EXPECT_EQ(r.status, 5);
  EXPECT_NE(r.err.find("jump to 0xc0100000 refused (pri: CRC-32"), std::string::npos) << r.err;
  // One spoilt byte in the boot loader's first block.
  overwrite(nand, 3 * kBlock + kPage + 100, {0x00});
  r = run_camera("--nand " + nand + " --nand-chip adda1095");
  EXPECT_EQ(r.status, 5);
  EXPECT_NE(r.err.find("jump to 0xc0000000 refused (bld: CRC-32"), std::string::npos) << r.err;
  // A main firmware made for another build: a well-formed image the jump
  // still refuses.
  {
    std::string img = temp_path("otherbuild"), other = temp_path("other_nand");
    std::remove(other.c_str());
    std::string cmd = tsup::python3() + " " + std::string(FLASH_CASES_PY) + " otherbuild " + flashing_bin() + " " + img;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    r = run_camera("--nand " + other + " --nand-chip adda1095 --flash " + img);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("PRI:\tsuccess"), std::string::npos) << r.out;
    r = run_camera("--nand " + other + " --nand-chip adda1095");
    EXPECT_EQ(r.status, 5);
    EXPECT_NE(r.err.find("jump to 0xc0100000 refused (pri: build "), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("|_____|"), std::string::npos) << "the main firmware must not start";
    std::remove(img.c_str());
    std::remove(other.c_str());
  }
  // Erased partition-table blocks: the bootstrap loops.
  overwrite(nand, 1 * kBlock, std::vector<std::uint8_t>(2 * kBlock, 0xff));
  r = run_camera("--nand " + nand + " --nand-chip adda1095");
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("bootstrap in its endless loop: the partition table has no valid bootstrap and boot loader entries"),
            std::string::npos)
      << r.err;
  std::remove(nand.c_str());
}

// A main-firmware block that went bad after it was written: the boot loader
// names the partition and the block it skipped before the jump is refused.
TEST(PowerOn, ABadBlockInTheMainFirmwareIsNamed) {
  std::string nand = flashed("adda1095");
  std::string script = temp_path("bad_script");
  {
    std::ofstream s(script);
    s << "0s nand bad 5\n";
  }
  auto r = run_camera("--nand " + nand + " --nand-chip adda1095 --script " + script + " --until 3s");
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_NE(r.out.find("PRI: skipped bad block 5\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("jump to 0xc0100000 refused (pri: "), std::string::npos) << r.err;
  std::remove(script.c_str());
  std::remove(nand.c_str());
}

// A bad block in the boot loader's partition: the bootstrap, which has no
// console, skips it and loads a torn boot loader; the board's refusal names
// the block (one of two, then both).
TEST(PowerOn, ABadBlockInTheBootLoaderIsNamedByTheRefusal) {
  struct Case {
    const char* bad;
    const char* named;
  };
  const Case cases[] = {{"3", "; bad block(s) 3 in the boot loader's blocks 3-4)"},
                        {"3 4", "; bad block(s) 3, 4 in the boot loader's blocks 3-4)"}};
  for (const Case& c : cases) {
    std::string nand = flashed("adda1095");
    std::string script = temp_path("bad_bld_script");
    {
      std::ofstream s(script);
      s << "0s nand bad " << c.bad << "\n";
    }
    auto r = run_camera("--nand " + nand + " --nand-chip adda1095 --script " + script + " --until 3s");
    EXPECT_EQ(r.status, 5) << c.bad << "\n" << r.err;
    EXPECT_NE(r.err.find("jump to 0xc0000000 refused (bld: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << c.bad << "\n" << r.err;
    std::remove(script.c_str());
    std::remove(nand.c_str());
  }
}

// The boot loader's shell on the board's console: a key within its wait
// keeps the shell; `setenv cmdline` reaches the main firmware's tag list
// through `boot`, and `reboot` ends the run with status 4.
TEST(PowerOn, BootLoaderShellOnTheConsole) {
  std::string nand = flashed("adda1095");
  auto session = [&](const std::string& lines, const std::string& extra) {
    std::string script = temp_path("shell_script");
    {
      std::ofstream s(script);
      // Keys while the boot programs start, so one lands in the key wait.
      for (int ms = 0; ms <= 200; ms += 10) s << ms << "ms console \"\\r\"\n";
      s << lines;
    }
    auto r = run_camera("--nand " + nand + " --nand-chip adda1095 --script " + script + " --until 3s " + extra);
    std::remove(script.c_str());
    return r;
  };
  std::string hand = temp_path("handover");
  auto r = session("1s console \"setenv cmdline x y\\r\"\n1100ms console \"boot\\r\"\n", "--handover " + hand);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("vltboot> setenv cmdline x y\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("|_____|"), std::string::npos) << r.out;
  int st = 0;
  std::string parsed = run_py(tsup::python3() + " " + std::string(CHECK_HANDOVER_PY) + " " + hand, &st);
  EXPECT_EQ(st, 0) << parsed;
  EXPECT_NE(parsed.find("CMDLINE 6 \"x y\"\n"), std::string::npos) << parsed;
  // A shell left at its prompt ends at the time limit.
  r = session("", "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("stopped at 3.000000s: time limit reached"), std::string::npos) << r.err;
  // `exec` is a jump: memory holding no program of this build ends the run
  // with status 5 instead of coming back to the prompt.
  r = session("1s console \"exec 0xc0200000\\r\"\n2s console \"r8 0xc0200000\\r\"\n", "");
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_NE(r.out.find("vltboot> exec 0xc0200000\r\njumping to 0xc0200000 ...\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("jump to 0xc0200000 refused (exec: kind "), std::string::npos) << r.err;
  // The run ends at the jump: no prompt, no line feed after it.
  auto ends_with = [](const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  EXPECT_TRUE(ends_with(r.out, "vltboot> exec 0xc0200000\r\njumping to 0xc0200000 ...\r\n")) << r.out;
  // A target 0x30 bytes before the end of DRAM has no room for an identity
  // record: refused from what lies in DRAM alone, the same way every run.
  for (int run = 0; run < 2; ++run) {
    r = session("1s console \"exec 0xc7ffffd0\\r\"\n", "");
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_NE(r.err.find("jump to 0xc7ffffd0 refused (exec: no identity record: 48 bytes to the end of memory, the "
                         "record ends at 0x60)"),
              std::string::npos)
        << r.err;
  }
  r = session("1s console \"reboot\\r\"\n", "");
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_TRUE(ends_with(r.out, "vltboot> reboot\r\n")) << r.out;
  EXPECT_EQ(r.out.find("|_____|"), std::string::npos) << "no main firmware after reboot";
  std::remove(hand.c_str());
  std::remove(nand.c_str());
}

// The steps of `make run`: a missing NAND image is flashed from the build's
// flashing image, then the board powers on from it; a present one is only
// powered on.
TEST(MakeRun, FlashesAMissingNandImageThenPowersOnFromIt) {
  std::string nand = temp_path("run_nand");
  std::remove(nand.c_str());
  std::string cmd = "NAND_CHIP=adda1095 " + std::string(RUN_SH) + " " + std::getenv("LUMORA_BUILD_DIR") + " " + nand +
                    " --until 1s </dev/null 2>&1";
  // The first boot of a default run: the DSP partition is the stand-in
  // microcode's, which the loader takes.
  int dsp_st = 0;
  const std::string dsp_nand = temp_path("run_dsp_nand");
  std::remove(dsp_nand.c_str());
  const std::string first = run_py(std::string(RUN_SH) + " " + std::getenv("LUMORA_BUILD_DIR") + " " + dsp_nand +
                                       " --until 20s </dev/null 2>&1",
                                   &dsp_st);
  EXPECT_EQ(dsp_st, 0) << first;
  EXPECT_EQ(first.find("ERR: main offset ERR"), std::string::npos) << first;
  EXPECT_NE(first.find("Load main(code) ucode to 0xc7e00000 successful, size = 98304"), std::string::npos) << first;
  EXPECT_NE(first.find("**** UCODE DONE"), std::string::npos) << first;
  std::remove(dsp_nand.c_str());
  int st = 0;
  std::string out = run_py(cmd, &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(out.find("\r\nprogram ok\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("|_____|"), std::string::npos) << out;
  std::ifstream f(nand, std::ios::binary | std::ios::ate);
  EXPECT_EQ(static_cast<std::uint64_t>(f.tellg()), 2048ull * 64 * 2112);
  // Sparse: the disk holds the programmed blocks (about 14 MB), not the
  // 277 MB of a chip mostly erased.
  struct stat file {};
  ASSERT_EQ(::stat(nand.c_str(), &file), 0);
  EXPECT_LT(file.st_blocks * 512, 32ll << 20);
  for (const char* left : {".flashing", ".flashing.log", ".flashing.status"}) {
    std::ifstream side(nand + left);
    EXPECT_FALSE(side.good()) << left << ": the side files go";
  }
  out = run_py(cmd, &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_EQ(out.find("program ok"), std::string::npos) << "a present image is not flashed again";
  EXPECT_NE(out.find("|_____|"), std::string::npos) << out;
  // An image whose bootstrap is another build's (an earlier build's, after
  // a rebuild) is flashed again with this build, then powered on.
  overwrite(nand, 0x3c, {static_cast<std::uint8_t>(tsup::read_file(nand, 0x3c, 1).at(0) ^ 0x5a)});
  out = run_py(cmd, &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(out.find("run: " + nand + " holds the programs of another build: flashing this build into it"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\r\nprogram ok\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("|_____|"), std::string::npos) << out;
  std::remove(nand.c_str());
  // A flashing image the programmer refuses leaves no NAND image behind.
  std::string build = temp_path("run_build");
  ASSERT_EQ(std::system(("mkdir -p " + build + "/host && ln -sf " + CAMERA_BIN + " " + build + "/host/camera").c_str()), 0);
  auto bad = slurp(flashing_bin());
  bad[0x48] ^= 0x5a;
  ASSERT_TRUE(tsup::write_file(build + "/flashing.bin", bad));
  out = run_py(std::string(RUN_SH) + " " + build + " " + nand + " --until 1s </dev/null", &st);
  EXPECT_NE(st, 0) << out;
  EXPECT_NE(out.find("run: flashing " + nand + " from " + build + "/flashing.bin failed"), std::string::npos) << out;
  std::ifstream none(nand), none_side(nand + ".flashing");
  EXPECT_FALSE(none.good());
  EXPECT_FALSE(none_side.good());
  EXPECT_EQ(std::system(("rm -rf " + build).c_str()), 0);
}

// Reflashing after a rebuild goes through a copy of the image: the cells the
// programmer does not touch (a drive's data, here a block of programmed
// zeros and one of 0x42) read the same afterwards. A copy that turns runs of
// zeros into holes would make the programmed zeros read as erased.
TEST(MakeRun, ReflashingKeepsTheProgrammedZerosOutsideTheFirmware) {
  const std::string nand = temp_path("reflash_nand");
  std::remove(nand.c_str());
  const std::string cmd = "NAND_CHIP=adda1095 " + std::string(RUN_SH) + " " + std::getenv("LUMORA_BUILD_DIR") + " " +
                          nand + " --until 1s </dev/null 2>&1";
  int st = 0;
  std::string out = run_py(cmd, &st);
  ASSERT_EQ(st, 0) << out;
  constexpr std::uint64_t kStride = 2112, kBlock = 64 * kStride;
  overwrite(nand, 2000 * kBlock, std::vector<std::uint8_t>(kBlock, 0x00));
  overwrite(nand, 2001 * kBlock, std::vector<std::uint8_t>(kBlock, 0x42));
  overwrite(nand, 0x3c, {static_cast<std::uint8_t>(tsup::read_file(nand, 0x3c, 1).at(0) ^ 0x5a)});
  out = run_py(cmd, &st);
  ASSERT_EQ(st, 0) << out;
  ASSERT_NE(out.find("holds the programs of another build"), std::string::npos) << out;
  const std::string py = tsup::python3() + " -c \"import sys; sys.path.insert(0, '" + tools_dir() +
                         "'); from nand_file import NandFile; n = NandFile('" + nand + "'); " +
                         "z = n.read(2000 * " + std::to_string(kBlock) + ", " + std::to_string(kBlock) + "); " +
                         "f = n.read(2001 * " + std::to_string(kBlock) + ", " + std::to_string(kBlock) + "); " +
                         "print(z.count(0), z.count(255), f.count(0x42))\"";
  out = run_py(py, &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_EQ(out, std::to_string(kBlock) + " 0 " + std::to_string(kBlock) + "\n")
      << "zeros, erased bytes in the zero block; 0x42 bytes in the other";
  std::remove(nand.c_str());
}

// The copier of NAND images: the copy holds the same cells, programmed zeros
// as data, and the erased blocks as holes (here the whole chip but for a
// few blocks and its last page); a missing image is refused.
TEST(NandFileCopy, CopiesCellForCellAndKeepsTheHoles) {
  board::NandGeometry g;
  std::string err;
  ASSERT_TRUE(board::nand_chip_by_id("ad730000", &g, &err));
  const std::uint64_t stride = g.page_size + g.spare_size, block = g.pages_per_block * stride;
  const std::string from = temp_path("copy_from.img"), to = temp_path("copy_to.img");
  std::remove(from.c_str());
  {
    board::NandChip chip(g);
    ASSERT_TRUE(chip.attach_file(from, &err)) << err;
    for (auto [first, count, fill] : {std::tuple{3 * g.pages_per_block, g.pages_per_block, 0x00},
                                      std::tuple{4 * g.pages_per_block, g.pages_per_block, 0x42},
                                      std::tuple{g.blocks() * g.pages_per_block - 1, 1u, 0x00}}) {
      std::vector<std::uint8_t> cells(stride, static_cast<std::uint8_t>(fill));
      for (std::uint32_t pg = first; pg < first + count; ++pg)
        ASSERT_TRUE(chip.program_page(pg, cells.data(), cells.data() + g.page_size));
    }
  }
  const std::string copier = tsup::python3_stdlib() + " " + tools_dir() + "/nand_file.py copy ";
  int st = -1;
  std::string out = run_py(copier + from + " " + to, &st);
  ASSERT_EQ(st, 0) << out;
  std::string where;
  EXPECT_TRUE(board::same_nand_image(from, to, &where)) << where;
  EXPECT_EQ(board::read_nand_image(to, 3 * block, block), std::vector<std::uint8_t>(block, 0x00));
  EXPECT_EQ(board::read_nand_image(to, g.file_bytes() - stride, stride), std::vector<std::uint8_t>(stride, 0x00));
  struct stat st_to {};
  ASSERT_EQ(::stat(to.c_str(), &st_to), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st_to.st_size), g.file_bytes());
  EXPECT_LT(static_cast<std::uint64_t>(st_to.st_blocks) * 512, 1u << 20) << "the erased blocks were written out";
  out = run_py(copier + from + ".missing " + to, &st);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st << ": " << out;
  EXPECT_NE(out.find("cannot copy " + from + ".missing"), std::string::npos) << out;
  std::remove(from.c_str());
  std::remove(to.c_str());
}

TEST(DirectStart, HandsOverTheBootLoadersRegistersAndTags) {
  std::string hand = temp_path("handover");
  auto r = run_camera("--until 200ms --bootopt \"a b\" --handover " + hand);
  ASSERT_EQ(r.status, 0) << r.err;
  auto v = tsup::read_file(hand);
  ASSERT_EQ(v.size(), 12u + 8192u);
  auto word = [&](std::size_t at) { return flash_le_get(v, at); };
  EXPECT_EQ(word(0), 0u);
  EXPECT_EQ(word(4), 0x4c7u);  // the boot loader's machine number
  EXPECT_EQ(word(8), 0xc0000100u);
  // CORE, MEM 128 MB at 0xc0000000, CMDLINE of size length + 3, NONE.
  EXPECT_EQ(word(12), 5u);
  EXPECT_EQ(word(16), 0x54410001u);
  EXPECT_EQ(word(32), 4u);
  EXPECT_EQ(word(36), 0x54410002u);
  EXPECT_EQ(word(40), 0x8000000u);
  EXPECT_EQ(word(44), 0xc0000000u);
  EXPECT_EQ(word(48), 3u + 3u);
  EXPECT_EQ(word(52), 0x54410009u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.data() + 56), 3), "a b");
  std::remove(hand.c_str());
}

}  // namespace
