// Stills through the mode API on the DSP model: a capture from the sensor
// and a processing of a quarter of its raw picture, each a main picture and
// a thumbnail in the JPEG object, read back from their descriptors and
// checked by djpeg and an independent reader of the JPEG markers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/cavlc.h"
#include "dsp/cmd.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "dsp/mode_api.h"
#include "dsp_util.h"
#include "fw_harness.h"
#include "record_util.h"
#include "soc/dram.h"
#include "sys/memmap.h"
#include "sys/mqueue.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

const std::string kTools = std::string(DSP_TEST_DIR) + "/tools";

using dsptest::dram_word;

struct Pic {
  std::uint32_t type;
  std::vector<std::uint8_t> bytes;
};

// A still run: every descriptor up to the end of stream, and the messages.
struct Shot {
  std::vector<Pic> pics;
  bool eos = false;
  std::vector<std::uint32_t> codes, p1s;  // messages of the frames and runout queues
};

// Every picture the object holds, up to and with the end of stream.
void drain(int obj, Shot& s) {
  std::uint32_t base = iavobj_get_bits_base(obj), limit = iavobj_get_bits_limit(obj);
  while (iavobj_check_avail_desc(obj) > 0) {
    std::uint32_t d = iavobj_peek_next_frame(obj, 1);
    std::uint32_t w3 = dram_word(d + 12), start = dram_word(d + 8), size = w3 >> 8;
    if (dram_word(d) == IAV_FRAME_EOS) {
      s.eos = true;
    } else {
      Pic p{w3 & 0xffu, {}};
      std::uint32_t first = size <= limit - start + 1 ? size : limit - start + 1;
      auto* a = static_cast<const std::uint8_t*>(dram_span(start, first));
      p.bytes.assign(a, a + first);
      if (first < size) {
        auto* b = static_cast<const std::uint8_t*>(dram_span(base, size - first));
        p.bytes.insert(p.bytes.end(), b, b + (size - first));
      }
      s.pics.push_back(std::move(p));
    }
    iavobj_remove_next_frame(obj);
  }
}

// Takes the messages until `end` comes with 0xffff (each kept as {code,
// p1}), then the pictures.
std::string collect(int queue, int obj, Shot& s, std::uint32_t end = IAV_MSG_JPEG_FRAMES) {
  bool done = false;
  for (int waited = 0; !done; waited += 10) {
    if (waited > 5000) return "no end of stream announced";
    VP_INT code, p1, p2;
    while (prcv_mqueue(queue, &code, &p1, &p2) == 0) {
      s.codes.push_back(static_cast<std::uint32_t>(code));
      s.p1s.push_back(static_cast<std::uint32_t>(p1));
      done |= static_cast<std::uint32_t>(code) == end && p1 == 0xffff;
    }
    dly_tsk(10);
  }
  drain(obj, s);
  return "";
}

// A firmware run with the microcode on a fresh card: the body's failure
// text (empty when it went through) and the run.
struct Outcome {
  fwh::Run run;
  std::string err = "not run";
};
Outcome firmware(const std::string& card, const std::function<void(const std::string&, std::string&)>& body) {
  Outcome out;
  std::string img = dsptest::test_card(card);
  if (img.empty()) {
    out.err = "no microcode card";
    return out;
  }
  fwh::Options o;
  o.bootopt = "app=disable ucode=disable";
  o.until = 60 * sim::kSec;
  out.run = fwh::boot([&] { body(img, out.err); }, o);
  std::remove(img.c_str());
  return out;
}

constexpr int kOsdX = 64, kOsdY = 96, kOsdW = 64, kOsdH = 48;

