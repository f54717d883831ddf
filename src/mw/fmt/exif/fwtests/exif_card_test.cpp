// The EXIF muxer on the simulated board: cjpeg pictures laid in an IAV ring
// as the DSP lays its stills, written onto a FAT card image and checked with
// exiftool, jpeginfo, djpeg, fsck.fat and an IFD walker written from the
// JPEG/EXIF layout.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "card_insert.h"
#include "exif_feeder.h"
#include "fw_harness.h"
#include "mw/amp.h"
#include "mw/fmt_exif.h"
#include "mw/impl_tables.h"
#include "mw/index.h"
#include "test_support/card_image.h"
#include "test_support/python.h"
#include "test_support/tool_cache.h"

namespace {

using tsup::run;
using tsup::temp_path;
using exiffeed::Picture;

void require_tools() {
  for (const char* tool : {"mkfs.fat", "fsck.fat", "mcopy", "cjpeg", "djpeg", "jpeginfo", "exiftool"})
    tsup::require_tool(tool);
  tsup::require_tool(tsup::python3());
}

// The pictures, made once per build tree: PPMs drawn by the script, coded
// by cjpeg with its default tables (the DSP's head).
const std::string& fixture_dir() {
  static std::string dir;
  if (!dir.empty()) return dir;
  const std::string script = LUMORA_JPEG_FIXTURE;
  std::string err;
  dir = tsup::cached_commands(
      "jpeg_fixture",
      {tsup::python3() + " " + script +
       " . main:1920x1080:-quality,90 thm:160x120:-quality,90 screen:960x540:-quality,85 big_thm:640x480:-quality,95"
       " prog:320x240:-progressive opt:320x240:-optimize small:320x240:-quality,75"},
      {tsup::python3(), "cjpeg"}, tsup::file_digest(script), &err);
  EXPECT_NE(dir, "") << err;
  return dir;
}

std::vector<std::uint8_t> fixture(const std::string& name) {
  std::vector<std::uint8_t> b = tsup::read_file(fixture_dir() + "/" + name + ".jpg");
  EXPECT_FALSE(b.empty()) << name;
  return b;
}

std::string card(const std::string& name) {
  std::string img = temp_path(name);
  std::remove(img.c_str());
  int st = 0;
  std::string out = run("mkfs.fat -C -F 16 -S 512 -s 8 -n EXIFCARD " + img + " 131072", &st);
  EXPECT_EQ(st, 0) << out;
  return img;
}

fwh::Options options() {
  fwh::Options o;
  o.bootopt = "app=disable";
  o.until = 600 * sim::kSec;
  return o;
}

fwh::Run boot_with_card(const std::string& img, const std::function<void()>& body) {
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_TRUE(fwcard::insert_card(img));
        std::uint32_t slot = 3;
        ASSERT_EQ(AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&slot), 0), 0);
        body();
      },
      options());
  EXPECT_TRUE(r.body_finished) << r.detail << r.console.substr(r.console.size() > 4000 ? r.console.size() - 4000 : 0);
  return r;
}

std::string copy_out(const std::string& img, const std::string& name) {
  std::string out = temp_path("exif_" + name);
  std::remove(out.c_str());
  int st = 0;
  std::string said = tsup::mtools("mcopy -n ::" + name + " " + out, img, &st);
  EXPECT_EQ(st, 0) << said;
  return out;
}

// The walker's key=value lines.
std::map<std::string, std::string> walk(const std::string& file) {
  int st = 0;
  std::string out = run(tsup::python3() + " " + LUMORA_EXIF_WALK + " " + file, &st);
  EXPECT_EQ(st, 0) << out;
  std::map<std::string, std::string> kv;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_TRUE(kv.count("errors")) << out;
  return kv;
}

std::string tool(const std::string& cmd) {
  int st = 0;
  std::string out = run(cmd + " 2>&1", &st);
  EXPECT_EQ(st, 0) << cmd << ": " << out;
  return out;
}

