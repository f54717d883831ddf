// The EXIF muxer on the simulated board: cjpeg pictures laid in an IAV ring
// as the DSP lays its stills, written onto a FAT card image and checked with
// exiftool, jpeginfo, djpeg, fsck.fat and an IFD walker written from the
// JPEG/EXIF layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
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
#include "mw/editor.h"
#include "mw/registry.h"
#include "mw/stream.h"
#include "mw/util.h"
#include "iso_feeder.h"
#include "soc/dram.h"
#include "dsp/iavobj.h"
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
       " prog:320x240:-progressive opt:320x240:-optimize small:320x240:-quality,75 odd:333x247"},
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

// The pixels djpeg decodes from a file. The PPM goes to this test's own
// temporary directory: the fixtures sit in a cache other tests read at once.
std::vector<std::uint8_t> decoded(const std::string& file) {
  static int n = 0;
  std::string ppm = temp_path("decoded" + std::to_string(n++) + ".ppm");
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

// The altitude's reference and value: sea level and the fractions of a
// metre either side of it are 0 m above sea level, only a whole metre or
// more below it is reference 1; heights past the field and no number at all
// stay defined.
TEST(ExifCard, GpsAltitudeRefFollowsTheWrittenMetres) {
  require_tools();
  const auto main = fixture("main"), thm = fixture("thm");
  const std::string img = card("exif_alt.img");
  struct Row {
    const char* file;
    double altitude;
    const char* ref;
    const char* value;
    const char* shown;  // exiftool's GPSAltitudeRef
  };
  const Row rows[] = {{"SEA.JPG", 0.0, "0", "0/1", "Above Sea Level"},
                      {"NEGZERO.JPG", -0.0, "0", "0/1", "Above Sea Level"},
                      {"UP06.JPG", 0.6, "0", "0/1", "Above Sea Level"},
                      {"DOWN06.JPG", -0.6, "0", "0/1", "Above Sea Level"},
                      {"UP1.JPG", 1.0, "0", "1/1", "Above Sea Level"},
                      {"DOWN1.JPG", -1.0, "1", "1/1", "Below Sea Level"},
                      {"DEAD.JPG", -430.9, "1", "430/1", "Below Sea Level"},
                      {"HUGE.JPG", 1e12, "0", "4294967295/1", "Above Sea Level"},
                      {"NAN.JPG", __builtin_nan(""), "0", "0/1", "Above Sea Level"}};
  std::vector<exiffeed::Result> res;
  boot_with_card(img, [&] {
    fmt_exif_set_gps_source(fix_source);
    for (const Row& row : rows) {
      g_fix = tokyo(row.altitude);
      const std::string n = std::string("D:\\") + row.file;
      res.push_back(exiffeed::mux({still(main, thm)}, opts(std::u16string(n.begin(), n.end()))));
    }
    fmt_exif_set_gps_source(nullptr);
  });
  ASSERT_EQ(res.size(), std::size(rows));
  tsup::expect_fsck_clean(img);
  std::string files, refs_wanted, valid_wanted;
  std::vector<std::string> copies;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.file);
    EXPECT_EQ(res[i].process, std::vector<int>{0});
    copies.push_back(copy_out(img, row.file));
    auto kv = walk(copies.back());
    EXPECT_EQ(kv["errors"], "");
    EXPECT_EQ(kv["gps_count"], "7") << "both altitude tags kept";
    EXPECT_EQ(kv["gps5"], row.ref);
    EXPECT_EQ(kv["gps6"], row.value);
    files += " " + copies.back();
    refs_wanted += std::string(row.shown) + "\n";
    valid_wanted += "OK\t-\n";  // valid, no warning
  }
  // exiftool once over all the files, a line each in their order.
  EXPECT_EQ(tool("exiftool -T -GPSAltitudeRef" + files), refs_wanted);
  EXPECT_EQ(tool("exiftool -T -validate -warning -a" + files), valid_wanted);
  for (const std::string& f : copies) std::remove(f.c_str());
  std::remove(img.c_str());
}

// A tag value for the muxer's set parameters.
int set_tag(std::uint32_t id, std::uint16_t t, std::uint32_t count, std::uint32_t value, const void* data) {
  exif_tag_param_t p{t, count, value, data};
  return fmt_exifmux.set(nullptr, id, reinterpret_cast<VP_INT>(&p));
}

std::vector<std::uint8_t> head_of(const std::vector<std::uint8_t>& b, std::size_t n) {
  return {b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size()))};
}

// A still taken while recording (selector 2) is looked for among the clip's
// frames, marked taken and written without thumbnail; the clip's frames stay
// as they were. No still within the limit: -2 and nothing written.
TEST(ExifCard, StillOfARecordingTakesOnlyItsFrameAndLeavesTheClipsFrames) {
  require_tools();
  const auto main = fixture("main");
  const std::string img = card("exif_piv.img");
  const std::vector<std::uint8_t> video(1000, 0x11), video2(800, 0x22);
  exiffeed::Result piv, none;
  boot_with_card(img, [&] {
    exiffeed::Options o = opts(u"D:\\PIV0001.JPG");
    o.stream_sel = 2;
    o.mode = EXIF_MODE_MAIN;
    piv = exiffeed::mux({{{1, video, 1}, {3, video2, 2}, {5, main, 3}}}, o);
    o.name = u"D:\\PIV0002.JPG";
    o.limit = 1;
    none = exiffeed::mux({{{1, video, 1}, {3, video2, 2}, {5, main, 3}}}, o);
  });
  tsup::expect_fsck_clean(img);
  EXPECT_EQ(piv.process, std::vector<int>{0});
  EXPECT_EQ(piv.avail_after, 3) << "nothing removed";
  EXPECT_EQ(piv.pts_after, (std::vector<std::uint32_t>{0, 0, 0xc0000001u}));
  std::string file = copy_out(img, "PIV0001.JPG");
  auto kv = walk(file);
  EXPECT_EQ(kv["errors"], "");
  EXPECT_EQ(kv["ifd1_count"], "0");
  EXPECT_EQ(kv["ifd1_off"], "0");
  EXPECT_EQ(tsup::read_file(file).size(), 2048 + main.size() - 36);
  expect_validates(file);
  EXPECT_EQ(decoded(file), decoded(fixture_dir() + "/main.jpg"));
  EXPECT_EQ(none.process, std::vector<int>{-2});
  EXPECT_EQ(none.pts_after, (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_EQ(tsup::read_file(copy_out(img, "PIV0002.JPG")).size(), 0u);
  std::remove(img.c_str());
}

// The three-picture mode: a reserve for the thumbnail that the second pass
// fills, the screennail in APP2 pieces, with an IPTC block in front.
TEST(ExifCard, ThreePictureFileWithIptcValidatesAndCarriesEachPicture) {
  require_tools();
  const auto main = fixture("main"), thm = fixture("thm"), screen = fixture("screen"), small = fixture("small");
  const std::string img = card("exif_three.img");
  exiffeed::Result res;
  int name_set = -9, urgency_set = -9;
  boot_with_card(img, [&] {
    name_set = set_tag(EXIF_SET_IPTC_TAG, 0x205, 7, 0, "Harbour");
    urgency_set = set_tag(EXIF_SET_IPTC_TAG, 0x20a, 1, '5', nullptr);
    exiffeed::Options o = opts(u"D:\\TRI0001.JPG");
    o.three_pic = 1;
    res = exiffeed::mux({{{5, main, 1}, {6, screen, 2}}, {{5, small, 3}, {6, thm, 4}}}, o);
  });
  tsup::expect_fsck_clean(img);
  EXPECT_EQ(name_set, 0);
  EXPECT_EQ(urgency_set, 0);
  EXPECT_EQ(res.process, (std::vector<int>{0, 0}));
  EXPECT_EQ(res.rec.err, 0u);
  std::string file = copy_out(img, "TRI0001.JPG");
  auto kv = walk(file);
  EXPECT_EQ(kv["errors"], "");
  EXPECT_EQ(kv["app13"], "48") << "30 + (7 + 5) + (1 + 5)";
  EXPECT_EQ(kv["app2"], std::to_string(screen.size() + 2));
  EXPECT_EQ(kv["thumb_len"], std::to_string(thm.size() - 34));
  expect_validates(file);
  std::string iptc = tool("exiftool -IPTC:All " + file);
  EXPECT_NE(iptc.find("Object Name                     : Harbour"), std::string::npos) << iptc;
  EXPECT_NE(iptc.find("Urgency                         : 5"), std::string::npos) << iptc;
  EXPECT_EQ(decoded(file), decoded(fixture_dir() + "/main.jpg"));
  const std::string t = file + ".thm.jpg";
  tool("exiftool -b -ThumbnailImage " + file + " > " + t);
  EXPECT_EQ(decoded(t), decoded(fixture_dir() + "/thm.jpg"));
  // The screennail: the APP2 data is the DSP's picture as it came.
  std::vector<std::uint8_t> b = tsup::read_file(file);
  const std::size_t at = std::stoul(kv["main_at"]) - screen.size();
  EXPECT_TRUE(std::equal(screen.begin(), screen.end(), b.begin() + static_cast<std::ptrdiff_t>(at)));
  std::remove(t.c_str());
  std::remove(img.c_str());
}

// Faults of the muxer's edges, each on its own file of one card.
TEST(ExifCard, EdgesAreWrittenSoundly) {
  require_tools();
  const auto main = fixture("main"), thm = fixture("thm"), small = fixture("small"), big = fixture("big_thm");
  const std::string img = card("exif_edges.img");
  // A screennail of 65534 x 2 bytes: the DSP's head, then filler.
  std::vector<std::uint8_t> screen = head_of(small, 609);
  screen.resize(65534 * 2, 0x5a);
  std::map<std::string, exiffeed::Result> r;
  std::map<std::string, int> set;
  fwh::Run run = boot_with_card(img, [&] {
    exiffeed::Options three = opts(u"D:\\APP2.JPG");
    three.three_pic = 1;
    r["app2"] = exiffeed::mux({{{5, main, 1}, {6, screen, 2}}, {{5, small, 3}, {6, thm, 4}}}, three);
    three.name = u"D:\\BIGTHM.JPG";
    r["bigthm"] = exiffeed::mux({{{5, main, 1}, {6, small, 2}}, {{5, small, 3}, {6, big, 4}}}, three);
    g_fix = tokyo(-12.3);
    fmt_exif_set_gps_source(fix_source);
    r["below"] = exiffeed::mux({still(main, thm)}, opts(u"D:\\BELOW.JPG"));
    fmt_exif_set_gps_source(nullptr);
    r["short"] = exiffeed::mux({still(head_of(main, 608), thm)}, opts(u"D:\\SHORT.JPG"));
    r["prog"] = exiffeed::mux({still(fixture("prog"), thm)}, opts(u"D:\\PROG.JPG"));
    r["opt"] = exiffeed::mux({still(fixture("opt"), thm)}, opts(u"D:\\OPT.JPG"));
    r["name"] = exiffeed::mux({still(main, thm)}, opts(u"D:\\P1.JPG"));
    std::vector<std::uint8_t> note(65000, 'n');
    set["note_big"] = set_tag(EXIF_SET_IFD0_TAG, 0x927c, 65000, 0, note.data());
    set["note"] = set_tag(EXIF_SET_IFD0_TAG, 0x927c, 300, 0, note.data());
    set["xres1"] = set_tag(EXIF_DEL_IFD1_TAG, 0x011a, 1, 0, nullptr);
    set["gps32"] = set_tag(EXIF_SET_GPS_TAG, 32, 1, 0, nullptr);
    set["gps_count"] = set_tag(EXIF_SET_GPS_TAG, 9, 3, 0, "A\0");
    r["note"] = exiffeed::mux({still(main, thm)}, opts(u"D:\\NOTE.JPG"));
  });
  tsup::expect_fsck_clean(img);
  // APP2 pieces carry at most 65533 bytes: every length fits its field.
  EXPECT_EQ(r["app2"].process, (std::vector<int>{0, 0}));
  std::string f = copy_out(img, "APP2.JPG");
  auto kv = walk(f);
  EXPECT_EQ(kv["errors"], "");
  EXPECT_EQ(kv["app2"], "65535,65535,4");
  // A second-pass thumbnail over the reserve: the reserve stays zero and
  // IFD1 says length 0.
  EXPECT_EQ(r["bigthm"].process, (std::vector<int>{0, 0}));
  EXPECT_NE(run.console.find("exceeds the reserve"), std::string::npos);
  f = copy_out(img, "BIGTHM.JPG");
  kv = walk(f);
  EXPECT_EQ(kv["thumb_len"], "0");
  std::vector<std::uint8_t> b = tsup::read_file(f);
  const std::size_t reserve = 12 + std::stoul(kv["thumb_off"]);
  ASSERT_LE(reserve + 24576, b.size());
  EXPECT_TRUE(std::all_of(b.begin() + static_cast<std::ptrdiff_t>(reserve),
                          b.begin() + static_cast<std::ptrdiff_t>(reserve + 24576), [](std::uint8_t c) { return c == 0; }));
  EXPECT_EQ(decoded(f), decoded(fixture_dir() + "/main.jpg"));
  // Below sea level: the magnitude with reference 1.
  f = copy_out(img, "BELOW.JPG");
  kv = walk(f);
  EXPECT_EQ(kv["errors"], "");
  EXPECT_EQ(kv["gps5"], "1");
  EXPECT_EQ(kv["gps6"], "12/1");
  expect_validates(f);
  // Pictures without the DSP's head: refused before a byte is written.
  for (const char* name : {"short", "prog", "opt"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(r[name].process, std::vector<int>{-1});
    EXPECT_EQ(r[name].rec.err, 1u);
    EXPECT_EQ(r[name].avail_after, 2) << "frames left in the ring";
  }
  EXPECT_EQ(tsup::read_file(copy_out(img, "SHORT.JPG")).size(), 0u);
  EXPECT_EQ(tsup::read_file(copy_out(img, "PROG.JPG")).size(), 0u);
  EXPECT_EQ(tsup::read_file(copy_out(img, "OPT.JPG")).size(), 0u);
  // ImageDescription stops at the name's end.
  f = copy_out(img, "P1.JPG");
  kv = walk(f);
  EXPECT_EQ(kv["desc"], "P1.JPG");
  expect_validates(f);
  // A maker note that would take APP1 past 65535 bytes is refused; a
  // smaller one goes in.
  EXPECT_EQ(set["note_big"], -1);
  EXPECT_EQ(set["note"], 0);
  EXPECT_EQ(set["xres1"], 0);
  EXPECT_NE(run.console.find("Exifmux: Tag 0x11a is mandatory for ifd1, cannot be disabled."), std::string::npos);
  EXPECT_EQ(set["gps32"], 0);
  EXPECT_NE(run.console.find("fmt_exidmux_set(): Unknown tag 0x20"), std::string::npos);
  EXPECT_EQ(set["gps_count"], 0);
  EXPECT_NE(run.console.find("fmt_exidmux_set(): The count of tag 0x9 must be 2 instead of 3"), std::string::npos);
  f = copy_out(img, "NOTE.JPG");
  kv = walk(f);
  EXPECT_EQ(kv["errors"], "");
  EXPECT_EQ(kv["exif_count"], "40");
  EXPECT_EQ(kv["ifd1_count"], "6") << "XResolution stays in IFD1";
  EXPECT_EQ(kv["gps_count"], "1") << "no fix, no extra tag";
  expect_validates(f);
  std::remove(img.c_str());
}

// Values of odd size (the 11-byte GPSDateStamp, a 301-byte maker note)
// keep every later value on an even offset, as TIFF requires.
TEST(ExifCard, OddSizedValuesKeepEveryLaterValueOnAnEvenOffset) {
  require_tools();
  const auto main = fixture("main"), thm = fixture("thm");
  const std::string img = card("exif_odd.img");
  struct Row {
    const char* file;
    std::uint32_t note;  // maker note bytes, 0 none
    bool datestamp;
  };
  const Row rows[] = {{"DATE.JPG", 0, true}, {"NOTE.JPG", 301, false}, {"BOTH.JPG", 301, true}};
  std::vector<exiffeed::Result> res;
  std::vector<std::uint8_t> note(301, 'n');
  boot_with_card(img, [&] {
    g_fix = tokyo(40.7);
    fmt_exif_set_gps_source(fix_source);
    for (const Row& row : rows) {
      if (row.note) {
        EXPECT_EQ(set_tag(EXIF_SET_IFD0_TAG, 0x927c, row.note, 0, note.data()), 0);
      }
      if (row.datestamp) {
        EXPECT_EQ(set_tag(EXIF_SET_GPS_TAG, 29, 11, 0, "2026:12:15"), 0);
      }
      const std::string n = std::string("D:\\") + row.file;
      res.push_back(exiffeed::mux({still(main, thm)}, opts(std::u16string(n.begin(), n.end()))));
    }
    fmt_exif_set_gps_source(nullptr);
  });
  ASSERT_EQ(res.size(), std::size(rows));
  tsup::expect_fsck_clean(img);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].file);
    EXPECT_EQ(res[i].process, std::vector<int>{0});
    const std::string f = copy_out(img, rows[i].file);
    auto kv = walk(f);
    EXPECT_EQ(kv["errors"], "");
    expect_validates(f);
    if (rows[i].datestamp) {
      EXPECT_EQ(tag(f, "GPSDateStamp"), "2026:12:15");
    }
    EXPECT_EQ(tag(f, "XResolution"), "72") << "a value after the odd one";
    std::remove(f.c_str());
  }
  std::remove(img.c_str());
}

