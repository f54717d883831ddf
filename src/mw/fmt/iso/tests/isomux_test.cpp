// The ISO muxer's module: brand inits, parameters, user boxes, the video box
// tables, the func probes and the instance limit.
#include <gtest/gtest.h>

#include <vector>

#include "mw/fmt_iso.h"
#include "mw/impl_tables.h"
#include "mw/index.h"
#include "mw/util.h"
#include "mw_fixture.h"
#include "../iso_priv.h"

namespace {

VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }

class IsoMux : public mwtest::MwTest {};

TEST_F(IsoMux, BrandsInitOnceEachAndShareTheModule) {
  run([] {
    EXPECT_EQ(fmt_mp4mux.init(), 0);
    EXPECT_EQ(fmt_movmux.init(), 0);
    EXPECT_EQ(fmt_3gpmux.init(), 0);
    EXPECT_EQ(fmt_movmux.init(), -1);
    EXPECT_TRUE(fake::logged("VLTA movmux was inited before"));
    EXPECT_EQ(fmt_isomux_init(7), -1);
    EXPECT_TRUE(fake::logged("ISOMUX: Unknown type, return -1."));
  });
}

struct ProbeCase {
  const mw_format_ops* ops;
  const char16_t* name;
  int answer;
};

TEST_F(IsoMux, FuncProbesEachBrandsOwnExtension) {
  const ProbeCase cases[] = {
      {&fmt_movmux, u"D:\\A.mov", 0}, {&fmt_movmux, u"D:\\A.MP4", -1}, {&fmt_mp4mux, u"D:\\A.MP4", 0},
      {&fmt_mp4mux, u"D:\\A.3GP", -1}, {&fmt_3gpmux, u"D:\\A.3gp", 0}, {&fmt_3gpmux, u"D:\\A", -1},
  };
  for (const ProbeCase& c : cases) EXPECT_EQ(c.ops->func(MW_FMT_PROBE_EXTENSION, w(c.name)), c.answer);
  EXPECT_EQ(fmt_mp4mux.func(MW_FMT_QUERY_TMP_FILE, 0), 0);
  EXPECT_EQ(fmt_mp4mux.func(MW_FMT_QUERY_COR_FILE, 0), -1);
  EXPECT_EQ(fmt_movmux.func(0xb3000119u, 0), -1);
  EXPECT_TRUE(fake::logged("MOVMUX fmt_movmux_func() no such command 0xb3000119"));
  EXPECT_EQ(fmt_mp4mux.func(0xb3000119u, 0), -1);
  EXPECT_TRUE(fake::logged("MP4MUX fmt_mp4mux_func() no such command 0xb3000119"));
}

// A user box may fill the user part of udta exactly or leave room for a
// free box (8 bytes or more); leaving 1 to 7 bytes cannot be written.
TEST_F(IsoMux, UserBoxesKeepTheUserPartWritable) {
  run([] {
    ASSERT_EQ(fmt_mp4mux.init(), 0);
    static const std::uint8_t data[240] = {1, 2, 3};
    struct Case {
      std::uint32_t type, length;
      int result;
    };
    // udta 256: 8 header bytes, then the boxes.
    const Case cases[] = {
        {0x41424344u, 236, -1},  // leaves 4 bytes
        {0x41424344u, 241, -1},  // over the size
        {0x41424344u, 232, 0},   // leaves 8: a free box header
        {0x41424344u, 8, 0},     // same type again: nothing changes
        {0x45464748u, 1, -1},    // 0 left after the first: nothing fits
    };
    for (const Case& c : cases) {
      fmt_isomux_ubox_req_t req{c.type, c.length, data};
      EXPECT_EQ(fmt_mp4mux.set(nullptr, ISO_SET_ADD_UBOX, w(&req)), c.result) << c.length;
    }
    EXPECT_TRUE(fake::logged("fmt_isomux_set(): Total udta size cannot exceed 256 bytes"));
    EXPECT_EQ(fmt_mp4mux.set(nullptr, ISO_SET_DEL_UBOX, 0x41424344), 0);
    EXPECT_EQ(fmt_mp4mux.set(nullptr, ISO_SET_DEL_UBOX, 0x41424344), -1);
    fmt_isomux_ubox_req_t full{0x45464748u, 240, data};
    EXPECT_EQ(fmt_mp4mux.set(nullptr, ISO_SET_ADD_UBOX, w(&full)), 0);  // exactly full
  });
}

