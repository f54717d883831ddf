// Bad pixels end to end on the booted board: defects planted in the sensor
// model, found by the detection through the recorder's raw captures, packed
// and unpacked, handed to the DSP's correction, listed by the coordinate
// dump and gone from the corrected picture. The saved raw frame and mask
// are checked by the numpy reference of the detection rule, the card by
// fsck.fat.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../tests/bpc_map_pages.h"
#include "capture_board.h"
#include "clip_check.h"
#include "dcf_card_util.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "fw_harness.h"
#include "image/img_aaa.h"
#include "image/img_badpix.h"
#include "image/img_capture.h"
#include "image/img_stat.h"
#include "image/img_tables.h"
#include "image/imgr.h"
#include "image/sensor.h"
#include "mw/amp.h"
#include "mw/amp_rec.h"
#include "mw/recorder.h"
#include "soc/dram.h"
#include "sys/memmap.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using rectest::tool;

using capboard::tail;

using capboard::grey;
using capboard::sensor_mode_now;

// Twenty sites of the array around its centre, both colours of both rows,
// away from each other.
void plant() {
  std::vector<soc::Ov2710::Defect> d;
  for (int i = 0; i < 20; ++i) d.push_back({560 + 41 * i + (i & 1), 300 + 23 * i + ((i >> 1) & 1), 4095});
  fwh::board().soc().idc().sensor().set_defects(d);
}

bool mask_bit(const UB* cmd, int x, int y) {
  UW addr = 0, pitch = 0;
  std::memcpy(&addr, cmd + 4, 4);
  std::memcpy(&pitch, cmd + 12, 4);
  const auto* b = static_cast<const UB*>(dram_span(addr + static_cast<UW>(y) * pitch + static_cast<UW>(x) / 8, 1));
  return b != nullptr && ((*b >> (x & 7)) & 1u) != 0;
}

struct Outcome {
  int detected = -99, dump = -99, saved = -99, unpacked = -99;
  std::vector<std::pair<int, int>> sites;  // planted, in window coordinates
  std::vector<bool> marked, dsp_marked, restored;
  UW mask_pitch = 0, mask_w = 0, mask_h = 0;
  std::array<UB, 76> cmd200a{};
  std::vector<UB> uncorrected_y, corrected_y;
  UW y_pitch = 0, pic_w = 0, pic_h = 0;
};

// The Y plane of a raw capture's picture.
// The still capture at the still map's size, as the detection takes it.
std::vector<UB> capture_luma(UW* pitch, UW* w, UW* h) {
  alignas(8) std::uint32_t rec[4] = {0x40021, 0, 0, 0};
  std::vector<UB> out;
  if (img_set_capture_config(1920, 1088) != 0) return out;
  // The recorder may still be leaving the last raw capture.
  int tries = 0;
  while (AMP_rec_raw_capture(reinterpret_cast<const VP_INT*>(rec)) != 0)
    if (++tries == 20) return out;
    else dly_tsk(100);
  dly_tsk(100);
  UW ya = 0, uva = 0, raw = 0, rp = 0;
  iav_get_encode_pic_info(&ya, &uva, pitch);
  iav_get_raw_pic_info(&raw, &rp, w, h);
  if (const auto* p = static_cast<const UB*>(dram_span(ya, *pitch * *h))) out.assign(p, p + *pitch * *h);
  AMP_rec_cmd_201d();
  return out;
}

