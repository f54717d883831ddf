// The AVI muxer on the simulated board: a fixture fed through IAV objects
// into AVI files on FAT card images, checked with ffprobe, ffmpeg, mediainfo,
// fsck.fat, mtools and a chunk walker written from the file layout; and the
// repair of a recording a power cut left open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "card_insert.h"
#include "dcf_card_util.h"
#include "fw_harness.h"
#include "iso_feeder.h"
#include "iso_walk_run.h"
#include "../../../dmf/dcf.h"
#include "mw/amp_dmf.h"
#include "mw/amp.h"
#include "mw/editor.h"
#include "mw/fmt_avi.h"
#include "mw/fmt_iso.h"
#include "mw/impl_tables.h"
#include "mw/index.h"
#include "mw/registry.h"
#include "mw/stream.h"
#include "sys/hmi.h"
#include "test_support/card_image.h"
#include "test_support/python.h"
#include "test_support/tool_cache.h"

namespace {

using tsup::run;
using tsup::temp_path;

void require_tools() {
  for (const char* tool : {"mkfs.fat", "fsck.fat", "mcopy", "ffmpeg", "ffprobe", "mediainfo"}) tsup::require_tool(tool);
  tsup::require_tool(tsup::python3());
}

const isofeed::Fixture& fixture(double seconds, bool text = false) {
  static std::map<std::pair<double, bool>, isofeed::Fixture> made;
  auto it = made.find({seconds, text});
  if (it != made.end()) return it->second;
  std::string err;
  std::string dir = isofeed::cached_fixture(LUMORA_TOOLS_DIR, seconds, 30000, 1001, text,
                                            {"ffmpeg -v error -i src.h264 -map 0:v -f framemd5 src.framemd5"}, &err);
  isofeed::Fixture fx;
  EXPECT_NE(dir, "") << err;
  EXPECT_TRUE(isofeed::load_fixture(dir, 30000, 1001, text, &fx)) << dir;
  return made.emplace(std::make_pair(seconds, text), fx).first->second;
}

std::string card(const std::string& name, unsigned cluster) {
  std::string img = temp_path(name);
  std::remove(img.c_str());
  unsigned mib = cluster <= 512 ? 64 : cluster <= 4096 ? 128 : 256;
  int fat = cluster <= 512 ? 32 : 16;
  int st = 0;
  std::string out = run("mkfs.fat -C -F " + std::to_string(fat) + " -S 512 -s " + std::to_string(cluster / 512) +
                            " -n AVICARD " + img + " " + std::to_string(mib * 1024),
                        &st);
  EXPECT_EQ(st, 0) << out;
  return img;
}

fwh::Options options() {
  fwh::Options o;
  o.bootopt = "app=disable";
  o.until = 1800 * sim::kSec;
  return o;
}

std::string tail(const std::string& s) { return s.substr(s.size() > 6000 ? s.size() - 6000 : 0); }

struct Recording {
  isofeed::Result res;
  std::string img, console;
};

// Global muxer parameters set for one recording and put back after it.
struct Params {
  std::uint32_t riff_limit = 0xffffffffu;
  bool front = true;
  std::uint16_t cut_ms = 0;
  std::uint32_t thumb = 0;
  const char* title = nullptr;
  const char* software = nullptr;
};

void apply(const Params& p) {
  ASSERT_EQ(fmt_avimux.set(nullptr, MW_FMT_SET_AVI_RIFF_LIMIT, p.riff_limit), 0);
  ASSERT_EQ(fmt_avimux.set(nullptr, MW_FMT_SET_AVI_HEADER_AT_CLOSE, p.front ? 1 : 0), 0);
  ASSERT_EQ(fmt_avimux.set(nullptr, MW_FMT_SET_AVI_CUT_LAST, p.cut_ms), 0);
  ASSERT_EQ(fmt_avimux.set(nullptr, MW_FMT_SET_AVI_THM_SIZE, p.thumb), 0);
  if (p.title) {
    ASSERT_EQ(fmt_avimux.set(nullptr, MW_FMT_SET_AVI_INAM, reinterpret_cast<VP_INT>(p.title)), 0);
  } else {
    ASSERT_EQ(fmt_avimux.set(nullptr, MW_FMT_SET_AVI_INAM_DISABLE, 0), 0);
  }
  if (p.software) {
    ASSERT_EQ(fmt_avimux.set(nullptr, MW_FMT_SET_AVI_ISFT, reinterpret_cast<VP_INT>(p.software)), 0);
  } else {
    ASSERT_EQ(fmt_avimux.set(nullptr, MW_FMT_SET_AVI_ISFT_DISABLE, 0), 0);
  }
}

Recording record_on_card(const std::string& tag, const isofeed::Fixture& fx, isofeed::Options opt, unsigned cluster,
                         const Params& p = {}) {
  Recording rec;
  rec.img = card(tag + ".img", cluster);
  opt.ops = &fmt_avimux;
  opt.name = u"D:\\CLIP0001.AVI";
  const fwh::Run r = fwh::boot(
      [&] {
        ASSERT_TRUE(fwcard::insert_card(rec.img));
        std::uint32_t slot = 3;
        ASSERT_EQ(AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&slot), 0), 0);
        ASSERT_EQ(AMP_index_setup(0), 0);
        ASSERT_NO_FATAL_FAILURE(apply(p));
        rec.res = isofeed::record(fx, opt);
      },
      options());
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(rec.res.problem, "");
  rec.console = r.console;
  return rec;
}