std::array<std::uint8_t, 128> matrix() {
  std::array<std::uint8_t, 128> q{};
  for (int i = 0; i < 64; ++i) q[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(2 + (i * 7) % 50);
  for (int i = 0; i < 64; ++i) q[static_cast<std::size_t>(64 + i)] = static_cast<std::uint8_t>(3 + (i * 5) % 40);
  return q;
}

// After the boot: a JPEG object with its set-up and notifications on
// `queue`, the video input at 640 x 480.
std::string jpeg_setup(const std::string& img, int& obj, int& queue) {
  if (std::string e = dsprec::boot_dsp(img); !e.empty()) return e;
  obj = iavobj_create(0x100000, 0x400);
  queue = cre_mqueue(64);
  if (obj <= 0 || queue <= 0) return "no JPEG object or queue";
  dsp_jpeg_enc_setup_param_t js{};
  std::array<std::uint8_t, 128> q = matrix();
  std::memcpy(js.quant_matrix, q.data(), q.size());
  js.obj = static_cast<std::uint32_t>(obj);
  if (setup_jpeg_encode(&js, 0) != 0) return "setup_jpeg_encode refused";
  if (iavobj_set_frame_thres(queue, obj, 1) != 0 || iavobj_set_mem_runout(queue, obj, 1, 0x100000) != 0)
    return "no notifications";
  dsp_video_preproc_param_t pre{};
  pre.frame_rate = 0;  // 29.97 Hz
  pre.vidcap_w = pre.main_w = pre.encode_w = 640;
  pre.vidcap_h = pre.main_h = pre.encode_h = 480;
  set_video_preproc(&pre);
  dly_tsk(100);
  return "";
}

// The firmware side: JPEG set-up, an opaque white OSD block for stills, a
// 1280 x 960 capture coded at 640 x 480 with a 160 x 120 thumbnail, then
// the raw picture's first quarter processed from memory.
std::string still_body(const std::string& img, Shot& capture, Shot& from_raw) {
  int obj = 0, queue = 0;
  if (std::string e = jpeg_setup(img, obj, queue); !e.empty()) return e;

  VP blk = nullptr;
  if (pget_mpl(HEAP_MPLID, kOsdW * kOsdH * 2, &blk) != E_OK) return "no OSD memory";
  auto* osd = static_cast<std::uint8_t*>(blk);
  std::memset(osd, 235, kOsdW * kOsdH);
  std::memset(osd + kOsdW * kOsdH, 128, kOsdW * kOsdH / 2);
  std::uint8_t blend[80] = {0, 0, 1, 1};  // channel 0, stream 0, on, for stills
  auto w32 = [&](int at, std::uint32_t v) { std::memcpy(blend + at, &v, 4); };
  auto w16 = [&](int at, std::uint16_t v) { std::memcpy(blend + at, &v, 2); };
  w32(4, dram_addr(osd));
  w32(8, dram_addr(osd + kOsdW * kOsdH));
  w16(0x14, kOsdW);
  w16(0x16, kOsdW);
  w16(0x18, kOsdH);
  w16(0x1a, kOsdX);
  w16(0x1c, kOsdY);
  if (set_osd_blend(blend) != 0) return "set_osd_blend refused";

  dsp_still_capture_param_t sp{};
  auto h16 = [&](int at, std::uint16_t v) { std::memcpy(sp.head + at, &v, 2); };
  sp.head[4] = 1;  // one picture
  h16(8, 1280);    // captured
  h16(10, 960);
  h16(12, 640);  // main
  h16(14, 480);
  h16(0x1c, 160);  // thumbnail
  h16(0x1e, 120);
  sp.obj = static_cast<std::uint32_t>(obj);
  if (start_still_capture(&sp, 0) != 0) return "start_still_capture refused";
  if (std::string e = collect(queue, obj, capture); !e.empty()) return "capture: " + e;
  if (iav_get_raw_pic_addr() == 0xdeadbeefu) return "no raw picture reported";
  if (start_still_proc_from_raw(&sp) != 0) return "start_still_proc_from_raw failed";
  if (std::string e = collect(queue, obj, from_raw); !e.empty()) return "from raw: " + e;
  return "";
}

// djpeg's PNM of a JPEG file: {width, height, the samples}.
struct Pnm {
  int w = 0, h = 0;
  std::vector<std::uint8_t> px;
};
Pnm djpeg(const std::string& jpg, bool gray) {
  std::string out = jpg + (gray ? ".pgm" : ".ppm");
  int st = 0;
  tsup::run(std::string("djpeg ") + (gray ? "-grayscale " : "") + "-pnm -outfile " + out + " " + jpg, &st);
  EXPECT_EQ(st, 0) << jpg;
  std::vector<std::uint8_t> f = tsup::read_file(out);
  std::remove(out.c_str());
  Pnm p;
  std::string head(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(f.size(), 32)));
  std::istringstream in(head);
  std::string magic;
  int maxv = 0;
  in >> magic >> p.w >> p.h >> maxv;
  std::size_t at = static_cast<std::size_t>(in.tellg()) + 1;
  if (at <= f.size()) p.px.assign(f.begin() + static_cast<std::ptrdiff_t>(at), f.end());
  return p;
}

std::string save(const std::string& name, const Pic& p) {
  std::string path = tsup::temp_path(name);
  tsup::write_file(path, p.bytes);
  return path;
}

// The reader's tables: each "dqt T: ..." line as its 64 values.
std::vector<std::vector<int>> tables(const std::string& jpg, std::string* sof) {
  int st = 0;
  std::string text = tsup::run(tsup::python3() + " " + kTools + "/jpeg_tables.py " + jpg, &st);
  EXPECT_EQ(st, 0) << text;
  std::vector<std::vector<int>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("sof ", 0) == 0) *sof = line;
    if (line.rfind("dqt ", 0) != 0) continue;
    std::istringstream vals(line.substr(line.find(':') + 1));
    std::vector<int> t;
    int v;
    while (vals >> v) t.push_back(v);
    out.push_back(t);
  }
  return out;
}