// ISO rounding to the nearer of 50 x 2^k and twice that (the upper on a
// tie), the flash mask, on the pipeline values the record carries.
TEST(ExifCard, IsoRoundingAndFlashMaskApplyToTheRecordsValues) {
  require_tools();
  const auto main = fixture("main");
  const std::string img = card("exif_iso.img");
  struct Row {
    std::uint16_t iso, flash;
    const char* file;
    const char* iso_out;
    const char* flash_out;
  };
  const Row rows[] = {{75, 0x19, "ISO75.JPG", "100", "1"},
                      {80, 0x10, "ISO80.JPG", "100", "0"},
                      {70, 0x20, "ISO70.JPG", "50", "0"},
                      {60000, 0x18, "ISO60K.JPG", "60000", "0"},
                      {40, 0x1f, "ISO40.JPG", "40", "7"}};
  boot_with_card(img, [&] {
    fmt_exifmux.set(nullptr, EXIF_SET_ISO_ROUND, 1);
    fmt_exifmux.set(nullptr, EXIF_SET_FLASH_MASK, 1);
    for (const Row& row : rows) {
      exiffeed::Options o = opts(u"D:\\" + std::u16string(row.file, row.file + std::strlen(row.file)));
      o.mode = EXIF_MODE_MAIN;
      o.before_open = [&](fmt_image_t* rec) {
        exif_info_get(0, &rec->exif_info);
        rec->exif_info.iso = row.iso;
        rec->exif_info.flash = row.flash;
        rec->exif_present = 1;
      };
      exiffeed::mux({{{5, main, 1}, {6, {}, 2}}}, o);
    }
  });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    std::string f = copy_out(img, row.file);
    EXPECT_EQ(tag(f, "ISO"), row.iso_out);
    EXPECT_EQ(tag(f, "Flash#"), row.flash_out);
    std::remove(f.c_str());
  }
  std::remove(img.c_str());
}

// The APP1 check of the set commands. A maker note is grown to the largest
// size the set accepts; then a tag the muxer computes (PrintIM, or the GPS
// pointer switched off before the note was grown) is switched on: that
// switch is refused, or the file keeps its layout (APP1 length below 65536,
// exiftool validates). Both switches once answered 0 and the files' APP1
// length overflowed (values outside APP1; exiftool did not validate).
TEST(ExifCard, AuditComputedTagsSwitchedOnCannotOverflowApp1) {
  require_tools();
  const auto main = fixture("main"), thm = fixture("thm");
  const std::string img = card("exif_audit_app1.img");
  struct Row {
    const char* file;
    std::uint16_t tag;  // the computed tag switched on last
    bool gps_off_first;
  };
  const Row rows[] = {{"PRINTIM.JPG", 0xc4a5, false}, {"GPSPTR.JPG", 0x8825, true}};
  std::map<std::string, int> enabled;
  std::map<std::string, std::uint32_t> note_len;
  std::map<std::string, exiffeed::Result> res;
  boot_with_card(img, [&] {
    std::vector<std::uint8_t> note(70000, 'n');
    g_fix = tokyo(40.7);
    fmt_exif_set_gps_source(fix_source);
    for (const Row& row : rows) {
      if (row.gps_off_first) set_tag(EXIF_DEL_IFD0_TAG, 0x8825, 1, 0, nullptr);
      // The largest maker note the set accepts.
      std::uint32_t lo = 1, hi = 70000;
      while (hi - lo > 1) {
        std::uint32_t mid = (lo + hi) / 2;
        (set_tag(EXIF_SET_IFD0_TAG, 0x927c, mid, 0, note.data()) == 0 ? lo : hi) = mid;
      }
      EXPECT_EQ(set_tag(EXIF_SET_IFD0_TAG, 0x927c, lo, 0, note.data()), 0);
      note_len[row.file] = lo;
      enabled[row.file] = set_tag(EXIF_SET_IFD0_TAG, row.tag, row.tag == 0xc4a5 ? 40 : 1, 0, nullptr);
      const std::string n = std::string("D:\\") + row.file;
      exiffeed::Options o = opts(std::u16string(n.begin(), n.end()));
      o.mode = EXIF_MODE_MAIN;
      res[row.file] = exiffeed::mux({{{5, main, 1}, {6, thm, 2}}}, o);
      set_tag(EXIF_DEL_IFD0_TAG, 0x927c, 1, 0, nullptr);
      set_tag(EXIF_DEL_IFD0_TAG, 0xc4a5, 1, 0, nullptr);
      set_tag(EXIF_SET_IFD0_TAG, 0x8825, 1, 0, nullptr);
    }
    fmt_exif_set_gps_source(nullptr);
  });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    SCOPED_TRACE("maker note of " + std::to_string(note_len[row.file]) + " bytes");
    if (enabled[row.file] != 0) continue;  // refused: sound
    ASSERT_EQ(res[row.file].process, std::vector<int>{0});
    std::string f = copy_out(img, row.file);
    auto kv = walk(f);
    EXPECT_EQ(kv["errors"], "") << "app1_len " << kv["app1_len"] << " V " << kv["V"];
    EXPECT_EQ(tool("exiftool -validate -warning -a " + f + " || true"), "Validate                        : OK\n");
    std::remove(f.c_str());
  }
  std::remove(img.c_str());
}

// The three-picture reserve that would take APP1 past 65535 bytes goes with
// IFD1; the second pass then writes no thumbnail, and the file keeps its
// layout with the screennail and the main picture.
TEST(ExifCard, ThreePictureReserveThatDoesNotFitGoesWithIfd1) {
  require_tools();
  const auto main = fixture("main"), thm = fixture("thm"), screen = fixture("screen"), small = fixture("small");
  const std::string img = card("exif_audit_reserve.img");
  exiffeed::Result res;
  int note_set = -9;
  fwh::Run run = boot_with_card(img, [&] {
    std::vector<std::uint8_t> note(45000, 'n');
    note_set = set_tag(EXIF_SET_IFD0_TAG, 0x927c, 45000, 0, note.data());
    exiffeed::Options o = opts(u"D:\\TRIBIG.JPG");
    o.three_pic = 1;
    res = exiffeed::mux({{{5, main, 1}, {6, screen, 2}}, {{5, small, 3}, {6, thm, 4}}}, o);
    set_tag(EXIF_DEL_IFD0_TAG, 0x927c, 1, 0, nullptr);
  });
  tsup::expect_fsck_clean(img);
  EXPECT_EQ(note_set, 0);
  EXPECT_EQ(res.process, (std::vector<int>{0, 0}));
  EXPECT_EQ(res.rec.err, 0u);
  EXPECT_NE(run.console.find("discard ifd1 and thumbnail"), std::string::npos);
  std::string f = copy_out(img, "TRIBIG.JPG");
  auto kv = walk(f);
  EXPECT_EQ(kv["errors"], "");
  EXPECT_EQ(kv["ifd1_count"], "0");
  EXPECT_EQ(kv["ifd1_off"], "0");
  EXPECT_EQ(kv["app2"], std::to_string(screen.size() + 2));
  expect_validates(f);
  EXPECT_EQ(decoded(f), decoded(fixture_dir() + "/main.jpg"));
  std::remove(f.c_str());
  std::remove(img.c_str());
}

