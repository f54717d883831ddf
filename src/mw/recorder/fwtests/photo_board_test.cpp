// The photo recorder on the booted board: preview and a capture through
// AMP_config, the DSP model encoding the picture and its thumbnail into the
// kind's JPEG object and the kind's picture context writing them through the
// EXIF muxer onto a FAT card image; the file is checked with exiftool,
// jpeginfo, djpeg, mtools and fsck.fat.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <cstdio>
#include <string>
#include <vector>

#include "board/board.h"
#include "clip_check.h"
#include "dcf_card_util.h"
#include "fw_harness.h"
#include "mw/amp.h"
#include "mw/amp_rec.h"
#include "mw/rec_mux.h"
#include "mw/rec_photo.h"
#include "mw/recorder.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "../rec_still.h"
#include "../rec_av_ctx.h"
#include "soc/dram.h"
#include "dsp/cmd.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "../rec_actions.h"
#include "image/imgr.h"
#include "test_support/python.h"
#include "test_support/card_image.h"

namespace {

using rectest::key_values;
using rectest::tool;
using tsup::run;
using tsup::temp_path;


void append(std::vector<std::uint32_t>& to, const std::vector<std::uint32_t>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

std::string tail(const std::string& s) { return s.substr(s.size() > 6000 ? s.size() - 6000 : 0); }

// A fresh FAT16 card carrying the stand-in microcode.
std::string make_card(const std::string& tag) { return rectest::ucode_card(tag, "PHOTOCARD"); }

// The board booted with the card `img` ready and the photo's main picture
// set up (EXIF, "JPG"); the body runs in the firmware.
fwh::Run on_board(const std::string& img, const std::function<void()>& body) {
  fwh::Options o = dcfcard::options();
  o.bootopt += " ucode=disable";
  return fwh::boot(
      [&] {
        ASSERT_NO_FATAL_FAILURE(dcfcard::ready(img, true));
        dcf_wait_refresh(50);
        ASSERT_EQ(AMP_index_setup(0), 0);
        ASSERT_EQ(AMP_rec_setup(1, 3), 0);
        body();
      },
      o);
}

struct Shots {
  std::string img, console;
  std::vector<int> answers;
  std::vector<std::uint32_t> hmsg;
  std::int32_t obj_before = 0, obj_after = 0;
  bool finished = false;
};

// Preview, then `shots` captures of `per_shot` pictures each, each back to
// preview; `before_shot` (shot number) runs in the preview before each.
Shots take_photos(const std::string& tag, int shots, int per_shot = 1,
                  const std::function<void(int)>& before_shot = nullptr) {
  Shots out;
  out.img = make_card(tag);
  fwh::Run r = on_board(out.img, [&] {
        out.answers.push_back(AMP_config(1, 0x50000000u));
        append(out.hmsg, dcfcard::hmi_until(REC_PREVIEW, 10000));
        rec_photo_view_t v{};
        ASSERT_EQ(rec_photo_view(0, &v), 0);
        out.obj_before = v.jpeg_obj;
        if (per_shot != 1) out.answers.push_back(mw_recorder_cmd(0xba002010u, amp_ids.rec_photo, per_shot));
        for (int k = 0; k < shots; ++k) {
          if (before_shot) before_shot(k);
          out.answers.push_back(AMP_config(4, 0x50000000u));
          append(out.hmsg, dcfcard::hmi_until(HMSG_IMAGE_DONE, 20000));
          append(out.hmsg, dcfcard::hmi_until(REC_PREVIEW, 20000));
        }
        ASSERT_EQ(rec_photo_view(0, &v), 0);
        out.obj_after = v.jpeg_obj;
        out.answers.push_back(AMP_config(0, 0x50000000u));
        out.finished = true;
      });
  EXPECT_TRUE(r.body_finished) << r.detail << tail(r.console);
  out.console = r.console;
  return out;
}

std::vector<std::string> jpgs_of(const std::string& img) {
  std::vector<std::string> out;
  for (const std::string& f : dcfcard::card_files(img, "DCIM"))
    if (f.size() > 4 && f.substr(f.size() - 4) == ".JPG") out.push_back(f.substr(f.find("DCIM/")));
  std::sort(out.begin(), out.end());
  return out;
}

// exiftool validates the JPEG file and jpeginfo reads it whole.
void expect_valid_jpeg(const std::string& file, const std::string& note = "") {
  EXPECT_EQ(tool("exiftool -validate -warning -a " + file), "Validate                        : OK\n") << note;
  EXPECT_NE(tool("jpeginfo -c " + file).find(" OK"), std::string::npos) << note;
}

// Each of the card's JPEGs jpgs, copied out: valid as above (the failure
// names it and context), then checked further by more when given.
void expect_valid_jpegs(const std::string& img, const std::vector<std::string>& jpgs, const std::string& context = "",
                        const std::function<void(const std::string& file, const std::string& j)>& more = {}) {
  for (const std::string& j : jpgs) {
    const std::string file = rectest::copy_out(img, j);
    ASSERT_NE(file, "");
    expect_valid_jpeg(file, j + context);
    if (more) more(file, j);
    std::remove(file.c_str());
  }
}

// The console without the DSP's and the frame lines: the recorder's and the
// mux side's own lines.
std::string recorder_lines(const std::string& console) {
  std::string said;
  std::istringstream lines(console);
  for (std::string l; std::getline(lines, l);)
    if (l.find("VDSP") == std::string::npos && l.find("rame") == std::string::npos) said += l + "\n";
  return said;
}

class PhotoBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    dcfcard::require_tools();
    for (const char* t : {"exiftool", "jpeginfo", "djpeg"}) tsup::require_tool(t);
  }
};

// A capture from the preview leaves one DCF-named JPEG with EXIF and a
// 160 x 120 thumbnail that exiftool validates; the application hears the
// capture states and the picture's end, the preview comes back and keeps
// the kind's JPEG object; the card stays clean.
TEST_F(PhotoBoard, ACaptureLeavesOneValidJpegWithItsThumbnail) {
  Shots s = take_photos("photo_board", 1);
  ASSERT_TRUE(s.finished) << tail(s.console);
  EXPECT_EQ(s.answers, std::vector<int>(s.answers.size(), 0));
  for (std::uint32_t want : {4u, 18u, HMSG_IMAGE_DONE})
    EXPECT_NE(std::find(s.hmsg.begin(), s.hmsg.end(), want), s.hmsg.end()) << std::hex << want << tail(s.console);
  EXPECT_GT(s.obj_before, 0);
  EXPECT_EQ(s.obj_after, s.obj_before);
  tsup::expect_fsck_clean(s.img);
  const std::vector<std::string> jpgs = jpgs_of(s.img);
  ASSERT_EQ(jpgs.size(), 1u) << tail(s.console);
  EXPECT_EQ(jpgs[0], "DCIM/101MEDIA/MOVI0001.JPG");
  const std::string file = rectest::copy_out(s.img, jpgs[0]);
  ASSERT_NE(file, "");
  expect_valid_jpeg(file);
  const std::string thumb = file + ".thm.jpg";
  tool("exiftool -b -ThumbnailImage " + file + " > " + thumb);
  const std::string thumb_info = tool("jpeginfo -c " + thumb);
  EXPECT_NE(thumb_info.find(" OK"), std::string::npos) << thumb_info;
  EXPECT_EQ(tool("exiftool -s3 -ImageWidth -ImageHeight " + thumb), "160\n120\n");
  EXPECT_EQ(tool("exiftool -s3 -ExifImageWidth -ExifImageHeight " + file), "1920\n1080\n");
  EXPECT_EQ(tool("djpeg -pnm " + file + " | head -c 2"), "P6");
  std::remove(thumb.c_str());
  std::remove(file.c_str());
  std::remove(s.img.c_str());
}

// The sensor chosen as the video source in the preview, as the camera's
// photo capturer chooses it, on a DSP that never ran video pre-processing
// (no video recorder before the photo one): the image side cannot take the
// still through the DSP's timer mode, and yet each of two captures leaves
// a valid JPEG, and the image side is back in its preview state between
// them.
TEST_F(PhotoBoard, WithTheSensorChosenAndNoTimerModeEachCaptureStillLeavesAJpeg) {
  // Without the recorder asked for the picture, the refused timer mode
  // ended the still with none: no HMSG 18 nor 0x40030003, no JPEG, and the
  // image side left in state 4 ({1, 4}).
  std::vector<int> states;
  Shots s = take_photos("photo_source", 2, 1, [&](int k) {
    if (k == 0) {
      ASSERT_EQ(mw_simgmgr_cmd(0xb6000849u, 5, 0), 0);
    }
    EXPECT_EQ(img_get_cur_mode(), 5);
    states.push_back(img_ctx.pipeline_state);
  });
  ASSERT_TRUE(s.finished) << tail(s.console);
  EXPECT_EQ(s.answers, std::vector<int>(s.answers.size(), 0));
  EXPECT_EQ(states, (std::vector<int>{1, 1}));
  EXPECT_EQ(std::count(s.hmsg.begin(), s.hmsg.end(), HMSG_IMAGE_DONE), 2) << tail(s.console);
  const std::vector<std::string> jpgs = jpgs_of(s.img);
  ASSERT_EQ(jpgs.size(), 2u) << tail(s.console);
  expect_valid_jpegs(s.img, jpgs);
  tsup::expect_fsck_clean(s.img);
  std::remove(s.img.c_str());
}

