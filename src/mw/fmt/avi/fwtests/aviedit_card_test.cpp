// The AVI edit manager on the simulated board: a 60 s clip recorded as a
// DCF movie is divided, cropped and partly deleted through the movie
// editor; ffmpeg, ffprobe, fsck.fat and the chunk walker judge the files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "card_insert.h"
#include "dcf_card_util.h"
#include "fw_harness.h"
#include "iso_feeder.h"
#include "iso_walk_run.h"
#include "rom_backend.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/dmf.h"
#include "mw/editor.h"
#include "mw/fmt_avi.h"
#include "mw/impl_tables.h"
#include "mw/index.h"
#include "storage/ff.h"
#include "sys/hmi.h"
#include "sys/romfs.h"
#include "dsp/iavobj.h"
#include "mw/fmt_iso.h"
#include "test_support/card_image.h"
#include "test_support/python.h"
#include "test_support/tool_cache.h"

namespace {

using isowalk::card_path;
using isowalk::hash_lines;
using tsup::run;
using tsup::temp_path;

const isofeed::Fixture& fixture() {
  static isofeed::Fixture fx;
  static bool made = false;
  if (made) return fx;
  std::string err;
  const std::string dir = isofeed::cached_fixture(LUMORA_TOOLS_DIR, 60, 30000, 1001, false, {}, &err);
  EXPECT_NE(dir, "") << err;
  EXPECT_TRUE(isofeed::load_fixture(dir, 30000, 1001, false, &fx)) << dir;
  made = true;
  return fx;
}

std::string tail(const std::string& s) { return s.substr(s.size() > 6000 ? s.size() - 6000 : 0); }

// Boot options; the camera's raw index store lives on a NAND chip.
fwh::Options boot_options(bool raw = false) {
  fwh::Options opt = dcfcard::options();
  opt.until = 1800 * sim::kSec;
  if (raw) {
    board::NandGeometry g;
    std::string nerr;
    EXPECT_TRUE(board::nand_chip_by_id("ecdc1095", &g, &nerr)) << nerr;
    opt.nand = std::make_shared<board::NandChip>(g);
  }
  return opt;
}

using romfs_files::rom_fsize;
using romfs_files::rom_read;

// In a body: the card ready with its scan done and the index store (0 the
// temporary one, 5 the camera's raw one, which the merge's capacity probe
// needs).
void card_ready(const std::string& img, int store = 0) {
  ASSERT_NO_FATAL_FAILURE(dcfcard::ready(img, true));
  dcf_wait_refresh(50);
  ASSERT_EQ(AMP_index_setup(store), 0);
  if (store == 5) sys_set_romfs_backend(rom_fsize, rom_read);
}

// The fixture recorded as `count` new DCF movies on a fresh 128 MiB card of
// 512-byte clusters (so that the free space can be set to the KB); their
// names.
std::vector<std::u16string> record_movies(const std::string& img, int count, bool front = true,
                                          const std::function<void()>& setup = {},
                                          const isofeed::Fixture* fx = nullptr, std::uint32_t text_ticks = 0) {
  std::remove(img.c_str());
  int st = 0;
  std::string said = run("mkfs.fat -C -F 32 -S 512 -s 1 -n AVIEDIT " + img + " 131072", &st);
  EXPECT_EQ(st, 0) << said;
  std::vector<std::u16string> movies;
  isofeed::Options fo;
  fo.ops = &fmt_avimux;
  fo.index = &idx_temp_ops;
  fo.text_ticks = text_ticks;
  const fwh::Run r = fwh::boot(
      [&] {
        ASSERT_NO_FATAL_FAILURE(card_ready(img));
        ASSERT_EQ(fmt_avimux.set(nullptr, MW_FMT_SET_AVI_HEADER_AT_CLOSE, front ? 1 : 0), 0);
        ASSERT_EQ(fmt_avimux.set(nullptr, MW_FMT_SET_AVI_CUT_LAST, 0), 0);
        if (setup) setup();
        for (int i = 0; i < count; ++i) {
          movies.push_back(dcfcard::record(2, u"AVI", 0));
          ASSERT_FALSE(movies.back().empty());
          fo.name = movies.back().c_str();
          const isofeed::Result res = isofeed::record(fx ? *fx : fixture(), fo);
          EXPECT_EQ(res.close, 0);
        }
      },
      boot_options());
  EXPECT_TRUE(r.body_finished) << r.detail << tail(r.console);
  return movies;
}

std::string copy_out(const std::string& img, const std::u16string& name, const std::string& out) {
  std::remove(out.c_str());
  int st = 0;
  std::string said = tsup::mtools("mcopy -n ::" + card_path(name) + " " + out, img, &st);
  EXPECT_EQ(st, 0) << said;
  return out;
}

void expect_card_clean(const std::string& img) {
  tsup::expect_fsck_clean(img);
  int st = 0;
  std::string dir = tsup::mtools("mdir -/ -b ::", img, &st);
  for (const char* left : {"edtA", "edtB", "EDTA", "EDTB", ".EDT", ".edt", ".IDX", ".idx"})
    EXPECT_EQ(dir.find(left), std::string::npos) << dir;
}

// The decoded pictures' hashes (ffmpeg without a word) and the video and
// audio frame counts.
struct Played {
  std::vector<std::string> hashes;
  std::uint32_t video = 0, audio = 0;
};
Played play(const std::string& file) {
  Played p;
  int st = 0;
  std::string err = run("ffmpeg -v error -xerror -y -i " + file + " -map 0:v -f framemd5 " + file +
                            ".framemd5 -map 0:a -f null - 2>&1",
                        &st);
  EXPECT_EQ(st, 0) << file << ": " << err;
  EXPECT_EQ(err, "") << file;
  p.hashes = hash_lines(tsup::read_text(file + ".framemd5"));
  std::remove((file + ".framemd5").c_str());
  std::istringstream in(run("ffprobe -v error -count_frames -show_entries stream=codec_type,nb_read_frames "
                            "-of csv=p=0 " + file, &st));
  EXPECT_EQ(st, 0);
  std::string line;
  while (std::getline(in, line)) {
    const auto comma = line.find(',');
    // Data streams count no frames.
    if (comma == std::string::npos || (line.substr(0, comma) != "video" && line.substr(0, comma) != "audio")) continue;
    const auto n = static_cast<std::uint32_t>(std::stoul(line.substr(comma + 1)));
    (line.substr(0, comma) == "video" ? p.video : p.audio) = n;
  }
  return p;
}

// The walker passes on the file, whose entries are the fixture's frames of
// the runs given.
void expect_walk(const std::string& file, const std::string& video, const std::string& audio) {
  int st = 0;
  const std::string out = run(tsup::python3() + " " + LUMORA_AVI_WALK + " " + file + " --fixture " + fixture().dir +
                                  " --video " + video + " --audio " + audio,
                              &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(out.find("placement=front"), std::string::npos) << out;
}

std::string runs(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> r) {
  std::string s;
  for (const auto& [a, b] : r) s += (s.empty() ? "" : ",") + std::to_string(a) + "-" + std::to_string(b);
  return s;
}

// The fixture's last IDR picture (in coded order) at or before the frame
// shown at `ms`.
std::uint32_t key_at_or_before(std::uint32_t ms) {
  const auto f = static_cast<std::uint32_t>(std::uint64_t{ms} * 30000 / (1001ull * 1000));
  std::uint32_t i = 0, k = 0;
  for (const isofeed::Line& l : fixture().lines) {
    if (l.stream != 0) continue;
    if (i <= f && l.type == 1) k = i;
    ++i;
  }
  return k;
}

std::vector<std::string> slice(const std::vector<std::string>& v, std::size_t from, std::size_t to) {
  return {v.begin() + static_cast<long>(std::min(from, v.size())), v.begin() + static_cast<long>(std::min(to, v.size()))};
}

std::vector<std::u16string> dmf_movies() {
  std::vector<std::u16string> movies;
  char16_t n[64] = {};
  for (int r = AMP_dmf_get_first_file(2, n, 64); r >= 0 && movies.size() < 8; r = AMP_dmf_get_next_file(2, n, 64)) {
    if (std::find(movies.begin(), movies.end(), std::u16string(n)) != movies.end()) break;
    movies.emplace_back(n);
  }
  return movies;
}

struct Outcome {
  std::uint32_t message = 0;
  std::vector<std::u16string> movies;
  fwh::Run run;
};

// A boot on the card: the movie in the AVI editor's list, marks a and b in
// ms, `before` run, the command; the editor's message and the DMF's movies
// after it.
Outcome edit(const std::string& img, const std::u16string& movie, std::uint32_t cmd, VP_INT arg, std::uint32_t a_ms,
             std::uint32_t b_ms, const std::u16string& also = u"", const std::function<void()>& before = {},
             bool raw = false) {
  Outcome o;
  o.run = fwh::boot(
      [&] {
        ASSERT_NO_FATAL_FAILURE(card_ready(img, raw ? 5 : 0));
        for (const std::u16string* m : {&movie, &also}) {
          if (m->empty()) continue;
          VP_INT rec[3] = {reinterpret_cast<VP_INT>(m->c_str()), amp_ids.stream_fio, amp_ids.stream_fio};
          ASSERT_EQ(mw_editor_cmd(0xbb000011u, amp_ids.editor_avi, reinterpret_cast<VP_INT>(rec)), 0);
        }
        mw_editor_inst_t* in = mw_editor_instance(amp_ids.editor_avi);
        in->start = a_ms * 90;
        in->end = b_ms * 90;
        if (before) before();
        mw_editor_cmd(cmd, amp_ids.editor_avi, arg);
        std::uint32_t code = 0;
        for (int waited = 0; waited < 600 && o.message == 0; ++waited)
          while (hmi_trcv_msg(&code, 100) == E_OK)
            if ((code & 0xffff0000u) == 0x40090000u) o.message = code;
        o.movies = dmf_movies();
      },
      boot_options(raw));
  EXPECT_TRUE(o.run.body_finished) << o.run.detail << tail(o.run.console);
  return o;
}

void require_tools() {
  dcfcard::require_tools();
  for (const char* tool : {"ffmpeg", "ffprobe", "fsck.fat", "mcopy"}) tsup::require_tool(tool);
  tsup::require_tool(tsup::python3());
}

// One recording; each edit works on a copy of its card.
struct Recorded {
  std::string img, orig;
  std::u16string movie, second;  // two recordings of the fixture
  Played src;
};
const Recorded& recorded() {
  static Recorded r;
  if (!r.img.empty()) return r;
  r.img = temp_path("aviedit_src.img");
  r.orig = temp_path("aviedit_src.avi");
  const std::vector<std::u16string> movies = record_movies(r.img, 2);
  EXPECT_EQ(movies.size(), 2u);
  if (movies.size() == 2) r.movie = movies[0], r.second = movies[1];
  r.src = play(copy_out(r.img, r.movie, r.orig));
  return r;
}

std::string card_copy(const std::string& tag) {
  const std::string img = temp_path(tag + ".img");
  std::remove(img.c_str());
  int st = 0;
  run("cp " + recorded().img + " " + img, &st);
  EXPECT_EQ(st, 0);
  return img;
}

// Divide at 20 s in each mode: the parts' pictures joined are the
// source's, every audio chunk lies in exactly one part, the right part
// starts with the key frame at or before the mark.
TEST(AviEditCard, DivideAt20sKeepsEveryFrameInExactlyOnePart) {
  require_tools();
  const Recorded& rec = recorded();
  ASSERT_GT(rec.src.hashes.size(), 1700u);
  const std::uint32_t k = key_at_or_before(20000);
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    const std::string img = card_copy("aviedit_div");
    const Outcome o = edit(img, rec.movie, 0xbb010022u, mode, 20000, 0);
    ASSERT_EQ(o.message, 0x40090000u) << tail(o.run.console);
    expect_card_clean(img);
    std::vector<std::u16string> others;
    for (const auto& n : o.movies)
      if (n != rec.movie && n != rec.second) others.push_back(n);
    Played l, r;
    const std::string left = temp_path("aviedit_left.avi"), right = temp_path("aviedit_right.avi");
    if (mode != 1) l = play(copy_out(img, rec.movie, left));
    if (mode == 0) {
      ASSERT_EQ(others.size(), 1u) << tail(o.run.console);
      r = play(copy_out(img, others[0], right));
    } else if (mode == 1) {
      r = play(copy_out(img, rec.movie, right));
    }
    if (mode != 1) {
      EXPECT_EQ(l.hashes.size(), k);
      EXPECT_EQ(l.hashes, slice(rec.src.hashes, 0, k));
      expect_walk(left, runs({{0, k}}), runs({{0, l.audio}}));
    }
    if (mode != 2) {
      EXPECT_EQ(r.hashes, slice(rec.src.hashes, k, rec.src.hashes.size()));
      const std::uint32_t a0 = rec.src.audio - r.audio;
      expect_walk(right, runs({{k, rec.src.video}}), runs({{a0, rec.src.audio}}));
    }
    if (mode == 0) {
      EXPECT_EQ(l.video + r.video, rec.src.video);
      EXPECT_EQ(l.audio + r.audio, rec.src.audio);
      EXPECT_NE(o.run.console.find("edtmgr_avi_divide(): segments = 1"), std::string::npos);
    }
    std::remove(left.c_str());
    std::remove(right.c_str());
    std::remove(img.c_str());
  }
}

// Crop to and partial delete of [10 s, 30 s]: whole key periods from the
// key frame at or before each mark, the rest of the movie as recorded.
TEST(AviEditCard, CropAndPartialDeleteOf10To30sKeepTheSourcesFrames) {
  require_tools();
  const Recorded& rec = recorded();
  const std::uint32_t ka = key_at_or_before(10000), kb = key_at_or_before(30000);
  for (bool crop : {true, false}) {
    SCOPED_TRACE(crop ? "crop" : "partial delete");
    const std::string img = card_copy("aviedit_crop");
    const Outcome o = edit(img, rec.movie, crop ? 0xbb010023u : 0xbb010029u, 0, 10000, 30000);
    ASSERT_EQ(o.message, 0x40090000u) << tail(o.run.console);
    expect_card_clean(img);
    const std::string file = temp_path("aviedit_crop.avi");
    const Played got = play(copy_out(img, rec.movie, file));
    if (crop) {
      EXPECT_EQ(kb - ka, 600u);  // 20 s of key periods
      EXPECT_EQ(got.hashes, slice(rec.src.hashes, ka, kb));
      // The audio chunks stored between the two key frames: 20 s of them.
      EXPECT_GT(got.audio, 930u);
      EXPECT_LT(got.audio, 945u);
    } else {
      std::vector<std::string> want = slice(rec.src.hashes, 0, ka);
      const auto rest = slice(rec.src.hashes, kb, rec.src.hashes.size());
      want.insert(want.end(), rest.begin(), rest.end());
      EXPECT_EQ(got.hashes, want);
      EXPECT_EQ(got.video, rec.src.video - (kb - ka));
    }
    int st = 0;
    const std::string out = run(tsup::python3() + " " + LUMORA_AVI_WALK + " " + file, &st);
    EXPECT_EQ(st, 0) << out;
    std::remove(file.c_str());
    std::remove(img.c_str());
  }
}

// With 12287 KB free an edit is refused before anything is touched.
TEST(AviEditCard, An12287KbFreeCardRefusesTheEditAndTouchesNothing) {
  require_tools();
  const Recorded& rec = recorded();
  const std::string img = card_copy("aviedit_full");
  int st = 0;
  const std::string free_line = tsup::mtools("mdir -/ ::", img, &st);
  const auto at = free_line.rfind(" bytes free");
  ASSERT_NE(at, std::string::npos) << free_line;
  std::string digits;
  for (std::size_t i = free_line.rfind('\n', at) + 1; i < at; ++i)
    if (free_line[i] >= '0' && free_line[i] <= '9') digits += free_line[i];
  const std::uint64_t free_bytes = std::stoull(digits);
  ASSERT_GT(free_bytes, 12287ull * 1024);
  const std::string filler = temp_path("aviedit_filler.bin");
  // Most of the room goes here; the firmware fills the last KB.
  run("truncate -s " + std::to_string(free_bytes - 12300ull * 1024) + " " + filler, &st);
  ASSERT_EQ(st, 0);
  tsup::mtools("mcopy -n " + filler + " ::FILLER.BIN", img, &st);
  ASSERT_EQ(st, 0);
  std::remove(filler.c_str());
  const std::vector<std::uint8_t> before = tsup::read_file(copy_out(img, rec.movie, temp_path("aviedit_b.avi")));
  const auto fill_to_12287 = [] {
    static const std::uint8_t kHalf[512] = {};
    // The file made first: its directory entry may take a cluster.
    ff_file_t* made = ff_fopen(u"D:\\FILL.BIN", u"a");
    ASSERT_NE(made, nullptr);
    ASSERT_EQ(ff_fclose(made), 0);
    for (int i = 0; i < 128 && edtmgr_get_free_space() > 12287; ++i) {
      ff_file_t* f = ff_fopen(u"D:\\FILL.BIN", u"a");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(ff_fwrite(kHalf, 1, sizeof kHalf, f), sizeof kHalf);
      ASSERT_EQ(ff_fclose(f), 0);
    }
    ASSERT_EQ(edtmgr_get_free_space(), 12287);
  };
  const Outcome o = edit(img, rec.movie, 0xbb010022u, 0, 20000, 0, u"", fill_to_12287);
  EXPECT_EQ(o.message, 0x40090003u) << tail(o.run.console);
  EXPECT_NE(o.run.console.find("edtmgr_avi_divide(): Not enough space. Required: 12288 free: 12287 KB"),
            std::string::npos)
      << o.run.console.substr(o.run.console.find("Not enough") == std::string::npos ? 0 : o.run.console.find("Not enough"), 300);
  EXPECT_TRUE(tsup::read_file(copy_out(img, rec.movie, temp_path("aviedit_b.avi"))) == before);
  expect_card_clean(img);
  std::remove(temp_path("aviedit_b.avi").c_str());
  std::remove(img.c_str());
}

// Marks less than a key period apart: nothing to cut, the file as it was.
TEST(AviEditCard, CropAndPartialDeleteWithinOneKeyPeriodChangeNothing) {
  require_tools();
  const Recorded& rec = recorded();
  const std::string img = card_copy("aviedit_same");
  const std::vector<std::uint8_t> before = tsup::read_file(copy_out(img, rec.movie, temp_path("aviedit_s.avi")));
  for (std::uint32_t cmd : {0xbb010023u, 0xbb010029u}) {
    // 10.0 s and 10.9 s: one key period (30 frames) is a full second.
    const Outcome o = edit(img, rec.movie, cmd, 0, 10000, 10900);
    EXPECT_EQ(o.message, 0x40090005u) << tail(o.run.console);
    EXPECT_NE(o.run.console.find(cmd == 0xbb010023u ? "edtmgr_avi_crop(): crop interval is too short"
                                                    : "edtmgr_avi_partial_delete():  Interval too low"),
              std::string::npos)
        << tail(o.run.console);
    EXPECT_TRUE(tsup::read_file(copy_out(img, rec.movie, temp_path("aviedit_s.avi"))) == before);
  }
  expect_card_clean(img);
  std::remove(temp_path("aviedit_s.avi").c_str());
  std::remove(img.c_str());
}

// Merge of two recordings: the second's pictures follow the first's, the
// first's sound is filled with silent chunks up to the end of its
// pictures, the second goes from the DMF.
TEST(AviEditCard, MergeOfTwoMoviesJoinsTheirFramesBehindSilentFill) {
  require_tools();
  const Recorded& rec = recorded();
  const std::string img = card_copy("aviedit_merge");
  const Outcome o = edit(img, rec.movie, 0xbb010025u, 0, 0, 0, rec.second, {}, true);
  ASSERT_EQ(o.message, 0x40090000u) << tail(o.run.console);
  expect_card_clean(img);
  EXPECT_EQ(std::count(o.movies.begin(), o.movies.end(), rec.second), 0);
  const std::string file = temp_path("aviedit_merged.avi");
  const Played got = play(copy_out(img, rec.movie, file));
  std::vector<std::string> want = rec.src.hashes;
  want.insert(want.end(), rec.src.hashes.begin(), rec.src.hashes.end());
  EXPECT_EQ(got.hashes, want);
  ASSERT_GE(got.audio, 2 * rec.src.audio) << tail(o.run.console);
  const std::uint32_t gap = got.audio - 2 * rec.src.audio;
  // The first's sound ends within a few frames of its pictures.
  EXPECT_LE(gap, 40u);
  if (gap > 0) {
    EXPECT_NE(o.run.console.find("avi_merge(): get audio silent bs success."), std::string::npos);
  }
  const std::string a = std::to_string(rec.src.audio), v = std::to_string(rec.src.video);
  expect_walk(file, "0-" + v + ",0-" + v, "0-" + a + (gap ? ",x" + std::to_string(gap) : "") + ",0-" + a);
  std::remove(file.c_str());
  std::remove(img.c_str());
}

// A joined index the store cannot hold (the temporary store takes no
// capacity probe): -7 inside the merge, no file touched, the two movies
// linked in the DMF only.
TEST(AviEditCard, AMergeWhoseIndexDoesNotFitLeavesBothFilesAndLinksThem) {
  require_tools();
  const Recorded& rec = recorded();
  const std::string img = card_copy("aviedit_nofit");
  const std::string a = temp_path("aviedit_nofit_a.avi");
  const std::vector<std::uint8_t> first = tsup::read_file(copy_out(img, rec.movie, a));
  const Outcome o = edit(img, rec.movie, 0xbb010025u, 0, 0, 0, rec.second);
  EXPECT_EQ(o.message, 0x40090000u) << tail(o.run.console);
  EXPECT_NE(o.run.console.find("avi_merge(): idxfile_open fail"), std::string::npos) << tail(o.run.console);
  EXPECT_TRUE(tsup::read_file(copy_out(img, rec.movie, a)) == first);
  // The DMF lists the two as one movie.
  EXPECT_EQ(std::count(o.movies.begin(), o.movies.end(), rec.second), 0);
  EXPECT_EQ(std::count(o.movies.begin(), o.movies.end(), rec.movie), 1);
  expect_card_clean(img);
  std::remove(a.c_str());
  std::remove(img.c_str());
}

// A movie whose header was reserved in front and whose index lies behind
// its data: the edits would read the index after its clusters are divided
// off, so the divide is refused before any file changes.
TEST(AviEditCard, AMovieWithItsIndexBehindItsDataIsRefusedUntouched) {
  require_tools();
  const std::string img = temp_path("aviedit_reserved.img");
  const std::vector<std::u16string> movies = record_movies(img, 1, false);
  ASSERT_EQ(movies.size(), 1u);
  const std::string a = temp_path("aviedit_reserved.avi");
  const std::vector<std::uint8_t> before = tsup::read_file(copy_out(img, movies[0], a));
  const Outcome o = edit(img, movies[0], 0xbb010022u, 0, 20000, 0);
  EXPECT_EQ(o.message, 0x40090001u) << tail(o.run.console);
  EXPECT_NE(o.run.console.find("keeps its index behind its data; it is not edited"), std::string::npos)
      << tail(o.run.console);
  EXPECT_TRUE(tsup::read_file(copy_out(img, movies[0], a)) == before);
  expect_card_clean(img);
  std::remove(a.c_str());
  std::remove(img.c_str());
}

// A movie cut short inside its data (a copy torn, a card pulled): its
// header and index speak of chunks it no longer holds, so the divide is
// refused before any file changes (the player still plays it).
TEST(AviEditCard, AMovieCutShortIsRefusedUntouched) {
  require_tools();
  const std::string img = card_copy("aviedit_cut");
  const std::string a = temp_path("aviedit_cut.avi");
  std::vector<std::uint8_t> bytes = tsup::read_file(copy_out(img, recorded().movie, a));
  bytes.resize(bytes.size() * 3 / 4);
  ASSERT_TRUE(tsup::write_file(a, bytes));
  int st = 0;
  const std::string said = tsup::mtools("mcopy -o -n " + a + " ::" + card_path(recorded().movie), img, &st);
  ASSERT_EQ(st, 0) << said;
  const Outcome o = edit(img, recorded().movie, 0xbb010022u, 0, 20000, 0);
  EXPECT_EQ(o.message, 0x40090001u) << tail(o.run.console);
  EXPECT_NE(o.run.console.find("is cut short; it is not edited"), std::string::npos) << tail(o.run.console);
  EXPECT_TRUE(tsup::read_file(copy_out(img, recorded().movie, a)) == bytes);
  expect_card_clean(img);
  std::remove(a.c_str());
  std::remove(img.c_str());
}

// The walker's findings as key=value pairs.
std::map<std::string, std::string> walk_kv(const std::string& file, const std::string& extra = "") {
  int st = 0;
  const std::string out = run(tsup::python3() + " " + LUMORA_AVI_WALK + " " + file + " " + extra, &st);
  EXPECT_EQ(st, 0) << out;
  std::map<std::string, std::string> kv;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (const auto eq = line.find('='); eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  return kv;
}

std::size_t find_in(const std::vector<std::uint8_t>& b, const std::string& what) {
  const std::vector<std::uint8_t> w(what.begin(), what.end());
  const auto it = std::search(b.begin(), b.end(), w.begin(), w.end());
  return it == b.end() ? std::string::npos : static_cast<std::size_t>(it - b.begin());
}

std::uint32_t le32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::string file_size_of(const std::string& file) { return std::to_string(tsup::read_file(file).size()); }

// Maker data (0x17) and thumbnail (3) commands in one boot; their results.
struct UserStep {
  std::string maker;
  std::vector<std::uint8_t> thumb;
};
std::vector<int> user_data(const std::string& img, const std::u16string& movie, const std::vector<UserStep>& steps,
                           std::string* console) {
  std::vector<int> got;
  const fwh::Run r = fwh::boot(
      [&] {
        ASSERT_NO_FATAL_FAILURE(card_ready(img, 0));
        isofeed::Queue q;
        ASSERT_TRUE(q.create(IAV_ROLE_JPEG_ENC, 64u << 10, 16));
        VP_INT rec[3] = {reinterpret_cast<VP_INT>(movie.c_str()), amp_ids.stream_fio, amp_ids.stream_fio};
        auto listed = [&] {
          mw_editor_cmd(0xbb000012u, amp_ids.editor_avi, 0);
          ASSERT_EQ(mw_editor_cmd(0xbb000011u, amp_ids.editor_avi, reinterpret_cast<VP_INT>(rec)), 0);
        };
        for (const UserStep& st : steps) {
          if (!st.maker.empty()) {
            ASSERT_NO_FATAL_FAILURE(listed());
            got.push_back(mw_editor_cmd(0xbb000013u, amp_ids.editor_avi, reinterpret_cast<VP_INT>(st.maker.c_str())));
            // A command that succeeds empties the list.
            EXPECT_EQ(mw_editor_instance(amp_ids.editor_avi)->list_count, got.back() == 0 ? 0u : 1u);
          }
          if (!st.thumb.empty()) {
            ASSERT_NO_FATAL_FAILURE(listed());
            // The capture's second unread picture is the thumbnail.
            static const std::uint8_t main_pic[64] = {};
            ASSERT_TRUE(q.put(main_pic, sizeof main_pic, 1, 0, 5));
            ASSERT_TRUE(q.put(st.thumb.data(), static_cast<std::uint32_t>(st.thumb.size()), 1, 0, 6));
            fmt_thumb_capture_t cap{static_cast<std::uint32_t>(q.id), q.base, q.base + q.len, 160, 120};
            got.push_back(fmt_aviedit.process(nullptr, 3, reinterpret_cast<VP_INT>(mw_editor_instance(amp_ids.editor_avi)),
                                              reinterpret_cast<VP_INT>(&cap)));
            EXPECT_EQ(mw_editor_instance(amp_ids.editor_avi)->list_count, got.back() == 0 ? 0u : 1u);
            iavobj_remove_next_frame(q.id);
            iavobj_remove_next_frame(q.id);
          }
        }
        mw_editor_cmd(0xbb000012u, amp_ids.editor_avi, 0);
        q.destroy();
      },
      boot_options());
  EXPECT_TRUE(r.body_finished) << r.detail << tail(r.console);
  *console = r.console;
  return got;
}

std::vector<std::uint8_t> jpeg_160x120() {
  std::string err;
  const std::string dir = tsup::cached_commands(
      "aviedit_thumb_160x120",
      {"ffmpeg -y -hide_banner -loglevel error -f lavfi -i testsrc=size=160x120 -frames:v 1 -q:v 5 -fflags "
       "+bitexact T.jpg"},
      {"ffmpeg"}, "", &err);
  EXPECT_FALSE(dir.empty()) << err;
  return tsup::read_file(dir + "/T.jpg");
}

// Maker data and the thumbnail go into their rooms only, at their limits:
// a string as long as the ICMT payload is written and one more character
// refused; a JPEG of the thumbnail chunk's size - 12 fills it with no zero
// left and one byte more is refused; a shorter string keeps the payload's
// rest, a smaller picture is followed by zeros. A divide afterwards keeps
// both in each part.
TEST(AviEditCard, MakerDataAndThumbnailFillTheirRoomsAndOutliveADivide) {
  require_tools();
  constexpr std::uint32_t kThm = 8192;
  const std::string img = temp_path("aviedit_udta.img");
  const std::vector<std::u16string> movies = record_movies(img, 1, true, [] {
    ASSERT_EQ(fmt_avimux.set(nullptr, MW_FMT_SET_AVI_THM_SIZE, kThm), 0);
    ASSERT_EQ(fmt_avimux.set(nullptr, MW_FMT_SET_AVI_ICMT_ENABLE, reinterpret_cast<VP_INT>("recorded comment")), 0);
  });
  ASSERT_EQ(movies.size(), 1u);
  const std::u16string& movie = movies[0];
  const std::string file = temp_path("aviedit_udta.avi");
  const std::vector<std::uint8_t> before = tsup::read_file(copy_out(img, movie, file));
  const std::size_t icmt = find_in(before, "ICMT") + 8, thm = find_in(before, "\xa9thm") + 8;
  ASSERT_LT(icmt - 8, 4096u);
  ASSERT_LT(thm - 8, 4096u);
  ASSERT_EQ(le32_at(before, thm - 4), kThm - 8);
  ASSERT_EQ(std::string(before.begin() + static_cast<long>(icmt), before.begin() + static_cast<long>(icmt) + 16),
            "recorded comment");
  const std::string full(248, 'M');
  const std::vector<std::uint8_t> exact(kThm - 12, 0xab), over(kThm - 12 + 1, 0xcd), small = jpeg_160x120();
  std::string console;
  // Too long for each room, then each filled to its limit.
  std::vector<int> got = user_data(img, movie, {{full + "L", {}}, {"", over}, {full, exact}}, &console);
  EXPECT_EQ(got, (std::vector<int>{-1, -1, 0, 0})) << tail(console);
  EXPECT_NE(console.find("edtmgr_avi_add_maker_data(): Maker data string too long!"), std::string::npos);
  EXPECT_NE(console.find("edtmgr_avi_update_thumbnail(): thm size 8181 is larger than reserved size 8192!"),
            std::string::npos)
      << tail(console);
  std::vector<std::uint8_t> after = tsup::read_file(copy_out(img, movie, file));
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    const bool in_icmt = i >= icmt && i < icmt + 248, in_thm = i >= thm && i < thm + kThm - 8;
    if (!in_icmt && !in_thm) {
      ASSERT_EQ(after[i], before[i]) << "byte " << i;
    }
  }
  EXPECT_EQ(std::string(after.begin() + static_cast<long>(icmt), after.begin() + static_cast<long>(icmt) + 248), full);
  EXPECT_EQ(le32_at(after, thm), kThm - 12);
  EXPECT_TRUE(std::equal(exact.begin(), exact.end(), after.begin() + static_cast<long>(thm) + 4));
  // Shorter ones: the string's rest of the payload stays, the picture is
  // followed by zeros.
  got = user_data(img, movie, {{"Maker", small}}, &console);
  EXPECT_EQ(got, (std::vector<int>{0, 0})) << tail(console);
  after = tsup::read_file(copy_out(img, movie, file));
  EXPECT_EQ(std::string(after.begin() + static_cast<long>(icmt), after.begin() + static_cast<long>(icmt) + 248),
            "Maker" + full.substr(5));
  EXPECT_EQ(le32_at(after, thm), small.size());
  EXPECT_TRUE(std::equal(small.begin(), small.end(), after.begin() + static_cast<long>(thm) + 4));
  const std::map<std::string, std::string> src = walk_kv(file, "--thumb 8192");
  EXPECT_EQ(src.at("thumb_len"), std::to_string(small.size()));
  // A divide: each part carries both.
  const Outcome o = edit(img, movie, 0xbb010022u, 0, 20000, 0);
  ASSERT_EQ(o.message, 0x40090000u) << tail(o.run.console);
  expect_card_clean(img);
  std::vector<std::u16string> parts = {movie};
  for (const auto& n : o.movies)
    if (n != movie) parts.push_back(n);
  ASSERT_EQ(parts.size(), 2u);
  for (const std::u16string& part : parts) {
    const std::string out = copy_out(img, part, temp_path("aviedit_udta_part.avi"));
    const std::map<std::string, std::string> kv = walk_kv(out, "--thumb 8192");
    EXPECT_EQ(kv.at("thumb_md5"), src.at("thumb_md5"));
    EXPECT_EQ(kv.at("thumb_len"), src.at("thumb_len"));
    EXPECT_EQ(kv.at("icmt_md5"), src.at("icmt_md5"));
    play(out);
    std::remove(out.c_str());
  }
  std::remove(file.c_str());
  std::remove(img.c_str());
}

// Sources whose AVIX extension begins at a fraction of the movie (the RIFF
// limit in MiB): the part of an edit that holds the start of the extension
// and a chunk behind it keeps it (its first RIFF's frames in avih); a part
// that begins behind its header gets the header covered and one RIFF.
TEST(AviEditCard, AnEditKeepsTheSourcesExtensionInThePartHoldingItsStart) {
  require_tools();
  const Recorded& rec = recorded();
  const std::uint64_t size = tsup::read_file(rec.orig).size();
  constexpr std::uint32_t kDivide = 0xbb010022u, kCrop = 0xbb010023u, kDelete = 0xbb010029u, kMerge = 0xbb010025u;
  struct Case {
    const char* what;
    double at;  // where the extension begins, as a part of the file
    std::uint32_t cmd, a_ms, b_ms;
    int riffs_first, riffs_second;  // of the left (or only) and right results
  };
  const Case cases[] = {
      {"divide, the extension in the left part", 0.2, kDivide, 20000, 0, 2, 1},
      {"divide, the extension in the right part", 0.75, kDivide, 20000, 0, 1, 1},
      {"crop over the extension's start", 0.3, kCrop, 10000, 30000, 1, 0},
      {"partial delete, the extension in the head", 0.1, kDelete, 10000, 30000, 2, 0},
      {"partial delete, the extension in the deleted middle", 0.3, kDelete, 10000, 30000, 1, 0},
      {"partial delete, the extension in the tail", 0.75, kDelete, 10000, 30000, 1, 0},
      {"merge, the first's extension", 0.3, kMerge, 0, 0, 2, 0},
  };
  const std::uint32_t k = key_at_or_before(20000), ka = key_at_or_before(10000), kb = key_at_or_before(30000);
  const std::vector<std::string>& src = rec.src.hashes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto limit = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(size * c.at / (1u << 20)));
    const std::string img = temp_path("aviedit_ext.img");
    const std::vector<std::u16string> movies = record_movies(img, c.cmd == kMerge ? 2 : 1, true, [limit] {
      ASSERT_EQ(fmt_avimux.set(nullptr, MW_FMT_SET_AVI_RIFF_LIMIT, limit), 0);
    });
    ASSERT_EQ(movies.size(), c.cmd == kMerge ? 2u : 1u);
    const std::string file = temp_path("aviedit_ext.avi");
    const std::map<std::string, std::string> before = walk_kv(copy_out(img, movies[0], file));
    ASSERT_EQ(before.at("riffs"), "2");
    const Outcome o =
        edit(img, movies[0], c.cmd, 0, c.a_ms, c.b_ms, c.cmd == kMerge ? movies[1] : u"", {}, c.cmd == kMerge);
    ASSERT_EQ(o.message, 0x40090000u) << tail(o.run.console);
    expect_card_clean(img);
    std::vector<std::string> want;
    auto add = [&](std::size_t from, std::size_t to) {
      const auto part = slice(src, from, to);
      want.insert(want.end(), part.begin(), part.end());
    };
    if (c.cmd == kDivide) add(0, k);
    if (c.cmd == kCrop) add(ka, kb);
    if (c.cmd == kDelete) add(0, ka), add(kb, src.size());
    if (c.cmd == kMerge) add(0, src.size()), add(0, src.size());
    const std::map<std::string, std::string> kv = walk_kv(copy_out(img, movies[0], file));
    EXPECT_EQ(kv.at("riffs"), std::to_string(c.riffs_first));
    if (c.riffs_first == 2) {
      EXPECT_EQ(kv.at("avih_total"), before.at("avih_total"));
    }
    EXPECT_EQ(play(file).hashes, want);
    if (c.cmd == kDivide) {
      std::u16string right;
      for (const auto& n : o.movies)
        if (n != movies[0]) right = n;
      ASSERT_FALSE(right.empty());
      const std::string rfile = copy_out(img, right, temp_path("aviedit_ext_r.avi"));
      EXPECT_EQ(walk_kv(rfile).at("riffs"), std::to_string(c.riffs_second));
      EXPECT_EQ(play(rfile).hashes, slice(src, k, src.size()));
      std::remove(rfile.c_str());
    }
    std::remove(file.c_str());
    std::remove(img.c_str());
  }
}