// A thumbnail that brings the APP1 length to 65535 stays; one byte more
// and thumbnail and IFD1 are left out with the message, the file still
// keeping its layout.
TEST(ExifCard, ThumbnailAtTheApp1LimitStaysAndOneByteMoreIsLeftOut) {
  require_tools();
  const auto main = fixture("main"), thm = fixture("thm");
  const std::string img = card("exif_audit_limit.img");
  // With the default tables H = V = 1024: APP1 = 2048 + (size - 34) - 4.
  const std::size_t at_limit = 65535 - 2048 + 4 + 34;
  auto thumb_of = [&](std::size_t n) {
    std::vector<std::uint8_t> t = head_of(thm, 609);
    t.resize(n, 0x5a);
    t[n - 2] = 0xff, t[n - 1] = 0xd9;
    return t;
  };
  struct Row {
    const char* file;
    std::size_t size;
    const char* app1;
    const char* ifd1;
  };
  const Row rows[] = {{"LIMIT.JPG", at_limit, "65535", "6"}, {"OVER.JPG", at_limit + 1, "2044", "0"}};
  std::map<std::string, exiffeed::Result> res;
  fwh::Run run = boot_with_card(img, [&] {
    for (const Row& row : rows) {
      const std::string n = std::string("D:\\") + row.file;
      res[row.file] = exiffeed::mux({still(main, thumb_of(row.size))}, opts(std::u16string(n.begin(), n.end())));
    }
  });
  tsup::expect_fsck_clean(img);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    EXPECT_EQ(res[row.file].process, std::vector<int>{0});
    std::string f = copy_out(img, row.file);
    auto kv = walk(f);
    EXPECT_EQ(kv["errors"], "");
    EXPECT_EQ(kv["app1_len"], row.app1);
    EXPECT_EQ(kv["ifd1_count"], row.ifd1);
    EXPECT_EQ(decoded(f), decoded(fixture_dir() + "/main.jpg"));
    std::remove(f.c_str());
  }
  EXPECT_NE(run.console.find("exifmux: Detect tb size 0xf804 + header size 0x800 - 4 > APP1 max size 0xFFFF"),
            std::string::npos);
  std::remove(img.c_str());
}

// A still of a recording (selector 2) whose picture runs across the ring's
// end decodes as its source; a frame of size 0 is not ready: -1 without the
// error flag, nothing written, the frames left.
TEST(ExifCard, StillAcrossTheRingsEndAndAFrameNotReady) {
  require_tools();
  const auto main = fixture("main"), thm = fixture("thm");
  const std::string img = card("exif_audit_wrap.img");
  const std::vector<std::uint8_t> video(1000, 0x11), video2(800, 0x22);
  const std::uint32_t wraps[] = {1000 + 800 + 300, 1000 + 800 + 40000, 1000 + 800 + 400000};
  std::vector<exiffeed::Result> piv;
  exiffeed::Result zero_full, zero_main;
  boot_with_card(img, [&] {
    for (std::size_t i = 0; i < std::size(wraps); ++i) {
      const std::string n = "D:\\PIVW" + std::to_string(i) + ".JPG";
      exiffeed::Options o = opts(std::u16string(n.begin(), n.end()));
      o.stream_sel = 2;
      o.mode = EXIF_MODE_MAIN;
      o.wrap_before_end = wraps[i];
      piv.push_back(exiffeed::mux({{{1, video, 1}, {3, video2, 2}, {5, main, 3}}}, o));
    }
    zero_full = exiffeed::mux({{{5, {}, 1}, {6, thm, 2}}}, opts(u"D:\\ZEROF.JPG"));
    exiffeed::Options o = opts(u"D:\\ZEROM.JPG");
    o.mode = EXIF_MODE_MAIN;
    zero_main = exiffeed::mux({{{5, {}, 1}, {6, thm, 2}}}, o);
  });
  tsup::expect_fsck_clean(img);
  const std::vector<std::uint8_t> src = decoded(fixture_dir() + "/main.jpg");
  for (std::size_t i = 0; i < std::size(wraps); ++i) {
    SCOPED_TRACE(wraps[i]);
    EXPECT_EQ(piv[i].process, std::vector<int>{0});
    std::string f = copy_out(img, "PIVW" + std::to_string(i) + ".JPG");
    EXPECT_EQ(walk(f)["errors"], "");
    EXPECT_EQ(decoded(f), src);
    std::remove(f.c_str());
  }
  for (const exiffeed::Result* r : {&zero_full, &zero_main}) {
    EXPECT_EQ(r->process, std::vector<int>{-1});
    EXPECT_EQ(r->rec.err, 0u);
    EXPECT_EQ(r->avail_after, 2);
  }
  EXPECT_EQ(tsup::read_file(copy_out(img, "ZEROF.JPG")).size(), 0u);
  EXPECT_EQ(tsup::read_file(copy_out(img, "ZEROM.JPG")).size(), 0u);
  std::remove(img.c_str());
}

// ------------------------------------------------------------------ demuxer

struct Parsed {
  int open = -99, parse = -99, close = -99;
  std::map<std::uint32_t, int> fed;  // what -> process result
  std::map<std::uint32_t, std::vector<std::uint8_t>> bytes;  // what -> the picture in the ring
  std::map<std::uint32_t, std::uint32_t> wp_moved;  // what -> bytes the write pointer advanced
  std::vector<int> results;  // each feed's process result, in call order
  std::vector<std::vector<std::uint8_t>> pieces;  // what each feed put in the ring, in call order
  bool past_room_intact = true;  // the ring's bytes behind the room kept their pattern
  fmt_image_t rec{};
};

constexpr std::uint8_t kPastRoom = 0x5a;

// Opens the file with the demuxer, parses it (process 1) and feeds each of
// `feeds` into a decoder ring, reading back what landed there. A non-zero
// room ends the record's buffer that many bytes into the ring; the ring's
// bytes behind it are patterned and checked after the feeds.
Parsed demux(const std::u16string& name, std::initializer_list<std::uint32_t> feeds = {}, std::uint32_t room = 0) {
  Parsed p;
  isofeed::Queue q;
  if (!q.create(IAV_ROLE_JPEG_DEC, 4u << 20, 16)) return p;
  static fmt_image_t rec;
  rec = fmt_image_t{};
  rec.type = FMT_KIND_IMAGE;
  std::memcpy(rec.name, name.c_str(), 2 * (name.size() + 1));
  mw_stream_cmd(MW_STREAM_GET_OPS, amp_ids.stream_fio, reinterpret_cast<VP_INT>(&rec.p_source.ops));
  rec.p_source.handle = mw_stream_ctx_get();
  rec.obj_id = static_cast<std::uint32_t>(q.id);
  rec.bits_base = q.base;
  rec.bits_limit = q.base + q.len;
  const std::uint32_t past = room != 0 && room < q.len ? q.len - room : 0;
  if (past != 0) {
    rec.bits_limit = q.base + room;
    std::memset(dram_span(rec.bits_limit, past), kPastRoom, past);
  }
  ctx_format_t ctx{FMT_KIND_IMAGE, &rec, nullptr};
  p.open = fmt_exifdemux.open(&ctx);
  if (p.open == 0) {
    p.parse = fmt_exifdemux.process(&ctx, 1, 0, 0);
    for (std::uint32_t what : feeds) {
      std::uint32_t start = (iavobj_get_bits_wp(q.id) + 31) & ~31u;
      p.fed[what] = fmt_exifdemux.process(&ctx, what, 0, 0);
      std::uint32_t end = iavobj_get_bits_wp(q.id);
      p.wp_moved[what] = end - start;
      p.results.push_back(p.fed[what]);
      p.pieces.emplace_back();
      if (p.fed[what] == 0 && end > start) {
        const auto* b = static_cast<const std::uint8_t*>(dram_span(start, end - start));
        p.bytes[what].assign(b, b + (end - start));
        p.pieces.back().assign(b, b + (end - start));
      }
    }
    p.close = fmt_exifdemux.close(&ctx);
  }
  if (past != 0) {
    const auto* b = static_cast<const std::uint8_t*>(dram_span(rec.bits_limit, past));
    p.past_room_intact = std::all_of(b, b + past, [](std::uint8_t v) { return v == kPastRoom; });
  }
  p.rec = rec;
  mw_stream_ctx_release(rec.p_source.handle);
  q.destroy();
  return p;
}

// The picture a feed left in the ring, its alignment zeros dropped: djpeg
// stops at the EOI.
std::vector<std::uint8_t> fed_pixels(const std::vector<std::uint8_t>& ring, const std::string& tag_name) {
  const std::string f = temp_path("fed_" + tag_name + ".jpg");
  tsup::write_file(f, ring);
  std::vector<std::uint8_t> px = decoded(f);
  std::remove(f.c_str());
  return px;
}

std::string ref2(const char* r) { return std::string(r, r + 2); }

