// The ISO edit manager on the simulated board: a clip recorded on a DCF
// card is divided, cropped and partly deleted through the movie editor;
// ffmpeg, ffprobe and fsck.fat judge what the edits left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <memory>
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
#include "rom_backend.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/dmf.h"
#include "mw/editor.h"
#include "sys/romfs.h"
#include "mw/fmt_iso.h"
#include "mw/fmt_isodemux.h"
#include "mw/impl_tables.h"
#include "mw/index.h"
#include "mw/util.h"
#include "storage/ff.h"
#include "sys/hmi.h"
#include "test_support/campaign.h"
#include "test_support/card_image.h"
#include "test_support/tool_cache.h"

namespace {

using isowalk::card_path;
using isowalk::hash_lines;
using tsup::run;
using tsup::temp_path;

// The 20 s fixture, with a text sample a second or without.
const isofeed::Fixture& fixture(bool text = false) {
  static std::map<bool, isofeed::Fixture> made;
  auto it = made.find(text);
  if (it != made.end()) return it->second;
  std::string err;
  std::string dir = isofeed::cached_fixture(LUMORA_TOOLS_DIR, 20, 30000, 1001, text, {}, &err);
  EXPECT_NE(dir, "") << err;
  isofeed::Fixture fx;
  EXPECT_TRUE(isofeed::load_fixture(dir, 30000, 1001, text, &fx)) << dir;
  return made.emplace(text, fx).first->second;
}

std::string tail(const std::string& s) { return s.substr(s.size() > 6000 ? s.size() - 6000 : 0); }

// What ffmpeg and ffprobe say of one movie: its pictures' hashes (decoded
// without a word) and its video and audio sample counts.
struct Played {
  std::vector<std::string> hashes;
  std::uint32_t video = 0, audio = 0, other = 0;
};
Played play(const std::string& file, bool audio = true) {
  Played p;
  int st = 0;
  std::string err = run("ffmpeg -v error -xerror -y -i " + file + " -map 0:v -f framehash -hash murmur3 " + file +
                            ".framehash" + (audio ? " -map 0:a -f null -" : "") + " 2>&1",
                        &st);
  EXPECT_EQ(st, 0) << file << ": " << err;
  EXPECT_EQ(err, "") << file;
  p.hashes = hash_lines(tsup::read_text(file + ".framehash"));
  std::remove((file + ".framehash").c_str());
  std::string counts =
      run("ffprobe -v error -show_entries stream=codec_type,nb_frames -of csv=p=0 " + file, &st);
  EXPECT_EQ(st, 0) << counts;
  std::istringstream in(counts);
  std::string line;
  while (std::getline(in, line)) {
    auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    const std::uint32_t n = static_cast<std::uint32_t>(std::stoul(line.substr(comma + 1)));
    const std::string type = line.substr(0, comma);
    (type == "video" ? p.video : type == "audio" ? p.audio : p.other) = n;
  }
  return p;
}

// What ffprobe gives as the length of a movie's video and of its audio, in
// 90 kHz ticks: each stream's duration_ts in its time base.
struct Lengths {
  std::uint64_t video = 0, audio = 0;
};
Lengths lengths(const std::string& file) {
  Lengths l;
  int st = 0;
  std::istringstream in(
      run("ffprobe -v error -show_entries stream=codec_type,time_base,duration_ts -of csv=p=0 " + file, &st));
  EXPECT_EQ(st, 0) << file;
  std::string type, base, ts;
  while (std::getline(in, type, ',') && std::getline(in, base, ',') && std::getline(in, ts)) {
    const auto slash = base.find('/');
    if (slash == std::string::npos) continue;
    const std::uint64_t num = std::stoull(base.substr(0, slash)), den = std::stoull(base.substr(slash + 1));
    const std::uint64_t ticks = std::stoull(ts) * num * 90000u / den;
    if (type == "video") l.video = ticks;
    if (type == "audio") l.audio = ticks;
  }
  return l;
}

std::string copy_out(const std::string& img, const std::u16string& name, const std::string& out) {
  std::remove(out.c_str());
  int st = 0;
  std::string said = tsup::mtools("mcopy -n ::" + card_path(name) + " " + out, img, &st);
  EXPECT_EQ(st, 0) << said;
  return out;
}

void expect_card_clean(const std::string& img) {
  int st = 0;
  std::string out = run("fsck.fat -n " + img + " 2>&1", &st);
  EXPECT_EQ(st, 0) << out;
  for (const char* bad : {"Reclaimed", "cluster chain", "Truncating", "Free cluster summary", "differ"})
    EXPECT_EQ(out.find(bad), std::string::npos) << out;
  std::string dir = tsup::mtools("mdir -/ -b ::", img, &st);
  for (const char* left : {"edtA", "edtB", "EDTA", "EDTB", ".EDT", ".edt", ".IDX", ".idx"})
    EXPECT_EQ(dir.find(left), std::string::npos) << dir;
}

struct Edit {
  const char* what;
  std::uint32_t cmd;  // editor command (synchronous)
  VP_INT arg;
  std::uint32_t a_ms, b_ms;
};

struct Outcome {
  std::vector<std::uint32_t> messages;
  std::u16string movie;
  std::vector<std::u16string> movies;  // the DMF's list after the edit
  fwh::Run run;
};

// In a body: the card ready with its scan done and the index store (0
// the temporary one, 5 the camera's raw one).
void card_ready(const std::string& img, int store) {
  ASSERT_NO_FATAL_FAILURE(dcfcard::ready(img, true));
  dcf_wait_refresh(50);
  ASSERT_EQ(AMP_index_setup(store), 0);
}

// Boot options; the raw index store lives on a NAND chip.
fwh::Options boot_options(bool raw) {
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

// A fresh 64 MiB card image of the cluster size.
void make_card(const std::string& img, unsigned cluster) {
  std::remove(img.c_str());
  int st = 0;
  // FAT32 only where the cluster count makes it one.
  std::string said = run("mkfs.fat -C -F " + std::string(cluster == 512 ? "32" : "16") + " -S 512 -s " +
                             std::to_string(cluster / 512) + " -n EDITCARD " + img + " 131072",
                         &st);
  EXPECT_EQ(st, 0) << said;
}

// Records the fixture into new DCF movies on a card of the cluster size,
// one a flag (with audio or without); their names.
std::vector<std::u16string> record_movies(const std::string& img, unsigned cluster, const char16_t* ext,
                                          std::vector<bool> audio, std::uint32_t thm = 0, bool text = false,
                                          const mw_format_ops* ops = nullptr,
                                          const std::function<void(isofeed::Options&)>& tune = {}) {
  std::vector<std::u16string> movies;
  make_card(img, cluster);
  int st = 0;
  const isofeed::Fixture& fx = fixture(text);
  isofeed::Options fo;
  fo.ops = ops ? ops : ext[1] == u'O' ? &fmt_movmux : ext[0] == u'3' ? &fmt_3gpmux : &fmt_mp4mux;
  fo.index = &idx_temp_ops;
  fo.before_open = [&](fmt_movie_t*) { ASSERT_EQ(fo.ops->set(nullptr, ISO_SET_THM_SIZE, thm), 0); };
  if (tune) tune(fo);
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_NO_FATAL_FAILURE(card_ready(img, 0));
        for (bool with_audio : audio) {
          movies.push_back(dcfcard::record(2, ext, 0));
          ASSERT_FALSE(movies.back().empty());
          fo.name = movies.back().c_str();
          fo.audio = with_audio;
          isofeed::record(fx, fo);
        }
      },
      boot_options(false));
  EXPECT_TRUE(r.body_finished) << r.detail << tail(r.console);
  std::string dir = tsup::mtools("mdir -/ -b ::", img, &st);
  for (const auto& m : movies) EXPECT_NE(dir.find(card_path(m)), std::string::npos) << dir << tail(r.console);
  return movies;
}

std::u16string record_movie(const std::string& img, unsigned cluster, const char16_t* ext, std::uint32_t thm = 0,
                            bool text = false) {
  std::vector<std::u16string> m = record_movies(img, cluster, ext, {true}, thm, text);
  return m.empty() ? u"" : m[0];
}

// In a body: the movies in the editor's list, marks a and b (90 kHz),
// `before` run, the command sent; the editor's message (0 when none came).
std::uint32_t editor_run(const std::vector<std::u16string>& movies, std::uint32_t cmd, VP_INT arg, std::uint32_t a,
                         std::uint32_t b, const std::function<void()>& before = {}) {
  for (const std::u16string& m : movies) {
    VP_INT rec[3] = {reinterpret_cast<VP_INT>(m.c_str()), amp_ids.stream_fio, amp_ids.stream_fio};
    EXPECT_EQ(mw_editor_cmd(0xbb000011u, amp_ids.editor_iso, reinterpret_cast<VP_INT>(rec)), 0);
  }
  mw_editor_inst_t* in = mw_editor_instance(amp_ids.editor_iso);
  in->start = a;
  in->end = b;
  if (before) before();
  mw_editor_cmd(cmd, amp_ids.editor_iso, arg);
  std::uint32_t code = 0;
  for (int waited = 0; waited < 600; ++waited)
    while (hmi_trcv_msg(&code, 100) == E_OK)
      if ((code & 0xffff0000u) == 0x40090000u) return code;
  return 0;
}

// In a body: the DMF's movies in order (the list wraps round).
std::vector<std::u16string> dmf_movies() {
  std::vector<std::u16string> movies;
  char16_t n[64] = {};
  for (int r = AMP_dmf_get_first_file(2, n, 64); r >= 0 && movies.size() < 8; r = AMP_dmf_get_next_file(2, n, 64)) {
    if (std::find(movies.begin(), movies.end(), std::u16string(n)) != movies.end()) break;
    movies.emplace_back(n);
  }
  return movies;
}

// A second boot on the card: the edit of the movie through the editor.
// The edit of `movie`; `also`, when given, is the edit list's second entry.
Outcome edit(const std::string& img, const std::u16string& movie, const Edit& e, const std::u16string& also = u"",
             bool foreign = false) {
  Outcome o;
  o.movie = movie;
  std::vector<std::u16string> list{movie};
  if (!also.empty()) list.push_back(also);
  o.run = fwh::boot(
      [&] {
        ASSERT_NO_FATAL_FAILURE(card_ready(img, 0));
        if (foreign) {
          // What the camera registers for foreign (ffmpeg-made) clips.
          const std::uint16_t info[10] = {0xffff, 0xffff, 1001, 0, 30000, 0, 1, 15, 0, 1};
          ASSERT_EQ(fmt_isodemux.set(nullptr, ISODEMUX_SET_UDTA_INFO, reinterpret_cast<VP_INT>(info)), 0);
        }
        o.messages.push_back(editor_run(list, e.cmd, e.arg, e.a_ms * 90, e.b_ms * 90));
        o.movies = dmf_movies();
      },
      boot_options(false));
  EXPECT_TRUE(o.run.body_finished) << o.run.detail << tail(o.run.console);
  return o;
}

Outcome record_and_edit(const std::string& img, unsigned cluster, const char16_t* ext, const Edit& e,
                        const std::string& original, bool text = false) {
  const std::u16string movie = record_movie(img, cluster, ext, 0, text);
  copy_out(img, movie, original);
  return edit(img, movie, e);
}

void require_edit_tools() {
  dcfcard::require_tools();
  for (const char* tool : {"ffmpeg", "ffprobe", "fsck.fat"}) tsup::require_tool(tool);
}

