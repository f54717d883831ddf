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
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "capture_board.h"
#include "clip_check.h"
#include "dcf_card_util.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "fw_harness.h"
#include "image/img_capture.h"
#include "image/img_still.h"
#include "image/sensor.h"
#include "image/pending_rest.h"
#include "mw/rec_mux.h"
#include "rec_av_ctx.h"
#include "rec_still.h"
#include "image/img_path_mode.h"
#include "image/img_dsp.h"
#include "image/imgr.h"
#include "mw/amp.h"
#include "mw/amp_rec.h"
#include "mw/recorder.h"
#include "mw/registry.h"
#include "soc/dram.h"
#include "storage/ff.h"
#include "image/img_aaa.h"
#include "image/img_stat.h"
#include "image/img_tables.h"
#include "sys/memmap.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using rectest::key_values;
using rectest::tool;
using tsup::run;
using tsup::temp_path;



using capboard::tail;


std::string make_card(const std::string& tag) { return rectest::ucode_card(tag, "CAPCARD"); }

using capboard::grey;  // a flat mid grey (the picture an injection must replace)
using capboard::on_board;

// A 640 x 480 video encoder configuration set in the recorder, for the
// captures to put back as they found it.
void set_kept_encoder_config() {
  amp_encoder_config_t kept{};
  kept.bytes[AMP_ENC_KIND] = 2, kept.bytes[AMP_ENC_WIDTH] = 0x80, kept.bytes[AMP_ENC_WIDTH + 1] = 2;
  kept.bytes[AMP_ENC_HEIGHT] = 0xe0, kept.bytes[AMP_ENC_HEIGHT + 1] = 1;
  ASSERT_EQ(AMP_rec_set_encoder_config(&kept), 0);
}

// Every file handle of the file system taken ("D:\HOLD.TXT" written, then
// opened for reading until an open fails), so that the next open fails.
void take_every_file_handle(std::vector<ff_file_t*>& handles) {
  const ImgPathMode eight(0);
  ff_file_t* f = ff_fopen("D:\\HOLD.TXT", "w");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(ff_fclose(f), 0);
  for (ff_file_t* h = nullptr; handles.size() < FF_MAX_FILES + 4 && (h = ff_fopen("D:\\HOLD.TXT", "r")) != nullptr;)
    handles.push_back(h);
}

