// The video player on the board: a clip recorded onto a card image by the
// ISO muxer, opened and played through the AMP playback calls, decoded by
// the DSP model onto the video output; the pictures shown are compared
// with ffmpeg's decode of the same stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "audio/dec.h"
#include "board/board.h"
#include "sim/sim.h"
#include "card_insert.h"
#include "clip_check.h"
#include "dcf_card_util.h"
#include "mw/amp_dmf.h"
#include "mw/dmf.h"
#include "dspm/decoder.h"
#include "fw_harness.h"
#include "gui/display.h"
#include "mw/disp_gobj.h"
#include "soc/vout_snap.h"
#include "iso_feeder.h"
#include "mw/amp.h"
#include "mw/fmt.h"
#include "mw/fmt_avi.h"
#include "mw/impl_tables.h"
#include "mw/index.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "../plyr_cavlc.h"
#include "../video.h"
#include "dsp/cavlc.h"
#include "dsp/iavobj.h"
#include "sys/memmap.h"
#include "storage/ff.h"
#include "storage/scardmgr.h"
#include "sys/hmi.h"
#include "test_support/card_image.h"
#include "test_support/python.h"
#include "test_support/tool_cache.h"
#include "../../fmt/ts/fwtests/ts_card.h"

namespace {

using tsup::run;
using tsup::temp_path;

constexpr std::uint32_t kTick = 3003;  // 29.97 fps

void require_tools() {
  for (const char* tool : {"mkfs.fat", "fsck.fat", "ffmpeg", "ffprobe"}) tsup::require_tool(tool);
  tsup::require_tool(tsup::python3());
}

// The fixture with the MD5 of each picture ffmpeg decodes from its stream,
// in presentation order.
struct Clip {
  isofeed::Fixture fx;
  std::vector<std::string> md5;
};

const char* const kFrameMd5 = "ffmpeg -v error -i src.h264 -map 0:v -pix_fmt yuv420p -f framemd5 src.framemd5";

// A fixture made into dir (err when not) and its pictures' hashes.
Clip load_clip(const std::string& dir, const std::string& err) {
  Clip c;
  EXPECT_NE(dir, "") << err;
  EXPECT_TRUE(isofeed::load_fixture(dir, 30000, 1001, false, &c.fx)) << dir;
  std::ifstream in(dir + "/src.framemd5");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    c.md5.push_back(line.substr(line.rfind(',') + 1));
    c.md5.back().erase(0, c.md5.back().find_first_not_of(' '));
  }
  return c;
}

const Clip& clip(double seconds) {
  static std::vector<std::pair<double, Clip>> made;
  for (const auto& [s, c] : made)
    if (s == seconds) return c;
  std::string err;
  const std::string dir = isofeed::cached_fixture(LUMORA_TOOLS_DIR, seconds, 30000, 1001, false, {kFrameMd5}, &err);
  made.emplace_back(seconds, load_clip(dir, err));
  return made.back().second;
}

// A Baseline CAVLC clip of 720x480 (no B pictures, two references, 4x4
// intra), the stream the DSP does not decode itself: the player takes it
// through the software path.
// `more`: further arguments of the fixture tool (another size, profile or
// x264 parameters).
const Clip& cavlc_clip(double seconds, const std::string& more = "--size 720x480") {
  static std::vector<std::pair<std::string, Clip>> made;
  const std::string key = std::to_string(seconds) + " " + more;
  for (const auto& [k, c] : made)
    if (k == key) return c;
  std::string err;
  const std::string tools = LUMORA_TOOLS_DIR;
  const std::string dir = tsup::cached_commands(
      "iav_fixture_cavlc", {isofeed::fixture_command(tools, ".", seconds, 30000, 1001, false) + " --cavlc " + more, kFrameMd5},
      {tsup::python3(), "ffmpeg", "ffprobe"}, tsup::file_digest(tools + "/iav_fixture.py"), &err);
  made.emplace_back(key, load_clip(dir, err));
  return made.back().second;
}

fwh::Options options() {
  fwh::Options o;
  o.bootopt = "app=disable";  // the test reads the middleware's messages itself
  o.until = 600 * sim::kSec;
  return o;
}

struct Shown {
  std::string md5;
  std::uint32_t pts;
};

// Collects the application's messages until `last` arrives or `ms` pass.
// `each` runs every 10 ms while waiting.
void collect(std::vector<std::uint32_t>& msgs, std::uint32_t last, int ms,
             const std::function<void()>& each = nullptr) {
  for (int waited = 0; waited < ms; waited += 10) {
    std::uint32_t code = 0;
    while (hmi_trcv_msg(&code, 0) == E_OK) msgs.push_back(code);
    if (std::find(msgs.begin(), msgs.end(), last) != msgs.end()) return;
    if (each) each();
    dly_tsk(10);
  }
}

std::string hex(const std::vector<std::uint32_t>& v) {
  std::ostringstream o;
  for (std::uint32_t x : v) o << std::hex << "0x" << x << ' ';
  return o.str();
}

// A boot with the clip recorded onto a card with the microcode (with or
// without its sound), the LCD output running and the video player in play;
// `play` runs then, every picture the DSP shows noted. The boot's console.
struct Played {
  std::vector<Shown> shown;
  std::vector<std::uint32_t> msgs;
  isofeed::Result rec;
  std::string tail;  // the console's end, for failures
  std::string console;
  std::string img;  // the card image
  bool finished = false;
};

// The clip recorded by the firmware's MP4 muxer as the named file.
isofeed::Result record_clip(const Clip& c, bool sound, const char16_t* name,
                            const std::function<void(isofeed::Options&)>& writer = nullptr) {
  isofeed::Options opt;
  opt.ops = &fmt_mp4mux;
  opt.audio = sound;
  opt.name = name;
  if (writer) writer(opt);
  return isofeed::record(c.fx, opt);
}

Played record_and_play(const std::string& tag, const Clip& c, bool sound, const std::function<void(Played&)>& play,
                       const std::string& speaker = "",
                       const std::function<void(isofeed::Options&)>& writer = nullptr) {
  Played p;
  fwh::Options o = options();
  o.speaker = speaker;
  const std::string img = rectest::ucode_card(tag, "PLAYCARD");
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_TRUE(fwcard::insert_card(img));
        // The start-up's first format of the blank NAND's drive A takes heap
        // seconds after the boot: it is over before anything is measured.
        ASSERT_TRUE(fwcard::nand_drive_ready(SCM_SLOT_NAND, u"A:\\PROBE.TXT"));
        // Drive D the active drive, with its temporary index store.
        std::uint32_t slot = 3;
        ASSERT_EQ(AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&slot), 0), 0);
        ASSERT_EQ(AMP_index_setup(0), 0);
        p.rec = record_clip(c, sound, u"D:\\CLIP0001.MP4", writer);
        ASSERT_EQ(p.rec.open, 0);
        ASSERT_EQ(p.rec.close, 0);
        std::uint32_t code = 0;
        while (hmi_trcv_msg(&code, 0) == E_OK) {
        }
        fwh::board().dsp().set_picture_hook([&](const dspm::Picture& pic, std::uint32_t pts, std::uint64_t) {
          p.shown.push_back({dspm::picture_md5(pic), pts});
        });
        // The LCD's output (mode 0x26) runs: the DSP decodes on its frames.
        ASSERT_GE(AMP_disp_vout_config(0, 0x26, 0, 0), 0);
        ASSERT_EQ(AMP_config(STM_PLAY, STM_VIDEO_PLYR), 0);
        play(p);
        fwh::board().dsp().set_picture_hook(nullptr);
        p.finished = true;
      },
      o);
  p.tail = r.console.substr(r.console.size() > 6000 ? r.console.size() - 6000 : 0);
  p.console = r.console;
  p.img = img;
  EXPECT_TRUE(r.body_finished) << r.detail << p.tail;
  // From open to stop nothing was written: the card is as the recorder left it.
  tsup::expect_fsck_clean(img);
  return p;
}

std::ptrdiff_t index_of(const std::vector<std::uint32_t>& v, std::uint32_t m) {
  return std::find(v.begin(), v.end(), m) - v.begin();
}

// The end of a play: 0x40040001 right before 0x40040004, no error notice.
void expect_ended(const Played& p) {
  EXPECT_LT(index_of(p.msgs, 7), index_of(p.msgs, 0x40040003u)) << hex(p.msgs) << p.tail;
  EXPECT_LT(index_of(p.msgs, 0x40040003u), index_of(p.msgs, 0x40040001u)) << hex(p.msgs) << p.tail;
  EXPECT_EQ(index_of(p.msgs, 0x40040001u) + 1, index_of(p.msgs, 0x40040004u)) << hex(p.msgs) << p.tail;
  EXPECT_EQ(std::count(p.msgs.begin(), p.msgs.end(), 0x4004000du), 0) << hex(p.msgs) << p.tail;
}

// Paused after a second of 1x, a wait, a step, then 1x to the end: what
// each call answered and the pictures shown by then.
struct PauseStep {
  int pause = -2, paused = -1, step = -2, resume = -2;
  std::size_t at_pause = 0, after_wait = 0, after_step = 0;
};
PauseStep pause_step_and_play_on(Played& q) {
  PauseStep s;
  dly_tsk(1000);
  s.pause = AMP_play_ctrl(312, 0);
  s.paused = mw_player_cmd(0xc0000203u, amp_ids.player_video, 0);
  dly_tsk(100);
  s.at_pause = q.shown.size();
  dly_tsk(500);
  s.after_wait = q.shown.size();
  s.step = AMP_play_ctrl(303, 0);
  dly_tsk(100);
  s.after_step = q.shown.size();
  s.resume = AMP_play_ctrl(310, 0x100);
  collect(q.msgs, 0x40040004u, 20000);
  AMP_play_ctrl(304, 0);
  return s;
}

// The picture held while paused, one more for the step.
void expect_paused_and_stepped(const PauseStep& s, std::size_t pictures) {
  EXPECT_EQ(s.pause, 0);
  EXPECT_EQ(s.paused, 1);
  EXPECT_GT(s.at_pause, 10u);
  EXPECT_LT(s.at_pause, pictures - 10);
  EXPECT_EQ(s.after_wait, s.at_pause) << "paused: no picture comes";
  EXPECT_EQ(s.step, 0);
  EXPECT_EQ(s.after_step, s.at_pause + 1) << "one step, one picture";
  EXPECT_EQ(s.resume, 0);
}

// Each shown picture is one of ffmpeg's after the one before it.
void expect_in_ffmpegs_order(const std::vector<Shown>& shown, const Clip& c, bool timed) {
  std::ostringstream seen;
  for (const Shown& sh : shown) {
    const auto at = std::find(c.md5.begin(), c.md5.end(), sh.md5);
    seen << (at == c.md5.end() ? -1 : at - c.md5.begin()) << "@" << sh.pts / kTick << ' ';
  }
  SCOPED_TRACE("shown (index@time): " + seen.str());
  std::size_t next = 0;
  for (std::size_t j = 0; j < shown.size(); ++j) {
    const auto at = std::find(c.md5.begin() + static_cast<std::ptrdiff_t>(next), c.md5.end(), shown[j].md5);
    ASSERT_NE(at, c.md5.end()) << "shown picture " << j << " is not ffmpeg's next";
    const auto k = static_cast<std::size_t>(at - c.md5.begin());
    if (timed) {
      EXPECT_EQ(shown[j].pts, (k + 1) * kTick) << "shown picture " << j;
    }
    next = k + 1;
  }
}

// Each picture shown is ffmpeg's of its index, at (index + 1) x 3003.
void expect_pictures(const Played& p, const Clip& c) {
  ASSERT_EQ(p.shown.size(), c.md5.size()) << p.tail;
  for (std::size_t k = 0; k < p.shown.size(); ++k) {
    EXPECT_EQ(p.shown[k].md5, c.md5[k]) << "picture " << k;
    EXPECT_EQ(p.shown[k].pts, (k + 1) * kTick) << "picture " << k;
  }
}

}  // namespace

