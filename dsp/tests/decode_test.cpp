// H.264 playback on the DSP model: an x264 stream of the sensor's pictures,
// a private GOP header in front of each GOP, fed through the decode
// object's ring across its end by bits-fifo updates; the decode messages'
// read positions and counts, the notifications, and the paused picture on
// the video output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "board/script.h"
#include "board/sensor.h"
#include "dsp/cmd.h"
#include "dsp/core.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "dsp/mode_api.h"
#include "dsp/vout_dsp.h"
#include "dsp_util.h"
#include "dspm/decoder.h"
#include "dspm/dsp_model.h"
#include "dspm/h264_coder.h"
#include "soc/dram.h"
#include "sys/mqueue.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

constexpr int kW = 320, kH = 240, kM = 3, kN = 15, kIdr = 2;
constexpr int kPictures = 4 * kN;
constexpr std::uint32_t kTick = 3003;  // 90 kHz ticks per picture at 29.97 Hz
const std::string kTools = std::string(DSP_TEST_DIR) + "/tools";

// One GOP as the demuxer feeds it: the header, then its access units.
struct Chunk {
  std::vector<std::uint8_t> bytes;
  std::uint32_t pictures = 0;
};

// Sensor pictures 0.. coded by x264 (I every N, IDR every second GOP, M 3),
// cut at each I picture in decode order; the last chunk ends the sequence.
std::vector<dspm::AccessUnit> code_stream() {
  dspm::H264Config cfg;
  cfg.width = kW;
  cfg.height = kH;
  cfg.M = kM;
  cfg.bitrate = 600000;
  dspm::H264Coder coder(cfg);
  EXPECT_TRUE(coder.ok());
  std::vector<std::uint8_t> y(kW * kH), u(kW * kH / 4), v(kW * kH / 4);
  std::vector<dspm::AccessUnit> aus;
  for (int i = 0; i < kPictures; ++i) {
    board::sensor_picture(static_cast<std::uint32_t>(i), kW, kH, y.data(), u.data(), v.data());
    coder.encode(y.data(), u.data(), v.data(), i, dspm::forced_type(i, kM, kN, kIdr), aus);
  }
  coder.flush(aus);
  return aus;
}

bool intra(const dspm::AccessUnit& au) { return au.type == dspm::PicType::IDR || au.type == dspm::PicType::I; }

std::vector<std::uint8_t> gop_header(bool first, const dspm::AccessUnit& au) {
  dspm::GopHeader h;
  h.first = first;
  h.scale = 1001;
  h.rate = 30000;
  h.time = static_cast<std::uint32_t>(au.index) * kTick;
  h.N = kN;
  h.M = kM;
  return dspm::make_gop_header(h);
}

constexpr std::uint8_t kEndOfSequence[5] = {0, 0, 0, 1, 0x0a};

std::vector<Chunk> make_stream() {
  std::vector<Chunk> out;
  for (const dspm::AccessUnit& au : code_stream()) {
    if (intra(au)) out.push_back({gop_header(out.empty(), au), 0});
    out.back().bytes.insert(out.back().bytes.end(), au.bytes.begin(), au.bytes.end());
    ++out.back().pictures;
  }
  out.back().bytes.insert(out.back().bytes.end(), kEndOfSequence, kEndOfSequence + 5);
  return out;
}

// Writes a chunk at the object's write pointer (wrapping) and announces it.
void feed(int obj, const Chunk& c) {
  std::uint32_t base = iavobj_get_bits_base(obj), limit = iavobj_get_bits_limit(obj);
  std::uint32_t start = iavobj_get_bits_wp(obj), at = start;
  for (std::uint8_t b : c.bytes) {
    *static_cast<std::uint8_t*>(dram_ptr(at)) = b;
    at = at == limit ? base : at + 1;
  }
  ASSERT_EQ(iavobj_update_bits_wp(obj, static_cast<std::uint32_t>(c.bytes.size())), 0);
  ASSERT_EQ(iavobj_copy_bits(obj, start, c.pictures), 0);
}