// A photo's quantisation tables are cjpeg's for the quality the
// recorder sets (95 at init). A python3 reader takes the file's DQT tables
// and those of cjpeg -quality 1..100 on a small picture and prints the
// qualities whose tables match.
TEST_F(PhotoBoard, ThePhotosQuantisationTablesAreCjpegsForTheQuality) {
  tsup::require_tool("cjpeg");
  Shots s = take_photos("photo_dqt", 1);
  ASSERT_TRUE(s.finished) << tail(s.console);
  const std::vector<std::string> jpgs = jpgs_of(s.img);
  ASSERT_EQ(jpgs.size(), 1u) << tail(s.console);
  const std::string file = rectest::copy_out(s.img, jpgs[0]);
  ASSERT_NE(file, "");
  const std::string script = temp_path("dqt_match.py");
  {
    std::FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(R"PY(import subprocess, sys
def tables(b):
    out, i = {}, 2
    while i + 4 <= len(b) and b[i] == 0xff:
        m, n = b[i + 1], b[i + 2] << 8 | b[i + 3]
        if m == 0xda: break
        if m == 0xdb:
            j = i + 4
            while j < i + 2 + n:
                pq, tq = b[j] >> 4, b[j] & 15
                size = 128 if pq else 64
                out[tq] = bytes(b[j + 1:j + 1 + size]); j += 1 + size
        i += 2 + n
    return out
want = tables(open(sys.argv[1], 'rb').read())
ppm = b'P6\n16 16\n255\n' + bytes(16 * 16 * 3)
hits = [q for q in range(1, 101)
        if tables(subprocess.run(['cjpeg', '-quality', str(q)], input=ppm, capture_output=True).stdout) == want]
print('tables=%d match=%s' % (len(want), ','.join(map(str, hits)) or 'none'))
)PY", f);
    std::fclose(f);
  }
  const std::string said = tool(tsup::python3() + " " + script + " " + file);
  EXPECT_EQ(said, "tables=2 match=95\n");
  std::remove(script.c_str());
  std::remove(file.c_str());
  std::remove(s.img.c_str());
}

// A burst of three: the DSP leaves a raw picture per shot, the recorder
// counts them down and the mux context writes three valid JPEGs.
TEST_F(PhotoBoard, ABurstOfThreeLeavesThreeValidJpegs) {
  Shots s = take_photos("photo_burst", 1, 3);
  ASSERT_TRUE(s.finished) << tail(s.console);
  EXPECT_EQ(s.answers, std::vector<int>(s.answers.size(), 0));
  tsup::expect_fsck_clean(s.img);
  const std::vector<std::string> jpgs = jpgs_of(s.img);
  ASSERT_EQ(jpgs.size(), 3u) << tail(s.console);
  expect_valid_jpegs(s.img, jpgs);
  std::remove(s.img.c_str());
}

// The photo size chosen in the preview is the next picture's size: the
// application sends the sensor's record of the size as the encoder
// configuration (kind 2), and the main picture (its SOF, read by exiftool),
// its EXIF sizes and the card follow it shot by shot, larger and smaller
// than the sensor's 1920 x 1080 still window.
TEST_F(PhotoBoard, EachShotHasThePhotoSizeTheEncoderConfigurationGave) {
  struct Size {
    std::uint32_t id, w, h;
  };
  // The OV2710's mode records of the photo size ids 4, 1 and 2.
  static constexpr Size kSizes[] = {{4, 2560, 1440}, {1, 1280, 720}, {2, 1920, 1080}};
  constexpr int kShots = static_cast<int>(std::size(kSizes));
  std::vector<int> config_answers;
  Shots s = take_photos("photo_sizes", kShots, 1, [&](int k) {
    amp_encoder_config_t rec{};
    const std::uint32_t words[5] = {2, kSizes[k].w, kSizes[k].h, 2, 30};
    for (int i = 0; i < 20; ++i) rec.bytes[i] = static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4)));
    config_answers.push_back(AMP_rec_set_encoder_config(&rec));
  });
  ASSERT_TRUE(s.finished) << tail(s.console);
  EXPECT_EQ(config_answers, std::vector<int>(kShots, 0));
  EXPECT_EQ(s.answers, std::vector<int>(s.answers.size(), 0));
  tsup::expect_fsck_clean(s.img);
  const std::vector<std::string> jpgs = jpgs_of(s.img);
  ASSERT_EQ(jpgs.size(), static_cast<std::size_t>(kShots)) << tail(s.console);
  for (int k = 0; k < kShots; ++k) {
    const std::string file = rectest::copy_out(s.img, jpgs[static_cast<std::size_t>(k)]);
    ASSERT_NE(file, "");
    const std::string size = std::to_string(kSizes[k].w) + "\n" + std::to_string(kSizes[k].h) + "\n";
    EXPECT_EQ(tool("exiftool -s3 -File:ImageWidth -File:ImageHeight " + file), size) << "photo size id " << kSizes[k].id;
    EXPECT_EQ(tool("exiftool -s3 -ExifImageWidth -ExifImageHeight " + file), size) << "photo size id " << kSizes[k].id;
    expect_valid_jpeg(file);
    std::remove(file.c_str());
  }
  std::remove(s.img.c_str());
}

// A board run's card, console, command answers and application messages.
struct BoardRun {
  std::string img, console;
  std::vector<int> answers;
  std::vector<std::uint32_t> hmsg;
  bool finished = false;
};

// What the registered post-processing of the board capture saw.
struct BoardPp {
  std::vector<std::uint32_t> modes;
  rec_photo_raw_rec_t raw{};
  rec_photo_yuv_rec_t yuv{};
  std::uint32_t raw_first = 0;  // the first Bayer word read at the raw address
  std::vector<std::uint32_t> raw_words;  // the first Bayer word of each raw buffer
};
BoardPp g_board_pp;
std::uint64_t g_slow_writes_at_yuv = 0;
bool g_stuck_card_at_yuv = false;
int board_pp(std::uint32_t mode, void* record) {
  g_board_pp.modes.push_back(mode);
  if (mode == 2) {
    g_board_pp.raw = *static_cast<rec_photo_raw_rec_t*>(record);
    if (const void* p = dram_span(g_board_pp.raw.addr[0], 2))
      g_board_pp.raw_first = static_cast<const std::uint8_t*>(p)[0] | static_cast<const std::uint8_t*>(p)[1] << 8;
    for (std::uint32_t k = 0; k < g_board_pp.raw.count && k < REC_PHOTO_RAW_BUFFERS; ++k)
      if (const auto* p = static_cast<const std::uint8_t*>(dram_span(g_board_pp.raw.addr[k], 2)))
        g_board_pp.raw_words.push_back(p[0] | p[1] << 8);
  }
  if (mode == 1) g_board_pp.yuv = *static_cast<rec_photo_yuv_rec_t*>(record);
  // A slow card while the raw picture's JPEG is being written: the next
  // write commands stay busy.
  if (mode == 1 && g_slow_writes_at_yuv != 0) fwh::board().world().faults().arm("card.write_busy", 0, g_slow_writes_at_yuv);
  // A card slower still, yet within the driver's 5 s: the raw picture's
  // JPEG takes longer to write than the YUV picture's wait for it (each of
  // the next 30 write commands busy 1.5 s).
  if (mode == 1 && g_stuck_card_at_yuv) {
    g_stuck_card_at_yuv = false;
    fwh::board().cards().card()->set_long_busy(1500 * sim::kMs);
    fwh::board().world().faults().arm("card.write_busy", 0, 30);
  }
  return 0;
}

// A file of the card that is the DSP's JPEG bitstream as it is: its own
// head (SOI, APP0; no EXIF put around it), whole for jpeginfo, decoded by
// djpeg at the still's 1920 x 1080.
void expect_dsp_jpeg(const BoardRun& run, const std::string& j) {
  const std::string file = rectest::copy_out(run.img, j);
  ASSERT_NE(file, "");
  EXPECT_NE(tool("jpeginfo -c " + file).find(" OK"), std::string::npos) << j << tail(run.console);
  EXPECT_EQ(tool("head -c 4 " + file + " | od -An -tx1"), " ff d8 ff e0\n") << j;
  EXPECT_EQ(tool("djpeg -pnm " + file + " | head -2 | tail -1"), "1920 1080\n") << j;
  std::remove(file.c_str());
}

