// The Recorder Mux Manager's slots, dispatch and release step, the mux
// context pools and the movie context's set-up and engine results, on the
// test kit's doubles (the engine against a scripted format and a stream
// that writes no files, which names its file without the DMF).
#include <gtest/gtest.h>

#include <cstring>
#include <array>
#include <deque>
#include <map>
#include <vector>

#include "mw/fmt.h"
#include "mw/index.h"
#include "mw/rec_mux.h"
#include "mw/pending.h"
#include "mw/registry.h"
#include "mw/stream.h"
#include "mw/util.h"
#include "storage/ff.h"
#include "sys/gps.h"
#include "mw_fixture.h"

namespace {

struct Seen {
  int slot;
  std::uint32_t code;
};

struct Rec {
  std::vector<Seen> seen;
  std::map<int, int> answer;  // slot -> handler result
  std::vector<std::array<std::uint32_t, 3>> stm;
  std::vector<std::uint32_t> inst_flags;
  std::uint32_t flags = 0x00ffffffu;
  std::vector<std::uint32_t> waits;
  rec_mux_av_t av{};
  bool real_handler = false;
};
Rec* g = nullptr;

int r_wait(std::uint32_t bits, std::uint32_t) {
  g->waits.push_back(bits);
  g->flags &= ~bits;
  return 0;
}
int r_set(std::uint32_t bits) {
  g->flags |= bits;
  return 0;
}
int r_inst(int, std::uint32_t bits) {
  g->inst_flags.push_back(bits);
  return 0;
}
int r_stm(std::uint32_t code, std::uint32_t param, std::uint32_t target) {
  g->stm.push_back({code, param, target});
  return 0;
}
int r_mux(int, std::uint32_t code, std::uint32_t param, mmgr_ctx_t* slot) {
  if (g->real_handler) return recmux_av_func(code, param, slot);
  int index = static_cast<int>(slot - mw_mmgr_slot(0));
  g->seen.push_back({index, code});
  auto it = g->answer.find(index);
  return it == g->answer.end() ? 0 : it->second;
}
rec_mux_av_t* r_av(int instance) { return instance == 0 ? &g->av : nullptr; }
const mmgr_recorder_ops_t kOps{r_wait, r_set, r_inst, r_stm, r_mux, r_av};

class Mmgr : public mwtest::MwTest {
 protected:
  void SetUp() override {
    MwTest::SetUp();
    mw_mmgr_reset();
    rec = Rec{};
    g = &rec;
    mmgr_set_recorder_ops(&kOps);
  }
  void TearDown() override {
    mw_mmgr_reset();
    g = nullptr;
  }
  Rec rec;
};

int removes_of(int obj) {
  int n = 0;
  for (const fake::Call& c : fake::s().calls) n += c.who == "iavobj_remove_next_frame" && c.cmd == static_cast<std::uint32_t>(obj);
  return n;
}

TEST_F(Mmgr, TwentySlotsAndNoMoreAndOnlyTheirOwnNumbersUnmark) {
  run([] {
    ASSERT_EQ(mw_mmgr_init(), 0);
    mux_context_t ctx{};
    ctx.index = 3;
    for (int i = 0; i < MMGR_SLOTS; ++i) ASSERT_EQ(mw_mmgr_mark(1, 7, &ctx), i);
    EXPECT_EQ(mw_mmgr_mark(1, 7, &ctx), -1);
    EXPECT_TRUE(fake::logged("mw_mmgr_mark: too many instances"));
    struct Case {
      int slot, result;
    };
    const Case cases[] = {{20, -1}, {-1, -1}, {-2147483647 - 1, -1}, {19, 0}, {0, 0}};
    for (const Case& c : cases) EXPECT_EQ(mw_mmgr_unmark(c.slot), c.result) << c.slot;
    EXPECT_TRUE(fake::logged("mw_mmgr_unmark: the id is incorrect."));
    // Pipeline and tag stay; used, index and context go.
    const mmgr_ctx_t* s = mw_mmgr_slot(19);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->used, 0);
    EXPECT_EQ(s->pipeline, 1);
    EXPECT_EQ(s->tag, 7);
    EXPECT_EQ(s->index, 0);
    EXPECT_EQ(s->ctx, nullptr);
    EXPECT_EQ(mw_mmgr_mark(2, 1, &ctx), 0);  // the first free one
    EXPECT_EQ(mw_mmgr_mark(2, 1, &ctx), 19);
  });
}

