// The dummy muxer on the file stream over the fakes' files: a movie's
// selected video stream, a sound's frames and a picture are written bare,
// byte for byte as they lie in the ring, and each frame written is marked
// taken for the caller to remove.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dsp/iavobj.h"
#include "mw/fmt.h"
#include "mw/impl_tables.h"
#include "mw/movie.h"
#include "soc/dram.h"
#include "stream_fixture.h"

namespace {

constexpr int kObj = 7;
// A ring small enough that frames cross its end.
constexpr std::uint32_t kRing = 0xc6000000u, kRingLen = 0x1000u;
constexpr std::uint32_t kTaken = 0xc0000001u;

// Puts frames into the ring behind the last and queues their descriptors.
struct Feeder {
  std::uint32_t wp = kRing;
  std::vector<std::uint32_t> descs;
  void frame(const std::vector<std::uint8_t>& p, std::uint32_t frame_num, std::uint32_t pts, std::uint32_t type) {
    const std::uint32_t at = wp;
    for (std::uint8_t b : p) {
      *static_cast<std::uint8_t*>(dram_span(wp, 1)) = b;
      wp = wp + 1 == kRing + kRingLen ? kRing : wp + 1;
    }
    mark(at, static_cast<std::uint32_t>(p.size()), frame_num, pts, type);
  }
  void mark(std::uint32_t at, std::uint32_t size, std::uint32_t frame_num, std::uint32_t pts, std::uint32_t type) {
    const std::uint32_t d = iavobj_get_desc_wp(kObj);
    ASSERT_NE(d, IAV_NO_SLOT);
    *static_cast<bits_info_t*>(dram_span(d, 16)) = bits_info_t{frame_num, pts, at, size << 8 | type};
    descs.push_back(d);
    iavobj_update_desc_wp(kObj);
  }
  void eos() { mark(wp, IAV_SIZE_EOS, IAV_FRAME_EOS, 0, 0); }
  std::uint32_t pts_of(std::size_t k) const { return static_cast<const bits_info_t*>(dram_span(descs[k], 16))->pts; }
};

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

class DummyMux : public st::StreamTest {
 protected:
  static void start(const mw_stream_ops** o, STREAM_CONTEXT** h) {
    const auto ids = register_all();
    ASSERT_EQ(fmt_dummymux.init(), 0);
    *o = ops(ids[st::FIO]);
    *h = mw_stream_ctx_get();
    auto& obj = fake::iav(kObj);
    obj.rd_desc = obj.wr_desc;
  }
};

// A movie file of stream 0 while stream 1's frames lie between: process
// with n = 0 writes every waiting frame of stream 0 (across the ring's end)
// and answers -2 when none is left; the first time stamp and the counters
// follow the frames written; stream 1's frames stay for their own file; the
// end of stream answers -6.
TEST_F(DummyMux, MovieTakesItsStreamsFramesUntilNoneWaits) {
  run([] {
    const mw_stream_ops* o = nullptr;
    STREAM_CONTEXT* h = nullptr;
    start(&o, &h);
    static fmt_movie_t m;
    m = fmt_movie_t{};
    m.type = FMT_KIND_MOVIE;
    std::memcpy(m.name, u"D:\\M.264", sizeof(u"D:\\M.264"));
    m.p_sink = {o, h};
    m.vobj_id = kObj;
    m.vbits_base = kRing;
    m.vbits_limit = kRing + kRingLen;
    m.vcodec = 1;
    m.mode = 1;
    m.speed = 1.0;
    ctx_format_t ctx{FMT_KIND_MOVIE, &m, nullptr};
    ASSERT_EQ(fmt_dummymux.open(&ctx), 0);
    EXPECT_TRUE(fake::logged("DUMMYMUX: D:\\M.264 opened"));
    Feeder f;
    std::vector<std::uint8_t> want;
    for (std::uint32_t k = 0; k < 4; ++k) {
      const auto a = bytes(700, static_cast<std::uint8_t>(k)), b = bytes(300, static_cast<std::uint8_t>(0x80 + k));
      f.frame(a, k, 3003 * (k + 1), k == 0 ? IAV_PIC_IDR : IAV_PIC_P);
      f.frame(b, 0x80000000u | k, 3003 * (k + 1), IAV_PIC_P);  // stream 1
      want.insert(want.end(), a.begin(), a.end());
    }
    EXPECT_EQ(fmt_dummymux.process(&ctx, 5, 0, 0), -2);
    EXPECT_EQ(m.first_pts, 3003u);
    EXPECT_EQ(m.vcfno, 4u);
    EXPECT_EQ(m.mux_frames, 4u);
    for (std::size_t k = 0; k < f.descs.size(); ++k)
      EXPECT_EQ(f.pts_of(k) == kTaken, k % 2 == 0) << "descriptor " << k;
    f.eos();
    EXPECT_EQ(fmt_dummymux.process(&ctx, 5, 0, 0), -6);
    EXPECT_EQ(fmt_dummymux.close(&ctx), 0);
    EXPECT_EQ(ctx.instance, nullptr);
    o->close(h);
    mw_stream_ctx_release(h);
    EXPECT_EQ(st::StreamTest::file("D:\\M.264"), want);
  });
}

// Pictures: the first waiting frame (mode 9), the second for a thumbnail
// file (mode 3); a frame not yet coded is -2 ("MUXER_DATA_EMPTY"), the end
// of stream -6; a recording's still (stream 2) is the first picture not
// taken and answers 1.
TEST_F(DummyMux, PicturesAreTheFramesAsTheyLie) {
  run([] {
    const mw_stream_ops* o = nullptr;
    STREAM_CONTEXT* h = nullptr;
    start(&o, &h);
    static fmt_image_t img;
    img = fmt_image_t{};
    img.type = FMT_KIND_IMAGE;
    img.p_source = {o, h};
    img.obj_id = kObj;
    img.bits_base = kRing;
    img.bits_limit = kRing + kRingLen;
    ctx_format_t ctx{FMT_KIND_IMAGE, &img, nullptr};
    Feeder f;
    const auto main = bytes(3000, 1), thm = bytes(900, 2);
    f.frame(main, 0, 0, 5);
    f.frame(thm, 0, 0, 6);
    struct Case {
      const char* file;
      std::uint32_t mode;
      const std::vector<std::uint8_t>* want;
    };
    for (const Case& c : {Case{"D:\\A.JPG", 9, &main}, Case{"D:\\A.THM", 3, &thm}}) {
      ASSERT_EQ(o->open(h, fake::u(c.file).c_str(), u"w"), 0);
      ASSERT_EQ(fmt_dummymux.open(&ctx), 0);
      EXPECT_EQ(fmt_dummymux.process(&ctx, c.mode, 0, 0), 0);
      EXPECT_EQ(fmt_dummymux.close(&ctx), 0);
      o->close(h);
      EXPECT_EQ(st::StreamTest::file(c.file), *c.want) << c.file;
    }
    EXPECT_EQ(f.pts_of(0), kTaken);
    EXPECT_EQ(f.pts_of(1), kTaken);
    iavobj_update_desc_rp(kObj);
    iavobj_update_desc_rp(kObj);
    ASSERT_EQ(o->open(h, u"D:\\B.JPG", u"w"), 0);
    ASSERT_EQ(fmt_dummymux.open(&ctx), 0);
    f.mark(f.wp, 0, 1, 0, 5);  // not coded yet
    EXPECT_EQ(fmt_dummymux.process(&ctx, 9, 0, 0), -2);
    EXPECT_TRUE(fake::logged("MUXER_DATA_EMPTY"));
    iavobj_update_desc_rp(kObj);
    f.eos();
    EXPECT_EQ(fmt_dummymux.process(&ctx, 9, 0, 0), -6);
    iavobj_update_desc_rp(kObj);
    // A recording's still among its video frames.
    img.stream_sel = 2;
    const auto still = bytes(2000, 3);
    f.frame(bytes(500, 4), 7, 3003, IAV_PIC_P);
    f.frame(still, 8, 3003, 5);
    EXPECT_EQ(fmt_dummymux.process(&ctx, 2, 4, 0), 1);
    EXPECT_TRUE(fake::logged(" dummy piv mux 8 peek->pic_size=2000"));
    EXPECT_EQ(fmt_dummymux.process(&ctx, 2, 4, 0), -2);  // taken already
    EXPECT_EQ(fmt_dummymux.close(&ctx), 0);
    o->close(h);
    mw_stream_ctx_release(h);
    EXPECT_EQ(st::StreamTest::file("D:\\B.JPG"), still);
  });
}

// The module: two files at once, not three; a second init refused; the
// func answers.
TEST_F(DummyMux, TwoInstancesAndTheFuncAnswers) {
  run([] {
    const mw_stream_ops* o = nullptr;
    STREAM_CONTEXT* h = nullptr;
    start(&o, &h);
    EXPECT_EQ(fmt_dummymux.init(), -1);
    EXPECT_TRUE(fake::logged("VLTA Dummymux was inited before"));
    fmt_sound_t a{}, b{}, c{};
    ctx_format_t ca{FMT_KIND_SOUND, &a, nullptr}, cb{FMT_KIND_SOUND, &b, nullptr}, cc{FMT_KIND_SOUND, &c, nullptr};
    EXPECT_EQ(fmt_dummymux.open(&ca), 0);
    EXPECT_EQ(fmt_dummymux.open(&cb), 0);
    EXPECT_EQ(fmt_dummymux.open(&cc), -1);
    EXPECT_TRUE(fake::logged("VLTA dummymux has too many instances"));
    EXPECT_EQ(fmt_dummymux.close(&ca), 0);
    EXPECT_EQ(fmt_dummymux.open(&cc), 0);  // the freed entry
    EXPECT_EQ(fmt_dummymux.set(&cc, 1, 2), -1);
    EXPECT_EQ(fmt_dummymux.func(MW_FMT_PROBE_EXTENSION, reinterpret_cast<VP_INT>(u"D:\\X.BIN")), 0);
    EXPECT_EQ(fmt_dummymux.func(MW_FMT_PROBE_EXTENSION, reinterpret_cast<VP_INT>(u"D:\\X")), -1);
    EXPECT_EQ(fmt_dummymux.func(MW_FMT_GET_KIND, 0), FMT_KIND_MUXER);
    EXPECT_EQ(fmt_dummymux.func(MW_FMT_GET_MIN_SPACE, 0), 0x400);
    EXPECT_EQ(fmt_dummymux.func(0xb3000119u, 0), -1);
    EXPECT_TRUE(fake::logged("DUMMYMUX fmt_dummymux_func() no such command 0xb3000119"));
    mw_stream_ctx_release(h);
  });
}

}  // namespace