TEST(DspStill, CaptureAndRawProcessingGiveJpegsAtTheSizesAskedWithTheMatrixAndTheOsd) {
  tsup::require_tool("djpeg");
  tsup::require_tool(tsup::python3());
  Shot capture, from_raw;
  Outcome r = firmware("still_a.img",
                       [&](const std::string& img, std::string& err) { err = still_body(img, capture, from_raw); });
  ASSERT_EQ(r.err, "") << r.run.console;
  ASSERT_TRUE(r.run.body_finished) << r.run.detail;

  // Each run: main (5) then thumbnail (6), the end of stream, the run's
  // completion on the runout queue; the capture announced its raw picture.
  for (const Shot* s : {&capture, &from_raw}) {
    ASSERT_EQ(s->pics.size(), 2u);
    EXPECT_EQ(s->pics[0].type, 5u);
    EXPECT_EQ(s->pics[1].type, 6u);
    EXPECT_TRUE(s->eos);
    EXPECT_NE(std::find(s->codes.begin(), s->codes.end(), IAV_MSG_RJPEG_DONE), s->codes.end());
  }
  EXPECT_NE(std::find(capture.codes.begin(), capture.codes.end(), IAV_MSG_RAW_READY), capture.codes.end());

  const std::array<std::uint8_t, 128> q = matrix();
  struct Want {
    const Pic* pic;
    const char* name;
    int w, h;
  };
  const Want wants[] = {{&capture.pics[0], "still_main.jpg", 640, 480},
                        {&capture.pics[1], "still_thumb.jpg", 160, 120},
                        {&from_raw.pics[0], "raw_main.jpg", 640, 480},
                        {&from_raw.pics[1], "raw_thumb.jpg", 160, 120}};
  for (const Want& w : wants) {
    std::string path = save(w.name, *w.pic);
    Pnm p = djpeg(path, false);
    EXPECT_EQ(p.w, w.w) << w.name;
    EXPECT_EQ(p.h, w.h) << w.name;
    EXPECT_EQ(p.px.size(), static_cast<std::size_t>(w.w) * w.h * 3) << w.name;
    std::string sof;
    std::vector<std::vector<int>> t = tables(path, &sof);
    EXPECT_EQ(sof, "sof " + std::to_string(w.w) + " " + std::to_string(w.h)) << w.name;
    ASSERT_EQ(t.size(), 2u) << w.name;
    for (std::size_t k = 0; k < 2; ++k)
      for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(t[k][i], q[64 * k + i]) << w.name << " table " << k << " " << i;
    if (std::string(w.name) == "still_main.jpg") {
      // The block: flat white well inside its edges; beside it the sensor's stripes.
      Pnm g = djpeg(path, true);
      ASSERT_EQ(g.px.size(), 640u * 480u);
      int lo = 255, hi = 0, out_lo = 255, out_hi = 0;
      for (int r = kOsdY + 4; r < kOsdY + kOsdH - 4; ++r) {
        for (int c = kOsdX + 4; c < kOsdX + kOsdW - 4; ++c) {
          lo = std::min<int>(lo, g.px[static_cast<std::size_t>(r) * 640 + c]);
          hi = std::max<int>(hi, g.px[static_cast<std::size_t>(r) * 640 + c]);
        }
        for (int c = 300; c < 356; ++c) {
          out_lo = std::min<int>(out_lo, g.px[static_cast<std::size_t>(r) * 640 + c]);
          out_hi = std::max<int>(out_hi, g.px[static_cast<std::size_t>(r) * 640 + c]);
        }
      }
      EXPECT_GE(lo, 228);
      EXPECT_LE(hi, 242);
      EXPECT_GT(out_hi - out_lo, 60) << "the stripes beside the block";
    }
    std::remove(path.c_str());
  }
}

}  // namespace

namespace {

struct RunCase {
  const char* name;
  int kind;  // 0 burst still, 1 MJPEG of a set length, 2 MJPEG until stopped
  std::uint32_t count, m, n;
  std::uint32_t end_code;
  std::size_t pictures;  // 0: at least one
  int w, h;
};
const RunCase kRuns[] = {
    {"burst of 3 stills without thumbnails", 0, 3, 0, 0, IAV_MSG_JPEG_FRAMES, 3, 320, 240},
    {"MJPEG of 4 frames, 1 of every 2", 1, 4, 1, 2, 0x50000005u, 2, 640, 480},
    {"MJPEG until the JPEG stop", 2, 0, 0, 0, 0x50000005u, 0, 640, 480},
};

}  // namespace

