// The TS writer's packet layer and commands over the test kit's file
// stream and IAV rings: stuffing of an access unit around one packet, PES
// header forms, PMT lengths and video codes, the command tables, and opens
// that fail giving their instance back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../ts_priv.h"
#include "dsp/iavobj.h"
#include "mw/fmt.h"
#include "mw/fmt_conv.h"
#include "mw/impl_tables.h"
#include "mw/index.h"
#include "mw/movie.h"
#include "mw/util.h"
#include "soc/dram.h"
#include "stream_fixture.h"

namespace {

constexpr int kObj = 9;
constexpr std::uint32_t kRing = 0xc6100000u, kRingLen = 0x1000u;

struct Feeder {
  std::uint32_t wp = kRing;
  void frame(const std::vector<std::uint8_t>& p) {
    const std::uint32_t at = wp;
    for (std::uint8_t b : p) {
      *static_cast<std::uint8_t*>(dram_span(wp, 1)) = b;
      wp = wp + 1 == kRing + kRingLen ? kRing : wp + 1;
    }
    mark(at, static_cast<std::uint32_t>(p.size()));
  }
  void mark(std::uint32_t at, std::uint32_t size) {
    const std::uint32_t d = iavobj_get_desc_wp(kObj);
    ASSERT_NE(d, IAV_NO_SLOT);
    *static_cast<bits_info_t*>(dram_span(d, 16)) = bits_info_t{0, 0, at, size << 8};
    iavobj_update_desc_wp(kObj);
  }
  void eos() { mark(wp, IAV_SIZE_EOS); }
};

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

ff_dev_info_t volume_kb(std::uint64_t kb) {
  ff_dev_info_t d{};
  d.bytes_per_sector = 1024;
  d.sectors_per_cluster = 1;
  d.free_clusters = kb;
  return d;
}

class TsMux : public st::StreamTest {
 protected:
  static void start(const mw_stream_ops** o, STREAM_CONTEXT** h, bool card = true) {
    const auto ids = register_all();
    ASSERT_EQ(fmt_tsmux.init(), 0);
    *o = ops(ids[st::FIO]);
    *h = mw_stream_ctx_get();
    auto& obj = fake::iav(kObj);
    obj.rd_desc = obj.wr_desc;
    if (card) {
      fake::s().devs['D'] = volume_kb(1u << 20);
      std::uint32_t root = 3;
      mw_set_root_index(&root);
    }
  }
  // An AAC sound alone, 48 kHz stereo, on the ring above.
  static void sound_movie(fmt_movie_t& m, const mw_stream_ops* o, STREAM_CONTEXT* h, const char16_t* name) {
    m = fmt_movie_t{};
    m.type = FMT_KIND_MOVIE;
    std::memcpy(m.name, name, 2 * (std::char_traits<char16_t>::length(name) + 1));
    m.p_sink = {o, h};
    m.audio_fmt = 0xff;
    m.sample_rate = 48000;
    m.channels = 2;
    m.frmsz_a = 1024;
    m.aobj_id = kObj;
    m.abits_base = kRing;
    m.abits_limit = kRing + kRingLen;
    m.max_brate = 12000000;
    m.split_no = 1;
  }
};

// Frames of 184 - H .. 181 - H bytes (H 24 for AAC) and one of two packets:
// the first fills its packet with no adaptation field; one byte less takes
// an adaptation field of length 0 (its length byte only), two less length 1
// (the flags byte), three less length 2 (flags and one 0xFF); the data
// follows the 24-byte header whole. The PCR packets keep counter 0, the
// audio's count up, and the PMT is the full one without GPS (0x35).
TEST_F(TsMux, AudioFramesAroundOnePacketAreStuffedByTheirAdaptationField) {
  run([] {
    const mw_stream_ops* o = nullptr;
    STREAM_CONTEXT* h = nullptr;
    start(&o, &h);
    static fmt_movie_t m;
    sound_movie(m, o, h, u"D:\\A.TS");
    ctx_format_t ctx{FMT_KIND_MOVIE, &m, nullptr};
    ASSERT_EQ(fmt_tsmux.open(&ctx), 0);
    Feeder f;
    const std::vector<std::size_t> sizes = {160, 159, 158, 157, 300};
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      frames.push_back(bytes(sizes[k], static_cast<std::uint8_t>(k * 31)));
      f.frame(frames.back());
    }
    f.eos();
    int r = 0;
    for (int i = 0; i < 100 && r != -6; ++i) r = fmt_tsmux.process(&ctx, 5, 100, 0);
    EXPECT_EQ(r, -6);
    EXPECT_EQ(m.acfno, sizes.size());
    EXPECT_EQ(fmt_tsmux.close(&ctx), 0);
    EXPECT_EQ(ctx.instance, nullptr);
    o->close(h);
    mw_stream_ctx_release(h);
    const std::vector<std::uint8_t>& file = st::StreamTest::file("D:\\A.TS");
    ASSERT_EQ(file.size() % 188, 0u);
    std::vector<std::vector<std::uint8_t>> audio;
    int audio_cc = -1;
    for (std::size_t p = 0; p < file.size(); p += 188) {
      const std::uint8_t* t = &file[p];
      ASSERT_EQ(t[0], 0x47);
      const int pid = (t[1] & 0x1f) << 8 | t[2];
      if (pid == 0x1001) {
        EXPECT_EQ(t[3], 0x20);
      }
      if (pid == 0x0100) {
        EXPECT_EQ(t[7], 0x35);
      }
      if (pid != 0x1100) continue;
      EXPECT_EQ(t[3] & 0x0f, (audio_cc + 1) & 0x0f);
      audio_cc = t[3] & 0x0f;
      if (t[1] & 0x40) audio.emplace_back(t, t + 188);
    }
    ASSERT_EQ(audio.size(), sizes.size());
    struct Want {
      std::uint8_t control;
      int afl;  // -1 none
    };
    const Want want[4] = {{0x10, -1}, {0x30, 0}, {0x30, 1}, {0x30, 2}};
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE(sizes[static_cast<std::size_t>(k)]);
      const std::vector<std::uint8_t>& t = audio[static_cast<std::size_t>(k)];
      EXPECT_EQ(t[3] & 0xf0, want[k].control);
      std::size_t at = 4;
      if (want[k].afl >= 0) {
        EXPECT_EQ(t[4], want[k].afl);
        if (want[k].afl >= 1) {
        EXPECT_EQ(t[5], 0x00);
      }
        if (want[k].afl >= 2) {
        EXPECT_EQ(t[6], 0xff);
      }
        at = 5 + static_cast<std::size_t>(want[k].afl);
      }
      EXPECT_EQ(t[at + 3], 0xc0);
      const std::size_t pes_len = t[at + 4] << 8 | t[at + 5];
      EXPECT_EQ(pes_len, sizes[static_cast<std::size_t>(k)] + 18);
      EXPECT_EQ(t[at + 17], 0xff);  // the ADTS sync
      const std::vector<std::uint8_t> data(t.begin() + static_cast<long>(at + 24), t.end());
      EXPECT_EQ(data, frames[static_cast<std::size_t>(k)]);
    }
  });
}

