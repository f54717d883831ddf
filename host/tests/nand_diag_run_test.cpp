// The boot loader's NAND diagnostics on the board (adda1095: 2048 blocks of
// 64 pages of 2 KB; ad750000: 2048 blocks of 32 pages of 512 bytes): verify
// with injected faults, reclaim, the partition CRC passes and the erase
// sweep's bounds.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "board/nand.h"
#include "boot_console_run.h"
#include "camera_run.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using camtest::has;
using camtest::run_camera;
using camtest::temp_path;

using bootcon::write_session;
constexpr int kFirstStorage = 109;  // after the boot partitions of the default layout

// Page and spare sizes, pages per block and the bad-block marker's byte in
// the spare area, as the chip's data sheet places them.
struct Geometry {
  const char* chip;
  int pages, page_size, spare_size, marker;
};
constexpr Geometry kLargePages{"adda1095", 64, 2048, 64, 0};
constexpr Geometry kSmallPages{"ad750000", 32, 512, 16, 5};

std::string on_chip(const std::string& nand, const Geometry& g) {
  return "--nand " + nand + " --nand-chip " + g.chip;
}

std::string flashed(const std::string& script_lines = "", const Geometry& g = kLargePages) {
  const std::string nand = temp_path("nd_nand");
  std::remove(nand.c_str());
  std::string args = on_chip(nand, g) + " --flash " + camtest::flashing_bin();
  const std::string script = temp_path("nd_flash_script");
  if (!script_lines.empty()) {
    std::ofstream(script) << script_lines;
    args += " --script " + script + " --until 60s";
  }
  auto r = run_camera(args);
  EXPECT_EQ(r.status, 0) << r.err;
  std::remove(script.c_str());
  return nand;
}

camtest::CameraRun session(const std::string& nand, const std::string& lines, const std::string& until,
                           const Geometry& g = kLargePages) {
  const std::string script = temp_path("nd_script");
  write_session(script, lines);
  auto r = run_camera(on_chip(nand, g) + " --script " + script + " --until " + until);
  std::remove(script.c_str());
  return r;
}

// The bad-block markers of pages 0-3 of a block, read from the image file
// by an independent reader.
std::string marks(const std::string& nand, int block, const Geometry& g = kLargePages) {
  const std::string py =
      "import sys; sys.path.insert(0, '" + std::string(NAND_FILE_DIR) +
      "'); from nand_file import NandFile\n"
      "with NandFile(sys.argv[1]) as n:\n"
      "    b, pages, size, spare, marker = (int(a) for a in sys.argv[2:7])\n"
      "    print(' '.join('%02x' % n.read((b * pages + p) * (size + spare) + size + marker, 1)[0]\n"
      "                   for p in range(4)))\n";
  const std::string file = temp_path("nd_marks.py");
  std::ofstream(file) << py;
  int st = -1;
  std::string out = tsup::run(tsup::python3() + " " + file + " " + nand + " " + std::to_string(block) + " " +
                                  std::to_string(g.pages) + " " + std::to_string(g.page_size) + " " +
                                  std::to_string(g.spare_size) + " " + std::to_string(g.marker),
                              &st);
  std::remove(file.c_str());
  return st == 0 ? out : "error: " + out;
}

