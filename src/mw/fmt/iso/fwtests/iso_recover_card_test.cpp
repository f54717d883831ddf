// Recovery after a power cut on the simulated board: a recording on a DCF
// card is cut off by a power loss after some card writes, a second boot on
// the same card image repairs the movie through the ISO edit manager, and
// ffmpeg, ffprobe, fsck.fat and the box walker check what it left.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "card_insert.h"
#include "dcf_card_util.h"
#include "fw_harness.h"
#include "iso_feeder.h"
#include "iso_play.h"
#include "iso_walk_run.h"
#include "../../../dmf/dcf.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/dmf.h"
#include "mw/fmt_iso.h"
#include "mw/impl_tables.h"
#include "mw/index.h"
#include "mw/registry.h"
#include "mw/stream.h"
#include "mw/util.h"
#include "storage/ff.h"
#include "sys/hmi.h"
#include "test_support/campaign.h"
#include "test_support/card_image.h"
#include "test_support/python.h"
#include "test_support/tool_cache.h"

namespace {

using tsup::run;
using tsup::temp_path;
using isowalk::card_path;
using isowalk::hash_lines;

constexpr const char* kFrameHash = "-f framehash -hash murmur3";

const isofeed::Fixture& fixture(double seconds) {
  static std::map<double, isofeed::Fixture> made;
  auto it = made.find(seconds);
  if (it != made.end()) return it->second;
  std::string err;
  std::string dir = isofeed::cached_fixture(
      LUMORA_TOOLS_DIR, seconds, 30000, 1001, false,
      {"ffmpeg -v error -i src.h264 -map 0:v " + std::string(kFrameHash) + " src.framehash"}, &err);
  isofeed::Fixture fx;
  EXPECT_NE(dir, "") << err;
  EXPECT_TRUE(isofeed::load_fixture(dir, 30000, 1001, false, &fx)) << dir;
  return made.emplace(seconds, fx).first->second;
}

struct RecoverCase {
  const char* brand;
  const char16_t* ext;
  unsigned cluster;
  int fat;
  std::uint64_t writes;  // card block writes between frame 540 and the cut
  bool raw;  // the raw index store on the NAND and movie_recover(), as the camera
};

struct Cut {
  std::string img;
  std::shared_ptr<board::NandChip> nand;  // the same chip on both boots
  std::u16string name;  // the movie
  isofeed::Result res;
  fwh::Run run;
  // At each process call: the frames muxed and the bytes handed to the file
  // stream before it.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> progress;
};

// Records fx into a new DCF movie on the temporary index store until the
// card's power fails c.writes block writes after the muxer passed `frames`
// video frames.
Cut record_and_cut(const std::string& tag, const isofeed::Fixture& fx, const RecoverCase& c, std::uint32_t frames,
                   const std::function<void(fmt_movie_t*)>& before_open = nullptr,
                   const std::function<void(const ctx_format_t*)>& after_open = nullptr) {
  Cut cut;
  cut.img = temp_path(tag + ".img");
  std::remove(cut.img.c_str());
  int st = 0;
  std::string said = run("mkfs.fat -C -F " + std::to_string(c.fat) + " -S 512 -s " + std::to_string(c.cluster / 512) +
                             " -n RECCARD " + cut.img +
                             " 131072",
                         &st);
  EXPECT_EQ(st, 0) << said;
  fwh::Options o = dcfcard::options();
  o.until = 1800 * sim::kSec;
  board::NandGeometry g;
  std::string nerr;
  EXPECT_TRUE(board::nand_chip_by_id("ecdc1095", &g, &nerr)) << nerr;
  cut.nand = std::make_shared<board::NandChip>(g);
  o.nand = cut.nand;
  // Whatever the body holds on the heap lives out here: the power cut ends
  // the run inside it.
  isofeed::Options opt;
  const std::string brand = c.brand;
  opt.ops = brand == "mov" ? &fmt_movmux : brand == "msmp4" ? &fmt_msmp4mux : brand == "3gp" ? &fmt_3gpmux : &fmt_mp4mux;
  opt.index = c.raw ? &idx_raw_ops : &idx_temp_ops;
  opt.before_open = before_open;
  opt.after_open = after_open;
  bool armed = false;
  opt.before_process = [&](fmt_movie_t* m, int) {
    if (!armed && m->vcfno >= frames) {
      fwh::board().world().faults().arm("card.power_cut", c.writes, 1);
      armed = true;
    }
    cut.progress.emplace_back(m->vcfno, static_cast<std::uint64_t>(m->p_sink.ops->getpos(m->p_sink.handle)));
  };
  cut.run = fwh::boot(
      [&] {
        ASSERT_NO_FATAL_FAILURE(dcfcard::ready(cut.img, true));
        dcf_wait_refresh(50);
        ASSERT_EQ(AMP_index_setup(c.raw ? 5 : 0), 0);
        cut.name = dcfcard::record(2, c.ext, 0);
        ASSERT_FALSE(cut.name.empty());
        opt.name = cut.name.c_str();
        cut.res = isofeed::record(fx, opt);
      },
      o);
  return cut;
}

struct Repair {
  std::vector<std::uint32_t> messages;
  bool still_to_recover = false;
  bool asked = true;  // the store had a recording to recover
  bool read_back = false;  // the DMF's current movie is the repaired one and reads as media
  std::uint32_t pool1[2] = {}, heap[2] = {};  // free bytes before and after
  isoplay::Played played;  // what `after` played
  fwh::Run run;
};

// Second boot on the same card (and NAND): the recovery of the last movie,
// through movie_recover() on the raw store as the camera does, else
// through the editor's recover command. The editor's messages, and whether
// a store still asks for a recovery. `after` runs in the boot once the
// repair succeeded.
Repair recover(const Cut& cut, bool raw, const std::function<void()>& after = nullptr) {
  Repair rep;
  fwh::Options o = dcfcard::options();
  o.nand = cut.nand;
  rep.run = fwh::boot(
      [&] {
        ASSERT_NO_FATAL_FAILURE(dcfcard::ready(cut.img, true));
        dcf_wait_refresh(50);
        ASSERT_EQ(AMP_index_setup(raw ? 5 : 0), 0);
        rep.pool1[0] = mw_mpl_chk(MW_MPL_HEAP);
        rep.heap[0] = mw_mpl_chk(MW_MPL_FW_HEAP);
        if (raw) {
          // The camera recovers only what the store says was cut off.
          rep.asked = idx_raw_ops.func(0xb4000006u, 0, 0) == 0;
          if (!rep.asked) return;
          EXPECT_EQ(movie_recover(), 0);
        } else {
          VP_INT rec[3] = {reinterpret_cast<VP_INT>(cut.name.c_str()), amp_ids.stream_fio, amp_ids.stream_fio};
          ASSERT_EQ(mw_editor_cmd(0xbb000011u, amp_ids.editor_iso, reinterpret_cast<VP_INT>(rec)), 0);
          mw_editor_cmd(0xbb010027u, amp_ids.editor_iso, 0);
        }
        std::uint32_t code = 0;
        for (int waited = 0; rep.messages.empty() && waited < 600; ++waited)
          while (hmi_trcv_msg(&code, 100) == E_OK)
            if ((code & 0xffff0000u) == 0x40090000u) rep.messages.push_back(code);  // the editor's
        // What the recovery application does with the finished message.
        if (rep.messages == std::vector<std::uint32_t>{0x40090000u}) {
          char16_t cur[64] = {};
          media_info_t info{};
          rep.read_back = AMP_dmf_get_cur_file(2, cur, 64) >= 0 && std::u16string(cur) == cut.name &&
                          AMP_get_media_info(cur, &info) == 0;
          if (after) after();
        }
        if (raw) rep.still_to_recover = idx_raw_ops.func(0xb4000006u, 0, 0) == 0;
        rep.pool1[1] = mw_mpl_chk(MW_MPL_HEAP);
        rep.heap[1] = mw_mpl_chk(MW_MPL_FW_HEAP);
      },
      o);
  return rep;
}

std::string tail(const std::string& s) { return s.substr(s.size() > 6000 ? s.size() - 6000 : 0); }

// Clusters fsck.fat -n finds in no chain ("Reclaimed N unused clusters"),
// and its whole report.
std::uint32_t lost_clusters(const std::string& img, std::string* report) {
  int st = 0;
  *report = run("fsck.fat -n " + img + " 2>&1", &st);
  auto at = report->find("Reclaimed ");
  return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(report->substr(at + 10)));
}