// Recorded, opened at 1x, played to its end: every picture of the clip is
// shown once, in order, each the picture ffmpeg decodes at that index, at
// its time; the end comes as 0x40040001 then 0x40040004 and the time
// reads as the clip's length.
TEST(PlayerCard, ARecordedClipPlaysToItsEndPictureForPicture) {
  require_tools();
  const Clip& c = clip(3);
  ASSERT_GT(c.md5.size(), 60u);
  int open = -2, cur_ms = -1, stop = -2;
  Played p = record_and_play("play_1x", c, false, [&](Played& q) {
    open = AMP_play_open(u"D:\\CLIP0001.MP4", 2);
    collect(q.msgs, 0x40040004u, 20000);
    cur_ms = AMP_play_get_cur_time();
    stop = AMP_play_ctrl(304, 0);
  });
  ASSERT_TRUE(p.finished);
  EXPECT_EQ(open, 0);
  EXPECT_EQ(stop, 0);
  EXPECT_EQ(p.rec.vcfno, c.md5.size());
  expect_ended(p);
  EXPECT_EQ(cur_ms, static_cast<int>(c.md5.size() * kTick / 90)) << "the time at the end is the clip's length";
  expect_pictures(p, c);
}

// A clip with its sound played to its end at 1x: the output's A/V check
// follows the picture on show, not the first picture's time given once as
// the audio starts (held, it read every 21st buffer as early and played it
// twice: 3 in this clip). The picture on show trails the clock by up to a
// picture, so one buffer may still read as early at the window's edge.
TEST(PlayerCard, AClipsSoundFollowsThePictureOnShowToTheEnd) {
  require_tools();
  const Clip& c = clip(3);
  UW early = 0, late = 0, played = 0;
  Played p = record_and_play("play_av_step", c, true, [&](Played& q) {
    ASSERT_EQ(AMP_play_open(u"D:\\CLIP0001.MP4", 2), 0);
    // The output's counters go with its stop at the sound's end: read while
    // it plays.
    collect(q.msgs, 0x40040004u, 20000, [&] {
      const aout_record_t& o = *aout_record();
      early = std::max(early, o.early_count);
      late = std::max(late, o.late_count);
      played = std::max(played, o.played_frames);
    });
    AMP_play_ctrl(304, 0);
  });
  ASSERT_TRUE(p.finished);
  expect_ended(p);
  EXPECT_GT(played, 30u) << "the sound played" << p.tail;
  EXPECT_LE(early, 1u) << "buffers played twice as early" << p.tail;
  EXPECT_EQ(late, 0u) << "buffers dropped as late" << p.tail;
}

// A clip with its sound, paused after a second: the picture stays, the
// player says it is paused; a step shows the next picture; 1x goes on from
// there to the end, every picture once and in order.
TEST(PlayerCard, PauseHoldsThePictureAStepShowsTheNextAndPlayGoesOn) {
  require_tools();
  const Clip& c = clip(3);
  PauseStep s;
  const std::string wav = temp_path("play_pause_speaker.wav");
  std::remove(wav.c_str());
  tsup::remove_after_test(wav);
  Played p = record_and_play("play_pause", c, true, [&](Played& q) {
    ASSERT_EQ(AMP_play_open(u"D:\\CLIP0001.MP4", 2), 0);
    s = pause_step_and_play_on(q);
  }, wav);
  ASSERT_TRUE(p.finished);
  // The clip's sound reached the speaker: at least two of its three seconds
  // are not silent.
  int st = 0;
  const std::string loud = run(tsup::python3() + " -c \"import wave,array,sys\n"
                               "w=wave.open(sys.argv[1]);a=array.array('h',w.readframes(w.getnframes()))\n"
                               "print(sum(1 for i in range(0,len(a),2) if abs(a[i])>64), w.getframerate())\" " + wav, &st);
  ASSERT_EQ(st, 0) << loud;
  std::istringstream in(loud);
  long frames = 0, rate = 0;
  in >> frames >> rate;
  EXPECT_GT(rate, 0) << loud;
  EXPECT_GT(frames, 2 * rate) << loud << p.tail;
  expect_paused_and_stepped(s, c.md5.size());
  expect_ended(p);
  expect_pictures(p, c);
}

// Open, half a second of play and a stop with 0, over and over: the
// firmware heap and the player's message pool end each cycle as after the
// first, and every open plays.
TEST(PlayerCard, OpenPlayStopCyclesGiveBackTheirMemory) {
  require_tools();
  const Clip& c = clip(3);
  std::vector<std::uint32_t> heap;
  std::vector<int> opens;
  std::vector<std::size_t> pictures;
  bool pool_free = false;
  Played p = record_and_play("play_cycles", c, true, [&](Played& q) {
    for (int k = 0; k < 6; ++k) {
      const std::size_t before = q.shown.size();
      opens.push_back(AMP_play_open(u"D:\\CLIP0001.MP4", 2));
      dly_tsk(500);
      AMP_play_ctrl(304, 0);
      pictures.push_back(q.shown.size() - before);
      heap.push_back(mw_mpl_chk(MW_MPL_FW_HEAP));
    }
    // Every message buffer is back: the whole pool in one piece.
    void* all = nullptr;
    pool_free = mw_player_cmd(0xc0000007u, 7000, reinterpret_cast<VP_INT>(&all)) == 0;
  });
  ASSERT_TRUE(p.finished);
  ASSERT_EQ(heap.size(), 6u);
  for (std::size_t k = 0; k < heap.size(); ++k) {
    EXPECT_EQ(opens[k], 0) << "cycle " << k;
    EXPECT_GT(pictures[k], 5u) << "cycle " << k;
    EXPECT_EQ(heap[k], heap[0]) << "cycle " << k;
  }
  EXPECT_TRUE(pool_free);
  EXPECT_EQ(std::count(p.msgs.begin(), p.msgs.end(), 0x4004000du), 0);
}

// Macroblock errors past the demultiplexer's limit while playing: one
// run-time error, the error stop's two notices and no end; the DSP is idle.
TEST(PlayerCard, DecoderErrorsPastTheLimitStopThePlayer) {
  require_tools();
  const Clip& c = clip(6);  // longer than 101 output frames of errors
  int state = -1;
  Played p = record_and_play("play_errors", c, false, [&](Played& q) {
    ASSERT_EQ(AMP_play_open(u"D:\\CLIP0001.MP4", 2), 0);
    dly_tsk(300);
    fwh::board().dsp().inject_error(0x1c, 101);
    collect(q.msgs, 0x4004000du, 5000);
    state = mw_player_cmd(0xc0000209u, amp_ids.player_video, 0);
    AMP_play_ctrl(304, 0);
  });
  ASSERT_TRUE(p.finished);
  EXPECT_EQ(state, static_cast<int>(VIDEO_STOPPED));
  EXPECT_EQ(index_of(p.msgs, 0x40040004u) + 1, index_of(p.msgs, 0x4004000du)) << hex(p.msgs) << p.tail;
  EXPECT_EQ(std::count(p.msgs.begin(), p.msgs.end(), 0x40040001u), 0) << hex(p.msgs);
  EXPECT_EQ(std::count(p.msgs.begin(), p.msgs.end(), 0x4004000du), 1) << hex(p.msgs) << p.tail;
  EXPECT_NE(p.tail.find("DMGR: Detected MB error from ucode, send DSP_RUN_TIME_ERROR msg"), std::string::npos) << p.tail;
  EXPECT_LT(p.shown.size(), c.md5.size()) << "stopped before the end";
}

// Shown pictures with the output frame each came on and its virtual time.
struct Timed {
  std::string md5;
  std::uint32_t pts;
  std::uint64_t frame;
  double s;
};

// Notes each picture the DSP shows into timed.
void note_timed(std::vector<Timed>& timed) {
  fwh::board().dsp().set_picture_hook([&timed](const dspm::Picture& pic, std::uint32_t pts, std::uint64_t frame) {
    timed.push_back({dspm::picture_md5(pic), pts, frame, static_cast<double>(sim::world().now()) / sim::kSec});
  });
}

// Seconds of clip time, n frame durations at speed / 0x100.
double clip_s(double frames, double speed) { return frames * kTick / 90000.0 * 0x100 / speed; }
// The pictures show on the LCD's frames (about 60 Hz): an output frame's error.
constexpr double kOutFrameS = 1001.0 / 60000.0;

// 4x scans from the open, forward (310) and backward (311): the demuxer
// feeds only the I pictures (every 15th), the decoder's clock runs four
// times real time and shows each I picture when it reaches it,
// ffmpeg's picture of that index at its own time; forward from the first,
// backward from the last to the first. Each scan runs out with 0x40040001
// and 0x40040004; the state was the scan's and the player was not paused.
// Only the IDR pictures bring a GOP header forward: the I pictures between
// are timed by their order in the stream.
TEST(PlayerCard, FourTimesScansShowTheIPicturesAtFourTimesTheirPaceBothWays) {
  require_tools();
  const Clip& c = clip(10);  // longer than a scan's prefeed of 16 I pictures
  const std::size_t n_i = (c.md5.size() + 14) / 15;
  for (const std::uint32_t op : {310u, 311u}) {
    SCOPED_TRACE(op);
    std::vector<Timed> timed;
    int open = -2, scan = -2, state = -1, parked = -1, paused = -1;
    Played p = record_and_play(op == 310 ? "play_scan4" : "play_bscan4", c, false, [&](Played& q) {
      note_timed(timed);
      open = AMP_play_open(u"D:\\CLIP0001.MP4", 0);
      scan = AMP_play_ctrl(op, 0x400);
      state = mw_player_cmd(0xc0000209u, amp_ids.player_video, 0);
      parked = static_cast<int>(plyr_video_of(plyr_pipe_context(&plyr_video_pipe, 0)).parked_state);
      paused = mw_player_cmd(0xc0000203u, amp_ids.player_video, 0);
      collect(q.msgs, 0x40040004u, 20000);
      AMP_play_ctrl(304, 0);
    });
    ASSERT_TRUE(p.finished);
    EXPECT_EQ(open, 0);
    EXPECT_EQ(scan, 0) << p.tail;
    // Backward the prefeed (32 pictures) takes in the whole clip: its end
    // is armed at once and the scan waits parked.
    EXPECT_EQ(op == 311 && state == static_cast<int>(VIDEO_TRANSIT) ? parked : state,
              static_cast<int>(op == 310 ? VIDEO_FWD_SCAN : VIDEO_BWD_SCAN));
    EXPECT_EQ(paused, 0);
    expect_ended(p);
    std::string seq;
    for (const Timed& t : timed) seq += std::to_string(t.pts / kTick) + "@" + std::to_string(t.frame) + " ";
    ASSERT_EQ(timed.size(), n_i) << seq;
    for (std::size_t j = 0; j < timed.size(); ++j) {
      const std::size_t k = (op == 310 ? j : n_i - 1 - j) * 15;
      EXPECT_EQ(timed[j].md5, c.md5[k]) << "I picture " << k;
      EXPECT_EQ(timed[j].pts, (k + 1) * kTick) << "I picture " << k;
      if (j == 0) continue;
      // 15 frame times at 4x in real time, to an output frame.
      EXPECT_NEAR(timed[j].s - timed[j - 1].s, clip_s(15, 0x400), kOutFrameS) << "I picture " << k;
    }
    EXPECT_NEAR(timed.back().s - timed.front().s, clip_s((n_i - 1) * 15.0, 0x400), kOutFrameS);
  }
}

// Backward at 1x from the open: every picture of the clip once, last first,
// each ffmpeg's picture of its index at its own time, at 1x pace; the play
// runs out at the first picture with 0x40040001 and 0x40040004.
TEST(PlayerCard, BackwardAtOneTimesShowsEveryPictureLastFirst) {
  require_tools();
  const Clip& c = clip(3);
  std::vector<Timed> timed;
  int scan = -2;
  Played p = record_and_play("play_back1x", c, false, [&](Played& q) {
    note_timed(timed);
    ASSERT_EQ(AMP_play_open(u"D:\\CLIP0001.MP4", 0), 0);
    scan = AMP_play_ctrl(311, 0x100);
    collect(q.msgs, 0x40040004u, 20000);
    AMP_play_ctrl(304, 0);
  });
  ASSERT_TRUE(p.finished);
  EXPECT_EQ(scan, 0) << p.tail;
  expect_ended(p);
  std::string seq;
  for (const Timed& t : timed) seq += std::to_string(t.pts / kTick) + "@" + std::to_string(t.frame) + " ";
  ASSERT_EQ(timed.size(), c.md5.size()) << seq;
  for (std::size_t j = 0; j < timed.size(); ++j) {
    const std::size_t k = c.md5.size() - 1 - j;
    EXPECT_EQ(timed[j].md5, c.md5[k]) << "picture " << k;
    EXPECT_EQ(timed[j].pts, (k + 1) * kTick) << "picture " << k;
  }
  // At 1x in real time: the clip's length from the last picture to the first.
  EXPECT_NEAR(timed.back().s - timed.front().s, clip_s(c.md5.size() - 1.0, 0x100), 3 * kOutFrameS);
}