// The PES header forms: a picture whose decoding time is within 499 ticks
// of its presentation carries the PTS alone (14 bytes), 500 away both (19
// bytes); AAC 24 bytes with its ADTS header, AC-3 17, LPCM 18, each with its
// stream id, length and marker bits.
TEST_F(TsMux, PesHeadersTakeTheirFormsByStreamAndTimeDistance) {
  fmt_movie_t m{};
  m.sample_rate = 48000;
  m.channels = 2;
  std::uint8_t o[32];
  EXPECT_EQ(ts::ts_build_pes_header(&m, 0xe0, 0, 1000, 1000, o), 14);
  EXPECT_EQ(ts::ts_build_pes_header(&m, 0xe0, 0, 1499, 1000, o), 14);
  EXPECT_EQ(ts::ts_build_pes_header(&m, 0xe0, 0, 1500, 1000, o), 19);
  const std::uint8_t video[19] = {0, 0, 1, 0xe0, 0, 0, 0x85, 0xc0, 10, 0x31, 0, 1, 0x0b, 0xb9,
                                  0x11, 0, 1, 0x07, 0xd1};
  EXPECT_EQ(std::memcmp(o, video, 19), 0);
  m.audio_fmt = 0xff;
  ASSERT_EQ(ts::ts_build_pes_header(&m, 0xc0, 200, 90000, 90000, o), 24);
  EXPECT_EQ(o[4] << 8 | o[5], 218);
  EXPECT_EQ(o[7], 0x81);
  EXPECT_EQ(o[8], 8);
  EXPECT_EQ(o[14], 0x0f);
  EXPECT_EQ(o[15], 0x81);
  EXPECT_EQ(o[16], 0x71);
  EXPECT_EQ(o[17], 0xff);
  EXPECT_EQ(o[18] << 8 | o[19], aac_adts_bytes(48000));
  const std::uint32_t w = static_cast<std::uint32_t>(o[20]) << 24 | o[21] << 16 | o[22] << 8 | o[23];
  EXPECT_EQ(w, 2u << 30 | 207u << 13);
  m.audio_fmt = 0x2000;
  EXPECT_EQ(ts::ts_build_pes_header(&m, 0xfd, 768, 90000, 90000, o), 17);
  EXPECT_EQ(o[4] << 8 | o[5], 779);
  m.audio_fmt = 1;
  EXPECT_EQ(ts::ts_build_pes_header(&m, 0xbd, 960, 90000, 90000, o), 18);
  EXPECT_EQ(o[4] << 8 | o[5], 972);
  const std::uint8_t lpcm[4] = {0x03, 0xc0, 0x31, 0x60};
  EXPECT_EQ(std::memcmp(o + 14, lpcm, 4), 0);
}