std::string copy_out(const std::string& img, const std::string& path_on_card, const std::string& tag) {
  std::string out = temp_path(tag + ".avi");
  std::remove(out.c_str());
  int st = 0;
  std::string said = tsup::mtools("mcopy -n ::" + path_on_card + " " + out, img, &st);
  EXPECT_EQ(st, 0) << said;
  return out;
}

std::map<std::string, std::string> avi_walk(const std::string& file, const std::string& args) {
  int st = 0;
  std::string out = run(tsup::python3() + " " + LUMORA_AVI_WALK + " " + file + " " + args, &st);
  EXPECT_EQ(st, 0) << out;
  return isowalk::key_values(out);
}

// The hash column of framemd5 lines (the other columns name timing).
std::vector<std::string> md5s(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto comma = line.rfind(',');
    if (comma != std::string::npos) out.push_back(line.substr(comma + 1));
  }
  return out;
}

// ffprobe's counts, ffmpeg without a word, the pictures the source's
// (the first `frames` of them), mediainfo's OpenDML.
void expect_plays(const std::string& file, const isofeed::Fixture& fx, std::uint32_t frames, std::uint32_t audio,
                  bool with_audio = true, bool opendml = false, bool recovered = false) {
  int st = 0;
  std::string probe = run("ffprobe -v error -count_frames -show_entries "
                          "stream=codec_name,width,height,avg_frame_rate,nb_read_frames,sample_rate,channels "
                          "-of compact=p=0 " + file + " 2>&1",
                          &st);
  EXPECT_EQ(st, 0) << probe;
  std::string want = "codec_name=h264|width=1280|height=720|avg_frame_rate=30000/1001|nb_read_frames=" +
                     std::to_string(frames) + "\n";
  if (with_audio)
    want += "codec_name=aac|sample_rate=48000|channels=2|avg_frame_rate=0/0|nb_read_frames=" + std::to_string(audio) + "\n";
  EXPECT_EQ(probe, want);
  std::string err = run("ffmpeg -v error -xerror -i " + file + " -f null - 2>&1", &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(err, "");
  const std::string md5 = file + ".framemd5";
  err = run("ffmpeg -v error -y -i " + file + " -map 0:v -f framemd5 " + md5 + " 2>&1", &st);
  EXPECT_EQ(err, "");
  std::vector<std::string> got = md5s(tsup::read_text(md5)), src = md5s(tsup::read_text(fx.dir + "/src.framemd5"));
  std::remove(md5.c_str());
  ASSERT_LE(frames + (recovered ? 1 : 0), src.size());
  if (recovered && frames > 1) {
    // A repaired file ends with an anchor group cut after its first B
    // picture: the anchor P is shown last, in the second B's place.
    ASSERT_EQ(got.size(), frames);
    EXPECT_EQ(got.back(), src[frames]);
    got.pop_back();
    src.resize(frames - 1);
  } else {
    src.resize(frames);
  }
  EXPECT_EQ(got, src);
  std::string mi = run("mediainfo --Output=JSON " + file + " 2>&1", &st);
  EXPECT_EQ(st, 0) << mi;
  EXPECT_NE(mi.find("\"Format\": \"AVI\""), std::string::npos) << mi.substr(0, 2000);
  // mediainfo names the OpenDML profile of a file with an extension RIFF.
  if (opendml) {
    EXPECT_NE(mi.find("OpenDML"), std::string::npos) << mi.substr(0, 2000);
  }
}

struct PlaceCase {
  unsigned cluster;
  bool front;
};

TEST(AviCard, FrontPlacementOnEveryClusterSizeAndTheReservedOnePlayFrameForFrame) {
  require_tools();
  const isofeed::Fixture& fx = fixture(2);
  for (const PlaceCase& c : {PlaceCase{512, true}, PlaceCase{4096, true}, PlaceCase{32768, true}, PlaceCase{32768, false}}) {
    SCOPED_TRACE(std::to_string(c.cluster) + (c.front ? " front" : " reserved"));
    Params p;
    p.front = c.front;
    Recording rec = record_on_card("avi_place", fx, {}, c.cluster, p);
    ASSERT_EQ(rec.res.open, 0) << rec.console.substr(rec.console.size() > 3000 ? rec.console.size() - 3000 : 0);
    EXPECT_EQ(rec.res.end, -6);
    EXPECT_EQ(rec.res.close, 0);
    EXPECT_EQ(rec.res.vcfno, static_cast<std::uint32_t>(fx.video_frames()));
    EXPECT_EQ(rec.res.vcfno, rec.res.fed_video);
    tsup::expect_fsck_clean(rec.img);
    std::string file = copy_out(rec.img, "CLIP0001.AVI", "avi_place");
    expect_plays(file, fx, rec.res.vcfno, rec.res.acfno);
    auto kv = avi_walk(file, "--fixture " + fx.dir + (c.front ? " --cluster " + std::to_string(c.cluster) : ""));
    EXPECT_EQ(kv["placement"], c.front ? "front" : "reserved");
    EXPECT_EQ(kv["hdrl"], "558");
    EXPECT_EQ(kv["info"], "306");
    EXPECT_EQ(kv["riffs"], "1");
    EXPECT_EQ(kv["video_frames"], std::to_string(rec.res.vcfno));
    EXPECT_EQ(kv["audio_frames"], std::to_string(rec.res.acfno));
    EXPECT_EQ(kv["avih_total"], kv["dmlh_total"]);
    EXPECT_EQ(kv["K"], "2");  // an IDR picture every 30 frames of 60
    EXPECT_EQ(kv["cdet"], "16,9,1,3,15,0,2,1001,30000");
    std::remove(file.c_str());
    std::remove(rec.img.c_str());
  }
}

// A RIFF limit of 1 MiB on a longer recording: one AVIX extension starting
// at a key frame, every frame counted, avih the first RIFF's and dmlh all.
TEST(AviCard, RiffLimitOfOneMiBMakesOneExtension) {
  require_tools();
  const isofeed::Fixture& fx = fixture(6);
  Params p;
  p.riff_limit = 1;
  Recording rec = record_on_card("avi_riff", fx, {}, 32768, p);
  ASSERT_EQ(rec.res.open, 0);
  EXPECT_EQ(rec.res.close, 0);
  tsup::expect_fsck_clean(rec.img);
  std::string file = copy_out(rec.img, "CLIP0001.AVI", "avi_riff");
  expect_plays(file, fx, rec.res.vcfno, rec.res.acfno, true, true);
  auto kv = avi_walk(file, "--fixture " + fx.dir + " --cluster 32768");
  EXPECT_EQ(kv["riffs"], "2");
  EXPECT_EQ(kv["dmlh_total"], std::to_string(rec.res.vcfno));
  const int first = std::stoi(kv["avih_total"]);
  EXPECT_GT(first, 0);
  EXPECT_LT(first, static_cast<int>(rec.res.vcfno));
  EXPECT_EQ(first % 30, 0) << "the extension starts at an IDR picture";
  std::remove(file.c_str());
  std::remove(rec.img.c_str());
}

// The layout's edges: video only (hdrl 396, no audio list, odml kept); a
// title and a software tag (INFO 340) with a thumbnail reserve; the cut of
// the last 3000 ms (87 frames and the last incomplete anchor group, the cut
// chunks under one JUNK).
TEST(AviCard, VideoOnlyTitleThumbnailAndTheTailCut) {
  require_tools();
  const isofeed::Fixture& fx = fixture(6);
  {
    SCOPED_TRACE("video only, title, software, thumbnail");
    isofeed::Options opt;
    opt.audio = false;
    Params p;
    p.title = "FOURTEEN CHARS";
    p.software = "LUMR";
    p.thumb = 8192;
    Recording rec = record_on_card("avi_vonly", fx, opt, 4096, p);
    ASSERT_EQ(rec.res.open, 0);
    EXPECT_EQ(rec.res.close, 0);
    tsup::expect_fsck_clean(rec.img);
    std::string file = copy_out(rec.img, "CLIP0001.AVI", "avi_vonly");
    expect_plays(file, fx, rec.res.vcfno, 0, false);
    auto kv = avi_walk(file, "--fixture " + fx.dir + " --cluster 4096 --thumb 8192");
    EXPECT_EQ(kv["hdrl"], "396");
    EXPECT_EQ(kv["streams"], "1");
    EXPECT_EQ(kv["info"], "340");
    EXPECT_EQ(kv["dmlh_total"], std::to_string(rec.res.vcfno));
    EXPECT_EQ(kv.count("audio"), 0u);
    std::remove(file.c_str());
    std::remove(rec.img.c_str());
  }
  {
    SCOPED_TRACE("cut 3000 ms");
    Params p;
    p.cut_ms = 3000;
    Recording rec = record_on_card("avi_cut", fx, {}, 32768, p);
    ASSERT_EQ(rec.res.open, 0);
    EXPECT_EQ(rec.res.close, 0);
    const std::uint32_t fed = rec.res.fed_video;
    // 3000 ms is 89.9 frames at 29.97: less M, truncated and rounded down
    // to a multiple of 3, 84; and the frames of the last incomplete anchor
    // group (the first one short).
    const std::uint32_t r = (fed + 2) % 3;
    EXPECT_EQ(rec.res.vcfno, fed - 84 - r);
    // The sound ends with the pictures: no frame of either stream is left
    // between the kept chunks.
    EXPECT_LE(rec.res.acfno * 1920.0, rec.res.vcfno * 3003.0 + 1920.0);
    EXPECT_NE(rec.console.find("==>Cut last 3000 msec, vcfno"), std::string::npos);
    tsup::expect_fsck_clean(rec.img);
    std::string file = copy_out(rec.img, "CLIP0001.AVI", "avi_cut");
    expect_plays(file, fx, rec.res.vcfno, rec.res.acfno);
    auto kv = avi_walk(file, "--fixture " + fx.dir + " --cluster 32768");
    EXPECT_EQ(kv["video_frames"], std::to_string(rec.res.vcfno));
    std::remove(file.c_str());
    std::remove(rec.img.c_str());
  }
}

// The ends of a file: a key frame past the size limit is not written (-3)
// and the file ends before it, whole; a close before both streams ended
// fails and leaves nothing to read as a header.
TEST(AviCard, SizeLimitEndsBeforeTheKeyFrameAndAnEarlyCloseFails) {
  require_tools();
  const isofeed::Fixture& fx = fixture(6);
  {
    SCOPED_TRACE("size limit");
    isofeed::Options opt;
    opt.limit = 600;  // KB
    opt.min_brate = 500000;  // the index is sized for 10 s at this rate
    Recording rec = record_on_card("avi_limit", fx, opt, 32768);
    ASSERT_EQ(rec.res.open, 0);
    EXPECT_EQ(rec.res.end, -3);
    EXPECT_EQ(rec.res.close, 0);
    EXPECT_EQ(rec.res.vcfno % 30, 0u) << "the file ends before an IDR picture";
    EXPECT_NE(rec.res.limit & 0x80000000u, 0u);
    std::string file = copy_out(rec.img, "CLIP0001.AVI", "avi_limit");
    expect_plays(file, fx, rec.res.vcfno, rec.res.acfno);
    avi_walk(file, "--fixture " + fx.dir);
    std::remove(file.c_str());
    std::remove(rec.img.c_str());
  }
  {
    SCOPED_TRACE("close before the ends");
    isofeed::Options opt;
    opt.close_when_ended = false;
    opt.video_frames = 40;
    opt.eos = false;
    Recording rec = record_on_card("avi_early", fx, opt, 32768);
    ASSERT_EQ(rec.res.open, 0);
    EXPECT_EQ(rec.res.close, -1);
    std::remove(rec.img.c_str());
  }
}

}  // namespace