std::uint32_t g_written = 0;
int count_write(STREAM_CONTEXT*, std::uint32_t n, const void*) {
  g_written += n;
  return static_cast<int>(n);
}

// The udta and thumbnail sizes a set accepts give a movie header of
// exactly the estimated bytes; sizes that could not be boxes are refused.
TEST_F(IsoMux, UdtaAndThumbnailSizesKeepTheHeaderExact) {
  run([] {
    ASSERT_EQ(fmt_mp4mux.init(), 0);
    EXPECT_EQ(fmt_mp4mux.set(nullptr, ISO_SET_THM_SIZE, 4), -1);
    EXPECT_EQ(fmt_mp4mux.set(nullptr, ISO_SET_THM_SIZE, 7), -1);
    EXPECT_EQ(fmt_mp4mux.set(nullptr, ISO_SET_UDTA_SIZE, 12), -1);  // leaves 4
    EXPECT_EQ(fmt_mp4mux.set(nullptr, ISO_SET_UDTA_SIZE, 0), -1);   // no header
    static const std::uint8_t data[16] = {7};
    fmt_isomux_ubox_req_t req{0x41424344u, 16, data};
    ASSERT_EQ(fmt_mp4mux.set(nullptr, ISO_SET_ADD_UBOX, w(&req)), 0);
    EXPECT_EQ(fmt_mp4mux.set(nullptr, ISO_SET_UDTA_SIZE, 24), -1);  // under the box
    EXPECT_EQ(fmt_mp4mux.set(nullptr, ISO_SET_UDTA_SIZE, 36), -1);  // leaves 4
    EXPECT_EQ(fmt_mp4mux.set(nullptr, ISO_SET_UDTA_SIZE, 32), 0);   // exactly full
    EXPECT_EQ(fmt_mp4mux.set(nullptr, ISO_SET_UDTA_SIZE, 40), 0);   // a free box header
    mw_stream_ops ops{};
    ops.write = count_write;
    STREAM_CONTEXT h{};
    fmt_stream_ref_t s{&ops, &h};
    struct Case {
      std::uint32_t thm, udta;
    };
    // Written directly: even values a set refuses give matching sizes.
    const Case cases[] = {{0, 40}, {8, 32}, {4, 256}, {0, 12}, {0, 0}, {64, 300}};
    for (const Case& k : cases) {
      static fmt_movie_t m{};
      m = fmt_movie_t{};
      m.timescale = 90000;
      m.rate = 30000;
      m.scale = 1001;
      m.thm_size = k.thm;
      static ctx_fmt_isomux_t c{};
      c = ctx_fmt_isomux_t{};
      c.udta_size = static_cast<std::uint16_t>(k.udta);
      c.maker_long = 1;
      c.maker_size = 128;
      c.vbox_table = fmt_isomux_vbox_table(ISO_BRAND_MP4);
      std::uint32_t M = fmt_mp4mux_calc_moov_size(&c, &m);
      g_written = 0;
      fmt_mp4mux_put_moov(&c, &m, &s, M);
      EXPECT_EQ(g_written, M) << "thm " << k.thm << " udta " << k.udta;
    }
  });
}