// A box of a file by its path of types ("moov", "udta", ...): its
// position and size; size 0 when there is none.
struct BoxAt {
  std::size_t pos = 0, size = 0;
};
std::uint32_t be32(const std::vector<std::uint8_t>& f, std::size_t at) {
  return static_cast<std::uint32_t>(f[at]) << 24 | f[at + 1] << 16 | f[at + 2] << 8 | f[at + 3];
}
BoxAt find_box(const std::vector<std::uint8_t>& f, std::initializer_list<std::string> path) {
  std::size_t from = 0, end = f.size();
  BoxAt b;
  for (const std::string& type : path) {
    b = BoxAt{};
    for (std::size_t at = from; at + 8 <= end;) {
      const std::size_t size = be32(f, at);
      if (size < 8 || size > end - at) return BoxAt{};
      if (std::string(f.begin() + static_cast<long>(at) + 4, f.begin() + static_cast<long>(at) + 8) == type) {
        b = BoxAt{at, size};
        break;
      }
      at += size;
    }
    if (b.size == 0) return b;
    from = b.pos + 8;
    end = b.pos + b.size;
  }
  return b;
}

std::vector<std::string> slice(const std::vector<std::string>& v, std::size_t from, std::size_t to) {
  return {v.begin() + static_cast<long>(std::min(from, v.size())), v.begin() + static_cast<long>(std::min(to, v.size()))};
}

// Divide at 10 s in each mode: the parts' pictures joined are the
// source's, every audio frame is in exactly one part, the right part
// starts on a key frame. With two movies in the edit list only the first
// is divided (a warning says so); the second stays byte for byte.
TEST(IsoEditCard, DivideKeepsEveryPictureAndAudioFrameInExactlyOnePart) {
  require_edit_tools();
  struct Case {
    const char16_t* ext;
    unsigned cluster;
    int mode;
    bool two_entries;
  };
  for (const Case& c : {Case{u"MP4", 4096, 0, true}, Case{u"MOV", 32768, 0, false}, Case{u"MP4", 512, 1, false},
                        Case{u"MOV", 4096, 2, false}}) {
    SCOPED_TRACE("cluster " + std::to_string(c.cluster) + " mode " + std::to_string(c.mode));
    const std::string img = temp_path("isoedit_div.img");
    const std::string orig = temp_path("isoedit_div_orig.mp4");
    const std::vector<std::u16string> recorded =
        record_movies(img, c.cluster, c.ext, c.two_entries ? std::vector<bool>{true, true} : std::vector<bool>{true});
    ASSERT_EQ(recorded.size(), c.two_entries ? 2u : 1u);
    copy_out(img, recorded[0], orig);
    const std::string other = temp_path("isoedit_div_other.mp4");
    const std::vector<std::uint8_t> other_bytes =
        c.two_entries ? tsup::read_file(copy_out(img, recorded[1], other)) : std::vector<std::uint8_t>{};
    Outcome o = edit(img, recorded[0], Edit{"divide", 0xbb010022u, c.mode, 10000, 0},
                     c.two_entries ? recorded[1] : u"");
    ASSERT_EQ(o.messages, std::vector<std::uint32_t>{0x40090000u}) << tail(o.run.console);
    expect_card_clean(img);
    if (c.two_entries) {
      EXPECT_NE(o.run.console.find("edtmgr_iso_divide(): Warning! Edit list entry = 2, only 1st entry will be divided!"),
                std::string::npos);
      EXPECT_TRUE(tsup::read_file(copy_out(img, recorded[1], other)) == other_bytes);
      std::remove(other.c_str());
    }
    Played src = play(orig);
    ASSERT_GT(src.hashes.size(), 400u);
    std::vector<std::u16string> parts;
    for (const auto& n : o.movies)
      if (n != o.movie && (!c.two_entries || n != recorded[1])) parts.push_back(n);
    const std::string left = temp_path("isoedit_div_left.mp4"), right = temp_path("isoedit_div_right.mp4");
    Played l, r;
    if (c.mode != 1) l = play(copy_out(img, o.movie, left));
    if (c.mode == 0) {
      std::string listed;
      for (const auto& n : o.movies) listed += card_path(n) + " ";
      ASSERT_EQ(parts.size(), 1u) << listed << tail(o.run.console);
      r = play(copy_out(img, parts[0], right));
    } else if (c.mode == 1) {
      r = play(copy_out(img, o.movie, right));
    }
    // The cut falls on the key frame at or before 10 s: frame 300 - 3 + 1
    // with this fixture's short first GOP (key frames at 1 + 30j - 2).
    const std::size_t k = c.mode == 1 ? src.hashes.size() - r.hashes.size() : l.hashes.size();
    EXPECT_GT(k, 240u);
    EXPECT_LE(k, 300u);
    EXPECT_EQ(l.hashes, slice(src.hashes, 0, c.mode == 1 ? 0 : k));
    EXPECT_EQ(r.hashes, slice(src.hashes, k, c.mode == 2 ? k : src.hashes.size()));
    if (c.mode == 0) {
      EXPECT_EQ(l.video + r.video, src.video);
      EXPECT_EQ(l.audio + r.audio, src.audio);
    }
    std::remove(left.c_str());
    std::remove(right.c_str());
    std::remove(orig.c_str());
    std::remove(img.c_str());
  }
}

// A 3GP movie on the edit list: the editor takes it (to repair or discard
// a cut-off recording) but makes no new movies of it, since the DCF lists
// no 3GP files. Each edit is refused with a message naming the file, which
// stays byte for byte, and the card stays clean.
TEST(IsoEditCard, A3gpMovieIsRefusedByEveryEditThatMakesNewMovies) {
  require_edit_tools();
  const std::string img = temp_path("isoedit_3gp.img");
  const std::vector<std::u16string> movies = record_movies(img, 4096, u"3GP", {true});
  ASSERT_EQ(movies.size(), 1u);
  const std::vector<std::uint8_t> before = tsup::read_file(copy_out(img, movies[0], temp_path("isoedit_3gp_a.3gp")));
  ASSERT_GE(before.size(), 12u);
  EXPECT_EQ(std::string(before.begin() + 8, before.begin() + 12), "3gp6");
  const Edit edits[] = {{"divide", 0xbb010022u, 0, 10000, 0},
                        {"crop", 0xbb010023u, 0, 5000, 15000},
                        {"partial delete", 0xbb010029u, 0, 5000, 15000}};
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.what);
    Outcome o = edit(img, movies[0], e);
    EXPECT_EQ(o.messages, std::vector<std::uint32_t>{0x40090001u}) << tail(o.run.console);
    EXPECT_NE(o.run.console.find(".3GP is a 3GP movie, which the DCF does not list; only its repair and discard are "
                                 "made, nothing changed"),
              std::string::npos)
        << tail(o.run.console);
    EXPECT_TRUE(tsup::read_file(copy_out(img, movies[0], temp_path("isoedit_3gp_b.3gp"))) == before);
    expect_card_clean(img);
  }
  std::remove(img.c_str());
}

// Crop to and partial delete of 5-15 s: the pictures kept are the
// source's over the kept ranges, whole GOPs from key frames.
TEST(IsoEditCard, CropAndPartialDeleteKeepTheSourcesPicturesOverTheKeptRanges) {
  require_edit_tools();
  struct Case {
    const char16_t* ext;
    unsigned cluster;
    bool crop;
    bool text;  // a text sample a second
  };
  for (const Case& c : {Case{u"MP4", 4096, true, false}, Case{u"MOV", 512, true, true}, Case{u"MP4", 4096, false, false},
                        Case{u"MOV", 32768, false, true}}) {
    SCOPED_TRACE(std::string(c.crop ? "crop" : "partial delete") + " cluster " + std::to_string(c.cluster) +
                 (c.text ? " text" : ""));
    const std::string img = temp_path("isoedit_crop.img");
    const std::string orig = temp_path("isoedit_crop_orig.mp4");
    Outcome o = record_and_edit(img, c.cluster, c.ext,
                                Edit{"crop", c.crop ? 0xbb010023u : 0xbb010029u, 0, 5000, 15000}, orig, c.text);
    ASSERT_EQ(o.messages, std::vector<std::uint32_t>{0x40090000u}) << tail(o.run.console);
    expect_card_clean(img);
    Played src = play(orig);
    const std::string file = temp_path("isoedit_crop_out.mp4");
    Played got = play(copy_out(img, o.movie, file));
    ASSERT_FALSE(got.hashes.empty());
    if (c.crop) {
      auto at = std::search(src.hashes.begin(), src.hashes.end(), got.hashes.begin(), got.hashes.end());
      ASSERT_NE(at, src.hashes.end());
      const auto from = static_cast<std::size_t>(at - src.hashes.begin());
      EXPECT_GT(from, 120u);
      EXPECT_LE(from, 150u);
      EXPECT_GT(got.hashes.size(), 270u);
      EXPECT_LE(got.hashes.size(), 330u);
    } else {
      std::size_t head = 0;
      while (head < got.hashes.size() && got.hashes[head] == src.hashes[head]) ++head;
      EXPECT_GT(head, 120u);
      EXPECT_LE(head, 150u);
      const std::size_t gone = src.hashes.size() - got.hashes.size();
      EXPECT_GT(gone, 270u);
      EXPECT_LE(gone, 330u);
      EXPECT_EQ(slice(got.hashes, head, got.hashes.size()), slice(src.hashes, head + gone, src.hashes.size()));
      EXPECT_EQ(slice(got.hashes, 0, head), slice(src.hashes, 0, head));
    }
    // The text track is cut with the pictures: about a sample a second of
    // what is kept (10 s of 20), not the source's count.
    if (c.text) {
      EXPECT_GE(src.other, 19u);
      EXPECT_GE(got.other, 9u);
      EXPECT_LE(got.other, 11u);
    } else {
      EXPECT_EQ(got.other, 0u);
    }
    std::remove(file.c_str());
    std::remove(orig.c_str());
    std::remove(img.c_str());
  }
}

// A JPEG of the size made by ffmpeg, cached.
std::vector<std::uint8_t> jpeg(const std::string& size) {
  std::string err;
  const std::string dir = tsup::cached_commands(
      "isoedit_thumb_" + size,
      {"ffmpeg -y -hide_banner -loglevel error -f lavfi -i testsrc=size=" + size +
       " -frames:v 1 -q:v 5 -fflags +bitexact T.jpg"},
      {"ffmpeg"}, "", &err);
  EXPECT_FALSE(dir.empty()) << err;
  return tsup::read_file(dir + "/T.jpg");
}