// Section lengths of both PMT variants for each sound and GPS count, and
// the video_format | frame_rate byte for heights, scans and rates.
// Each size bound of the fine entries' I_end_position_offset: the last
// byte below it and the bound itself.
TEST(AvchdMux, IEndPositionOffsetAtEachThreshold) {
  const struct {
    std::uint32_t bytes, code;
  } rows[] = {{0, 1},      {131071, 1}, {131072, 2}, {262143, 2},  {262144, 3},  {393215, 3},  {393216, 4},
              {589823, 4}, {589824, 5}, {917503, 5}, {917504, 6},  {1310719, 6}, {1310720, 7}, {0xffffffffu, 7}};
  for (const auto& r : rows) EXPECT_EQ(ts::i_end_position_offset(r.bytes), r.code) << r.bytes;
}

TEST_F(TsMux, PmtLengthsAndVideoCodes) {
  struct LenCase {
    std::uint32_t audio;
    bool compact;
    int gps;
    int length;
  };
  const LenCase lens[] = {{0x2000, false, 0, 0x43}, {0xff, false, 0, 0x35}, {1, false, 0, 0x3f}, {0, false, 0, 0x30},
                          {0x2000, true, 0, 0x3b},  {1, true, 0, 0x37},     {0, true, 0, 0x28},  {0xff, false, 1, 0x44},
                          {0, false, 2, 0x4e},      {0x2000, true, 2, 0x3b}};
  static ts::Misc misc[ts::kGpsSlots];
  static ts::Temp t;
  t.misc = misc;
  for (const LenCase& c : lens) {
    SCOPED_TRACE(std::to_string(c.audio) + (c.compact ? " compact " : " full ") + std::to_string(c.gps));
    fmt_movie_t m{};
    m.audio_fmt = c.audio;
    m.sample_rate = 48000;
    m.channels = 2;
    m.height = 1080;
    m.mode = 1;
    m.rate = 30000;
    m.scale = 1001;
    m.misc_count = static_cast<std::uint8_t>(c.gps);
    for (int i = 0; i < ts::kGpsSlots; ++i) misc[i] = {};
    for (int i = 0; i < c.gps; ++i) {
      m.misc[i].type = 0x67707320u;
      misc[i].used = 1;
      misc[i].track = static_cast<std::uint8_t>(i);
      misc[i].sample_dur = 27000000;
    }
    std::uint8_t s[200];
    const int n = ts::ts_pmt_section(&m, &t, c.compact, s);
    EXPECT_EQ(s[2], c.length);
    EXPECT_EQ(n + 4, 3 + c.length);  // the CRC completes the section
  }
  struct CodeCase {
    std::uint32_t height, mode, rate, scale;
    std::uint8_t vf;
  };
  const CodeCase codes[] = {{1080, 1, 30000, 1001, 0x64}, {1080, 2, 30000, 1001, 0x47}, {1088, 2, 25, 1, 0x46},
                            {720, 1, 60000, 1001, 0x57},  {480, 1, 30000, 1001, 0x34},  {576, 2, 25, 1, 0x26},
                            {576, 1, 25, 1, 0x73},        {640, 1, 30000, 1001, 0x04},  {480, 2, 24, 1, 0x10}};
  for (const CodeCase& c : codes) {
    SCOPED_TRACE(std::to_string(c.height) + " " + std::to_string(c.mode) + " " + std::to_string(c.rate));
    fmt_movie_t m{};
    m.height = c.height, m.mode = static_cast<std::uint16_t>(c.mode), m.rate = c.rate, m.scale = c.scale;
    std::uint8_t s[200];
    ts::ts_pmt_section(&m, nullptr, true, s);
    EXPECT_EQ(s[37], c.vf);
    EXPECT_EQ(avchd_video_format_code(&m), c.vf >> 4);
  }
  fmt_movie_t i1080{};
  i1080.height = 1080, i1080.mode = 2, i1080.rate = 30000, i1080.scale = 1001;
  EXPECT_EQ(avchd_frame_rate_code(&i1080), 4);  // not halved for fields
}