// One tag's value as exiftool prints it (-s3).
std::string tag(const std::string& file, const std::string& name) {
  std::string out = tool("exiftool -s3 -" + name + " " + file);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

void expect_validates(const std::string& file) {
  EXPECT_EQ(tool("exiftool -validate -warning -a " + file), "Validate                        : OK\n") << file;
  std::string info = tool("jpeginfo -c " + file);
  EXPECT_NE(info.find(" OK"), std::string::npos) << info;
}

// The pixels djpeg decodes from a file.
std::vector<std::uint8_t> decoded(const std::string& file) {
  std::string ppm = file + ".ppm";
  tool("djpeg -outfile " + ppm + " " + file);
  std::vector<std::uint8_t> b = tsup::read_file(ppm);
  std::remove(ppm.c_str());
  EXPECT_FALSE(b.empty()) << file;
  return b;
}

// A GPS fix with position and altitude (status bits 3 and 4).
gps_info_t g_fix;
int fix_source(gps_info_t* out) {
  *out = g_fix;
  return 1;
}
gps_info_t tokyo(double altitude) {
  gps_info_t f{};
  f.position_flag = 8;
  f.parse_mask = 0x10 | 0x08;
  f.lat_deg = 35, f.lat_min = 41, f.lat_sec = 22.548;
  f.lon_deg = 139, f.lon_min = 41, f.lon_sec = 30.15;
  f.altitude = altitude;
  return f;
}

std::vector<Picture> still(const std::vector<std::uint8_t>& main, const std::vector<std::uint8_t>& thm) {
  return {{5, main, 1}, {6, thm, 2}};
}

exiffeed::Options opts(const std::u16string& name) {
  exiffeed::Options o;
  o.ops = &fmt_exifmux;
  o.name = name;
  return o;
}

struct Written {
  exiffeed::Result res;
  std::string file;
};

// The main road: default tables and a fix with altitude; the pictures start
// at the ring's start, inside the repacked head and inside the entropy data
// before the ring's end.
TEST(ExifCard, DefaultFileWithGpsKeepsTheLayoutValidatesAndDecodesAsItsSource) {
  require_tools();
  const auto main = fixture("main"), thm = fixture("thm");
  const std::string img = card("exif_default.img");
  struct Row {
    std::uint32_t wrap;
    const char16_t* name;
    const char* file;
  };
  const Row rows[] = {{0, u"D:\\PIC0001.JPG", "PIC0001.JPG"},
                      {300, u"D:\\PIC0002.JPG", "PIC0002.JPG"},
                      {50000, u"D:\\PIC0003.JPG", "PIC0003.JPG"}};
  std::vector<exiffeed::Result> results;
  fwh::Run r = boot_with_card(img, [&] {
    g_fix = tokyo(40.7);
    fmt_exif_set_gps_source(fix_source);
    for (const Row& row : rows) {
      exiffeed::Options o = opts(row.name);
      o.wrap_before_end = row.wrap;
      results.push_back(exiffeed::mux({still(main, thm)}, o));
    }
    fmt_exif_set_gps_source(nullptr);
  });
  ASSERT_EQ(results.size(), std::size(rows));
  tsup::expect_fsck_clean(img);
  std::vector<std::uint8_t> source = decoded(fixture_dir() + "/main.jpg");
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].file);
    const exiffeed::Result& res = results[i];
    ASSERT_EQ(res.problem, "");
    EXPECT_EQ(res.open, 0);
    EXPECT_EQ(res.process, std::vector<int>{0});
    EXPECT_EQ(res.close, 0);
    EXPECT_EQ(res.rec.err, 0u);
    EXPECT_EQ(res.avail_after, 0) << "both frames removed";
    std::string file = copy_out(img, rows[i].file);
    auto kv = walk(file);
    EXPECT_EQ(kv["errors"], "");
    EXPECT_EQ(kv["ifd0_count"] + "/" + kv["exif_count"] + "/" + kv["gps_count"] + "/" + kv["ifd1_count"], "12/39/7/6");
    EXPECT_EQ(kv["D"], "812");
    EXPECT_EQ(kv["W"], "340");
    EXPECT_EQ(kv["H"], "1024");
    EXPECT_EQ(kv["V"], "1024");
    EXPECT_EQ(kv["ifd1_off"], "722");
    EXPECT_EQ(kv["order"], "MM");
    EXPECT_EQ(kv["gps1"], "N");
    EXPECT_EQ(kv["gps2"], "35/1,41/1,225/10");
    EXPECT_EQ(kv["gps3"], "E");
    EXPECT_EQ(kv["gps4"], "139/1,41/1,301/10");
    EXPECT_EQ(kv["gps5"], "0");
    EXPECT_EQ(kv["gps6"], "40/1");
    EXPECT_EQ(kv["thumb_len"], std::to_string(thm.size() - 34));
    EXPECT_EQ(kv["desc"], std::string(rows[i].file).substr(0, 13));
    EXPECT_EQ(res.rec.thm_len, thm.size() - 34);
    EXPECT_EQ(res.rec.thm_pos, 12u + 1024 - 12 + 1024);
    EXPECT_EQ(tsup::read_file(file).size(), 2048 + (thm.size() - 34) + (main.size() - 36));
    expect_validates(file);
    EXPECT_EQ(tag(file, "Model"), "Veltora RZ-4");
    EXPECT_EQ(tag(file, "Make"), "Veltora");
    EXPECT_EQ(tag(file, "GPSAltitude#"), "40");
    EXPECT_EQ(tag(file, "ThumbnailLength"), std::to_string(thm.size() - 34));
    EXPECT_EQ(tag(file, "ExifImageWidth") + "x" + tag(file, "ExifImageHeight"), "1920x1080");
    const std::string t = file + ".thm.jpg";
    tool("exiftool -b -ThumbnailImage " + file + " > " + t);
    std::string info = tool("jpeginfo -c " + t);
    EXPECT_NE(info.find("160 x  120"), std::string::npos) << info;
    EXPECT_NE(info.find(" OK"), std::string::npos) << info;
    EXPECT_EQ(decoded(t), decoded(fixture_dir() + "/thm.jpg"));
    EXPECT_EQ(decoded(file), source) << "the file decodes to the source's pixels";
    std::remove(t.c_str());
    std::remove(file.c_str());
  }
  EXPECT_NE(r.console.find("==> Picture Size: thm"), std::string::npos);
  std::remove(img.c_str());
}

}  // namespace