void give_back_file_handles(std::vector<ff_file_t*>& handles) {
  for (ff_file_t* h : handles) ff_fclose(h);
  handles.clear();
  const ImgPathMode eight(0);
  ff_remove("D:\\HOLD.TXT");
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

// G x E of the sensor as its registers stand: the gain of 0x350A:B and the
// exposure lines (0x3500-02 / 16) over the frame's lines, at most 1.
double sensor_ge() {
  const soc::Ov2710& s = fwh::board().soc().idc().sensor();
  const double lines = s.frame_lines();
  const double e = lines == 0 ? 1.0 : std::min(1.0, s.exposure_x16() / (16.0 * lines));
  return s.gain_x16() / 16.0 * e;
}

struct Capture {
  std::string img, console;
  int answer = -99;
  bool finished = false;
  std::vector<std::uint8_t> dsp_raw;  // the DSP's raw rows as it left them
  std::uint32_t raw_w = 0, raw_h = 0, raw_pitch = 0;
  std::vector<std::uint8_t> last_2007;  // the last rgb-to-yuv record sent
  double ge = 1;                        // the sensor's G x E at the capture
  std::array<std::uint8_t, 10> regs{};  // 0x350A/B, 0x3500-02, 0x380E/F, 0x350C/D at the capture
};

// Preview of the 640 x 480 video mode, the capture command, preview ended.
Capture capture_on_board(const std::string& tag, std::uint32_t cmd, const std::function<void()>& before = nullptr) {
  Capture out;
  out.img = make_card(tag);
  fwh::Run r = on_board(out.img, quarters, true, [&] {
        fwh::board().dsp().set_command_hook([&](const std::uint8_t* rec) {
          if ((rec[0] | rec[1] << 8) == 0x2007) out.last_2007.assign(rec, rec + 128);
        });
        // Two colour matrices: the dump keeps the later one.
        for (H k : {H{300}, H{301}}) {
          const img_rgb_to_yuv_t m{{k, 601, 117, -172, -339, 512, 512, -428, -83}, 0, 128, 128};
          EXPECT_EQ(img_dsp_rgb_to_yuv(&m), 0);
        }
        dly_tsk(100);
        if (before) before();
        out.answer = mw_simgmgr_cmd(cmd, 0, 0);
        out.ge = sensor_ge();
        {
          const soc::Ov2710& s = fwh::board().soc().idc().sensor();
          const std::uint16_t at[10] = {0x350a, 0x350b, 0x3500, 0x3501, 0x3502, 0x380e, 0x380f, 0x350c, 0x350d, 0};
          for (int i = 0; i < 9; ++i) out.regs[static_cast<std::size_t>(i)] = s.reg(at[i]);
        }
        std::uint32_t addr = 0;
        iav_get_raw_pic_info(&addr, &out.raw_pitch, &out.raw_w, &out.raw_h);
        for (std::uint32_t row = 0; addr != 0 && row < out.raw_h; ++row) {
          const auto* p = static_cast<const std::uint8_t*>(dram_span(addr + row * out.raw_pitch, out.raw_pitch));
          ASSERT_NE(p, nullptr);
          out.dsp_raw.insert(out.dsp_raw.end(), p, p + out.raw_pitch);
        }
        fwh::board().dsp().set_command_hook(nullptr);
        out.finished = true;
      });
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

// The scene's colour of a quarter as the sensor's 12-bit R, G, B: the
// channel c (BT.601, full range) as 64 + 16 c G E, at most 4095, with ge
// the sensor's gain times its exposure share.
std::array<int, 3> rgb12(int q, double ge) {
  const double y = kQuarter[q][0], u = kQuarter[q][1] - 128.0, v = kQuarter[q][2] - 128.0;
  const double c[3] = {y + 1.402 * v, y - 0.344136 * u - 0.714136 * v, y + 1.772 * u};
  std::array<int, 3> out{};
  for (int i = 0; i < 3; ++i)
    out[static_cast<std::size_t>(i)] = static_cast<int>(std::min(4095.0, 64 + std::clamp(c[i], 0.0, 255.0) * 16 * ge));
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
  std::string local;  // the copies' common stem
  for (const auto& [ext, path] : files) {
    const std::string got = rectest::copy_out(c.img, path);
    local = got.substr(0, got.size() - ext.size() - 1);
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
    const auto want = rgb12(q, c.ge);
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
  // The two files are an NV16 picture: the Y rows, then rows of
  // interleaved U and V (U first). This ffmpeg cannot take nv16 as input, so
  // its filters read the layout: the UV rows transposed, their lines
  // deinterleaved (even: U, odd: V), transposed back and merged with Y.
  // Each plane shows the scene (its quarters differ in U and V).
  const std::vector<std::uint8_t> y_plane = tsup::read_file(local + ".y"), uv = tsup::read_file(local + ".uv");
  ASSERT_EQ(y_plane.size(), static_cast<std::size_t>(pitch) * h);
  ASSERT_EQ(uv.size(), y_plane.size());
  const std::string size = std::to_string(pitch) + "x" + std::to_string(h), nv16_i420 = local + ".nv16.i420";
  tool("ffmpeg -v error -y -f rawvideo -pix_fmt gray -s " + size + " -i " + local + ".y -f rawvideo -pix_fmt gray -s " +
       size + " -i " + local +
       ".uv -filter_complex \"[1]transpose=0,il=l=d,split[a][b];[a]crop=iw:ih/2:0:0,transpose=0[u];"
       "[b]crop=iw:ih/2:0:ih/2,transpose=0[v];[0][u][v]mergeplanes=0x001020:yuv422p,crop=" +
       std::to_string(w) + ":" + std::to_string(h) + ":0:0[o]\" -map \"[o]\" -f rawvideo -pix_fmt yuv420p " + nv16_i420);
  const auto planes = key_values(tool(tsup::python3() + " " + IMAGE_TEST_TOOLS + "/plane_psnr.py " + nv16_i420 +
                                      " " + scene_file(w, h) + " " + std::to_string(w) + " " + std::to_string(h)));
  for (const char* p : {"psnr_y", "psnr_u", "psnr_v"}) {
    ASSERT_EQ(planes.count(p), 1u) << p;
    EXPECT_GE(std::stod(planes.at(p)), 30.0) << p;
  }
  EXPECT_NE(c.console.find("@@@@@ RAW size: 960*720, raw_pitch: 960"), std::string::npos);
  EXPECT_NE(c.console.find("@@@@@ YUV size: 960*720, yuv_pitch: " + std::to_string(pitch)), std::string::npos);
}

// The radial scene: luma falls off as 1 - 0.4 r^2 (r = 1 at the corners).
void radial(std::uint32_t, int w, int h, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
  const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0, r2max = cx * cx + cy * cy;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const double r2 = ((c - cx) * (c - cx) + (r - cy) * (r - cy)) / r2max;
      y[r * w + c] = static_cast<std::uint8_t>(220.0 * (1.0 - 0.4 * r2) + 0.5);
    }
  std::memset(u, 128, static_cast<std::size_t>((w + 1) / 2) * ((h + 1) / 2));
  std::memset(v, 128, static_cast<std::size_t>((w + 1) / 2) * ((h + 1) / 2));
}

struct VigRun {
  int answer = -99;
  std::array<UB, IMG_VIG_CAL_ARG_SIZE> arg{};
  std::vector<UB> record;
  int bayer = -1;
  UW heap_before = 0, heap_after = 0;
};

// The vignette calibration on the radial scene from the preview: 64-pixel
// cells, unity 128, strength 1024, the raw and both gain files; then once
// more with a limit below the ratio.
TEST_F(CaptureCard, VignetteCalibrationOfARadialSceneMatchesTheSavedRaw) {
  const std::string img = make_card("vigcal");
  VigRun ok, low;
  std::string console;
  fwh::Run r = on_board(img, radial, true, [&] {
        void* out = nullptr;
        ASSERT_EQ(get_mpl(HEAP_MPLID, IMG_VIG_RECORD_SIZE, &out), E_OK);
        for (VigRun* run : {&ok, &low}) {
          // Each run from a fresh preview: the recorder gives the preview
          // back only when asked after a raw capture.
          if (run == &low) {
            EXPECT_EQ(AMP_config(0, 0x30000000u), 0);
            ASSERT_EQ(AMP_config(1, 0x30000000u), 0);
            dcfcard::hmi_until(REC_PREVIEW, 10000);
          }
          UB* a = run->arg.data();
          a[8] = 0, a[10] = 1, a[12] = 0x00, a[13] = 0x04;  // 64-pixel cells, unity 128, strength 1024
          a[9] = run == &ok ? IMG_VIG_FILE_RAW | IMG_VIG_FILE_GAIN_BIN | IMG_VIG_FILE_GAIN_TXT : 0;
          if (run == &low) a[2] = 0x01, a[3] = 0x04;  // a limit of 1025
          const UW at = dram_addr(out);
          for (int k = 0; k < 4; ++k) a[20 + k] = static_cast<UB>(at >> (8 * k));
          std::memset(out, 0x5a, IMG_VIG_RECORD_SIZE);
          T_RMPL before{}, after{};
          ref_mpl(HEAP_MPLID, &before);
          run->answer = mw_simgmgr_cmd(0xb60008b4u, reinterpret_cast<VP_INT>(a), 0);
          ref_mpl(HEAP_MPLID, &after);
          run->heap_before = before.fmplsz, run->heap_after = after.fmplsz;
          run->record.assign(static_cast<UB*>(out), static_cast<UB*>(out) + IMG_VIG_RECORD_SIZE);
          run->bayer = img_ctx.bayer;
        }
        rel_mpl(HEAP_MPLID, out);
      });
  console = r.console;
  ASSERT_TRUE(r.body_finished) << r.detail << tail(console);
  tsup::expect_fsck_clean(img);
  EXPECT_EQ(ok.answer, 0) << tail(console);
  const int across = ok.arg[16], down = ok.arg[17];
  EXPECT_EQ(across, 16) << "960 / 64 rounded up, plus 1";
  EXPECT_EQ(down, 13) << "720 / 64 rounded up, plus 1";
  const UW ratio = static_cast<UW>(ok.arg[14] | ok.arg[15] << 8);
  EXPECT_GT(ratio, 1400u) << "the corners are darker";
  // The reference measures the saved raw by the same rules.
  const std::string raw = rectest::copy_out(img, "vigcal_before_1.raw");
  const std::string ref_out = temp_path("vigcal_ref");
  const int pitch = 960;
  tool(tsup::python3() + " " + VIG_REF + " vig " + raw + " 960 720 " + std::to_string(pitch) + " 64 " +
       std::to_string(ok.bayer) + " 1024 1 " + ref_out);
  const std::vector<std::uint8_t> want = tsup::read_file(ref_out);
  const auto eol = static_cast<std::size_t>(std::find(want.begin(), want.end(), '\n') - want.begin());
  ASSERT_LT(eol, want.size());
  std::istringstream head(std::string(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(eol)));
  int r_across = 0, r_down = 0;
  UW r_ratio = 0;
  head >> r_across >> r_down >> r_ratio;
  EXPECT_EQ(r_across, across);
  EXPECT_EQ(r_down, down);
  EXPECT_NEAR(static_cast<double>(ratio), static_cast<double>(r_ratio), 1.0);
  const std::size_t count = static_cast<std::size_t>(across * down);
  ASSERT_EQ(want.size(), eol + 1 + count * 12);
  const UB* ref_gains = want.data() + eol + 1 + count * 8;
  static const char* kName[4] = {"R", "B", "Ge", "Go"};
  for (int c = 0; c < 4; ++c) {
    SCOPED_TRACE(kName[c]);
    const std::string base = std::string("vigcal_gain_") + kName[c] + "_1";
    const std::vector<UB> bin = tsup::read_file(rectest::copy_out(img, base + ".bin"));
    ASSERT_EQ(bin.size(), count);
    EXPECT_TRUE(std::equal(bin.begin(), bin.end(), ref_gains + count * static_cast<std::size_t>(c)))
        << "gains as the reference computes them";
    // The text file: "%d\t" per cell, a line per row, the same gains.
    std::istringstream text(tsup::read_text(rectest::copy_out(img, base + ".txt")));
    std::string line;
    std::vector<UB> from_text;
    int lines = 0;
    while (std::getline(text, line)) {
      ++lines;
      EXPECT_EQ(line.back(), '\t');
      std::istringstream cells(line);
      int g = 0;
      while (cells >> g) from_text.push_back(static_cast<UB>(g));
    }
    EXPECT_EQ(lines, down);
    EXPECT_EQ(from_text, bin);
    // The output record carries the same table in the pattern's place.
    int sites[4] = {};
    ASSERT_TRUE(img_bayer_sites(ok.bayer, sites));
    const std::size_t table = IMG_VIG_TABLE_AT + static_cast<std::size_t>(sites[c]) * IMG_VIG_MAX_CELLS;
    EXPECT_TRUE(std::equal(bin.begin(), bin.end(), ok.record.begin() + static_cast<std::ptrdiff_t>(table)));
  }
  EXPECT_EQ(ok.record[0], 1);
  EXPECT_EQ(ok.record[2], across);
  EXPECT_EQ(ok.record[3], down);
  EXPECT_NE(console.find("Leaving vlta_img_cal_vignette"), std::string::npos);
  // Below the ratio: refused, nothing written, the pools as before.
  EXPECT_EQ(low.answer, -1);
  EXPECT_NE(console.find("Calibration fail: Max/Min ratio exceed threshold"), std::string::npos);
  EXPECT_TRUE(std::all_of(low.record.begin(), low.record.end(), [](UB b) { return b == 0x5a; }));
  EXPECT_EQ(ok.heap_after, ok.heap_before);
  EXPECT_EQ(low.heap_after, low.heap_before);
}

void black(std::uint32_t, int w, int h, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
  std::memset(y, 0, static_cast<std::size_t>(w) * h);
  std::memset(u, 128, static_cast<std::size_t>((w + 1) / 2) * ((h + 1) / 2));
  std::memset(v, 128, static_cast<std::size_t>((w + 1) / 2) * ((h + 1) / 2));
}

// The black-level calibration on a black scene: ten levels, each the
// negated largest site mean of the centre, the sensor's black level 64
// whatever the gain; the calibration in force kept. Its ten raw captures run one after the
// other from the preview: each gives the IAV memory it took back.
TEST_F(CaptureCard, BlackLevelCalibrationStoresTheNegatedLevelOfEachGain) {
  const std::string img = make_card("blccal");
  int answer = -99;
  std::array<UB, IMG_BLC_CAL_OUT_SIZE> out{};
  std::array<UB, 40> cal_before{}, cal_after{};
  std::uint32_t iav_before = 0, iav_after = 0;
  fwh::Run r = on_board(img, black, true, [&] {
        img_get_blc_cal(cal_before.data());
        out.fill(0xee);
        iav_before = iav_mpl_ref();
        answer = mw_simgmgr_cmd(0xb60008b6u, reinterpret_cast<VP_INT>(out.data()), 0);
        dly_tsk(200);
        iav_after = iav_mpl_ref();
        img_get_blc_cal(cal_after.data());
      });
  ASSERT_TRUE(r.body_finished) << r.detail << tail(r.console);
  EXPECT_EQ(answer, 0) << tail(r.console);
  for (int at : {0, 20})
    for (int level = 0; level < 5; ++level) {
      const int v = static_cast<std::int16_t>(out[static_cast<std::size_t>(at + 2 * level)] |
                                              out[static_cast<std::size_t>(at + 2 * level + 1)] << 8);
      EXPECT_EQ(v, -64) << "at " << at << " level " << level;
    }
  for (std::size_t i = 10; i < 20; ++i) EXPECT_EQ(out[i], 0xee) << "bytes 10..19 untouched";
  EXPECT_EQ(cal_after, cal_before);
  for (const char* line : {"$$$ updated_ae_info.agc_index:"})
    EXPECT_NE(r.console.find(line), std::string::npos) << line;
  std::size_t captures = 0;
  for (std::size_t at = r.console.find("raw picture, muxer finish"); at != std::string::npos;
       at = r.console.find("raw picture, muxer finish", at + 1))
    ++captures;
  EXPECT_EQ(captures, 10u) << tail(r.console);
  EXPECT_EQ(iav_after, iav_before) << "each capture's JPEG object given back";
}

// The other captures, each from its own preview: 0x814 writes the dump,
// black levels, raw and planes under one name as 0x813 does; 0x815 and
// 0x816 only the raw, rows of the width.
TEST_F(CaptureCard, SensorAndRawOnlyCapturesWriteTheirFiles) {
  const std::string img = make_card("capothers");
  struct Row {
    std::uint32_t cmd;
    std::vector<std::string> exts;
    int answer = -99;
    std::uint32_t w = 0, h = 0;
    double ge = 1;
  };
  std::vector<Row> rows = {{0xb6000814u, {"bin", "blk", "raw", "uv", "y"}},
                           {0xb6000815u, {"raw"}},
                           {0xb6000816u, {"raw"}}};
  // A boot each: after a raw capture the recorder takes no other picture.
  std::string console;
  for (Row& row : rows) {
    fwh::Run r = on_board(img, quarters, true, [&] {
      row.answer = mw_simgmgr_cmd(row.cmd, 0, 0);
      // G x E as the sensor stood at the picture: a still raw capture (0x21)
      // takes it in the still mode and exposure and gives the video set-up
      // back after, so the registers now do not describe it.
      const dspm::RawLook& look = fwh::board().dsp().stills().raw_look();
      row.ge = static_cast<double>(look.num) / static_cast<double>(look.den);
      std::uint32_t addr = 0, pitch = 0;
      iav_get_raw_pic_info(&addr, &pitch, &row.w, &row.h);
    });
    ASSERT_TRUE(r.body_finished) << r.detail << tail(console);
    console += r.console;
  }
  tsup::expect_fsck_clean(img);
  std::map<std::string, std::vector<std::string>> by_stem;
  for (const std::string& f : dcfcard::card_files(img, "DCIM")) {
    const auto dot = f.rfind('.');
    if (dot == std::string::npos || f.back() == '/') continue;
    const std::string path = f.substr(f.find("DCIM/"));
    by_stem[path.substr(0, path.rfind('.'))].push_back(f.substr(dot + 1));
  }
  ASSERT_EQ(by_stem.size(), rows.size()) << tail(console);
  auto stem = by_stem.begin();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cmd);
    EXPECT_EQ(row.answer, 0) << tail(console);
    std::vector<std::string> exts = stem->second;
    std::sort(exts.begin(), exts.end());
    EXPECT_EQ(exts, row.exts);
    const bool raw_only = row.cmd != 0xb6000814u;
    const std::string raw = rectest::copy_out(img, stem->first + ".raw");
    const std::uint32_t pitch = raw_only ? row.w : ((row.w + 15) & ~15u);
    EXPECT_EQ(tsup::read_file(raw).size(), std::size_t{pitch} * row.h * 2);
    const auto kv = key_values(tool(tsup::python3() + " " + CAPTURE_READ + " " + raw.substr(0, raw.size() - 4) + " " +
                                    std::to_string(row.w) + " " + std::to_string(row.h)));
    EXPECT_EQ(kv.at("errors"), "");
    EXPECT_EQ(kv.at("over_12_bits"), "0");
    const std::vector<int> s = ints(kv.at("sites_1"));
    ASSERT_EQ(s.size(), 4u);
    EXPECT_NEAR(s[1], rgb12(1, row.ge)[0], 48) << "the red site of the top-right quarter";
    if (raw_only) {
      EXPECT_NE(console.find("Width x Height = " + std::to_string(row.w) + " x " + std::to_string(row.h)),
                std::string::npos);
    }
    ++stem;
  }
}

