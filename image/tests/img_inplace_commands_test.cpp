// The image manager's in-place commands as their callers send them through
// the command entry (which word is a byte, which one the caller's record):
// the bytes each one writes at their offsets from the values kept in
// img_ctx, the pending still record, the sensor driver and the lens; the
// commands of the 3A code that this build does not carry answer 0 and are
// noted.
#include <gtest/gtest.h>

#include "aaa/ae.h"

#include <array>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "fw_harness.h"
#include "image/img_aaa.h"
#include "image/img_access.h"
#include "image/img_capture.h"
#include "image/img_dzoom.h"
#include "image/img_tables.h"
#include "image/imgr.h"
#include "image/sensor.h"
#include "image_bare.h"
#include "mw/pending.h"

namespace {

constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog;

fwh::Run on_board(const std::function<void()>& body) { return image_on_bare(kServices, body); }

VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }

UH u16_at(const UB* b, int at) { return static_cast<UH>(b[at] | b[at + 1] << 8); }
UW u32_at(const UB* b, int at) { return static_cast<UW>(u16_at(b, at) | static_cast<UW>(u16_at(b, at + 2)) << 16); }

// A byte buffer one sentinel past the record: a command writes its record
// and not a byte further.
template <std::size_t N>
struct Out {
  std::array<UB, N + 1> b;
  Out() { b.fill(0xee); }
  VP_INT p() { return w(b.data()); }
  bool untouched() const {
    for (UB v : b)
      if (v != 0xee) return false;
    return true;
  }
};

// A zoom lens: flags 1, 2 and 8 set, the description's words and u16
// distinct, zoom points 2..5 of values 100, 200, 300, 400, then 401 at the
// point past the range.
lens_info_t zoom_lens(UH count, UH start, UH end) {
  lens_info_t d{};
  d.flags = 0x0b;
  for (int i = 0; i < 8; ++i) d.words[i] = 0x11111111u * static_cast<UW>(i + 1);
  d.h[0] = count;
  d.h[1] = start;
  d.h[2] = end;
  d.h[3] = 0x77;
  d.t0 = 0xa0a1;
  d.t1 = 0xb0b1;
  d.t2 = 0xc0c1;
  d.t3 = 0xd0d1;
  return d;
}
constexpr UH kZoomValues[8] = {900, 11, 100, 200, 300, 400, 401, 0};

}  // namespace

