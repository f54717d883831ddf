// The video player's demultiplexer on a demuxer that copies one 100-byte
// picture per budget unit: the timeline of split files and playlist items,
// feeding on the DSP's notices, segment crossings both ways, the end of the
// stream, seeks and the decoder errors it counts.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../pipes.h"
#include "../video.h"
#include "dsp_double.h"
#include "mw/deps.h"
#include "mw/dmf.h"
#include "mw/fmt.h"
#include "mw/impl_tables.h"
#include "mw/pending.h"
#include "mw/util.h"
#include "mw_fixture.h"

namespace {

VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }
constexpr std::uint64_t kNone = PLYR_NO_TIME;
constexpr std::uint32_t kFrame = 3003;

struct Posted {
  std::uint32_t code;
  std::uint32_t w0, w1;
  bool has_payload;
};
std::vector<Posted> g_posted;
// What the demuxer was asked: {command, name, argument}.
struct Proc {
  std::uint32_t cmd;
  std::string name;
  VP_INT a;
};
std::vector<Proc> g_proc;
int g_opens = 0, g_closes = 0, g_fail_open = 0;

std::vector<std::u16string> g_items;
std::size_t g_next_item = 0;
int g_list_closes = 0;

int g_job_space = 128;

int note_hook(const mw_pending_call_t* c, int* answer) {
  if (std::string(c->who) == "cavld_job_space") {
    *answer = g_job_space;
    return 1;
  }
  if (std::string(c->who) == "playlist") {
    auto give = [&](std::size_t i) {
      if (i >= g_items.size()) return -1;
      // {name out, length, position out}
      auto* name = reinterpret_cast<char16_t*>(reinterpret_cast<const VP_INT*>(c->p1)[0]);
      std::copy(g_items[i].begin(), g_items[i].end() + 1, name);
      return 0;
    };
    switch (c->cmd) {
      case 0xbd000027u: *answer = g_items.empty() ? -1 : 0; break;
      case 0xbd00001au: g_next_item = 1; *answer = give(0); break;
      case 0xbd00001eu: *answer = give(g_next_item++); break;
      case 0xbd00002eu: *answer = static_cast<int>(g_items.size()); break;
      case 0xbd000028u: ++g_list_closes; *answer = 0; break;
      default: return 0;
    }
    return 1;
  }
  if (std::string(c->who) == "player" && (c->cmd & 0xfffff000u) == 0xc0000000u && (c->cmd & 0xf00u) == 0x400u) {
    const auto* p = reinterpret_cast<const std::uint32_t*>(c->p2);
    g_posted.push_back({c->cmd, p ? p[0] : 0, p ? p[1] : 0, p != nullptr});
    if (p != nullptr) plyr_mpl_rel(const_cast<std::uint32_t*>(p));
  }
  return 0;
}

fmt_movie_t* movie_of(ctx_format_t* c) { return static_cast<fmt_movie_t*>(c->record); }

int f_init() { return 0; }
int f_open(ctx_format_t* c) {
  ++g_opens;
  if (g_fail_open) return -5;
  c->instance = c;
  // As the demuxers do: a fresh clip waits for its first key picture.
  movie_of(c)->trick_state = 0;
  return 0;
}
int f_close(ctx_format_t*) {
  ++g_closes;
  return 0;
}
int f_process(ctx_format_t* c, std::uint32_t cmd, VP_INT a, VP_INT) {
  fmt_movie_t* m = movie_of(c);
  g_proc.push_back({cmd, fake::narrow(m->name), a});
  if (cmd == 13 || cmd == 14) {
    // Positions at the picture of the time (backward: the one ending there).
    const auto t = static_cast<std::int64_t>(a) - m->vdts_off;
    m->vno = std::min<std::uint32_t>(m->vcfno, static_cast<std::uint32_t>(t / kFrame) + (cmd == 14 ? 1 : 0));
    m->vdts = m->adts = 0;
    return 0;
  }
  const std::uint32_t dir = cmd >> 16;
  const bool feed = cmd == 5 || dir != 0;
  if (!feed) return 0;
  if (m->err) return -1;
  const auto budget = static_cast<std::uint32_t>(a);
  std::uint32_t n = 0;
  if (dir == 2) {
    n = std::min(budget, m->vno);
    m->vno -= n;
    if (m->vno == 0) m->vdts = m->adts = kNone;
  } else {
    n = std::min(budget, m->vcfno - m->vno);
    m->vno += n;
    if (m->vno == m->vcfno) m->vdts = m->adts = kNone;
  }
  iavobj_update_bits_wp(static_cast<int>(m->vobj_id), 100 * n);
  return static_cast<int>(n);
}
int f_func(std::uint32_t sub, VP_INT arg) {
  if (sub != MW_FMT_PROBE_EXTENSION) return -1;
  return fake::narrow(reinterpret_cast<const char16_t*>(arg)).ends_with(".MP4") ? 0 : -1;
}
const mw_format_ops kFake{f_init, nullptr, nullptr, f_open, f_close, f_process, f_func};

