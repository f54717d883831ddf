// Common ground of the graphics tests: the middleware fakes, a pool 1 carved
// out of board DRAM (planes and blend buffers are DRAM), the ROM resources of
// the build as the ROM file system, and a context fresh from init.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fakes.h"
#include "gui/gobj.h"
#include "harness.h"
#include "mw/registry.h"
#include "soc/dram.h"

namespace guitest {

std::vector<std::uint8_t> read_file(const std::string& path);
// The build's resource files as the fakes' ROM file system (fake::s().rom).
void load_build_rom();

// DRAM of pool 1 and the first plane memory the tests hand out.
constexpr std::uint32_t kPool1 = 0xc1000000u;
constexpr std::uint32_t kPool1Size = 24u << 20;
constexpr std::uint32_t kPlanes = 0xc3000000u;

// A plane of objects for the independent renderer (osd_oracle.py).
struct Scene {
  int width, height, font;
  std::vector<gui_object_t> objects;  // without the layout header
  std::vector<std::u16string> strings;
  int clip_right = -1, clip_bottom = -1;
  std::string gblend;  // the "gblend" member's JSON, empty for a plain plane
  std::string json() const;
};
// What the oracle draws for the scene, with these strings in the table.
std::vector<std::uint8_t> oracle(const Scene& sc, const std::vector<std::u16string>& strings);

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  static void run(std::function<void()> body);
  static std::uint32_t pool1_free();
  // Plane p, w x h at kPlanes (+ offset), filled with fill; a guard of 0x5a
  // bytes around it shows writes past the plane.
  static void plane(int p, int w, int h, std::uint8_t fill = 0, std::uint32_t offset = 0);
  static bool guard_intact(int p);
  static std::u16string str(int table, int id);
};

}  // namespace guitest