namespace {

// Loop recording short of space: one overwrite check deletes the oldest
// unlocked clips until the free space reaches the limit and its margin or
// none is left; the locked clip and the clip being recorded stay, and the
// walk ends at the end of the list.
TEST(AviCard, LoopOverwriteDeletesUntilEnoughIsFreeButNeverTheLockedOrCurrentClip) {
  require_tools();
  const isofeed::Fixture& fx = fixture(10);
  static const dcf_cfg0_t kDcf{nullptr, u"DCIM", u"MEDIA", u"MOVI"};
  std::string img = card("avi_loop.img", 32768);
  std::string clip = temp_path("avi_loop_clip.bin");
  tsup::write_file(clip, std::vector<std::uint8_t>(3u << 20, 0x5a));
  int st = 0;
  std::string out = tsup::mtools("mmd ::DCIM ::DCIM/101MEDIA", img, &st);
  ASSERT_EQ(st, 0) << out;
  for (const char* n : {"MOVI0001.AVI", "MOVI0002.AVI", "MOVI0003.AVI"}) {
    out = tsup::mtools("mcopy " + clip + " ::DCIM/101MEDIA/" + n, img, &st);
    ASSERT_EQ(st, 0) << out;
  }
  std::remove(clip.c_str());
  isofeed::Result res;
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_TRUE(fwcard::insert_card(img));
        std::uint32_t slot = 3;
        ASSERT_EQ(AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&slot), 0), 0);
        ASSERT_EQ(AMP_index_setup(0), 0);
        G_dcf->cfg.flags &= ~0x10000u;
        ASSERT_EQ(AMP_config_dmf(0, 3, reinterpret_cast<VP_INT>(&kDcf)), 0);
        dcf_wait_refresh(50);
        ASSERT_EQ(AMP_dmf_set_file_mode(2, u"D:\\DCIM\\101MEDIA\\MOVI0001.AVI", 1), 0);
        isofeed::Options opt;
        opt.ops = &fmt_avimux;
        opt.name = u"D:\\DCIM\\101MEDIA\\MOVI0004.AVI";
        opt.loop_rec = true;
        opt.realtime = true;
        opt.limit = 300000;  // KB: the card (about 250 MB free) short of limit + 50000
        res = isofeed::record(fx, opt);
      },
      options());
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(res.open, 0);
  EXPECT_EQ(res.close, 0);
  const std::size_t first = r.console.find("fmt_avimux_overwrite_process takes");
  const std::size_t del2 = r.console.find("to del D:\\DCIM\\101MEDIA\\MOVI0002.AVI");
  const std::size_t del3 = r.console.find("to del D:\\DCIM\\101MEDIA\\MOVI0003.AVI");
  const std::size_t none = r.console.find("fmt_avimux_overwrite_process: no clip to delete");
  ASSERT_NE(first, std::string::npos) << tail(r.console);
  EXPECT_NE(del2, std::string::npos);
  EXPECT_NE(del3, std::string::npos);
  EXPECT_NE(none, std::string::npos);
  EXPECT_LT(del2, del3);
  EXPECT_LT(del3, none);
  // Both deletions in one check: no free-space refresh or second check
  // between them.
  EXPECT_EQ(r.console.find("Get first file", r.console.find("Get first file") + 1) < del3, false);
  EXPECT_EQ(r.console.find("MOVI0001.AVI", first), std::string::npos) << "the locked clip stays";
  tsup::expect_fsck_clean(img);
  std::string listing = tsup::mtools("mdir -/ -b ::DCIM/101MEDIA", img, &st);
  EXPECT_EQ(listing, "::/DCIM/101MEDIA/MOVI0001.AVI\n::/DCIM/101MEDIA/MOVI0004.AVI\n");
  std::remove(img.c_str());
}

}  // namespace