// fsck.fat -n on the repaired card finds nothing: no file with more
// clusters than its size, no cluster in no chain.
void expect_card_clean(const std::string& img) {
  std::string out;
  EXPECT_EQ(lost_clusters(img, &out), 0u) << out;
  for (const char* bad : {"too many clusters", "cluster chain length", "Truncating", "Contains a free cluster",
                          "Bad", "differ", "Free cluster summary"})
    EXPECT_EQ(out.find(bad), std::string::npos) << out;
  int st = 0;
  run("fsck.fat -n " + img + " 2>&1", &st);
  EXPECT_EQ(st, 0) << out;
}

std::string copy_movie(const Cut& cut, const std::string& out) {
  std::remove(out.c_str());
  int st = 0;
  std::string said = tsup::mtools("mcopy -n ::" + card_path(cut.name) + " " + out, cut.img, &st);
  EXPECT_EQ(st, 0) << said;
  return out;
}

// What ffmpeg, ffprobe and the walker say of a recovered movie: it decodes
// without a word, picture for picture a prefix of the source, audio up to
// the video's end (3003 / 1920 ticks a frame). Its video samples.
std::uint32_t expect_recovered_plays(const std::string& file, const isofeed::Fixture& fx, const RecoverCase& c) {
  int st = 0;
  std::string err = run("ffmpeg -v error -xerror -y -i " + file + " -map 0:v " + kFrameHash + " " + file +
                            ".framehash -f null - 2>&1",
                        &st);
  EXPECT_EQ(st, 0) << err;
  EXPECT_EQ(err, "");
  std::vector<std::string> got = hash_lines(tsup::read_text(file + ".framehash"));
  std::remove((file + ".framehash").c_str());
  std::vector<std::string> src = hash_lines(tsup::read_text(fx.dir + "/src.framehash"));
  EXPECT_LE(got.size(), src.size());
  src.resize(std::min(src.size(), got.size()));
  EXPECT_EQ(got, src);
  std::string counts = run("ffprobe -v error -count_frames -show_entries "
                           "stream=codec_type,nb_frames,nb_read_frames -of csv=p=0 " + file, &st);
  std::istringstream cin(counts);
  std::string vtype, atype;
  std::uint32_t samples = 0, decoded = 0, asamples = 0, adecoded = 0;
  char comma = 0;
  std::getline(cin, vtype, ',');
  cin >> samples >> comma >> decoded;
  cin.ignore();
  std::getline(cin, atype, ',');
  cin >> asamples >> comma >> adecoded;
  EXPECT_EQ(vtype, "video") << counts;
  EXPECT_EQ(atype, "audio") << counts;
  // The file keeps whole anchor groups of M = 3 (key frames at 1 + 30j in
  // this fixture). With the short first GOP the last anchor keeps one of
  // its two B pictures: it is shown past the track's end, one picture fewer
  // than samples decodes.
  EXPECT_EQ(samples % 3, 0u) << samples;
  EXPECT_EQ(decoded, samples - 1);
  EXPECT_EQ(got.size(), decoded);
  EXPECT_EQ(asamples, samples * 3003 / 1920);
  EXPECT_EQ(adecoded, asamples);
  auto kv = isowalk::walk(file, c.cluster, c.brand, fx, static_cast<int>(samples), false, " --recovered");
  EXPECT_EQ(kv["video_frames"], std::to_string(samples));
  EXPECT_EQ(kv["audio_frames"], std::to_string(asamples));
  return samples;
}