// With the editor's RIFF limit L (MiB) a result without an extension gets
// one in front of its first key frame whose payload lies more than L MiB
// past its movi FourCC (the index chunks and the cluster made for the
// AVIX header not counted): the key frame before it lies at most L MiB in.
// ffmpeg reads every frame; a limit past the result's end makes none.
TEST(AviEditCard, AResultPastTheEditorsRiffLimitContinuesInAnExtension) {
  require_tools();
  const Recorded& rec = recorded();
  constexpr std::uint32_t kDivide = 0xbb010022u, kCrop = 0xbb010023u, kDelete = 0xbb010029u;
  constexpr std::uint32_t kZ = 512;  // the card's clusters
  struct Case {
    std::uint32_t cmd, a_ms, b_ms, limit;
  };
  const Case cases[] = {{kCrop, 10000, 30000, 1}, {kCrop, 10000, 30000, 2},    {kCrop, 10000, 30000, 4000},
                        {kDelete, 10000, 30000, 1}, {kDivide, 20000, 0, 1}};
  const std::uint32_t k = key_at_or_before(20000), ka = key_at_or_before(10000), kb = key_at_or_before(30000);
  const std::vector<std::string>& src = rec.src.hashes;
  for (const Case& c : cases) {
    SCOPED_TRACE("command 0x" + std::to_string(c.cmd) + " limit " + std::to_string(c.limit));
    const std::string img = card_copy("aviedit_limit");
    const std::uint32_t limit = c.limit;
    const Outcome o = edit(img, rec.movie, c.cmd, 0, c.a_ms, c.b_ms, u"",
                           [limit] { ASSERT_EQ(fmt_aviedit.set(nullptr, MW_FMT_SET_AVI_RIFF_LIMIT, limit), 0); });
    ASSERT_EQ(o.message, 0x40090000u) << tail(o.run.console);
    expect_card_clean(img);
    std::vector<std::pair<std::u16string, std::vector<std::string>>> results;
    if (c.cmd == kCrop) results.push_back({rec.movie, slice(src, ka, kb)});
    if (c.cmd == kDelete) {
      std::vector<std::string> want = slice(src, 0, ka);
      const auto rest = slice(src, kb, src.size());
      want.insert(want.end(), rest.begin(), rest.end());
      results.push_back({rec.movie, want});
    }
    if (c.cmd == kDivide) {
      results.push_back({rec.movie, slice(src, 0, k)});
      for (const auto& n : o.movies)
        if (n != rec.movie && n != rec.second) results.push_back({n, slice(src, k, src.size())});
      ASSERT_EQ(results.size(), 2u);
    }
    for (const auto& [name, want] : results) {
      const std::string file = copy_out(img, name, temp_path("aviedit_limit.avi"));
      const std::map<std::string, std::string> kv = walk_kv(file);
      EXPECT_EQ(play(file).hashes, want);
      const auto num = [&](const char* key) { return std::stoull(kv.at(key)); };
      // Payload offsets as the editor reckons them: from the movi FourCC
      // with the index chunks in front of the first chunk left out.
      const std::uint64_t base = num("first_data") - 12;
      EXPECT_LE((num("riff1_last_key") + 8 - base) / (1u << 20), limit);
      if (limit == 4000) {
        EXPECT_EQ(kv.at("riffs"), "1");
        std::remove(file.c_str());
        continue;
      }
      ASSERT_EQ(kv.at("riffs"), "2") << file_size_of(file);
      EXPECT_EQ(num("ext_first_video"), num("ext_at") + 24);
      EXPECT_GT((num("ext_first_video") + 8 - base - kZ) / (1u << 20), limit);
      EXPECT_EQ(num("avih_total") % 30, 0u);
      EXPECT_EQ(num("avih_total") + num("avix_video"), want.size());
      std::remove(file.c_str());
    }
    std::remove(img.c_str());
  }
}