Outcome run_on_board(const std::string& img, std::string* console) {
  Outcome o;
  fwh::Run r = capboard::on_board(img, grey, true, [&] {
        // The still map's window, correction off.
        ASSERT_NE(bpc_map(0)->page[0], 0u);
        img_set_bad_pixel_correction_strength(4, 0);
        std::array<UB, 72> still{};
        std::memcpy(still.data(), bpc_kept_command(), still.size());
        const UB* cmd = still.data();
        std::memcpy(&o.mask_pitch, cmd + 12, 4);
        std::memcpy(&o.mask_w, cmd + 24, 4);
        std::memcpy(&o.mask_h, cmd + 28, 4);
        plant();
        o.uncorrected_y = capture_luma(&o.y_pitch, &o.pic_w, &o.pic_h);
        // Where the sensor's defects landed in the raw picture.
        for (const auto& d : fwh::board().dsp().stills().raw_look().defects) o.sites.push_back({d.x, d.y});
        const auto same_sites = [&] {
          std::vector<std::pair<int, int>> now;
          for (const auto& d : fwh::board().dsp().stills().raw_look().defects) now.push_back({d.x, d.y});
          return now == o.sites;
        };
        // Four captures averaged, rule 2, 300 per mille both ways, blocks
        // of 64, the frame and mask saved.
        UB rec[17] = {4, 2, 0, 0, 0, 0, 44, 1, 44, 1, 1, 64, 0, 64, 0, 0, 0};
        o.detected = img_bad_pixel_detect(0, rec);
        EXPECT_TRUE(same_sites()) << "the detection's captures see the defects where the picture does";
        for (const auto& [x, y] : o.sites) o.marked.push_back(mask_bit(cmd, x, y));
        // Packed into the calibration data and back.
        void* raw = nullptr;
        void* packed = nullptr;
        ASSERT_EQ(get_align_buf(&packed, &raw, 65536, 32, 1), 0);
        UB calib[74] = {};
        ASSERT_EQ(bpc_get_calib_record(calib), 0);
        const UW cap = 65536, addr = dram_addr(packed);
        std::memcpy(calib + 10 + 8, &cap, 4);
        std::memcpy(calib + 10 + 12, &addr, 4);
        ASSERT_EQ(bpc_set_calib_record(calib), 0);
        o.saved = img_save_bad_pixel(4);
        const bpc_map_desc* m = bpc_map(0);
        std::vector<UB> before(static_cast<const UB*>(dram_span(m->page[0], 1)),
                               static_cast<const UB*>(dram_span(m->page[0], 1)) + m->width / 8u * m->height);
        std::memset(dram_span(m->page[0], 1), 0, before.size());
        o.unpacked = img_unpack_bad_pixel_map(4);
        const auto* after = static_cast<const UB*>(dram_span(m->page[0], 1));
        o.restored.push_back(std::memcmp(after, before.data(), before.size()) == 0);
        // Strength 3: the DSP's own reading of the mask.
        fwh::board().dsp().set_command_hook([&](const std::uint8_t* c) {
          if ((c[0] | c[1] << 8) == 0x200a) std::memcpy(o.cmd200a.data(), c, o.cmd200a.size());
        });
        img_set_bad_pixel_correction_strength(4, 3);
        dly_tsk(100);  // the DSP takes it at its next frame
        fwh::board().dsp().set_command_hook(nullptr);
        for (const auto& [x, y] : o.sites) o.dsp_marked.push_back(fwh::board().dsp().bad_pixel_setup().marked(x, y));
        ASSERT_EQ(img_set_capture_config(1920, 1088), 0);
        o.dump = bpc_dump_coordinates(0);
        EXPECT_TRUE(same_sites());
        // The preview went back to its own window's correction: the still
        // map's again for the still capture.
        img_set_bad_pixel_correction_strength(4, 3);
        dly_tsk(100);
        o.corrected_y = capture_luma(&o.y_pitch, &o.pic_w, &o.pic_h);
        EXPECT_TRUE(same_sites());
        rel_align_buf(raw, 1);
      });
  EXPECT_TRUE(r.body_finished) << r.detail << tail(r.console);
  *console = r.console;
  return o;
}