TEST_F(IsoMux, MandatoryVideoBoxesStayAndOptionalOnesFollowTheSwitch) {
  run([] {
    ASSERT_EQ(fmt_movmux.init(), 0);
    std::uint32_t tkhd[2] = {0x76, 0};
    EXPECT_EQ(fmt_movmux.set(nullptr, ISO_SET_VBOX_OFF, w(tkhd)), -1);
    EXPECT_TRUE(fake::logged("isomux: Tag 0 is mandatory for mov header, cannot be disabled."));
    EXPECT_EQ(fmt_movmux.set(nullptr, ISO_SET_VBOX_ON, w(tkhd)), -1);
    EXPECT_TRUE(fake::logged("isomux: Tag 0 is mandatory for mov header, enabled already."));
    std::uint32_t sdtp[2] = {0x76, 22};
    EXPECT_EQ(fmt_movmux.set(nullptr, ISO_SET_VBOX_OFF, w(sdtp)), 0);
    EXPECT_EQ(fmt_isomux_vbox_table(ISO_BRAND_MOV)[22].present, 0);
    EXPECT_EQ(fmt_isomux_vbox_table(ISO_BRAND_MP4)[22].present, 0);
    std::uint32_t bad[2] = {0x75, 22};
    EXPECT_EQ(fmt_movmux.set(nullptr, ISO_SET_VBOX_ON, w(bad)), 0);  // ignored
    EXPECT_EQ(fmt_isomux_vbox_table(ISO_BRAND_MOV)[22].present, 0);
    EXPECT_EQ(fmt_isomux_vbox_table(ISO_BRAND_MP4)[2].present, 0);
    EXPECT_EQ(fmt_movmux.set(nullptr, ISO_SET_OPT_BOXES, 1), 0);
    for (int i : {2, 12, 13}) EXPECT_EQ(fmt_isomux_vbox_table(ISO_BRAND_MP4)[i].present, 1) << i;
    EXPECT_EQ(fmt_movmux.set(nullptr, 0xb3008001u, 0), -1);
  });
}

// Open takes an instance before anything else; close frees it, and without
// both streams ended writes no header.
TEST_F(IsoMux, TwoInstancesAtMostAndCloseFreesWithoutAHeader) {
  run([] {
    ASSERT_EQ(fmt_mp4mux.init(), 0);
    static fmt_movie_t m[3];
    ctx_format_t ctx[3];
    for (int i = 0; i < 3; ++i) {
      m[i] = fmt_movie_t{};
      ctx[i] = ctx_format_t{FMT_KIND_MOVIE, &m[i], nullptr};
    }
    // Records without index memory: open fails after taking the instance.
    EXPECT_EQ(fmt_mp4mux.open(&ctx[0]), -1);
    EXPECT_EQ(fmt_mp4mux.open(&ctx[1]), -1);
    EXPECT_EQ(fmt_mp4mux.open(&ctx[2]), -1);
    EXPECT_TRUE(fake::logged("VLTA isomux has too many instances"));
    EXPECT_EQ(ctx[2].instance, nullptr);
    EXPECT_EQ(fmt_mp4mux.close(&ctx[0]), -1);
    EXPECT_TRUE(fake::logged("ISOMUX: vdts 0 adts 0 != MAX_TIMESTAMP"));
    EXPECT_TRUE(fake::logged("isomux close done"));
    EXPECT_EQ(fmt_mp4mux.close(&ctx[0]), -1);
    EXPECT_TRUE(fake::logged("fmt_isomux_close ctx is NULL"));
    EXPECT_EQ(fmt_mp4mux.process(&ctx[0], 5, 4, 0), -1);
    EXPECT_NE(fmt_mp4mux.open(&ctx[2]), 0);  // a free instance again: fails later, not on the limit
    EXPECT_EQ(fmt_mp4mux.process(&ctx[2], 4, 4, 0), -1);
    EXPECT_TRUE(fake::logged("fmt_isomux_process(): mode != FMT_OP_FORWARD"));
    EXPECT_EQ(fmt_mp4mux.close(&ctx[2]), -1);
    // PCM is written only by the mov brand: refused at open.
    static std::uint8_t tail[4608];
    m[2].idx_mem = tail;
    m[2].idx_ops = &idx_temp_ops;
    static INDEX_CONTEXT ic{};
    m[2].idx_handle = &ic;
    m[2].rate = 30000;
    m[2].scale = 1001;
    m[2].audio_fmt = 1;
    EXPECT_EQ(fmt_mp4mux.open(&ctx[2]), -1);
    EXPECT_TRUE(fake::logged("fmt_isomux_open(): audio format 0x1 is not written"));
  });
}

}  // namespace