// Paused after a second of play, single steps: forward shows the next
// picture, the first step back turns the decoder round and shows the one
// before, the next step back the one before that. Opened paused at the
// first picture, backward ends at once with 0x40040001, 0x40040004.
TEST(PlayerCard, StepsGoBothWaysAndBackwardAtTheFirstPictureEnds) {
  require_tools();
  const Clip& c = clip(3);
  std::vector<Shown> after;  // the picture shown after each operation
  int back_at_start = -2, state = -1;
  std::size_t msgs_before_end = 0;
  Played p = record_and_play("play_steps", c, false, [&](Played& q) {
    auto now = [&] {
      dly_tsk(200);
      after.push_back(q.shown.empty() ? Shown{} : q.shown.back());
    };
    ASSERT_EQ(AMP_play_open(u"D:\\CLIP0001.MP4", 2), 0);
    dly_tsk(1000);
    ASSERT_EQ(AMP_play_ctrl(312, 0), 0);
    now();
    for (const int dir : {0, 1, 1}) {
      ASSERT_EQ(AMP_play_ctrl(303, dir), 0);
      now();
    }
    AMP_play_ctrl(304, 0);
    collect(q.msgs, 0x40040004u, 1000);
    msgs_before_end = q.msgs.size();
    ASSERT_EQ(AMP_play_open(u"D:\\CLIP0001.MP4", 1), 0);
    now();
    back_at_start = AMP_play_ctrl(311, 0x100);
    collect(q.msgs, 0x40040001u, 5000);
    collect(q.msgs, 0x40040004u, 1000);
    state = mw_player_cmd(0xc0000209u, amp_ids.player_video, 0);
    AMP_play_ctrl(304, 0);
  });
  ASSERT_TRUE(p.finished);
  ASSERT_EQ(after.size(), 5u);
  const std::uint32_t k = after[0].pts / kTick - 1;  // the paused picture
  ASSERT_GE(k, 10u) << p.tail;
  const std::uint32_t want[] = {k, k + 1, k, k - 1, 0};
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].pts, (want[i] + 1) * kTick) << "operation " << i << p.tail;
    EXPECT_EQ(after[i].md5, c.md5[want[i]]) << "operation " << i;
  }
  EXPECT_EQ(back_at_start, 0);
  EXPECT_EQ(state, static_cast<int>(VIDEO_STOPPED));
  const std::vector<std::uint32_t> end(p.msgs.begin() + static_cast<std::ptrdiff_t>(msgs_before_end), p.msgs.end());
  EXPECT_EQ(index_of(end, 0x40040001u) + 1, index_of(end, 0x40040004u)) << hex(p.msgs);
  EXPECT_LT(index_of(end, 0x40040004u), static_cast<std::ptrdiff_t>(end.size())) << hex(p.msgs);
}

namespace {

std::uint32_t heap_free() {
  T_RMPL r{};
  ref_mpl(HEAP_MPLID, &r);
  return static_cast<std::uint32_t>(r.fmplsz);
}

// Where the software path stands: jobs queued, the input read up to its
// last byte written, the output ring read empty, pictures refused.
struct SoftwareState {
  int jobs = -1;
  bool input_read = false, output_read = false;
  std::uint32_t refused = ~0u;
};
SoftwareState software_state() {
  SoftwareState s;
  s.jobs = cavld_job_count();
  const int in = iav_published_role(IAV_ROLE_VIDEO_DEC), out = iav_published_role(IAV_ROLE_VIDEO_DEC2);
  s.input_read = in > 0 && iavobj_get_bits_rp(in) == iavobj_get_bits_wp(in);
  s.output_read = out > 0 && out == plyr_cavlc_output_object() && iavobj_get_bits_rp(out) == iavobj_get_bits_wp(out);
  s.refused = plyr_cavlc_refused();
  return s;
}

}  // namespace

// A CAVLC clip of 300 pictures goes through the software path: the demuxer queues its
// pictures as jobs, the worker converts them into the second ring and the
// DSP shows every picture ffmpeg decodes from the clip, in order and at its
// time; at the end no job is left, both rings are read to their last byte
// and nothing was refused; the close gives pool 1 and the firmware heap
// back as they were before the open.
TEST(PlayerCard, ACavlcClipPlaysThroughTheSoftwarePathPictureForPicture) {
  require_tools();
  const Clip& c = cavlc_clip(10);
  ASSERT_EQ(c.md5.size(), 300u);
  int open = -2, stop = -2, again = -2;
  SoftwareState at_end;
  std::uint32_t pool_before = 0, pool_after = 0, heap_before = 0, heap_after = 0;
  std::size_t first_run = 0;
  std::vector<std::uint32_t> first_msgs;
  Played p = record_and_play("play_cavlc", c, false, [&](Played& q) {
    open = AMP_play_open(u"D:\\CLIP0001.MP4", 2);
    collect(q.msgs, 0x40040004u, 30000);
    at_end = software_state();
    stop = AMP_play_ctrl(304, 0);
    first_run = q.shown.size();
    first_msgs = std::move(q.msgs);
    q.msgs.clear();
    // The first open leaves the player's own lasting records; a second
    // run must give back all it takes.
    pool_before = heap_free();
    heap_before = mw_mpl_chk(MW_MPL_FW_HEAP);
    again = AMP_play_open(u"D:\\CLIP0001.MP4", 2);
    collect(q.msgs, 0x40040004u, 30000);
    AMP_play_ctrl(304, 0);
    pool_after = heap_free();
    heap_after = mw_mpl_chk(MW_MPL_FW_HEAP);
  });
  ASSERT_TRUE(p.finished);
  EXPECT_EQ(open, 0) << p.tail;
  EXPECT_EQ(stop, 0);
  EXPECT_EQ(again, 0);
  Played first = p;
  first.msgs = first_msgs;
  first.shown.resize(first_run);
  expect_ended(first);
  expect_pictures(first, c);
  EXPECT_EQ(at_end.jobs, 0);
  EXPECT_TRUE(at_end.input_read) << "the input read up to the clip's last byte";
  EXPECT_TRUE(at_end.output_read) << "the output ring empties";
  EXPECT_EQ(at_end.refused, 0u);
  // The second run (the pipe already in play) ends the same way and shows
  // the same pictures.
  EXPECT_EQ(index_of(p.msgs, 0x40040001u) + 1, index_of(p.msgs, 0x40040004u)) << hex(p.msgs) << p.tail;
  EXPECT_EQ(std::count(p.msgs.begin(), p.msgs.end(), 0x4004000du), 0) << hex(p.msgs) << p.tail;
  Played second = p;
  second.shown.erase(second.shown.begin(), second.shown.begin() + static_cast<std::ptrdiff_t>(first_run));
  expect_pictures(second, c);
  EXPECT_EQ(pool_after, pool_before) << "pool 1 as before the open";
  EXPECT_EQ(heap_after, heap_before) << "the heap as before the open";
}

// A CAVLC clip paused after a second holds its picture; a step shows the
// next (the start's synchronous decode and the worker feed it); 1x goes on
// to the end, every picture once and in order.
TEST(PlayerCard, ACavlcClipPausesAndSteps) {
  require_tools();
  const Clip& c = cavlc_clip(3);
  PauseStep s;
  Played p = record_and_play("play_cavlc_step", c, false, [&](Played& q) {
    ASSERT_EQ(AMP_play_open(u"D:\\CLIP0001.MP4", 2), 0);
    s = pause_step_and_play_on(q);
  });
  ASSERT_TRUE(p.finished);
  expect_paused_and_stepped(s, c.md5.size());
  expect_ended(p);
  expect_pictures(p, c);
}

// A 10 s CAVLC clip (no B pictures: M 1) scanned at 2x: the scan feeds
// only the I pictures (every 15th), through the software path, and each
// shows as ffmpeg's picture of that index at its own time, a quarter
// second apart; the scan runs out with 0x40040001 and 0x40040004.
TEST(PlayerCard, ACavlcClipScansAtTwiceItsPace) {
  require_tools();
  const Clip& c = cavlc_clip(10);
  ASSERT_EQ(c.fx.gop_m(), 1);
  const std::size_t n_i = (c.md5.size() + 14) / 15;
  std::vector<Timed> timed;
  int scan = -2, state = -1;
  Played p = record_and_play("play_cavlc_scan", c, false, [&](Played& q) {
    note_timed(timed);
    ASSERT_EQ(AMP_play_open(u"D:\\CLIP0001.MP4", 0), 0);
    scan = AMP_play_ctrl(310, 0x200);
    state = mw_player_cmd(0xc0000209u, amp_ids.player_video, 0);
    collect(q.msgs, 0x40040004u, 30000);
    AMP_play_ctrl(304, 0);
  });
  ASSERT_TRUE(p.finished);
  EXPECT_EQ(scan, 0) << p.tail;
  EXPECT_EQ(state, static_cast<int>(VIDEO_FWD_SCAN));
  ASSERT_EQ(timed.size(), n_i) << p.tail;
  for (std::size_t j = 0; j < timed.size(); ++j) {
    const std::size_t k = j * 15;
    EXPECT_EQ(timed[j].md5, c.md5[k]) << "I picture " << k;
    EXPECT_EQ(timed[j].pts, (k + 1) * kTick) << "I picture " << k;
    if (j == 0) continue;
    EXPECT_NEAR(timed[j].s - timed[j - 1].s, clip_s(15, 0x200), kOutFrameS) << "I picture " << k;
  }
  EXPECT_EQ(index_of(p.msgs, 0x40040001u) + 1, index_of(p.msgs, 0x40040004u)) << hex(p.msgs) << p.tail;
  EXPECT_EQ(std::count(p.msgs.begin(), p.msgs.end(), 0x4004000du), 0) << hex(p.msgs);
}