// Maker data and a new thumbnail go into their spaces only: every other
// byte of the movie stays. A string one byte longer than its space, or a
// thumbnail whose size and 12 bytes pass its space, changes nothing. A
// divide afterwards keeps both in each part.
TEST(IsoEditCard, MakerDataAndThumbnailChangeOnlyTheirSpacesAndOutliveADivide) {
  require_edit_tools();
  tsup::require_tool("djpeg");
  const std::string img = temp_path("isoedit_udta.img");
  const std::u16string movie = record_movie(img, 4096, u"MP4", 8192);
  const std::string before_file = copy_out(img, movie, temp_path("isoedit_udta_before.mp4"));
  const std::vector<std::uint8_t> before = tsup::read_file(before_file);
  const BoxAt maker = find_box(before, {"moov", "udta", "free"});
  const BoxAt thm = find_box(before, {"moov", "udta", "\xa9thm"});
  ASSERT_GT(maker.size, 16u);
  ASSERT_EQ(thm.size, 8192u);
  const std::uint32_t space = static_cast<std::uint32_t>(maker.size - 8);
  const std::vector<std::uint8_t> small = jpeg("160x120");
  // A JPEG that just passes the room: its size and 12 bytes one more than
  // the payload.
  std::vector<std::uint8_t> big(8192 - 8 - 12 + 1, 0xab);
  std::string exact(space, 'M'), longer(space + 1, 'L');
  exact[0] = 'X';
  struct Step {
    std::string maker;
    const std::vector<std::uint8_t>* thumb;
    int want;
  };
  const Step steps[] = {{longer, nullptr, -1}, {"", &big, -1}, {exact, &small, 0}};
  std::vector<int> got;
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_NO_FATAL_FAILURE(card_ready(img, 0));
        isofeed::Queue q;
        ASSERT_TRUE(q.create(IAV_ROLE_JPEG_ENC, 64u << 10, 16));
        VP_INT rec[3] = {reinterpret_cast<VP_INT>(movie.c_str()), amp_ids.stream_fio, amp_ids.stream_fio};
        for (const Step& st : steps) {
          // A command that succeeds empties the list.
          mw_editor_cmd(0xbb000012u, amp_ids.editor_iso, 0);
          ASSERT_EQ(mw_editor_cmd(0xbb000011u, amp_ids.editor_iso, reinterpret_cast<VP_INT>(rec)), 0);
          if (!st.maker.empty()) {
            got.push_back(mw_editor_cmd(0xbb000013u, amp_ids.editor_iso, reinterpret_cast<VP_INT>(st.maker.c_str())));
            EXPECT_EQ(mw_editor_instance(amp_ids.editor_iso)->list_count, got.back() == 0 ? 0u : 1u);
            mw_editor_cmd(0xbb000012u, amp_ids.editor_iso, 0);
            ASSERT_EQ(mw_editor_cmd(0xbb000011u, amp_ids.editor_iso, reinterpret_cast<VP_INT>(rec)), 0);
          }
          if (st.thumb != nullptr) {
            // The capture's second unread picture is the thumbnail.
            static const std::uint8_t main_pic[64] = {};
            ASSERT_TRUE(q.put(main_pic, sizeof main_pic, 1, 0, 5));
            ASSERT_TRUE(q.put(st.thumb->data(), static_cast<std::uint32_t>(st.thumb->size()), 1, 0, 6));
            fmt_thumb_capture_t cap{static_cast<std::uint32_t>(q.id), q.base, q.base + q.len, 160, 120};
            got.push_back(fmt_isoedit.process(nullptr, 3, reinterpret_cast<VP_INT>(mw_editor_instance(amp_ids.editor_iso)),
                                              reinterpret_cast<VP_INT>(&cap)));
            iavobj_remove_next_frame(q.id);
            iavobj_remove_next_frame(q.id);
          }
          mw_editor_cmd(0xbb000012u, amp_ids.editor_iso, 0);
        }
        q.destroy();
      },
      boot_options(false));
  ASSERT_TRUE(r.body_finished) << r.detail << tail(r.console);
  EXPECT_EQ(got, (std::vector<int>{-1, -1, 0, 0})) << tail(r.console);
  EXPECT_NE(r.console.find("edtmgr_iso_add_maker_data(): Maker data string too long!"), std::string::npos);
  EXPECT_NE(r.console.find("edtmgr_iso_update_thumbnail(): thm size 8173 is larger than reserved size 8184!"),
            std::string::npos)
      << tail(r.console);
  const std::vector<std::uint8_t> after = tsup::read_file(copy_out(img, movie, temp_path("isoedit_udta_after.mp4")));
  ASSERT_EQ(after.size(), before.size());
  // Only the two spaces changed; the thumbnail's last 8 bytes stay.
  for (std::size_t i = 0; i < after.size(); ++i) {
    const bool in_maker = i >= maker.pos + 8 && i < maker.pos + 8 + space;
    const bool in_thm = i >= thm.pos + 8 && i < thm.pos + thm.size - 8;
    if (!in_maker && !in_thm) {
      ASSERT_EQ(after[i], before[i]) << "byte " << i;
    }
  }
  EXPECT_EQ(std::string(after.begin() + static_cast<long>(maker.pos) + 8,
                        after.begin() + static_cast<long>(maker.pos) + 8 + space),
            exact);
  EXPECT_EQ(be32(after, thm.pos + 8), small.size());
  const std::vector<std::uint8_t> stored(after.begin() + static_cast<long>(thm.pos) + 12,
                                         after.begin() + static_cast<long>(thm.pos + 12 + small.size()));
  EXPECT_TRUE(stored == small);
  const std::string thumb_file = temp_path("isoedit_thumb.jpg");
  tsup::write_file(thumb_file, stored);
  int st = 0;
  std::string said = run("djpeg -pnm " + thumb_file + " > /dev/null", &st);
  EXPECT_EQ(st, 0) << said;
  // Both parts of a divide carry the user data as it stood.
  Outcome o = edit(img, movie, Edit{"divide", 0xbb010022u, 0, 10000, 0});
  ASSERT_EQ(o.messages, std::vector<std::uint32_t>{0x40090000u}) << tail(o.run.console);
  ASSERT_EQ(o.movies.size(), 2u);
  const BoxAt udta = find_box(after, {"moov", "udta"});
  for (const std::u16string& part : o.movies) {
    const std::vector<std::uint8_t> p = tsup::read_file(copy_out(img, part, temp_path("isoedit_udta_part.mp4")));
    const BoxAt u = find_box(p, {"moov", "udta"});
    ASSERT_EQ(u.size, udta.size);
    EXPECT_TRUE(std::equal(p.begin() + static_cast<long>(u.pos), p.begin() + static_cast<long>(u.pos + u.size),
                           after.begin() + static_cast<long>(udta.pos)));
  }
  expect_card_clean(img);
  std::remove(img.c_str());
}

// The video track's sample count and its last sync sample (1-based).
struct VideoTable {
  std::uint32_t frames = 0, last_key = 0;
};
VideoTable video_table(const std::vector<std::uint8_t>& f) {
  VideoTable t;
  const BoxAt stsz = find_box(f, {"moov", "trak", "mdia", "minf", "stbl", "stsz"});
  const BoxAt stss = find_box(f, {"moov", "trak", "mdia", "minf", "stbl", "stss"});
  if (stsz.size == 0 || stss.size == 0) return t;
  t.frames = be32(f, stsz.pos + 16);
  const std::uint32_t n = be32(f, stss.pos + 12);
  t.last_key = be32(f, stss.pos + 16 + 4 * (n - 1));
  return t;
}

// Marks at the edges: each command that gives nothing to cut answers -3
// and leaves the card as it was; a mark exactly at the first cut, or at
// the last key frame, divides there.
TEST(IsoEditCard, MarksAtTheEdgesCutThereOrChangeNothing) {
  require_edit_tools();
  const std::string img = temp_path("isoedit_edge.img");
  const std::u16string movie = record_movie(img, 4096, u"MP4");
  const std::vector<std::uint8_t> before = tsup::read_file(copy_out(img, movie, temp_path("isoedit_edge.mp4")));
  const VideoTable vt = video_table(before);
  ASSERT_GT(vt.frames, 500u);
  // 3003 ticks a frame; key frames every 30 frames from the first: the
  // first cut is frame 30.
  constexpr std::uint32_t D = 3003, F = 30;
  ASSERT_EQ((vt.last_key - 1) % 30, 0u);
  const std::uint32_t first_cut = D * F, last_key = D * vt.last_key, last_frame = D * (vt.frames - 1);
  struct Row {
    const char* what;
    std::uint32_t cmd;
    VP_INT arg;
    std::uint32_t a, b;  // 90 kHz
    std::uint32_t message;
    const char* said;
  };
  const Row nothing[] = {
      {"divide one tick before the first cut", 0xbb010022u, 0, first_cut - 1, 0, 0x40090005u,
       "edtmgr_iso_divide(): Mark_A < 1st IDR"},
      {"divide one tick after the last key frame", 0xbb010022u, 0, last_key + 1, 0, 0x40090005u,
       "edtmgr_iso_divide(): Mark_A > last IDR"},
      {"divide at the last frame", 0xbb010022u, 0, last_frame, 0, 0x40090005u, "edtmgr_iso_divide(): Mark_A > last IDR"},
      {"crop of marks 1 ms apart", 0xbb010023u, 0, 450000, 450090, 0x40090005u,
       "edtmgr_iso_crop(): crop Interval too low"},
      {"crop of equal marks", 0xbb010023u, 0, 450000, 450000, 0x40090005u,
       "edtmgr_iso_crop(): crop Mark_A = Mark_B! Crop what?"},
      {"crop of both marks outside the key frames", 0xbb010023u, 0, first_cut - 1, last_key + 1, 0x40090005u,
       " && Mark_B > last IDR"},
      {"partial delete of equal marks", 0xbb010029u, 0, 450000, 450000, 0x40090005u,
       "edtmgr_iso_partial_delete(): Mark_A = Mark_B! partial delete what?"},
      {"partial delete of less than a key-frame interval", 0xbb010029u, 0, 450000, 450000 + 30 * D - 1, 0x40090005u,
       "edtmgr_iso_partial_delete():  Interval too low"},
  };
  std::vector<std::uint32_t> messages;
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_NO_FATAL_FAILURE(card_ready(img, 0));
        for (const Row& row : nothing) messages.push_back(editor_run({movie}, row.cmd, row.arg, row.a, row.b));
      },
      boot_options(false));
  ASSERT_TRUE(r.body_finished) << r.detail << tail(r.console);
  for (std::size_t i = 0; i < std::size(nothing); ++i) {
    SCOPED_TRACE(nothing[i].what);
    ASSERT_LT(i, messages.size());
    EXPECT_EQ(messages[i], nothing[i].message);
    EXPECT_NE(r.console.find(nothing[i].said), std::string::npos) << tail(r.console);
  }
  EXPECT_TRUE(tsup::read_file(copy_out(img, movie, temp_path("isoedit_edge_after.mp4"))) == before);
  expect_card_clean(img);
  struct Cut {
    const char* what;
    std::uint32_t a;
    std::uint32_t left;  // frames of the left part
  };
  for (const Cut& c : {Cut{"at the first cut", first_cut, F}, Cut{"at the last key frame", last_key, vt.last_key - 1}}) {
    SCOPED_TRACE(c.what);
    const std::string copy = temp_path("isoedit_edge_copy.img");
    ASSERT_TRUE(tsup::copy_file(img, copy));
    // The mark in ticks, past the editor's milliseconds; the right part
    // is dropped.
    Outcome d;
    fwh::Run run2 = fwh::boot(
        [&] {
          ASSERT_NO_FATAL_FAILURE(card_ready(copy, 0));
          d.messages.push_back(editor_run({movie}, 0xbb010022u, 2, c.a, 0));
        },
        boot_options(false));
    ASSERT_TRUE(run2.body_finished) << run2.detail << tail(run2.console);
    EXPECT_EQ(d.messages, std::vector<std::uint32_t>{0x40090000u}) << tail(run2.console);
    Played left = play(copy_out(copy, movie, temp_path("isoedit_edge_left.mp4")));
    EXPECT_EQ(left.video, c.left);
    expect_card_clean(copy);
    std::remove(copy.c_str());
  }
  std::remove(img.c_str());
}

