// The software CAVLC task: pictures the DSP left in the header and pjpg rings
// are coded into the video object, their descriptors
// rewritten and committed, the bit counts reported back in batches of at
// most six, the frames notified; and the CAVLD job ring and worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/cavlc.h"
#include "dsp/core.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "dsp/mode_api.h"
#include "dsp_util.h"
#include "board/script.h"
#include "dspm/dsp_model.h"
#include "pending_neighbours.h"
#include "sys/memmap.h"
#include "soc/dram.h"
#include "sys/mqueue.h"
#include "test_support/campaign.h"
#include "test_support/card_image.h"

namespace {

using dsptest::dram_word;
using dsptest::set_dram_word;

// The DSP's side: one-macroblock pictures of a given header size (a filler
// unit of the fill byte before the slice) in the header ring, their
// macroblock records in the pjpeg ring, descriptors in the object. The
// coder gives back as many bytes as the header ring held.
struct Dsp {
  int obj = 0;
  cavlc_enc_ctx_t* ctx = nullptr;
  std::uint32_t desc = 0;
  std::uint32_t header_wp = 0, mb_wp = 0;
  void picture(std::uint32_t type, std::uint32_t size, std::uint8_t fill) {
    // SPS: baseline, 16x16, POC type 2; PPS: CAVLC, no deblocking control.
    static const std::vector<std::uint8_t> kSets = {0, 0, 0, 1, 0x67, 0x42, 0, 0x0a, 0xda, 0x79,
                                                    0, 0, 0, 1, 0x68, 0xce, 0x38, 0x80};
    // An IDR I slice (17 header bits, intra 16x16 follows in 7 bits) and a
    // P slice (11 header bits, a skip run of one in 4).
    static const std::vector<std::uint8_t> kIdr = {0, 0, 1, 0x65, 0x88, 0x84, 0x80};
    static const std::vector<std::uint8_t> kP = {0, 0, 1, 0x41, 0xe0, 0x20};
    const bool idr = type == IAV_PIC_IDR;
    std::vector<std::uint8_t> b;
    if (type < IAV_PIC_JPEG) {
      if (idr) b = kSets;
      const std::vector<std::uint8_t>& slice = idr ? kIdr : kP;
      b.insert(b.end(), {0, 0, 1, 0x0c});
      b.resize(size - slice.size(), fill);
      b.insert(b.end(), slice.begin(), slice.end());
      // The records: intra 16x16 with an empty DC block, or P_Skip.
      const std::uint8_t rec[8] = {0x60, 0, 0, 0, 0xa0, 0, 0, 0}, skip[4] = {0x80, 0, 0, 0};
      std::memset(dram_span(ctx->pjpeg_base + mb_wp, 32), 0, 32);
      std::memcpy(dram_span(ctx->pjpeg_base + mb_wp, 8), idr ? rec : skip, idr ? 8 : 4);
      mb_wp = (mb_wp + 32) % (ctx->pjpeg_limit - ctx->pjpeg_base + 1);
    } else {
      b.assign(size, fill);
    }
    std::uint32_t at = ctx->header_base + header_wp;
    std::memcpy(dram_span(at, size), b.data(), size);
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
    // their headers copied through; the descriptors point at them.
    cavlc_enc_ctx_t* c = s.dsp.ctx;
    std::uint32_t d0 = iavobj_get_desc_base(s.dsp.obj);
    EXPECT_EQ(dram_word(d0 + 8), c->out_base | 0xc0000000u);
    EXPECT_EQ(dram_word(d0 + 12) >> 8, 300u);
    EXPECT_EQ(dram_word(d0 + 16 + 8), (c->out_base + 320) | 0xc0000000u);
    EXPECT_EQ(dram_word(d0 + 32 + 8), (c->out_base + 448) | 0xc0000000u);
    EXPECT_EQ(*static_cast<std::uint8_t*>(dram_span(c->out_base + 448 + 189, 1)), 0x33);
    EXPECT_EQ(c->slice_type, 0u);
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
    EXPECT_EQ(*static_cast<std::uint8_t*>(dram_span(dram_word(d + 8) + 85, 1)), 4);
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
    s.dsp.mb_wp = 0;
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
    EXPECT_GE(cavld_worker_steps(), 5u);
    EXPECT_EQ(w.stop(&w), 0);
    const std::uint32_t steps = cavld_worker_steps();
    dly_tsk(100);
    EXPECT_EQ(cavld_worker_steps(), steps);
    EXPECT_EQ(cavld_worker_delete(&w, HEAP_MPLID), 0);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

}  // namespace

// On the DSP model in CAVLC mode (the set-up names the pjpg fifo): each unit's
// headers come through the header ring and its macroblock records through
// the pjpg ring, and the task's coder gives back every unit the DSP's own
// coder made, byte for byte (the model's reference), at 1280x720 for `ms`
// of recording, the pictures taken out of the object as they are announced;
// ffmpeg decodes the stream without a complaint. The reference file is
// asked for by the script's command or by the model's call.
namespace {

void expect_reference_units(std::uint8_t M, int ms, bool by_script) {
  tsup::require_tool("ffmpeg");
  const std::string ref = tsup::temp_path("cavlc_ref.h264"), file = tsup::temp_path("cavlc_out.h264");
  std::vector<std::vector<std::uint8_t>> pics;
  std::vector<std::string> reports;
  auto r = dsptest::boot_run([&] {
    mqueue_init();
    ASSERT_EQ(dsp_boot(0), 0);
    if (by_script) {
      std::string err;
      ASSERT_TRUE(fwh::board().script().parse(
          std::to_string(static_cast<unsigned>(sim::now() / sim::kMs) + 1) + "ms dsp reference " + ref + "\n", &err))
          << err;
      fwh::board().script().start();
      dly_tsk(5);
    } else {
      fwh::board().dsp().set_reference(ref);
    }
    cavlc_enc_ctx_t* ctx = nullptr;
    ASSERT_EQ(cavlc_enc_init(&ctx), 0);
    ASSERT_EQ(pjpeg_mem_alloc(0x300000, 0x20000), 0);
    const std::uint32_t bufs[4] = {ctx->header_base, ctx->header_limit, ctx->pjpeg_base, ctx->pjpeg_limit};
    const int obj = dsptest::small_encode(0, 30, M, bufs, {1280, 720, 6000000, 0x400000});
    ASSERT_GT(obj, 0);
    ASSERT_EQ(cavlc_enc_setup(obj), 0);
    int q = cre_mqueue(64);
    ASSERT_EQ(iavobj_set_frame_thres(q, obj, 5), 0);
    dsp_h264_encode_param_t start{};
    ASSERT_EQ(start_video_encode(&start, 1), 0);
    const std::uint32_t base = ctx->out_base | 0xc0000000u, limit = ctx->out_limit | 0xc0000000u;
    // Each announced picture copied out and given back, a slice of the
    // recording at a time (the bits buffer holds about five seconds).
    for (int waited = 0; waited < ms;) {
      const int step = std::min(300, ms - waited);
      dly_tsk(static_cast<RELTIM>(step));
      waited += step;
      for (const Msg& m : drain(q)) {
        if (m.code != IAV_MSG_FRAMES) continue;
        for (std::uint32_t k = 0; k < m.p1; ++k) {
          std::uint32_t d = iavobj_peek_next_frame(obj, 1);
          ASSERT_NE(d, 0u);
          std::uint32_t at = dram_word(d + 8), size = dram_word(d + 12) >> 8;
          std::vector<std::uint8_t>& p = pics.emplace_back();
          p.reserve(size);
          for (std::uint32_t i = 0; i < size; ++i, at = at == limit ? base : at + 1)
            p.push_back(*static_cast<const std::uint8_t*>(dram_span(at, 1)));
          ASSERT_EQ(iavobj_remove_next_frame(obj), 0);
        }
      }
    }
    fwh::board().dsp().set_reference("");
    reports = fwh::board().dsp().reports();
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
  for (const std::string& t : reports) EXPECT_EQ(t.find("cavlc"), std::string::npos) << t;
  // The reference split at its delimiters, one unit each.
  const std::vector<std::uint8_t> all = tsup::read_file(ref);
  std::vector<std::vector<std::uint8_t>> units;
  for (std::size_t i = 0; i + 4 < all.size(); ++i) {
    if (all[i] == 0 && all[i + 1] == 0 && all[i + 2] == 0 && all[i + 3] == 1 && all[i + 4] == 9) units.emplace_back();
    if (!units.empty()) units.back().push_back(all[i]);
  }
  if (!units.empty()) units.back().insert(units.back().end(), all.end() - 4, all.end());
  // About 29.97 pictures a second, less the last ones the coder holds.
  ASSERT_GE(pics.size(), static_cast<std::size_t>(ms) * 30 / 1000 - 7);
  ASSERT_GE(units.size(), pics.size());
  std::vector<std::uint8_t> stream;
  for (std::size_t k = 0; k < pics.size(); ++k) {
    EXPECT_TRUE(pics[k] == units[k]) << "picture " << k << ": " << pics[k].size() << " bytes, the reference "
                                     << units[k].size();
    stream.insert(stream.end(), pics[k].begin(), pics[k].end());
  }
  tsup::write_file(file, stream);
  int st = 0;
  std::string out = tsup::run("ffmpeg -v error -err_detect explode -xerror -i " + file +
                                  " -f framemd5 - 2>&1 | grep -v '^#'",
                              &st);
  std::size_t frames = 0, errors = 0;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) (l.rfind("0,", 0) == 0 ? frames : errors) += 1;
  EXPECT_EQ(errors, 0u) << out;
  // B pictures wait for their anchor: the last may not come out.
  EXPECT_GE(frames + 2, pics.size());
  std::remove(file.c_str());
  std::remove(ref.c_str());
}

}  // namespace

TEST(Cavlc, OnTheModelTheCoderGivesTheReferenceUnitsByteForByte) {
  for (std::uint8_t M : {1, 3}) {
    SCOPED_TRACE("M " + std::to_string(M));
    expect_reference_units(M, 900, M == 1);
  }
}

// The same over ten seconds of recording (the pjpg and bits rings wrap
// several times, GOPs and IDRs follow each other) with M 1 and 3: `make
// campaign`; the suite runs its first two seconds at M 3.
TEST(CavlcCampaign, TenSecondsOnTheModelGiveTheReferenceUnitsByteForByte) {
  const bool full = tsup::campaign_full();
  for (std::uint8_t M : {1, 3}) {
    if (!full && M == 1) continue;
    SCOPED_TRACE("M " + std::to_string(M));
    expect_reference_units(M, full ? 10000 : 2000, false);
  }
}

// The model takes a pjpg fifo only when the coder can read it: a base
// word-aligned, a last byte past it, whole 32-byte steps, inside DRAM. Any
// other is reported and the set-up codes whole pictures; no base at all is
// the ordinary mode without a word. A fifo that takes the set-up but is
// smaller than a picture's records gets a report for that picture instead
// of records that overwrite their own start.
TEST(Cavlc, TheModelRefusesAPjpgFifoTheCoderCannotRead) {
  std::vector<std::string> reports;
  auto r = dsptest::boot_run([&] {
    mqueue_init();
    ASSERT_EQ(dsp_boot(0), 0);
    cavlc_enc_ctx_t* ctx = nullptr;
    ASSERT_EQ(cavlc_enc_init(&ctx), 0);
    ASSERT_EQ(pjpeg_mem_alloc(0x20000, 0x10000), 0);
    const std::uint32_t b = ctx->pjpeg_base, size = ctx->pjpeg_limit - ctx->pjpeg_base + 1;
    ASSERT_EQ(b % 32, 0u);
    std::uint32_t bufs[4] = {ctx->header_base, ctx->header_limit, b, b + size - 1};
    const int obj = dsptest::small_encode(0, 30, 1, bufs);
    ASSERT_GT(obj, 0);
    ASSERT_EQ(cavlc_enc_setup(obj), 0);
    ASSERT_TRUE(fwh::board().dsp().cavlc_mode());
    const auto refusals = [] {
      int n = 0;
      for (const std::string& t : fwh::board().dsp().reports())
        n += t.find("unusable pjpg fifo") != std::string::npos;
      return n;
    };
    struct Case {
      const char* what;
      std::uint32_t base, limit;
      bool taken, reported;
    };
    const Case cases[] = {
        {"the allocated ring", b, b + size - 1, true, false},
        {"a word-aligned base off the 32-byte grid", b + 4, b + 4 + size - 1, true, false},
        {"the smallest ring, one 32-byte step", b, b + 31, true, false},
        {"size 0 (limit before base)", b, b - 1, false, true},
        {"one byte (limit = base)", b, b, false, true},
        {"a size off the 32-byte steps", b, b + size - 17, false, true},
        {"a base off the word grid", b + 2, b + 2 + size - 1, false, true},
        {"a last byte past DRAM", b, 0xfffffe1fu, false, true},
        {"no base", 0, b + size - 1, false, false},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.what);
      const int before = refusals();
      bufs[2] = k.base, bufs[3] = k.limit;
      dsp_h264_enc_setup_param_t setup{};
      setup.M = 1;
      setup.N = 15;
      setup.idr_interval = 1;
      setup.average_bitrate = 1000000;
      setup.obj = static_cast<std::uint32_t>(obj);
      setup.buffers = bufs;
      ASSERT_EQ(setup_h264_encode(&setup, 1), 0);
      dly_tsk(100);  // the DSP takes it at its next frame
      EXPECT_EQ(fwh::board().dsp().cavlc_mode(), k.taken);
      EXPECT_EQ(refusals() - before, k.reported ? 1 : 0);
    }
    // 64 bytes take the set-up; a 320x240 picture's records do not fit.
    bufs[2] = b, bufs[3] = b + 63;
    dsp_h264_enc_setup_param_t setup{};
    setup.M = 1;
    setup.N = 15;
    setup.idr_interval = 1;
    setup.average_bitrate = 1000000;
    setup.obj = static_cast<std::uint32_t>(obj);
    setup.buffers = bufs;
    ASSERT_EQ(setup_h264_encode(&setup, 1), 0);
    dsp_h264_encode_param_t start{};
    ASSERT_EQ(start_video_encode(&start, 1), 0);
    dly_tsk(200);
    dsp_h264_stop_param_t stop{0, 0, 1};
    stop_video_encode(&stop, 1);
    reports = fwh::board().dsp().reports();
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
  int overflows = 0;
  for (const std::string& t : reports)
    overflows += t.find("cavlc mode: picture 0's records (") != std::string::npos &&
                 t.find("do not fit the pjpg fifo (64 bytes)") != std::string::npos;
  EXPECT_EQ(overflows, 1);
}