// The muxer's files parse to what it wrote: sizes, where each picture lies,
// the GPS values, and each picture fed decodes as its source.
TEST(ExifDemuxCard, TheMuxersFilesParseToWhatItWroteAndFeedTheirPictures) {
  require_tools();
  const auto main = fixture("main"), thm = fixture("thm"), screen = fixture("screen"), small = fixture("small");
  const std::string img = card("exif_demux.img");
  exiffeed::Result mux_pic, mux_tri;
  Parsed pic, tri, piv;
  fwh::Run run = boot_with_card(img, [&] {
    g_fix = tokyo(40.7);
    fmt_exif_set_gps_source(fix_source);
    mux_pic = exiffeed::mux({still(main, thm)}, opts(u"D:\\PIC0001.JPG"));
    fmt_exif_set_gps_source(nullptr);
    exiffeed::Options three = opts(u"D:\\TRI0001.JPG");
    three.three_pic = 1;
    mux_tri = exiffeed::mux({{{5, main, 1}, {6, screen, 2}}, {{5, small, 3}, {6, thm, 4}}}, three);
    exiffeed::Options o = opts(u"D:\\PIV0001.JPG");
    o.mode = EXIF_MODE_MAIN;
    exiffeed::mux({{{5, main, 1}, {6, {}, 2}}}, o);
    pic = demux(u"D:\\PIC0001.JPG", {EXIF_FEED_FULL, EXIF_FEED_THUMB, EXIF_FEED_SCREEN});
    tri = demux(u"D:\\TRI0001.JPG", {EXIF_FEED_SCREEN, EXIF_FEED_THUMB});
    piv = demux(u"D:\\PIV0001.JPG", {EXIF_FEED_THUMB});
  });
  const std::vector<std::uint8_t> src = decoded(fixture_dir() + "/main.jpg");
  const std::vector<std::uint8_t> src_thm = decoded(fixture_dir() + "/thm.jpg");
  // The normal file.
  EXPECT_EQ(pic.open, 0);
  EXPECT_EQ(pic.parse, 0);
  EXPECT_EQ(pic.close, 0);
  const fmt_image_t& r = pic.rec;
  EXPECT_EQ(r.valid, 1u);
  EXPECT_EQ(r.byte_order, 0);
  const std::uint32_t thm_len = static_cast<std::uint32_t>(thm.size() - 34);
  const std::uint32_t fsize = 2048 + thm_len + static_cast<std::uint32_t>(main.size() - 36);
  EXPECT_EQ(r.fsize, fsize);
  EXPECT_EQ(r.full.width, 1920u);
  EXPECT_EQ(r.full.height, 1080u);
  EXPECT_EQ(r.full.pos, 2048 + thm_len);
  EXPECT_EQ(r.full.length, fsize - (2048 + thm_len) + 2);
  EXPECT_EQ(r.thumb.pos, mux_pic.rec.thm_pos + 2);
  EXPECT_EQ(r.thumb.length, thm_len);
  EXPECT_EQ(r.thumb.width, 160u);
  EXPECT_EQ(r.thumb.height, 120u);
  EXPECT_EQ(r.thumb.transcode, 0);
  EXPECT_EQ(r.full.transcode, 0);
  EXPECT_EQ(r.screen_present, 0);
  EXPECT_EQ(r.screen.pos, r.full.pos);
  EXPECT_EQ(std::string(r.date_str), std::string(mux_pic.rec.date_str));
  EXPECT_EQ(r.orientation, 1u);
  EXPECT_EQ(r.orientation_pos, 12u + 8 + 2 + 12 * 3 + 8) << "IFD0's fourth entry's value field";
  EXPECT_EQ(r.gps_present, 1);
  EXPECT_EQ(ref2(r.gps.lat_ref), std::string("N\0", 2));
  EXPECT_EQ(ref2(r.gps.lon_ref), std::string("E\0", 2));
  const std::uint8_t lat[24] = {0, 0, 0, 35, 0, 0, 0, 1, 0, 0, 0, 41, 0, 0, 0, 1, 0, 0, 0, 225, 0, 0, 0, 10};
  EXPECT_EQ(std::memcmp(r.gps.lat, lat, 24), 0);
  EXPECT_EQ(r.gps.alt[3], 40);
  EXPECT_EQ(r.exif_present, 1);
  EXPECT_EQ(r.exif_info.iso, 100);
  EXPECT_EQ(r.exif_info.subject_distance[1], 100u) << "the distance, not its range";
  EXPECT_EQ(r.exif_info.max_aperture[0], 297u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.exif_info.flashpix_version), 4), "0100");
  EXPECT_EQ(pic.fed[EXIF_FEED_FULL], 0);
  EXPECT_EQ(fed_pixels(pic.bytes[EXIF_FEED_FULL], "full"), src);
  EXPECT_EQ(pic.fed[EXIF_FEED_THUMB], 0);
  EXPECT_EQ(pic.bytes[EXIF_FEED_THUMB].size() & 31u, 0u);
  EXPECT_EQ(fed_pixels(pic.bytes[EXIF_FEED_THUMB], "thm"), src_thm);
  EXPECT_EQ(fed_pixels(pic.bytes[EXIF_FEED_SCREEN], "noscreen"), src);
  EXPECT_NE(run.console.find("No screennail, show fullview"), std::string::npos);
  // Three pictures: the screennail is the DSP's picture as it came.
  EXPECT_EQ(tri.rec.valid, 1u);
  EXPECT_EQ(tri.rec.screen_present, 1);
  EXPECT_EQ(tri.rec.screen.length, screen.size());
  EXPECT_EQ(tri.rec.screen.width, 960u);
  std::vector<std::uint8_t> fed_screen = tri.bytes[EXIF_FEED_SCREEN];
  ASSERT_GE(fed_screen.size(), screen.size());
  EXPECT_TRUE(std::equal(screen.begin(), screen.end(), fed_screen.begin()));
  EXPECT_EQ(fed_pixels(tri.bytes[EXIF_FEED_THUMB], "trithm"), src_thm);
  // No IFD1: the full view stands in for the thumbnail.
  EXPECT_EQ(piv.rec.valid, 1u);
  EXPECT_EQ(piv.rec.thumb.pos, piv.rec.full.pos);
  EXPECT_EQ(fed_pixels(piv.bytes[EXIF_FEED_THUMB], "pivthm"), src);
  EXPECT_NE(run.console.find("Exifdemux: No IFD1"), std::string::npos);
  std::remove(img.c_str());
}

// The fixture pictures' folder, a fresh card image and an empty host folder
// for the pictures a demux test makes, named after the test's card.
struct DemuxFiles {
  std::string dir, img, tmp;
};

DemuxFiles demux_files(const std::string& name) {
  DemuxFiles f{fixture_dir(), card(name + ".img"), temp_path(name)};
  tool("rm -rf " + f.tmp + " && mkdir -p " + f.tmp);
  return f;
}

// The card image and host folder of demux_files, removed at a test's end.
void remove_demux_files(const std::string& img, const std::string& tmp) {
  tool("rm -rf " + tmp);
  std::remove(img.c_str());
}

// Host files (a shell pattern) copied to the card's root.
testing::AssertionResult copied_to_card(const std::string& files, const std::string& img) {
  int st = 0;
  const std::string said = tsup::mtools("mcopy " + files + " ::", img, &st);
  if (st == 0) return testing::AssertionSuccess();
  return testing::AssertionFailure() << said;
}

// "D:\NAME.JPG" for a picture the test put on the card.
std::u16string card_jpg(const char* name) {
  std::u16string path = u"D:\\";
  for (const char* c = name; *c; ++c) path += static_cast<char16_t>(*c);
  return path + u".JPG";
}

// How often a message stands in the console.
std::size_t occurrences(const std::string& console, const std::string& message) {
  std::size_t n = 0;
  for (std::size_t at = console.find(message); at != std::string::npos; at = console.find(message, at + 1)) ++n;
  return n;
}

// A parsed file whose full view the converter refused: the feed fails with
// the file marked invalid and its error flag set, the write pointer stays.
void expect_full_view_refused(const Parsed& r) {
  EXPECT_EQ(r.parse, 0);
  EXPECT_EQ(r.fed.at(EXIF_FEED_FULL), -1);
  EXPECT_EQ(r.rec.valid, 0u);
  EXPECT_EQ(r.rec.err, 1u);
  EXPECT_EQ(r.wp_moved.at(EXIF_FEED_FULL), 0u);
}

// Files the camera did not write: what the DSP cannot decode is invalid
// with its message; other encoders' baseline files parse.
TEST(ExifDemuxCard, ForeignFilesAreJudgedByWhatTheDspCanDecode) {
  require_tools();
  const auto [dir, img, tmp] = demux_files("exif_foreign");
  // Little-endian EXIF with orientation 6; a 4:4:4 picture; a picture too
  // wide; an APP2 that is no picture; a plain JFIF file.
  tool("exiftool -q -ExifByteOrder=II -Orientation=6 -n -Model=Other -DateTimeOriginal='2020:01:02 03:04:05' -o " +
       tmp + "/II.JPG " + dir + "/small.jpg");
  tool("cjpeg -sample 1x1 " + dir + "/small.ppm > " + tmp + "/S11.JPG");
  tool(tsup::python3() + " -c \"import sys; sys.stdout.buffer.write(b'P6\\n4609 8\\n255\\n' + bytes(4609 * 8 * 3))\" > " +
       tmp + "/wide.ppm && cjpeg " + tmp + "/wide.ppm > " + tmp + "/WIDE.JPG");
  {
    std::vector<std::uint8_t> b = tsup::read_file(dir + "/small.jpg");
    std::vector<std::uint8_t> app2 = {0xff, 0xe2, 0x00, 0x08, 'N', 'O', 'T', 'J', 'P', 'G'};
    b.insert(b.begin() + 2, app2.begin(), app2.end());
    tsup::write_file(tmp + "/APP2.JPG", b);
  }
  tool("cp " + dir + "/prog.jpg " + tmp + "/PROG.JPG && cp " + dir + "/opt.jpg " + tmp + "/OPT.JPG && cp " + dir +
       "/small.jpg " + tmp + "/PLAIN.JPG");
  ASSERT_TRUE(copied_to_card(tmp + "/*.JPG", img));
  std::map<std::string, Parsed> p;
  fwh::Run run = boot_with_card(img, [&] {
    for (const char* n : {"II", "S11", "WIDE", "APP2", "PROG", "OPT", "PLAIN"}) {
      p[n] = demux(card_jpg(n), {EXIF_FEED_FULL});
    }
  });
  EXPECT_EQ(p["II"].rec.valid, 1u);
  EXPECT_EQ(p["II"].rec.byte_order, 1);
  EXPECT_EQ(p["II"].rec.orientation, 6u);
  EXPECT_EQ(p["II"].rec.width, 320u);
  EXPECT_EQ(fed_pixels(p["II"].bytes[EXIF_FEED_FULL], "ii"), decoded(dir + "/small.jpg"));
  EXPECT_EQ(p["S11"].rec.valid, 0u);
  EXPECT_NE(run.console.find("Exifdemux: Subsample error, Not support  Y (1, 1)"), std::string::npos);
  EXPECT_EQ(p["WIDE"].rec.valid, 0u);
  EXPECT_NE(run.console.find("Exifdemux: Block the JPEG D:\\WIDE.JPG which width > 4608"), std::string::npos);
  EXPECT_EQ(p["APP2"].rec.valid, 1u);
  EXPECT_EQ(p["APP2"].rec.screen_present, 0) << "an APP2 without SOI is no screennail";
  EXPECT_EQ(p["PROG"].rec.valid, 0u);
  EXPECT_NE(run.console.find("Exifdemux: We do not support SOF2 now"), std::string::npos);
  EXPECT_EQ(p["OPT"].rec.valid, 1u);
  EXPECT_EQ(p["OPT"].rec.full.transcode, -1) << "its own Huffman tables: converted for the decoder";
  EXPECT_EQ(p["OPT"].fed[EXIF_FEED_FULL], 0);
  EXPECT_EQ(fed_pixels(p["OPT"].bytes[EXIF_FEED_FULL], "opt"), decoded(dir + "/opt.jpg"));
  EXPECT_EQ(p["PLAIN"].rec.valid, 1u);
  EXPECT_EQ(p["PLAIN"].rec.exif_present, 0);
  EXPECT_EQ(p["PLAIN"].rec.thumb.pos, p["PLAIN"].rec.full.pos);
  EXPECT_EQ(std::string(p["PLAIN"].rec.date_str).size(), 19u) << "the file's time";
  EXPECT_EQ(fed_pixels(p["PLAIN"].bytes[EXIF_FEED_FULL], "plain"), decoded(dir + "/small.jpg"));
  remove_demux_files(img, tmp);
}

// Where a marker's segment starts in a JPEG (its 0xFF), walking the
// segments from SOI up to the scan; npos when it is not there.
std::size_t find_segment(const std::vector<std::uint8_t>& j, std::uint8_t marker) {
  std::size_t p = 2;
  while (p + 4 <= j.size() && j[p] == 0xff) {
    if (j[p + 1] == marker) return p;
    if (j[p + 1] == 0xda) break;
    p += 2 + (std::size_t{j[p + 2]} << 8 | j[p + 3]);
  }
  return std::string::npos;
}

// The entropy-coded data of a JPEG: behind the SOS segment up to and with
// its EOI (the feed's alignment zeros dropped).
std::vector<std::uint8_t> entropy(std::vector<std::uint8_t> j) {
  while (!j.empty() && j.back() == 0) j.pop_back();
  const std::size_t sos = find_segment(j, 0xda);
  if (sos == std::string::npos) return {};
  return {j.begin() + static_cast<std::ptrdiff_t>(sos + 2 + (std::size_t{j[sos + 2]} << 8 | j[sos + 3])), j.end()};
}

std::size_t restart_markers(const std::vector<std::uint8_t>& data) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 1 < data.size(); ++i)
    if (data[i] == 0xff && data[i + 1] >= 0xd0 && data[i + 1] <= 0xd7) ++n;
  return n;
}

