// Ten seconds of 1080p30 H.264 through the mode API on the DSP model: a
// consumer task writes what the frames queue announces to a card file; the
// file, taken off the card with mcopy, is checked by ffprobe, ffmpeg, an
// independent scanner of its access units and the sensor's bar codes.
#include <gtest/gtest.h>

#include <cstring>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "dsp_util.h"
#include "record_util.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

constexpr std::uint32_t kFrames = 300;
const std::string kTools = std::string(DSP_TEST_DIR) + "/tools";

// One recording of `frames` pictures; the file's bytes, mcopy'd off the card.
std::vector<std::uint8_t> record_file(const std::string& name, std::uint32_t frames, const dsprec::Format& format = {}) {
  std::string img = dsptest::test_card(name);
  EXPECT_FALSE(img.empty());
  dsprec::Result r = dsprec::record(img, frames, format);
  EXPECT_EQ(r.error, "") << r.run.console;
  EXPECT_TRUE(r.run.body_finished) << r.run.detail;
  EXPECT_EQ(r.write_errors, 0);
  EXPECT_TRUE(r.eos);
  EXPECT_EQ(r.coded, frames);
  EXPECT_EQ(r.frames, frames);
  // The first frames at once, then at least the threshold, the rest before the end.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < r.counts.size(); ++i) sum += r.counts[i];
  EXPECT_EQ(sum, frames);
  EXPECT_EQ(r.counts.empty() ? 0u : r.counts.back(), 0xffffu);
  for (std::size_t i = 1; i + 2 < r.counts.size(); ++i) EXPECT_GE(r.counts[i], 30u) << i;
  tsup::expect_fsck_clean(img);
  std::string out = tsup::temp_path(name + ".h264");
  int st = 0;
  tsup::run("rm -f " + out);
  tsup::mtools("mcopy ::rec.h264 " + out, img, &st);
  EXPECT_EQ(st, 0);
  std::remove(img.c_str());
  return tsup::read_file(out);
}

// One GOP recorded in `format`: ffprobe's stream fields `entries` of the
// coded stream and, when asked, ffmpeg's trace of its first headers.
std::string probe_recording(const std::string& name, const dsprec::Format& format, const std::string& entries,
                            std::string* trace = nullptr) {
  std::vector<std::uint8_t> a = record_file(name, dsprec::kN, format);
  EXPECT_FALSE(a.empty());
  std::string file = tsup::temp_path(name + ".h264");
  int st = 0;
  std::string probe = tsup::run(
      "ffprobe -v error -select_streams v:0 -show_entries stream=" + entries + " -of default=nw=1 " + file, &st);
  EXPECT_EQ(st, 0) << probe;
  if (trace != nullptr) {
    *trace = tsup::run("ffmpeg -hide_banner -v trace -i " + file +
                           " -c copy -bsf:v trace_headers -frames:v 1 -f null - 2>&1",
                       &st);
    EXPECT_EQ(st, 0);
  }
  std::remove(file.c_str());
  return probe;
}

}  // namespace

TEST(DspEncode, TenSecondsOf1080p30AreAStreamTheToolsRead) {
  tsup::require_tool("ffprobe");
  tsup::require_tool("ffmpeg");
  tsup::require_tool(tsup::python3());
  std::vector<std::uint8_t> a = record_file("enc_a.img", kFrames);
  ASSERT_FALSE(a.empty());
  std::string file = tsup::temp_path("enc_a.img.h264");
  const int kN = dsprec::kN, kIdr = dsprec::kIdr;
  int st = 0;

  // One decoding pass: the stream's fields and, in display order, the type
  // of every picture (an I picture every N, nothing else intra).
  std::string probe = tsup::run("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                "stream=codec_name,width,height,coded_width,coded_height,nb_read_frames,"
                                "sample_aspect_ratio,color_primaries:frame=pict_type -of default=nw=1 " + file, &st);
  EXPECT_EQ(st, 0) << probe;
  for (const char* want : {"codec_name=h264", "width=1920", "height=1080", "coded_height=1088",
                           "nb_read_frames=300", "sample_aspect_ratio=1:1", "color_primaries=bt709"})
    EXPECT_NE(probe.find(want), std::string::npos) << want << "\n" << probe.substr(0, 2000);
  std::istringstream in(probe);
  std::string t;
  int k = 0;
  while (std::getline(in, t)) {
    if (t.rfind("pict_type=", 0) != 0) continue;
    t = t.substr(10);
    EXPECT_EQ(t == "I", k % kN == 0) << "picture " << k << " is " << t;
    ++k;
  }
  EXPECT_EQ(k, 300);

  std::string scan = tsup::run(tsup::python3() + " " + kTools + "/h264_scan.py " + file + " " +
                                   std::to_string(kN) + " " + std::to_string(kIdr),
                               &st);
  EXPECT_EQ(st, 0) << scan;
  EXPECT_NE(scan.find("access units 300, intra 20, idr 10"), std::string::npos) << scan;

  // A second pass decodes with errors fatal and keeps the top strip of each
  // luma plane, where the bar code is: the planes whole would be 600 MB.
  const int kStrip = 64;
  std::string raw = tsup::temp_path("enc_a.y");
  std::string errors = tsup::run("ffmpeg -v error -xerror -y -i " + file + " -vf extractplanes=y,crop=1920:" +
                                     std::to_string(kStrip) + ":0:0 -f rawvideo " + raw,
                                 &st);
  EXPECT_EQ(st, 0) << errors;
  EXPECT_EQ(errors, "");
  std::string codes =
      tsup::run(tsup::python3() + " " + kTools + "/barcodes.py " + raw + " 1920 " + std::to_string(kStrip), &st);
  EXPECT_EQ(st, 0);
  std::remove(raw.c_str());
  std::istringstream cin(codes);
  std::vector<long> v;
  long x;
  while (cin >> x) v.push_back(x);
  ASSERT_EQ(v.size(), 300u);
  for (std::size_t i = 1; i < v.size(); ++i) EXPECT_EQ(v[i], v[i - 1] + 1) << "picture " << i;
  std::remove(file.c_str());
}

