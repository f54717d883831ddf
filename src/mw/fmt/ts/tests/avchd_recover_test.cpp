// The AVCHD repair's pieces on the test kit: the continuity scan over a
// clip of source packets, and the refusals that leave the clip untouched.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../ts_priv.h"
#include "mw/movie.h"
#include "stream_fixture.h"

namespace {

struct Pkt {
  std::uint32_t ats;
  std::uint16_t pid;
  std::uint8_t cc;
  bool sync = true;
};

std::vector<std::uint8_t> clip_of(const std::vector<Pkt>& pkts) {
  std::vector<std::uint8_t> b;
  for (const Pkt& p : pkts) {
    std::uint8_t s[192];
    std::memset(s, 0xff, sizeof s);
    s[0] = static_cast<std::uint8_t>(p.ats >> 24), s[1] = static_cast<std::uint8_t>(p.ats >> 16);
    s[2] = static_cast<std::uint8_t>(p.ats >> 8), s[3] = static_cast<std::uint8_t>(p.ats);
    s[4] = p.sync ? 0x47 : 0x00;
    s[5] = static_cast<std::uint8_t>(p.pid >> 8 & 0x1f), s[6] = static_cast<std::uint8_t>(p.pid);
    s[7] = static_cast<std::uint8_t>(0x10 | p.cc);
    b.insert(b.end(), s, s + sizeof s);
  }
  return b;
}

class AvchdRecover : public st::StreamTest {
 protected:
  static void movie(fmt_movie_t& m, const char16_t* name) {
    const auto ids = register_all();
    m = fmt_movie_t{};
    m.type = FMT_KIND_MOVIE;
    std::memcpy(m.name, name, 2 * (std::char_traits<char16_t>::length(name) + 1));
    m.p_sink = {ops(ids[st::FIO]), mw_stream_ctx_get()};
  }
};

// The counter of the last video packet in front of packet n, whatever
// follows it; the arrival word of packet n - 1; 0 when no video packet
// comes before; -1 at a packet without the sync byte (nothing is cut at a
// torn packet).
TEST_F(AvchdRecover, ContinuityScanFindsTheLastVideoCounterInFrontOfTheCut) {
  run([] {
    static fmt_movie_t m;
    movie(m, u"D:\\00001.MTS");
    file("D:\\00001.MTS") = clip_of({{100, 0x0000, 3},
                                     {200, 0x1011, 14},
                                     {300, 0x1100, 9},
                                     {400, 0x1011, 15},
                                     {500, 0x1100, 10},
                                     {0x3ffffc18u, 0x1fff, 0},
                                     {700, 0x1011, 0},
                                     {800, 0x0000, 0, false}});
    std::uint32_t ats = 0;
    struct Case {
      std::uint32_t n;
      int cc;
      std::uint32_t ats;
    };
    for (const Case& k : {Case{6, 15, 0x3ffffc18u}, Case{5, 15, 500}, Case{4, 15, 400}, Case{3, 14, 300},
                          Case{2, 14, 200}, Case{1, 0, 100}, Case{7, 0, 700}}) {
      SCOPED_TRACE(k.n);
      ats = 0;
      EXPECT_EQ(ts::get_last_continuous_count(&m, TS_PID_VIDEO, k.n, &ats), k.cc);
      EXPECT_EQ(ats, k.ats);
    }
    EXPECT_EQ(ts::get_last_continuous_count(&m, TS_PID_VIDEO, 8, &ats), -1);
    EXPECT_TRUE(fake::logged("Not SYNC byte! in get_last_continuous_count"));
    EXPECT_EQ(ts::get_last_continuous_count(&m, TS_PID_VIDEO, 0, &ats), -1);
    mw_stream_ctx_release(m.p_sink.handle);
  });
}

// The side file of a pulled card's clip, served by a small index store:
// coarse entries at 2048, fine entries at 4096, both big-endian.
std::vector<std::uint8_t> g_side;
bool g_side_fails = false;
int side_read(INDEX_CONTEXT*, std::uint32_t at, std::uint32_t n, void* buf) {
  if (g_side_fails || at + n > g_side.size()) return -1;
  std::memcpy(buf, g_side.data() + at, n);
  return 0;
}
const mw_index_ops kSideStore = [] {
  mw_index_ops o{};
  o.read = side_read;
  return o;
}();

void put_be32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// The newest entry point whose packet the card still holds, past the
// first: each fine entry's packet is its coarse entry's high bits and its
// own low 17, across the 2^17 step where a second coarse entry begins; a
// clip holding only the first entry's packets, or an unreadable side file,
// gives none.
TEST(AvchdRecoverEntries, TheNewestEntryPointOnTheCardIsFoundAcrossCoarseEntries) {
  const std::uint32_t spns[] = {0, 100, 131000, 131100, 140000};  // 131072 = 2^17
  g_side.assign(8192, 0);
  put_be32(g_side, 2048, 0u << 14), put_be32(g_side, 2052, 0);
  put_be32(g_side, 2056, 3u << 14), put_be32(g_side, 2060, 131100);
  for (std::uint32_t k = 0; k < 5; ++k) put_be32(g_side, 4096 + 4 * k, 1u << 28 | (spns[k] & 0x1ffffu));
  static fmt_movie_t m;
  m = fmt_movie_t{};
  m.idx_ops = &kSideStore;
  ts::SideInst c{};
  c.ep_coarse = 2, c.ep_fine = 5, c.fine_at = 4096;
  std::uint8_t sec[512];
  struct Case {
    std::uint64_t real;
    std::uint32_t entry, spn;
  };
  for (const Case& k : {Case{140001, 4, 140000}, Case{140000, 3, 131100}, Case{131100, 2, 131000},
                        Case{131001, 2, 131000}, Case{101, 1, 100}, Case{100, 0, 0}, Case{0, 0, 0}}) {
    SCOPED_TRACE(k.real);
    std::uint32_t spn = 0;
    EXPECT_EQ(ts::newest_entry_within(&m, c, k.real, sec, &spn), k.entry);
    EXPECT_EQ(spn, k.spn);
  }
  g_side_fails = true;
  std::uint32_t spn = 0;
  EXPECT_EQ(ts::newest_entry_within(&m, c, 140001, sec, &spn), 0u);
  g_side_fails = false;
  m.idx_ops = nullptr;
  EXPECT_EQ(ts::newest_entry_within(&m, c, 140001, sec, &spn), 0u);
}

// A snapshot that does not hold together, and one whose I pictures both
// lie past the clip's end (a clip shorter than its snapshot says), give -1
// before anything is written: the clip keeps every byte, no 'A' file.
TEST_F(AvchdRecover, RefusalsLeaveTheClipAsItWas) {
  run([] {
    static fmt_movie_t m;
    movie(m, u"D:\\00001.MTS");
    const std::vector<std::uint8_t> clip = clip_of(std::vector<Pkt>(40, Pkt{0, 0x1011, 1}));
    file("D:\\00001.MTS") = clip;
    m.mux_rate = 18000000, m.N = 15, m.rate = 30000, m.scale = 1001, m.vcodec = 1;
    std::memcpy(m.cor_name, u"D:\\00001.CPI", sizeof(u"D:\\00001.CPI"));
    const ts::SideInst good{0, 2, 3, 2, 3, 0, 0, 1, {20, 30}, 2048, 4096, 4096, 100, 8192, 500, 1, 0, {}, {}};
    struct Case {
      const char* what;
      void (*spoil)(ts::SideInst&, fmt_movie_t&);
      const char* said;
    };
    const Case cases[] = {
        {"word 0", [](ts::SideInst&, fmt_movie_t& mm) { mm.type = 0; }, "does not hold together"},
        {"bit rate 0", [](ts::SideInst&, fmt_movie_t& mm) { mm.mux_rate = 0; }, "does not hold together"},
        {"no name", [](ts::SideInst&, fmt_movie_t& mm) { mm.name[0] = 0; }, "does not hold together"},
        {"more coarse than fine", [](ts::SideInst& c, fmt_movie_t&) { c.ep_coarse = 4; }, "does not hold together"},
        {"fine past the side file", [](ts::SideInst& c, fmt_movie_t&) { c.capacity = 2000; }, "does not hold together"},
        {"no entry point", [](ts::SideInst& c, fmt_movie_t&) { c.ep_fine = 0; }, "does not hold together"},
        {"both I pictures past the end", [](ts::SideInst& c, fmt_movie_t&) { c.last_i[0] = 40, c.last_i[1] = 41; },
         "real file < virtual file"},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.what);
      ts::SideInst c = good;
      fmt_movie_t saved = m;
      k.spoil(c, m);
      EXPECT_EQ(ts::fmt_avchd_recover(c, &m), -1);
      EXPECT_TRUE(fake::logged(k.said));
      m = saved;
      EXPECT_EQ(file("D:\\00001.MTS"), clip);
      EXPECT_EQ(fake::s().files.count(fake::u("D:\\0000A.MTS")), 0u);
      EXPECT_EQ(fake::s().files.count(fake::u("D:\\00001.CPI")), 0u);
    }
    mw_stream_ctx_release(m.p_sink.handle);
  });
}

}  // namespace