// A decode object of a ring of `size` bytes, set up as the decoder's; 0
// when it cannot be.
int decode_object(std::uint32_t size) {
  int obj = iavobj_create(size, 1024);
  dsp_h264_dec_setup_param_t setup{};
  setup.obj = static_cast<std::uint32_t>(obj);
  if (obj <= 0 || setup_h264_decode(&setup, 0, 1) != 0) return 0;
  return obj;
}

using dsptest::drain;
using dsptest::Msg;

std::size_t count(const std::vector<Msg>& v, std::uint32_t code) {
  return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [code](const Msg& n) { return n.code == code; }));
}

// One capture's notice (0x50000001 with 2) and its two pictures in the
// JPEG object: the main picture (type 5), then the thumbnail (type 6).
std::vector<std::vector<std::uint8_t>> captured(int jq, int jobj) {
  std::vector<Msg> jn = drain(jq);
  EXPECT_EQ(jn.size(), 1u);
  if (jn.size() != 1 || iavobj_check_avail_desc(jobj) != 2) return {};
  EXPECT_EQ(jn[0].code, 0x50000001u);
  EXPECT_EQ(jn[0].p1, 2u);
  std::vector<std::vector<std::uint8_t>> out;
  for (int k = 1; k <= 2; ++k) {
    std::uint32_t d = iavobj_peek_next_frame(jobj, k);
    std::uint32_t start = dsptest::dram_word(d + 8), word3 = dsptest::dram_word(d + 12);
    EXPECT_EQ(word3 & 0xffu, k == 1 ? 5u : 6u);
    const auto* bytes = static_cast<const std::uint8_t*>(dram_span(start, word3 >> 8));
    out.emplace_back(bytes, bytes + (word3 >> 8));
  }
  return out;
}

void script(const std::string& what, unsigned after_ms = 5) {
  std::string err;
  std::string line = std::to_string(static_cast<unsigned>(sim::now() / sim::kMs) + after_ms) + "ms " + what + "\n";
  ASSERT_TRUE(fwh::board().script().parse(line, &err)) << err;
  fwh::board().script().start();
}

}  // namespace

