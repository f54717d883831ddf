// The playback-capture recorder kind on the core with the fakes: its
// commands, the sizes it asks for, the capture it hands the DSP (the record
// of "capture video picture" as the mode API takes it) and its states.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dsp/cmd_params.h"
#include "dsp/iavobj.h"
#include "fakes.h"
#include "mw/pending.h"
#include "mw/rec_mux.h"
#include "mw/rec_pbcap.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "rec_fixture.h"

namespace {

using rectest::w;

// 1920 x 1080 asks for 2025 + 1024 KB; the bitstream is the smaller of the
// heap's largest block and the limit, whole 4 KB, at most 32 MB.
TEST(RecPbcapSizes, SpaceAndBitstreamOfACapture) {
  EXPECT_EQ(rec_pbcap_required_kb(1920, 1080), 3049u);
  EXPECT_EQ(rec_pbcap_required_kb(0, 0), 1024u);
  EXPECT_EQ(rec_pbcap_required_kb(65535, 65535), 4194176u + 1024u) << "no 32-bit wrap";
  struct Case {
    std::uint32_t largest, limit, bits;
  } cases[] = {{40u << 20, (8u << 20) + 100u, 8u << 20},
               {(1u << 20) + 0xfffu, 0x7fffffffu, 1u << 20},
               {64u << 20, 0xffffffffu, 0x2000000u},
               {0xfffu, 0xc0000u, 0u},
               {40u << 20, 0xc0000u, 0xc0000u}};
  for (const Case& c : cases) EXPECT_EQ(rec_pbcap_bits(c.largest, c.limit), c.bits) << std::hex << c.largest;
}

// What the DSP was asked to capture (copied while the call runs).
dsp_capture_video_param_t g_video{};
int g_video_calls = 0;
int g_refuse = 0;
int note_dsp(const mw_pending_call_t* call, int* answer) {
  if (std::strcmp(call->who, "setup_decoded_frame_capture") == 0) {
    std::memcpy(&g_video, reinterpret_cast<const void*>(call->p1), sizeof g_video);
    ++g_video_calls;
  }
  if (std::strcmp(call->who, "capture_decoded_frame") == 0) *answer = g_refuse;
  return 0;
}

class RecPbcap : public rectest::RecTest {
 protected:
  void SetUp() override {
    RecTest::SetUp();
    g_video = {};
    g_video_calls = 0;
    g_refuse = 0;
  }
  void TearDown() override {
    mw_pending_set_hook(nullptr);
    RecTest::TearDown();
  }
  static void run(std::function<void()> body) {
    run_with_core([body] {
      std::int32_t kind = -1, pipe = -1;
      ASSERT_EQ(mw_recorder_cmd(0xba000002u, w(&rec_pbcap_ops), w(&kind)), 0);
      ASSERT_EQ(mw_recorder_cmd(0xba000003u, kind, w(&pipe)), 0);
      ASSERT_EQ(pipe, 1);
      mw_pending_set_hook(note_dsp);
      body();
    });
  }
  static int cmd(std::uint32_t code, VP_INT p2 = 0) { return mw_recorder_cmd(code, 1, p2); }
  static rec_pbcap_view_t view() {
    rec_pbcap_view_t v{};
    EXPECT_EQ(rec_pbcap_view(0, &v), 0);
    return v;
  }
  // A 16:9 movie's still: 1920 x 1080, the 160 x 120 thumbnail letterboxed.
  static rec_capture_rec_t movie_still() {
    rec_capture_rec_t r{};
    r.width = 1920;
    r.height = 1080;
    r.flag = 3;
    r.thumb_w = 160;
    r.thumb_h = 120;
    r.thumb_y = 15;
    r.bg_cb = r.bg_cr = 0x80;
    r.name = u"D:\\DCIM\\100MEDIA\\MOVI0001.MP4";
    r.limit = 0xc0000u;
    return r;
  }
};

// The file format and stream of kind 6 are kept, others ignored; the
// capture record replaces the configuration with quality 85 tables; the
// option and thumbnail mode bytes; anything else -1.
TEST_F(RecPbcap, CommandsKeepWhatTheCaptureUses) {
  run([] {
    EXPECT_EQ(view().quality, 95) << "tables of quality 95 at init";
    EXPECT_EQ(view().structure, 3u);
    const VP_INT other[4] = {2, 77, 0, w(u"XYZ")};
    EXPECT_EQ(cmd(0xba002015u, w(other)), 0);
    EXPECT_EQ(view().format_id, 0u) << "another kind's format is ignored";
    const VP_INT fmt[4] = {6, 9, 0, w(u"THM")};
    EXPECT_EQ(cmd(0xba002015u, w(fmt)), 0);
    const VP_INT stream[2] = {6, 4};
    EXPECT_EQ(cmd(0xba002020u, w(stream)), 0);
    EXPECT_EQ(cmd(0xba002040u, 1), 0);
    EXPECT_EQ(cmd(0xba00205fu, REC_PBCAP_MOVIE), 0);
    const rec_capture_rec_t rec = movie_still();
    EXPECT_EQ(cmd(0xba00202bu, w(&rec)), 0);
    const rec_pbcap_view_t v = view();
    EXPECT_EQ(v.format_id, 9u);
    EXPECT_EQ(std::u16string(v.extension), u"THM");
    EXPECT_EQ(v.stream_type, 4u);
    EXPECT_EQ(v.thumb_mode, 1);
    EXPECT_EQ(v.option, REC_PBCAP_MOVIE);
    EXPECT_EQ(v.quality, 85);
    EXPECT_EQ(v.width, 1920u);
    EXPECT_EQ(v.height, 1080u);
    EXPECT_EQ(v.limit, 0xc0000u);
    EXPECT_EQ(cmd(0xba002003u), 0) << "idle";
    EXPECT_EQ(cmd(0xba002012u, 90), -1);
    EXPECT_EQ(cmd(0xba00202bu, 0), -1);
  });
}

// A capture start: the object of the limit's size, the DSP asked for the
// record of "capture video picture" (target size, structure, thumbnail
// and its letterbox, the object, quality 85 tables) and state 4; a second
// start while capturing is refused and tells 4; the picture context's
// end brings the kind back to 0. A capture the DSP refuses leaves the kind
// idle with its object gone.
TEST_F(RecPbcap, ACaptureAsksTheDecoderForTheShownPictureAndEndsWithTheContext) {
  run([] {
    const rec_capture_rec_t rec = movie_still();
    ASSERT_EQ(cmd(0xba00205fu, REC_PBCAP_MOVIE), 0);
    ASSERT_EQ(cmd(0xba00202bu, w(&rec)), 0);
    fake::s().hmi.clear();
    EXPECT_EQ(mw_recorder_cmd(0xba010105u, 1, 0), 0);
    EXPECT_EQ(cmd(0xba002003u), 4);
    ASSERT_EQ(g_video_calls, 1);
    EXPECT_EQ(g_video.target_pic_width, 1920);
    EXPECT_EQ(g_video.target_pic_height, 1080);
    EXPECT_EQ(g_video.pic_structure, 3u);
    EXPECT_EQ(g_video.thumbnail_width, 160);
    EXPECT_EQ(g_video.thumbnail_height, 120);
    EXPECT_EQ(g_video.strip_height, 15);
    EXPECT_EQ(g_video.strip_y, 0);
    EXPECT_EQ(g_video.strip_cb, 0x80);
    EXPECT_EQ(g_video.strip_cr, 0x80);
    std::uint8_t q85[128];
    mw_jpeg_quality_tables(q85, 85);
    EXPECT_EQ(std::memcmp(g_video.quant_matrix, q85, sizeof q85), 0);
    const std::int32_t obj = view().object;
    ASSERT_GT(obj, 0);
    EXPECT_EQ(g_video.obj, static_cast<std::uint32_t>(obj));
    mw_pending_call_t made{};
    ASSERT_EQ(mw_pending_last("iavobj_create", MW_PENDING_ANY, &made), 0);
    EXPECT_EQ(made.cmd, 0xc0000u) << "the limit, below the heap's largest block";
    EXPECT_EQ(made.p1, 2048) << "128 descriptors";

    // Capturing: the next start changes nothing (no second capture) and the
    // application hears 4 again.
    mw_recorder_cmd(0xba010105u, 1, 0);
    dly_tsk(10);
    EXPECT_EQ(g_video_calls, 1);
    EXPECT_EQ(fake::s().hmi, (std::vector<std::uint32_t>{4, 4}));
    // Errors during the capture tell the application and leave it running.
    rec_stm_send(0xba000087u, 0, 1);
    rec_stm_send(0xba000083u, 0, 1);
    dly_tsk(10);
    EXPECT_EQ(cmd(0xba002003u), 4);
    EXPECT_EQ(fake::s().hmi, (std::vector<std::uint32_t>{4, 4, 0x4006000cu, 0x40060004u}));
    rec_stm_send(0xba000082u, 0, 1);
    dly_tsk(10);
    EXPECT_EQ(cmd(0xba002003u), 0) << "the picture context's end";
    iavobj_delete(obj);

    g_refuse = -1;
    EXPECT_EQ(mw_recorder_cmd(0xba010105u, 1, 0), -1);
    EXPECT_EQ(cmd(0xba002003u), 0);
    EXPECT_EQ(view().object, 0);
  });
}

}  // namespace