// Pictures with their own (optimised) Huffman tables are converted by the
// codec library's JPEG converter when fed: 2x1 and 2x2 sampling, odd sizes,
// with and without restarts, as the full view of a plain file and as the
// full view, IFD1 thumbnail and APP2 screennail (its data in two APP2
// segments, one restart every two MCUs) of an EXIF file. What lands in the
// decoder's buffer decodes in djpeg to the source's pixels; without
// restarts its entropy-coded data is jpegtran's with the standard tables.
// The converter reaches no byte past the room, even where the picture only
// just fits.
TEST(ExifDemuxCard, PicturesWithTheirOwnHuffmanTablesAreConvertedForTheDecoder) {
  require_tools();
  tsup::require_tool("jpegtran");
  const auto [dir, img, tmp] = demux_files("exif_convert");
  struct Plain {
    const char* name;
    const char* args;
    bool restarts;
  };
  const std::vector<Plain> plain = {
      {"OPT21", "-optimize -sample 2x1", false},
      {"OPT22", "-optimize -sample 2x2", false},
      {"OPT21R", "-optimize -sample 2x1 -restart 5B", true},
      {"OPT22R", "-optimize -sample 2x2 -restart 1", true},
  };
  for (const Plain& f : plain)
    tool(std::string("cjpeg ") + f.args + " -outfile " + tmp + "/" + f.name + ".JPG " + dir + "/odd.ppm");
  tool("cjpeg -optimize -sample 2x2 -outfile " + tmp + "/thm_opt.jpg " + dir + "/thm.ppm");
  tool("cjpeg -optimize -sample 2x1 -restart 2B -outfile " + tmp + "/screen_opt.jpg " + dir + "/small.ppm");
  tool("exiftool -q '-ThumbnailImage<=" + tmp + "/thm_opt.jpg' -o " + tmp + "/exif_base.jpg " + tmp + "/OPT22.JPG");
  const std::vector<std::uint8_t> screen = tsup::read_file(tmp + "/screen_opt.jpg");
  {
    // The screennail right behind SOI, cut into two APP2 segments inside
    // its entropy-coded data.
    std::vector<std::uint8_t> b = tsup::read_file(tmp + "/exif_base.jpg");
    ASSERT_GT(b.size(), 4u);
    ASSERT_LT(screen.size(), 65000u);
    const std::size_t cut = screen.size() - 300;
    std::vector<std::uint8_t> app2;
    for (const auto& piece : {std::vector<std::uint8_t>(screen.begin(), screen.begin() + static_cast<std::ptrdiff_t>(cut)),
                              std::vector<std::uint8_t>(screen.begin() + static_cast<std::ptrdiff_t>(cut), screen.end())}) {
      const std::size_t len = piece.size() + 2;
      app2.insert(app2.end(), {0xff, 0xe2, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
      app2.insert(app2.end(), piece.begin(), piece.end());
    }
    b.insert(b.begin() + 2, app2.begin(), app2.end());
    tsup::write_file(tmp + "/EXIFOPT.JPG", b);
  }
  // Refused by the converter, accepted by the parse: a progressive picture
  // whose SOF2 reads SOF0, and chroma AC data in a Huffman table with id 2.
  {
    tool("cjpeg -progressive -outfile " + tmp + "/prog.jpg " + dir + "/small.ppm");
    std::vector<std::uint8_t> b = tsup::read_file(tmp + "/prog.jpg");
    const std::size_t sof = find_segment(b, 0xc2);
    ASSERT_NE(sof, std::string::npos);
    b[sof + 1] = 0xc0;
    tsup::write_file(tmp + "/PROG0.JPG", b);
    b = tsup::read_file(tmp + "/OPT22.JPG");
    bool table = false;
    for (std::size_t p = 2; p + 4 <= b.size() && b[p] == 0xff && b[p + 1] != 0xda;
         p += 2 + (std::size_t{b[p + 2]} << 8 | b[p + 3]))
      if (b[p + 1] == 0xc4 && b[p + 4] == 0x11) b[p + 4] = 0x12, table = true;
    const std::size_t sos = find_segment(b, 0xda);
    ASSERT_TRUE(table);
    ASSERT_NE(sos, std::string::npos);
    ASSERT_EQ(b[sos + 8], 0x11);
    b[sos + 8] = 0x12, b[sos + 10] = 0x12;  // Cb and Cr: DC table 1, AC table 2
    tsup::write_file(tmp + "/ID2.JPG", b);
  }
  ASSERT_TRUE(copied_to_card(tmp + "/*.JPG", img));
  // Each file's room: its size and the converter's 768 KB, not a byte more.
  auto room = [&](const std::string& name) {
    return static_cast<std::uint32_t>(tsup::read_file(tmp + "/" + name + ".JPG").size()) + 786432u;
  };
  std::map<std::string, Parsed> p;
  fwh::Run run = boot_with_card(img, [&] {
    for (const char* n : {"OPT21", "OPT22", "OPT21R", "OPT22R", "PROG0", "ID2"}) {
      p[n] = demux(card_jpg(n), {EXIF_FEED_FULL}, room(n));
    }
    p["EXIFOPT"] = demux(u"D:\\EXIFOPT.JPG", {EXIF_FEED_FULL, EXIF_FEED_THUMB, EXIF_FEED_SCREEN});
  });
  for (const Plain& f : plain) {
    SCOPED_TRACE(f.name);
    const std::string src = tmp + "/" + f.name + ".JPG";
    const Parsed& r = p[f.name];
    EXPECT_EQ(r.rec.valid, 1u);
    EXPECT_EQ(r.rec.full.transcode, -1);
    ASSERT_EQ(r.fed.at(EXIF_FEED_FULL), 0);
    EXPECT_TRUE(r.past_room_intact);
    const std::vector<std::uint8_t>& fed = r.bytes.at(EXIF_FEED_FULL);
    const std::string fed_file = temp_path(std::string("fed_") + f.name + ".jpg");
    tsup::write_file(fed_file, fed);
    EXPECT_EQ(decoded(fed_file), decoded(src));
    EXPECT_NE(tool("jpeginfo -c " + fed_file).find(" OK"), std::string::npos);
    std::remove(fed_file.c_str());
    const std::vector<std::uint8_t> ours = entropy(fed), source = entropy(tsup::read_file(src));
    EXPECT_EQ(restart_markers(ours), restart_markers(source));
    if (f.restarts) {
      EXPECT_GT(restart_markers(ours), 0u);
    } else {
      tool("jpegtran -outfile " + tmp + "/std.jpg " + src);
      EXPECT_EQ(ours, entropy(tsup::read_file(tmp + "/std.jpg"))) << "the entropy-coded data";
    }
  }
  const Parsed& e = p["EXIFOPT"];
  EXPECT_EQ(e.rec.valid, 1u);
  EXPECT_EQ(e.rec.screen_present, 1);
  EXPECT_EQ(e.rec.screen.length, screen.size());
  EXPECT_EQ(e.rec.thumb.width, 160u);
  for (const exif_picture_t* pic : {&e.rec.full, &e.rec.thumb, &e.rec.screen}) EXPECT_EQ(pic->transcode, -1);
  struct Fed {
    std::uint32_t what;
    std::string source;
  };
  for (const Fed& f : {Fed{EXIF_FEED_FULL, tmp + "/OPT22.JPG"}, Fed{EXIF_FEED_THUMB, tmp + "/thm_opt.jpg"},
                       Fed{EXIF_FEED_SCREEN, tmp + "/screen_opt.jpg"}}) {
    SCOPED_TRACE(f.source);
    ASSERT_EQ(e.fed.at(f.what), 0);
    EXPECT_EQ(fed_pixels(e.bytes.at(f.what), "exifopt" + std::to_string(f.what)), decoded(f.source));
    if (f.what != EXIF_FEED_SCREEN) {
      tool("jpegtran -outfile " + tmp + "/std.jpg " + f.source);
      EXPECT_EQ(entropy(e.bytes.at(f.what)), entropy(tsup::read_file(tmp + "/std.jpg")));
    } else {
      EXPECT_EQ(restart_markers(entropy(e.bytes.at(f.what))), restart_markers(entropy(screen)));
    }
  }
  // Refused pictures: the feed fails with the file marked invalid, the
  // write pointer stays and nothing past the room changed.
  for (const char* n : {"PROG0", "ID2"}) {
    SCOPED_TRACE(n);
    const Parsed& r = p[n];
    expect_full_view_refused(r);
    EXPECT_EQ(r.rec.full.transcode, -1);
    EXPECT_TRUE(r.past_room_intact);
  }
  EXPECT_EQ(occurrences(run.console, "fmt_exifdemux_process() transcode fail"), 2u);
  remove_demux_files(img, tmp);
}

// The converter's 768 KB work block comes from the firmware heap for each
// converted picture and goes back after it, whether the picture converted
// or was refused. With no block of that size left the feed fails as a
// refused conversion does (message, file invalid, error flag, nothing in
// the ring), and the next picture, once the heap is back, converts.
TEST(ExifDemuxCard, TheConvertersWorkBlockIsTakenForEachPictureAndGivenBack) {
  require_tools();
  const auto [dir, img, tmp] = demux_files("exif_work");
  tool("cjpeg -optimize -sample 2x2 -outfile " + tmp + "/OPT.JPG " + dir + "/odd.ppm");
  {
    // Progressive, its SOF2 read as SOF0: the parse takes it, the converter refuses it.
    tool("cjpeg -progressive -outfile " + tmp + "/prog.jpg " + dir + "/small.ppm");
    std::vector<std::uint8_t> b = tsup::read_file(tmp + "/prog.jpg");
    const std::size_t sof = find_segment(b, 0xc2);
    ASSERT_NE(sof, std::string::npos);
    b[sof + 1] = 0xc0;
    tsup::write_file(tmp + "/PROG0.JPG", b);
  }
  ASSERT_TRUE(copied_to_card(tmp + "/*.JPG", img));
  constexpr std::uint32_t kWorkBlock = 786432;
  std::map<std::string, Parsed> p;
  std::map<std::string, std::uint32_t> free_after;
  std::uint32_t free_before = 0, starved = 0;
  std::size_t held_blocks = 0;
  fwh::Run run = boot_with_card(img, [&] {
    free_before = mw_mpl_chk(MW_MPL_FW_HEAP);
    p["converted"] = demux(u"D:\\OPT.JPG", {EXIF_FEED_FULL});
    free_after["converted"] = mw_mpl_chk(MW_MPL_FW_HEAP);
    p["refused"] = demux(u"D:\\PROG0.JPG", {EXIF_FEED_FULL});
    free_after["refused"] = mw_mpl_chk(MW_MPL_FW_HEAP);
    // Take the heap's big blocks, leaving 64 KB pieces for the parse.
    std::vector<void*> held;
    for (std::uint32_t big = mw_mpl_chk(MW_MPL_FW_HEAP); big >= kWorkBlock + 32 && held.size() < 64;
         big = mw_mpl_chk(MW_MPL_FW_HEAP)) {
      void* a = nullptr;
      if (mw_mpl_get(MW_MPL_FW_HEAP, &a, MW_MPL_NO_RAW, big - 65536) < 0 || a == nullptr) break;
      held.push_back(a);
    }
    held_blocks = held.size();
    starved = mw_mpl_chk(MW_MPL_FW_HEAP);
    p["starved"] = demux(u"D:\\OPT.JPG", {EXIF_FEED_FULL});
    free_after["starved"] = mw_mpl_chk(MW_MPL_FW_HEAP);
    for (void* a : held) mw_mpl_rel(MW_MPL_FW_HEAP, a);
    p["again"] = demux(u"D:\\OPT.JPG", {EXIF_FEED_FULL});
    free_after["again"] = mw_mpl_chk(MW_MPL_FW_HEAP);
  });
  ASSERT_GT(held_blocks, 0u);
  ASSERT_LT(starved, kWorkBlock + 32) << "the test left a block big enough";
  EXPECT_EQ(free_after["converted"], free_before);
  EXPECT_EQ(free_after["refused"], free_before);
  EXPECT_EQ(free_after["starved"], starved);
  EXPECT_EQ(free_after["again"], free_before);
  for (const char* n : {"converted", "again"}) {
    SCOPED_TRACE(n);
    ASSERT_EQ(p[n].fed.at(EXIF_FEED_FULL), 0);
    EXPECT_EQ(p[n].rec.valid, 1u);
    EXPECT_EQ(fed_pixels(p[n].bytes.at(EXIF_FEED_FULL), std::string("work_") + n), decoded(tmp + "/OPT.JPG"));
  }
  for (const char* n : {"refused", "starved"}) {
    SCOPED_TRACE(n);
    expect_full_view_refused(p[n]);
  }
  EXPECT_EQ(occurrences(run.console, "fmt_exifdemux_process() transcode fail"), 2u);
  remove_demux_files(img, tmp);
}

// A picture with more quantisation or Huffman table segments than its
// segment record holds (3 DQT, 4 DHT) is refused by the parse with its
// message: the file is invalid and nothing reaches the converter.
TEST(ExifDemuxCard, PicturesWithMoreTableSegmentsThanTheRecordHoldsAreRefused) {
  require_tools();
  const auto [dir, img, tmp] = demux_files("exif_tables");
  tool("cjpeg -optimize -sample 2x2 -outfile " + tmp + "/opt.jpg " + dir + "/odd.ppm");
  const std::vector<std::uint8_t> opt = tsup::read_file(tmp + "/opt.jpg");
  // Copies of a segment (found by its marker) put in front of it.
  auto with_copies = [&](std::uint8_t marker, int copies) {
    std::vector<std::uint8_t> b = opt;
    const std::size_t at = find_segment(b, marker);
    EXPECT_NE(at, std::string::npos);
    if (at == std::string::npos) return b;
    const std::size_t len = 2 + (std::size_t{b[at + 2]} << 8 | b[at + 3]);
    const std::vector<std::uint8_t> seg(b.begin() + static_cast<std::ptrdiff_t>(at),
                                        b.begin() + static_cast<std::ptrdiff_t>(at + len));
    for (int i = 0; i < copies; ++i) b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), seg.begin(), seg.end());
    return b;
  };
  struct Case {
    const char* name;
    std::uint8_t marker;
    int copies;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"DQT3", 0xdb, 1, nullptr},  // 3 DQT: taken
      {"DQT4", 0xdb, 2, "Exifdemux: Too many DQTs, max number is 3"},
      {"DHT4", 0xc4, 0, nullptr},  // cjpeg's 4 DHT: taken
      {"DHT5", 0xc4, 1, "Exifdemux: Too many DHTs, max number is 4"},
  };
  for (const Case& c : cases) tsup::write_file(tmp + "/" + c.name + ".JPG", with_copies(c.marker, c.copies));
  ASSERT_TRUE(copied_to_card(tmp + "/*.JPG", img));
  std::map<std::string, Parsed> p;
  fwh::Run run = boot_with_card(img, [&] {
    for (const Case& c : cases) {
      p[c.name] = demux(card_jpg(c.name), {EXIF_FEED_FULL});
    }
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed& r = p[c.name];
    if (c.message == nullptr) {
      EXPECT_EQ(r.parse, 0);
      EXPECT_EQ(r.rec.valid, 1u);
      ASSERT_EQ(r.fed.at(EXIF_FEED_FULL), 0);
      EXPECT_EQ(fed_pixels(r.bytes.at(EXIF_FEED_FULL), std::string("tables_") + c.name), decoded(tmp + "/opt.jpg"));
    } else {
      EXPECT_EQ(r.parse, -3);
      EXPECT_EQ(r.rec.valid, 0u);
      EXPECT_EQ(r.wp_moved.at(EXIF_FEED_FULL), 0u);
      EXPECT_NE(run.console.find(c.message), std::string::npos);
    }
  }
  EXPECT_EQ(run.console.find("transcode fail"), std::string::npos);
  remove_demux_files(img, tmp);
}

