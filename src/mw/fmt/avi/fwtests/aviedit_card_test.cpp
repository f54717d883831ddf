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
std::vector<std::u16string> record_movies(const std::string& img, int count, bool front = true) {
  std::remove(img.c_str());
  int st = 0;
  std::string said = run("mkfs.fat -C -F 32 -S 512 -s 1 -n AVIEDIT " + img + " 131072", &st);
  EXPECT_EQ(st, 0) << said;
  std::vector<std::u16string> movies;
  isofeed::Options fo;
  fo.ops = &fmt_avimux;
  fo.index = &idx_temp_ops;
  const fwh::Run r = fwh::boot(
      [&] {
        ASSERT_NO_FATAL_FAILURE(card_ready(img));
        ASSERT_EQ(fmt_avimux.set(nullptr, MW_FMT_SET_AVI_HEADER_AT_CLOSE, front ? 1 : 0), 0);
        ASSERT_EQ(fmt_avimux.set(nullptr, MW_FMT_SET_AVI_CUT_LAST, 0), 0);
        for (int i = 0; i < count; ++i) {
          movies.push_back(dcfcard::record(2, u"AVI", 0));
          ASSERT_FALSE(movies.back().empty());
          fo.name = movies.back().c_str();
          const isofeed::Result res = isofeed::record(fixture(), fo);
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
    if (comma == std::string::npos) continue;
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

}  // namespace