// A single capture of burst kind `kind` (3 unless said) from the photo
// preview, with the post-processing table registered for the raw (mode 2)
// and YUV (mode 1) pictures; `flag` is the capture's AMP_config flag (its
// low half the capture mode). second_as_main: the second pictures are set
// to go out as the main one does (EXIF, "JPG"); else they keep what the
// recorder set-up gave.
BoardRun burst_kind_capture(const std::string& tag, bool second_as_main, std::uint32_t kind = 3,
                            std::uint32_t flag = 0x50000000u, const std::function<void()>& after = nullptr) {
  g_board_pp = BoardPp{};
  BoardRun out;
  out.img = make_card(tag);
  std::vector<std::uint32_t>& hmsg = out.hmsg;
  fwh::Run r = on_board(out.img, [&] {
    std::vector<int>& answers = out.answers;
    answers.push_back(AMP_config(1, 0x50000000u));
    append(hmsg, dcfcard::hmi_until(REC_PREVIEW, 10000));
    static const rec_photo_postproc_fn kTable[1] = {board_pp};
    const std::int32_t id = amp_ids.rec_photo;
    answers.push_back(mw_recorder_cmd(0xba002053u, id, reinterpret_cast<VP_INT>(kTable)) == 0 ? 0 : -1);
    answers.push_back(mw_recorder_cmd(0xba002053u, id, reinterpret_cast<VP_INT>(kTable)) == 1 ? 0 : -1);
    static std::uint32_t raw_mode[2] = {0, 2}, yuv_mode[2] = {1, 1};
    answers.push_back(mw_recorder_cmd(0xba002054u, id, reinterpret_cast<VP_INT>(raw_mode)));
    answers.push_back(mw_recorder_cmd(0xba002054u, id, reinterpret_cast<VP_INT>(yuv_mode)));
    answers.push_back(mw_recorder_cmd(0xba00205eu, id, static_cast<VP_INT>(kind)));
    if (second_as_main) {
      rec_photo_view_t v{};
      answers.push_back(rec_photo_view(0, &v));
      static const char16_t kJpg[5] = u"JPG";
      static VP_INT second[4] = {4, 0, 0, reinterpret_cast<VP_INT>(kJpg)};
      static VP_INT second_stream[2] = {4, 0};
      second[1] = static_cast<VP_INT>(v.main_format);
      second_stream[1] = static_cast<VP_INT>(v.main_stream);
      answers.push_back(mw_recorder_cmd(0xba002015u, id, reinterpret_cast<VP_INT>(second)));
      answers.push_back(mw_recorder_cmd(0xba002020u, id, reinterpret_cast<VP_INT>(second_stream)));
    }
    answers.push_back(AMP_config(4, flag));
    append(hmsg, dcfcard::hmi_until(18, 20000));
    append(hmsg, dcfcard::hmi_until(REC_PREVIEW, 20000));
    dly_tsk(3000);  // the second pictures written
    if (after) after();
    answers.push_back(AMP_config(0, 0x50000000u));
    out.finished = true;
  });
  EXPECT_TRUE(r.body_finished) << r.detail << tail(r.console);
  out.console = r.console;
  return out;
}

// A single capture of burst kind 3 on the board: post-processing sees the
// DSP's raw picture (mode 2) and then its YUV picture (mode 1), each is
// coded again as a JPEG on the card, and the capture goes 15 -> 16 -> 17
// and back to preview.
TEST_F(PhotoBoard, ABurstKindCaptureHandsTheRawAndYuvPicturesToPostProcessing) {
  BoardRun run = burst_kind_capture("photo_pp", true);
  ASSERT_TRUE(run.finished) << tail(run.console);
  const std::string& img = run.img;
  EXPECT_EQ(run.answers, std::vector<int>(run.answers.size(), 0));
  EXPECT_EQ(g_board_pp.modes, (std::vector<std::uint32_t>{2, 1})) << tail(run.console);
  EXPECT_EQ(g_board_pp.raw.count, 1u);
  EXPECT_EQ(g_board_pp.raw.width, 1920u);
  EXPECT_EQ(g_board_pp.raw.height, 1080u);
  EXPECT_GE(g_board_pp.raw.pitch, 2u * 1920u);
  EXPECT_LT(g_board_pp.raw_first, 4096u);  // a 12-bit Bayer word
  EXPECT_EQ(g_board_pp.yuv.main.width, 1920u);
  EXPECT_EQ(g_board_pp.yuv.main.height, 1080u);
  EXPECT_NE(g_board_pp.yuv.main.y, 0u);
  tsup::expect_fsck_clean(img);
  const std::vector<std::string> jpgs = jpgs_of(img);
  // Burst kind 3: the raw picture's JPEG and the YUV picture's.
  ASSERT_EQ(jpgs.size(), 2u) << tail(run.console);
  expect_valid_jpegs(img, jpgs, tail(run.console), [](const std::string& file, const std::string& j) {
    EXPECT_EQ(tool("exiftool -s3 -ImageWidth -ImageHeight " + file), "1920\n1080\n") << j;
    EXPECT_EQ(tool("djpeg -pnm " + file + " | head -c 2"), "P6") << j;
  });
  std::remove(img.c_str());
}

// Burst kind 3 with a card that is slow while the raw picture's JPEG is
// written: the YUV picture's coding must not take the JPEG object from under
// that write; both pictures land whole.
TEST_F(PhotoBoard, ASlowCardKeepsTheRawPicturesJpegWhenTheYuvOneIsCoded) {
  g_slow_writes_at_yuv = 4;
  BoardRun run = burst_kind_capture("photo_pp_slow", true);
  g_slow_writes_at_yuv = 0;
  ASSERT_TRUE(run.finished) << tail(run.console);
  EXPECT_EQ(run.answers, std::vector<int>(run.answers.size(), 0));
  EXPECT_EQ(g_board_pp.modes, (std::vector<std::uint32_t>{2, 1})) << tail(run.console);
  tsup::expect_fsck_clean(run.img);
  const std::vector<std::string> jpgs = jpgs_of(run.img);
  const std::string said = recorder_lines(run.console);
  ASSERT_EQ(jpgs.size(), 2u) << said;
  expect_valid_jpegs(run.img, jpgs);
  std::remove(run.img.c_str());
}

// Burst kind 3 on a card much slower while the raw picture's JPEG is
// written (the next 30 write commands busy 1.5 s each, within the driver's
// limits, no write fails): the capture ends (the application is told 18, the
// kind is back in preview), each picture lands whole or its loss is
// reported, and once the card is well again the next capture writes its two
// pictures.
TEST_F(PhotoBoard, ACardSlowerThanTheYuvWaitStillEndsTheCaptureAndTheNextOneWorks) {
  std::vector<std::uint32_t> second_hmsg;
  std::vector<int> second_answers;
  int state_between = -1;
  g_stuck_card_at_yuv = true;
  BoardRun run = burst_kind_capture("photo_pp_slower", true, 3, 0x50000000u, [&] {
    dly_tsk(60000);  // the slow writes all done
    fwh::board().world().faults().disarm("card.write_busy");
    fwh::board().cards().card()->set_long_busy(800 * sim::kMs);
    state_between = mw_recorder_cmd(0xba002003u, amp_ids.rec_photo, 0);
    g_board_pp.modes.clear();
    second_answers.push_back(AMP_config(4, 0x50000000u));
    append(second_hmsg, dcfcard::hmi_until(18, 30000));
    append(second_hmsg, dcfcard::hmi_until(REC_PREVIEW, 30000));
    dly_tsk(3000);
  });
  g_stuck_card_at_yuv = false;
  const std::string said = recorder_lines(run.console);
  ASSERT_TRUE(run.finished) << tail(said);
  // The first capture ended and the kind is back in preview.
  EXPECT_NE(std::find(run.hmsg.begin(), run.hmsg.end(), 18u), run.hmsg.end()) << tail(said);
  EXPECT_EQ(state_between, 1);
  // The next one, on a well card: both its pictures.
  EXPECT_EQ(second_answers, std::vector<int>{0});
  EXPECT_EQ(g_board_pp.modes, (std::vector<std::uint32_t>{2, 1})) << tail(said);
  EXPECT_NE(std::find(second_hmsg.begin(), second_hmsg.end(), 18u), second_hmsg.end()) << tail(said);
  tsup::expect_fsck_clean(run.img);
  // Four pictures, or three and the first capture's loss reported.
  const std::vector<std::string> jpgs = jpgs_of(run.img);
  const bool loss_told = run.console.find("was not coded") != std::string::npos;
  EXPECT_EQ(jpgs.size(), loss_told ? 3u : 4u) << tail(said);
  // The card is slow, not failing: the YUV picture waits for it.
  EXPECT_FALSE(loss_told) << tail(said);
  expect_valid_jpegs(run.img, jpgs);
  std::remove(run.img.c_str());
}

// The same capture with the second output as the recorder set-up leaves it
// (the bare-stream writer, "JPG", file IO): the two second pictures are the
// DSP's JPEG bitstreams as they are, each a whole JPEG of the still's size
// that jpeginfo and djpeg read; no empty file is left.
TEST_F(PhotoBoard, ABurstKindCaptureWithTheSetUpsSecondOutputWritesBareJpegs) {
  BoardRun run = burst_kind_capture("photo_pp_bare", false);
  ASSERT_TRUE(run.finished) << tail(run.console);
  EXPECT_EQ(run.answers, std::vector<int>(run.answers.size(), 0));
  EXPECT_EQ(g_board_pp.modes, (std::vector<std::uint32_t>{2, 1})) << tail(run.console);
  EXPECT_EQ(run.console.find("format open fail"), std::string::npos) << tail(run.console);
  tsup::expect_fsck_clean(run.img);
  const std::vector<std::string> jpgs = jpgs_of(run.img);
  ASSERT_EQ(jpgs.size(), 2u) << tail(run.console);
  for (const std::string& j : jpgs) expect_dsp_jpeg(run, j);
  std::remove(run.img.c_str());
}