// An ffmpeg-made clip (several samples a chunk, audio and video
// interleaved) of 10 s at 30000/1001, a key frame every 15 pictures, no B
// pictures: `faststart` puts its moov in front of the media data.
std::string ffmpeg_clip(const std::string& ext, bool faststart) {
  std::string err;
  const std::string key = "isoedit_ff_" + ext + (faststart ? "_fast" : "_tail");
  const std::string dir = tsup::cached_commands(
      key,
      {"ffmpeg -y -hide_banner -loglevel error -f lavfi -i testsrc=size=1280x720:rate=30000/1001 -f lavfi -i "
       "sine=frequency=440:sample_rate=48000 -t 10 -vf setsar=1 -c:v libx264 -bf 0 -g 15 -keyint_min 15 -sc_threshold 0 "
       "-pix_fmt yuv420p -video_track_timescale 30000 -bsf:v setts=pts=PTS+2 -c:a aac -ac 2 -b:a 128k " +
       std::string(faststart ? "-movflags +faststart " : "") + "-fflags +bitexact F." + ext},
      {"ffmpeg"}, "", &err);
  EXPECT_FALSE(dir.empty()) << err;
  return dir + "/F." + ext;
}

// A fresh card image (FAT32 for 512-byte clusters, FAT16 otherwise) with
// clip as D:\DCIM\100MEDIA\MOVI0001.<upper>; that name.
std::u16string card_with_clip(const std::string& img, unsigned cluster, const std::string& clip,
                              const std::string& upper) {
  std::remove(img.c_str());
  int st = 0;
  run("mkfs.fat -C -F " + std::string(cluster == 512 ? "32" : "16") + " -S 512 -s " + std::to_string(cluster / 512) +
          " -n EDITCARD " + img + " 131072",
      &st);
  EXPECT_EQ(st, 0);
  tsup::mtools("mmd ::DCIM ::DCIM/100MEDIA", img, &st);
  EXPECT_EQ(st, 0);
  const std::string said = tsup::mtools("mcopy " + clip + " ::DCIM/100MEDIA/MOVI0001." + upper, img, &st);
  EXPECT_EQ(st, 0) << said;
  std::u16string movie = u"D:\\DCIM\\100MEDIA\\MOVI0001.";
  for (char ch : upper) movie += static_cast<char16_t>(ch);
  return movie;
}

// ffmpeg's MP4 and MOV divide like the camera's own; one whose movie
// header lies behind its media data is refused and left as it was.
TEST(IsoEditCard, FfmpegMadeClipsDivideAndATrailingHeaderIsRefused) {
  require_edit_tools();
  struct Case {
    const char* ext;
    bool faststart;
    unsigned cluster;
  };
  for (const Case& c : {Case{"mp4", true, 4096}, Case{"mov", true, 512}, Case{"mp4", false, 4096}}) {
    SCOPED_TRACE(std::string(c.ext) + (c.faststart ? " faststart" : " header last"));
    const std::string clip = ffmpeg_clip(c.ext, c.faststart);
    const std::string img = temp_path("isoedit_ff.img");
    const std::u16string movie = card_with_clip(img, c.cluster, clip, c.ext == std::string("mp4") ? "MP4" : "MOV");
    ASSERT_FALSE(::testing::Test::HasFailure());
    const Outcome o = edit(img, movie, Edit{"divide", 0xbb010022u, 0, 5000, 0}, u"", true);
    const std::vector<std::uint32_t>& messages = o.messages;
    const std::vector<std::u16string>& movies = o.movies;
    const fwh::Run& r = o.run;
    ASSERT_TRUE(r.body_finished) << r.detail << tail(r.console);
    expect_card_clean(img);
    const Played src = play(clip);
    if (!c.faststart) {
      EXPECT_EQ(messages, std::vector<std::uint32_t>{0x40090001u}) << tail(r.console);
      EXPECT_NE(r.console.find("lies behind its media data"), std::string::npos) << tail(r.console);
      EXPECT_TRUE(tsup::read_file(copy_out(img, movie, temp_path("isoedit_ff_same"))) == tsup::read_file(clip));
      std::remove(img.c_str());
      continue;
    }
    ASSERT_EQ(messages, std::vector<std::uint32_t>{0x40090000u}) << tail(r.console);
    ASSERT_EQ(movies.size(), 2u);
    const Played left = play(copy_out(img, movies[0] == movie ? movies[0] : movies[1], temp_path("isoedit_ff_l")));
    const Played right = play(copy_out(img, movies[0] == movie ? movies[1] : movies[0], temp_path("isoedit_ff_r")));
    // 5 s is picture 149.85: the key frame at 150.
    EXPECT_EQ(left.video, 150u);
    EXPECT_EQ(left.hashes, slice(src.hashes, 0, 150));
    EXPECT_EQ(right.hashes, slice(src.hashes, 150, src.hashes.size()));
    EXPECT_EQ(left.video + right.video, src.video);
    EXPECT_EQ(left.audio + right.audio, src.audio);
    std::remove(img.c_str());
  }
}

using romfs_files::rom_fsize;
using romfs_files::rom_read;

// Two recorded movies merged: one file under the first's name whose
// pictures are the first's then the second's, the second gone from card
// and DMF. Movies whose audio differs are refused and left alone. With a
// text track (a sample a second), the first's text is filled with copies
// of its last sample up to its video's end, then the second's follows.
TEST(IsoEditCard, MergeJoinsTwoMoviesAndRefusesUnequalAudio) {
  require_edit_tools();
  for (bool text : {false, true}) {
    SCOPED_TRACE(text ? "with a text track" : "without text");
    const std::string img = temp_path("isoedit_merge.img");
    const std::vector<std::u16string> movies = record_movies(img, 4096, u"MP4", {true, true, false}, 0, text);
    ASSERT_EQ(movies.size(), 3u);
    const Played first = play(copy_out(img, movies[0], temp_path("isoedit_m1.mp4")));
    const Played second = play(copy_out(img, movies[1], temp_path("isoedit_m2.mp4")));
    const std::vector<std::uint8_t> third = tsup::read_file(copy_out(img, movies[2], temp_path("isoedit_m3.mp4")));
    ASSERT_EQ(first.other > 0, text);
    struct Pair {
      int a, b;
      std::uint32_t message;
    };
    std::vector<std::uint32_t> messages;
    std::vector<std::u16string> listed;
    // The camera's raw index store: the merge's capacity probe opens the
    // store under the name "r", which only the raw store takes.
    fwh::Run r = fwh::boot(
        [&] {
          ASSERT_NO_FATAL_FAILURE(card_ready(img, 5));
          sys_set_romfs_backend(rom_fsize, rom_read);
          for (const Pair& p : {Pair{0, 2, 0}, Pair{0, 1, 0}})
            messages.push_back(editor_run(
                {movies[static_cast<std::size_t>(p.a)], movies[static_cast<std::size_t>(p.b)]}, 0xbb010025u, 0, 0, 0));
          listed = dmf_movies();
        },
        boot_options(true));
    ASSERT_TRUE(r.body_finished) << r.detail << tail(r.console);
    EXPECT_EQ(messages, (std::vector<std::uint32_t>{0x40090007u, 0x40090000u})) << tail(r.console);
    EXPECT_NE(r.console.find("edtmgr_iso_merge_two_files(): Audio context of 2 candidates are not the same!!"),
              std::string::npos);
    EXPECT_EQ(listed, (std::vector<std::u16string>{movies[0], movies[2]}));
    expect_card_clean(img);
    EXPECT_TRUE(tsup::read_file(copy_out(img, movies[2], temp_path("isoedit_m3b.mp4"))) == third);
    const Played merged = play(copy_out(img, movies[0], temp_path("isoedit_merged.mp4")));
    std::vector<std::string> both = first.hashes;
    both.insert(both.end(), second.hashes.begin(), second.hashes.end());
    EXPECT_EQ(merged.hashes, both);
    EXPECT_EQ(merged.video, first.video + second.video) << tail(r.console);
    // Silent AAC frames fill the first movie's audio up to its video's end:
    // the end of its last picture (pictures x 3003 ticks at 29.97) less the
    // start of its last audio frame (1920 ticks at 48 kHz), whole frames.
    const std::int64_t v_end = std::int64_t{first.video} * 3003, a_last = (std::int64_t{first.audio} - 1) * 1920;
    const auto gap = static_cast<std::uint32_t>(v_end > a_last ? (v_end - a_last) / 1920 : 0);
    ASSERT_GT(gap, 0u) << "the fixture's audio must end before its video";
    EXPECT_NE(r.console.find("iso_merge(): get audio silent bs success"), std::string::npos) << tail(r.console);
    EXPECT_EQ(merged.audio, first.audio + gap + second.audio) << "gap " << gap;
    // Text: the same rule at 90000 ticks a sample.
    const std::int64_t t_last = (std::int64_t{first.other} - 1) * 90000;
    const auto fill = static_cast<std::uint32_t>(text && v_end > t_last ? (v_end - t_last) / 90000 : 0);
    if (text) {
      EXPECT_GT(fill, 0u) << "the fixture's text must end before its video";
    }
    EXPECT_EQ(merged.other, first.other + fill + second.other) << "fill " << fill;
    std::remove(img.c_str());
  }
}

// Sound of a movie decoded to raw 16-bit samples by ffmpeg.
std::vector<std::uint8_t> decoded_sound(const std::string& file) {
  int st = 0;
  const std::string out = file + ".s16";
  const std::string err = run("ffmpeg -v error -xerror -y -i " + file + " -map 0:a -f s16le " + out + " 2>&1", &st);
  EXPECT_EQ(st, 0) << file << ": " << err;
  EXPECT_EQ(err, "") << file;
  std::vector<std::uint8_t> b = tsup::read_file(out);
  std::remove(out.c_str());
  return b;
}

// Movies with PCM or IMA ADPCM sound are edited like AAC ones. Their
// tables count single samples; a cut keeps whole chunks (one audio frame
// each), so a divide's two parts hold every picture and, decoded, every
// sound sample of the source exactly once.
TEST(IsoEditCard, PcmAndImaAdpcmMoviesDivideWithEverySoundSampleInOnePart) {
  require_edit_tools();
  struct Case {
    const char16_t* ext;
    std::uint32_t fmt, frmsz, frame;  // format, samples and bytes a frame
  };
  for (const Case& c : {Case{u"MOV", 1, 1024, 4096}, Case{u"MP4", 0x11, 2041, 2048}}) {
    SCOPED_TRACE("audio format " + std::to_string(c.fmt));
    const std::string img = temp_path("isoedit_pcm.img");
    const std::string orig = temp_path("isoedit_pcm_orig.mp4");
    const auto tune = [&](isofeed::Options& fo) {
      fo.audio_fmt = c.fmt;
      fo.sample_rate = 48000;
      fo.channels = 2;
      fo.bits = 16;
      fo.frmsz_a = c.frmsz;
      fo.raw_frame = c.frame;
      // A little more sound than the pictures last; noise, each ADPCM
      // block starting from predictor and step index 0.
      const std::uint32_t frames = 21 * 48000 / c.frmsz;
      fo.raw_audio.assign(std::size_t{c.frame} * frames, 0);
      std::uint32_t seed = 777;
      for (auto& byte : fo.raw_audio) byte = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
      if (c.fmt == 0x11)
        for (std::uint32_t k = 0; k < frames; ++k) std::memset(&fo.raw_audio[std::size_t{k} * c.frame], 0, 8);
    };
    const std::vector<std::u16string> movies = record_movies(img, 4096, c.ext, {true}, 0, false, nullptr, tune);
    ASSERT_EQ(movies.size(), 1u);
    copy_out(img, movies[0], orig);
    const Outcome o = edit(img, movies[0], Edit{"divide", 0xbb010022u, 0, 10000, 0});
    ASSERT_EQ(o.messages, std::vector<std::uint32_t>{0x40090000u}) << tail(o.run.console);
    expect_card_clean(img);
    std::vector<std::u16string> parts;
    for (const auto& n : o.movies)
      if (n != o.movie) parts.push_back(n);
    ASSERT_EQ(parts.size(), 1u);
    const std::string left = copy_out(img, o.movie, temp_path("isoedit_pcm_left.mp4"));
    const std::string right = copy_out(img, parts[0], temp_path("isoedit_pcm_right.mp4"));
    const Played src = play(orig), l = play(left), r = play(right);
    ASSERT_GT(src.hashes.size(), 400u);
    ASSERT_GT(l.hashes.size(), 200u);
    std::vector<std::string> both = l.hashes;
    both.insert(both.end(), r.hashes.begin(), r.hashes.end());
    EXPECT_EQ(both, src.hashes);
    const std::vector<std::uint8_t> s0 = decoded_sound(orig), s1 = decoded_sound(left), s2 = decoded_sound(right);
    ASSERT_GT(s1.size(), 0u);
    ASSERT_GT(s2.size(), 0u);
    std::vector<std::uint8_t> joined = s1;
    joined.insert(joined.end(), s2.begin(), s2.end());
    EXPECT_TRUE(joined == s0) << s1.size() << " + " << s2.size() << " vs " << s0.size();
    for (const std::string& f : {orig, left, right}) std::remove(f.c_str());
    std::remove(img.c_str());
  }
}