// A converted picture fed again (full view, thumbnail, full view,
// thumbnail into one ring) comes out the same each time: the record keeps
// the picture's length in the file, so the second feed reads the same
// bytes, with no read failure and no error flag.
TEST(ExifDemuxCard, AConvertedPictureFedAgainComesOutTheSame) {
  require_tools();
  const auto [dir, img, tmp] = demux_files("exif_again");
  tool("cjpeg -optimize -sample 2x1 -outfile " + tmp + "/full.jpg " + dir + "/odd.ppm");
  tool("cjpeg -optimize -sample 2x2 -outfile " + tmp + "/thm.jpg " + dir + "/thm.ppm");
  tool("exiftool -q '-ThumbnailImage<=" + tmp + "/thm.jpg' -o " + tmp + "/AGAIN.JPG " + tmp + "/full.jpg");
  ASSERT_TRUE(copied_to_card(tmp + "/AGAIN.JPG", img));
  Parsed p;
  fwh::Run run = boot_with_card(
      img, [&] { p = demux(u"D:\\AGAIN.JPG", {EXIF_FEED_FULL, EXIF_FEED_THUMB, EXIF_FEED_FULL, EXIF_FEED_THUMB}); });
  EXPECT_EQ(p.rec.full.transcode, -1);
  EXPECT_EQ(p.rec.thumb.transcode, -1);
  EXPECT_EQ(p.results, (std::vector<int>{0, 0, 0, 0}));
  ASSERT_EQ(p.pieces.size(), 4u);
  EXPECT_EQ(p.rec.valid, 1u);
  EXPECT_EQ(p.rec.err, 0u);
  EXPECT_EQ(fed_pixels(p.pieces[0], "again_full"), decoded(tmp + "/full.jpg"));
  EXPECT_EQ(fed_pixels(p.pieces[1], "again_thm"), decoded(tmp + "/thm.jpg"));
  EXPECT_EQ(p.pieces[2], p.pieces[0]) << "the full view fed again";
  EXPECT_EQ(p.pieces[3], p.pieces[1]) << "the thumbnail fed again";
  EXPECT_EQ(run.console.find("p_source->read() fail"), std::string::npos);
  remove_demux_files(img, tmp);
}

// The damaged-file tests' seed: a 320 x 240 picture with the Tokyo fix,
// muxed and read back.
std::vector<std::uint8_t> mux_seed(const std::vector<std::uint8_t>& main, const std::vector<std::uint8_t>& thm) {
  g_fix = tokyo(40.7);
  fmt_exif_set_gps_source(fix_source);
  exiffeed::Options o = opts(u"D:\\SEED.JPG");
  o.width = 320, o.height = 240;
  exiffeed::mux({still(main, thm)}, o);
  fmt_exif_set_gps_source(nullptr);
  return exiffeed::read_back(u"D:\\SEED.JPG");
}

void put_file(const char16_t* name, const std::vector<std::uint8_t>& b) {
  const mw_stream_ops* sops = nullptr;
  mw_stream_cmd(MW_STREAM_GET_OPS, amp_ids.stream_fio, reinterpret_cast<VP_INT>(&sops));
  STREAM_CONTEXT* h = mw_stream_ctx_get();
  sops->open(h, name, u"w");
  sops->write(h, static_cast<std::uint32_t>(b.size()), b.data());
  sops->close(h);
  mw_stream_ctx_release(h);
}

// A recorded value (length, file position) lies inside the file.
bool within(std::uint32_t len, std::uint32_t pos, std::uint32_t fsize) {
  return len == 0 || (pos < fsize && len <= fsize - pos);
}

// Damaged files: a seeded run of byte changes and cuts of a muxed file is
// parsed under the sanitizers; whatever the parse accepts lies inside the
// file.
TEST(ExifDemuxCard, DamagedFilesAreParsedWithinTheirBounds) {
  require_tools();
  const auto main = fixture("small"), thm = fixture("thm");
  const std::string img = card("exif_fuzz.img");
  int runs = 0, valid = 0, outside = 0;
  boot_with_card(img, [&] {
    const std::vector<std::uint8_t> seed = mux_seed(main, thm);
    ASSERT_GT(seed.size(), 3000u);
    std::uint32_t x = 12345;
    auto rnd = [&] { return x = x * 1103515245u + 12345u, x >> 8; };
    for (int i = 0; i < 120; ++i) {
      std::vector<std::uint8_t> b = seed;
      // Most changes hit the head, where the offsets and counts are.
      int changes = 1 + static_cast<int>(rnd() % 8);
      for (int k = 0; k < changes; ++k) {
        std::size_t at = rnd() % 4 == 0 ? rnd() % b.size() : rnd() % 2200;
        b[at] = static_cast<std::uint8_t>(rnd() % 3 == 0 ? 0xff : rnd());
      }
      if (i % 5 == 0) b.resize(rnd() % b.size() + 1);
      put_file(u"D:\\FUZZ.JPG", b);
      Parsed p = demux(u"D:\\FUZZ.JPG", {EXIF_FEED_FULL, EXIF_FEED_THUMB, EXIF_FEED_SCREEN});
      ++runs;
      if (!p.rec.valid) continue;
      ++valid;
      for (const exif_picture_t* pic : {&p.rec.full, &p.rec.thumb, &p.rec.screen})
        if (pic->pos > p.rec.fsize || pic->length > p.rec.fsize + 2 - pic->pos) ++outside;
      // The values a later reader or the editor goes to.
      const exif_gps_values_t& g2 = p.rec.gps;
      const std::uint32_t fs = p.rec.fsize;
      if (!within(p.rec.mknote_len, p.rec.mknote_pos, fs) || !within(p.rec.devset_len, p.rec.devset_pos, fs) ||
          !within(g2.satellites_len, g2.satellites_pos, fs) || !within(g2.map_datum_len, g2.map_datum_pos, fs) ||
          !within(g2.processing_len, g2.processing_pos, fs) || !within(g2.area_len, g2.area_pos, fs))
        ++outside;
    }
  });
  EXPECT_EQ(runs, 120);
  EXPECT_GT(valid, 0);
  EXPECT_EQ(outside, 0);
  std::remove(img.c_str());
}

// ------------------------------------------------------------------ editor

// The middleware's EXIF editor instance on a file, through the movie
// editor: orientation through its task, the maker note in the caller's.
struct Edit {
  int idx = -1;
  explicit Edit(const std::u16string& name) {
    idx = amp_ids.editor_exif;
    EXPECT_EQ(mw_editor_instance(idx)->format, &fmt_exifedit);
    mw_editor_cmd(0xbb000012u, idx, 0);
    // {name, stream id, a word the maker-note edit clears}
    VP_INT words[3] = {reinterpret_cast<VP_INT>(name.c_str()), amp_ids.stream_fio, 7};
    EXPECT_EQ(mw_editor_cmd(0xbb000011u, idx, reinterpret_cast<VP_INT>(words)), 0);
  }
  ~Edit() { mw_editor_cmd(0xbb000012u, idx, 0); }
  void orientation(std::uint32_t v) {
    mw_editor_cmd(0xbb000030u, idx, static_cast<VP_INT>(v));
    dly_tsk(500);  // the editor task's turn
  }
  int maker(const char* s) { return mw_editor_cmd(0xbb000013u, idx, reinterpret_cast<VP_INT>(s)); }
};

// Byte positions where two files differ.
std::vector<std::size_t> diff(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  std::vector<std::size_t> d;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i] != b[i]) d.push_back(i);
  if (a.size() != b.size()) d.push_back(SIZE_MAX);
  return d;
}