// Bursts and MJPEG runs: the pictures asked for at their sizes, then the
// end of stream; the unbounded run ends at the JPEG stop.
TEST(DspStill, BurstsAndMjpegRunsGiveTheirPicturesThenTheEnd) {
  tsup::require_tool("djpeg");
  std::array<Shot, std::size(kRuns)> shots;
  Outcome r = firmware("still_b.img", [&](const std::string& img, std::string& err) {
    int obj = 0, queue = 0;
    if ((err = jpeg_setup(img, obj, queue)) != "") return;
    for (std::size_t i = 0; i < std::size(kRuns); ++i) {
      const RunCase& c = kRuns[i];
      int r = 0;
      if (c.kind == 0) {
        dsp_still_capture_param_t sp{};
        std::memcpy(sp.head + 4, &c.count, 4);
        std::uint16_t wh[4] = {640, 480, static_cast<std::uint16_t>(c.w), static_cast<std::uint16_t>(c.h)};
        std::memcpy(sp.head + 8, wh, sizeof wh);
        sp.obj = static_cast<std::uint32_t>(obj);
        r = start_still_capture(&sp, 0);
      } else {
        std::uint8_t mj[10] = {};
        std::memcpy(mj + 4, &c.count, 4);
        mj[8] = static_cast<std::uint8_t>(c.m);
        mj[9] = static_cast<std::uint8_t>(c.n);
        r = start_mjpeg_capture(mj);
      }
      if (r != 0) {
        err = std::string(c.name) + ": refused";
        return;
      }
      if (c.kind == 2) {
        dly_tsk(150);
        stop_jpeg_encode();
      }
      if (std::string e = collect(queue, obj, shots[i], c.end_code); !e.empty()) {
        err = std::string(c.name) + ": " + e;
        return;
      }
    }
    err = "";
  });
  ASSERT_EQ(r.err, "") << r.run.console;
  ASSERT_TRUE(r.run.body_finished) << r.run.detail;
  for (std::size_t i = 0; i < std::size(kRuns); ++i) {
    const RunCase& c = kRuns[i];
    const Shot& s = shots[i];
    EXPECT_TRUE(s.eos) << c.name;
    if (c.pictures != 0) EXPECT_EQ(s.pics.size(), c.pictures) << c.name;
    else EXPECT_GE(s.pics.size(), 1u) << c.name;
    for (const Pic& p : s.pics) {
      EXPECT_EQ(p.type, 5u) << c.name;
      Pnm d = djpeg(save("run.jpg", p), false);
      EXPECT_EQ(d.w, c.w) << c.name;
      EXPECT_EQ(d.h, c.h) << c.name;
    }
    std::remove(tsup::temp_path("run.jpg").c_str());
  }
  // Each picture of the burst leaves its own raw picture: three raw-picture
  // messages (the recorder counts the burst by them), each at its own
  // address.
  std::size_t raw_messages = 0;
  for (std::uint32_t code : shots[0].codes) raw_messages += code == 0x50000002u;
  EXPECT_EQ(raw_messages, 3u);
  std::vector<std::string> raws;
  const std::string said = "send raw_addr_ready_msg";
  for (std::size_t at = r.run.console.find(said); at != std::string::npos; at = r.run.console.find(said, at + 1)) {
    const std::size_t a = r.run.console.find("addr = ", at), eol = r.run.console.find('\n', at);
    if (a < eol) raws.push_back(r.run.console.substr(a + 7, eol - a - 7));
  }
  ASSERT_EQ(raws.size(), 3u) << r.run.console;
  std::sort(raws.begin(), raws.end());
  EXPECT_EQ(std::unique(raws.begin(), raws.end()), raws.end()) << raws[0] << " " << raws[1] << " " << raws[2];
}