TEST(DspDecode, AStreamAcrossTheRingsEndPlaysWithItsNotificationsAndPausesOnItsPicture) {
  tsup::require_tool(tsup::python3());
  std::vector<Chunk> chunks = make_stream();
  ASSERT_EQ(chunks.size(), 4u);
  std::size_t total = 0;
  for (const Chunk& c : chunks) total += c.bytes.size();
  // A ring shorter than the stream, with room for the second half while
  // the first half's last bytes are still undecoded.
  const std::uint32_t kRunout = 2048;
  std::uint32_t half = static_cast<std::uint32_t>(chunks[2].bytes.size() + chunks[3].bytes.size());
  std::uint32_t ring = ((std::max<std::uint32_t>(half + kRunout + 64, static_cast<std::uint32_t>(total * 3 / 4)) +
                         8191) / 8192) * 8192;
  ASSERT_LT(ring, total) << "the stream must wrap";
  ASSERT_LE(chunks[0].bytes.size() + chunks[1].bytes.size(), ring - 64u);
  std::string png = tsup::temp_path("dec_pause.png");
  std::string jpg = tsup::temp_path("dec_cap.jpg"), thumb = tsup::temp_path("dec_cap_thumb.jpg");
  std::uint32_t paused_pts = 0;
  dsp_capture_video_param_t cap{};
  for (int i = 0; i < 128; ++i) cap.quant_matrix[i] = static_cast<std::uint8_t>(2 + i % 64 + i / 64);
  cap.target_pic_width = 640;
  cap.target_pic_height = 480;
  cap.thumbnail_width = 160;
  cap.thumbnail_height = 120;

  auto r = dsptest::boot_run([&] {
    mqueue_init();
    ASSERT_EQ(dsptest::start_vout0(), 0);
    ASSERT_EQ(dsp_boot(1), 0);
    ASSERT_EQ(dsp_cmd_tables_init(), 0);  // the matrix buffer captures need
    // The output's picture area: 640 x 480, the decoded picture scaled to it.
    vout_dsp_set_size(640, 480, 0, 0, 0, 0);
    dspm::DspModel& dsp = fwh::board().dsp();
    int q = cre_mqueue(64), rq = cre_mqueue(64), jq = cre_mqueue(8);
    int jobj = iavobj_create(0x40000, 1024);
    ASSERT_GT(jobj, 0);
    cap.obj = static_cast<std::uint32_t>(jobj);
    ASSERT_EQ(setup_decoded_frame_capture(&cap), 0);
    ASSERT_EQ(iavobj_set_frame_thres(jq, jobj, 1), 0);
    int obj = decode_object(ring);
    ASSERT_GT(obj, 0);
    ASSERT_EQ(iavobj_set_frame_thres(q, obj, 10), 0);
    // Window 1 around picture 20, window 2 from picture 45 on.
    ASSERT_EQ(iav_set_dec_limits(20 * kTick, 10, 1), 0);
    ASSERT_EQ(iav_set_dec_limits2(45 * kTick, 100 + 3 * kTick, 1), 0);
    std::uint32_t base = iavobj_get_bits_base(obj), limit = iavobj_get_bits_limit(obj);
    const std::uint32_t start[7] = {0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(start_h264_decode(start), 0);
    dly_tsk(200);
    ASSERT_EQ(iav_get_decode_state(), DEC_H264DEC_STATE);
    feed(obj, chunks[0]);
    feed(obj, chunks[1]);
    ASSERT_EQ(iavobj_set_mem_runout(rq, obj, IAV_RUNOUT_BITS, kRunout), 0);

    // Play; at the runout notice the rest goes in, wrapping at the ring's end.
    std::vector<Msg> notes, runouts;
    std::vector<std::uint32_t> positions;
    bool fed_rest = false, errors_asked = false, paused = false;
    for (int t = 0; t < 400 && iav_get_decoded_pic_number() < kPictures; ++t) {
      dly_tsk(10);
      dsp_decode_msg_t m{};
      iav_get_decode_msg(&m);
      if (positions.empty() || positions.back() != m.h264_bits_fifo) positions.push_back(m.h264_bits_fifo);
      for (const Msg& n : drain(rq)) runouts.push_back(n);
      if (!fed_rest && !runouts.empty()) {
        EXPECT_LE(runouts[0].p1, kRunout);
        ASSERT_EQ(iavobj_clear_mem_runout(obj), 0);
        feed(obj, chunks[2]);
        feed(obj, chunks[3]);
        fed_rest = true;
      }
      if (!errors_asked && iav_get_decoded_pic_number() >= 10) {
        // 25 messages with a decoder error: notices at 1, 11 and 21.
        dsp.inject_error(0x1c, 25);
        errors_asked = true;
      }
      if (!paused && iav_get_decoded_pic_number() >= 50) {
        ASSERT_EQ(set_video_trick_play(2), 0);
        dly_tsk(100);
        int n = iav_get_decoded_pic_number();
        paused_pts = get_latest_pts();
        dly_tsk(200);
        EXPECT_EQ(iav_get_decoded_pic_number(), n) << "paused";
        script("vout snap " + png);
        dly_tsk(50);
        // One step shows the next picture, then playing goes on.
        ASSERT_EQ(set_video_trick_play(4), 0);
        dly_tsk(100);
        EXPECT_EQ(iav_get_decoded_pic_number(), n + 1);
        EXPECT_EQ(get_latest_pts(), paused_pts + kTick);
        // The picture shown, captured as a JPEG and a thumbnail.
        ASSERT_EQ(capture_decoded_frame(), 0);
        dly_tsk(100);
        std::vector<std::vector<std::uint8_t>> pics = captured(jq, jobj);
        ASSERT_EQ(pics.size(), 2u);
        tsup::write_file(jpg, pics[0]);
        tsup::write_file(thumb, pics[1]);
        ASSERT_EQ(set_video_trick_play(3), 0);
        paused = true;
      }
      for (const Msg& n : drain(q)) notes.push_back(n);
    }
    dly_tsk(200);
    for (const Msg& n : drain(q)) notes.push_back(n);
    for (const Msg& n : drain(rq)) runouts.push_back(n);
    EXPECT_TRUE(fed_rest);
    EXPECT_TRUE(paused);
    EXPECT_EQ(iav_get_decoded_pic_number(), kPictures);
    EXPECT_EQ(dsp.decoder().decoded(), static_cast<std::uint32_t>(kPictures));
    EXPECT_EQ(get_latest_pts(), (kPictures - 1) * kTick) << "the last picture's time";

    // Every byte read, the reader where the writer is, having passed the end.
    EXPECT_EQ(iavobj_check_undecoded_size(obj), 0);
    dsp_decode_msg_t m{};
    iav_get_decode_msg(&m);
    EXPECT_EQ(iavobj_get_bits_rp(obj), iavobj_get_bits_wp(obj));
    EXPECT_EQ(m.h264_bits_fifo, (base + static_cast<std::uint32_t>(total - 1) % ring));
    EXPECT_EQ(positions.front() == 0 ? positions[1] : positions.front(), limit) << "nothing read at the start";
    int wraps = 0;
    for (std::size_t i = 1; i < positions.size(); ++i) wraps += positions[i] < positions[i - 1] && positions[i - 1] != 0;
    EXPECT_EQ(wraps, 2) << "the first read from the base, then across the end";

    // Frames: 0x50000000 at each tenth picture; windows and runout once.
    std::vector<std::uint32_t> counts;
    for (const Msg& n : notes)
      if (n.code == 0x50000000u) counts.push_back(n.p1);
    EXPECT_EQ(counts, std::vector<std::uint32_t>(6, 10u));
    EXPECT_EQ(count(notes, 0x50000022u), 1u);
    EXPECT_EQ(count(notes, 0x50000023u), 1u);
    EXPECT_EQ(runouts.size(), 1u);
    std::vector<std::uint32_t> err_totals;
    for (const Msg& n : notes)
      if (n.code == 0x50000050u) {
        EXPECT_EQ(n.p1, 0x1cu);
        err_totals.push_back(n.p2);
      }
    EXPECT_EQ(err_totals, (std::vector<std::uint32_t>{1, 11, 21}));
    EXPECT_TRUE(dsp.reports().empty()) << dsp.reports().front();
  });
  EXPECT_TRUE(r.body_finished) << r.detail;

  // The paused picture on the output: its bar code is its frame number.
  int st = 0;
  std::string out = tsup::run(tsup::python3() + " " + kTools + "/png_barcode.py " + png, &st);
  std::remove(png.c_str());
  ASSERT_EQ(st, 0) << out;
  std::istringstream in(out);
  int w = 0, h = 0;
  long code = -1;
  in >> w >> h >> code;
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
  EXPECT_GE(paused_pts, 50 * kTick);
  EXPECT_EQ(code, static_cast<long>(paused_pts / kTick));

  // The captures: djpeg reads them at the sizes asked, the tables are the
  // matrix, the picture is the one shown after the step.
  tsup::require_tool("djpeg");
  std::string want0, want1;
  char hex[3];
  for (int i = 0; i < 128; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", cap.quant_matrix[i]);
    (i < 64 ? want0 : want1) += hex;
  }
  for (const auto& [file, size] : {std::pair{jpg, std::string("640 480 ")}, std::pair{thumb, std::string("160 120 ")}}) {
    std::string pgm = file + ".pgm";
    std::string err = tsup::run("djpeg -grayscale -pnm -outfile " + pgm + " " + file + " 2>&1", &st);
    EXPECT_EQ(st, 0) << err;
    EXPECT_EQ(err, "");
    std::string got = tsup::run(tsup::python3() + " " + kTools + "/jpeg_check.py " + file + " " + pgm, &st);
    std::remove(pgm.c_str());
    std::remove(file.c_str());
    EXPECT_EQ(st, 0) << got;
    EXPECT_EQ(got, size + want0 + " " + want1 + " " + std::to_string(paused_pts / kTick + 1) + "\n");
  }
}

// The GOP header's bytes as the demuxers write them (worked out bit by bit
// from the layout), read back; a broken marker bit is no header.
TEST(DspDecode, GopHeaderBytes) {
  dspm::GopHeader h;
  h.first = true;
  h.scale = 1001;
  h.rate = 30000;
  h.time = 0x7654321u;
  h.N = 15;
  h.M = 3;
  std::vector<std::uint8_t> b = dspm::make_gop_header(h);
  const std::vector<std::uint8_t> want = {0, 0, 0, 1, 0x7a, 1, 1, 0x80, 0x00, 0x20, 0x7d, 0x30, 0x00,
                                          0x0b, 0xa9, 0x84, 0x1d, 0x96, 0x86, 0x43, 0x0f, 0x30};
  EXPECT_EQ(b, want);
  dspm::GopHeader g;
  ASSERT_TRUE(dspm::parse_gop_header(b.data(), b.size(), &g));
  EXPECT_EQ(g.scale, 1001u);
  EXPECT_EQ(g.rate, 30000u);
  EXPECT_EQ(g.time, 0x7654321u);
  EXPECT_EQ(g.N, 15u);
  EXPECT_EQ(g.M, 3u);
  EXPECT_TRUE(g.first);
  EXPECT_FALSE(g.second);
  b[9] ^= 0x20;  // a marker bit
  EXPECT_FALSE(dspm::parse_gop_header(b.data(), b.size(), &g));
}

// Playback speed in 1/256ths: 2x shows every second picture, 1/2x each
// picture for two frames; a stop with flag 1 keeps the picture
// (H264DEC_IDLE), with flag 0 the decoder goes idle.
TEST(DspDecode, SpeedAndStop) {
  std::vector<Chunk> chunks = make_stream();
  std::size_t total = 0;
  for (const Chunk& c : chunks) total += c.bytes.size();
  const auto ring = static_cast<std::uint32_t>((total + 8191) / 8192 * 8192 + 8192);
  auto r = dsptest::boot_run([&] {
    ASSERT_EQ(dsptest::start_vout0(), 0);
    ASSERT_EQ(dsp_boot(1), 0);
    const dspm::Decoder& dec = fwh::board().dsp().decoder();
    int obj = decode_object(ring);
    ASSERT_GT(obj, 0);
    const std::uint32_t start[7] = {0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(start_h264_decode(start), 0);
    dly_tsk(100);
    for (const Chunk& c : chunks) feed(obj, c);
    struct Step {
      std::uint16_t speed;
      std::uint32_t per_10_frames;
    };
    for (const Step& s : {Step{0x200, 20}, Step{0x80, 5}, Step{0x100, 10}}) {
      SCOPED_TRACE(s.speed);
      const std::uint8_t rec[4] = {static_cast<std::uint8_t>(s.speed), static_cast<std::uint8_t>(s.speed >> 8), 0,
                                   0};
      ASSERT_EQ(set_h264_playback_speed(rec), 0);
      dly_tsk(100);  // the command reaches the DSP
      std::uint32_t n0 = dec.decoded(), pts0 = dec.latest_pts();
      std::uint64_t f0 = fwh::board().soc().vout().frames();
      while (fwh::board().soc().vout().frames() < f0 + 10) dly_tsk(5);
      std::uint32_t got = dec.decoded() - n0;
      EXPECT_NEAR(got, s.per_10_frames, 1);
      EXPECT_EQ(dec.latest_pts() - pts0, got * kTick) << "the times follow the pictures shown";
    }
    ASSERT_EQ(stop_h264_decode(1), 0);
    dly_tsk(100);
    EXPECT_EQ(iav_get_decode_state(), DEC_H264DEC_IDLE_STATE);
    std::uint32_t held = dec.decoded();
    dly_tsk(200);
    EXPECT_EQ(dec.decoded(), held) << "stopped on its picture";
    ASSERT_EQ(stop_h264_decode(0), 0);
    dly_tsk(100);
    EXPECT_EQ(iav_get_decode_state(), DEC_IDLE_STATE);
    EXPECT_EQ(iav_get_decoded_pic_number(), 0) << "an idle decoder starts counting anew";
    EXPECT_TRUE(fwh::board().dsp().reports().empty());
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// A fast forward scan's feed as the demuxers give it: only the I pictures,
// a GOP header before the IDR ones alone. At 4x each is shown in the order
// fed, at its own time (the I pictures' from their order in the stream),
// 15 frame times apart on the clock: 3.75 output frames; each is the
// picture 1x play shows at that time.
TEST(DspDecode, AFastScanOfIPicturesShowsEachInOrderAtItsTime) {
  const std::vector<dspm::AccessUnit> aus = code_stream();
  std::vector<Chunk> all = make_stream(), scan;
  for (const dspm::AccessUnit& au : aus) {
    if (!intra(au)) continue;
    Chunk c;
    if (au.type == dspm::PicType::IDR) c.bytes = gop_header(scan.empty(), au);
    c.bytes.insert(c.bytes.end(), au.bytes.begin(), au.bytes.end());
    c.pictures = 1;
    scan.push_back(std::move(c));
  }
  ASSERT_EQ(scan.size(), 4u);
  scan.back().bytes.insert(scan.back().bytes.end(), kEndOfSequence, kEndOfSequence + 5);
  std::size_t total = 0;
  for (const Chunk& c : all) total += c.bytes.size();
  const auto ring = static_cast<std::uint32_t>((total + 8191) / 8192 * 8192 + 8192);
  struct Shown {
    std::string md5;
    std::uint32_t pts;
    std::uint64_t frame;
  };
  std::vector<Shown> at_1x, scanned;
  auto r = dsptest::boot_run([&] {
    ASSERT_EQ(dsptest::start_vout0(), 0);
    ASSERT_EQ(dsp_boot(1), 0);
    dspm::DspModel& dsp = fwh::board().dsp();
    int obj = decode_object(ring);
    ASSERT_GT(obj, 0);
    std::vector<Shown>* into = &at_1x;
    dsp.set_picture_hook([&](const dspm::Picture& p, std::uint32_t pts, std::uint64_t frame) {
      into->push_back({dspm::picture_md5(p), pts, frame});
    });
    const std::uint32_t start[7] = {0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(start_h264_decode(start), 0);
    dly_tsk(100);
    for (const Chunk& c : all) feed(obj, c);
    for (int t = 0; t < 400 && at_1x.size() < static_cast<std::size_t>(kPictures); ++t) dly_tsk(10);
    ASSERT_EQ(stop_h264_decode(0), 0);
    dly_tsk(100);
    into = &scanned;
    const std::uint8_t speed[4] = {0x00, 0x04, 0, 0};
    ASSERT_EQ(set_h264_playback_speed(speed), 0);
    ASSERT_EQ(start_h264_decode(start), 0);
    dly_tsk(100);
    for (const Chunk& c : scan) feed(obj, c);
    for (int t = 0; t < 200 && scanned.size() < scan.size(); ++t) dly_tsk(10);
    dly_tsk(100);
    dsp.set_picture_hook(nullptr);
    EXPECT_TRUE(dsp.reports().empty());
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
  ASSERT_EQ(at_1x.size(), static_cast<std::size_t>(kPictures));
  ASSERT_EQ(scanned.size(), scan.size());
  for (std::size_t j = 0; j < scanned.size(); ++j) {
    SCOPED_TRACE(j);
    const std::uint32_t pts = static_cast<std::uint32_t>(j * kN) * kTick;
    EXPECT_EQ(scanned[j].pts, pts);
    const auto same = std::find_if(at_1x.begin(), at_1x.end(), [&](const Shown& s) { return s.pts == pts; });
    ASSERT_NE(same, at_1x.end());
    EXPECT_EQ(scanned[j].md5, same->md5);
    if (j == 0) continue;
    EXPECT_GE(scanned[j].frame - scanned[j - 1].frame, 3u);
    EXPECT_LE(scanned[j].frame - scanned[j - 1].frame, 4u);
  }
}

// A JPEG still (cjpeg of the sensor's picture 77) across the end of the JPEG
// decode object's ring: the decode message reports the still state, the
// picture's fields and one JPEG decoded; the output shows it (bar code 77
// in `vout snap`), and a still capture from it gives a JPEG and thumbnail.
TEST(DspDecode, AJpegStillShowsOnTheOutputAndIsCapturedFromThere) {
  tsup::require_tool("cjpeg");
  tsup::require_tool("djpeg");
  tsup::require_tool(tsup::python3());
  constexpr int kW = 320, kH = 240;
  constexpr std::uint32_t kFrame = 77;
  std::vector<std::uint8_t> y(kW * kH), u(kW * kH / 4), v(kW * kH / 4);
  board::sensor_picture(kFrame, kW, kH, y.data(), u.data(), v.data());
  std::string ppm = "P6\n" + std::to_string(kW) + " " + std::to_string(kH) + "\n255\n";
  std::vector<std::uint8_t> file(ppm.begin(), ppm.end());
  auto clip = [](int x) { return static_cast<std::uint8_t>(std::clamp(x, 0, 255)); };
  for (int r = 0; r < kH; ++r)
    for (int c = 0; c < kW; ++c) {
      int yy = 298 * (y[r * kW + c] - 16), d = u[r / 2 * (kW / 2) + c / 2] - 128, e = v[r / 2 * (kW / 2) + c / 2] - 128;
      file.push_back(clip((yy + 409 * e + 128) >> 8));
      file.push_back(clip((yy - 100 * d - 208 * e + 128) >> 8));
      file.push_back(clip((yy + 516 * d + 128) >> 8));
    }
  std::string in = tsup::temp_path("still.ppm"), jpg = tsup::temp_path("still.jpg");
  std::string png = tsup::temp_path("still_shown.png"), cap = tsup::temp_path("still_cap.jpg");
  ASSERT_TRUE(tsup::write_file(in, file));
  int st = 0;
  std::string out = tsup::run("cjpeg -quality 95 -outfile " + jpg + " " + in + " 2>&1", &st);
  std::remove(in.c_str());
  ASSERT_EQ(st, 0) << out;
  std::vector<std::uint8_t> still = tsup::read_file(jpg);
  std::remove(jpg.c_str());
  ASSERT_GT(still.size(), 1000u);

  auto r = dsptest::boot_run([&] {
    mqueue_init();
    ASSERT_EQ(dsptest::start_vout0(), 0);
    ASSERT_EQ(dsp_boot(1), 0);
    vout_dsp_set_size(640, 480, 0, 0, 0, 0);
    int dec = iavobj_create(0x10000, 1024);
    ASSERT_GT(dec, 0);
    dsp_jpeg_dec_setup_param_t js{};
    js.background_y = 0x10;
    js.background_cb = js.background_cr = 0x80;
    js.obj = static_cast<std::uint32_t>(dec);
    ASSERT_EQ(setup_jpeg_decode(&js), 0);
    // The file's last bytes wrap to the ring's start.
    std::uint32_t base = iavobj_get_bits_base(dec), limit = iavobj_get_bits_limit(dec);
    std::uint32_t start = limit + 1 - 1000, at = start;
    for (std::uint8_t b : still) {
      *static_cast<std::uint8_t*>(dram_ptr(at)) = b;
      at = at == limit ? base : at + 1;
    }
    std::uint32_t end = at == base ? limit : at - 1;
    std::uint8_t rec[24] = {};
    std::memcpy(rec, &start, 4);
    std::memcpy(rec + 4, &end, 4);
    rec[16] = 1;  // num_frame_decode
    ASSERT_EQ(start_jpeg_decode(rec), 0);
    dly_tsk(100);
    EXPECT_EQ(iav_get_decode_state(), DEC_JPEGSTILL_STATE);
    dsp_decode_msg_t m{};
    iav_get_decode_msg(&m);
    EXPECT_EQ(m.jpeg_width, static_cast<std::uint32_t>(kW));
    EXPECT_EQ(m.jpeg_height, static_cast<std::uint32_t>(kH));
    EXPECT_EQ(m.jpeg_pitch, static_cast<std::uint32_t>(kW));
    EXPECT_EQ(m.jpeg_frame_count, 1u);
    ASSERT_NE(m.jpeg_y_addr, 0u);
    // The picture in DSP memory: the bar code's first square is bit 15 of 77 (dark).
    EXPECT_LT(*static_cast<const std::uint8_t*>(dram_span(m.jpeg_y_addr + 5 * kW + 5, 1)), 40);
    script("vout snap " + png);
    dly_tsk(50);

    int jq = cre_mqueue(8);
    int jobj = iavobj_create(0x40000, 1024);
    ASSERT_GT(jobj, 0);
    dsp_capture_still_param_t cs{};
    cs.thumbnail_width = 160;
    cs.thumbnail_height = 120;
    for (int i = 0; i < 128; ++i) cs.quant_matrix[i] = static_cast<std::uint8_t>(4 + i % 64);
    cs.obj = static_cast<std::uint32_t>(jobj);
    ASSERT_EQ(setup_decoded_still_capture(&cs), 0);
    ASSERT_EQ(iavobj_set_frame_thres(jq, jobj, 1), 0);
    ASSERT_EQ(capture_decoded_still(), 0);
    dly_tsk(100);
    std::vector<std::vector<std::uint8_t>> pics = captured(jq, jobj);
    ASSERT_EQ(pics.size(), 2u);
    tsup::write_file(cap, pics[0]);
    EXPECT_TRUE(fwh::board().dsp().reports().empty()) << fwh::board().dsp().reports().front();

    // A broken file: an error in the message, the still shown stays.
    std::memset(dram_ptr(start + 2), 0x5a, 200);
    ASSERT_EQ(start_jpeg_decode(rec), 0);
    dly_tsk(100);
    iav_get_decode_msg(&m);
    EXPECT_NE(m.error_status, 0u);
    EXPECT_EQ(m.total_error_count, 1u);
    EXPECT_EQ(m.jpeg_frame_count, 1u);
    EXPECT_EQ(m.jpeg_width, static_cast<std::uint32_t>(kW));
  });
  EXPECT_TRUE(r.body_finished) << r.detail;

  out = tsup::run(tsup::python3() + " " + kTools + "/png_barcode.py " + png, &st);
  std::remove(png.c_str());
  EXPECT_EQ(st, 0) << out;
  EXPECT_EQ(out, "640 480 77\n");
  std::string pgm = cap + ".pgm";
  out = tsup::run("djpeg -grayscale -pnm -outfile " + pgm + " " + cap + " 2>&1", &st);
  EXPECT_EQ(st, 0) << out;
  out = tsup::run(tsup::python3() + " " + kTools + "/jpeg_check.py " + cap + " " + pgm, &st);
  std::remove(pgm.c_str());
  std::remove(cap.c_str());
  EXPECT_EQ(st, 0) << out;
  EXPECT_EQ(out.substr(0, 8), "320 240 ");
  EXPECT_EQ(out.substr(out.size() > 3 ? out.size() - 3 : 0), "77\n");
}
