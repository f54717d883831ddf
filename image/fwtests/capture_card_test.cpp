// The raw and YUV captures of the image manager on the booted board: the
// video recorder in preview, the DSP model taking the still picture of the
// scene, the files written through the DCF name onto a FAT card image and
// read back by mtools, a python3 reader of the capture layout and ffmpeg;
// fsck.fat keeps the card clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dcf_card_util.h"
#include "dsp/iav.h"
#include "fw_harness.h"
#include "image/img_dsp.h"
#include "image/imgr.h"
#include "mw/amp.h"
#include "mw/amp_rec.h"
#include "mw/recorder.h"
#include "mw/registry.h"
#include "soc/dram.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using tsup::run;
using tsup::temp_path;

std::string tool(const std::string& cmd) {
  int st = 0;
  std::string out = run(cmd + " 2>&1", &st);
  EXPECT_EQ(st, 0) << cmd << ": " << out;
  return out;
}

std::string rectest_copy(const std::string& img, const std::string& path, const std::string& to) {
  std::remove(to.c_str());
  int st = 0;
  std::string said = tsup::mtools("mcopy -n ::" + path + " " + to, img, &st);
  EXPECT_EQ(st, 0) << said;
  return to;
}

std::string tail(const std::string& s) { return s.substr(s.size() > 6000 ? s.size() - 6000 : 0); }

std::map<std::string, std::string> key_values(const std::string& text) {
  std::map<std::string, std::string> kv;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (auto eq = line.find('='); eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  return kv;
}

// A fresh FAT16 card carrying the stand-in microcode.
std::string make_card(const std::string& tag) {
  const std::string img = temp_path(tag + ".img");
  std::remove(img.c_str());
  const std::string ucode = temp_path(tag + "_ucode");
  int st = 0;
  std::string said = run("rm -rf " + ucode + " && mkdir -p " + ucode + " && " + UCODE_IMAGE_BIN + " --out " + ucode +
                             " && mkfs.fat -C -F 16 -S 512 -s 8 -n CAPCARD " + img + " 131072",
                         &st);
  EXPECT_EQ(st, 0) << said;
  said = tsup::mtools("mmd ::u_code_release", img, &st);
  EXPECT_EQ(st, 0) << said;
  for (const char* f : {"code.bin", "memd.bin", "default_binary.1Gbit.bin"}) {
    said = tsup::mtools("mcopy " + ucode + "/" + f + " ::u_code_release/", img, &st);
    EXPECT_EQ(st, 0) << said;
  }
  return img;
}

// A scene of four flat quarters, each its own colour.
constexpr std::uint8_t kQuarter[4][3] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {180, 128, 128}};
int quarter(int x, int y, int w, int h) { return (y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0); }
void quarters(std::uint32_t, int w, int h, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) y[r * w + c] = kQuarter[quarter(c, r, w, h)][0];
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  for (int r = 0; r < ch; ++r)
    for (int c = 0; c < cw; ++c) {
      u[r * cw + c] = kQuarter[quarter(2 * c, 2 * r, w, h)][1];
      v[r * cw + c] = kQuarter[quarter(2 * c, 2 * r, w, h)][2];
    }
}

struct Capture {
  std::string img, console;
  int answer = -99;
  bool finished = false;
  std::vector<std::uint8_t> dsp_raw;  // the DSP's raw rows as it left them
  std::uint32_t raw_w = 0, raw_h = 0, raw_pitch = 0;
  std::vector<std::uint8_t> last_2007;  // the last rgb-to-yuv record sent
};

