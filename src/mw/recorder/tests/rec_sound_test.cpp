// The sound recorder kind on the core with the fakes: its commands, the
// switch between idle and voice recording in the State Transition Manager,
// and its mux context in the Recorder Mux Manager, which names, opens, feeds
// and closes the file through a format that answers what the test says.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mw/amp.h"
#include "mw/dmf.h"
#include "mw/pending.h"
#include "mw/fmt.h"
#include "mw/rec_mux.h"
#include "mw/rec_sound.h"
#include "mw/stream.h"
#include "mw/util.h"
#include "rec_fixture.h"
#include "sys/mqueue.h"

namespace {

using rectest::w;
using rectest::volume_kb;

// The format: open, process and close noted with their record; process
// answers g_process, open g_open.
int g_process = -2, g_open = 0;
const fmt_sound_t* g_seen = nullptr;
int tf_init() { return 0; }
int tf_set(ctx_format_t*, std::uint32_t, VP_INT) { return -1; }
int tf_open(ctx_format_t* c) {
  g_seen = static_cast<const fmt_sound_t*>(c->record);
  c->instance = g_open == 0 ? c : nullptr;
  return (mw_pending_answer("tf_open", c->kind, 0, 0, 0), g_open);
}
int tf_close(ctx_format_t* c) {
  c->instance = nullptr;
  return mw_pending_answer("tf_close", 0, 0, 0, 0);
}
int tf_process(ctx_format_t*, std::uint32_t cmd, VP_INT n, VP_INT) {
  mw_pending_answer("tf_process", cmd, n, 0, 0);
  return g_process;
}
int tf_func(std::uint32_t sub, VP_INT) { return sub == MW_FMT_GET_MIN_SPACE ? 1024 : 1; }
const mw_format_ops kFmt{tf_init, tf_set, tf_set, tf_open, tf_close, tf_process, tf_func};


// The DMF names the sound file D:\S0001.WAV.
int answer(const fake::Call& c) {
  if (c.who == "dmf" && c.cmd == MW_DMF_CREATE_FILE && c.p2 != 0) {
    const auto* r = reinterpret_cast<const VP_INT*>(c.p2);
    std::memcpy(reinterpret_cast<char16_t*>(r[2]), u"D:\\S0001.WAV", sizeof(u"D:\\S0001.WAV"));
  }
  return 0;
}

class RecSound : public rectest::RecTest {
 protected:
  void SetUp() override {
    RecTest::SetUp();
    g_process = -2;
    g_open = 0;
    g_seen = nullptr;
    fake::s().answer = answer;
  }
  // The body runs with the sound kind on pipeline 1, its output the test
  // format on the file stream, drive D the root with `free_kb` free.
  static void run(std::function<void()> body, std::uint64_t free_kb = 100000) {
    run_with_core([body, free_kb] {
      mw_stream_reset_for_test();
      fmt_reset();
      fake::use_fake_dmf();
      fake::s().devs['D'] = volume_kb(free_kb);
      std::uint32_t root = 3;
      mw_set_root_index(&root);
      std::int32_t sid = -1, fid = -1, kind = -1, pipe = -1;
      ASSERT_EQ(mw_stream_cmd(MW_STREAM_REGISTER, w(&STREAM_FIO), w(&sid)), 0);
      ASSERT_EQ(fmt_register(&kFmt, &fid), 0);
      ASSERT_EQ(mw_recorder_cmd(0xba000002u, w(&rec_sound_ops), w(&kind)), 0);
      ASSERT_EQ(mw_recorder_cmd(0xba000003u, kind, w(&pipe)), 0);
      ASSERT_EQ(pipe, 1);
      static const char16_t kExt[5] = u"WAV";
      VP_INT ff[4] = {5, fid, 0, w(kExt)};
      ASSERT_EQ(mw_recorder_cmd(0xba002015u, 1, w(ff)), 0);
      VP_INT st[4] = {5, sid, 0, 0};
      ASSERT_EQ(mw_recorder_cmd(0xba002020u, 1, w(st)), 0);
      body();
    });
  }
  static int state() { return mw_recorder_cmd(0xba002003u, 1, 0); }
  // Sound frames ready, as the audio path tells the mux manager.
  static void data(std::uint32_t n = 1) {
    snd_mqueue(mw_mmgr_queue(), static_cast<VP_INT>(REC_SOUND_MSG_DATA), static_cast<VP_INT>(n), 0);
    dly_tsk(20);
  }
  // Record: the request, then the first frames, which open the file.
  static void record() {
    ASSERT_EQ(mw_recorder_cmd(0xba000107u, 1, 0), 0);
    dly_tsk(20);
    data();
    dly_tsk(20);
  }
  // The stop request, then the end of the stream the stopped encoder
  // leaves, which closes the file.
  static void stop_then_end() {
    ASSERT_EQ(mw_recorder_cmd(0xba000101u, 1, 0), 0);
    dly_tsk(20);
    g_process = -6;
    data();
    g_process = -2;
    dly_tsk(50);
  }
  static int hmi_count(std::uint32_t m) {
    int n = 0;
    for (std::uint32_t x : fake::s().hmi) n += x == m;
    return n;
  }
};

TEST_F(RecSound, CommandsAndSecondInit) {
  run([] {
    EXPECT_EQ(rec_sound_ops.init(), -1);
    EXPECT_TRUE(fake::logged("mw_recorder_init: Already initialized"));
    struct Case {
      std::uint32_t mb, kept;
    } cases[] = {{4000, 3750}, {100, 100}, {3750, 3750}, {3751, 3750}};
    for (const Case& k : cases) {
      EXPECT_EQ(mw_recorder_cmd(0xba002083u, 1, static_cast<VP_INT>(k.mb)), 0);
      rec_sound_view_t v{};
      ASSERT_EQ(rec_sound_view(0, &v), 0);
      EXPECT_EQ(v.limit_mb, k.kept) << k.mb;
    }
    // The video recorder's AAC settings leave the sound recorder's type; a
    // PCM or IMA ADPCM setting is taken with its rate and channels.
    VP_INT aac[4] = {0x20, 0, 44100, 1};
    EXPECT_EQ(mw_recorder_cmd(0xba002016u, 1, w(aac)), 0);
    rec_sound_view_t v{};
    ASSERT_EQ(rec_sound_view(0, &v), 0);
    EXPECT_EQ(v.codec, 0);
    VP_INT ima[4] = {0x60, 0, 32000, 2};
    EXPECT_EQ(mw_recorder_cmd(0xba002016u, 1, w(ima)), 0);
    ASSERT_EQ(rec_sound_view(0, &v), 0);
    EXPECT_EQ(v.codec, 0x60);
    EXPECT_EQ(v.rate, 32000u);
    EXPECT_EQ(v.channels, 2u);
    EXPECT_EQ(mw_recorder_cmd(0xba002050u, 1, 0), -1);
  });
}

// A recording: the encoder set up for the sound record's figures, the file
// named and opened at the first frames, fed at every notice, closed at the
// end of the stream; the stop waits for the close.
TEST_F(RecSound, RecordFeedsTheFormatAndStopClosesIt) {
  run([] {
    record();
    EXPECT_EQ(state(), REC_SOUND_STATE);
    EXPECT_EQ(fake::count_calls("setup_audio_encode", 0u), 1);
    EXPECT_EQ(fake::count_calls("ain_start", 0u), 1);
    ASSERT_NE(g_seen, nullptr);
    EXPECT_EQ(g_seen->audio_fmt, 1u);  // PCM
    EXPECT_EQ(g_seen->channels, 2u);
    EXPECT_EQ(g_seen->sample_rate, 48000u);
    EXPECT_EQ(g_seen->bits_per_sample, 16u);
    EXPECT_EQ(g_seen->size_limit_kb, 1850u * 1024u);
    EXPECT_EQ(fake::narrow(g_seen->name), "D:\\S0001.WAV");
    EXPECT_TRUE(fake::logged("D:\\S0001.WAV created"));
    EXPECT_EQ(fake::count_calls("tf_process", 5u), 1);
    data(3);
    EXPECT_EQ(fake::count_calls("tf_process", 5u), 2);
    EXPECT_EQ(fake::count_calls("tf_close", 0u), 0);
    stop_then_end();
    EXPECT_EQ(state(), 0);
    EXPECT_TRUE(fake::logged("recsoundfctl_vorecord_to_idle byebye"));
    EXPECT_TRUE(fake::logged("D:\\S0001.WAV closed"));
    EXPECT_EQ(fake::count_calls("tf_close", 0u), 1);
    EXPECT_FALSE(fake::logged("STM wait flag failed"));
    EXPECT_EQ(fake::s().hmi, (std::vector<std::uint32_t>{REC_SOUND_STATE, 0}));
    // Again: the released context and object are taken anew.
    g_process = -2;
    record();
    EXPECT_EQ(state(), REC_SOUND_STATE);
    EXPECT_EQ(fake::count_calls("tf_open", FMT_KIND_SOUND), 2);
  });
}

// The format's limit ends the recording: the application hears 0x4006000a
// and the kind goes idle without a state word.
TEST_F(RecSound, SizeLimitEndsTheRecording) {
  run([] {
    record();
    g_process = -3;
    data();
    // The kind stops the encoder; the end of the stream closes the file.
    g_process = -6;
    data();
    dly_tsk(50);
    EXPECT_EQ(hmi_count(0x4006000au), 1);
    EXPECT_EQ(state(), 0);
    EXPECT_EQ(fake::s().hmi, (std::vector<std::uint32_t>{REC_SOUND_STATE, 0x4006000au}));
  });
}

// Low space: 12288 KB free sends nothing; 12287 KB warns at every notice.
TEST_F(RecSound, LowSpaceWarnsBelowTwelveMegabytes) {
  for (std::uint64_t kb : {12288u, 12287u}) {
    SetUp();
    run([kb] {
      record();
      data();
      dly_tsk(50);
      EXPECT_EQ(hmi_count(0x40060003u), kb == 12288 ? 0 : 2) << kb;
    }, kb);
  }
}

// A stop before any sound came: the armed context ends without a file after
// the wait for the close, and the next recording finds a free context and
// the mux idle at once.
TEST_F(RecSound, StopWithoutSoundEndsTheArmedContext) {
  run([] {
    ASSERT_EQ(mw_recorder_cmd(0xba000107u, 1, 0), 0);
    dly_tsk(10100);  // the start waits 10 s for a file that never opens
    EXPECT_EQ(state(), REC_SOUND_STATE);
    EXPECT_TRUE(fake::logged("STM wait flag failed"));
    fake::s().log.clear();
    ASSERT_EQ(mw_recorder_cmd(0xba000101u, 1, 0), 0);
    dly_tsk(10500);  // the stop waits 10 s for the close
    EXPECT_EQ(state(), 0);
    EXPECT_TRUE(fake::logged("STM wait flag failed"));
    EXPECT_TRUE(fake::logged("recsoundfctl_vorecord_to_idle byebye"));
    EXPECT_FALSE(fake::logged("recorder_wait_flags: timeout")) << "the armed context kept the mux idle flag";
    EXPECT_EQ(fake::count_calls("tf_open", FMT_KIND_SOUND), 0);
    fake::s().log.clear();
    for (int i = 0; i < 3; ++i) {
      record();
      EXPECT_EQ(state(), REC_SOUND_STATE) << i;
      stop_then_end();
      EXPECT_EQ(state(), 0) << i;
    }
    EXPECT_FALSE(fake::logged("timeout")) << "a context or the mux idle flag was left held";
    EXPECT_FALSE(fake::logged("too many instances"));
  });
}

// A format that refuses the open ends the context as a refused stream
// open: the file goes, the object goes, the stop does not wait.
TEST_F(RecSound, RefusedFormatOpenEndsLikeARefusedStreamOpen) {
  run([] {
    g_open = -1;
    record();
    EXPECT_EQ(fake::count_calls("tf_open", FMT_KIND_SOUND), 1);
    EXPECT_EQ(fake::count_calls("tf_process", 5u), 0);
    int deletes = 0;
    for (const fake::Call& c : fake::s().calls) deletes += c.who == "iavobj_delete";
    EXPECT_EQ(deletes, 1);
    // The half-made file is emptied and handed to the DMF to delete.
    EXPECT_TRUE(fake::s().files[u"D:\\S0001.WAV"].empty());
    EXPECT_EQ(fake::count_calls("dmf", MW_DMF_DEL_FILE), 1);
    ASSERT_EQ(mw_recorder_cmd(0xba000101u | REC_OPT_WAIT, 1, 0), 0);
    EXPECT_EQ(state(), 0);
    EXPECT_FALSE(fake::logged("STM wait flag failed"));
  });
}

// A DMF that gives no name ends the context as a refused stream open too:
// no stream or format open, no file to delete, the object goes, the stop
// does not wait, and the next recording gets its file.
TEST_F(RecSound, UnnamedFileEndsLikeARefusedStreamOpen) {
  run([] {
    fake::s().answer = [](const fake::Call& c) { return c.who == "dmf" && c.cmd == MW_DMF_CREATE_FILE ? -1 : 0; };
    record();
    EXPECT_EQ(fake::count_calls("dmf", MW_DMF_CREATE_FILE), 1);
    EXPECT_EQ(fake::count_calls("tf_open", FMT_KIND_SOUND), 0);
    int deletes = 0;
    for (const fake::Call& c : fake::s().calls) deletes += c.who == "iavobj_delete";
    EXPECT_EQ(deletes, 1);
    EXPECT_EQ(fake::count_calls("dmf", MW_DMF_DEL_FILE), 0) << "nothing was created";
    EXPECT_TRUE(fake::s().files.empty());
    ASSERT_EQ(mw_recorder_cmd(0xba000101u | REC_OPT_WAIT, 1, 0), 0);
    EXPECT_EQ(state(), 0);
    EXPECT_FALSE(fake::logged("STM wait flag failed"));
    fake::s().answer = answer;
    record();
    EXPECT_EQ(fake::count_calls("tf_open", FMT_KIND_SOUND), 1);
    EXPECT_EQ(state(), REC_SOUND_STATE);
    stop_then_end();
    EXPECT_EQ(state(), 0);
    EXPECT_FALSE(fake::logged("timeout"));
  });
}

}  // namespace