TEST(BadPixelBoard, PlantedDefectsAreFoundSavedCorrectedAndListed) {
  dcfcard::require_tools();
  tsup::require_tool(tsup::python3());
  tool(tsup::python3() + " -c 'import numpy'");
  const std::string img = rectest::ucode_card("bpc_board", "BPCCARD");
  std::string console;
  const Outcome o = run_on_board(img, &console);
  ASSERT_EQ(o.sites.size(), 20u);
  SCOPED_TRACE("mask " + std::to_string(o.mask_w) + "x" + std::to_string(o.mask_h) + " pitch " +
               std::to_string(o.mask_pitch) + ", picture " + std::to_string(o.pic_w) + "x" + std::to_string(o.pic_h) +
               " pitch " + std::to_string(o.y_pitch) + ", detected " + std::to_string(o.detected));

  // Each planted site is marked in the still map, and the DSP reads the
  // mark at that window pixel through the page and offset it was given.
  for (std::size_t i = 0; i < o.sites.size(); ++i) {
    EXPECT_TRUE(o.marked.at(i)) << o.sites[i].first << "," << o.sites[i].second;
    EXPECT_TRUE(o.dsp_marked.at(i)) << o.sites[i].first << "," << o.sites[i].second;
  }
  EXPECT_EQ(o.cmd200a[4], 3) << "enable 3";
  EXPECT_EQ(o.cmd200a[4 + 71], 3) << "mode 3";
  EXPECT_EQ(o.saved, 0);
  EXPECT_EQ(o.unpacked, 0);
  EXPECT_EQ(o.restored, std::vector<bool>{true}) << "unpack gives the packed mask back";
  EXPECT_NE(console.find("packed badpixel mask: page:0 count:40"), std::string::npos) << tail(console);
  EXPECT_NE(console.find("unpacked badpixel mask: page:0 count:40"), std::string::npos) << tail(console);

  // The rule on the saved raw frame (numpy) marks what the board marked.
  const UW aw = (o.mask_w + 15) & ~15u;
  const std::string name = std::to_string(aw) + "x" + std::to_string(o.pic_h) + "_0db_sht0_avg4.raw";
  const std::string raw = rectest::copy_out(img, name), map = rectest::copy_out(img, "bpc_map_avg4.bin");
  const std::string zero = tsup::temp_path("bpc_zero.bin"), ref = tsup::temp_path("bpc_ref_out.bin");
  tsup::write_file(zero, std::vector<std::uint8_t>(tsup::read_file(map).size(), 0));
  const std::string said =
      tool(tsup::python3() + " " + BPC_REF + " detect " + raw + " " + std::to_string(o.mask_w) + " " +
           std::to_string(o.mask_h) + " " + std::to_string(aw) + " " + zero + " " + std::to_string(o.mask_pitch) +
           " 2 300 300 64 64 0 " + ref);
  int fresh = -1, total = -1;
  std::istringstream(said) >> fresh >> total;
  EXPECT_EQ(fresh, 20) << said;
  EXPECT_EQ(total, o.detected) << said;
  EXPECT_TRUE(tsup::read_file(ref) == tsup::read_file(map)) << "the board's mask is numpy's";
  EXPECT_NE(console.find("Bad pixel detection capturing : 4 (" + std::to_string(aw) + "x"), std::string::npos);

  // The dump: every planted site, and each mark two rows above one.
  EXPECT_EQ(o.dump, -1) << "the last pixel examined is not a listed one";
  const std::vector<std::uint8_t> text = tsup::read_file(rectest::copy_out(img, "bpc_coord_still.txt"));
  const std::string coords(text.begin(), text.end());
  std::set<std::pair<int, int>> listed;
  std::istringstream in(coords);
  std::string line;
  while (std::getline(in, line)) {
    int x = 0, y = 0;
    if (std::sscanf(line.c_str(), "%d,%d", &x, &y) == 2) listed.insert({x, y});
  }
  std::set<std::pair<int, int>> want;
  for (const auto& [x, y] : o.sites) want.insert({x, y}), want.insert({x, y - 2});
  EXPECT_EQ(listed, want) << coords;
  EXPECT_NE(coords.find("count=40"), std::string::npos) << coords;
  EXPECT_NE(console.find("==== verify bad pixel count:40 result:-1 ===="), std::string::npos);

  // The picture: each planted site stands out until the correction is on.
  ASSERT_FALSE(o.uncorrected_y.empty());
  ASSERT_FALSE(o.corrected_y.empty());
  for (const auto& [x, y] : o.sites) {
    const std::size_t at = static_cast<std::size_t>(y) * o.y_pitch + static_cast<std::size_t>(x);
    EXPECT_GE(o.uncorrected_y.at(at), 200) << x << "," << y;
    EXPECT_EQ(o.corrected_y.at(at), o.corrected_y.at(at + 2)) << x << "," << y;
  }
  tsup::expect_fsck_clean(img);
}

}  // namespace