// The model and the coder are deterministic: two runs give the same bytes.
TEST(DspEncode, TwoRunsGiveTheSameBytes) {
  const std::uint32_t kN = dsprec::kN;
  std::vector<std::uint8_t> a = record_file("enc_c.img", 3 * kN);
  std::vector<std::uint8_t> b = record_file("enc_d.img", 3 * kN);
  std::remove(tsup::temp_path("enc_c.img.h264").c_str());
  std::remove(tsup::temp_path("enc_d.img.h264").c_str());
  ASSERT_FALSE(a.empty());
  EXPECT_TRUE(a == b) << a.size() << " vs " << b.size();
}

// A PAL 16:9 run: 720 x 576 without cropping, pixels 64:45 wide and the
// BT.601 (625-line) colours the start record asks for.
TEST(DspEncode, AWidescreenPalRunCarriesItsAspectAndColours) {
  tsup::require_tool("ffprobe");
  dsprec::Format pal;
  pal.width = 720;
  pal.height = 576;
  pal.crop_bottom = 0;
  pal.aspect_ratio_idc = 255;  // extended SAR
  pal.sar_width = 64;
  pal.sar_height = 45;
  pal.colour = 5;
  std::string probe = probe_recording("enc_pal.img", pal,
                                      "width,height,coded_height,sample_aspect_ratio,display_aspect_ratio,"
                                      "color_primaries,color_transfer,color_space");
  for (const char* want : {"width=720", "height=576", "coded_height=576", "sample_aspect_ratio=64:45",
                           "display_aspect_ratio=16:9", "color_primaries=bt470bg", "color_space=bt470bg"})
    EXPECT_NE(probe.find(want), std::string::npos) << want << "\n" << probe;
}

// A CIF-sized NTSC run that names its pixel shape by index (3: 10:11) and
// says that the picture may be cropped at the edges: the stream carries
// both, as ffprobe and the SPS trace of ffmpeg read them. Without the
// overscan flags the stream says nothing of overscan.
TEST(DspEncode, TheAspectIndexAndTheOverscanFlagsReachTheStream) {
  tsup::require_tool("ffprobe");
  tsup::require_tool("ffmpeg");
  struct Case {
    const char* name;
    std::uint16_t vui_flags;
    std::vector<std::string> trace;  // SPS fields and values ffmpeg's trace_headers prints
  } cases[] = {
      {"overscan appropriate", 0x1f, {"overscan_info_present_flag", "1", "overscan_appropriate_flag", "1"}},
      {"overscan to be shown", 0x17, {"overscan_info_present_flag", "1", "overscan_appropriate_flag", "0"}},
      {"no overscan information", 0x13, {"overscan_info_present_flag", "0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dsprec::Format sif;
    sif.width = 352;
    sif.height = 240;
    sif.crop_bottom = 0;
    sif.aspect_ratio_idc = 3;
    sif.sar_width = sif.sar_height = 0;  // the index alone names the shape
    sif.vui_flags = c.vui_flags;
    sif.colour = 6;
    std::string trace;
    std::string probe =
        probe_recording("enc_sif.img", sif, "width,height,sample_aspect_ratio,display_aspect_ratio", &trace);
    for (const char* want : {"width=352", "height=240", "sample_aspect_ratio=10:11", "display_aspect_ratio=4:3"})
      EXPECT_NE(probe.find(want), std::string::npos) << want << "\n" << probe;
    // "... aspect_ratio_idc   00000011 = 3" style lines: the field's name, then its value last.
    auto value_of = [&trace](const std::string& field) {
      std::size_t at = trace.find(" " + field + " ");
      if (at == std::string::npos) return std::string("(absent)");
      std::size_t eol = trace.find('\n', at);
      std::string line = trace.substr(at, eol - at);
      return line.substr(line.rfind(' ') + 1);
    };
    EXPECT_EQ(value_of("aspect_ratio_idc"), "3");
    for (std::size_t i = 0; i + 1 < c.trace.size(); i += 2) EXPECT_EQ(value_of(c.trace[i]), c.trace[i + 1]) << c.trace[i];
  }
}