// (Faults go on a page past the four whose spare bytes the bad-block check
// reads, so that the block read meets them.)
// A flipped bit without ECC is a compare error: the block is marked bad
// and counted; a factory-bad block is named by kind, counted and left as
// it is; a key ends the sweep.
TEST(NandDiagRun, VerifyFindsFaultsMarksAndCounts) {
  const std::string nand = flashed();
  const int flip = kFirstStorage + 1, factory = kFirstStorage + 2;
  auto r = session(nand,
                   "0s nand bad " + std::to_string(factory) + "\n0s nand fault bitflip " + std::to_string(flip) + " 5" +
                       "\n1s console \"diag nand verify storage no_ecc\\r\"\n3s console \"q\"\n",
                   "4s");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "vltboot> diag nand verify storage no_ecc\r\nrunning nand stress test ...\r\n"
                         "press any key to terminate!\r\n."))
      << r.out;
  EXPECT_TRUE(has(r.out, "\r\nnand verify data error count 1\r\nfailed at block " + std::to_string(flip) + "\r\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, "initial bad block. <block " + std::to_string(factory) + ">\r\n")) << r.out;
  EXPECT_TRUE(has(r.out, "\r\ntotal bad blocks: 2\r\n\r\ndone!\r\nvltboot> ")) << r.out;
  EXPECT_EQ(marks(nand, flip), "00 00 00 00\n");
  EXPECT_EQ(marks(nand, factory), "00 00 ff ff\n");
  EXPECT_EQ(marks(nand, kFirstStorage), "ff ff ff ff\n");

  // With ECC an uncorrectable read fails the block read.
  const int bad_read = kFirstStorage + 3;
  r = session(nand,
              "0s nand fault uncorrectable " + std::to_string(bad_read) + " 5\n1s console \"diag nand verify\\r\"\n"
              "3s console \"q\"\n",
              "4s");
  EXPECT_TRUE(has(r.out, "\r\nnand_read_block failed\r\n\r\nfailed at block " + std::to_string(bad_read) + "\r\n"))
      << r.out;
  EXPECT_EQ(marks(nand, bad_read), "00 00 00 00\n");
  std::remove(nand.c_str());
}

// The same sweeps on a chip of 512-byte pages (32 a block, 16 spare bytes,
// the marker in spare byte 5): the faulty block is found and marked where
// that chip keeps its marks, and the partition images check out.
TEST(NandDiagRun, SmallPageChip) {
  const std::string nand = flashed("", kSmallPages);
  auto r = session(nand, "1s console \"show flash\\r\"\n", "2s", kSmallPages);
  const std::string dsp = "DSP partition blocks: ";
  const std::size_t at = r.out.find(dsp);
  ASSERT_NE(at, std::string::npos) << r.out;
  // The storage area starts after the last boot partition.
  const int first = std::stoi(r.out.substr(r.out.find(" - ", at) + 3));
  const int flip = first + 1, factory = first + 2;
  r = session(nand,
              "0s nand bad " + std::to_string(factory) + "\n0s nand fault bitflip " + std::to_string(flip) + " 5" +
                  "\n1s console \"diag nand verify storage no_ecc\\r\"\n3s console \"q\"\n"
                  "4s console \"diag nand part all 2\\r\"\n",
              "30s", kSmallPages);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "\r\nnand verify data error count 1\r\nfailed at block " + std::to_string(flip) + "\r\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, "initial bad block. <block " + std::to_string(factory) + ">\r\n")) << r.out;
  EXPECT_TRUE(has(r.out, "\r\ntotal bad blocks: 2\r\n\r\ndone!\r\nvltboot> ")) << r.out;
  EXPECT_TRUE(has(r.out, "\r\nTotal:\t2\r\nbst\tSuccess: 2\tFailed: 0\r\nbld\tSuccess: 2\tFailed: 0\r\n"
                         "pri\tSuccess: 2\tFailed: 0\r\nrom\tSuccess: 2\tFailed: 0\r\ndsp\tSuccess: 2\tFailed: 0\r\n"
                         "done\r\nvltboot> "))
      << r.out;
  EXPECT_EQ(marks(nand, flip, kSmallPages), "00 00 00 00\n");
  EXPECT_EQ(marks(nand, factory, kSmallPages), "00 00 ff ff\n");
  EXPECT_EQ(marks(nand, first, kSmallPages), "ff ff ff ff\n");
  std::remove(nand.c_str());
}

// A block the programmer marked bad (late) is tested again and given back;
// a chip without marks prints only the two lines.
TEST(NandDiagRun, ReclaimGivesLateBlocksBack) {
  const std::string clean = flashed();
  auto r = session(clean, "1s console \"diag nand rclm all\\r\"\n", "30s");
  EXPECT_TRUE(has(r.out, "vltboot> diag nand rclm all\r\n\r\n Start to reclaim bad blocks...\r\ndone!\r\nvltboot> "))
      << r.out;
  std::remove(clean.c_str());

  const std::string nand = flashed("0s nand fault program 53 0\n");
  ASSERT_EQ(marks(nand, 53), "ff ff 00 00\n");
  r = session(nand, "1s console \"diag nand rclm init\\r\"\n2s console \"diag nand rclm late\\r\"\n", "30s");
  EXPECT_TRUE(has(r.out, "vltboot> diag nand rclm init\r\n\r\n Start to reclaim bad blocks...\r\ndone!\r\n")) << r.out;
  EXPECT_TRUE(has(r.out, "vltboot> diag nand rclm late\r\n\r\n Start to reclaim bad blocks...\r\nblock 53 is a good "
                         "block\r\ndone!\r\n"))
      << r.out;
  EXPECT_EQ(marks(nand, 53), "ff ff ff ff\n");
  std::remove(nand.c_str());
}

// Three CRC passes over every partition holding an image; a page of pri
// read uncorrectable once fails one pass of pri.
TEST(NandDiagRun, PartitionCrcPasses) {
  const std::string nand = flashed();
  auto r = session(nand, "1s console \"diag nand part all 3\\r\"\n", "60s");
  EXPECT_TRUE(has(r.out, "\r\nTotal:\t3\r\nbst\tSuccess: 3\tFailed: 0\r\nbld\tSuccess: 3\tFailed: 0\r\n"
                         "pri\tSuccess: 3\tFailed: 0\r\nrom\tSuccess: 3\tFailed: 0\r\ndsp\tSuccess: 3\tFailed: 0\r\n"
                         "done\r\nvltboot> "))
      << r.out;
  r = session(nand, "0s nand fault uncorrectable 6 10\n1s console \"diag nand part pri 3\\r\"\n", "60s");
  EXPECT_TRUE(has(r.out, "\r\nTotal:\t3\r\npri\tSuccess: 2\tFailed: 1\r\ndone\r\nvltboot> ")) << r.out;
  std::remove(nand.c_str());
}

// An erase end block not above the storage area's start does nothing; one
// above it erases up to it and leaves the partitions below alone.
TEST(NandDiagRun, EraseSweepBounds) {
  const std::string nand = flashed();
  auto r = session(nand,
                   "1s console \"diag nand erase " + std::to_string(kFirstStorage) + "\\r\"\n"
                   "2s console \"diag nand erase 0x6d\\r\"\n3s console \"diag nand erase 112\\r\"\n"
                   "5s console \"diag nand part all 1\\r\"\n",
                   "30s");
  EXPECT_TRUE(has(r.out, "vltboot> diag nand erase " + std::to_string(kFirstStorage) + "\r\nvltboot> ")) << r.out;
  EXPECT_TRUE(has(r.out, "vltboot> diag nand erase 0x6d\r\nvltboot> ")) << r.out;
  EXPECT_TRUE(has(r.out, "vltboot> diag nand erase 112\r\nrunning nand stress test ...\r\npress any key to "
                         "terminate!\r\n...\r\ndone!\r\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, "pri\tSuccess: 1\tFailed: 0\r\nrom\tSuccess: 1\tFailed: 0\r\ndsp\tSuccess: 1\tFailed: 0"))
      << r.out;
  r = session(nand, "1s console \"diag nor verify\\r\"\n", "2s");
  EXPECT_TRUE(has(r.out, "vltboot> diag nor verify\r\nNOR disabled!\r\nvltboot> ")) << r.out;
  std::remove(nand.c_str());
}

// A key ends every sweep at once: the closing line and the prompt follow
// long before a whole sweep of the 1939 storage blocks could end.
TEST(NandDiagRun, AKeyEndsEverySweep) {
  const std::string nand = flashed();
  // verify all rewrites the boot blocks too: last, as the chip boots no more.
  for (const char* command : {"diag nand read", "diag nand prog", "diag nand erase", "diag nand part all 100000",
                              "diag nand verify all"}) {
    SCOPED_TRACE(command);
    auto r = session(nand, std::string("1s console \"") + command + "\\r\"\n1500ms console \"k\"\n", "3s");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::size_t at = r.out.find(std::string("vltboot> ") + command + "\r\nrunning nand stress test ...\r\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string rest = r.out.substr(at);
    EXPECT_TRUE(has(rest, "\r\ndone")) << rest;
    EXPECT_TRUE(has(rest, "\r\nvltboot> ")) << rest;
    EXPECT_FALSE(has(rest, "'k' is not a recognized command")) << rest;
  }
  std::remove(nand.c_str());
}

// Two runs of a verify with a fault leave the same cells.
TEST(NandDiagRun, VerifyRunsRepeat) {
  const std::string a = flashed();
  const std::string b = temp_path("nd_nand_b");
  int st = -1;
  const std::string how =
      tsup::run(tsup::python3_stdlib() + " " + std::string(NAND_FILE_DIR) + "/nand_file.py copy " + a + " " + b, &st);
  ASSERT_EQ(st, 0) << how;
  const std::string lines =
      "0s nand fault bitflip 112 5\n1s console \"diag nand verify storage no_ecc\\r\"\n2500ms console \"q\"\n";
  auto ra = session(a, lines, "3s");
  auto rb = session(b, lines, "3s");
  EXPECT_EQ(ra.out, rb.out);
  std::string where;
  EXPECT_TRUE(board::same_nand_image(a, b, &where)) << where;
  std::remove(a.c_str());
  std::remove(b.c_str());
}

// An end block the shell cannot read (a typing slip, a number past 2^32) or
// one past the chip is no request for the whole storage area: the sweep
// must not start, as it does not for an end below the storage area.
TEST(NandDiagRun, AnUnreadableEraseEndBlockErasesNothing) {
  const std::string nand = flashed();
  struct Case {
    const char* end;
    const char* text;
  };
  for (const Case& c : {Case{"11O", "invalid end block!\r\n"}, Case{"0x7g", "invalid end block!\r\n"},
                        Case{"4294967408", "invalid end block!\r\n"}, Case{"0x1000000ff", "invalid end block!\r\n"},
                        Case{"2049", "end block out of range!\r\n"}}) {
    SCOPED_TRACE(c.end);
    const std::string command = std::string("diag nand erase ") + c.end;
    auto r = session(nand, "1s console \"" + command + "\\r\"\n2s console \"q\"\n", "3s");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::size_t at = r.out.find("vltboot> " + command + "\r\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_TRUE(has(r.out.substr(at), "vltboot> " + command + "\r\n" + c.text + "vltboot> ")) << r.out.substr(at);
    EXPECT_FALSE(has(r.out.substr(at), "running nand stress test")) << r.out.substr(at);
  }
  // The last block of the chip is a valid end: the sweep runs.
  auto r = session(nand, "1s console \"diag nand erase 2048\\r\"\n1500ms console \"k\"\n", "3s");
  EXPECT_TRUE(has(r.out, "vltboot> diag nand erase 2048\r\nrunning nand stress test ...\r\n")) << r.out;
  std::remove(nand.c_str());
}

}  // namespace