namespace {

// With use-given-exposure set (as the calibration sets it), a detection's
// captures take the parameters' AGC and shutter index, printed where the
// sensor is programmed for a capture, and the sensor keeps them after it
// (the preview's exposure registers were 00 2e 80).
TEST(BadPixelBoard, AGivenExposureDetectionProgramsItsGainAndShutter) {
  dcfcard::require_tools();
  const std::string img = rectest::ucode_card("bpc_given", "BPCGIVEN");
  int detected = -99;
  std::uint32_t exposure_x16 = 0, gain_x16 = 0, written_x16 = 0, hts = 0;
  fwh::Run r = capboard::on_board(img, grey, true, [&] {
    ASSERT_NE(bpc_map(0)->page[0], 0u);
    soc::Ov2710& s = fwh::board().soc().idc().sensor();
    s.clear_log();
    bpc_use_given_exposure_on();
    // One capture, rule 2, 12 dB, shutter index 1000, no files.
    UB rec[17] = {1, 2, 0, 12, 0xe8, 0x03, 44, 1, 44, 1, 0, 64, 0, 64, 0, 0, 0};
    detected = img_bad_pixel_detect(0, rec);
    exposure_x16 = s.exposure_x16();
    gain_x16 = s.gain_x16();
    // The last exposure written and the line length of the mode it was
    // written for (the capture's).
    std::uint32_t line = 0;
    for (const auto& [reg, v] : s.writes()) {
      if (reg == 0x380c) line = (line & 0xffu) | std::uint32_t{v} << 8;
      if (reg == 0x380d) line = (line & 0xff00u) | v;
      if (reg == 0x3500) written_x16 = (written_x16 & 0xffffu) | (std::uint32_t{v} & 0x0fu) << 16;
      if (reg == 0x3501) written_x16 = (written_x16 & 0xf00ffu) | std::uint32_t{v} << 8;
      if (reg == 0x3502) written_x16 = (written_x16 & 0xfff00u) | v, hts = line;
    }
    bpc_use_given_exposure_off();
  });
  ASSERT_TRUE(r.body_finished) << r.detail << tail(r.console);
  EXPECT_GE(detected, 0);
  EXPECT_NE(r.console.find("bad pixel detection agc:12db shutter idx:1000"), std::string::npos) << tail(r.console);
  // After the detection the sensor holds the given gain and shutter, not
  // the preview's: 12 dB is four times the gain; index 1000 is
  // 8 s / 2^(1000/128) in lines of the capture's mode, less the sensor's
  // three.
  EXPECT_NE(exposure_x16, 0x002e80u) << "the preview's exposure";
  EXPECT_EQ(exposure_x16, written_x16) << std::hex << exposure_x16;
  EXPECT_NEAR(gain_x16, 64.0, 2.0);
  ASSERT_GT(hts, 0u) << "the capture's sensor mode was programmed";
  const double lines = 8.0 / std::pow(2.0, 1000.0 / 128.0) / (hts / double(soc::Ov2710::kPixelHz)) - 3.0;
  EXPECT_NEAR(exposure_x16 / 16.0, lines, lines * 0.02) << std::hex << exposure_x16;
}

}  // namespace