void require_recover_tools() {
  dcfcard::require_tools();
  for (const char* tool : {"ffmpeg", "ffprobe"}) tsup::require_tool(tool);
  tsup::require_tool(tsup::python3());
}

TEST(IsoRecoverCard, PowerCutMidRecordingLeavesAPlayablePrefixAfterRecovery) {
  require_recover_tools();
  const isofeed::Fixture& fx = fixture(20);
  const RecoverCase cases[] = {
      {"mp4", u"MP4", 4096, 16, 40, true},
      {"mov", u"MOV", 32768, 16, 7, false},
      {"mp4", u"MP4", 512, 32, 300, false},
      {"mov", u"MOV", 4096, 16, 90, true},
  };
  for (const RecoverCase& c : cases) {
    SCOPED_TRACE(std::string(c.brand) + " cluster " + std::to_string(c.cluster));
    const std::string tag = std::string("isorec_") + c.brand + std::to_string(c.cluster);
    Cut cut = record_and_cut(tag, fx, c, 540);
    ASSERT_EQ(cut.run.why, sim::StopReason::PowerOff) << cut.run.detail << tail(cut.run.console);
    ASSERT_FALSE(cut.run.body_finished);
    // The cut leaves the movie's chain past its recorded size, and no
    // cluster outside a chain.
    std::string at_cut;
    EXPECT_EQ(lost_clusters(cut.img, &at_cut), 0u) << at_cut;
    EXPECT_NE(at_cut.find("cluster chain length is >"), std::string::npos) << at_cut;
    Repair rep = recover(cut, c.raw);
    ASSERT_TRUE(rep.run.body_finished) << rep.run.detail << tail(rep.run.console);
    EXPECT_TRUE(rep.asked);
    EXPECT_EQ(rep.messages, std::vector<std::uint32_t>{0x40090000u}) << tail(rep.run.console);
    EXPECT_TRUE(rep.read_back) << tail(rep.run.console);
    expect_card_clean(cut.img);
    int st = 0;
    std::string dir = tsup::mtools("mdir -/ -b ::", cut.img, &st);
    EXPECT_EQ(dir.find(".IDX"), std::string::npos) << dir;
    EXPECT_FALSE(rep.still_to_recover);
    // Every buffer the repair took went back.
    EXPECT_EQ(rep.pool1[1], rep.pool1[0]);
    EXPECT_EQ(rep.heap[1], rep.heap[0]);
    std::string file = copy_movie(cut, temp_path(tag + "." + c.brand));
    // The store was synced at frame 540; what the card held bounds the rest.
    std::uint32_t samples = expect_recovered_plays(file, fx, c);
    EXPECT_GE(samples, 128u);
    EXPECT_LE(samples, 540u);
    std::remove(file.c_str());
    std::remove(cut.img.c_str());
  }
}

// 3GP recordings cut off by a power loss, repaired through the editor's
// recover (temporary store) and through movie_recover() (raw store, as the
// camera): the file-type query has no code for 3GP names, so the extension
// sends them to the ISO editor and tells the recovery which header to
// write. The movie plays as a prefix of the source, keeps its 3GP ftyp,
// and the card is sound.
TEST(IsoRecoverCard, A3gpRecordingIsRepairedAfterAPowerCut) {
  require_recover_tools();
  const isofeed::Fixture& fx = fixture(20);
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw store, movie_recover()" : "temporary store, the editor's recover");
    const RecoverCase c{"3gp", u"3GP", 4096, 16, 40, raw};
    const std::string tag = std::string("isorec_3gp") + (raw ? "raw" : "tmp");
    Cut cut = record_and_cut(tag, fx, c, 540);
    ASSERT_EQ(cut.run.why, sim::StopReason::PowerOff) << cut.run.detail << tail(cut.run.console);
    Repair rep = recover(cut, c.raw);
    ASSERT_TRUE(rep.run.body_finished) << rep.run.detail << tail(rep.run.console);
    EXPECT_TRUE(rep.asked);
    EXPECT_EQ(rep.messages, std::vector<std::uint32_t>{0x40090000u}) << tail(rep.run.console);
    EXPECT_FALSE(rep.still_to_recover);
    expect_card_clean(cut.img);
    const std::string file = copy_movie(cut, temp_path(tag + ".3gp"));
    const std::vector<std::uint8_t> b = tsup::read_file(file);
    ASSERT_GE(b.size(), 12u);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 12), "3gp6");
    const std::uint32_t samples = expect_recovered_plays(file, fx, c);
    EXPECT_GE(samples, 128u);
    std::remove(file.c_str());
    std::remove(cut.img.c_str());
  }
}