namespace {

// Luma of a region of a 640-wide plane: {lowest, highest, mean}.
struct Span {
  int lo, hi, mean;
};
Span span(const std::vector<std::uint8_t>& px, int r0, int r1, int c0, int c1) {
  Span s{255, 0, 0};
  long sum = 0;
  for (int r = r0; r < r1; ++r)
    for (int c = c0; c < c1; ++c) {
      int v = px[static_cast<std::size_t>(r) * 640 + c];
      s.lo = std::min(s.lo, v);
      s.hi = std::max(s.hi, v);
      sum += v;
    }
  s.mean = static_cast<int>(sum / ((r1 - r0) * (c1 - c0)));
  return s;
}

// A white block blended into the video pictures and a dark band inserted
// over their H.264 pictures.
std::string video_osd() {
  VP blk = nullptr;
  if (pget_mpl(HEAP_MPLID, kOsdW * kOsdH * 2 + 640 * 24, &blk) != E_OK) return "no OSD memory";
  auto* osd = static_cast<std::uint8_t*>(blk);
  std::memset(osd, 235, kOsdW * kOsdH);
  std::memset(osd + kOsdW * kOsdH, 128, kOsdW * kOsdH / 2);
  std::uint8_t* band = osd + kOsdW * kOsdH * 2;
  std::memset(band, 40, 640 * 16);
  std::memset(band + 640 * 16, 128, 640 * 8);
  std::uint8_t blend[80] = {0, 0, 1, 0};  // on, for the video
  auto w32 = [](std::uint8_t* p, int at, std::uint32_t v) { std::memcpy(p + at, &v, 4); };
  auto w16 = [](std::uint8_t* p, int at, std::uint16_t v) { std::memcpy(p + at, &v, 2); };
  w32(blend, 4, dram_addr(osd));
  w32(blend, 8, dram_addr(osd + kOsdW * kOsdH));
  w16(blend, 0x14, kOsdW);
  w16(blend, 0x18, kOsdH);
  w16(blend, 0x1a, kOsdX);
  w16(blend, 0x1c, kOsdY);
  std::uint8_t insert[36] = {1};  // on; the H.264 insert only
  w32(insert, 4, dram_addr(band));
  w32(insert, 8, dram_addr(band + 640 * 16));
  w16(insert, 12, 640);
  w16(insert, 14, 640);
  w16(insert, 16, 16);
  w16(insert, 18, 400);
  if (set_osd_blend(blend) != 0 || set_osd_insert(insert) != 0) return "OSD refused";
  return "";
}

// H.264 (M 1, N 10) into the video object, on the CAVLC path when bufs
// names its rings; a JPEG asked for once `jpeg_at` pictures are in, the stop
// at `stop_at`; then every picture up to the end of stream.
std::string video_run(int vobj, int vq, const std::uint32_t* bufs, std::uint32_t jpeg_at, std::uint32_t stop_at,
                      Shot& shot) {
  dsp_h264_enc_setup_param_t setup{};
  setup.M = 1;
  setup.N = 10;
  setup.idr_interval = 1;
  setup.obj = static_cast<std::uint32_t>(vobj);
  setup.buffers = bufs;
  if (setup_h264_encode(&setup, 1) != 0 || (bufs != nullptr && cavlc_enc_setup(vobj) != 0) ||
      iavobj_set_frame_thres(vq, vobj, 1) != 0)
    return "no H.264 set-up";
  dly_tsk(100);
  dsp_h264_encode_param_t start{};
  if (start_video_encode(&start, 1) != 0) return "no H.264 encoding";
  dspm::DspModel& dsp = fwh::board().dsp();
  while (dsp.pictures_in() < jpeg_at) dly_tsk(5);
  std::uint32_t enable = 1;
  if (set_jpeg_with_h264(&enable) != 0) return "set_jpeg_with_h264 refused";
  while (dsp.pictures_in() < stop_at) dly_tsk(5);
  dsp_h264_stop_param_t stop{0, 0, 1};
  if (stop_video_encode(&stop, 1) != 0) return "no end of stream";
  return collect(vq, vobj, shot, IAV_MSG_FRAMES);
}

}  // namespace

// H.264 with a JPEG asked for on the way: the JPEG lies among the access
// units in the video object (type 5) and is announced as one JPEG picture;
// both show the video OSD.
TEST(DspStill, AJpegBesideH264ComesInTheVideoStreamWithTheVideoOsd) {
  tsup::require_tool("djpeg");
  tsup::require_tool("ffmpeg");
  Shot shot;
  std::uint32_t preview_y = 0, preview_pitch = 0;
  std::vector<std::uint8_t> preview;
  Outcome r = firmware("still_c.img", [&](const std::string& img, std::string& err) {
    int jobj = 0, jq = 0;
    if ((err = jpeg_setup(img, jobj, jq)) != "" || (err = video_osd()) != "") return;
    int vobj = iavobj_create(0x200000, 0x4000), vq = cre_mqueue(256);
    if (vobj <= 0 || vq <= 0) {
      err = "no video object or queue";
      return;
    }
    err = video_run(vobj, vq, nullptr, 3, 8, shot);
    // The preview picture every encode message names: the last coded
    // picture at 640 x 480.
    std::uint32_t uv = 0;
    iav_get_preview_pic_info(&preview_y, &uv, &preview_pitch);
    if (preview_y >= 0xc0000000u && preview_y < 0xc8000000u - 640u * 480u * 2u && uv == preview_y + 640u * 480u) {
      const auto* p = static_cast<const std::uint8_t*>(dram_span(preview_y, 640u * 480u));
      preview.assign(p, p + 640u * 480u);
    }
  });
  ASSERT_EQ(r.err, "") << r.run.console;
  ASSERT_TRUE(r.run.body_finished) << r.run.detail;
  EXPECT_TRUE(shot.eos);
  EXPECT_EQ(preview_pitch, 640u);
  ASSERT_EQ(preview.size(), 640u * 480u) << std::hex << preview_y;

  std::vector<std::uint8_t> h264;
  std::vector<const Pic*> jpegs;
  for (const Pic& p : shot.pics) {
    if (p.type == IAV_PIC_JPEG) jpegs.push_back(&p);
    else h264.insert(h264.end(), p.bytes.begin(), p.bytes.end());
  }
  ASSERT_EQ(jpegs.size(), 1u);
  std::vector<std::uint32_t> jpeg_msgs;
  for (std::size_t i = 0; i < shot.codes.size(); ++i)
    if (shot.codes[i] == IAV_MSG_JPEG_FRAMES) jpeg_msgs.push_back(shot.p1s[i]);
  EXPECT_EQ(jpeg_msgs, std::vector<std::uint32_t>{1});

  std::string jpg = save("video.jpg", *jpegs[0]);
  std::string sof;
  std::vector<std::vector<int>> t = tables(jpg, &sof);
  EXPECT_EQ(sof, "sof 640 480");
  const std::array<std::uint8_t, 128> q = matrix();
  ASSERT_EQ(t.size(), 2u);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(t[0][i], q[i]) << i;
  Pnm g = djpeg(jpg, true);
  std::remove(jpg.c_str());
  ASSERT_EQ(g.px.size(), 640u * 480u);

  std::string file = tsup::temp_path("video.h264"), y = tsup::temp_path("video.y");
  tsup::write_file(file, h264);
  int st = 0;
  std::string out = tsup::run("ffmpeg -v error -y -i " + file + " -frames:v 1 -vf extractplanes=y -f rawvideo " + y, &st);
  EXPECT_EQ(st, 0) << out;
  std::vector<std::uint8_t> frame = tsup::read_file(y);
  std::remove(file.c_str());
  std::remove(y.c_str());
  ASSERT_EQ(frame.size(), 640u * 480u);

  // Mean luma: H.264's ringing at the edges stays out of the flat parts' mean.
  for (const auto* px : {&g.px, &frame, &preview}) {
    const char* what = px == &frame ? "H.264" : px == &preview ? "preview" : "JPEG";
    Span block = span(*px, kOsdY + 4, kOsdY + kOsdH - 4, kOsdX + 4, kOsdX + kOsdW - 4);
    EXPECT_NEAR(block.mean, 235, 5) << what;
    EXPECT_LT(block.hi - block.lo, 40) << what;
    Span band = span(*px, 404, 412, 8, 632);
    EXPECT_NEAR(band.mean, 40, 5) << what;
    EXPECT_LT(band.hi - band.lo, 40) << what;
    Span stripes = span(*px, 300, 340, 300, 356);
    EXPECT_GT(stripes.hi - stripes.lo, 100) << what << ": the stripes elsewhere";
  }
}

