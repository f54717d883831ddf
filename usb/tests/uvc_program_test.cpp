// The web camera streaming to a UVC 1.0 host program on the board's port
// (tools/usbhost/uvc.py, written from the class rules): it negotiates a
// format, selects the streaming setting and rebuilds the frames the
// PC-camera stream sends from the isochronous payloads. The frames are
// checked against what was sent, by ffprobe and ffmpeg, and the capture by
// tshark.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fw_harness.h"
#include "kernel/kit.h"
#include "mw/stream.h"
#include "sys/printk.h"
#include "test_support/card_image.h"
#include "test_support/tree_paths.h"
#include "usb/class.h"
#include "usb/desc.h"
#include "usb/uavc.h"
#include "usb/uavc_units.h"

namespace {

std::string sh(const std::string& cmd, int* status) { return tsup::run(cmd + " 2>&1", status); }
std::string tshark(const std::string& args, int* status) {
  return tsup::run("tshark " + args + " 2>&1 | grep -v '^Running as user'", status);
}
std::vector<std::uint8_t> slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct Stream {
  const char* format;
  int frame;
  int width, height;
};

// The frames the firmware sends, over and over, as the encoder would hand
// them to the stream: JPEG pictures, or raw YUY2 pictures.
std::vector<std::vector<std::uint8_t>> pictures(const Stream& s, const std::string& tag) {
  std::vector<std::vector<std::uint8_t>> out;
  const std::string dir = tsup::temp_path("uvc_prog_" + tag);
  int st = 0;
  sh("rm -rf " + dir + " && mkdir -p " + dir, &st);
  const std::string size = std::to_string(s.width) + "x" + std::to_string(s.height);
  if (std::string(s.format) == "mjpeg") {
    sh("ffmpeg -v error -f lavfi -i testsrc=size=" + size + ":rate=30 -frames:v 8 -q:v 6 " + dir + "/p%02d.jpg",
       &st);
  } else {
    sh("ffmpeg -v error -f lavfi -i testsrc=size=" + size + ":rate=30 -frames:v 8 -pix_fmt yuyv422 -f image2 " +
           "-c:v rawvideo " + dir + "/p%02d.yuv",
       &st);
  }
  EXPECT_EQ(st, 0);
  for (int i = 1; i <= 8; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/p%02d.%s", i, std::string(s.format) == "mjpeg" ? "jpg" : "yuv");
    out.push_back(slurp(dir + name));
    EXPECT_FALSE(out.back().empty()) << name;
  }
  tsup::remove_after_test(dir);
  return out;
}

// Hands the stream frame after frame, as the encoder does, while the host
// has the streaming setting selected and until the host program ends:
// video (kind 2) every 33 ms, or audio (kind 0) pieces at their own pace.
void feed(const std::vector<std::vector<std::uint8_t>>& pics, std::uint32_t kind, int (*on)(void),
          RELTIM (*gap)(std::uint32_t n)) {
  STREAM_PCCAM.init();  // the kind may be set up already
  STREAM_CONTEXT h{};
  ASSERT_EQ(STREAM_PCCAM.open(&h, nullptr, nullptr), 0);
  std::uint32_t n = 0;
  std::uint64_t due = 0;  // when the next frame is to go, in ms
  while (fwh::board().usb_host_status() < 0) {
    if (on() == 0) {
      dly_tsk(5);
      due = kit_systim();
      continue;
    }
    const auto& p = pics[n % pics.size()];
    mw_stream_frame_info_t fi{kind, 0, n * 3000u, 0, 0, 0, 0};
    STREAM_PCCAM.set_param(&h, MW_STREAM_FRAME_INFO, reinterpret_cast<std::uintptr_t>(&fi));
    STREAM_PCCAM.write(&h, static_cast<std::uint32_t>(p.size()), p.data());
    // Paced by the clock: the time the write took counts.
    due += gap(n);
    const std::uint64_t now = kit_systim();
    if (due > now) dly_tsk(static_cast<RELTIM>(due - now));
    ++n;
  }
  STREAM_PCCAM.close(&h);
}

void start_class(int (*select)(void)) {
  usb_dev_info_reset();
  uavc_modes_reset();
  uvc_probe_reset();
  uavc_framework_reset();
  ASSERT_EQ(select(), 0);
  ASSERT_EQ(usb_class_init(7), 0);
}

TEST(UvcProgram, AHostCommitsAFormatAndRebuildsTheFramesTheStreamSends) {
  for (const Stream& s : {Stream{"mjpeg", 2, 640, 480}, Stream{"yuy2", 1, 320, 240}}) {
    const std::string tag = s.format;
    const auto pics = pictures(s, tag);
    const std::string out = tsup::temp_path("uvc_prog_" + tag + ".out");
    const std::string pcap = tsup::temp_path("uvc_prog_" + tag + ".pcap");
    const std::string said = tsup::temp_path("uvc_prog_" + tag + ".txt");
    for (const std::string* p : {&out, &pcap, &said}) tsup::remove_after_test(*p);
    fwh::Options o;
    o.bootopt = "app=disable";
    o.until = 200 * sim::kSec;
    o.usb_host = std::string("python3 ") + tsup::source_path("tools/usbhost/uvc.py") + " --format " + s.format + " --frame " +
                 std::to_string(s.frame) + " --seconds 1 --out " + out + " --pcap " + pcap + " >" + said;
    const fwh::Run run = fwh::boot(
        [&] {
          start_class(uavc_select_uvc);
          feed(pics, 2, uavc_is_video_on, [](std::uint32_t) -> RELTIM { return 33; });
          EXPECT_EQ(fwh::board().usb_host_status(), 0);
          usb_class_finalize(7);
        },
        o);
    EXPECT_TRUE(run.body_finished) << run.detail;
    int st = 0;
    const std::string line = sh("cat " + said, &st);
    SCOPED_TRACE(tag + ": " + line);
    const std::vector<std::uint8_t> got = slurp(out);
    ASSERT_FALSE(got.empty());
    // What came is the pictures sent, whole and in order (from any one on).
    std::size_t at = 0, frames = 0, first = pics.size();
    for (std::size_t k = 0; k < pics.size() && first == pics.size(); ++k)
      if (got.size() >= pics[k].size() && std::equal(pics[k].begin(), pics[k].end(), got.begin())) first = k;
    ASSERT_LT(first, pics.size()) << "the first frame is none of the pictures";
    for (std::size_t k = first; at < got.size(); ++k, ++frames) {
      const auto& p = pics[k % pics.size()];
      ASSERT_LE(at + p.size(), got.size()) << "frame " << frames;
      ASSERT_TRUE(std::equal(p.begin(), p.end(), got.begin() + static_cast<long>(at))) << "frame " << frames;
      at += p.size();
    }
    // 30 a second asked; YUY2's 153,600 bytes fill the bus at about 26.
    EXPECT_GE(frames, tag == "mjpeg" ? 25u : 20u);
    EXPECT_NE(line.find("dropped 0"), std::string::npos);
    const std::string size = std::to_string(s.width) + "x" + std::to_string(s.height);
    if (tag == "mjpeg") {
      const std::string probe = sh("ffprobe -v error -f mjpeg -show_entries stream=width,height -of csv=p=0 " + out, &st);
      EXPECT_EQ(probe.substr(0, probe.find('\n')), std::to_string(s.width) + "," + std::to_string(s.height));
      EXPECT_EQ(sh("ffmpeg -v error -xerror -f mjpeg -i " + out + " -f null -", &st), "");
      EXPECT_EQ(st, 0);
    } else {
      EXPECT_EQ(got.size() % 153600, 0u);
      sh("ffmpeg -v error -f rawvideo -pixel_format yuyv422 -video_size " + size + " -i " + out +
             " -f rawvideo -pix_fmt gray -y /dev/null",
         &st);
      EXPECT_EQ(st, 0);
    }
    // The capture: its isochronous records read, nothing malformed.
    EXPECT_GT(std::stoi(tshark("-r " + pcap + " -Y 'usb.transfer_type == 0' | wc -l", &st)), 100);
    EXPECT_EQ(tshark("-r " + pcap + " -Y _ws.malformed", &st), "");
  }
}

TEST(UacProgram, AHostRecordsEachSampleOnceAt48kHz) {
  // 1024 samples of a 1 kHz tone a piece, 21.33 ms of sound each; the
  // pieces follow one another without a seam.
  constexpr std::uint32_t kPiece = 1024, kPieces = 48;
  std::vector<std::uint8_t> pcm;
  for (std::uint32_t i = 0; i < kPiece * kPieces; ++i) {
    const auto v = static_cast<std::int16_t>(std::lround(12000.0 * std::sin(2 * M_PI * 1000.0 * i / 48000.0)));
    pcm.push_back(static_cast<std::uint8_t>(v));
    pcm.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8));
  }
  std::vector<std::vector<std::uint8_t>> pieces;
  for (std::uint32_t k = 0; k < kPieces; ++k)
    pieces.emplace_back(pcm.begin() + 2 * kPiece * k, pcm.begin() + 2 * kPiece * (k + 1));
  const std::string out = tsup::temp_path("uac_prog.raw");
  const std::string pcap = tsup::temp_path("uac_prog.pcap");
  const std::string said = tsup::temp_path("uac_prog.txt");
  for (const std::string* p : {&out, &pcap, &said}) tsup::remove_after_test(*p);
  fwh::Options o;
  o.bootopt = "app=disable";
  o.until = 200 * sim::kSec;
  o.usb_host = std::string("python3 ") + tsup::source_path("tools/usbhost/uac.py") + " --seconds 2 --out " + out + " --pcap " +
               pcap + " >" + said;
  const fwh::Run run = fwh::boot(
      [&] {
        start_class(uavc_select_uac);
        // 21, 21, 22 ms: 64 ms for three pieces of 21.33 ms.
        feed(pieces, 0, uavc_is_audio_on, [](std::uint32_t n) -> RELTIM { return n % 3 == 2 ? 22 : 21; });
        EXPECT_EQ(fwh::board().usb_host_status(), 0);
        usb_class_finalize(7);
      },
      o);
  EXPECT_TRUE(run.body_finished) << run.detail;
  int st = 0;
  const std::string line = sh("cat " + said, &st);
  SCOPED_TRACE(line);
  EXPECT_NE(line.find("rate 48000 channels 1 bits 16"), std::string::npos);
  const std::vector<std::uint8_t> got = slurp(out);
  // Each sample once and in order: the recording runs on through the tone,
  // piece after piece, from wherever it started.
  ASSERT_GT(got.size(), 2u * kPiece);
  std::size_t first = kPieces;
  for (std::size_t k = 0; k < kPieces && first == kPieces; ++k)
    if (std::equal(pieces[k].begin(), pieces[k].end(), got.begin())) first = k;
  ASSERT_LT(first, kPieces);
  for (std::size_t at = 0, k = first; at < got.size(); at += 2 * kPiece, ++k) {
    const auto& p = pieces[k % kPieces];
    const std::size_t n = std::min(p.size(), got.size() - at);
    ASSERT_TRUE(std::equal(p.begin(), p.begin() + static_cast<long>(n), got.begin() + static_cast<long>(at)))
        << "piece " << at / (2 * kPiece);
  }
  // 2 s of sound within a piece or two of what was fed in that time.
  const double seconds = static_cast<double>(got.size()) / 2 / 48000;
  EXPECT_NEAR(seconds, 2.0, 0.05);
  const std::string stat = sh("sox -t raw -r 48000 -e signed -b 16 -c 1 " + out + " -n stat", &st);
  const std::size_t f = stat.find("Rough   frequency:");
  ASSERT_NE(f, std::string::npos) << stat;
  EXPECT_NEAR(std::stod(stat.substr(f + 18)), 1000.0, 20.0);
  EXPECT_GT(std::stoi(tshark("-r " + pcap + " -Y 'usb.transfer_type == 0' | wc -l", &st)), 100);
  EXPECT_EQ(tshark("-r " + pcap + " -Y _ws.malformed", &st), "");
}

}  // namespace