// Streams the software path cannot take: B pictures of a Main-profile
// CAVLC clip, a 1280x720 picture (3600 macroblocks) and 16x8/8x16/8x8
// partitions. Their pictures are refused, never shown, and count as the
// DSP's own decode errors: past the limit the player stops with 0x40040004
// and 0x4004000d and no end notice; the stop frees the software path.
TEST(PlayerCard, CavlcStreamsTheSoftwarePathRefusesStopThePlayer) {
  require_tools();
  struct Row {
    const char* what;
    double seconds;
    const char* args;
    bool others_are_ffmpegs;  // the pictures not refused decode as ffmpeg's
  };
  const Row rows[] = {
      {"Main with B pictures", 6, "--size 720x480 --profile main --x264 bframes=2", true},
      {"1280x720", 4, "--size 1280x720", true},
      {"16x8 partitions", 6, "--size 720x480 --x264 partitions=p8x8", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Clip& c = cavlc_clip(row.seconds, row.args);
    ASSERT_GT(c.md5.size(), 110u);
    int open = -2, state = -1, out_after = -1;
    std::uint32_t refused = 0, pool_before = 0, pool_after = 0;
    Played p = record_and_play(std::string("play_cavlc_refused") + std::to_string(&row - rows), c, false,
                               [&](Played& q) {
      open = AMP_play_open(u"D:\\CLIP0001.MP4", 2);
      collect(q.msgs, 0x4004000du, 60000);
      state = mw_player_cmd(0xc0000209u, amp_ids.player_video, 0);
      refused = plyr_cavlc_refused();
      AMP_play_ctrl(304, 0);
      out_after = plyr_cavlc_output_object();
      // Opened and stopped once more: the software path gives back its share.
      pool_before = heap_free();
      AMP_play_open(u"D:\\CLIP0001.MP4", 2);
      AMP_play_ctrl(304, 0);
      pool_after = heap_free();
    });
    ASSERT_TRUE(p.finished);
    EXPECT_EQ(open, 0) << p.tail;
    EXPECT_EQ(state, static_cast<int>(VIDEO_STOPPED));
    EXPECT_EQ(index_of(p.msgs, 0x40040004u) + 1, index_of(p.msgs, 0x4004000du)) << hex(p.msgs) << p.tail;
    EXPECT_EQ(std::count(p.msgs.begin(), p.msgs.end(), 0x40040001u), 0) << hex(p.msgs);
    EXPECT_GT(refused, 100u) << p.tail;
    EXPECT_LE(p.shown.size() + refused, c.md5.size()) << "a refused picture is not shown";
    if (row.others_are_ffmpegs) expect_in_ffmpegs_order(p.shown, c, false);
    // The refused pictures are in the total the demuxer's limit reads: each
    // error it counted is among them.
    const std::string mb = "DMGR: Detected MB error from ucode, count ";
    int lines = 0;
    for (std::size_t at = p.console.find(mb); at != std::string::npos; at = p.console.find(mb, at + 1), ++lines) {
      unsigned count = 0, total = 0;
      ASSERT_EQ(std::sscanf(p.console.c_str() + at + mb.size(), "%u, total errors %u", &count, &total), 2);
      EXPECT_GE(total, count) << p.console.substr(at, 80);
    }
    EXPECT_GT(lines, 0);
    EXPECT_EQ(out_after, 0) << "the output ring deleted at the stop";
    EXPECT_EQ(pool_after, pool_before) << "pool 1 as before the open";
  }
}

// Jumps (320) while paused: opened paused, and paused after a second of
// play. Each shows ffmpeg's picture at or after the time asked, at its own
// time: 0 ms is raised to the first picture, a time past the end and the
// clip's own length show the last picture; a step after a jump shows the
// picture after it. Away from the end the player stays paused; a jump into
// the end's window shows its picture and then ends (0x40040001,
// 0x40040004), and the next jump starts again from the stop. No error stop.
TEST(PlayerCard, JumpsWhilePausedShowThePictureAtTheTimeAsked) {
  require_tools();
  const Clip& c = clip(3);
  const std::size_t n = c.md5.size();
  const auto length_ms = static_cast<std::uint32_t>(n * kTick / 90);
  struct Case {
    std::uint32_t op;
    std::uint32_t param;
    std::size_t want;  // index of the picture shown after it
    bool ends;         // into the end's window: shown, then the end
  };
  // The first picture at or after t (ticks): index ceil(t / 3003) - 1.
  const auto at = [&](std::uint32_t ms) { return std::min<std::size_t>((ms * 90u + kTick - 1) / kTick - 1, n - 1); };
  const std::vector<Case> opened = {
      {320, 1000, at(1000), false},     {303, 0, at(1000) + 1, false},
      {320, 0, 0, false},               {320, 2500, at(2500), false},
      {320, length_ms, n - 1, true},    {320, 3600000, n - 1, true},
      {320, 400, at(400), false},       {320, length_ms - 40, at(length_ms - 40), true},
  };
  const std::vector<Case> played = {
      {320, 500, at(500), false}, {320, 2000, at(2000), false}, {320, 0xffffffffu, n - 1, true}};
  struct Seen {
    int result;
    std::size_t fresh;  // pictures shown by the operation
    Shown last;
    int paused;
  };
  std::vector<Seen> seen;
  Played p = record_and_play("play_jump", c, false, [&](Played& q) {
    const auto run_cases = [&](const std::vector<Case>& cases) {
      for (const Case& k : cases) {
        const std::size_t before = q.shown.size();
        const int r = AMP_play_ctrl(k.op, k.param);
        dly_tsk(300);
        seen.push_back({r, q.shown.size() - before, q.shown.empty() ? Shown{} : q.shown.back(),
                        mw_player_cmd(0xc0000203u, amp_ids.player_video, 0)});
      }
    };
    ASSERT_EQ(AMP_play_open(u"D:\\CLIP0001.MP4", 1), 0);
    dly_tsk(200);
    run_cases(opened);
    AMP_play_ctrl(304, 0);
    ASSERT_EQ(AMP_play_open(u"D:\\CLIP0001.MP4", 2), 0);
    dly_tsk(1000);
    ASSERT_EQ(AMP_play_ctrl(312, 0), 0);
    dly_tsk(200);
    run_cases(played);
    collect(q.msgs, 0x4004000du, 200);
    AMP_play_ctrl(304, 0);
  });
  ASSERT_TRUE(p.finished);
  std::vector<Case> all = opened;
  all.insert(all.end(), played.begin(), played.end());
  ASSERT_EQ(seen.size(), all.size()) << p.tail;
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i) + ": " + std::to_string(all[i].op) + " " + std::to_string(all[i].param));
    EXPECT_EQ(seen[i].result, 0);
    EXPECT_GE(seen[i].fresh, 1u) << p.tail;
    EXPECT_EQ(seen[i].last.pts, (all[i].want + 1) * kTick) << p.tail;
    EXPECT_EQ(seen[i].last.md5, c.md5[all[i].want]);
    EXPECT_EQ(seen[i].paused, all[i].ends ? 0 : 1);
  }
  const auto ends = std::count_if(all.begin(), all.end(), [](const Case& k) { return k.ends; });
  EXPECT_EQ(std::count(p.msgs.begin(), p.msgs.end(), 0x4004000du), 0) << hex(p.msgs) << p.tail;
  EXPECT_EQ(std::count(p.msgs.begin(), p.msgs.end(), 0x40040001u), ends) << hex(p.msgs) << p.tail;
  EXPECT_EQ(std::count(p.msgs.begin(), p.msgs.end(), 0x40040004u), ends) << hex(p.msgs) << p.tail;
}

// A jump (320) while playing at 1x into a GOP opened by a non-IDR I
// picture: play goes on from the picture after the time asked, every
// picture once and in order, each ffmpeg's of its index at its time, to
// the end with 0x40040001 and 0x40040004.
TEST(PlayerCard, AJumpWhilePlayingGoesOnFromTheTimeAsked) {
  require_tools();
  const Clip& c = clip(3);
  int jump = -2;
  std::size_t before = 0;
  Played p = record_and_play("play_jump1x", c, false, [&](Played& q) {
    ASSERT_EQ(AMP_play_open(u"D:\\CLIP0001.MP4", 2), 0);
    dly_tsk(300);
    jump = AMP_play_ctrl(320, 1000);
    before = q.shown.size();
    collect(q.msgs, 0x40040004u, 20000);
    AMP_play_ctrl(304, 0);
  });
  ASSERT_TRUE(p.finished);
  EXPECT_EQ(jump, 0);
  expect_ended(p);
  ASSERT_GT(before, 0u);
  ASSERT_LT(before, p.shown.size()) << p.tail;
  // The first picture after the jump is the one following 1000 ms.
  const std::size_t first = (90000 + kTick + kTick - 1) / kTick - 1;
  const std::size_t jumped = std::find_if(p.shown.begin(), p.shown.end(),
                                          [&](const Shown& s) { return s.pts == (first + 1) * kTick; }) -
                             p.shown.begin();
  ASSERT_LT(jumped, p.shown.size()) << p.tail;
  EXPECT_LE(jumped, before) << "shown before the jump returned";
  ASSERT_EQ(p.shown.size() - jumped, c.md5.size() - first) << p.tail;
  for (std::size_t k = first; k < c.md5.size(); ++k) {
    const Shown& s = p.shown[jumped + (k - first)];
    EXPECT_EQ(s.pts, (k + 1) * kTick) << "picture " << k;
    EXPECT_EQ(s.md5, c.md5[k]) << "picture " << k;
  }
}

// An output device change (the panel's 320x240 mode to its 360x240 one)
// while a 10 s clip plays or is paused: the player stops decoding for the
// change and afterwards goes on where it was. Paused, the same picture
// comes back at its own time and the player stays paused until 1x resumes
// it; playing, the pictures go on in ffmpeg's order from the one shown
// before the change. Either way the clip then plays to its end with
// 0x40040001 and 0x40040004 and no error stop.
TEST(PlayerCard, AnOutputChangeRestoresWhatWasShown) {
  require_tools();
  const Clip& c = clip(10);
  for (const bool pause : {true, false}) {
    SCOPED_TRACE(pause ? "paused" : "playing");
    int change = -2, state = -1, paused = -1, resume = -2, ms_before = -1, ms_after = -1;
    std::size_t before = 0, after = 0;
    Played p = record_and_play(pause ? "play_vout_paused" : "play_vout_playing", c, false, [&](Played& q) {
      ASSERT_EQ(AMP_play_open(u"D:\\CLIP0001.MP4", 2), 0);
      dly_tsk(1000);
      if (pause) {
        ASSERT_EQ(AMP_play_ctrl(312, 0), 0);
        dly_tsk(200);
      }
      before = q.shown.size();
      ms_before = AMP_play_get_cur_time();
      change = AMP_disp_vout_config(0, 0x24, 0, 0);
      // The restore follows the change's end by 200 ms.
      dly_tsk(600);
      mw_player_cmd(0xc0000200u, amp_ids.player_video, 0);
      state = mw_player_cmd(0xc0000209u, amp_ids.player_video, 0);
      // Fed to the end while paused, the player waits parked.
      if (state == static_cast<int>(VIDEO_TRANSIT))
        state = static_cast<int>(plyr_video_of(plyr_pipe_context(&plyr_video_pipe, 0)).parked_state);
      paused = mw_player_cmd(0xc0000203u, amp_ids.player_video, 0);
      after = q.shown.size();
      ms_after = AMP_play_get_cur_time();
      if (pause) resume = AMP_play_ctrl(310, 0x100);
      collect(q.msgs, 0x40040004u, 20000);
      AMP_play_ctrl(304, 0);
    });
    ASSERT_TRUE(p.finished);
    EXPECT_EQ(change, 0) << p.tail;
    ASSERT_GT(before, 10u) << p.tail;
    ASSERT_LT(before, c.md5.size() - 20) << p.tail;
    const Shown last = p.shown[before - 1];
    std::vector<Shown> then(p.shown.begin() + static_cast<std::ptrdiff_t>(before), p.shown.end());
    expect_in_ffmpegs_order(std::vector<Shown>(p.shown.begin(), p.shown.begin() + static_cast<std::ptrdiff_t>(before)),
                            c, true);
    ASSERT_GT(then.size(), 0u) << "nothing shown after the change" << p.tail;
    if (pause) {
      EXPECT_EQ(state, static_cast<int>(VIDEO_PAUSE));
      EXPECT_EQ(paused, 1);
      EXPECT_EQ(resume, 0);
      EXPECT_EQ(ms_after, ms_before);
      // The restore shows the paused picture again, and only it.
      ASSERT_GT(after, before) << p.tail;
      for (std::size_t k = before; k < after; ++k) {
        EXPECT_EQ(p.shown[k].md5, last.md5) << "shown " << k;
        EXPECT_EQ(p.shown[k].pts, last.pts) << "shown " << k;
      }
    } else {
      EXPECT_EQ(state, static_cast<int>(VIDEO_PLAY));
      EXPECT_EQ(paused, 0);
      EXPECT_GE(ms_after, ms_before);
    }
    // From the picture before the change on, in order, to the last.
    const auto at = std::find(c.md5.begin(), c.md5.end(), last.md5);
    ASSERT_NE(at, c.md5.end());
    std::vector<Shown> on;
    for (const Shown& sh : then)
      if (sh.md5 != last.md5) on.push_back(sh);
    expect_in_ffmpegs_order(on, c, true);
    ASSERT_FALSE(on.empty());
    EXPECT_GT(std::find(c.md5.begin(), c.md5.end(), on.front().md5), at) << "goes on after the picture it left";
    EXPECT_EQ(on.back().md5, c.md5.back()) << "plays to the last picture";
    EXPECT_EQ(index_of(p.msgs, 0x40040001u) + 1, index_of(p.msgs, 0x40040004u)) << hex(p.msgs) << p.tail;
    EXPECT_EQ(std::count(p.msgs.begin(), p.msgs.end(), 0x4004000du), 0) << hex(p.msgs) << p.tail;
  }
}