// A card with room for the dump and the black levels but not for the
// picture (the recorder refuses to capture): the capture answers -1 and
// removes the files it wrote; the card stays clean.
TEST_F(CaptureCard, ACaptureTheCardCannotHoldLeavesNoFile) {
  const std::string img = make_card("capfull");
  int st = 0;
  std::string said = tsup::mtools("mdir ::", img, &st);
  ASSERT_EQ(st, 0) << said;
  std::string digits;
  const auto at = said.rfind(" bytes free");
  ASSERT_NE(at, std::string::npos) << said;
  for (std::size_t i = said.rfind('\n', at) + 1; i < at; ++i)
    if (said[i] >= '0' && said[i] <= '9') digits += said[i];
  // Room for a few clusters of the capture, less than its raw.
  const long long keep = 256 * 1024;
  const std::string fill = temp_path("capfull_fill");
  said = run("truncate -s " + std::to_string(std::stoll(digits) - keep) + " " + fill + " 2>&1", &st);
  ASSERT_EQ(st, 0) << said;
  said = tsup::mtools("mcopy " + fill + " ::FILL.BIN", img, &st);
  ASSERT_EQ(st, 0) << said;
  std::remove(fill.c_str());
  int answer = -99;
  fwh::Run r = on_board(img, quarters, true, [&] { answer = mw_simgmgr_cmd(0xb6000813u, 0, 0); });
  ASSERT_TRUE(r.body_finished) << r.detail << tail(r.console);
  EXPECT_EQ(answer, -1) << tail(r.console);
  EXPECT_NE(r.console.find("raw capture: the recorder took no picture"), std::string::npos) << tail(r.console);
  std::string stem;
  EXPECT_TRUE(capture_files(img, &stem).empty()) << "the dump and black levels written first are gone";
  tsup::expect_fsck_clean(img);
}