// Processed raw captures (capture modes 0xa0 and 0xa1, as AMP_config sets
// them up): the capture keeps its mode through the capture start; the
// DSP's raw pictures of the capture are walked in the raw object, handed to
// post-processing together and each coded in turn into the one picture
// context; the capture ends once all are written (its message counters
// pass the runs before the last), and a burst kind with a YUV step adds
// that picture. 0xa0 takes two raw frames (its mode setting), 0xa1 one.
TEST_F(PhotoBoard, AProcessedRawCaptureCodesEachOfItsRawPictures) {
  struct Case {
    std::uint32_t flag, kind, raw_buffers, files;
  };
  for (const Case& k : {Case{0x500000a0u, 3, 2, 3}, Case{0x500000a1u, 1, 1, 1}}) {
    SCOPED_TRACE(k.flag);
    BoardRun run = burst_kind_capture("photo_praw", true, k.kind, k.flag);
    ASSERT_TRUE(run.finished) << tail(run.console);
    EXPECT_EQ(run.answers, std::vector<int>(run.answers.size(), 0));
    std::vector<std::uint32_t> modes{2};
    if (k.kind == 3) modes.push_back(1);
    EXPECT_EQ(g_board_pp.modes, modes) << tail(run.console);
    EXPECT_EQ(g_board_pp.raw.count, k.raw_buffers) << tail(run.console);
    EXPECT_EQ(g_board_pp.raw.width, 1920u);
    EXPECT_EQ(g_board_pp.raw.height, 1080u);
    ASSERT_EQ(g_board_pp.raw_words.size(), k.raw_buffers);
    for (std::uint32_t w : g_board_pp.raw_words) EXPECT_LT(w, 4096u);  // 12-bit Bayer words
    if (k.raw_buffers == 2) {
      EXPECT_NE(g_board_pp.raw.addr[0], g_board_pp.raw.addr[1]);
    }
    // Each picture context ends (0x40030003) before the capture's end brings
    // the preview back: the counters passed every run but the last.
    EXPECT_EQ(std::count(run.hmsg.begin(), run.hmsg.end(), 0x40030003u), k.kind == 3 ? 2 : 1)
        << tail(run.console);
    EXPECT_EQ(run.console.find("was not coded"), std::string::npos) << tail(run.console);
    EXPECT_EQ(run.console.find("did not"), std::string::npos) << tail(run.console);
    tsup::expect_fsck_clean(run.img);
    const std::vector<std::string> jpgs = jpgs_of(run.img);
    EXPECT_EQ(jpgs.size(), k.files) << tail(run.console);
    expect_valid_jpegs(run.img, jpgs, "", [](const std::string& file, const std::string& j) {
      EXPECT_EQ(tool("exiftool -s3 -ImageWidth -ImageHeight " + file), "1920\n1080\n") << j;
    });
    std::remove(run.img.c_str());
  }
}

// The next raw picture of the raw object on the board's own IAV objects:
// a descriptor's address while its size field is set, 0xdeadbeef for an
// empty ring, a consumed slot, the end mark, a size of 0, no raw object and
// a raw object without a descriptor ring.
TEST_F(PhotoBoard, TheNextRawPictureIsADescriptorWithASize) {
  std::vector<std::uint32_t> got, words;
  const std::string img = make_card("photo_peek");
  fwh::Run r = on_board(img, [&] {
    const int obj = iavobj_create(0, 4 * 16);
    ASSERT_GT(obj, 0);
    got.push_back(rec_peek_raw_picture());  // no raw object yet
    ASSERT_EQ(iavobj_set_role(IAV_ROLE_RAW_ENC, obj), 0);
    got.push_back(rec_peek_raw_picture());  // empty ring
    const bits_info_t pics[] = {{0, 0, 0xc0100000u, 100u << 8}, {1, 0, 0xc0200000u, (IAV_SIZE_EOS - 1) << 8},
                                {IAV_FRAME_EOS, 0, 0, IAV_SIZE_EOS << 8}, {2, 0, 0xc0300000u, 0}};
    for (const bits_info_t& d : pics) iavobj_put_desc(obj, &d);
    for (int k = 0; k < 4; ++k) {
      const std::uint32_t slot = rec_peek_raw_picture();
      got.push_back(slot == 0xdeadbeefu ? slot : 1);
      if (const auto* p = slot == 0xdeadbeefu ? nullptr : static_cast<const std::uint8_t*>(dram_span(slot, 16)))
        words.push_back(p[8] | p[9] << 8 | p[10] << 16 | static_cast<std::uint32_t>(p[11]) << 24);
      iavobj_remove_next_frame(obj);
    }
    got.push_back(rec_peek_raw_picture());  // all consumed
    iavobj_delete(obj);
    got.push_back(rec_peek_raw_picture());  // the object gone with its role
    const int bare = iavobj_create(0, 0);  // a raw object without descriptors
    ASSERT_GT(bare, 0);
    ASSERT_EQ(iavobj_set_role(IAV_ROLE_RAW_ENC, bare), 0);
    got.push_back(rec_peek_raw_picture());
    iavobj_delete(bare);
  });
  EXPECT_TRUE(r.body_finished) << r.detail << tail(r.console);
  EXPECT_EQ(got, (std::vector<std::uint32_t>{0xdeadbeefu, 0xdeadbeefu, 1, 1, 0xdeadbeefu, 0xdeadbeefu, 0xdeadbeefu,
                                             0xdeadbeefu, 0xdeadbeefu}));
  EXPECT_EQ(words, (std::vector<std::uint32_t>{0xc0100000u, 0xc0200000u}));
  std::remove(img.c_str());
}

// The movie recorder on the board: its preview, `body`, then (from a
// recording when `to_preview`) the preview again and idle; the run's card,
// console, answers and application words.
BoardRun av_board_run(const std::string& tag, bool to_preview, const std::function<void(BoardRun&)>& body) {
  BoardRun run;
  run.img = make_card(tag);
  fwh::Run r = on_board(run.img, [&] {
    run.answers.push_back(AMP_config(1, 0x30000000u));
    append(run.hmsg, dcfcard::hmi_until(REC_PREVIEW, 10000));
    body(run);
    if (to_preview) {
      run.answers.push_back(AMP_config(1, 0x30000000u));
      append(run.hmsg, dcfcard::hmi_until(REC_PREVIEW, 20000));
    }
    run.answers.push_back(AMP_config(0, 0x30000000u));
    append(run.hmsg, dcfcard::hmi_until(REC_IDLE, 10000));
    run.finished = true;
  });
  EXPECT_TRUE(r.body_finished) << r.detail << tail(r.console);
  run.console = r.console;
  return run;
}

// The audio-video recorder's still: from its preview through the still
// preview to a capture, the DSP model coding the sensor's picture into the
// kind's JPEG object and the instance's picture context writing it. exif:
// the stills' output set to EXIF; else as the recorder set-up left it (the
// bare-stream writer).
BoardRun av_still(const std::string& tag, bool exif) {
  return av_board_run(tag, false, [&](BoardRun& out) {
    if (exif) {
      ASSERT_EQ(AMP_rec_set_jpg_format(1), 0);
    }
    out.answers.push_back(AMP_config(2, 0x30000000u));
    append(out.hmsg, dcfcard::hmi_until(REC_STILL_REVIEW, 10000));
    out.answers.push_back(AMP_config(4, 0x30010000u));
    append(out.hmsg, dcfcard::hmi_until(REC_PREVIEW, 20000));
  });
}

// With EXIF: the application hears every state to 18 and the preview
// again; one valid JPEG with EXIF.
TEST_F(PhotoBoard, TheMovieRecordersStillLeavesOneValidJpeg) {
  BoardRun run = av_still("av_still_board", true);
  ASSERT_TRUE(run.finished) << tail(run.console);
  std::string words;
  for (std::uint32_t m : run.hmsg) (words += ' ') += std::to_string(m);
  EXPECT_EQ(run.answers, std::vector<int>(run.answers.size(), 0)) << words;
  for (std::uint32_t want : {3u, 4u, 16u, 17u, 18u, 0x40030007u, HMSG_IMAGE_DONE})
    EXPECT_NE(std::find(run.hmsg.begin(), run.hmsg.end(), want), run.hmsg.end()) << std::hex << want << words;
  tsup::expect_fsck_clean(run.img);
  const std::vector<std::string> jpgs = jpgs_of(run.img);
  ASSERT_EQ(jpgs.size(), 1u) << tail(run.console);
  const std::string file = rectest::copy_out(run.img, jpgs[0]);
  ASSERT_NE(file, "");
  expect_valid_jpeg(file);
  EXPECT_EQ(tool("djpeg -pnm " + file + " | head -c 2"), "P6");
  std::remove(file.c_str());
  std::remove(run.img.c_str());
}

// On the output the recorder set-up gives the stills (the bare-stream
// writer, "JPG"): one JPEG, the DSP's own bitstream, that jpeginfo and
// djpeg read; no empty file.
TEST_F(PhotoBoard, TheMovieRecordersStillOnTheSetUpsOutputIsTheDspsJpeg) {
  BoardRun run = av_still("av_still_bare", false);
  ASSERT_TRUE(run.finished) << tail(run.console);
  EXPECT_EQ(run.answers, std::vector<int>(run.answers.size(), 0));
  EXPECT_NE(std::find(run.hmsg.begin(), run.hmsg.end(), 18u), run.hmsg.end()) << tail(run.console);
  EXPECT_EQ(run.console.find("format open fail"), std::string::npos) << tail(run.console);
  tsup::expect_fsck_clean(run.img);
  const std::vector<std::string> jpgs = jpgs_of(run.img);
  ASSERT_EQ(jpgs.size(), 1u) << tail(run.console);
  expect_dsp_jpeg(run, jpgs[0]);
  std::remove(run.img.c_str());
}