// Preview of the 640 x 480 video mode, the capture command, preview ended.
Capture capture_on_board(const std::string& tag, std::uint32_t cmd) {
  Capture out;
  out.img = make_card(tag);
  fwh::Options o = dcfcard::options();
  o.bootopt += " ucode=disable";
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_NO_FATAL_FAILURE(dcfcard::ready(out.img, true));
        dcf_wait_refresh(50);
        ASSERT_EQ(AMP_index_setup(0), 0);
        ASSERT_EQ(AMP_rec_setup(1, 3), 0);
        ASSERT_EQ(vlta_img_select_video_source(5, 0), 0);
        ASSERT_EQ(AMP_rec_cmd_203b(5, 0), 0);
        fwh::board().dsp().set_scene(quarters);
        fwh::board().dsp().set_command_hook([&](const std::uint8_t* rec) {
          if ((rec[0] | rec[1] << 8) == 0x2007) out.last_2007.assign(rec, rec + 128);
        });
        ASSERT_EQ(AMP_config(1, 0x30000000u), 0);
        dcfcard::hmi_until(REC_PREVIEW, 10000);
        // Two colour matrices: the dump keeps the later one.
        for (H k : {H{300}, H{301}}) {
          const img_rgb_to_yuv_t m{{k, 601, 117, -172, -339, 512, 512, -428, -83}, 0, 128, 128};
          EXPECT_EQ(img_dsp_rgb_to_yuv(&m), 0);
        }
        dly_tsk(100);
        out.answer = mw_simgmgr_cmd(cmd, 0, 0);
        std::uint32_t addr = 0;
        iav_get_raw_pic_info(&addr, &out.raw_pitch, &out.raw_w, &out.raw_h);
        for (std::uint32_t row = 0; addr != 0 && row < out.raw_h; ++row) {
          const auto* p = static_cast<const std::uint8_t*>(dram_span(addr + row * out.raw_pitch, out.raw_pitch));
          ASSERT_NE(p, nullptr);
          out.dsp_raw.insert(out.dsp_raw.end(), p, p + out.raw_pitch);
        }
        fwh::board().dsp().set_command_hook(nullptr);
        EXPECT_EQ(AMP_config(0, 0x30000000u), 0);
        out.finished = true;
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail << tail(r.console);
  out.console = r.console;
  return out;
}

class CaptureCard : public ::testing::Test {
 protected:
  void SetUp() override {
    dcfcard::require_tools();
    tsup::require_tool("ffmpeg");
    tsup::require_tool(tsup::python3());
  }
};

// The scene's colour of a quarter as the sensor's 12-bit R, G, B (BT.601,
// full range).
std::array<int, 3> rgb12(int q) {
  const double y = kQuarter[q][0], u = kQuarter[q][1] - 128.0, v = kQuarter[q][2] - 128.0;
  const double c[3] = {y + 1.402 * v, y - 0.344136 * u - 0.714136 * v, y + 1.772 * u};
  std::array<int, 3> out{};
  for (int i = 0; i < 3; ++i) out[static_cast<std::size_t>(i)] = static_cast<int>(std::clamp(c[i], 0.0, 255.0) * 16);
  return out;
}

std::vector<int> ints(const std::string& csv) {
  std::vector<int> v;
  std::stringstream in(csv);
  std::string item;
  while (std::getline(in, item, ',')) v.push_back(std::stoi(item));
  return v;
}

// The capture's files on the card: one stem, its extensions.
std::map<std::string, std::string> capture_files(const std::string& img, std::string* stem) {
  std::map<std::string, std::string> by_ext;
  for (const std::string& f : dcfcard::card_files(img, "DCIM")) {
    const auto dot = f.rfind('.');
    const auto slash = f.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) continue;
    by_ext[f.substr(dot + 1)] = f.substr(f.find("DCIM/"));
    *stem = f.substr(f.find("DCIM/"), dot - f.find("DCIM/"));
  }
  return by_ext;
}

// The scene as one I420 frame of w x h.
std::string scene_file(int w, int h) {
  std::vector<std::uint8_t> f(static_cast<std::size_t>(w) * h * 3 / 2);
  std::uint8_t* y = f.data();
  std::uint8_t* u = y + w * h;
  quarters(0, w, h, y, u, u + (w / 2) * (h / 2));
  const std::string p = temp_path("capture_scene.yuv");
  EXPECT_TRUE(tsup::write_file(p, f));
  return p;
}