// Without a preview the recorder takes no picture: each capture command
// answers -1 and removes what it wrote; the task's path mode and the kept
// encoder configuration are as before.
TEST_F(CaptureCard, ACaptureWithoutAPictureAnswersMinusOneAndLeavesNoFile) {
  const std::string img = make_card("capfail");
  struct Row {
    std::uint32_t cmd;
    int answer = -99, mode_before = -1, mode_after = -1;
    std::array<UB, 20> enc_before{}, enc_after{};
  };
  std::vector<Row> rows = {{0xb6000813u}, {0xb6000814u}, {0xb6000815u}, {0xb6000816u}};
  fwh::Run r = on_board(img, nullptr, false, [&] {
        ASSERT_NO_FATAL_FAILURE(set_kept_encoder_config());
        for (Row& row : rows) {
          row.mode_before = ff_get_task_mode();
          img_get_enc_config(row.enc_before.data());
          row.answer = mw_simgmgr_cmd(row.cmd, 0, 0);
          row.mode_after = ff_get_task_mode();
          img_get_enc_config(row.enc_after.data());
        }
      });
  ASSERT_TRUE(r.body_finished) << r.detail << tail(r.console);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cmd);
    EXPECT_EQ(row.answer, -1);
    EXPECT_EQ(row.mode_after, row.mode_before);
    EXPECT_EQ(row.enc_after, row.enc_before);
  }
  std::string stem;
  EXPECT_TRUE(capture_files(img, &stem).empty()) << "no file of a failed capture stays";
  tsup::expect_fsck_clean(img);
}

}  // namespace

