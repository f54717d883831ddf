// The result-message side on a DSP the test plays itself: messages written
// into the queue, descriptors into the video object's ring, the VDSP and
// VOUT interrupts raised on the interrupt controller; what reaches the
// queues and the objects.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/core.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "dsp/mode_api.h"
#include "dsp/reset.h"
#include "dsp/transport.h"
#include "dsp/vout_dsp.h"
#include "dsp_util.h"
#include "fw_harness.h"
#include "soc/dram.h"
#include "soc/soc.h"
#include "sys/memmap.h"
#include "sys/mqueue.h"
#include "sys/printk.h"

namespace {

void put32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
std::uint32_t get32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

using dsptest::drain;
using dsptest::Msg;

// The DSP's side: 16 slots of 128 bytes and one video object.
struct FakeDsp {
  std::uint8_t* queue = nullptr;
  std::uint32_t slot = 0;
  int obj = 0;
  std::uint32_t desc_next = 0;  // descriptors written
  std::uint32_t bits_next = 0;
  std::uint8_t vout_area[48] = {};

  void init(int mode) {
    void* aligned = nullptr;
    void* raw = nullptr;
    ASSERT_EQ(get_align_buf(&aligned, &raw, 0x800, 32, 0), 0);
    queue = static_cast<std::uint8_t*>(aligned);
    std::memset(queue, 0, 0x800);
    iav_set_dsp_buf_region(0x80, 0x800, queue);
    iav_set_dsp_op_mode(mode);
  }
  std::uint8_t* next() {
    std::uint8_t* s = queue + slot * 0x80;
    slot = (slot + 1) % 16;
    std::memset(s, 0, 0x80);
    put32(s + 0x10, 0xdeadbeefu);  // no new 3A buffer
    put32(s + 0x38, 0xdeadbeefu);
    put32(s + 0x48, 0xdeadbeefu);
    return s;
  }
  // One H.264 picture's descriptor in the object's ring.
  void picture(std::uint32_t type = IAV_PIC_P) {
    std::uint32_t n = iavobj_get_desc_len(obj) / 16;
    auto* d = static_cast<std::uint8_t*>(dram_span(iavobj_get_desc_base(obj) + 16 * (desc_next % n), 16));
    put32(d, desc_next);
    put32(d + 4, desc_next * 3003);
    put32(d + 8, (iavobj_get_bits_base(obj) + bits_next) & 0x0fffffffu);
    put32(d + 12, 64u << 8 | type);
    bits_next = (bits_next + 64) % iavobj_get_bits_len(obj);
    ++desc_next;
  }
  void end_of_stream() {
    std::uint32_t n = iavobj_get_desc_len(obj) / 16;
    auto* d = static_cast<std::uint8_t*>(dram_span(iavobj_get_desc_base(obj) + 16 * (desc_next % n), 16));
    put32(d, IAV_FRAME_EOS);
    put32(d + 12, IAV_SIZE_EOS << 8);
    ++desc_next;
  }
  void encode(std::uint8_t op, std::uint8_t state, std::uint32_t h264, std::uint32_t pts = 0) {
    std::uint8_t* s = next();
    put32(s + 0x60, h264);
    s[0x6c] = op;
    s[0x70] = state;
    put32(s + 0x74, pts);
    vdsp();
  }
  static void vdsp() {
    soc::current().vic().pulse(3);
    dly_tsk(2);
  }
  void bind_vout() { vout_dsp_set_default_image(vout_area, 0); }
  static void vout() {
    soc::current().vic().pulse(1);
    dly_tsk(2);
  }
};

fwh::Run run(const std::function<void()>& body) {
  fwh::Options opt;
  opt.until = 60 * sim::kSec;
  return fwh::run_bare(fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog | fwh::kBootopt | fwh::kMqueue,
                       [&] {
                         printk("test body");
                         dsp_reset();
                         ASSERT_EQ(iav_init(0xc3500000u, 0x4b00000u, 0x200000u), 0);
                         body();
                       },
                       opt);
}

// A video object in the encode role whose frames go to queue q.
int video_object(int q, std::uint32_t desc_len = 1024, std::uint32_t threshold = 30) {
  int id = iavobj_create(0x10000, desc_len);
  EXPECT_GT(id, 0);
  EXPECT_EQ(iavobj_set_role(IAV_ROLE_VIDEO_ENC, id), 0);
  EXPECT_EQ(iavobj_set_frame_thres(q, id, threshold), 0);
  return id;
}

TEST(IavResult, ARecordingNotifiesFirstFramesThenThresholdsThenTheEnd) {
  auto r = run([] {
    FakeDsp dsp;
    dsp.init(0);
    int q = cre_mqueue(64);
    ASSERT_GT(q, 0);
    dsp.obj = video_object(q, 2048);
    // Counts read 0 in the first message after the start.
    dsp.encode(VIDEO_MODE, ENC_BUSY_STATE, 0);
    std::uint32_t total = 0;
    for (int f = 1; f <= 70; ++f) {
      dsp.picture(f == 1 ? IAV_PIC_IDR : IAV_PIC_P);
      ++total;
      dsp.encode(VIDEO_MODE, ENC_BUSY_STATE, total, f * 409600u);
    }
    dsp.end_of_stream();
    EXPECT_EQ(iav_get_encode_pts(), 70u * 409600u);
    dsp.encode(VIDEO_MODE, ENC_IDLE_STATE, total);
    std::vector<Msg> got = drain(q);
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got.front().code, IAV_MSG_FRAMES);
    EXPECT_GE(got.front().p1, 1u);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < got.size(); ++i) {
      EXPECT_EQ(got[i].code, IAV_MSG_FRAMES);
      if (i > 0 && i + 2 < got.size()) {
        EXPECT_GE(got[i].p1, 30u);
      }
      sum += got[i].p1;
    }
    EXPECT_EQ(got.back().code, IAV_MSG_FRAMES);
    EXPECT_EQ(got.back().p1, 0xffffu);
    // Every picture and the end of stream were committed.
    EXPECT_EQ(iavobj_check_avail_desc(dsp.obj), 71);
    EXPECT_EQ(sum, 70u) << "the counts add up to the pictures, the last ones before the end";
    EXPECT_EQ(iav_peek_event_flag() & IAV_EVENT_ENC_END, IAV_EVENT_ENC_END);
    EXPECT_EQ(iav_get_total_h264_pics(), 70u);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// A ring with no free slot holds the rest of the message's pictures until
// the consumer frees slots; the stream goes on and loses none.
TEST(IavResult, AFullDescriptorRingEndsTheBatchNotTheStream) {
  auto r = run([] {
    FakeDsp dsp;
    dsp.init(0);
    int q = cre_mqueue(64);
    dsp.obj = video_object(q, 64, 1);  // 4 descriptor slots
    dsp.encode(VIDEO_MODE, ENC_BUSY_STATE, 0);
    for (int i = 0; i < 3; ++i) dsp.picture();
    dsp.encode(VIDEO_MODE, ENC_BUSY_STATE, 3);
    EXPECT_EQ(iavobj_check_avail_desc(dsp.obj), 3);
    // Two more in one message: one slot is free, the other picture waits
    // (the DSP writes its descriptor once the consumer freed the slot).
    dsp.picture();
    dsp.encode(VIDEO_MODE, ENC_BUSY_STATE, 5);
    EXPECT_EQ(iavobj_check_avail_desc(dsp.obj), 4);
    EXPECT_EQ(iavobj_remove_next_frame(dsp.obj), 0);
    EXPECT_EQ(iavobj_remove_next_frame(dsp.obj), 0);
    dsp.picture();
    dsp.encode(VIDEO_MODE, ENC_BUSY_STATE, 5);
    EXPECT_EQ(iavobj_check_avail_desc(dsp.obj), 3) << "the waiting picture took a freed slot";
    dsp.picture();
    dsp.encode(VIDEO_MODE, ENC_BUSY_STATE, 6);
    EXPECT_EQ(iavobj_check_avail_desc(dsp.obj), 4) << "and the stream went on";
    EXPECT_NE(dsptest::log().find("ERR: no free descriptor slot"), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(IavResult, ADspThatDropsIntoTimerModeEndsTheRunItself) {
  auto r = run([] {
    FakeDsp dsp;
    dsp.init(0);
    int q = cre_mqueue(64);
    int illegal = cre_mqueue(8);
    iav_register_illegal_signal(illegal);
    dsp.obj = video_object(q);
    dsp.encode(VIDEO_MODE, ENC_BUSY_STATE, 0);
    for (std::uint32_t f = 1; f <= 5; ++f) {
      dsp.picture();
      dsp.encode(VIDEO_MODE, ENC_BUSY_STATE, f);
    }
    // Two pictures written, then the signal is lost.
    dsp.picture();
    dsp.picture();
    std::uint32_t eos_slot = iavobj_get_desc_base(dsp.obj) + 16 * dsp.desc_next;
    dsp.encode(TIMER_MODE, ENC_IDLE_STATE, 7);
    std::vector<Msg> got = drain(q);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().p1, 0xffffu);
    std::vector<Msg> ill = drain(illegal);
    ASSERT_EQ(ill.size(), 1u);
    EXPECT_EQ(ill[0].code, IAV_MSG_ILLEGAL_SIGNAL);
    const auto* d = static_cast<const std::uint8_t*>(dram_span(eos_slot, 16));
    EXPECT_EQ(get32(d), IAV_FRAME_EOS);
    EXPECT_EQ(get32(d + 12) >> 8, IAV_SIZE_EOS);
    EXPECT_EQ(iavobj_check_avail_desc(dsp.obj), 8);
    EXPECT_EQ(iav_peek_event_flag() & IAV_EVENT_ENC_END, IAV_EVENT_ENC_END);
    EXPECT_EQ(iav_get_enc_frame_mark(), 0xffffffffu);
    std::string log = dsptest::log();
    EXPECT_NE(log.find("Illegal signal detected by DSP. Enter TIMER_MODE automatically."), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(IavResult, ARawAddressReportedTwiceIsSentOnce) {
  auto r = run([] {
    FakeDsp dsp;
    dsp.init(0);
    int frames = cre_mqueue(16), runout = cre_mqueue(16);
    int j = iavobj_create(0x10000, 1024);
    ASSERT_EQ(iavobj_set_role(IAV_ROLE_JPEG_ENC, j), 0);
    ASSERT_EQ(iavobj_set_frame_thres(frames, j, 1), 0);
    ASSERT_EQ(iavobj_set_mem_runout(runout, j, IAV_RUNOUT_DESC, 100), 0);
    for (int i = 0; i < 2; ++i) {
      std::uint8_t* s = dsp.next();
      put32(s + 0x38, 0x04000000u);
      s[0x6c] = RJPEG_MODE;
      s[0x70] = ENC_BUSY_STATE;
      FakeDsp::vdsp();
    }
    std::vector<Msg> got = drain(runout);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, IAV_MSG_RAW_READY);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// Stills that arrive in the message reporting IDLE are announced by their
// count (the threshold is 1 there) before the end of the run.
TEST(IavResult, StillsReportedWithIdleAreAnnouncedBeforeTheEnd) {
  auto r = run([] {
    FakeDsp dsp;
    dsp.init(0);
    int frames = cre_mqueue(16), runout = cre_mqueue(16);
    dsp.obj = iavobj_create(0x10000, 1024);
    ASSERT_EQ(iavobj_set_role(IAV_ROLE_JPEG_ENC, dsp.obj), 0);
    ASSERT_EQ(iavobj_set_frame_thres(frames, dsp.obj, 5), 0);
    ASSERT_EQ(iavobj_set_mem_runout(runout, dsp.obj, IAV_RUNOUT_DESC, 100), 0);
    std::uint8_t* s = dsp.next();
    s[0x6c] = RJPEG_MODE;
    s[0x70] = ENC_BUSY_STATE;
    FakeDsp::vdsp();
    dsp.picture(IAV_PIC_JPEG);
    dsp.picture(IAV_PIC_THUMB);
    dsp.end_of_stream();
    s = dsp.next();
    put32(s + 0x64, 1);
    put32(s + 0x68, 1);
    s[0x6c] = RJPEG_MODE;
    s[0x70] = ENC_IDLE_STATE;
    FakeDsp::vdsp();
    std::vector<Msg> f = drain(frames), o = drain(runout);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].code, IAV_MSG_JPEG_FRAMES);
    EXPECT_EQ(f[0].p1, 2u);
    EXPECT_EQ(f[1].code, IAV_MSG_JPEG_FRAMES);
    EXPECT_EQ(f[1].p1, 0xffffu);
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o[0].code, IAV_MSG_JPEG_READY);
    EXPECT_EQ(o[0].p1, 2u);
    EXPECT_EQ(o[1].code, IAV_MSG_RJPEG_DONE);
    EXPECT_EQ(iavobj_check_avail_desc(dsp.obj), 3) << "both pictures and the end descriptor";
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// An encoder started in interval capture: 0x3004 and 0x4014 {1, 1} reach the
// DSP at one interrupt, the start waits while the capture is busy, further
// captures are accepted; the stop ends the interval capture (0x4014 {3, 0})
// before 0x3007. The test plays the DSP in a task of its own.
namespace interval {
struct Frame {
  std::vector<std::array<std::uint32_t, 3>> recs;  // code, words 1 and 2
};
std::vector<Frame> g_frames;
std::uint8_t* g_area = nullptr;
FakeDsp* g_dsp = nullptr;
bool g_run = false;
void dsp_task(VP_INT) {
  std::uint8_t state = ENC_IDLE_STATE, capture = 0;
  std::uint32_t h264 = 0, seq = get32(g_area);
  int capture_left = 0;
  bool ending = false;
  while (g_run) {
    std::uint8_t* s = g_dsp->next();
    if (state == ENC_BUSY_STATE) ++h264;
    put32(s + 0x60, h264);
    s[0x6c] = VIDEO_MODE;
    s[0x70] = state;
    s[0x71] = capture;
    FakeDsp::vdsp();
    Frame f;
    if (get32(g_area) != seq) {
      seq = get32(g_area);
      for (std::uint32_t i = 0; i < get32(g_area + 4); ++i) {
        const std::uint8_t* r = g_area + 8 + i * DSP_CMD_SLOT;
        std::uint32_t code = get32(r) & 0xffffu;
        f.recs.push_back({code, get32(r + 4), get32(r + 8)});
        if (code == 0x3004) state = ENC_BUSY_STATE, h264 = 0;
        if (code == 0x3007) state = ENC_IDLE_STATE;
        if (code == 0x4014 && get32(r + 4) == 1) capture = 1, capture_left = 3;
        if (code == 0x4014 && get32(r + 4) == 3) capture = 0, capture_left = 3, ending = true;
      }
    }
    if (capture_left > 0 && --capture_left == 0) capture = ending ? 1 : 0;
    g_frames.push_back(f);
    dly_tsk(31);
  }
  ext_tsk();
}
}  // namespace interval

TEST(IavResult, AnIntervalCaptureStartsWithTheEncoderAndEndsBeforeTheStop) {
  auto r = run([] {
    FakeDsp dsp;
    dsp.init(0);
    void* aligned = nullptr;
    void* raw = nullptr;
    ASSERT_EQ(get_align_buf(&aligned, &raw, 0x1000, 32, 1), 0);
    interval::g_area = static_cast<std::uint8_t*>(aligned);
    std::memset(interval::g_area, 0, 0x1000);
    dsp_cmd_buf_init(interval::g_area);
    interval::g_dsp = &dsp;
    interval::g_frames.clear();
    interval::g_run = true;
    T_CTSK c{TA_HLNG | TA_ACT, 0, interval::dsp_task, 20, 4096, nullptr};
    ASSERT_GT(acre_tsk(&c), 0);
    dly_tsk(100);
    ASSERT_EQ(iav_get_encode_state(0), ENC_IDLE_STATE);
    dsp_h264_encode_param_t start{};
    start.interval = 1;
    EXPECT_EQ(start_video_encode(&start, 1), 0);
    EXPECT_EQ(dsp_get_api_state()->interval, 1u);
    EXPECT_EQ(iav_get_capture_state(), 0) << "the start waits while the capture is busy";
    EXPECT_EQ(start_interval_capture(5), 0);
    dly_tsk(100);
    dsp_h264_stop_param_t stop{0, 0, 0};
    EXPECT_EQ(stop_video_encode(&stop, 1), 0);
    EXPECT_EQ(dsp_get_api_state()->interval, 0u);
    dly_tsk(100);
    interval::g_run = false;
    dly_tsk(100);
    // Each delivered command with the frame it came in.
    std::vector<std::pair<std::size_t, std::array<std::uint32_t, 3>>> sent;
    for (std::size_t i = 0; i < interval::g_frames.size(); ++i)
      for (const auto& rec : interval::g_frames[i].recs) sent.emplace_back(i, rec);
    auto find = [&](std::uint32_t code, std::uint32_t w1) {
      for (std::size_t k = 0; k < sent.size(); ++k)
        if (sent[k].second[0] == code && (code != 0x4014 || sent[k].second[1] == w1)) return k;
      return sent.size();
    };
    std::size_t enc = find(0x3004, 0), on = find(0x4014, 1), more = find(0x4014, 2), off = find(0x4014, 3),
                end = find(0x3007, 0);
    ASSERT_LT(enc, sent.size());
    ASSERT_LT(on, sent.size());
    EXPECT_EQ(sent[enc].first, sent[on].first) << "one interrupt";
    EXPECT_EQ(sent[on].second[2], 1u);
    ASSERT_LT(more, sent.size());
    EXPECT_EQ(sent[more].second[2], 5u);
    ASSERT_LT(off, sent.size());
    ASSERT_LT(end, sent.size());
    EXPECT_EQ(sent[off].second[2], 0u);
    EXPECT_LT(sent[off].first, sent[end].first) << "the interval capture ends before the stop";
    EXPECT_NE(dsptest::log().find("dsp enter interval capture mode, time = "), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(IavResult, DecoderErrorsAreReportedPerTenAndTheGettersKeepToTheirMode) {
  auto r = run([] {
    FakeDsp dsp;
    dsp.init(0);
    // Encode mode: the decode getters answer as outside their mode.
    EXPECT_EQ(get_latest_pts(), 0xffffffffu);
    EXPECT_NE(dsptest::log().find("get_latest_pts,dsp op is not DECODE_MODE"), std::string::npos);
    EXPECT_EQ(iav_get_decoded_pic_number(), -1);
    iav_rescale_info_t info{7, 1, 2, 3, 4};
    EXPECT_EQ(iav_get_jpeg_rescale_info(&info), -1);

    iav_set_dsp_op_mode(1);
    dsp.bind_vout();
    int frames = cre_mqueue(64);
    int d = iavobj_create(0x10000, 1024);
    ASSERT_EQ(iavobj_set_role(IAV_ROLE_VIDEO_DEC, d), 0);
    ASSERT_EQ(iavobj_set_frame_thres(frames, d, 1000), 0);
    // Errors at every message: the count grows by 3 each time.
    for (std::uint32_t i = 1; i <= 10; ++i) {
      std::uint8_t* s = dsp.next();
      put32(s, 1);
      s[0x2c] = DEC_H264DEC_STATE;
      put32(s + 0x14, 9000 * i);
      put32(s + 0x30, 0x40);
      put32(s + 0x34, 3 * i);
      put32(s + 0x40, 0xffffffffu);  // no rescaled picture
      FakeDsp::vout();
    }
    std::vector<Msg> got = drain(frames);
    std::vector<std::uint32_t> counts;
    for (const Msg& m : got)
      if (m.code == IAV_MSG_DEC_ERROR) counts.push_back(m.p2);
    EXPECT_EQ(counts, (std::vector<std::uint32_t>{3, 15, 27}));
    EXPECT_EQ(get_latest_pts(), 90000u);
    EXPECT_EQ(iav_peek_latest_pts(), 90000u);
    EXPECT_EQ(iav_get_total_error_count(), 30u);
    EXPECT_EQ(iav_get_jpeg_rescale_info(&info), 0);
    EXPECT_EQ(info.pitch, 7) << "untouched while no rescaled picture exists";
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// A decode object registered or flushed starts the decoder's position in
// the decode message where the object's reader stands, so the read
// position of the next message frees exactly the bytes the decoder took:
// in a first run and again in one after a flush. The decode source picks
// which role's object that is; outside decode mode the state is unknown.
TEST(IavResult, ADecodeObjectStartsTheDecodersPositionAtItsReader) {
  auto r = run([] {
    FakeDsp dsp;
    dsp.init(0);
    EXPECT_EQ(iav_get_decode_state(), DEC_UNKNOWN_STATE) << "in encode mode";
    iav_set_dsp_op_mode(1);
    dsp.bind_vout();
    iav_set_decode_source(1);
    const int d = iavobj_create(0x10000, 1024), j = iavobj_create(0x8000, 1024), d2 = iavobj_create(0x4000, 1024);
    ASSERT_GT(d2, 0);
    ASSERT_EQ(iavobj_set_role(IAV_ROLE_VIDEO_DEC, d), 0);
    ASSERT_EQ(iavobj_set_role(IAV_ROLE_JPEG_DEC, j), 0);
    ASSERT_EQ(iavobj_set_role(IAV_ROLE_VIDEO_DEC2, d2), 0) << "not the source: changes nothing";
    const std::uint32_t base = iavobj_get_bits_base(d), limit = iavobj_get_bits_limit(d);
    dsp_decode_msg_t m{};
    iav_get_decode_msg(&m);
    EXPECT_EQ(m.h264_bits_fifo, limit);
    EXPECT_EQ(m.bits_fifo_length, 0x10000u);
    EXPECT_EQ(m.jpeg_bits_fifo, iavobj_get_bits_limit(j));
    auto decoded_up_to = [&](std::uint32_t last_byte) {
      std::uint8_t* s = dsp.next();
      put32(s, 1);
      s[0x2c] = DEC_H264DEC_STATE;
      put32(s + 0x24, last_byte & 0x0fffffffu);
      put32(s + 0x40, 0xffffffffu);  // no rescaled picture
      FakeDsp::vout();
    };
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      ASSERT_EQ(iavobj_update_bits_wp(d, 0x300), 0);  // the demuxer wrote 0x300 bytes
      decoded_up_to(base + 0xff);                     // the decoder took the first 0x100
      EXPECT_EQ(iavobj_check_undecoded_size(d), 0x200);
      ASSERT_EQ(iavobj_flush(d), 0);
      iav_get_decode_msg(&m);
      EXPECT_EQ(m.h264_bits_fifo, limit) << "the flush starts it again";
    }
    // The second decode role is the H.264 decoder's object with source 0.
    iav_set_decode_source(0);
    ASSERT_EQ(iavobj_flush(d2), 0);
    iav_get_decode_msg(&m);
    EXPECT_EQ(m.h264_bits_fifo, iavobj_get_bits_limit(d2));
    EXPECT_EQ(m.bits_fifo_length, 0x4000u);
    ASSERT_EQ(iavobj_flush(d), 0);
    iav_get_decode_msg(&m);
    EXPECT_EQ(m.h264_bits_fifo, iavobj_get_bits_limit(d2)) << "role 3 is not read with source 0";
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// A decode object registered again after the decoder took bytes from it
// (no flush between): the position starts where its reader stands, so the
// next message frees exactly what the decoder took after it.
TEST(IavResult, ADecodeObjectRegisteredMidStreamCountsFromItsReader) {
  auto r = run([] {
    FakeDsp dsp;
    dsp.init(0);
    iav_set_dsp_op_mode(1);
    dsp.bind_vout();
    iav_set_decode_source(0);  // role 3 not read yet: its position is not set
    const int d = iavobj_create(0x10000, 1024);
    ASSERT_EQ(iavobj_set_role(IAV_ROLE_VIDEO_DEC, d), 0);
    const std::uint32_t base = iavobj_get_bits_base(d);
    ASSERT_EQ(iavobj_update_bits_wp(d, 0x300), 0);
    ASSERT_EQ(iavobj_dsp_update_bits_rp(d, 0x300), 0);  // an earlier run took them all
    iav_set_decode_source(1);
    ASSERT_EQ(iavobj_set_role(IAV_ROLE_VIDEO_DEC, d), 0);
    dsp_decode_msg_t m{};
    iav_get_decode_msg(&m);
    EXPECT_EQ(m.h264_bits_fifo, base + 0x2ff);
    ASSERT_EQ(iavobj_update_bits_wp(d, 0x200), 0);
    std::uint8_t* s = dsp.next();
    put32(s, 1);
    s[0x2c] = DEC_H264DEC_STATE;
    put32(s + 0x24, (base + 0x37f) & 0x0fffffffu);  // the decoder took 0x80 more
    put32(s + 0x40, 0xffffffffu);
    FakeDsp::vout();
    EXPECT_EQ(iavobj_check_undecoded_size(d), 0x180);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

}  // namespace

namespace {

// The 3A history keeps four snapshots of the last completed buffer, each
// section in its own part of the area.
TEST(IavResult, TheThreeAHistoryKeepsFourSnapshotsSectionBySection) {
  auto r = run([] {
    FakeDsp dsp;
    dsp.init(0);
    void* a = nullptr;
    void* raw = nullptr;
    ASSERT_EQ(get_align_buf(&a, &raw, 0x1000 * 3, 32, 0), 0);
    std::uint32_t base = dram_addr(a);
    for (std::uint32_t k = 0; k < 3; ++k) std::memset(dram_span(base + k * 0x1000, 0x1000), 0x10 + k, 0x1000);
    // Three buffers reported in turn: the last completed one is the second.
    for (std::uint32_t k = 0; k < 3; ++k) {
      std::uint8_t* s = dsp.next();
      put32(s + 0x10, (base + k * 0x1000) & 0x0fffffffu);
      put32(s + 0x14, 0xa00);
      FakeDsp::vdsp();
    }
    EXPECT_EQ(iav_get_last_aaa_fifo(), (base + 0x1000) | 0xc0000000u);
    // Snapshots 0 and 1 of the second buffer.
    EXPECT_EQ(save_aaa_stats(), 0);
    EXPECT_EQ(save_aaa_stats(), 0);
    const std::uint8_t* h = get_aaa_stats_history();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h[0], 0x11);
    EXPECT_EQ(h[0x480], 0x11) << "snapshot 1's first section";
    EXPECT_EQ(h[0x480 * 2], 0) << "snapshot 2 not taken";
    EXPECT_EQ(h[0x1200 + 0x140], 0x11);
    EXPECT_EQ(h[0x2300 + 0x100 + 0xff], 0x11);
    EXPECT_EQ(h[0x2300 + 0x200], 0);
    iav_set_dsp_op_mode(1);
    EXPECT_EQ(get_aaa_stats_history(), nullptr);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

}  // namespace