// A cut-off recording whose name no editor takes: movie_recover() says on
// the console which file it leaves and why, answers the recovery screen
// with the failure message (nothing else would end its wait) and leaves the
// file and its index as they were.
TEST(IsoRecoverCard, MovieRecoverSaysWhichFileNoEditorRepairs) {
  require_recover_tools();
  const isofeed::Fixture& fx = fixture(20);
  const RecoverCase c{"mp4", u"DAT", 4096, 16, 40, true};
  Cut cut = record_and_cut("isorec_dat", fx, c, 540);
  ASSERT_EQ(cut.run.why, sim::StopReason::PowerOff) << cut.run.detail << tail(cut.run.console);
  const std::vector<std::uint8_t> before = tsup::read_file(copy_movie(cut, temp_path("isorec_dat.cut")));
  ASSERT_FALSE(before.empty());
  Repair rep = recover(cut, c.raw);
  ASSERT_TRUE(rep.run.body_finished) << rep.run.detail << tail(rep.run.console);
  EXPECT_TRUE(rep.asked);
  EXPECT_EQ(rep.messages, std::vector<std::uint32_t>{0x40090001u}) << tail(rep.run.console);
  EXPECT_NE(rep.run.console.find("movie_recover(): no editor repairs "), std::string::npos) << tail(rep.run.console);
  EXPECT_NE(rep.run.console.find(".DAT (file type "), std::string::npos) << tail(rep.run.console);
  EXPECT_TRUE(rep.still_to_recover);
  EXPECT_TRUE(tsup::read_file(copy_movie(cut, temp_path("isorec_dat.after"))) == before);
  std::remove(cut.img.c_str());
}

// After the repair of a recording the power cut ended, the card is clean:
// fsck.fat -n finds nothing, no cluster in no chain either (the file
// system links a grown chain to the file before data goes into it).
TEST(IsoRecoverCard, TheCardIsCleanAfterTheRepairOfAPowerCut) {
  require_recover_tools();
  const isofeed::Fixture& fx = fixture(20);
  const RecoverCase c{"mp4", u"MP4", 4096, 16, 40, true};
  Cut cut = record_and_cut("isorec_clean", fx, c, 540);
  ASSERT_EQ(cut.run.why, sim::StopReason::PowerOff) << cut.run.detail << tail(cut.run.console);
  Repair rep = recover(cut, c.raw);
  ASSERT_TRUE(rep.run.body_finished) << rep.run.detail << tail(rep.run.console);
  ASSERT_EQ(rep.messages, std::vector<std::uint32_t>{0x40090000u}) << tail(rep.run.console);
  std::string report;
  EXPECT_EQ(lost_clusters(cut.img, &report), 0u) << report;
  int st = 0;
  const std::string again = run("fsck.fat -n " + cut.img + " 2>&1", &st);
  EXPECT_EQ(st, 0) << again;
  std::remove(cut.img.c_str());
}

// Cuts at seeded points of a recording, from before the first flush of the
// tables to the end: the repaired movie plays, or the repair fails with its
// message and leaves the movie byte for byte as the cut left it. Never a
// success on a file ffmpeg refuses. What the card held at the cut (the
// file's size in its directory entry) and the index synced a second before
// it is kept: a repair that drops frames written before the cut, or none
// offered once enough frames were written, fails.
TEST(IsoRecoverCard, PowerCutSweepRepairsOrLeavesTheFileUntouched) {
  require_recover_tools();
  // The index is synced once a second of frames (30000/1001 rounds to 30),
  // checked before each unit: at the last call's start it holds all but 31.
  // The feeder's GOP is 15 pictures with IDR pictures 2 GOPs apart, and a
  // repair needs that IDR period and one more anchor group.
  constexpr std::uint32_t kSyncFrames = 31, kRepairMinimum = 2 * 15 + 3;
  const isofeed::Fixture& fx = fixture(20);
  const int runs = tsup::campaign_runs(3, 24);
  std::mt19937 gen(2026);
  for (int i = 0; i < runs; ++i) {
    const bool mov = i % 2 == 1;
    const auto frames = static_cast<std::uint32_t>(gen() % 540);
    const std::uint64_t writes = gen() % 160;
    // Each cut also with the file written out every 128 KiB, as the recorder
    // has it written out about once a second: its directory entry then tells
    // what reached the card.
    for (const bool write_out : {false, true}) {
      const RecoverCase c{mov ? "mov" : "mp4", mov ? u"MOV" : u"MP4", 4096, 16, writes, true};
      SCOPED_TRACE(std::string(c.brand) + " cut " + std::to_string(writes) + " writes after frame " +
                   std::to_string(frames) + (write_out ? ", written out every 128 KiB" : ""));
      const std::string tag = "isosweep_" + std::to_string(i) + (write_out ? "w" : "");
      Cut cut = record_and_cut(tag, fx, c, frames, nullptr, [&](const ctx_format_t* ctx) {
        if (!write_out) return;
        auto* m = static_cast<fmt_movie_t*>(ctx->record);
        ASSERT_EQ(m->p_sink.ops->set_param(m->p_sink.handle, MW_STREAM_SYNC_SIZE, 128 * 1024), 0);
      });
      ASSERT_EQ(cut.run.why, sim::StopReason::PowerOff) << cut.run.detail << tail(cut.run.console);
      // A movie the cut left without its directory entry is no file at all.
      auto movie_bytes = [&](const std::string& out) {
        int st = 0;
        std::remove(out.c_str());
        tsup::mtools("mcopy -n ::" + card_path(cut.name) + " " + out, cut.img, &st);
        return st == 0 ? tsup::read_file(out) : std::vector<std::uint8_t>{};
      };
      const std::vector<std::uint8_t> before = movie_bytes(temp_path(tag + ".cut"));
      // The frames both on the card and in the index at the cut: those muxed
      // before a process call whose bytes the directory entry covers, and
      // those muxed a sync period before the last call; then whole anchor
      // groups of 3.
      ASSERT_FALSE(cut.progress.empty());
      std::uint32_t on_card = 0;
      for (const auto& [vcfno, pos] : cut.progress)
        if (pos <= before.size()) on_card = std::max(on_card, vcfno);
      const std::uint32_t last = cut.progress.back().first;
      const std::uint32_t synced = last > kSyncFrames ? last - kSyncFrames : 0;
      const std::uint32_t held = std::min(on_card, synced);
      const std::uint32_t must_keep = held > 3 ? held - 3 : 0;
      SCOPED_TRACE("muxed " + std::to_string(last) + ", on the card " + std::to_string(on_card) + " (" +
                   std::to_string(before.size()) + " bytes)");
      Repair rep = recover(cut, true);
      ASSERT_TRUE(rep.run.body_finished) << rep.run.detail << tail(rep.run.console);
      const std::string file = temp_path(tag + "." + c.brand);
      const std::vector<std::uint8_t> after = movie_bytes(file);
      if (held >= kRepairMinimum) {
        EXPECT_TRUE(rep.asked) << "no repair offered for " << held << " frames on the card";
        EXPECT_EQ(rep.messages, std::vector<std::uint32_t>{0x40090000u}) << tail(rep.run.console);
      }
      if (!rep.asked) {
        EXPECT_TRUE(rep.messages.empty());
        EXPECT_TRUE(after == before) << "a movie nobody repaired changed";
      } else if (rep.messages == std::vector<std::uint32_t>{0x40090000u}) {
        EXPECT_GE(expect_recovered_plays(file, fx, c), must_keep) << "the repair lost frames written before the cut";
      } else {
        EXPECT_EQ(rep.messages, std::vector<std::uint32_t>{0x40090001u}) << tail(rep.run.console);
        EXPECT_TRUE(rep.run.console.find("fmt_isomux_recover(): ") != std::string::npos ||
                    rep.run.console.find("iso_recover(): ") != std::string::npos ||
                    rep.run.console.find("doesn't exist! Skipping..") != std::string::npos)
            << tail(rep.run.console);
        // Too few frames to repair: the file can never play and goes; any
        // other failure leaves it as the cut left it.
        if (rep.run.console.find("fmt_isomux_recover(): Not enough video frames") != std::string::npos) {
          EXPECT_TRUE(after.empty()) << "a movie too short to repair stayed";
        } else {
          EXPECT_TRUE(after == before) << "the failed repair changed the movie";
        }
      }
      std::remove(file.c_str());
      std::remove(cut.img.c_str());
    }
  }
}

