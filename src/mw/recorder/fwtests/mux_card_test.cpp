// The movie mux context on the simulated board: the mux manager's dispatch
// drives the real ISO muxer from IAV objects that a test encoder fills, onto
// FAT card images named by the DCF; the clips are checked with ffprobe,
// ffmpeg, fsck.fat and mtools.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../../dmf/dcf.h"
#include "dcf_card_util.h"
#include "dsp/iavobj.h"
#include "fw_harness.h"
#include "clip_check.h"
#include "rmc_sentence.h"
#include "iso_feeder.h"
#include "mw/amp.h"
#include "mw/fmt_iso.h"
#include "mw/index.h"
#include "mw/rec_mux.h"
#include "rec_side.h"
#include "mw/registry.h"
#include "sys/gps.h"
#include "sys/hmi.h"
#include "test_support/card_image.h"
#include "test_support/python.h"
#include "test_support/tool_cache.h"

namespace {

using tsup::run;
using tsup::temp_path;
using rectest::copy_out;
using rectest::lines_of;
using rectest::Probe;
using rectest::probe;
using rectest::require_tools;

using recside::g_rec;
using recside::kRecOps;
using recside::RecSide;

const isofeed::Fixture& fixture(double seconds) {
  static std::map<double, isofeed::Fixture> made;
  auto it = made.find(seconds);
  if (it != made.end()) return it->second;
  std::string err;
  std::string dir = isofeed::cached_fixture(LUMORA_TOOLS_DIR, seconds, 30000, 1001, false, {}, &err);
  isofeed::Fixture fx;
  EXPECT_NE(dir, "") << err;
  EXPECT_TRUE(isofeed::load_fixture(dir, 30000, 1001, false, &fx)) << dir;
  return made.emplace(seconds, fx).first->second;
}


using rectest::rmc;

struct RecSetup {
  std::uint32_t split_mode = 0;
  std::uint32_t limit_mb = 0;
  bool track = true;
  double seconds = 2;
  int gps_every = 30;  // video frames between two sentences (0: none)
  std::uint8_t keep_name = 0;
  // The muxer derives a file's duration from the limit and the lowest rate.
  std::uint32_t min_brate = 10000000;
  // Video frames fed before the encoder pauses (0: never); the recording is
  // then stopped while paused.
  std::uint32_t pause_at = 0;
  // Video frames fed while idle with pre-record on before the start (0: no
  // pre-record), and the pre-record time.
  std::uint32_t prerec_frames = 0;
  std::uint32_t prerec_ms = 1000;
  std::uint32_t video_descs = 64;  // descriptors of the video and audio objects
  std::uint32_t audio_descs = 64;
  std::string blocker;  // a directory made on the card first ("DCIM/101MEDIA/MOVI0001.NMEA")
};

struct Outcome {
  std::vector<std::string> files;  // the movies' card paths, in order ("DCIM/101MEDIA/MOVI0001.MP4")
  std::vector<std::string> sentences;  // fed to the GPS service
  std::vector<std::uint32_t> hmsg;
  std::vector<std::uint32_t> results;  // non-zero results of the dispatches
  std::vector<std::uint32_t> stm, inst_flags;
  std::uint32_t video_fed = 0, audio_fed = 0;
  std::uint32_t dropped_before_start = 0;  // pictures dropped up to the start
  std::uint32_t vno_at_start = 0;          // the record's pending count the muxer starts from
  std::uint32_t video_at_start = 0;        // pictures fed up to the start
  std::uint8_t prerec_found = 0;
  std::uint32_t flags_after = 0;
  int slot_used_after = -1;
  std::uint8_t state_after = 0xff;
  std::uint8_t state_paused = 0xff;  // after the pause message
  std::uint32_t flags_paused = 0;
  std::uint16_t split_no = 0;
  std::uint32_t acfno = 0, vcfno = 0;  // of the last file, as the muxer left them
  double adelta = 0, vdelta = 0;
  std::string problem;
  std::string img, console;
};

std::string card_path(const char16_t* name) {
  std::string s;
  for (int i = 3; i < 64 && name[i] != 0; ++i) s += name[i] == u'\\' ? '/' : static_cast<char>(name[i]);
  return s;
}

std::int32_t temp_store_id() {
  for (std::int32_t i = 0; i < mw_registry.index_count; ++i)
    if (mw_registry.indexes[i] == &idx_temp_ops) return i;
  return -1;
}

// Records fx through mmgr_init_movie and the mux manager's messages.
Outcome record(const std::string& tag, const RecSetup& su) {
  Outcome out;
  out.img = temp_path(tag + ".img");
  std::remove(out.img.c_str());
  int st = 0;
  std::string said = run("mkfs.fat -C -F 16 -S 512 -s 8 -n RECCARD " + out.img + " 131072", &st);
  EXPECT_EQ(st, 0) << said;
  std::string made;
  for (std::size_t at = 0; !su.blocker.empty() && at != std::string::npos;) {
    at = su.blocker.find('/', at + 1);
    made = su.blocker.substr(0, at);
    said = tsup::mtools("mmd ::" + made, out.img, &st);
    EXPECT_EQ(st, 0) << said;
  }
  const isofeed::Fixture& fx = fixture(su.seconds);
  fwh::Options o = dcfcard::options();
  o.until = 1800 * sim::kSec;
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_NO_FATAL_FAILURE(dcfcard::ready(out.img, true));
        dcf_wait_refresh(50);
        ASSERT_EQ(AMP_index_setup(0), 0);
        RecSide side;
        g_rec = &side;
        mmgr_set_recorder_ops(&kRecOps);
        ASSERT_EQ(mw_mmgr_init(), 0);
        if (iav_mpl_ref() == 0) {
          ASSERT_EQ(iav_mpl_init(4u << 20), 0);
        }
        isofeed::Queue vq, aq;
        ASSERT_TRUE(vq.create(IAV_ROLE_VIDEO_ENC, 1u << 20, su.video_descs));
        ASSERT_TRUE(aq.create(IAV_ROLE_AUDIO_ENC, 64u << 10, su.audio_descs));
        side.av.pool = mux_pool_create_av();
        ASSERT_NE(side.av.pool, nullptr);
        side.av.stm_target = 1;
        side.av.naming = 0;
        rec_movie_cfg_t cfg{};
        cfg.format_id = static_cast<std::uint32_t>(amp_ids.mp4mux);
        std::memcpy(cfg.extension, u"MP4", 8);
        cfg.stream_type = static_cast<std::uint32_t>(amp_ids.stream_aio);
        cfg.idx_store_id = static_cast<std::uint32_t>(temp_store_id());
        cfg.track_wanted = su.track ? 1 : 0;
        cfg.gps_sentences = 1;
        cfg.keep_name = su.keep_name;
        cfg.min_brate = su.min_brate;
        cfg.max_brate = 12000000;
        cfg.brate = 12000000;
        cfg.limit_mb = su.limit_mb;
        cfg.split_mode = su.split_mode;
        cfg.index_mode = 1;
        cfg.reset = 1;
        cfg.audio_fmt = 0xff;
        cfg.channels = 2;
        cfg.sample_rate = 48000;
        cfg.aobj_id = static_cast<std::uint32_t>(aq.id);
        cfg.frmsz_a = 1024;
        cfg.vcodec = 0x61766331u;  // avc1
        cfg.mode = 1;
        cfg.M = 3;
        cfg.N = 15;
        cfg.idr_interval = 2;
        cfg.ar_x = 16;
        cfg.ar_y = 9;
        cfg.width = 1280;
        cfg.height = 720;
        cfg.rate = fx.rate;
        cfg.scale = fx.scale;
        cfg.vobj_id = static_cast<std::uint32_t>(vq.id);
        cfg.par[0] = cfg.par[1] = 1;
        ASSERT_EQ(mmgr_init_movie(&cfg, nullptr, 0), 0);
        mux_context_t* ctx = &side.av.pool->contexts[0];
        const fmt_movie_t* m = &side.av.pool->movies[0];
        auto note = [&](int res) {
          if (res != 0) out.results.push_back(static_cast<std::uint32_t>(res));
          // A new file: the last one's name was taken before the split.
        };
        side.av.prerec_enable = su.prerec_frames != 0 ? 1 : 0;
        side.av.prerec_ms = su.prerec_ms;
        side.av.prerec_bytes = 1u << 20;
        side.av.audio_bytes = 64u << 10;
        bool started = false;
        auto start = [&] {
          note(mmgr_dispatch(MMGR_MSG_START_MOVIE, 0, 1));
          out.dropped_before_start = ctx->vdropped;
          out.vno_at_start = m->vno;
          out.video_at_start = out.video_fed;
          out.prerec_found = side.av.prerec_found;
          started = true;
        };
        if (su.prerec_frames == 0) start();
        std::vector<const isofeed::Line*> lists[2];
        for (const isofeed::Line& l : fx.lines)
          if (l.stream < 2) lists[l.stream].push_back(&l);
        std::size_t next[2] = {0, 0};
        bool eos[2] = {false, false};
        std::uint32_t fno[2] = {0, 0};
        std::u16string current;
        int rounds = 0;
        while (ctx->used && (ctx->state != 0 || !started) && ++rounds < 100000) {
          // The recorder starts once an I picture waits at the head.
          if (!started && out.video_fed >= su.prerec_frames && (side.av.prerec_found & 0x01) != 0) start();
          std::uint32_t fresh = 0;
          for (int s = 0; s < 2; ++s) {
            isofeed::Queue& q = s == 0 ? vq : aq;
            const bool paused = su.pause_at != 0 && out.video_fed >= su.pause_at;
            while (!paused && next[s] < lists[s].size() && !(s == 0 && fresh == 4)) {
              const isofeed::Line& l = *lists[s][next[s]];
              std::vector<std::uint8_t> frame =
                  s == 0 ? isofeed::long_start_codes(fx.h264.data() + l.offset, l.size)
                         : std::vector<std::uint8_t>(fx.audio.begin() + l.offset, fx.audio.begin() + l.offset + l.size);
              if (!q.room(static_cast<std::uint32_t>(frame.size()))) break;
              if (!q.put(frame.data(), static_cast<std::uint32_t>(frame.size()), fno[s]++, l.pts,
                         s == 0 ? static_cast<std::uint32_t>(l.type) : 0))
                break;
              ++next[s];
              if (s == 0) {
                ++fresh;
                ++out.video_fed;

              } else {
                ++out.audio_fed;
              }
            }
            if ((paused || next[s] == lists[s].size()) && !eos[s] && q.room(0))
              eos[s] = q.put(nullptr, IAV_SIZE_EOS, IAV_FRAME_EOS, 0, 0);
          }
          // A sentence now and then, each taken before the next arrives.
          if (su.gps_every > 0 && out.video_fed / static_cast<std::uint32_t>(su.gps_every) >= out.sentences.size() &&
              fresh > 0) {
            out.sentences.push_back(rmc(static_cast<int>(out.sentences.size())));
            gps_handle_sentence(out.sentences.back().c_str(), static_cast<int>(out.sentences.back().size()));
          }
          if (m->closed == 0 && m->name[0] != 0 && current != m->name) {
            current = m->name;
            out.files.push_back(card_path(m->name));
          }
          if (su.pause_at != 0 && out.video_fed >= su.pause_at && eos[0] && eos[1] && out.state_paused == 0xff) {
            note(mmgr_dispatch(MMGR_MSG_PAUSE, 0, 1));
            out.state_paused = ctx->state;
            out.flags_paused = side.flags;
            note(mmgr_dispatch(MMGR_MSG_STOP, 0, 1));
            break;
          }
          const std::uint16_t before = m->split_no;
          note(mmgr_dispatch(MMGR_MSG_FRAMES, eos[0] && eos[1] && started ? MMGR_COUNT_DRAIN : fresh, 1));
          if (m->split_no != before || (m->closed == 0 && current != m->name)) {
            if (current != m->name && m->name[0] != 0) {
              current = m->name;
              out.files.push_back(card_path(m->name));
            }
          }
          vq.sync();
          aq.sync();
          if (fresh == 0 && !(eos[0] && eos[1])) dly_tsk(1);
        }
        if (rounds >= 100000 && ctx->used) out.problem = "the context never closed";
        out.flags_after = side.flags;
        out.slot_used_after = mw_mmgr_slot(0) ? mw_mmgr_slot(0)->used : -1;
        out.state_after = ctx->state;
        out.split_no = m->split_no;
        out.acfno = m->acfno;
        out.vcfno = m->vcfno;
        out.adelta = m->adelta;
        out.vdelta = m->vdelta;
        out.stm = side.stm;
        out.inst_flags = side.inst_flags;
        std::uint32_t code = 0;
        while (hmi_trcv_msg(&code, 0) == E_OK) out.hmsg.push_back(code);
        vq.destroy();
        aq.destroy();
        mmgr_set_recorder_ops(nullptr);
        g_rec = nullptr;
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail << r.console.substr(r.console.size() > 6000 ? r.console.size() - 6000 : 0);
  out.console = r.console;
  return out;
}

TEST(MuxCard, OneClipWithItsHiddenSentenceFileAndEveryFrame) {
  require_tools();
  const isofeed::Fixture& fx = fixture(2);
  Outcome o = record("mux_one", RecSetup{});
  ASSERT_EQ(o.problem, "") << o.console.substr(o.console.size() > 6000 ? o.console.size() - 6000 : 0);
  EXPECT_TRUE(o.results.empty());
  ASSERT_EQ(o.files.size(), 1u) << o.console;
  EXPECT_EQ(o.files[0].substr(0, 5), "DCIM/");
  EXPECT_EQ(o.files[0].substr(o.files[0].size() - 13), "/MOVI0001.MP4");
  const std::string nmea_path = o.files[0].substr(0, o.files[0].size() - 3) + "nmea";
  // Closed: the context and its slot are given back, the mux is idle again
  // and the instance heard the end.
  EXPECT_EQ(o.state_after, 0);
  EXPECT_EQ(o.slot_used_after, 0);
  EXPECT_NE(o.flags_after & REC_FLAG_MUX_IDLE_PRI, 0u);
  EXPECT_EQ(o.inst_flags, std::vector<std::uint32_t>{REC_INST_FLAG_DONE});
  EXPECT_TRUE(o.stm.empty());
  tsup::expect_fsck_clean(o.img);
  std::string file = copy_out(o.img, o.files[0]);
  Probe p = probe(file);
  EXPECT_EQ(p.video, fx.video_frames());
  EXPECT_EQ(p.audio, static_cast<long>(o.acfno));
  // The sound ends within one audio frame of the pictures.
  EXPECT_LE(std::abs(o.acfno * o.adelta - o.vcfno * o.vdelta), o.adelta);
  EXPECT_GE(o.acfno + 3, o.audio_fed);
  // The sentence file: hidden, beside the movie, every sentence once in order.
  int st = 0;
  std::string attr = tsup::mtools("mattrib ::" + nmea_path, o.img, &st);
  EXPECT_EQ(st, 0) << attr;
  EXPECT_NE(attr.substr(0, attr.find(':')).find('H'), std::string::npos) << attr;
  std::string nmea = copy_out(o.img, nmea_path);
  EXPECT_EQ(lines_of(tsup::read_text(nmea)), o.sentences);
  EXPECT_GE(o.sentences.size(), 2u);
}

// A sentence file that cannot be opened (a directory has its name) is left
// out: the movie is recorded and plays, with every frame.
TEST(MuxCard, ASentenceFileThatCannotOpenIsLeftOut) {
  require_tools();
  const isofeed::Fixture& fx = fixture(2);
  RecSetup su;
  su.blocker = "DCIM/101MEDIA/MOVI0001.NMEA";
  Outcome o = record("mux_no_nmea", su);
  ASSERT_EQ(o.problem, "");
  ASSERT_EQ(o.files.size(), 1u) << o.console;
  EXPECT_EQ(o.files[0], "DCIM/101MEDIA/MOVI0001.MP4");
  EXPECT_NE(o.console.find("Open file error : D:\\DCIM\\101MEDIA\\MOVI0001.nmea"), std::string::npos)
      << o.console.substr(o.console.size() > 6000 ? o.console.size() - 6000 : 0);
  EXPECT_TRUE(o.stm.empty());
  tsup::expect_fsck_clean(o.img);
  Probe p = probe(copy_out(o.img, o.files[0]));
  EXPECT_EQ(p.video, fx.video_frames());
  int st = 0;
  std::string listing = tsup::mtools("mdir -/ -a -b ::DCIM/101MEDIA", o.img, &st);
  EXPECT_EQ(listing.find("MOVI0001.nmea"), std::string::npos) << listing;
}

struct SplitCase {
  std::uint32_t mode;
  bool segments;  // the files are the segments of one movie (times run on)
};

// Split mode 2 names each next file as a segment of the movie and counts
// the files on; mode 3 starts a new movie each time (file number 1). Either
// way each file plays from an IDR with its times and counters from 0, and the
// files hold every picture once.
TEST(MuxCard, SplitFilesEachPlayFromAnIdrWithCountersFromZero) {
  require_tools();
  const isofeed::Fixture& fx = fixture(8);
  ASSERT_GT(fx.h264.size(), 2u << 20) << "the fixture must fill more than two files";
  for (const SplitCase& c : {SplitCase{2, true}, SplitCase{3, false}}) {
    SCOPED_TRACE(c.mode);
    RecSetup su;
    su.split_mode = c.mode;
    su.limit_mb = 1;
    su.min_brate = 1000000;
    su.seconds = 8;
    Outcome o = record("mux_split" + std::to_string(c.mode), su);
    ASSERT_EQ(o.problem, "");
    ASSERT_GE(o.files.size(), 3u) << o.console.substr(o.console.size() > 6000 ? o.console.size() - 6000 : 0);
    EXPECT_EQ(o.split_no, c.segments ? o.files.size() : 1u);
    // One "next file" message per file after the first.
    std::size_t next = 0;
    for (std::uint32_t h : o.hmsg) next += h == HMSG_REC_NEXT_FILE;
    EXPECT_EQ(next, o.files.size() - 1);
    EXPECT_TRUE(o.results.empty()) << "the dispatch answers the handlers' errors only";
    tsup::expect_fsck_clean(o.img);
    long video = 0, audio = 0;
    for (std::size_t i = 0; i < o.files.size(); ++i) {
      const std::string base = o.files[i].substr(o.files[i].rfind('/') + 1);
      if (i > 0) {
        EXPECT_NE(o.files[i], o.files[i - 1]);
      }
      // New movies take the next number; segments keep the movie's.
      char movie[32];  // room for any size_t
      std::snprintf(movie, sizeof movie, "MOVI%04zu.MP4", i + 1);
      if (!c.segments) {
        EXPECT_EQ(base, movie);
      } else if (i > 0) {
        EXPECT_NE(base.substr(0, 4), "MOVI") << base;
        EXPECT_EQ(base.substr(4), "0001.MP4") << base;
      }
      std::string file = copy_out(o.img, o.files[i]);
      Probe p = probe(file);
      EXPECT_GT(p.video, 0) << i;
      EXPECT_EQ(p.first_pict.substr(0, 3), "1,I") << i;
      EXPECT_EQ(p.start, "0.000000") << i;
      video += p.video;
      audio += p.audio;
      std::string nmea = o.files[i].substr(0, o.files[i].size() - 3) + "nmea";
      int st = 0;
      tsup::mtools("mattrib ::" + nmea, o.img, &st);
      EXPECT_EQ(st, 0) << nmea;
    }
    EXPECT_EQ(video, fx.video_frames());
    // Each file's sound ends within a frame of its pictures: at most one
    // audio frame a file stays out.
    EXPECT_LE(audio, static_cast<long>(o.audio_fed));
    EXPECT_GE(audio + static_cast<long>(o.files.size()), static_cast<long>(o.audio_fed));
  }
}

// A stop while paused closes the file without another frames-ready
// message: the clip holds what came before the pause and plays.
TEST(MuxCard, AStopWhilePausedClosesAPlayableClip) {
  require_tools();
  RecSetup su;
  su.pause_at = 40;
  Outcome o = record("mux_pause", su);
  ASSERT_EQ(o.problem, "");
  EXPECT_EQ(o.state_paused, 3);
  EXPECT_NE(o.flags_paused & REC_FLAG_PAUSE_ACK, 0u);
  EXPECT_EQ(o.state_after, 0);
  EXPECT_EQ(o.slot_used_after, 0);
  EXPECT_NE(o.flags_after & REC_FLAG_MUX_IDLE_PRI, 0u);
  ASSERT_EQ(o.files.size(), 1u);
  tsup::expect_fsck_clean(o.img);
  Probe p = probe(copy_out(o.img, o.files[0]));
  EXPECT_EQ(p.video, static_cast<long>(o.video_fed));
}

// Pre-record: while idle the oldest frames go as the buffer fills; at the
// start whole IDR periods that fit the pre-record time stay, so the clip
// begins with an IDR picture no more than the pre-record time plus one
// period before the start, and plays. With few descriptors the waiting
// count passes the drop threshold too (it is the mux context's own: the
// muxer counts its pending frames from the record's `vno`).
TEST(MuxCard, PreRecordKeepsWholeIdrPeriodsBeforeTheStart) {
  require_tools();
  const isofeed::Fixture& fx = fixture(4);
  for (std::uint32_t descs : {1024u, 128u}) {
    SCOPED_TRACE(descs);
    RecSetup su;
    su.seconds = 4;
    su.prerec_frames = 75;
    su.video_descs = descs;
    su.audio_descs = 1024;
    su.gps_every = 0;
    Outcome o = record("mux_prerec" + std::to_string(descs), su);
    ASSERT_EQ(o.problem, "");
    ASSERT_EQ(o.files.size(), 1u);
    EXPECT_EQ(o.prerec_found, 0x01);
    EXPECT_EQ(o.vno_at_start, 0u);
    tsup::expect_fsck_clean(o.img);
    Probe p = probe(copy_out(o.img, o.files[0]));
    EXPECT_EQ(p.first_pict.substr(0, 3), "1,I");
    const long kept_before_start = static_cast<long>(o.video_at_start) - static_cast<long>(o.dropped_before_start);
    EXPECT_GT(o.dropped_before_start, 0u);
    EXPECT_GT(kept_before_start, 0);
    // 1 s at 29.97 plus one 30-frame period, at most.
    EXPECT_LE(kept_before_start, 30 + 30);
    if (descs == 1024u) {
      // Few enough frames waited that only the start trimmed them: beside
      // the newest period, every whole period that fits the second stays
      // (the 45 or so frames after the first one do not fit it, the 15 or so
      // after the second do), not half of them.
      EXPECT_GT(kept_before_start, 30);
    }
    EXPECT_EQ(p.video, fx.video_frames() - static_cast<long>(o.dropped_before_start));
  }
}

}  // namespace