// The software CAVLC path (the model in CAVLC mode), two pictures per
// interrupt: the message that brings two H.264 pictures and the JPEG asked
// for gives one report of two entries and 0x50000001 with 1; the JPEG is
// copied into the video object among the access units.
TEST(DspStill, OnTheCavlcPathAJpegTakesNoReportEntry) {
  tsup::require_tool("djpeg");
  Shot shot;
  std::vector<int> entries;  // of each report the DSP received
  Outcome r = firmware("still_d.img", [&](const std::string& img, std::string& err) {
    int jobj = 0, jq = 0;
    if ((err = jpeg_setup(img, jobj, jq)) != "") return;
    dsp_video_preproc_param_t pre{};
    pre.frame_rate = 60;  // two pictures per interrupt
    pre.vidcap_w = pre.main_w = pre.encode_w = 640;
    pre.vidcap_h = pre.main_h = pre.encode_h = 480;
    set_video_preproc(&pre);
    cavlc_enc_ctx_t* ctx = nullptr;
    int vobj = iavobj_create(0x200000, 0x4000), vq = cre_mqueue(256);
    if (cavlc_enc_init(&ctx) != 0 || pjpeg_mem_alloc(0x80000, 0x80000) != 0 || vobj <= 0 || vq <= 0) {
      err = "no CAVLC rings";
      return;
    }
    const std::uint32_t bufs[4] = {ctx->header_base, ctx->header_limit, ctx->pjpeg_base, ctx->pjpeg_limit};
    fwh::board().dsp().set_command_hook([&entries](const std::uint8_t* rec) {
      if ((rec[0] | rec[1] << 8) == 0x4011) entries.push_back(rec[4]);
    });
    err = video_run(vobj, vq, bufs, 4, 10, shot);
    dly_tsk(100);  // the last report reaches the DSP
    fwh::board().dsp().set_command_hook(nullptr);
  });
  ASSERT_EQ(r.err, "") << r.run.console;
  ASSERT_TRUE(r.run.body_finished) << r.run.detail;
  ASSERT_GE(entries.size(), 4u);
  for (int e : entries) EXPECT_EQ(e, 2);
  std::vector<std::uint32_t> jpeg_msgs;
  for (std::size_t i = 0; i < shot.codes.size(); ++i)
    if (shot.codes[i] == IAV_MSG_JPEG_FRAMES) jpeg_msgs.push_back(shot.p1s[i]);
  EXPECT_EQ(jpeg_msgs, std::vector<std::uint32_t>{1});
  std::size_t h264 = 0;
  const Pic* jpeg = nullptr;
  for (const Pic& p : shot.pics) {
    if (p.type == IAV_PIC_JPEG) jpeg = &p;
    else ++h264;
  }
  EXPECT_EQ(h264, 2u * entries.size());
  ASSERT_NE(jpeg, nullptr);
  std::string jpg = save("cavlc.jpg", *jpeg);
  Pnm d = djpeg(jpg, false);
  std::remove(jpg.c_str());
  EXPECT_EQ(d.w, 640);
  EXPECT_EQ(d.h, 480);
}