// An ffmpeg-made MOV with 16-bit PCM sound: its chunks hold 2048 and 1024
// samples in turn (stsz counts 4-byte samples), unlike the camera's one
// audio frame a chunk, which is what the sound cuts work in. A divide, a
// crop and a partial delete are each refused before anything is touched:
// the file stays byte for byte and alone on the card, with a message
// saying why.
TEST(IsoEditCard, PcmMovWithMixedChunkLengthsIsRefusedUntouched) {
  require_edit_tools();
  std::string err;
  const std::string dir = tsup::cached_commands(
      "isoedit_audit_ff_pcm_mov",
      {"ffmpeg -y -hide_banner -loglevel error -f lavfi -i testsrc=size=1280x720:rate=30000/1001 -f lavfi -i "
       "sine=frequency=440:sample_rate=48000 -t 10 -vf setsar=1 -c:v libx264 -bf 0 -g 15 -keyint_min 15 "
       "-sc_threshold 0 -pix_fmt yuv420p -video_track_timescale 30000 -bsf:v setts=pts=PTS+2 -c:a pcm_s16le -ac 2 "
       "-movflags +faststart -fflags +bitexact F.mov"},
      {"ffmpeg"}, "", &err);
  ASSERT_FALSE(dir.empty()) << err;
  const std::string clip = dir + "/F.mov";
  const std::vector<std::uint8_t> source = tsup::read_file(clip);
  ASSERT_GT(source.size(), 1000000u);
  const std::u16string movie = u"D:\\DCIM\\100MEDIA\\MOVI0001.MOV";
  for (const Edit& e : {Edit{"divide", 0xbb010022u, 0, 5000, 0}, Edit{"crop", 0xbb010023u, 0, 2000, 8000},
                        Edit{"partial delete", 0xbb010029u, 0, 2000, 8000}}) {
    SCOPED_TRACE(e.what);
    const std::string img = temp_path("isoedit_ffpcm.img");
    ASSERT_EQ(card_with_clip(img, 4096, clip, "MOV"), movie);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const Outcome o = edit(img, movie, e, u"", true);
    const std::vector<std::uint32_t>& messages = o.messages;
    const std::vector<std::u16string>& movies = o.movies;
    const fwh::Run& r = o.run;
    ASSERT_TRUE(r.body_finished) << r.detail << tail(r.console);
    EXPECT_EQ(messages, std::vector<std::uint32_t>{0x40090001u}) << tail(r.console);
    EXPECT_NE(r.console.find("MOVI0001.MOV are not one audio frame each; not edited"), std::string::npos)
        << tail(r.console);
    expect_card_clean(img);
    EXPECT_EQ(movies, std::vector<std::u16string>{movie});
    EXPECT_TRUE(tsup::read_file(copy_out(img, movie, temp_path("isoedit_ffpcm_same.mov"))) == source);
    std::remove(temp_path("isoedit_ffpcm_same.mov").c_str());
    std::remove(img.c_str());
  }
}

// What the camera registers for its msmp4 clips: any size, 2002 at
// 60000, M 3, N 15, an IDR picture every second GOP.
void register_msmp4_clips() {
  const std::uint16_t info[10] = {0xffff, 0xffff, 2002, 0, 60000, 0, 3, 15, 0, 2};
  ASSERT_EQ(fmt_isodemux.set(nullptr, ISODEMUX_SET_UDTA_INFO, reinterpret_cast<VP_INT>(info)), 0);
}

// Two msmp4 movies merged: the chunked layout has no merged header, so
// the DMF links them as the segments of one movie and both files stay
// byte for byte.
TEST(IsoEditCard, Msmp4MoviesMergeAsADmfLink) {
  require_edit_tools();
  const std::string img = temp_path("isoedit_msmerge.img");
  const std::vector<std::u16string> movies =
      record_movies(img, 4096, u"MP4", {true, true}, 0, false, &fmt_msmp4mux);
  ASSERT_EQ(movies.size(), 2u);
  const std::vector<std::uint8_t> first = tsup::read_file(copy_out(img, movies[0], temp_path("isoedit_ms1.mp4")));
  const std::vector<std::uint8_t> second = tsup::read_file(copy_out(img, movies[1], temp_path("isoedit_ms2.mp4")));
  std::vector<std::uint32_t> messages;
  int segments[2] = {};
  char16_t linked[64] = {};
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_NO_FATAL_FAILURE(card_ready(img, 5));
        ASSERT_NO_FATAL_FAILURE(register_msmp4_clips());
        segments[0] = dmf_get_segment_num(2, movies[0].c_str());
        messages.push_back(editor_run({movies[0], movies[1]}, 0xbb010025u, 0, 0, 0));
        segments[1] = dmf_get_segment_num(2, movies[0].c_str());
        EXPECT_GE(dmf_get_split_file(2, movies[0].c_str(), linked, 1, 64), 0);
      },
      boot_options(true));
  ASSERT_TRUE(r.body_finished) << r.detail << tail(r.console);
  EXPECT_EQ(messages, (std::vector<std::uint32_t>{0x40090000u})) << tail(r.console);
  EXPECT_EQ(r.console.find("iso_merge: "), std::string::npos) << "no physical merge";
  EXPECT_EQ(segments[0], 1);
  EXPECT_EQ(segments[1], 2);
  expect_card_clean(img);
  EXPECT_TRUE(tsup::read_file(copy_out(img, movies[0], temp_path("isoedit_ms1b.mp4"))) == first);
  // The second file is the first's segment 1 now, under the DMF's name.
  ASSERT_NE(linked[0], 0);
  EXPECT_TRUE(tsup::read_file(copy_out(img, linked, temp_path("isoedit_ms2b.mp4"))) == second);
  std::remove(img.c_str());
}

// An msmp4 result keeps its layout: the MSNV ftyp and profile box, the
// moov right behind the header (two clusters of 512 bytes with audio),
// a free box up to the mdat header.
void expect_msmp4_layout(const std::string& file, unsigned cluster, bool audio) {
  SCOPED_TRACE(file);
  const std::vector<std::uint8_t> f = tsup::read_file(file);
  ASSERT_GT(f.size(), 2048u);
  EXPECT_EQ(std::string(f.begin() + 8, f.begin() + 12), "MSNV");
  EXPECT_EQ(std::string(f.begin() + 36, f.begin() + 40), "PROF");
  const std::size_t H = cluster * ((audio ? 512u : 468u) / cluster + 1);
  const BoxAt moov = find_box(f, {"moov"});
  EXPECT_EQ(moov.pos, H - 4);
  const std::size_t after = moov.pos + moov.size;
  ASSERT_LT(after + 8, f.size());
  EXPECT_EQ(std::string(f.begin() + static_cast<long>(after) + 4, f.begin() + static_cast<long>(after) + 8), "free");
  const std::size_t mdat = after + be32(f, after);
  ASSERT_LT(mdat + 8, f.size());
  EXPECT_EQ(std::string(f.begin() + static_cast<long>(mdat) + 4, f.begin() + static_cast<long>(mdat) + 8), "mdat");
  EXPECT_EQ(mdat + be32(f, mdat), f.size());
  EXPECT_EQ(find_box(f, {"moov", "trak", "mdia", "minf", "stbl", "stsc"}).size == 0, false);
}