// The camera's layout for a text playlist: the clips numbered in
// DCIM/100MEDIA, a new list in MISC, opened, naming them by their numbers.
void new_text_playlist(char16_t* list) {
  auto w = [](const void* x) { return reinterpret_cast<VP_INT>(x); };
  G_dcf->cfg.flags &= ~0x10000u;
  ASSERT_EQ(AMP_config_dmf(0, 3, w(&dcfcard::kTestCfg)), 0);
  dcf_wait_refresh(50);
  ASSERT_EQ(AMP_plist_setup(0, w(u"MISC"), w(u"pPist"), w(u"pls"), 4), 0);
  ASSERT_GE(mw_playlist_cmd(0xbd000011u, 0, 0), 0);
  ASSERT_EQ(mw_playlist_cmd(0xbd000022u, w(list), 0), 0);
  ASSERT_EQ(mw_playlist_cmd(0xbd000027u, w(list), 0), 0);
}

// A new DCF movie recorded from `clip` with its sound, in the DMF; its name.
void new_movie(char16_t* name, const Clip& clip) {
  ASSERT_EQ(dmf_create_file(2, u"MP4", name, DCF_NAME_OUT, 0), 0);
  const isofeed::Result r = record_clip(clip, true, name);
  ASSERT_EQ(r.open, 0);
  ASSERT_EQ(r.close, 0);
  ASSERT_GE(dmf_add_obj(2, name), 0);
}

// The movie `name` at the end of the open list.
void add_to_list(const char16_t* list, const char16_t* name) {
  auto w = [](const void* x) { return reinterpret_cast<VP_INT>(x); };
  VP_INT rec[3] = {w(list), 0, w(name)};
  ASSERT_EQ(mw_playlist_cmd(0xbd000030u, w(rec), 0), 0);
}

// Closes the open list and drops the messages so far.
void close_list() {
  ASSERT_EQ(mw_playlist_cmd(0xbd000028u, 0, 0), 0);
  std::uint32_t code = 0;
  while (hmi_trcv_msg(&code, 0) == E_OK) {
  }
}

// A playlist of two recorded clips with their sound, played at 1x: one
// timeline, the second clip's pictures following the first's at their
// times (every picture of both, in order, each ffmpeg's), the sound
// restarted on the second clip after the crossing at the decoder's time
// (the speaker hears the first clip, a dip, then the second), and one
// end: 0x40040001 then 0x40040004.
TEST(PlayerCard, APlaylistsTwoClipsPlayAsOneTimelineWithTheirSound) {
  require_tools();
  const Clip& c = clip(3);
  const std::size_t n = c.md5.size();
  const std::string wav = temp_path("play_plist_speaker.wav");
  std::remove(wav.c_str());
  tsup::remove_after_test(wav);
  int open = -2;
  Played p = record_and_play("play_plist", c, true, [&](Played& q) {
    char16_t list[64] = {};
    ASSERT_NO_FATAL_FAILURE(new_text_playlist(list));
    for (int i = 0; i < 2; ++i) {
      char16_t name[DCF_NAME_OUT] = {};
      ASSERT_NO_FATAL_FAILURE(new_movie(name, c));
      ASSERT_NO_FATAL_FAILURE(add_to_list(list, name));
    }
    ASSERT_NO_FATAL_FAILURE(close_list());
    open = AMP_play_open(list, 2);
    collect(q.msgs, 0x40040004u, 30000);
    AMP_play_ctrl(304, 0);
  }, wav);
  ASSERT_TRUE(p.finished);
  EXPECT_EQ(open, 0) << p.tail;
  EXPECT_EQ(index_of(p.msgs, 0x40040001u) + 1, index_of(p.msgs, 0x40040004u)) << hex(p.msgs) << p.tail;
  EXPECT_EQ(std::count(p.msgs.begin(), p.msgs.end(), 0x4004000du), 0) << hex(p.msgs) << p.tail;
  ASSERT_EQ(p.shown.size(), 2 * n) << p.tail;
  for (std::size_t k = 0; k < p.shown.size(); ++k) {
    EXPECT_EQ(p.shown[k].md5, c.md5[k % n]) << "picture " << k;
    EXPECT_EQ(p.shown[k].pts, (k + 1) * kTick) << "picture " << k;
  }
  EXPECT_NE(p.tail.find("force pause resume audio start"), std::string::npos) << p.tail;
  // The speaker's sound in half seconds: the crossing's restart leaves a
  // dip; both clips' sound is heard, before it and after it.
  int st = 0;
  const std::string loud = run(tsup::python3() + " -c \"import wave,array,sys\n"
                               "w=wave.open(sys.argv[1]);a=array.array('h',w.readframes(w.getnframes()))\n"
                               "r=w.getframerate();l=[1 if abs(a[i])>64 else 0 for i in range(0,len(a),2)]\n"
                               "b=[sum(l[k:k+r//2]) for k in range(0,len(l),r//2)]\n"
                               "on=[k for k in range(len(b)) if b[k]]\n"
                               "d=min(range(on[0]+1,on[-1]),key=lambda k:b[k]) if len(on)>2 else 0\n"
                               "print(r, sum(b[:d]), sum(b[d+1:]), b[d], b)\" " + wav, &st);
  ASSERT_EQ(st, 0) << loud;
  std::istringstream in(loud);
  long rate = 0, before = 0, after = 0, dip = 0;
  in >> rate >> before >> after >> dip;
  EXPECT_GT(rate, 0) << loud;
  EXPECT_LT(dip, rate * 2 / 5) << "a restart, not one sound running on" << loud;
  // The output's buffering delays what the speaker hears and a stop drops
  // it: each clip is heard for less than its 3 s.
  EXPECT_GT(before, rate) << "the first clip's sound" << loud << p.tail;
  EXPECT_GT(after, rate / 2) << "the second clip's sound after the restart" << loud << p.tail;
  EXPECT_NE(p.tail.find("PLYR_VIDEO: audio resume pts"), std::string::npos) << p.tail;
}

// The same recording twice in a playlist: both items share one name, so
// one record of the format cache; the timeline still plays it twice, every
// picture in order at its time, with one end.
TEST(PlayerCard, APlaylistHoldingOneClipTwicePlaysItTwice) {
  require_tools();
  const Clip& c = clip(1);
  const std::size_t n = c.md5.size();
  int open = -2;
  Played p = record_and_play("play_plist_twice", c, true, [&](Played& q) {
    char16_t list[64] = {};
    ASSERT_NO_FATAL_FAILURE(new_text_playlist(list));
    char16_t name[DCF_NAME_OUT] = {};
    ASSERT_NO_FATAL_FAILURE(new_movie(name, c));
    for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(add_to_list(list, name));
    ASSERT_NO_FATAL_FAILURE(close_list());
    open = AMP_play_open(list, 2);
    collect(q.msgs, 0x40040004u, 30000);
    AMP_play_ctrl(304, 0);
  });
  ASSERT_TRUE(p.finished);
  EXPECT_EQ(open, 0) << p.tail;
  EXPECT_EQ(index_of(p.msgs, 0x40040001u) + 1, index_of(p.msgs, 0x40040004u)) << hex(p.msgs) << p.tail;
  EXPECT_EQ(std::count(p.msgs.begin(), p.msgs.end(), 0x4004000du), 0) << hex(p.msgs) << p.tail;
  ASSERT_EQ(p.shown.size(), 2 * n) << p.tail;
  for (std::size_t k = 0; k < p.shown.size(); ++k) {
    EXPECT_EQ(p.shown[k].md5, c.md5[k % n]) << "picture " << k;
    EXPECT_EQ(p.shown[k].pts, (k + 1) * kTick) << "picture " << k;
  }
}

// A playlist of two recordings whose first holds a second mark (a jump
// point half a second in): the list still plays each recording once, every
// picture in order at its time, with one end.
TEST(PlayerCard, DISABLED_APlaylistWithASecondMarkInAClipPlaysEachClipOnce) {
  require_tools();
  const Clip& c = clip(1);
  const std::size_t n = c.md5.size();
  int open = -2, marked = -2, marks = -2;
  auto w = [](const void* x) { return reinterpret_cast<VP_INT>(x); };
  Played p = record_and_play("play_plist_mark", c, true, [&](Played& q) {
    char16_t list[64] = {};
    ASSERT_NO_FATAL_FAILURE(new_text_playlist(list));
    char16_t first[DCF_NAME_OUT] = {};
    for (int i = 0; i < 2; ++i) {
      char16_t name[DCF_NAME_OUT] = {};
      ASSERT_NO_FATAL_FAILURE(new_movie(name, c));
      ASSERT_NO_FATAL_FAILURE(add_to_list(list, name));
      if (i == 0) std::memcpy(first, name, sizeof first);
    }
    std::uint32_t mark[2] = {0, 45000};
    VP_INT mrec[3] = {w(first), 0, w(mark)};
    marked = mw_playlist_cmd(0xbd000039u, w(mrec), 0);
    marks = mw_playlist_cmd(0xbd00002eu, 0, 0);
    ASSERT_NO_FATAL_FAILURE(close_list());
    open = AMP_play_open(list, 2);
    collect(q.msgs, 0x40040004u, 30000);
    AMP_play_ctrl(304, 0);
  });
  ASSERT_TRUE(p.finished);
  ASSERT_EQ(marked, 0) << p.tail;
  EXPECT_EQ(marks, 3);
  EXPECT_EQ(open, 0) << p.tail;
  EXPECT_EQ(index_of(p.msgs, 0x40040001u) + 1, index_of(p.msgs, 0x40040004u)) << hex(p.msgs) << p.tail;
  ASSERT_EQ(p.shown.size(), 2 * n) << "each clip once" << p.tail.substr(p.tail.size() > 1500 ? p.tail.size() - 1500 : 0);
  for (std::size_t k = 0; k < p.shown.size(); ++k) {
    EXPECT_EQ(p.shown[k].md5, c.md5[k % n]) << "picture " << k;
    EXPECT_EQ(p.shown[k].pts, (k + 1) * kTick) << "picture " << k;
  }
}

