// The software CAVLC task with the pass-through coder: pictures the DSP left
// in the header ring are coded into the video object, their descriptors
// rewritten and committed, the bit counts reported back in batches of at
// most six, the frames notified; and the CAVLD job ring and worker.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dsp/cavlc.h"
#include "dsp/core.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "dsp/mode_api.h"
#include "dsp_util.h"
#include "pending_neighbours.h"
#include "sys/memmap.h"
#include "soc/dram.h"
#include "sys/mqueue.h"
#include "test_support/card_image.h"

namespace {

using dsptest::dram_word;
using dsptest::set_dram_word;

// The DSP's side: picture data in the header ring, descriptors in the object.
struct Dsp {
  int obj = 0;
  cavlc_enc_ctx_t* ctx = nullptr;
  std::uint32_t desc = 0;
  std::uint32_t header_wp = 0;
  void picture(std::uint32_t type, std::uint32_t size, std::uint8_t fill) {
    std::uint32_t at = ctx->header_base + header_wp;
    std::memset(dram_span(at, size), fill, size);
    if (type == IAV_PIC_IDR) {
      const std::uint8_t idr[] = {0, 0, 1, 0x65};
      std::memcpy(dram_span(at, 4), idr, 4);
    }
    header_wp = (header_wp + ((size + 31) & ~31u)) % (ctx->header_limit - ctx->header_base + 1);
    std::uint32_t d = slot();
    set_dram_word(d, desc);
    set_dram_word(d + 4, desc * 3000);
    set_dram_word(d + 8, at & 0x0fffffffu);
    set_dram_word(d + 12, size << 8 | type);
  }
  void end_of_stream() {
    std::uint32_t d = slot();
    set_dram_word(d, IAV_FRAME_EOS);
    set_dram_word(d + 12, IAV_SIZE_EOS << 8 | IAV_PIC_P);
  }
  // The next descriptor slot the DSP writes, round the ring.
  std::uint32_t slot() {
    std::uint32_t n = iavobj_get_desc_len(obj) / 16;
    return iavobj_get_desc_base(obj) + 16 * (desc++ % n);
  }
};

struct Rig {
  Dsp dsp;
  int queue = 0;
};

Rig rig(std::uint32_t desc_len = 1024) {
  Rig s;
  EXPECT_EQ(iav_mpl_init(0x200000), 0);
  EXPECT_EQ(cavlc_task_init(), 0);
  EXPECT_EQ(cavlc_enc_init(&s.dsp.ctx), 0);
  EXPECT_EQ(pjpeg_mem_alloc(0x20000, 0x10000), 0);
  s.dsp.obj = iavobj_create(0x10000, desc_len);
  EXPECT_GT(s.dsp.obj, 0);
  EXPECT_EQ(iavobj_set_role(IAV_ROLE_VIDEO_ENC, s.dsp.obj), 0);
  s.queue = cre_mqueue(32);
  EXPECT_EQ(iavobj_set_frame_thres(s.queue, s.dsp.obj, 30), 0);
  EXPECT_EQ(cavlc_enc_setup(s.dsp.obj), 0);
  EXPECT_EQ(cavlc_enc_enabled(), 1);
  return s;
}

// The 0x4011 records the DSP received: their result counts.
std::vector<std::uint32_t> reports() {
  dsptest::interrupt();
  std::vector<std::uint32_t> out;
  for (const auto& f : dsptest::frames())
    for (const auto& r : f.records)
      if (dsptest::word(r, 0) == 0x4011u) out.push_back(r[4]);
  return out;
}

using dsptest::drain;
using dsptest::Msg;

TEST(Cavlc, TwoPicturesAndAJpegGiveOneReportOfTwoAndTheNotifications) {
  auto r = dsptest::run([] {
    Rig s = rig();
    s.dsp.picture(IAV_PIC_IDR, 300, 0x11);
    s.dsp.picture(IAV_PIC_JPEG, 100, 0x22);
    s.dsp.picture(IAV_PIC_P, 200, 0x33);
    ASSERT_EQ(cavlc_send_msg(cavlc_task_queue(), cavlc_task_pool(), 0, 3, s.dsp.obj), 0);
    dly_tsk(5);
    EXPECT_EQ(reports(), std::vector<std::uint32_t>{2});
    EXPECT_EQ(iavobj_check_avail_desc(s.dsp.obj), 3);
    std::vector<Msg> m = drain(s.queue);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].code, IAV_MSG_FRAMES);
    EXPECT_EQ(m[0].p1, 2u);
    EXPECT_EQ(m[1].code, IAV_MSG_JPEG_FRAMES);
    EXPECT_EQ(m[1].p1, 1u);
    // The pictures now lie back to back (32-byte steps) in the bits buffer,
    // copied through; the descriptors point at them.
    cavlc_enc_ctx_t* c = s.dsp.ctx;
    std::uint32_t d0 = iavobj_get_desc_base(s.dsp.obj);
    EXPECT_EQ(dram_word(d0 + 8), c->out_base | 0xc0000000u);
    EXPECT_EQ(dram_word(d0 + 12) >> 8, 300u);
    EXPECT_EQ(dram_word(d0 + 16 + 8), (c->out_base + 320) | 0xc0000000u);
    EXPECT_EQ(dram_word(d0 + 32 + 8), (c->out_base + 448) | 0xc0000000u);
    EXPECT_EQ(*static_cast<std::uint8_t*>(dram_span(c->out_base + 448 + 199, 1)), 0x33);
    const cavlc_enc_stats_t* st = cavlc_get_stats();
    EXPECT_EQ(st->i_pics, 1u);
    EXPECT_EQ(st->p_pics, 1u);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// Eight pictures in one message: a report of six, then one of two (the
// report's table holds six pictures).
TEST(Cavlc, ABatchOfEightIsReportedAsSixAndTwo) {
  auto r = dsptest::run([] {
    Rig s = rig();
    for (int i = 0; i < 8; ++i) s.dsp.picture(i == 0 ? IAV_PIC_IDR : IAV_PIC_P, 64, static_cast<std::uint8_t>(i));
    ASSERT_EQ(cavlc_send_msg(cavlc_task_queue(), cavlc_task_pool(), 0, 8, s.dsp.obj), 0);
    dly_tsk(5);
    EXPECT_EQ(reports(), (std::vector<std::uint32_t>{6, 2}));
    EXPECT_EQ(iavobj_check_avail_desc(s.dsp.obj), 8);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// A 100-byte JPEG picture 20 bytes before the end of the bits buffer: 128
// bytes copied, 21 at the end and 107 from the start.
TEST(Cavlc, AJpegPictureWrapsAtTheEndOfTheBitsBuffer) {
  auto r = dsptest::run([] {
    Rig s = rig();
    cavlc_enc_ctx_t* c = s.dsp.ctx;
    c->out_wp = c->out_limit - 20;
    s.dsp.picture(IAV_PIC_JPEG, 100, 0x5a);
    EXPECT_EQ(cavlc_encode_frame(s.dsp.obj), 2);
    EXPECT_EQ(c->out_wp, c->out_base + 107);
    EXPECT_EQ(*static_cast<std::uint8_t*>(dram_span(c->out_limit, 1)), 0x5a);
    EXPECT_EQ(*static_cast<std::uint8_t*>(dram_span(c->out_base + 78, 1)), 0x5a);
    // Released after I pictures only: the rings go, no statistics.
    EXPECT_EQ(pjpeg_mem_release(), 0);
    EXPECT_EQ(cavlc_enc_enabled(), 0);
    std::string log = dsptest::log();
    EXPECT_NE(log.find("========== pjpeg memory release done ==========="), std::string::npos);
    EXPECT_EQ(log.find("CAVLC ENC I:"), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// A full descriptor ring ends a message's batch: the picture without a
// slot is coded with the next message, once the consumer freed one.
TEST(Cavlc, AFullDescriptorRingEndsTheBatchNotTheStream) {
  auto r = dsptest::run([] {
    Rig s = rig(64);  // 4 descriptor slots
    auto send = [&](int mode, int count) {
      ASSERT_EQ(cavlc_send_msg(cavlc_task_queue(), cavlc_task_pool(), mode, count, s.dsp.obj), 0);
      dly_tsk(5);
    };
    for (int i = 0; i < 3; ++i) s.dsp.picture(i == 0 ? IAV_PIC_IDR : IAV_PIC_P, 64, static_cast<std::uint8_t>(i));
    send(0, 3);
    EXPECT_EQ(iavobj_check_avail_desc(s.dsp.obj), 3);
    // Two more pictures; the DSP could write the first one's descriptor only.
    s.dsp.picture(IAV_PIC_P, 64, 3);
    send(0, 2);
    EXPECT_EQ(iavobj_check_avail_desc(s.dsp.obj), 4);
    EXPECT_EQ(iavobj_remove_next_frame(s.dsp.obj), 0);
    EXPECT_EQ(iavobj_remove_next_frame(s.dsp.obj), 0);
    s.dsp.picture(IAV_PIC_P, 96, 4);
    s.dsp.picture(IAV_PIC_P, 64, 5);
    send(0, 1);
    EXPECT_EQ(iavobj_check_avail_desc(s.dsp.obj), 4) << "the waiting picture and the new one";
    std::uint32_t d = iavobj_peek_next_frame(s.dsp.obj, 3);
    EXPECT_EQ(dram_word(d + 12) >> 8, 96u) << "the waiting picture, coded";
    EXPECT_EQ(*static_cast<std::uint8_t*>(dram_span(dram_word(d + 8) + 95, 1)), 4);
    EXPECT_NE(dsptest::log().find("ERR: no free descriptor slot"), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// At the end of the stream a full ring is waited for: the last pictures and
// the end-of-stream descriptor are committed before 0xffff goes out.
TEST(Cavlc, TheEndOfStreamWaitsForAFullRing) {
  auto r = dsptest::run([] {
    Rig s = rig(64);
    for (int i = 0; i < 4; ++i) s.dsp.picture(i == 0 ? IAV_PIC_IDR : IAV_PIC_P, 64, static_cast<std::uint8_t>(i));
    ASSERT_EQ(cavlc_send_msg(cavlc_task_queue(), cavlc_task_pool(), 0, 4, s.dsp.obj), 0);
    dly_tsk(5);
    std::vector<Msg> m = drain(s.queue);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].p1, 4u);
    // The encoder stops while the consumer has not read: the ring is full.
    ASSERT_EQ(cavlc_send_msg(cavlc_task_queue(), cavlc_task_pool(), 1, 1, s.dsp.obj), 0);
    dly_tsk(50);
    EXPECT_TRUE(drain(s.queue).empty()) << "no end of stream while pictures wait";
    EXPECT_EQ(iavobj_remove_next_frame(s.dsp.obj), 0);
    EXPECT_EQ(iavobj_remove_next_frame(s.dsp.obj), 0);
    s.dsp.picture(IAV_PIC_P, 64, 4);
    s.dsp.end_of_stream();
    dly_tsk(100);
    m = drain(s.queue);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].code, IAV_MSG_FRAMES);
    EXPECT_EQ(m[0].p1, 0xffffu);
    ASSERT_EQ(iavobj_check_avail_desc(s.dsp.obj), 4);
    EXPECT_EQ(dram_word(iavobj_peek_next_frame(s.dsp.obj, 3)), 5u) << "the last picture";
    EXPECT_EQ(dram_word(iavobj_peek_next_frame(s.dsp.obj, 4)), IAV_FRAME_EOS) << "then the end of stream";

    // A consumer that never reads: after a second the stream ends anyway,
    // with a message, and what was coded before the wait was announced.
    s.dsp.desc = 0;
    while (iavobj_check_avail_desc(s.dsp.obj) > 0) iavobj_remove_next_frame(s.dsp.obj);
    ASSERT_EQ(cavlc_enc_setup(s.dsp.obj), 0);
    for (int i = 0; i < 4; ++i) s.dsp.picture(i == 0 ? IAV_PIC_IDR : IAV_PIC_P, 64, static_cast<std::uint8_t>(i));
    ASSERT_EQ(cavlc_send_msg(cavlc_task_queue(), cavlc_task_pool(), 0, 1, s.dsp.obj), 0);
    ASSERT_EQ(cavlc_send_msg(cavlc_task_queue(), cavlc_task_pool(), 0, 3, s.dsp.obj), 0);
    dly_tsk(5);
    m = drain(s.queue);
    ASSERT_EQ(m.size(), 1u) << "the first picture; three wait for the threshold";
    ASSERT_EQ(cavlc_send_msg(cavlc_task_queue(), cavlc_task_pool(), 1, 1, s.dsp.obj), 0);
    dly_tsk(900);
    m = drain(s.queue);
    ASSERT_EQ(m.size(), 1u) << "the waiting three, so the consumer can free slots";
    EXPECT_EQ(m[0].p1, 3u);
    dly_tsk(200);
    m = drain(s.queue);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].p1, 0xffffu);
    EXPECT_NE(dsptest::log().find("ERR: no free descriptor slot for 1000 ms, end of stream not committed"),
              std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(Cavld, TheJobRingRefusesAPushWhenFullAndTheWorkerStartsOnce) {
  auto r = dsptest::run([] {
    static cavld_worker_t w;
    static cavld_job_t ring[CAVLD_JOBS];
    std::memset(ring, 0, sizeof ring);
    ASSERT_EQ(cavld_worker_create(&w, HEAP_MPLID), 0);
    cavld_publish(&w, ring);
    cavld_job_reset();
    cavld_job_pop();
    EXPECT_EQ(cavld_job_space(), static_cast<int>(CAVLD_JOBS)) << "a pop of an empty ring changes nothing";
    ASSERT_EQ(cavld_job_push(7, 8, 1), 0);
    EXPECT_EQ(cavld_job_peek()->start, 7u);
    cavld_job_pop();
    cavld_job_reset();
    cavld_job_set_last_end(0x1234);
    EXPECT_EQ(ring[127].end, 0x1234u) << "the one before write index 0";
    for (std::uint32_t i = 0; i < CAVLD_JOBS; ++i) EXPECT_EQ(cavld_job_push(i, i + 1, 1), 0);
    EXPECT_EQ(cavld_job_space(), 0);
    EXPECT_EQ(cavld_job_push(999, 1000, 1), -1) << "the oldest job is kept";
    EXPECT_EQ(cavld_job_peek()->start, 0u);
    cavld_job_pop();
    EXPECT_EQ(cavld_job_count(), 127);
    EXPECT_EQ(cavld_job_push(999, 1000, 1), 0);
    // The worker runs the player's step at its 16 ms tick.
    EXPECT_EQ(w.stop(&w), 1) << "not running";
    EXPECT_EQ(w.start(&w), 0);
    EXPECT_EQ(w.start(&w), 1);
    dly_tsk(100);
    EXPECT_GE(dsp_pending_calls("cavld_player_step"), 5u);
    EXPECT_EQ(w.stop(&w), 0);
    unsigned steps = dsp_pending_calls("cavld_player_step");
    dly_tsk(100);
    EXPECT_EQ(dsp_pending_calls("cavld_player_step"), steps);
    EXPECT_EQ(cavld_worker_delete(&w, HEAP_MPLID), 0);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

}  // namespace

// On the DSP model: with the buffer record the encoder's access units go
// into the header ring it names, and the CAVLC task copies them through
// into the video object, where they make a stream ffmpeg decodes.
TEST(Cavlc, OnTheModelTheAccessUnitsGoThroughTheHeaderRing) {
  tsup::require_tool("ffmpeg");
  std::string file = tsup::temp_path("cavlc_model.h264");
  std::uint32_t pictures = 0;
  auto r = dsptest::boot_run([&] {
    mqueue_init();
    ASSERT_EQ(dsp_boot(0), 0);
    cavlc_enc_ctx_t* ctx = nullptr;
    ASSERT_EQ(cavlc_enc_init(&ctx), 0);
    ASSERT_EQ(pjpeg_mem_alloc(0x20000, 0x40000), 0);
    const std::uint32_t bufs[4] = {ctx->header_base, ctx->header_limit, ctx->pjpeg_base, ctx->pjpeg_limit};
    int obj = dsptest::small_encode(0, 30, 1, bufs);
    ASSERT_GT(obj, 0);
    ASSERT_EQ(cavlc_enc_setup(obj), 0);
    int q = cre_mqueue(64);
    ASSERT_EQ(iavobj_set_frame_thres(q, obj, 10), 0);
    dsp_h264_encode_param_t start{};
    ASSERT_EQ(start_video_encode(&start, 1), 0);
    dly_tsk(1000);
    // The first picture lies at the header ring's base: an IDR's delimiter.
    const std::uint8_t idr_aud[6] = {0, 0, 0, 1, 9, 0x10};
    EXPECT_EQ(std::memcmp(dram_span(ctx->header_base, 6), idr_aud, 6), 0);
    std::uint32_t announced = 0;
    for (const Msg& m : drain(q))
      if (m.code == IAV_MSG_FRAMES) announced += m.p1;
    EXPECT_GE(announced, 20u);
    int avail = iavobj_check_avail_desc(obj);
    ASSERT_GE(static_cast<std::uint32_t>(avail), announced);
    std::vector<std::uint8_t> stream;
    for (int k = 1; k <= static_cast<int>(announced); ++k) {
      std::uint32_t d = iavobj_peek_next_frame(obj, k);
      std::uint32_t start_at = dram_word(d + 8), size = dram_word(d + 12) >> 8;
      ASSERT_GE(start_at, ctx->out_base | 0xc0000000u);
      ASSERT_LE(start_at + size - 1, ctx->out_limit | 0xc0000000u) << "no picture wraps in one second";
      const auto* b = static_cast<const std::uint8_t*>(dram_span(start_at, size));
      EXPECT_EQ(std::memcmp(b, idr_aud, 5), 0) << "picture " << k;
      stream.insert(stream.end(), b, b + size);
    }
    pictures = announced;
    tsup::write_file(file, stream);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
  int st = 0;
  std::string out = tsup::run("ffmpeg -v error -xerror -i " + file + " -f framemd5 - 2>&1 | grep -vc '^#'", &st);
  std::remove(file.c_str());
  EXPECT_EQ(std::stoul(out), pictures);
}