namespace {

// A horizontal ramp of luma 32 to 255, no colour.
void ramp(std::uint32_t, int w, int h, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) y[static_cast<std::size_t>(r) * w + c] = static_cast<std::uint8_t>(32 + c * 224 / w);
  const std::size_t n = static_cast<std::size_t>((w + 1) / 2) * ((h + 1) / 2);
  std::memset(u, 128, n);
  std::memset(v, 128, n);
}

// The average method sums its captures per pixel. Seventeen captures of a
// still, bright scene (12 dB, a shutter past the frame: most of the ramp at
// 4095) average to the single capture, so they mark what one capture
// marks: sums of more than sixteen 12-bit samples do not fit 16 bits.
TEST(BadPixelBoard, AnAverageOfSeventeenBrightCapturesMarksWhatOneCaptureMarks) {
  dcfcard::require_tools();
  const std::string img = rectest::ucode_card("bpc_sum", "BPCSUM");
  int one = -99, seventeen = -99;
  UH brightest = 0;
  fwh::Run r = capboard::on_board(img, ramp, true, [&] {
    ASSERT_NE(bpc_map(0)->page[0], 0u);
    bpc_use_given_exposure_on();
    // Rule 2, 12 dB, shutter index 1000, no files; 1 then 17 captures.
    UB rec[17] = {1, 2, 0, 12, 0xe8, 0x03, 44, 1, 44, 1, 0, 64, 0, 64, 0, 0, 0};
    one = img_bad_pixel_detect(0, rec);
    std::uint32_t addr = 0, pitch = 0, w = 0, h = 0;
    iav_get_raw_pic_info(&addr, &pitch, &w, &h);
    for (std::uint32_t y = 0; addr != 0 && y < h; y += 16) {
      const auto* row = static_cast<const UH*>(dram_span(addr + y * pitch, 2 * w));
      for (std::uint32_t x = 0; row != nullptr && x < w; ++x) brightest = std::max<UH>(brightest, row[x] & 0xfffu);
    }
    rec[0] = 17;
    seventeen = img_bad_pixel_detect(0, rec);
    bpc_use_given_exposure_off();
  });
  ASSERT_TRUE(r.body_finished) << r.detail << tail(r.console);
  ASSERT_GE(brightest, 65536 / 17) << "seventeen of the brightest samples overflow 16 bits";
  ASSERT_GE(one, 0) << tail(r.console);
  EXPECT_NE(r.console.find("Bad pixel detection capturing : 17 ("), std::string::npos) << tail(r.console);
  EXPECT_EQ(seventeen, one) << tail(r.console);
}

}  // namespace