// A playlist longer than the player's timeline of 64 segments: 65 clips
// are refused by the demultiplexer (an error stop, nothing shown); one
// clip fewer, 64, fills the format cache's 64 movie records with the
// timeline's own and plays every picture of every clip in order at its
// time with one end. Each crossing's step reads the demuxer's records: a
// lookup in the cache could take a slot the timeline plays from.
TEST(PlayerCard, APlaylistOf64ClipsPlaysWholeAnd65AreRefused) {
  require_tools();
  const Clip& c = clip(0.2);
  const std::size_t n = c.md5.size();
  int open65 = -2, open64 = -2, removed = -2;
  std::vector<std::uint32_t> msgs65;
  std::size_t shown65 = 99;
  auto w = [](const void* x) { return reinterpret_cast<VP_INT>(x); };
  Played p = record_and_play("play_plist64", c, true, [&](Played& q) {
    char16_t list[64] = {};
    ASSERT_NO_FATAL_FAILURE(new_text_playlist(list));
    // One recording, copied: 65 clips of the DCF layout.
    char16_t first[DCF_NAME_OUT] = {};
    for (int i = 0; i < 65; ++i) {
      char16_t name[DCF_NAME_OUT] = {};
      ASSERT_EQ(dmf_create_file(2, u"MP4", name, DCF_NAME_OUT, 0), 0);
      if (i == 0) {
        const isofeed::Result r = record_clip(c, true, name);
        ASSERT_EQ(r.open, 0);
        ASSERT_EQ(r.close, 0);
        mw_wcscpy(first, name);
      } else {
        ASSERT_EQ(ff_copy(first, name), 0);
      }
      ASSERT_GE(dmf_add_obj(2, name), 0);
      ASSERT_NO_FATAL_FAILURE(add_to_list(list, name)) << i;
    }
    ASSERT_NO_FATAL_FAILURE(close_list());
    open65 = AMP_play_open(list, 2);
    collect(msgs65, 0x4004000du, 5000);
    shown65 = q.shown.size();
    AMP_play_ctrl(304, 0);
    // The last clip leaves with its only mark.
    ASSERT_EQ(mw_playlist_cmd(0xbd000027u, w(list), 0), 0);
    removed = mw_playlist_cmd(0xbd000031u, w(list), 64);
    ASSERT_NO_FATAL_FAILURE(close_list());
    q.msgs.clear();
    open64 = AMP_play_open(list, 2);
    collect(q.msgs, 0x40040004u, 60000);
    AMP_play_ctrl(304, 0);
  });
  ASSERT_TRUE(p.finished);
  // The open is taken; the demultiplexer refuses the timeline: an error stop.
  EXPECT_EQ(open65, 0) << p.tail;
  EXPECT_EQ(index_of(msgs65, 0x40040004u) + 1, index_of(msgs65, 0x4004000du)) << hex(msgs65);
  EXPECT_EQ(std::count(msgs65.begin(), msgs65.end(), 0x40040001u), 0) << hex(msgs65);
  EXPECT_EQ(shown65, 0u);
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(open64, 0) << p.tail;
  EXPECT_EQ(index_of(p.msgs, 0x40040001u) + 1, index_of(p.msgs, 0x40040004u)) << hex(p.msgs) << p.tail;
  EXPECT_EQ(std::count(p.msgs.begin(), p.msgs.end(), 0x4004000du), 0) << hex(p.msgs) << p.tail;
  ASSERT_EQ(p.shown.size(), 64 * n) << p.tail;
  for (std::size_t k = 0; k < p.shown.size(); ++k) {
    EXPECT_EQ(p.shown[k].md5, c.md5[k % n]) << "picture " << k;
    EXPECT_EQ(p.shown[k].pts, (k + 1) * kTick) << "picture " << k;
  }
}

// A clip of the firmware's TS writer.
void ts_options(isofeed::Options& o) {
  o.ops = &fmt_tsmux;
  o.name = u"D:\\CLIP0001.TS";
}

// A 4x scan (310 forward, 311 backward) from the open of the clip the writer
// records as name, without its sound: the I pictures (every 15th), each
// ffmpeg's picture of its index at its own time, forward from the first,
// backward from the last; the scan runs out with 0x40040001 then 0x40040004.
void scan4_from_open(const std::string& tag, const Clip& c, std::uint32_t op, const char16_t* name,
                     const std::function<void(isofeed::Options&)>& writer) {
  SCOPED_TRACE(tag);
  const std::size_t n_i = (c.md5.size() + 14) / 15;
  std::vector<Timed> timed;
  int open = -2, scan = -2;
  Played p = record_and_play(tag, c, false, [&](Played& q) {
    note_timed(timed);
    open = AMP_play_open(name, 0);
    scan = AMP_play_ctrl(op, 0x400);
    collect(q.msgs, 0x40040004u, 20000);
    AMP_play_ctrl(304, 0);
  }, "", writer);
  ASSERT_TRUE(p.finished);
  EXPECT_EQ(open, 0) << p.tail;
  EXPECT_EQ(scan, 0) << p.tail;
  expect_ended(p);
  std::string seq;
  for (const Timed& t : timed) seq += std::to_string(t.pts / kTick) + "@" + std::to_string(t.frame) + " ";
  ASSERT_EQ(timed.size(), n_i) << seq << p.tail;
  for (std::size_t j = 0; j < timed.size(); ++j) {
    const std::size_t k = (op == 310 ? j : n_i - 1 - j) * 15;
    EXPECT_EQ(timed[j].md5, c.md5[k]) << "I picture " << k;
    EXPECT_EQ(timed[j].pts, (k + 1) * kTick) << "I picture " << k;
  }
}

namespace {

// The clip, with its sound, recorded by `writer` as name, played at 1x
// until the end notice (or ms): every picture ffmpeg's of its index at
// (index + 1) frames, the end as 0x40040001 then 0x40040004.
void plays_to_its_end(const std::string& tag, const Clip& c, const char16_t* name,
                      const std::function<void(isofeed::Options&)>& writer, int ms) {
  int open = -2;
  Played p = record_and_play(tag, c, true, [&](Played& q) {
    open = AMP_play_open(name, 2);
    collect(q.msgs, 0x40040004u, ms);
    AMP_play_ctrl(304, 0);
  }, "", writer);
  ASSERT_TRUE(p.finished);
  EXPECT_EQ(open, 0) << p.tail;
  expect_ended(p);
  expect_pictures(p, c);
}

}  // namespace

// A clip the firmware's AVCHD writer recorded (192-byte source packets and
// its clip information, with its sound) plays through the player: every
// picture ffmpeg's of its index at its time, the end as 0x40040001 then
// 0x40040004; a 4x backward scan from the open shows the I pictures the
// clip information lists, newest first, each at its time.
TEST(AvchdPlayerCard, AnAvchdClipPlaysAndScansBackwardPictureForPicture) {
  require_tools();
  const Clip& c = clip(10);
  plays_to_its_end("avchd_play_1x", c, u"D:\\00001.MTS", tscard::avchd_options, 40000);
  scan4_from_open("avchd_bscan4", c, 311, u"D:\\00001.MTS", tscard::avchd_options);
}

// A 4x forward scan from the open of an AVCHD clip shows every I picture
// the clip information lists, the last included, then runs out.
TEST(AvchdPlayerCard, AFourTimesForwardScanShowsEveryIPictureAndEnds) {
  require_tools();
  scan4_from_open("avchd_fscan4", clip(10), 310, u"D:\\00001.MTS", tscard::avchd_options);
}

// A clip of the TS writer plays through the player picture for picture,
// each at (index + 1) frames: the reader's time line starts a frame before
// the first picture's presentation time, not its decoding time (three
// frames earlier, which showed every picture three frames late).
TEST(TsPlayerCard, ATsClipPlaysToItsEndPictureForPicture) {
  require_tools();
  plays_to_its_end("ts_play_1x", clip(3), u"D:\\CLIP0001.TS", ts_options, 20000);
}

namespace {

// Copies the first n bytes of a card file (all of it when n is 0) to `to`.
void copy_head(const char16_t* from, const char16_t* to, std::uint32_t n) {
  ff_file_t* in = ff_fopen(from, u"r");
  ff_file_t* out = ff_fopen(to, u"w");
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  std::vector<std::uint8_t> buf(65536);
  for (bool all = n == 0;;) {
    const std::uint32_t want = all ? 65536u : std::min<std::uint32_t>(n, 65536);
    if (want == 0) break;
    const std::uint32_t got = ff_fread(buf.data(), 1, want, in);
    ASSERT_EQ(ff_fwrite(buf.data(), 1, got, out), got);
    if (got < want) {
      EXPECT_TRUE(all) << "the file ends early";
      break;
    }
    if (!all) n -= got;
  }
  ff_fclose(in);
  ff_fclose(out);
}

// The display indices of the pictures whole in a cut transport stream, as
// ffprobe lists its video packets: the last one in decoding order runs into
// the torn packet (or may go on past the cut) and is not whole.
std::vector<std::size_t> whole_pictures(const std::string& file) {
  int st = 0;
  const std::string out = run("ffprobe -v error -select_streams v:0 -show_entries packet=pts -of csv=p=0 " + file, &st);
  EXPECT_EQ(st, 0) << out;
  std::vector<std::int64_t> pts;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) pts.push_back(std::stoll(line));
  if (pts.empty()) return {};
  pts.pop_back();
  const std::int64_t first = *std::min_element(pts.begin(), pts.end());
  std::vector<std::size_t> k;
  for (std::int64_t t : pts) k.push_back(static_cast<std::size_t>((t - first) / kTick));
  std::sort(k.begin(), k.end());
  return k;
}

// The pictures whole in a cut clip (display indices, rising) each shown as
// ffmpeg's picture of its index, in order.
void expect_whole_shown(const Played& p, const Clip& c, const std::vector<std::size_t>& whole) {
  std::string seen;
  for (std::size_t k : whole) seen += std::to_string(k) + " ";
  ASSERT_EQ(p.shown.size(), whole.size()) << seen << p.tail;
  for (std::size_t j = 0; j < whole.size(); ++j) {
    EXPECT_EQ(p.shown[j].md5, c.md5[whole[j]]) << "picture " << whole[j];
    // The decoder counts the pictures it shows: one after a dropped one
    // takes the dropped one's time.
    EXPECT_EQ(p.shown[j].pts, (j + 1) * kTick) << "picture " << whole[j];
  }
}

}  // namespace

// A clip whose file ends inside a packet (a card pulled during a copy, a
// power cut): the player shows the pictures whole in the file, each
// ffmpeg's of its index and in order, and the play ends with 0x40040001
// then 0x40040004 instead of waiting for data that never comes; its length
// reaches the latest whole picture. A TS and an AVCHD clip (its clip
// information listing the whole recording); an MP4 cut short has no index
// and is refused at the open.
TEST(TsPlayerCard, AClipFileCutInsideAPacketPlaysWhatItHoldsAndEnds) {
  require_tools();
  const Clip& c = clip(3);
  struct Row {
    const char* tag;
    std::function<void(isofeed::Options&)> writer;
    const char16_t* name;
    const char16_t* cut;
    const char16_t* info;      // the clip information copied beside the cut
    const char16_t* cut_info;
    const char* refused;       // the open's message when it refuses
    const char* cut_8;         // the cut's name on the card image
    std::uint32_t back;        // the cut: 100 bytes into the last whole packet but this many
  };
  const Row rows[] = {
      {"ts_play_cut", ts_options, u"D:\\CLIP0001.TS", u"D:\\CUT0001.TS", nullptr, nullptr, nullptr, "CUT0001.TS", 20},
      {"avchd_play_cut", tscard::avchd_options, u"D:\\00001.MTS", u"D:\\00002.MTS", u"D:\\00001.CPI",
       u"D:\\00002.CPI", nullptr, "00002.MTS", 400},
      {"mp4_play_cut", nullptr, u"D:\\CLIP0001.MP4", u"D:\\CUT0001.MP4", nullptr, nullptr,
       "ISO demuxer: D:\\CUT0001.MP4 is not valid", "CUT0001.MP4", 20},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tag);
    int open = -2;
    std::uint32_t frames = 0;
    Played p = record_and_play(row.tag, c, true, [&](Played& q) {
      ff_stat_t st{};
      ASSERT_EQ(ff_stat(row.name, &st), 0);
      ASSERT_GT(st.size, 188u * 200);
      const std::uint32_t stride = row.info != nullptr ? 192 : 188;
      copy_head(row.name, row.cut, (static_cast<std::uint32_t>(st.size) / stride - row.back) * stride + 100);
      if (row.info != nullptr) copy_head(row.info, row.cut_info, 0);
      open = AMP_play_open(row.cut, 2);
      if (const fmt_movie_t* mv = fmt_cache_movie(row.cut)) frames = mv->vcfno;
      collect(q.msgs, 0x40040004u, 20000);
      AMP_play_ctrl(304, 0);
    }, "", row.writer);
    ASSERT_TRUE(p.finished);
    if (row.refused != nullptr) {
      EXPECT_NE(open, 0);
      EXPECT_NE(p.console.find(row.refused), std::string::npos) << p.tail;
      EXPECT_TRUE(p.shown.empty());
      continue;
    }
    EXPECT_EQ(open, 0) << p.tail;
    expect_ended(p);
    const std::string name = tscard::copy_out(p.img, "/" + std::string(row.cut_8), row.tag);
    tsup::remove_after_test(name);
    const std::vector<std::size_t> whole = whole_pictures(name);
    std::string seen;
    for (std::size_t k : whole) seen += std::to_string(k) + " ";
    // The packets cut held the last pictures: a few of them.
    ASSERT_GE(whole.size() + 3 + row.back / 40, c.md5.size()) << seen;
    // The clip's length reaches its latest whole picture.
    EXPECT_EQ(frames, whole.back() + 1);
    expect_whole_shown(p, c, whole);
  }
}