// Commands: rates that would divide by 0 are refused and leave the old
// ones; GPS tag and PID out of range keep theirs; the func table; a second
// init; process in another mode; opens that fail (no card, a bit rate under
// 8 kbit/s, no context) take no instance, and a third open finds none.
TEST_F(TsMux, CommandsRefuseWhatWouldBreakAndFailedOpensKeepNoInstance) {
  run([] {
    const mw_stream_ops* o = nullptr;
    STREAM_CONTEXT* h = nullptr;
    start(&o, &h, false);
    EXPECT_EQ(fmt_tsmux.init(), 0);
    EXPECT_TRUE(fake::logged("VLTA tsmux was inited before, maybe avchd already init"));
    std::uint32_t rates[9] = {18000000, 3, 13000000, 16000000, 2000000, 2250000, 18640, 80000, 80000};
    EXPECT_EQ(fmt_tsmux.set(nullptr, MW_FMT_SET_TS_RATES, reinterpret_cast<VP_INT>(rates)), 0);
    for (int k : {0, 3, 4, 5, 6}) {
      std::uint32_t bad[9];
      std::memcpy(bad, rates, sizeof bad);
      bad[k] = k == 0 ? 1503 : 0;
      EXPECT_EQ(fmt_tsmux.set(nullptr, MW_FMT_SET_TS_RATES, reinterpret_cast<VP_INT>(bad)), -1) << k;
    }
    EXPECT_EQ(std::memcmp(ts::mod().defaults, rates, sizeof rates), 0);
    EXPECT_EQ(fmt_tsmux.set(nullptr, MW_FMT_SET_TS_GPS_TAG, 0x7f), 0);
    EXPECT_TRUE(fake::logged("MW_FMT_TS_GPS_TAGID set out od spec"));
    EXPECT_EQ(fmt_tsmux.set(nullptr, MW_FMT_SET_TS_GPS_PID, 0x1fff), 0);
    EXPECT_EQ(ts::mod().misc_tag, 0xa0);
    EXPECT_EQ(ts::mod().misc_pid, 0x1600);
    EXPECT_EQ(fmt_tsmux.set(nullptr, MW_FMT_SET_TS_GPS_TAG, 0xffff), 0);
    EXPECT_EQ(fmt_tsmux.set(nullptr, MW_FMT_SET_TS_GPS_PID, 0x1ffe), 0);
    EXPECT_EQ(ts::mod().misc_tag, 0xffff);
    EXPECT_EQ(ts::mod().misc_pid, 0x1ffe);
    EXPECT_EQ(fmt_tsmux.set(nullptr, 0xb3008010u, 0), -1);
    struct FuncCase {
      std::uint32_t cmd;
      const char16_t* name;
      int answer;
    };
    for (const FuncCase& c : {FuncCase{MW_FMT_PROBE_EXTENSION, u"D:\\A.m2ts", 1}, FuncCase{MW_FMT_PROBE_EXTENSION, u"A.TS", 1},
                              FuncCase{MW_FMT_PROBE_EXTENSION, u"A.MTS", -1}, FuncCase{MW_FMT_QUERY_TMP_FILE, nullptr, -1},
                              FuncCase{MW_FMT_QUERY_COR_FILE, nullptr, -1}, FuncCase{MW_FMT_QUERY_AV_OFFSET, nullptr, -1},
                              FuncCase{MW_FMT_GET_KIND, nullptr, 1}, FuncCase{MW_FMT_GET_MIN_SPACE, nullptr, 1024}})
      EXPECT_EQ(fmt_tsmux.func(c.cmd, reinterpret_cast<VP_INT>(c.name)), c.answer) << std::hex << c.cmd;
    EXPECT_EQ(fmt_tsmux.func(0xb3000115u, 0), -1);
    EXPECT_TRUE(fake::logged("TSMUX fmt_tsmux_func() no such command 0xb3000115"));

    static fmt_movie_t m[3];
    ctx_format_t ctx[3];
    for (int i = 0; i < 3; ++i) {
      sound_movie(m[i], o, h, i == 0 ? u"D:\\A.TS" : i == 1 ? u"D:\\B.TS" : u"D:\\C.TS");
      ctx[i] = {FMT_KIND_MOVIE, &m[i], nullptr};
    }
    EXPECT_EQ(fmt_tsmux.open(nullptr), -1);
    EXPECT_EQ(fmt_tsmux.open(&ctx[0]), -1);  // no card
    EXPECT_TRUE(fake::logged("No card?"));
    EXPECT_EQ(ctx[0].instance, nullptr);
    fake::s().devs['D'] = volume_kb(1u << 20);
    std::uint32_t root = 3;
    mw_set_root_index(&root);
    m[0].max_brate = 8191;
    EXPECT_EQ(fmt_tsmux.open(&ctx[0]), -1);
    m[0].max_brate = 8192;
    STREAM_CONTEXT* h2 = mw_stream_ctx_get();
    m[1].p_sink.handle = h2;
    ASSERT_EQ(fmt_tsmux.open(&ctx[0]), 0);
    ASSERT_EQ(fmt_tsmux.open(&ctx[1]), 0);
    EXPECT_EQ(fmt_tsmux.open(&ctx[2]), -1);
    EXPECT_TRUE(fake::logged("VLTA Tsmux has too many instances"));
    EXPECT_EQ(fmt_tsmux.process(&ctx[0], 3, 4, 0), 0);
    EXPECT_TRUE(fake::logged("Ts MUX doesn't support other modes"));
    EXPECT_EQ(fmt_tsmux.get(&ctx[0], MW_FMT_GET_TS_FIRST_DTS, 0), 90000);  // no pictures: no delay
    // A close before the streams ended fails and still frees the instance.
    EXPECT_EQ(fmt_tsmux.close(&ctx[1]), -1);
    EXPECT_EQ(ctx[1].instance, nullptr);
    o->close(h2);
    m[2].p_sink.handle = h2;
    ASSERT_EQ(fmt_tsmux.open(&ctx[2]), 0);
    for (ctx_format_t* c : {&ctx[0], &ctx[2]}) {
      static_cast<fmt_movie_t*>(c->record)->adts = MAX_TIMESTAMP;
      EXPECT_EQ(fmt_tsmux.close(c), 0);
    }
    o->close(h);
    o->close(h2);
    mw_stream_ctx_release(h);
    mw_stream_ctx_release(h2);
  });
}

