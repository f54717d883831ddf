// The script's "vout snap": the video output as a PNG that an independent
// reader (python3's zlib) decodes to what the output shows.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <cstring>

#include "board/board.h"
#include "soc/dram.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

board::Config quiet() {
  board::Config c;
  c.console_stdio = false;
  return c;
}

void put16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }
void put32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

TEST(VoutSnap, ScriptWritesThePictureUnderTheOsdAsPng) {
  tsup::require_tool(tsup::python3());
  std::string err;
  {
    board::Board other(quiet());
    EXPECT_FALSE(other.script().parse("1ms vout snap\n", &err));
    EXPECT_FALSE(other.script().parse("1ms vout shot x.png\n", &err));
  }
  board::Board b(quiet());
  soc::Vout& v = b.soc().vout();
  // A 64 x 32 output: picture white on the left half, black on the right.
  soc::Vout::Picture pic;
  pic.width = 32;
  pic.height = 16;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) {
      pic.y.push_back(x < 16 ? 235 : 16);
      pic.cb.push_back(128);
      pic.cr.push_back(128);
    }
  v.show_picture(pic);
  constexpr std::uint32_t kRec = 0x00100000u, kOsd = 0x00101000u;
  auto* rec = static_cast<std::uint8_t*>(dram_phys_ptr(kRec, 48));
  std::memset(rec, 0, 48);
  put16(rec + 4, 64);
  put16(rec + 6, 32);
  put32(rec + 8, kOsd);
  put16(rec + 0x10, 8);   // OSD1 8 x 4, pitch 8
  put16(rec + 0x12, 4);
  put16(rec + 0x14, 8);
  auto* osd = static_cast<std::uint8_t*>(dram_phys_ptr(kOsd, 32));
  std::memset(osd, 1, 32);  // index 1 everywhere
  v.set_dsp_record(kRec);
  writel(0x60008000u + 0x420, (10u << 16) | 2u);     // window start
  writel(0x60008000u + 0x460, (50u << 16) | 22u);    // OSD1 start: (40, 20) in the output
  writel(0x60008000u + 0x45c, 0x11u);                // zoom 2 x 2
  writel(0x60008000u + 0x800 + 4, 0xf0515af0u);      // entry 1: opaque red (Y 81, Cb 90, Cr 240)
  std::string png = tsup::temp_path("snap.png");
  ASSERT_TRUE(b.script().parse("1ms vout snap " + png + "\n", &err)) << err;
  b.script().start();
  b.world().advance(2 * sim::kMs);
  std::string out = tsup::run(
      tsup::python3() + " -c \"import zlib,struct,sys; d=open('" + png +
      "','rb').read(); assert d[:8]==b'\\x89PNG\\r\\n\\x1a\\n'; w,h=struct.unpack('>II',d[16:24]); "
      "i=d.find(b'IDAT'); n=struct.unpack('>I',d[i-4:i])[0]; r=zlib.decompress(d[i+4:i+4+n]); "
      "px=lambda x,y: tuple(r[y*(w*3+1)+1+3*x:y*(w*3+1)+4+3*x]); "
      "print(w,h,px(0,0),px(63,0),px(40,20),px(55,27),px(56,28))\"");
  EXPECT_EQ(out, "64 32 (255, 255, 255) (0, 0, 0) (255, 0, 0) (255, 0, 0) (0, 0, 0)\n");
}

// An output nobody set up has no picture: the snap writes no file and the
// run ends as failed, naming the file and why. Once the firmware sets the
// active window the same output is a picture of that size.
TEST(VoutSnap, AnOutputWithoutASizeFailsTheRunAndWritesNothing) {
  tsup::require_tool(tsup::python3());
  struct Case {
    const char* name;
    std::uint32_t win_start, win_end;  // 0: left at the reset value
    const char* size;                  // nullptr: no picture
  } cases[] = {
      {"power-on", 0, 0, nullptr},
      {"window end before its start", (20u << 16) | 20u, (10u << 16) | 10u, nullptr},
      {"window 16 x 8 at (4, 2)", (4u << 16) | 2u, (19u << 16) | 9u, "16 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    board::Board b(quiet());
    if (c.win_start != 0) writel(0x60008000u + 0x420, c.win_start);
    if (c.win_end != 0) writel(0x60008000u + 0x424, c.win_end);
    std::string png = tsup::temp_path("snap_nosize.png"), err;
    std::remove(png.c_str());
    ASSERT_TRUE(b.script().parse("1ms vout snap " + png + "\n", &err)) << err;
    b.script().start();
    b.world().advance(2 * sim::kMs);
    if (c.size == nullptr) {
      EXPECT_EQ(b.world().stop_reason(), sim::StopReason::Fault);
      EXPECT_EQ(b.world().stop_detail(), "vout snap " + png + ": the output has no size yet");
      EXPECT_FALSE(std::filesystem::exists(png)) << "no stand-in picture";
      continue;
    }
    EXPECT_EQ(b.world().stop_reason(), sim::StopReason::None);
    std::string out = tsup::run(tsup::python3() + " -c \"import struct; d=open('" + png +
                                "','rb').read(); print(*struct.unpack('>II', d[16:24]))\"");
    EXPECT_EQ(out, std::string(c.size) + "\n");
  }
}

}  // namespace