// A detection on the 3A's exposure (no gain and shutter of its own) from
// the video preview: its still capture is still stepped frame by frame, in
// the sensor's still mode with the 3A's first still exposure, not taken at
// once on the preview's. The gain of that exposure is far from the
// preview's, so the picture shows which one it was taken on; afterwards
// the video mode and the preview state are back.
TEST(BadPixelBoard, ADetectionOnThe3AsExposureTakesItsStillFrameInTheStillModeAndExposure) {
  dcfcard::require_tools();
  const std::string img = rectest::ucode_card("bpc_3a", "BPC3A");
  int detected = -99, video_mode = -1, mode_after = -1, state_after = -1;
  double preview_ge = 0, picture_ge = 0;
  img_exposure_t wanted{}, kept{};
  fwh::Run r = capboard::on_board(img, grey, true, [&] {
    ASSERT_NE(bpc_map(0)->page[0], 0u);
    soc::Ov2710& s = fwh::board().soc().idc().sensor();
    video_mode = sensor_mode_now();
    dly_tsk(100);
    const double lines = s.frame_lines();
    preview_ge = s.gain_x16() / 16.0 * (lines == 0 ? 1.0 : std::min(1.0, s.exposure_x16() / (16.0 * lines)));
    // A still exposure of its own (shutter index 1000, gain row 40), with
    // the exposure control on for the capture.
    wanted = img_exposure_t{};
    wanted.shutter = 1000;
    wanted.agc = 40;
    img_aaa_result.exp_still[0] = wanted;
    s.clear_log();
    UB rec[17] = {1, 2, 0, 0, 0, 0, 44, 1, 44, 1, 0, 64, 0, 64, 0, 0, 0};
    const UB ae = img_ctx.aaa_enable[0];
    img_ctx.aaa_enable[0] = 1;
    detected = img_bad_pixel_detect(0, rec);
    img_ctx.aaa_enable[0] = ae;
    const dspm::RawLook& look = fwh::board().dsp().stills().raw_look();
    picture_ge = static_cast<double>(look.num) / static_cast<double>(look.den);
    kept = img_ctx.exp_still;
    dly_tsk(200);
    mode_after = sensor_mode_now();
    state_after = img_ctx.pipeline_state;
  });
  ASSERT_TRUE(r.body_finished) << r.detail << tail(r.console);
  EXPECT_GE(detected, 0) << tail(r.console);
  const auto still_mode = r.console.find("set_sensor_mode : 14");
  EXPECT_NE(still_mode, std::string::npos) << "the still frame in the still mode" << tail(r.console);
  EXPECT_LT(still_mode, r.console.find("Bad pixel detection capturing : 1")) << tail(r.console);
  EXPECT_EQ(std::memcmp(&kept, &wanted, sizeof kept), 0)
      << "the 3A's first still exposure applied: kept agc " << kept.agc << " shutter " << kept.shutter << ", wanted agc "
      << wanted.agc << " shutter " << wanted.shutter;
  const double ratio = picture_ge > preview_ge ? picture_ge / preview_ge : preview_ge / picture_ge;
  EXPECT_GT(ratio, 1.5) << "picture " << picture_ge << " preview " << preview_ge;
  EXPECT_EQ(mode_after, video_mode);
  EXPECT_EQ(state_after, 1);
  EXPECT_EQ(r.console.find("raw picture not finished"), std::string::npos) << tail(r.console);
}

// A detection whose raw captures the recorder refuses (no IAV memory for
// the picture): each refusal sends the pipeline back to the preview and the
// detection asks again 100 ms on, until it gives up ("capture raw failed!").
// None of the refused captures holds the pipeline in the capture state for
// its frame limit, and with the memory back the next detection takes its
// picture at once.
TEST(BadPixelBoard, CapturesTheRecorderRefusesAreAskedAgainAndLeaveThePipelineFree) {
  dcfcard::require_tools();
  const std::string img = rectest::ucode_card("bpc_refused", "BPCREF");
  int refused = -99, after = -99;
  UB state = 0xff;
  fwh::Run r = capboard::on_board(img, grey, true, [&] {
    ASSERT_NE(bpc_map(0)->page[0], 0u);
    UB rec[17] = {1, 2, 0, 0, 0, 0, 44, 1, 44, 1, 0, 64, 0, 64, 0, 0, 0};
    std::vector<void*> taken;
    capboard::take_iav_pool(taken);
    refused = img_bad_pixel_detect(0, rec);
    capboard::give_back_iav_pool(taken);
    dly_tsk(500);
    after = img_bad_pixel_detect(0, rec);
    dly_tsk(200);
    state = img_ctx.pipeline_state;
  });
  ASSERT_TRUE(r.body_finished) << r.detail << tail(r.console);
  EXPECT_EQ(refused, -1) << tail(r.console);
  EXPECT_NE(r.console.find("capture raw failed!"), std::string::npos) << tail(r.console);
  EXPECT_EQ(r.console.find("after 300 frames"), std::string::npos) << tail(r.console);
  EXPECT_GE(after, 0) << tail(r.console);
  EXPECT_EQ(state, 1);
}