// msmp4 clips divided at 10 s (each mode) and cropped to 5-15 s: the
// parts' pictures are the source's over the kept ranges, every audio
// frame lies in exactly one part of a divide, and each result is an
// msmp4 file ffmpeg decodes without a word. A partial delete inside the
// file, whose joined chunks the computed video stsc cannot describe (the
// clip's key frames lie inside chunks), is refused with a message saying
// so and leaves the clip byte for byte.
TEST(IsoEditCard, Msmp4ClipsDivideAndCropInTheirOwnLayout) {
  require_edit_tools();
  struct Case {
    unsigned cluster;
    std::uint32_t cmd;
    int mode;
    bool audio;
  };
  for (const Case& c : {Case{4096, 0xbb010022u, 0, true}, Case{512, 0xbb010022u, 1, true},
                        Case{32768, 0xbb010022u, 2, false}, Case{512, 0xbb010023u, 0, true},
                        Case{4096, 0xbb010023u, 0, false}, Case{4096, 0xbb010029u, 0, true}}) {
    const bool divide = c.cmd == 0xbb010022u, crop = c.cmd == 0xbb010023u;
    SCOPED_TRACE("cmd " + std::to_string(c.cmd & 0xff) + " cluster " + std::to_string(c.cluster) + " mode " +
                 std::to_string(c.mode) + (c.audio ? " audio" : ""));
    const std::string img = temp_path("isoedit_msdiv.img");
    const std::string orig = temp_path("isoedit_msdiv_orig.mp4");
    const std::vector<std::u16string> movies = record_movies(img, c.cluster, u"MP4", {c.audio}, 0, false, &fmt_msmp4mux);
    ASSERT_EQ(movies.size(), 1u);
    copy_out(img, movies[0], orig);
    Outcome o;
    o.movie = movies[0];
    o.run = fwh::boot(
        [&] {
          ASSERT_NO_FATAL_FAILURE(card_ready(img, 0));
          ASSERT_NO_FATAL_FAILURE(register_msmp4_clips());
          o.messages.push_back(editor_run({o.movie}, c.cmd, c.mode, (crop || !divide ? 5000 : 10000) * 90,
                                          divide ? 0 : 15000 * 90));
          o.movies = dmf_movies();
        },
        boot_options(false));
    ASSERT_TRUE(o.run.body_finished) << o.run.detail << tail(o.run.console);
    expect_card_clean(img);
    Played src = play(orig, c.audio);
    ASSERT_GT(src.hashes.size(), 500u);
    if (!divide && !crop) {
      EXPECT_EQ(o.messages, std::vector<std::uint32_t>{0x40090001u}) << tail(o.run.console);
      EXPECT_NE(o.run.console.find("is an msmp4 movie: a partial delete inside one file is not made, nothing changed"),
                std::string::npos)
          << tail(o.run.console);
      EXPECT_TRUE(tsup::read_file(copy_out(img, o.movie, temp_path("isoedit_msdiv_same.mp4"))) ==
                  tsup::read_file(orig));
      std::remove(img.c_str());
      continue;
    }
    ASSERT_EQ(o.messages, std::vector<std::uint32_t>{0x40090000u}) << tail(o.run.console);
    const std::string left = temp_path("isoedit_msdiv_left.mp4"), right = temp_path("isoedit_msdiv_right.mp4");
    if (crop) {
      Played got = play(copy_out(img, o.movie, left), c.audio);
      expect_msmp4_layout(left, c.cluster, c.audio);
      auto at = std::search(src.hashes.begin(), src.hashes.end(), got.hashes.begin(), got.hashes.end());
      ASSERT_NE(at, src.hashes.end());
      const auto from = static_cast<std::size_t>(at - src.hashes.begin());
      // Key frames every 30 pictures: the crop starts on the one at or
      // before 5 s and ends before the one at or before 15 s.
      EXPECT_EQ(from % 30, 0u);
      EXPECT_GT(from, 120u);
      EXPECT_LE(from, 150u);
      EXPECT_EQ(got.hashes.size() % 30, 0u);
      EXPECT_GE(got.hashes.size(), 270u);
      EXPECT_LE(got.hashes.size(), 330u);
      if (c.audio) {
        EXPECT_GT(got.audio, 400u);
        EXPECT_LT(got.audio, 520u);
      }
    } else {
      std::vector<std::u16string> parts;
      for (const auto& n : o.movies)
        if (n != o.movie) parts.push_back(n);
      Played l, r;
      if (c.mode != 1) l = play(copy_out(img, o.movie, left), c.audio), expect_msmp4_layout(left, c.cluster, c.audio);
      if (c.mode == 0) {
        ASSERT_EQ(parts.size(), 1u) << tail(o.run.console);
        r = play(copy_out(img, parts[0], right), c.audio);
        expect_msmp4_layout(right, c.cluster, c.audio);
      } else if (c.mode == 1) {
        r = play(copy_out(img, o.movie, right), c.audio);
        expect_msmp4_layout(right, c.cluster, c.audio);
      }
      const std::size_t k = c.mode == 1 ? src.hashes.size() - r.hashes.size() : l.hashes.size();
      EXPECT_EQ(k % 30, 0u);
      EXPECT_GT(k, 240u);
      EXPECT_LE(k, 300u);
      EXPECT_EQ(l.hashes, slice(src.hashes, 0, c.mode == 1 ? 0 : k));
      EXPECT_EQ(r.hashes, slice(src.hashes, k, c.mode == 2 ? k : src.hashes.size()));
      if (c.mode == 0) {
        EXPECT_EQ(l.video + r.video, src.video);
        EXPECT_EQ(l.audio + r.audio, src.audio);
      }
    }
    std::remove(left.c_str());
    std::remove(right.c_str());
    std::remove(orig.c_str());
    std::remove(img.c_str());
  }
}

// The card's power fails N block writes into a divide. Whatever the
// point, the file system stays sound (no cluster in two files) and no
// byte of the movie leaves the card: a cut before the first split leaves
// the source byte for byte and no file beside it, a divide the editor
// reported done left two parts that play. Nothing is rolled back: in
// between, the source is split and its parts wait without a header.
TEST(IsoEditCard, PowerCutMidDivideKeepsTheCardSoundAndEveryByteOfTheMovie) {
  require_edit_tools();
  const std::string img = temp_path("isoedit_cut.img");
  const std::u16string movie = record_movie(img, 4096, u"MP4");
  const std::vector<std::uint8_t> original = tsup::read_file(copy_out(img, movie, temp_path("isoedit_cut_src.mp4")));
  const int runs = tsup::campaign_runs(4, 24);
  std::mt19937 gen(2027);
  int intact = 0, done = 0, between = 0;
  for (int i = 0; i < runs; ++i) {
    // The first run cuts before anything is written; the rest are seeded.
    const std::uint64_t writes = i == 0 ? 0 : gen() % 160;
    SCOPED_TRACE("cut after " + std::to_string(writes) + " writes");
    const std::string copy = temp_path("isoedit_cut_run.img");
    ASSERT_TRUE(tsup::copy_file(img, copy));
    std::vector<std::uint32_t> messages;
    // Whatever the body holds on the heap lives out here: the power cut
    // ends the run inside it.
    messages.reserve(1);
    const std::vector<std::u16string> list{movie};
    const std::function<void()> arm = [&] { fwh::board().world().faults().arm("card.power_cut", writes, 1); };
    fwh::Run r = fwh::boot(
        [&] {
          ASSERT_NO_FATAL_FAILURE(card_ready(copy, 0));
          messages.push_back(editor_run(list, 0xbb010022u, 0, 10000 * 90, 0, arm));
        },
        boot_options(false));
    int st = 0;
    std::string fsck = run("fsck.fat -n " + copy + " 2>&1", &st);
    for (const char* bad : {"differ", "shared", "Cross-linked", "share clusters", "Bad"})
      EXPECT_EQ(fsck.find(bad), std::string::npos) << fsck;
    const std::string dir = tsup::mtools("mdir -/ -b ::DCIM/101MEDIA", copy, &st);
    std::vector<std::uint8_t> now;
    if (dir.find(card_path(movie)) != std::string::npos) now = tsup::read_file(copy_out(copy, movie, temp_path("isoedit_cut_now.mp4")));
    const bool parts = dir.find("MOVIEDTA") != std::string::npos || dir.find("MOVIedtA") != std::string::npos ||
                       dir.find("MOVIedtB") != std::string::npos || dir.find("MOVIEDTB") != std::string::npos;
    if (messages == std::vector<std::uint32_t>{0x40090000u}) {
      ++done;
      Played left = play(copy_out(copy, movie, temp_path("isoedit_cut_left.mp4")));
      EXPECT_GT(left.video, 0u);
    } else if (now == original && !parts) {
      ++intact;
      EXPECT_EQ(r.why, sim::StopReason::PowerOff) << r.detail;
    } else {
      ++between;
      EXPECT_EQ(r.why, sim::StopReason::PowerOff) << r.detail;
      // The split left the source's head and its parts on the card: their
      // bytes together at least the movie's.
      std::uint64_t kept = now.size();
      for (const char* part : {"MOVIedtA.MP4", "MOVIedtB.MP4"}) {
        int pst = 0;
        const std::string out = temp_path("isoedit_cut_part");
        std::remove(out.c_str());
        tsup::mtools(std::string("mcopy -n ::DCIM/101MEDIA/") + part + " " + out, copy, &pst);
        if (pst == 0) kept += tsup::read_file(out).size();
      }
      EXPECT_TRUE(parts) << dir;
      EXPECT_GE(kept, original.size()) << dir;
    }
    std::remove(copy.c_str());
  }
  // The cut before the first write leaves the source as it was.
  EXPECT_GE(intact, 1);
  std::printf("power cuts mid-divide: %d intact, %d done, %d between\n", intact, done, between);
  std::remove(img.c_str());
}


// ---- movies of several segment files

// The fixture recorded as one movie of `segments` files, as the camera
// splits a long recording: a split asked for once a file holds `per`
// pictures, made at the next key frame. Its files, first to last.
std::vector<std::u16string> record_segmented(const std::string& img, unsigned cluster, int segments,
                                             std::uint32_t per, const isofeed::Fixture* fx = nullptr) {
  std::vector<std::u16string> files;
  make_card(img, cluster);
  isofeed::Options fo;
  fo.ops = &fmt_mp4mux;
  fo.index = &idx_temp_ops;
  fo.audio = true;
  isofeed::Result res;
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_NO_FATAL_FAILURE(card_ready(img, 0));
        for (int i = 0; i < segments; ++i) {
          files.push_back(dcfcard::record(2, u"MP4", i == 0 ? 0 : 1));
          ASSERT_FALSE(files.back().empty());
        }
        fo.name = files[0].c_str();
        fo.split_names.assign(files.begin() + 1, files.end());
        fo.before_process = [&](fmt_movie_t* m, int) {
          if (m->split_no < segments && m->vcfno >= per) mw_recorder_cmd(0xba002094u, 0, 1);
        };
        res = isofeed::record(fx != nullptr ? *fx : fixture(), fo);
      },
      boot_options(false));
  EXPECT_TRUE(r.body_finished) << r.detail << tail(r.console);
  EXPECT_EQ(res.split_files.size(), static_cast<std::size_t>(segments - 1)) << tail(r.console);
  for (const isofeed::SplitFile& f : res.split_files) EXPECT_EQ(f.close, 0);
  return files;
}

// What ffmpeg makes of each file of a movie.
struct Segments {
  std::vector<Played> files;
  std::vector<std::string> hashes;  // every file's pictures, in order
  std::vector<std::uint32_t> first;  // the movie's picture that starts each file
  std::uint32_t audio = 0;
  std::vector<std::uint32_t> keys;  // the movie's IDR pictures, when asked for
};
Segments play_segments(const std::string& img, const std::vector<std::u16string>& names, const std::string& tag,
                       bool keys = false) {
  Segments s;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string out = temp_path(tag + std::to_string(i) + ".mp4");
    s.first.push_back(static_cast<std::uint32_t>(s.hashes.size()));
    s.files.push_back(play(copy_out(img, names[i], out)));
    if (keys) {
      // The sync samples (packets flagged K) at their pictures' places in
      // display order; the IDR ones are those a key-frame interval (N x
      // idr_interval = 30 in this fixture) from the file's first picture,
      // the others are the I pictures between.
      int st = 0;
      std::istringstream in(
          run("ffprobe -v error -select_streams v -show_entries packet=pts,flags -of csv=p=0 " + out, &st));
      EXPECT_EQ(st, 0);
      std::vector<std::pair<long long, bool>> packets;
      for (std::string line; std::getline(in, line);) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        packets.emplace_back(std::stoll(line.substr(0, comma)), line.find('K', comma) != std::string::npos);
      }
      std::sort(packets.begin(), packets.end());
      for (std::size_t k = 0; k < packets.size(); ++k)
        if (packets[k].second && k % 30 == 0) s.keys.push_back(s.first.back() + static_cast<std::uint32_t>(k));
      EXPECT_TRUE(!packets.empty() && packets[0].second) << "file " << i << " starts on a sync sample";
    }
    s.hashes.insert(s.hashes.end(), s.files.back().hashes.begin(), s.files.back().hashes.end());
    s.audio += s.files.back().audio;
    std::remove(out.c_str());
  }
  return s;
}

// In a body: every movie of the DMF with the names of its segment files.
std::vector<std::vector<std::u16string>> dmf_movie_files() {
  std::vector<std::vector<std::u16string>> out;
  for (const std::u16string& m : dmf_movies()) {
    std::vector<std::u16string> files{m};
    const int n = dmf_get_segment_num(2, m.c_str());
    for (int k = 1; k < n; ++k) {
      char16_t seg[64] = {};
      EXPECT_EQ(dmf_get_split_file(2, m.c_str(), seg, k, 64), 0);
      files.emplace_back(seg);
    }
    out.push_back(files);
  }
  return out;
}