TEST_F(CaptureCard, VideoCaptureLeavesDumpBlackLevelsRawAndYuvUnderOneName) {
  Capture c = capture_on_board("cap813", 0xb6000813u);
  ASSERT_TRUE(c.finished) << tail(c.console);
  EXPECT_EQ(c.answer, 0) << tail(c.console);
  tsup::expect_fsck_clean(c.img);
  std::string stem;
  const auto files = capture_files(c.img, &stem);
  std::vector<std::string> exts;
  for (const auto& [ext, path] : files) exts.push_back(ext);
  EXPECT_EQ(exts, (std::vector<std::string>{"bin", "blk", "raw", "uv", "y"})) << "one name, five extensions";
  ASSERT_EQ(files.size(), 5u) << tail(c.console);
  const std::string local = temp_path("cap813");
  for (const auto& [ext, path] : files) {
    const std::string got = rectest_copy(c.img, path, local + "." + ext);
    ASSERT_EQ(got, local + "." + ext);
  }
  const int w = 960, h = 720;  // the 640 x 480 source's mode window
  ASSERT_EQ(c.raw_w, static_cast<std::uint32_t>(w));
  ASSERT_EQ(c.raw_h, static_cast<std::uint32_t>(h));
  const std::string planar = local + ".422p", i420 = local + ".i420";
  const auto kv = key_values(tool(tsup::python3() + " " + CAPTURE_READ + " " + local + " " + std::to_string(w) + " " +
                                  std::to_string(h) + " yuv " + planar));
  EXPECT_EQ(kv.at("errors"), "");
  EXPECT_EQ(kv.at("raw_bytes"), std::to_string(960 * 720 * 2)) << "pitch x height x 2";
  EXPECT_EQ(kv.at("over_12_bits"), "0");
  // G R / B G: each quarter's sites carry its colour.
  for (int q = 0; q < 4; ++q) {
    const std::vector<int> s = ints(kv.at("sites_" + std::to_string(q)));
    const auto want = rgb12(q);
    ASSERT_EQ(s.size(), 4u);
    const int expect[4] = {want[1], want[0], want[2], want[1]};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(s[static_cast<std::size_t>(k)], expect[k], 48) << "quarter " << q << " site " << k;
  }
  // The raw file is the DSP's raw picture, rows and all.
  EXPECT_TRUE(tsup::read_file(local + ".raw") == c.dsp_raw) << "the raw file is the DSP's picture";
  EXPECT_EQ(kv.at("bin_bytes"), "8192");
  ASSERT_EQ(c.last_2007.size(), 128u);
  EXPECT_EQ(c.last_2007[4] | c.last_2007[5] << 8, 301) << "the later matrix";
  std::string hex;
  for (std::uint8_t b : c.last_2007) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  EXPECT_EQ(kv.at("bin_2007"), hex) << "the dump holds the last colour matrix sent";
  EXPECT_EQ(kv.at("blk_bytes"), "8");
  const int pitch = std::stoi(kv.at("yuv_pitch"));
  EXPECT_EQ(pitch % 32, 0);
  EXPECT_GE(pitch, w);
  // ffmpeg takes the 4:2:2 picture; it shows the scene.
  tool("ffmpeg -v error -y -f rawvideo -pix_fmt yuv422p -s " + std::to_string(pitch) + "x" + std::to_string(h) +
       " -i " + planar + " -vf crop=" + std::to_string(w) + ":" + std::to_string(h) +
       ":0:0 -f rawvideo -pix_fmt yuv420p " + i420);
  const std::string psnr = tool(tsup::python3() + " " + IMAGE_TEST_TOOLS + "/scene_psnr.py " + i420 + " " +
                                scene_file(w, h) + " " + std::to_string(w) + " " + std::to_string(h));
  std::istringstream in(psnr);
  int code = 0;
  double db = 0;
  ASSERT_TRUE(in >> code >> db) << psnr;
  EXPECT_GE(db, 30.0) << psnr;
  EXPECT_NE(c.console.find("@@@@@ RAW size: 960*720, raw_pitch: 960"), std::string::npos);
  EXPECT_NE(c.console.find("@@@@@ YUV size: 960*720, yuv_pitch: " + std::to_string(pitch)), std::string::npos);
}

}  // namespace