void put16(std::uint8_t* p, unsigned v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// The raw encode hands the recorder its picture record: the recorder reads
// the same fields at the same places.
static_assert(sizeof(img_raw_enc_param_t) == sizeof(rec_mem_picture_t));
static_assert(offsetof(img_raw_enc_param_t, resolution) == offsetof(rec_mem_picture_t, resolution));
static_assert(offsetof(img_raw_enc_param_t, luma) == offsetof(rec_mem_picture_t, luma));
static_assert(offsetof(img_raw_enc_param_t, chroma) == offsetof(rec_mem_picture_t, chroma));
static_assert(offsetof(img_raw_enc_param_t, chroma_pitch) == offsetof(rec_mem_picture_t, chroma_pitch));
static_assert(offsetof(img_raw_enc_param_t, width) == offsetof(rec_mem_picture_t, width));

// A mode entry sends the kept sensor input and RGB-to-RGB records (a
// second entry sends what was kept since, not the style's); the raw
// encode's first frame sends the raw input {4, 1, the sensor bytes}. What
// the DSP model reads of each command is compared.
TEST_F(CaptureCard, ModeEntryAndRawEncodeSendTheKeptRecordsAsTheDspReadsThem) {
  const std::string img = make_card("modesetup");
  dspm::SensorInput entry{}, encode{};
  dspm::RgbToRgb matrix{};
  int mode = -1;
  fwh::Run r = on_board(img, quarters, true, [&] {
    mode = img_get_cur_mode();
    ASSERT_EQ(mw_simgmgr_cmd(0xb6000900u, 0, 0), 0);
    const UB input[12] = {2, 1, 12, 3, 0, 1, 0, 1, 0, 0, 0, 7};
    std::memcpy(img_ctx.sensor_input, input, sizeof input);
    img_ctx.sensor_bytes[0] = 10;
    img_ctx.sensor_bytes[1] = 2;
    const int cc[9] = {1100, -60, -16, -200, 1300, -76, 30, -400, 1394};
    for (int i = 0; i < 9; ++i) put16(img_ctx.cc_cur + 2 * i, static_cast<unsigned>(cc[i]) & 0xffffu);
    ASSERT_EQ(mw_simgmgr_cmd(0xb6000900u, 0, 0), 0);
    dly_tsk(100);
    entry = fwh::board().dsp().sensor_input();
    matrix = fwh::board().dsp().rgb_to_rgb();
    EXPECT_EQ(img_raw_encode_step(1), 0);
    dly_tsk(100);
    encode = fwh::board().dsp().sensor_input();
  });
  ASSERT_TRUE(r.body_finished) << r.detail << tail(r.console);
  ASSERT_GE(mode, 1);
  ASSERT_LE(mode, 19);
  ASSERT_TRUE(entry.seen);
  EXPECT_EQ(entry.sensor_id, 2);
  EXPECT_EQ(entry.field_format, 1);
  EXPECT_EQ(entry.resolution, 12);
  EXPECT_EQ(entry.pattern, 3);
  EXPECT_EQ(entry.first_line, (std::array<std::uint8_t, 8>{0, 1, 0, 1, 0, 0, 0, 7}));
  ASSERT_TRUE(matrix.seen);
  EXPECT_EQ(matrix.matrix, (std::array<std::int16_t, 9>{1100, -60, -16, -200, 1300, -76, 30, -400, 1394}));
  EXPECT_EQ(encode.sensor_id, 4);
  EXPECT_EQ(encode.field_format, 1);
  EXPECT_EQ(encode.resolution, 10);
  EXPECT_EQ(encode.pattern, 2);
  EXPECT_EQ(encode.first_line, (std::array<std::uint8_t, 8>{}));
  EXPECT_NE(r.console.find("=== raw encode 1st vsync ==="), std::string::npos);
  EXPECT_NE(r.console.find("VD: 1 RAW addr: 0x"), std::string::npos);
}

// The raw of a 0x815 capture of the four quarters, copied on the card to
// "INJECT.RAW" for a later boot to inject: its bytes, width and height.
struct InjectFile {
  std::vector<std::uint8_t> raw;
  std::uint32_t w = 0, h = 0;
  std::string local;
};
void raw_for_injection(const std::string& img, InjectFile* out) {
  fwh::Run r1 = on_board(img, quarters, true, [&] {
    ASSERT_EQ(mw_simgmgr_cmd(0xb6000815u, 0, 0), 0);
    std::uint32_t a = 0, p = 0;
    iav_get_raw_pic_info(&a, &p, &out->w, &out->h);
  });
  ASSERT_TRUE(r1.body_finished) << r1.detail << tail(r1.console);
  std::string stem;
  std::map<std::string, std::string> files = capture_files(img, &stem);
  ASSERT_EQ(files.count("raw"), 1u);
  out->local = rectest::copy_out(img, files["raw"]);
  out->raw = tsup::read_file(out->local);
  ASSERT_EQ(out->raw.size(), std::size_t{out->w} * out->h * 2);
  int st = 0;
  tsup::mtools("mcopy -o " + out->local + " ::INJECT.RAW", img, &st);
  ASSERT_EQ(st, 0);
}

// An injection record of a w x h raw at `path`, unity gains, a linear gamma.
std::vector<UB> inject_record(std::uint32_t w, std::uint32_t h, const char* path) {
  std::vector<UB> rec(img_inject::kSize);
  rec[img_inject::kMode] = 3;
  put16(&rec[img_inject::kWidth], w);
  put16(&rec[img_inject::kHeight], h);
  for (int i = 0; i < 3; ++i) put16(&rec[img_inject::kWbGains + 2 * i], 1024);
  for (int i = 0; i < 768; ++i) put16(&rec[img_inject::kGamma + 2 * i], (i % 256) * 4);
  std::strcpy(reinterpret_cast<char*>(&rec[img_inject::kPath]), path);
  return rec;
}

// A raw the capture wrote (the four quarters) goes back into the DSP's raw
// area of a later boot that took a grey picture: the area holds the file
// when the injection posts its record, and the record carries the area.
// A file that is not there gives the open's error, one larger than the
// area -1 with the area untouched. The injection's raw-to-YUV state codes
// the area as it is: no new raw is taken over it.
TEST_F(CaptureCard, AnInjectedRawFillsTheDspsRawAreaBeforeItsRecordIsPosted) {
  const std::string img = make_card("inject");
  InjectFile in;
  ASSERT_NO_FATAL_FAILURE(raw_for_injection(img, &in));
  const std::uint32_t w = in.w, h = in.h;
  const std::vector<std::uint8_t>& raw = in.raw;
  const std::string& raw_local = in.local;

  int answer = -99, missing = -99, too_big = -99;
  bool grey_kept = false, area_was_file = false, area_after = false;
  std::uint32_t posted[2] = {};
  std::uint32_t area = 0;
  static std::function<void(UW, VP_INT)> on_message;
  fwh::Run r2 = on_board(img, grey, true, [&] {
    ASSERT_EQ(mw_simgmgr_cmd(0xb6000815u, 0, 0), 0);  // the grey fills the raw area
    std::uint32_t pitch = 0, aw = 0, ah = 0;
    iav_get_raw_pic_info(&area, &pitch, &aw, &ah);
    ASSERT_EQ(aw, w);
    auto area_rows = [&] {
      std::vector<std::uint8_t> out;
      for (std::uint32_t row = 0; row < h; ++row) {
        const auto* p = static_cast<const std::uint8_t*>(dram_span(area + row * pitch, 2 * w));
        if (p == nullptr) return std::vector<std::uint8_t>{};
        out.insert(out.end(), p, p + 2 * w);
      }
      return out;
    };
    const std::vector<std::uint8_t> grey_rows = area_rows();
    ASSERT_NE(grey_rows, raw);
    on_message = [&](UW code, VP_INT w1) {
      if (code != 18) return;
      area_was_file = area_rows() == raw;
      const auto* b = reinterpret_cast<const UB*>(w1);
      if (b != nullptr)
        for (int i = 0; i < 2; ++i)
          posted[i] = static_cast<std::uint32_t>(b[4 + 4 * i] | b[5 + 4 * i] << 8 | b[6 + 4 * i] << 16 |
                                                 static_cast<std::uint32_t>(b[7 + 4 * i]) << 24);
    };
    imgr_set_spy([](UW code, VP_INT w1, VP_INT) { on_message(code, w1); });
    std::vector<UB> rec = inject_record(w + 16, h, "D:\\NONE.RAW");
    missing = mw_simgmgr_cmd(0xb600084bu, reinterpret_cast<VP_INT>(rec.data()), 0);
    std::strcpy(reinterpret_cast<char*>(&rec[img_inject::kPath]), "D:\\INJECT.RAW");
    too_big = mw_simgmgr_cmd(0xb600084bu, reinterpret_cast<VP_INT>(rec.data()), 0);
    grey_kept = area_rows() == grey_rows;
    put16(&rec[img_inject::kWidth], w);
    answer = mw_simgmgr_cmd(0xb600084bu, reinterpret_cast<VP_INT>(rec.data()), 0);
    imgr_set_spy(nullptr);
    area_after = area_rows() == raw;
  });
  ASSERT_TRUE(r2.body_finished) << r2.detail << tail(r2.console);
  EXPECT_LT(missing, 0) << "a file that is not there";
  EXPECT_NE(r2.console.find("fopen failed ("), std::string::npos);
  EXPECT_EQ(too_big, -1);
  EXPECT_TRUE(grey_kept) << "a refused file leaves the area";
  EXPECT_EQ(answer, 0) << tail(r2.console);
  EXPECT_TRUE(area_was_file) << "the area holds the file when the record is posted";
  EXPECT_EQ(posted[0], area);
  EXPECT_EQ(posted[1], area);
  EXPECT_TRUE(area_after) << "the raw-to-YUV state takes no new raw over the injected one";
  EXPECT_NE(r2.console.find("file size: " + std::to_string(raw.size()) + " bytes"), std::string::npos);
  EXPECT_NE(r2.console.find("fopen 'D:\\INJECT.RAW' for reading"), std::string::npos);
  EXPECT_EQ(img_raw_inject_mode(), 3);
  tsup::expect_fsck_clean(img);
  std::remove(raw_local.c_str());
  std::remove(img.c_str());
}

// The whole road of an injected raw: a quarters raw captured in one boot is
// injected in a boot whose sensor sees grey; the raw-to-YUV state codes the
// DSP's raw area from memory (the image side's raw encode hands the
// recorder its picture) into one JPEG on the card, which djpeg decodes to
// the injected picture: python3 demosaics the raw file and compares. The
// state ends with its picture: recorder and image pipeline are back in
// preview, and a raw capture runs again.
TEST_F(CaptureCard, AnInjectedRawIsCodedToAJpegOnTheCardThatShowsIt) {
  for (const char* t : {"djpeg", "jpeginfo"}) tsup::require_tool(t);
  const std::string img = make_card("injectjpeg");
  InjectFile in;
  ASSERT_NO_FATAL_FAILURE(raw_for_injection(img, &in));
  std::vector<std::string> before;
  for (const std::string& f : dcfcard::card_files(img, "DCIM")) before.push_back(f);

  int answer = -99, after_preview = -99, image_state = -1, again = -99;
  std::vector<std::uint32_t> hmsg;
  fwh::Run r = on_board(img, grey, false, [&] {
    static const char16_t kJpg[5] = {u'J', u'P', u'G', 0, 0};
    VP_INT ff[4] = {4, amp_ids.exifmux, 0, reinterpret_cast<VP_INT>(kJpg)};
    ASSERT_EQ(mw_recorder_cmd(0xba002015u, 1, reinterpret_cast<VP_INT>(ff)), 0);
    VP_INT st[4] = {4, amp_ids.stream_fio, 0, 0};
    ASSERT_EQ(mw_recorder_cmd(0xba002020u, 1, reinterpret_cast<VP_INT>(st)), 0);
    ASSERT_EQ(AMP_config(1, 0x30000000u), 0);
    dcfcard::hmi_until(REC_PREVIEW, 10000);
    ASSERT_EQ(mw_simgmgr_cmd(0xb6000815u, 0, 0), 0);  // the grey fills the raw area
    dcfcard::hmi_until(REC_PREVIEW, 10000);              // the capture's own words
    std::vector<UB> rec = inject_record(in.w, in.h, "D:\\INJECT.RAW");
    answer = mw_simgmgr_cmd(0xb600084bu, reinterpret_cast<VP_INT>(rec.data()), 0);
    hmsg = dcfcard::hmi_until(REC_PREVIEW, 20000);
    after_preview = mw_recorder_cmd(0xba002003u, 1, 0) & 0xff;
    dly_tsk(200);
    image_state = img_ctx.pipeline_state;
    // The raw area serves a later capture as before.
    again = mw_simgmgr_cmd(0xb6000815u, 0, 0);
    ASSERT_EQ(AMP_config(0, 0x30000000u), 0);
    dcfcard::hmi_until(REC_IDLE, 10000);
  });
  ASSERT_TRUE(r.body_finished) << r.detail << tail(r.console);
  EXPECT_EQ(answer, 0) << tail(r.console);
  std::string words;
  for (std::uint32_t m : hmsg) words += std::to_string(m) + " ";
  EXPECT_NE(std::find(hmsg.begin(), hmsg.end(), HMSG_IMAGE_DONE), hmsg.end()) << words;
  EXPECT_NE(r.console.find("=== raw encode 1st vsync ==="), std::string::npos);
  EXPECT_EQ(r.console.find("raw injection: the pipeline did not come back to preview"), std::string::npos)
      << "the injection's wait ends with the request back to preview";
  EXPECT_EQ(after_preview, REC_PREVIEW) << "the raw-to-YUV state ends with its picture";
  EXPECT_EQ(image_state, 1);
  EXPECT_EQ(again, 0) << tail(r.console);
  tsup::expect_fsck_clean(img);
  std::vector<std::string> jpgs;
  for (const std::string& f : dcfcard::card_files(img, "DCIM"))
    if (std::find(before.begin(), before.end(), f) == before.end() && f.size() > 4 && f.substr(f.size() - 4) == ".JPG")
      jpgs.push_back(f.substr(f.find("DCIM/")));
  ASSERT_EQ(jpgs.size(), 1u) << tail(r.console);
  const std::string file = rectest::copy_out(img, jpgs[0]);
  ASSERT_NE(file, "");
  EXPECT_NE(tool("jpeginfo -c " + file).find(" OK"), std::string::npos);
  const std::string ppm = temp_path("injected.ppm");
  int st = -1;
  run("djpeg -pnm -outfile " + ppm + " " + file, &st);
  ASSERT_EQ(st, 0);
  const std::map<std::string, std::string> kv =
      key_values(tool(tsup::python3() + " " + IMAGE_TEST_TOOLS + "/raw_jpeg_psnr.py " + in.local + " " +
                      std::to_string(in.w) + " " + std::to_string(in.h) + " " + ppm));
  ASSERT_EQ(kv.count("errors"), 0u) << kv.at("errors");
  EXPECT_EQ(kv.at("jpeg_w"), std::to_string(in.w));
  EXPECT_EQ(kv.at("jpeg_h"), std::to_string(in.h));
  EXPECT_GE(std::stod(kv.at("psnr_y")), 30.0) << "the JPEG shows the injected quarters, not the sensor's grey";
  EXPECT_GE(std::stod(kv.at("psnr_rgb")), 28.0);
  for (const std::string& p : {file, ppm, in.local}) std::remove(p.c_str());
  std::remove(img.c_str());
}

// The raw-to-YUV state asked for before any capture left a raw picture:
// the image side has nothing to hand over, and the state ends at once
// instead of holding the recorder in its capture state; no file is made.
TEST_F(CaptureCard, TheRawToYuvStateWithoutARawPictureGoesBackToPreview) {
  const std::string img = make_card("rawtoyuv_none");
  int state = -1, image_state = -1, ready = -99;
  std::vector<std::uint32_t> hmsg;
  fwh::Run r = on_board(img, grey, true, [&] {
    AMP_config(4, 0x30020002u);
    hmsg = dcfcard::hmi_until(REC_PREVIEW, 5000);
    dly_tsk(200);
    state = mw_recorder_cmd(0xba002003u, 1, 0) & 0xff;
    image_state = img_ctx.pipeline_state;
    ready = mw_recorder_cmd(0xba00203fu, 1, 0);
  });
  ASSERT_TRUE(r.body_finished) << r.detail << tail(r.console);
  EXPECT_EQ(state, REC_PREVIEW) << tail(r.console);
  EXPECT_EQ(image_state, 1);
  EXPECT_EQ(ready, 0) << "not capturing";
  EXPECT_NE(std::find(hmsg.begin(), hmsg.end(), std::uint32_t{REC_PREVIEW}), hmsg.end());
  int st = -1;
  const std::string all = tsup::mtools("mdir -/ -b ::", img, &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(all.find(".JPG"), std::string::npos) << all;
  tsup::expect_fsck_clean(img);
  std::remove(img.c_str());
}

namespace {

// A file one byte (or one row) larger than the DSP's raw area, with the
// record's size unset (the file read flat) or set to the whole area (the
// file read by rows): each is refused with -1 before any byte is read, the
// area keeps the grey picture and the byte after the area is untouched.
TEST_F(CaptureCard, AnInjectedFileLargerThanTheRawAreaIsRefusedWhateverTheRecordsSize) {
  struct Case {
    const char* name;
    bool sized;
    bool whole_row;  // one row more rather than one byte
  };
  const Case cases[] = {
      {"no size, one byte over", false, false},
      {"no size, one row over", false, true},
      {"the area's size, one byte over", true, false},
  };
  const std::string img = make_card("injbig");
  std::vector<int> answers;
  std::vector<bool> area_kept, after_kept;
  std::uint64_t area_size = 0;
  fwh::Run r = on_board(img, grey, true, [&] {
    ASSERT_EQ(mw_simgmgr_cmd(0xb6000815u, 0, 0), 0);  // the grey fills the raw area
    std::uint32_t area = 0, pitch = 0, aw = 0, ah = 0;
    iav_get_raw_pic_info(&area, &pitch, &aw, &ah);
    ASSERT_NE(area, 0u);
    area_size = std::uint64_t{pitch} * ah;
    const auto* span = static_cast<const std::uint8_t*>(dram_span(area, static_cast<std::uint32_t>(area_size) + pitch));
    ASSERT_NE(span, nullptr);
    const std::vector<std::uint8_t> before(span, span + area_size + pitch);
    for (const Case& c : cases) {
      const std::size_t bytes = area_size + (c.whole_row ? pitch : 1);
      const int saved = ff_get_task_mode();
      ff_set_own_task_mode(1);
      ff_file_t* f = ff_fopen(u"D:\\BIG.RAW", u"w");
      ASSERT_NE(f, nullptr);
      const std::vector<std::uint8_t> data(bytes, 0x3c);
      ASSERT_EQ(ff_fwrite(data.data(), 1, static_cast<std::uint32_t>(bytes), f), bytes);
      ASSERT_EQ(ff_fclose(f), 0);
      ff_set_own_task_mode(saved);
      std::vector<UB> rec = inject_record(c.sized ? aw : 0, c.sized ? ah : 0, "D:\\BIG.RAW");
      answers.push_back(mw_simgmgr_cmd(0xb600084bu, reinterpret_cast<VP_INT>(rec.data()), 0));
      area_kept.push_back(std::equal(span, span + area_size, before.begin()));
      after_kept.push_back(std::equal(span + area_size, span + area_size + pitch, before.begin() + area_size));
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail << tail(r.console);
  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(answers[i], -1) << tail(r.console);
    EXPECT_TRUE(area_kept[i]) << "the area keeps its picture";
    EXPECT_TRUE(after_kept[i]) << "what follows the area is not written";
  }
  EXPECT_NE(r.console.find("raw injection: " + std::to_string(area_size + 1) + " bytes do not fit the raw input area"),
            std::string::npos)
      << tail(r.console);
  EXPECT_EQ(r.console.find("raw injection: short read"), std::string::npos);
  tsup::expect_fsck_clean(img);
  std::remove(img.c_str());
}

}  // namespace

namespace {

// The card filled but for `keep` bytes.
void fill_card(const std::string& img, long long keep) {
  int st = 0;
  std::string said = tsup::mtools("mdir ::", img, &st);
  ASSERT_EQ(st, 0) << said;
  std::string digits;
  const auto at = said.rfind(" bytes free");
  ASSERT_NE(at, std::string::npos) << said;
  for (std::size_t i = said.rfind('\n', at) + 1; i < at; ++i)
    if (said[i] >= '0' && said[i] <= '9') digits += said[i];
  const std::string fill = temp_path("capshort_fill");
  said = run("truncate -s " + std::to_string(std::stoll(digits) - keep) + " " + fill + " 2>&1", &st);
  ASSERT_EQ(st, 0) << said;
  said = tsup::mtools("mcopy " + fill + " ::FILL.BIN", img, &st);
  ASSERT_EQ(st, 0) << said;
  std::remove(fill.c_str());
}

// A card with room for the recorder's picture (2025 KB) but not for the
// sensor capture's files (dump, black levels, a raw of the still window of
// about 4 MB, two planes of about 2 MB): the recorder takes the picture, a
// write runs short, and the capture answers -1, says so and removes every
// file it wrote, the raw too when a plane runs short, and has told the
// recorder to leave the raw capture; the card stays clean.
// (The video and raw-only captures write less than the recorder's 2025 KB:
// their writes cannot run short on a card the recorder accepts.)
TEST_F(CaptureCard, ACaptureWhoseWriteRunsShortAnswersMinusOneAndLeavesNoFile) {
  struct Case {
    const char* name;
    long long keep;
  };
  const Case cases[] = {{"the raw runs short", 2200 * 1024}, {"a plane runs short", 5000 * 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string img = make_card("capshort");
    ASSERT_NO_FATAL_FAILURE(fill_card(img, c.keep));
    int answer = -99, raw_running = -1, format_before = -1, format_after = -1;
    fwh::Run r = on_board(img, quarters, true, [&] {
      format_before = rec_av_ctx(0)->enc.movie.format_id;
      answer = mw_simgmgr_cmd(0xb6000814u, 0, 0);
      raw_running = rec_av_ctx(0)->raw_running;
      format_after = rec_av_ctx(0)->enc.movie.format_id;
    });
    ASSERT_TRUE(r.body_finished) << r.detail << tail(r.console);
    EXPECT_NE(r.console.find("raw picture, muxer finish"), std::string::npos) << "the recorder took the picture";
    EXPECT_EQ(answer, -1) << tail(r.console);
    EXPECT_EQ(raw_running, 0) << "the recorder left the raw capture";
    EXPECT_EQ(format_after, format_before) << "the recorder's settings are back";
    EXPECT_NE(r.console.find("raw capture: short write"), std::string::npos) << tail(r.console);
    std::string stem;
    const auto left = capture_files(img, &stem);
    EXPECT_TRUE(left.empty()) << "left: " << stem << " (" << left.size() << " files)";
    tsup::expect_fsck_clean(img);
    std::remove(img.c_str());
  }
}

}  // namespace

namespace {

// Every file handle of the file system taken (a file opened for reading
// until the next open fails): each capture's first open of a file fails.
// The capture answers -1 with its message, leaves no file, and puts back
// the task's path mode and the encoder configuration; a capture that had
// its picture (0x815/0x816 open their first file after it) has told the
// recorder to leave the raw capture: its raw settings are back.
TEST_F(CaptureCard, ACaptureWhoseFileCannotBeOpenedAnswersMinusOneAndLeavesNoFile) {
  const std::string img = make_card("capopen");
  struct Row {
    std::uint32_t cmd;
    int answer = -99, mode_before = -1, mode_after = -1, messages = 0;
    std::array<UB, 20> enc_before{}, enc_after{};
    int raw_running = -1, format_before = -1, format_after = -1;
  };
  std::vector<Row> rows = {{0xb6000815u}, {0xb6000816u}, {0xb6000813u}, {0xb6000814u}};
  int held = 0;
  std::string console;
  fwh::Run r = on_board(img, quarters, true, [&] {
    std::vector<ff_file_t*> handles;
    ASSERT_NO_FATAL_FAILURE(take_every_file_handle(handles));
    held = static_cast<int>(handles.size());
    ASSERT_NO_FATAL_FAILURE(set_kept_encoder_config());
    for (Row& row : rows) {
      const rec_av_ctx_t* c = rec_av_ctx(0);
      row.mode_before = ff_get_task_mode();
      img_get_enc_config(row.enc_before.data());
      row.format_before = c->enc.movie.format_id;
      row.answer = mw_simgmgr_cmd(row.cmd, 0, 0);
      row.mode_after = ff_get_task_mode();
      img_get_enc_config(row.enc_after.data());
      row.raw_running = c->raw_running;
      row.format_after = c->enc.movie.format_id;
      dly_tsk(300);
    }
    give_back_file_handles(handles);
  });
  ASSERT_TRUE(r.body_finished) << r.detail << tail(r.console);
  ASSERT_GT(held, 0);
  // The raw-only captures open their first file after the picture.
  const auto picture = r.console.find("raw picture, muxer finish");
  EXPECT_LT(picture, r.console.find("raw capture: cannot open a file")) << tail(r.console);
  std::size_t at = 0;
  for (Row& row : rows) {
    SCOPED_TRACE(row.cmd);
    EXPECT_EQ(row.answer, -1);
    at = r.console.find("raw capture: cannot open a file", at);
    EXPECT_NE(at, std::string::npos) << tail(r.console);
    if (at != std::string::npos) ++at;
    EXPECT_EQ(row.mode_after, row.mode_before);
    EXPECT_EQ(row.enc_after, row.enc_before);
    EXPECT_EQ(row.raw_running, 0) << "the recorder left the raw capture";
    EXPECT_EQ(row.format_after, row.format_before);
  }
  std::string stem;
  EXPECT_TRUE(capture_files(img, &stem).empty()) << "no file of a failed capture stays: " << stem;
  tsup::expect_fsck_clean(img);
}

}  // namespace

namespace {

// The calibrations when a step fails, from the preview: the vignette
// calibration whose raw file cannot be opened (every file handle taken)
// and the black-level calibration whose capture the recorder refuses (the
// IAV pool taken). Each answers -1 with its message, has told the recorder
// to leave the raw capture, and leaves its output, the statistics enables,
// the calibration in force, the encoder configuration and the task's path
// mode as they were; no calibration file stays on the card.
TEST_F(CaptureCard, CalibrationsWhoseCaptureOrFileFailsLeaveTheRawCaptureAndTheirOutputs) {
  const std::string img = make_card("calfail");
  struct Outcome {
    int answer = -99, raw_running = -1, mode_before = -1, mode_after = -1;
    std::array<UB, 8> enables_before{}, enables_after{};
    std::array<UB, 20> enc_before{}, enc_after{};
    std::vector<UB> out_after;
  } vig, blc;
  std::array<UB, 40> cal_before{}, cal_after{};
  UW heap_before = 0, heap_after = 0;
  const auto before = [](Outcome& o) {
    const UB on[8] = {1, 1, 1, 1, 0, 1, 1, 0};
    img_set_aaa_stat_enable(on);
    img_get_aaa_stat_enable(o.enables_before.data());
    img_get_enc_config(o.enc_before.data());
    o.mode_before = ff_get_task_mode();
  };
  const auto after = [](Outcome& o) {
    img_get_aaa_stat_enable(o.enables_after.data());
    img_get_enc_config(o.enc_after.data());
    o.mode_after = ff_get_task_mode();
    o.raw_running = rec_av_ctx(0)->raw_running;
  };
  fwh::Run r = on_board(img, radial, true, [&] {
    ASSERT_NO_FATAL_FAILURE(set_kept_encoder_config());
    // The vignette calibration, its raw file not to be opened.
    std::vector<ff_file_t*> handles;
    ASSERT_NO_FATAL_FAILURE(take_every_file_handle(handles));
    void* out = nullptr;
    ASSERT_EQ(get_mpl(HEAP_MPLID, IMG_VIG_RECORD_SIZE, &out), E_OK);
    std::memset(out, 0x5a, IMG_VIG_RECORD_SIZE);
    std::array<UB, IMG_VIG_CAL_ARG_SIZE> arg{};
    arg[8] = 0, arg[9] = IMG_VIG_FILE_RAW | IMG_VIG_FILE_GAIN_BIN, arg[10] = 1, arg[12] = 0x00, arg[13] = 0x04;
    const UW at = dram_addr(out);
    for (int k = 0; k < 4; ++k) arg[static_cast<std::size_t>(20 + k)] = static_cast<UB>(at >> (8 * k));
    before(vig);
    T_RMPL h0{}, h1{};
    ref_mpl(HEAP_MPLID, &h0);
    vig.answer = mw_simgmgr_cmd(0xb60008b4u, reinterpret_cast<VP_INT>(arg.data()), 0);
    ref_mpl(HEAP_MPLID, &h1);
    heap_before = h0.fmplsz, heap_after = h1.fmplsz;
    after(vig);
    vig.out_after.assign(static_cast<UB*>(out), static_cast<UB*>(out) + IMG_VIG_RECORD_SIZE);
    rel_mpl(HEAP_MPLID, out);
    give_back_file_handles(handles);
    // The black-level calibration from a fresh preview, the IAV pool taken.
    EXPECT_EQ(AMP_config(0, 0x30000000u), 0);
    ASSERT_EQ(AMP_config(1, 0x30000000u), 0);
    dcfcard::hmi_until(REC_PREVIEW, 10000);
    UB cal[40];
    for (int i = 0; i < 40; ++i) cal[i] = static_cast<UB>(0x40 + i);
    img_set_blc_cal(cal);
    img_get_blc_cal(cal_before.data());
    std::array<UB, IMG_BLC_CAL_OUT_SIZE> levels{};
    levels.fill(0xee);
    std::vector<void*> taken;
    capboard::take_iav_pool(taken);
    before(blc);
    blc.answer = mw_simgmgr_cmd(0xb60008b6u, reinterpret_cast<VP_INT>(levels.data()), 0);
    after(blc);
    capboard::give_back_iav_pool(taken);
    img_get_blc_cal(cal_after.data());
    blc.out_after.assign(levels.begin(), levels.end());
  });
  ASSERT_TRUE(r.body_finished) << r.detail << tail(r.console);
  EXPECT_EQ(vig.answer, -1) << tail(r.console);
  EXPECT_NE(r.console.find("vignette calibration: capture or files failed"), std::string::npos) << tail(r.console);
  EXPECT_EQ(vig.out_after, std::vector<UB>(IMG_VIG_RECORD_SIZE, 0x5a)) << "the output record untouched";
  EXPECT_EQ(heap_after, heap_before) << "the calibration's blocks given back";
  EXPECT_EQ(blc.answer, -1) << tail(r.console);
  EXPECT_NE(r.console.find("black-level calibration: a capture failed"), std::string::npos) << tail(r.console);
  EXPECT_EQ(blc.out_after, std::vector<UB>(IMG_BLC_CAL_OUT_SIZE, 0xee)) << "the output untouched";
  EXPECT_EQ(cal_after, cal_before) << "the calibration in force kept";
  for (const Outcome* o : {&vig, &blc}) {
    SCOPED_TRACE(o == &vig ? "vignette" : "black level");
    EXPECT_EQ(o->raw_running, 0) << "the recorder left the raw capture";
    EXPECT_EQ(o->enables_after, o->enables_before);
    EXPECT_EQ(o->enc_after, o->enc_before);
    EXPECT_EQ(o->mode_after, o->mode_before);
  }
  int st = 0;
  const std::string root = tsup::mtools("mdir -b ::", img, &st);
  EXPECT_EQ(root.find("VIGCAL"), std::string::npos) << root;
  EXPECT_EQ(root.find("vigcal"), std::string::npos) << root;
  tsup::expect_fsck_clean(img);
}

}  // namespace

// The raw sample is 64 + 16 c G E (at most 4095) for a gain and an exposure
// share other than 1: G from 0x350A:B as the sensor's gain table lays it out
// (bits 4..8 each a doubling, the low nibble sixteenths), E the exposure
// lines (0x3500-02 / 16) over the frame's lines. Each quarter's four sites,
// within two steps of c.
TEST_F(CaptureCard, RawSamplesFollowTheGainAndExposureShareOfTheSensorRegisters) {
  struct Row {
    const char* name;
    unsigned gain;  // 0x350A:B
    unsigned num, den;  // exposure lines: frame lines x num / den
  };
  const Row rows[] = {
      {"1x, half the frame", 0x000, 1, 2},
      {"2x, a quarter", 0x010, 1, 4},
      {"1.5x, a third", 0x008, 1, 3},
      {"4x, an eighth", 0x030, 1, 8},
      {"1.25x, three fifths", 0x004, 3, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    unsigned wrote = 0;
    Capture c = capture_on_board("capge", 0xb6000813u, [&] {
      const soc::Ov2710& s = fwh::board().soc().idc().sensor();
      const unsigned lines = s.frame_lines();
      wrote = lines * row.num / row.den * 16;
      sensor_write_reg(0x350a, static_cast<UB>(row.gain >> 8));
      sensor_write_reg(0x350b, static_cast<UB>(row.gain));
      sensor_write_reg(0x3500, static_cast<UB>((wrote >> 16) & 0x0f));
      sensor_write_reg(0x3501, static_cast<UB>(wrote >> 8));
      sensor_write_reg(0x3502, static_cast<UB>(wrote));
    });
    ASSERT_TRUE(c.finished) << tail(c.console);
    ASSERT_EQ(c.answer, 0) << tail(c.console);
    const unsigned g = (c.regs[0] << 8 | c.regs[1]) & 0x1ffu;
    const unsigned e16 = (c.regs[2] & 0x0fu) << 16 | c.regs[3] << 8 | c.regs[4];
    const unsigned lines = (c.regs[5] << 8 | c.regs[6]) + (c.regs[7] << 8 | c.regs[8]);
    ASSERT_EQ(g, row.gain) << "the gain as written at the capture";
    ASSERT_EQ(e16, wrote) << "the exposure as written at the capture";
    ASSERT_GT(lines, 0u);
    double gain = 1 + (g & 0x0fu) / 16.0;
    for (int b = 4; b <= 8; ++b)
      if ((g >> b) & 1u) gain *= 2;
    const double ge = gain * std::min(1.0, e16 / 16.0 / lines);
    ASSERT_GT(ge, 0.3);
    ASSERT_LT(ge, 0.8);
    ASSERT_EQ(c.raw_w, 960u);
    ASSERT_EQ(c.raw_h, 720u);
    for (int q = 0; q < 4; ++q) {
      SCOPED_TRACE("quarter " + std::to_string(q));
      const std::uint32_t x = (q & 1) != 0 ? 720 : 240, y = (q & 2) != 0 ? 540 : 180;
      const auto want = rgb12(q, ge);
      const int expect[4] = {want[1], want[0], want[2], want[1]};  // G R / B G
      for (int k = 0; k < 4; ++k) {
        const std::size_t at = static_cast<std::size_t>(y + (k >> 1)) * c.raw_pitch + 2 * (x + (k & 1));
        ASSERT_LT(at + 1, c.dsp_raw.size());
        const int v = (c.dsp_raw[at] | c.dsp_raw[at + 1] << 8) & 0xfff;
        EXPECT_NEAR(v, expect[k], 32 * ge + 1) << "site " << k;
      }
    }
  }
}