// Processing from the raw picture: the quarter the 3A history's quadrant
// points at, counted in the raw picture's 16-bit words and rows of its
// pitch; with no raw picture reported nothing is sent (an offset from
// "none" would aim the DSP at random memory).
TEST(DspStill, ProcessingFromRawTakesTheQuadrantsInTurnAndNeedsARawPicture) {
  std::vector<std::array<std::uint8_t, 128>> recs;  // the 0x4002 records the DSP ran
  std::uint32_t raw = 0;
  Outcome r = firmware("still_e.img", [&](const std::string& img, std::string& err) {
    int obj = 0, queue = 0;
    if ((err = jpeg_setup(img, obj, queue)) != "") return;
    fwh::board().dsp().set_command_hook([&recs](const std::uint8_t* rec) {
      if ((rec[0] | rec[1] << 8) != 0x4002) return;
      std::memcpy(recs.emplace_back().data(), rec, 128);
    });
    dsp_still_capture_param_t sp{};
    std::uint16_t wh[4] = {320, 240, 0, 0};
    std::memcpy(sp.head + 8, wh, sizeof wh);
    sp.tail[2] = 0x36;
    sp.tail[3] = 0x37;
    sp.obj = static_cast<std::uint32_t>(obj);
    if (start_still_proc_from_raw(&sp) != 0) err = "refused without a raw picture";
    dly_tsk(200);
    if (!recs.empty()) err = "sent without a raw picture";
    if (!err.empty() || start_still_capture(&sp, 0) != 0) return;
    Shot s;
    if ((err = collect(queue, obj, s)) != "") return;
    raw = iav_get_raw_pic_addr();
    for (int q = 0; q < 4; ++q) {
      if (start_still_proc_from_raw(&sp) != 0) err = "refused";
      Shot p;
      if (err.empty()) err = collect(queue, obj, p);
      if (!err.empty()) return;
      save_aaa_stats();  // the next quadrant
    }
  });
  ASSERT_EQ(r.err, "") << r.run.console;
  ASSERT_TRUE(r.run.body_finished) << r.run.detail;
  ASSERT_EQ(recs.size(), 4u);
  constexpr std::uint32_t kPitch = 640;  // 320 words, a multiple of 32 bytes
  const std::uint32_t offsets[4] = {0, 160 * 2, 120 * kPitch, 120 * kPitch + 160 * 2};
  for (std::size_t q = 0; q < 4; ++q) {
    const std::uint8_t* r = recs[q].data();
    std::uint32_t addr;
    std::uint16_t pitch, h, w;
    std::memcpy(&addr, r + 8, 4);
    std::memcpy(&pitch, r + 0x10, 2);
    std::memcpy(&h, r + 0x14, 2);
    std::memcpy(&w, r + 0x16, 2);
    // The DSP gets the physical address, not the ARM's uncached alias.
    EXPECT_EQ(addr >> 28, 0u) << q;
    EXPECT_EQ(addr, (raw & 0x0fffffffu) + offsets[q]) << q;
    EXPECT_EQ(r[4], 5u);
    EXPECT_EQ(r[6], 0x37u) << "bayer pattern from param byte 0x37";
    EXPECT_EQ(r[7], 0x36u);
    EXPECT_EQ(pitch, kPitch);
    EXPECT_EQ(w, 160u);
    EXPECT_EQ(h, 120u);
  }
}

namespace {

// Eight vertical bars, left to right in the upper half and right to left in
// the lower one, so that each quarter of the picture differs.
constexpr int kBars = 8;
constexpr std::array<std::array<int, 3>, kBars> kPalette = {{{230, 30, 30},
                                                            {30, 200, 40},
                                                            {40, 40, 220},
                                                            {230, 220, 40},
                                                            {40, 210, 210},
                                                            {210, 40, 200},
                                                            {235, 235, 235},
                                                            {70, 70, 70}}};

std::uint8_t clamp8(double v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v + 0.5); }

void quarter_bars(std::uint32_t, int w, int h, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
  const int cw = (w + 1) / 2;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      int bar = c * kBars / w;
      if (r >= h / 2) bar = kBars - 1 - bar;
      const auto& rgb = kPalette[static_cast<std::size_t>(bar)];
      const double R = rgb[0], G = rgb[1], B = rgb[2];
      y[static_cast<std::size_t>(r) * w + c] = clamp8(0.299 * R + 0.587 * G + 0.114 * B);
      if (r % 2 == 0 && c % 2 == 0) {
        u[static_cast<std::size_t>(r / 2) * cw + c / 2] = clamp8(128 - 0.168736 * R - 0.331264 * G + 0.5 * B);
        v[static_cast<std::size_t>(r / 2) * cw + c / 2] = clamp8(128 + 0.5 * R - 0.418688 * G - 0.081312 * B);
      }
    }
}

}  // namespace