namespace {

// A clip of the firmware's AVI writer, its header and index in front of the
// data; past `riff_mib` MiB (0: never) it goes on in an AVIX list.
std::function<void(isofeed::Options&)> avi_options(std::uint32_t riff_mib) {
  return [riff_mib](isofeed::Options& o) {
    o.ops = &fmt_avimux;
    o.name = u"D:\\CLIP0001.AVI";
    ASSERT_EQ(fmt_avimux.set(nullptr, MW_FMT_SET_AVI_RIFF_LIMIT, riff_mib != 0 ? riff_mib : 0xffffffffu), 0);
  };
}

// The video chunks of an AVI file, as ffprobe lists them: {payload
// position, size} in file order.
std::vector<std::pair<std::uint64_t, std::uint64_t>> avi_video_chunks(const std::string& file) {
  int st = 0;
  const std::string out =
      run("ffprobe -v error -select_streams v:0 -show_entries packet=pos,size -of csv=p=0 " + file, &st);
  EXPECT_EQ(st, 0) << out;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> v;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const auto comma = line.find(',');
    if (comma != std::string::npos) v.emplace_back(std::stoull(line.substr(comma + 1)), std::stoull(line.substr(0, comma)));
  }
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

// A clip of the AVI writer plays through the player picture for picture,
// each at (index + 1) frames: the reader's time line takes the first
// picture's composition entry as its base (less the muxer's B-picture
// delay, every picture came two frames late).
TEST(AviPlayerCard, AnAviClipPlaysToItsEndPictureForPicture) {
  require_tools();
  plays_to_its_end("avi_play_1x", clip(3), u"D:\\CLIP0001.AVI", avi_options(0), 20000);
}

// An AVI clip whose file ends inside its data (a copy cut short, a card
// pulled): its index in front lists chunks past the end. The player shows
// the pictures whole in the file, each ffmpeg's of its index and in order,
// and the play ends with 0x40040001 then 0x40040004 (it stopped as an error
// at the first entry past the end); the clip counts its whole pictures.
// Cut in the one RIFF list, and inside the AVIX list of a clip that
// continues past 1 MiB.
TEST(AviPlayerCard, AnAviClipCutInsideItsDataPlaysItsWholePicturesAndEnds) {
  require_tools();
  struct Row {
    const char* tag;
    double seconds;
    std::uint32_t riff_mib;
    std::uint32_t cut_permille;  // of the file
  };
  for (const Row& row : {Row{"avi_play_cut", 3, 0, 800}, Row{"avi_play_cut_avix", 6, 1, 900}}) {
    SCOPED_TRACE(row.tag);
    const Clip& c = clip(row.seconds);
    int open = -2;
    std::uint32_t frames = 0, size = 0, cut = 0;
    Played p = record_and_play(row.tag, c, true, [&](Played& q) {
      ff_stat_t st{};
      ASSERT_EQ(ff_stat(u"D:\\CLIP0001.AVI", &st), 0);
      size = static_cast<std::uint32_t>(st.size);
      cut = static_cast<std::uint32_t>(std::uint64_t{size} * row.cut_permille / 1000);
      copy_head(u"D:\\CLIP0001.AVI", u"D:\\CUT0001.AVI", cut);
      open = AMP_play_open(u"D:\\CUT0001.AVI", 2);
      if (const fmt_movie_t* mv = fmt_cache_movie(u"D:\\CUT0001.AVI")) frames = mv->vcfno;
      collect(q.msgs, 0x40040004u, 20000);
      AMP_play_ctrl(304, 0);
    }, "", avi_options(row.riff_mib));
    ASSERT_TRUE(p.finished);
    EXPECT_EQ(open, 0) << p.tail;
    expect_ended(p);
    const std::string whole_file = tscard::copy_out(p.img, "/CLIP0001.AVI", row.tag);
    tsup::remove_after_test(whole_file);
    const std::vector<std::uint8_t> bytes = tsup::read_file(whole_file);
    ASSERT_EQ(bytes.size(), size);
    const auto avix = std::search(bytes.begin(), bytes.end(), "AVIX", "AVIX" + 4) - bytes.begin();
    if (row.riff_mib != 0) {
      ASSERT_LT(static_cast<std::size_t>(avix), bytes.size()) << "an AVIX list";
      ASSERT_LT(static_cast<std::uint32_t>(avix), cut) << "the cut inside it";
    } else {
      EXPECT_EQ(static_cast<std::size_t>(avix), bytes.size());
    }
    // The pictures whole in the cut file, in the file's (decoding) order.
    const auto chunks = avi_video_chunks(whole_file);
    ASSERT_EQ(chunks.size(), c.md5.size());
    std::size_t n = 0;
    while (n < chunks.size() && chunks[n].first + chunks[n].second <= cut) ++n;
    ASSERT_GT(n, c.md5.size() / 2);
    ASSERT_LT(n, c.md5.size());
    EXPECT_EQ(frames, n);
    expect_whole_shown(p, c, c.fx.shown_of_first(n));
  }
}

// A 4x forward scan from the open of a TS clip shows every I picture, the
// last included, then runs out.
TEST(TsPlayerCard, AFourTimesForwardScanShowsEveryIPictureAndEnds) {
  require_tools();
  scan4_from_open("ts_fscan4", clip(10), 310, u"D:\\CLIP0001.TS", ts_options);
}

namespace {

const std::string kPsnr = std::string(PHOTO_TOOLS_DIR) + "/thumb_psnr.py";

bool has(const std::vector<std::uint32_t>& v, std::uint32_t m) { return std::find(v.begin(), v.end(), m) != v.end(); }

// Application messages until a page's end (0x40040006 or 0x40040007) or ms.
std::vector<std::uint32_t> page_end(int ms) {
  std::vector<std::uint32_t> msgs;
  for (int waited = 0; waited < ms; waited += 10) {
    std::uint32_t code = 0;
    while (hmi_trcv_msg(&code, 0) == E_OK) msgs.push_back(code);
    if (has(msgs, 0x40040006u) || has(msgs, 0x40040007u)) return msgs;
    dly_tsk(10);
  }
  return msgs;
}

// The files of the card and, for each, the picture its cell shows.
struct Media {
  std::string card_name;  // under DCIM
  std::string local;      // made here
  std::string ref;        // what the cell should show
};

std::string tmp(const std::string& name) {
  const std::string p = temp_path(name);
  std::remove(p.c_str());
  tsup::remove_after_test(p);
  return p;
}

// A photo with a 160x120 EXIF thumbnail of another scene (the cell must
// show the thumbnail, not the picture).
Media photo(const std::string& tag, const std::string& scene, const std::string& thumb_scene) {
  Media m{tag + ".JPG", tmp("thm_" + tag + ".jpg"), tmp("thm_" + tag + "_ref.ppm")};
  const std::string thumb = tmp("thm_" + tag + "_t.jpg");
  const std::string look = ",gblur=sigma=1.5,lutyuv=y=val*0.75+24 -frames 1 -pix_fmt yuvj422p -huffman default -q:v 2 ";
  rectest::tool("ffmpeg -v error -y -f lavfi -i " + scene + "=s=1280x720 -vf null" + look + m.local);
  rectest::tool("ffmpeg -v error -y -f lavfi -i " + thumb_scene + "=s=160x120 -vf null" + look + thumb);
  rectest::tool("exiftool -q -overwrite_original '-ThumbnailImage<=" + thumb + "' " + m.local);
  const std::string back = tmp("thm_" + tag + "_back.jpg");
  rectest::tool("exiftool -b -ThumbnailImage " + m.local + " > " + back);
  rectest::tool("djpeg -pnm -outfile " + m.ref + " " + back);
  return m;
}

// A JPEG without a thumbnail: its cell shows the whole picture.
Media bare_photo() {
  Media m{"BARE.JPG", tmp("thm_bare.jpg"), tmp("thm_bare_ref.ppm")};
  rectest::tool("ffmpeg -v error -y -f lavfi -i mandelbrot=s=960x720 -vf gblur=sigma=2,lutyuv=y=val*0.75+24 -frames 1 "
                "-pix_fmt yuvj420p -huffman default -q:v 2 " +
                m.local);
  rectest::tool("djpeg -pnm -outfile " + m.ref + " " + m.local);
  return m;
}

// A clip the firmware's MP4 muxer records from a fixture, and the fixture's
// first picture by ffmpeg (the clip has no thumbnail of its own).
// The recorder's movie record names 1280x720 for every fixture: the player
// fits the picture by that size.
Media clip_media(const std::string& tag, const Clip& c) {
  Media m{tag + ".MP4", "", tmp("thm_" + tag + "_ref.pgm")};
  // The luma plane as coded (extractplanes keeps its video range).
  rectest::tool("ffmpeg -v error -y -i " + c.fx.dir + "/src.h264 -frames 1 -vf extractplanes=y,scale=1280:720 " + m.ref);
  return m;
}

std::u16string card_path(const std::string& name) {
  std::u16string p = u"D:\\DCIM\\";
  for (char c : name) p.push_back(static_cast<char16_t>(c));
  return p;
}

// The window table of the LCD as the display stores it.
std::vector<disp_rect_t> lcd_rects() {
  disp_config_t cfg{};
  mw_display_cmd(0xb700001du, 0, reinterpret_cast<VP_INT>(&cfg));
  std::vector<disp_rect_t> r(std::min<std::uint32_t>(disp_config_u32(&cfg, 312), 32));
  for (std::size_t i = 0; i < r.size(); ++i) {
    const int at = 56 + 8 * static_cast<int>(i);
    r[i] = {static_cast<std::int16_t>(disp_config_u16(&cfg, at)), static_cast<std::int16_t>(disp_config_u16(&cfg, at + 2)),
            static_cast<std::int16_t>(disp_config_u16(&cfg, at + 4)),
            static_cast<std::int16_t>(disp_config_u16(&cfg, at + 6))};
  }
  return r;
}

// One page: each name opened with the page's cell count, then the end
// message and a snapshot.
struct Page {
  std::vector<std::uint32_t> msgs;
  std::vector<disp_rect_t> rects;
  bool snapped = false;
};
// `gone`: a file removed from the card right after its open.
Page open_page(const std::vector<std::u16string>& names, const std::string& snap, const char16_t* gone = nullptr) {
  Page p;
  for (const std::u16string& n : names) {
    EXPECT_EQ(AMP_play_open(n.c_str(), static_cast<int>(names.size())), 0);
    if (gone != nullptr && n == gone) {
      EXPECT_EQ(ff_remove(gone), 0);
    }
  }
  p.msgs = page_end(20000);
  dly_tsk(100);
  p.rects = lcd_rects();
  std::string err;
  if (!snap.empty()) {
    p.snapped = soc::vout_snap_png(fwh::board().soc().vout(), snap, &err, false);
    if (!p.snapped) ADD_FAILURE() << err;
  }
  return p;
}

// Each cell's PSNR against its reference, in page order.
std::vector<double> cell_psnr(const std::string& snap, const Page& page, const std::vector<std::string>& refs,
                              std::string* said) {
  std::string args;
  for (std::size_t i = 0; i < refs.size() && i < page.rects.size(); ++i) {
    const disp_rect_t& r = page.rects[i];
    args += " " + std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.w) + "," +
            std::to_string(r.h) + "," + refs[i];
  }
  int st = 0;
  *said = run(tsup::python3() + " " + kPsnr + " " + snap + args + " 2>&1", &st);
  EXPECT_EQ(st, 0) << *said;
  std::vector<double> out;
  std::istringstream in(*said);
  std::string line;
  while (std::getline(in, line)) {
    int n = 0;
    double v = 0;
    if (std::sscanf(line.c_str(), "cell %d psnr %lf", &n, &v) == 2) out.push_back(v);
  }
  return out;
}

}  // namespace