// A cut once a recording's file is on the card (its flushes every 4 MiB)
// but before the index reached the next whole second.
// The index is synced each second and also when it first holds the frames
// the repair needs: an IDR period of 36 GOPs of 15 in whole anchor groups
// of 3 with a short first GOP takes 541, one more than the sync at 540
// holds, so a cut at frame 545 finds them synced and the repair keeps whole
// anchor groups. A period of 38 GOPs (571) is not reached: the repair finds
// too few frames, says so and fails, and the file that could never play
// goes with its index, so no unplayable clip stays on the card and the
// store asks for no recovery again.
TEST(IsoRecoverCard, ACutBeforeTheIndexHoldsARepairableRecordingLeavesNoUnplayableFile) {
  require_recover_tools();
  const isofeed::Fixture& fx = fixture(20);
  struct Case {
    const char* what;
    std::uint32_t idr_interval;
    std::uint32_t frames;  // the cut is armed once the muxer passed these
    bool repaired;
  };
  const Case cases[] = {
      {"IDR period of 540 frames, cut 545 frames in", 36, 545, true},
      {"IDR period of 570 frames, cut 545 frames in", 38, 545, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const RecoverCase c{"mp4", u"MP4", 4096, 16, 40, true};
    const std::string tag = std::string("isoshort_") + std::to_string(k.idr_interval);
    Cut cut = record_and_cut(tag, fx, c, k.frames, [&](fmt_movie_t* m) { m->idr_interval = k.idr_interval; });
    ASSERT_EQ(cut.run.why, sim::StopReason::PowerOff) << cut.run.detail << tail(cut.run.console);
    int st = 0;
    ASSERT_NE(tsup::mtools("mdir -/ -b ::", cut.img, &st).find(card_path(cut.name)), std::string::npos)
        << "the cut left no file to judge";
    Repair rep = recover(cut, true);
    ASSERT_TRUE(rep.run.body_finished) << rep.run.detail << tail(rep.run.console);
    EXPECT_TRUE(rep.asked);
    EXPECT_FALSE(rep.still_to_recover);
    const std::string dir = tsup::mtools("mdir -/ -b ::", cut.img, &st);
    if (k.repaired) {
      EXPECT_EQ(rep.messages, std::vector<std::uint32_t>{0x40090000u}) << tail(rep.run.console);
      const std::string file = copy_movie(cut, temp_path(tag + ".mp4"));
      EXPECT_GE(expect_recovered_plays(file, fx, c), 300u);
      std::remove(file.c_str());
    } else {
      EXPECT_EQ(rep.messages, std::vector<std::uint32_t>{0x40090001u}) << tail(rep.run.console);
      EXPECT_NE(rep.run.console.find("fmt_isomux_recover(): Not enough video frames"), std::string::npos)
          << tail(rep.run.console);
      EXPECT_EQ(dir.find(card_path(cut.name)), std::string::npos) << dir;
    }
    expect_card_clean(cut.img);
    std::remove(cut.img.c_str());
  }
}

// Discarding the cut-off movie instead: the camera's
// app_video_unsaved_movie_delete() on the raw store, the editor's discard
// on the temporary one. The movie and its index are gone, the store asks
// for no recovery, the card is sound.
TEST(IsoRecoverCard, DiscardDropsTheCutOffMovieAndItsIndex) {
  require_recover_tools();
  const isofeed::Fixture& fx = fixture(20);
  const RecoverCase cases[] = {{"mp4", u"MP4", 4096, 16, 40, true},
                               {"mp4", u"MP4", 4096, 16, 40, false},
                               {"3gp", u"3GP", 4096, 16, 40, false}};
  for (const RecoverCase& c : cases) {
    const bool raw = c.raw;
    SCOPED_TRACE(std::string(c.brand) +
                 (raw ? ", raw store, app_video_unsaved_movie_delete()" : ", temporary store, the editor's discard"));
    const std::string tag = std::string("isodiscard_") + c.brand + (raw ? "raw" : "tmp");
    Cut cut = record_and_cut(tag, fx, c, 540);
    ASSERT_EQ(cut.run.why, sim::StopReason::PowerOff) << cut.run.detail << tail(cut.run.console);
    int st = 0;
    ASSERT_NE(tsup::mtools("mdir -/ -b ::", cut.img, &st).find(card_path(cut.name)), std::string::npos);
    std::vector<std::uint32_t> messages;
    bool asked = false, still = true;
    fwh::Options o = dcfcard::options();
    o.nand = cut.nand;
    fwh::Run r = fwh::boot(
        [&] {
          ASSERT_NO_FATAL_FAILURE(dcfcard::ready(cut.img, true));
          dcf_wait_refresh(50);
          ASSERT_EQ(AMP_index_setup(raw ? 5 : 0), 0);
          if (raw) {
            asked = idx_raw_ops.func(0xb4000006u, 0, 0) == 0;
            app_video_unsaved_movie_delete();
            still = idx_raw_ops.func(0xb4000006u, 0, 0) == 0;
          } else {
            asked = still = false;
            VP_INT rec[3] = {reinterpret_cast<VP_INT>(cut.name.c_str()), amp_ids.stream_fio, amp_ids.stream_fio};
            ASSERT_EQ(mw_editor_cmd(0xbb000011u, amp_ids.editor_iso, reinterpret_cast<VP_INT>(rec)), 0);
            mw_editor_cmd(0xbb010028u, amp_ids.editor_iso, 0);
            std::uint32_t code = 0;
            while (hmi_trcv_msg(&code, 100) == E_OK)
              if ((code & 0xffff0000u) == 0x40090000u) messages.push_back(code);
          }
          ff_stat_t fs{};
          EXPECT_LT(ff_stat(cut.name.c_str(), &fs), 0);
          // The DMF no longer lists it.
          char16_t last[64] = {};
          if (AMP_dmf_get_last_file(2, last, 64) >= 0) {
            EXPECT_NE(std::u16string(last), cut.name);
          }
        },
        o);
    ASSERT_TRUE(r.body_finished) << r.detail << tail(r.console);
    if (raw) {
      EXPECT_TRUE(asked);
      EXPECT_FALSE(still);
    } else {
      EXPECT_EQ(messages, std::vector<std::uint32_t>{0x40090000u}) << tail(r.console);
    }
    std::string dir = tsup::mtools("mdir -/ -b ::", cut.img, &st);
    EXPECT_EQ(dir.find(card_path(cut.name)), std::string::npos) << dir;
    EXPECT_EQ(dir.find(".IDX"), std::string::npos) << dir;
    std::string out;
    EXPECT_EQ(lost_clusters(cut.img, &out), 0u) << out;
    EXPECT_EQ(out.find("cluster chain length"), std::string::npos) << out;
    std::remove(cut.img.c_str());
  }
}

// A card too full for the clusters the header needs: the insert comes
// back short, the repair fails with its message before it writes, the
// movie stays as the cut left it and the index stays for another try.
TEST(IsoRecoverCard, ShortClusterInsertFailsAndLeavesTheMovie) {
  require_recover_tools();
  const isofeed::Fixture& fx = fixture(20);
  const RecoverCase c{"mp4", u"MP4", 512, 32, 300, false};
  Cut cut = record_and_cut("isorec_full", fx, c, 540);
  ASSERT_EQ(cut.run.why, sim::StopReason::PowerOff) << cut.run.detail << tail(cut.run.console);
  int st = 0;
  std::string listing = tsup::mtools("mdir -/ ::", cut.img, &st);
  auto at = listing.rfind(" bytes free");
  ASSERT_NE(at, std::string::npos) << listing;
  auto from = listing.rfind('\n', at);
  std::string digits;
  for (char ch : listing.substr(from + 1, at - from - 1))
    if (ch >= '0' && ch <= '9') digits += ch;
  const unsigned long long free_bytes = std::stoull(digits);
  ASSERT_GT(free_bytes, 4u * 512);
  // Four clusters stay free: far fewer than a header of a 512-frame movie.
  const std::string filler = temp_path("isorec_full.fill");
  run("truncate -s " + std::to_string(free_bytes - 4 * 512) + " " + filler, &st);
  ASSERT_EQ(st, 0);
  std::string said = tsup::mtools("mcopy " + filler + " ::FILL.BIN", cut.img, &st);
  ASSERT_EQ(st, 0) << said;
  std::remove(filler.c_str());
  const std::vector<std::uint8_t> before = tsup::read_file(copy_movie(cut, temp_path("isorec_full.cut")));
  Repair rep = recover(cut, false);
  ASSERT_TRUE(rep.run.body_finished) << rep.run.detail << tail(rep.run.console);
  EXPECT_EQ(rep.messages, std::vector<std::uint32_t>{0x40090001u}) << tail(rep.run.console);
  EXPECT_NE(rep.run.console.find("ERROR pad="), std::string::npos) << tail(rep.run.console);
  EXPECT_NE(rep.run.console.find("fmt_isomux_recover(): Detect write error."), std::string::npos);
  EXPECT_TRUE(tsup::read_file(copy_movie(cut, temp_path("isorec_full.mp4"))) == before);
  std::string dir = tsup::mtools("mdir -/ -b ::", cut.img, &st);
  EXPECT_NE(dir.find("UOVI0001.IDX"), std::string::npos) << dir;
  std::remove(cut.img.c_str());
}

// What ffmpeg and ffprobe say of a recovered msmp4 movie: it decodes
// without a word to the source's first pictures, and keeps whole IDR
// periods of 30 pictures and the sound recorded beside them. The
// fixture's first GOP lacks its two leading B pictures, so each chunk
// holding an IDR picture begins with the two last pictures of the period
// before: their sound lies behind that chunk and goes with it. Its video
// samples.
std::uint32_t expect_msmp4_recovered_plays(const std::string& file, const isofeed::Fixture& fx) {
  int st = 0;
  std::string err = run("ffmpeg -v error -xerror -y -i " + file + " -map 0:v " + kFrameHash + " " + file +
                            ".framehash -f null - 2>&1",
                        &st);
  EXPECT_EQ(st, 0) << err;
  EXPECT_EQ(err, "");
  std::vector<std::string> got = hash_lines(tsup::read_text(file + ".framehash"));
  std::remove((file + ".framehash").c_str());
  std::vector<std::string> src = hash_lines(tsup::read_text(fx.dir + "/src.framehash"));
  EXPECT_LE(got.size(), src.size());
  src.resize(std::min(src.size(), got.size()));
  EXPECT_EQ(got, src);
  std::string out = run("ffprobe -v error -count_frames -show_entries stream=codec_name,nb_frames,nb_read_frames"
                        ":format_tags=major_brand -of csv=p=0 " + file, &st);
  EXPECT_EQ(st, 0) << out;
  std::istringstream in(out);
  std::string video, audio, brand;
  std::getline(in, video);
  std::getline(in, audio);
  std::getline(in, brand);
  unsigned samples = 0, decoded = 0, asamples = 0, adecoded = 0;
  EXPECT_EQ(std::sscanf(video.c_str(), "h264,%u,%u", &samples, &decoded), 2) << out;
  EXPECT_EQ(std::sscanf(audio.c_str(), "aac,%u,%u", &asamples, &adecoded), 2) << out;
  EXPECT_EQ(brand, "MSNV") << out;
  EXPECT_EQ(samples % 30, 0u) << samples;
  EXPECT_EQ(decoded, samples);
  EXPECT_EQ(got.size(), decoded);
  // The sound of the whole chunks kept, up to the frame that ends past them.
  EXPECT_EQ(asamples, ((samples - 2) * 3003 + 1919) / 1920) << out;
  EXPECT_EQ(adecoded, asamples);
  return samples;
}

// What the camera registers for its msmp4 clips: any size, 2002 at 60000,
// M 3, N 15, an IDR picture every second GOP.
constexpr std::uint16_t kMsmp4Info[10] = {0xffff, 0xffff, 2002, 0, 60000, 0, 3, 15, 0, 2};

// An msmp4 recording cut by a power loss on both index stores and on
// clusters of 4 KB, 32 KB and 512 bytes: the repair keeps the IDR periods
// its tables and the card hold whole; the card is sound and the index gone.
TEST(IsoRecoverCard, PowerCutMidMsmp4RecordingLeavesWholeIdrPeriodsAfterRecovery) {
  require_recover_tools();
  const isofeed::Fixture& fx = fixture(20);
  const RecoverCase cases[] = {
      {"msmp4", u"MP4", 4096, 16, 40, true},
      {"msmp4", u"MP4", 32768, 16, 7, false},
      {"msmp4", u"MP4", 512, 32, 300, false},
  };
  for (const RecoverCase& c : cases) {
    SCOPED_TRACE(std::string(c.brand) + " cluster " + std::to_string(c.cluster));
    const std::string tag = "isorec_ms" + std::to_string(c.cluster);
    Cut cut = record_and_cut(tag, fx, c, 540);
    ASSERT_EQ(cut.run.why, sim::StopReason::PowerOff) << cut.run.detail << tail(cut.run.console);
    Repair rep = recover(cut, c.raw, [&] { isoplay::play(cut.name, rep.played, nullptr, false, kMsmp4Info); });
    ASSERT_TRUE(rep.run.body_finished) << rep.run.detail << tail(rep.run.console);
    EXPECT_TRUE(rep.asked);
    EXPECT_EQ(rep.messages, std::vector<std::uint32_t>{0x40090000u}) << tail(rep.run.console);
    expect_card_clean(cut.img);
    int st = 0;
    std::string dir = tsup::mtools("mdir -/ -b ::", cut.img, &st);
    EXPECT_EQ(dir.find(".IDX"), std::string::npos) << dir;
    EXPECT_FALSE(rep.still_to_recover);
    EXPECT_EQ(rep.pool1[1], rep.pool1[0]);
    EXPECT_EQ(rep.heap[1], rep.heap[0]);
    std::string file = copy_movie(cut, temp_path(tag + ".mp4"));
    const std::uint32_t samples = expect_msmp4_recovered_plays(file, fx);
    EXPECT_GE(samples, 60u);
    EXPECT_LE(samples, 540u);
    // The repaired movie through the firmware's own demuxer: every kept
    // picture and audio frame fed, decoding to the source's pictures.
    ASSERT_EQ(rep.played.m.valid, 1u) << tail(rep.run.console);
    EXPECT_GE(rep.played.last, 0);
    EXPECT_EQ(rep.played.m.vcfno, samples);
    fedread::Read said;
    std::vector<std::string> want = hash_lines(tsup::read_text(fx.dir + "/src.framehash"));
    ASSERT_GE(want.size(), samples);
    want.resize(samples);
    EXPECT_EQ(isoplay::fed_hashes(rep.played.video, "msrec", &said), want) << said.said;
    const fmt_movie_t& m = rep.played.m;
    EXPECT_EQ(m.N * m.idr_interval, 30u);
    fedread::expect_gops(said, m.scale, m.rate, m.N, m.M, m.N * m.idr_interval, samples);
    EXPECT_EQ(rep.played.audio.size(), rep.played.m.acfno + 1u) << "every frame, then the end of stream";
    EXPECT_EQ(rep.played.m.acfno, ((samples - 2) * 3003 + 1919) / 1920);
    std::remove(file.c_str());
    std::remove(cut.img.c_str());
  }
}

// Seeded cuts of msmp4 recordings: a playable prefix of whole periods, or
// a failure with its message that left the movie as the cut left it.
// A cut 2 s into an msmp4 recording whose file the stream writes out every
// 128 KiB (as the recorder has it written out about once a second), before
// the first table block (128 frames) reached the store: the store names the
// file from its open on, so the camera's repair finds it, says it is too
// short and removes it with its index; no file without an index stays, and
// the card checks clean.
TEST(IsoRecoverCard, Msmp4CutBeforeTheFirstTableBlockLeavesNoUnplayableFile) {
  require_recover_tools();
  const isofeed::Fixture& fx = fixture(20);
  const RecoverCase c{"msmp4", u"MP4", 4096, 16, 1, true};
  Cut cut = record_and_cut("isomsearly", fx, c, 60, nullptr, [](const ctx_format_t* ctx) {
    auto* m = static_cast<fmt_movie_t*>(ctx->record);
    ASSERT_EQ(m->p_sink.ops->set_param(m->p_sink.handle, MW_STREAM_SYNC_SIZE, 128 * 1024), 0);
  });
  ASSERT_EQ(cut.run.why, sim::StopReason::PowerOff) << cut.run.detail << tail(cut.run.console);
  int st = 0;
  ASSERT_NE(tsup::mtools("mdir -/ -b ::", cut.img, &st).find(card_path(cut.name)), std::string::npos)
      << "the cut left no file to judge";
  Repair rep = recover(cut, true);
  ASSERT_TRUE(rep.run.body_finished) << rep.run.detail << tail(rep.run.console);
  EXPECT_TRUE(rep.asked);
  EXPECT_EQ(rep.messages, std::vector<std::uint32_t>{0x40090001u}) << tail(rep.run.console);
  EXPECT_NE(rep.run.console.find("fmt_msmp4mux_recover(): Not enough video frames"), std::string::npos)
      << tail(rep.run.console);
  EXPECT_FALSE(rep.still_to_recover);
  const std::string dir = tsup::mtools("mdir -/ -b ::", cut.img, &st);
  EXPECT_EQ(dir.find(card_path(cut.name)), std::string::npos) << dir;
  expect_card_clean(cut.img);
  std::remove(cut.img.c_str());
}

TEST(IsoRecoverCard, Msmp4PowerCutSweepRepairsOrLeavesTheFileUntouched) {
  require_recover_tools();
  const isofeed::Fixture& fx = fixture(20);
  const int runs = tsup::campaign_runs(3, 24);
  std::mt19937 gen(2028);
  int repaired = 0;
  for (int i = 0; i < runs; ++i) {
    // Cuts once the movie has a directory entry (its first 4 MiB, 400
    // pictures) and three flushes of its tables.
    const auto frames = static_cast<std::uint32_t>(400 + gen() % 140);
    const std::uint64_t writes = gen() % 160;
    const RecoverCase c{"msmp4", u"MP4", 4096, 16, writes, true};
    SCOPED_TRACE("msmp4 cut " + std::to_string(writes) + " writes after frame " + std::to_string(frames));
    const std::string tag = "isomssweep_" + std::to_string(i);
    Cut cut = record_and_cut(tag, fx, c, frames);
    ASSERT_EQ(cut.run.why, sim::StopReason::PowerOff) << cut.run.detail << tail(cut.run.console);
    auto movie_bytes = [&](const std::string& out) {
      int st = 0;
      std::remove(out.c_str());
      tsup::mtools("mcopy -n ::" + card_path(cut.name) + " " + out, cut.img, &st);
      return st == 0 ? tsup::read_file(out) : std::vector<std::uint8_t>{};
    };
    const std::vector<std::uint8_t> before = movie_bytes(temp_path(tag + ".cut"));
    Repair rep = recover(cut, true);
    ASSERT_TRUE(rep.run.body_finished) << rep.run.detail << tail(rep.run.console);
    const std::string file = temp_path(tag + ".mp4");
    const std::vector<std::uint8_t> after = movie_bytes(file);
    if (!rep.asked) {
      EXPECT_TRUE(rep.messages.empty());
      EXPECT_TRUE(after == before) << "a movie nobody repaired changed";
    } else if (rep.messages == std::vector<std::uint32_t>{0x40090000u}) {
      expect_msmp4_recovered_plays(file, fx);
      ++repaired;
    } else {
      EXPECT_EQ(rep.messages, std::vector<std::uint32_t>{0x40090001u}) << tail(rep.run.console);
      EXPECT_TRUE(rep.run.console.find("fmt_msmp4mux_recover(): ") != std::string::npos ||
                  rep.run.console.find("iso_recover(): ") != std::string::npos ||
                  rep.run.console.find("doesn't exist! Skipping..") != std::string::npos)
          << tail(rep.run.console);
      EXPECT_TRUE(after == before) << "the failed repair changed the movie";
    }
    std::remove(file.c_str());
    std::remove(cut.img.c_str());
  }
  EXPECT_GE(repaired, 1);
}

}  // namespace