// A boot on `copy`, a fresh copy of the card image: the editor's command
// on `movie` with marks a and b (90 kHz); its message and the DMF's movies
// with their files after it. A boot that does not finish fails the test.
struct CopyEdit {
  std::uint32_t message = 0;
  std::vector<std::vector<std::u16string>> movies;
};
CopyEdit edit_copy(const std::string& img, const std::string& copy, const std::u16string& movie, std::uint32_t cmd,
                   std::uint32_t a, std::uint32_t b) {
  CopyEdit e;
  EXPECT_TRUE(tsup::copy_file(img, copy));
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_NO_FATAL_FAILURE(card_ready(copy, 0));
        e.message = editor_run({movie}, cmd, 0, a, b);
        dly_tsk(500);
        e.movies = dmf_movie_files();
      },
      boot_options(false));
  EXPECT_TRUE(r.body_finished) << r.detail << tail(r.console);
  EXPECT_EQ(e.message, 0x40090000u) << tail(r.console);
  return e;
}

// The movie of three files both tests below start from, and what ffmpeg
// makes of its files.
void three_file_movie(const std::string& img, std::vector<std::u16string>* files, Segments* src) {
  *files = record_segmented(img, 4096, 3, 180);
  ASSERT_EQ(files->size(), 3u);
  *src = play_segments(img, *files, "isoedit_seg_src_");
  ASSERT_EQ(src->hashes.size(), fixture().video_frames());
}

// A movie of three files opened as one: the DMF counts its segments, the
// media information gives the duration of all of them, and the demuxer
// plays file after file into one decoder, each file's record set up by
// the firmware (each but the last marked as followed by another, each
// starting where ffprobe says the files before it end) and feeds the
// pictures of all files in order with one end of sequence at the very
// end, and the sound with one end flag on the very last frame. A time
// search in a later file by movie time lands where a search of the same
// file alone lands at the time less the file's start.
TEST(IsoEditCard, ASegmentedMovieOpensAndPlaysAcrossItsSeams) {
  require_edit_tools();
  const std::string img = temp_path("isoedit_seg_play.img");
  std::vector<std::u16string> files;
  Segments src;
  ASSERT_NO_FATAL_FAILURE(three_file_movie(img, &files, &src));
  // Where each file starts in the movie, by ffprobe's lengths of the
  // files before it.
  std::vector<std::uint64_t> vstarts, astarts;
  Lengths sum;
  for (std::size_t i = 0; i < files.size(); ++i) {
    vstarts.push_back(sum.video);
    astarts.push_back(sum.audio);
    const std::string out = copy_out(img, files[i], temp_path("isoedit_seg_len.mp4"));
    const Lengths l = lengths(out);
    std::remove(out.c_str());
    ASSERT_GT(l.video, 0u);
    ASSERT_GT(l.audio, 0u);
    sum.video += l.video;
    sum.audio += l.audio;
  }
  int segments = 0;
  fmt_video_info_t info{};
  std::vector<std::uint32_t> searched, alone;
  std::vector<int> counts;
  std::vector<std::uint32_t> roles;
  std::vector<std::uint64_t> vdts_offs, apts_starts;
  std::vector<std::u16string> opened_names;
  int past_last = 0;
  isodec::Decoder dec;
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_NO_FATAL_FAILURE(card_ready(img, 0));
        segments = dmf_get_segment_num(2, files[0].c_str());
        info.kind = 1;
        const VP_INT req[4] = {reinterpret_cast<VP_INT>(&fmt_isodemux), reinterpret_cast<VP_INT>(files[0].c_str()),
                               reinterpret_cast<VP_INT>(&info), amp_ids.stream_fio};
        EXPECT_EQ(mw_format_cmd(MW_FMT_GET_FILE_INFO, reinterpret_cast<VP_INT>(req), 0), 0);
        ASSERT_TRUE(dec.start());
        for (std::size_t i = 0; i < files.size(); ++i) {
          // Each file is opened in a record of its own, as the player
          // does; `on_its_own` opens it as a movie of one file.
          auto opened = [&](bool on_its_own, const std::function<void(ctx_format_t&, fmt_movie_t&)>& body) {
            fmt_movie_t m{};
            m.type = FMT_KIND_MOVIE;
            STREAM_CONTEXT sh{}, ih{};
            mw_stream_cmd(MW_STREAM_GET_OPS, amp_ids.stream_fio, reinterpret_cast<VP_INT>(&m.p_source.ops));
            mw_stream_cmd(MW_STREAM_GET_OPS, amp_ids.stream_fio, reinterpret_cast<VP_INT>(&m.p_idx.ops));
            m.p_source.handle = &sh;
            m.p_idx.handle = &ih;
            if (on_its_own) {
              std::memcpy(m.name, files[i].c_str(), (files[i].size() + 1) * 2);
            } else {
              counts.push_back(fmt_isodemux_segment(&m, files[0].c_str(), static_cast<std::uint32_t>(i),
                                                    amp_ids.stream_fio));
              opened_names.emplace_back(m.name);
              roles.push_back(m.seg_role);
              vdts_offs.push_back(static_cast<std::uint64_t>(m.vdts_off));
              apts_starts.push_back(m.apts_start);
            }
            dec.attach(&m);
            ctx_format_t ctx{FMT_KIND_MOVIE, &m, nullptr};
            EXPECT_EQ(fmt_isodemux.open(&ctx), 0);
            body(ctx, m);
            EXPECT_EQ(fmt_isodemux.close(&ctx), 0);
            mw_stream_cmd(MW_STREAM_PUT_OPS, reinterpret_cast<VP_INT>(&m.p_source.ops), 0);
            mw_stream_cmd(MW_STREAM_PUT_OPS, reinterpret_cast<VP_INT>(&m.p_idx.ops), 0);
          };
          if (i == 1) {
            for (int run = 0; run < 2; ++run)
              opened(run == 1, [&](ctx_format_t& ctx, fmt_movie_t& m) {
                for (std::uint32_t d : {0u, 14u, 31u, 45u, 100u}) {
                  const std::uint64_t t = static_cast<std::uint64_t>(m.vdts_off) + (d + 1) * 3003ull;
                  ASSERT_EQ(fmt_isodemux.process(&ctx, 13, static_cast<VP_INT>(t), 0), 0);
                  (run == 0 ? searched : alone).push_back(m.vno);
                }
              });
          }
          opened(false, [&](ctx_format_t& ctx, fmt_movie_t& m) {
            for (int calls = 0; calls < 100000 && !(m.vdts == MAX_TIMESTAMP && m.adts == MAX_TIMESTAMP); ++calls) {
              const int got = fmt_isodemux.process(&ctx, 5, 8, 0);
              ASSERT_GE(got, 0);
              if (got == 0) dly_tsk(1);
            }
          });
        }
        dec.finish();
        fmt_movie_t m{};
        past_last = fmt_isodemux_segment(&m, files[0].c_str(), static_cast<std::uint32_t>(files.size()),
                                         amp_ids.stream_fio);
      },
      boot_options(false));
  ASSERT_TRUE(r.body_finished) << r.detail << tail(r.console);
  EXPECT_EQ(segments, 3);
  // The records the firmware set up: the files in the DMF's order, the
  // roles, and the starts where ffprobe says the files before end (the
  // second file's opened twice: the search, then the play).
  const std::vector<std::size_t> order{0, 1, 1, 2};
  ASSERT_EQ(counts.size(), order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t i = order[k];
    SCOPED_TRACE(k);
    EXPECT_EQ(counts[k], 3);
    EXPECT_EQ(opened_names[k], files[i]);
    EXPECT_EQ(roles[k], i + 1 < files.size() ? 1u : 3u);
    EXPECT_EQ(vdts_offs[k], vstarts[i]);
    EXPECT_EQ(apts_starts[k], astarts[i]);
  }
  EXPECT_GT(vstarts[2], vstarts[1]);
  EXPECT_EQ(past_last, -1);
  // The video's duration: every picture of the three files.
  const double ms = src.hashes.size() * 1001.0 / 30.0;
  EXPECT_NEAR(info.duration_ms, ms, 3.0) << tail(r.console);
  EXPECT_EQ(searched, alone);
  EXPECT_FALSE(searched.empty());
  fedread::Read read;
  EXPECT_EQ(isoplay::fed_hashes(dec.video, "isoedit_seg_play", &read), src.hashes);
  EXPECT_EQ(read.pictures, static_cast<int>(src.hashes.size())) << read.said;
  EXPECT_EQ(read.eos, 1) << "at the end of the last file only";
  ASSERT_EQ(dec.audio.size(), src.audio);
  for (std::size_t k = 0; k < dec.audio.size(); ++k)
    EXPECT_EQ(dec.audio[k].words[3] & 7u, k + 1 == dec.audio.size() ? 1u : 0u) << k;
  std::remove(img.c_str());
}

// A movie of one file opens as a single file from the start of the movie
// time line, whatever the record held before; there is no second file, and
// a name no file holds gives no record.
TEST(IsoEditCard, AMovieOfOneFileOpensAsASingleFile) {
  require_edit_tools();
  const std::string img = temp_path("isoedit_seg_one.img");
  const std::u16string movie = record_movie(img, 4096, u"MP4");
  ASSERT_FALSE(movie.empty());
  fmt_movie_t m{}, past{}, missing{};
  int first = 0, second = 0, none = 0;
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_NO_FATAL_FAILURE(card_ready(img, 0));
        m.seg_role = 1;
        m.vdts_off = 123456;
        m.apts_start = 654321;
        first = fmt_isodemux_segment(&m, movie.c_str(), 0, amp_ids.stream_fio);
        second = fmt_isodemux_segment(&past, movie.c_str(), 1, amp_ids.stream_fio);
        none = fmt_isodemux_segment(&missing, u"D:\\DCIM\\100MEDIA\\MOVI0999.MP4", 0, amp_ids.stream_fio);
      },
      boot_options(false));
  ASSERT_TRUE(r.body_finished) << r.detail << tail(r.console);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(std::u16string(m.name), movie);
  EXPECT_EQ(m.seg_role, 0u);
  EXPECT_EQ(m.vdts_off, 0);
  EXPECT_EQ(m.apts_start, 0u);
  EXPECT_EQ(second, -1);
  EXPECT_EQ(none, -1);
  EXPECT_EQ(missing.name[0], 0) << "no name given for a movie that is not there";
  std::remove(img.c_str());
}

