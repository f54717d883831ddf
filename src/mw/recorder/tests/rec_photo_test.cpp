// The photo recorder kind on the core with the fakes: its configuration
// commands, the preview it sets up with the JPEG bitstream sized from the
// heap, the message counting of a single capture and the raw capture's
// bounded wait for the mux side.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/iavobj.h"
#include "mw/amp.h"
#include "mw/amp_rec.h"
#include "mw/registry.h"
#include "mw/fmt.h"
#include "mw/rec_mux.h"
#include "mw/stream.h"
#include "mw/pending.h"
#include "mw/rec_photo.h"
#include "mw/resource.h"
#include "mw/util.h"
#include "dsp/cmd_params.h"
#include "dsp_double.h"
#include "rec_fixture.h"
#include "sys/mqueue.h"

namespace {

using rectest::w;

// The resource class: every take (0xb8000005) and give (0xb8000006) noted.
std::vector<std::pair<std::uint32_t, VP_INT>> g_res;
int res_init() { return 0; }
int res_func(std::uint32_t cmd, VP_INT p1, VP_INT) { return g_res.emplace_back(cmd, p1), 0; }
const mw_resource_ops kResources{res_init, res_func};

class RecPhoto : public rectest::RecTest {
 protected:
  void SetUp() override {
    RecTest::SetUp();
    g_res.clear();
    mw_registry.resource = &kResources;
  }
  // The body runs with the photo kind on pipeline 1.
  static void run(std::function<void()> body, sim::Time until = 60 * sim::kSec) {
    run_with_core([body] {
      std::int32_t kind = -1, pipe = -1;
      ASSERT_EQ(mw_recorder_cmd(0xba000002u, w(&rec_photo_ops), w(&kind)), 0);
      ASSERT_EQ(mw_recorder_cmd(0xba000003u, kind, w(&pipe)), 0);
      ASSERT_EQ(pipe, 1);
      body();
    }, until);
  }
  static int cmd(std::uint32_t code, VP_INT p2 = 0) { return mw_recorder_cmd(code, 1, p2); }
  // Idle to preview (the image manager's answer given ahead): the JPEG
  // object made, the mux manager up with its idle flag set.
  static void preview() {
    ASSERT_EQ(rec_photo_ops.set_flags(0, PHOTO_ACK_PREVIEW), 0);
    ASSERT_EQ(mw_recorder_cmd(0xba010102u, 1, 0), 0);
    ASSERT_EQ(cmd(0xba002003u), 1);
    dly_tsk(20);
  }
  // A format and a stream kind that take anything, as the picture's main
  // format and stream.
  static void picture_output() {
    static const mw_format_ops kAnyFormat{
        [] { return 0; },
        [](ctx_format_t*, std::uint32_t, VP_INT) { return 0; },
        [](ctx_format_t*, std::uint32_t, VP_INT) { return 0; },
        [](ctx_format_t*) { return 0; },
        [](ctx_format_t*) { return 0; },
        [](ctx_format_t*, std::uint32_t, VP_INT, VP_INT) { return 0; },
        [](std::uint32_t, VP_INT) { return -1; }};
    static const mw_stream_ops kAnyStream = [] {
      mw_stream_ops o{};
      o.init = [] { return 0; };
      o.open = [](STREAM_CONTEXT*, const char16_t*, const char16_t*) { return 0; };
      o.close = [](STREAM_CONTEXT*) { return 0; };
      o.func = [](std::uint32_t, std::uintptr_t) { return 0; };
      return o;
    }();
    std::int32_t fid = -1, sid = -1;
    ASSERT_EQ(fmt_register(&kAnyFormat, &fid), 0);
    ASSERT_EQ(mw_stream_cmd(MW_STREAM_REGISTER, w(&kAnyStream), w(&sid)), 0);
    VP_INT format[4] = {2, fid, 0, 0};
    ASSERT_EQ(cmd(0xba002015u, w(format)), 0);
    VP_INT stream[2] = {2, sid};
    ASSERT_EQ(cmd(0xba002020u, w(stream)), 0);
  }
  // The mux side writes a second picture: the JPEG (main and thumbnail) the
  // DSP left in the kind's object goes to the picture context, which then
  // gives the mux idle flag back.
  static void mux_writes_picture() {
    fake::IavObj& o = fake::iav(view().jpeg_obj);
    o.desc[o.wr_desc++ % o.desc.size()] = bits_info_t{0, 0, o.bits_addr, 600u << 8 | 5u};
    o.desc[o.wr_desc++ % o.desc.size()] = bits_info_t{0, 0, o.bits_addr, 100u << 8 | 6u};
    ASSERT_EQ(recorder_ref_flags(0x10000u), -1) << "the picture's context holds the flag";
    snd_mqueue(mw_mmgr_queue(), static_cast<VP_INT>(MMGR_MSG_JPEG), 2, 1);
    dly_tsk(20);
    ASSERT_EQ(recorder_ref_flags(0x10000u), 0) << "the picture's context did not finish";
  }
  // The preview, an output that takes anything and 64 x 48 pictures.
  static void small_pictures() {
    ASSERT_NO_FATAL_FAILURE(preview());
    ASSERT_NO_FATAL_FAILURE(picture_output());
    VP_INT sizes[6] = {3, 0, 0, 0, (64 << 16) | 48, 0};
    ASSERT_EQ(cmd(0xba002061u, w(sizes)), 0);
  }
  static rec_photo_view_t view() {
    rec_photo_view_t v{};
    EXPECT_EQ(rec_photo_view(0, &v), 0);
    return v;
  }
  static std::vector<std::uint32_t> app_messages() { return fake::s().hmi; }
};

// Whole 8 KB of the heap's largest block, capped to 0x1ffe000 above 32 MB.
TEST(RecPhotoBits, JpegBitstreamFromTheLargestFreeBlock) {
  struct Case {
    std::uint32_t largest, bits;
  } cases[] = {{40u << 20, 0x1ffe000u},          {32u << 20, 32u << 20},
               {(32u << 20) + 0x1fffu, 32u << 20}, {(32u << 20) + 0x2000u, 0x1ffe000u},
               {(1u << 20) + 100u, 1u << 20},      {0x1fffu, 0u},
               {0xffffffffu, 0x1ffe000u}};
  for (const Case& c : cases) EXPECT_EQ(rec_photo_jpeg_bits(c.largest), c.bits) << std::hex << c.largest;
}

TEST_F(RecPhoto, InitDefaultsAndOneInstance) {
  run([] {
    EXPECT_EQ(rec_photo_ops.init(), -1);
    EXPECT_TRUE(fake::logged("Already initialized"));
    EXPECT_EQ(rec_photo_ops.create(2), -1);
    EXPECT_TRUE(fake::logged("VLTA photo_recorder has too many instances"));
    const rec_photo_view_t v = view();
    EXPECT_EQ(v.state, 0);
    EXPECT_EQ(v.capture_mode, 1);
    EXPECT_EQ(v.opt_code[0], 1);
    EXPECT_EQ(v.opt_code[1], 1);
    EXPECT_EQ(std::u16string(v.main_ext), u"JPG");
    EXPECT_EQ(std::u16string(v.second_ext), u"JPG");
    std::uint8_t q95[128];
    mw_jpeg_quality_tables(q95, 95);
    EXPECT_EQ(std::memcmp(v.quant, q95, sizeof q95), 0);
    EXPECT_EQ(cmd(0xba002003u), 0);
    EXPECT_EQ(cmd(0xba00203fu), -1);  // idle
  });
}

// Option codes: 1 - bit 1 + bit 0 and 1 - bit 5 + bit 4 of the parameter.
TEST_F(RecPhoto, CommandsStoreWhatTheyAreGiven) {
  run([] {
    struct Case {
      std::uint32_t param;
      std::uint8_t a, b;
    } cases[] = {{0x00, 1, 1}, {0x01, 2, 1}, {0x02, 0, 1}, {0x03, 1, 1}, {0x10, 1, 2}, {0x20, 1, 0}, {0x33, 1, 1}};
    for (const Case& c : cases) {
      EXPECT_EQ(cmd(0xba002085u, c.param), 0);
      EXPECT_EQ(view().opt_code[0], c.a) << c.param;
      EXPECT_EQ(view().opt_code[1], c.b) << c.param;
    }
    EXPECT_EQ(cmd(0xba00208cu, 1), 0);
    EXPECT_EQ(cmd(0xba00208du), 1);
    EXPECT_EQ(cmd(0xba00205eu, 3), 0);
    EXPECT_EQ(cmd(0xba002074u), 3);
    static const char16_t kDng[5] = u"DNG";
    VP_INT second[4] = {4, 7, 0, w(kDng)};
    EXPECT_EQ(cmd(0xba002015u, w(second)), 0);
    VP_INT main_stream[2] = {2, 5};
    EXPECT_EQ(cmd(0xba002020u, w(main_stream)), 0);
    VP_INT other[4] = {3, 9, 0, w(kDng)};
    EXPECT_EQ(cmd(0xba002015u, w(other)), -1);
    const rec_photo_view_t v = view();
    EXPECT_EQ(v.second_format, 7u);
    EXPECT_EQ(std::u16string(v.second_ext), u"DNG");
    EXPECT_EQ(std::u16string(v.main_ext), u"JPG");
    EXPECT_EQ(v.main_stream, 5u);
    EXPECT_EQ(v.second_stream, 0u);
  });
}

// Four post-processing slots; the fifth and a null table are refused with
// their messages; an unknown slot or mode is reported.
TEST_F(RecPhoto, PostProcessingSlots) {
  run([] {
    static const int kTables[5] = {};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(cmd(0xba002053u, w(&kTables[k])), k);
    EXPECT_EQ(cmd(0xba002053u, w(&kTables[4])), -1);
    EXPECT_TRUE(fake::logged("mw_postproc_register: too many postproc functions."));
    EXPECT_EQ(cmd(0xba002053u, 0), -1);
    EXPECT_TRUE(fake::logged("mw_postproc_register: impl == NULL."));
    std::uint32_t raw_on_3[2] = {3, 2}, bad_slot[2] = {4, 1}, bad_mode[2] = {0, 3};
    EXPECT_EQ(cmd(0xba002054u, w(raw_on_3)), 0);
    EXPECT_EQ(cmd(0xba002054u, w(bad_slot)), -1);
    EXPECT_TRUE(fake::logged("MW_REC_ENABLE_POSTPROC_FUNC: Unknown postproc ID 4"));
    EXPECT_EQ(cmd(0xba002054u, w(bad_mode)), 0);
    EXPECT_TRUE(fake::logged("MW_REC_ENABLE_POSTPROC_FUNC: Unknown mode 3"));
    const rec_photo_view_t v = view();
    EXPECT_EQ(v.pp_mode[3], 2);
    EXPECT_EQ(v.pp_mode[0], 0);
  });
}

// Idle to preview: the preview resource, the pipeline acknowledged, and the
// JPEG object sized from the largest free block of the IAV memory it is
// made in (it was once sized from the firmware heap, and on the board the
// object could not be made); back to idle the object goes.
TEST_F(RecPhoto, PreviewSizesTheJpegObjectAndIdleDeletesIt) {
  run([] {
    fake::s().answer = [](const fake::Call& c) { return c.who == "iav_mpl_ref" ? 0x1801234 : 0; };
    ASSERT_EQ(rec_photo_ops.set_flags(0, PHOTO_ACK_PREVIEW), 0);  // the image manager's answer
    ASSERT_EQ(mw_recorder_cmd(0xba010102u, 1, 0), 0);
    EXPECT_EQ(cmd(0xba002003u), 1);
    const rec_photo_view_t v = view();
    EXPECT_EQ(v.bits_size, 0x1800000u);
    EXPECT_EQ(v.desc_size, 4096u);
    EXPECT_GT(v.jpeg_obj, 0);
    mw_pending_call_t made{};
    ASSERT_EQ(mw_pending_last("iavobj_create", MW_PENDING_ANY, &made), 0);
    EXPECT_EQ(made.cmd, v.bits_size);
    EXPECT_EQ(made.p1, 4096);
    EXPECT_EQ(cmd(0xba00203fu), 0);  // not idle, no capture
    ASSERT_EQ(rec_photo_ops.set_flags(0, PHOTO_ACK_IDLE), 0);
    ASSERT_EQ(mw_recorder_cmd(0xba010101u, 1, 0), 0);
    EXPECT_EQ(cmd(0xba002003u), 0);
    EXPECT_EQ(fake::count_calls("iavobj_delete", static_cast<std::uint32_t>(v.jpeg_obj)), 1);
    EXPECT_EQ(view().jpeg_obj, 0);
    // The preview resource is taken first and given back last.
    ASSERT_FALSE(g_res.empty());
    EXPECT_EQ(g_res.front(), (std::pair<std::uint32_t, VP_INT>{0xb8000005u, 0xb8008005}));
    EXPECT_EQ(g_res.back(), (std::pair<std::uint32_t, VP_INT>{0xb8000006u, 0xb8008005}));
  });
}

// Leaving the preview waits for the picture being written: a bounded wait
// (it once had none) that leaves the instance in preview with a message.
TEST_F(RecPhoto, LeavingThePreviewWaitsBoundedForTheMuxSide) {
  run([] {
    ASSERT_EQ(rec_photo_ops.set_flags(0, PHOTO_ACK_PREVIEW), 0);
    ASSERT_EQ(mw_recorder_cmd(0xba010102u, 1, 0), 0);
    dly_tsk(20);                                        // the mux manager is up
    ASSERT_EQ(recorder_wait_flags(0x10000u, 10), 0);  // a picture is being written
    fake::s().hmi.clear();
    ASSERT_EQ(mw_recorder_cmd(0xba000101u, 1, 0), 0);
    dly_tsk(9900);
    EXPECT_FALSE(fake::logged("REC_state: a picture is still being written"));
    dly_tsk(200);
    EXPECT_TRUE(fake::logged("REC_state: a picture is still being written"));
    EXPECT_EQ(cmd(0xba002003u), 1);
    EXPECT_EQ(app_messages(), (std::vector<std::uint32_t>{1u}));
    EXPECT_GT(view().jpeg_obj, 0);  // kept for the preview
  });
}

// Leaving the preview takes the image manager's answer to a stop: its state
// notice 0xba000041, bit 0x1 (the stop once waited for the preview's bit 0x2,
// stalled 10 s and left the stop's bit behind for the next trip). Two
// trips, each answered by the notices the manager posts for the state asked.
TEST_F(RecPhoto, LeavingThePreviewTakesTheManagersStopAnswer) {
  mw_registry.simgmgr = &VLTA_SENSOR_IMG;
  run([] {
    fake::s().answer = [](const fake::Call& c) {
      static constexpr std::uint32_t kNotice[6] = {0xba000041u, 0xba000042u, 0xba000043u, 0, 0xba000045u, 0xba000046u};
      if (c.who == "simgmgr" && c.cmd == 0xb6000850u && c.p1 >= 0 && c.p1 < 6 && kNotice[c.p1] != 0)
        mw_recorder_cmd(kNotice[c.p1], 0, 0);
      return 0;
    };
    const auto timed = [](std::uint32_t request) {
      SYSTIM t0{}, t1{};
      get_tim(&t0);
      EXPECT_EQ(mw_recorder_cmd(request, 1, 0), 0);
      get_tim(&t1);
      return t1.ltime - t0.ltime;
    };
    for (int trip = 0; trip < 2; ++trip) {
      fake::s().log.clear();
      EXPECT_LT(timed(0xba010102u), 100u) << trip;
      EXPECT_EQ(cmd(0xba002003u), 1) << trip;
      EXPECT_GT(view().jpeg_obj, 0) << trip;
      EXPECT_LT(timed(0xba010101u), 100u) << trip;
      EXPECT_EQ(cmd(0xba002003u), 0) << trip;
      EXPECT_EQ(view().jpeg_obj, 0) << trip;
      EXPECT_FALSE(fake::logged("STM wait flag")) << trip;
    }
    EXPECT_EQ(fake::count_calls("simgmgr", 0xb6000850u), 4);
  });
}

// Still-encode sizes {3, bits, threshold, descriptors, two sizes}: with a
// JPEG object the threshold must fit its bits; without one the bits must
// fit the IAV memory and the descriptors pool 2.
TEST_F(RecPhoto, StillEncodeSizesAreCheckedAgainstWhatHoldsThem) {
  run([] {
    rec_photo_force_state(0, 1);
    fake::s().answer = [](const fake::Call& c) { return c.who == "iav_mpl_ref" ? 0x400000 : 0; };
    const std::uint32_t iav = iav_mpl_ref();
    ASSERT_EQ(iav, 0x400000u);
    T_CMPL pool2{TA_TFIFO, 64 * 1024, nullptr};
    ASSERT_EQ(cre_mpl(MW_MPL_NONHEAP, &pool2), E_OK);
    T_RMPL rm{};
    ASSERT_EQ(ref_mpl(MW_MPL_NONHEAP, &rm), E_OK);
    const auto desc_free = static_cast<VP_INT>(rm.fblksz);
    struct Case {
      VP_INT bits, thres, descs;
      int answer;
      const char* message;
    } cases[] = {{iav, iav, desc_free, 0, nullptr},
                 {static_cast<VP_INT>(iav) + 1, 0, 4096, -1, "SET_STILL_ENCODE_SIZE over IAV buffer"},
                 {4096, 0, desc_free + 1, -1, "SET_STILL_ENCODE_DESCRIPTOR_SIZE over MW_MPL_NONCACHED buffer"}};
    for (const Case& c : cases) {
      fake::s().log.clear();
      VP_INT r[6] = {3, c.bits, c.thres, c.descs, 640, 480};
      EXPECT_EQ(cmd(0xba002061u, w(r)), c.answer) << c.bits;
      if (c.message) {
        EXPECT_TRUE(fake::logged(c.message)) << c.message;
      }
    }
    EXPECT_EQ(view().bits_size, iav);
    EXPECT_EQ(cmd(0xba002060u), static_cast<int>(iav_mpl_ref()));

    ASSERT_EQ(rec_photo_ops.set_flags(0, PHOTO_ACK_PREVIEW), 0);
    rec_photo_force_state(0, 0);
    ASSERT_EQ(mw_recorder_cmd(0xba010102u, 1, 0), 0);  // the preview makes the object
    const std::uint32_t len = iavobj_get_bits_len(view().jpeg_obj);
    EXPECT_EQ(cmd(0xba002060u), static_cast<int>(len));
    VP_INT at[6] = {3, 0, len, 0, 0, 0}, over[6] = {3, 0, len + 1, 0, 0, 0};
    EXPECT_EQ(cmd(0xba002061u, w(at)), 0);
    EXPECT_EQ(view().threshold, len);
    EXPECT_EQ(cmd(0xba002061u, w(over)), -1);
    EXPECT_TRUE(fake::logged("BS Threshold is greater than BS buffer"));
    EXPECT_EQ(view().threshold, len);
  });
}

// A single capture of burst kind 3 acts on the first raw-captured, the
// second YUV-ready and the third capture-finished message (its raw and YUV
// pictures each coded again, so each of those runs sends its messages).
TEST_F(RecPhoto, SingleCaptureOfBurstKindThreeSkipsItsEarlyMessages) {
  run([] {
    ASSERT_NO_FATAL_FAILURE(small_pictures());
    dsp_pending_state& d = dsp_pending();
    d.raw_addr = 0xc3500000u, d.raw_pitch = 128, d.raw_width = 64, d.raw_height = 48;
    d.encode_y = 0xc3600000u, d.encode_uv = 0xc3601000u, d.encode_pitch = 64;
    d.encode_state = 0;
    fake::s().answer = [](const fake::Call& c) {
      if (c.who == "start_still_proc_from_mem") dsp_pending().encode_state = 1;
      return 0;
    };
    ASSERT_EQ(cmd(0xba00205eu, 3), 0);
    ASSERT_EQ(cmd(0xba002010u, 1), 0);
    ASSERT_EQ(cmd(0xba00202cu, 0), 0);
    const rec_photo_view_t primed = view();
    EXPECT_EQ(primed.skip[0], 0);
    EXPECT_EQ(primed.skip[1], 1);
    EXPECT_EQ(primed.skip[2], 2);
    EXPECT_EQ(primed.pictures_left, 1u);
    rec_photo_force_state(0, 4);
    fake::s().hmi.clear();
    const auto msg = [](std::uint32_t code) { return rec_photo_ops.state_handler(code, 0, 0); };
    msg(0x50000002u);
    EXPECT_EQ(cmd(0xba002003u), 16);
    EXPECT_EQ(cmd(0xba002055u), 0);  // raw taken
    msg(0x50000002u);                // dropped
    EXPECT_EQ(app_messages(), (std::vector<std::uint32_t>{0x40030004u, 0x40030005u}));
    dsp_pending().encode_state = 0;
    ASSERT_NO_FATAL_FAILURE(mux_writes_picture());  // the raw picture's
    msg(0x50000003u);  // dropped
    EXPECT_EQ(cmd(0xba002003u), 16);
    EXPECT_EQ(cmd(0xba002056u), -1);
    msg(0x50000003u);
    EXPECT_EQ(cmd(0xba002003u), 17);
    EXPECT_EQ(cmd(0xba002056u), 0);
    msg(0x50000011u);
    msg(0x50000011u);
    EXPECT_EQ(cmd(0xba002003u), 17);
    dsp_pending().encode_state = 0;
    ASSERT_NO_FATAL_FAILURE(mux_writes_picture());  // the YUV picture's
    ASSERT_EQ(rec_photo_ops.set_flags(0, PHOTO_ACK_PREVIEW), 0);  // the image manager's answer
    msg(0x50000011u);
    // Told 18, then the capture ends back in preview (0x40030003: the mux
    // side wrote a picture).
    EXPECT_EQ(cmd(0xba002003u), 1);
    EXPECT_EQ(app_messages(), (std::vector<std::uint32_t>{0x40030004u, 0x40030005u, 0x40030003u, 0x40030006u,
                                                          0x40030003u, 18u, 0x40030007u, 1u}));
    EXPECT_EQ(cmd(0xba002057u), -1);
    msg(0x50000004u);
    EXPECT_EQ(cmd(0xba002057u), 0);
  });
}

// What the registered post-processing saw: its mode and a copy of the
// record it was handed.
struct PostprocSeen {
  std::vector<std::uint32_t> modes;
  rec_photo_raw_rec_t raw{};
  rec_photo_yuv_rec_t yuv{};
};
PostprocSeen g_pp;
int postproc(std::uint32_t mode, void* record) {
  g_pp.modes.push_back(mode);
  if (mode == 2) g_pp.raw = *static_cast<rec_photo_raw_rec_t*>(record);
  if (mode == 1) g_pp.yuv = *static_cast<rec_photo_yuv_rec_t*>(record);
  return 0;
}

// A single capture of burst kinds 1, 3 and 4 processes its raw picture
// (post-processing in mode 2, then the raw picture coded by the DSP from
// memory into a second JPEG) on step 16, and kinds 2 to 4 the encoder's
// YUV picture (post-processing in mode 1, a second pure photo) on step 17.
// Both steps were once placeholders refusing with -1 (the capture stayed
// in state 15) and no registered function was ever called.
TEST_F(RecPhoto, AuditBurstKindStepsProcessTheRawAndYuvPictures) {
  run([] {
    g_pp = PostprocSeen{};
    ASSERT_NO_FATAL_FAILURE(preview());
    ASSERT_NO_FATAL_FAILURE(picture_output());
    static const rec_photo_postproc_fn kTable[1] = {postproc};
    ASSERT_EQ(cmd(0xba002053u, w(kTable)), 0);
    ASSERT_EQ(cmd(0xba002053u, w(kTable)), 1);
    std::uint32_t raw_mode[2] = {0, 2}, yuv_mode[2] = {1, 1};
    ASSERT_EQ(cmd(0xba002054u, w(raw_mode)), 0);
    ASSERT_EQ(cmd(0xba002054u, w(yuv_mode)), 0);
    VP_INT sizes[6] = {3, 0, 0, 0, (64 << 16) | 48, 0};
    ASSERT_EQ(cmd(0xba002061u, w(sizes)), 0);
    dsp_pending_state& d = dsp_pending();
    d.raw_addr = 0xc3500000u, d.raw_pitch = 128, d.raw_width = 64, d.raw_height = 48;
    d.encode_y = 0xc3600000u, d.encode_uv = 0xc3601000u, d.encode_pitch = 64;
    d.thumb_y = 0xc3700000u, d.thumb_uv = 0xc3704b00u, d.thumb_pitch = 160;
    // The DSP is busy once asked to code a picture from memory; its record
    // is read as the DSP reads it, at the call (it lives on the caller's
    // stack).
    static dsp_still_proc_param_t first_proc{};
    static int procs = 0;
    procs = 0;
    fake::s().answer = [](const fake::Call& c) {
      if (c.who == "start_still_proc_from_mem") {
        dsp_pending().encode_state = 1;
        if (procs++ == 0) std::memcpy(&first_proc, reinterpret_cast<const void*>(c.p1), sizeof first_proc);
      }
      return 0;
    };
    ASSERT_EQ(cmd(0xba00205eu, 3), 0);
    ASSERT_EQ(cmd(0xba002010u, 1), 0);
    ASSERT_EQ(cmd(0xba00202cu, 0), 0);
    rec_photo_force_state(0, 4);
    const auto msg = [](std::uint32_t code) { return rec_photo_ops.state_handler(code, 0, 0); };
    msg(0x50000002u);
    EXPECT_EQ(mw_pending_count("photo_raw_to_jpeg", MW_PENDING_ANY), 0u) << "the raw step is a placeholder";
    EXPECT_EQ(cmd(0xba002003u), 16);
    ASSERT_EQ(g_pp.modes, (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(g_pp.raw.addr[0], 0xc3500000u);
    EXPECT_EQ(g_pp.raw.count, 1u);
    EXPECT_EQ(g_pp.raw.width, 64u);
    EXPECT_EQ(g_pp.raw.pitch, 128u);
    EXPECT_EQ(g_pp.raw.height, 48u);
    // The raw picture goes to the DSP as Bayer words: chroma is the end marker.
    ASSERT_EQ(procs, 1);
    const dsp_still_proc_param_t sp = first_proc;
    const auto word = [](const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24; };
    EXPECT_EQ(word(sp.head + 4), 0x03500000u);
    EXPECT_EQ(word(sp.head + 8), 0xdeadbeefu);
    EXPECT_EQ(sp.head[12] | sp.head[13] << 8, 128);
    EXPECT_EQ(sp.obj, static_cast<std::uint32_t>(view().jpeg_obj));
    const unsigned contexts = mw_pending_count("start_still_proc_from_mem", MW_PENDING_ANY);
    EXPECT_EQ(contexts, 1u);
    dsp_pending().encode_state = 0;  // the second picture coded
    // The mux side writes it: the JPEG (main and thumbnail) the DSP left in
    // the kind's object goes to the picture context, which then gives the
    // mux idle flag back. The YUV picture's coding waits for that flag.
    ASSERT_NO_FATAL_FAILURE(mux_writes_picture());
    msg(0x50000003u);
    msg(0x50000003u);
    EXPECT_EQ(mw_pending_count("photo_yuv_encode", MW_PENDING_ANY), 0u) << "the YUV step is a placeholder";
    EXPECT_EQ(cmd(0xba002003u), 17);
    ASSERT_EQ(g_pp.modes, (std::vector<std::uint32_t>{2, 1}));
    EXPECT_EQ(g_pp.yuv.main.width, 64u);
    EXPECT_EQ(g_pp.yuv.main.height, 48u);
    EXPECT_EQ(g_pp.yuv.main.pitch, 64u);
    EXPECT_NE(g_pp.yuv.main.y, 0u);
    EXPECT_EQ(g_pp.yuv.screennail.y, 0xc3700000u);
    EXPECT_EQ(g_pp.yuv.screennail.width, 160u);
    EXPECT_EQ(mw_pending_count("start_still_proc_from_mem", MW_PENDING_ANY), 2u);
    // The same capture again, its pictures still held and the DSP never
    // busy: reported, and the capture still reaches state 16.
    dsp_pending().encode_state = 0;
    ASSERT_NO_FATAL_FAILURE(mux_writes_picture());  // the YUV picture's
    ASSERT_EQ(rec_photo_ops.set_flags(0, PHOTO_ACK_PREVIEW), 0);
    ASSERT_EQ(cmd(0xba00202cu, 0), 0);
    rec_photo_force_state(0, 4);
    mw_pending_set_hook(nullptr);
    msg(0x50000002u);
    EXPECT_EQ(cmd(0xba002003u), 16) << "the capture stays in state 15";
    EXPECT_TRUE(fake::logged("mw_photo: the raw picture was not coded"));
  });
}

// A second picture whose write does not finish within the capture end's
// wait (its picture never reached the mux side): reported not written, its
// picture context given back, and the next captures still get one each and
// write their pictures.
TEST_F(RecPhoto, ASecondPictureNotWrittenByTheCaptureEndGivesItsContextBack) {
  run([] {
    g_pp = PostprocSeen{};
    ASSERT_NO_FATAL_FAILURE(preview());
    ASSERT_NO_FATAL_FAILURE(picture_output());
    static const rec_photo_postproc_fn kTable[1] = {postproc};
    ASSERT_EQ(cmd(0xba002053u, w(kTable)), 0);
    std::uint32_t raw_mode[2] = {0, 2};
    ASSERT_EQ(cmd(0xba002054u, w(raw_mode)), 0);
    VP_INT sizes[6] = {3, 0, 0, 0, (64 << 16) | 48, 0};
    ASSERT_EQ(cmd(0xba002061u, w(sizes)), 0);
    dsp_pending_state& d = dsp_pending();
    d.raw_addr = 0xc3500000u, d.raw_pitch = 128, d.raw_width = 64, d.raw_height = 48;
    fake::s().answer = [](const fake::Call& c) {
      if (c.who == "start_still_proc_from_mem") dsp_pending().encode_state = 1;
      return 0;
    };
    ASSERT_EQ(cmd(0xba00205eu, 1), 0);
    ASSERT_EQ(cmd(0xba002010u, 1), 0);
    const auto msg = [](std::uint32_t code) { return rec_photo_ops.state_handler(code, 0, 0); };
    // One capture of burst kind 1 up to its end; `written`: the mux side
    // writes its second picture.
    const auto capture = [&](bool written) {
      ASSERT_EQ(rec_photo_ops.set_flags(0, PHOTO_ACK_PREVIEW), 0);
      ASSERT_EQ(cmd(0xba00202cu, 0), 0);
      rec_photo_force_state(0, 4);
      msg(0x50000002u);
      ASSERT_EQ(cmd(0xba002003u), 16);
      dsp_pending().encode_state = 0;  // the second picture coded
      if (written) {
        ASSERT_NO_FATAL_FAILURE(mux_writes_picture());
      }
      msg(0x50000003u);
      msg(0x50000011u);
      msg(0x50000011u);
      ASSERT_EQ(cmd(0xba002003u), 1);
    };
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE(k);
      fake::s().log.clear();
      ASSERT_NO_FATAL_FAILURE(capture(false));
      EXPECT_TRUE(fake::logged("mw_photo: the second picture was not written"));
      EXPECT_FALSE(fake::logged("mw_photo: no picture context for the second picture"));
      EXPECT_FALSE(fake::logged("mw_photo: the raw picture was not coded"));
    }
    // A well card again: the next capture's picture goes to its own context.
    fake::s().log.clear();
    ASSERT_NO_FATAL_FAILURE(capture(true));
    EXPECT_FALSE(fake::logged("was not written"));
  }, 600 * sim::kSec);
}

// Finding: when the DSP refuses the second picture (raw to JPEG) after its
// picture context was asked for, the mux side's idle flag (0x10000) must
// come back, as on every other failed start, and the picture context asked
// for goes back to the pool. Seen: the flag left cleared, so each later
// capture waits its bound for "the picture before"; the context stayed
// armed, never fed.
TEST_F(RecPhoto, AuditRefusedSecondPictureGivesTheMuxSideBack) {
  run([] {
    ASSERT_NO_FATAL_FAILURE(small_pictures());
    dsp_pending_state& d = dsp_pending();
    d.raw_addr = 0xc3500000u, d.raw_pitch = 128, d.raw_width = 64, d.raw_height = 48;
    d.encode_state = 0;
    fake::s().answer = [](const fake::Call& c) { return c.who == "start_still_proc_from_mem" ? -1 : 0; };
    ASSERT_EQ(cmd(0xba00205eu, 3), 0);
    ASSERT_EQ(cmd(0xba002010u, 1), 0);
    // More refusals than the kind's pool has picture contexts: each one
    // gives its context back, so the next is still served.
    for (int round = 0; round < 3; ++round) {
      ASSERT_EQ(rec_photo_ops.set_flags(0, PHOTO_ACK_PREVIEW), 0);
      ASSERT_EQ(cmd(0xba00202cu, 0), 0);
      rec_photo_force_state(0, 4);
      rec_photo_ops.state_handler(0x50000002u, 0, 0);
      EXPECT_EQ(cmd(0xba002003u), 16);
      EXPECT_TRUE(fake::logged("mw_photo: the DSP refused the second picture"));
      const int idle = recorder_wait_flags(0x10000u, 10);
      EXPECT_EQ(idle, 0) << "the mux side's idle flag stays cleared after the refusal, round " << round;
      recorder_set_flags(0x10000u);
    }
    EXPECT_FALSE(fake::logged("mw_photo: no picture context for the second picture"))
        << "a refused picture kept its context";
  });
}

// A single capture whose steps do not start their encodes (nothing to
// process, or the DSP refusing the picture) gets none of those runs'
// messages: it still ends on the messages that do come, in either order,
// telling the application 18 and giving the still resource back, and the
// next capture starts afresh. Once it waited in state 16 or 17 for good.
TEST_F(RecPhoto, ACaptureWhoseStepsStartNoEncodeStillEnds) {
  run([] {
    ASSERT_NO_FATAL_FAILURE(small_pictures());
    ASSERT_EQ(cmd(0xba002010u, 1), 0);
    constexpr std::uint32_t kRaw = 0x50000002u, kYuv = 0x50000003u, kFinished = 0x50000011u;
    struct Case {
      const char* what;
      std::uint32_t kind;
      bool pictures;  // else nothing to process
      std::vector<std::uint32_t> msgs;
      const char* told;
    } cases[] = {
        {"kind 3, nothing to process", 3, false, {kRaw, kYuv, kFinished}, "no YUV picture to process"},
        {"kind 3, the DSP refuses", 3, true, {kRaw, kYuv, kFinished}, "the YUV picture was not coded"},
        {"kind 3, refused, finished before the YUV picture", 3, true, {kRaw, kFinished, kYuv},
         "the YUV picture was not coded"},
        {"kind 3, refused, its YUV picture told before the raw one", 3, true, {kYuv, kRaw, kFinished},
         "the YUV picture was not coded"},
        {"kind 4, nothing to process", 4, false, {kRaw, kFinished, kYuv}, "no YUV picture to process"},
        {"kind 1, the DSP refuses", 1, true, {kRaw, kYuv, kFinished}, "the raw picture was not coded"},
        {"kind 1, refused, finished before the YUV picture", 1, true, {kRaw, kFinished, kYuv},
         "the raw picture was not coded"},
        {"kind 2, nothing to process", 2, false, {kRaw, kYuv, kFinished}, "no YUV picture to process"},
    };
    fake::s().answer = [](const fake::Call& c) { return c.who == "start_still_proc_from_mem" ? -1 : 0; };
    for (const Case& k : cases) {
      dsp_pending_state& d = dsp_pending();
      d.raw_addr = k.pictures ? 0xc3500000u : 0, d.raw_pitch = 128, d.raw_width = 64, d.raw_height = 48;
      d.encode_y = k.pictures ? 0xc3600000u : 0, d.encode_uv = k.pictures ? 0xc3601000u : 0, d.encode_pitch = 64;
      d.encode_state = 0;
      ASSERT_EQ(cmd(0xba00205eu, k.kind), 0) << k.what;
      ASSERT_EQ(rec_photo_ops.set_flags(0, PHOTO_ACK_PREVIEW), 0);
      ASSERT_EQ(cmd(0xba00202cu, 0), 0) << k.what;
      rec_photo_force_state(0, 4);
      fake::s().hmi.clear();
      fake::s().log.clear();
      g_res.clear();
      for (std::uint32_t m : k.msgs) rec_photo_ops.state_handler(m, 0, 0);
      EXPECT_EQ(cmd(0xba002003u), 1) << k.what;
      const std::vector<std::uint32_t> hmi = app_messages();
      ASSERT_GE(hmi.size(), 3u) << k.what;
      EXPECT_EQ(std::vector<std::uint32_t>(hmi.end() - 3, hmi.end()), (std::vector<std::uint32_t>{18u, 0x40030007u, 1u}))
          << k.what;
      EXPECT_EQ(std::count(hmi.begin(), hmi.end(), 0x40030006u), 1) << k.what;
      EXPECT_NE(std::find(g_res.begin(), g_res.end(), std::pair<std::uint32_t, VP_INT>{0xb8000006u, 0xb8008008u}),
                g_res.end())
          << k.what << ": the still resource was not given back";
      EXPECT_TRUE(fake::logged((std::string("mw_photo: ") + k.told).c_str())) << k.what;
      EXPECT_EQ(recorder_wait_flags(0x10000u, 10), 0) << k.what << ": the mux side's idle flag";
      recorder_set_flags(0x10000u);
    }
  });
}

// A capture the DSP refuses gives its picture context back: once it stayed
// armed, and after two refusals (the pool's two picture contexts) every
// capture found no context ("mmgr_init_pure_photo: unable to get context").
TEST_F(RecPhoto, AuditRefusedCaptureGivesItsPictureContextBack) {
  run([] {
    ASSERT_NO_FATAL_FAILURE(preview());
    ASSERT_NO_FATAL_FAILURE(picture_output());
    fake::s().answer = [](const fake::Call& c) { return c.who == "start_still_capture" ? -1 : 0; };
    for (int round = 0; round < 3; ++round) EXPECT_EQ(cmd(0xba00202cu, 0), -1) << round;
    EXPECT_TRUE(fake::logged("mw_photo: capture not started"));
    EXPECT_FALSE(fake::logged("mmgr_init_pure_photo: unable to get context")) << "a refused capture kept its context";
  });
}

// The photo kind's configuration commands that store or read one value
// (or call a configuration operation) are the kind's own: once they fell to
// the kind's pending placeholder (answer -1, nothing changed).
TEST_F(RecPhoto, AuditConfigurationCommandsAreHandled) {
  run([] {
    ASSERT_NO_FATAL_FAILURE(preview());
    static VP_INT words[64] = {};
    const std::uint32_t codes[] = {0xba002046u, 0xba002027u, 0xba002006u, 0xba002012u, 0xba002013u, 0xba002033u,
                                   0xba00202du, 0xba002014u, 0xba00200au, 0xba00200bu, 0xba00205bu, 0xba002035u,
                                   0xba002036u, 0xba00202fu, 0xba002032u, 0xba002042u, 0xba002043u, 0xba002045u,
                                   0xba00204bu, 0xba00205du, 0xba00204fu, 0xba002067u, 0xba00206fu, 0xba002059u};
    std::string pending;
    for (std::uint32_t code : codes) {
      const unsigned before = mw_pending_count("rec_photo", code);
      cmd(code, w(words));
      if (mw_pending_count("rec_photo", code) != before) {
        char hex[16];
        std::snprintf(hex, sizeof hex, " %x", code);
        pending += hex;
      }
    }
    EXPECT_EQ(pending, "");
  });
}

// What the photo capturer sends through its AMP entries reaches the photo
// kind: the quality (0xba002012) codes the next capture with cjpeg's tables
// for it, 0xff hands the choice to the thumbnail callback, and the screen
// size (0xba002027) is kept, a bad one refused.
int g_cb_arg = -1;
int quality_cb(std::uint32_t arg) { return g_cb_arg = static_cast<int>(arg), 70; }

TEST_F(RecPhoto, QualityAndScreenSizeFromTheApplicationReachThePhotoKind) {
  run([] {
    ASSERT_NO_FATAL_FAILURE(preview());
    amp_mon_ids.cur_recorder = 1;
    // A single capture of burst kind 1 takes no picture context of its own.
    ASSERT_EQ(cmd(0xba00205eu, 1), 0);
    const auto tables = [](int q) {
      std::array<std::uint8_t, 128> t{};
      mw_jpeg_quality_tables(t.data(), q);
      return t;
    };
    // The tables of each JPEG set-up, copied while the record lives.
    static std::array<std::uint8_t, 128> set_up{};
    fake::s().answer = [](const fake::Call& c) {
      if (c.who == "setup_jpeg_encode")
        std::memcpy(set_up.data(), reinterpret_cast<const dsp_jpeg_enc_setup_param_t*>(c.p1)->quant_matrix, 128);
      return 0;
    };
    const auto captured = [] { return set_up; };
    struct Case {
      VP_INT sent;
      int quality;
    } cases[] = {{80, 80}, {50, 50}, {100, 100}, {0, 95}, {101, 95}};
    for (const Case& k : cases) {
      ASSERT_EQ(AMP_rec_cmd_2012(k.sent), 0) << k.sent;
      EXPECT_EQ(view().quality, k.quality) << k.sent;
      EXPECT_EQ(view().thumb_cb_on, 0);
      ASSERT_EQ(cmd(0xba00202cu, 0), 0);
      EXPECT_EQ(captured(), tables(k.quality)) << k.sent;
      recorder_set_flags(0x10000u);  // the picture written
    }
    // 0xff: the callback chooses, with its argument.
    ASSERT_EQ(cmd(0xba002042u, reinterpret_cast<VP_INT>(&quality_cb)), 0);
    ASSERT_EQ(cmd(0xba002043u, 7), 0);
    ASSERT_EQ(AMP_rec_cmd_2012(255), 0);
    EXPECT_EQ(view().thumb_cb_on, 1);
    ASSERT_EQ(cmd(0xba00202cu, 0), 0);
    EXPECT_EQ(g_cb_arg, 7);
    EXPECT_EQ(captured(), tables(70));
    recorder_set_flags(0x10000u);

    EXPECT_EQ(AMP_rec_cmd_2027_2028(320, 240, 2), 0);
    EXPECT_EQ(view().screen_size, 320u << 16 | 240u);
    EXPECT_EQ(AMP_rec_cmd_2027_2028(640, 480, 2), 0);
    EXPECT_EQ(view().screen_size, 640u << 16 | 480u);
    EXPECT_EQ(AMP_rec_cmd_2027_2028(736, 480, 2), -1);  // wider than 720
    EXPECT_EQ(view().screen_size, 160u << 16 | 120u);
    EXPECT_EQ(AMP_rec_cmd_2027_2028(330, 240, 2), -1);  // not of 32-pixel units
    rec_photo_capture_info_t info{};
    EXPECT_EQ(cmd(0xba00206fu, w(&info)), 0);
    EXPECT_EQ(info.quality, 70u);
    EXPECT_EQ(info.screen_width, 160u);
  });
}

// The photo size the user chose reaches the photo kind as the encoder
// configuration of kind 2 (the sensor's record of the size): the size of
// the next captures. A record of another kind leaves it; a size the
// still-encode set-up (0xba002061) gives comes first.
TEST_F(RecPhoto, EncoderConfigurationOfKind2IsTheCapturesSize) {
  run([] {
    ASSERT_NO_FATAL_FAILURE(preview());
    amp_mon_ids.cur_recorder = 1;
    const auto config = [](std::uint8_t kind, std::uint16_t width, std::uint16_t height) {
      amp_encoder_config_t r{};
      r.bytes[AMP_ENC_KIND] = kind;
      r.bytes[AMP_ENC_WIDTH] = static_cast<std::uint8_t>(width), r.bytes[AMP_ENC_WIDTH + 1] = width >> 8;
      r.bytes[AMP_ENC_HEIGHT] = static_cast<std::uint8_t>(height), r.bytes[AMP_ENC_HEIGHT + 1] = height >> 8;
      r.bytes[AMP_ENC_RATE] = 2;
      r.bytes[AMP_ENC_FRAME_RATE] = 30;
      return AMP_rec_set_encoder_config(&r);
    };
    const auto size = [] {
      rec_photo_capture_info_t info{};
      EXPECT_EQ(cmd(0xba00206fu, w(&info)), 0);
      return std::to_string(info.width) + "x" + std::to_string(info.height);
    };
    ASSERT_EQ(config(2, 2304, 1296), 0);
    EXPECT_EQ(size(), "2304x1296");
    ASSERT_EQ(config(1, 848, 480), 0);
    EXPECT_EQ(size(), "2304x1296");
    ASSERT_EQ(config(2, 1280, 720), 0);
    EXPECT_EQ(size(), "1280x720");
    static VP_INT set_up[6] = {3, 0, 0, 4096, static_cast<VP_INT>(640u << 16 | 480u), 0};
    ASSERT_EQ(cmd(0xba002061u, w(set_up)), 0);
    EXPECT_EQ(size(), "640x480");
    set_up[4] = 0;
    ASSERT_EQ(cmd(0xba002061u, w(set_up)), 0);
    EXPECT_EQ(size(), "1280x720");
  });
}

// A burst (count 3) counts every raw picture: the third takes the raw step.
TEST_F(RecPhoto, ABurstActsOnEveryMessageAndStepsAfterTheLastPicture) {
  run([] {
    ASSERT_NO_FATAL_FAILURE(preview());
    ASSERT_NO_FATAL_FAILURE(picture_output());
    ASSERT_EQ(cmd(0xba002010u, 3), 0);
    ASSERT_EQ(cmd(0xba00202cu, 0), 0);
    rec_photo_force_state(0, 4);
    for (int k = 0; k < 2; ++k) rec_photo_ops.state_handler(0x50000002u, 0, 0);
    EXPECT_EQ(cmd(0xba002003u), 4);
    EXPECT_EQ(view().pictures_left, 1u);
    rec_photo_ops.state_handler(0x50000002u, 0, 0);
    EXPECT_EQ(cmd(0xba002003u), 16);
  });
}

// A raw capture: refused while idle; from preview it hands the three raw
// addresses back when the mux side answers, and gives up after a bound
// with a message when it never does (it once waited for ever).
TEST_F(RecPhoto, RawCaptureRefusedWhileIdleAndItsWaitIsBounded) {
  run([] {
    std::uint32_t block[3] = {0x10017, 0, 0};
    EXPECT_EQ(cmd(0xba00201cu, w(block)), -1);
    EXPECT_TRUE(fake::logged("STM is not in preview state"));

    rec_photo_force_state(0, 1);
    SYSTIM t0{}, t1{};
    get_tim(&t0);
    EXPECT_EQ(cmd(0xba00201cu, w(block)), -1);
    get_tim(&t1);
    EXPECT_GE(t1.ltime - t0.ltime, 10000u);
    EXPECT_LT(t1.ltime - t0.ltime, 11000u);
    EXPECT_TRUE(fake::logged("raw picture, muxer did not answer"));
    EXPECT_EQ(view().capture_mode, 0x17);
    EXPECT_EQ(view().capture_count, 1u);

    rec_photo_force_state(0, 1);
    ASSERT_EQ(cmd(0xba002010u, 3), 0);
    ASSERT_EQ(mw_simgmgr_register(&VLTA_SENSOR_IMG), 0);
    rec_core()->raw_addrs[0] = 0xc3500000u, rec_core()->raw_addrs[1] = 0xc3800000u;
    rec_core()->raw_addrs[2] = 0xc3a00000u;
    // The mux side finishes the picture while the caller waits.
    fake::s().answer = [](const fake::Call& c) {
      if (c.who == "simgmgr" && c.cmd == 0xb6000850u && c.p1 == 4) {
        rec_photo_ops.set_flags(0, PHOTO_ACK_STILL);
        recorder_set_flags(0x4000000u);
      }
      return 0;
    };
    EXPECT_EQ(cmd(0xba00201cu, w(block)), 0);
    dly_tsk(20);  // the state manager ends its step
    EXPECT_EQ(block[0], 0xc3500000u);
    EXPECT_EQ(block[1], 0xc3800000u);
    EXPECT_EQ(block[2], 0xc3a00000u);
    EXPECT_EQ(view().capture_count, 1u);
    // The end gives back what the raw capture changed.
    ASSERT_EQ(cmd(0xba00201du), 0);
    EXPECT_EQ(view().capture_count, 3u);
    EXPECT_EQ(view().capture_mode, 0x17);  // the first capture's, saved by the second
  });
}

// The end of a raw capture waits, bounded, for the caller's hand-back
// (0xba00201d); the preview comes back either way, and the captures after
// it do not wait again (the raw capture's mark once stayed, and every later
// capture's end waited the whole bound).
TEST_F(RecPhoto, RawCaptureEndWaitsOnceAndBounded) {
  run([] {
    ASSERT_EQ(mw_simgmgr_register(&VLTA_SENSOR_IMG), 0);
    fake::s().answer = [](const fake::Call& c) {
      if (c.who == "simgmgr" && c.cmd == 0xb6000850u && c.p1 == 4) {
        rec_photo_ops.set_flags(0, PHOTO_ACK_STILL);
        recorder_set_flags(0x4000000u);
      }
      if (c.who == "simgmgr" && c.cmd == 0xb6000850u && c.p1 == 1) rec_photo_ops.set_flags(0, PHOTO_ACK_PREVIEW);
      return 0;
    };
    const auto end_ms = [] {
      SYSTIM t0{}, t1{};
      get_tim(&t0);
      rec_photo_ops.state_handler(0x40010001u, 1u | REC_OPT_QUIET, 0);
      get_tim(&t1);
      return t1.ltime - t0.ltime;
    };
    std::uint32_t block[3] = {0x10000, 0, 0};
    struct Case {
      bool raw, handed_back;
      bool waits;
    } cases[] = {{true, false, true}, {true, true, false}, {false, false, false}};
    for (const Case& k : cases) {
      fake::s().log.clear();
      rec_photo_force_state(0, 1);
      if (k.raw) {
        ASSERT_EQ(cmd(0xba00201cu, w(block)), 0);
        dly_tsk(20);
        ASSERT_EQ(cmd(0xba002003u), 4);
        if (k.handed_back) {
          ASSERT_EQ(cmd(0xba00201du), 0);
        }
      } else {
        rec_photo_force_state(0, 4);
      }
      const std::uint32_t ms = end_ms();
      EXPECT_EQ(cmd(0xba002003u), 1) << k.raw << k.handed_back;
      EXPECT_EQ(fake::logged("REC_state: the raw capture was not ended"), k.waits) << k.raw << k.handed_back;
      if (k.waits) {
        EXPECT_GE(ms, 10000u);
        EXPECT_LT(ms, 11000u);
      } else {
        EXPECT_LT(ms, 1000u) << k.raw << k.handed_back;
      }
    }
  });
}

}  // namespace

// The application's capture set-up ends its buffer record with the word 2:
// the screen size set before (0xba002027) must survive it, not become 0 x 2.
TEST_F(RecPhoto, CaptureSetUpKeepsTheScreenSize) {
  run([] {
    ASSERT_NO_FATAL_FAILURE(preview());
    amp_mon_ids.cur_recorder = 1;
    const auto screen = [] {
      rec_photo_capture_info_t info{};
      EXPECT_EQ(cmd(0xba00206fu, w(&info)), 0);
      return std::to_string(info.screen_width) + "x" + std::to_string(info.screen_height);
    };
    static std::uint32_t size[2] = {320, 240};
    ASSERT_EQ(cmd(0xba002027u, w(size)), 0);
    EXPECT_EQ(screen(), "320x240");
    ASSERT_EQ(AMP_rec_set_capture_buffers(1), 0);
    EXPECT_EQ(screen(), "320x240");
  });
}