// A recording from the preview of a run's body (video only).
void record_from_preview(BoardRun& run) {
  run.answers.push_back(AMP_config(5, 0x30000000u | 1u << 21));
  append(run.hmsg, dcfcard::hmi_until(REC_MRECORD, 10000));
}

std::string words_of(const std::vector<std::uint32_t>& hmsg) {
  std::string out;
  for (std::uint32_t m : hmsg) (out += ' ') += std::to_string(m);
  return out;
}

// The one clip of a card copied out ("" with a failure when there is not
// exactly one).
std::string the_clip(const BoardRun& run) {
  std::vector<std::string> movies;
  for (const std::string& f : dcfcard::card_files(run.img, "DCIM"))
    if (f.size() > 4 && f.substr(f.size() - 4) == ".MP4") movies.push_back(f.substr(f.find("DCIM/")));
  EXPECT_EQ(movies.size(), 1u) << tail(run.console);
  return movies.size() == 1 ? rectest::copy_out(run.img, movies[0]) : std::string();
}

// The DSP command log's blocks of one command (from its head line to the
// next command's), and a field's value in one.
std::vector<std::string> dsp_log_blocks(const std::string& console, const std::string& head) {
  std::vector<std::string> out;
  for (std::size_t at = console.find(head); at != std::string::npos; at = console.find(head, at + 1)) {
    const std::size_t end = console.find(" command", at + head.size());
    out.push_back(console.substr(at, end == std::string::npos ? std::string::npos : end - at));
  }
  return out;
}
std::string dsp_log_field(const std::string& block, const std::string& name) {
  const std::size_t at = block.find("DSP_LOG: " + name + " = ");
  if (at == std::string::npos) return "-";
  const std::size_t from = at + name.size() + 12;
  return block.substr(from, block.find_first_of("\r\n", from) - from);
}

// The post-processing of the movie recorder's capture kinds marks what it
// is handed: the raw picture's top rows full-scale Bayer words (white once
// coded), the YUV picture's top rows black. A written JPEG whose top band
// is white came from the processed raw picture, black from the processed
// YUV one, anything else is the capture's own picture.
constexpr std::uint32_t kMarkRows = 64;
int marking_pp(std::uint32_t mode, void* record) {
  board_pp(mode, record);
  if (mode == 2) {
    const auto& r = *static_cast<rec_photo_raw_rec_t*>(record);
    if (auto* p = static_cast<std::uint8_t*>(dram_span(r.addr[0], r.pitch * kMarkRows)))
      for (std::uint32_t i = 0; i + 1 < r.pitch * kMarkRows; i += 2) p[i] = 0xff, p[i + 1] = 0x0f;
  }
  if (mode == 1) {
    const auto& m = static_cast<rec_photo_yuv_rec_t*>(record)->main;
    if (auto* p = static_cast<std::uint8_t*>(dram_span(m.y, m.pitch * kMarkRows))) std::memset(p, 16, m.pitch * kMarkRows);
  }
  return 0;
}

// The mean luma of a JPEG's top rows (djpeg's grey PGM) and of the rows
// below them.
std::pair<double, double> band_means(const std::string& jpg) {
  const std::string pgm = jpg + ".pgm";
  tool("djpeg -grayscale -pnm -outfile " + pgm + " " + jpg);
  std::FILE* f = std::fopen(pgm.c_str(), "rb");
  if (f == nullptr) return {-1, -1};
  int w = 0, h = 0, maxv = 0;
  const bool head = std::fscanf(f, "P5 %d %d %d", &w, &h, &maxv) == 3 && std::fgetc(f) != EOF;
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  const bool body = head && std::fread(px.data(), 1, px.size(), f) == px.size();
  std::fclose(f);
  std::remove(pgm.c_str());
  if (!body || h < static_cast<int>(3 * kMarkRows)) return {-1, -1};
  const auto mean = [&](std::size_t r0, std::size_t r1) {
    double sum = 0;
    for (std::size_t i = r0 * static_cast<std::size_t>(w); i < r1 * static_cast<std::size_t>(w); ++i) sum += px[i];
    return sum / static_cast<double>((r1 - r0) * static_cast<std::size_t>(w));
  };
  // A few rows short of the mark's edge: the coder's blocks blur it.
  return {mean(0, kMarkRows - 16), mean(kMarkRows + 16, 3 * kMarkRows)};
}

// The movie recorder's single-picture capture kinds 1 to 4 from its still
// preview, the post-processing registered for the raw (mode 2) and YUV
// (mode 1) pictures: kind 1 hands the raw picture, 2 the YUV picture, 3 and
// 4 both, in that order; each processed picture becomes one valid JPEG of
// the still's size (the capture's own picture is not written), the
// application hears every picture's end, 18 and the preview again; a
// recording afterwards gives a clip ffprobe reads whole.
TEST_F(PhotoBoard, TheMovieRecordersCaptureKindsWriteTheirProcessedPictures) {
  struct Row {
    std::uint8_t kind;
    std::vector<std::uint32_t> modes;
    std::vector<bool> white;  // the JPEGs' top bands, in the order written
  };
  const Row rows[] = {{1, {2}, {true}}, {2, {1}, {false}}, {3, {2, 1}, {true, false}}, {4, {2, 1}, {true, false}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "capture kind " << int{row.kind});
    g_board_pp = BoardPp{};
    const bool record = row.kind == 3;
    BoardRun run = av_board_run("av_kind" + std::to_string(row.kind), record, [&](BoardRun& run) {
      std::vector<int>& answers = run.answers;
      const std::int32_t id = amp_ids.rec_av;
      ASSERT_EQ(AMP_rec_set_jpg_format(1), 0);
      static const rec_photo_postproc_fn kTable[1] = {marking_pp};
      answers.push_back(mw_recorder_cmd(0xba002053u, id, reinterpret_cast<VP_INT>(kTable)) == 0 ? 0 : -1);
      answers.push_back(mw_recorder_cmd(0xba002053u, id, reinterpret_cast<VP_INT>(kTable)) == 1 ? 0 : -1);
      static std::uint32_t raw_mode[2] = {0, 2}, yuv_mode[2] = {1, 1};
      answers.push_back(mw_recorder_cmd(0xba002054u, id, reinterpret_cast<VP_INT>(raw_mode)));
      answers.push_back(mw_recorder_cmd(0xba002054u, id, reinterpret_cast<VP_INT>(yuv_mode)));
      answers.push_back(mw_recorder_cmd(0xba00205eu, id, row.kind));
      answers.push_back(AMP_config(2, 0x30000000u));
      append(run.hmsg, dcfcard::hmi_until(REC_STILL_REVIEW, 10000));
      dsp_cmd_log_enable(1);  // what the DSP is sent, on the console
      answers.push_back(AMP_config(4, 0x30010000u));
      append(run.hmsg, dcfcard::hmi_until(18, 20000));
      append(run.hmsg, dcfcard::hmi_until(REC_PREVIEW, 20000));
      dsp_cmd_log_enable(0);
      if (record) {
        record_from_preview(run);
        dly_tsk(3000);
      }
    });
    ASSERT_TRUE(run.finished) << tail(run.console);
    const std::string words = words_of(run.hmsg);

    EXPECT_EQ(run.answers, std::vector<int>(run.answers.size(), 0)) << words;
    EXPECT_EQ(g_board_pp.modes, row.modes) << tail(run.console);
    if (row.kind != 2) {
      EXPECT_EQ(g_board_pp.raw.width, 1920u);
      EXPECT_EQ(g_board_pp.raw.height, 1080u);
    }
    if (row.kind != 1) {
      EXPECT_EQ(g_board_pp.yuv.main.width, 1920u);
    }
    // Each written picture's end (the last one's with the return to the
    // preview, after 18); the capture's own picture is not one of them.
    EXPECT_EQ(std::count(run.hmsg.begin(), run.hmsg.end(), HMSG_IMAGE_DONE), static_cast<long>(row.white.size()))
        << words;
    const auto at18 = std::find(run.hmsg.begin(), run.hmsg.end(), 18u);
    ASSERT_NE(at18, run.hmsg.end()) << words;
    EXPECT_NE(std::find(at18, run.hmsg.end(), std::uint32_t{REC_PREVIEW}), run.hmsg.end()) << words;
    EXPECT_EQ(std::count(run.hmsg.begin(), at18, HMSG_IMAGE_DONE), static_cast<long>(row.white.size()) - 1)
        << "the last picture ends after 18" << words;
    EXPECT_EQ(run.console.find("RECORDER: the"), std::string::npos) << tail(run.console);
    // The DSP is sent one capture from the sensor, then one picture from
    // memory a processed picture: the raw one as Bayer words alone (no
    // chroma), the YUV one with its chroma, each at the still's size with a
    // 160 x 120 thumbnail.
    const auto field = dsp_log_field;
    const std::vector<std::string> from_memory = dsp_log_blocks(run.console, "still processing from memory command");
    EXPECT_EQ(dsp_log_blocks(run.console, "# still capture command").size(), 1u) << tail(run.console);
    ASSERT_EQ(from_memory.size(), row.white.size()) << tail(run.console);
    for (std::size_t k = 0; k < from_memory.size(); ++k) {
      const std::string& b = from_memory[k];
      EXPECT_EQ(field(b, "input_chroma_address") == "0xDEADBEEF", row.white[k]) << b;
      EXPECT_EQ(field(b, "input_w") + "x" + field(b, "input_h"), "1920x1080") << b;
      EXPECT_EQ(field(b, "main_w") + "x" + field(b, "main_h"), "1920x1080") << b;
      EXPECT_EQ(field(b, "thumbnail_w") + "x" + field(b, "thumbnail_h"), "160x120") << b;
      EXPECT_EQ(field(b, "input_pitch"), row.white[k] ? "3840" : field(b, "input_pitch")) << b;
    }
    tsup::expect_fsck_clean(run.img);
    const std::vector<std::string> jpgs = jpgs_of(run.img);  // DCF order: the order written
    ASSERT_EQ(jpgs.size(), row.white.size()) << tail(run.console);
    for (std::size_t k = 0; k < jpgs.size(); ++k) {
      const std::string file = rectest::copy_out(run.img, jpgs[k]);
      ASSERT_NE(file, "");
      expect_valid_jpeg(file, jpgs[k]);
      EXPECT_EQ(tool("exiftool -s3 -ImageWidth -ImageHeight " + file), "1920\n1080\n") << jpgs[k];
      const auto [top, below] = band_means(file);
      if (row.white[k]) {
        EXPECT_GT(top, 230) << jpgs[k] << " below " << below;
      } else {
        EXPECT_LT(top, 24) << jpgs[k] << " below " << below;
      }
      EXPECT_GT(std::abs(top - below), 20) << jpgs[k];
      std::remove(file.c_str());
    }
    if (record) {
      const std::string clip = the_clip(run);
      ASSERT_NE(clip, "");
      EXPECT_EQ(tool("ffmpeg -v error -xerror -i " + clip + " -f null -"), "");
      EXPECT_GT(rectest::probe(clip).video, 75) << "three seconds of pictures";
      std::remove(clip.c_str());
    }
    std::remove(run.img.c_str());
  }
}