// Edits of a movie of three files, each through the editor on a copy of
// one recording: divides in each file and at a seam, crops and a partial
// delete across files and inside one. What the DMF lists afterwards,
// file by file, plays as the source's pictures over the kept ranges: a
// kept range starts on the key frame at or before its mark.
TEST(IsoEditCard, EditsOfASegmentedMovieKeepItsPicturesAcrossItsFiles) {
  require_edit_tools();
  const std::string img = temp_path("isoedit_seg.img");
  std::vector<std::u16string> files;
  Segments src;
  ASSERT_NO_FATAL_FAILURE(three_file_movie(img, &files, &src));
  const std::size_t total = src.hashes.size();
  ASSERT_EQ(src.first.size(), 3u);
  // Pictures in the files: the split is made at a key frame after 180.
  ASSERT_GT(src.first[1], 180u);
  ASSERT_GT(src.first[2] - src.first[1], 180u);
  const std::uint32_t seam1 = src.first[1] * 3003u, seam2 = src.first[2] * 3003u;
  enum Kind { kDivide, kCrop, kDelete };
  struct Case {
    const char* what;
    Kind kind;
    int mode;
    std::uint32_t a, b;  // 90 kHz
    // The movies left, each as ranges of the source's pictures: a bound
    // below 0 is the cut at that mark.
    std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> movies;
    std::vector<std::size_t> files;  // each movie's file count
  };
  const std::int64_t A = -1, B = -2, END = static_cast<std::int64_t>(total);
  const std::vector<Case> cases = {
      {"divide in file 0", kDivide, 0, 90 * 3000, 0, {{{0, A}}, {{A, END}}}, {1, 3}},
      {"divide in file 1, left deleted", kDivide, 1, seam1 + 90 * 2500, 0, {{{A, END}}}, {2}},
      {"divide in file 2, right deleted", kDivide, 2, seam2 + 90 * 2500, 0, {{{0, A}}}, {3}},
      {"divide after file 0's last key frame", kDivide, 0, seam1 - 900, 0,
       {{{0, src.first[1]}}, {{src.first[1], END}}}, {1, 2}},
      {"divide before file 1's first cut, left deleted", kDivide, 1, seam1 + 900, 0, {{{src.first[1], END}}}, {2}},
      // Marks a GOP's half past a key frame and a few pictures past one:
      // the second cut counts from where the first part really starts.
      {"crop over three files", kCrop, 0, 90 * 3500, seam2 + 65 * 3003, {{{A, B}}}, {3}},
      {"crop inside file 1", kCrop, 0, seam1 + 90 * 1500, seam1 + 90 * 5000, {{{A, B}}}, {1}},
      {"partial delete over two files", kDelete, 0, 90 * 3500, seam1 + 65 * 3003, {{{0, A}, {B, END}}}, {3}},
      // After file 0's last key frame and before file 1's first cut, a
      // key period apart: nothing lies between, nothing changes.
      {"partial delete between two files' key frames", kDelete, 0, seam1 - 10 * 3003, seam1 + 20 * 3003,
       {{{0, END}}}, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string copy = temp_path("isoedit_seg_run.img");
    ASSERT_TRUE(tsup::copy_file(img, copy));
    std::vector<std::uint32_t> messages;
    std::vector<std::vector<std::u16string>> movies;
    const std::uint32_t cmd = c.kind == kDivide ? 0xbb010022u : c.kind == kCrop ? 0xbb010023u : 0xbb010029u;
    fwh::Run r = fwh::boot(
        [&] {
          ASSERT_NO_FATAL_FAILURE(card_ready(copy, 0));
          messages.push_back(editor_run({files[0]}, cmd, c.mode, c.a, c.b));
          dly_tsk(500);  // the DMF's deletes run behind the command
          movies = dmf_movie_files();
        },
        boot_options(false));
    ASSERT_TRUE(r.body_finished) << r.detail << tail(r.console);
    ASSERT_EQ(messages, std::vector<std::uint32_t>{0x40090000u}) << tail(r.console);
    expect_card_clean(copy);
    ASSERT_EQ(movies.size(), c.movies.size()) << tail(r.console);
    // The movie keeps the names of its first files.
    for (std::size_t k = 0; k < movies[0].size() && k < files.size(); ++k) EXPECT_EQ(movies[0][k], files[k]) << k;
    // The cut at a mark: the key frame at or before it, found as the
    // length of the first range that ends or starts there.
    std::int64_t cut[2] = {-1, -1};
    for (std::size_t i = 0; i < movies.size(); ++i) {
      if (!c.files.empty()) {
        EXPECT_EQ(movies[i].size(), c.files[i]) << i;
      }
      const Segments got = play_segments(copy, movies[i], "isoedit_seg_got_");
      std::vector<std::string> want;
      std::size_t at = 0;
      for (const auto& [lo, hi] : c.movies[i]) {
        std::int64_t from = lo, to = hi;
        // An open bound takes the cut that the pictures show.
        ASSERT_LT(at, got.hashes.size() + 1) << i;
        if (from < 0 && cut[-from - 1] < 0) {
          const auto it = std::search(src.hashes.begin(), src.hashes.end(), got.hashes.begin() + static_cast<long>(at),
                                      got.hashes.begin() + static_cast<long>(std::min(at + 30, got.hashes.size())));
          cut[-from - 1] = it - src.hashes.begin();
        }
        if (from < 0) from = cut[-from - 1];
        if (to < 0 && cut[-to - 1] < 0) {
          // The last range runs to the movie's end; another ends where
          // the pictures leave the source's.
          std::size_t n = got.hashes.size() - at;
          if (&hi != &c.movies[i].back().second) {
            n = 0;
            while (at + n < got.hashes.size() && from + static_cast<std::int64_t>(n) < END &&
                   got.hashes[at + n] == src.hashes[static_cast<std::size_t>(from) + n])
              ++n;
          }
          cut[-to - 1] = from + static_cast<std::int64_t>(n);
        }
        if (to < 0) to = cut[-to - 1];
        ASSERT_LE(from, to);
        want.insert(want.end(), src.hashes.begin() + from, src.hashes.begin() + to);
        at += static_cast<std::size_t>(to - from);
      }
      EXPECT_EQ(got.hashes, want) << i << tail(r.console);
    }
    // Each cut on the key frame at or before the picture nearest its mark
    // (key frames every 30 pictures).
    const std::uint32_t marks[2] = {c.a, c.b};
    for (int k = 0; k < 2; ++k) {
      if (cut[k] < 0) continue;
      const double f = marks[k] / 3003.0 + 0.5;
      EXPECT_LE(cut[k], f) << k;
      EXPECT_GT(cut[k], f - 31) << k;
    }
    std::remove(copy.c_str());
  }
  std::remove(img.c_str());
}

// A crop or partial delete whose marks both lie in a later file, mark A
// within that file's first key period. The kept or deleted range starts at
// that file's first picture (its key frame at or before mark A) and ends
// at the key frame at or before the picture nearest mark B, also when B
// lies in that file's last key period; in the movie's last one (file 2's)
// it ends with the movie.
TEST(IsoEditCard, TwoMarkEditsFromALaterFilesFirstKeyPeriodStartAtThatFile) {
  require_edit_tools();
  const std::string img = temp_path("isoedit_seg_marks.img");
  std::vector<std::u16string> files;
  Segments src;
  ASSERT_NO_FATAL_FAILURE(three_file_movie(img, &files, &src));
  src.keys = play_segments(img, files, "isoedit_seg_keys_", true).keys;
  const auto total = static_cast<std::uint32_t>(src.hashes.size());
  constexpr std::uint32_t kCrop = 0xbb010023u, kDelete = 0xbb010029u;
  struct Case {
    const char* what;
    std::uint32_t cmd;
    std::size_t file;  // of both marks
    std::uint32_t b_before_end_ms;  // mark B this long before the file's end, 0: 5 s into the file
  };
  const Case cases[] = {
      {"crop in file 1", kCrop, 1, 0},
      {"partial delete in file 1", kDelete, 1, 0},
      {"crop in file 1, B in its last key period", kCrop, 1, 500},
      {"partial delete in file 1, B in its last key period", kDelete, 1, 500},
      {"crop in file 2, B in its last key period", kCrop, 2, 500},
      {"partial delete in file 2, B in its last key period", kDelete, 2, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint32_t fa = src.first[c.file];
    const std::uint32_t end = c.file + 1 < src.first.size() ? src.first[c.file + 1] : total;
    const std::uint32_t a = fa * 3003u + 90 * 300;
    const std::uint32_t b = c.b_before_end_ms == 0 ? fa * 3003u + 90 * 5000 : end * 3003u - 90 * c.b_before_end_ms;
    // The last key picture at or before the one nearest mark B.
    const auto nearest = static_cast<std::uint32_t>(b / 3003.0 + 0.5);
    const auto key = std::upper_bound(src.keys.begin(), src.keys.end(), nearest);
    ASSERT_NE(key, src.keys.begin());
    // Past the movie's last key frame, mark B means its end.
    const std::uint32_t cut = b > src.keys.back() * 3003u ? total : *(key - 1);
    ASSERT_GT(cut, fa);
    // B in the file's last key period: no key picture between the cut and
    // the file's end.
    if (c.b_before_end_ms != 0) {
      ASSERT_TRUE(key == src.keys.end() || *key >= end) << cut;
    }
    const std::string copy = temp_path("isoedit_seg_run.img");
    const CopyEdit e = edit_copy(img, copy, files[0], c.cmd, a, b);
    expect_card_clean(copy);
    ASSERT_EQ(e.movies.size(), 1u);
    const Segments got = play_segments(copy, e.movies[0], "isoedit_seg_got_");
    std::vector<std::string> want;
    if (c.cmd == kCrop) {
      want = slice(src.hashes, fa, cut);
    } else {
      want = slice(src.hashes, 0, fa);
      const std::vector<std::string> rest = slice(src.hashes, cut, total);
      want.insert(want.end(), rest.begin(), rest.end());
    }
    EXPECT_EQ(got.hashes.size(), want.size());
    EXPECT_TRUE(got.hashes == want);
    std::remove(copy.c_str());
  }
  std::remove(img.c_str());
}

// A divide of a movie of three files at a mark a fraction of a picture
// before a key frame of its last file. At 0.57 of a picture the nearest
// picture is the one before that key frame, so the cut is the key frame a
// period earlier; at 0.43 it is the key frame itself. Files placed at a
// truncated picture duration (1501 ticks, not 1501.5; 3753, not 3753.75)
// start a fraction of a tick a picture early, and the cut would land a
// period off.
TEST(IsoEditCard, DivideInALaterFileOfA5994MovieCutsAtTheMarksPicture) {
  require_edit_tools();
  struct Rate {
    const char* what;
    std::uint32_t rate, per;  // time scale (over 1001); pictures a file
    std::vector<double> before;  // marks: this part of a picture before the key frame
  };
  const Rate rates[] = {{"59.94", 60000, 360, {0.57}}, {"23.976", 24000, 100, {0.57, 0.43}}};
  for (const Rate& rt : rates) {
    SCOPED_TRACE(rt.what);
    isofeed::Fixture fx;
    std::string err;
    const std::string dir = isofeed::cached_fixture(LUMORA_TOOLS_DIR, 20, rt.rate, 1001, false, {}, &err);
    ASSERT_NE(dir, "") << err;
    ASSERT_TRUE(isofeed::load_fixture(dir, rt.rate, 1001, false, &fx)) << dir;
    const std::string img = temp_path("isoedit_rate.img");
    const std::vector<std::u16string> files = record_segmented(img, 4096, 3, rt.per, &fx);
    ASSERT_EQ(files.size(), 3u);
    const Segments src = play_segments(img, files, "isoedit_rate_src_");
    ASSERT_EQ(src.hashes.size(), fx.video_frames());
    const std::uint32_t key = src.first[2] + 90;  // a key frame of the last file
    ASSERT_LT(key + 30, src.hashes.size());
    const double picture = 90000.0 * 1001 / rt.rate;
    for (double before : rt.before) {
      SCOPED_TRACE(std::to_string(before) + " of a picture before the key frame");
      const auto a = static_cast<std::uint32_t>(key * picture - before * picture);
      const std::string copy = temp_path("isoedit_rate_run.img");
      const CopyEdit e = edit_copy(img, copy, files[0], 0xbb010022u, a, 0);
      ASSERT_EQ(e.movies.size(), 2u);
      const Segments right = play_segments(copy, e.movies[1], "isoedit_rate_got_");
      ASSERT_GE(right.hashes.size(), 5u);
      const auto it =
          std::search(src.hashes.begin(), src.hashes.end(), right.hashes.begin(), right.hashes.begin() + 5);
      const auto cut = static_cast<std::uint32_t>(it - src.hashes.begin());
      EXPECT_EQ(cut, before > 0.5 ? key - 30 : key) << "mark at picture " << a / picture;
      std::remove(copy.c_str());
    }
    std::remove(img.c_str());
  }
}

}  // namespace