// A recording with a data stream (30 samples a second): a divide gives
// each part the samples stored in it, a crop those between its key frames;
// each result lists the stream and indexes every sample it holds.
TEST(AviEditCard, DataStreamSamplesGoWithTheirPartOfTheMovie) {
  require_tools();
  static isofeed::Fixture fx;
  std::string err;
  const std::string dir = isofeed::cached_fixture(LUMORA_TOOLS_DIR, 20, 30000, 1001, true, {}, &err);
  ASSERT_NE(dir, "") << err;
  ASSERT_TRUE(isofeed::load_fixture(dir, 30000, 1001, true, &fx)) << dir;
  const std::string img = temp_path("aviedit_data.img");
  const std::vector<std::u16string> movies = record_movies(img, 1, true, {}, &fx, 3000);
  ASSERT_EQ(movies.size(), 1u);
  const std::string orig = temp_path("aviedit_data_src.avi");
  const std::map<std::string, std::string> src = walk_kv(copy_out(img, movies[0], orig));
  ASSERT_EQ(src.at("streams"), "3");
  const std::uint32_t total = static_cast<std::uint32_t>(std::stoul(src.at("data_frames")));
  ASSERT_GT(total, 500u);
  const std::string copy = temp_path("aviedit_data_copy.img");
  for (std::uint32_t cmd : {0xbb010022u, 0xbb010023u}) {
    SCOPED_TRACE(cmd == 0xbb010022u ? "divide at 10 s" : "crop to [5 s, 15 s]");
    int st = 0;
    run("cp " + img + " " + copy, &st);
    ASSERT_EQ(st, 0);
    const Outcome o = cmd == 0xbb010022u ? edit(copy, movies[0], cmd, 0, 10000, 0) : edit(copy, movies[0], cmd, 0, 5000, 15000);
    ASSERT_EQ(o.message, 0x40090000u) << tail(o.run.console);
    expect_card_clean(copy);
    std::vector<std::u16string> parts = {movies[0]};
    for (const auto& n : o.movies)
      if (n != movies[0]) parts.push_back(n);
    ASSERT_EQ(parts.size(), cmd == 0xbb010022u ? 2u : 1u);
    std::uint32_t got = 0;
    for (const std::u16string& part : parts) {
      const std::string file = copy_out(copy, part, temp_path("aviedit_data.avi"));
      const std::map<std::string, std::string> kv = walk_kv(file);
      EXPECT_EQ(kv.at("streams"), "3");
      EXPECT_EQ(kv.at("hdrl"), std::to_string(558 + 124));
      const auto n = static_cast<std::uint32_t>(std::stoul(kv.at("data_frames")));
      // A sample every 3000 ticks: the part's length of them, give or take
      // the few stored around a cut.
      const double seconds = std::stod(kv.at("video_frames")) * 1001 / 30000;
      EXPECT_NEAR(n, seconds * 30, 8.0);
      got += n;
      play(file);
      std::remove(file.c_str());
    }
    if (cmd == 0xbb010022u) {
      EXPECT_EQ(got, total);
    }
  }
  std::remove(copy.c_str());
  std::remove(orig.c_str());
  std::remove(img.c_str());
}

}  // namespace