// The stream the player reads clips through (the demuxer above never reads).
int s_init() { return 0; }
int s_get(STREAM_CONTEXT*, std::uint32_t, std::uintptr_t* out) {
  *out = 0;
  return 0;
}
const mw_stream_ops kStream{s_init,  nullptr, s_get,   nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Split files and playlist items of the test: names by their first file.
std::map<std::string, std::vector<std::u16string>> g_splits;

int answer(const fake::Call& c) {
  if (c.who == "dmf" && (c.cmd == MW_DMF_GET_SEGMENT_NUM || c.cmd == MW_DMF_GET_SPLIT_FILE)) {
    const auto* rec = reinterpret_cast<const VP_INT*>(c.p2);
    const std::string name = fake::narrow(reinterpret_cast<const char16_t*>(rec[1]));
    auto it = g_splits.find(name);
    if (c.cmd == MW_DMF_GET_SEGMENT_NUM) return it == g_splits.end() ? 0 : static_cast<int>(it->second.size());
    if (it == g_splits.end() || rec[3] >= static_cast<VP_INT>(it->second.size())) return -1;
    const std::u16string& s = it->second[static_cast<std::size_t>(rec[3])];
    std::copy(s.begin(), s.end() + 1, reinterpret_cast<char16_t*>(rec[2]));
    return 0;
  }
  return 0;
}

fmt_movie_t* clip(const char16_t* name, std::uint32_t frames, std::uint32_t audio = 0xff) {
  fmt_create_cache();
  fmt_movie_t* m = fmt_cache_movie(name);
  m->parsed = 1;
  m->valid = 1;
  m->rate = 30000;
  m->scale = 1001;
  m->vcfno = frames;
  m->vno = 0;
  m->vdts = m->adts = 0;
  m->audio_fmt = audio;
  m->sample_rate = 48000;
  m->brate = 8000000;
  m->cabac = 1;
  m->vobj_id = 1;
  return m;
}

class PlayerVideoDemux : public mwtest::MwTest {
 protected:
  void SetUp() override {
    MwTest::SetUp();
    mw_pending_reset_all();
    mw_stream_reset_for_test();
    fake::use_fake_dmf();
    fake::s().answer = answer;
    std::uint32_t root = 0;
    mw_set_root_index(&root);
    g_posted.clear();
    g_proc.clear();
    g_splits.clear();
    g_items.clear();
    g_list_closes = 0;
    g_job_space = 128;
    g_opens = g_closes = g_fail_open = 0;
    dsp_pending() = dsp_pending_state{};
    dsp_pending().mode = DECODE_MODE;
    dsp_pending().decode_state = 1;
    mw_pending_set_hook(note_hook);
  }
  void TearDown() override { mw_pending_set_hook(nullptr); }

  // The players as the middleware starts them, the fake demuxer handed to
  // the video player; answers the video player's context.
  static void* start() {
    EXPECT_EQ(mw_player_cmd(0xc0000000u, w(&plyr_core_ops), 0), 0);
    const plyr_pipe_ops* types[4] = {&plyr_video_pipe, &plyr_photo_pipe, &plyr_sound_pipe, &plyr_thumb_pipe};
    for (int i = 0; i < 4; ++i) {
      std::int32_t id = -1;
      mw_player_cmd(0xc0000006u, w(types[i]), w(&id));
      mw_player_cmd(0xc0000001u, i, w(&id));
    }
    // Format id 0 is no format to a player: the demuxer takes the second slot.
    std::int32_t fid = -1;
    mw_format_cmd(MW_FMT_REGISTER, w(&kFake), w(&fid));
    mw_format_cmd(MW_FMT_REGISTER, w(&kFake), w(&fid));
    EXPECT_EQ(mw_player_cmd(0xc0000219u, 0, fid), 1);
    std::int32_t sid = -1;
    mw_stream_cmd(MW_STREAM_REGISTER, w(&kStream), w(&sid));
    void* ctx = plyr_pipe_context(&plyr_video_pipe, 0);
    plyr_video_of(ctx).stream_id = sid;
    // The flow-control messages are watched, not acted on.
    static_cast<plyr_pipe_ctx*>(ctx)->head.pipeline = &plyr_noted_pipeline;
    return ctx;
  }
  // A pipeline command to the demux task, waited for.
  static void cmd(std::uint32_t code, VP_INT arg) {
    ASSERT_EQ(plyr_post_demux_msg(code, 0, arg), 0);
    plyr_wait_flag(PLYR_EV_DEMUX_DONE);
  }
  static void open(void* ctx, const char16_t* name) {
    cmd(0xc0000808u, w(name));
    cmd(0xc0000807u, 0);
    plyr_video_of(ctx).state = 3;
  }
  // A DSP notice to every player, given time to be handled.
  static void notice(std::uint32_t code, VP_INT arg) {
    plyr_post_demux_msg(code, arg, 0);
    dly_tsk(5);
  }
  static void* position(std::uint64_t t) {
    auto* p = static_cast<std::uint32_t*>(plyr_mpl_get(8));
    p[0] = static_cast<std::uint32_t>(t >> 32);
    p[1] = static_cast<std::uint32_t>(t);
    return p;
  }
  static int count(std::uint32_t code) {
    return static_cast<int>(
        std::count_if(g_posted.begin(), g_posted.end(), [code](const Posted& p) { return p.code == code; }));
  }
};

TEST_F(PlayerVideoDemux, ASingleClipIsOneSegmentAndEndsOnce) {
  run([] {
    void* ctx = start();
    fmt_movie_t* m = clip(u"D:\\DCIM\\A.MP4", 10);
    open(ctx, u"D:\\DCIM\\A.MP4");
    const plyr_video_demux_part& d = plyr_video_of(ctx).dmx;
    EXPECT_EQ(d.seg_count, 1);
    EXPECT_EQ(d.link[1], 0);
    EXPECT_EQ(m->feed_mode, 0u);
    EXPECT_EQ(plyr_video_total_time(ctx), 10u * kFrame);
    EXPECT_EQ(plyr_video_frame_time(ctx), kFrame);
    // The pipeline's prefeed, then the decoder's notices.
    cmd(0xc0000801u, 2);
    EXPECT_EQ(plyr_video_demux_last_feed(), 2);
    for (int i = 0; i < 4; ++i) notice(0x50000000u, 4);
    ASSERT_EQ(count(0xc0000421u), 1);
    EXPECT_EQ(g_posted.back().w0, 10u * kFrame);
    EXPECT_EQ(g_posted.back().w1, 5u);
    EXPECT_EQ(plyr_video_demux_eos_state(ctx), 1u);
    // Each notice's feed told the decoder about its pictures: 4 + 4.
    EXPECT_EQ(mw_pending_count("iavobj_copy_bits", 1), 2u);
    mw_pending_call_t last{};
    ASSERT_EQ(mw_pending_last("iavobj_copy_bits", 1, &last), 0);
    EXPECT_EQ(last.p2, 4);
    EXPECT_EQ(d.fed_end + 1, iavobj_get_bits_wp(1));
    EXPECT_FALSE(fake::logged("0x5006 start")) << "the feeds were contiguous";
    cmd(0xc0000800u, 0);
    EXPECT_EQ(plyr_video_demux_eos_state(ctx), 2u);
    EXPECT_EQ(g_opens, 1);
    EXPECT_EQ(g_closes, 1);
  });
}

// A prefeed that reaches the end reports it with the feed it used: a
// scan's end must match the scan's own frames per step and direction.
TEST_F(PlayerVideoDemux, AnExplicitFeedReachingTheEndReportsItsOwnFeedCommand) {
  struct Row {
    std::uint32_t code, step, dir;
    std::uint32_t feed, end;
  };
  run([] {
    void* ctx = start();
    for (const Row& r : {Row{0xc0000801u, 1, 0, 5u, 10u * kFrame}, Row{0xc0000802u, 15, 0, 0x1000fu, 10u * kFrame},
                         Row{0xc0000803u, 15, 1, 0x2000fu, kFrame}}) {
      SCOPED_TRACE(r.code);
      g_posted.clear();
      fmt_movie_t* m = clip(u"D:\\DCIM\\A.MP4", 10);
      open(ctx, u"D:\\DCIM\\A.MP4");
      cmd(0xc0000809u, static_cast<VP_INT>(r.step));
      plyr_video_of(ctx).direction = r.dir;
      if (r.dir == 1) m->vno = m->vcfno;
      cmd(r.code, 16);
      EXPECT_EQ(plyr_video_demux_last_feed(), 10);
      ASSERT_EQ(count(0xc0000421u), 1);
      EXPECT_EQ(g_posted.back().w0, r.end);
      EXPECT_EQ(g_posted.back().w1, r.feed);
      cmd(0xc0000800u, 0);
    }
  });
}

TEST_F(PlayerVideoDemux, SplitFilesPlayAsOneTimelineBothWays) {
  run([] {
    void* ctx = start();
    g_splits["D:\\DCIM\\A.MP4"] = {u"D:\\DCIM\\A.MP4", u"D:\\DCIM\\A_2.MP4", u"D:\\DCIM\\A_3.MP4"};
    clip(u"D:\\DCIM\\A.MP4", 90);
    clip(u"D:\\DCIM\\A_2.MP4", 90)->vobj_id = 7;  // the player's objects are the first file's
    clip(u"D:\\DCIM\\A_3.MP4", 90);
    open(ctx, u"D:\\DCIM\\A.MP4");
    plyr_video_demux_part& d = plyr_video_of(ctx).dmx;
    ASSERT_EQ(d.seg_count, 3);
    EXPECT_EQ(d.vstart[1], 90u * kFrame);
    EXPECT_EQ(d.vstart[2], 180u * kFrame);
    EXPECT_EQ(d.astart[1], 90u * kFrame + 92160000u / 48000u);
    EXPECT_EQ((std::vector<int>{d.link[1], d.link[2], d.link[3]}), (std::vector<int>{1, 1, 3}));
    EXPECT_EQ(d.seg[1]->vobj_id, 1u);
    EXPECT_EQ(plyr_video_total_time(ctx), 810810u);
    for (int i = 0; i < 40 && count(0xc0000421u) == 0; ++i) notice(0x50000000u, 8);
    ASSERT_EQ(count(0xc0000421u), 1);
    EXPECT_EQ(g_posted.size(), 1u) << "files are crossed without telling the pipeline";
    EXPECT_EQ(g_posted[0].w0, 810810u);
    EXPECT_EQ(d.cur_seg, 3);
    EXPECT_EQ(d.movie->vdts_off, static_cast<std::int64_t>(180u * kFrame));
    EXPECT_TRUE(fake::logged("DMGR: demux cross split files -- 270270"));
    EXPECT_TRUE(fake::logged("DMGR: demux cross split files -- 540540"));
    // Backward from the end: into file 2 at its end, then file 1 down to its
    // first picture, which ends the stream with the first frame's end.
    g_posted.clear();
    cmd(0xc0000809u, 0x400);
    cmd(0xc000080bu, w(position(810810 - kFrame)));
    EXPECT_EQ(d.cur_seg, 3);
    EXPECT_EQ(plyr_video_demux_eos_state(ctx), 0u);
    g_proc.clear();
    plyr_video_of(ctx).direction = 1;
    plyr_video_of(ctx).state = 6;
    for (int i = 0; i < 80 && count(0xc0000421u) == 0; ++i) notice(0x50000000u, 8);
    ASSERT_EQ(count(0xc0000421u), 1);
    EXPECT_EQ(g_posted[0].w0, kFrame);
    EXPECT_EQ(g_posted[0].w1, 0x20400u);
    EXPECT_EQ(d.cur_seg, 1);
    const auto seek14 = std::find_if(g_proc.begin(), g_proc.end(), [](const Proc& p) { return p.cmd == 14; });
    ASSERT_NE(seek14, g_proc.end());
    EXPECT_EQ(seek14->name, "D:\\DCIM\\A_2.MP4");
    EXPECT_EQ(seek14->a, static_cast<VP_INT>(180u * kFrame));
    EXPECT_EQ(seek14[1].cmd, 0x0cu);
    EXPECT_EQ(seek14[1].a, 0x400);
  });
}

TEST_F(PlayerVideoDemux, APlaylistTellsTheEndOfEachItemBeforeItsNext) {
  run([] {
    void* ctx = start();
    g_items = {u"D:\\DCIM\\A.MP4", u"D:\\DCIM\\B.MP4"};
    g_splits["D:\\DCIM\\B.MP4"] = {u"D:\\DCIM\\B.MP4", u"D:\\DCIM\\B_2.MP4"};
    clip(u"D:\\DCIM\\A.MP4", 8);
    clip(u"D:\\DCIM\\B.MP4", 8);
    clip(u"D:\\DCIM\\B_2.MP4", 4);
    open(ctx, u"D:\\LIST.PLS");
    plyr_video_demux_part& d = plyr_video_of(ctx).dmx;
    ASSERT_EQ(d.seg_count, 3);
    EXPECT_EQ(d.item_count, 2);
    EXPECT_EQ(g_list_closes, 1) << "the playlist is closed once after the walk";
    EXPECT_EQ((std::vector<int>{d.link[1], d.link[2], d.link[3]}), (std::vector<int>{2, 1, 3}));
    EXPECT_EQ(d.movie->feed_mode, 2u);
    EXPECT_EQ(plyr_video_item_start_time(ctx, 1), 8u * kFrame);
    EXPECT_EQ(plyr_video_item_start_time(ctx, 2), kNone);
    EXPECT_EQ(plyr_video_next_item_time(ctx, 0), 8u * kFrame);
    EXPECT_EQ(plyr_video_next_item_time(ctx, 8u * kFrame), 20u * kFrame) << "none later: the total";
    // The same through the demux table's func, as the pipe's 0xc0000206/207.
    std::uint64_t t = 0;
    VP_INT req[2] = {1, w(&t)};
    EXPECT_EQ(plyr_video_demux.func(0xc0000206u, w(req), ctx), 0);
    EXPECT_EQ(t, 8u * kFrame);
    char16_t name[64] = {u'x'};
    VP_INT req2[2] = {1, w(name)};
    EXPECT_EQ(plyr_video_demux.func(0xc0000207u, w(req2), ctx), 0);
    EXPECT_EQ(fake::narrow(name), "D:\\DCIM\\B.MP4");
    req2[0] = 2;
    EXPECT_EQ(plyr_video_demux.func(0xc0000207u, w(req2), ctx), -1);
    EXPECT_EQ(name[0], 0);
    for (int i = 0; i < 10 && count(0xc0000421u) == 0; ++i) notice(0x50000000u, 4);
    ASSERT_EQ(g_posted.size(), 2u);
    EXPECT_EQ(g_posted[0].code, 0xc0000422u);
    EXPECT_EQ(g_posted[0].w0, 8u * kFrame);
    EXPECT_EQ(g_posted[1].code, 0xc0000421u);
    EXPECT_EQ(g_posted[1].w0, 20u * kFrame);
    // A playlist of one item is one clip, and closed once too.
    cmd(0xc0000800u, 0);
    g_items = {u"D:\\DCIM\\A.MP4"};
    g_list_closes = 0;
    clip(u"D:\\DCIM\\A.MP4", 8);
    open(ctx, u"D:\\LIST.PLS");
    EXPECT_EQ(g_list_closes, 1);
    EXPECT_EQ(d.seg_count, 1);
    EXPECT_EQ(d.item_count, 1);
    EXPECT_EQ(d.movie->feed_mode, 0u);
  });
}

TEST_F(PlayerVideoDemux, SeeksPickTheSegmentOfTheTime) {
  run([] {
    void* ctx = start();
    g_splits["D:\\DCIM\\A.MP4"] = {u"D:\\DCIM\\A.MP4", u"D:\\DCIM\\A_2.MP4"};
    clip(u"D:\\DCIM\\A.MP4", 30);
    clip(u"D:\\DCIM\\A_2.MP4", 30);
    open(ctx, u"D:\\DCIM\\A.MP4");
    plyr_video_demux_part& d = plyr_video_of(ctx).dmx;
    cmd(0xc0000809u, 0x100);
    struct Row {
      std::uint64_t t;
      int seg;
    };
    // The second file starts at 90090: within its first 100 ticks the first holds.
    for (const Row& r : {Row{90090 + 99, 1}, Row{90090 + 100, 2}, Row{0, 1}, Row{180179, 2}}) {
      g_proc.clear();
      cmd(0xc000080au, w(position(r.t)));
      EXPECT_EQ(d.cur_seg, r.seg) << r.t;
      ASSERT_GE(g_proc.size(), 2u);
      EXPECT_EQ(g_proc[g_proc.size() - 2].cmd, 13u);
      EXPECT_EQ(g_proc[g_proc.size() - 2].a, static_cast<VP_INT>(r.t));
      EXPECT_EQ(g_proc.back().cmd, 0x0bu);
      EXPECT_EQ(g_proc.back().a, 0x100);
      EXPECT_EQ(d.movie->vdts_off, r.seg == 1 ? 0 : 90090);
    }
    void* probe = plyr_mpl_get(7000);
    EXPECT_NE(probe, nullptr) << "every position block went back to the pool";
    plyr_mpl_rel(probe);
  });
}

TEST_F(PlayerVideoDemux, NoticesAfterAStopFeedNothingUntilTheSync) {
  run([] {
    void* ctx = start();
    fmt_movie_t* m = clip(u"D:\\DCIM\\A.MP4", 40);
    open(ctx, u"D:\\DCIM\\A.MP4");
    notice(0x50000000u, 4);
    EXPECT_EQ(m->vno, 4u);
    plyr_video_demux_stop_feed(ctx);
    notice(0x50000000u, 4);
    notice(0x5000000du, 0);
    EXPECT_EQ(m->vno, 4u);
    plyr_video_demux_sync(ctx);
    notice(0x5000000du, 0);
    EXPECT_EQ(m->vno, 8u) << "the bits-low notice feeds four";
    // States other than play, pause and the scans feed nothing.
    plyr_video_of(ctx).state = 7;
    notice(0x50000000u, 4);
    EXPECT_EQ(m->vno, 8u);
    // A clip without sound plays with its own command.
    plyr_video_of(ctx).state = 3;
    m->audio_fmt = 0;
    g_proc.clear();
    notice(0x50000000u, 4);
    ASSERT_FALSE(g_proc.empty());
    EXPECT_EQ(g_proc.back().cmd, 0x10001u);
    // A clip the software decoder takes is fed only while its job ring holds
    // the budget, and the DSP is not told of the bytes (the decoder's jobs are).
    m->cabac = 0;
    const std::uint32_t before = m->vno;
    const unsigned copies = mw_pending_count("iavobj_copy_bits", MW_PENDING_ANY);
    g_job_space = 3;
    notice(0x50000000u, 4);
    notice(0x5000000du, 0);
    EXPECT_EQ(m->vno, before);
    g_job_space = 4;
    notice(0x50000000u, 4);
    notice(0x5000000du, 0);
    EXPECT_EQ(m->vno, before + 8);
    EXPECT_EQ(mw_pending_count("iavobj_copy_bits", MW_PENDING_ANY), copies);
  });
}

TEST_F(PlayerVideoDemux, ReadAndDecoderErrorsAreReportedOnce) {
  run([] {
    void* ctx = start();
    fmt_movie_t* m = clip(u"D:\\DCIM\\A.MP4", 40);
    open(ctx, u"D:\\DCIM\\A.MP4");
    // Ten macroblock errors are counted, the eleventh is reported, later ones not.
    dsp_pending().error_total = 20;
    for (int i = 0; i < 14; ++i) notice(0x50000050u, 0x1c);
    EXPECT_EQ(count(0xc0000423u), 1);
    EXPECT_TRUE(fake::logged("DMGR: Detected MB error from ucode, count 10, total errors 20"));
    EXPECT_TRUE(fake::logged("DMGR: Detected MB error from ucode, send DSP_RUN_TIME_ERROR msg"));
    // Any other status is reported at once, each time.
    notice(0x50000050u, 0x7);
    notice(0x50000050u, 0x7);
    EXPECT_EQ(count(0xc0000423u), 3);
    // A read error of the demuxer: reported after the next explicit feed.
    g_posted.clear();
    m->err = 1;
    cmd(0xc0000801u, 4);
    EXPECT_EQ(count(0xc0000423u), 1);
    EXPECT_EQ(plyr_video_demux_last_feed(), -1);
    // The audio decoder's error goes on as its own message.
    plyr_post_demux_msg(0xc0000806u, 0, 0);
    dly_tsk(5);
    EXPECT_EQ(count(0xc0000424u), 1);
  });
}

TEST_F(PlayerVideoDemux, AClipNoDemuxerTakesIsRefusedAndLaterCommandsAreHarmless) {
  run([] {
    void* ctx = start();
    clip(u"D:\\DCIM\\A.AVI", 10);
    open(ctx, u"D:\\DCIM\\A.AVI");
    EXPECT_TRUE(fake::logged("plyr_video_demux_handler: Can not get registered format"));
    EXPECT_EQ(count(0xc0000423u), 1);
    notice(0x50000000u, 4);
    cmd(0xc0000801u, 4);
    cmd(0xc000080au, w(position(5000)));
    cmd(0xc0000800u, 0);
    EXPECT_EQ(g_opens, 0);
    EXPECT_TRUE(g_proc.empty());
    EXPECT_EQ(plyr_video_demux_eos_state(ctx), 2u);
    // A format that fails to open is refused too, nothing left open.
    clip(u"D:\\DCIM\\B.MP4", 10);
    g_fail_open = 1;
    open(ctx, u"D:\\DCIM\\B.MP4");
    EXPECT_TRUE(fake::logged("plyr_video_demux_open_segment cannot open fmt"));
    EXPECT_EQ(count(0xc0000423u), 2);
    notice(0x50000000u, 4);
    EXPECT_TRUE(g_proc.empty());
  });
}

TEST_F(PlayerVideoDemux, ATimelineOfMoreThan64SegmentsIsRefused) {
  run([] {
    void* ctx = start();
    struct Row {
      int files;
      int segments;
    };
    for (const Row r : {Row{64, 64}, Row{65, 0}}) {
      std::vector<std::u16string> names;
      for (int i = 0; i < r.files; ++i) {
        names.push_back(fake::u(("D:\\DCIM\\S" + std::to_string(i) + ".MP4").c_str()));
        clip(names.back().c_str(), 2);
      }
      g_splits["D:\\DCIM\\S0.MP4"] = names;
      g_posted.clear();
      open(ctx, u"D:\\DCIM\\S0.MP4");
      EXPECT_EQ(plyr_video_of(ctx).dmx.seg_count, r.segments) << r.files;
      EXPECT_EQ(count(0xc0000423u), r.segments == 0 ? 1 : 0) << r.files;
      if (r.segments != 0) {
        EXPECT_EQ(plyr_video_total_time(ctx), 128u * kFrame);
      }
      cmd(0xc0000800u, 0);
    }
  });
}

TEST_F(PlayerVideoDemux, AnAudioResumeInALaterFileKeepsTheVideoPosition) {
  run([] {
    void* ctx = start();
    g_splits["D:\\DCIM\\A.MP4"] = {u"D:\\DCIM\\A.MP4", u"D:\\DCIM\\A_2.MP4", u"D:\\DCIM\\A_3.MP4"};
    fmt_movie_t* a = clip(u"D:\\DCIM\\A.MP4", 30);
    fmt_movie_t* b = clip(u"D:\\DCIM\\A_2.MP4", 30);
    clip(u"D:\\DCIM\\A_3.MP4", 30);
    open(ctx, u"D:\\DCIM\\A.MP4");
    plyr_video_demux_part& d = plyr_video_of(ctx).dmx;
    notice(0x50000000u, 8);
    notice(0x50000000u, 2);
    ASSERT_EQ(a->vno, 10u);
    a->ano = 7;
    g_proc.clear();
    cmd(0xc0000805u, w(position(100000)));
    EXPECT_EQ(d.cur_seg, 2);
    EXPECT_EQ(b->vdts, kNone) << "no video from the file the sound resumed in";
    EXPECT_EQ(d.rem_vno, 10);
    EXPECT_EQ(d.rem_ano, 7u);
    EXPECT_TRUE(fake::logged("DMGR: RESUNE A, rem vno as 10, vdts off as 0"));
    ASSERT_FALSE(g_proc.empty());
    EXPECT_EQ(g_proc.back().cmd, 10u);
    EXPECT_EQ(g_proc.back().a, 100000);
    EXPECT_EQ(g_posted.size(), 0u);
    // A video resume in the same file keeps what was remembered; the open of
    // a new clip forgets it.
    cmd(0xc0000804u, w(position(100000 + kFrame)));
    EXPECT_TRUE(fake::logged("DMGR: Fake RESUNE A"));
    // With neither sound nor video left in the second file the third comes
    // next; its start is not the remembered one, so it gives no video either.
    EXPECT_EQ(d.cur_seg, 3);
    EXPECT_EQ(d.movie->vdts, kNone);
    EXPECT_TRUE(fake::logged("DMGR: cur vdts_off 180180 != 0, assign vdts as MAX_TIMESTAMP"));
    EXPECT_EQ(d.rem_vno, 10);
    cmd(0xc0000800u, 0);
    open(ctx, u"D:\\DCIM\\A.MP4");
    EXPECT_EQ(d.rem_vno, 0);
    EXPECT_EQ(d.rem_vdts_off, 0);
  });
}

// A playlist crossing's video-only resume lands in an item the decoder
// plays while the feed stands two items on, in the middle of a group: the
// feed comes back to its picture there with the state it fed in (P and B
// pictures go on; a fresh open would skip them until the next I picture).
TEST_F(PlayerVideoDemux, AVideoResumeBehindTheFeedComesBackToItsPictureAndFeedState) {
  run([] {
    void* ctx = start();
    g_items = {u"D:\\DCIM\\P1.MP4", u"D:\\DCIM\\P2.MP4", u"D:\\DCIM\\P3.MP4"};
    for (const auto& n : g_items) clip(n.c_str(), 6);
    fmt_create_cache();
    fmt_movie_t* third = fmt_cache_movie(g_items[2].c_str());
    open(ctx, u"D:\\LIST.PLS");
    plyr_video_demux_part& d = plyr_video_of(ctx).dmx;
    ASSERT_EQ(d.seg_count, 3);
    notice(0x50000000u, 6);
    notice(0x50000000u, 6);
    notice(0x50000000u, 4);
    ASSERT_EQ(d.cur_seg, 3);
    ASSERT_EQ(third->vno, 4u);
    third->trick_state = 2;
    cmd(0xc0000804u, w(position(2 * kFrame)));
    EXPECT_TRUE(fake::logged("DMGR: Fake RESUNE A, rem vno as 4, vdts off as 36036"));
    // The items on the way give no video; the feed crosses them.
    for (int i = 0; i < 4 && d.cur_seg != 3; ++i) notice(0x50000000u, 4);
    EXPECT_TRUE(fake::logged("DMGR: plyr_video_demux_check_eos, assign vno as 4, cur vdts_off 36036"));
    EXPECT_EQ(d.cur_seg, 3);
    EXPECT_EQ(third->vno, 4u);
    EXPECT_EQ(third->trick_state, 2u);
    EXPECT_EQ(d.rem_vno, 0);
    EXPECT_EQ(d.rem_trick, 0u);
    cmd(0xc0000800u, 0);
  });
}

}  // namespace