// The real-time writer's table: a second init is refused (-1), its func
// answers differ from the TS writer's (temporary-file query 0, no space
// reserve), rates that would divide by 0 are refused, a stop request needs
// an open instance.
TEST_F(TsMux, RealTimeWriterTable) {
  run([] {
    ASSERT_EQ(fmt_rttsmux.init(), 0);
    EXPECT_EQ(fmt_rttsmux.init(), -1);
    EXPECT_TRUE(fake::logged("VLTA Rttsmux was inited before"));
    struct FuncCase {
      std::uint32_t cmd;
      const char16_t* name;
      int answer;
    };
    for (const FuncCase& c : {FuncCase{MW_FMT_PROBE_EXTENSION, u"A.M2TS", 1}, FuncCase{MW_FMT_PROBE_EXTENSION, u"a.ts", 1},
                              FuncCase{MW_FMT_PROBE_EXTENSION, u"A.MP4", -1}, FuncCase{MW_FMT_QUERY_TMP_FILE, nullptr, 0},
                              FuncCase{MW_FMT_QUERY_COR_FILE, nullptr, -1}, FuncCase{MW_FMT_GET_KIND, nullptr, 1},
                              FuncCase{MW_FMT_GET_MIN_SPACE, nullptr, 0}})
      EXPECT_EQ(fmt_rttsmux.func(c.cmd, reinterpret_cast<VP_INT>(c.name)), c.answer) << std::hex << c.cmd;
    EXPECT_EQ(fmt_rttsmux.func(0xb3000119u, 0), -1);
    EXPECT_TRUE(fake::logged("RTTSMUX fmt_rttsmux_func() no such command 0xb3000119"));
    std::uint32_t bad[9] = {1000, 3, 13000000, 16000000, 2000000, 2250000, 18640, 80000, 80000};
    EXPECT_EQ(fmt_rttsmux.set(nullptr, MW_FMT_SET_TS_RATES, reinterpret_cast<VP_INT>(bad)), -1);
    EXPECT_EQ(fmt_rttsmux.set(nullptr, 0xb300800fu, 1), -1);
    ctx_format_t ctx{FMT_KIND_MOVIE, nullptr, nullptr};
    EXPECT_EQ(fmt_rttsmux_stop(&ctx), -1);
    EXPECT_EQ(fmt_rttsmux.open(nullptr), -1);
    EXPECT_EQ(fmt_rttsmux.process(&ctx, 3, 0, 0), 0);
    EXPECT_TRUE(fake::logged("rtts MUX doesn't support other modes"));
  });
}