// A still capture command (0xba00202c) while the movie recorder records or
// pre-records: refused at once with its message (the caller is not held
// while the movie keeps the mux side busy: a frame or two of the DSP's
// pass during the call), nothing of a still taken; the recording goes on to
// its stop and its clip holds every picture the DSP coded, ffmpeg silent.
TEST_F(PhotoBoard, AStillCommandWhileRecordingIsRefusedAndTheClipStaysWhole) {
  std::int32_t answer = 0, pre_answer = 0;
  std::uint8_t state_after = 0xff;
  std::uint32_t during = 0xffff, coded = 0, iav_before = 0, iav_after = 0;
  BoardRun run = av_board_run("av_still_in_rec", false, [&](BoardRun& run) {
    static std::uint8_t still[8] = {0, 0};
    run.answers.push_back(AMP_config(14, 0x30000000u | 1u << 21));
    append(run.hmsg, dcfcard::hmi_until(REC_PRERECORD, 10000));
    dly_tsk(500);
    pre_answer = mw_recorder_cmd(0xba00202cu, amp_ids.rec_av, reinterpret_cast<VP_INT>(still));
    record_from_preview(run);
    dly_tsk(1500);
    iav_before = iav_mpl_ref();
    const std::uint32_t before = iav_get_total_h264_pics();
    answer = mw_recorder_cmd(0xba00202cu, amp_ids.rec_av, reinterpret_cast<VP_INT>(still));
    during = iav_get_total_h264_pics() - before;
    iav_after = iav_mpl_ref();
    dly_tsk(1500);
    state_after = rec_av_ctx(0)->state;
    run.answers.push_back(AMP_config(1, 0x30000000u));
    append(run.hmsg, dcfcard::hmi_until(REC_PREVIEW, 20000));
    coded = iav_get_total_h264_pics();  // with the pictures to the stop's GOP end
  });
  ASSERT_TRUE(run.finished) << tail(run.console);
  const std::string words = words_of(run.hmsg);
  EXPECT_EQ(run.answers, std::vector<int>(run.answers.size(), 0)) << words;
  EXPECT_EQ(pre_answer, -1);
  EXPECT_EQ(answer, -1);
  EXPECT_LE(during, 2u) << "the caller was held";
  EXPECT_EQ(iav_after, iav_before) << "no still object taken";
  EXPECT_EQ(state_after, REC_MRECORD) << words << tail(run.console);
  EXPECT_EQ(dsp_log_blocks(run.console, "RECORDER: no still capture while recording").size(), 2u)
      << tail(run.console);
  EXPECT_EQ(std::count(run.hmsg.begin(), run.hmsg.end(), HMSG_IMAGE_DONE), 0) << words;
  EXPECT_EQ(std::find(run.hmsg.begin(), run.hmsg.end(), 18u), run.hmsg.end()) << words;
  const std::string clip = the_clip(run);
  ASSERT_NE(clip, "");
  EXPECT_EQ(tool("ffmpeg -v error -xerror -i " + clip + " -f null -"), "");
  // The pre-record's pictures before the clip's first IDR are not in it;
  // every picture from there on is.
  const long in_clip = rectest::probe(clip).video;
  EXPECT_GT(in_clip, 75) << coded;
  EXPECT_LE(in_clip, static_cast<long>(coded)) << coded;
  // No picture missing: the decoded pictures' times step by one frame.
  EXPECT_EQ(tool("ffprobe -v error -select_streams v -show_entries frame=pts_time -of csv=p=0 " + clip +
                 " | awk -F, '$1 != \"\" { if (n++ && ($1 - p) > 0.05) print \"gap\", p, $1; p = $1 }"
                 " END { if (n < 75) print \"only\", n }'"),
            "");
  std::remove(clip.c_str());
  std::remove(run.img.c_str());
}