// Lens information A and B: their exact layouts from the description, the
// fixed lens (flags 2: only B's flag) and a lens with both flags; neither
// writes past its record; B's first word goes with the value to the lens
// driver, whose refusal is not the command's answer.
TEST(ImgInPlaceCommands, LensInformationAAndBLayouts) {
  fwh::Run r = on_board([] {
    Out<22> a;
    Out<16> b;
    ASSERT_EQ(img_dispatch(0xb6000895u, a.p(), 0), 0);
    ASSERT_EQ(img_dispatch(0xb600089au, b.p(), 0), 0);
    for (int i = 0; i < 22; ++i) EXPECT_EQ(a.b[i], 0) << "fixed lens, A byte " << i;
    EXPECT_EQ(a.b[22], 0xee);
    const UB fixed_b[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0};
    EXPECT_EQ(std::memcmp(b.b.data(), fixed_b, 16), 0);
    EXPECT_EQ(b.b[16], 0xee);

    const lens_info_t d = zoom_lens(4, 2, 5);
    lens_set_model(&d, kZoomValues, 8);
    Out<22> a2;
    Out<16> b2;
    ASSERT_EQ(img_dispatch(0xb6000895u, a2.p(), 0), 0);
    ASSERT_EQ(img_dispatch(0xb600089au, b2.p(), 0), 0);
    EXPECT_EQ(a2.b[0], 1);
    EXPECT_EQ(a2.b[1], 0);
    EXPECT_EQ(u16_at(a2.b.data(), 2), 0xa0a1);
    EXPECT_EQ(u16_at(a2.b.data(), 4), 0xb0b1);
    EXPECT_EQ(u16_at(a2.b.data(), 6), 0);
    EXPECT_EQ(u32_at(a2.b.data(), 8), 0x11111111u);
    EXPECT_EQ(u32_at(a2.b.data(), 12), 0x22222222u);
    EXPECT_EQ(u32_at(a2.b.data(), 16), 0x33333333u);
    EXPECT_EQ(u16_at(a2.b.data(), 20), 0);
    EXPECT_EQ(a2.b[22], 0xee);
    EXPECT_EQ(u32_at(b2.b.data(), 0), 0x44444444u);
    EXPECT_EQ(u32_at(b2.b.data(), 4), 0x55555555u);
    EXPECT_EQ(u32_at(b2.b.data(), 8), 0x66666666u);
    EXPECT_EQ(u16_at(b2.b.data(), 12), 0xc0c1);
    EXPECT_EQ(u16_at(b2.b.data(), 14), 0xd0d1);
    EXPECT_EQ(b2.b[16], 0xee);

    // Flag 0x02 clear: B is sixteen zeros.
    lens_info_t no_b = d;
    no_b.flags = 0x09;
    lens_set_model(&no_b, kZoomValues, 8);
    Out<16> b3;
    ASSERT_EQ(img_dispatch(0xb600089au, b3.p(), 0), 0);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(b3.b[i], 0) << i;

    EXPECT_EQ(lens_op_info_b(1, 0), -1);
    EXPECT_EQ(img_dispatch(0xb60008a7u, 0x12345, 0), 0) << "the lens driver's -1 is not the answer";
    EXPECT_EQ(img_dispatch(0xb6000895u, 0, 0), -1);
    EXPECT_EQ(img_dispatch(0xb600089au, 0, 0), -1);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// A zoom search request and the position and value it answers.
struct ZoomCase {
  UH req;
  UW pos;
  UH val;
};

// The lens model set with `lens` (kept by the model: the caller's), then
// each request answers 0 with its position and value.
void expect_zoom_search(const lens_info_t& lens, std::initializer_list<ZoomCase> cases) {
  lens_set_model(&lens, kZoomValues, 8);
  for (const ZoomCase& c : cases) {
    UH val = 0xeeee;
    UW pos = 0xeeeeeeee;
    EXPECT_EQ(img_lens_find_zoom(c.req, &val, &pos), 0) << c.req;
    EXPECT_EQ(pos, c.pos) << c.req;
    EXPECT_EQ(val, c.val) << c.req;
  }
}

// The zoom point search: the ends by 0 and 0xffff, the first of two equally
// near points, the first and the last point of the range, and never the
// point one past it (whose value would match exactly).
TEST(ImgInPlaceCommands, LensZoomSearchStaysInsideTheRange) {
  fwh::Run r = on_board([] {
    const lens_info_t d = zoom_lens(4, 2, 5);
    expect_zoom_search(d, {{0, 2, 100}, {0xffff, 5, 400}, {100, 2, 100}, {1, 2, 100}, {150, 2, 100}, {151, 3, 200},
                           {399, 5, 400}, {401, 5, 400}, {60000, 5, 400}});
    // No points: the value at point 1, position 0.
    const lens_info_t none = zoom_lens(0, 2, 5);
    expect_zoom_search(none, {{300, 0, 11}});
    // No zoom (the fixed lens): position 0 and the default value.
    lens_info_t fixed_zoomless = zoom_lens(4, 2, 5);
    fixed_zoomless.flags = 0x03;
    expect_zoom_search(fixed_zoomless, {{300, 0, 0x77}});
    UH val = 0;
    UW pos = 9;
    EXPECT_EQ(img_lens_find_zoom(300, nullptr, &pos), -1);
    EXPECT_EQ(img_lens_find_zoom(300, &val, nullptr), -1);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// A zoom lens that reports no zoom points: the ends are still asked for by
// 0 (zoom start) and 0xffff (zoom end); any other request keeps position 0
// and the value at point 1, as no point of the empty range is nearer.
TEST(ImgInPlaceCommands, LensZoomSearchWithNoPointsStillAnswersTheEnds) {
  fwh::Run r = on_board([] {
    const lens_info_t none = zoom_lens(0, 3, 6);
    expect_zoom_search(none, {{0, 3, 200}, {0xffff, 6, 401}, {300, 0, 11}, {1, 0, 11}});
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// Exposure read-outs through the sensor's exposure-time conversion: the
// command's byte is the index (8 s at 0, 4 s at 128); a state's exposure
// reads the AE code's index table at the low byte of the state's shutter
// index, the still copy for state 4 and the current state's otherwise;
// without the AE code's record there is no table (-1).
TEST(ImgInPlaceCommands, ShutterGainAndStateExposureThroughTheConversion) {
  fwh::Run r = on_board([] {
    std::array<UB, 3> a{};
    a.fill(0xee);
    EXPECT_EQ(img_dispatch(0xb600085eu, 0x180, w(a.data())), 0) << "p1 is a byte: 0x80";
    EXPECT_EQ(u16_at(a.data(), 0), 4);
    EXPECT_EQ(a[2], 0xee);
    EXPECT_EQ(img_dispatch(0xb600085eu, 0, w(a.data())), 0);
    EXPECT_EQ(u16_at(a.data(), 0), 8);
    EXPECT_EQ(img_dispatch(0xb600085eu, 0, 0), -1);

    img_ctx.pipeline_state = 2;
    img_ctx.state_shutter_idx[2] = 0x0305;
    img_ctx.state_shutter_idx[4] = 0x0407;
    UB idx = 0xee;
    UH got = 0xeeee;
    EXPECT_EQ(img_dispatch(0xb6000860u, w(&idx), w(&got)), -1) << "no AE record";
    static UH table[256] = {};
    table[5] = 0x0380;  // low byte 128: 4 s
    table[7] = 0x1200;  // low byte 0: 8 s
    const img_ae_record rec{table, {}};
    img_set_ae_record(&rec);
    EXPECT_EQ(img_dispatch(0xb6000860u, w(&idx), w(&got)), 0);
    EXPECT_EQ(idx, 5);
    EXPECT_EQ(got, 4);
    img_ctx.pipeline_state = 4;
    EXPECT_EQ(img_dispatch(0xb6000860u, w(&idx), w(&got)), 0);
    EXPECT_EQ(idx, 7);
    EXPECT_EQ(got, 8);
    UH out = 0;
    EXPECT_EQ(img_get_state_exposure(2, &idx, &out), 0);
    EXPECT_EQ(out, 4);
    EXPECT_EQ(img_get_state_exposure(6, &idx, &out), -1) << "no state past 5";
    EXPECT_EQ(img_dispatch(0xb6000860u, 0, w(&got)), -1);
    EXPECT_EQ(img_dispatch(0xb6000860u, w(&idx), 0), -1);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// The still information: the pending still shutter as numerator and
// denominator (index 1234: 10/997), field 5, field 6's low byte and the
// pending still gains, zeros in the fourth and ninth u16; a shutter the
// conversion refuses answers -1 and writes nothing.
TEST(ImgInPlaceCommands, StillInformationFromThePendingStillRecord) {
  fwh::Run r = on_board([] {
    const img_exposure_t e{3, 1234, 40, 0, 1024, 0x1234, 0xab77};
    ASSERT_EQ(img_set_exposure_pending(4, &e), 0);
    const UH gains[3] = {1750, 1024, 1400};
    ASSERT_EQ(img_set_wb_gain_pending(4, gains), 0);
    Out<18> o;
    ASSERT_EQ(img_dispatch(0xb6000854u, o.p(), 0), 0);
    const UH want[9] = {10, 997, 0x1234, 0, 0x0077, 1750, 1024, 1400, 0};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(u16_at(o.b.data(), 2 * i), want[i]) << "u16 " << i;
    EXPECT_EQ(o.b[18], 0xee);

    const img_exposure_t bad{3, 2048, 40, 0, 1024, 1, 1};
    ASSERT_EQ(img_set_exposure_pending(4, &bad), 0);
    Out<18> o2;
    EXPECT_EQ(img_dispatch(0xb6000854u, o2.p(), 0), -1);
    EXPECT_TRUE(o2.untouched());
    EXPECT_EQ(img_dispatch(0xb6000854u, 0, 0), -1);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// Kept records copied out whole at their offsets: the exposure block of
// the still state (4, or the current state when it is 4) and of the video
// one (any other), the 1292-byte exposure table record built from the kept
// tables, pipeline values B, the 402-byte still-capture record, the
// adjustment table's value (set into the table and its copy), the video raw
// capture's word and the zoom request's reference words.
TEST(ImgInPlaceCommands, KeptRecordsAtTheirOffsets) {
  fwh::Run r = on_board([] {
    std::array<UB, 24> video{}, still{};
    for (int i = 0; i < 24; ++i) video[i] = static_cast<UB>(0x10 + i), still[i] = static_cast<UB>(0x80 + i);
    ASSERT_EQ(img_set_exposure_block(0, video.data()), 0);
    ASSERT_EQ(img_set_exposure_block(4, still.data()), 0);
    img_ctx.pipeline_state = 4;
    struct Case {
      VP_INT mode;
      bool still;
    };
    for (Case c : {Case{4, true}, Case{0x104, true}, Case{2, false}, Case{5, false}, Case{0xff, true}}) {
      Out<24> o;
      EXPECT_EQ(img_dispatch(0xb6000844u, c.mode, o.p()), 0) << c.mode;
      EXPECT_EQ(std::memcmp(o.b.data(), (c.still ? still : video).data(), 24), 0) << c.mode;
      EXPECT_EQ(o.b[24], 0xee);
    }
    EXPECT_EQ(img_dispatch(0xb6000844u, 4, 0), -1) << "the record comes in the second word";

    img_exp_tables_t& t = img_ctx.exp_tables;
    t.spare = 0x0102;
    t.gain_idx = 0x0304;
    for (int i = 0; i < 64; ++i) t.agc[i] = static_cast<UH>(0x1000 + i), t.dgain[i] = static_cast<UH>(0x2000 + i);
    t.shutter_idx = 0x0506;
    for (int i = 0; i < 512; ++i) t.shutter[i] = static_cast<UH>(0x4000 + i);
    t.iris_idx = 0x0708;
    t.iris[0] = 0x090a;
    t.iris[1] = 0x0b0c;
    Out<1292> x;
    ASSERT_EQ(img_dispatch(0xb6000875u, x.p(), 0), 0);
    const UB* b = x.b.data();
    struct At {
      int at;
      UH v;
    };
    for (At a : {At{0, 0x0102}, At{2, 0x0304}, At{4, 0x1000}, At{130, 0x103f}, At{132, 0x2000}, At{258, 0x203f},
                 At{260, 0x0506}, At{262, 0x4000}, At{1284, 0x41ff}, At{1286, 0x0708}, At{1288, 0x090a},
                 At{1290, 0x0b0c}})
      EXPECT_EQ(u16_at(b, a.at), a.v) << "byte " << a.at;
    EXPECT_EQ(x.b[1292], 0xee);

    ASSERT_EQ(img_set_values_b(0x1234, 0xabcd), 0);
    Out<4> vb;
    ASSERT_EQ(img_dispatch(0xb6000886u, vb.p(), 0), 0);
    EXPECT_EQ(u16_at(vb.b.data(), 0), 0x1234);
    EXPECT_EQ(u16_at(vb.b.data(), 2), 0xabcd);
    EXPECT_EQ(vb.b[4], 0xee);

    std::array<UB, 402> sr{};
    for (int i = 0; i < 402; ++i) sr[i] = static_cast<UB>(i * 7);
    ASSERT_EQ(img_set_still_record(sr.data()), 0);
    Out<402> so;
    EXPECT_EQ(img_dispatch(0xb600088bu, so.p(), 0), 0);
    EXPECT_EQ(std::memcmp(so.b.data(), sr.data(), 402), 0);
    EXPECT_EQ(so.b[402], 0xee);
    EXPECT_EQ(img_dispatch(0xb600088bu, 0, 0), -1);

    EXPECT_EQ(img_dispatch(0xb6000882u, 0x1beef, 0), 0) << "p1 is 16-bit";
    const UB* adj = img_tuning_table(img_tuning::adj);
    EXPECT_EQ(u16_at(adj, 112), 0xbeef);
    EXPECT_EQ(img_ctx.adj.w70, 0xbeef);
    Out<2> tv;
    EXPECT_EQ(img_dispatch(0xb6000881u, tv.p(), 0), 0);
    EXPECT_EQ(u16_at(tv.b.data(), 0), 0xbeef);
    EXPECT_EQ(tv.b[2], 0xee);

    Out<4> raw;
    EXPECT_EQ(img_dispatch(0xb600088cu, raw.p(), 0), 0);
    EXPECT_EQ(u32_at(raw.b.data(), 0), 0u) << "no video raw capture yet";
    EXPECT_EQ(raw.b[4], 0xee);

    const UB req[8] = {0, 0x5a, 3, 0, 5, 0, 0, 0};
    ASSERT_EQ(img_dzoom_request(req), 0);
    Out<8> ref;
    EXPECT_EQ(img_dispatch(0xb60008a2u, ref.p(), 0), 0);
    EXPECT_EQ(std::memcmp(ref.b.data(), req, 8), 0);
    EXPECT_EQ(ref.b[8], 0xee);

    for (UW cmd : {0xb6000875u, 0xb6000881u, 0xb6000886u, 0xb600088cu, 0xb60008a2u})
      EXPECT_EQ(img_dispatch(cmd, 0, 0), -1) << std::hex << cmd;
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// The sensor operation answers the driver's command entry for the byte
// (p1's low byte: an unsupported code here, -1 and its message); the 3A
// code's operations are noted with their arguments as they travel and
// answer 0.
TEST(ImgInPlaceCommands, SensorOperationAndThe3ACodesNotedOperations) {
  std::string console;
  fwh::Run r = on_board([&] {
    EXPECT_EQ(img_dispatch(0xb60008b3u, 0x1ff, 0), -1);
    struct Noted {
      UW cmd;
      VP_INT p1, p2;
      const char* name;
      VP_INT noted_p1, noted_p2;
    };
    // A lens calibration request on the fixed lens: not supported.
    UB desc[8] = {};
    EXPECT_EQ(img_dispatch(0xb60008a9u, 0x101, reinterpret_cast<VP_INT>(desc)), -1);
    EXPECT_EQ(img_dispatch(0xb60008a9u, 1, 0), -1);
    for (Noted n : {Noted{0xb60008d3u, 0x101, 9, "img_shaker_test", 1, 9}}) {
      mw_pending_reset();
      EXPECT_EQ(img_dispatch(n.cmd, n.p1, n.p2), 0) << n.name;
      mw_pending_call_t c{};
      ASSERT_EQ(mw_pending_last(n.name, 0, &c), 0) << n.name;
      EXPECT_EQ(c.p1, n.noted_p1) << n.name;
      EXPECT_EQ(c.p2, n.noted_p2) << n.name;
    }
    // The AE's luma minimum takes p1's low 16 bits, signed; the index query
    // answers the kept still index and the maximum index base.
    ae_reset();
    EXPECT_EQ(img_dispatch(0xb600085bu, 0x1ffff, 0), 0);
    EXPECT_EQ(ae_state_view().luma_stat_min, -1);
    EXPECT_EQ(img_dispatch(0xb600085bu, 0x10030, 0), 0);
    EXPECT_EQ(ae_state_view().luma_stat_min, 0x30);
    img_ctx.exp_still.index = 1234;
    UH index = 0, base = 0;
    EXPECT_EQ(img_dispatch(0xb60008adu, w(&index), w(&base)), 0);
    EXPECT_EQ(index, 1234);
    EXPECT_EQ(base, 1000);
    std::array<UW, 4> ver{};
    ver.fill(0xffffffffu);
    EXPECT_EQ(img_dispatch(0xb6001601u, w(ver.data()), 0), 0);
    EXPECT_EQ(ver, (std::array<UW, 4>{0, 6, 0, 0}));
    // The stabilisation status is noted; a caller's record (the recorder
    // holds a 4-byte one) is left as it was.
    mw_pending_reset();
    std::array<UB, 4> st{};
    st.fill(0x5a);
    EXPECT_EQ(img_dispatch(0xb60008d2u, w(st.data()), 0), 0);
    for (UB v : st) EXPECT_EQ(v, 0x5a);
    EXPECT_EQ(mw_pending_count("img_eis_get_status", 0), 1u);
    fwh::drain_log();
    console = fwh::console();
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(console.find("[OV2710] Unsupported command code 0x000000FF"), std::string::npos);
  EXPECT_NE(console.find("----------------img_vlta_ae_set_luma_stat_min=-1----------------"), std::string::npos);
  EXPECT_NE(console.find("-------------------------img_get_ev_idx-------------------------"), std::string::npos);
}