// A per-capture detection whose first capture finds the planted defects and
// whose second the recorder refuses (the IAV pool taken from the moment the
// first raw picture is made) answers -1 and leaves the map as it was: the
// first capture's marks are not left in page 0 beside pages built from the
// old mask. The statistics enables and black levels are back, and the
// pipeline and sensor return to the video preview within a second: the
// refused capture ends as the bad-pixel capture it began as, though the
// enables (the first one on) came back while it ran; taken for a still of
// its own it would be held for its 300-frame limit.
TEST(BadPixelBoard, ADetectionWhoseLaterCaptureFailsLeavesTheMapAsItWas) {
  dcfcard::require_tools();
  const std::string img = rectest::ucode_card("bpc_half", "BPCHALF");
  int detected = -99, video_mode = -1, mode_after = -1;
  UB state_after = 0xff;
  bool same_pages = false, same_enables = false;
  H black_after[4] = {};
  fwh::Run r = capboard::on_board(img, grey, true, [&] {
    ASSERT_NE(bpc_map(0)->page[0], 0u);
    video_mode = sensor_mode_now();
    plant();
    const UB on[8] = {1, 1, 1, 0, 1, 0, 1, 1};
    img_set_aaa_stat_enable(on);
    const H levels[4] = {-120, 64, 65, -3};
    img_set_black_level(levels);
    UB enables[8] = {};
    img_get_aaa_stat_enable(enables);
    const std::vector<UB> before = bpc_map_pages(0);
    // From the first raw picture on, the IAV pool stays taken.
    static volatile int stop;
    static std::vector<void*> taken;
    stop = 0;
    taken.clear();
    fwh::spawn(5, [] {
      while (stop == 0) {
        if (!fwh::board().dsp().stills().raw_look().defects.empty()) capboard::take_iav_pool(taken);
        dly_tsk(5);
      }
    });
    // Two captures, one by one, rule 2, 300 per mille both ways.
    UB rec[17] = {2, 2, 1, 0, 0, 0, 44, 1, 44, 1, 0, 64, 0, 64, 0, 0, 0};
    detected = img_bad_pixel_detect(0, rec);
    stop = 1;
    dly_tsk(20);
    capboard::give_back_iav_pool(taken);
    same_pages = bpc_map_pages(0) == before;
    UB enables_after[8] = {};
    img_get_aaa_stat_enable(enables_after);
    same_enables = std::memcmp(enables_after, enables, sizeof enables) == 0;
    std::memcpy(black_after, img_ctx.black_level, sizeof black_after);
    // The preview within a second (the capture's own end, not its
    // 300-frame limit).
    for (int i = 0; i < 100 && (img_ctx.pipeline_state != 1 || sensor_mode_now() != video_mode); ++i) dly_tsk(10);
    mode_after = sensor_mode_now();
    state_after = img_ctx.pipeline_state;
  });
  ASSERT_TRUE(r.body_finished) << r.detail << tail(r.console);
  EXPECT_NE(r.console.find("Bad pixel detection capturing : 1 ("), std::string::npos)
      << "the first capture went through" << tail(r.console);
  EXPECT_NE(r.console.find("capture raw failed!"), std::string::npos) << tail(r.console);
  EXPECT_EQ(detected, -1) << tail(r.console);
  EXPECT_TRUE(same_pages) << "the map's pages as before the detection";
  EXPECT_TRUE(same_enables);
  EXPECT_EQ(black_after[0], -120);
  EXPECT_EQ(black_after[3], -3);
  EXPECT_EQ(mode_after, video_mode) << tail(r.console);
  EXPECT_EQ(state_after, 1);
  EXPECT_EQ(r.console.find("after 300 frames"), std::string::npos) << tail(r.console);
}