// The fade commands while recording reach the DSP's real command builders:
// 0xba002018 {gain, 1000 ms} then 0xba002019 (3) send the fade set-up
// (0x200b) with one second of frames at the recording's 29.97 per second as
// its fade-out length, then 0x4007 with the caller's byte; 0xba002048 (5)
// sends nothing. The recording goes on and its clip decodes silently.
TEST_F(PhotoBoard, TheFadeCommandsReachTheDspWhileRecording) {
  std::vector<int> fade_answers;
  std::uint8_t state_after = 0xff;
  BoardRun run = av_board_run("av_fade", true, [&](BoardRun& run) {
    const std::int32_t id = amp_ids.rec_av;
    record_from_preview(run);
    dly_tsk(1000);
    static std::uint32_t fade_out[2] = {0x4000, 1000};
    dsp_cmd_log_enable(1);
    fade_answers.push_back(mw_recorder_cmd(0xba002018u, id, reinterpret_cast<VP_INT>(fade_out)));
    fade_answers.push_back(mw_recorder_cmd(0xba002019u, id, 3));
    fade_answers.push_back(mw_recorder_cmd(0xba002048u, id, 5));
    dly_tsk(100);
    dsp_cmd_log_enable(0);
    dly_tsk(1000);
    state_after = rec_av_ctx(0)->state;
  });
  ASSERT_TRUE(run.finished) << tail(run.console);
  EXPECT_EQ(run.answers, std::vector<int>(run.answers.size(), 0));
  EXPECT_EQ(fade_answers, (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(state_after, REC_MRECORD);
  const std::vector<std::string> setups = dsp_log_blocks(run.console, "video fin fout setup command"),
                                 fades = dsp_log_blocks(run.console, "\nvideo fin fout command");
  ASSERT_EQ(setups.size(), 1u) << tail(run.console);
  EXPECT_NE(setups[0].find("DSP_LOG: fade_out_duration = 29"), std::string::npos) << setups[0];
  ASSERT_EQ(fades.size(), 1u) << tail(run.console);
  EXPECT_NE(fades[0].find("DSP_LOG: cmd_code = 0x4007"), std::string::npos) << fades[0];
  EXPECT_NE(fades[0].find("DSP_LOG: cmd = 0x3"), std::string::npos) << fades[0];
  EXPECT_LT(run.console.find("video fin fout setup command"), run.console.find("\nvideo fin fout command"));
  const std::string clip = the_clip(run);
  ASSERT_NE(clip, "");
  EXPECT_EQ(tool("ffmpeg -v error -xerror -i " + clip + " -f null -"), "");
  std::remove(clip.c_str());
  std::remove(run.img.c_str());
}

// The JPEG object of a movie recorder's still finds no IAV memory: the
// capture is abandoned at once, the application hears the picture's end and
// the preview's state word, and the recorder is in the preview again with
// its IAV memory whole; the next still writes one valid JPEG and a
// recording after it writes a clip ffprobe accepts.
TEST_F(PhotoBoard, AMovieStillWithoutMemoryGivesThePreviewBack) {
  const std::string img = make_card("av_still_starved");
  std::vector<int> answers;
  std::vector<std::uint32_t> first, second, after;
  std::uint8_t state = 0xff;
  std::uint32_t iav_before = 0, iav_after = 0;
  bool finished = false;
  fwh::Run r = on_board(img, [&] {
        answers.push_back(AMP_config(1, 0x30000000u));
        append(after, dcfcard::hmi_until(REC_PREVIEW, 10000));
        ASSERT_EQ(AMP_rec_set_jpg_format(1), 0);
        dly_tsk(200);
        iav_before = iav_mpl_ref();
        std::vector<void*> taken;
        for (void *a = nullptr, *raw = nullptr;
             iav_mpl_ref() > 0x2000 && iav_mpl_alloc(&a, &raw, iav_mpl_ref() - 0x1000) == 0;)
          taken.push_back(raw);
        // Straight from the preview to the capture (no still preview).
        answers.push_back(AMP_config(4, 0x30020000u));
        append(first, dcfcard::hmi_until(REC_PREVIEW, 8000));
        for (void* raw : taken) iav_mpl_free(raw);
        dly_tsk(200);
        state = rec_av_ctx(0)->state;
        iav_after = iav_mpl_ref();
        answers.push_back(AMP_config(2, 0x30000000u));
        append(second, dcfcard::hmi_until(REC_STILL_REVIEW, 10000));
        answers.push_back(AMP_config(4, 0x30010000u));
        append(second, dcfcard::hmi_until(REC_PREVIEW, 20000));
        answers.push_back(AMP_config(5, 0x30000000u | 1u << 21));
        append(after, dcfcard::hmi_until(REC_MRECORD, 10000));
        dly_tsk(2000);
        answers.push_back(AMP_config(1, 0x30000000u));
        append(after, dcfcard::hmi_until(REC_PREVIEW, 20000));
        answers.push_back(AMP_config(0, 0x30000000u));
        append(after, dcfcard::hmi_until(REC_IDLE, 10000));
        finished = true;
      });
  EXPECT_TRUE(r.body_finished) << r.detail << tail(r.console);
  ASSERT_TRUE(finished) << tail(r.console);
  const auto words = [](const std::vector<std::uint32_t>& v) {
    std::string out;
    for (std::uint32_t m : v) (out += ' ') += std::to_string(m);
    return out;
  };
  EXPECT_EQ(answers, std::vector<int>(answers.size(), 0));
  EXPECT_NE(r.console.find("RECORDER: no IAV object"), std::string::npos) << tail(r.console);
  // The failed capture: its end and the preview, no picture.
  EXPECT_NE(std::find(first.begin(), first.end(), HMSG_IMAGE_DONE), first.end()) << words(first);
  EXPECT_EQ(first.empty() ? 0u : first.back(), std::uint32_t{REC_PREVIEW}) << words(first);
  EXPECT_EQ(std::find(first.begin(), first.end(), 18u), first.end()) << words(first);
  EXPECT_EQ(state, REC_PREVIEW);
  EXPECT_EQ(iav_after, iav_before) << "nothing of the capture kept";
  for (std::uint32_t want : {4u, 18u, HMSG_IMAGE_DONE})
    EXPECT_NE(std::find(second.begin(), second.end(), want), second.end()) << std::hex << want << words(second);
  EXPECT_NE(std::find(after.begin(), after.end(), REC_MRECORD), after.end()) << words(after) << tail(r.console);
  tsup::expect_fsck_clean(img);
  const std::vector<std::string> jpgs = jpgs_of(img);
  ASSERT_EQ(jpgs.size(), 1u) << tail(r.console);
  const std::string file = rectest::copy_out(img, jpgs[0]);
  expect_valid_jpeg(file);
  std::vector<std::string> movies;
  for (const std::string& f : dcfcard::card_files(img, "DCIM"))
    if (f.size() > 4 && f.substr(f.size() - 4) == ".MP4") movies.push_back(f.substr(f.find("DCIM/")));
  ASSERT_EQ(movies.size(), 1u) << tail(r.console);
  const std::string clip = rectest::copy_out(img, movies[0]);
  EXPECT_GT(rectest::probe(clip).video, 45) << "two seconds of pictures";
  std::remove(clip.c_str());
  std::remove(file.c_str());
  std::remove(img.c_str());
}

// Recorder 1's track writes "JPG" files through the EXIF muxer on the file
// IO stream.
void jpg_files_on_track(VP_INT track) {
  static const char16_t kJpg[5] = {u'J', u'P', u'G', 0, 0};
  VP_INT ff[4] = {track, amp_ids.exifmux, 0, reinterpret_cast<VP_INT>(kJpg)};
  ASSERT_EQ(mw_recorder_cmd(0xba002015u, 1, reinterpret_cast<VP_INT>(ff)), 0);
  VP_INT st[4] = {track, amp_ids.stream_fio, 0, 0};
  ASSERT_EQ(mw_recorder_cmd(0xba002020u, 1, reinterpret_cast<VP_INT>(st)), 0);
}

// A still MJPEG burst (capture mode 0x10000) of three pictures from the
// movie recorder's preview: the DSP model's MJPEG run codes the sensor's
// frames and the still-MJPEG context writes a DCF-named JPEG a picture,
// each valid for jpeginfo, djpeg and exiftool at the preview's encode
// size; the application hears a write notice a picture, the end and the
// preview again, and a second burst works the same.
TEST_F(PhotoBoard, AStillMjpegBurstWritesAJpegAPicture) {
  const std::string img = make_card("av_mjpeg_burst");
  std::vector<int> answers;
  std::vector<std::uint32_t> hmsg;
  std::uint8_t state = 0xff;
  std::uint32_t iav_before = 0, iav_after = 0;
  bool finished = false;
  fwh::Run r = on_board(img, [&] {
        ASSERT_NO_FATAL_FAILURE(jpg_files_on_track(8));
        ASSERT_EQ(vlta_img_select_video_source(5, 0), 0);
        ASSERT_EQ(AMP_rec_cmd_203b(5, 0), 0);
        answers.push_back(AMP_config(1, 0x30000000u));
        append(hmsg, dcfcard::hmi_until(REC_PREVIEW, 10000));
        dly_tsk(200);
        iav_before = iav_mpl_ref();
        ASSERT_EQ(mw_recorder_cmd(0xba002010u, 1, 3), 0);
        for (int k = 0; k < 2; ++k) {
          // Bit 23: the still MJPEG capture mode.
          answers.push_back(AMP_config(4, 0x30010000u | 1u << 23));
          append(hmsg, dcfcard::hmi_until(REC_PREVIEW, 20000));
        }
        dly_tsk(200);
        state = rec_av_ctx(0)->state;
        iav_after = iav_mpl_ref();
        answers.push_back(AMP_config(0, 0x30000000u));
        append(hmsg, dcfcard::hmi_until(REC_IDLE, 10000));
        finished = true;
      });
  EXPECT_TRUE(r.body_finished) << r.detail << tail(r.console);
  ASSERT_TRUE(finished) << tail(r.console);
  std::string words;
  for (std::uint32_t m : hmsg) (words += ' ') += std::to_string(m);
  EXPECT_EQ(answers, std::vector<int>(answers.size(), 0)) << words;
  EXPECT_EQ(std::count(hmsg.begin(), hmsg.end(), HMSG_MJPEG_WRITE), 6) << words << tail(r.console);
  EXPECT_EQ(std::count(hmsg.begin(), hmsg.end(), HMSG_IMAGE_DONE), 2) << words;
  EXPECT_EQ(std::count(hmsg.begin(), hmsg.end(), std::uint32_t{REC_PREVIEW}), 3) << words;
  EXPECT_EQ(state, REC_PREVIEW);
  EXPECT_EQ(iav_after, iav_before) << "each burst's object given back";
  tsup::expect_fsck_clean(img);
  const std::vector<std::string> jpgs = jpgs_of(img);
  ASSERT_EQ(jpgs.size(), 6u) << tail(r.console);
  for (const std::string& j : jpgs) {
    SCOPED_TRACE(j);
    const std::string file = rectest::copy_out(img, j);
    ASSERT_NE(file, "");
    EXPECT_NE(tool("jpeginfo -c " + file).find(" OK"), std::string::npos) << tail(r.console);
    EXPECT_EQ(tool("exiftool -validate -warning -a " + file), "Validate                        : OK\n");
    EXPECT_EQ(tool("djpeg -pnm " + file + " | head -2 | tail -1"), "640 480\n");
    std::remove(file.c_str());
  }
  std::remove(img.c_str());
}

// A picture in memory (a 640 x 480 luma ramp with neutral chroma in DRAM)
// coded by the DSP model's still processing into one JPEG of that size: the
// record the recorder builds is the one the DSP reads.
TEST_F(PhotoBoard, APictureFromMemoryBecomesOneJpegOfItsSize) {
  const std::string img = make_card("av_mem_board");
  std::vector<std::uint32_t> hmsg;
  int answer = -1;
  bool finished = false;
  fwh::Run r = on_board(img, [&] {
        ASSERT_NO_FATAL_FAILURE(jpg_files_on_track(4));
        ASSERT_EQ(AMP_config(1, 0x30000000u), 0);
        append(hmsg, dcfcard::hmi_until(REC_PREVIEW, 10000));
        constexpr int kW = 640, kH = 480;
        void* raw = nullptr;
        void* p = nullptr;
        ASSERT_EQ(mw_mpl_get(MW_MPL_HEAP, &p, &raw, kW * kH * 3 / 2), 0);
        auto* y = static_cast<std::uint8_t*>(p);
        for (int row = 0; row < kH; ++row)
          for (int col = 0; col < kW; ++col) y[row * kW + col] = static_cast<std::uint8_t>(col * 255 / (kW - 1));
        std::fill(y + kW * kH, y + kW * kH * 3 / 2, std::uint8_t{128});
        rec_mem_picture_t pic{};
        pic.output_select = 0, pic.input_format = 1, pic.resolution = 8;
        pic.luma = dram_addr(y);
        pic.chroma = dram_addr(y + kW * kH);
        pic.pitch = pic.chroma_pitch = kW;
        pic.width = kW, pic.height = kH;
        answer = mw_recorder_cmd(0xba002032u, 1, reinterpret_cast<VP_INT>(&pic));
        append(hmsg, dcfcard::hmi_until(HMSG_IMAGE_DONE, 20000));
        mw_mpl_rel(MW_MPL_HEAP, raw);
        ASSERT_EQ(AMP_config(0, 0x30000000u), 0);
        append(hmsg, dcfcard::hmi_until(REC_IDLE, 10000));
        finished = true;
      });
  EXPECT_TRUE(r.body_finished) << r.detail << tail(r.console);
  ASSERT_TRUE(finished) << tail(r.console);
  EXPECT_EQ(answer, 0);
  EXPECT_NE(std::find(hmsg.begin(), hmsg.end(), HMSG_IMAGE_DONE), hmsg.end()) << tail(r.console);
  tsup::expect_fsck_clean(img);
  const std::vector<std::string> jpgs = jpgs_of(img);
  ASSERT_EQ(jpgs.size(), 1u) << tail(r.console);
  const std::string file = rectest::copy_out(img, jpgs[0]);
  ASSERT_NE(file, "");
  EXPECT_NE(tool("jpeginfo -c " + file).find(" OK"), std::string::npos);
  EXPECT_EQ(tool("exiftool -s3 -ExifImageWidth -ExifImageHeight " + file), "640\n480\n");
  // The ramp survives: dark on the left, light on the right.
  const std::string px = tool("djpeg -grayscale -pnm " + file + " | tail -c " + std::to_string(640 * 240) +
                              " | head -c 640 | od -An -tu1 -w640 | tr -s ' ' '\\n' | sed -n '2p;640p'");
  std::istringstream in(px);
  int left = -1, right = -1;
  in >> left >> right;
  EXPECT_LT(left, 40) << px;
  EXPECT_GT(right, 215) << px;
  std::remove(file.c_str());
  std::remove(img.c_str());
}


// Colour bars for the sensor (I420, BT.601 full range): red, green and blue
// thirds from left to right.
void colour_bars(std::uint32_t, int w, int h, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
  struct Yuv {
    std::uint8_t y, u, v;
  };
  const Yuv bars[3] = {{76, 85, 255}, {150, 44, 21}, {29, 255, 107}};
  const int cw = (w + 1) / 2;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const Yuv& b = bars[std::min(2, c * 3 / w)];
      y[static_cast<std::size_t>(r) * w + c] = b.y;
      if (r % 2 == 0 && c % 2 == 0) {
        u[static_cast<std::size_t>(r / 2) * cw + c / 2] = b.u;
        v[static_cast<std::size_t>(r / 2) * cw + c / 2] = b.v;
      }
    }
}


// A capture with DNG as the main format: the file's raw plane is the DSP's
// Bayer still picture (16-bit words of 12 bits, rows of G R then B G) word
// for word; the reader of the TIFF/EP layout finds the CFA sub-IFD sound,
// exiftool validates the file and dcraw reads it as the camera's GR/BG raw.
TEST_F(PhotoBoard, ARawCaptureIsADngOfTheSensorsBayerPicture) {
  tsup::require_tool("dcraw");
  tsup::require_tool(tsup::python3());
  const std::string img = make_card("photo_dng");
  std::vector<std::uint8_t> dsp_plane;  // the DSP's raw rows, pitch dropped
  std::uint32_t rw = 0, rh = 0, rpitch = 0;
  std::vector<std::uint32_t> hmsg;
  bool finished = false;
  fwh::Run r = on_board(img, [&] {
        fwh::board().dsp().set_scene(colour_bars);
        static const char16_t kDng[5] = {u'D', u'N', u'G', 0, 0};
        VP_INT ff[4] = {2, amp_ids.dngmux, 0, reinterpret_cast<VP_INT>(kDng)};
        ASSERT_EQ(mw_recorder_cmd(0xba002015u, amp_ids.rec_photo, reinterpret_cast<VP_INT>(ff)), 0);
        ASSERT_EQ(AMP_config(1, 0x50000000u), 0);
        append(hmsg, dcfcard::hmi_until(REC_PREVIEW, 10000));
        ASSERT_EQ(AMP_config(4, 0x50000000u), 0);
        append(hmsg, dcfcard::hmi_until(HMSG_IMAGE_DONE, 20000));
        append(hmsg, dcfcard::hmi_until(REC_PREVIEW, 20000));
        std::uint32_t addr = 0;
        iav_get_raw_pic_info(&addr, &rpitch, &rw, &rh);
        ASSERT_NE(addr, 0u);
        ASSERT_GE(rpitch, rw * 2);
        EXPECT_EQ(rpitch % 32, 0u) << "rows padded to 32 bytes";
        for (std::uint32_t row = 0; row < rh; ++row) {
          const auto* p = static_cast<const std::uint8_t*>(dram_span(addr + row * rpitch, rw * 2));
          ASSERT_NE(p, nullptr);
          dsp_plane.insert(dsp_plane.end(), p, p + rw * 2);
        }
        ASSERT_EQ(AMP_config(0, 0x50000000u), 0);
        finished = true;
      });
  EXPECT_TRUE(r.body_finished) << r.detail << tail(r.console);
  ASSERT_TRUE(finished) << tail(r.console);
  tsup::expect_fsck_clean(img);
  std::vector<std::string> dngs;
  for (const std::string& f : dcfcard::card_files(img, "DCIM"))
    if (f.size() > 4 && f.substr(f.size() - 4) == ".DNG") dngs.push_back(f.substr(f.find("DCIM/")));
  ASSERT_EQ(dngs.size(), 1u) << tail(r.console);
  const std::string file = rectest::copy_out(img, dngs[0]);
  ASSERT_NE(file, "");
  const std::string plane_file = file + ".plane";
  const auto kv = key_values(tool(tsup::python3() + " " + LUMORA_DNG_READ + " " + file + " " + plane_file));
  EXPECT_EQ(kv.at("errors"), "");
  EXPECT_EQ(kv.at("make"), "Veltora");
  EXPECT_EQ(kv.at("model"), "Veltora RZ-4");
  EXPECT_EQ(kv.at("dng_version"), "1.1.0.0");
  EXPECT_EQ(kv.at("preview"), "160x120");
  EXPECT_EQ(kv.at("raw_subfile"), "0");
  EXPECT_EQ(kv.at("raw_size"), std::to_string(rw) + "x" + std::to_string(rh));
  EXPECT_EQ(kv.at("bits"), "16");
  EXPECT_EQ(kv.at("compression"), "1");
  EXPECT_EQ(kv.at("photometric"), "32803");
  EXPECT_EQ(kv.at("cfa_dim"), "2,2");
  EXPECT_EQ(kv.at("cfa"), "1,0,2,1");
  const std::vector<std::uint8_t> plane = tsup::read_file(plane_file);
  ASSERT_EQ(plane.size(), dsp_plane.size());
  EXPECT_TRUE(plane == dsp_plane) << "the file's raw plane is the DSP's picture";
  // The sites of each bar: its own colour near 4095, the others near 0;
  // all within 12 bits.
  auto at = [&](std::uint32_t x, std::uint32_t y) {
    const std::size_t i = 2 * (static_cast<std::size_t>(y) * rw + x);
    return static_cast<unsigned>(plane[i] | plane[i + 1] << 8);
  };
  unsigned over12 = 0, wrong = 0;
  for (std::uint32_t y = 0; y < rh; ++y)
    for (std::uint32_t x = 0; x < rw; ++x) {
      const unsigned v = at(x, y);
      over12 += v > 4095;
      const int bar = static_cast<int>(x * 3 / rw);
      const int site = (y % 2 == x % 2) ? 1 : y % 2 == 0 ? 0 : 2;  // 0 R, 1 G, 2 B
      const std::uint32_t edge = rw / 3;
      if (x % edge < 4 || x % edge > edge - 4) continue;  // chroma shared across a bar's edge
      if (site == bar ? v < 3800 : v > 300) ++wrong;
    }
  EXPECT_EQ(over12, 0u);
  EXPECT_EQ(wrong, 0u) << "G R / B G sites carry the bars' colours";
  EXPECT_EQ(tool("exiftool -validate -warning -a " + file), "Validate                        : OK\n");
  const std::string info = tool("dcraw -i -v " + file);
  EXPECT_NE(info.find("Camera: Veltora RZ-4"), std::string::npos) << info;
  EXPECT_NE(info.find("Filter pattern: GR/BG"), std::string::npos) << info;
  std::remove(plane_file.c_str());
  std::remove(file.c_str());
  std::remove(img.c_str());
}

}  // namespace