TEST_F(Mmgr, AnErrorStopsTheMessageBeforeLaterSlotsAndTheRelease) {
  run([this] {
    ASSERT_EQ(mw_mmgr_init(), 0);
    mux_image_t img{MUX_CTX_IMAGE, 9, 2};
    mux_context_t ctx[3]{};
    for (mux_context_t& c : ctx) {
      c.type = MUX_CTX_IMAGE;
      c.priv = &img;
    }
    for (int i = 0; i < 3; ++i) ASSERT_EQ(mw_mmgr_mark(static_cast<std::uint8_t>(i + 1), 0, &ctx[i]), i);
    rec.answer[1] = 0x83;
    EXPECT_EQ(mmgr_dispatch(MMGR_MSG_FRAMES, 4, 0), 0x83);
    ASSERT_EQ(rec.seen.size(), 2u);
    EXPECT_EQ(rec.seen[1].slot, 1);
    EXPECT_TRUE(fake::logged("!!! MMGR TASK: Error 83 detected on context 1"));
    ASSERT_EQ(rec.stm.size(), 1u);
    EXPECT_EQ(rec.stm[0], (std::array<std::uint32_t, 3>{REC_STM_MUX_ERROR, 0, 2}));  // slot 1's pipeline
    EXPECT_EQ(removes_of(9), 0);
    EXPECT_EQ(img.release_count, 2u);
    // A message every handler takes reaches all three, then the release.
    rec.answer.clear();
    rec.seen.clear();
    EXPECT_EQ(mmgr_dispatch(MMGR_MSG_FRAMES, 4, 0), 0);
    ASSERT_EQ(rec.seen.size(), 3u);
    EXPECT_EQ(rec.seen[2].slot, 2);
    EXPECT_EQ(removes_of(9), 2);
    EXPECT_EQ(img.release_count, 0u);
  });
}

TEST_F(Mmgr, SharedAudioIsReleasedUpToTheSlowestMovie) {
  run([this] {
    ASSERT_EQ(mw_mmgr_init(), 0);
    static fmt_movie_t m[2];
    m[0] = fmt_movie_t{};
    m[1] = fmt_movie_t{};
    m[0].aobj_id = m[1].aobj_id = 7;
    m[0].aread = 5;
    m[1].aread = 3;
    m[1].enc_stream = 1;
    m[1].sec_start_off = 77;
    mux_context_t ctx[2]{};
    for (int i = 0; i < 2; ++i) {
      ctx[i].type = MUX_CTX_MOVIE;
      ctx[i].priv = &m[i];
      ASSERT_EQ(mw_mmgr_mark(1, 0, &ctx[i]), i);
    }
    EXPECT_EQ(mmgr_dispatch(MMGR_MSG_FRAMES, 1, 0), 0);
    EXPECT_EQ(removes_of(7), 3);
    EXPECT_EQ(m[0].aread, 2u);
    EXPECT_EQ(m[1].aread, 0u);
    EXPECT_EQ(m[1].sec_start_off, 77u);
    // The primary's next file starts the secondary's offset again.
    rec.answer[0] = MUX_RES_NEXT_FILE;
    EXPECT_EQ(mmgr_dispatch(MMGR_MSG_FRAMES, 1, 0), 0);
    EXPECT_EQ(m[1].sec_start_off, 0u);
    EXPECT_EQ(removes_of(7), 3);  // nothing more: the minimum is 0
  });
}

// The release step removes the video frames at the head that every reader
// marked consumed (word 1 = 0xc0000001); an unmarked one at the head stops
// it, whatever follows.
TEST_F(Mmgr, VideoDrainStopsAtTheFirstUnmarkedFrame) {
  run([] {
    ASSERT_EQ(mw_mmgr_init(), 0);
    static fmt_movie_t m;
    m = fmt_movie_t{};
    m.vobj_id = 9;
    mux_context_t ctx{};
    ctx.type = MUX_CTX_MOVIE;
    ctx.priv = &m;
    ASSERT_EQ(mw_mmgr_mark(1, 0, &ctx), 0);
    fake::IavObj& o = fake::iav(9);
    o.rd_desc = o.wr_desc = 0;
    const std::uint32_t marks[] = {1, 0xc0000001u, 0xc0000001u};
    for (std::uint32_t mark : marks) o.desc[o.wr_desc++].pts = mark;
    EXPECT_EQ(mmgr_dispatch(MMGR_MSG_FRAMES, 1, 0), 0);
    EXPECT_EQ(removes_of(9), 0);
    EXPECT_EQ(o.desc[1].pts, 0xc0000001u);
    o.desc[0].pts = 0xc0000001u;  // the last reader is done with the head
    EXPECT_EQ(mmgr_dispatch(MMGR_MSG_FRAMES, 1, 0), 0);
    EXPECT_EQ(removes_of(9), 3);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(o.desc[k].pts, 0u) << k;  // the marks go with the frames
  });
}

