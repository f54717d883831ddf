/*
 * Prepares each graphics test on the fakes and gets a reference picture from a separate Python
 * renderer. SetUp resets the fakes and reloads the ROM files; run then starts the kernel, creates
 * pool 1, initialises gobj_ctx and calls the test body, so helpers that read the pool or the
 * context belong inside that body. oracle passes a Scene to the script as JSON and returns the
 * bytes it wrote.
 */
#include "gui_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "storage/ff.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace guitest {

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void load_build_rom() {
  fake::s().rom.clear();
  for (const char* n : {"fonts.bin", "strings.bin", "bitmaps.bin"}) {
    auto bytes = read_file(std::string(LUMORA_GUI_ROM_DIR) + "/" + n);
    ASSERT_FALSE(bytes.empty()) << "no " << n << " in " << LUMORA_GUI_ROM_DIR;
    fake::s().rom[n] = std::move(bytes);
  }
}

namespace {
std::unique_ptr<soc::Dram> g_dram;
constexpr std::uint32_t kGuard = 64;
}  // namespace

void GuiTest::SetUp() {
  fake::reset();
  mw_registry = mw_registry_t{};
  // The DRAM outlives a single test, so its contents carry over; plane therefore fills its memory
  // itself.
  if (!soc::dram_present()) g_dram = std::make_unique<soc::Dram>();
  load_build_rom();
}

void GuiTest::run(std::function<void()> body) {
  bool finished = false;
  mw_registry = mw_registry_t{};
  // A failed ASSERT in this lambda returns before finished is set, so the check below fails as
  // well; one inside body only ends body.
  kt::run([body, &finished] {
    T_CMPL c{TA_TFIFO, kPool1Size, dram_ptr(kPool1)};
    ASSERT_EQ(cre_mpl(1, &c), E_OK);
    ff_set_own_task_mode(1);
    gobj_ctx_init();
    body();
    finished = true;
    kit_stop(sim::StopReason::ScriptEnd, "done");
  });
  EXPECT_TRUE(finished) << "the test body blocked";
}

std::uint32_t GuiTest::pool1_free() {
  T_RMPL r{};
  ref_mpl(1, &r);
  return static_cast<std::uint32_t>(r.fmplsz);
}

void GuiTest::plane(int p, int w, int h, std::uint8_t fill, std::uint32_t offset) {
  // With offset 0 the guard starts at 0xc3000000 and the pixels at 0xc3000040. Planes used
  // together need offsets at least w * h + 128 apart, or one overwrites the other's guard.
  const std::uint32_t base = kPlanes + offset + kGuard;
  std::memset(dram_ptr(base - kGuard), 0x5a, static_cast<std::size_t>(w) * h + 2 * kGuard);
  std::memset(dram_ptr(base), fill, static_cast<std::size_t>(w) * h);
  ASSERT_EQ(gobj_plane_setup(p, base, 0, w, h, w), 0);
}

bool GuiTest::guard_intact(int p) {
  const gobj_plane_t& pl = gobj_ctx.plane[p];
  const auto* lo = static_cast<const std::uint8_t*>(dram_ptr(pl.base - kGuard));
  // The upper guard is found through pl.size, so it must still equal the w * h given to plane.
  const auto* hi = static_cast<const std::uint8_t*>(dram_ptr(pl.base + pl.size));
  for (std::uint32_t i = 0; i < kGuard; ++i)
    if (lo[i] != 0x5a || hi[i] != 0x5a) return false;
  return true;
}

namespace {
std::string json_string(const std::u16string& s) {
  std::ostringstream o;
  o << '"';
  for (char16_t c : s) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
    o << buf;
  }
  o << '"';
  return o.str();
}

}  // namespace

std::string Scene::json() const {
  std::ostringstream o;
  o << "{\"width\":" << width << ",\"height\":" << height << ",\"fill\":0,\"height_font\":" << font
    << ",\"probe\":63,\"table\":0,\"layout\":0,\"transparent\":255,\"two_"
       "colour\":1";
  if (clip_right >= 0) o << ",\"clip\":[0,0," << clip_right << "," << clip_bottom << "]";
  o << ",\"strings\":{";
  for (std::size_t i = 0; i < strings.size(); ++i) o << (i ? "," : "") << '"' << i << "\":" << json_string(strings[i]);
  o << "},\"objects\":[";
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const auto& b = objects[i];
    o << (i ? "," : "") << "{\"kind\":\"" << (gobj_kind(&b) == GOBJ_KIND_TEXT ? "text" : "bitmap") << "\",\"x\":" << b.x
      << ",\"y\":" << b.y << ",\"w\":" << b.w << ",\"h\":" << b.h << ",\"color\":" << b.color
      << ",\"value\":" << b.value << ",\"align\":" << gobj_options(&b) << "}";
  }
  o << "]";
  // Inserted unescaped, so gblend must already be valid JSON.
  if (!gblend.empty()) o << ",\"gblend\":" << gblend;
  o << "}";
  return o.str();
}

std::vector<std::uint8_t> oracle(const Scene& sc, const std::vector<std::u16string>& strings) {
  tsup::require_tool(tsup::python3());
  Scene in = sc;
  in.strings = strings;
  const std::string dir = ::testing::TempDir();
  // Test processes run side by side: names of this process.
  const std::string tag = std::to_string(getpid());
  const std::string scene = dir + "/gui_scene_" + tag + ".json", out = dir + "/gui_oracle_" + tag + ".bin";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // script opens it.
  std::ofstream(scene) << in.json();
  int status = -1;
  const std::string said = tsup::run(
      tsup::python3() + " " + std::string(LUMORA_GUI_TEST_DIR) + "/osd_oracle.py " + std::string(LUMORA_GUI_ROM_DIR) + " " + scene + " " + out, &status);
  // EXPECT lets a failed run still reach the removal of both files.
  EXPECT_EQ(status, 0) << said;
  std::vector<std::uint8_t> bytes = guitest::read_file(out);
  std::remove(scene.c_str());
  std::remove(out.c_str());
  return bytes;
}

std::u16string GuiTest::str(int table, int id) {
  const char16_t* s = gobj_string(table, id);
  return s != nullptr ? std::u16string(s) : std::u16string(u"<null>");
}

}  // namespace guitest