TEST(ExifEditCard, OrientationAndMakerNoteChangeOnlyTheirBytes) {
  require_tools();
  const auto main = fixture("small"), thm = fixture("thm");
  const std::string img = card("exif_edit.img");
  const std::string tmp = temp_path("exif_edit_ii.jpg");
  tool("exiftool -q -ExifByteOrder=II -Orientation=1 -n -o " + tmp + " " + fixture_dir() + "/small.jpg");
  int st = 0;
  std::string said = tsup::mtools("mcopy " + tmp + " ::II.JPG", img, &st);
  ASSERT_EQ(st, 0) << said;
  std::vector<std::uint8_t> before, after, ii_before, ii_after, note0, note1, note2;
  std::uint32_t opos = 0, ii_pos = 0, mpos = 0, mlen = 0;
  int long_r = -9, short_r = -9, none_r = -9;
  VP_INT word2 = -1;
  std::string note(300, 'm');
  fwh::Run run = boot_with_card(img, [&] {
    exiffeed::Options o = opts(u"D:\\EDIT.JPG");
    o.width = 320, o.height = 240;
    exiffeed::mux({still(main, thm)}, o);
    before = exiffeed::read_back(u"D:\\EDIT.JPG");
    {
      Edit e(u"D:\\EDIT.JPG");
      e.orientation(6);
      none_r = e.maker("no maker note");
    }
    after = exiffeed::read_back(u"D:\\EDIT.JPG");
    opos = fmt_cache_image(u"D:\\EDIT.JPG")->orientation_pos;
    ii_before = exiffeed::read_back(u"D:\\II.JPG");
    {
      Edit e(u"D:\\II.JPG");
      e.orientation(6);
    }
    ii_after = exiffeed::read_back(u"D:\\II.JPG");
    ii_pos = fmt_cache_image(u"D:\\II.JPG")->orientation_pos;
    // A file with a 300-byte maker note.
    std::vector<std::uint8_t> blank(300, 'x');
    exif_tag_param_t p{0x927c, 300, 0, blank.data()};
    fmt_exifmux.set(nullptr, EXIF_SET_IFD0_TAG, reinterpret_cast<VP_INT>(&p));
    o.name = u"D:\\NOTE.JPG";
    exiffeed::mux({still(main, thm)}, o);
    note0 = exiffeed::read_back(u"D:\\NOTE.JPG");
    {
      Edit e(u"D:\\NOTE.JPG");
      long_r = e.maker(note.c_str());
      note1 = exiffeed::read_back(u"D:\\NOTE.JPG");
      short_r = e.maker("Veltora 10");
      note2 = exiffeed::read_back(u"D:\\NOTE.JPG");
      word2 = mw_editor_instance(e.idx)->word2;
    }
    const fmt_image_t* rec = fmt_cache_image(u"D:\\NOTE.JPG");
    mpos = rec->mknote_pos;
    mlen = rec->mknote_len;
  });
  tsup::expect_fsck_clean(img);
  // Orientation 6: exactly the value's two bytes, in the file's order.
  ASSERT_GT(opos, 0u);
  EXPECT_EQ(diff(before, after), (std::vector<std::size_t>{opos + 1}));
  EXPECT_EQ(after[opos], 0);
  EXPECT_EQ(after[opos + 1], 6);
  EXPECT_EQ(none_r, 0) << "no maker note: nothing to write";
  ASSERT_GT(ii_pos, 0u);
  EXPECT_EQ(diff(ii_before, ii_after), (std::vector<std::size_t>{ii_pos}));
  EXPECT_EQ(ii_after[ii_pos], 6);
  EXPECT_EQ(ii_after[ii_pos + 1], 0);
  // The maker note: 256 bytes of the field, zeros past it.
  EXPECT_EQ(mlen, 300u);
  EXPECT_EQ(long_r, 0);
  EXPECT_NE(run.console.find("edtmgr_exif_add_maker_data(): Maker data string too long, cropping to 256"),
            std::string::npos);
  ASSERT_EQ(note1.size(), note0.size());
  for (std::size_t i = 0; i < note0.size(); ++i) {
    if (i >= mpos && i < mpos + 300) continue;
    ASSERT_EQ(note1[i], note0[i]) << "byte " << i << " outside the maker note";
  }
  EXPECT_EQ(std::string(note1.begin() + mpos, note1.begin() + mpos + 256), note.substr(0, 256));
  EXPECT_EQ(std::string(note1.begin() + mpos + 256, note1.begin() + mpos + 300), std::string(44, '\0'));
  EXPECT_EQ(short_r, 0);
  EXPECT_EQ(std::string(note2.begin() + mpos, note2.begin() + mpos + 256),
            "Veltora 10" + std::string(245, ' ') + std::string(1, '\0'));
  EXPECT_EQ(word2, 0) << "the request's word is cleared";
  std::string f = copy_out(img, "EDIT.JPG");
  EXPECT_EQ(tag(f, "Orientation#"), "6");
  expect_validates(f);
  std::remove(tmp.c_str());
  std::remove(img.c_str());
}

// The media information of a photo the EXIF muxer wrote: its size and, after
// the editor turned it, its orientation, as exiftool reads the file; a
// photo cut before its frame header is refused.
TEST(ExifEditCard, MediaInformationOfAWrittenPhotoIsWhatExiftoolReads) {
  require_tools();
  const auto main = fixture("main"), thm = fixture("thm");
  const std::string img = card("exif_info.img");
  const std::string cut = temp_path("exif_info_cut.jpg");
  tool("head -c 100 " + fixture_dir() + "/main.jpg > " + cut);
  int st = 0;
  std::string said = tsup::mtools("mcopy " + cut + " ::CUT.JPG", img, &st);
  ASSERT_EQ(st, 0) << said;
  media_info_t fresh{}, turned{}, cut_info{};
  int fresh_r = -9, turned_r = -9, cut_r = -9;
  boot_with_card(img, [&] {
    exiffeed::mux({still(main, thm)}, opts(u"D:\\PIC0001.JPG"));
    fresh_r = AMP_get_media_info(u"D:\\PIC0001.JPG", &fresh);
    {
      Edit e(u"D:\\PIC0001.JPG");
      e.orientation(6);
    }
    turned_r = AMP_get_media_info(u"D:\\PIC0001.JPG", &turned);
    cut_r = AMP_get_media_info(u"D:\\CUT.JPG", &cut_info);
  });
  tsup::expect_fsck_clean(img);
  const std::string file = copy_out(img, "PIC0001.JPG");
  ASSERT_EQ(fresh_r, 0);
  EXPECT_EQ(fresh.media_type, 2u);
  EXPECT_EQ(std::to_string(fresh.width), tag(file, "ExifImageWidth"));
  EXPECT_EQ(std::to_string(fresh.height), tag(file, "ExifImageHeight"));
  EXPECT_EQ(std::to_string(fresh.width) + " " + std::to_string(fresh.height), tag(file, "ImageSize#"));
  EXPECT_EQ(fresh.orientation, 1);
  ASSERT_EQ(turned_r, 0);
  EXPECT_EQ(std::to_string(turned.orientation), tag(file, "Orientation#"));
  EXPECT_EQ(turned.orientation, 6);
  EXPECT_EQ(cut_r, -1);
  EXPECT_EQ(cut_info.media_type, 2u);
  EXPECT_EQ(cut_info.width, 0u);
  std::remove(cut.c_str());
  std::remove(file.c_str());
}

// The orientation's two bytes must lie inside the file: a recorded place
// whose second byte (or both) would be past the file's end is refused with
// the message and the file left as it was; the last two bytes are written.
TEST(ExifEditCard, OrientationPastTheFilesEndIsRefused) {
  require_tools();
  const auto main = fixture("small"), thm = fixture("thm");
  const std::string img = card("exif_edit_bound.img");
  struct Row {
    const char* what;
    bool from_end;        // the place is the file size minus the number
    std::uint32_t place;  // else the place itself
    bool written;
  };
  const std::vector<Row> rows = {{"the last two bytes", true, 2, true},
                                 {"the second byte one past the end", true, 1, false},
                                 {"at the end", true, 0, false},
                                 {"2^31 past the end", true, 0x80000000u, false},
                                 {"the largest place, whose end wraps to 1", false, 0xffffffffu, false}};
  std::vector<std::vector<std::size_t>> changed(rows.size());
  std::vector<std::uint32_t> value_after(rows.size());
  std::vector<std::size_t> sizes(rows.size());
  std::uint32_t real_pos = 0;
  fwh::Run run = boot_with_card(img, [&] {
    exiffeed::Options o = opts(u"D:\\BOUND.JPG");
    o.width = 320, o.height = 240;
    exiffeed::mux({still(main, thm)}, o);
    {
      Edit e(u"D:\\BOUND.JPG");
      e.orientation(3);
    }
    fmt_image_t* rec = fmt_cache_image(u"D:\\BOUND.JPG");
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(rec->parsed, 1u);
    real_pos = rec->orientation_pos;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::vector<std::uint8_t> before = exiffeed::read_back(u"D:\\BOUND.JPG");
      const std::size_t size = sizes[i] = before.size();
      ASSERT_EQ(rec->fsize, size);
      rec->orientation_pos = rows[i].from_end ? static_cast<std::uint32_t>(size) - rows[i].place : rows[i].place;
      {
        Edit e(u"D:\\BOUND.JPG");
        e.orientation(6);
      }
      changed[i] = diff(before, exiffeed::read_back(u"D:\\BOUND.JPG"));
      value_after[i] = rec->orientation;
      rec->orientation = 3;
    }
    rec->orientation_pos = real_pos;
  });
  tsup::expect_fsck_clean(img);
  ASSERT_GT(real_pos, 0u);
  int refused = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    if (rows[i].written) {
      EXPECT_EQ(changed[i], (std::vector<std::size_t>{sizes[i] - 2, sizes[i] - 1}));
      EXPECT_EQ(value_after[i], 6u);
    } else {
      EXPECT_EQ(changed[i], std::vector<std::size_t>{}) << "the file is left as it was";
      EXPECT_EQ(value_after[i], 3u) << "the record keeps its value";
      ++refused;
    }
  }
  std::size_t said = 0;
  for (std::size_t at = run.console.find("the orientation_offset is incorrect."); at != std::string::npos;
       at = run.console.find("the orientation_offset is incorrect.", at + 1))
    ++said;
  EXPECT_EQ(said, static_cast<std::size_t>(refused));
  std::remove(img.c_str());
}