TEST_F(Mmgr, ContextPoolsGiveBackWhatAFailedTakeHeld) {
  run([] {
    ASSERT_EQ(mw_mmgr_init(), 0);
    mux_ctx_pool_t* p = mux_pool_create_av();
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p->movies[0].idx_mem, nullptr);
    mux_context_t* a = mw_mmgr_get_movie_context(p, 1, 0);
    mux_context_t* b = mw_mmgr_get_movie_context(p, 1, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(static_cast<fmt_movie_t*>(a->priv)->magic, FMT_MOVIE_MAGIC);
    // A free context but no movie record: the context goes back, and no
    // pool is touched.
    const std::uint32_t heap = mw_mpl_chk(MW_MPL_HEAP), nonheap = mw_mpl_chk(MW_MPL_NONHEAP);
    EXPECT_EQ(mw_mmgr_get_movie_context(p, 1, 0), nullptr);
    EXPECT_EQ(mw_mpl_chk(MW_MPL_HEAP), heap);
    EXPECT_EQ(mw_mpl_chk(MW_MPL_NONHEAP), nonheap);
    EXPECT_TRUE(fake::logged("mw_mmgr_get_movie_context: too many instances"));
    EXPECT_EQ(p->contexts[2].used, 0);
    // The wrong release leaves the context taken and whole.
    EXPECT_EQ(rel_image_context(p, a), -1);
    EXPECT_TRUE(fake::logged("ctx_type error at rel_image_context"));
    EXPECT_EQ(a->used, 1);
    EXPECT_EQ(mw_mmgr_slot(a->slot)->used, 1);
    const int slot = a->slot;
    EXPECT_EQ(rel_movie_context(p, a), 0);
    EXPECT_EQ(mw_mmgr_slot(slot)->used, 0);
    EXPECT_EQ(p->movie_in_use[0], 0);
    // A full slot table: both in-use bytes are given back.
    for (int i = 0; i < MMGR_SLOTS; ++i) mw_mmgr_mark(9, 0, nullptr);
    EXPECT_EQ(mw_mmgr_get_image_context(p, 1, 0), nullptr);
    EXPECT_EQ(mw_mpl_chk(MW_MPL_HEAP), heap);
    EXPECT_TRUE(fake::logged("mw_mmgr_get_mmgrmgr_context: too many instances"));
    EXPECT_EQ(p->image_in_use[0], 0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(p->contexts[i].used, i == 1 ? 1 : 0) << i;
    mux_pool_release(p);
  });
}

rec_movie_cfg_t movie_cfg() {
  rec_movie_cfg_t c{};
  c.format_id = 0;
  std::memcpy(c.extension, u"MP4", 8);
  c.brate = 12000000;
  c.limit_mb = 3;
  c.audio_fmt = 0xff;
  c.channels = 2;
  c.sample_rate = 48000;
  c.frmsz_a = 1024;
  c.aobj_id = 5;
  c.vcodec = 0x61766331u;
  c.vobj_id = 6;
  c.mode = 1;
  c.M = 3;
  c.N = 15;
  c.idr_interval = 2;
  c.width = 1920;
  c.height = 1088;
  c.rate = 30000;
  c.scale = 1001;
  c.par[0] = c.par[1] = 1;
  c.index_mode = 1;
  c.reset = 1;
  return c;
}

// The index store the movie context opens (any table will do).
const mw_index_ops kIndex{};

class MovieCtx : public Mmgr {
 protected:
  void SetUp() override {
    Mmgr::SetUp();
    mw_registry.indexes[0] = &kIndex;
    mw_registry.index_count = 1;
  }
  void engine(rec_movie_cfg_t* cfg);
  // A movie with one GPS track started on the scripted engine, its first
  // frames taken: its record.
  fmt_movie_t& started_with_gps_track(rec_movie_cfg_t* cfg);
};

TEST_F(MovieCtx, RateOrScaleZeroIsRefusedWithNothingTaken) {
  run([this] {
    ASSERT_EQ(mw_mmgr_init(), 0);
    rec.av.pool = mux_pool_create_av();
    ASSERT_NE(rec.av.pool, nullptr);
    struct Case {
      std::uint32_t rate, scale;
    };
    for (const Case& c : {Case{0, 1001}, Case{30000, 0}, Case{0, 0}}) {
      rec_movie_cfg_t cfg = movie_cfg();
      cfg.rate = c.rate;
      cfg.scale = c.scale;
      EXPECT_EQ(mmgr_init_movie(&cfg, nullptr, 0), -1) << c.rate << "/" << c.scale;
      for (int i = 0; i < 5; ++i) EXPECT_EQ(rec.av.pool->contexts[i].used, 0);
      EXPECT_EQ(rec.av.pool->movie_in_use[0], 0);
      EXPECT_EQ(mw_mmgr_slot(0)->used, 0);
    }
  });
}

TEST_F(MovieCtx, EveryFieldIsSetAfreshOnARecordUsedBefore) {
  run([this] {
    ASSERT_EQ(mw_mmgr_init(), 0);
    rec.av.pool = mux_pool_create_av();
    fmt_movie_t& m = rec.av.pool->movies[0];
    void* work = m.idx_mem;
    // What the last user left behind.
    m.vcfno = 99;
    m.vno = 55;
    m.split_no = 5;
    m.earlier_time = 123456;
    m.vdts_off = 777;
    m.max_vcfno = 3;
    m.closed = 1;
    rec_movie_cfg_t cfg = movie_cfg();
    cfg.mode = 2;  // fields: the rate counts both
    rec_ext_track_cfg_t ext[2] = {{1, 2, 8, 1000}, {1, 7, 9, 500}};
    ASSERT_EQ(mmgr_init_movie(&cfg, ext, 0), 0);
    EXPECT_EQ(m.idx_mem, work);
    EXPECT_EQ(m.vcfno, 0u);
    EXPECT_EQ(m.vno, 0u);
    EXPECT_EQ(m.split_no, 1u);
    EXPECT_EQ(m.earlier_time, 0);
    EXPECT_EQ(m.vdts_off, 0);
    EXPECT_EQ(m.closed, 0);
    EXPECT_EQ(m.limit, 3u << 10);
    EXPECT_EQ(m.mon_threshold, (12000000u >> 13) * 5);
    EXPECT_DOUBLE_EQ(m.vdelta, 1001.0 * 90000 / 60000);
    EXPECT_DOUBLE_EQ(m.adelta, 1024.0 * 90000 / 48000);
    EXPECT_EQ(m.vdts, 0u);
    EXPECT_EQ(m.adts, 0u);
    EXPECT_EQ(m.misc_count, 2);
    EXPECT_EQ(m.misc[0].type, 0x67707320u);
    EXPECT_EQ(m.misc[0].duration, 90000u);
    EXPECT_EQ(m.misc[1].type, 0x10001u);
    EXPECT_TRUE(fake::logged("undefinded ext track type "));
    // Without audio the audio time stays off.
    ASSERT_EQ(rel_movie_context(rec.av.pool, &rec.av.pool->contexts[0]), 0);
    cfg.audio_fmt = 0;
    ASSERT_EQ(mmgr_init_movie(&cfg, nullptr, 0), 0);
    EXPECT_EQ(m.adts, MAX_TIMESTAMP);
    EXPECT_EQ(m.dropped_audio, 0xffffffu);
    EXPECT_EQ(m.misc_count, 0);
  });
}

// ---- the engine against a scripted format ----
std::deque<int> g_script;
int g_process_calls = 0;
int g_opens = 0, g_closes = 0;
int f_init() { return 0; }
int f_set(ctx_format_t*, std::uint32_t, VP_INT) { return 0; }
int f_open(ctx_format_t* c) {
  ++g_opens;
  c->instance = c;
  return 0;
}
int f_close(ctx_format_t* c) {
  ++g_closes;
  c->instance = nullptr;
  return 0;
}
// Each scripted value is a result; 100 ends both streams and answers 1 as
// the ISO muxer does.
int f_process(ctx_format_t* c, std::uint32_t, VP_INT, VP_INT) {
  ++g_process_calls;
  int r = g_script.empty() ? -2 : g_script.front();
  if (!g_script.empty() && g_script.size() > 1) g_script.pop_front();
  if (r == 100) {
    auto* m = static_cast<fmt_movie_t*>(c->record);
    m->vdts = m->adts = MAX_TIMESTAMP;
    return 1;
  }
  return r;
}
int f_func(std::uint32_t, VP_INT) { return -1; }
const mw_format_ops kFormat{f_init, f_set, f_set, f_open, f_close, f_process, f_func};

// A stream that writes no files (a memory or USB stream).
int s_init() { return 0; }
int s_set(STREAM_CONTEXT*, std::uint32_t, std::uintptr_t) { return 0; }
int s_close(STREAM_CONTEXT*) { return 0; }
bool g_file_stream = false;
int s_func(std::uint32_t code, std::uintptr_t) { return code == MW_STREAM_GET_KIND && g_file_stream ? 1 : 0; }
mw_stream_ops memory_stream() {
  mw_stream_ops o{};
  o.init = s_init;
  o.set_param = s_set;
  o.close = s_close;
  o.func = s_func;
  return o;
}
const mw_stream_ops kStream = memory_stream();

// The scripted format and the stream registered, the mux manager and the
// instance's pool ready, the real handler behind the slots: the movie
// configuration naming them.
void MovieCtx::engine(rec_movie_cfg_t* cfg) {
  std::int32_t fid = -1, sid = -1;
  ASSERT_EQ(fmt_register(&kFormat, &fid), 0);
  ASSERT_EQ(mw_stream_cmd(MW_STREAM_REGISTER, reinterpret_cast<VP_INT>(&kStream), reinterpret_cast<VP_INT>(&sid)), 0);
  ASSERT_EQ(mw_mmgr_init(), 0);
  rec.av.pool = mux_pool_create_av();
  rec.real_handler = true;
  *cfg = movie_cfg();
  cfg->format_id = static_cast<std::uint32_t>(fid);
  cfg->stream_type = static_cast<std::uint32_t>(sid);
}

fmt_movie_t& MovieCtx::started_with_gps_track(rec_movie_cfg_t* cfg) {
  g_script.assign({3});
  rec_ext_track_cfg_t ext[2] = {{1, 2, 8, 1000}, {0, 0, 0, 0}};
  EXPECT_EQ(mmgr_init_movie(cfg, ext, 0), 0);
  EXPECT_EQ(mmgr_dispatch(MMGR_MSG_START_MOVIE, 0, 1), 0);
  EXPECT_EQ(mmgr_dispatch(MMGR_MSG_FRAMES, 4, 1), 0);
  return rec.av.pool->movies[0];
}

struct EngineCase {
  const char* what;
  std::vector<int> script;
  std::uint32_t count;
  std::uint32_t split_mode;
  int result;
  bool closed;
  std::uint32_t stm;  // 0: none
};

// A file stream without a card (no root drive: its free space counts 0)
// opens nothing and gives the context back.
TEST_F(MovieCtx, NoStorageOpensNothingAndGivesTheContextBack) {
  run([this] {
    rec_movie_cfg_t cfg{};
    ASSERT_NO_FATAL_FAILURE(engine(&cfg));
    g_file_stream = true;
    g_opens = 0;
    ASSERT_EQ(mmgr_init_movie(&cfg, nullptr, 0), 0);
    EXPECT_EQ(mmgr_dispatch(MMGR_MSG_START_MOVIE, 0, 1), 0);
    EXPECT_EQ(mmgr_dispatch(MMGR_MSG_FRAMES, 4, 1), MUX_ERR_NO_STORAGE);
    g_file_stream = false;
    EXPECT_TRUE(fake::logged("MMGR: No storage present"));
    EXPECT_EQ(g_opens, 0);
    EXPECT_EQ(rec.av.pool->contexts[0].used, 0);
    EXPECT_EQ(rec.av.pool->movie_in_use[0], 0);
    EXPECT_EQ(mw_mmgr_slot(0)->used, 0);
    EXPECT_NE(rec.flags & REC_FLAG_MUX_IDLE_PRI, 0u);
    ASSERT_EQ(rec.stm.size(), 1u);  // the task reports it
    EXPECT_EQ(rec.stm[0][0], REC_STM_MUX_ERROR);
  });
}

// A pause with a new file at the resume closes the file at its end and
// starts the next file's counts at 0, its earlier-files time carrying the
// closed file's length and its audio time the distance between the two.
TEST_F(MovieCtx, APauseBeforeANewFileStartsItsCountsAtZero) {
  run([this] {
    rec_movie_cfg_t cfg{};
    ASSERT_NO_FATAL_FAILURE(engine(&cfg));
    rec.av.new_file_at_resume = 1;
    fmt_movie_t& m = started_with_gps_track(&cfg);
    // What the muxer counted in the first file.
    m.vcfno = 300, m.acfno = 280, m.vno = 7, m.ano = 9;
    m.misc[0].frames = 10, m.misc[0].pending = 2;
    m.vdts = static_cast<std::uint64_t>(300 * m.vdelta);
    m.adts = m.vdts - 500;
    const std::int64_t length = static_cast<std::int64_t>(300 * m.vdelta);
    g_script.assign({-6});
    EXPECT_EQ(mmgr_dispatch(MMGR_MSG_PAUSE, 0, 1), 0);
    EXPECT_EQ(m.split_no, 2u);
    EXPECT_EQ(m.vcfno, 0u);
    EXPECT_EQ(m.acfno, 0u);
    EXPECT_EQ(m.vno, 0u);
    EXPECT_EQ(m.ano, 0u);
    EXPECT_EQ(m.misc[0].frames, 0u);
    EXPECT_EQ(m.misc[0].pending, 0u);
    EXPECT_EQ(m.earlier_time, length);
    EXPECT_EQ(rec.av.recorded_time, length);
    EXPECT_EQ(m.vdts, 0u);
    EXPECT_EQ(m.adts, static_cast<std::uint64_t>(-500));
    EXPECT_EQ(m.closed, 1);
    EXPECT_NE(rec.flags & REC_FLAG_PAUSE_ACK, 0u);
  });
}

// A pause that keeps the file open tells the extra-data service how long
// after the resume the GPS track's next sentence is due; a track already
// behind the pictures is only reported.
std::vector<std::array<std::int64_t, 3>> g_ext_calls;
int ext_noting(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  g_ext_calls.push_back({cmd, p1, p2});
  return 0;
}
const mw_ext_ops kExtNoting{nullptr, nullptr, nullptr, nullptr, nullptr, ext_noting, nullptr};

TEST_F(MovieCtx, APauseTellsTheGpsTrackItsWaitAfterTheResume) {
  struct Case {
    std::int64_t ahead_ms;
    const char* message;
    std::vector<std::array<std::int64_t, 3>> ext;  // what the track's EXT task is told
  } cases[] = {{400, "GPS TRACK wait time 400 ms after resume", {{0xc1000016, 400, 3}}},
               {-40, "dts will be already overflow", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SetUp();
    const mw_ext_ops* ext_before = mw_registry.ext;
    mw_registry.ext = &kExtNoting;
    g_ext_calls.clear();
    run([this, &c] {
      rec_movie_cfg_t cfg{};
      ASSERT_NO_FATAL_FAILURE(engine(&cfg));
      rec.av.ext_task[0] = 3;
      rec.av.ext_tasks = 1;
      fmt_movie_t& m = started_with_gps_track(&cfg);
      m.vcfno = 300;
      m.misc[0].dts = static_cast<std::int64_t>(300 * m.vdelta) + c.ahead_ms * 90;
      g_script.assign({-6});
      EXPECT_EQ(mmgr_dispatch(MMGR_MSG_PAUSE, 0, 1), 0);
      EXPECT_TRUE(fake::logged(c.message));
      EXPECT_EQ(g_ext_calls, c.ext);
      EXPECT_EQ(mmgr_dispatch(MMGR_MSG_STOP, 0, 1), 0);  // closes the paused file
    });
    mw_registry.ext = ext_before;
    TearDown();
  }
}

// Every file the context closes, at the end of the recording or at a
// continuous split, is marked in the playlist.
TEST_F(MovieCtx, ClosedFilesAreMarkedInThePlaylist) {
  struct Case {
    const char* what;
    std::vector<int> script;
    std::uint32_t split_mode;
  } cases[] = {{"end of stream", {-6}, 0}, {"continuous split", {-3, 3}, 2}, {"restart split", {-3, 3}, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    run([this, &c] {
      rec_movie_cfg_t cfg{};
      ASSERT_NO_FATAL_FAILURE(engine(&cfg));
      cfg.split_mode = c.split_mode;
      ASSERT_EQ(mmgr_init_movie(&cfg, nullptr, 0), 0);
      const unsigned names = mw_pending_count("playlist", 0xbd000037u);
      const unsigned marks = mw_pending_count("playlist", 0xbd00002fu);
      g_script.assign(c.script.begin(), c.script.end());
      ASSERT_EQ(mmgr_dispatch(MMGR_MSG_START_MOVIE, 0, 1), 0);
      mmgr_dispatch(MMGR_MSG_FRAMES, 4, 1);
      EXPECT_EQ(mw_pending_count("playlist", 0xbd000037u) - names, 1u);
      EXPECT_EQ(mw_pending_count("playlist", 0xbd00002fu) - marks, 1u);
      g_script.assign({-6});
      if (c.split_mode != 0) mmgr_dispatch(MMGR_MSG_FRAMES, 4, 1);  // the second file ends too
    });
    TearDown();
  }
}

// The first file of a continuous split enters the playlist as a recording
// (mark, condition 1), not as a further segment (no mark, condition 6),
// which the database refuses without the recording it continues.
std::vector<std::pair<VP_INT, VP_INT>> g_entered;
int note_entered(const mw_pending_call_t* call, int*) {
  if (call->cmd == 0xbd00002fu && call->p1 != 0) {
    const auto* rec = reinterpret_cast<const VP_INT*>(call->p1);
    g_entered.emplace_back(rec[1], rec[2]);
  }
  return 0;
}

TEST_F(MovieCtx, AContinuousSplitEntersItsFirstFileAsTheRecording) {
  run([this] {
    rec_movie_cfg_t cfg{};
    ASSERT_NO_FATAL_FAILURE(engine(&cfg));
    cfg.split_mode = 2;
    ASSERT_EQ(mmgr_init_movie(&cfg, nullptr, 0), 0);
    g_entered.clear();
    mw_pending_set_hook(note_entered);
    g_script.assign({-3, 3});
    ASSERT_EQ(mmgr_dispatch(MMGR_MSG_START_MOVIE, 0, 1), 0);
    mmgr_dispatch(MMGR_MSG_FRAMES, 4, 1);  // the first file closes at the split
    mw_pending_set_hook(nullptr);
    const std::vector<std::pair<VP_INT, VP_INT>> want{{1, 1}};
    EXPECT_EQ(g_entered, want);
    g_script.assign({-6});
    mmgr_dispatch(MMGR_MSG_FRAMES, 4, 1);
  });
}

// A stop while paused closes the file at once: it waits for no flag that
// nobody will set (a wait on the recorder flag lasts 10 s when the bits stay
// clear).
std::vector<std::uint32_t> g_blocked;
int r_wait_noting(std::uint32_t bits, std::uint32_t ms) {
  if ((g->flags & bits) != bits) g_blocked.push_back(bits);
  return r_wait(bits, ms);
}
const mmgr_recorder_ops_t kNotingOps{r_wait_noting, r_set, r_inst, r_stm, r_mux, r_av};

TEST_F(MovieCtx, AStopWhilePausedWaitsForNoFlagLeftClear) {
  for (std::uint8_t new_file : {0, 1}) {
    SCOPED_TRACE(int(new_file));
    SetUp();
    run([this, new_file] {
      rec_movie_cfg_t cfg{};
      ASSERT_NO_FATAL_FAILURE(engine(&cfg));
      mmgr_set_recorder_ops(&kNotingOps);
      g_blocked.clear();
      rec.av.new_file_at_resume = new_file;
      g_script.assign({3});
      ASSERT_EQ(mmgr_init_movie(&cfg, nullptr, 0), 0);
      ASSERT_EQ(mmgr_dispatch(MMGR_MSG_START_MOVIE, 0, 1), 0);
      ASSERT_EQ(mmgr_dispatch(MMGR_MSG_FRAMES, 4, 1), 0);
      g_script.assign({-6});
      ASSERT_EQ(mmgr_dispatch(MMGR_MSG_PAUSE, 0, 1), 0);
      g_blocked.clear();
      EXPECT_EQ(mmgr_dispatch(MMGR_MSG_STOP, 0, 1), 0);
      EXPECT_EQ(rec.av.pool->contexts[0].used, 0);
      EXPECT_EQ(g_blocked, std::vector<std::uint32_t>{});
    });
    TearDown();
  }
}

TEST_F(MovieCtx, MuxerResultsCloseSplitOrTellTheStateManager) {
  const EngineCase cases[] = {
      {"error", {-1}, 4, 0, MUX_ERR_PROCESS, true, 0},
      {"end answered 1 with both times off", {100}, 4, 0, 0, true, 0},
      {"end of stream", {-6}, 4, 0, 0, true, 0},
      {"frames taken", {3}, 4, 0, 0, false, 0},
      {"drain waits while the muxer does", {-2, -2, -2, 100}, MMGR_COUNT_DRAIN, 0, 0, true, 0},
      {"drain of a muxer that never ends", {-2}, MMGR_COUNT_DRAIN, 0, 0, true, 0},
      {"split request without split", {-4}, 4, 0, 0, false, REC_STM_SPLIT_STOP},
      {"size limit without split", {-3}, 4, 0, 0, false, REC_STM_FILE_ERROR},
      {"time overflow without split", {-5}, 4, 1, 0, false, REC_STM_FILE_ERROR},
  };
  for (const EngineCase& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    run([this, &c] {
      rec_movie_cfg_t cfg{};
      ASSERT_NO_FATAL_FAILURE(engine(&cfg));
      g_script.assign(c.script.begin(), c.script.end());
      g_process_calls = g_opens = g_closes = 0;
      cfg.split_mode = c.split_mode;
      ASSERT_EQ(mmgr_init_movie(&cfg, nullptr, 0), 0);
      mux_context_t* ctx = &rec.av.pool->contexts[0];
      const fmt_movie_t& m = rec.av.pool->movies[0];
      EXPECT_EQ(mmgr_dispatch(MMGR_MSG_START_MOVIE, 0, 1), 0);
      EXPECT_EQ(ctx->state, 1);
      EXPECT_EQ(rec.waits, std::vector<std::uint32_t>{REC_FLAG_MUX_IDLE_PRI});
      int r = recmux_av_func(MMGR_MSG_FRAMES, c.count, const_cast<mmgr_ctx_t*>(mw_mmgr_slot(0)));
      EXPECT_EQ(r, c.result);
      EXPECT_EQ(g_opens, 1);
      EXPECT_EQ(fake::narrow(m.name), "VLTB0001.MP4");
      EXPECT_EQ(ctx->used == 0, c.closed);
      EXPECT_EQ(g_closes, c.closed ? 1 : 0);
      if (c.closed) {
        EXPECT_EQ(m.closed, 1);
        EXPECT_EQ(rec.inst_flags, std::vector<std::uint32_t>{REC_INST_FLAG_DONE});
        EXPECT_NE(rec.flags & REC_FLAG_MUX_IDLE_PRI, 0u);
        EXPECT_EQ(mw_mmgr_slot(0)->used, 0);
      } else {
        EXPECT_EQ(ctx->state, 2);
        EXPECT_NE(rec.flags & REC_FLAG_FILE_OPEN_PRI, 0u);
        mw_index_ctx_release(m.idx_handle);  // the file stays open: give its handle back for the next case
      }
      if (c.stm != 0) {
        ASSERT_EQ(rec.stm.size(), 1u);
        EXPECT_EQ(rec.stm[0][0], c.stm);
      } else {
        EXPECT_TRUE(rec.stm.empty());
      }
      if (c.count == MMGR_COUNT_DRAIN && c.script.size() == 1) {
        EXPECT_EQ(g_process_calls, MMGR_DRAIN_ROUNDS + 1);
      }
    });
    TearDown();
  }
}

// The sentence file beside the movie: each sentence is written and written
// out. A card that refuses either closes the file (no more writes to it)
// and tells the recorder once, as a failure of the movie's own stream does.
TEST_F(MovieCtx, ASentenceTheCardRefusesClosesTheTrackFileAndIsReportedOnce) {
  struct Case {
    const char* what;
    const char16_t* name;
    bool write_fails, sync_fails;
    const char* kept;  // the file's bytes at the end
  } cases[] = {{"taken", u"D:\\DCIM\\A.nmea", false, false, "$GPRMC,1\r\n$GPRMC,2\r\n"},
               {"write refused", u"D:\\DCIM\\B.nmea", true, false, ""},
               {"write-out refused", u"D:\\DCIM\\C.nmea", false, true, "$GPRMC,1\r\n"}};
  run([this, &cases] {
    rec_movie_cfg_t cfg{};
    ASSERT_NO_FATAL_FAILURE(engine(&cfg));
    g_script.assign({3});
    ASSERT_EQ(mmgr_init_movie(&cfg, nullptr, 0), 0);
    ASSERT_EQ(mmgr_dispatch(MMGR_MSG_START_MOVIE, 0, 1), 0);
    fmt_movie_t& m = rec.av.pool->movies[0];
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // The movie goes to a memory stream here: its sentence file by hand.
      std::memset(m.track_name, 0, sizeof m.track_name);
      std::memcpy(m.track_name, c.name, sizeof(char16_t) * std::char_traits<char16_t>::length(c.name));
      m.track_file = ff_fopen(c.name, u"a");
      ASSERT_NE(m.track_file, nullptr);
      m.track_wanted = m.gps_sentences = m.track_open = 1;
      if (c.write_fails) fake::s().write_hook = [](std::uint32_t) { return -1; };
      if (c.sync_fails) fake::s().fsync_result = -1;
      const int reports = fake::count_calls("recorder", REC_STM_MUX_ERROR);
      for (const char* text : {"$GPRMC,1", "$GPRMC,2"}) {
        fake::s().gps_text = text;
        gps_new_data = 1;
        EXPECT_EQ(mmgr_dispatch(MMGR_MSG_FRAMES, 4, 1), 0);
      }
      const bool fails = c.write_fails || c.sync_fails;
      EXPECT_EQ(fake::count_calls("recorder", REC_STM_MUX_ERROR) - reports, fails ? 1 : 0);
      EXPECT_EQ(fake::logged("Write file error : " + fake::narrow(c.name)), fails);
      EXPECT_EQ(m.track_open, fails ? 0 : 1);
      const auto& bytes = fake::s().files[c.name];
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.kept);
      fake::s().write_hook = nullptr;
      fake::s().fsync_result = 0;
      if (m.track_open) ff_fclose(static_cast<ff_file_t*>(m.track_file));
      m.track_open = 0;
      m.track_file = nullptr;
    }
    gps_new_data = 0;
    g_script.assign({-6});  // the muxer ends the file
    mmgr_dispatch(MMGR_MSG_FRAMES, 4, 1);
    EXPECT_EQ(mw_mmgr_slot(0)->used, 0);
  });
}

}  // namespace