// A page of six (three photos, one without a thumbnail, three clips, one of
// them CAVLC) shows nothing until the sixth open and then each cell as its
// reference; a page of fewer files and a page with a clip removed after
// its open (with and without the open-failure picture) end as they should,
// the next page draws; pages give the HEAP back.
TEST(ThumbCard, APageOfPhotosAndClipsShowsEachCellAsItsReference) {
  for (const char* t : {"mkfs.fat", "fsck.fat", "mcopy", "mmd", "ffmpeg", "exiftool", "djpeg"}) tsup::require_tool(t);
  tsup::require_tool(tsup::python3());
  const Clip& cabac = clip(3);
  const Clip& cavlc = cavlc_clip(3);
  const std::vector<Media> media = {photo("P1", "testsrc2", "smptebars"), photo("P2", "rgbtestsrc", "testsrc"),
                                    bare_photo(),  clip_media("C1", cabac), clip_media("C2", cabac),
                                    clip_media("CV", cavlc)};
  const std::string img = rectest::ucode_card("thumb_card", "THUMBCARD");
  rectest::tool("mmd -i " + img + " ::DCIM");
  for (const Media& m : media)
    if (!m.local.empty()) rectest::tool("mcopy -i " + img + " " + m.local + " ::DCIM/" + m.card_name);
  const std::string snaps[3] = {tmp("thm_page.png"), tmp("thm_few.png"), tmp("thm_fail.png")};

  std::vector<std::u16string> six;
  for (const Media& m : media) six.push_back(card_path(m.card_name));
  Page page, few, cut_alone, with_fail, after;
  std::vector<std::uint32_t> before_last;
  int heap_first = 0, heap_last = 0;
  fwh::Options opts = options();
  opts.until = 900 * sim::kSec;
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_TRUE(fwcard::insert_card(img));
        std::uint32_t slot = 3;
        ASSERT_EQ(AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&slot), 0), 0);
        ASSERT_EQ(AMP_index_setup(0), 0);
        for (const char16_t* name : {u"D:\\DCIM\\C1.MP4", u"D:\\DCIM\\C2.MP4"}) {
          const isofeed::Result rec = record_clip(cabac, false, name);
          ASSERT_EQ(rec.close, 0);
        }
        ASSERT_EQ(record_clip(cavlc, false, u"D:\\DCIM\\CV.MP4").close, 0);
        for (const char16_t* name : {u"D:\\DCIM\\GONE1.MP4", u"D:\\DCIM\\GONE2.MP4"})
          ASSERT_EQ(record_clip(cabac, false, name).close, 0);
        std::uint32_t code = 0;
        while (hmi_trcv_msg(&code, 0) == E_OK) {
        }
        ASSERT_GE(AMP_disp_vout_config(0, 0x26, 0, 0), 0);
        ASSERT_GE(mw_display_cmd(0xb700000bu, 0, 1), 0);
        ASSERT_EQ(AMP_config(8, 0), 0);
        page_end(1000);
        // Nothing is drawn before the last open of the batch.
        for (std::size_t i = 0; i + 1 < six.size(); ++i)
          EXPECT_EQ(AMP_play_open(six[i].c_str(), static_cast<int>(six.size())), 0) << i;
        dly_tsk(1500);
        while (hmi_trcv_msg(&code, 0) == E_OK) before_last.push_back(code);
        EXPECT_EQ(AMP_play_open(six.back().c_str(), static_cast<int>(six.size())), 0);
        page.msgs = page_end(20000);
        dly_tsk(100);
        page.rects = lcd_rects();
        std::string err;
        page.snapped = soc::vout_snap_png(fwh::board().soc().vout(), snaps[0], &err, false);
        // A page of fewer files: cells 0-2 of the table.
        EXPECT_EQ(AMP_play_ctrl(304, 0), 0);
        few = open_page({six[0], six[3], six[5]}, snaps[1]);
        // A clip removed after its open (its cell cannot be read) without an
        // open-failure picture ends its page.
        EXPECT_EQ(AMP_play_ctrl(304, 0), 0);
        cut_alone = open_page({u"D:\\DCIM\\GONE1.MP4", six[1]}, "", u"D:\\DCIM\\GONE1.MP4");
        // With one, that cell shows it and the next cells draw.
        EXPECT_EQ(mw_player_cmd(0xc0000218u, amp_ids.player_thumb, reinterpret_cast<VP_INT>(six[2].c_str())), 0);
        EXPECT_EQ(AMP_play_ctrl(304, 0), 0);
        with_fail = open_page({u"D:\\DCIM\\GONE2.MP4", six[1], six[4]}, snaps[2], u"D:\\DCIM\\GONE2.MP4");
        EXPECT_EQ(AMP_play_ctrl(304, 0), 0);
        open_page(six, "");
        heap_first = AMP_system_cmd(0xb0000013u, 0xffff, 0);
        for (int i = 0; i < 4; ++i) after = open_page(six, "");
        heap_last = AMP_system_cmd(0xb0000013u, 0xffff, 0);
      },
      opts);
  const std::string tail = r.console.substr(r.console.size() > 8000 ? r.console.size() - 8000 : 0);
  ASSERT_TRUE(r.body_finished) << r.detail << tail;
  EXPECT_FALSE(has(before_last, 0x40040006u) || has(before_last, 0x40040007u)) << hex(before_last);
  EXPECT_TRUE(has(page.msgs, 0x40040006u)) << hex(page.msgs) << tail;
  EXPECT_TRUE(has(few.msgs, 0x40040006u)) << hex(few.msgs) << tail;
  EXPECT_TRUE(has(cut_alone.msgs, 0x40040007u)) << hex(cut_alone.msgs) << tail;
  EXPECT_TRUE(has(with_fail.msgs, 0x40040007u)) << hex(with_fail.msgs) << tail;
  EXPECT_TRUE(has(after.msgs, 0x40040006u)) << hex(after.msgs) << tail;
  EXPECT_EQ(heap_last, heap_first) << "pages leave the HEAP as it was";
  ASSERT_TRUE(page.snapped && few.snapped && with_fail.snapped);
  ASSERT_GE(page.rects.size(), 6u);

  std::vector<std::string> refs;
  for (const Media& m : media) refs.push_back(m.ref);
  struct Row {
    std::string snap;
    const Page* page;
    std::vector<std::string> refs;
  };
  const Row rows[] = {{snaps[0], &page, refs},
                      {snaps[1], &few, {refs[0], refs[3], refs[5]}},
                      {snaps[2], &with_fail, {refs[2], refs[1], refs[4]}}};
  for (const Row& row : rows) {
    std::string said;
    const std::vector<double> v = cell_psnr(row.snap, *row.page, row.refs, &said);
    ASSERT_EQ(v.size(), row.refs.size()) << said;
    for (double p : v) EXPECT_GE(p, 28.0) << row.snap << ":\n" << said;
    std::printf("%s:\n%s", row.snap.c_str(), said.c_str());
  }
  tsup::expect_fsck_clean(img);
}

// Pages the pipe refuses or cuts short, each followed by a page that draws:
// a cell count of 0 or above 25, more cells than the window table holds, a
// decode buffer the HEAP cannot give after the reserves, a force stop with
// and without its picture (the rest of the page shows that picture).
TEST(ThumbCard, RefusedAndStoppedPagesEndWithTheirMessageAndTheNextPageDraws) {
  for (const char* t : {"mkfs.fat", "fsck.fat", "mcopy", "mmd", "ffmpeg", "exiftool", "djpeg"}) tsup::require_tool(t);
  tsup::require_tool(tsup::python3());
  const Media p1 = photo("R1", "testsrc2", "smptebars"), p2 = photo("R2", "rgbtestsrc", "testsrc");
  const std::string img = rectest::ucode_card("thumb_refused", "THUMBCARD");
  rectest::tool("mmd -i " + img + " ::DCIM");
  for (const Media* m : {&p1, &p2}) rectest::tool("mcopy -i " + img + " " + m->local + " ::DCIM/" + m->card_name);
  const std::u16string a = card_path(p1.card_name), b = card_path(p2.card_name);
  const std::string stopped_snap = tmp("thm_stopped.png");
  struct Seen {
    const char* what;
    std::vector<std::uint32_t> msgs, next;
  };
  std::vector<Seen> seen;
  Page stopped;
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_TRUE(fwcard::insert_card(img));
        std::uint32_t slot = 3;
        ASSERT_EQ(AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&slot), 0), 0);
        std::uint32_t code = 0;
        while (hmi_trcv_msg(&code, 0) == E_OK) {
        }
        ASSERT_GE(AMP_disp_vout_config(0, 0x26, 0, 0), 0);
        ASSERT_GE(mw_display_cmd(0xb700000bu, 0, 1), 0);
        ASSERT_EQ(AMP_config(8, 0), 0);
        page_end(1000);
        const std::vector<std::u16string> two = {a, b};
        auto then_two = [&](const char* what, std::vector<std::uint32_t> msgs) {
          EXPECT_EQ(AMP_play_ctrl(304, 0), 0);
          seen.push_back({what, std::move(msgs), open_page(two, "").msgs});
        };
        // Counts 0 and 26: refused at once.
        for (int n : {0, 26}) {
          EXPECT_EQ(AMP_play_open(a.c_str(), n), 0);
          then_two(n == 0 ? "0 cells" : "26 cells", page_end(3000));
        }
        // Seven cells on a table of six.
        std::vector<std::u16string> seven(7, a);
        then_two("7 cells", open_page(seven, "").msgs);
        // No room for a decode buffer after the reserves.
        std::uint32_t greedy[3] = {0xffffffffu, 1, 0x7fffffffu};
        EXPECT_EQ(mw_player_cmd(0xc000021cu, amp_ids.player_thumb, reinterpret_cast<VP_INT>(greedy)), 0);
        EXPECT_EQ(AMP_play_ctrl(304, 0), 0);
        std::vector<std::uint32_t> no_room = open_page(two, "").msgs;
        std::uint32_t usual[3] = {0xffffffffu, 1, 0x80000u};
        EXPECT_EQ(mw_player_cmd(0xc000021cu, amp_ids.player_thumb, reinterpret_cast<VP_INT>(usual)), 0);
        then_two("no buffer", no_room);
        // A force stop before the last open: without a picture the cells
        // drawn so far show; with one the rest of the page shows it.
        EXPECT_EQ(mw_player_cmd(0xc0000217u, amp_ids.player_thumb, 0), -1) << "not opening";
        for (int with_picture = 0; with_picture < 2; ++with_picture) {
          if (with_picture) {
            EXPECT_EQ(mw_player_cmd(0xc0000216u, amp_ids.player_thumb, reinterpret_cast<VP_INT>(b.c_str())), 0);
          }
          EXPECT_EQ(AMP_play_ctrl(304, 0), 0);
          for (int i = 0; i < 5; ++i) EXPECT_EQ(AMP_play_open(a.c_str(), 6), 0);
          dly_tsk(200);
          EXPECT_EQ(mw_player_cmd(0xc0000217u, amp_ids.player_thumb, 0), 0);
          EXPECT_EQ(AMP_play_open(a.c_str(), 6), 0);
          std::vector<std::uint32_t> msgs = page_end(20000);
          dly_tsk(100);
          if (with_picture) {
            stopped.msgs = msgs;
            stopped.rects = lcd_rects();
            std::string err;
            stopped.snapped = soc::vout_snap_png(fwh::board().soc().vout(), stopped_snap, &err, false);
          }
          then_two(with_picture ? "force stop, picture" : "force stop", msgs);
        }
      },
      options());
  const std::string tail = r.console.substr(r.console.size() > 8000 ? r.console.size() - 8000 : 0);
  ASSERT_TRUE(r.body_finished) << r.detail << tail;
  for (const Seen& s : seen) {
    EXPECT_TRUE(has(s.msgs, 0x40040007u)) << s.what << ": " << hex(s.msgs) << tail;
    EXPECT_FALSE(has(s.msgs, 0x40040006u)) << s.what << ": " << hex(s.msgs);
    EXPECT_TRUE(has(s.next, 0x40040006u)) << s.what << ", the page after: " << hex(s.next) << tail;
  }
  EXPECT_EQ(seen.size(), 6u);
  ASSERT_TRUE(stopped.snapped);
  std::string said;
  // The force stop came before the batch decoded: every cell is the picture.
  const std::vector<double> v = cell_psnr(stopped_snap, stopped, std::vector<std::string>(6, p2.ref), &said);
  ASSERT_EQ(v.size(), 6u) << said;
  for (double p : v) EXPECT_GE(p, 28.0) << said;
  tsup::expect_fsck_clean(img);
}