// Finding: values whose size or place lies outside APP1 must not be
// recorded. Rows: a MakerNote of LONGs whose count x 4 wraps at 2^32 to 4
// (expected no maker note; an edit then changes no byte), and a GPS
// variable-length value (GPSSatellites) whose offset points past the file
// (expected no satellites or a place inside APP1).
// Seen: maker-note length 4 at the entry's own value word, and the edit
// overwrote that word; satellites recorded at an offset past the file.
TEST(ExifDemuxCard, AuditValuesPastApp1AreNotRecorded) {
  require_tools();
  const auto main = fixture("small"), thm = fixture("thm");
  const std::string img = card("exif_bounds.img");
  std::vector<std::uint8_t> wrap_before, wrap_after;
  std::uint32_t wrap_len = 0, wrap_pos = 0, entry_field = 0, sat_len = 0, sat_pos = 0, fsize = 0;
  int edit_r = -9;
  boot_with_card(img, [&] {
    std::vector<std::uint8_t> blank(40, 'x');
    ASSERT_EQ(set_tag(EXIF_SET_IFD0_TAG, 0x927c, 40, 0, blank.data()), 0);
    const std::vector<std::uint8_t> seed = mux_seed(main, thm);
    ASSERT_GT(seed.size(), 3000u);
    auto find = [&](std::initializer_list<std::uint8_t> pat) -> std::size_t {
      const std::vector<std::uint8_t> v(pat);
      auto it = std::search(seed.begin(), seed.begin() + 2000, v.begin(), v.end());
      return it == seed.begin() + 2000 ? 0 : static_cast<std::size_t>(it - seed.begin());
    };
    // MakerNote entry (big-endian): 92 7c 00 07 <count 40>.
    const std::size_t mk = find({0x92, 0x7c, 0x00, 0x07, 0, 0, 0, 40});
    ASSERT_GT(mk, 0u);
    std::vector<std::uint8_t> b = seed;
    b[mk + 3] = 4;  // LONG
    b[mk + 4] = 0x40, b[mk + 5] = 0, b[mk + 6] = 0, b[mk + 7] = 1;  // 0x40000001 x 4 = 2^32 + 4
    put_file(u"D:\\WRAP.JPG", b);
    entry_field = static_cast<std::uint32_t>(mk + 8);
    Parsed p = demux(u"D:\\WRAP.JPG");
    wrap_len = p.rec.mknote_len, wrap_pos = p.rec.mknote_pos;
    wrap_before = exiffeed::read_back(u"D:\\WRAP.JPG");
    {
      Edit e(u"D:\\WRAP.JPG");
      edit_r = e.maker("Veltora");
    }
    wrap_after = exiffeed::read_back(u"D:\\WRAP.JPG");
    // GPSLatitude entry 00 02 00 05 00 00 00 03 becomes GPSSatellites,
    // ASCII of 16 bytes at an offset far past the file.
    const std::size_t lat = find({0x00, 0x02, 0x00, 0x05, 0, 0, 0, 3});
    ASSERT_GT(lat, 0u);
    b = seed;
    const std::uint8_t sat[] = {0x00, 0x08, 0x00, 0x02, 0, 0, 0, 16, 0x7f, 0xff, 0xff, 0x00};
    std::copy(std::begin(sat), std::end(sat), b.begin() + static_cast<std::ptrdiff_t>(lat));
    put_file(u"D:\\SAT.JPG", b);
    p = demux(u"D:\\SAT.JPG");
    sat_len = p.rec.gps.satellites_len, sat_pos = p.rec.gps.satellites_pos, fsize = p.rec.fsize;
  });
  EXPECT_TRUE(wrap_len == 0 || wrap_pos != entry_field)
      << "maker note len " << wrap_len << " pos " << wrap_pos << " (entry's value word at " << entry_field << ")";
  EXPECT_EQ(diff(wrap_before, wrap_after), std::vector<std::size_t>{}) << "edit answered " << edit_r;
  EXPECT_TRUE(within(sat_len, sat_pos, fsize))
      << "satellites len " << sat_len << " pos 0x" << std::hex << sat_pos << " file size 0x" << fsize;
  std::remove(img.c_str());
}

// Finding: an application count whose size wraps at 2^32 (RATIONAL
// PrimaryChromaticities, 0x20000001 x 8 = 2^32 + 8) must be refused when
// set, as any value that cannot fit APP1. Seen: accepted; the file carries
// the count 0x20000001 over an 8-byte value and exiftool no longer
// validates it.
TEST(ExifCard, AuditCountWhoseSizeWrapsIsRefused) {
  require_tools();
  const auto main = fixture("small"), thm = fixture("thm");
  const std::string img = card("exif_wrap.img");
  int r = -9;
  boot_with_card(img, [&] {
    const std::uint32_t v[2] = {1, 1};
    r = set_tag(EXIF_SET_IFD0_TAG, 0x013f, 0x20000001u, 0, v);
    // LONG and SHORT counts whose size wraps to 4 (once written inline,
    // under the huge count), and a count one segment long.
    struct Row {
      std::uint16_t tag;
      std::uint32_t count;
    } rows[] = {{0x0111, 0x40000001u}, {0x9214, 0x80000002u}, {0x927c, 0x10000u}};
    for (const Row& k : rows)
      EXPECT_EQ(set_tag(EXIF_SET_IFD0_TAG, k.tag, k.count, 0, nullptr), -1) << std::hex << k.tag << " " << k.count;
    exiffeed::Options o = opts(u"D:\\WRAP.JPG");
    o.width = 320, o.height = 240;
    exiffeed::mux({still(main, thm)}, o);
  });
  const std::string f = copy_out(img, "WRAP.JPG");
  int st = 0;
  const std::string said = run("exiftool -validate -warning -a " + f + " 2>&1", &st);
  EXPECT_EQ(r, -1) << "set answered " << r << "; exiftool: " << said;
  expect_validates(f);
  std::remove(f.c_str());
  std::remove(img.c_str());
}

// ------------------------------------------------------------------ DNG

struct RawPic {
  std::uint32_t addr = 0, pitch = 0;
};
RawPic g_raw;
void raw_source(std::uint32_t* addr, std::uint32_t* pitch) {
  *addr = g_raw.addr;
  *pitch = g_raw.pitch;
}

// The sensor's 12-bit sample at (x, y).
std::uint16_t sample(std::uint32_t x, std::uint32_t y) { return static_cast<std::uint16_t>((x * 7 + y * 13) & 0xfff); }

// A raw picture in DSP memory, rows `pitch` bytes apart with 0xab filling
// the rest of each row.
RawPic make_raw(std::uint32_t w, std::uint32_t h, std::uint32_t pitch) {
  RawPic r;
  void* p = nullptr;
  void* raw = nullptr;
  if (iav_mpl_alloc(&p, &raw, pitch * h) != 0 || p == nullptr) return r;
  auto* b = static_cast<std::uint8_t*>(p);
  std::memset(b, 0xab, pitch * h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      b[y * pitch + 2 * x] = static_cast<std::uint8_t>(sample(x, y));
      b[y * pitch + 2 * x + 1] = static_cast<std::uint8_t>(sample(x, y) >> 8);
    }
  r.addr = dram_addr(p);
  r.pitch = pitch;
  return r;
}

int fail_write(STREAM_CONTEXT*, std::uint32_t, const void*) { return -1; }

TEST(DngCard, RawCaptureIsADngThatDcrawReadsSampleForSample) {
  require_tools();
  tsup::require_tool("dcraw");
  std::vector<std::uint8_t> preview = fixture("thm");
  preview.resize(5000, 0);
  const std::string img = card("dng.img");
  std::map<std::string, exiffeed::Result> r;
  fwh::Run run = boot_with_card(img, [&] {
    fmt_exif_set_raw_source(raw_source);
    exiffeed::Options o = opts(u"D:\\RAW0001.DNG");
    o.ops = &fmt_dngmux;
    o.wrap_before_end = 2000;  // the preview runs across the ring's end
    std::vector<std::uint8_t> main(20000, 0x33);
    g_raw = make_raw(1920, 1080, 1920 * 2 + 64);
    r["dng"] = exiffeed::mux({{{5, main, 1}, {6, preview, 2}}}, o);
    o.wrap_before_end = 0;
    o.name = u"D:\\NORAW.DNG";
    RawPic keep = g_raw;
    g_raw = {};
    r["noraw"] = exiffeed::mux({{{5, main, 1}, {6, preview, 2}}}, o);
    g_raw = keep;
    o.name = u"D:\\NOPREV.DNG";
    r["noprev"] = exiffeed::mux({{{5, main, 1}, {5, main, 2}}}, o);
    o.name = u"D:\\COPY.DNG";
    o.mode = EXIF_MODE_MAIN;
    r["copy"] = exiffeed::mux({{{5, main, 1}}}, o);
    o.name = u"D:\\ZERO.DNG";
    r["zero"] = exiffeed::mux({{{5, {}, 1}}}, o);
    o.mode = EXIF_MODE_FULL;
    o.name = u"D:\\FAIL.DNG";
    static mw_stream_ops failing;
    o.before_process = [&](fmt_image_t* rec, int) {
      failing = *rec->p_source.ops;
      failing.write = fail_write;
      rec->p_source.ops = &failing;
    };
    r["fail"] = exiffeed::mux({{{5, main, 1}, {6, preview, 2}}}, o);
    fmt_exif_set_raw_source(nullptr);
  });
  tsup::expect_fsck_clean(img);
  EXPECT_EQ(r["dng"].process, std::vector<int>{0});
  EXPECT_EQ(r["dng"].rec.err, 0u);
  EXPECT_EQ(r["dng"].rec.size_est, 20000u + 5000 + 5000 + 1024);
  std::string f = copy_out(img, "RAW0001.DNG");
  std::vector<std::uint8_t> b = tsup::read_file(f);
  ASSERT_EQ(b.size(), 2048u + 5024 + 4147200);
  auto le32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24);
  };
  // The raw IFD at 440: entries ascending, StripOffsets and StripByteCounts.
  std::uint32_t prev = 0;
  std::map<std::uint32_t, std::uint32_t> raw_ifd;
  for (int i = 0; i < 25; ++i) {
    std::size_t e = 442 + 12 * static_cast<std::size_t>(i);
    std::uint32_t t = b[e] | b[e + 1] << 8;
    EXPECT_GT(t, prev) << "raw IFD entry " << i;
    prev = t;
    raw_ifd[t] = le32(e + 8);
  }
  EXPECT_EQ(raw_ifd[0x111], 7072u);
  EXPECT_EQ(raw_ifd[0x117], 4147200u);
  EXPECT_EQ(std::string(b.begin() + 1030, b.begin() + 1042), "Veltora     ") << "Make at 1030";
  EXPECT_EQ(std::string(b.begin() + 1054, b.begin() + 1066), "Veltora RZ-4");
  EXPECT_TRUE(std::equal(preview.begin(), preview.end(), b.begin() + 2048));
  EXPECT_TRUE(std::all_of(b.begin() + 2048 + 5000, b.begin() + 7072, [](std::uint8_t c) { return c == 0; }))
      << "the preview's padding is zeros";
  std::string info = tool("dcraw -i -v " + f);
  EXPECT_NE(info.find("Camera: Veltora RZ-4"), std::string::npos) << info;
  EXPECT_NE(info.find("Filter pattern: GR/BG"), std::string::npos) << info;
  EXPECT_NE(info.find("Image size:  1920 x 1080"), std::string::npos) << info;
  const std::string pgm = f + ".pgm";
  tool("dcraw -D -4 -c " + f + " > " + pgm);
  std::vector<std::uint8_t> px = tsup::read_file(pgm);
  const std::string head = "P5\n1920 1080\n65535\n";
  ASSERT_EQ(px.size(), head.size() + 1920u * 1080 * 2);
  EXPECT_EQ(std::string(px.begin(), px.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
  std::size_t bad = 0;
  for (std::uint32_t y = 0; y < 1080; ++y)
    for (std::uint32_t x = 0; x < 1920; ++x) {
      std::size_t at = head.size() + 2 * (y * 1920 + x);
      if ((px[at] << 8 | px[at + 1]) != sample(x, y)) ++bad;
    }
  EXPECT_EQ(bad, 0u) << "dcraw's samples are the sensor's, rows read at the raw pitch";
  EXPECT_EQ(tool("exiftool -validate -warning -a " + f), "Validate                        : OK\n");
  // Refused: no raw picture, no preview; a size-0 frame; mode 2 copies.
  for (const char* k : {"noraw", "noprev"}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(r[k].process, std::vector<int>{-1});
    EXPECT_EQ(r[k].rec.err, 1u);
    EXPECT_EQ(r[k].avail_after, 2);
  }
  EXPECT_EQ(tsup::read_file(copy_out(img, "NORAW.DNG")).size(), 0u);
  EXPECT_EQ(tsup::read_file(copy_out(img, "NOPREV.DNG")).size(), 0u);
  EXPECT_EQ(r["copy"].process, std::vector<int>{0});
  EXPECT_EQ(tsup::read_file(copy_out(img, "COPY.DNG")), std::vector<std::uint8_t>(20000, 0x33));
  EXPECT_EQ(r["zero"].process, std::vector<int>{-1});
  EXPECT_EQ(r["zero"].rec.err, 0u) << "a frame not ready is no write failure";
  // Write failures: the error flag, and the call still answers 0.
  EXPECT_EQ(r["fail"].process, std::vector<int>{0});
  EXPECT_EQ(r["fail"].rec.err, 1u);
  EXPECT_NE(run.console.find("fmt_dngmux_process(): p_sink->write() fail."), std::string::npos);
  std::remove(pgm.c_str());
  std::remove(f.c_str());
  std::remove(img.c_str());
}

}  // namespace