namespace {

// The module's own pool needs: the instance table at init, a user box's
// data at set. Each failure answers -1 with its message and keeps nothing.
TEST_F(IsoMux, PoolFailuresOfInitAndUserBoxesAnswerMinusOne) {
  run(
      [] {
        EXPECT_EQ(fmt_mp4mux.init(), -1);
        EXPECT_TRUE(fake::logged("FMT_ISO: allocate context fail"));
      },
      false);
  run([] {
    ASSERT_EQ(fmt_mp4mux.init(), 0);
    std::vector<void*> held;
    for (std::uint32_t free = mw_mpl_chk(MW_MPL_HEAP); free > 0; free = mw_mpl_chk(MW_MPL_HEAP)) {
      void* p = nullptr;
      if (mw_mpl_get(MW_MPL_HEAP, &p, MW_MPL_NO_RAW, free) < 0) break;
      held.push_back(p);
    }
    static const std::uint8_t data[16] = {1};
    fmt_isomux_ubox_req_t req{0x41424344u, 16, data};
    EXPECT_EQ(fmt_mp4mux.set(nullptr, ISO_SET_ADD_UBOX, w(&req)), -1);
    EXPECT_TRUE(fake::logged("fmt_isomux_get_mpl() cannot get mpl"));
    EXPECT_TRUE(fake::logged("fmt_isomux_set(): cannot get mpl, run out of memory?"));
    for (void* p : held) mw_mpl_rel(MW_MPL_HEAP, p);
    EXPECT_EQ(fmt_mp4mux.set(nullptr, ISO_SET_DEL_UBOX, 0x41424344), -1);  // nothing was kept
    EXPECT_EQ(fmt_mp4mux.set(nullptr, ISO_SET_ADD_UBOX, w(&req)), 0);
  });
}

// Frame durations of the rates the recorder uses, over an hour: whole
// ticks whose sum stays within a tick of the exact time at every frame, and
// sample times past 2^31 and 2^32 (frames and ticks) without a wrap.
TEST(IsoVideoClock, AnHourStaysWithinATickOfTheRateAndTimesPass2To32) {
  __extension__ typedef unsigned __int128 u128;
  struct Case {
    std::uint32_t timescale, scale, rate;
  };
  const Case cases[] = {{90000, 2000, 55000},  {90000, 1001, 30000}, {90000, 3003, 180000}, {90000, 1, 25},
                        {90000, 1001, 24000}, {30000, 6006, 180000}, {60000, 3003, 180000}, {90000, 3, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.timescale) + " " + std::to_string(c.scale) + "/" + std::to_string(c.rate));
    const iso::VideoClock clock(c.timescale, c.scale, c.rate);
    const auto exact = [&](std::uint64_t k) {  // ticks, truncated
      return static_cast<std::uint64_t>(u128{k} * c.timescale * c.scale / c.rate);
    };
    const std::uint64_t per = std::uint64_t{c.timescale} * c.scale / c.rate;
    const auto hour = static_cast<std::uint32_t>(3600ull * c.rate / c.scale);
    std::uint64_t sum = 0, runs_sum = 0;
    std::uint32_t frames = 0, entries = 0;
    for (std::uint32_t k = 0; k < hour; ++k) {
      const std::uint64_t d = clock.duration(k);
      ASSERT_TRUE(d == per || d == per + 1) << "frame " << k << " lasts " << d;
      sum += d;
      ASSERT_EQ(sum, exact(k + 1)) << "frame " << k;
    }
    clock.runs(hour, [&](std::uint32_t n, std::uint32_t d) { frames += n, runs_sum += std::uint64_t{n} * d, ++entries; });
    EXPECT_EQ(frames, hour);
    EXPECT_EQ(runs_sum, exact(hour));
    EXPECT_EQ(entries, clock.run_count(hour));
    // The hour against its sound: within a frame (and a tick) of 3600 s.
    EXPECT_LE(std::uint64_t{3600} * c.timescale - clock.at(hour), per + 1);
    // Frame numbers and tick counts at and around 2^31 and 2^32.
    const std::uint64_t ticks31 = (std::uint64_t{1} << 31) / per, ticks32 = (std::uint64_t{1} << 32) / per;
    for (std::uint64_t k : {std::uint64_t{1} << 31, (std::uint64_t{1} << 32) - 1, std::uint64_t{1} << 32,
                            ticks31 - 1, ticks31, ticks31 + 1, ticks32 - 1, ticks32, ticks32 + 1}) {
      EXPECT_EQ(clock.at(k), exact(k)) << "frame " << k;
      const std::uint64_t d = clock.duration(k);
      EXPECT_TRUE(d == per || d == per + 1) << "frame " << k << " lasts " << d;
    }
  }
}

}  // namespace