// The four quarters of a still's raw picture (the sensor's Bayer words)
// processed from memory show the scene: each picture matches its quarter of
// the still coded from the sensor's YUV, bar for bar in colour.
TEST(DspStill, EachQuarterProcessedFromTheRawPictureShowsThatQuarterOfTheStill) {
  tsup::require_tool("djpeg");
  tsup::require_tool(tsup::python3());
  Shot still;
  std::array<Shot, 4> quarters;
  Outcome r = firmware("still_q.img", [&](const std::string& img, std::string& err) {
    int obj = 0, queue = 0;
    if ((err = jpeg_setup(img, obj, queue)) != "") return;
    fwh::board().dsp().set_scene(quarter_bars);
    dsp_still_capture_param_t sp{};
    std::uint16_t wh[6] = {640, 480, 640, 480, 640, 480};  // captured, main, encoded
    std::memcpy(sp.head + 8, wh, sizeof wh);
    sp.head[4] = 1;
    sp.obj = static_cast<std::uint32_t>(obj);
    if (start_still_capture(&sp, 0) != 0) {
      err = "start_still_capture refused";
      return;
    }
    if ((err = collect(queue, obj, still)) != "") return;
    for (Shot& q : quarters) {
      if (start_still_proc_from_raw(&sp) != 0) err = "start_still_proc_from_raw refused";
      if (err.empty()) err = collect(queue, obj, q);
      if (!err.empty()) return;
      save_aaa_stats();  // the next quadrant
    }
  });
  ASSERT_EQ(r.err, "") << r.run.console;
  ASSERT_TRUE(r.run.body_finished) << r.run.detail;
  ASSERT_EQ(still.pics.size(), 1u);
  std::string palette;
  for (const auto& c : kPalette)
    palette += (palette.empty() ? "" : ";") + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," +
               std::to_string(c[2]);
  std::vector<std::string> files;
  auto ppm = [&](const Pic& p, const std::string& name) {
    const std::string jpg = save(name + ".jpg", p), out = tsup::temp_path(name + ".ppm");
    int st = 0;
    tsup::run("djpeg -pnm -outfile " + out + " " + jpg, &st);
    EXPECT_EQ(st, 0) << name;
    std::remove(jpg.c_str());
    files.push_back(out);
    return out;
  };
  std::string args = ppm(still.pics[0], "still_yuv");
  for (std::size_t q = 0; q < quarters.size(); ++q) {
    ASSERT_GE(quarters[q].pics.size(), 1u) << q;
    EXPECT_EQ(quarters[q].pics[0].type, 5u) << q;
    args += " " + ppm(quarters[q].pics[0], "still_raw_q" + std::to_string(q));
  }
  int st = 0;
  const std::string text =
      tsup::run(tsup::python3() + " " + kTools + "/raw_quarters.py '" + palette + "' " + args + " 2>&1", &st);
  ASSERT_EQ(st, 0) << text;
  std::istringstream in(text);
  int lines = 0;
  for (std::string word; in >> word;) {
    int q = -1;
    double psnr = 0, main_diff = 0, bar_diff = 0;
    std::string w1, w2, w3;
    in >> q >> w1 >> psnr >> w2 >> main_diff >> w3 >> bar_diff;
    ASSERT_EQ(word + w1 + w2 + w3, "qpsnrmainbars") << text;
    ++lines;
    EXPECT_GE(psnr, 30.0) << "quarter " << q << ": " << text;
    EXPECT_LE(main_diff, 3.0) << "quarter " << q << ": " << text;
    EXPECT_LE(bar_diff, 4.0) << "quarter " << q << ": " << text;
  }
  EXPECT_EQ(lines, 4) << text;
  for (const std::string& f : files) std::remove(f.c_str());
}


// A picture size no sensor gives is refused (reported, nothing allocated or
// coded) and the run still ends with its end of stream.
TEST(DspStill, AStillTooLargeIsRefusedAndItsRunStillEnds) {
  Shot shot;
  std::vector<std::string> reports;
  Outcome r = firmware("still_f.img", [&](const std::string& img, std::string& err) {
    int obj = 0, queue = 0;
    if ((err = jpeg_setup(img, obj, queue)) != "") return;
    dsp_still_capture_param_t sp{};
    std::uint16_t wh[4] = {640, 480, 60000, 60000};  // captured, main
    std::memcpy(sp.head + 8, wh, sizeof wh);
    sp.obj = static_cast<std::uint32_t>(obj);
    if (start_still_capture(&sp, 0) != 0) err = "refused";
    else err = collect(queue, obj, shot);
    reports = fwh::board().dsp().reports();
  });
  ASSERT_EQ(r.err, "") << r.run.console;
  ASSERT_TRUE(r.run.body_finished) << r.run.detail;
  EXPECT_TRUE(shot.eos);
  EXPECT_TRUE(shot.pics.empty());
  EXPECT_NE(std::find(reports.begin(), reports.end(), "still picture: size too large"), reports.end());
}