namespace {

// ---- recovery after a power cut ----

struct Cut {
  std::string img;
  std::shared_ptr<board::NandChip> nand;
  std::u16string name;
  isofeed::Result res;
  fwh::Run run;
};

Cut record_and_cut(const std::string& tag, const isofeed::Fixture& fx, std::uint32_t frames, std::uint64_t writes,
                   std::function<void(fmt_movie_t*)> before_open = nullptr,
                   std::function<void(const ctx_format_t*)> after_open = nullptr) {
  Cut cut;
  cut.img = temp_path(tag + ".img");
  std::remove(cut.img.c_str());
  int st = 0;
  std::string said = run("mkfs.fat -C -F 16 -S 512 -s 64 -n RECCARD " + cut.img + " 131072", &st);
  EXPECT_EQ(st, 0) << said;
  fwh::Options o = dcfcard::options();
  o.until = 1800 * sim::kSec;
  board::NandGeometry g;
  std::string nerr;
  EXPECT_TRUE(board::nand_chip_by_id("ecdc1095", &g, &nerr)) << nerr;
  cut.nand = std::make_shared<board::NandChip>(g);
  o.nand = cut.nand;
  isofeed::Options opt;
  opt.ops = &fmt_avimux;
  opt.index = &idx_temp_ops;
  opt.before_open = before_open;
  opt.after_open = after_open;
  bool armed = false;
  opt.before_process = [&](fmt_movie_t* m, int) {
    if (!armed && m->vcfno >= frames) {
      fwh::board().world().faults().arm("card.power_cut", writes, 1);
      armed = true;
    }
  };
  cut.run = fwh::boot(
      [&] {
        ASSERT_NO_FATAL_FAILURE(dcfcard::ready(cut.img, true));
        dcf_wait_refresh(50);
        ASSERT_EQ(AMP_index_setup(0), 0);
        cut.name = dcfcard::record(2, u"AVI", 0);
        ASSERT_FALSE(cut.name.empty());
        opt.name = cut.name.c_str();
        cut.res = isofeed::record(fx, opt);
      },
      o);
  return cut;
}

struct Repair {
  std::vector<std::uint32_t> messages;
  fwh::Run run;
};

Repair recover(const Cut& cut) {
  Repair rep;
  fwh::Options o = dcfcard::options();
  o.nand = cut.nand;
  rep.run = fwh::boot(
      [&] {
        ASSERT_NO_FATAL_FAILURE(dcfcard::ready(cut.img, true));
        dcf_wait_refresh(50);
        ASSERT_EQ(AMP_index_setup(0), 0);
        VP_INT rec[3] = {reinterpret_cast<VP_INT>(cut.name.c_str()), amp_ids.stream_fio, amp_ids.stream_fio};
        ASSERT_EQ(mw_editor_cmd(0xbb000011u, amp_ids.editor_avi, reinterpret_cast<VP_INT>(rec)), 0);
        mw_editor_cmd(0xbb010027u, amp_ids.editor_avi, 0);
        std::uint32_t code = 0;
        for (int waited = 0; rep.messages.empty() && waited < 600; ++waited)
          while (hmi_trcv_msg(&code, 100) == E_OK)
            if ((code & 0xffff0000u) == 0x40090000u) rep.messages.push_back(code);
      },
      o);
  return rep;
}


// A power cut `at` frames into a recording of fx (its buffered banks lost
// with it), then the editor's repair: whole groups of pictures up to the
// store's last snapshot, at most `most` frames and at least `least`, every
// picture playing as the source's, the sound up to the video's end; the
// card is clean.
void expect_repaired_prefix(const std::string& tag, const isofeed::Fixture& fx, std::uint32_t at, std::uint32_t most,
                            std::uint32_t least, std::function<void(fmt_movie_t*)> before_open = nullptr,
                            std::function<void(const ctx_format_t*)> after_open = nullptr) {
  Cut cut = record_and_cut(tag, fx, at, 40, std::move(before_open), std::move(after_open));
  ASSERT_FALSE(cut.name.empty()) << tail(cut.run.console) << cut.run.detail;
  Repair rep = recover(cut);
  ASSERT_EQ(rep.messages, std::vector<std::uint32_t>{0x40090000u}) << tail(rep.run.console) << "\n---- the cut run:\n"
                                                                    << tail(cut.run.console) << cut.run.detail;
  tsup::expect_fsck_clean(cut.img);
  std::string file = copy_out(cut.img, isowalk::card_path(cut.name), tag + "_rep");
  auto kv = avi_walk(file, "--fixture " + fx.dir + " --cluster 32768");
  const std::uint32_t frames = static_cast<std::uint32_t>(std::stoul(kv["video_frames"]));
  EXPECT_LE(frames, most);
  EXPECT_GE(frames, least);
  EXPECT_EQ((frames - 3) % 30, 0u) << "M + f - 1 for a key frame f = 1 + 30j";
  expect_plays(file, fx, frames, static_cast<std::uint32_t>(std::stoul(kv["audio_frames"])), true, false, true);
  EXPECT_EQ(std::stoul(kv["audio_frames"]), static_cast<unsigned long>(frames * 1.0 * 3003 / 1920));
  std::remove(file.c_str());
  std::remove(cut.img.c_str());
}

// The index store synced only with its 128-frame blocks (the syncs each
// second turned off): the last snapshot before frame 340 counts 256, and
// the last key frame whose entries lie within them is frame 241 (the card
// may hold less of the data than the store counts): at most 243.
TEST(AviRecoverCard, PowerCutPastThreeHundredFramesLeavesAPlayablePrefix) {
  require_tools();
  dcfcard::require_tools();
  expect_repaired_prefix("avi_cut300", fixture(12), 340, 243, 33, [](fmt_movie_t*) { fmt_isomux_sync_each_second(0); });
}

// The file written out about once a second, as the recorder has it.
void write_out_each_second(const ctx_format_t* ctx) {
  auto* m = static_cast<fmt_movie_t*>(ctx->record);
  ASSERT_EQ(m->p_sink.ops->set_param(m->p_sink.handle, MW_STREAM_SYNC_SIZE, 128 * 1024), 0);
}

// The index store synced about once a second and the file written out as
// often: a cut at frame 340 (M 3, N 15, key frames every 30) keeps the
// groups up to the last sync, frame 333 or the group before: all but about
// a second.
TEST(AviRecoverCard, PowerCutLosesAtMostAboutTheLastSecond) {
  require_tools();
  dcfcard::require_tools();
  expect_repaired_prefix("avi_cut_sec", fixture(12), 340, 333, 303, nullptr, write_out_each_second);
}

// After 1,000 frames, synced about once a second: the key frame 991 and
// its group's first M - 1 pictures, or the group before, at most 993
// frames. A long case: its own ctest entry, out of the whole run.
TEST(AviRecoverLongRun, PowerCutAfterAThousandFramesKeepsTheGroupsTheStoreHolds) {
  require_tools();
  dcfcard::require_tools();
  expect_repaired_prefix("avi_cut1000", fixture(36), 1000, 993, 963, nullptr, write_out_each_second);
}

// A cut before two groups of pictures reached the store (a recording whose
// groups are said to be 150 pictures long, synced with its 128-frame
// blocks only, cut after 256 reached it):
// "Not enough video frames", and the file, which no repair can make play,
// goes: no unplayable clip stays, and the card checks clean.
TEST(AviRecoverCard, UnderTwoGopsFlushedIsRefusedAndTheUnplayableFileGoes) {
  require_tools();
  dcfcard::require_tools();
  const isofeed::Fixture& fx = fixture(12);
  Cut cut = record_and_cut("avi_cut_short", fx, 340, 40, [](fmt_movie_t* m) {
    m->N = 150;
    fmt_isomux_sync_each_second(0);
  });
  ASSERT_FALSE(cut.name.empty()) << tail(cut.run.console) << cut.run.detail;
  int st = 0;
  ASSERT_NE(tsup::mtools("mdir -/ -b ::", cut.img, &st).find(isowalk::card_path(cut.name)), std::string::npos);
  Repair rep = recover(cut);
  EXPECT_NE(rep.messages, std::vector<std::uint32_t>{0x40090000u});
  EXPECT_NE(rep.run.console.find("fmt_avimux_recover(): Not enough video frames"), std::string::npos)
      << tail(rep.run.console);
  const std::string dir = tsup::mtools("mdir -/ -b ::", cut.img, &st);
  EXPECT_EQ(dir.find(isowalk::card_path(cut.name)), std::string::npos) << dir;
  tsup::expect_fsck_clean(cut.img);
  std::remove(cut.img.c_str());
}

// A cut 2 s into a recording whose file the stream writes out every 128 KiB
// (as the recorder has it written out about once a second), its index
// store synced with its 128-frame blocks only, before the first reached
// it: the store names the file from its open on, so the repair finds it,
// says it is too short and removes it; no file without an index stays, and
// the card checks clean.
TEST(AviRecoverCard, ACutBeforeTheFirstIndexBlockLeavesNoUnplayableFile) {
  require_tools();
  dcfcard::require_tools();
  const isofeed::Fixture& fx = fixture(12);
  Cut cut = record_and_cut(
      "avi_cut_early", fx, 60, 1, [](fmt_movie_t*) { fmt_isomux_sync_each_second(0); }, write_out_each_second);
  ASSERT_FALSE(cut.name.empty()) << tail(cut.run.console) << cut.run.detail;
  ASSERT_EQ(cut.run.why, sim::StopReason::PowerOff) << cut.run.detail << tail(cut.run.console);
  int st = 0;
  ASSERT_NE(tsup::mtools("mdir -/ -b ::", cut.img, &st).find(isowalk::card_path(cut.name)), std::string::npos)
      << "the cut left no file to judge";
  Repair rep = recover(cut);
  EXPECT_EQ(rep.messages, std::vector<std::uint32_t>{0x40090001u}) << tail(rep.run.console);
  EXPECT_NE(rep.run.console.find("fmt_avimux_recover(): Not enough video frames"), std::string::npos)
      << tail(rep.run.console);
  const std::string dir = tsup::mtools("mdir -/ -b ::", cut.img, &st);
  EXPECT_EQ(dir.find(isowalk::card_path(cut.name)), std::string::npos) << dir;
  tsup::expect_fsck_clean(cut.img);
  std::remove(cut.img.c_str());
}

// A data stream of 30 samples a second fills its 64-entry index tail twice
// between two video flushes: each full tail goes to the store, and every
// sample is in the file's index. A minimum bit rate below 8192 bit/s opens
// a file (the duration estimate divides by at least 1).
TEST(AviCard, FullDataTailsGoToTheStoreAndALowMinimumRateOpens) {
  require_tools();
  {
    SCOPED_TRACE("data stream");
    const isofeed::Fixture& fx = fixture(6, true);
    isofeed::Options opt;
    opt.text_ticks = 3000;
    Recording rec = record_on_card("avi_data", fx, opt, 32768);
    ASSERT_EQ(rec.res.open, 0);
    EXPECT_EQ(rec.res.close, 0);
    EXPECT_GT(rec.res.text_samples, 128u);
    tsup::expect_fsck_clean(rec.img);
    std::string file = copy_out(rec.img, "CLIP0001.AVI", "avi_data");
    auto kv = avi_walk(file, "--fixture " + fx.dir + " --cluster 32768");
    EXPECT_EQ(kv["streams"], "3");
    EXPECT_EQ(kv["hdrl"], std::to_string(558 + 124));
    EXPECT_EQ(kv["data_frames"], std::to_string(rec.res.text_samples));
    int st = 0;
    std::string err = run("ffmpeg -v error -xerror -i " + file + " -map 0:v -map 0:a -f null - 2>&1", &st);
    EXPECT_EQ(err, "");
    std::remove(file.c_str());
    std::remove(rec.img.c_str());
  }
  {
    SCOPED_TRACE("min_brate 4096");
    const isofeed::Fixture& fx = fixture(2);
    isofeed::Options opt;
    opt.min_brate = 4096;
    Recording rec = record_on_card("avi_lowrate", fx, opt, 32768);
    ASSERT_EQ(rec.res.open, 0);
    EXPECT_EQ(rec.res.close, 0);
    std::string file = copy_out(rec.img, "CLIP0001.AVI", "avi_lowrate");
    expect_plays(file, fx, rec.res.vcfno, rec.res.acfno);
    std::remove(file.c_str());
    std::remove(rec.img.c_str());
  }
}

}  // namespace