// The room a transport-stream recording may take: the TS writer's frame
// limit and space reserve from the card's free space, the size limit and
// the time limit; the AVCHD writer's side file within what the index store
// granted; a GPS track that stops.
class MuxLimits : public st::StreamTest {
 public:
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
// to its whole GOPs (one under a GOP to one GOP); the reserve is 5 s of the
// rate plus the entry tables.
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
        {"time limit under one GOP", 1u << 20, 0, 1, 12000000, 60, 60, 7322},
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

// An AVCHD clip's movie over the store above granting `granted` bytes, its
// clip information through `info`.
void clip_movie(fmt_movie_t& m, const mw_stream_ops* o, STREAM_CONTEXT* h, STREAM_CONTEXT* info,
                std::int32_t granted) {
  g_store = SideStore{};
  g_store.granted = granted;
  MuxLimits::picture_movie(m, o, h, u"D:\\00001.MTS", 15);
  m.idx_ops = &kStore;
  m.idx_handle = reinterpret_cast<INDEX_CONTEXT*>(&g_store);
  m.p_idx = {o, info};
  std::memcpy(m.cor_name, u"D:\\00001.CPI", sizeof(u"D:\\00001.CPI"));
  std::memcpy(m.tmp_name, u"D:\\00001.IDX", sizeof(u"D:\\00001.IDX"));
}

// A side file granted under 4096 bytes holds no entry table: the open
// refuses the clip, gives the side file and the instance back, and the
// next open with room for it succeeds.
TEST_F(MuxLimits, AvchdOpenRefusesASideFileUnder4096Bytes) {
  run([] {
    const auto ids = register_all();
    ASSERT_EQ(fmt_avchdmux.init(), 0);
    const mw_stream_ops* o = ops(ids[st::FIO]);
    STREAM_CONTEXT* h = mw_stream_ctx_get();
    card_kb(1u << 20);
    for (std::int32_t granted : {0, 4095, 4095, 4096}) {
      SCOPED_TRACE(granted);
      static fmt_movie_t m;
      clip_movie(m, o, h, h, granted);
      ctx_format_t ctx{FMT_KIND_MOVIE, &m, nullptr};
      if (granted < 4096) {
        EXPECT_EQ(fmt_avchdmux.open(&ctx), -1);
        EXPECT_EQ(ctx.instance, nullptr);
        continue;
      }
      ASSERT_EQ(fmt_avchdmux.open(&ctx), 0);
      EXPECT_EQ(m.max_vcfno, 128u * 15);  // 128 entries fit beside their coarse table
      o->close(h);
    }
    mw_stream_ctx_release(h);
  });
}

// Whatever the store grants from 4096 bytes up, the clip's entry tables and
// the snapshots stay inside the grant: the coarse table's and the fine
// table's unfinished blocks are written no further than the grant reaches
// (a write past it lands in card space nobody reserved, and fails on a
// full card after the clip's data took the rest).
TEST_F(MuxLimits, AvchdSideFileWritesStayInsideTheGrantedSize) {
  run([] {
    const auto ids = register_all();
    ASSERT_EQ(fmt_avchdmux.init(), 0);
    const mw_stream_ops* o = ops(ids[st::FIO]);
    STREAM_CONTEXT* h = mw_stream_ctx_get();
    STREAM_CONTEXT* info = mw_stream_ctx_get();
    card_kb(1u << 20);
    for (std::int32_t granted : {4096, 5120, 8192}) {
      SCOPED_TRACE(granted);
      static fmt_movie_t m;
      clip_movie(m, o, h, info, granted);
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
TEST_F(MuxLimits, ATsGpsTrackWithoutSamplesDoesNotHoldThePicturesBack) {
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
