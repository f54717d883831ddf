// The room a transport-stream recording may take: the TS writer's frame
// limit and space reserve from the card's free space, the size limit and
// the time limit; the AVCHD writer's side file within what the index store
// granted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../ts_priv.h"
#include "dsp/iavobj.h"
#include "mw/fmt.h"
#include "mw/impl_tables.h"
#include "mw/index.h"
#include "mw/movie.h"
#include "mw/util.h"
#include "soc/dram.h"
#include "stream_fixture.h"

namespace {

constexpr int kObj = 9;
constexpr std::uint32_t kRing = 0xc6100000u, kRingLen = 0x1000u;

ff_dev_info_t volume_kb(std::uint64_t kb) {
  ff_dev_info_t d{};
  d.bytes_per_sector = 1024;
  d.sectors_per_cluster = 1;
  d.free_clusters = kb;
  return d;
}

class MuxLimits : public st::StreamTest {
 protected:
  static void card_kb(std::uint64_t kb) {
    fake::s().devs['D'] = volume_kb(kb);
    std::uint32_t root = 3;
    mw_set_root_index(&root);
  }
  // Pictures alone, 29.97 Hz, a GOP of `n`, 12 Mbit/s, on the ring above.
  static void picture_movie(fmt_movie_t& m, const mw_stream_ops* o, STREAM_CONTEXT* h, const char16_t* name,
                            std::uint32_t n) {
    m = fmt_movie_t{};
    m.type = FMT_KIND_MOVIE;
    std::memcpy(m.name, name, 2 * (std::char_traits<char16_t>::length(name) + 1));
    m.p_sink = {o, h};
    m.vcodec = 1, m.mode = 1, m.M = 3, m.N = static_cast<std::uint16_t>(n), m.idr_interval = 1;
    m.rate = 30000, m.scale = 1001, m.width = 1280, m.height = 720;
    m.vobj_id = kObj, m.vbits_base = kRing, m.vbits_limit = kRing + kRingLen;
    m.max_brate = 12000000;
    m.split_no = 1;
  }
};

// fps 30, 12 Mbit/s (1464 KB a second): seconds = room / 1464 plus an
// eighth; frames = 30 x (seconds - 2) in whole GOPs; a time limit lowers it
// to its whole GOPs; the reserve is 5 s of the rate plus the entry tables.
// Room for 2 s or less still makes one GOP, never 0 (a limit of 0 would
// split at the first picture, file after empty file).
TEST_F(MuxLimits, TsFrameLimitAndReserveFollowTheRoomAndTheTimeLimit) {
  run([] {
    const auto ids = register_all();
    ASSERT_EQ(fmt_tsmux.init(), 0);
    const mw_stream_ops* o = ops(ids[st::FIO]);
    STREAM_CONTEXT* h = mw_stream_ctx_get();
    struct Case {
      const char* what;
      std::uint64_t free_kb;
      std::uint32_t limit, split_time, brate, n;
      std::uint32_t frames, reserve;
    };
    const Case cases[] = {
        {"1 GiB free", 1u << 20, 0, 0, 12000000, 15, 24090, 7320 + (12 * 1606 + 2048) / 1024},
        {"size limit under the free space", 1u << 20, 10000, 0, 12000000, 15, 120, 7320 + (12 * 8 + 2048) / 1024},
        {"size limit with its split bit", 1u << 20, 0x80000000u | 10000, 0, 12000000, 15, 120, 7322},
        {"size limit over the free space", 10000, 1u << 20, 0, 12000000, 15, 120, 7322},
        {"3 s of room", 3 * 1464, 0, 0, 12000000, 15, 30, 7320 + (12 * 2 + 2048) / 1024},
        {"2 s of room", 2 * 1464, 0, 0, 12000000, 15, 15, 7322},
        {"under 1 s of room", 1000, 0, 0, 12000000, 15, 15, 7322},
        {"10 s time limit", 1u << 20, 0, 10, 12000000, 15, 285, 7320 + (12 * 19 + 2048) / 1024},
        {"time limit over the room", 10000, 0, 600, 12000000, 15, 120, 7322},
        {"bit rate 2^32 - 1", 1u << 20, 0, 0, 0xffffffffu, 15, 15, 524287u * 5 + 2},
        {"bit rate 8192", 1u << 20, 0, 0, 8192, 15, 35389380, 27654},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      card_kb(c.free_kb);
      static fmt_movie_t m;
      picture_movie(m, o, h, u"D:\\A.TS", c.n);
      m.limit = c.limit, m.split_time = c.split_time, m.max_brate = c.brate;
      ctx_format_t ctx{FMT_KIND_MOVIE, &m, nullptr};
      ASSERT_EQ(fmt_tsmux.open(&ctx), 0);
      EXPECT_EQ(m.max_vcfno, c.frames);
      EXPECT_EQ(m.reserve, c.reserve);
      m.vdts = m.adts = MAX_TIMESTAMP;
      EXPECT_EQ(fmt_tsmux.close(&ctx), 0);
      o->close(h);
    }
    mw_stream_ctx_release(h);
  });
}

// A small index store for the side file: it grants `granted` bytes and
// notes how far any write reaches.
struct SideStore {
  std::int32_t granted = 0;
  std::uint32_t reach = 0;
  std::vector<std::uint8_t> bytes;
};
SideStore g_store;
int store_open(INDEX_CONTEXT*, const char16_t*, std::int32_t) {
  g_store.bytes.assign(static_cast<std::size_t>(g_store.granted), 0);
  return g_store.granted;
}
int store_write(INDEX_CONTEXT*, std::uint32_t at, std::uint32_t n, const void* p) {
  g_store.reach = std::max(g_store.reach, at + n);
  if (g_store.bytes.size() < at + n) g_store.bytes.resize(at + n);
  std::memcpy(g_store.bytes.data() + at, p, n);
  return static_cast<int>(n);
}
int store_read(INDEX_CONTEXT*, std::uint32_t at, std::uint32_t n, void* p) {
  if (at + n > g_store.bytes.size()) return -1;
  std::memcpy(p, g_store.bytes.data() + at, n);
  return static_cast<int>(n);
}
int store_ok(INDEX_CONTEXT*) { return 0; }
int store_func(std::uint32_t, VP_INT, VP_INT) { return 0; }
const mw_index_ops kStore = [] {
  mw_index_ops o{};
  o.open = store_open, o.close = store_ok, o.read = store_read, o.write = store_write, o.seek = store_ok;
  o.func = store_func;
  return o;
}();

// Pictures of `size` bytes at the ring's start, their types in order.
void pictures(const std::vector<std::uint32_t>& types, std::uint32_t size) {
  auto& obj = fake::iav(kObj);
  obj.rd_desc = obj.wr_desc;
  std::uint32_t at = kRing;
  for (std::size_t k = 0; k <= types.size(); ++k) {
    const std::uint32_t d = iavobj_get_desc_wp(kObj);
    ASSERT_NE(d, IAV_NO_SLOT);
    const bool eos = k == types.size();
    if (!eos) std::memset(dram_span(at, size), static_cast<int>(k), size);
    *static_cast<bits_info_t*>(dram_span(d, 16)) =
        eos ? bits_info_t{IAV_FRAME_EOS, 0, at, IAV_SIZE_EOS << 8}
            : bits_info_t{static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(3003 * k), at, size << 8 | types[k]};
    iavobj_update_desc_wp(kObj);
    at += size;
  }
}

// Whatever the store grants from 4096 bytes up, the clip's entry tables and
// the snapshots stay inside the grant: the coarse table's and the fine
// table's unfinished blocks are written no further than the grant reaches
// (a write past it lands in card space nobody reserved, and fails on a
// full card after the clip's data took the rest).
TEST_F(MuxLimits, DISABLED_AvchdSideFileWritesStayInsideTheGrantedSize) {
  run([] {
    const auto ids = register_all();
    ASSERT_EQ(fmt_avchdmux.init(), 0);
    const mw_stream_ops* o = ops(ids[st::FIO]);
    STREAM_CONTEXT* h = mw_stream_ctx_get();
    STREAM_CONTEXT* info = mw_stream_ctx_get();
    card_kb(1u << 20);
    for (std::int32_t granted : {4096, 5120, 8192}) {
      SCOPED_TRACE(granted);
      g_store = SideStore{};
      g_store.granted = granted;
      static fmt_movie_t m;
      picture_movie(m, o, h, u"D:\\00001.MTS", 15);
      m.idx_ops = &kStore;
      m.idx_handle = reinterpret_cast<INDEX_CONTEXT*>(&g_store);
      m.p_idx = {o, info};
      std::memcpy(m.cor_name, u"D:\\00001.CPI", sizeof(u"D:\\00001.CPI"));
      std::memcpy(m.tmp_name, u"D:\\00001.IDX", sizeof(u"D:\\00001.IDX"));
      pictures({IAV_PIC_IDR, IAV_PIC_P, IAV_PIC_P}, 100);
      ctx_format_t ctx{FMT_KIND_MOVIE, &m, nullptr};
      ASSERT_EQ(fmt_avchdmux.open(&ctx), 0);
      int r = 0;
      for (int i = 0; i < 50 && r != -6; ++i) r = fmt_avchdmux.process(&ctx, 5, 100, 0);
      EXPECT_EQ(r, -6);
      EXPECT_EQ(fmt_avchdmux.close(&ctx), 0);
      o->close(h);
      EXPECT_EQ(m.vcfno, 3u);
      EXPECT_LE(g_store.reach, static_cast<std::uint32_t>(granted));
    }
    mw_stream_ctx_release(info);
    mw_stream_ctx_release(h);
  });
}

// A GPS track whose samples stop coming (the receiver unplugged, no fix)
// does not hold the pictures back: the pictures fed are written, and the
// writer keeps calling for more instead of answering "no data" at every
// call while its clock stands at the GPS sample's time.
TEST_F(MuxLimits, DISABLED_ATsGpsTrackWithoutSamplesDoesNotHoldThePicturesBack) {
  run([] {
    const auto ids = register_all();
    ASSERT_EQ(fmt_tsmux.init(), 0);
    const mw_stream_ops* o = ops(ids[st::FIO]);
    STREAM_CONTEXT* h = mw_stream_ctx_get();
    card_kb(1u << 20);
    static fmt_movie_t m;
    picture_movie(m, o, h, u"D:\\GPS.TS", 15);
    constexpr int kGpsObj = 10;
    auto& gps = fake::iav(kGpsObj);
    gps.rd_desc = gps.wr_desc;
    m.misc_count = 1;
    m.misc[0].type = 0x67707320u;  // 'gps '
    m.misc[0].obj_id = kGpsObj;
    m.misc[0].bits_base = gps.bits_addr;
    m.misc[0].bits_limit = gps.bits_addr + static_cast<std::uint32_t>(gps.bits.size());
    m.misc[0].duration = 90000;
    ctx_format_t ctx{FMT_KIND_MOVIE, &m, nullptr};
    ASSERT_EQ(fmt_tsmux.open(&ctx), 0);
    // 4 s of pictures, a GOP a second, fed as the ring has room.
    auto& pics = fake::iav(kObj);
    pics.rd_desc = pics.wr_desc;
    constexpr std::uint32_t kFrames = 120, kSize = 128;
    std::uint32_t fed = 0;
    std::vector<int> said;
    for (int i = 0; i < 400 && m.vcfno < kFrames; ++i) {
      while (fed < kFrames && iavobj_get_desc_wp(kObj) != IAV_NO_SLOT) {
        const std::uint32_t at = kRing + fed * kSize % kRingLen;
        std::memset(dram_span(at, kSize), static_cast<int>(fed), kSize);
        *static_cast<bits_info_t*>(dram_span(iavobj_get_desc_wp(kObj), 16)) =
            bits_info_t{fed, 3003 * fed, at, kSize << 8 | (fed % 30 == 0 ? IAV_PIC_IDR : IAV_PIC_P)};
        iavobj_update_desc_wp(kObj);
        ++fed;
      }
      said.push_back(fmt_tsmux.process(&ctx, 5, 1, 0));
      // The mux manager's part: the pictures taken leave the ring.
      while (pics.rd_desc < pics.wr_desc && pics.desc[pics.rd_desc % pics.desc.size()].pts == 0xc0000001u)
        iavobj_remove_next_frame(kObj);
    }
    said.resize(std::min<std::size_t>(said.size(), 40));
    EXPECT_EQ(m.vcfno, kFrames) << "results: " << testing::PrintToString(said);
    m.vdts = m.adts = MAX_TIMESTAMP;
    fmt_tsmux.close(&ctx);
    o->close(h);
    mw_stream_ctx_release(h);
  });
}

}  // namespace
